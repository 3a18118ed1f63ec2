// Writes the program's 32 x 32 icon as an indexed PNG for the desktop's icon
// theme, from the same palette and pixels the Windows icon is made from, so
// the two cannot drift apart. Run at build time: icon_png <output.png>.
//
// The picture is tiny, so the image data goes into stored (uncompressed)
// deflate blocks; that keeps this tool free of any library.
#include "icon.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0)
{
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint32_t Adler32(const Bytes& data)
{
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : data) {
        a = (a + byte) % 65521u;
        b = (b + a) % 65521u;
    }
    return (b << 16) | a;
}

void PutBigEndian32(Bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutChunk(Bytes& out, const char (&type)[5], const Bytes& body)
{
    PutBigEndian32(out, static_cast<std::uint32_t>(body.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    PutBigEndian32(out, Crc32(out.data() + typeAt, 4 + body.size()));
}

// A zlib stream of stored blocks: no compression, any size.
Bytes StoredZlib(const Bytes& raw)
{
    Bytes out{0x78, 0x01};
    std::size_t at = 0;
    do {
        const std::size_t length = std::min<std::size_t>(raw.size() - at, 65535);
        const bool last = at + length == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(length));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(~length));
        out.push_back(static_cast<std::uint8_t>(~length >> 8));
        out.insert(out.end(), raw.begin() + at, raw.begin() + at + length);
        at += length;
    } while (at < raw.size());
    PutBigEndian32(out, Adler32(raw));
    return out;
}

Bytes IconPng()
{
    const std::uint32_t side = kIconSide;
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

    Bytes header;
    PutBigEndian32(header, side);
    PutBigEndian32(header, side);
    header.insert(header.end(), {8, 3, 0, 0, 0});  // 8-bit indices, palette, no interlace
    PutChunk(png, "IHDR", header);

    // The sixteen colours, then one more entry for the transparent pixels:
    // black is both an outline colour and what lies under the mask.
    const std::uint8_t transparent = static_cast<std::uint8_t>(LAUTOMAT_ICON_PALETTE.size());
    Bytes palette;
    for (const auto& colour : LAUTOMAT_ICON_PALETTE)
        palette.insert(palette.end(), {colour.r, colour.g, colour.b});
    palette.insert(palette.end(), {0, 0, 0});
    PutChunk(png, "PLTE", palette);

    Bytes alpha(LAUTOMAT_ICON_PALETTE.size(), 0xFF);
    alpha.push_back(0);
    PutChunk(png, "tRNS", alpha);

    Bytes rows;
    for (std::uint32_t y = 0; y < side; ++y) {
        rows.push_back(0);  // filter: none
        for (std::uint32_t x = 0; x < side; ++x)
            rows.push_back(LAUTOMAT_ICON_OPAQUE(x, y) ? static_cast<std::uint8_t>(LAUTOMAT_ICON_PIXEL(x, y))
                                                      : transparent);
    }
    PutChunk(png, "IDAT", StoredZlib(rows));
    PutChunk(png, "IEND", {});
    return png;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: icon_png <output.png>\n", stderr);
        return 2;
    }
    const Bytes png = IconPng();
    std::FILE* file = std::fopen(argv[1], "wb");
    if (!file)
        return 1;
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    const bool closed = std::fclose(file) == 0;
    return written && closed ? 0 : 1;
}
