#pragma once
// The main window's layout lengths for slider positions 10 to 15, written out
// as the layout's table gives them, for the tests that hold the toolkits and
// the zoom against it: not computed, so that a wrong rounding shows (75 at
// 11, 13 and 15 is 82.5, 97.5 and 112.5 and must give 82, 98 and 112).
// Header only: the Windows cross build includes it too.

#include <array>
#include <map>

namespace testsupport {

// Base length at zoom 1.0 -> its length at positions 10, 11, ..., 15.
inline const std::map<int, std::array<int, 6>> kScaledLengths = {
    {10, {10, 11, 12, 13, 14, 15}},        {18, {18, 20, 22, 23, 25, 27}},
    {20, {20, 22, 24, 26, 28, 30}},        {30, {30, 33, 36, 39, 42, 45}},
    {40, {40, 44, 48, 52, 56, 60}},        {48, {48, 53, 58, 62, 67, 72}},
    {60, {60, 66, 72, 78, 84, 90}},        {66, {66, 73, 79, 86, 92, 99}},
    {75, {75, 82, 90, 98, 105, 112}},      {80, {80, 88, 96, 104, 112, 120}},
    {84, {84, 92, 101, 109, 118, 126}},    {100, {100, 110, 120, 130, 140, 150}},
    {110, {110, 121, 132, 143, 154, 165}}, {120, {120, 132, 144, 156, 168, 180}},
    {130, {130, 143, 156, 169, 182, 195}}, {140, {140, 154, 168, 182, 196, 210}},
    {150, {150, 165, 180, 195, 210, 225}}, {160, {160, 176, 192, 208, 224, 240}},
    {168, {168, 185, 202, 218, 235, 252}}, {222, {222, 244, 266, 289, 311, 333}},
    {242, {242, 266, 290, 315, 339, 363}}, {400, {400, 440, 480, 520, 560, 600}},
};

inline int ScaledLength(int base, int position)
{
    return kScaledLengths.at(base).at(static_cast<std::size_t>(position - 10));
}

}  // namespace testsupport
