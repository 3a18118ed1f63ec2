#pragma once
// The program's 32 x 32 icon in 16 colours, as plain data that every build
// tool can read: the toolkit layers draw the window icon from it, and the
// Windows icon file and the desktop theme icon are made from it, so they
// cannot drift apart. No toolkit headers here.
//
// The picture: a white panel seen at a slant, outlined in black, with cyan
// and grey bands along its sloping top edge and a small dark grey arrow head
// pointing right at its lower right.

#include <array>
#include <cstdint>
#include <string_view>

struct IconColour {
    std::uint8_t r, g, b;
};

// The classic 16-colour palette, in its usual order.
// clang-format off
inline constexpr std::array<IconColour, 16> kIconPalette = {{
    {0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
    {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xC0, 0xC0, 0xC0},
    {0x80, 0x80, 0x80}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0xFF, 0xFF, 0x00},
    {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
}};
// clang-format on

inline constexpr int kIconSide = 32;

// One string per row, top row first, one character per pixel: a hex digit
// is a palette index; '.' is transparent (mask set, index 0 underneath).
// clang-format off
inline constexpr std::array<const char*, kIconSide> kIconRows = {{
    "................................",
    "................................",
    "................................",
    "...........................00...",
    ".......................0000E0...",
    "....................000EEEEE0...",
    "................0000EEEEEEE70...",
    "............0000EEEEEEE777770...",
    ".........000EEEEEEEE7777777F0...",
    ".....0000EEEEEEE7777777FFFFF0...",
    "...00EEEEEEE77777777FFFFFFFF0...",
    "...0EEEEE7777777FFFFFFFFFFFF0...",
    "...0E7777777FFFFFFFFFFFFFFFF0...",
    "...077777FFFFFFFFFFFFFFFFFFF0...",
    "...07FFFFFFFFFFFFFFFFF8FFFFF0...",
    "...0FFFFFFFFFFFFFFFFFF88FFFF0...",
    "...0FFFFFFFFFFFFFFFFFF888FFF0...",
    "...0FFFFFFFFFFFFFFFFFF8888FF0...",
    "...0FFFFFFFFFFFFFFFFFF888FFF0...",
    "...0FFFFFFFFFFFFFFFFFF88FFFF0...",
    "...0FFFFFFFFFFFFFFFFFF8FFFFF0...",
    "...0FFFFFFFFFFFFFFFFFFFFFFF00...",
    "...0FFFFFFFFFFFFFFFFFFF0000.....",
    "...0FFFFFFFFFFFFFFFF000.........",
    "...0FFFFFFFFFFFF0000............",
    "...0FFFFFFFF0000................",
    "...0FFFFF000....................",
    "...0F0000.......................",
    "...00...........................",
    "................................",
    "................................",
    "................................",
}};
// clang-format on

// Every row has exactly one character per pixel.
static_assert([] {
    for (std::string_view row : kIconRows)
        if (row.size() != kIconSide)
            return false;
    return true;
}());

// Palette index of pixel (x, y), 0 for a transparent one.
constexpr int IconPixel(int x, int y)
{
    const char c = kIconRows[y][x];
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// False where the picture lets the background show through.
constexpr bool IconOpaque(int x, int y)
{
    return kIconRows[y][x] != '.';
}
