// The Win32 toolkit in a real window under Wine: controls as created by the
// shell, the keyboard table and focus rule, the events, the zoom geometry,
// the tooltip, the message box and the program file's resources.
// Usage: win32_toolkit_test [gtest flags] PATH\TO\lautomat.exe
// With LAUTOMAT_EXPECT_DPI set (the driver sets Wine's DPI to it), every
// place and size is expected at that DPI: the 96-dpi value times dpi/96,
// rounded by the zoom's rule.

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "control_table.h"
#include "dsound_device.h"
#include "icon.h"
#include "layout_table.h"
#include "level_player.h"
#include "shell.h"
#include "win32_toolkit.h"
#include "zoom.h"

// Where gtest finds them for RECT, which lives in the global namespace.
static bool operator==(const RECT& a, const RECT& b)
{
    // Two rectangles are equal when all four edges match; RECT has no comparison of its own for
    // EXPECT_EQ to use.
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// gtest calls this when a comparison fails, so the message shows (65,10)-(163,30) instead of raw
// bytes.
static void PrintTo(const RECT& r, std::ostream* out)
{
    *out << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}

namespace {

std::string g_programPath;
UINT g_dpi = 96;  // the DPI the driver gave Wine

// A 96-dpi length at `dpi`: length x dpi / 96 to the nearest pixel, halves
// to the even one (the layout's rule, as for 75 x 1.1 = 82.5 -> 82), worked
// out in whole numbers.
int AtDpi(int length, UINT dpi = g_dpi)
{
    const long long scaled = static_cast<long long>(length) * dpi;
    long long whole = scaled / 96;
    const long long twiceRest = 2 * (scaled % 96);
    if (twiceRest > 96 || (twiceRest == 96 && whole % 2 != 0))
        ++whole;
    return static_cast<int>(whole);
}

// A 96-dpi rectangle at `dpi`: place and size scaled each.
RECT AtDpi(const RECT& r, UINT dpi = g_dpi)
{
    const int left = AtDpi(static_cast<int>(r.left), dpi);
    const int top = AtDpi(static_cast<int>(r.top), dpi);
    return {left, top, left + AtDpi(static_cast<int>(r.right - r.left), dpi),
            top + AtDpi(static_cast<int>(r.bottom - r.top), dpi)};
}

// Lies outside the control numbers 1 to 15, so Drain() can tell its own marker from a real event.
constexpr int kSentinel = 999;

std::string ClassOf(HWND window)
{
    // Zeroed first, so a failed call yields an empty string.
    char name[64] = {};
    ::GetClassNameA(window, name, sizeof name);
    return name;
}

std::string TextOf(HWND window)
{
    // Text beyond 255 characters would be cut off; the texts compared here are far shorter.
    char text[256] = {};
    ::GetWindowTextA(window, text, sizeof text);
    return text;
}

// A control's rectangle in its parent's client area.
RECT Place(HWND control)
{
    // The window rectangle comes in screen coordinates. The mapping treats RECT as two POINTs, top
    // left and bottom right, and a null source window stands for the screen.
    RECT r;
    ::GetWindowRect(control, &r);
    ::MapWindowPoints(nullptr, ::GetParent(control), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

LONG FontHeight(HFONT font)
{
    LOGFONTW face = {};
    ::GetObjectW(font, sizeof face, &face);
    return face.lfHeight;
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the controls need the main window as their parent. A failed ASSERT
        // leaves SetUp early and the test body is skipped, but TearDown still runs.
        ASSERT_TRUE(toolkit.Prepare());
        ASSERT_TRUE(toolkit.OpenMainWindow(kWindowTitle, kClientWidth, kClientHeight));
        CreateControls(shell);
    }
    void TearDown() override
    {
        // The key state belongs to the thread, not to the window, so a modifier left down would
        // carry over into the next test.
        ReleaseKeys();
        toolkit.Close();
    }

    HWND Main() const { return toolkit.MainWindow(); }
    HWND Control(int n) const { return ::GetDlgItem(Main(), n); }
    // Gives 0 without a focus, with the focus in a foreign window, and also with it on the main
    // window itself, because IsChild is false for a window and itself.
    int FocusedNumber() const
    {
        HWND focus = ::GetFocus();
        return (focus && ::IsChild(Main(), focus)) ? ::GetDlgCtrlID(focus) : 0;
    }

    // Every event up to now, in the order Wait() hands them out. A sentinel
    // goes through the queue behind what is there; handling that may post
    // more (the slider's events), so rounds go on until none is queued.
    std::vector<ToolkitEvent> Drain()
    {
        // For example, a key press queued before the first sentinel may post a slider event behind
        // it. The first round ends at the sentinel, the peek finds the slider event, and a second
        // round with a new sentinel collects it.
        std::vector<ToolkitEvent> events;
        MSG peek;
        do {
            ::PostMessageA(Main(), Win32Toolkit::kSliderMessage, kSentinel, 0);
            for (;;) {
                // The queued sentinel gives Wait() something to return even when no other event is
                // there. The marker itself is dropped and does not reach the caller's list.
                const ToolkitEvent e = toolkit.Wait();
                if (e.kind == ToolkitEvent::Kind::Control && e.control == kSentinel)
                    break;
                events.push_back(e);
            }
        } while (::PeekMessageA(&peek, nullptr, Win32Toolkit::kSliderMessage, Win32Toolkit::kSliderMessage,
                                PM_NOREMOVE));
        // The peek above leaves its message in the queue, so the next round still receives it
        // through Wait().
        return events;
    }

    // Tab pressed with the given modifiers, through the message loop; the
    // events it gave.
    std::vector<ToolkitEvent> PressTab(bool shift, bool control = false)
    {
        BYTE keys[256] = {};
        if (shift)
            keys[VK_SHIFT] = keys[VK_LSHIFT] = 0x80;
        if (control)
            keys[VK_CONTROL] = keys[VK_LCONTROL] = 0x80;
        ::SetKeyboardState(keys);
        HWND target = ::GetFocus() ? ::GetFocus() : Main();
        ::PostMessageA(target, WM_KEYDOWN, VK_TAB, 0x000F0001);
        ::PostMessageA(target, WM_KEYUP, VK_TAB, static_cast<LPARAM>(0xC00F0001u));
        std::vector<ToolkitEvent> events = Drain();
        ReleaseKeys();
        return events;
    }
    // Space pressed on the focused control; the events it gave.
    std::vector<ToolkitEvent> PressSpace()
    {
        HWND target = ::GetFocus() ? ::GetFocus() : Main();
        ::PostMessageA(target, WM_KEYDOWN, VK_SPACE, 0x00390001);
        ::PostMessageA(target, WM_KEYUP, VK_SPACE, static_cast<LPARAM>(0xC0390001u));
        return Drain();
    }
    // The checked radio buttons' numbers.
    std::vector<int> Checked() const
    {
        std::vector<int> checked;
        for (int n = 1; n <= 6; ++n)
            if (::SendMessageA(Control(n), BM_GETCHECK, 0, 0) == BST_CHECKED)
                checked.push_back(n);
        return checked;
    }
    static void ReleaseKeys()
    {
        BYTE keys[256] = {};
        ::SetKeyboardState(keys);
    }

    // The order of these four members is needed: the player holds on to the device and the shell
    // to the toolkit and player, so each is built after what it uses and destroyed before it.
    DirectSoundDevice device;  // never opened: these tests play nothing
    LevelPlayer player{device};
    Win32Toolkit toolkit;
    Shell shell{toolkit, player};
};

TEST_F(MainWindowTest, MainWindowIsCentredWithItsClassAndFrame)
{
    HWND main = Main();
    EXPECT_EQ(TextOf(main), kWindowTitle);
    EXPECT_TRUE(::IsWindowVisible(main));
    EXPECT_EQ(::GetActiveWindow(), main);
    EXPECT_EQ(::GetClassLongA(main, GCL_STYLE), static_cast<DWORD>(CS_DBLCLKS));
    EXPECT_EQ(::GetClassLongPtrA(main, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
    EXPECT_NE(::GetClassLongPtrA(main, GCLP_HICON), 0) << "icon resource 1";
    const DWORD style = static_cast<DWORD>(::GetWindowLongA(main, GWL_STYLE));
    constexpr DWORD frame = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;
    EXPECT_EQ(style & frame, frame);
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CHILD | WS_POPUP), 0u);
    EXPECT_EQ(::GetWindowLongA(main, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);
    EXPECT_EQ(::GetMenu(main), nullptr);

    EXPECT_EQ(toolkit.Dpi(), g_dpi);
    RECT client;
    ::GetClientRect(main, &client);
    EXPECT_EQ(client.right, AtDpi(400));
    EXPECT_EQ(client.bottom, AtDpi(168));
    RECT outer;
    ::GetWindowRect(main, &outer);
    const int w = outer.right - outer.left;
    const int h = outer.bottom - outer.top;
    EXPECT_EQ(outer.left, (::GetSystemMetrics(SM_CXSCREEN) - w) / 2);
    EXPECT_EQ(outer.top, (::GetSystemMetrics(SM_CYSCREEN) - h) / 2);
    EXPECT_NE(toolkit.KeyboardTable(), nullptr);
}

// The controls as the main window must hold them, written out rather than
// taken from the shell's table, so that a wrong table value shows.
struct ExpectedControl {
    int number;
    const char* cls;
    DWORD style;  // besides WS_CHILD | WS_VISIBLE
    // A hex escape takes in all hex digits that follow, so the label's literal is split before its
    // last e.
    const char* text;  // Windows-1252
    // Right and bottom are edges, not sizes: {20, 40, 140, 60} is 120 wide and 20 high.
    RECT place;  // left, top, right, bottom at zoom 1.0
};
// clang-format off
const ExpectedControl kControls[15] = {
    {1, "Button", BS_AUTORADIOBUTTON | WS_TABSTOP | WS_GROUP, "Wiedergabe Aus", {20, 40, 140, 60}},
    {2, "Button", BS_AUTORADIOBUTTON | WS_TABSTOP, "x dB", {20, 60, 140, 80}},
    {3, "Button", BS_AUTORADIOBUTTON | WS_TABSTOP, "x - 1 dB", {20, 80, 140, 100}},
    {4, "Button", BS_AUTORADIOBUTTON | WS_TABSTOP, "x - 3 dB", {20, 100, 140, 120}},
    {5, "Button", BS_AUTORADIOBUTTON | WS_TABSTOP, "x - 5 dB", {20, 120, 140, 140}},
    {6, "Button", BS_AUTORADIOBUTTON | WS_TABSTOP, "x - 10 dB", {20, 140, 140, 160}},
    {7, "Button", BS_GROUPBOX | WS_GROUP, "Ingenieurb\xFCro", {150, 10, 392, 160}},
    {8, "Static", SS_LEFT | WS_GROUP, "Ingenieurb\xFCro Beispielton", {160, 30, 382, 48}},
    {9, "Static", SS_LEFT | WS_GROUP, "Dr.-Ing. Erika Mustermann", {160, 48, 382, 66}},
    {10, "Static", SS_LEFT | WS_GROUP, "D-99999 Musterstadt, Beispielweg 0", {160, 66, 382, 84}},
    {11, "Static", SS_LEFT | WS_GROUP, "FON: +49 (0)99999 000000", {160, 84, 382, 102}},
    {12, "Button", BS_PUSHBUTTON | BS_LEFT | WS_TABSTOP | WS_GROUP, "Internet: http://www.example.com", {160, 110, 382, 130}},
    {13, "Button", BS_PUSHBUTTON | BS_LEFT | WS_TABSTOP | WS_GROUP, "E-Mail: info@example.com", {160, 130, 382, 150}},
    {14, "Static", SS_LEFT | WS_GROUP, "<-Fenstergr\xF6\xDF" "e", {65, 10, 140, 30}},
    {15, "msctls_trackbar32", TBS_HORZ | TBS_AUTOTICKS | WS_TABSTOP, "", {15, 10, 65, 30}},
};
// clang-format on

TEST_F(MainWindowTest, EachControlHasItsClassStylesNumberTextAndPlace)
{
    HFONT guiFont = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    // The tallest font that keeps every text within the room it has at 96
    // dpi: the stock font's height at 96 dpi times dpi/96, cut down.
    HDC screen = ::GetDC(nullptr);
    const int systemDpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    const int tallest = ::MulDiv(-FontHeight(guiFont), 96, systemDpi) * static_cast<int>(g_dpi) / 96;
    HWND previous = nullptr;
    for (const ExpectedControl& e : kControls) {
        SCOPED_TRACE("control " + std::to_string(e.number));
        HWND c = Control(e.number);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(ClassOf(c), e.cls);
        EXPECT_EQ(static_cast<DWORD>(::GetWindowLongA(c, GWL_STYLE)), WS_CHILD | WS_VISIBLE | e.style);
        EXPECT_EQ(::GetWindowLongA(c, GWL_EXSTYLE), 0);
        EXPECT_EQ(::GetWindowLongPtrA(c, GWLP_ID), e.number);
        EXPECT_EQ(TextOf(c), e.text);  // the Windows-1252 bytes, unchanged
        EXPECT_TRUE(::IsWindowUnicode(c)) << "made by the Unicode call";
        if (e.number != kSliderControl) {  // draws no text, keeps no font
            const HFONT font = reinterpret_cast<HFONT>(::SendMessageA(c, WM_GETFONT, 0, 0));
            if (g_dpi == 96) {
                EXPECT_EQ(font, guiFont);
            }
            // The GUI font at this DPI, no taller than the system's, nor
            // than its 96-dpi height at this DPI.
            EXPECT_LT(FontHeight(font), 0);
            EXPECT_GE(FontHeight(font), FontHeight(guiFont));
            EXPECT_LE(-FontHeight(font), tallest) << "the stock font is " << -FontHeight(guiFont) << " high";
        }
        EXPECT_EQ(Place(c), AtDpi(e.place));
        // Creation order is the stacking order.
        EXPECT_EQ(::GetWindow(c, GW_HWNDPREV), previous);
        previous = c;
        if (e.number <= 6) {
            EXPECT_EQ(::SendMessageA(c, BM_GETCHECK, 0, 0), BST_UNCHECKED);
        }
    }
    HWND slider = Control(kSliderControl);
    EXPECT_EQ(::SendMessageA(slider, TBM_GETRANGEMIN, 0, 0), 10);
    EXPECT_EQ(::SendMessageA(slider, TBM_GETRANGEMAX, 0, 0), 15);
    EXPECT_EQ(::SendMessageA(slider, TBM_GETPOS, 0, 0), 10);
    EXPECT_EQ(::SendMessageA(slider, TBM_GETNUMTICS, 0, 0), 6);
    EXPECT_EQ(FocusedNumber(), 0) << "no control has the focus at start";
}

TEST_F(MainWindowTest, SliderCarriesOneTooltipOnAnUnownedTopmostWindow)
{
    HWND tip = toolkit.TooltipWindow();
    // The fixture's CreateControls() has already led to this window; the test itself has set no
    // tooltip yet.
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(ClassOf(tip), "tooltips_class32");
    const DWORD style = static_cast<DWORD>(::GetWindowLongA(tip, GWL_STYLE));
    EXPECT_EQ(style & (WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX),
              static_cast<DWORD>(WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX));
    EXPECT_TRUE(::GetWindowLongA(tip, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ(::GetWindow(tip, GW_OWNER), nullptr);

    // Setting it again replaces the tool rather than adding a second.
    toolkit.SetTooltip(kSliderControl, kSliderTooltip);
    ASSERT_EQ(::SendMessageA(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
    char text[128] = {};
    TTTOOLINFOA info = {};
    // This size ends after lpszText, the last field needed here, and older common controls accept
    // it too.
    info.cbSize = TTTOOLINFOA_V1_SIZE;
    // The tooltip control writes the tool's text into this buffer, so it must be supplied before
    // the query.
    info.lpszText = text;
    ASSERT_TRUE(::SendMessageA(tip, TTM_ENUMTOOLSA, 0, reinterpret_cast<LPARAM>(&info)));
    // TTF_IDISHWND makes uId a window handle instead of a number, which is why it is compared with
    // the slider's handle below. TTF_SUBCLASS lets the tooltip watch the slider's mouse messages
    // itself.
    EXPECT_EQ(info.uFlags & (TTF_IDISHWND | TTF_SUBCLASS), static_cast<UINT>(TTF_IDISHWND | TTF_SUBCLASS));
    EXPECT_EQ(info.hwnd, Main());
    EXPECT_EQ(info.uId, reinterpret_cast<UINT_PTR>(Control(kSliderControl)));
    EXPECT_STREQ(text, kSliderTooltip);

    // A missing control gets no tool.
    toolkit.SetTooltip(99, "nothing");
    EXPECT_EQ(::SendMessageA(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
}

TEST_F(MainWindowTest, TabAndShiftTabWalkEveryTabStopAndWrap)
{
    // The controls with WS_TABSTOP in creation order. The group box 7 and the static texts 8 to 11
    // and 14 are passed over.
    const std::array<int, 9> order = {1, 2, 3, 4, 5, 6, 12, 13, 15};
    PressTab(false);
    ASSERT_EQ(FocusedNumber(), 1) << "Tab right after start";
    // Before any choice, then after one: a click checks control 4 and
    // focuses it, and Windows gives WS_TABSTOP to it alone of its group.
    for (const int chosen : {0, 4}) {
        SCOPED_TRACE(chosen ? "after choosing control 4" : "before a choice");
        if (chosen != 0) {
            ::SendMessageA(Control(chosen), BM_CLICK, 0, 0);
            Drain();
        }
        // The start is read back rather than assumed: index 0 for control 1 in the first round,
        // index 3 for control 4 in the second.
        const int from = FocusedNumber();
        const std::size_t at =
            static_cast<std::size_t>(std::find(order.begin(), order.end(), from) - order.begin());
        // A focus outside the list, or none, makes find() return the end, so the index would be 9.
        ASSERT_LT(at, order.size()) << "focused " << from;
        // Nine steps make one full lap. From index 3, step 5 reaches index 8, control 15, and step
        // 6 wraps to index 0, control 1.
        for (std::size_t i = 1; i <= order.size(); ++i) {
            PressTab(false);
            EXPECT_EQ(FocusedNumber(), order[(at + i) % order.size()]) << "forward step " << i;
        }
        for (std::size_t i = 1; i <= order.size(); ++i) {
            PressTab(true);
            // The size is added before subtracting because the indexes are unsigned: from index 0,
            // step 1 gives (0 + 9 - 1) % 9 = 8, control 15.
            EXPECT_EQ(FocusedNumber(), order[(at + order.size() - i) % order.size()]) << "back step " << i;
        }
        // One lap each way must end where it began; the Ctrl checks below rely on that focus.
        ASSERT_EQ(FocusedNumber(), from);
        PressTab(false, true);
        EXPECT_EQ(FocusedNumber(), from) << "Ctrl+Tab moves nothing";
        PressTab(true, true);
        EXPECT_EQ(FocusedNumber(), from) << "Ctrl+Shift+Tab moves nothing";
    }
}

TEST_F(MainWindowTest, ShiftTabRightAfterStartFocusesTheSlider)
{
    // Without a focus there is no control to step back from, so the walk enters the list at its
    // end.
    PressTab(true);
    EXPECT_EQ(FocusedNumber(), 15);
}

TEST_F(MainWindowTest, ReportsBecomeControlEventsAndCloseDestroysNothing)
{
    ::SendMessageA(Control(4), BM_CLICK, 0, 0);
    ::SendMessageA(Control(12), BM_CLICK, 0, 0);
    // A click on a static text reports nothing.
    ::SendMessageA(Control(8), WM_LBUTTONDOWN, MK_LBUTTON, 0);
    ::SendMessageA(Control(8), WM_LBUTTONUP, 0, 0);
    ::PostMessageA(Main(), WM_CLOSE, 0, 0);
    const std::vector<ToolkitEvent> events = Drain();
    // Guards the indexing below. The exact count is checked after the single events, so a surplus
    // event does not hide which ones came first.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, ToolkitEvent::Kind::Control);
    EXPECT_EQ(events[0].control, 4);
    EXPECT_EQ(events[1].control, 12);
    EXPECT_EQ(events[2].kind, ToolkitEvent::Kind::Close);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_TRUE(::IsWindow(Main())) << "a close request by itself destroys nothing";
    // The radio buttons hold their selection themselves.
    EXPECT_EQ(::SendMessageA(Control(4), BM_GETCHECK, 0, 0), BST_CHECKED);
}

TEST_F(MainWindowTest, EverySliderNotificationIsOneEventInQueueOrder)
{
    // Input posted to a control, and the events it must give: each slider
    // notification (an arrow key's TB_LINEDOWN, its release's TB_ENDTRACK)
    // is one event, queued behind what was already waiting when it arose.
    struct Input {
        int control;  // 0 for the main window
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // No control has the number 0, so a close request cannot be mistaken for a control's event.
    constexpr int kClose = 0;  // a close request in the event lists
    // In the key data, 0x4D is the scan code, bit 24 marks the extended arrow key and the low 1 is
    // the repeat count. The release also sets bits 30 and 31.
    const Input keyDown = {kSliderControl, WM_KEYDOWN, VK_RIGHT, 0x014D0001};
    const Input keyUp = {kSliderControl, WM_KEYUP, VK_RIGHT, static_cast<LPARAM>(0xC14D0001u)};
    const struct {
        const char* what;
        std::vector<Input> inputs;
        // In the second case the key press is handled first, but its event joins the queue behind
        // the click and the release. So 4 comes out first, followed by the slider's two events.
        std::vector<int> events;
        // The cases share one slider and build on each other: it starts at 10, and each key press
        // adds 1, giving 11, 12 and 13. Reordering the cases changes these values.
        int position;
    } cases[] = {
        {"an arrow key", {keyDown, keyUp}, {15, 15}, 11},
        {"a click queued behind the key", {keyDown, {4, BM_CLICK, 0, 0}, keyUp}, {4, 15, 15}, 12},
        {"a close request queued behind the key",
         {keyDown, {0, WM_CLOSE, 0, 0}, keyUp},
         {kClose, 15, 15},
         13},
    };
    ::SetFocus(Control(kSliderControl));
    // Discards whatever the change of focus produced, so the first case counts its own events
    // alone.
    Drain();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All inputs are queued before any is handled, which is what puts the click or close
        // request ahead of the slider's event. Each goes straight to its window, so the click's
        // change of focus does not divert the key release.
        for (const Input& in : c.inputs)
            ::PostMessageA(in.control == 0 ? Main() : Control(in.control), in.message, in.wParam, in.lParam);
        std::vector<int> events;
        for (const ToolkitEvent& e : Drain())
            events.push_back(e.kind == ToolkitEvent::Kind::Close ? kClose : e.control);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(toolkit.SliderPosition(kSliderControl), c.position);
    }
    // An unknown control reads as 0, a value outside the slider's range of 10 to 15.
    EXPECT_EQ(toolkit.SliderPosition(99), 0);
}

std::vector<int> Numbers(const std::vector<ToolkitEvent>& events)
{
    std::vector<int> numbers;
    for (const ToolkitEvent& e : events)
        numbers.push_back(e.kind == ToolkitEvent::Kind::Close ? 0 : e.control);
    return numbers;
}

// What a Windows-like system does when an unchecked automatic radio button
// gets the keyboard focus other than by a mouse press. Wine 8 does nothing.
enum class RadioFocusRule {
    // Documented: it checks itself, clears its group and reports BN_CLICKED
    // to its parent, unless it was told BM_SETDONTCLICK.
    Windows,
    // Measured under Wine 10: it reports BN_CLICKED without checking itself,
    // told BM_SETDONTCLICK or not.
    Wine10,
};

// Hooks on this thread that add one rule to every radio button.
class RadioFocusRuleHooks {
public:
    explicit RadioFocusRuleHooks(RadioFocusRule rule)
    {
        rule_ = rule;
        told_.clear();
        reports_ = 0;
        before_ = ::SetWindowsHookExA(WH_CALLWNDPROC, &Before, nullptr, ::GetCurrentThreadId());
        after_ = ::SetWindowsHookExA(WH_CALLWNDPROCRET, &After, nullptr, ::GetCurrentThreadId());
    }
    ~RadioFocusRuleHooks()
    {
        ::UnhookWindowsHookEx(before_);
        ::UnhookWindowsHookEx(after_);
    }
    RadioFocusRuleHooks(const RadioFocusRuleHooks&) = delete;
    RadioFocusRuleHooks& operator=(const RadioFocusRuleHooks&) = delete;
    bool Active() const { return before_ != nullptr && after_ != nullptr; }
    // The BN_CLICKED notifications the rule has sent so far.
    int Reports() const { return reports_; }

private:
    static bool IsRadio(HWND window)
    {
        if (ClassOf(window) != "Button")
            return false;
        const LONG type = ::GetWindowLongA(window, GWL_STYLE) & BS_TYPEMASK;
        return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
    }
    static LRESULT CALLBACK Before(int code, WPARAM wParam, LPARAM lParam)
    {
        const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
        if (code == HC_ACTION && sent->message == BM_SETDONTCLICK)
            told_[sent->hwnd] = sent->wParam != 0;
        return ::CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static LRESULT CALLBACK After(int code, WPARAM wParam, LPARAM lParam)
    {
        const auto* sent = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        HWND button = sent->hwnd;
        if (code == HC_ACTION && sent->message == WM_SETFOCUS && IsRadio(button) &&
            ::GetCapture() != button && ::SendMessageA(button, BM_GETCHECK, 0, 0) == BST_UNCHECKED) {
            if (rule_ == RadioFocusRule::Windows && !told_[button]) {
                // As a click: the automatic button checks itself, clears its
                // group and reports BN_CLICKED.
                ++reports_;
                ::SendMessageA(button, BM_CLICK, 0, 0);
            } else if (rule_ == RadioFocusRule::Wine10) {
                ++reports_;
                ::SendMessageA(::GetParent(button), WM_COMMAND,
                               MAKEWPARAM(::GetDlgCtrlID(button), BN_CLICKED),
                               reinterpret_cast<LPARAM>(button));
            }
        }
        return ::CallNextHookEx(nullptr, code, wParam, lParam);
    }

    static inline RadioFocusRule rule_ = RadioFocusRule::Windows;
    static inline std::map<HWND, bool> told_;
    static inline int reports_ = 0;
    HHOOK before_ = nullptr;
    HHOOK after_ = nullptr;
};

// The window under one rule: it is in place before the controls exist.
class RadioFocusRuleTest : public MainWindowTest, public ::testing::WithParamInterface<RadioFocusRule> {
protected:
    RadioFocusRuleHooks rule{GetParam()};
};

TEST_P(RadioFocusRuleTest, TabAndShiftTabChooseNoLevelAndSpaceOrAClickDoes)
{
    ASSERT_TRUE(rule.Active());
    // A full round each way, from a fresh start and after each choice: the
    // focus lands on every unchecked level and chooses none.
    for (const int chosen : {0, 4, 2}) {
        SCOPED_TRACE(chosen ? "after choosing control " + std::to_string(chosen) : std::string("at start"));
        if (chosen != 0) {
            while (FocusedNumber() != chosen)
                ASSERT_EQ(Numbers(PressTab(false)), std::vector<int>{});
            EXPECT_EQ(Numbers(PressSpace()), std::vector<int>{chosen}) << "Space chooses";
        }
        const std::vector<int> checked = chosen ? std::vector<int>{chosen} : std::vector<int>{};
        ASSERT_EQ(Checked(), checked);
        for (const bool back : {false, true}) {
            for (int step = 1; step <= 9; ++step) {
                EXPECT_EQ(Numbers(PressTab(back)), std::vector<int>{})
                    << (back ? "Shift+Tab " : "Tab ") << step << " onto control " << FocusedNumber();
            }
        }
        EXPECT_EQ(Checked(), checked);
        if (chosen != 0) {
            ::SendMessageA(Control(chosen), BM_CLICK, 0, 0);
            EXPECT_EQ(Numbers(Drain()), std::vector<int>{chosen})
                << "a click on the chosen level restarts it";
        }
    }
    if (GetParam() == RadioFocusRule::Wine10) {
        EXPECT_GT(rule.Reports(), 0) << "the walks met the rule";
    }

    // The focus given back on activation chooses nothing either.
    while (FocusedNumber() != 5)
        PressTab(false);
    HWND other = ::CreateWindowExA(0, "Static", "other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                                   nullptr, nullptr, nullptr);
    ::SetActiveWindow(other);
    ::SetActiveWindow(Main());
    EXPECT_EQ(FocusedNumber(), 5) << "the focus came back";
    EXPECT_EQ(Numbers(Drain()), std::vector<int>{});
    ::DestroyWindow(other);
    Drain();
    EXPECT_EQ(Checked(), std::vector<int>{2});

    // The rule itself is live: a radio button not told chooses on focus
    // under Windows' rule; under Wine 10's it reports, and nothing is chosen.
    ::SendMessageA(Control(6), BM_SETDONTCLICK, FALSE, 0);
    const int reports = rule.Reports();
    ::SetFocus(Control(6));
    EXPECT_EQ(rule.Reports(), reports + 1);
    const bool chooses = GetParam() == RadioFocusRule::Windows;
    EXPECT_EQ(Numbers(Drain()), chooses ? std::vector<int>{6} : std::vector<int>{});
    EXPECT_EQ(Checked(), chooses ? std::vector<int>{6} : std::vector<int>{2});
}

INSTANTIATE_TEST_SUITE_P(Rules, RadioFocusRuleTest,
                         ::testing::Values(RadioFocusRule::Windows, RadioFocusRule::Wine10),
                         [](const ::testing::TestParamInfo<RadioFocusRule>& info) {
                             return info.param == RadioFocusRule::Windows ? "WindowsRule" : "Wine10Rule";
                         });

TEST_F(MainWindowTest, DeactivationKeepsTheFocusedControl)
{
    HWND other = ::CreateWindowExA(0, "Static", "other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                                   nullptr, nullptr, nullptr);
    // Nothing focused at start: the main window itself gets the focus back.
    ::SetActiveWindow(other);
    ::SetActiveWindow(Main());
    EXPECT_EQ(FocusedNumber(), 0);
    for (const int focused : {4, 13, 15}) {
        ::SetFocus(Control(focused));
        ::SetActiveWindow(other);
        EXPECT_NE(::GetActiveWindow(), Main());
        ::SetActiveWindow(Main());
        EXPECT_EQ(FocusedNumber(), focused);
    }
    PressTab(false);
    EXPECT_EQ(FocusedNumber(), 1) << "Tab goes on from the slider";
    ::DestroyWindow(other);
}

// A control's expected place at a slider position: controls 1 to 13 scaled
// whole, the label widened to the right only, the slider never moved.
RECT ZoomedPlace(const ExpectedControl& e, int position)
{
    using testsupport::ScaledLength;
    const RECT& b = e.place;
    if (e.number == kSliderControl)
        return b;
    // At position 13 the width 75 becomes 97.5 and rounds to 98, while the left edge and the
    // height stay as they are.
    if (e.number == kSliderLabelControl)
        return {b.left, b.top, b.left + ScaledLength(b.right - b.left, position), b.bottom};
    // Position and size are rounded separately and then added. For control 10 at position 11, top
    // 66 becomes 73 and height 18 becomes 20, so the bottom is 93; scaling the bottom edge 84
    // directly would give 92.
    const int left = ScaledLength(b.left, position);
    const int top = ScaledLength(b.top, position);
    return {left, top, left + ScaledLength(b.right - b.left, position),
            top + ScaledLength(b.bottom - b.top, position)};
}

TEST_F(MainWindowTest, ZoomLaysOutWindowAndControlsForEachPosition)
{
    RECT startOuter;
    ::GetWindowRect(Main(), &startOuter);
    HWND slider = Control(kSliderControl);
    // Up through every position, then back to the start, then one position twice.
    for (int position : {11, 12, 13, 14, 15, 10, 13, 13}) {
        SCOPED_TRACE("position " + std::to_string(position));
        ::SendMessageA(slider, TBM_SETPOS, TRUE, position);
        ApplyZoom(toolkit, shell.zoomFactor);
        RECT client;
        ::GetClientRect(Main(), &client);
        EXPECT_EQ(client.right, AtDpi(testsupport::ScaledLength(400, position)));
        EXPECT_EQ(client.bottom, AtDpi(testsupport::ScaledLength(168, position)));
        RECT outer;
        ::GetWindowRect(Main(), &outer);
        EXPECT_EQ(outer.left, startOuter.left);
        EXPECT_EQ(outer.top, startOuter.top);
        for (const ExpectedControl& e : kControls)
            EXPECT_EQ(Place(Control(e.number)), AtDpi(ZoomedPlace(e, position))) << "control " << e.number;
    }
    // Back at 13 the label's right edge is 65 + 98.
    EXPECT_EQ(Place(Control(kSliderLabelControl)).right, AtDpi(65) + AtDpi(98));

    // The largest layout, to the pixel.
    ::SendMessageA(slider, TBM_SETPOS, TRUE, 15);
    ApplyZoom(toolkit, shell.zoomFactor);
    RECT client;
    ::GetClientRect(Main(), &client);
    EXPECT_EQ(client.right, AtDpi(600));
    EXPECT_EQ(client.bottom, AtDpi(252));
    EXPECT_EQ(Place(Control(7)), AtDpi(RECT{225, 15, 225 + 363, 15 + 225}));
    EXPECT_EQ(Place(Control(kSliderLabelControl)), AtDpi(RECT{65, 10, 65 + 112, 30}))
        << "112.5 goes to the even neighbour";
}

// What a control draws beside its text, in 96-dpi pixels: the radio
// button's circle and gap, the push button's frame and inset, the group
// box's caption insets.
int Decoration96(ControlKind kind)
{
    switch (kind) {
    case ControlKind::RadioButton:
        return 18;
    case ControlKind::PushButton:
        return 8;
    case ControlKind::GroupBox:
        return 16;
    default:
        return 0;
    }
}

SIZE TextExtent(HDC dc, HFONT font, HWND control)
{
    wchar_t text[256] = {};
    const int length = ::GetWindowTextW(control, text, 256);
    HGDIOBJ old = ::SelectObject(dc, font);
    SIZE size = {};
    ::GetTextExtentPoint32W(dc, text, length, &size);
    ::SelectObject(dc, old);
    return size;
}

TEST_F(MainWindowTest, EveryTextFitsAtThisDpiWhereItFitsAt96)
{
    // The control font as it is at 96 dpi: the stock font's face at the
    // height the stock font has there.
    HFONT stock = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    LOGFONTW face = {};
    ASSERT_EQ(::GetObjectW(stock, sizeof face, &face), static_cast<int>(sizeof face));
    HDC dc = ::GetDC(Main());
    const int systemDpi = ::GetDeviceCaps(dc, LOGPIXELSY);
    face.lfHeight = ::MulDiv(face.lfHeight, 96, systemDpi);
    HFONT font96 = ::CreateFontIndirectW(&face);
    ASSERT_NE(font96, nullptr);
    int fitting = 0;
    for (int position = 10; position <= 15; ++position) {
        SCOPED_TRACE("position " + std::to_string(position));
        ::SendMessageA(Control(kSliderControl), TBM_SETPOS, TRUE, position);
        ApplyZoom(toolkit, shell.zoomFactor);
        for (const ControlRow& row : ControlTable) {
            if (row.kind == ControlKind::Slider)
                continue;
            HWND c = Control(row.number);
            const RECT at96 = ZoomedPlace(kControls[row.number - 1], position);
            const RECT now = Place(c);
            const SIZE text96 = TextExtent(dc, font96, c);
            const SIZE textNow =
                TextExtent(dc, reinterpret_cast<HFONT>(::SendMessageA(c, WM_GETFONT, 0, 0)), c);
            const bool tall = row.kind != ControlKind::GroupBox;  // the caption sits on the frame
            const bool fits96 = text96.cx + Decoration96(row.kind) <= at96.right - at96.left &&
                                (!tall || text96.cy <= at96.bottom - at96.top);
            const bool fitsNow = textNow.cx + AtDpi(Decoration96(row.kind)) <= now.right - now.left &&
                                 (!tall || textNow.cy <= now.bottom - now.top);
            if (!fits96)
                std::printf("position %d, control %d: cut at 96 dpi already\n", position, row.number);
            if (fits96) {
                ++fitting;
                EXPECT_TRUE(fitsNow) << "control " << row.number << ": text " << textNow.cx << " x "
                                     << textNow.cy << " in " << now.right - now.left << " x "
                                     << now.bottom - now.top << " (at 96 dpi " << text96.cx << " x "
                                     << text96.cy << " in " << at96.right - at96.left << ")";
            }
        }
    }
    std::printf("at %u dpi: %d of 84 texts fit at 96 dpi\n", g_dpi, fitting);
    ::DeleteObject(font96);
    ::ReleaseDC(Main(), dc);
}

TEST_F(MainWindowTest, AnotherMonitorsDpiLaysOutWindowControlsAndFontAnew)
{
    // What Windows 10 sends when the window moves to a monitor of another
    // DPI; the window goes where the system suggests, sized by the layout.
    constexpr int kPosition = 11;
    ::SendMessageA(Control(kSliderControl), TBM_SETPOS, TRUE, kPosition);
    ApplyZoom(toolkit, shell.zoomFactor);
    const LONG heightBefore =
        FontHeight(reinterpret_cast<HFONT>(::SendMessageA(Control(1), WM_GETFONT, 0, 0)));
    for (const UINT dpi : {g_dpi * 2, g_dpi}) {
        SCOPED_TRACE("to " + std::to_string(dpi) + " dpi");
        RECT suggested = {40, 30, 40 + 500, 30 + 300};
        ::SendMessageA(Main(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
        EXPECT_EQ(toolkit.Dpi(), dpi);
        RECT outer;
        ::GetWindowRect(Main(), &outer);
        EXPECT_EQ(outer.left, 40);
        EXPECT_EQ(outer.top, 30);
        // Windows draws the frame at the new DPI, Wine 8 at its own: the
        // outer size is the scaled client area framed at the new DPI.
        RECT framed = {0, 0, AtDpi(testsupport::ScaledLength(400, kPosition), dpi),
                       AtDpi(testsupport::ScaledLength(168, kPosition), dpi)};
        using Adjust = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
        const auto adjust = reinterpret_cast<Adjust>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleA("user32.dll"), "AdjustWindowRectExForDpi")));
        ASSERT_NE(adjust, nullptr);
        adjust(&framed, static_cast<DWORD>(::GetWindowLongA(Main(), GWL_STYLE)), FALSE,
               static_cast<DWORD>(::GetWindowLongA(Main(), GWL_EXSTYLE)), dpi);
        EXPECT_EQ(outer.right - outer.left, framed.right - framed.left);
        EXPECT_EQ(outer.bottom - outer.top, framed.bottom - framed.top);
        for (const ExpectedControl& e : kControls)
            EXPECT_EQ(Place(Control(e.number)), AtDpi(ZoomedPlace(e, kPosition), dpi))
                << "control " << e.number;
        // The font at the new DPI: twice as tall there, as before back here.
        for (int n = 1; n <= 14; ++n) {
            const LONG height =
                FontHeight(reinterpret_cast<HFONT>(::SendMessageA(Control(n), WM_GETFONT, 0, 0)));
            if (dpi == g_dpi) {
                EXPECT_EQ(height, heightBefore) << "control " << n;
            } else {
                EXPECT_GE(height, 2 * heightBefore - 1) << "control " << n;
                EXPECT_LE(height, 2 * heightBefore + 1) << "control " << n;
            }
        }
    }
    if (g_dpi == 96) {
        EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageA(Control(1), WM_GETFONT, 0, 0)),
                  ::GetStockObject(DEFAULT_GUI_FONT))
            << "back at 96 dpi: the stock font again";
    }
}

TEST_F(MainWindowTest, ZoomRestoresTheClientSizeAfterTheUserResized)
{
    ::SetWindowPos(Main(), nullptr, 0, 0, 250, 120, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_EQ(Place(Control(7)).left, AtDpi(150)) << "resizing by the border moves no control";
    ApplyZoom(toolkit, shell.zoomFactor);
    RECT client;
    ::GetClientRect(Main(), &client);
    EXPECT_EQ(client.right, AtDpi(400));
    EXPECT_EQ(client.bottom, AtDpi(168));
}

// The message box as it comes up, read by a hook on this thread and then
// dismissed with its OK button.
struct SeenBox {
    // Tells a box that was read and has no owner from one that did not come up, as both leave
    // owner null.
    bool seen = false;
    HWND owner = nullptr;
    std::string caption;
    std::string text;
    std::vector<int> buttons;  // visible ones
};
// Global because the hook and timer callbacks get no pointer of the caller's. ShowAndRead() clears
// it before each box.
SeenBox g_box;

BOOL CALLBACK ReadBoxChild(HWND child, LPARAM)
{
    // Hidden children are skipped. Returning TRUE keeps the enumeration going.
    if (!::IsWindowVisible(child))
        return TRUE;
    // Buttons are kept by number. A static counts as the message only if it has text, so an empty
    // one, such as an icon's, does not overwrite it.
    if (ClassOf(child) == "Button")
        g_box.buttons.push_back(::GetDlgCtrlID(child));
    else if (ClassOf(child) == "Static" && !TextOf(child).empty())
        g_box.text = TextOf(child);
    return TRUE;
}

// The box found by WatchBox() for ReadBox() to read; while it is set, further activations start no
// second timer.
HWND g_boxWindow = nullptr;

// Runs inside the box's own loop, once the box is complete.
void CALLBACK ReadBox(HWND, UINT, UINT_PTR timer, DWORD)
{
    ::KillTimer(nullptr, timer);
    // A timer keeps firing until it is killed, so that comes first and the box is read once.
    HWND box = g_boxWindow;
    g_box.seen = true;
    g_box.owner = ::GetWindow(box, GW_OWNER);
    // The box is read completely before OK is posted. Posting rather than sending also lets this
    // callback return before the box closes.
    g_box.caption = TextOf(box);
    ::EnumChildWindows(box, &ReadBoxChild, 0);
    ::PostMessageA(box, WM_COMMAND, IDOK, 0);
}

LRESULT CALLBACK WatchBox(int code, WPARAM wParam, LPARAM lParam)
{
    // "#32770" is the window class of system dialogs, message boxes included; activations of other
    // windows are ignored.
    if (code == HCBT_ACTIVATE && ClassOf(reinterpret_cast<HWND>(wParam)) == "#32770" &&
        g_boxWindow == nullptr) {
        // The hook runs while the box is still being activated, so reading is put off by 50 ms. A
        // timer without a window is served by any message loop of this thread, including the box's
        // own.
        g_boxWindow = reinterpret_cast<HWND>(wParam);
        ::SetTimer(nullptr, 0, 50, &ReadBox);
    }
    // The result is passed on because a nonzero value would forbid the activation.
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

// ShowMessage() blocks until the box is closed, so the hook must be in place beforehand; it then
// leads through WatchBox() and ReadBox() to the OK that ends the call.
SeenBox ShowAndRead(Win32Toolkit& toolkit)
{
    g_box = {};
    g_boxWindow = nullptr;
    // The hook covers this thread alone and its procedure lies in this program, so no module
    // handle is needed.
    HHOOK hook = ::SetWindowsHookExA(WH_CBT, &WatchBox, nullptr, ::GetCurrentThreadId());
    toolkit.ShowMessage(kStartFailureCaption, kStartFailureText);
    ::UnhookWindowsHookEx(hook);
    return g_box;
}

TEST(StartFailureBox, OneOkButtonWithTheTextsAndNoOwnerWithoutAWindow)
{
    // Only prepared: no main window is opened, so there is none that could own the box.
    Win32Toolkit toolkit;
    ASSERT_TRUE(toolkit.Prepare());
    const SeenBox box = ShowAndRead(toolkit);
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.caption, "Fehler");
    EXPECT_EQ(box.text, kStartFailureText);
    // Comparing the whole list also rules out a second visible button.
    EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
    toolkit.Close();
}

TEST_F(MainWindowTest, MessageBoxIsOwnedByTheProgramsForegroundWindow)
{
    ::SetForegroundWindow(Main());
    // Windows may refuse to change the foreground window, and the owner check below would then
    // test a different situation.
    ASSERT_EQ(::GetForegroundWindow(), Main());
    const SeenBox box = ShowAndRead(toolkit);
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.owner, Main());
}

TEST(Close, GivesBackTheWindowsClassAndKeyboardTableAndReturns)
{
    Win32Toolkit toolkit;
    ASSERT_TRUE(toolkit.Prepare());
    ASSERT_TRUE(toolkit.OpenMainWindow(kWindowTitle, kClientWidth, kClientHeight));
    toolkit.SetTooltip(kSliderControl, kSliderTooltip);  // no slider yet: no tooltip window
    EXPECT_EQ(toolkit.TooltipWindow(), nullptr);
    // The table counts from 0, so entry 14 is control 15, the slider.
    ASSERT_TRUE(toolkit.CreateControl(ControlTable[14], true));
    toolkit.SetTooltip(kSliderControl, kSliderTooltip);
    // The handles are kept before Close() so that Windows can be asked about them afterwards.
    HWND main = toolkit.MainWindow();
    HWND slider = ::GetDlgItem(main, kSliderControl);
    HWND tip = toolkit.TooltipWindow();
    HACCEL table = toolkit.KeyboardTable();
    toolkit.Close();  // returns: main() ends the process
    EXPECT_FALSE(::IsWindow(main));
    EXPECT_FALSE(::IsWindow(slider));
    EXPECT_FALSE(::IsWindow(tip));
    WNDCLASSA wc;
    // Windows refuses to unregister a class that still has windows, so this also depends on the
    // main window having been destroyed first.
    EXPECT_FALSE(::GetClassInfoA(::GetModuleHandleA(nullptr), Win32Toolkit::kClassName, &wc));
    EXPECT_FALSE(::DestroyAcceleratorTable(table)) << "already destroyed";
}

// The program file's resources, read back as Windows reads them.
TEST(ProgramFile, IconResourceOneIsTheSharedPicture)
{
    ASSERT_FALSE(g_programPath.empty());
    // Loaded as data, the program's resources can be read without running any of its code.
    HMODULE program = ::LoadLibraryExA(g_programPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(program, nullptr);
    HRSRC group = ::FindResourceA(program, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    auto icon = static_cast<HICON>(::LoadImageA(program, MAKEINTRESOURCEA(1), IMAGE_ICON, 32, 32, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO info = {};
    // GetIconInfo creates both bitmaps for the caller, who has to delete them, as done at the end.
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP bm = {};
    ::GetObjectA(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 32);
    EXPECT_EQ(bm.bmHeight, 32);

    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 32;
    // With row 0 at the top, index y * 32 + x is the same pixel as IconPixel(x, y).
    bi.bmiHeader.biHeight = -32;  // top-down
    bi.bmiHeader.biPlanes = 1;
    // At 32 bits each pixel fills one DWORD and rows need no padding. The one-bit mask is expanded
    // to the same format, so both arrays share an index.
    bi.bmiHeader.biBitCount = 32;
    std::vector<DWORD> colour(32 * 32), mask(32 * 32);
    HDC dc = ::GetDC(nullptr);
    // The return value is the number of rows copied, so anything but 32 is a failure.
    ASSERT_EQ(::GetDIBits(dc, info.hbmColor, 0, 32, colour.data(), &bi, DIB_RGB_COLORS), 32);
    ASSERT_EQ(::GetDIBits(dc, info.hbmMask, 0, 32, mask.data(), &bi, DIB_RGB_COLORS), 32);
    ::ReleaseDC(nullptr, dc);
    // Counted rather than checked one by one, so a wrong icon gives one message instead of up to
    // 1024.
    int wrong = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // The top byte of a pixel carries no colour and is masked off.
            const DWORD c = colour[static_cast<std::size_t>(y * 32 + x)] & 0xFFFFFF;
            // A set mask bit arrives as white and means that the background shows through.
            const bool transparent = (mask[static_cast<std::size_t>(y * 32 + x)] & 0xFFFFFF) != 0;
            const IconColour& p = kIconPalette[static_cast<std::size_t>(IconPixel(x, y))];
            // Red is the highest of the three bytes: r = 0x12, g = 0x34, b = 0x56 gives 0x123456.
            const DWORD want = static_cast<DWORD>(p.r) << 16 | p.g << 8 | p.b;
            // The first test is true when the mask and the shared icon disagree. Colour is
            // compared for opaque pixels alone, since it does not matter where nothing is drawn.
            if (transparent == IconOpaque(x, y) || (IconOpaque(x, y) && c != want))
                ++wrong;
        }
    EXPECT_EQ(wrong, 0) << "pixels that differ from the shared icon";
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
    ::FreeLibrary(program);
}

TEST(ProgramFile, VersionBlockHoldsVersionAndTheEightTexts)
{
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(g_programPath.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoA(g_programPath.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root path "\\" selects the fixed block. The pointer leads into the vector, so the vector
    // must outlive it.
    ASSERT_TRUE(::VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // Each DWORD holds two 16-bit parts: 0x00010000 is 1.0 and 0x00040001 is 4.1, together version
    // 1.0.4.1.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00040001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00040001u);

    // Read as UTF-16, so the umlaut is checked as stored.
    const std::array<std::pair<const wchar_t*, const wchar_t*>, 8> texts = {{
        {L"CompanyName", L"Dr.-Ing. Erika Mustermann, Ingenieurb\u00FCro Beispielton"},
        {L"ProductName", L"Lautomat"},
        {L"FileDescription", L"Programm zum Anh\u00F6ren verschieden lauter Pegel"},
        {L"InternalName", L"Lautomat"},
        {L"OriginalFilename", L"Lautomat"},
        {L"LegalCopyright", L"Dr.-Ing. Erika Mustermann"},
        {L"Email", L"info@example.com"},
        {L"Website", L"www.example.com"},
    }};
    for (const auto& [key, value] : texts) {
        // The folder name is the language 0000, neutral, followed by code page 04B0, which is
        // 1200, UTF-16.
        const std::wstring path = std::wstring(L"\\StringFileInfo\\000004B0\\") + key;
        wchar_t* found = nullptr;
        UINT chars = 0;
        ASSERT_TRUE(::VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&found), &chars))
            << "missing key";
        // The stored value ends with a zero, so it can be turned into a string without the
        // returned length.
        EXPECT_EQ(std::wstring(found), value);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        g_programPath = argv[1];
    char dpi[16] = {};
    if (::GetEnvironmentVariableA("LAUTOMAT_EXPECT_DPI", dpi, sizeof dpi) > 0)
        g_dpi = static_cast<UINT>(std::atoi(dpi));
    return RUN_ALL_TESTS();
}
