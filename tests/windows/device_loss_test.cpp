// The Windows program under Wine when its sound output goes away: the
// private PulseAudio server that Wine's winepulse plays to is killed while
// a level loops, and started again. A choice made while it is down stays
// silent and the program keeps answering; nothing sounds again by itself;
// the next choice is heard at its level from its first sample.
// The sink runs at the clips' own 11025 Hz, at which Wine's DirectSound
// passes the samples through unchanged, so the recording is compared with
// the clip sample for sample. Wine 10 plays them as a variable-rate float
// stream, which PulseAudio's default resampler (speex-float-1) filters even
// from 11025 to 11025 Hz: the clip is no longer found in the recording, and
// a loop is 0.106 dB quieter (measured). The server here uses the trivial
// resampler, which leaves a stream at the sink's rate as it is.
// Usage: windows_device_loss_test CROSS_BUILD_DIR

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_table.h"
#include "desktop.h"
#include "process.h"
#include "pulse_server.h"
#include "recorder.h"
#include "stream_check.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kWine;
using namespace std::chrono_literals;

constexpr unsigned kRate = 11025;

fs::path g_cross;  // the cross build's binary folder
std::unique_ptr<testsupport::TempDir> g_scratch;
std::unique_ptr<testsupport::Desktop> g_desktop;

using Outcome = testsupport::CommandOutcome;

Outcome RunFor(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    static int serial = 0;
    return testsupport::RunToEnd(args, g_scratch->Path() / ("run" + std::to_string(++serial) + ".log"),
                                 timeout);
}

// A fresh prefix on a desktop of its own, for the whole program.
class WinePrefix : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_scratch = std::make_unique<testsupport::TempDir>("lautomat-wine-loss");
        ASSERT_FALSE(g_scratch->Path().empty());
        testsupport::UseWinePrefix(g_scratch->Path());
        g_desktop = std::make_unique<testsupport::Desktop>();
        ASSERT_TRUE(g_desktop->Ready());
        for (const auto& [name, value] : g_desktop->Env())
            setenv(name.c_str(), value.c_str(), 1);
        ASSERT_EQ(testsupport::BootWinePrefix(g_scratch->Path()), "");
        testsupport::WaitForWineServer();
    }

    void TearDown() override
    {
        testsupport::KillWineServer();
        g_desktop.reset();
        g_scratch.reset();
    }
};

// The main window's controls (screen centres by number, the close box as
// 0), and which level is checked.
struct MainWindow {
    std::map<int, std::pair<int, int>> controls;
    int checked = 0;
    std::string output;
};

MainWindow ProbeMain()
{
    MainWindow main;
    const Outcome probe =
        RunFor({kWine, (g_cross / "test-programs" / "win32_probe.exe").string(), "main"}, 60s);
    main.output = probe.output;
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string what;
        int n = 0, x = 0, y = 0;
        words >> what >> n;
        if ((what == "control" || what == "close") && words >> x >> y)
            main.controls[n] = {x, y};
        if (what == "checked")
            main.checked = n;
    }
    return main;
}

std::vector<std::int16_t> ClipSamples(int number)
{
    return testsupport::BuiltInClips()[static_cast<std::size_t>(number)];
}

double Dbfs(double rms)
{
    return 20.0 * std::log10(rms / 32768.0);
}

// What one choice left at the sink, from the frame at which it was made.
struct Heard {
    long onset = -1;  // the first frame that is not silent
    long clipStart = -1;  // where the clip's opening samples are found, from the choice on
    long lead = 0;  // the clip's own silent samples before its first sound
    double level = 0;  // dBFS of the whole first loop, left channel
    double clipLevel = 0;  // dBFS of the clip itself
    double right = 0;  // the same, right channel
    int gaps = 0;  // 20 ms stretches 12 dB or more below that level
};

Heard Measure(const std::vector<std::int16_t>& left, const std::vector<std::int16_t>& right, std::size_t mark,
              int clip)
{
    Heard heard;
    const auto first = std::find_if(left.begin() + static_cast<long>(std::min(mark, left.size())), left.end(),
                                    [](std::int16_t s) { return s != 0; });
    if (first == left.end())
        return heard;
    heard.onset = first - left.begin();
    const std::vector<std::int16_t> samples = ClipSamples(clip);
    heard.lead =
        std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }) - samples.begin();
    heard.clipStart = testsupport::FindExact(left, std::span(samples).first(kRate / 50), mark);
    const std::size_t loop = samples.size();  // 3 s
    heard.clipLevel = Dbfs(testsupport::Rms(samples));
    const auto from = static_cast<std::size_t>(heard.onset - heard.lead);
    if (from + loop > left.size() || from + loop > right.size())
        return heard;
    const std::span<const std::int16_t> once(left.data() + from, loop);
    heard.level = Dbfs(testsupport::Rms(once));
    heard.right = Dbfs(testsupport::Rms(std::span(right.data() + from, loop)));
    for (std::size_t at = 0; at + kRate / 50 <= loop; at += kRate / 50)
        if (Dbfs(testsupport::Rms(once.subspan(at, kRate / 50))) < heard.level - 12.0)
            ++heard.gaps;
    return heard;
}

double Milliseconds(long frames)
{
    return double(frames) * 1000.0 / kRate;
}

TEST(DeviceLoss, AfterTheSoundServerRestartsTheNextChoiceIsHeardFromItsFirstSample)
{
    testsupport::PulseServer server({.rate = kRate, .channels = 2}, "trivial");
    ASSERT_TRUE(server.Running()) << server.Log();
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    auto recorder = std::make_unique<testsupport::MonitorRecorder>(server);
    ASSERT_TRUE(recorder->WaitForFrames(kRate / 5, 5s));

    const fs::path log = g_scratch->Path() / "program.log";
    testsupport::SpawnOptions options;
    options.output = log.string();
    testsupport::Process program({kWine, (g_cross / "lautomat.exe").string()}, options);
    MainWindow main = ProbeMain();
    for (int n = 0; n <= 6; ++n)
        ASSERT_EQ(main.controls.count(n), 1u) << main.output << testsupport::ReadFile(log);
    auto click = [&](int control) {
        g_desktop->Click(main.controls[control].first, main.controls[control].second);
    };

    // "x dB" loops, then the server goes.
    const std::size_t first = recorder->Frames();
    click(2);
    ASSERT_TRUE(recorder->WaitForFrames(first + 4 * kRate, 15s));
    const std::vector<std::int16_t> beforeLeft = recorder->Channel(0);
    const std::vector<std::int16_t> beforeRight = recorder->Channel(1);
    server.Kill();
    recorder.reset();

    // "x - 3 dB" while there is no server: silent, and the program answers.
    click(4);
    main = ProbeMain();
    EXPECT_EQ(main.checked, 4) << main.output;
    ASSERT_TRUE(program.Running()) << testsupport::ReadFile(log);

    server.Restart();
    ASSERT_TRUE(server.Running()) << server.Log();
    recorder = std::make_unique<testsupport::MonitorRecorder>(server);
    // A second with the server back and no choice: the program looks for
    // its output only when a level is chosen.
    ASSERT_TRUE(recorder->WaitForFrames(kRate, 5s));

    // "x - 5 dB": heard from its first sample at its level.
    const std::size_t chosen = recorder->Frames();
    click(5);
    ASSERT_TRUE(recorder->WaitForFrames(chosen + 5 * kRate, 15s));
    click(0);  // the close box
    EXPECT_EQ(program.WaitForExit(30s), 0) << testsupport::ReadFile(log);
    const std::vector<std::int16_t> afterLeft = recorder->Channel(0);
    const std::vector<std::int16_t> afterRight = recorder->Channel(1);

    const auto quiet = std::span(afterLeft).first(chosen);
    EXPECT_EQ(std::count_if(quiet.begin(), quiet.end(), [](std::int16_t s) { return s != 0; }), 0)
        << "nothing sounds again before a choice";

    const Heard before = Measure(beforeLeft, beforeRight, first, 1);
    const Heard after = Measure(afterLeft, afterRight, chosen, 4);
    ASSERT_GE(before.onset, 0) << "the first choice was not heard";
    ASSERT_GE(after.onset, 0) << "the choice after the restart was not heard";
    std::printf("first choice heard %.0f ms after the click, clip found at %+ld frames\n",
                Milliseconds(before.onset - long(first)), before.clipStart - before.onset);
    std::printf("after the restart heard %.0f ms after the click, clip found at %+ld frames\n",
                Milliseconds(after.onset - long(chosen)), after.clipStart - after.onset);
    EXPECT_EQ(after.clipStart + after.lead, after.onset) << "the clip's first samples open the sound";
    EXPECT_EQ(before.clipStart + before.lead, before.onset) << "as on the first choice";

    std::printf(
        "levels: before %.3f dBFS (right %.3f), after %.3f dBFS (right %.3f), step %+.3f dB; "
        "20 ms gaps %d and %d\n",
        before.level, before.right, after.level, after.right, after.level - before.level, before.gaps,
        after.gaps);
    EXPECT_NEAR(after.level - before.level, -5.0, 0.05);
    EXPECT_NEAR(after.level, after.clipLevel, 0.05) << "no gain of the program's";
    EXPECT_NEAR(after.right, after.level, 0.01) << "both channels alike";
    // A gap of the program's would show in every loop; Wine's own mixer can
    // drop one period when the machine is busy.
    EXPECT_LE(before.gaps + after.gaps, 1);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: windows_device_loss_test CROSS_BUILD_DIR\n");
        return 2;
    }
    g_cross = fs::absolute(argv[1]);
    signal(SIGPIPE, SIG_IGN);
    ::testing::AddGlobalTestEnvironment(new WinePrefix);
    return RUN_ALL_TESTS();
}
