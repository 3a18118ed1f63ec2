#pragma once
// The RIFF/WAVE walk of LevelPlayer::RegisterClip: pure byte inspection, no
// device. Never reads past the RIFF chunk or the input, whatever the size
// fields claim.

#include <cstdint>
#include <optional>
#include <span>

struct ClipView {
    std::span<const std::uint8_t> format;  // body of the "fmt " chunk (at byte 20)
    std::span<const std::uint8_t> data;  // body of the first "data" chunk
};

// Null when the bytes break the rules: no "RIFF" at 0, "fmt " not the first
// chunk, a format block shorter than 16 bytes or running past the RIFF chunk,
// or no "data" chunk whose body lies wholly inside the RIFF chunk.
std::optional<ClipView> WalkRiff(std::span<const std::uint8_t> bytes);
