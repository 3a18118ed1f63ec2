/*
 * Checks a clip's format block, then its data size, and only then converts the samples into a new
 * vector. A refusal returns before that vector is allocated. Fields are assembled byte by byte as
 * little-endian, so neither alignment nor host byte order matters.
 */
#include "clip_format.h"

#include <cstring>

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// KSDATAFORMAT_SUBTYPE_PCM as it lies in the file: 00000001-0000-0010-8000-00AA00389B71.
constexpr std::uint8_t kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::uint16_t ReadU16(const std::uint8_t* p)
{
    // The bytes 0x11 0x2B give 0x2B11, which is 11025.
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t ReadU32(const std::uint8_t* p)
{
    // Widened before the shift: a top byte of 0x80 or more, shifted by 24, would not fit a signed
    // int.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::optional<std::vector<std::int16_t>> DecodeClip(std::span<const std::uint8_t> format,
                                                    std::span<const std::uint8_t> data)
{
    if (format.size() < 16)
        return std::nullopt;
    const std::uint8_t* f = format.data();
    const std::uint16_t tag = ReadU16(f);
    const std::uint16_t channels = ReadU16(f + 2);
    const std::uint32_t rate = ReadU32(f + 4);
    const std::uint16_t blockAlign = ReadU16(f + 12);
    const std::uint16_t bits = ReadU16(f + 14);

    if (tag == kFormatExtensible) {
        // cbSize at 16 must cover the 22-byte extension, and the block must hold it.
        if (format.size() < 40 || ReadU16(f + 16) < 22)
            return std::nullopt;
        const std::uint16_t validBits = ReadU16(f + 18);
        if (validBits != bits || std::memcmp(f + 24, kSubtypePcm, sizeof kSubtypePcm) != 0)
            return std::nullopt;
    } else if (tag != kFormatPcm) {
        return std::nullopt;
    }

    // Once this passes, blockAlign is 1 or 2, so the modulo and division below never divide by
    // zero.
    if (channels != 1 || rate != kStreamRate || (bits != 8 && bits != 16) || blockAlign != bits / 8)
        return std::nullopt;
    if (data.empty() || data.size() % blockAlign != 0)
        return std::nullopt;

    std::vector<std::int16_t> samples(data.size() / blockAlign);
    const std::uint8_t* d = data.data();
    if (bits == 8) {
        // Unsigned 8-bit is centred on 128: 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>((d[i] - 128) * 256);
    } else {
        // The cast keeps the bit pattern: bytes 0x00 0x80 read as 0x8000 and become -32768.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(ReadU16(d + 2 * i));
    }
    return samples;
}
