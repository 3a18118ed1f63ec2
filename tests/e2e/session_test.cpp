// The program in the desktop sessions people have, beyond plain X: read by
// a screen reader over the AT-SPI bus, and native on Wayland under a real
// compositor (sway, headless). The sound is measured at the sink as in the
// other whole-program tests.

#include <signal.h>

#include "accessibility.h"
#include "program_fixture.h"

using namespace testsupport;

namespace {

const char* const kTooltip = "Bei abgeschnittener Textdarstellung kann das Fenster vergößert werden";

// What a screen reader finds: the window, then the fifteen controls in
// their order, each with a role and a name.
const AccessibleObject kWindow[] = {
    {"frame", "Lautomat - Wie klingt eigentlich ein dB ?", "", ""},
    {"radio button", "Wiedergabe Aus", "", ""},
    {"radio button", "x dB", "", ""},
    {"radio button", "x - 1 dB", "", ""},
    {"radio button", "x - 3 dB", "", ""},
    {"radio button", "x - 5 dB", "", ""},
    {"radio button", "x - 10 dB", "", ""},
    {"panel", "Ingenieurbüro", "", ""},
    {"label", "Ingenieurbüro Beispielton", "", ""},
    {"label", "Dr.-Ing. Erika Mustermann", "", ""},
    {"label", "D-99999 Musterstadt, Beispielweg 0", "", ""},
    {"label", "FON: +49 (0)99999 000000", "", ""},
    {"push button", "Internet: http://www.example.com", "", ""},
    {"push button", "E-Mail: info@example.com", "", ""},
    {"label", "<-Fenstergröße", "", ""},
    // Named by its label, valued by the zoom position, described by its tooltip.
    {"slider", "<-Fenstergröße", kTooltip, "10.0"},
};

std::string Describe(const AccessibleObject& a)
{
    return a.role + " | " + a.name + " | " + a.description + " | " + a.value;
}

}  // namespace

class SessionTest : public ProgramFixture {};

TEST_F(SessionTest, ScreenReaderFindsEveryControlByNameAndRole)
{
    ASSERT_TRUE(EnableAccessibility(desktop().Env()));
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    // The bus learns of the controls as Qt announces them; wait until it has all.
    std::vector<AccessibleObject> seen;
    WaitUntil([&] {
        seen = AccessibleWindow(desktop().Env());
        return seen.size() == std::size(kWindow) && Describe(seen.back()) == Describe(kWindow[15]);
    });
    ASSERT_EQ(seen.size(), std::size(kWindow)) << "the window did not show up on the accessibility bus";
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(Describe(seen[i]), Describe(kWindow[i])) << "object " << i;

    ASSERT_TRUE(desktop().Activate(window_));  // so that Alt+F4 reaches it
    desktop().Key("alt+F4");
    ExpectCleanExit();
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
