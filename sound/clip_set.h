#pragma once
// The five built-in level clips: complete RIFF/WAVE images stored one after
// another in the program (clip 1 on a 16-byte boundary), constant for the
// life of the process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t kClipImageSize = 66194;
constexpr int kClipCount = 5;

struct LevelClip {
    int number;  // 1 to 5
    int attenuationDb;  // 0, 1, 3, 5, 10
    std::span<const std::uint8_t> bytes;  // kClipImageSize bytes
};

// All five, in order of clip number.
const std::array<LevelClip, kClipCount>& ClipSet();

// The whole stored block (5 * kClipImageSize bytes).
std::span<const std::uint8_t> ClipStorage();
