#include "text.h"

namespace {

// 0x80 to 0x9F are where Windows-1252 and Latin-1 differ. Qt's own
// QStringDecoder("windows-1252") gives the same characters (the text test
// holds the two together), but it reaches the code page through ICU, whose
// tables then stay resident: about 1 MiB, 3 % of the program's peak memory,
// for fifteen fixed strings. The program promises to stay at the floor of
// a Qt program with this window, so the 32 entries stay here.
// clang-format off
constexpr char16_t kRow80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
// clang-format on

}  // namespace

QString FromWindows1252(const char* text)
{
    QString result;
    if (text == nullptr)
        return result;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        const char16_t unit = (byte >= 0x80 && byte <= 0x9F) ? kRow80[byte - 0x80] : byte;
        result.append(QChar(unit));
    }
    return result;
}
