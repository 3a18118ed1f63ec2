// The ALSA device on outputs that do not behave like a card (the stand-in
// card's modes, alsa_output.h): a plugin whose poll is always ready, one
// whose descriptor stays readable while it has no room, one that takes
// only half its buffer before it is started, a card lost or frozen under
// the program, and a write that blocks. (PipeWire's own plugin, and
// PipeWire restarted under it, are outputs of the playback suite.)

#include <chrono>
#include <cstdio>
#include <thread>

#include "alsa_device.h"
#include "output_fixture.h"

namespace {

using namespace testsupport;

constexpr SoundOutput kAlsaReady{"AlsaReady", nullptr, CardMode::kAlwaysReady};
constexpr SoundOutput kAlsaHalfFill{"AlsaHalfFill", nullptr, CardMode::kHalfFill};
constexpr SoundOutput kAlsaReadable{"AlsaReadable", nullptr, CardMode::kReadable};

class CardLoadTest : public OutputTest {};

// Silent (nothing chosen, then after "Wiedergabe Aus") and looping, the
// audio thread takes under 1 % of a core, also where poll always claims
// room; and the clip still loops whole.
TEST_P(CardLoadTest, AudioThreadUnderOnePercentOfACoreSilentOrLooping)
{
    EXPECT_LT(AudioThreadShare(std::chrono::milliseconds(1500)), kMaxAudioShare) << "silent after the start";
    Choose(2);
    const long start = WaitForClipStart(2, 0);
    ASSERT_GE(start, 0);
    const double looping = AudioThreadShare(std::chrono::milliseconds(2000));
    std::printf("audio thread while looping: %.3f %% of a core\n", 100 * looping);
    EXPECT_LT(looping, kMaxAudioShare) << "looping";
    WaitForFrames(start + Clip(2).size() + Seconds(0.3));
    const std::size_t span = Clip(2).size() + Seconds(0.3);
    EXPECT_EQ(MatchLoop(Heard().Channel(0), start, span, 2), start + span);
    player_->StopAll();
    player_->EndOfEvent();
    EXPECT_LT(AudioThreadShare(std::chrono::milliseconds(1500)), kMaxAudioShare) << "silent after a stop";
}

// Beside the playback suite's outputs (the card, PipeWire's plugin): a
// plugin that is always ready, one whose descriptor stays readable while it
// says there is no room (as PipeWire 0.3's plugin), and one that never fills
// to its start threshold (started by hand, or never heard). (On the card
// that refuses writes the thread takes about 1 % itself: a refused write is
// tried again after a quarter period, which costs the card's own work once
// more.)
const SoundOutput kLoadOutputs[] = {kAlsaReady, kAlsaReadable, kAlsaHalfFill};
INSTANTIATE_TEST_SUITE_P(Outputs, CardLoadTest, ::testing::ValuesIn(kLoadOutputs), OutputName);

enum class When { kPlaying, kIdle, kBeforeAnyChoice };

class CardLossTest : public OutputTest {
protected:
    // The card is lost (or frozen: it takes nothing and says nothing)
    // while a clip plays, while nothing does, or before anything was
    // chosen: the next choice opens it anew and plays from the clip's first
    // sample, looped.
    void LoseThenChoose(When when, bool freeze = false)
    {
        if (when != When::kBeforeAnyChoice) {
            Choose(1);
            ASSERT_GE(WaitForClipStart(1, 0), 0);
        }
        if (when == When::kIdle) {
            player_->StopAll();
            player_->EndOfEvent();
        }
        if (freeze) {
            card_->Freeze();
            // Given up once it has taken nothing for that long.
            std::this_thread::sleep_for(std::chrono::milliseconds(AlsaSoundDevice::kLostAfterMs + 500));
        } else {
            card_->Lose();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // noticed, where it can be
        }
        const std::size_t before = Heard().Frames();
        Choose(3);
        player_->EndOfEvent();
        const long start = WaitForClipStart(3, before);
        ASSERT_GE(start, 0) << "the choice after the loss is not heard";
        WaitForFrames(start + Seconds(0.5));
        EXPECT_EQ(MatchLoop(Heard().Channel(0), start, Seconds(0.5), 3), start + Seconds(0.5));
    }
};

TEST_P(CardLossTest, NextChoiceAfterACardLostWhilePlayingPlays)
{
    LoseThenChoose(When::kPlaying);
}

TEST_P(CardLossTest, NextChoiceAfterACardLostWhileIdlePlays)
{
    LoseThenChoose(When::kIdle);
}

TEST_P(CardLossTest, FirstChoiceAfterACardLostBeforeItPlays)
{
    LoseThenChoose(When::kBeforeAnyChoice);
}

TEST_P(CardLossTest, NextChoiceAfterACardFrozeWhilePlayingPlays)
{
    LoseThenChoose(When::kPlaying, true);
}

// A write that blocks for good holds the audio thread: the end of the
// player (five releases and the close) still returns within a second; once
// the write comes back the thread ends without touching what was given up.
TEST_P(CardLossTest, EndWithAStalledCardReturnsWithinASecond)
{
    Choose(4);
    ASSERT_GE(WaitForClipStart(4, 0), 0);
    card_->Stall(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the next write blocks
    const auto before = std::chrono::steady_clock::now();
    player_->End();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    card_->Stall(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it comes back and ends
}

INSTANTIATE_TEST_SUITE_P(Outputs, CardLossTest, ::testing::Values(kAlsaCard), OutputName);

}  // namespace
