// The one-time conversion of a clip's samples into the stream's format.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "clip_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, as the format block stores its fields: 0x1234 becomes 34 12. It
// overwrites in place and never grows the vector, so at + 1 must already be a valid index.
void Put16(Bytes& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The low half goes first, so the four bytes are little-endian as a whole: 11025 (0x2B11) becomes
// 11 2B 00 00.
void Put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    Put16(b, at, static_cast<std::uint16_t>(v));
    Put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// A format block of exactly `size` bytes, so a read past it is caught by
// the sanitizer build.
Bytes Format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
             std::uint16_t blockAlign, std::size_t size = 16)
{
    // The size must be at least 16, as the last field ends at byte 15. Anything beyond stays zero,
    // which gives the 18-byte block a cbSize of 0.
    Bytes f(size, 0);
    Put16(f, 0, tag);
    Put16(f, 2, channels);
    Put32(f, 4, rate);
    // Derived from the block align passed in, so a case with an odd block align still has a
    // matching byte rate: 11025 * 4 = 44100.
    Put32(f, 8, rate * blockAlign);
    Put16(f, 12, blockAlign);
    Put16(f, 14, bits);
    return f;
}

constexpr std::uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The size decides how much of the extension is written: 16 gives none, 18 to 39 only cbSize, 40
// or more all of it. The tag says EXTENSIBLE in each case, so a short block claims an extension it
// lacks.
Bytes Extensible(std::uint16_t bits, std::uint16_t validBits, std::uint8_t firstGuidByte = 0x01,
                 std::uint16_t cbSize = 22, std::size_t size = 40)
{
    Bytes f = Format(0xFFFE, 1, 11025, bits, static_cast<std::uint16_t>(bits / 8), size);
    if (size >= 18)
        Put16(f, 16, cbSize);
    if (size >= 40) {
        Put16(f, 18, validBits);
        Put32(f, 20, 0x4);  // front centre
        std::copy(std::begin(kPcmGuid), std::end(kPcmGuid), f.begin() + 24);
        // Replaces only the first byte of the GUID, so 0x03 yields a subformat that differs from
        // PCM in that byte alone.
        f[24] = firstGuidByte;
    }
    return f;
}

// Five little-endian samples that include both ends of the range: FF 7F is 32767 and 00 80 is
// -32768.
const Bytes kSixteenBitData = {0x00, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF, 0x34, 0x12};
const std::vector<std::int16_t> kSixteenBitSamples = {0, 32767, -32768, -1, 0x1234};

TEST(DecodeClip, TakesMono11025SixteenBitAsItIs)
{
    struct Case {
        const char* name;
        Bytes format;
    };
    const Case cases[] = {
        {"PCM, 16-byte block", Format(1, 1, 11025, 16, 2)},
        {"PCM, 18-byte block with cbSize", Format(1, 1, 11025, 16, 2, 18)},
        {"EXTENSIBLE with the PCM subformat", Extensible(16, 16)},
    };
    for (const Case& c : cases) {
        const auto samples = DecodeClip(c.format, kSixteenBitData);
        ASSERT_TRUE(samples) << c.name;
        EXPECT_EQ(*samples, kSixteenBitSamples) << c.name;
    }
}

TEST(DecodeClip, ConvertsEightBitUnsignedExactly)
{
    const Bytes data = {0, 1, 127, 128, 129, 255};
    // Each byte becomes (value - 128) * 256: 128 is silence, 0 gives -32768, and 255 gives 127 *
    // 256 = 32512, not stretched to 32767.
    const std::vector<std::int16_t> expected = {-32768, -32512, -256, 0, 256, 32512};
    for (const Bytes& format : {Format(1, 1, 11025, 8, 1), Extensible(8, 8)}) {
        const auto samples = DecodeClip(format, data);
        ASSERT_TRUE(samples);
        EXPECT_EQ(*samples, expected);
    }
}

TEST(DecodeClip, RejectsWhatTheStreamCannotCarryUnchanged)
{
    struct Case {
        const char* name;
        Bytes format;
        Bytes data;
    };
    // Where the frame size is changed, the data is mostly whole frames of that size (8 bytes are
    // two stereo frames, 9 are three 24-bit ones), so a leftover byte is not what gets the clip
    // refused. The "half a frame" case is the opposite: 9 bytes are four frames and one byte over.
    const Case cases[] = {
        {"IEEE float", Format(3, 1, 11025, 32, 4), Bytes(8, 0)},
        {"MS ADPCM", Format(2, 1, 11025, 4, 256), Bytes(512, 0)},
        {"unknown tag", Format(0x55, 1, 11025, 16, 2), kSixteenBitData},
        {"tag 0", Format(0, 1, 11025, 16, 2), kSixteenBitData},
        {"22050 Hz", Format(1, 1, 22050, 16, 2), kSixteenBitData},
        {"44100 Hz", Format(1, 1, 44100, 16, 2), kSixteenBitData},
        {"stereo", Format(1, 2, 11025, 16, 4), Bytes(8, 0)},
        {"no channels", Format(1, 0, 11025, 16, 0), kSixteenBitData},
        {"24-bit", Format(1, 1, 11025, 24, 3), Bytes(9, 0)},
        {"block align 4 for 16-bit mono", Format(1, 1, 11025, 16, 4), Bytes(8, 0)},
        {"block align 1 for 16-bit mono", Format(1, 1, 11025, 16, 1), kSixteenBitData},
        {"no frames", Format(1, 1, 11025, 16, 2), Bytes{}},
        {"half a frame at the end", Format(1, 1, 11025, 16, 2), Bytes(9, 0)},
        {"format block under 16 bytes", Bytes(14, 0), kSixteenBitData},
        {"EXTENSIBLE float subformat", Extensible(16, 16, 0x03), kSixteenBitData},
        {"EXTENSIBLE with fewer valid bits", Extensible(16, 12), kSixteenBitData},
        {"EXTENSIBLE, cbSize too small", Extensible(16, 16, 0x01, 10), kSixteenBitData},
        {"EXTENSIBLE, block cut after cbSize", Extensible(16, 16, 0x01, 22, 18), kSixteenBitData},
        {"EXTENSIBLE, 16-byte block", Extensible(16, 16, 0x01, 22, 16), kSixteenBitData},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(DecodeClip(c.format, c.data)) << c.name;
}

// An EXTENSIBLE block cut short within memory that goes on with a sound
// extension: only the block's own bytes count, so every cut is refused,
// also where nothing would catch a read past it.
TEST(DecodeClip, RejectsAnExtensibleBlockShorterThanItsExtension)
{
    const Bytes whole = Extensible(16, 16);
    // The whole block has to pass first, so that the refusals below can only come from its length.
    ASSERT_TRUE(DecodeClip(whole, kSixteenBitData));
    // 18 ends right after cbSize, 24 right before the GUID, and 39 is one byte short of the full
    // block.
    for (const std::size_t size : {18u, 24u, 39u}) {
        const std::span<const std::uint8_t> cut(whole.data(), size);
        EXPECT_FALSE(DecodeClip(cut, kSixteenBitData)) << size << "-byte block";
    }
}

}  // namespace
