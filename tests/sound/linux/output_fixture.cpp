/*
 * Brings up one output per test parameter, plays the clip set into it and measures what was
 * recorded. With a server named, a Pulse device plays and a separate recorder listens; otherwise
 * an ALSA device plays into a card that is its own recording. The helpers read either through the
 * one non-owning pointer `heard_`, so it must be set before they are used. Timings turn a
 * steady-clock instant into a frame of the recording and compare it with the frame where a sound
 * was found.
 */
#include "output_fixture.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "alsa_device.h"
#include "clip_set.h"
#include "process.h"
#include "pulse_device.h"

namespace testsupport {

// GoogleTest appends this to the test's name, so each must be unique and hold only letters, digits
// and underscores.
std::string OutputName(const ::testing::TestParamInfo<SoundOutput>& info)
{
    return info.param.name;
}

void OutputTest::SetUp()
{
    const SoundOutput& output = GetParam();
    if (output.server != nullptr) {
        server_ = MakeSoundServer(output.server, {output.rate, 2});
        ASSERT_NE(server_, nullptr) << "no such sound server: " << output.server;
        ASSERT_TRUE(server_->Running()) << server_->Log();
        ::setenv("PULSE_SERVER", server_->Address().c_str(), 1);
        // PULSE_SERVER is already set here, so the client library finds this test's server and not
        // the desktop's.
        device_ = std::make_unique<PulseSoundDevice>();
    } else {
        card_ = std::make_unique<AlsaFileOutput>(output.card);
        ASSERT_TRUE(card_->Ready());
        ::setenv("ALSA_CONFIG_PATH", card_->ConfigPath().c_str(), 1);
        device_ = std::make_unique<AlsaSoundDevice>();
        heard_ = card_.get();
    }
    player_ = std::make_unique<LevelPlayer>(*device_);
    ASSERT_TRUE(player_->Start()) << (server_ != nullptr ? server_->Log() : "");
    for (const LevelClip& clip : ClipSet())
        ASSERT_TRUE(player_->RegisterClip(clip.number, clip.bytes));
    if (server_ != nullptr) {
        // A failed ASSERT inside a helper returns from that helper only; this wrapper makes it end
        // SetUp too.
        ASSERT_NO_FATAL_FAILURE(RecordAgain());
    }
}

void OutputTest::TearDown()
{
    // TearDown runs even when SetUp stopped early, so the player may not exist yet.
    if (player_ != nullptr)
        player_->End();
    // The recorder was built on `*server_` and goes before it.
    recorder_.reset();
    heard_ = nullptr;
    server_.reset();
    card_.reset();
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("ALSA_CONFIG_PATH");
}

void OutputTest::RecordAgain()
{
    // Without this reset the new recorder would be constructed while the old one still ran.
    recorder_.reset();
    recorder_ = std::make_unique<MonitorRecorder>(*server_);
    heard_ = recorder_.get();
    ASSERT_TRUE(recorder_->Recording());
}

void OutputTest::Choose(int number, bool accepted)
{
    player_->StopAll();
    EXPECT_EQ(player_->PlayLooped(number), accepted) << "clip " << number;
}

unsigned OutputTest::Rate() const
{
    return server_ != nullptr ? server_->Sink().rate : AlsaFileOutput::kRate;
}

long OutputTest::WaitForClipStart(int number, std::size_t from) const
{
    // Qualified because the member's own name hides the free function.
    return testsupport::WaitForClipStart(*heard_, Clip(number), from);
}

void OutputTest::WaitForFrames(std::size_t frames) const
{
    ASSERT_TRUE(heard_->WaitForFrames(frames, std::chrono::seconds(10)))
        << "recorded only " << heard_->Frames() << " of " << frames << " frames";
}

// Returns the index of the first frame that differs from the looped clip, or from + count if all
// match. A channel that ends early counts as differing there. With a 10-frame clip and clipOffset
// 7, the fourth frame is compared with clip[0].
std::size_t OutputTest::MatchLoop(const std::vector<std::int16_t>& channel, std::size_t from,
                                  std::size_t count, int number, std::size_t clipOffset) const
{
    const std::vector<std::int16_t>& clip = Clip(number);
    for (std::size_t i = 0; i < count; ++i) {
        if (from + i >= channel.size() || channel[from + i] != clip[(clipOffset + i) % clip.size()])
            return from + i;
    }
    return from + count;
}

std::optional<long> OutputTest::FrameAt(std::chrono::steady_clock::time_point when) const
{
    if (card_ == nullptr)
        return recorder_->FrameAt(when);
    const long at = card_->FrameAt(when);
    return at >= 0 ? std::optional(at) : std::nullopt;
}

double OutputTest::MsAfter(std::chrono::steady_clock::time_point when, std::size_t frame) const
{
    const std::optional<long> at = FrameAt(when);
    EXPECT_TRUE(at.has_value()) << "no clock for the output";
    // Subtracted as doubles, since a frame before `when` must give a negative time. At 48000 Hz,
    // frame 48480 against 48000 is 10 ms.
    return (static_cast<double>(frame) - static_cast<double>(at.value_or(0))) * 1000.0 / Rate();
}

double OutputTest::StopBoundMs() const
{
    // One output cycle plus 10 ms: 1024 frames at 48000 Hz allow about 31.3 ms.
    return GetParam().cycle * 1000.0 / Rate() + 10.0;
}

double OutputTest::SwitchBoundMs() const
{
    return card_ != nullptr ? AlsaSoundDevice::kBufferMs + 10.0 : StopBoundMs();
}

double OutputTest::TimedChoice(int number, double hold)
{
    // A clip already heard may come again: the search starts at what was
    // recorded before the call, less what a server renders ahead.
    const std::size_t frames = Heard().Frames();
    // Clamped at 0 because the unsigned subtraction would wrap early in a recording.
    const std::size_t from = frames > Seconds(0.3) ? frames - Seconds(0.3) : 0;
    const auto asked = std::chrono::steady_clock::now();
    Choose(number);
    player_->EndOfEvent();
    const long start = WaitForClipStart(number, from);
    EXPECT_GE(start, 0) << "clip " << number << " is not heard";
    // Large enough to fail any sensible upper bound in the caller.
    if (start < 0)
        return 1e9;
    WaitForFrames(start + Seconds(hold));
    return MsAfter(asked, start);
}

bool OutputTest::OutputIdle() const
{
    if (server_ == nullptr) {
        const auto* device = dynamic_cast<const ClipSlotDevice*>(device_.get());
        return device != nullptr && device->OutputIdle();
    }
    const Output listed =
        testsupport::Run({"pactl", "list", "sink-inputs"}, {{"PULSE_SERVER", server_->Address()}});
    // One corked stream is enough; no stream at all counts as not idle.
    return listed.text.find("Corked: yes") != std::string::npos;
}

namespace {

// The CPU time the program's audio thread has used, found by its name.
std::chrono::nanoseconds AudioThreadCpu()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return std::chrono::nanoseconds(-1);
    std::chrono::nanoseconds used(-1);
    while (const dirent* entry = ::readdir(tasks)) {
        std::string name;
        std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
        // Comes before std::stoi, which would throw on the "." and ".." entries. The name fits the
        // 15 characters the kernel keeps.
        if (name != "lautomat-audio")
            continue;
        // The thread's own CPU clock, as the kernel names it by thread id.
        const auto tid = static_cast<clockid_t>(std::stoi(entry->d_name));
        // The inverted id sits above three flag bits, where 6 selects a per-thread clock (4) of
        // scheduler time (2). Thread 1000 gives -8002.
        const clockid_t clock = (~tid << 3) | 6;
        timespec t{};
        if (::clock_gettime(clock, &t) == 0)
            used = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }
    ::closedir(tasks);
    return used;
}

}  // namespace

// 1.0 is one core fully used: 20 ms of CPU over a 1000 ms span gives 0.02.
double OutputTest::AudioThreadShare(std::chrono::milliseconds span) const
{
    const std::chrono::nanoseconds before = AudioThreadCpu();
    std::this_thread::sleep_for(span);
    const std::chrono::nanoseconds after = AudioThreadCpu();
    EXPECT_GE(before.count(), 0) << "no audio thread";
    return std::chrono::duration<double>(after - before) / span;
}

// Rereads the whole recording about every 0.1 s until it ends in half a second of silence. After 5
// s it returns the latest verdict regardless, so callers must check the last segment themselves.
StreamVerdict OutputTest::SilenceThenVerdict() const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (!heard_->WaitForFrames(heard_->Frames() + Seconds(0.1), std::chrono::seconds(10)))
            ADD_FAILURE() << "the recording stopped at " << heard_->Frames() << " frames";
        StreamVerdict verdict = ReadSegments(heard_->Channel(0), clips_);
        const bool quiet = !verdict.segments.empty() && verdict.segments.back().clip == 0 &&
                           verdict.segments.back().length >= Seconds(0.5);
        if (quiet || std::chrono::steady_clock::now() > end)
            return verdict;
    }
}

bool AllZero(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count)
{
    // The length check comes first, so a recording that is too short yields false and no iterator
    // passes the end.
    return from + count <= samples.size() && std::all_of(samples.begin() + static_cast<long>(from),
                                                         samples.begin() + static_cast<long>(from + count),
                                                         [](std::int16_t s) { return s == 0; });
}

// Drops only the leading silence: segments 0, 1, 0, 2 become 1, 0, 2.
std::vector<int> ClipsOf(const StreamVerdict& verdict)
{
    std::vector<int> clips;
    for (const Segment& s : verdict.segments)
        if (!clips.empty() || s.clip != 0)
            clips.push_back(s.clip);
    return clips;
}

}  // namespace testsupport
