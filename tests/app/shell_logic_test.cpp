// The shell's pure arithmetic and rules: zoom lengths, focus order, radio
// groups, contact targets, dispatch.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "control_table.h"
#include "focus.h"
#include "level_player.h"
#include "links.h"
#include "shell.h"
#include "zoom.h"

namespace {

TEST(Zoom, ScaleLengthForEveryBaseAndPosition)
{
    struct Row {
        int base;
        std::array<int, 6> scaled;  // positions 10..15
    };
    const Row rows[] = {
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
    for (const Row& row : rows)
        for (int p = 10; p <= 15; ++p)
            EXPECT_EQ(ScaleLength(row.base, ZoomFactorFor(p)), row.scaled[p - 10])
                << row.base << " at position " << p;
}

TEST(Zoom, HalvesGoToTheEvenNeighbour)
{
    // The three exact halves of the whole range, all on the label width.
    EXPECT_EQ(75 * ZoomFactorFor(11), 82.5);
    EXPECT_EQ(ScaleLength(75, ZoomFactorFor(11)), 82);
    EXPECT_EQ(ScaleLength(75, ZoomFactorFor(13)), 98);
    EXPECT_EQ(ScaleLength(75, ZoomFactorFor(15)), 112);
}

TEST(Focus, ForwardBackwardWrapAndNone)
{
    const int order[] = {1, 2, 3, 4, 5, 6, 12, 13, 15};
    EXPECT_EQ(FocusTarget(order, 0, true), 1);
    EXPECT_EQ(FocusTarget(order, 0, false), 15);
    EXPECT_EQ(FocusTarget(order, 15, true), 1);
    EXPECT_EQ(FocusTarget(order, 1, false), 15);
    EXPECT_EQ(FocusTarget(order, 6, true), 12);
    EXPECT_EQ(FocusTarget(order, 12, false), 6);
    EXPECT_EQ(FocusTarget(order, 7, true), 1);  // a control that is no candidate
    EXPECT_EQ(FocusTarget(std::span<const int>{}, 0, true), 0);
}

TEST(ControlTableRules, RadioGroupAndTabStops)
{
    std::vector<int> groupStarts;
    std::vector<int> tabStops;
    const ControlKind* previous = nullptr;
    for (const ControlRow& c : ControlTable) {
        if (StartsGroup(c.kind, previous))
            groupStarts.push_back(c.number);
        if (c.tabStop)
            tabStops.push_back(c.number);
        previous = &c.kind;
    }
    // Controls 1-6 are one group, closed by the group box; the slider opens none.
    EXPECT_EQ(groupStarts, (std::vector<int>{1, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(tabStops, (std::vector<int>{1, 2, 3, 4, 5, 6, 12, 13, 15}));
    for (std::size_t i = 0; i < ControlTable.size(); ++i)
        EXPECT_EQ(ControlTable[i].number, static_cast<int>(i) + 1);
}

TEST(ControlTableRules, ButtonsShowWhatTheLinksOpen)
{
    EXPECT_EQ(std::string(ControlTable[11].text), "Internet: " + WebsiteTarget());
    EXPECT_EQ(std::string(ControlTable[12].text), std::string("E-Mail: ") + MakerContact.mail);
    EXPECT_EQ(MailTarget(), std::string("mailto:") + MakerContact.mail + "?Subject=Frage: ");
    EXPECT_EQ(MailTarget().back(), ' ');
    EXPECT_EQ(std::string(ControlTable[10].text), std::string("FON: ") + MakerContact.telephone);
}

}  // namespace
