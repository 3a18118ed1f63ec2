// The yardstick for the Windows program under Wine: the least a Win32
// program does to put a window of the same client size on the screen,
// cross-built with the same toolchain and flags. Wine's own start-up and
// memory are on both sides, so the ratio is the figure. With --with-sound it
// also opens DirectSound the way the program does (DSOUND.DLL loaded at run
// time, the priority level, one static buffer of a clip's size), which shows
// what Wine's sound path costs on its own.
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <cstring>

namespace {

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = "LautomatWin32Reference";
    if (::RegisterClassA(&windowClass) == 0)
        return 0;
    const DWORD style = WS_OVERLAPPEDWINDOW;
    RECT frame{0, 0, 400, 168};
    ::AdjustWindowRect(&frame, style, FALSE);
    HWND window = ::CreateWindowExA(0, windowClass.lpszClassName, "Lautomat Win32 reference", style,
                                    CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                                    frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return 0;
    LPDIRECTSOUND sound = nullptr;
    LPDIRECTSOUNDBUFFER buffer = nullptr;
    if (std::strstr(::GetCommandLineA(), "--with-sound") != nullptr) {
        using Create = HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN);
        HMODULE library = ::LoadLibraryA("dsound.dll");
        auto create = library ? reinterpret_cast<Create>(
                                    reinterpret_cast<void*>(::GetProcAddress(library, "DirectSoundCreate")))
                              : nullptr;
        if (create == nullptr || FAILED(create(nullptr, &sound, nullptr)))
            return 0;
        sound->SetCooperativeLevel(window, DSSCL_PRIORITY);
        WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 11025, 22050, 2, 16, 0};
        DSBUFFERDESC description{};
        description.dwSize = sizeof description;
        description.dwFlags = DSBCAPS_STATIC | DSBCAPS_GLOBALFOCUS;
        description.dwBufferBytes = 66150;
        description.lpwfxFormat = &format;
        sound->CreateSoundBuffer(&description, &buffer, nullptr);
        // Held while the window is up, as the program holds its buffers.
    }
    ::ShowWindow(window, show);
    ::UpdateWindow(window);
    MSG message;
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
    // Given back before the exit: with them still held, one run under a
    // loaded Wine ended with 139 at its close, which fails the bench.
    if (buffer != nullptr)
        buffer->Release();
    if (sound != nullptr)
        sound->Release();
    return 0;
}
