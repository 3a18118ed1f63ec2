// Ten thousand level changes in a few seconds on the real PulseAudio device
// against a private server, once straight through LevelPlayer and once
// through the real Qt toolkit and the shell's own loop, with clicks on the
// real widgets. The sink's monitor must hold nothing but silence and whole
// clips from their first sample, in the order chosen, and memory must not
// grow with the number of changes.

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "clip_set.h"
#include "level_player.h"
#include "pulse_device.h"
#include "pulse_server.h"
#include "recorder.h"
#include "qt_toolkit.h"
#include "shell.h"
#include "stream_check.h"

using testsupport::ClipTable;
using testsupport::FollowsChoices;
using testsupport::ReadSegments;
using testsupport::Segment;
using testsupport::StreamVerdict;

namespace {

constexpr unsigned kRate = 11025;
constexpr std::size_t kPeriod = 3 * kRate;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool UnderValgrind()
{
#if __has_include(<valgrind/valgrind.h>)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

constexpr int kChanges = 10000;

struct Memory {
    long residentKb = 0;
    std::size_t heapBytes = 0;  // in use from malloc's arenas, without mmapped blocks
};

Memory Measure()
{
    Memory m;
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    m.residentKb = resident * ::sysconf(_SC_PAGESIZE) / 1024;
    m.heapBytes = ::mallinfo2().uordblks;
    return m;
}

// One step of the plan: which control, then how long to wait. Most steps
// follow at once; a short pause now and then lets a choice reach the sink,
// at every phase of the device's write cycle, and a long one lets a clip
// play on past the device's next request, so that a switch which resumed a
// clip where it had been left would be heard.
struct Step {
    int control;  // 1 "Wiedergabe Aus", 2 to 6 the levels
    int pauseMs;
};

std::vector<Step> Plan(int count)
{
    std::mt19937 random(20251218);
    std::uniform_int_distribution<int> control(1, 6), burst(1, 200), shortPause(0, 60), longPause(250, 600),
        oneIn(1, 10);
    std::vector<Step> plan;
    int untilPause = burst(random);
    for (int i = 0; i < count; ++i) {
        int pause = 0;
        if (--untilPause == 0) {
            untilPause = burst(random);
            pause = oneIn(random) == 1 ? longPause(random) : shortPause(random);
        }
        plan.push_back({control(random), pause});
    }
    plan.back().control = 4;  // ends on a level, to hear it loop whole
    return plan;
}

std::vector<int> ClipsOf(const std::vector<int>& controls)
{
    std::vector<int> clips;
    for (int c : controls)
        clips.push_back(c - 1);
    return clips;
}

class LoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Large blocks (the recording) stay outside the arenas, so the heap
        // figure shows what the program keeps.
        ::mallopt(M_MMAP_THRESHOLD, 16 * 1024);
        server_ = std::make_unique<testsupport::PulseServer>(testsupport::SinkFormat{kRate, 2});
        ASSERT_TRUE(server_->Running()) << server_->Log();
        ::setenv("PULSE_SERVER", server_->Address().c_str(), 1);
        recorder_ = std::make_unique<testsupport::MonitorRecorder>(*server_);
        ASSERT_TRUE(recorder_->Recording());
    }

    void TearDown() override
    {
        recorder_.reset();
        server_.reset();
        ::unsetenv("PULSE_SERVER");
    }

    // Frames to record after the last change so that its clip loops whole.
    static constexpr std::size_t kTail = kPeriod + kRate;

    // The verdict on the first `frames` frames recorded, both channels (the
    // mono stream reaches both alike).
    void JudgeRecording(const std::vector<int>& controls, std::size_t frames)
    {
        std::vector<std::int16_t> left = recorder_->Channel(0);
        std::vector<std::int16_t> right = recorder_->Channel(1);
        ASSERT_GE(left.size(), frames);
        left.resize(frames);
        right.resize(frames);
        EXPECT_TRUE(left == right) << "the channels differ";

        const StreamVerdict verdict = ReadSegments(left, clips_);
        std::size_t restarts = 0;
        for (std::size_t i = 1; i < verdict.segments.size(); ++i)
            restarts += verdict.segments[i].clip == verdict.segments[i - 1].clip ? 1 : 0;
        std::printf("changes %zu, segments heard %zu (restarts %zu), violations %zu, frames %zu\n",
                    controls.size(), verdict.segments.size(), restarts, verdict.violations, left.size());
        EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
        EXPECT_TRUE(FollowsChoices(verdict.segments, ClipsOf(controls))) << "heard out of the order chosen";
        // Many choices must have been heard for the verdict to mean much.
        EXPECT_GT(verdict.segments.size(), 50u);
        ASSERT_FALSE(verdict.segments.empty());
        const Segment& last = verdict.segments.back();
        EXPECT_EQ(last.clip, controls.back() - 1);
        EXPECT_GE(last.length, kPeriod) << "the last choice did not loop whole";
    }

    void ExpectNoGrowth(const Memory& before, const Memory& after)
    {
        std::printf("resident %ld kB -> %ld kB, heap in use %zu -> %zu bytes\n", before.residentKb,
                    after.residentKb, before.heapBytes, after.heapBytes);
        // Their allocators keep what is freed for a while and hide malloc's
        // figures; they check for leaks themselves.
        if (kSanitized || UnderValgrind())
            return;
        // A leak of even a few bytes per change would show in the heap;
        // resident memory also holds the recording (44 kB a second).
        EXPECT_LT(static_cast<long>(after.heapBytes) - static_cast<long>(before.heapBytes), 64 * 1024);
        EXPECT_LT(after.residentKb - before.residentKb, 2048);
    }

    ClipTable clips_ = testsupport::BuiltInClips();
    std::unique_ptr<testsupport::PulseServer> server_;
    std::unique_ptr<testsupport::MonitorRecorder> recorder_;
};

}  // namespace

TEST_F(LoadTest, PlayerAndDeviceHoldOneClipAtATime)
{
    PulseSoundDevice device;
    LevelPlayer player(device);
    ASSERT_TRUE(player.Start());
    for (const LevelClip& clip : ClipSet())
        ASSERT_TRUE(player.RegisterClip(clip.number, clip.bytes));

    const std::vector<Step> plan = Plan(kChanges);
    std::vector<int> controls;
    controls.reserve(plan.size());  // the test's own notes must not show as growth
    const std::size_t warm = plan.size() / 10;
    Memory before;
    const auto start = std::chrono::steady_clock::now();
    for (const Step& step : plan) {
        // What the shell does for a level choice.
        player.StopAll();
        if (step.control > 1)
            player.PlayLooped(step.control - 1);
        controls.push_back(step.control);
        if (controls.size() == warm)
            before = Measure();
        std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
    }
    const Memory after = Measure();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu changes in %.2f s\n", controls.size(), seconds);
    const std::size_t frames = recorder_->Frames() + kTail;
    ASSERT_TRUE(recorder_->WaitForFrames(frames, std::chrono::seconds(15)));
    JudgeRecording(controls, frames);
    player.End();
    ExpectNoGrowth(before, after);
}

// Forwards to the real toolkit and notes every event the shell receives.
class CountingToolkit final : public WindowToolkit {
public:
    explicit CountingToolkit(QtToolkit& inner) : inner_(inner) {}
    bool Prepare() override { return inner_.Prepare(); }
    void ShowMessage(const char* caption, const char* text) override { inner_.ShowMessage(caption, text); }
    bool OpenMainWindow(const char* title, int w, int h) override
    {
        return inner_.OpenMainWindow(title, w, h);
    }
    bool CreateControl(const ControlRow& row, bool startsGroup) override
    {
        return inner_.CreateControl(row, startsGroup);
    }
    void SetSliderRange(int control, int minimum, int maximum) override
    {
        inner_.SetSliderRange(control, minimum, maximum);
    }
    void SetSliderPosition(int control, int position) override
    {
        inner_.SetSliderPosition(control, position);
    }
    void SetTooltip(int control, const char* text) override { inner_.SetTooltip(control, text); }
    ToolkitEvent Wait() override
    {
        const ToolkitEvent event = inner_.Wait();
        if (event.kind == ToolkitEvent::Kind::Control)
            controls.push_back(event.control);
        return event;
    }
    int SliderPosition(int control) override { return inner_.SliderPosition(control); }
    void SetClientSize(int width, int height) override { inner_.SetClientSize(width, height); }
    void PlaceControl(int control, std::optional<int> x, std::optional<int> y, std::optional<int> width,
                      std::optional<int> height) override
    {
        inner_.PlaceControl(control, x, y, width, height);
    }
    void OpenWithDesktop(DesktopVerb verb, const char* target) override
    {
        inner_.OpenWithDesktop(verb, target);
    }
    void Close() override { inner_.Close(); }

    std::vector<int> controls;  // in the order the shell got them

private:
    QtToolkit& inner_;
};

TEST_F(LoadTest, ThroughTheToolkitOneClipAtATime)
{
    int argc = 1;
    char name[] = "load_test";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QtToolkit qt;
    CountingToolkit toolkit(qt);
    PulseSoundDevice device;
    LevelPlayer player(device);

    const std::vector<Step> plan = Plan(kChanges);
    toolkit.controls.reserve(plan.size());
    const std::size_t warm = plan.size() / 10;
    std::size_t next = 0;
    Memory before, after;
    std::chrono::steady_clock::time_point start, stop;
    std::size_t judged = 0;
    QTimer waitForTail;
    QObject::connect(&waitForTail, &QTimer::timeout, [&] {
        if (recorder_->Frames() >= judged || !recorder_->Recording()) {
            waitForTail.stop();
            qt.Widget(0)->close();
        }
    });
    // One click per turn of the shell's loop, as a user's clicks arrive;
    // the click lands on the radio button's indicator.
    std::function<void()> click = [&] {
        if (next == 0)
            start = std::chrono::steady_clock::now();
        const Step& step = plan[next++];
        QWidget* button = qt.Widget(step.control);
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(7, button->height() / 2));
        if (next == warm)
            before = Measure();
        if (next < plan.size()) {
            QTimer::singleShot(step.pauseMs, click);
            return;
        }
        after = Measure();
        stop = std::chrono::steady_clock::now();
        // The last level loops whole, then the user closes the window.
        judged = recorder_->Frames() + kTail;
        waitForTail.start(50);
    };
    // Runs once the window is up and the loop waits.
    QTimer::singleShot(0, click);

    // The whole program: start, clips, window, loop, end sequence.
    ASSERT_EQ(RunProgram(toolkit, player), 0);
    const double seconds = std::chrono::duration<double>(stop - start).count();
    std::printf("%zu clicks in %.2f s, %zu level changes reached the shell\n", next, seconds,
                toolkit.controls.size());
    ASSERT_EQ(next, plan.size());
    std::vector<int> planned;
    for (const Step& step : plan)
        planned.push_back(step.control);
    ASSERT_EQ(toolkit.controls, planned) << "a click was lost or reported twice";
    JudgeRecording(toolkit.controls, judged);
    ExpectNoGrowth(before, after);
}

// The verdict itself, on streams made from the clips: it must pass what the
// player should produce and catch what it must never produce.
namespace {

struct Piece {
    int clip;  // 0 silence
    std::size_t from, frames;
};

std::vector<std::int16_t> Compose(const ClipTable& clips, std::initializer_list<Piece> pieces)
{
    std::vector<std::int16_t> out;
    for (const Piece& p : pieces)
        for (std::size_t i = 0; i < p.frames; ++i)
            out.push_back(p.clip == 0 ? 0 : clips[p.clip][(p.from + i) % clips[p.clip].size()]);
    return out;
}

}  // namespace

TEST(StreamCheck, AcceptsWholeClipsAndSilenceAndCatchesTheRest)
{
    const ClipTable clips = testsupport::BuiltInClips();
    // A restart whose first sample equals the one the old run expected
    // next: the first place in clip 5 that repeats its first sample.
    const std::vector<std::int16_t>& five = clips[5];
    const std::size_t echo =
        static_cast<std::size_t>(std::find(five.begin() + 1, five.end(), five[0]) - five.begin());
    ASSERT_LT(echo, five.size());

    const struct {
        const char* name;
        std::vector<std::int16_t> stream;
        std::size_t violations;
        std::vector<int> heard;
    } cases[] = {
        {"levels, a restart, off, a full loop",
         Compose(clips, {{0, 0, 500}, {3, 0, 1000}, {3, 0, 700}, {0, 0, 300}, {5, 0, kPeriod + 900}}),
         0,
         {0, 3, 3, 0, 5}},
        {"restart that looks like going on",
         Compose(clips, {{0, 0, 10}, {5, 0, echo}, {5, 0, 400}}),
         0,
         {0, 5, 5}},
        {"clip entered in its middle", Compose(clips, {{0, 0, 100}, {2, 500, 800}}), 1, {0}},
        {"gap inside a clip",
         Compose(clips, {{0, 0, 100}, {1, 0, 1000}, {0, 0, 200}, {1, 1000, 800}}),
         1,
         {0, 1, 0}},
        {"a switch that does not rewind", Compose(clips, {{4, 0, 600}, {5, 600, 600}}), 1, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamVerdict verdict = ReadSegments(c.stream, clips);
        EXPECT_EQ(verdict.violations, c.violations);
        std::vector<int> heard;
        for (const Segment& s : verdict.segments)
            heard.push_back(s.clip);
        EXPECT_EQ(heard, c.heard);
    }

    // Two clips at once, as a mixer would sum them.
    std::vector<std::int16_t> mixed = Compose(clips, {{0, 0, 100}, {1, 0, 2000}});
    for (std::size_t i = 0; i < 1000; ++i)
        mixed[1100 + i] =
            static_cast<std::int16_t>(std::clamp(clips[1][1000 + i] + clips[5][i], -32768, 32767));
    EXPECT_GE(ReadSegments(mixed, clips).violations, 1u);
}

TEST(StreamCheck, HeardClipsMustFollowTheChoices)
{
    const std::vector<Segment> heard = {{0, 10, 0}, {10, 10, 3}, {20, 10, 0}, {30, 10, 5}};
    EXPECT_TRUE(FollowsChoices(heard, {2, 3, 4, 0, 0, 5}));  // overtaken choices are not heard
    EXPECT_FALSE(FollowsChoices(heard, {5, 3, 0}));  // out of order
    EXPECT_FALSE(FollowsChoices(heard, {3, 5}));  // silence nobody chose
}
