// The level steps as each output plays them: each clip's RMS over one whole
// loop period, relative to clip 1's, on every channel; on the servers also
// at a sink that resamples to 48 kHz.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "output_fixture.h"

namespace {

using namespace testsupport;

class LevelTest : public OutputTest {
protected:
    // RMS of each channel over exactly one loop period of clip `number`,
    // started from silence. Over a whole period the RMS does not depend on
    // where the window starts, so only the onset is searched for.
    std::vector<double> LoopRms(int number)
    {
        player_->StopAll();
        // Wait for a stretch of silence at the end of the recording.
        const std::size_t quiet = Seconds(0.2);
        std::size_t mark = 0;
        for (;;) {
            const std::size_t have = Heard().Frames();
            if (!Heard().WaitForFrames(have + Seconds(0.05), std::chrono::seconds(5)))
                return {};
            const std::vector<std::int16_t> left = Heard().Channel(0);
            if (left.size() >= quiet && std::all_of(left.end() - static_cast<long>(quiet), left.end(),
                                                    [](std::int16_t s) { return s == 0; })) {
                mark = left.size();
                break;
            }
        }
        EXPECT_TRUE(player_->PlayLooped(number));

        // The first sound after the silence; the resampler's run-in is
        // skipped before the window starts.
        const std::size_t period = Clip(number).size() * Rate() / 11025;
        const std::size_t runIn = Seconds(0.05);
        long onset = -1;
        while (onset < 0) {
            if (!Heard().WaitForFrames(Heard().Frames() + Seconds(0.05), std::chrono::seconds(5)))
                return {};
            const std::vector<std::int16_t> left = Heard().Channel(0);
            const auto it = std::find_if(left.begin() + static_cast<long>(mark), left.end(),
                                         [](std::int16_t s) { return s != 0; });
            if (it != left.end())
                onset = it - left.begin();
        }
        // A gap in the loop (a run of zeros that the clips never hold) that
        // is the program's comes back in every period: at the seam, or
        // from how it feeds the output. One of the server's own dropouts
        // comes once, at random: where the server may drop, a period with
        // a gap is set aside and the next one measured.
        const int tries = DropsCycles() ? 4 : 1;
        for (int k = 0; k < tries; ++k) {
            const std::size_t from = onset + runIn + k * period;
            if (!Heard().WaitForFrames(from + period, std::chrono::seconds(10)))
                return {};
            std::vector<double> rms;
            long gap = -1;
            for (unsigned channel = 0; channel < Heard().Channels(); ++channel) {
                const std::vector<std::int16_t> samples = Heard().Channel(channel);
                const std::span<const std::int16_t> loop = std::span(samples).subspan(from, period);
                if (gap < 0)
                    gap = FindGap(loop);
                rms.push_back(Rms(loop));
            }
            if (gap < 0)
                return rms;
            std::printf("clip %d: a gap %ld frames into period %d; ", number, gap, k + 1);
            std::printf(DropsCycles() ? "the server's dropout, once?\n" : "\n");
        }
        ADD_FAILURE() << "clip " << number << " has a gap in every period measured (" << tries << ")";
        return {};
    }

    bool DropsCycles() const { return server_ != nullptr && server_->DropsCyclesUnderLoad(); }

    // Where `samples` hold a run of zeros of 32 frames or more, or -1: the
    // clips, pink noise, never do, at their rate or resampled.
    static long FindGap(std::span<const std::int16_t> samples)
    {
        const std::int16_t zeros[32] = {};
        return FindExact(samples, zeros);
    }
};

TEST_P(LevelTest, EachClipStepsByItsAttenuationAndClipOnePlaysAtItsOwnLevel)
{
    ASSERT_EQ(Clip(1).size() * Rate() % 11025, 0u) << "the period must be a whole number of frames";
    const std::vector<double> one = LoopRms(1);
    ASSERT_EQ(one.size(), Heard().Channels());
    // No gain of our own: clip 1 arrives at the level it holds. (Resampling
    // at the server trims the top of the band, which the ratios below do
    // not mind but an absolute figure does.)
    if (Rate() == 11025) {
        for (const double level : one)
            EXPECT_NEAR(Decibels(level, Rms(Clip(1))), 0.0, 0.01);
    }

    // The steps a listener must hear, written out rather than read from the clip table.
    const std::pair<int, double> steps[] = {{2, -1.0}, {3, -3.0}, {4, -5.0}, {5, -10.0}};
    for (const auto& [number, step] : steps) {
        const std::vector<double> levels = LoopRms(number);
        ASSERT_EQ(levels.size(), one.size()) << "clip " << number;
        for (std::size_t channel = 0; channel < levels.size(); ++channel)
            EXPECT_NEAR(Decibels(levels[channel], one[channel]), step, 0.01)
                << "clip " << number << ", channel " << channel;
    }
}

constexpr SoundOutput kPulseAudio48kHz{"PulseAudio48kHz", "pulseaudio", CardMode::kClock, 48000};
constexpr SoundOutput kPipeWire48kHz{"PipeWire48kHz", "pipewire", CardMode::kClock, 48000};
// ALSA through PipeWire's plugin into the graph desktops run: 48 kHz, 1024 frames.
constexpr SoundOutput kPipeWireAlsa48kHz{
    "PipeWireAlsa48kHz", "pipewire", CardMode::kClock, 48000, 1024, true};
const SoundOutput kOutputs[] = {kPulseAudio,  kPulseAudio48kHz, kPipeWire,     kPipeWire48kHz,
                                kPipeWire256, kAlsaCard,        kPipeWireAlsa, kPipeWireAlsa48kHz};
INSTANTIATE_TEST_SUITE_P(Outputs, LevelTest, ::testing::ValuesIn(kOutputs), OutputName);

}  // namespace
