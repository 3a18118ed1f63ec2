// The real program on a real desktop (Xvfb with openbox) and a real sound
// server (a private PulseAudio daemon with a null sink), used as a person
// would: clicks and keys through the X server, the sound measured at the
// sink's monitor, the link requests at a stand-in for xdg-open.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "accessibility.h"
#include "alsa_output.h"
#include "program_fixture.h"

using namespace testsupport;

class ProgramTest : public ProgramFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ProgramFixture::SetUp());
        InstallOpener();  // the desktop's opener, recording what it is asked
    }
};

TEST_F(ProgramTest, LevelPlaysAtItsLevelAndOffIsSilence)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    EXPECT_GT(WaitForSilence(0), 0u) << "sound before any choice";

    ClickRadio(4);  // "x - 3 dB"
    const long start = WaitForClipStart(3, 0);
    ASSERT_GE(start, 0) << "clip 3 never reached the sink";
    const std::size_t loop = ExpectWholeLoop(3, static_cast<std::size_t>(start));
    // At its level: 3 dB under clip 1, measured against clip 1's own samples.
    const std::vector<std::int16_t> channel = recorder().Channel(0);
    EXPECT_NEAR(Decibels(Rms(std::span(channel).subspan(loop, kLoopFrames)), Rms(Clips()[1])), -3.0, 0.01);

    const std::size_t before = recorder().Frames();
    ClickRadio(1);  // "Wiedergabe Aus"
    EXPECT_GT(WaitForSilence(before), 0u) << "no silence after Wiedergabe Aus";

    PressAltF4();
    ExpectCleanExit();
}

// A bare X server: no window manager gives a new window the focus (nor
// does a compositor that prevents focus stealing), so the program takes it
// itself. The keyboard then works at once: the first Tab is on "Wiedergabe
// Aus", the next on "x dB", and Space chooses.
TEST_F(ProgramTest, BareXServerGivesTheKeyboardToTheMainWindow)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram({.windowManager = false, .env = {}}));
    const std::optional<std::string> window = desktop().WaitForWindow(program().Pid(), kMainTitle);
    ASSERT_TRUE(window.has_value()) << ProgramOutput();
    window_ = *window;
    std::string focus;
    EXPECT_TRUE(WaitUntil(
        [&] {
            focus = testsupport::Run({"xdotool", "getwindowfocus"}, desktop().Env()).text;
            return focus == window_ + "\n";
        },
        5s))
        << "the X focus is on " << focus << ", not on the main window " << window_;
    client_ = desktop().Geometry(window_);
    ASSERT_EQ(client_.width, 400);
    ASSERT_TRUE(WaitUntil([&] {
        const std::string first = Grab(Indicator(1));
        return !first.empty() && first == Grab(Indicator(2)) && first != std::string(first.size(), first[0]);
    })) << "the controls were never drawn";
    // Off the window: keys must not reach it only because the pointer rests there.
    testsupport::Run({"xdotool", "mousemove", "0", "0"}, desktop().Env());

    desktop().Key("Tab");
    desktop().Key("space");
    EXPECT_TRUE(WaitUntil([&] { return Grab(Indicator(1)) != Grab(Indicator(2)); }))
        << "the first Tab and Space did not choose \"Wiedergabe Aus\"";
    const std::size_t at = recorder().Frames();
    desktop().Key("Tab");
    desktop().Key("space");
    EXPECT_GE(WaitForClipStart(1, at), 0) << "the second Tab and Space did not play \"x dB\"";

    // No window manager to ask for the close: a hang-up instead.
    ASSERT_EQ(::kill(program().Pid(), SIGTERM), 0);
    ExpectCleanExit();
}

// A radio button answers on the whole of its 120 x 20 rectangle, not only
// on its circle and text: each is clicked 2 pixels from its right end (and
// "x dB" also at the middle of its empty part), every level then plays.
TEST_F(ProgramTest, RadioButtonsAnswerOnTheirWholeRectangle)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    const auto clickAt = [&](int x, int y) { desktop().Click(client_.x + x, client_.y + y); };
    for (int control = 2; control <= 6; ++control) {
        const std::size_t at = recorder().Frames();
        clickAt(138, 50 + 20 * (control - 1));
        EXPECT_GE(WaitForClipStart(control - 1, at), 0) << "a click at the right end of control " << control;
    }
    std::size_t at = recorder().Frames();
    clickAt(138, 50);  // "Wiedergabe Aus"
    EXPECT_GT(WaitForSilence(at), 0u) << "a click at the right end of \"Wiedergabe Aus\"";
    at = recorder().Frames();
    clickAt(100, 70);
    EXPECT_GE(WaitForClipStart(1, at), 0) << "a click right of \"x dB\"'s text";
    PressAltF4();
    ExpectCleanExit();
}

// The ways a user asks to close; each ends the sound and the program.
struct CloseWay {
    std::string name;
    std::function<void(ProgramFixture&)> ask;
};

// gtest names the row in its messages, rather than dumping its bytes.
void PrintTo(const CloseWay& row, std::ostream* out)
{
    *out << row.name;
}

const CloseWay kCloseWays[] = {
    {"alt+F4", [](ProgramFixture& f) { f.PressAltF4(); }},
    // The window menu, then its Close item; the server takes the keys in
    // order, so the menu holds the keyboard when "c" arrives.
    {"system menu",
     [](ProgramFixture& f) {
         f.desktop().Key("alt+space");
         f.desktop().Key("c");
     }},
    // The close box: rightmost in the title bar, above the client area.
    {"close box",
     [](ProgramFixture& f) { f.desktop().Click(f.client_.x + f.client_.width - 10, f.client_.y - 10); }},
};

class CloseTest : public ProgramTest, public ::testing::WithParamInterface<CloseWay> {};

TEST_P(CloseTest, StopsTheSoundAndExitsZero)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ClickRadio(2);  // "x dB"
    ASSERT_GE(WaitForClipStart(1, 0), 0);

    GetParam().ask(*this);
    const std::size_t at = recorder().Frames();
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit());
    EXPECT_GT(WaitForSilence(at), 0u) << "still sounding after the close";
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseTest, ::testing::ValuesIn(kCloseWays),
                         [](const auto& info) { return CaseName(info.param.name); });

// The close keys on a small, busy machine: the test with everything it
// starts (X server, window manager, program, xdotool) on two cores, and
// threads that spin on them. The first key of a fresh X server's life is
// the one that used to lose the race with the window manager, so every
// round has a desktop of its own.
struct BusyRound {
    int round;
    CloseWay way;
};

void PrintTo(const BusyRound& row, std::ostream* out)
{
    *out << row.way.name << " #" << row.round;
}

std::vector<BusyRound> BusyRounds()
{
    std::vector<BusyRound> rounds;
    for (int round = 0; round < 12; ++round)
        for (int way = 0; way < 2; ++way)  // the two keyboard ways
            rounds.push_back({round, kCloseWays[way]});
    return rounds;
}

class BusyCloseTest : public ProgramTest, public ::testing::WithParamInterface<BusyRound> {
protected:
    // Eight busy threads a core: with fewer, a lost close key showed too seldom.
    static constexpr int kSpinners = 16;
    void SetUp() override
    {
        const char* kind = std::getenv("LAUTOMAT_TEST_SOUND_SERVER");
        if (kind != nullptr && *kind != '\0' && std::string(kind) != "pulseaudio")
            GTEST_SKIP() << "the keys and the desktop are the same whatever the sound server";
        ASSERT_EQ(::sched_getaffinity(0, sizeof before_, &before_), 0);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);  // children inherit it
        for (int i = 0; i < kSpinners; ++i)
            spinners_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        ASSERT_NO_FATAL_FAILURE(ProgramTest::SetUp());
    }

    void TearDown() override
    {
        ProgramTest::TearDown();
        stop_ = true;
        for (std::thread& t : spinners_)
            t.join();
        if (CPU_COUNT(&before_) > 0)
            ::sched_setaffinity(0, sizeof before_, &before_);
    }

private:
    cpu_set_t before_{};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

TEST_P(BusyCloseTest, TheFirstCloseKeyCloses)
{
    ProgramOptions options;
    options.ownDesktop = true;
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(options));
    ASSERT_TRUE(desktop().Activate(window_));
    GetParam().way.ask(*this);
    ExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(TwoCores, BusyCloseTest, ::testing::ValuesIn(BusyRounds()), [](const auto& info) {
    return CaseName(info.param.way.name + " " + std::to_string(info.param.round));
});

TEST_F(ProgramTest, LinksStopTheSoundAndRequestTheExactTarget)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ClickRadio(5);  // "x - 5 dB"
    ASSERT_GE(WaitForClipStart(4, 0), 0);
    const std::string selected = Grab(Indicator(5));
    ASSERT_NE(selected, Grab(Indicator(2))) << "the chosen level should look selected";

    std::size_t at = recorder().Frames();
    ClickLink(12);
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 1; }));
    EXPECT_GT(WaitForSilence(at), 0u) << "the link did not stop the sound";
    EXPECT_EQ(Grab(Indicator(5)), selected) << "the level's button should stay selected";

    ClickLink(13);
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 2; }));
    ClickLink(12);
    ClickLink(12);
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 4; }));
    std::vector<std::vector<std::string>> asked;
    for (const OpenerRequest& request : Requests())
        asked.push_back(request.arguments);
    const std::vector<std::vector<std::string>> expected = {
        {"http://www.example.com"},
        {"mailto:info@example.com?Subject=Frage:%20"},
        {"http://www.example.com"},
        {"http://www.example.com"},
    };
    EXPECT_EQ(asked, expected);

    // Choosing the level again plays it again.
    at = recorder().Frames();
    ClickRadio(5);
    EXPECT_GE(WaitForClipStart(4, at), 0);
    EXPECT_EQ(desktop().Windows(program().Pid()).size(), 1u) << "a link opened a window of the program's";
    PressAltF4();
    ExpectCleanExit();
}

TEST_F(ProgramTest, MissingHandlerShowsNothingAndRunsOn)
{
    std::filesystem::remove(Dir() / "bin" / "xdg-open");  // none in PATH at all
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ClickRadio(3);
    ASSERT_GE(WaitForClipStart(2, 0), 0);
    std::size_t at = recorder().Frames();
    ClickLink(12);
    ClickLink(13);
    EXPECT_GT(WaitForSilence(at), 0u);
    EXPECT_TRUE(program().Running());
    EXPECT_EQ(desktop().Windows(program().Pid()).size(), 1u) << "a failed link showed a window";

    at = recorder().Frames();
    ClickRadio(6);
    EXPECT_GE(WaitForClipStart(5, at), 0) << "the program no longer answers";
    PressAltF4();
    ExpectCleanExit();
}

TEST_F(ProgramTest, ZoomKeepsTheCornerAndLeavesNoTrace)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    desktop().Key("shift+Tab");  // the slider, which keeps the focus from here on
    // The whole client area, the label row included, once it has been drawn
    // with the focus on the slider. Only the slider itself is left out: the
    // style shades its focused ticks one way before the window was first
    // resized and another after.
    const auto grab = [&] {
        std::string rgb = Grab({0, 0, 400, 168});
        for (int y = 10; y < 30 && rgb.size() == 400 * 168 * 3; ++y)
            rgb.replace(static_cast<std::size_t>(y * 400 + 15) * 3, 50 * 3, 50 * 3, '\0');
        return rgb;
    };
    std::string before = grab();
    ASSERT_TRUE(WaitUntil([&] {
        const std::string now = grab();
        const bool settled = now == before;
        before = now;
        return settled;
    }));
    const struct {
        const char* key;
        int width, height;
    } steps[] = {{"End", 600, 252}, {"Home", 400, 168}};
    for (const auto& step : steps) {
        desktop().Key(step.key);
        ASSERT_TRUE(WaitUntil([&] { return desktop().Geometry(window_).width == step.width; })) << step.key;
        const Rect now = desktop().Geometry(window_);
        EXPECT_EQ(now.height, step.height) << step.key;
        // The client area stays put, so the frame's corner does too.
        EXPECT_EQ(now.x, client_.x) << step.key;
        EXPECT_EQ(now.y, client_.y) << step.key;
    }
    EXPECT_TRUE(WaitUntil([&] { return grab() == before; }))
        << "back at 10 the window does not look as it did at the start";
    PressAltF4();
    ExpectCleanExit();
}

// Without a sound server the program plays through ALSA's default; only
// when that is no output either does it say so, in its one window. Each
// row ends with the request to close.
struct NoServer {
    std::string name;
    bool alsaOutput;  // ALSA's default is a file PCM the test listens to, else the null PCM
    std::function<void(ProgramFixture&, const AlsaFileOutput&)> run;
};

void PrintTo(const NoServer& row, std::ostream* out)
{
    *out << row.name;
}

// Every accessible name in the program's windows, one a line, as a screen
// reader would read them: what a message box says is on the bus only.
std::string AccessibleTexts(const Env& env)
{
    const char* const script = R"(
import sys, time, pyatspi
def names(a, out):
    out.append(a.name or "")
    for child in a:
        if child is not None:
            names(child, out)
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "lautomat":
            out = []
            names(app, out)
            if len([n for n in out if n]) > 2:
                print("\n".join(out))
                sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
)";
    return Run({"/usr/bin/python3", "-c", script}, env).text;
}

const NoServer kNoServer[] = {
    {"no ALSA output either", false,
     [](ProgramFixture& f, const AlsaFileOutput&) {
         const std::optional<std::string> box = f.desktop().WaitForWindow(f.program().Pid(), ".*");
         ASSERT_TRUE(box.has_value()) << f.ProgramOutput();
         ASSERT_TRUE(f.desktop().Activate(*box));  // so that Return reaches it
         const std::vector<std::string> windows = f.desktop().Windows(f.program().Pid());
         ASSERT_EQ(windows.size(), 1u);
         EXPECT_EQ(f.desktop().Title(windows[0]), "Fehler");
         // On Linux it names the sound output, not Windows' DirectX 7.
         const std::string texts = AccessibleTexts(f.desktop().Env());
         EXPECT_NE(texts.find("\nDie Tonausgabe kann nicht ge\u00f6ffnet werden oder keine Soundkarte "
                              "verf\u00fcgbar\n"),
                   std::string::npos)
             << texts;
         EXPECT_EQ(texts.find("DirectX"), std::string::npos) << texts;
         f.desktop().Key("Return");  // OK
     }},
    {"ALSA plays", true,
     [](ProgramFixture& f, const AlsaFileOutput& alsa) {
         f.ClickRadio(4);  // "x - 3 dB"
         const std::span<const std::int16_t> head(f.Clips()[3].data(), 256);
         long start = -1;
         ASSERT_TRUE(WaitUntil([&] { return (start = FindExact(alsa.Samples(), head)) >= 0; }))
             << "clip 3 never reached ALSA";
         ASSERT_TRUE(
             alsa.WaitForFrames(start + ProgramFixture::kLoopFrames + ProgramFixture::kRate / 4, 10s));
         f.ClickRadio(1);  // "Wiedergabe Aus"
         ASSERT_TRUE(alsa.WaitForFrames(alsa.Frames() + ProgramFixture::kRate, 10s));

         // Silence, clip 3 from its first sample and whole across its seam, silence.
         const StreamVerdict verdict = ReadSegments(alsa.Samples(), f.Clips());
         EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
         ASSERT_EQ(verdict.segments.size(), 3u);
         EXPECT_EQ(verdict.segments[0].clip, 0);
         EXPECT_EQ(verdict.segments[1].clip, 3);
         EXPECT_GT(verdict.segments[1].length, ProgramFixture::kLoopFrames);
         EXPECT_EQ(verdict.segments[2].clip, 0);
         f.PressAltF4();
     }},
};

class NoServerTest : public ProgramTest, public ::testing::WithParamInterface<NoServer> {
protected:
    // A member, so that it outlives the program.
    AlsaFileOutput alsa_;
};

TEST_P(NoServerTest, PlaysThroughAlsaOrSaysSoAndExitsZero)
{
    ASSERT_TRUE(alsa_.Ready());
    ASSERT_TRUE(EnableAccessibility(desktop().Env()));  // so that the message's text can be read
    ProgramOptions options;
    options.soundServer = false;
    if (GetParam().alsaOutput) {
        options.env["ALSA_CONFIG_PATH"] = alsa_.ConfigPath();
        ASSERT_NO_FATAL_FAILURE(OpenMainWindow(options));
    } else {
        ASSERT_NO_FATAL_FAILURE(StartProgram(options));
    }
    ASSERT_NO_FATAL_FAILURE(GetParam().run(*this, alsa_));
    ExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Outputs, NoServerTest, ::testing::ValuesIn(kNoServer),
                         [](const auto& info) { return CaseName(info.param.name); });

// Display settings under which nothing can be shown; the program must
// still end with 0 and leave nothing on the screen (Qt by itself aborts on
// most of them). Where the display check finds no display it ends quietly;
// where only Qt finds out, at its start, Qt's own words may be printed.
struct NoDisplay {
    std::string name;
    // "X" stands for the suite's live X display ("X.7": a screen of it),
    // "GARBAGE" for a server that answers the connection with garbage,
    // "GONE" for one that answers the display check and then is gone.
    Env env;
    bool quiet = true;
    int openFiles = 0;  // a limit on open descriptors (ulimit -n), 0 for none
};

void PrintTo(const NoDisplay& row, std::ostream* out)
{
    *out << row.name;
}

const NoDisplay kNoDisplays[] = {
    {"none at all", {}},
    {"X display without a server", {{"DISPLAY", ":9999"}}},
    {"xcb named, no X server", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":9999"}}},
    {"X screen that does not exist", {{"DISPLAY", "X.7"}}},
    {"X server that sends garbage", {{"DISPLAY", "GARBAGE"}}},
    {"X server gone after the check", {{"DISPLAY", "GONE"}}, false},
    {"wayland named, no compositor",
     {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "/nonexistent/wayland-0"}}},
    {"wayland-egl named, no compositor",
     {{"QT_QPA_PLATFORM", "wayland-egl"}, {"WAYLAND_DISPLAY", "/nonexistent/wayland-0"}}},
    {"wayland named, no runtime folder", {{"QT_QPA_PLATFORM", "wayland"}, {"XDG_RUNTIME_DIR", ""}}},
    {"Wayland session, no compositor", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-9"}}},
    {"handed-over socket not open", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_SOCKET", "99"}}},
    {"handed-over socket a word", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_SOCKET", "abc"}}},
    {"unknown platform", {{"QT_QPA_PLATFORM", "garbage"}}},
    // Platforms that show no window; vnc would listen on the network.
    {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", "X"}}},
    {"minimal", {{"QT_QPA_PLATFORM", "minimal"}}},
    {"vnc", {{"QT_QPA_PLATFORM", "vnc"}}},
    {"vkkhrdisplay", {{"QT_QPA_PLATFORM", "vkkhrdisplay"}}},
    // Platforms that draw on the screen itself, with no device to draw on.
    {"linuxfb without a frame buffer", {{"QT_QPA_PLATFORM", "linuxfb:fb=/nonexistent/fb0"}}, false},
    {"eglfs without a display device",
     {{"QT_QPA_PLATFORM", "eglfs"},
      {"QT_QPA_EGLFS_KMS_CONFIG", "KMS"},
      {"QT_QPA_EGLFS_INTEGRATION", "eglfs_kms"}},
     false},
    // A live X server, but too few descriptors for Qt to start on it.
    {"6 descriptors", {{"DISPLAY", "X"}}, false, 6},
    {"8 descriptors", {{"DISPLAY", "X"}}, false, 8},
    {"12 descriptors", {{"DISPLAY", "X"}}, false, 12},
};

// An X display `number` of the test's own (its abstract socket, where X
// clients look first). `real` < 0: every connection is answered with bytes
// no X server sends. Else the first connection is passed on to display
// `real` and every later one closed at once: the X server is gone between
// the display check and Qt's own connection.
class FakeXServer {
public:
    FakeXServer(int number, int real) : real_(real)
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto [address, length] = Address(number);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0)
            return;
        ready_ = true;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeXServer()
    {
        if (listener_ >= 0)
            ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    bool Ready() const { return ready_; }

private:
    static std::pair<sockaddr_un, socklen_t> Address(int number)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
        return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
    }

    void Serve()
    {
        for (bool first = true;; first = false) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;  // shut down
            if (real_ < 0) {
                const char garbage[] = "\x7f garbage, not an X server's set-up reply \xff\xfe";
                [[maybe_unused]] const ssize_t sent = ::send(client, garbage, sizeof garbage, MSG_NOSIGNAL);
            } else if (first) {
                Relay(client);
            }
            ::close(client);
        }
    }

    // Copies both ways until either side closes.
    void Relay(int client) const
    {
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto [address, length] = Address(real_);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ::close(server);
            return;
        }
        pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[4096];
        while (::poll(both, 2, 10000) > 0) {
            bool open = true;
            for (int i = 0; i < 2 && open; ++i) {
                if (both[i].revents == 0)
                    continue;
                const ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
                open =
                    n > 0 && ::send(both[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
            }
            if (!open)
                break;
        }
        ::close(server);
    }

    int real_;
    int listener_ = -1;
    bool ready_ = false;
    std::thread thread_;
};

class NoDisplayTest : public ::testing::TestWithParam<NoDisplay> {
public:
    static void SetUpTestSuite() { x_ = new Desktop(false); }
    static void TearDownTestSuite()
    {
        delete x_;
        x_ = nullptr;
    }

protected:
    static Desktop* x_;
};

Desktop* NoDisplayTest::x_ = nullptr;

TEST_P(NoDisplayTest, EndsWithZeroShowingNothing)
{
    const NoDisplay& row = GetParam();
    ASSERT_TRUE(x_->Ready());
    const TempDir dir("lautomat-e2e");
    ASSERT_FALSE(dir.Path().empty());
    constexpr int kGarbageDisplay = 987, kGoneDisplay = 988;
    const FakeXServer garbage(kGarbageDisplay, -1);
    ASSERT_TRUE(garbage.Ready()) << "display " << kGarbageDisplay << " is taken";
    const FakeXServer gone(kGoneDisplay, std::stoi(x_->Display().substr(1)));
    ASSERT_TRUE(gone.Ready()) << "display " << kGoneDisplay << " is taken";
    Env env = {{"PULSE_SERVER", "unix:/nonexistent"}, {"XDG_SESSION_TYPE", ""}};
    for (auto [name, value] : row.env) {
        if (value.rfind("X", 0) == 0)
            value = x_->Display() + value.substr(1);
        else if (value == "GARBAGE")
            value = ":" + std::to_string(kGarbageDisplay);
        else if (value == "GONE")
            value = ":" + std::to_string(kGoneDisplay);
        else if (value == "KMS") {
            value = (dir.Path() / "kms.json").string();
            std::ofstream(value) << R"({"device": "/nonexistent/card0"})";
        }
        env[name] = value;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (row.openFiles > 0)
        GTEST_SKIP()
            << "a sanitizer's own checks need descriptors; without them it reports what is not there";
#endif
    std::vector<std::string> wrapper;
    if (row.openFiles > 0)
        wrapper = {"prlimit", "--nofile=" + std::to_string(row.openFiles)};
    {
        const std::unique_ptr<Process> program =
            testsupport::StartProgram(nullptr, dir.Path(), env, -1, wrapper);
        EXPECT_EQ(program->WaitForExit(), std::optional<int>(0))
            << (program->Signal() != 0 ? "ended by signal " + std::to_string(program->Signal()) : "")
            << ReadFile(dir.Path() / "output");
    }
    if (row.quiet) {
        EXPECT_EQ(ReadFile(dir.Path() / "output"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, NoDisplayTest, ::testing::ValuesIn(kNoDisplays),
                         [](const auto& info) { return CaseName(info.param.name); });

// The processes of the display check: asked in a forked child, the check
// must fork before any other thread runs (a lock another thread held at the
// fork would stay held in the child for good), and the child must not
// outlive the program.
class DisplayCheckChildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.Path().empty());
        ASSERT_TRUE(x_.Ready());
    }

    // The program's children that are still alive (not yet reaped zombies
    // count as gone).
    static std::vector<pid_t> LiveChildren(pid_t parent)
    {
        std::vector<pid_t> children;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string stat = ReadFile(entry.path() / "stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
                state != 'Z')
                children.push_back(std::stoi(entry.path().filename().string()));
        }
        return children;
    }

    static bool Alive(pid_t pid)
    {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    TempDir dir_{"lautomat-e2e"};
    Desktop x_{false};
};

TEST_F(DisplayCheckChildTest, ForksBeforeAnyOtherThread)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must come first; it takes the preloaded probe's place";
#endif
    const std::filesystem::path order = dir_.Path() / "order";
    const std::unique_ptr<Process> program =
        testsupport::StartProgram(&x_, dir_.Path(),
                                  {{"LD_PRELOAD", LAUTOMAT_START_ORDER_PROBE},
                                   {"LAUTOMAT_START_ORDER", order.string()},
                                   {"PULSE_SERVER", "unix:/nonexistent"}});
    // Both have happened once the display is known and the sound is on its way.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string seen = ReadFile(order);
        return seen.find("fork") != std::string::npos && seen.find("thread") != std::string::npos;
    })) << "seen: "
        << ReadFile(order) << ReadFile(dir_.Path() / "output");
    EXPECT_EQ(ReadFile(order).rfind("fork\n", 0), 0u) << "the display check forked after a thread started:\n"
                                                      << ReadFile(order);
    ASSERT_EQ(::kill(program->Pid(), SIGTERM), 0);
    EXPECT_EQ(program->WaitForExit(), std::optional<int>(0));
}

// The program ends (a signal) while its check waits on an X server that
// takes the connection but never answers: the asking child ends with it,
// rather than sleeping on for as long as the server does.
TEST_F(DisplayCheckChildTest, EndsWithTheProgram)
{
    x_.SignalDisplay(SIGSTOP);
    const std::unique_ptr<Process> program =
        testsupport::StartProgram(&x_, dir_.Path(), {{"PULSE_SERVER", "unix:/nonexistent"}});
    std::vector<pid_t> children;
    EXPECT_TRUE(WaitUntil([&] { return !(children = LiveChildren(program->Pid())).empty(); }, 4s))
        << "the check asked in no child";
    ASSERT_EQ(::kill(program->Pid(), SIGTERM), 0);
    EXPECT_EQ(program->WaitForExit(), std::optional<int>(0));
    for (const pid_t child : children)
        EXPECT_TRUE(WaitUntil([&] { return !Alive(child); }, 2s))
            << "the check's child " << child << " lives on";
    x_.SignalDisplay(SIGCONT);
}
