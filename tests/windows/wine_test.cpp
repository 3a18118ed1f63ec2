// The Windows build under Wine, driven from Linux: a fresh Wine prefix, an
// X server with a window manager, and a PulseAudio null sink per test. Runs
// the in-process test programs of the Windows layers, then the program
// itself as a person would: real mouse clicks on its window, what reaches
// the sink measured at the sink's monitor.
// Usage: windows_wine_test CROSS_BUILD_DIR

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_table.h"
#include "layout_table.h"
#include "process.h"
#include "pulse_server.h"
#include "recorder.h"
#include "stream_check.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kWine;
using namespace std::chrono_literals;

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

using Outcome = testsupport::CommandOutcome;

Outcome RunFor(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    static int serial = 0;
    return testsupport::RunToEnd(args, g_scratch / ("run" + std::to_string(++serial) + ".log"), timeout);
}

std::string WindowsPath(const fs::path& path)
{
    return "Z:" + path.string();
}

fs::path LinksFile()
{
    return g_scratch / "links.txt";
}

// An X server of its own with one screen of `screen` ("WxHxD"); `display`
// is its name (":N"), empty when it did not come up.
pid_t StartXvfb(const char* screen, const fs::path& log, std::string& display)
{
    display.clear();
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid =
        Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}, log, fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (!number.empty())
        display = ":" + number;
    return pid;
}

// A fresh prefix and an X server for the whole program.
class WineSession : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string pattern = (testsupport::TempRoot() / "lautomat-wine-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        g_scratch = pattern;
        testsupport::UseWinePrefix(g_scratch);

        if (getenv("DISPLAY") == nullptr) {
            std::string display;
            xvfb_ = StartXvfb("1024x768x24", g_scratch / "xvfb.log", display);
            ASSERT_FALSE(display.empty()) << ReadFile(g_scratch / "xvfb.log");
            setenv("DISPLAY", display.c_str(), 1);
            // No window manager: Wine draws the frames of its unmanaged
            // windows itself, and a manager would take Alt+F4 for its own.
        }
        // Wine's own fonts (Tahoma, Marlett for the caption buttons, ...), so
        // that texts and frames look as on Windows.
        ASSERT_EQ(testsupport::BootWinePrefix(g_scratch, {.wineFonts = true}), "");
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
        testsupport::WaitForWineServer();
    }

    void TearDown() override
    {
        testsupport::KillWineServer();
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

// The program under Wine for one case. A case that fails before the program
// has ended kills it (as every Process does), so that none is left running
// for the next case.
class RunningProgram : public testsupport::Process {
public:
    explicit RunningProgram(const char* logName)
        : Process({kWine, Program().string()}, Options(g_scratch / logName)), log_(g_scratch / logName)
    {
    }
    bool Started() const { return Pid() > 0; }
    std::string Log() const { return ReadFile(log_); }

private:
    static testsupport::SpawnOptions Options(const fs::path& log)
    {
        testsupport::SpawnOptions options;
        options.output = log.string();
        return options;
    }
    fs::path log_;
};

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

    // Everything the cases act on is listed: the places looked up below exist.
    bool Complete() const
    {
        for (int n = 1; n <= 15; ++n)
            if (places.count({"control", n}) == 0)
                return false;
        for (const char* what : {"client", "origin", "close", "sysmenu"})
            if (places.count({what, 0}) == 0)
                return false;
        return true;
    }
    std::pair<int, int> Control(int n) const { return places.at({"control", n}); }
    std::pair<int, int> ClientSize() const
    {
        const auto it = places.find({"client", 0});
        return it == places.end() ? std::pair{0, 0} : it->second;
    }
    bool Checked(int n) const
    {
        return output.find("checked " + std::to_string(n) + "\n") != std::string::npos;
    }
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

// The client size at slider positions 10 to 15.
constexpr std::pair<int, int> kClientSizes[] = {{400, 168}, {440, 185}, {480, 202},
                                                {520, 218}, {560, 235}, {600, 252}};

// Waits until the client area has the given size, as a zoom step leaves it.
bool WaitForClientSize(std::pair<int, int> size)
{
    for (int i = 0; i < 50; ++i) {
        if (ProbeMain().ClientSize() == size)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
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
    const std::vector<std::int16_t> samples = testsupport::BuiltInClips()[static_cast<std::size_t>(number)];
    double sum = 0;
    for (std::int16_t s : samples)
        sum += double(s) * s;
    return std::sqrt(sum / double(samples.size()));
}

// Wine resamples the 11025 Hz clips to the sink's rate.
constexpr unsigned kRate = 48000;

// A recorded stretch, cut to what was recorded.
std::span<const std::int16_t> Stretch(const std::vector<std::int16_t>& channel, std::size_t from,
                                      std::size_t frames)
{
    EXPECT_LE(from + frames, channel.size()) << "recorded too little";
    from = std::min(from, channel.size());
    return {channel.data() + from, std::min(frames, channel.size() - from)};
}

// The level of one whole loop (3 s), once the switch has settled: the clip's
// RMS wherever the window starts, however it was resampled. Runs of exact
// zeros of 2 ms or more are left out: on a busy machine Wine's own mixer now
// and then misses a period, which the sink fills with silence, and the
// clips' pink noise never holds such a run. A gap of the program's own shows
// in the gap count of the loops instead.
double LoopLevel(const std::vector<std::int16_t>& channel, std::size_t mark)
{
    const std::span<const std::int16_t> loop = Stretch(channel, mark + kRate * 6 / 5, 3 * kRate);
    constexpr std::ptrdiff_t kDropout = kRate / 500;
    std::vector<std::int16_t> kept;
    kept.reserve(loop.size());
    for (auto at = loop.begin(); at != loop.end();) {
        const auto zerosEnd = std::find_if(at, loop.end(), [](std::int16_t s) { return s != 0; });
        if (zerosEnd - at < kDropout)
            kept.insert(kept.end(), at, zerosEnd);  // zeros of the clip's own
        at = zerosEnd;
        if (at != loop.end())
            kept.push_back(*at++);
    }
    if (kept.size() < loop.size())
        std::printf("left out of a loop's level: %zu frames of silence (%.1f ms)\n",
                    loop.size() - kept.size(), double(loop.size() - kept.size()) * 1000.0 / kRate);
    return Dbfs(testsupport::Rms(kept));
}

// A case on the running program: a sound server of its own (the program
// needs one to start) recorded from the start, the program, and its window
// with every control listed.
class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Running()) << server.Log();
        setenv("PULSE_SERVER", server.Address().c_str(), 1);
        ASSERT_TRUE(recorder.WaitForFrames(kRate / 5, 5s));
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        program.emplace((name + ".log").c_str());
        ASSERT_TRUE(program->Started());
        state = ProbeMain();
        ASSERT_TRUE(state.Complete()) << state.output << program->Log();
    }

    testsupport::PulseServer server{{.rate = kRate, .channels = 2}};
    testsupport::MonitorRecorder recorder{server};
    std::optional<RunningProgram> program;  // killed at the end if still running
    MainState state;
};

TEST_F(ProgramWindow, EachLevelReachesTheSinkAtItsLevelAndCloseEndsWithZero)
{
    EXPECT_EQ(state.output.find("checked"), std::string::npos) << "nothing chosen at start";

    // Each level for 4.5 s, then "Wiedergabe Aus"; marks in recorded frames.
    std::map<int, std::size_t> marks;
    for (int control : {2, 3, 4, 5, 6, 1}) {
        marks[control] = recorder.Frames();
        Click(state.Control(control));
        std::this_thread::sleep_for(control == 1 ? 2500ms : 4500ms);
    }
    // A level, then the two contact links: the sound stops, the level stays
    // chosen, and each link hands its target to its handler once.
    const std::size_t beforeLink = recorder.Frames();
    Click(state.Control(3));
    std::this_thread::sleep_for(1500ms);
    const std::size_t link = recorder.Frames();
    Click(state.Control(kWebsiteControl));
    std::this_thread::sleep_for(2000ms);
    Click(state.Control(kMailControl));
    for (int i = 0; i < 100 && ReadFile(LinksFile()).find("mailto") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ReadFile(LinksFile()),
              std::string(MakerContact.website) + "\nmailto:" + MakerContact.mail + "?Subject=Frage:%20\n");
    const MainState after = ProbeMain();
    EXPECT_TRUE(after.Checked(3)) << after.output;

    // The close box ends the program with exit code 0.
    Click(state.places.at({"close", 0}));
    EXPECT_EQ(program->WaitForExit(30s), 0) << program->Log();

    const std::vector<std::int16_t> left = recorder.Channel(0);
    const std::vector<std::int16_t> right = recorder.Channel(1);
    std::map<int, double> level;
    // Gaps: 20 ms stretches 12 dB or more below the loop's level. Each
    // measured loop holds one seam, so a gap of the program's (at the seam,
    // or from replaying the buffer) shows in every loop of every level;
    // Wine's own mixer can drop a period at random when the machine is
    // busy, which shows in a loop or two (seen: three gaps in two loops
    // under ctest -j 4, every level exact).
    int gaps = 0;
    int loopsWithGaps = 0;
    std::string where;
    for (int control = 2; control <= 6; ++control) {
        level[control] = LoopLevel(left, marks[control]);
        EXPECT_NEAR(LoopLevel(right, marks[control]), level[control], 0.01) << "both channels alike";
        const auto loop = Stretch(left, marks[control] + kRate * 6 / 5, 3 * kRate);
        int quiet = 0;
        for (std::size_t at = 0; at + kRate / 50 <= loop.size(); at += kRate / 50)
            if (Dbfs(testsupport::Rms(loop.subspan(at, kRate / 50))) < level[control] - 12.0)
                ++quiet;
        if (quiet > 0) {
            where += " control " + std::to_string(control) + ": " + std::to_string(quiet);
            ++loopsWithGaps;
        }
        gaps += quiet;
    }
    std::printf("20 ms gaps in the five loops: %d\n", gaps);
    EXPECT_LE(loopsWithGaps, 2) << "gaps in the loops of" << where;
    // How long the first click took to be heard (for the record).
    const auto from = left.begin() + static_cast<long>(marks[2]);
    const auto first = std::find_if(from, left.end(), [](std::int16_t s) { return s != 0; });
    std::printf("first sound %.0f ms after the click\n", double(first - from) * 1000.0 / kRate);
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

    EXPECT_EQ(Peak(Stretch(left, marks[1] + kRate, kRate)), 0) << "\"Wiedergabe Aus\" is silence";

    EXPECT_GT(Dbfs(testsupport::Rms(Stretch(left, beforeLink + kRate, kRate / 2))), -20.0)
        << "the level played before the link";
    EXPECT_EQ(Peak(Stretch(left, link + kRate, kRate)), 0) << "a link stops the sound";
}

// Real key presses, through the X server and Wine's input; after each, the
// focused control as the probe sees it.
struct KeyStep {
    const char* keys;
    int focus;
};

void PressAndExpectFocus(std::span<const KeyStep> steps, const char* when)
{
    for (const KeyStep& step : steps) {
        Key(step.keys);
        EXPECT_EQ(ProbeMain().focus, step.focus) << when << ", after " << step.keys;
    }
}

TEST_F(ProgramWindow, KeyboardMovesFocusAndZoomsAndAltF4Closes)
{
    ASSERT_EQ(state.ClientSize(), std::pair(400, 168));
    EXPECT_EQ(state.focus, 0);

    const KeyStep steps[] = {
        {"Tab", 1}, {"Tab", 2}, {"shift+Tab", 1}, {"shift+Tab", 15}, {"ctrl+Tab", 15}, {"Tab", 1},
    };
    PressAndExpectFocus(steps, "before a choice");
    // The focused slider takes the trackbar's own keys, each move a zoom:
    // Right, Down and Page Down enlarge; Left, Up and Page Up shrink.
    Key("shift+Tab");
    const struct {
        const char* keys;
        int position;
    } moves[] = {{"Right", 11}, {"Down", 12}, {"Next", 13}, {"Up", 12},
                 {"Prior", 11}, {"Left", 10}, {"End", 15},  {"Home", 10}};
    for (const auto& move : moves) {
        Key(move.keys);
        EXPECT_TRUE(WaitForClientSize(kClientSizes[move.position - 10]))
            << "after " << move.keys << ": " << ProbeMain().output;
    }

    Key("alt+F4");
    EXPECT_EQ(program->WaitForExit(30s), 0) << program->Log();
}

TEST_F(ProgramWindow, AfterAChoiceTabReachesEveryLevelAndSpacePlaysOne)
{
    // Checking a radio button moves WS_TABSTOP to it alone; the order stays
    // 1-6, 12, 13, 15 all the same.
    const std::size_t chosen = recorder.Frames();
    Click(state.Control(4));
    ASSERT_EQ(ProbeMain().focus, 4);
    const KeyStep walk[] = {
        {"Tab", 5},       {"Tab", 6},       {"Tab", 12},       {"Tab", 13},       {"Tab", 15},
        {"Tab", 1},       {"Tab", 2},       {"Tab", 3},        {"Tab", 4},        {"shift+Tab", 3},
        {"shift+Tab", 2}, {"shift+Tab", 1}, {"shift+Tab", 15}, {"shift+Tab", 13}, {"shift+Tab", 12},
        {"shift+Tab", 6}, {"shift+Tab", 5}, {"shift+Tab", 4},  {"shift+Tab", 3},  {"shift+Tab", 2},
    };
    PressAndExpectFocus(walk, "after choosing control 4");

    // Space on the focused "x dB" chooses it: clip 1 replaces clip 3, once
    // clip 3 has been recorded long enough to be measured.
    ASSERT_TRUE(recorder.WaitForFrames(chosen + kRate * 9 / 2, 10s));
    const std::size_t spaced = recorder.Frames();
    Key("space");
    std::this_thread::sleep_for(4500ms);
    const MainState after = ProbeMain();
    EXPECT_TRUE(after.Checked(2)) << after.output;
    EXPECT_FALSE(after.Checked(4)) << after.output;
    Key("alt+F4");
    EXPECT_EQ(program->WaitForExit(30s), 0) << program->Log();

    const std::vector<std::int16_t> left = recorder.Channel(0);
    const double before = LoopLevel(left, chosen);
    const double now = LoopLevel(left, spaced);
    EXPECT_NEAR(before, Dbfs(ClipRms(3)), 0.2) << "the clicked level, clip 3";
    EXPECT_NEAR(now, Dbfs(ClipRms(1)), 0.2) << "the level chosen with Space, clip 1";
    EXPECT_NEAR(now - before, 3.0, 0.05);
}

// The client area as it stands on the X screen: raw RGB, three bytes a pixel.
std::string GrabClient(const MainState& state)
{
    static int serial = 0;
    const fs::path file = g_scratch / ("grab" + std::to_string(++serial) + ".rgb");
    const auto [x, y] = state.places.at({"origin", 0});
    const auto [w, h] = state.ClientSize();
    const std::string crop =
        std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
    RunFor({"import", "-window", "root", "-crop", crop, "-depth", "8", "rgb:" + file.string()}, 30s);
    std::string rgb = ReadFile(file);
    fs::remove(file);
    return rgb;
}

// The picture once it has stopped changing: Wine paints when the program's
// queue has emptied, and shows what it painted a little later.
std::string SettledGrab(const MainState& state)
{
    std::this_thread::sleep_for(300ms);
    std::string last = GrabClient(state);
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(200ms);
        std::string now = GrabClient(state);
        if (now == last && !now.empty())
            break;
        last = std::move(now);
    }
    return last;
}

// The rows in which two pictures of one width differ, as "first-last" runs.
std::string DifferingRows(const std::string& a, const std::string& b, int width)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    std::string runs;
    int start = -1;
    const int rows = static_cast<int>(a.size() / row);
    for (int y = 0; y <= rows; ++y) {
        const bool differs = y < rows && a.compare(y * row, row, b, y * row, row) != 0;
        if (differs && start < 0)
            start = y;
        if (!differs && start >= 0) {
            runs += (runs.empty() ? "" : ", ") + std::to_string(start) + "-" + std::to_string(y - 1);
            start = -1;
        }
    }
    return runs;
}

// Keeps a picture as a PNG in the test's folder, for a failure's message.
std::string SavePng(const std::string& rgb, std::pair<int, int> size, const std::string& name)
{
    const fs::path raw = g_scratch / (name + ".rgb");
    std::ofstream(raw, std::ios::binary) << rgb;
    const fs::path png = fs::absolute("windows_wine_test-" + name + ".png");
    RunFor({"convert", "-size", std::to_string(size.first) + "x" + std::to_string(size.second), "-depth", "8",
            "rgb:" + raw.string(), png.string()},
           30s);
    return png.string();
}

TEST_F(ProgramWindow, EveryZoomStepLeavesNoTraceAndTenLooksAsAtTheStart)
{
    // The pointer off the window, so that no tooltip shows in the pictures.
    RunFor({"xdotool", "mousemove", "0", "0"}, 20s);
    Key("shift+Tab");  // the slider keeps the focus from here on
    ASSERT_EQ(ProbeMain().focus, 15);
    const std::string start = SettledGrab(state);

    std::string shown;
    const char* keys[] = {"Right", "Right", "Right", "Right", "Right",
                          "Left",  "Left",  "Left",  "Left",  "Left"};
    int position = 10;
    for (const char* key : keys) {
        position += std::strcmp(key, "Right") == 0 ? 1 : -1;
        SCOPED_TRACE("position " + std::to_string(position));
        Key(key);
        const std::pair<int, int> size = kClientSizes[position - 10];
        ASSERT_TRUE(WaitForClientSize(size));
        state = ProbeMain();
        shown = SettledGrab(state);
        // The same state drawn afresh, every control and the background whole.
        const Outcome repaint = RunFor({kWine, TestProgram("win32_probe.exe").string(), "repaint"}, 60s);
        ASSERT_EQ(repaint.code, 0) << repaint.output;
        const std::string fresh = SettledGrab(state);
        const std::string rows = DifferingRows(shown, fresh, size.first);
        EXPECT_EQ(rows, "") << "rows with traces of the old layout; "
                            << SavePng(shown, size, "zoom-" + std::to_string(position) + "-shown")
                            << " against "
                            << SavePng(fresh, size, "zoom-" + std::to_string(position) + "-fresh");
    }
    const std::string rows = DifferingRows(start, shown, kClientWidth);
    EXPECT_EQ(rows, "") << "rows that differ from the start; " << SavePng(start, {400, 168}, "zoom-start")
                        << " against " << SavePng(shown, {400, 168}, "zoom-back-at-10");

    Key("alt+F4");
    EXPECT_EQ(program->WaitForExit(30s), 0) << program->Log();
}

TEST_F(ProgramWindow, TheSystemMenusCloseItemEndsWithZero)
{
    Click(state.Control(2));  // a level plays while it closes
    Click(state.places.at({"sysmenu", 0}));
    std::this_thread::sleep_for(500ms);
    Key("c");  // "&Close"
    EXPECT_EQ(program->WaitForExit(30s), 0) << program->Log();
}

TEST_F(ProgramWindow, AtTheSessionsEndTheSoundStopsAndTheProgramEndsWithZero)
{
    const std::size_t chosen = recorder.Frames();
    Click(state.Control(2));
    ASSERT_TRUE(recorder.WaitForFrames(chosen + 2 * kRate, 10s));
    // From another process, as Windows ends a session; the probe then ends
    // the program's process as Windows may, once the message has returned.
    const Outcome end = RunFor({kWine, TestProgram("win32_probe.exe").string(), "endsession"}, 60s);
    const std::size_t ended = recorder.Frames();
    EXPECT_NE(end.output.find("query 1\n"), std::string::npos) << "the session may end: " << end.output;
    EXPECT_NE(end.output.find("exit 0\n"), std::string::npos)
        << "the program ended itself, with 0, before the message returned: " << end.output;
    EXPECT_EQ(program->WaitForExit(30s), 0) << program->Log();
    ASSERT_TRUE(recorder.WaitForFrames(ended + kRate, 10s));
    const std::vector<std::int16_t> left = recorder.Channel(0);
    EXPECT_GT(Dbfs(testsupport::Rms(Stretch(left, chosen + kRate, kRate / 2))), -20.0) << "the level played";
    EXPECT_EQ(Peak(Stretch(left, ended, kRate)), 0) << "silence once the session has ended";
}

// The program's Windows-1252 text as UTF-8, in hex, as the probe prints it.
std::string Utf8Hex(const char* text1252)
{
    iconv_t convert = iconv_open("UTF-8", "CP1252");
    EXPECT_NE(convert, reinterpret_cast<iconv_t>(-1));
    std::string in = text1252;
    std::string out(in.size() * 3 + 1, '\0');
    char* from = in.data();
    char* to = out.data();
    std::size_t left = in.size();
    std::size_t room = out.size();
    iconv(convert, &from, &left, &to, &room);
    iconv_close(convert);
    out.resize(out.size() - room);
    std::string hex;
    char two[3];
    for (unsigned char c : out) {
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    return hex;
}

// Without a sound server: the start-up failure box is the only window, it
// reads as written, and its OK button ends the program with 0.
void ExpectOnlyTheFailureBox(const char* logName)
{
    setenv("PULSE_SERVER", (g_scratch / "no-server").c_str(), 1);
    RunningProgram program(logName);
    ASSERT_TRUE(program.Started());
    Outcome windows;
    for (int i = 0; i < 100; ++i) {
        windows = RunFor({kWine, TestProgram("win32_probe.exe").string(), "windows"}, 30s);
        if (windows.output.find("top #32770") != std::string::npos)
            break;
        std::this_thread::sleep_for(200ms);
    }
    // Every visible top-level window, with the box's texts.
    std::vector<std::string> tops;
    std::istringstream lines(windows.output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("top ", 0) == 0)
            tops.push_back(line);
    ASSERT_EQ(tops, std::vector<std::string>{"top #32770 " + Utf8Hex(kStartFailureCaption)})
        << windows.output;
    EXPECT_NE(windows.output.find("text " + Utf8Hex(kStartFailureTextWindows) + "\n"), std::string::npos)
        << windows.output;
    const Places places = ParsePlaces(windows.output);
    ASSERT_EQ(places.count({"button", kOkButton}), 1u) << windows.output;
    Click(places.at({"button", kOkButton}));
    EXPECT_EQ(program.WaitForExit(30s), 0) << program.Log();
}

TEST(WindowsProgram, WithoutASoundServerTheMessageBoxIsTheOnlyWindow)
{
    ExpectOnlyTheFailureBox("nosound.log");
}

// Windows as Windows behaves where Wine 8 by itself does not show it: the
// focus over a deactivation, texts under other code pages, high DPI.

TEST_F(ProgramWindow, AfterAnotherWindowWasActiveTabGoesOnFromTheChosenLevel)
{
    Click(state.Control(4));
    ASSERT_EQ(ProbeMain().focus, 4);
    // Another program's window takes the activation for a while, then closes.
    const pid_t other =
        Spawn({kWine, TestProgram("win32_probe.exe").string(), "other", "2500"}, g_scratch / "other.log");
    ASSERT_GT(other, 0);
    bool lost = false;
    for (int i = 0; i < 100 && !lost; ++i) {
        lost = ProbeMain().output.find("foreground 0") != std::string::npos;
        if (!lost)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(lost) << "the other window never became active: " << ReadFile(g_scratch / "other.log");
    EXPECT_EQ(WaitFor(other, 30s), 0) << ReadFile(g_scratch / "other.log");
    // Back with a click on the window's background, which by itself
    // focuses no control.
    const auto [x, y] = state.places.at({"origin", 0});
    Click({x + 8, y + 100});
    bool back = false;
    for (int i = 0; i < 50 && !back; ++i) {
        back = ProbeMain().output.find("foreground 1") != std::string::npos;
        if (!back)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(back) << ProbeMain().output;
    Key("Tab");
    const MainState after = ProbeMain();
    EXPECT_EQ(after.focus, 5) << "the focus continues from the chosen level";
    EXPECT_TRUE(after.Checked(4)) << after.output;
    Key("alt+F4");
    EXPECT_EQ(program->WaitForExit(30s), 0) << program->Log();
}

TEST(WindowsProgram, TextsReadTheSameUnderTheCyrillicAndGreekCodePages)
{
    const struct {
        const char* locale;
        unsigned codePage;
    } locales[] = {{"ru_RU.UTF-8", 1251}, {"el_GR.UTF-8", 1253}};
    for (const auto& l : locales) {
        SCOPED_TRACE(l.locale);
        testsupport::PulseServer server({.rate = kRate, .channels = 2});
        ASSERT_TRUE(server.Running()) << server.Log();
        setenv("PULSE_SERVER", server.Address().c_str(), 1);
        // Wine takes the system's code page from the Unix locale.
        setenv("LC_ALL", l.locale, 1);
        setenv("LANG", l.locale, 1);
        RunningProgram program((std::string("locale-") + l.locale + ".log").c_str());
        Outcome texts;
        for (int i = 0; i < 100; ++i) {
            texts = RunFor({kWine, TestProgram("win32_probe.exe").string(), "texts"}, 30s);
            if (texts.code == 0)
                break;
            std::this_thread::sleep_for(200ms);
        }
        unsetenv("LC_ALL");
        unsetenv("LANG");
        ASSERT_EQ(texts.code, 0) << texts.output << program.Log();
        std::map<int, std::string> read;
        unsigned acp = 0;
        std::istringstream lines(texts.output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string what, hex;
            int n = 0;
            if (words >> what >> n) {
                if (what == "acp")
                    acp = static_cast<unsigned>(n);
                else if (what == "text")
                    read[n] = (words >> hex) ? hex : "";
            }
        }
        EXPECT_EQ(acp, l.codePage) << "the system's ANSI code page";
        EXPECT_EQ(read[0], Utf8Hex(kWindowTitle)) << "title";
        for (const ControlRow& row : ControlTable)
            EXPECT_EQ(read[row.number], Utf8Hex(row.text)) << "control " << row.number;
        Key("alt+F4");
        EXPECT_EQ(program.WaitForExit(30s), 0) << program.Log();

        // The start-up failure box as well.
        setenv("LC_ALL", l.locale, 1);
        setenv("LANG", l.locale, 1);
        ExpectOnlyTheFailureBox((std::string("locale-box-") + l.locale + ".log").c_str());
        unsetenv("LC_ALL");
        unsetenv("LANG");
    }
}

// The prefix at a DPI of its own (Wine's "LogPixels"), on a screen that
// holds the largest layout at that DPI; back at 96 afterwards.
class HighDpi : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (const char* display = getenv("DISPLAY"))
            previousDisplay_ = display;
        std::string display;
        xvfb_ = StartXvfb("1920x1200x24", g_scratch / "xvfb-dpi.log", display);
        ASSERT_FALSE(display.empty()) << ReadFile(g_scratch / "xvfb-dpi.log");
        SetDpi(GetParam());
        setenv("DISPLAY", display.c_str(), 1);
    }
    void TearDown() override
    {
        SetDpi(96);
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            WaitFor(xvfb_, 10s);
        }
        if (!previousDisplay_.empty())
            setenv("DISPLAY", previousDisplay_.c_str(), 1);
    }
    // Wine reads the DPI when its server starts: the running one goes.
    static void SetDpi(int dpi)
    {
        const Outcome reg = RunFor({kWine, "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels",
                                    "/t", "REG_DWORD", "/d", std::to_string(dpi), "/f"},
                                   60s);
        ASSERT_EQ(reg.code, 0) << reg.output;
        testsupport::KillWineServer();
        testsupport::WaitForWineServer();
    }

    std::string previousDisplay_;
    pid_t xvfb_ = -1;
};

// The client area at zoom 1.0 and 1.5 at each DPI: 400 x 168 and 600 x 252
// times dpi / 96.
const std::map<std::pair<int, int>, std::pair<int, int>> kDpiClientSizes = {
    {{144, 10}, {600, 252}}, {{144, 15}, {900, 378}}, {{192, 10}, {800, 336}}, {{192, 15}, {1200, 504}}};

TEST_P(HighDpi, LayoutTextsAndFontScaleWithTheDpiAtEveryZoomStep)
{
    const int dpi = GetParam();
    // In the process: every control's rectangle at every zoom step, every
    // text that fits at 96 dpi, a change of monitor.
    setenv("LAUTOMAT_EXPECT_DPI", std::to_string(dpi).c_str(), 1);
    const Outcome run =
        RunFor({kWine, TestProgram("win32_toolkit_test.exe").string(), WindowsPath(Program())}, 120s);
    unsetenv("LAUTOMAT_EXPECT_DPI");
    EXPECT_EQ(run.code, 0) << run.output;
    const auto fit = run.output.find("texts fit");
    if (fit != std::string::npos)
        std::printf("%s\n", run.output
                                .substr(run.output.rfind('\n', fit) + 1,
                                        run.output.find('\n', fit) - run.output.rfind('\n', fit) - 1)
                                .c_str());

    // The program as a person sees it, at zoom 1.0 and 1.5.
    testsupport::PulseServer server({.rate = kRate, .channels = 2});
    ASSERT_TRUE(server.Running()) << server.Log();
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    RunningProgram program(("dpi-" + std::to_string(dpi) + ".log").c_str());
    MainState state = ProbeMain();
    ASSERT_TRUE(state.Complete()) << state.output << program.Log();
    RunFor({"xdotool", "mousemove", "0", "0"}, 20s);  // no tooltip in the pictures
    for (const int position : {10, 15}) {
        SCOPED_TRACE("position " + std::to_string(position));
        const std::pair<int, int> size = kDpiClientSizes.at({dpi, position});
        if (position == 15) {
            Key("shift+Tab");
            Key("End");
        }
        ASSERT_TRUE(WaitForClientSize(size)) << ProbeMain().output;
        state = ProbeMain();
        const std::string name = "dpi-" + std::to_string(dpi) + "-zoom-" + std::to_string(position);
        std::printf("screenshot at %d dpi, position %d: %s\n", dpi, position,
                    SavePng(SettledGrab(state), size, name).c_str());
    }
    Key("alt+F4");
    EXPECT_EQ(program.WaitForExit(30s), 0) << program.Log();
}

INSTANTIATE_TEST_SUITE_P(WindowsProgram, HighDpi, ::testing::Values(144, 192),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "at" + std::to_string(info.param) + "dpi";
                         });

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
