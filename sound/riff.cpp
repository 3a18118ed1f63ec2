#include "riff.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t ReadU32(const std::uint8_t* p)
{
    // Clips 2 and 4 start off a 4-byte boundary: assemble bytes, never cast.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool TagIs(const std::uint8_t* p, const char (&tag)[5])
{
    return std::memcmp(p, tag, 4) == 0;
}

}  // namespace

std::optional<ClipView> WalkRiff(std::span<const std::uint8_t> bytes)
{
    const std::uint8_t* base = bytes.data();
    if (bytes.size() < 8 || !TagIs(base, "RIFF"))
        return std::nullopt;

    // Everything below stays inside both the RIFF chunk and the input.
    const std::uint64_t end = std::min<std::uint64_t>(8 + std::uint64_t{ReadU32(base + 4)}, bytes.size());
    if (end < 20 || !TagIs(base + 12, "fmt "))
        return std::nullopt;

    const std::uint64_t formatLength = ReadU32(base + 16);
    if (formatLength < 16 || 20 + formatLength > end)
        return std::nullopt;

    std::uint64_t pos = 20 + formatLength + (formatLength & 1);
    while (pos + 8 <= end) {
        const std::uint64_t length = ReadU32(base + pos + 4);
        const std::uint64_t body = pos + 8;
        if (TagIs(base + pos, "data")) {
            if (body + length > end)
                return std::nullopt;  // claims more than the chunk holds
            return ClipView{bytes.subspan(20, formatLength), bytes.subspan(body, length)};
        }
        pos = body + length + (length & 1);
    }
    return std::nullopt;
}
