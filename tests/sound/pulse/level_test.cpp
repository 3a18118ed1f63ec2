// The level steps as they arrive at the server: each clip's RMS over one
// whole loop period, relative to clip 1's, at a sink running at the clips'
// rate and at one that resamples to 48 kHz.

#include <algorithm>
#include <cmath>

#include "playback_fixture.h"

namespace {

using testsupport::Decibels;
using testsupport::Rms;

class LevelTest : public PlaybackTest, public ::testing::WithParamInterface<unsigned> {
protected:
    LevelTest() : PlaybackTest({GetParam(), 2}) {}

    // RMS of both channels over exactly one loop period of clip `number`,
    // started from silence. Over a whole period the RMS does not depend on
    // where the window starts, so only the onset is searched for.
    std::pair<double, double> LoopRms(int number)
    {
        player_.StopAll();
        // Wait for a stretch of silence at the end of the recording.
        const std::size_t quiet = Seconds(0.2);
        std::size_t mark = 0;
        for (;;) {
            const std::size_t have = recorder_->Frames();
            if (!recorder_->WaitForFrames(have + Seconds(0.05), std::chrono::seconds(5)))
                return {0, 0};
            const std::vector<std::int16_t> left = recorder_->Channel(0);
            if (left.size() >= quiet && std::all_of(left.end() - static_cast<long>(quiet), left.end(),
                                                    [](std::int16_t s) { return s == 0; })) {
                mark = left.size();
                break;
            }
        }
        EXPECT_TRUE(player_.PlayLooped(number));

        // The first sound after the silence; the resampler's run-in is
        // skipped before the window starts.
        const std::size_t period = Clip(number).size() * sink_.rate / 11025;
        const std::size_t runIn = Seconds(0.05);
        long onset = -1;
        while (onset < 0) {
            if (!recorder_->WaitForFrames(recorder_->Frames() + Seconds(0.05), std::chrono::seconds(5)))
                return {0, 0};
            const std::vector<std::int16_t> left = recorder_->Channel(0);
            const auto it = std::find_if(left.begin() + static_cast<long>(mark), left.end(),
                                         [](std::int16_t s) { return s != 0; });
            if (it != left.end())
                onset = it - left.begin();
        }
        const std::size_t from = onset + runIn;
        if (!recorder_->WaitForFrames(from + period, std::chrono::seconds(10)))
            return {0, 0};
        const std::vector<std::int16_t> left = recorder_->Channel(0);
        const std::vector<std::int16_t> right = recorder_->Channel(1);
        return {Rms(std::span(left).subspan(from, period)), Rms(std::span(right).subspan(from, period))};
    }
};

TEST_P(LevelTest, EachClipStepsByItsAttenuationAndClipOnePlaysAtItsOwnLevel)
{
    ASSERT_EQ(Clip(1).size() * sink_.rate % 11025, 0u) << "the period must be a whole number of frames";
    const auto [left1, right1] = LoopRms(1);
    ASSERT_GT(left1, 0);
    // No gain of our own: clip 1 arrives at the level it holds. (Resampling
    // at the server trims the top of the band, which the ratios below do
    // not mind but an absolute figure does.)
    if (sink_.rate == 11025) {
        EXPECT_NEAR(Decibels(left1, Rms(Clip(1))), 0.0, 0.01);
        EXPECT_NEAR(Decibels(right1, Rms(Clip(1))), 0.0, 0.01);
    }

    // The steps a listener must hear, written out rather than read from the clip table.
    const std::pair<int, double> steps[] = {{2, -1.0}, {3, -3.0}, {4, -5.0}, {5, -10.0}};
    for (const auto& [number, step] : steps) {
        const auto [left, right] = LoopRms(number);
        EXPECT_NEAR(Decibels(left, left1), step, 0.01) << "clip " << number << " left";
        EXPECT_NEAR(Decibels(right, right1), step, 0.01) << "clip " << number << " right";
    }
}

INSTANTIATE_TEST_SUITE_P(SinkRates, LevelTest, ::testing::Values(11025u, 48000u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return std::to_string(info.param) + "Hz";
                         });

}  // namespace
