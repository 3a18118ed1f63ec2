/*
 * Turns the shell's calls into Win32 window calls and Win32 messages into the shell's events. Wait
 * is where the two meet: it pumps the thread's messages, WindowProcedure and HandleMessage append
 * what matters to a linked list, and Wait hands that list out one event at a time. The main
 * window's handle is the shared state; controls are not stored but looked up by number under it.
 * Prepare has to come before OpenMainWindow, which uses its instance, icon and cursor, and
 * controls can be made only once that window exists.
 */
#include "win32_toolkit.h"

#include <commctrl.h>
#include <shellapi.h>

#include <vector>

#include "control_table.h"
#include "focus.h"

namespace {

// OpenMainWindow uses this both to create the window and to compute its outer size; if the two
// styles differed, the client area would come out at the wrong size.
constexpr DWORD kMainStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;

struct ControlClass {
    const char* name;
    DWORD style;  // besides WS_CHILD | WS_VISIBLE
};

// WS_GROUP starts a group that runs until the next control carrying it. Only the first radio
// button of a run gets the flag, so the run excludes one another's selection, and the group box,
// text or push button that follows ends it.
ControlClass ClassFor(ControlKind kind, bool startsGroup)
{
    switch (kind) {
    case ControlKind::RadioButton:
        return {"Button", BS_AUTORADIOBUTTON | WS_TABSTOP | (startsGroup ? WS_GROUP : 0u)};
    case ControlKind::GroupBox:
        return {"Button", BS_GROUPBOX | WS_GROUP};
    case ControlKind::StaticText:
        return {"Static", SS_LEFT | WS_GROUP};
    case ControlKind::PushButton:
        return {"Button", BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP | BS_LEFT};
    case ControlKind::Slider:
        // The slider never opens a group: the table fixes its styles.
        return {TRACKBAR_CLASSA, TBS_HORZ | TBS_AUTOTICKS | WS_TABSTOP};
    }
    // Reached only by a value outside the enumeration; it yields a plain static control.
    return {"Static", 0};
}

// The button type of a control, or -1 for anything that is not a "Button".
int ButtonType(HWND control)
{
    // Longer class names arrive cut to 15 characters, which still cannot equal "Button", so the
    // small buffer is enough.
    char name[16] = {};
    if (::GetClassNameA(control, name, sizeof name) == 0 || ::lstrcmpiA(name, "Button") != 0)
        return -1;
    // The low style bits hold the button type as a number, not as separate flags, so they have to
    // be masked out and compared whole.
    return static_cast<int>(::GetWindowLongA(control, GWL_STYLE) & BS_TYPEMASK);
}

}  // namespace

bool Win32Toolkit::Prepare()
{
    instance_ = ::GetModuleHandleA(nullptr);
    heap_ = ::HeapCreate(0, 4096, 0);  // growable
    icon_ = ::LoadIconA(instance_, MAKEINTRESOURCEA(1));
    cursor_ = ::LoadCursorA(nullptr, IDC_ARROW);
    font_ = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    ::InitCommonControls();
    // Only the instance decides. A missing private heap is replaced in Heap(), and the icon,
    // cursor and font are not checked.
    return instance_ != nullptr;
}

void Win32Toolkit::ShowMessage(const char* caption, const char* text)
{
    // Own the box only through a window of this program that is in front.
    HWND owner = ::GetForegroundWindow();
    // Stays 0 when there is no foreground window. No running program has process id 0, so the
    // comparison below then leaves the box without an owner.
    DWORD process = 0;
    if (owner != nullptr)
        ::GetWindowThreadProcessId(owner, &process);
    if (process != ::GetCurrentProcessId())
        owner = nullptr;
    ::MessageBoxA(owner, text, caption, MB_OK);
}

bool Win32Toolkit::OpenMainWindow(const char* title, int clientWidth, int clientHeight)
{
    WNDCLASSA wc = {};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &Win32Toolkit::WindowProcedure;
    wc.hInstance = instance_;
    wc.hIcon = icon_;
    wc.hCursor = cursor_;
    // A class background may be a system colour index plus one in place of a brush handle; the
    // added one keeps index 0 distinct from "no brush".
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kClassName;
    if (::RegisterClassA(&wc) == 0)
        return false;
    classRegistered_ = true;

    // The adjusted rectangle has a negative left and top, so the size is a difference. With
    // 8-pixel side borders, a client width of 400 gives left -8 and right 408, hence an outer
    // width of 416.
    RECT outer = {0, 0, clientWidth, clientHeight};
    ::AdjustWindowRect(&outer, kMainStyle, FALSE);
    const int screenWidth = ::GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = ::GetSystemMetrics(SM_CYSCREEN);
    int width = outer.right - outer.left;
    int height = outer.bottom - outer.top;
    // Limiting the size to the screen keeps x and y below from going negative, at the price of a
    // smaller client area than requested.
    if (width > screenWidth)
        width = screenWidth;
    if (height > screenHeight)
        height = screenHeight;
    const int x = (screenWidth - width) / 2;
    const int y = (screenHeight - height) / 2;

    ::CreateWindowExA(0, kClassName, title, kMainStyle, x, y, width, height, nullptr, nullptr, instance_,
                      this);
    // WindowProcedure stores the handle in main_ while CreateWindowExA is still running, which is
    // why the call's result is not taken here.
    if (main_ == nullptr) {
        ::UnregisterClassA(kClassName, instance_);
        classRegistered_ = false;
        return false;
    }
    // Shown before any control exists, so no control takes the focus.
    ::ShowWindow(main_, SW_SHOWNORMAL);

    // A virtual-key entry matches only the exact modifier state, so plain Tab and Shift+Tab need
    // an entry each. Both come back as WM_COMMAND with a null lParam.
    ACCEL keys[2] = {
        {FVIRTKEY | FNOINVERT, VK_TAB, kFocusForward},
        {FVIRTKEY | FSHIFT | FNOINVERT, VK_TAB, kFocusBackward},
    };
    accelerators_ = ::CreateAcceleratorTableA(keys, 2);
    return true;
}

bool Win32Toolkit::CreateControl(const ControlRow& row, bool startsGroup)
{
    if (main_ == nullptr)
        return false;
    const ControlClass cls = ClassFor(row.kind, startsGroup);
    // For a child window the menu argument is its identifier. Passing the row's number here is
    // what lets Control() find the window and GetDlgCtrlID name the sender of a report.
    HWND control = ::CreateWindowExA(
        0, cls.name, row.text, WS_CHILD | WS_VISIBLE | cls.style, row.x, row.y, row.width, row.height, main_,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(row.number)), instance_, nullptr);
    if (control == nullptr)
        return false;
    ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    return true;
}

void Win32Toolkit::SetSliderRange(int control, int minimum, int maximum)
{
    if (HWND slider = Control(control)) {
        ::SendMessageA(slider, TBM_SETRANGEMIN, FALSE, minimum);
        ::SendMessageA(slider, TBM_SETRANGEMAX, FALSE, maximum);
    }
}

void Win32Toolkit::SetSliderPosition(int control, int position)
{
    // TBM_SETPOS moves the thumb within the range without sending a scroll notification, so
    // setting the position from code queues no event.
    if (HWND slider = Control(control))
        ::SendMessageA(slider, TBM_SETPOS, TRUE, position);
}

void Win32Toolkit::SetTooltip(int control, const char* text)
{
    HWND tool = Control(control);
    if (tool == nullptr)
        return;
    // Created on first use and shared by later calls. Having no owner, it is not destroyed along
    // with the main window, so Close destroys it separately.
    if (tooltip_ == nullptr) {
        // No owner: the tip shows also while the main window is inactive.
        tooltip_ = ::CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr,
                                     WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                                     CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance_, nullptr);
        if (tooltip_ == nullptr)
            return;
    }
    // The window and uId together identify a tool. Deleting that pair before adding it makes a
    // repeated call replace the text rather than register the control twice.
    TTTOOLINFOA info = {};
    info.cbSize = TTTOOLINFOA_V1_SIZE;  // the first version of the record
    // uId is a window handle, not a number, and the tooltip subclasses that window to see its
    // mouse messages, so Wait has nothing to relay.
    info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    info.hwnd = main_;
    info.uId = reinterpret_cast<UINT_PTR>(tool);
    info.lpszText = const_cast<char*>(text);
    ::SendMessageA(tooltip_, TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&info));
    ::SendMessageA(tooltip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&info));
}

ToolkitEvent Win32Toolkit::Wait()
{
    for (;;) {
        // Queued events go out before the next blocking GetMessageA, because one dispatched
        // message may have queued an event that no further message would announce.
        if (PendingEvent* node = first_) {
            const ToolkitEvent event = node->event;
            first_ = node->next;
            // Queue appends through last_, so it must not keep pointing at the node about to be
            // freed.
            if (first_ == nullptr)
                last_ = nullptr;
            ::HeapFree(Heap(), 0, node);
            return event;
        }
        MSG msg;
        const BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1)  // the queue is gone: nothing can come any more
            return {ToolkitEvent::Kind::Close, 0};
        HWND active = ::GetActiveWindow();
        // TranslateAcceleratorA sends the command straight to WindowProcedure, so MoveFocus has
        // already run when it returns. Skipping the dispatch keeps the same Tab from also reaching
        // the focused control.
        if (active != nullptr && active == main_ && accelerators_ != nullptr &&
            ::TranslateAcceleratorA(active, accelerators_, &msg))
            continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
}

int Win32Toolkit::SliderPosition(int control)
{
    HWND slider = Control(control);
    return slider ? static_cast<int>(::SendMessageA(slider, TBM_GETPOS, 0, 0)) : 0;
}

void Win32Toolkit::SetClientSize(int width, int height)
{
    if (main_ == nullptr)
        return;
    // Uses the window's current styles, and only the size of the result; the position comes from
    // the present window rectangle.
    RECT outer = {0, 0, width, height};
    ::AdjustWindowRectEx(&outer, static_cast<DWORD>(::GetWindowLongA(main_, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongA(main_, GWL_EXSTYLE)));
    RECT now;
    ::GetWindowRect(main_, &now);
    ::SetWindowPos(main_, nullptr, now.left, now.top, outer.right - outer.left, outer.bottom - outer.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Toolkit::PlaceControl(int control, std::optional<int> x, std::optional<int> y,
                                std::optional<int> width, std::optional<int> height)
{
    HWND window = Control(control);
    if (window == nullptr)
        return;
    // GetWindowRect reports screen coordinates while MoveWindow expects a child's position in its
    // parent's client area, hence the mapping of both corners.
    RECT now;
    ::GetWindowRect(window, &now);
    ::MapWindowPoints(nullptr, main_, reinterpret_cast<POINT*>(&now), 2);
    // An empty value keeps the present one, and a new x shifts the right edge too. With now at
    // left 10 and right 110, x = 15 and no width give 15 to 115, still 100 wide.
    const RECT placed = {
        x.value_or(now.left),
        y.value_or(now.top),
        x.value_or(now.left) + width.value_or(now.right - now.left),
        y.value_or(now.top) + height.value_or(now.bottom - now.top),
    };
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

void Win32Toolkit::OpenWithDesktop(DesktopVerb verb, const char* target)
{
    // The null verb in the other branch asks for the target's default action.
    if (verb == DesktopVerb::Open)
        ::ShellExecuteA(nullptr, "open", target, "", "", SW_SHOWNORMAL);
    else
        ::ShellExecuteA(nullptr, nullptr, target, nullptr, nullptr, SW_SHOWNORMAL);
}

void Win32Toolkit::Close()
{
    if (tooltip_ != nullptr)
        ::DestroyWindow(tooltip_);
    tooltip_ = nullptr;
    if (main_ != nullptr)
        ::DestroyWindow(main_);  // its controls go with it
    // Cleared only after DestroyWindow returns, since the messages sent during destruction still
    // pass through HandleMessage, which needs this handle.
    main_ = nullptr;
    if (classRegistered_)
        ::UnregisterClassA(kClassName, instance_);
    classRegistered_ = false;
    if (accelerators_ != nullptr)
        ::DestroyAcceleratorTable(accelerators_);
    accelerators_ = nullptr;
    if (heap_ != nullptr)
        ::HeapDestroy(heap_);
    heap_ = nullptr;
    // Events not yet fetched are dropped: their nodes lay in the heap just destroyed.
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
    // The focused control, also when the focus sits in a window inside it.
    int current = 0;
    // Climbs from the focused window to the direct child of the main window and takes its number.
    // If the main window itself has the focus, IsChild is false at once and current stays 0.
    for (HWND focus = ::GetFocus(); focus != nullptr && ::IsChild(main_, focus); focus = ::GetParent(focus))
        if (::GetParent(focus) == main_)
            current = ::GetDlgCtrlID(focus);
    const int target = FocusTarget(candidates, current, forward);
    if (target != 0)
        ::SetFocus(Control(target));
}

// Finds the object through the window's user data, filled in at WM_NCCREATE from the pointer given
// to CreateWindowExA. Messages before that, or after WM_NCDESTROY has cleared it, get default
// handling.
LRESULT CALLBACK Win32Toolkit::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<Win32Toolkit*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
        self = static_cast<Win32Toolkit*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->main_ = window;
    } else if (message == WM_NCDESTROY && self != nullptr) {
        ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        return ::DefWindowProcA(window, message, wParam, lParam);
    }
    if (self == nullptr)
        return ::DefWindowProcA(window, message, wParam, lParam);
    return self->HandleMessage(message, wParam, lParam);
}

LRESULT Win32Toolkit::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Holds a window handle only for the command and scroll messages; for others lParam means
    // something else, and this value is not used.
    HWND from = reinterpret_cast<HWND>(lParam);
    switch (message) {
    case WM_COMMAND:
        if (from != nullptr && ::GetParent(from) == main_) {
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
            ::PostMessageA(main_, kSliderMessage, static_cast<WPARAM>(::GetDlgCtrlID(from)), 0);
            return 0;
        }
        break;
    case kSliderMessage:
        // The event carries just the control's number, so the position has to be read through
        // SliderPosition when the event is handled.
        Queue({ToolkitEvent::Kind::Control, static_cast<int>(wParam)});
        return 0;
    case WM_CLOSE:
        Queue({ToolkitEvent::Kind::Close, 0});
        return 0;  // the shell decides; nothing is destroyed here
    default:
        break;
    }
    return ::DefWindowProcA(main_, message, wParam, lParam);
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
