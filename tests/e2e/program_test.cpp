// The real program on a real desktop (Xvfb with openbox) and a real sound
// server (a private PulseAudio daemon with a null sink), used as a person
// would: clicks and keys through the X server, the sound measured at the
// sink's monitor, the link requests at a stand-in for xdg-open.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "clip_set.h"
#include "desktop.h"
#include "pulse_server.h"
#include "riff.h"

using namespace e2e;
using testsupport::Decibels;
using testsupport::FindExact;
using testsupport::Rms;

namespace {

const std::string kMainTitle = "^Lautomat - Wie klingt eigentlich ein dB \\?$";
constexpr unsigned kRate = 11025;
constexpr std::size_t kLoopFrames = 3 * kRate;

std::vector<std::int16_t> ClipSamples(int number)
{
    const std::span<const std::uint8_t> data = WalkRiff(ClipSet()[number - 1].bytes)->data;
    std::vector<std::int16_t> samples(data.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return samples;
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True when every pixel of a raw RGB image has the same colour (or there
// are none): nothing drawn there yet.
bool Uniform(const std::string& rgb)
{
    for (std::size_t i = 3; i + 2 < rgb.size(); i += 3)
        if (rgb.compare(i, 3, rgb, 0, 3) != 0)
            return false;
    return true;
}

// Client-area points a user would click: a radio button by its indicator,
// a push button in its middle.
struct Point {
    int x, y;
};
Point RadioButton(int number)
{
    return {28, 40 + 20 * (number - 1) + 10};
}
Point PushButton(int number)
{
    return {271, number == 12 ? 120 : 140};
}

}  // namespace

class ProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop_ = new Desktop(); }
    static void TearDownTestSuite()
    {
        delete desktop_;
        desktop_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(desktop_->Ready()) << "Xvfb and openbox did not start";
        server_ = std::make_unique<testsupport::PulseServer>(testsupport::SinkFormat{kRate, 2});
        ASSERT_TRUE(server_->Running()) << server_->Log();
        recorder_ = std::make_unique<testsupport::MonitorRecorder>(*server_);
        ASSERT_TRUE(recorder_->Recording());

        char pattern[] = "/tmp/lautomat-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(dir_ / "bin");
        std::filesystem::create_directory(dir_ / "runtime");
        std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
        // The stand-in for the desktop's opener: one line per request, with
        // the argument count, and each argument in brackets.
        const std::filesystem::path stub = dir_ / "bin" / "xdg-open";
        std::ofstream(stub) << "#!/bin/sh\n"
                               "line=\"$#\"; for a in \"$@\"; do line=\"$line [$a]\"; done\n"
                               "printf '%s\\n' \"$line\" >> '"
                            << (dir_ / "requests").string() << "'\n";
        std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    }

    void TearDown() override
    {
        program_.reset();
        recorder_.reset();
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Starts the program and waits for its main window. `withOpener`: the
    // stand-in xdg-open is the first in PATH; else none can be found at all.
    void StartProgram(bool withOpener = true, const std::string& pulseServer = "")
    {
        const char* path = std::getenv("PATH");
        std::map<std::string, std::string> env = desktop_->Env();
        env["PULSE_SERVER"] = pulseServer.empty() ? server_->Address() : pulseServer;
        env["PATH"] =
            withOpener ? (dir_ / "bin").string() + ":" + (path ? path : "") : (dir_ / "empty").string();
        env["XDG_RUNTIME_DIR"] = (dir_ / "runtime").string();
        env["QT_QPA_PLATFORM"] = "";  // the real X platform, whatever the test runs with
        env["WAYLAND_DISPLAY"] = "";
        program_ = std::make_unique<Process>(std::vector<std::string>{LAUTOMAT_PROGRAM}, env,
                                             (dir_ / "output").string());
        ASSERT_GT(program_->Pid(), 0);
    }

    void OpenMainWindow(bool withOpener = true)
    {
        StartProgram(withOpener);
        const std::optional<std::string> window = desktop_->WaitForWindow(program_->Pid(), kMainTitle);
        ASSERT_TRUE(window.has_value()) << "no main window; output: " << ReadFile(dir_ / "output");
        window_ = *window;
        ASSERT_TRUE(desktop_->Activate(window_));
        // The outer frame comes to the middle of the 1024 x 768 screen once
        // the window manager has framed the window.
        ASSERT_TRUE(WaitUntil([&] {
            const Rect c = desktop_->Geometry(window_);
            const auto [left, right, top, bottom] = desktop_->FrameExtents(window_);
            const int outerWidth = c.width + left + right, outerHeight = c.height + top + bottom;
            return top > 0 && c.x - left == (1024 - outerWidth) / 2 && c.y - top == (768 - outerHeight) / 2;
        })) << "the window's frame is not centred on the screen";
        client_ = desktop_->Geometry(window_);
        ASSERT_EQ(client_.width, 400);
        ASSERT_EQ(client_.height, 168);
        // As a person would, act only once the controls are on the screen.
        const Rect indicator{client_.x + 20, client_.y + 40, 18, 20};
        ASSERT_TRUE(WaitUntil([&] { return !Uniform(desktop_->Grab(indicator)); }))
            << "the controls were never drawn";
    }

    void ClickAt(Point p) const { desktop_->Click(client_.x + p.x, client_.y + p.y); }

    std::vector<std::string> Requests() const
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(dir_ / "requests"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Waits until channel 0 holds clip `number`'s first samples at or after
    // `from`; their index, or -1.
    long WaitForClipStart(int number, std::size_t from) const
    {
        const std::vector<std::int16_t> clip = ClipSamples(number);
        const std::span<const std::int16_t> head(clip.data(), 256);
        long found = -1;
        WaitUntil([&] {
            found = FindExact(recorder_->Channel(0), head, from);
            return found >= 0;
        });
        if (found < 0)
            Diagnose("clip " + std::to_string(number) + " not found");
        return found;
    }

    // What the test saw when an expected sound did not come.
    void Diagnose(const std::string& what) const
    {
        const std::vector<std::int16_t> all = recorder_->Channel(0);
        const std::size_t loud = static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [](std::int16_t v) { return v != 0; }));
        const std::string shot = std::filesystem::absolute("program_test-failure.png").string();
        desktop_->Screenshot(shot);
        const std::vector<std::int16_t> both = recorder_->Interleaved();
        std::ofstream("program_test-failure.s16", std::ios::binary)
            .write(reinterpret_cast<const char*>(both.data()), static_cast<std::streamsize>(both.size() * 2));
        ADD_FAILURE() << what << ": " << all.size() << " frames recorded, " << loud
                      << " of them not silent; screen saved as " << shot
                      << " (recording: program_test-failure.s16, 2 channels); program output: "
                      << ReadFile(dir_ / "output");
    }

    // Waits until the last `frames` frames recorded after `from` are all
    // zero on both channels; the frame count at that moment, or 0.
    std::size_t WaitForSilence(std::size_t from, std::size_t frames = kRate / 2) const
    {
        std::size_t at = 0;
        WaitUntil([&] {
            const std::vector<std::int16_t> all = recorder_->Interleaved();
            const std::size_t total = all.size() / 2;
            if (total < from + frames)
                return false;
            for (std::size_t i = 2 * (total - frames); i < all.size(); ++i)
                if (all[i] != 0)
                    return false;
            at = total;
            return true;
        });
        return at;
    }

    // One whole loop of clip `number` from `start`: exact, and its RMS.
    void ExpectWholeLoop(int number, std::size_t start) const
    {
        ASSERT_TRUE(recorder_->WaitForFrames(start + kLoopFrames, std::chrono::seconds(10)));
        const std::vector<std::int16_t> clip = ClipSamples(number);
        for (unsigned c = 0; c < 2; ++c) {
            const std::vector<std::int16_t> channel = recorder_->Channel(c);
            const std::span<const std::int16_t> loop(channel.data() + start, kLoopFrames);
            EXPECT_TRUE(std::equal(loop.begin(), loop.end(), clip.begin())) << "channel " << c;
            EXPECT_NEAR(Decibels(Rms(loop), Rms(clip)), 0.0, 0.01) << "channel " << c;
        }
    }

    // Requests a close as the user would and checks the way out.
    void ExpectCleanExit() const
    {
        const std::optional<int> status = program_->WaitForExit();
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(ReadFile(dir_ / "output"), "") << "the program printed something";
    }

    static Desktop* desktop_;
    std::unique_ptr<testsupport::PulseServer> server_;
    std::unique_ptr<testsupport::MonitorRecorder> recorder_;
    std::filesystem::path dir_;
    std::unique_ptr<Process> program_;
    std::string window_;
    Rect client_;
};

Desktop* ProgramTest::desktop_ = nullptr;

TEST_F(ProgramTest, LevelPlaysAtItsLevelAndOffIsSilence)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    EXPECT_GT(WaitForSilence(0), 0u) << "sound before any choice";

    ClickAt(RadioButton(4));  // "x - 3 dB"
    const long start = WaitForClipStart(3, 0);
    ASSERT_GE(start, 0) << "clip 3 never reached the sink";
    ExpectWholeLoop(3, static_cast<std::size_t>(start));
    // At its level: 3 dB under clip 1, measured against clip 1's own samples.
    const std::vector<std::int16_t> channel = recorder_->Channel(0);
    EXPECT_NEAR(Decibels(Rms(std::span(channel).subspan(start, kLoopFrames)), Rms(ClipSamples(1))), -3.0,
                0.01);

    const std::size_t before = recorder_->Frames();
    ClickAt(RadioButton(1));  // "Wiedergabe Aus"
    EXPECT_GT(WaitForSilence(before), 0u) << "no silence after Wiedergabe Aus";

    desktop_->Key("alt+F4");
    ExpectCleanExit();
}

// The three ways a user asks to close; each ends the sound and the program.
class CloseTest : public ProgramTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CloseTest, StopsTheSoundAndExitsZero)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ClickAt(RadioButton(2));  // "x dB"
    ASSERT_GE(WaitForClipStart(1, 0), 0);

    const std::string way = GetParam();
    if (way == "alt+F4") {
        desktop_->Key("alt+F4");
    } else if (way == "system menu") {
        // The window menu, then its Close item; the server takes the keys
        // in order, so the menu holds the keyboard when "c" arrives.
        desktop_->Key("alt+space");
        desktop_->Key("c");
    } else {
        // The close box: rightmost in the title bar, above the client area.
        desktop_->Click(client_.x + client_.width - 10, client_.y - 10);
    }
    const std::size_t at = recorder_->Frames();
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit());
    EXPECT_GT(WaitForSilence(at), 0u) << "still sounding after the close";
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseTest, ::testing::Values("alt+F4", "system menu", "close box"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST_F(ProgramTest, LinksStopTheSoundAndRequestTheExactTarget)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    const Rect indicator5{client_.x + 20, client_.y + 120, 18, 20};
    const Rect indicator2{client_.x + 20, client_.y + 60, 18, 20};

    ClickAt(RadioButton(5));  // "x - 5 dB"
    ASSERT_GE(WaitForClipStart(4, 0), 0);
    const std::string selected = desktop_->Grab(indicator5);
    ASSERT_NE(selected, desktop_->Grab(indicator2)) << "the chosen level should look selected";

    std::size_t at = recorder_->Frames();
    ClickAt(PushButton(12));
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 1; }));
    EXPECT_GT(WaitForSilence(at), 0u) << "the link did not stop the sound";
    EXPECT_EQ(desktop_->Grab(indicator5), selected) << "the level's button should stay selected";

    ClickAt(PushButton(13));
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 2; }));
    ClickAt(PushButton(12));
    ClickAt(PushButton(12));
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 4; }));
    const std::vector<std::string> expected = {
        "1 [http://www.example.com]",
        "1 [mailto:info@example.com?Subject=Frage: ]",
        "1 [http://www.example.com]",
        "1 [http://www.example.com]",
    };
    EXPECT_EQ(Requests(), expected);

    // Choosing the level again plays it again.
    at = recorder_->Frames();
    ClickAt(RadioButton(5));
    EXPECT_GE(WaitForClipStart(4, at), 0);
    EXPECT_EQ(desktop_->Windows(program_->Pid()).size(), 1u) << "a link opened a window of the program's";
    desktop_->Key("alt+F4");
    ExpectCleanExit();
}

TEST_F(ProgramTest, MissingHandlerShowsNothingAndRunsOn)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(false));
    ClickAt(RadioButton(3));
    ASSERT_GE(WaitForClipStart(2, 0), 0);
    std::size_t at = recorder_->Frames();
    ClickAt(PushButton(12));
    ClickAt(PushButton(13));
    EXPECT_GT(WaitForSilence(at), 0u);
    EXPECT_TRUE(program_->Running());
    EXPECT_EQ(desktop_->Windows(program_->Pid()).size(), 1u) << "a failed link showed a window";

    at = recorder_->Frames();
    ClickAt(RadioButton(6));
    EXPECT_GE(WaitForClipStart(5, at), 0) << "the program no longer answers";
    desktop_->Key("alt+F4");
    ExpectCleanExit();
}

TEST_F(ProgramTest, ZoomKeepsTheCornerAndLeavesNoTrace)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    // Everything below the slider and its label, as first drawn.
    const Rect below{client_.x, client_.y + 32, 400, 136};
    const std::string before = desktop_->Grab(below);

    desktop_->Key("shift+Tab");  // the slider
    const struct {
        const char* key;
        int width, height;
    } steps[] = {{"End", 600, 252}, {"Home", 400, 168}};
    for (const auto& step : steps) {
        desktop_->Key(step.key);
        ASSERT_TRUE(WaitUntil([&] { return desktop_->Geometry(window_).width == step.width; })) << step.key;
        const Rect now = desktop_->Geometry(window_);
        EXPECT_EQ(now.height, step.height) << step.key;
        // The client area stays put, so the frame's corner does too.
        EXPECT_EQ(now.x, client_.x) << step.key;
        EXPECT_EQ(now.y, client_.y) << step.key;
    }
    EXPECT_TRUE(WaitUntil([&] { return desktop_->Grab(below) == before; }))
        << "back at 10 the window does not look as it did at the start";
    desktop_->Key("alt+F4");
    ExpectCleanExit();
}

TEST_F(ProgramTest, NoSoundServerTheMessageIsTheOnlyWindow)
{
    StartProgram(true, "unix:" + (dir_ / "no-server").string());
    const std::optional<std::string> box = desktop_->WaitForWindow(program_->Pid(), ".*");
    ASSERT_TRUE(box.has_value()) << ReadFile(dir_ / "output");
    ASSERT_TRUE(desktop_->Activate(*box));  // so that Return reaches it
    const std::vector<std::string> windows = desktop_->Windows(program_->Pid());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(desktop_->Title(windows[0]), "Fehler");

    desktop_->Key("Return");  // OK
    ExpectCleanExit();
    EXPECT_GT(WaitForSilence(0), 0u);
}

TEST(NoDisplay, EndsQuietlyWithZero)
{
    // Nothing can be shown; the program must still end normally.
    std::map<std::string, std::string> env = {{"DISPLAY", ""},
                                              {"WAYLAND_DISPLAY", ""},
                                              {"QT_QPA_PLATFORM", ""},
                                              {"PULSE_SERVER", "unix:/nonexistent"}};
    char pattern[] = "/tmp/lautomat-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path output = std::filesystem::path(pattern) / "output";
    {
        Process program({LAUTOMAT_PROGRAM}, env, output.string());
        EXPECT_EQ(program.WaitForExit(), std::optional<int>(0));
    }
    EXPECT_EQ(ReadFile(output), "");
    std::filesystem::remove_all(pattern);
}
