// The hand-over between the UI thread and the audio thread of the Linux
// devices, on a device whose output is a block of memory: its audio thread
// polls the request word in a loop and never reads the wake-up, so the only
// thing that orders the UI thread's writes of a clip before the audio
// thread's reads (and the reads before Release frees it) is the word's own
// release and acquire. Under ThreadSanitizer a relaxed store or load there
// is a reported race; in any build the copies must be the clips' samples.
// And the UI thread's waits on a stuck audio thread are bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "clip_slot_device.h"

namespace {

constexpr std::size_t kBlock = 64;

// A WAVEFORMATEX body: PCM, mono, 11025 Hz, 16 bits.
const std::vector<std::uint8_t> kFormat = {1, 0, 1, 0, 0x11, 0x2B, 0, 0, 0x22, 0x56, 0, 0, 2, 0, 16, 0};

std::vector<std::uint8_t> ClipBytes(std::int16_t first, std::size_t frames)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::uint16_t>(first + static_cast<std::int16_t>(i));
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return bytes;
}

class PollingDevice final : public ClipSlotDevice {
public:
    ~PollingDevice() override { Close(); }

    // Whether an audio thread given up on is still running.
    bool StillRunning() const { return Abandoned(); }

    // The first sample of the newest block the audio thread copied, or -1
    // while nothing sounds; and how many blocks it has copied.
    std::atomic<int> heardFirst{-1};
    std::atomic<long> blocks{0};
    std::atomic<bool> mismatch{false};
    std::atomic<bool> stuck{false};  // the output blocks, as a stalled write would

private:
    bool OpenOutput() override { return true; }
    void CloseOutput() override {}
    std::size_t QueuedFrames() override { return 0; }
    // Never reports the wake-up, so the core never reads it: the word is
    // polled.
    Waited WaitForOutput(int) override
    {
        while (stuck.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::yield();
        return Waited::kOutput;
    }
    void WriteOutput() override
    {
        if (Sounding()) {
            std::int16_t out[kBlock];
            const std::size_t at = position_, frames = SoundingFrames();
            CopyOut(out, kBlock);
            Advance(kBlock);
            // Each clip counts up by one from its first sample, looped.
            const auto first = static_cast<std::int16_t>(out[0] - static_cast<std::int16_t>(at));
            for (std::size_t i = 0; i < kBlock; ++i)
                if (out[i] != static_cast<std::int16_t>(first + static_cast<std::int16_t>((at + i) % frames)))
                    mismatch.store(true);
            heardFirst.store(first);
            ++blocks;
        } else {
            heardFirst.store(-1);
        }
    }
    void Sound(bool) override {}
    void GoIdle() override {}
};

// Waits until the audio thread has copied a block whose clip starts at `first`.
bool Hears(PollingDevice& device, int first)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        const long seen = device.blocks.load();
        if (device.heardFirst.load() == first && device.blocks.load() > seen)
            return true;
        std::this_thread::yield();
    }
    return false;
}

// Clips made, played and released one after another while the audio thread
// reads them: it copies each one's own samples, and Release frees each
// only after the thread has let go of it (ASan and TSan watch the frees).
TEST(HandOver, ClipsMadePlayedAndReleasedWhileTheAudioThreadPolls)
{
    PollingDevice device;
    ASSERT_TRUE(device.Open());
    for (int round = 0; round < 40; ++round) {
        const auto first = static_cast<std::int16_t>(1000 * (round % 20 + 1));
        const std::vector<std::uint8_t> data = ClipBytes(first, 4 * kBlock + round);
        SoundBuffer* a = device.CreateBuffer(kFormat, data);
        SoundBuffer* b =
            device.CreateBuffer(kFormat, ClipBytes(static_cast<std::int16_t>(-first), 3 * kBlock));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        device.Stop(a);
        device.Rewind(a);
        ASSERT_TRUE(device.PlayLooping(a));
        device.EndOfEvent();
        ASSERT_TRUE(Hears(device, first)) << "round " << round;
        // A switch, then the playing clip released under the thread.
        device.Stop(a);
        ASSERT_TRUE(device.PlayLooping(b));
        device.EndOfEvent();
        ASSERT_TRUE(Hears(device, -first)) << "round " << round;
        device.Release(b);
        device.Release(a);
    }
    EXPECT_FALSE(device.mismatch.load());
}

// An audio thread stuck in its output (a plugin's write that blocks):
// Release and Close each give up after a bounded wait, together well
// within a second, and the clips are let go once the thread comes back.
TEST(HandOver, ReleaseAndCloseDoNotHangOnAStuckAudioThread)
{
    PollingDevice device;
    ASSERT_TRUE(device.Open());
    std::vector<SoundBuffer*> clips;
    for (int i = 0; i < 5; ++i)
        clips.push_back(
            device.CreateBuffer(kFormat, ClipBytes(static_cast<std::int16_t>(100 * (i + 1)), 256)));
    ASSERT_TRUE(device.PlayLooping(clips[2]));
    ASSERT_TRUE(Hears(device, 300));
    device.stuck.store(true);

    const auto before = std::chrono::steady_clock::now();
    for (SoundBuffer* clip : clips)
        device.Release(clip);
    device.Close();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_GE(took, std::chrono::milliseconds(ClipSlotDevice::kAudioWaitMs));

    // Unstuck, the thread sees it is to end and ends; the device outlives it.
    EXPECT_TRUE(device.StillRunning());
    device.stuck.store(false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device.StillRunning() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(device.StillRunning());
}

}  // namespace
