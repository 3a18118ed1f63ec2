#pragma once
// The main window's fifteen controls and the maker's contact texts.
// All texts are Windows-1252 byte strings.

#include <array>
#include <cstddef>

#include "maker_contact.h"
#include "toolkit.h"

inline constexpr const char* kWindowTitle = "Lautomat - Wie klingt eigentlich ein dB ?";
inline constexpr int kClientWidth = 400;
inline constexpr int kClientHeight = 168;

// The controls are numbered 1 to kControlCount in table order; these are
// the numbers the program acts on. Shell, zoom, both toolkits and the tests
// spell them only so.
inline constexpr int kControlCount = 15;
inline constexpr int kOffControl = 1;  // "Wiedergabe Aus"
inline constexpr int kFirstLevelControl = 2;  // "x dB", clip 1
inline constexpr int kLastLevelControl = 6;  // "x - 10 dB", clip 5
inline constexpr int kWebsiteControl = 12;
inline constexpr int kMailControl = 13;
inline constexpr int kSliderLabelControl = 14;
inline constexpr int kSliderControl = 15;
inline constexpr int kSliderMinimum = 10;
inline constexpr int kSliderMaximum = 15;
// clang-format off
inline constexpr const char* kSliderTooltip =
    "Bei abgeschnittener Textdarstellung kann das Fenster verg\xF6\xDF" "ert werden";
// clang-format on
inline constexpr const char* kStartFailureCaption = "Fehler";
// Each names its platform's own sound output: DirectX 7 on Windows, the
// sound output as such on Linux.
// clang-format off
inline constexpr const char* kStartFailureTextWindows =
    "DirectX 7 kann nicht ge\xF6" "ffnet werden oder keine Soundkarte verf\xFC" "gbar";
inline constexpr const char* kStartFailureTextLinux =
    "Die Tonausgabe kann nicht ge\xF6" "ffnet werden oder keine Soundkarte verf\xFC" "gbar";
// clang-format on
// The one this build shows: one of the two, as the build picks it.
extern const char* const kStartFailureText;

// The two maker texts the links open. The other four are only shown: the
// table below takes all six straight from maker_contact.h.
struct MakerContactTexts {
    const char* website;  // exactly as opened
    const char* mail;
};

inline constexpr MakerContactTexts MakerContact = {LAUTOMAT_MAKER_WEBSITE, LAUTOMAT_MAKER_MAIL};

// clang-format off
inline constexpr std::array<ControlRow, kControlCount> ControlTable = {{
    {1, ControlKind::RadioButton, "Wiedergabe Aus", 20, 40, 120, 20, true},
    {2, ControlKind::RadioButton, "x dB", 20, 60, 120, 20, true},
    {3, ControlKind::RadioButton, "x - 1 dB", 20, 80, 120, 20, true},
    {4, ControlKind::RadioButton, "x - 3 dB", 20, 100, 120, 20, true},
    {5, ControlKind::RadioButton, "x - 5 dB", 20, 120, 120, 20, true},
    {6, ControlKind::RadioButton, "x - 10 dB", 20, 140, 120, 20, true},
    {7, ControlKind::GroupBox, "Ingenieurb\xFC" "ro", 150, 10, 242, 150, false},
    {8, ControlKind::StaticText, LAUTOMAT_MAKER_OFFICE, 160, 30, 222, 18, false},
    {9, ControlKind::StaticText, LAUTOMAT_MAKER_PERSON, 160, 48, 222, 18, false},
    {10, ControlKind::StaticText, LAUTOMAT_MAKER_ADDRESS, 160, 66, 222, 18, false},
    {11, ControlKind::StaticText, "FON: " LAUTOMAT_MAKER_TELEPHONE, 160, 84, 222, 18, false},
    {12, ControlKind::PushButton, "Internet: " LAUTOMAT_MAKER_WEBSITE, 160, 110, 222, 20, true},
    {13, ControlKind::PushButton, "E-Mail: " LAUTOMAT_MAKER_MAIL, 160, 130, 222, 20, true},
    {14, ControlKind::StaticText, "<-Fenstergr\xF6\xDF" "e", 65, 10, 75, 20, false},
    {15, ControlKind::Slider, "", 15, 10, 50, 20, true},
}};
// clang-format on

// The row of control `number` (1 to kControlCount).
constexpr const ControlRow& TableRow(int number)
{
    return ControlTable[static_cast<std::size_t>(number - 1)];
}

// True when a control of `kind` opens a new radio group, given the kind of
// the control made just before it (none for the first control).
bool StartsGroup(ControlKind kind, const ControlKind* previous);
