#pragma once
// A LevelPlayer on the PulseAudio device, with a private server (the kind
// LAUTOMAT_TEST_SOUND_SERVER names), the five clips registered and the
// sink's monitor recorded. Helpers find clips in
// the recording by exact search, never by timing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "clip_set.h"
#include "level_player.h"
#include "pulse_device.h"
#include "pulse_server.h"
#include "sound_server.h"
#include "recorder.h"
#include "riff.h"

// The clip's samples, read straight from its image.
inline std::vector<std::int16_t> ClipSamples(int number)
{
    const auto view = WalkRiff(ClipSet()[number - 1].bytes);
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i + 1 < view->data.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(view->data[i] | view->data[i + 1] << 8));
    return samples;
}

class PlaybackTest : public ::testing::Test {
protected:
    explicit PlaybackTest(testsupport::SinkFormat sink = {11025, 2}) : sink_(sink) {}

    void SetUp() override
    {
        server_ = testsupport::MakeSoundServer(sink_);
        ASSERT_NE(server_, nullptr) << "no such sound server: " << std::getenv("LAUTOMAT_TEST_SOUND_SERVER");
        ASSERT_TRUE(server_->Running()) << server_->Log();
        ::setenv("PULSE_SERVER", server_->Address().c_str(), 1);
        ASSERT_TRUE(player_.Start()) << server_->Log();
        for (const LevelClip& clip : ClipSet()) {
            ASSERT_TRUE(player_.RegisterClip(clip.number, clip.bytes));
            clips_.push_back(ClipSamples(clip.number));
        }
        recorder_ = std::make_unique<testsupport::MonitorRecorder>(*server_);
        ASSERT_TRUE(recorder_->Recording());
    }

    void TearDown() override
    {
        player_.End();
        recorder_.reset();
        server_.reset();
        ::unsetenv("PULSE_SERVER");
    }

    // What the shell does for a level choice.
    void Choose(int number, bool accepted = true)
    {
        player_.StopAll();
        EXPECT_EQ(player_.PlayLooped(number), accepted);
    }

    const std::vector<std::int16_t>& Clip(int number) const { return clips_[number - 1]; }

    std::size_t Seconds(double s) const { return static_cast<std::size_t>(s * sink_.rate); }

    // Waits until the recording (channel 0) holds clip `number`'s first
    // samples at or after `from`; their index, or -1 after `timeout`.
    long WaitForClipStart(int number, std::size_t from,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        const std::span<const std::int16_t> head(Clip(number).data(), 256);
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::size_t want = from + head.size();
        while (std::chrono::steady_clock::now() < end) {
            if (!recorder_->WaitForFrames(want, std::chrono::milliseconds(100)))
                continue;
            const long found = testsupport::FindExact(recorder_->Channel(0), head, from);
            if (found >= 0)
                return found;
            want = recorder_->Frames() + Seconds(0.05);
        }
        return -1;
    }

    // Waits until `frames` frames are recorded; fails the test otherwise.
    void WaitForFrames(std::size_t frames) const
    {
        ASSERT_TRUE(recorder_->WaitForFrames(frames, std::chrono::seconds(10)))
            << "recorded only " << recorder_->Frames() << " of " << frames << " frames";
    }

    // Index of the first frame in [from, from + count) of `channel` that
    // differs from clip `number` looped from its first sample at `from`,
    // or from + count when all match.
    std::size_t MatchLoop(const std::vector<std::int16_t>& channel, std::size_t from, std::size_t count,
                          int number, std::size_t clipOffset = 0) const
    {
        const std::vector<std::int16_t>& clip = Clip(number);
        for (std::size_t i = 0; i < count; ++i) {
            if (from + i >= channel.size() || channel[from + i] != clip[(clipOffset + i) % clip.size()])
                return from + i;
        }
        return from + count;
    }

    testsupport::SinkFormat sink_;
    std::unique_ptr<testsupport::SoundServer> server_;
    std::unique_ptr<testsupport::MonitorRecorder> recorder_;
    PulseSoundDevice device_;
    LevelPlayer player_{device_};
    std::vector<std::vector<std::int16_t>> clips_;
};
