// The shell's pure arithmetic and rules: zoom lengths, focus order, radio
// groups, contact targets; and the whole run (start-up, dispatch, the end)
// over a fake toolkit and a fake device that write into one call log, so
// that the order of calls across both shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <vector>

#include "control_table.h"
#include "fake_device.h"
#include "focus.h"
#include "level_player.h"
#include "links.h"
#include "layout_table.h"
#include "shell.h"
#include "zoom.h"

namespace {

using testsupport::CallLog;

// A toolkit that shows nothing: it logs each call ("ui ...") and hands out
// the scripted events, then a close request.
class FakeToolkit final : public WindowToolkit {
public:
    FakeToolkit(CallLog& log, std::deque<int> controls) : log_(log), controls_(std::move(controls)) {}

    bool windowOpens = true;

    bool Prepare() override { return Log("ui prepare"), true; }
    void ShowMessage(const char* caption, const char*) override { Log(std::string("ui message ") + caption); }
    bool OpenMainWindow(const char*, int width, int height) override
    {
        Log("ui window " + std::to_string(width) + "x" + std::to_string(height));
        return windowOpens;
    }
    bool CreateControl(const ControlRow& row, bool) override
    {
        Log("ui control " + std::to_string(row.number));
        return true;
    }
    void SetSliderRange(int control, int minimum, int maximum) override
    {
        Log("ui range " + std::to_string(control) + " " + std::to_string(minimum) + " " +
            std::to_string(maximum));
    }
    void SetSliderPosition(int control, int position) override
    {
        Log("ui position " + std::to_string(control) + " " + std::to_string(position));
    }
    void SetTooltip(int control, const char*) override { Log("ui tooltip " + std::to_string(control)); }
    ToolkitEvent Wait() override
    {
        Log("ui wait");
        if (controls_.empty())
            return {ToolkitEvent::Kind::Close, 0};
        const int control = controls_.front();
        controls_.pop_front();
        return {ToolkitEvent::Kind::Control, control};
    }
    int SliderPosition(int) override { return 10; }
    void SetClientSize(int width, int height) override
    {
        Log("ui size " + std::to_string(width) + "x" + std::to_string(height));
    }
    void PlaceControl(int control, std::optional<int>, std::optional<int>, std::optional<int>,
                      std::optional<int>) override
    {
        Log("ui place " + std::to_string(control));
    }
    void OpenWithDesktop(DesktopVerb verb, const char* target) override
    {
        Log(std::string(verb == DesktopVerb::Open ? "ui open " : "ui default ") + target);
    }
    void Close() override { Log("ui close"); }

private:
    void Log(std::string entry) { log_.push_back(std::move(entry)); }

    CallLog& log_;
    std::deque<int> controls_;
};

CallLog Join(std::initializer_list<CallLog> parts)
{
    CallLog all;
    for (const CallLog& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The toolkit prepared before the device is opened; the five clips; the
// window; the fifteen controls in table order, the slider's set-up after it.
const CallLog kStartUp = {
    "ui prepare",       "open",
    "create 16 66150",  "create 16 66150",
    "create 16 66150",  "create 16 66150",
    "create 16 66150",  "ui window 400x168",
    "ui control 1",     "ui control 2",
    "ui control 3",     "ui control 4",
    "ui control 5",     "ui control 6",
    "ui control 7",     "ui control 8",
    "ui control 9",     "ui control 10",
    "ui control 11",    "ui control 12",
    "ui control 13",    "ui control 14",
    "ui control 15",    "ui range 15 10 15",
    "ui position 15 0", "ui tooltip 15",
};
// LevelPlayer::StopAll: every clip silenced and rewound, in clip order.
const CallLog kStopAll = {"stop 1",   "rewind 1", "stop 2",   "rewind 2", "stop 3",
                          "rewind 3", "stop 4",   "rewind 4", "stop 5",   "rewind 5"};
// The close request, then the one end sequence: the sound ends while the window is still there.
const CallLog kEnd = {"ui wait",   "release 1", "release 2", "release 3",
                      "release 4", "release 5", "close",     "ui close"};

struct RunRow {
    const char* name;
    std::deque<int> controls;  // the controls the user works, in order, then a close
    CallLog expected;
    bool deviceOpens = true;
    bool windowOpens = true;
};

TEST(RunProgram, CallOrderAcrossToolkitAndDevice)
{
    const RunRow rows[] = {
        {"closed at once", {}, Join({kStartUp, kEnd})},
        {"Wiedergabe Aus stops every clip, to be heard at the event's end",
         {1},
         Join({kStartUp, {"ui wait"}, kStopAll, {"end of event"}, kEnd})},
        {"a level: every clip stopped, then its own from the start",
         {4},
         Join({kStartUp, {"ui wait"}, kStopAll, {"stop 3", "rewind 3", "play 3", "end of event"}, kEnd})},
        {"the website: the sound stops before the desktop gets the target",
         {12},
         Join({kStartUp, {"ui wait"}, kStopAll, {"ui open http://www.example.com", "end of event"}, kEnd})},
        {"the mail: the sound stops before the desktop gets the target",
         {13},
         Join({kStartUp,
               {"ui wait"},
               kStopAll,
               {"ui default mailto:info@example.com?Subject=Frage:%20", "end of event"},
               kEnd})},
        {"the group box and the texts do nothing",
         {7, 8, 14},
         Join({kStartUp,
               {"ui wait", "end of event", "ui wait", "end of event", "ui wait", "end of event"},
               kEnd})},
        {"no sound device: only the message, nothing made",
         {},
         {"ui prepare", "open", "ui message Fehler", "close", "ui close"},
         false},
        {"no main window: straight to the end",
         {},
         {"ui prepare", "open", "create 16 66150", "create 16 66150", "create 16 66150", "create 16 66150",
          "create 16 66150", "ui window 400x168", "release 1", "release 2", "release 3", "release 4",
          "release 5", "close", "ui close"},
         true,
         false},
    };
    for (const RunRow& row : rows) {
        SCOPED_TRACE(row.name);
        CallLog log;
        testsupport::FakeSoundDevice device(&log);
        device.openSucceeds = row.deviceOpens;
        LevelPlayer player(device);
        FakeToolkit toolkit(log, row.controls);
        toolkit.windowOpens = row.windowOpens;
        EXPECT_EQ(RunProgram(toolkit, player), 0);
        EXPECT_EQ(log, row.expected);
    }
}

TEST(Zoom, ScaleLengthForEveryBaseAndPosition)
{
    for (const auto& [base, scaled] : testsupport::kScaledLengths)
        for (int p = 10; p <= 15; ++p)
            EXPECT_EQ(ScaleLength(base, ZoomFactorFor(p)), scaled[p - 10]) << base << " at position " << p;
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

TEST(Focus, CandidatesAreTheTablesTabStopsThatCanTakeTheFocus)
{
    // Whatever the live controls' styles say: the tab stops are the table's.
    const struct {
        const char* what;
        std::vector<int> unusable;  // missing, disabled or hidden
        std::vector<int> candidates;
    } cases[] = {
        {"all usable", {}, {1, 2, 3, 4, 5, 6, 12, 13, 15}},
        {"unusable ones are skipped", {1, 4, 13}, {2, 3, 5, 6, 12, 15}},
        {"none usable", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {}},
    };
    for (const auto& c : cases) {
        const auto usable = [&](int n) {
            return std::find(c.unusable.begin(), c.unusable.end(), n) == c.unusable.end();
        };
        EXPECT_EQ(FocusCandidates(ControlTable, usable), c.candidates) << c.what;
    }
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
    // The named controls are the table's.
    EXPECT_EQ(ControlTable.size(), static_cast<std::size_t>(kControlCount));
    EXPECT_EQ(std::string(TableRow(kOffControl).text), "Wiedergabe Aus");
    EXPECT_EQ(std::string(TableRow(kFirstLevelControl).text), "x dB");
    EXPECT_EQ(std::string(TableRow(kLastLevelControl).text), "x - 10 dB");
    EXPECT_EQ(TableRow(kSliderControl).kind, ControlKind::Slider);
    EXPECT_EQ(std::string(TableRow(kSliderLabelControl).text),
              "<-Fenstergr\xF6\xDF"
              "e");
}

TEST(ControlTableRules, AnyOtherKindEndsARunOfRadioButtons)
{
    using K = ControlKind;
    const struct {
        std::vector<ControlKind> kinds;
        std::vector<int> starts;  // positions (from 1) that open a group
    } cases[] = {
        {{K::RadioButton, K::RadioButton, K::RadioButton}, {1}},
        {{K::RadioButton, K::RadioButton, K::StaticText, K::RadioButton, K::RadioButton}, {1, 3, 4}},
        {{K::GroupBox, K::RadioButton, K::PushButton, K::RadioButton}, {1, 2, 3, 4}},
        {{K::RadioButton, K::Slider, K::RadioButton, K::RadioButton}, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        std::vector<int> starts;
        for (std::size_t i = 0; i < c.kinds.size(); ++i)
            if (StartsGroup(c.kinds[i], i == 0 ? nullptr : &c.kinds[i - 1]))
                starts.push_back(static_cast<int>(i) + 1);
        EXPECT_EQ(starts, c.starts) << "case with " << c.kinds.size() << " controls";
    }
}

TEST(ControlTableRules, ButtonsShowWhatTheLinksOpen)
{
    // Literal: the buttons' texts and the targets must agree with each
    // other and with what a user reads, not merely with the same constants.
    EXPECT_EQ(std::string(TableRow(kWebsiteControl).text), "Internet: http://www.example.com");
    EXPECT_EQ(WebsiteTarget(), "http://www.example.com");
    EXPECT_EQ(std::string(TableRow(kMailControl).text), "E-Mail: info@example.com");
    EXPECT_EQ(MailTarget(), "mailto:info@example.com?Subject=Frage:%20");  // the trailing blank as %20
    EXPECT_EQ(std::string(TableRow(11).text), "FON: +49 (0)99999 000000");
}

}  // namespace
