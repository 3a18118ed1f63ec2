#pragma once
// Turns a clip's format block and sample bytes into the one sample format the
// output stream carries (signed 16-bit mono at kStreamRate). Runs once per
// clip, from SoundDevice::CreateBuffer, so nothing is converted at play time.
// No platform headers: the tests call it directly.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

constexpr std::uint32_t kStreamRate = 11025;

// Null for anything the stream cannot carry unchanged: a tag other than PCM
// (or EXTENSIBLE with the PCM subformat), another rate or channel count,
// sample sizes other than 8 or 16 bits, a block align that does not match,
// no frames at all, or data that is not a whole number of frames. Never reads
// past either span. 8-bit samples become (x - 128) << 8, which keeps every
// step between samples, so a seamless loop stays seamless.
std::optional<std::vector<std::int16_t>> DecodeClip(std::span<const std::uint8_t> format,
                                                    std::span<const std::uint8_t> data);
