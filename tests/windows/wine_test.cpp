// The Windows build under Wine, driven from Linux: a fresh Wine prefix, an
// X server with a window manager, and a PulseAudio null sink per test. Runs
// the in-process test programs of the Windows layers, then the program
// itself as a person would: real mouse clicks on its window, what reaches
// the sink measured at the sink's monitor.
// Usage: windows_wine_test CROSS_BUILD_DIR

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clip_set.h"
#include "control_table.h"
#include "process.h"
#include "pulse_server.h"
#include "recorder.h"
#include "riff.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver64";
constexpr int kOkButton = 1;  // IDOK

fs::path g_cross;  // the cross build's binary folder
fs::path g_scratch;

// Output and errors to `log`; `shareFd` becomes the child's descriptor 3.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& log, int shareFd = -1)
{
    testsupport::SpawnOptions options;
    options.output = log.string();
    if (shareFd >= 0)
        options.fds = {{shareFd, 3}};
    return testsupport::Spawn(args, options);
}

// The exit code, 128 + signal for a crash, or -1 when it did not end in
// time (it is killed then).
int WaitFor(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using testsupport::ReadFile;

struct Outcome {
    int code;
    std::string output;
};

Outcome RunFor(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    static int serial = 0;
    const fs::path log = g_scratch / ("run" + std::to_string(++serial) + ".log");
    const pid_t pid = Spawn(args, log);
    if (pid < 0)
        return {-1, "could not start " + args[0]};
    const int code = WaitFor(pid, timeout);
    std::string output = ReadFile(log);
    std::erase(output, '\r');  // Wine's text-mode output ends lines with CR LF
    return {code, output};
}

std::string WindowsPath(const fs::path& path)
{
    return "Z:" + path.string();
}

fs::path LinksFile()
{
    return g_scratch / "links.txt";
}

// A fresh prefix and an X server for the whole program.
class WineSession : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string pattern = (testsupport::TempRoot() / "lautomat-wine-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        g_scratch = pattern;
        setenv("WINEPREFIX", (g_scratch / "prefix").c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        // No Mono or Gecko installers: nothing here needs them.
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);

        if (getenv("DISPLAY") == nullptr) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            xvfb_ = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                          g_scratch / "xvfb.log", fds[1]);
            close(fds[1]);
            ASSERT_GT(xvfb_, 0);
            std::string number;
            char c;
            while (read(fds[0], &c, 1) == 1 && c != '\n')
                number += c;
            close(fds[0]);
            ASSERT_FALSE(number.empty()) << ReadFile(g_scratch / "xvfb.log");
            setenv("DISPLAY", (":" + number).c_str(), 1);
            // No window manager: Wine draws the frames of its unmanaged
            // windows itself, and a manager would take Alt+F4 for its own.
        }
        const Outcome boot = RunFor({kWine, "wineboot", "-i"}, 240s);
        ASSERT_EQ(boot.code, 0) << boot.output;
        // Unmanaged windows: Wine draws the frame itself and closes promptly.
        const Outcome reg = RunFor(
            {kWine, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"}, 60s);
        ASSERT_EQ(reg.code, 0) << reg.output;
        // The browser and the mail program: the probe, noting what it is given.
        const std::string handler = "\"" + WindowsPath(g_cross / "test-programs" / "win32_probe.exe") +
                                    "\" record \"" + WindowsPath(LinksFile()) + "\" \"%1\"";
        for (const char* scheme : {"http", "mailto"}) {
            const Outcome set =
                RunFor({kWine, "reg", "add", std::string("HKCR\\") + scheme + "\\shell\\open\\command", "/ve",
                        "/d", handler, "/f"},
                       60s);
            ASSERT_EQ(set.code, 0) << set.output;
        }
        RunFor({kWineServer, "-w"}, 60s);
    }

    void TearDown() override
    {
        RunFor({kWineServer, "-k"}, 30s);
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            WaitFor(xvfb_, 10s);
        }
        if (getenv("LAUTOMAT_KEEP_SCRATCH") == nullptr)
            fs::remove_all(g_scratch);
    }

private:
    pid_t xvfb_ = -1;
};

fs::path Program()
{
    return g_cross / "lautomat.exe";
}
fs::path TestProgram(const char* name)
{
    return g_cross / "test-programs" / name;
}

TEST(WindowsProgram, ImportsOnlyTheSystemsOwnLibraries)
{
    const Outcome dump = RunFor({"x86_64-w64-mingw32-objdump", "-p", Program().string()}, 60s);
    ASSERT_EQ(dump.code, 0) << dump.output;
    std::set<std::string> imported;
    std::istringstream lines(dump.output);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("DLL Name: ");
        if (at != std::string::npos) {
            std::string name = line.substr(at + 10);
            std::transform(name.begin(), name.end(), name.begin(), ::toupper);
            imported.insert(name);
        }
    }
    const std::set<std::string> system = {"COMCTL32.DLL", "GDI32.DLL",   "KERNEL32.DLL",
                                          "MSVCRT.DLL",   "SHELL32.DLL", "USER32.DLL"};
    EXPECT_EQ(imported, system) << "DSOUND.DLL is loaded at run time, never imported";
}

TEST(WindowsLayers, ToolkitTestsPassUnderWine)
{
    const Outcome run =
        RunFor({kWine, TestProgram("win32_toolkit_test.exe").string(), WindowsPath(Program())}, 120s);
    EXPECT_EQ(run.code, 0) << run.output;
}

TEST(WindowsLayers, DeviceTestsPassUnderWine)
{
    testsupport::PulseServer server({.rate = 48000, .channels = 2});
    ASSERT_TRUE(server.Running()) << server.Log();
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    const Outcome run = RunFor({kWine, TestProgram("dsound_device_test.exe").string()}, 120s);
    EXPECT_EQ(run.code, 0) << run.output;
}

// What the probe prints: "<what> <n> <x> <y>" lines.
using Places = std::map<std::pair<std::string, int>, std::pair<int, int>>;

Places ParsePlaces(const std::string& output)
{
    Places places;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string what;
        int n, x, y;
        if (words >> what >> n >> x >> y)
            places[{what, n}] = {x, y};
    }
    return places;
}

void Key(const char* keys)
{
    const Outcome run = RunFor({"xdotool", "key", keys}, 20s);
    ASSERT_EQ(run.code, 0) << run.output;
}

// The main window as the probe sees it now.
struct MainState {
    Places places;
    int focus = 0;  // the focused control, 0 for none
    std::string output;
};

MainState ProbeMain()
{
    MainState state;
    const Outcome probe = RunFor({kWine, TestProgram("win32_probe.exe").string(), "main"}, 60s);
    state.output = probe.output;
    state.places = ParsePlaces(probe.output);
    const auto at = probe.output.find("focus ");
    if (at != std::string::npos)
        state.focus = std::atoi(probe.output.c_str() + at + 6);
    return state;
}

std::pair<int, int> ClientSize(const MainState& state)
{
    const auto it = state.places.find({"client", 0});
    return it == state.places.end() ? std::pair{0, 0} : it->second;
}

void Click(std::pair<int, int> at)
{
    const Outcome run = RunFor(
        {"xdotool", "mousemove", std::to_string(at.first), std::to_string(at.second), "click", "1"}, 20s);
    ASSERT_EQ(run.code, 0) << run.output;
}

double Dbfs(double rms)
{
    return 20.0 * std::log10(rms / 32768.0);
}

int Peak(std::span<const std::int16_t> samples)
{
    int peak = 0;
    for (std::int16_t s : samples)
        peak = std::max(peak, std::abs(int{s}));
    return peak;
}

double ClipRms(int number)
{
    const std::optional<ClipView> view = WalkRiff(ClipSet()[static_cast<std::size_t>(number) - 1].bytes);
    double sum = 0;
    const std::size_t n = view->data.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<std::int16_t>(view->data[2 * i] | view->data[2 * i + 1] << 8);
        sum += double(s) * s;
    }
    return std::sqrt(sum / double(n));
}

TEST(WindowsProgram, EachLevelReachesTheSinkAtItsLevelAndCloseEndsWithZero)
{
    constexpr unsigned rate = 48000;  // Wine resamples the 11025 Hz clips to it
    testsupport::PulseServer server({.rate = rate, .channels = 2});
    ASSERT_TRUE(server.Running()) << server.Log();
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    testsupport::MonitorRecorder recorder(server);
    ASSERT_TRUE(recorder.WaitForFrames(rate / 5, 5s));

    const fs::path log = g_scratch / "lautomat.log";
    const pid_t program = Spawn({kWine, Program().string()}, log);
    ASSERT_GT(program, 0);
    const Outcome probe = RunFor({kWine, TestProgram("win32_probe.exe").string(), "main"}, 60s);
    ASSERT_EQ(probe.code, 0) << probe.output << ReadFile(log);
    Places places = ParsePlaces(probe.output);
    ASSERT_EQ(places.count({"close", 0}), 1u) << probe.output;
    EXPECT_EQ(probe.output.find("checked"), std::string::npos) << "nothing chosen at start";

    // Each level for 4.5 s, then "Wiedergabe Aus"; marks in recorded frames.
    std::map<int, std::size_t> marks;
    for (int control : {2, 3, 4, 5, 6, 1}) {
        marks[control] = recorder.Frames();
        Click(places.at({"control", control}));
        std::this_thread::sleep_for(control == 1 ? 2500ms : 4500ms);
    }
    // A level, then the two contact links: the sound stops, the level stays
    // chosen, and each link hands its target to its handler once.
    const std::size_t beforeLink = recorder.Frames();
    Click(places.at({"control", 3}));
    std::this_thread::sleep_for(1500ms);
    const std::size_t link = recorder.Frames();
    Click(places.at({"control", kWebsiteControl}));
    std::this_thread::sleep_for(2000ms);
    Click(places.at({"control", kMailControl}));
    for (int i = 0; i < 100 && ReadFile(LinksFile()).find("mailto") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ReadFile(LinksFile()),
              std::string(MakerContact.website) + "\nmailto:" + MakerContact.mail + "?Subject=Frage: \n");
    const Outcome after = RunFor({kWine, TestProgram("win32_probe.exe").string(), "main"}, 60s);
    EXPECT_NE(after.output.find("checked 3\n"), std::string::npos) << after.output;

    // The close box ends the program with exit code 0.
    Click(places.at({"close", 0}));
    EXPECT_EQ(WaitFor(program, 30s), 0) << ReadFile(log);

    const std::vector<std::int16_t> left = recorder.Channel(0);
    const std::vector<std::int16_t> right = recorder.Channel(1);
    // Three seconds are one whole loop of the clip, wherever they start: the
    // window's RMS is the clip's, however it was resampled.
    auto window = [&](const std::vector<std::int16_t>& ch, std::size_t from, std::size_t frames) {
        EXPECT_LE(from + frames, ch.size());
        return std::span<const std::int16_t>(ch.data() + from, std::min(frames, ch.size() - from));
    };
    const std::size_t settle = rate * 6 / 5;
    std::map<int, double> level;
    for (int control = 2; control <= 6; ++control) {
        const auto loop = window(left, marks[control] + settle, 3 * rate);
        level[control] = Dbfs(testsupport::Rms(loop));
        EXPECT_NEAR(Dbfs(testsupport::Rms(window(right, marks[control] + settle, 3 * rate))), level[control],
                    0.01)
            << "both channels alike";
        // No gap anywhere in the loop: every 20 ms carries the noise.
        double quietest = 0;
        for (std::size_t at = 0; at + rate / 50 <= loop.size(); at += rate / 50)
            quietest = std::min(quietest, Dbfs(testsupport::Rms(loop.subspan(at, rate / 50))));
        EXPECT_GT(quietest, level[control] - 12.0) << "control " << control;
    }
    // How long the first click took to be heard (for the record).
    const auto from = left.begin() + static_cast<long>(marks[2]);
    const auto first = std::find_if(from, left.end(), [](std::int16_t s) { return s != 0; });
    std::printf("first sound %.0f ms after the click\n", double(first - from) * 1000.0 / rate);
    const int attenuation[] = {0, 0, 0, 1, 3, 5, 10};
    for (int control = 2; control <= 6; ++control) {
        const double step = level[control] - level[2];
        std::printf("control %d: %.3f dBFS, step %+.3f dB (clip %+.3f dB)\n", control, level[control], step,
                    Dbfs(ClipRms(control - 1)) - Dbfs(ClipRms(1)));
        EXPECT_NEAR(step, -attenuation[control], 0.05) << "control " << control;
    }
    // Playback applies no gain of its own; Wine's resampler takes about
    // 0.1 dB off the clip's highest band, just below 5.5 kHz.
    EXPECT_NEAR(level[2], Dbfs(ClipRms(1)), 0.2);

    EXPECT_EQ(Peak(window(left, marks[1] + rate, rate)), 0) << "\"Wiedergabe Aus\" is silence";

    EXPECT_GT(Dbfs(testsupport::Rms(window(left, beforeLink + rate, rate / 2))), -20.0)
        << "the level played before the link";
    EXPECT_EQ(Peak(window(left, link + rate, rate)), 0) << "a link stops the sound";
}

TEST(WindowsProgram, KeyboardMovesFocusAndZoomsAndAltF4Closes)
{
    testsupport::PulseServer server({.rate = 48000, .channels = 2});
    ASSERT_TRUE(server.Running()) << server.Log();
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    const fs::path log = g_scratch / "keyboard.log";
    const pid_t program = Spawn({kWine, Program().string()}, log);
    ASSERT_GT(program, 0);
    MainState state = ProbeMain();
    ASSERT_EQ(ClientSize(state), std::pair(400, 168)) << state.output << ReadFile(log);
    EXPECT_EQ(state.focus, 0);

    // Real key presses, through the X server and Wine's input.
    const struct {
        const char* keys;
        int focus;
    } steps[] = {
        {"Tab", 1}, {"Tab", 2}, {"shift+Tab", 1}, {"shift+Tab", 15}, {"ctrl+Tab", 15}, {"Tab", 1},
    };
    for (const auto& step : steps) {
        Key(step.keys);
        EXPECT_EQ(ProbeMain().focus, step.focus) << "after " << step.keys;
    }
    // The focused slider takes the arrow, End and Home keys; each move is a zoom.
    Key("shift+Tab");
    Key("Right");
    EXPECT_EQ(ClientSize(ProbeMain()), std::pair(440, 185));
    Key("End");
    EXPECT_EQ(ClientSize(ProbeMain()), std::pair(600, 252));
    Key("Home");
    EXPECT_EQ(ClientSize(ProbeMain()), std::pair(400, 168));

    Key("alt+F4");
    EXPECT_EQ(WaitFor(program, 30s), 0) << ReadFile(log);
}

TEST(WindowsProgram, TheSystemMenusCloseItemEndsWithZero)
{
    testsupport::PulseServer server({.rate = 48000, .channels = 2});
    ASSERT_TRUE(server.Running()) << server.Log();
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    const fs::path log = g_scratch / "sysmenu.log";
    const pid_t program = Spawn({kWine, Program().string()}, log);
    ASSERT_GT(program, 0);
    const MainState state = ProbeMain();
    ASSERT_EQ(state.places.count({"sysmenu", 0}), 1u) << state.output;
    Click(state.places.at({"control", 2}));  // a level plays while it closes
    Click(state.places.at({"sysmenu", 0}));
    std::this_thread::sleep_for(500ms);
    Key("c");  // "&Close"
    EXPECT_EQ(WaitFor(program, 30s), 0) << ReadFile(log);
}

TEST(WindowsProgram, WithoutASoundServerTheMessageBoxIsTheOnlyWindow)
{
    setenv("PULSE_SERVER", (g_scratch / "no-server").c_str(), 1);
    const fs::path log = g_scratch / "nosound.log";
    const pid_t program = Spawn({kWine, Program().string()}, log);
    ASSERT_GT(program, 0);
    Outcome windows;
    for (int i = 0; i < 100; ++i) {
        windows = RunFor({kWine, TestProgram("win32_probe.exe").string(), "windows"}, 30s);
        if (windows.output.find("top #32770") != std::string::npos)
            break;
        std::this_thread::sleep_for(200ms);
    }
    auto hex = [](const char* text) {
        std::string out;
        char two[3];
        for (const char* p = text; *p; ++p) {
            std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(*p));
            out += two;
        }
        return out;
    };
    // Every visible top-level window, with the box's texts.
    std::vector<std::string> tops;
    std::istringstream lines(windows.output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("top ", 0) == 0)
            tops.push_back(line);
    ASSERT_EQ(tops, std::vector<std::string>{"top #32770 " + hex(kStartFailureCaption)}) << windows.output;
    EXPECT_NE(windows.output.find("text " + hex(kStartFailureText)), std::string::npos) << windows.output;
    const Places places = ParsePlaces(windows.output);
    ASSERT_EQ(places.count({"button", kOkButton}), 1u) << windows.output;
    Click(places.at({"button", kOkButton}));
    EXPECT_EQ(WaitFor(program, 30s), 0) << ReadFile(log);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: windows_wine_test CROSS_BUILD_DIR\n");
        return 2;
    }
    g_cross = fs::absolute(argv[1]);
    signal(SIGPIPE, SIG_IGN);
    ::testing::AddGlobalTestEnvironment(new WineSession);
    return RUN_ALL_TESTS();
}
