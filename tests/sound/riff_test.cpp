/*
 * Checks how WalkRiff finds the format and data bodies in a WAVE image. Small builders put images
 * together byte by byte, and Cases() pairs each image with the verdict and, when accepted, the
 * place and length of its data. One test walks that table, the other the built-in clips. Both
 * compare addresses, because the views must point into the input rather than at a copy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clip_set.h"
#include "riff.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as RIFF stores its numbers: 200 becomes C8 00 00 00.
void Put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Takes exactly four characters and no terminator, hence the trailing blank in "fmt ".
void PutTag(Bytes& b, const char* tag)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(tag[i]));
}

void PutChunk(Bytes& b, const char* tag, const Bytes& body, bool pad = true)
{
    PutTag(b, tag);
    // The size field leaves out the pad byte: a 3-byte body says 3 but takes up 8 + 3 + 1 = 12
    // bytes.
    Put32(b, static_cast<std::uint32_t>(body.size()));
    for (std::uint8_t v : body)
        b.push_back(v);
    if (pad && body.size() % 2)
        b.push_back(0);
}

Bytes PcmFormat()
{
    // PCM, mono, 11025 Hz, 22050 bytes/s, block 2, 16 bits
    return {1, 0, 1, 0, 0x11, 0x2B, 0, 0, 0x22, 0x56, 0, 0, 2, 0, 16, 0};
}

// RIFF header around `body`; riffSize overrides the honest size.
Bytes Riff(const Bytes& body, long long riffSize = -1)
{
    Bytes b;
    PutTag(b, "RIFF");
    // Counts the WAVE tag and the chunks, not the 8 bytes before them: 44 for the 52-byte plain
    // image.
    Put32(b, static_cast<std::uint32_t>(riffSize >= 0 ? riffSize : 4 + body.size()));
    PutTag(b, "WAVE");
    for (std::uint8_t v : body)
        b.push_back(v);
    return b;
}

Bytes Body(std::initializer_list<std::pair<const char*, Bytes>> chunks)
{
    Bytes b;
    for (const auto& [tag, body] : chunks)
        PutChunk(b, tag, body);
    return b;
}

const Bytes kSamples = {1, 0, 2, 0, 3, 0, 4, 0};

struct RiffCase {
    const char* name;
    Bytes image;
    bool accepted;
    // Counted from the start of the image, chunk headers included.
    std::size_t dataOffset;  // where the data body starts, when accepted
    std::size_t dataLength;
};

std::vector<RiffCase> Cases()
{
    std::vector<RiffCase> cases;
    const Bytes plain = Riff(Body({{"fmt ", PcmFormat()}, {"data", kSamples}}));
    // 12 bytes of RIFF header, 8 + 16 of format chunk and 8 of data header put the samples at 44.
    // The offsets below build on this: 20 is where the format body starts, 36 where the chunk
    // after a 16-byte format begins.
    cases.push_back({"plain", plain, true, 44, 8});

    Bytes notRiff = plain;
    std::memcpy(notRiff.data(), "RIFX", 4);
    cases.push_back({"not RIFF", notRiff, false, 0, 0});

    cases.push_back({"fmt not first, even with one later",
                     Riff(Body({{"LIST", Bytes(6, 'x')}, {"fmt ", PcmFormat()}, {"data", kSamples}})), false,
                     0, 0});

    cases.push_back({"LIST between fmt and data skipped",
                     Riff(Body({{"fmt ", PcmFormat()}, {"LIST", Bytes(10, 'x')}, {"data", kSamples}})), true,
                     36 + 18 + 8, 8});

    cases.push_back({"odd-length chunk: its pad byte stepped over",
                     Riff(Body({{"fmt ", PcmFormat()}, {"junk", Bytes(3, 'x')}, {"data", kSamples}})), true,
                     36 + 8 + 4 + 8, 8});

    Bytes fmt18 = PcmFormat();
    fmt18.push_back(0);
    fmt18.push_back(0);
    cases.push_back({"18-byte format block", Riff(Body({{"fmt ", fmt18}, {"data", kSamples}})), true, 46, 8});

    Bytes fmt17 = PcmFormat();
    fmt17.push_back(0);
    cases.push_back({"odd format block is padded", Riff(Body({{"fmt ", fmt17}, {"data", kSamples}})), true,
                     20 + 18 + 8, 8});

    // Two bytes short of the 16 that a PCM format needs.
    cases.push_back(
        {"format block too short", Riff(Body({{"fmt ", Bytes(14, 0)}, {"data", kSamples}})), false, 0, 0});

    cases.push_back(
        {"no data chunk", Riff(Body({{"fmt ", PcmFormat()}, {"LIST", Bytes(8, 'x')}})), false, 0, 0});

    // The data chunk lies beyond what the RIFF size covers: it is not read.
    const Bytes body = Body({{"fmt ", PcmFormat()}, {"LIST", Bytes(8, 'x')}, {"data", kSamples}});
    // 4 + 24 + 16 covers the tag, the format and LIST, so the RIFF chunk ends right where the data
    // header begins.
    cases.push_back({"data beyond the RIFF chunk", Riff(body, 4 + 24 + 16), false, 0, 0});

    // The RIFF size ends four bytes into the data; the input holds all eight.
    cases.push_back({"data longer than the RIFF chunk, the input holding it",
                     Riff(Body({{"fmt ", PcmFormat()}, {"data", kSamples}}), 4 + 24 + 8 + 4), false, 0, 0});

    Bytes dataTooLong = plain;
    // Byte 40 is the low byte of the data chunk's size, after the tag at 36.
    dataTooLong[40] = 200;  // data claims 200 bytes, 8 are there
    cases.push_back({"data size past the end", dataTooLong, false, 0, 0});

    // The counterpart of the cases above: an overstated RIFF size alone is no reason to refuse, as
    // long as the chunks lie within the input.
    cases.push_back({"RIFF size past the input, data whole",
                     Riff(Body({{"fmt ", PcmFormat()}, {"data", kSamples}}), 1 << 30), true, 44, 8});

    Bytes fmtTooLong = plain;
    // Bytes 16 to 19 are the format chunk's size, which now reads 0xFFFFFFFF.
    fmtTooLong[16] = 0xFF;
    fmtTooLong[17] = 0xFF;
    fmtTooLong[18] = 0xFF;
    fmtTooLong[19] = 0xFF;
    cases.push_back({"format size past the end", fmtTooLong, false, 0, 0});

    Bytes skipHuge = Riff(Body({{"fmt ", PcmFormat()}}));
    PutTag(skipHuge, "LIST");
    Put32(skipHuge, 0xFFFFFFF0u);  // a skip that would wrap 32-bit arithmetic
    // The RIFF size must grow from 28 to 36 to cover the added header, or the walk could stop
    // before it reads the length. That length, added to the body's offset 44, wraps to 28 in 32
    // bits, back inside the image.
    skipHuge[4] = static_cast<std::uint8_t>(skipHuge.size() - 8);
    cases.push_back({"chunk length that would wrap", skipHuge, false, 0, 0});

    // The last chunk header ends exactly at the RIFF chunk's end.
    cases.push_back({"empty data chunk in the last 8 bytes",
                     Riff(Body({{"fmt ", PcmFormat()}, {"LIST", Bytes(4, 'x')}, {"data", Bytes{}}})), true,
                     36 + 12 + 8, 0});

    cases.push_back({"empty input", Bytes{}, false, 0, 0});
    cases.push_back({"only RIFF tag", Bytes{'R', 'I', 'F', 'F'}, false, 0, 0});
    cases.push_back({"header cut before fmt", Bytes(plain.begin(), plain.begin() + 14), false, 0, 0});
    // 40 bytes keep the data tag but lose its size.
    cases.push_back({"cut inside the data header", Bytes(plain.begin(), plain.begin() + 40), false, 0, 0});
    return cases;
}

TEST(RiffWalk, CasesTable)
{
    for (const RiffCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Exact-size heap copy: ASan flags any read past the input.
        std::vector<std::uint8_t> exact(c.image);
        const auto view = WalkRiff(exact);
        // Fatal, since the checks below dereference the view; a wrong verdict therefore ends the
        // table at that row.
        ASSERT_EQ(view.has_value(), c.accepted);
        if (!c.accepted)
            continue;
        // The format must be the first chunk, so its body starts at 20 in each accepted image.
        EXPECT_EQ(view->format.data(), exact.data() + 20);
        EXPECT_EQ(view->data.data() - exact.data(), static_cast<std::ptrdiff_t>(c.dataOffset));
        EXPECT_EQ(view->data.size(), c.dataLength);
    }
}

TEST(RiffWalk, BuiltInClipsFindDataAtOnce)
{
    for (const LevelClip& clip : ClipSet()) {
        SCOPED_TRACE(clip.number);
        const auto view = WalkRiff(clip.bytes);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->format.size(), 16u);
        // 44 leaves no room for another chunk between the format and the data.
        EXPECT_EQ(view->data.data(), clip.bytes.data() + 44);
        EXPECT_EQ(view->data.size(), 66150u);
    }
}

}  // namespace
