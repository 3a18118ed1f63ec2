// Writes the Windows icon file (one 32 x 32 image in 16 colours) from the
// shared icon data. Run on the build host; its output is committed as
// assets/lautomat.ico, so the cross build needs no host tool.
// Usage: make_icon OUTPUT.ico

#include <cstdint>
#include <cstdio>
#include <vector>

#include "icon.h"

namespace {

void Put16(std::vector<std::uint8_t>& out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void Put32(std::vector<std::uint8_t>& out, unsigned value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

std::vector<std::uint8_t> IconFile()
{
    constexpr unsigned side = kIconSide;
    constexpr unsigned colourBytes = side * side / 2;  // 4 bits a pixel, rows of 16 bytes
    constexpr unsigned maskBytes = side * side / 8;  // 1 bit a pixel, rows of 4 bytes
    constexpr unsigned imageBytes = 40 + 16 * 4 + colourBytes + maskBytes;
    std::vector<std::uint8_t> out;

    // Icon directory with its one entry.
    Put16(out, 0);
    Put16(out, 1);  // icon
    Put16(out, 1);  // one image
    out.push_back(side);
    out.push_back(side);
    out.push_back(16);  // colours
    out.push_back(0);
    Put16(out, 1);  // planes
    Put16(out, 4);  // bits a pixel
    Put32(out, imageBytes);
    Put32(out, 6 + 16);

    // The image: a device-independent bitmap whose height counts the colour
    // rows and the mask rows.
    Put32(out, 40);
    Put32(out, side);
    Put32(out, side * 2);
    Put16(out, 1);
    Put16(out, 4);
    Put32(out, 0);  // uncompressed
    Put32(out, colourBytes + maskBytes);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    for (const IconColour& c : kIconPalette) {
        out.push_back(c.b);
        out.push_back(c.g);
        out.push_back(c.r);
        out.push_back(0);
    }
    // Bitmap rows run bottom-up; the left pixel sits in the high bits.
    for (int y = side - 1; y >= 0; --y)
        for (unsigned x = 0; x < side; x += 2)
            out.push_back(static_cast<std::uint8_t>(IconPixel(x, y) << 4 | IconPixel(x + 1, y)));
    for (int y = side - 1; y >= 0; --y)
        for (unsigned x = 0; x < side; x += 8) {
            std::uint8_t bits = 0;
            for (unsigned i = 0; i < 8; ++i)
                if (!IconOpaque(x + i, y))
                    bits |= static_cast<std::uint8_t>(0x80 >> i);
            out.push_back(bits);
        }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_icon OUTPUT.ico\n", stderr);
        return 2;
    }
    const std::vector<std::uint8_t> file = IconFile();
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr)
        return 1;
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    return (std::fclose(out) == 0 && written) ? 0 : 1;
}
