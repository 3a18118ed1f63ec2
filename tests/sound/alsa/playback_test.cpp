// What the ALSA device plays when LevelPlayer drives it on a machine with
// neither a sound card nor a sound server: ALSA's default is the tests'
// stand-in card, which plays by the clock and keeps what it played
// (alsa_output.h), so every
// frame that is played can be compared with the clips bit for bit.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "alsa_device.h"
#include "alsa_output.h"
#include "clip_set.h"
#include "level_player.h"
#include "recorder.h"
#include "stream_check.h"

namespace {

using testsupport::AlsaFileOutput;
using testsupport::ClipTable;
using testsupport::Segment;
using testsupport::StreamVerdict;

constexpr std::size_t kRate = AlsaFileOutput::kRate;
constexpr std::size_t kLoopFrames = 3 * kRate;

class AlsaPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        output_ = std::make_unique<AlsaFileOutput>();
        ASSERT_TRUE(output_->Ready());
        ::setenv("ALSA_CONFIG_PATH", output_->ConfigPath().c_str(), 1);
        ASSERT_TRUE(player_.Start());
        for (const LevelClip& clip : ClipSet())
            ASSERT_TRUE(player_.RegisterClip(clip.number, clip.bytes));
    }

    void TearDown() override
    {
        player_.End();
        output_.reset();
        ::unsetenv("ALSA_CONFIG_PATH");
    }

    // What the shell does for a level choice.
    void Choose(int number)
    {
        player_.StopAll();
        EXPECT_TRUE(player_.PlayLooped(number));
    }

    // Waits until the recording holds clip `number`'s first samples at or
    // after `from`; their index, or -1 after 5 s.
    long WaitForClipStart(int number, std::size_t from) const
    {
        const std::span<const std::int16_t> head(clips_[number].data(), 256);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            const long found = testsupport::FindExact(output_->Samples(), head, from);
            if (found >= 0)
                return found;
            output_->WaitForFrames(output_->Frames() + kRate / 20, std::chrono::milliseconds(200));
        }
        return -1;
    }

    void WaitForFrames(std::size_t frames) const
    {
        ASSERT_TRUE(output_->WaitForFrames(frames, std::chrono::seconds(10)))
            << "recorded only " << output_->Frames() << " of " << frames << " frames";
    }

    // After a StopAll: half a second of silence, then the end. The device
    // stops the card while nothing sounds; the card's silence shows in the
    // recording once it is closed.
    StreamVerdict SilenceThenVerdict()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const std::size_t before = output_->Frames();
        player_.End();
        output_->WaitForFrames(before + kRate / 2, std::chrono::seconds(5));
        return testsupport::ReadSegments(output_->Samples(), clips_);
    }

    static std::vector<int> ClipsOf(const StreamVerdict& verdict)
    {
        std::vector<int> clips;
        for (const Segment& s : verdict.segments)
            clips.push_back(s.clip);
        return clips;
    }

    std::unique_ptr<AlsaFileOutput> output_;
    AlsaSoundDevice device_;
    LevelPlayer player_{device_};
    const ClipTable clips_ = testsupport::BuiltInClips();
};

// Every level in turn, each held across its loop seam: nothing but silence,
// then each clip whole from its first sample right up to the next one's
// first sample, then silence again. The levels as measured in what was
// played step exactly as the clips do.
TEST_F(AlsaPlaybackTest, EachLevelLoopsBitExactAndHandsOverToTheNextAtItsFirstSample)
{
    std::size_t from = 0;
    for (int number = 1; number <= 5; ++number) {
        Choose(number);
        const long start = WaitForClipStart(number, from);
        ASSERT_GE(start, 0) << "clip " << number << " does not start";
        WaitForFrames(start + kLoopFrames + kRate / 4);  // past its seam
        from = start + 1;
    }
    player_.StopAll();
    const StreamVerdict verdict = SilenceThenVerdict();
    const std::vector<std::int16_t> heard = output_->Samples();

    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    ASSERT_EQ(ClipsOf(verdict), (std::vector<int>{0, 1, 2, 3, 4, 5, 0}));
    const double expectedDb[] = {0, 0, -1, -3, -5, -10};
    const std::span<const std::int16_t> all(heard);
    const double reference = testsupport::Rms(all.subspan(verdict.segments[1].start, kLoopFrames));
    for (int number = 1; number <= 5; ++number) {
        const Segment& s = verdict.segments[number];
        EXPECT_GT(s.length, kLoopFrames) << "clip " << number << " never reached its seam";
        const double level =
            testsupport::Decibels(testsupport::Rms(all.subspan(s.start, kLoopFrames)), reference);
        EXPECT_NEAR(level, expectedDb[number], 0.01) << "clip " << number;
    }
}

// Quick choices, each with a pause between the stop and the play (a UI
// thread that takes its time), and the same level twice: every choice is
// heard from its first sample, straight after the one before, with no gap.
// The card wakes the audio thread every period, so it often takes the stop
// before the play arrives: only the stop's grace keeps silence out then.
TEST_F(AlsaPlaybackTest, QuickSwitchesAndRepeatsNeitherGapNorMix)
{
    const int order[] = {1, 2, 5, 3, 4, 1, 5, 2, 2};
    std::size_t from = 0;
    for (const int number : order) {
        player_.StopAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
        ASSERT_TRUE(player_.PlayLooped(number));
        const long start = WaitForClipStart(number, from);
        ASSERT_GE(start, 0) << "clip " << number << " does not start";
        WaitForFrames(start + kRate / 5);
        from = start + 1;
    }
    player_.StopAll();
    player_.StopAll();  // again, with nothing playing
    const StreamVerdict verdict = SilenceThenVerdict();

    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    EXPECT_EQ(ClipsOf(verdict), (std::vector<int>{0, 1, 2, 5, 3, 4, 1, 5, 2, 2, 0}));
}

// A playing number registered anew falls silent (the device gives its
// buffer back at once), and the new clip plays under the number; a
// registration the device refuses leaves the playing clip untouched.
TEST_F(AlsaPlaybackTest, RegisteringAPlayingNumberAnewSilencesItAFailedOneDoesNot)
{
    Choose(2);
    const long start = WaitForClipStart(2, 0);
    ASSERT_GE(start, 0);
    WaitForFrames(start + kRate / 2);
    ASSERT_TRUE(player_.RegisterClip(2, ClipSet()[3].bytes));  // clip 4's image under number 2
    const std::size_t afterRegister = output_->Frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // silent: the card stopped

    EXPECT_TRUE(player_.PlayLooped(2));
    const long replaced = WaitForClipStart(4, afterRegister);
    ASSERT_GE(replaced, 0) << "number 2 does not play the new clip";
    WaitForFrames(replaced + kRate / 2);
    // A RIFF image at a rate the stream does not carry: refused.
    std::vector<std::uint8_t> image(ClipSet()[0].bytes.begin(), ClipSet()[0].bytes.end());
    image[24] = 0x22, image[25] = 0x56;  // 22050 Hz
    EXPECT_FALSE(player_.RegisterClip(2, image));
    WaitForFrames(replaced + kRate);
    player_.StopAll();
    const StreamVerdict verdict = SilenceThenVerdict();

    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    ASSERT_EQ(ClipsOf(verdict), (std::vector<int>{0, 2, 0, 4, 0}));
    EXPECT_GE(verdict.segments[3].length, kRate) << "clip 4 cut short by the refused registration";
}

}  // namespace
