// The hand-over between the UI thread and the audio thread of the Linux
// devices, on a device whose output is a block of memory: its audio thread
// polls the request word in a loop and never reads the wake-up, so the only
// thing that orders the UI thread's writes of a clip before the audio
// thread's reads (and the reads before Release frees it) is the word's own
// release and acquire. Under ThreadSanitizer a relaxed store or load there
// is a reported race; in any build the copies must be the clips' samples.
// And the UI thread's waits on a stuck audio thread are bounded.

#include <gtest/gtest.h>

#include <algorithm>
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
    std::atomic<bool> inStuckWrite{false};  // the thread is held halfway through a block

private:
    bool OpenOutput() override { return true; }
    void CloseOutput() override {}
    std::size_t QueuedFrames() override { return 0; }
    // Never reports the wake-up, so the core never reads it: the word is
    // polled.
    Waited WaitForOutput(int) override
    {
        std::this_thread::yield();
        return Waited::kOutput;
    }
    // A block in two halves; a stuck output holds the thread between them,
    // as a write that blocks holds it in the middle of a clip.
    void WriteOutput() override
    {
        if (Sounding()) {
            std::int16_t out[kBlock];
            const std::size_t at = position_, frames = SoundingFrames();
            CopyOut(out, kBlock / 2);
            Advance(kBlock / 2);
            // Read once: a stuck set between a store and the loop would
            // hold the thread with inStuckWrite still false.
            const bool hold = stuck.load();
            inStuckWrite.store(hold);
            while (hold && stuck.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            CopyOut(out + kBlock / 2, kBlock / 2);
            Advance(kBlock / 2);
            // Each clip counts up by one from its first sample, looped.
            const auto first = static_cast<std::int16_t>(out[0] - static_cast<std::int16_t>(at));
            for (std::size_t i = 0; i < kBlock; ++i)
                if (out[i] != static_cast<std::int16_t>(first + static_cast<std::int16_t>((at + i) % frames)))
                    mismatch.store(true);
            heardFirst.store(first);
            ++blocks;
        } else {
            while (stuck.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// Waits until the audio thread copies nothing but silence.
bool FallsSilent(PollingDevice& device)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device.heardFirst.load() != -1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return device.heardFirst.load() == -1;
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

// Every one of the slots can sound, the last as well as the first, and one
// clip more than there are slots is refused until a slot is given back.
TEST(HandOver, EverySlotSoundsUpToTheLastAndOneMoreIsRefused)
{
    PollingDevice device;
    ASSERT_TRUE(device.Open());
    std::vector<SoundBuffer*> clips;
    const auto firstOf = [](int slot) { return static_cast<std::int16_t>(100 * (slot + 1)); };
    for (int slot = 0; slot < ClipSlotDevice::kSlotCount; ++slot) {
        clips.push_back(device.CreateBuffer(kFormat, ClipBytes(firstOf(slot), 3 * kBlock)));
        ASSERT_NE(clips.back(), nullptr) << "clip " << slot + 1;
    }
    EXPECT_EQ(device.CreateBuffer(kFormat, ClipBytes(-1, 3 * kBlock)), nullptr) << "one clip more than slots";
    for (const int slot : {ClipSlotDevice::kSlotCount - 1, 0, ClipSlotDevice::kSlotCount - 2}) {
        ASSERT_TRUE(device.PlayLooping(clips[static_cast<std::size_t>(slot)]));
        device.EndOfEvent();
        EXPECT_TRUE(Hears(device, firstOf(slot))) << "clip " << slot + 1 << " does not sound";
    }
    device.Release(clips[3]);
    EXPECT_NE(device.CreateBuffer(kFormat, ClipBytes(-1, 3 * kBlock)), nullptr) << "a slot given back";
    EXPECT_FALSE(device.mismatch.load());
}

// A release whose wait runs out (the audio thread held by its output in
// the middle of copying the clip) keeps the clip's samples and its slot
// until the thread has let go of them: when the write returns, the thread
// goes on copying that clip, not freed memory (ASan watches too), and only
// then is the slot free again.
TEST(HandOver, AReleaseWhoseWaitRanOutKeepsTheClipUntilTheThreadLetsGo)
{
    PollingDevice device;
    ASSERT_TRUE(device.Open());
    SoundBuffer* clip = device.CreateBuffer(kFormat, ClipBytes(700, 5 * kBlock + 7));
    ASSERT_NE(clip, nullptr);
    ASSERT_TRUE(device.PlayLooping(clip));
    device.EndOfEvent();
    ASSERT_TRUE(Hears(device, 700));
    device.stuck.store(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!device.inStuckWrite.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(device.inStuckWrite.load()) << "the thread never reached the write";

    const auto before = std::chrono::steady_clock::now();
    device.Release(clip);
    EXPECT_GE(std::chrono::steady_clock::now() - before,
              std::chrono::milliseconds(ClipSlotDevice::kAudioWaitMs))
        << "the release did not wait for the thread";
    // Its slot is still taken: the others fill up, one more does not fit.
    std::vector<SoundBuffer*> others;
    for (int i = 1; i < ClipSlotDevice::kSlotCount; ++i)
        others.push_back(
            device.CreateBuffer(kFormat, ClipBytes(static_cast<std::int16_t>(-100 * i), 2 * kBlock)));
    EXPECT_EQ(std::count(others.begin(), others.end(), nullptr), 0);
    EXPECT_EQ(device.CreateBuffer(kFormat, ClipBytes(5, 2 * kBlock)), nullptr) << "the released slot reused";

    device.stuck.store(false);
    EXPECT_TRUE(FallsSilent(device)) << "the released clip still sounds";
    EXPECT_FALSE(device.mismatch.load()) << "the thread read something else than the clip";
    EXPECT_NE(device.CreateBuffer(kFormat, ClipBytes(5, 2 * kBlock)), nullptr) << "the slot never given back";
}

}  // namespace
