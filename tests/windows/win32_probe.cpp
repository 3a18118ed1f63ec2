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
//                         dialog its texts (hex) and buttons
//   win32_probe record FILE TARGET
//                         appends TARGET to FILE: the handler that the
//                         driver registers for http and mailto
// One fact a line: "<what> <values...>".

#include <windows.h>

#include <cstdio>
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

BOOL CALLBACK PrintDialogChild(HWND child, LPARAM)
{
    if (!::IsWindowVisible(child))
        return TRUE;
    char cls[32] = {};
    char text[256] = {};
    ::GetClassNameA(child, cls, sizeof cls);
    ::GetWindowTextA(child, text, sizeof text);
    if (std::strcmp(cls, "Button") == 0)
        PrintCentre("button", ::GetDlgCtrlID(child), child);
    else if (std::strcmp(cls, "Static") == 0 && text[0] != '\0')
        std::printf("text %s\n", Hex(text).c_str());
    return TRUE;
}

BOOL CALLBACK PrintTopLevel(HWND window, LPARAM)
{
    if (!::IsWindowVisible(window))
        return TRUE;
    char cls[64] = {};
    char title[256] = {};
    ::GetClassNameA(window, cls, sizeof cls);
    ::GetWindowTextA(window, title, sizeof title);
    std::printf("top %s %s\n", cls, Hex(title).c_str());
    if (std::strcmp(cls, "#32770") == 0)
        ::EnumChildWindows(window, &PrintDialogChild, 0);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "main") == 0)
        return Main();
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
    std::printf("usage: win32_probe main|repaint|windows|record FILE TARGET\n");
    return 2;
}
