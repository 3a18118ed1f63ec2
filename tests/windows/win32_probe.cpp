// Reads the program's windows from outside, for the end-to-end driver, which
// then acts on them with real X input. Runs under Wine in the same prefix.
//   win32_probe main      waits for the main window and its last control;
//                         prints its size, the client area's screen origin,
//                         its controls' screen centres, the close box and
//                         system menu, the checked radio button and the
//                         focused control
//   win32_probe repaint   has the main window and its controls repainted
//                         whole, as if freshly uncovered; returns once
//                         they are painted
//   win32_probe windows   prints every visible top-level window, and for a
//                         dialog its texts and buttons; texts read with
//                         GetWindowTextW, as UTF-8 in hex
//   win32_probe texts     the system's ANSI code page, then the main
//                         window's title (0) and its controls' texts read
//                         with GetWindowTextW, as UTF-8 in hex
//   win32_probe other MS  shows a window of its own at the screen's top
//                         left (another program for the main window to
//                         lose the activation to), takes the foreground,
//                         and closes it after MS milliseconds
//   win32_probe endsession
//                         ends the user's session for the main window, as
//                         Windows does at a log-off: WM_QUERYENDSESSION,
//                         then WM_ENDSESSION(TRUE), then, as Windows may
//                         at any moment once that has returned, ends the
//                         program's process (exit code 1); prints the
//                         query's answer and the program's exit code
//   win32_probe record FILE TARGET
//                         appends TARGET to FILE: the handler that the
//                         driver registers for http and mailto
// One fact a line: "<what> <values...>".

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control_table.h"

namespace {

std::string Hex(const char* text)
{
    std::string out;
    char two[3];
    for (const char* p = text; *p; ++p) {
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(*p));
        out += two;
    }
    return out;
}

// A window's text as the Unicode call gives it, in UTF-8, in hex.
std::string WideText(HWND window)
{
    wchar_t wide[256] = {};
    ::GetWindowTextW(window, wide, 256);
    char utf8[1024] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8, nullptr, nullptr);
    return Hex(utf8);
}

void PrintCentre(const char* what, int number, HWND window)
{
    RECT r;
    ::GetWindowRect(window, &r);
    std::printf("%s %d %ld %ld\n", what, number, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

int Main()
{
    HWND main = nullptr;
    for (int i = 0; i < 200 && main == nullptr; ++i) {  // up to 20 s for Wine's start
        main = ::FindWindowA(nullptr, kWindowTitle);
        if (main == nullptr)
            ::Sleep(100);
    }
    if (main == nullptr) {
        std::printf("missing main\n");
        return 1;
    }
    std::printf("foreground %d\n", ::GetForegroundWindow() == main ? 1 : 0);
    // The window is shown before its controls are made: wait for the last.
    for (int i = 0; i < 200 && ::GetDlgItem(main, kSliderControl) == nullptr; ++i)
        ::Sleep(100);
    if (::GetDlgItem(main, kSliderControl) == nullptr) {
        std::printf("missing controls\n");
        return 1;
    }
    RECT outer;
    ::GetWindowRect(main, &outer);
    std::printf("window %ld %ld %ld %ld\n", outer.left, outer.top, outer.right, outer.bottom);
    RECT client;
    ::GetClientRect(main, &client);
    std::printf("client 0 %ld %ld\n", client.right, client.bottom);
    POINT origin = {0, 0};
    ::ClientToScreen(main, &origin);
    std::printf("origin 0 %ld %ld\n", origin.x, origin.y);
    // The keyboard focus of the program's thread, as a control number.
    GUITHREADINFO thread = {};
    thread.cbSize = sizeof thread;
    if (::GetGUIThreadInfo(::GetWindowThreadProcessId(main, nullptr), &thread) &&
        thread.hwndFocus != nullptr && ::IsChild(main, thread.hwndFocus))
        std::printf("focus %d\n", ::GetDlgCtrlID(thread.hwndFocus));
    for (int n = 1; n <= 15; ++n) {
        if (HWND c = ::GetDlgItem(main, n)) {
            PrintCentre("control", n, c);
            if (n <= 6 && ::SendMessageA(c, BM_GETCHECK, 0, 0) == BST_CHECKED)
                std::printf("checked %d\n", n);
        }
    }
    // The close box and the system menu: points of the caption row that
    // hit-test as them.
    const int row = outer.top + ::GetSystemMetrics(SM_CYFRAME) + ::GetSystemMetrics(SM_CYCAPTION) / 2;
    auto hit = [&](int x) { return ::SendMessageA(main, WM_NCHITTEST, 0, MAKELPARAM(x, row)); };
    for (int x = outer.right - 1; x > outer.left; --x)
        if (hit(x) == HTCLOSE) {
            std::printf("close 0 %d %d\n", x - ::GetSystemMetrics(SM_CXSIZE) / 4, row);
            break;
        }
    for (int x = outer.left; x < outer.right; ++x)
        if (hit(x) == HTSYSMENU) {
            std::printf("sysmenu 0 %d %d\n", x + ::GetSystemMetrics(SM_CXSMICON) / 2, row);
            break;
        }
    return 0;
}

int Texts()
{
    // Found by class: under another code page the title's ANSI form differs.
    HWND main = ::FindWindowA("LautomatMainWindow", nullptr);
    if (main == nullptr || ::GetDlgItem(main, kSliderControl) == nullptr) {
        std::printf("missing main\n");
        return 1;
    }
    std::printf("acp %u\n", ::GetACP());
    std::printf("text 0 %s\n", WideText(main).c_str());
    for (int n = 1; n <= 15; ++n)
        if (HWND c = ::GetDlgItem(main, n))
            std::printf("text %d %s\n", n, WideText(c).c_str());
    return 0;
}

int EndSession()
{
    HWND main = ::FindWindowA("LautomatMainWindow", nullptr);
    if (main == nullptr) {
        std::printf("missing main\n");
        return 1;
    }
    DWORD id = 0;
    ::GetWindowThreadProcessId(main, &id);
    HANDLE program = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, id);
    if (program == nullptr) {
        std::printf("no access to the program\n");
        return 1;
    }
    DWORD_PTR answer = 0;
    ::SendMessageTimeoutA(main, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10000, &answer);
    std::printf("query %d\n", answer ? 1 : 0);
    // The program has no longer than the send lasts.
    ::SendMessageTimeoutA(main, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 10000, &answer);
    ::TerminateProcess(program, 1);
    ::WaitForSingleObject(program, 10000);
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(program, &code);
    std::printf("exit %lu\n", code);
    ::CloseHandle(program);
    return 0;
}

LRESULT CALLBACK OtherProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::DefWindowProcW(window, message, wParam, lParam);
}

int Other(int milliseconds)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &OtherProcedure;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = L"LautomatProbeOther";
    if (::RegisterClassW(&wc) == 0)
        return 1;
    HWND other = ::CreateWindowExW(0, wc.lpszClassName, L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                   100, nullptr, nullptr, wc.hInstance, nullptr);
    if (other == nullptr)
        return 1;
    ::SetForegroundWindow(other);
    std::printf("other %d\n", ::GetForegroundWindow() == other ? 1 : 0);
    std::fflush(stdout);
    const DWORD end = ::GetTickCount() + static_cast<DWORD>(milliseconds);
    MSG msg;
    while (static_cast<int>(end - ::GetTickCount()) > 0) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    ::DestroyWindow(other);
    return 0;
}

BOOL CALLBACK PrintDialogChild(HWND child, LPARAM)
{
    if (!::IsWindowVisible(child))
        return TRUE;
    char cls[32] = {};
    ::GetClassNameA(child, cls, sizeof cls);
    if (std::strcmp(cls, "Button") == 0)
        PrintCentre("button", ::GetDlgCtrlID(child), child);
    else if (std::strcmp(cls, "Static") == 0 && ::GetWindowTextLengthW(child) > 0)
        std::printf("text %s\n", WideText(child).c_str());
    return TRUE;
}

BOOL CALLBACK PrintTopLevel(HWND window, LPARAM)
{
    if (!::IsWindowVisible(window))
        return TRUE;
    char cls[64] = {};
    ::GetClassNameA(window, cls, sizeof cls);
    std::printf("top %s %s\n", cls, WideText(window).c_str());
    if (std::strcmp(cls, "#32770") == 0)
        ::EnumChildWindows(window, &PrintDialogChild, 0);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv)
{
    // Screen pixels, also when the program declares itself DPI-aware.
    ::SetProcessDPIAware();
    if (argc == 2 && std::strcmp(argv[1], "texts") == 0)
        return Texts();
    if (argc == 3 && std::strcmp(argv[1], "other") == 0)
        return Other(std::atoi(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "main") == 0)
        return Main();
    if (argc == 2 && std::strcmp(argv[1], "endsession") == 0)
        return EndSession();
    if (argc == 4 && std::strcmp(argv[1], "record") == 0) {
        std::FILE* out = std::fopen(argv[2], "ab");
        if (out == nullptr)
            return 1;
        std::fprintf(out, "%s\n", argv[3]);
        return std::fclose(out) == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "repaint") == 0) {
        HWND main = ::FindWindowA(nullptr, kWindowTitle);
        return main && ::RedrawWindow(
                           main, nullptr, nullptr,
                           RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW)
                   ? 0
                   : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "windows") == 0)
        return ::EnumWindows(&PrintTopLevel, 0) ? 0 : 1;
    std::printf("usage: win32_probe main|repaint|windows|texts|other MS|endsession|record FILE TARGET\n");
    return 2;
}
