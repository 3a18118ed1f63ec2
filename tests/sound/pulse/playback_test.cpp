// What reaches a real PulseAudio server when LevelPlayer drives the device:
// recorded at the null sink's monitor at the clips' own rate, so every
// sample that arrives can be compared with the clip bit for bit.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "playback_fixture.h"
#include "process.h"

namespace {

using testsupport::FindExact;

bool AllZero(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count)
{
    return from + count <= samples.size() && std::all_of(samples.begin() + static_cast<long>(from),
                                                         samples.begin() + static_cast<long>(from + count),
                                                         [](std::int16_t s) { return s == 0; });
}

TEST_F(PlaybackTest, LoopReachesBothChannelsWholeAndGapless)
{
    Choose(3);
    const long start = WaitForClipStart(3, 0);
    ASSERT_GE(start, 0);
    const std::size_t length = Clip(3).size();
    const std::size_t span = 2 * length + Seconds(0.5);  // across two seams
    WaitForFrames(start + span);

    for (unsigned channel = 0; channel < 2; ++channel) {
        const std::vector<std::int16_t> recorded = recorder_->Channel(channel);
        EXPECT_TRUE(AllZero(recorded, 0, start)) << "channel " << channel << ": sound before the clip";
        EXPECT_EQ(MatchLoop(recorded, start, span, 3), start + span)
            << "channel " << channel << " leaves the clip " << length << "-frame loop";
    }
}

TEST_F(PlaybackTest, EachSwitchGoesFromOldClipStraightToNewFirstSample)
{
    // The pause between the stop and the play stands for a UI thread that
    // takes its time (a busy machine); the stop must not slip silence into
    // the switch. 12 ms is longer than the sink renders ahead here, so a
    // stop heard at once would show as a gap.
    const int order[] = {1, 2, 5, 3, 4, 1, 5, 2};
    std::vector<long> starts;
    for (const int number : order) {
        player_.StopAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
        ASSERT_TRUE(player_.PlayLooped(number));
        const long start = WaitForClipStart(number, starts.empty() ? 0 : starts.back() + 1);
        ASSERT_GE(start, 0) << "clip " << number << " does not start";
        starts.push_back(start);
        WaitForFrames(start + Seconds(0.2));
    }
    WaitForFrames(starts.back() + Seconds(0.5));

    const std::vector<std::int16_t> recorded = recorder_->Channel(0);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const std::size_t run = starts[i + 1] - starts[i];
        EXPECT_EQ(MatchLoop(recorded, starts[i], run, order[i]), starts[i] + run)
            << "clip " << order[i] << " does not run right up to clip " << order[i + 1];
    }
    EXPECT_EQ(MatchLoop(recorded, starts.back(), Seconds(0.5), order[7]), starts.back() + Seconds(0.5));
}

TEST_F(PlaybackTest, PlayingTheSameLevelAgainRestartsIt)
{
    Choose(4);
    const long first = WaitForClipStart(4, 0);
    ASSERT_GE(first, 0);
    WaitForFrames(first + Seconds(0.7));
    Choose(4);
    const long again = WaitForClipStart(4, first + 1);
    ASSERT_GT(again, first);
    ASSERT_LT(static_cast<std::size_t>(again - first), Clip(4).size())
        << "no restart before the loop's own seam";
    WaitForFrames(again + Seconds(1.0));

    const std::vector<std::int16_t> recorded = recorder_->Channel(0);
    EXPECT_EQ(MatchLoop(recorded, first, again - first, 4), static_cast<std::size_t>(again));
    EXPECT_EQ(MatchLoop(recorded, again, Seconds(1.0), 4), again + Seconds(1.0));
}

TEST_F(PlaybackTest, StopAllLeavesSilence)
{
    Choose(5);
    const long start = WaitForClipStart(5, 0);
    ASSERT_GE(start, 0);
    WaitForFrames(start + Seconds(0.5));
    player_.StopAll();
    player_.StopAll();  // again, with nothing playing

    // The clip runs until the stop takes effect, then only zeros follow.
    std::size_t cut = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        WaitForFrames(recorder_->Frames() + Seconds(0.1));
        const std::vector<std::int16_t> recorded = recorder_->Channel(0);
        cut = MatchLoop(recorded, start, recorded.size() - start, 5);
    } while (cut + Seconds(1.0) > recorder_->Frames() && std::chrono::steady_clock::now() < end);

    for (unsigned channel = 0; channel < 2; ++channel)
        EXPECT_TRUE(AllZero(recorder_->Channel(channel), cut, Seconds(1.0))) << "channel " << channel;
}

TEST_F(PlaybackTest, RegisteringAPlayingNumberAnewSilencesIt)
{
    Choose(2);
    const long start = WaitForClipStart(2, 0);
    ASSERT_GE(start, 0);
    WaitForFrames(start + Seconds(0.5));
    ASSERT_TRUE(player_.RegisterClip(2, ClipSet()[3].bytes));  // clip 4's image under number 2

    const std::size_t afterRegister = recorder_->Frames() + Seconds(0.5);
    WaitForFrames(afterRegister + Seconds(0.5));
    EXPECT_TRUE(AllZero(recorder_->Channel(0), afterRegister, Seconds(0.5))) << "the old clip still sounds";

    EXPECT_TRUE(player_.PlayLooped(2));
    const long replaced = WaitForClipStart(4, afterRegister);
    ASSERT_GE(replaced, 0) << "number 2 does not play the new clip";
    WaitForFrames(replaced + Seconds(0.5));
    EXPECT_EQ(MatchLoop(recorder_->Channel(0), replaced, Seconds(0.5), 4), replaced + Seconds(0.5));
}

TEST_F(PlaybackTest, FailedRegistrationKeepsTheOldClipPlaying)
{
    Choose(2);
    const long start = WaitForClipStart(2, 0);
    ASSERT_GE(start, 0);
    WaitForFrames(start + Seconds(0.5));

    // A sound RIFF image in a rate the stream does not carry: the device refuses it.
    std::vector<std::uint8_t> image(ClipSet()[0].bytes.begin(), ClipSet()[0].bytes.end());
    image[24] = 0x22, image[25] = 0x56;  // 22050 Hz
    EXPECT_FALSE(player_.RegisterClip(2, image));

    // Clip 2 plays on, uninterrupted, through its next seam.
    const std::size_t span = Clip(2).size() + Seconds(0.5);
    WaitForFrames(start + span);
    EXPECT_EQ(MatchLoop(recorder_->Channel(0), start, span, 2), start + span);

    // And it can still be chosen again.
    const std::size_t before = recorder_->Frames();
    Choose(2);
    const long again = WaitForClipStart(2, before);
    ASSERT_GE(again, 0);
    WaitForFrames(again + Seconds(0.5));
    EXPECT_EQ(MatchLoop(recorder_->Channel(0), again, Seconds(0.5), 2), again + Seconds(0.5));
}

TEST_F(PlaybackTest, KilledServerStaysSilentAndIsReconnectedOnTheNextChoice)
{
    Choose(1);
    ASSERT_GE(WaitForClipStart(1, 0), 0);
    server_->Kill();
    recorder_.reset();

    // The device notices the loss and says so on the next play request;
    // while no server answers, every choice fails at once.
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        player_.StopAll();
        refused = !player_.PlayLooped(1 + i % 5);
    }
    EXPECT_TRUE(refused);
    const auto before = std::chrono::steady_clock::now();
    Choose(3, false);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500))
        << "a choice without a server blocks";
    EXPECT_TRUE(player_.RegisterClip(1, ClipSet()[1].bytes));  // replaces clip 1 while no server is there

    // The same server comes back: the next choice plays from its first
    // sample, looped, and only that clip.
    server_->Restart();
    ASSERT_TRUE(server_->Running()) << server_->Log();
    recorder_ = std::make_unique<testsupport::MonitorRecorder>(*server_);
    ASSERT_TRUE(recorder_->Recording());
    player_.StopAll();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(player_.PlayLooped(4)) << "no reconnect to the restarted server";
    std::printf("the choice that reconnected took %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    const long start = WaitForClipStart(4, 0);
    ASSERT_GE(start, 0) << "the restarted server hears nothing";
    const std::size_t span = Clip(4).size() + Seconds(0.3);  // across the seam
    WaitForFrames(start + span);
    for (unsigned channel = 0; channel < 2; ++channel) {
        const std::vector<std::int16_t> recorded = recorder_->Channel(channel);
        EXPECT_TRUE(AllZero(recorded, 0, start)) << "channel " << channel << ": sound before the clip";
        EXPECT_EQ(MatchLoop(recorded, start, span, 4), start + span) << "channel " << channel;
    }

    // Clip 1's replacement is what number 1 plays now.
    const std::size_t mark = recorder_->Frames();
    Choose(1);
    const long replaced = WaitForClipStart(2, mark);
    ASSERT_GE(replaced, 0);
    WaitForFrames(replaced + Seconds(0.3));
    EXPECT_EQ(MatchLoop(recorder_->Channel(0), replaced, Seconds(0.3), 2), replaced + Seconds(0.3));
    player_.End();
    player_.End();
}

// Start without a server: false, and End after it (twice) is harmless.
class NoServerTest : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("PULSE_SERVER"); }

    void ExpectStartFails()
    {
        PulseSoundDevice device;
        LevelPlayer player(device);
        EXPECT_FALSE(player.Start());
        EXPECT_FALSE(player.RegisterClip(1, ClipSet()[0].bytes));
        EXPECT_FALSE(player.PlayLooped(1));
        player.StopAll();
        player.End();
        player.End();
    }

    const testsupport::TempDir dir_{"lautomat-noserver"};
};

TEST_F(NoServerTest, NobodyListeningOnTheSocket)
{
    ASSERT_FALSE(dir_.Path().empty());
    ::setenv("PULSE_SERVER", ("unix:" + (dir_.Path() / "nobody").string()).c_str(), 1);
    ExpectStartFails();
}

TEST_F(NoServerTest, ServerThatNeverAnswers)
{
    testsupport::PulseServer server;
    ASSERT_TRUE(server.Running()) << server.Log();
    server.Freeze();
    ::setenv("PULSE_SERVER", server.Address().c_str(), 1);
    ExpectStartFails();
    server.Thaw();
}

}  // namespace
