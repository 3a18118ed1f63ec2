/*
 * Checks the clips built into the program byte by byte: first how they lie in the shared storage,
 * then what their WAVE headers say. The expected numbers are written out, and the small readers
 * below take them from the raw bytes. Finally WalkRiff() has to find the same format and data
 * blocks in each clip.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "clip_set.h"
#include "riff.h"

namespace {

std::uint32_t U32At(std::span<const std::uint8_t> b, std::size_t at)
{
    // Lowest byte first in the file, so reading starts at the last: 8A 02 01 00 becomes
    // 0x0001028A, 66186.
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | b[at + i];
    return v;
}

std::uint16_t U16At(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::string TagAt(std::span<const std::uint8_t> b, std::size_t at)
{
    // The length is given because a tag has no closing zero.
    return {reinterpret_cast<const char*>(b.data() + at), 4};
}

TEST(ClipImages, StoredBackToBackFromA16ByteBoundary)
{
    const auto storage = ClipStorage();
    // Five clips of 66194 bytes, with no gap between them.
    ASSERT_EQ(storage.size(), 330970u);
    const auto base = reinterpret_cast<std::uintptr_t>(storage.data());
    EXPECT_EQ(base % 16, 0u);

    constexpr int kAttenuation[] = {0, 1, 3, 5, 10};
    for (const LevelClip& clip : ClipSet()) {
        SCOPED_TRACE(clip.number);
        // Clip numbers count from 1, the offsets from 0.
        const int i = clip.number - 1;
        EXPECT_EQ(clip.attenuationDb, kAttenuation[i]);
        EXPECT_EQ(clip.bytes.size(), 66194u);
        EXPECT_EQ(clip.bytes.data(), storage.data() + i * 66194);
        // Clips 2 and 4 start 2 bytes off a 4-byte boundary, the others on one.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(clip.bytes.data()) % 4, i % 2 == 1 ? 2u : 0u);
    }
}

TEST(ClipImages, SameHeaderAndChunkWalkEndingAtTheLastByte)
{
    const auto first = ClipSet()[0].bytes;
    EXPECT_EQ(TagAt(first, 0), "RIFF");
    // The RIFF size leaves out its own 8 bytes: 66194 - 8.
    EXPECT_EQ(U32At(first, 4), 66186u);
    EXPECT_EQ(TagAt(first, 8), "WAVE");
    EXPECT_EQ(TagAt(first, 12), "fmt ");
    EXPECT_EQ(U32At(first, 16), 16u);
    EXPECT_EQ(U16At(first, 20), 1u);  // PCM
    EXPECT_EQ(U16At(first, 22), 1u);  // mono
    EXPECT_EQ(U32At(first, 24), 11025u);
    // Bytes per second: 11025 samples of 2 bytes.
    EXPECT_EQ(U32At(first, 28), 22050u);
    EXPECT_EQ(U16At(first, 32), 2u);
    EXPECT_EQ(U16At(first, 34), 16u);
    EXPECT_EQ(TagAt(first, 36), "data");
    // Three seconds of sound: 3 * 22050.
    EXPECT_EQ(U32At(first, 40), 66150u);

    for (const LevelClip& clip : ClipSet()) {
        SCOPED_TRACE(clip.number);
        EXPECT_EQ(std::memcmp(clip.bytes.data(), first.data(), 44), 0);

        // The walk reads the size fields byte by byte, so the clips at odd
        // 2-byte offsets come out exactly like the aligned ones.
        const auto view = WalkRiff(clip.bytes);
        ASSERT_TRUE(view);
        // 12 bytes of RIFF header and 8 of chunk header come first.
        EXPECT_EQ(view->format.data(), clip.bytes.data() + 20);
        EXPECT_EQ(view->format.size(), 16u);
        EXPECT_EQ(std::memcmp(view->format.data(), first.data() + 20, 16), 0);
        EXPECT_EQ(view->data.data(), clip.bytes.data() + 44);
        // 44 + 66150 = 66194, so nothing follows the samples.
        EXPECT_EQ(view->data.data() + view->data.size(), clip.bytes.data() + 66194);
    }
}

}  // namespace
