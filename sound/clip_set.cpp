/*
 * Slices one block of equal-sized clip images into a table built on the first ClipSet call; its
 * spans view the block and copy nothing.
 */
#include "clip_set.h"

// Defined in the source generated from assets/clip1.wav .. clip5.wav.
extern const std::uint8_t kLautomatClipImages[kClipCount * kClipImageSize];

std::span<const std::uint8_t> ClipStorage()
{
    return {kLautomatClipImages, sizeof kLautomatClipImages};
}

const std::array<LevelClip, kClipCount>& ClipSet()
{
    static const std::array<LevelClip, kClipCount> set = [] {
        constexpr int kAttenuation[kClipCount] = {0, 1, 3, 5, 10};
        std::array<LevelClip, kClipCount> clips{};
        // For i = 2, clip 3 starts at byte 2 * 66194 = 132388.
        for (int i = 0; i < kClipCount; ++i)
            clips[i] = {i + 1, kAttenuation[i], ClipStorage().subspan(i * kClipImageSize, kClipImageSize)};
        return clips;
    }();
    return set;
}
