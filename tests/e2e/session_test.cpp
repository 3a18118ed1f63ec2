// The program in the desktop sessions people have, beyond plain X: read by
// a screen reader over the AT-SPI bus, and native on Wayland under a real
// compositor (sway, headless). The sound is measured at the sink as in the
// other whole-program tests.

#include <signal.h>

#include <functional>

#include "accessibility.h"
#include "program_fixture.h"

using namespace testsupport;

namespace {

const char* const kTooltip = "Bei abgeschnittener Textdarstellung kann das Fenster vergößert werden";

const char* const kSlider = "<-Fenstergröße";  // named by its label

// What a screen reader finds: the window, then the controls in their order,
// each with a role (by its enum; the words for it differ between releases)
// and a name, nested as the window shows them: the six levels as a group of
// their own, the contact lines and buttons inside the box that frames them.
const AccessibleObject kWindow[] = {
    {Role::kFrame, "Lautomat - Wie klingt eigentlich ein dB ?", "", "", 0, {}, {}},
    {Role::kPanel, "", "", "", 1, {}, {}},
    {Role::kRadioButton, "Wiedergabe Aus", "", "", 2, {}, {}},
    {Role::kRadioButton, "x dB", "", "", 2, {}, {}},
    {Role::kRadioButton, "x - 1 dB", "", "", 2, {}, {}},
    {Role::kRadioButton, "x - 3 dB", "", "", 2, {}, {}},
    {Role::kRadioButton, "x - 5 dB", "", "", 2, {}, {}},
    {Role::kRadioButton, "x - 10 dB", "", "", 2, {}, {}},
    {Role::kPanel, "Ingenieurbüro", "", "", 1, {}, {}},
    {Role::kLabel, "Ingenieurbüro Beispielton", "", "", 2, {}, {}},
    {Role::kLabel, "Dr.-Ing. Erika Mustermann", "", "", 2, {}, {}},
    {Role::kLabel, "D-99999 Musterstadt, Beispielweg 0", "", "", 2, {}, {}},
    {Role::kLabel, "FON: +49 (0)99999 000000", "", "", 2, {}, {}},
    {Role::kPushButton, "Internet: http://www.example.com", "", "", 2, {}, {}},
    {Role::kPushButton, "E-Mail: info@example.com", "", "", 2, {}, {}},
    {Role::kLabel, "<-Fenstergröße", "", "", 1, {}, {}},
    // Named by its label, valued by the zoom position, described by its tooltip.
    {Role::kSlider, kSlider, kTooltip, "10.0", 1, {}, {}},
};

std::string Describe(const AccessibleObject& a)
{
    return std::string(2 * a.depth, ' ') + RoleName(a.role) + " | " + a.name + " | " + a.description + " | " +
           a.value;
}

std::string Describe(const std::vector<AccessibleObject>& tree)
{
    std::string text;
    for (const AccessibleObject& a : tree)
        text += "\n" + Describe(a);
    return text;
}

std::string Lines(const std::vector<std::string>& spoken)
{
    std::string text;
    for (const std::string& line : spoken)
        text += "\n  " + line;
    return text;
}

}  // namespace

class SessionTest : public ProgramFixture {
public:
    // Opens the main window with the accessibility bus on, and waits until
    // the bus knows every control (Qt announces them one by one).
    void OpenForAssistiveTools()
    {
        ASSERT_TRUE(EnableAccessibility(desktop().Env()));
        ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
        WaitUntil([&] {
            tree_ = AccessibleWindow(desktop().Env());
            return tree_.size() == std::size(kWindow) && Describe(tree_.back()) == Describe(kWindow[16]);
        });
        ASSERT_EQ(tree_.size(), std::size(kWindow))
            << "the window did not show up on the accessibility bus:" << Describe(tree_);
    }

    // Waits until the client area is `width` x `height` where it was.
    void ExpectClientSize(int width, int height) const
    {
        Rect now;
        WaitUntil([&] {
            now = desktop().Geometry(window_);
            return now.width == width && now.height == height;
        });
        EXPECT_EQ(now.width, width);
        EXPECT_EQ(now.height, height);
        EXPECT_EQ(now.x, client_.x);
        EXPECT_EQ(now.y, client_.y);
    }

    // An object's rectangle in the client area's coordinates.
    Rect InClient(const AccessibleObject& a) const
    {
        return {a.screen.x - client_.x, a.screen.y - client_.y, a.screen.width, a.screen.height};
    }

    std::vector<AccessibleObject> tree_;  // as the bus saw it once complete
};

TEST_F(SessionTest, ScreenReaderFindsEveryControlByNameAndRole)
{
    ASSERT_NO_FATAL_FAILURE(OpenForAssistiveTools());
    for (std::size_t i = 0; i < tree_.size(); ++i)
        EXPECT_EQ(Describe(tree_[i]), Describe(kWindow[i])) << "object " << i;

    // The levels' group spans the six buttons, each where the window shows it.
    const auto rect = [&](std::size_t i) {
        const Rect r = InClient(tree_[i]);
        return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
               std::to_string(r.height);
    };
    EXPECT_EQ(rect(1), "20,40 120x120") << "the levels' group";
    for (int level = 0; level < 6; ++level)
        EXPECT_EQ(rect(2 + level), "20," + std::to_string(40 + 20 * level) + " 120x20") << "level " << level;
    EXPECT_EQ(rect(8), "150,10 242x150") << "the contact box";
    EXPECT_EQ(rect(13), "160,110 222x20") << "the website button";

    PressAltF4();
    ExpectCleanExit();
}

// What an assistive tool does on the controls (voice control, switch
// access, a script): each is the user's action and has its effect.
struct AssistiveUse {
    std::string name;
    std::function<void(SessionTest&)> use;
};

void PrintTo(const AssistiveUse& row, std::ostream* out)
{
    *out << row.name;
}

const AssistiveUse kAssistiveUses[] = {
    {"set the zoom to 15",
     [](SessionTest& t) {
         ASSERT_TRUE(SetAccessibleValue(t.desktop().Env(), kSlider, 15));
         t.ExpectClientSize(600, 252);
     }},
    {"increase the zoom, decrease it",
     [](SessionTest& t) {
         ASSERT_TRUE(DoAccessibleAction(t.desktop().Env(), kSlider, "Increase"));
         t.ExpectClientSize(440, 185);
         ASSERT_TRUE(DoAccessibleAction(t.desktop().Env(), kSlider, "Decrease"));
         t.ExpectClientSize(400, 168);
     }},
    // Toggle on the level already chosen starts it again from its first
    // sample, as a click does: heard before the loop would get there.
    {"toggle the chosen level",
     [](SessionTest& t) {
         ASSERT_TRUE(DoAccessibleAction(t.desktop().Env(), "x - 3 dB", "Toggle"));
         const long start = t.WaitForClipStart(3, 0);
         ASSERT_GE(start, 0) << "clip 3 never reached the sink";
         const std::size_t second = static_cast<std::size_t>(start) + ProgramFixture::kRate;
         ASSERT_TRUE(WaitUntil([&] { return t.recorder().Frames() > second; }));
         const std::size_t at = t.recorder().Frames();
         ASSERT_TRUE(DoAccessibleAction(t.desktop().Env(), "x - 3 dB", "Toggle"));
         const long again = t.WaitForClipStart(3, at);
         ASSERT_GE(again, 0) << "not started again";
         EXPECT_LT(static_cast<std::size_t>(again),
                   static_cast<std::size_t>(start) + ProgramFixture::kLoopFrames - ProgramFixture::kRate / 4)
             << "only the loop came round; restart expected soon after frame " << at;
         t.ExpectWholeLoop(3, static_cast<std::size_t>(again));
     }},
};

class AssistiveTest : public SessionTest, public ::testing::WithParamInterface<AssistiveUse> {};

TEST_P(AssistiveTest, DoesWhatTheUserAskedFor)
{
    ASSERT_NO_FATAL_FAILURE(OpenForAssistiveTools());
    ASSERT_NO_FATAL_FAILURE(GetParam().use(*this));
    PressAltF4();
    ExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Uses, AssistiveTest, ::testing::ValuesIn(kAssistiveUses),
                         [](const auto& info) { return CaseName(info.param.name); });

// The words of the utterances from `from` to `to`, inclusive.
std::string WordsSaid(const std::vector<std::string>& spoken, std::size_t from, std::size_t to)
{
    std::string words;
    for (std::size_t i = from; i <= to && i < spoken.size(); ++i)
        words += " " + SpokenWords(spoken[i]);
    return words + " ";
}

// What a screen reader user hears, from Orca itself, started before the
// program as on a desktop: each level as a radio button, then, entering the
// contact box for the website button, the box's name and its lines. (Orca
// reads the texts of a panel that have three words or more; the two-word
// office name is not among them.) Orca's releases group and order these
// words differently, and say the roles in the words the program's toolkit
// has for them ("push button", "button").
TEST_F(SessionTest, ScreenReaderSaysTheWayToTheWebsiteButton)
{
    ASSERT_TRUE(EnableAccessibility(desktop().Env()));
    ScreenReader orca(desktop().Env());
    ASSERT_TRUE(orca.Ready()) << "Orca did not start:\n" << orca.Log();
    ASSERT_NO_FATAL_FAILURE(OpenForAssistiveTools());
    const auto role = [&](std::size_t object) { return " " + tree_.at(object).roleWords; };
    // Orca has found the program's window when it names it.
    ASSERT_GE(orca.WaitToSay("Lautomat - Wie klingt eigentlich ein dB ?" + role(0), 0), 0)
        << "Orca said:" << Lines(orca.Spoken());
    // Into the window backwards first, to the slider: Orca 48 takes in the
    // first control focused in a window it found without one in silence
    // when the focus has moved before it handles the key. From the slider,
    // Tab comes round to the levels.
    desktop().Key("shift+Tab");
    orca.WaitUntilIdle();
    for (const char* level : {"Wiedergabe Aus", "x dB", "x - 1 dB", "x - 3 dB", "x - 5 dB", "x - 10 dB"}) {
        const std::size_t from = orca.Spoken().size();
        desktop().Key("Tab");
        const std::string said = level + std::string(" not selected") + role(2);
        ASSERT_GE(orca.WaitToSay(said, from), 0)
            << "not said: " << said << "; Orca said:" << Lines(orca.Spoken());
    }
    const std::size_t from = orca.Spoken().size();
    desktop().Key("Tab");
    const long button = orca.WaitToSay("Internet: http://www.example.com" + role(13), from);
    ASSERT_GE(button, 0) << "the website button was not said; Orca said:" << Lines(orca.Spoken());
    const std::string box = WordsSaid(orca.Spoken(), from, static_cast<std::size_t>(button));
    for (const std::string& part :
         {std::string("Ingenieurbüro"), role(8).substr(1),
          std::string("Dr.-Ing. Erika Mustermann D-99999 Musterstadt, Beispielweg 0 "
                      "FON: +49 (0)99999 000000")})
        EXPECT_NE(box.find(" " + SpokenWords(part) + " "), std::string::npos)
            << "not said: " << part << "; Orca said:" << Lines(orca.Spoken());

    PressAltF4();
    // Qt 6.8 warns of AT-SPI event names it does not know among those Orca
    // listens for ("Window:Destroy:"); no fault of the program's.
    ExpectCleanExit(10s, false);
}

TEST_F(SessionTest, RunsNativelyOnWayland)
{
    WaylandDesktop wayland;
    ASSERT_TRUE(wayland.Ready()) << "sway did not start";
    ASSERT_TRUE(EnableAccessibility(wayland.Env()));
    ASSERT_NO_FATAL_FAILURE(StartProgram({.env = wayland.Env()}));

    // Its own xdg-shell window, titled and carrying the desktop entry's id:
    // native, not through XWayland.
    const std::string self = "[pid=" + std::to_string(program().Pid()) + "]";
    const std::string mine = "[pid=" + std::to_string(program().Pid()) +
                             " shell=\"xdg_shell\" app_id=\"^com\\.example\\.Lautomat$\""
                             " title=\"^Lautomat - Wie klingt eigentlich ein dB \\?$\"]";
    ASSERT_TRUE(WaitUntil([&] { return wayland.Command(mine, "nop"); }))
        << "no such window; the program said: " << ProgramOutput();

    // A level chosen as a screen reader user does it, heard at the sink.
    EXPECT_GT(WaitForSilence(0), 0u) << "sound before any choice";
    ASSERT_TRUE(PressAccessible(wayland.Env(), "x - 3 dB"));
    const long start = WaitForClipStart(3, 0);
    ASSERT_GE(start, 0) << "clip 3 never reached the sink";
    ExpectWholeLoop(3, static_cast<std::size_t>(start));

    // The compositor asks the window to close.
    const std::size_t at = recorder().Frames();
    ASSERT_TRUE(wayland.Command(self, "kill"));
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(5s));
    EXPECT_GT(WaitForSilence(at), 0u) << "still sounding";
}

// The compositor dies under a looping clip: the sound stops and the program
// ends with 0, where Qt's plugin by itself ends it with 1.
TEST_F(SessionTest, CompositorLostEndsWithZero)
{
    WaylandDesktop wayland;
    ASSERT_TRUE(wayland.Ready()) << "sway did not start";
    ASSERT_TRUE(EnableAccessibility(wayland.Env()));
    ASSERT_NO_FATAL_FAILURE(StartProgram({.env = wayland.Env()}));
    ASSERT_TRUE(PressAccessible(wayland.Env(), "x - 1 dB"));
    ASSERT_GE(WaitForClipStart(2, 0), 0) << "clip 2 never reached the sink";

    const std::size_t at = recorder().Frames();
    wayland.Kill();
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(5s, false));  // Qt says the connection broke
    EXPECT_GT(WaitForSilence(at), 0u) << "still sounding";
}
