#include "win32_toolkit.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control_table.h"
#include "focus.h"
#include "zoom.h"

namespace {

// OpenMainWindow uses this both to create the window and to compute its outer size; if the two
// styles differed, the client area would come out at the wrong size.
constexpr DWORD kMainStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;

struct ControlClass {
    const wchar_t* name;
    DWORD style;  // besides WS_CHILD | WS_VISIBLE
};

ControlClass ClassFor(ControlKind kind, bool startsGroup)
{
    switch (kind) {
    case ControlKind::RadioButton:
        return {L"Button", BS_AUTORADIOBUTTON | WS_TABSTOP | (startsGroup ? WS_GROUP : 0u)};
    case ControlKind::GroupBox:
        return {L"Button", BS_GROUPBOX | WS_GROUP};
    case ControlKind::StaticText:
        return {L"Static", SS_LEFT | WS_GROUP};
    case ControlKind::PushButton:
        return {L"Button", BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP | BS_LEFT};
    case ControlKind::Slider:
        // The slider never opens a group: the table fixes its styles.
        return {TRACKBAR_CLASSW, TBS_HORZ | TBS_AUTOTICKS | WS_TABSTOP};
    }
    return {L"Static", 0};
}

// The program's texts are Windows-1252 by definition, whatever the system's
// ANSI code page is.
std::wstring Wide(const char* text)
{
    if (text == nullptr || *text == '\0')
        return {};
    const int length = ::MultiByteToWideChar(1252, 0, text, -1, nullptr, 0);
    if (length <= 1)
        return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(1252, 0, text, -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length) - 1);
    return wide;
}

// The DPI calls of Windows 10 (1607 and later), looked up at run time so that
// the program still starts on Windows 7 and 8.1, where the process is
// system-aware and the screen's DPI is the window's.
struct DpiCalls {
    UINT(WINAPI* forWindow)(HWND) = nullptr;
    BOOL(WINAPI* adjustForDpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
};

const DpiCalls& DpiApi()
{
    static const DpiCalls calls = [] {
        DpiCalls found;
        if (HMODULE user = ::GetModuleHandleW(L"user32.dll")) {
            found.forWindow = reinterpret_cast<decltype(found.forWindow)>(
                reinterpret_cast<void*>(::GetProcAddress(user, "GetDpiForWindow")));
            found.adjustForDpi = reinterpret_cast<decltype(found.adjustForDpi)>(
                reinterpret_cast<void*>(::GetProcAddress(user, "AdjustWindowRectExForDpi")));
        }
        return found;
    }();
    return calls;
}

UINT ScreenDpi()
{
    HDC screen = ::GetDC(nullptr);
    const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen)
        ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The outer size of a client area, with the frame drawn at `dpi`.
SIZE OuterSize(int width, int height, DWORD style, DWORD exStyle, UINT dpi)
{
    RECT outer = {0, 0, width, height};
    if (DpiApi().adjustForDpi != nullptr)
        DpiApi().adjustForDpi(&outer, style, FALSE, exStyle, dpi);
    else
        ::AdjustWindowRectEx(&outer, style, FALSE, exStyle);
    return {outer.right - outer.left, outer.bottom - outer.top};
}

// The button type of a control, or -1 for anything that is not a "Button".
int ButtonType(HWND control)
{
    wchar_t name[16] = {};
    if (::GetClassNameW(control, name, 16) == 0 || ::lstrcmpiW(name, L"Button") != 0)
        return -1;
    return static_cast<int>(::GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK);
}

// A radio button's BN_CLICKED that chose nothing. A mouse click or Space
// checks an automatic radio button before it notifies; the notification
// that Windows (and Wine 10, even when told BM_SETDONTCLICK) sends when an
// unchecked one merely gets the focus leaves it unchecked.
bool IsFocusReport(HWND control, WORD code)
{
    if (code != BN_CLICKED)
        return false;
    if (ButtonType(control) != BS_AUTORADIOBUTTON)
        return false;
    return ::SendMessageW(control, BM_GETCHECK, 0, 0) != BST_CHECKED;
}

}  // namespace

bool Win32Toolkit::Prepare()
{
    instance_ = ::GetModuleHandleA(nullptr);
    heap_ = ::HeapCreate(0, 4096, 0);  // growable
    icon_ = ::LoadIconA(instance_, MAKEINTRESOURCEA(1));
    cursor_ = ::LoadCursorA(nullptr, IDC_ARROW);
    font_ = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    // The stock font is made for the system DPI; so is a new window, until
    // the system says otherwise.
    systemDpi_ = dpi_ = ScreenDpi();
    ::InitCommonControls();
    return instance_ != nullptr;
}

void Win32Toolkit::ShowMessage(const char* caption, const char* text)
{
    // Own the box only through a window of this program that is in front.
    HWND owner = ::GetForegroundWindow();
    DWORD process = 0;
    if (owner != nullptr)
        ::GetWindowThreadProcessId(owner, &process);
    if (process != ::GetCurrentProcessId())
        owner = nullptr;
    ::MessageBoxW(owner, Wide(text).c_str(), Wide(caption).c_str(), MB_OK);
}

bool Win32Toolkit::OpenMainWindow(const char* title, int clientWidth, int clientHeight)
{
    WNDCLASSW wc = {};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &Win32Toolkit::WindowProcedure;
    wc.hInstance = instance_;
    wc.hIcon = icon_;
    wc.hCursor = cursor_;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kClassNameW;
    if (::RegisterClassW(&wc) == 0)
        return false;
    classRegistered_ = true;

    clientWidth_ = clientWidth;
    clientHeight_ = clientHeight;
    const SIZE outer = OuterSize(Scaled(clientWidth), Scaled(clientHeight), kMainStyle, 0, dpi_);
    const int screenWidth = ::GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = ::GetSystemMetrics(SM_CYSCREEN);
    int width = outer.cx;
    int height = outer.cy;
    if (width > screenWidth)
        width = screenWidth;
    if (height > screenHeight)
        height = screenHeight;
    const int x = (screenWidth - width) / 2;
    const int y = (screenHeight - height) / 2;

    ::CreateWindowExW(0, kClassNameW, Wide(title).c_str(), kMainStyle, x, y, width, height, nullptr, nullptr,
                      instance_, this);
    if (main_ == nullptr) {
        ::UnregisterClassW(kClassNameW, instance_);
        classRegistered_ = false;
        return false;
    }
    // Per-monitor aware (Windows 10): the monitor it opened on may have
    // another DPI than the system's.
    const UINT dpi = DpiApi().forWindow != nullptr ? DpiApi().forWindow(main_) : 0;
    if (dpi != 0 && dpi != dpi_)
        ApplyDpi(dpi, {x, y});
    else
        ChooseFont();
    // Shown before any control exists, so no control takes the focus.
    ::ShowWindow(main_, SW_SHOWNORMAL);

    ACCEL keys[2] = {
        {FVIRTKEY | FNOINVERT, VK_TAB, kFocusForward},
        {FVIRTKEY | FSHIFT | FNOINVERT, VK_TAB, kFocusBackward},
    };
    accelerators_ = ::CreateAcceleratorTableW(keys, 2);
    return true;
}

bool Win32Toolkit::CreateControl(const ControlRow& row, bool startsGroup)
{
    if (main_ == nullptr)
        return false;
    const ControlClass cls = ClassFor(row.kind, startsGroup);
    HWND control =
        ::CreateWindowExW(0, cls.name, Wide(row.text).c_str(), WS_CHILD | WS_VISIBLE | cls.style,
                          Scaled(row.x), Scaled(row.y), Scaled(row.width), Scaled(row.height), main_,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(row.number)), instance_, nullptr);
    if (control == nullptr)
        return false;
    if (row.number >= 1 && row.number <= kControlCount)
        geometry_[row.number] = {row.x, row.y, row.width, row.height};
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    // Windows (Vista on) chooses an unchecked radio button that gets the
    // keyboard focus other than by the mouse; here Tab only moves, and only
    // Space or a click chooses a level. Where this is not honoured (Wine 10
    // notifies without checking), IsFocusReport drops the notification.
    if (row.kind == ControlKind::RadioButton)
        ::SendMessageW(control, BM_SETDONTCLICK, TRUE, 0);
    return true;
}

void Win32Toolkit::SetSliderRange(int control, int minimum, int maximum)
{
    if (HWND slider = Control(control)) {
        ::SendMessageW(slider, TBM_SETRANGEMIN, FALSE, minimum);
        ::SendMessageW(slider, TBM_SETRANGEMAX, FALSE, maximum);
    }
}

void Win32Toolkit::SetSliderPosition(int control, int position)
{
    if (HWND slider = Control(control))
        ::SendMessageW(slider, TBM_SETPOS, TRUE, position);
}

void Win32Toolkit::SetTooltip(int control, const char* text)
{
    HWND tool = Control(control);
    if (tool == nullptr)
        return;
    if (tooltip_ == nullptr) {
        // No owner: the tip shows also while the main window is inactive.
        tooltip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                     WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                                     CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance_, nullptr);
        if (tooltip_ == nullptr)
            return;
    }
    std::wstring wide = Wide(text);  // the tooltip keeps a copy
    TTTOOLINFOW info = {};
    info.cbSize = TTTOOLINFOW_V1_SIZE;  // the first version of the record
    info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    info.hwnd = main_;
    info.uId = reinterpret_cast<UINT_PTR>(tool);
    info.lpszText = wide.data();
    ::SendMessageW(tooltip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

ToolkitEvent Win32Toolkit::Wait()
{
    for (;;) {
        if (PendingEvent* node = first_) {
            const ToolkitEvent event = node->event;
            first_ = node->next;
            if (first_ == nullptr)
                last_ = nullptr;
            ::HeapFree(Heap(), 0, node);
            return event;
        }
        MSG msg;
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1)  // the queue is gone: nothing can come any more
            return {ToolkitEvent::Kind::Close, 0};
        HWND active = ::GetActiveWindow();
        if (active != nullptr && active == main_ && accelerators_ != nullptr &&
            ::TranslateAcceleratorW(active, accelerators_, &msg))
            continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

int Win32Toolkit::SliderPosition(int control)
{
    HWND slider = Control(control);
    return slider ? static_cast<int>(::SendMessageW(slider, TBM_GETPOS, 0, 0)) : 0;
}

void Win32Toolkit::SetClientSize(int width, int height)
{
    if (main_ == nullptr)
        return;
    clientWidth_ = width;
    clientHeight_ = height;
    const SIZE outer =
        OuterSize(Scaled(width), Scaled(height), static_cast<DWORD>(::GetWindowLongW(main_, GWL_STYLE)),
                  static_cast<DWORD>(::GetWindowLongW(main_, GWL_EXSTYLE)), dpi_);
    RECT now;
    ::GetWindowRect(main_, &now);
    ::SetWindowPos(main_, nullptr, now.left, now.top, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Toolkit::PlaceControl(int control, std::optional<int> x, std::optional<int> y,
                                std::optional<int> width, std::optional<int> height)
{
    if (control < 1 || control > kControlCount || Control(control) == nullptr)
        return;
    // What stays is the layout's own value, the same as the present place
    // at 96 dpi and free of a second rounding at any other.
    Geometry& g = geometry_[control];
    g = {x.value_or(g.x), y.value_or(g.y), width.value_or(g.width), height.value_or(g.height)};
    Lay(control);
}

void Win32Toolkit::Lay(int number)
{
    HWND window = Control(number);
    if (window == nullptr)
        return;
    const Geometry& g = geometry_[number];
    const RECT placed = {Scaled(g.x), Scaled(g.y), Scaled(g.x) + Scaled(g.width),
                         Scaled(g.y) + Scaled(g.height)};
    ::MoveWindow(window, placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top,
                 TRUE);
    // A moved and sized control repaints only what is newly exposed, so a
    // static text would keep its old lines beside the new: each control is
    // redrawn whole.
    ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT | RDW_ERASE);
    if (ButtonType(window) == BS_GROUPBOX) {
        // The box paints only its frame and caption; the old ones must go.
        ::InvalidateRect(main_, &placed, TRUE);
    }
}

int Win32Toolkit::Scaled(int length) const
{
    // At 96 dpi the factor is exactly 1.0 and every length stays as it is.
    return ScaleLength(length, dpi_ / 96.0);
}

void Win32Toolkit::ChooseFont()
{
    // The stock font at the window's DPI, but never taller than its 96-dpi
    // height times dpi/96, so that the texts fit where they fit at 96 dpi.
    // (Windows makes the stock font 8 pt at the system DPI, which stays
    // within that; Wine rounds 16.5 pixels at 144 dpi up to 17, which cuts
    // texts.) At 96 dpi this is the stock font itself.
    HFONT stock = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    HFONT font = stock;
    LOGFONTW face = {};
    if (::GetObjectW(stock, sizeof face, &face) == sizeof face && face.lfHeight < 0) {
        const int stockHeight = -face.lfHeight;
        const int points = ScaleLength(stockHeight, 72.0 / systemDpi_);
        const int height96 = ScaleLength(points, 96.0 / 72.0);
        const int atDpi = ::MulDiv(stockHeight, static_cast<int>(dpi_), static_cast<int>(systemDpi_));
        const int height = std::min(atDpi, height96 * static_cast<int>(dpi_) / 96);
        if (height != stockHeight) {
            face.lfHeight = -height;
            if (HFONT made = ::CreateFontIndirectW(&face))
                font = made;
        }
    }
    if (ownFont_ != nullptr && ownFont_ != font)
        retiredFont_ = ownFont_;  // deleted once no control holds it
    font_ = font;
    ownFont_ = font != stock ? font : nullptr;
}

void Win32Toolkit::ApplyDpi(UINT dpi, POINT corner)
{
    if (main_ == nullptr || dpi == 0)
        return;
    dpi_ = dpi;
    ChooseFont();
    const SIZE outer = OuterSize(Scaled(clientWidth_), Scaled(clientHeight_),
                                 static_cast<DWORD>(::GetWindowLongW(main_, GWL_STYLE)),
                                 static_cast<DWORD>(::GetWindowLongW(main_, GWL_EXSTYLE)), dpi_);
    ::SetWindowPos(main_, nullptr, corner.x, corner.y, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    for (int number = 1; number <= kControlCount; ++number) {
        if (HWND control = Control(number)) {
            ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
            Lay(number);
        }
    }
    if (retiredFont_ != nullptr)
        ::DeleteObject(retiredFont_);  // no control holds it any more
    retiredFont_ = nullptr;
}

void Win32Toolkit::OpenWithDesktop(DesktopVerb verb, const char* target)
{
    // The null verb in the other branch asks for the target's default action.
    if (verb == DesktopVerb::Open)
        ::ShellExecuteA(nullptr, "open", target, "", "", SW_SHOWNORMAL);
    else
        ::ShellExecuteA(nullptr, nullptr, target, nullptr, nullptr, SW_SHOWNORMAL);
}

void Win32Toolkit::SetSoundStop(std::function<void()> stop)
{
    soundStop_ = std::move(stop);
}

void Win32Toolkit::EndForSession()
{
    // The shell's loop never gets control back: its end sequence runs here,
    // the sound off first while the window is still shown.
    if (soundStop_) {
        const std::function<void()> stop = std::move(soundStop_);
        soundStop_ = nullptr;
        stop();
    }
    Close();
    ::ExitProcess(0);
}

void Win32Toolkit::Close()
{
    soundStop_ = nullptr;
    if (tooltip_ != nullptr)
        ::DestroyWindow(tooltip_);
    tooltip_ = nullptr;
    if (main_ != nullptr)
        ::DestroyWindow(main_);  // its controls go with it
    main_ = nullptr;
    for (HFONT* made : {&ownFont_, &retiredFont_}) {
        if (*made != nullptr)
            ::DeleteObject(*made);  // its controls are gone
        *made = nullptr;
    }
    font_ = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    if (classRegistered_)
        ::UnregisterClassW(kClassNameW, instance_);
    classRegistered_ = false;
    if (accelerators_ != nullptr)
        ::DestroyAcceleratorTable(accelerators_);
    accelerators_ = nullptr;
    if (heap_ != nullptr)
        ::HeapDestroy(heap_);
    heap_ = nullptr;
    first_ = last_ = nullptr;
}

void Win32Toolkit::MoveFocus(bool forward)
{
    // The keyboard table belongs to the main window: only its controls move.
    HWND active = ::GetActiveWindow();
    if (active == nullptr || active != main_)
        return;
    const std::vector<int> candidates = FocusCandidates(ControlTable, [this](int number) {
        HWND control = Control(number);
        return control != nullptr && ::IsWindowEnabled(control) && ::IsWindowVisible(control);
    });
    const int target = FocusTarget(candidates, FocusedControl(), forward);
    if (target != 0)
        ::SetFocus(Control(target));
}

int Win32Toolkit::FocusedControl() const
{
    // Also when the focus sits in a window inside the control.
    int current = 0;
    if (main_ == nullptr)
        return 0;
    for (HWND focus = ::GetFocus(); focus != nullptr && ::IsChild(main_, focus); focus = ::GetParent(focus))
        if (::GetParent(focus) == main_)
            current = ::GetDlgCtrlID(focus);
    return current;
}

LRESULT CALLBACK Win32Toolkit::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<Win32Toolkit*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
        self = static_cast<Win32Toolkit*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->main_ = window;
    } else if (message == WM_NCDESTROY && self != nullptr) {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    if (self == nullptr)
        return ::DefWindowProcW(window, message, wParam, lParam);
    return self->HandleMessage(message, wParam, lParam);
}

LRESULT Win32Toolkit::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND from = reinterpret_cast<HWND>(lParam);
    switch (message) {
    case WM_COMMAND:
        if (from != nullptr && ::GetParent(from) == main_) {
            if (IsFocusReport(from, HIWORD(wParam)))
                return 0;  // the focus moved; nothing was chosen
            Queue({ToolkitEvent::Kind::Control, ::GetDlgCtrlID(from)});  // the code is dropped
            return 0;
        }
        if (from == nullptr && (LOWORD(wParam) == kFocusForward || LOWORD(wParam) == kFocusBackward)) {
            MoveFocus(LOWORD(wParam) == kFocusForward);
            return 0;
        }
        break;
    case WM_HSCROLL:
    case WM_VSCROLL:
        // Handled after the slider's notification has returned, in queue order.
        if (from != nullptr && ::GetParent(from) == main_) {
            ::PostMessageW(main_, kSliderMessage, static_cast<WPARAM>(::GetDlgCtrlID(from)), 0);
            return 0;
        }
        break;
    case kSliderMessage:
        Queue({ToolkitEvent::Kind::Control, static_cast<int>(wParam)});
        return 0;
    case WM_CLOSE:
        Queue({ToolkitEvent::Kind::Close, 0});
        return 0;  // the shell decides; nothing is destroyed here
    case WM_QUERYENDSESSION:
        return TRUE;  // nothing to save: the session may end
    case WM_ENDSESSION:
        // Once this returns, Windows may end the process at any moment: the
        // end sequence runs here, in full, and the process ends with 0.
        if (wParam != FALSE)
            EndForSession();
        return 0;
    case WM_ACTIVATE:
        // As every dialog does: the focused control survives a switch to
        // another program, and the next Tab goes on from it.
        if (LOWORD(wParam) == WA_INACTIVE) {
            focusOnDeactivation_ = FocusedControl();
            break;
        }
        if (HIWORD(wParam) == 0 && focusOnDeactivation_ != 0) {
            HWND control = Control(focusOnDeactivation_);
            if (control != nullptr && ::IsWindowEnabled(control) && ::IsWindowVisible(control)) {
                ::SetFocus(control);
                return 0;
            }
        }
        break;  // the default focuses the main window
    case WM_DPICHANGED: {
        // Moved to a monitor of another DPI (Windows 10, per-monitor aware):
        // the whole layout at the new DPI, where the system puts the window.
        RECT corner;
        if (const RECT* suggested = reinterpret_cast<const RECT*>(lParam))
            corner = *suggested;
        else
            ::GetWindowRect(main_, &corner);
        ApplyDpi(LOWORD(wParam), {corner.left, corner.top});
        return 0;
    }
    default:
        break;
    }
    return ::DefWindowProcW(main_, message, wParam, lParam);
}

HWND Win32Toolkit::Control(int control) const
{
    // Gives null for a control that was not created, which callers test before use.
    return main_ ? ::GetDlgItem(main_, control) : nullptr;
}

HANDLE Win32Toolkit::Heap() const
{
    // Without a private heap (it could not be made) the process heap serves.
    return heap_ ? heap_ : ::GetProcessHeap();
}

void Win32Toolkit::Queue(ToolkitEvent event)
{
    // Nodes must be freed to the heap they came from, so Queue and Wait both go through Heap(). If
    // no memory is available, the event is dropped.
    auto* node = static_cast<PendingEvent*>(::HeapAlloc(Heap(), 0, sizeof(PendingEvent)));
    if (node == nullptr)
        return;
    node->event = event;
    node->next = nullptr;
    // first_ and last_ are null together when the list is empty; otherwise the new node goes
    // behind the last, keeping events in order of arrival.
    if (last_ != nullptr)
        last_->next = node;
    else
        first_ = node;
    last_ = node;
}

WindowToolkit& PlatformToolkit()
{
    static Win32Toolkit toolkit;
    return toolkit;
}
