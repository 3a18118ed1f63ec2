// Faults around the real program, on a real desktop (Xvfb with openbox) and
// a private PulseAudio server: the server dying or freezing under a looping
// clip, SIGTERM and SIGINT, and a desktop opener that is missing, fails or
// never returns. The program must neither crash nor hang, keep answering,
// and end through its one end sequence with exit code 0.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "desktop.h"
#include "pulse_server.h"
#include "stream_check.h"

using namespace e2e;
using testsupport::FindExact;

namespace {

const std::string kMainTitle = "^Lautomat - Wie klingt eigentlich ein dB \\?$";
constexpr unsigned kRate = 11025;

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteScript(const std::filesystem::path& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The state letter of every process whose parent is `parent`, from /proc.
std::vector<char> ChildStates(pid_t parent)
{
    std::vector<char> states;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = ReadText(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');  // the command name may hold anything
        if (close == std::string::npos)
            continue;
        char state = '?';
        long ppid = 0;
        std::istringstream(stat.substr(close + 1)) >> state >> ppid;
        if (ppid == parent)
            states.push_back(state);
    }
    return states;
}

long ParentOf(long pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state = '?';
    long ppid = -1;
    std::istringstream(stat.substr(close + 1)) >> state >> ppid;
    return ppid;
}

// Each thread of `pid` with its name, state and the kernel function it
// waits in: what a hung program was doing.
std::string Threads(pid_t pid)
{
    std::string out;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::string name = ReadText(task.path() / "comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        const std::string stat = ReadText(task.path() / "stat");
        const std::size_t close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        out += "\n  " + name + " " + state + " " + ReadText(task.path() / "wchan");
    }
    return out;
}

// True when every pixel of a raw RGB image has the same colour.
bool Uniform(const std::string& rgb)
{
    for (std::size_t i = 3; i + 2 < rgb.size(); i += 3)
        if (rgb.compare(i, 3, rgb, 0, 3) != 0)
            return false;
    return true;
}

// A radio button's indicator, in client coordinates.
Rect Indicator(int number)
{
    return {20, 40 + 20 * (number - 1), 18, 20};
}

}  // namespace

class FaultTest : public ::testing::Test {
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
        char pattern[] = "/tmp/lautomat-fault-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(dir_ / "bin");
        std::filesystem::create_directory(dir_ / "runtime");
        std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    }

    void TearDown() override
    {
        program_.reset();
        for (long pid : helpers_)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        server_->Thaw();  // a frozen server would hold the recorder's last read
        recorder_.reset();
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Starts the program with dir_/bin as its whole PATH, so the only
    // xdg-open it can find is the one a test put there, if any.
    void StartProgram(const std::string& pulseServer = "")
    {
        std::map<std::string, std::string> env = desktop_->Env();
        env["PULSE_SERVER"] = pulseServer.empty() ? server_->Address() : pulseServer;
        env["PATH"] = (dir_ / "bin").string();
        env["XDG_RUNTIME_DIR"] = (dir_ / "runtime").string();
        env["QT_QPA_PLATFORM"] = "";
        env["WAYLAND_DISPLAY"] = "";
        program_ = std::make_unique<Process>(std::vector<std::string>{LAUTOMAT_PROGRAM}, env,
                                             (dir_ / "output").string());
        ASSERT_GT(program_->Pid(), 0);
    }

    void OpenMainWindow()
    {
        StartProgram();
        const std::optional<std::string> window = desktop_->WaitForWindow(program_->Pid(), kMainTitle);
        ASSERT_TRUE(window.has_value()) << "no main window; output: " << ReadText(dir_ / "output");
        window_ = *window;
        ASSERT_TRUE(desktop_->Activate(window_));
        // The window is placed once its frame stands centred on the 1024 x 768
        // screen; a slow program may be framed first and centred later.
        ASSERT_TRUE(WaitUntil([&] {
            client_ = desktop_->Geometry(window_);
            const auto [left, right, top, bottom] = desktop_->FrameExtents(window_);
            return top > 0 && client_.width == 400 &&
                   client_.x - left == (1024 - client_.width - left - right) / 2 &&
                   client_.y - top == (768 - client_.height - top - bottom) / 2;
        })) << "the window was never centred";
        ASSERT_TRUE(WaitUntil([&] { return !Uniform(Grab(Indicator(1))); }))
            << "the controls were never drawn";
    }

    std::string Grab(Rect r) const
    {
        r.x += client_.x;
        r.y += client_.y;
        return desktop_->Grab(r);
    }

    void ClickRadio(int number) const { desktop_->Click(client_.x + 28, client_.y + 50 + 20 * (number - 1)); }
    void ClickLink(int control) const
    {
        desktop_->Click(client_.x + 271, client_.y + (control == 12 ? 120 : 140));
    }

    // Index of clip `number`'s first samples at or after `from` on channel 0, or -1.
    long WaitForClipStart(int number, std::size_t from) const
    {
        const std::span<const std::int16_t> head(clips_[number].data(), 256);
        long found = -1;
        WaitUntil([&] {
            found = FindExact(recorder_->Channel(0), head, from);
            return found >= 0;
        });
        return found;
    }

    // Clicks the level's radio button and waits for its clip at the sink;
    // where it starts, or -1 with what the test saw.
    long ChooseLevel(int control)
    {
        const std::size_t from = recorder_->Frames();
        ClickRadio(control);
        const long start = WaitForClipStart(control - 1, from);
        if (start < 0) {
            const std::vector<std::int16_t> all = recorder_->Channel(0);
            const auto loud = std::count_if(all.begin() + static_cast<long>(from), all.end(),
                                            [](std::int16_t v) { return v != 0; });
            const std::string shot = std::filesystem::absolute("fault_test-failure.png").string();
            desktop_->Screenshot(shot);
            std::ofstream("fault_test-failure.s16", std::ios::binary)
                .write(reinterpret_cast<const char*>(all.data()),
                       static_cast<std::streamsize>(all.size() * 2));
            ADD_FAILURE() << "clip " << control - 1 << " never reached the sink: " << all.size() - from
                          << " frames recorded since the click, " << loud
                          << " of them not silent; screen saved as " << shot
                          << ", channel 0 as fault_test-failure.s16 (from frame " << from
                          << "); program output: " << ReadText(dir_ / "output");
        }
        return start;
    }

    // The frame count once the last half second after `from` was silent, or 0.
    std::size_t WaitForSilence(std::size_t from) const
    {
        std::size_t at = 0;
        WaitUntil([&] {
            const std::vector<std::int16_t> all = recorder_->Interleaved();
            const std::size_t frames = all.size() / 2, span = kRate / 2;
            if (frames < from + span)
                return false;
            if (!std::all_of(all.end() - 2 * span, all.end(), [](std::int16_t v) { return v == 0; }))
                return false;
            at = frames;
            return true;
        });
        return at;
    }

    // The window answers: the zoom slider's End key makes it 600 wide, Home
    // 400 again, and the client area keeps its place.
    void ExpectZoomAnswers() const
    {
        desktop_->Click(client_.x + 40, client_.y + 20);  // the slider takes the focus
        for (const auto& [key, width] : {std::pair{"End", 600}, std::pair{"Home", 400}}) {
            desktop_->Key(key);
            EXPECT_TRUE(WaitUntil([&] { return desktop_->Geometry(window_).width == width; })) << key;
            const Rect now = desktop_->Geometry(window_);
            EXPECT_EQ(now.x, client_.x) << key;
            EXPECT_EQ(now.y, client_.y) << key;
        }
    }

    // Ends with exit code 0 within `timeout`, having printed nothing.
    void ExpectCleanExit(std::chrono::milliseconds timeout = 10s) const
    {
        const std::optional<int> status = program_->WaitForExit(timeout);
        ASSERT_TRUE(status.has_value())
            << (program_->Running() ? "the program is still running; its threads:" + Threads(program_->Pid())
                                    : std::string("the program was ended by a signal"));
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(ReadText(dir_ / "output"), "") << "the program printed something";
    }

    static Desktop* desktop_;
    reliability::ClipTable clips_ = reliability::BuiltInClips();
    std::unique_ptr<testsupport::PulseServer> server_;
    std::unique_ptr<testsupport::MonitorRecorder> recorder_;
    std::filesystem::path dir_;
    std::unique_ptr<Process> program_;
    std::string window_;
    Rect client_;
    std::vector<long> helpers_;  // hanging openers, ended after the test
};

Desktop* FaultTest::desktop_ = nullptr;

// The server dies (SIGKILL) or stops answering (SIGSTOP) while a clip loops.
class ServerFaultTest : public FaultTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ServerFaultTest, WindowAnswersAndClosesWithZero)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ASSERT_GE(ChooseLevel(2), 0);  // "x dB"

    if (GetParam() == "killed")
        server_->Kill();
    else
        server_->Freeze();

    // Another level: the device has no server, but the click must be taken.
    const std::string before = Grab(Indicator(4));
    ClickRadio(4);
    EXPECT_TRUE(WaitUntil([&] { return Grab(Indicator(4)) != before; }))
        << "the radio button was not redrawn";
    ClickRadio(1);
    ClickRadio(6);
    ASSERT_NO_FATAL_FAILURE(ExpectZoomAnswers());
    EXPECT_TRUE(program_->Running()) << "the program ended by itself";
    EXPECT_EQ(desktop_->Windows(program_->Pid(), kMainTitle).size(), 1u);

    const auto asked = std::chrono::steady_clock::now();
    desktop_->Key("alt+F4");
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit());
    std::printf("closed %.0f ms after the request\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
}

INSTANTIATE_TEST_SUITE_P(Server, ServerFaultTest, ::testing::Values("killed", "frozen"));

// SIGTERM and SIGINT end the program through its end sequence: the sound
// stops at the sink, the window goes, exit code 0 (not death by signal).
class SignalTest : public FaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, EndsThroughTheEndSequence)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ASSERT_GE(ChooseLevel(3), 0);  // "x - 1 dB"

    const std::size_t at = recorder_->Frames();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program_->Pid(), GetParam()), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(5s));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    std::printf("%s: exit code 0 %.0f ms after the signal\n", ::strsignal(GetParam()), ms);
    EXPECT_TRUE(desktop_->Windows(program_->Pid()).empty());

    // The clip played on untouched up to the stop, then silence.
    const std::size_t silentAt = WaitForSilence(at);
    ASSERT_GT(silentAt, 0u) << "still sounding after the signal";
    const std::vector<std::int16_t> left = recorder_->Channel(0);
    const reliability::StreamVerdict verdict = reliability::ReadSegments(left, clips_);
    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    ASSERT_EQ(verdict.segments.size(), 3u);
    EXPECT_EQ(verdict.segments[1].clip, 2);
    EXPECT_EQ(verdict.segments[2].clip, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGTERM, SIGINT), [](const auto& info) {
    return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
});

TEST_F(FaultTest, SignalDuringTheStartFailureMessageEndsWithZero)
{
    StartProgram("unix:" + (dir_ / "no-server").string());
    const std::optional<std::string> box = desktop_->WaitForWindow(program_->Pid(), "^Fehler$");
    ASSERT_TRUE(box.has_value()) << ReadText(dir_ / "output");
    ASSERT_EQ(::kill(program_->Pid(), SIGTERM), 0);
    ExpectCleanExit(5s);
}

// Signals that keep coming while the program ends (Ctrl+C held down, a
// session that signals the whole group again) must not change its exit
// code: once the end has begun, a further SIGTERM or SIGINT is no reason to
// die by it.
TEST_F(FaultTest, SignalsDuringTheEndStillExitZero)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ASSERT_GE(ChooseLevel(2), 0);
    const std::size_t at = recorder_->Frames();
    int sent = 0;
    while (program_->Running() && sent < 2000) {
        ::kill(program_->Pid(), sent % 2 == 0 ? SIGTERM : SIGINT);
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("%d signals sent until the program had ended\n", sent);
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(5s));
    EXPECT_GT(WaitForSilence(at), 0u);
}

// The desktop's opener is missing, fails, or never returns. None of that
// may hold up the window or leave a zombie behind.
class OpenerTest : public FaultTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(OpenerTest, NeverBlocksTheWindow)
{
    const std::string kind = GetParam();
    const std::filesystem::path requests = dir_ / "requests";
    const std::string record = "echo \"$$ $1\" >> '" + requests.string() + "'\n";
    if (kind == "failing")
        WriteScript(dir_ / "bin" / "xdg-open", record + "exit 1\n");
    else if (kind == "hanging")  // the shell's pid becomes sleep's
        WriteScript(dir_ / "bin" / "xdg-open", record + "exec /bin/sleep 100000\n");

    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ASSERT_GE(ChooseLevel(4), 0);  // "x - 3 dB"

    std::size_t at = recorder_->Frames();
    ClickLink(12);
    ClickLink(13);
    EXPECT_GT(WaitForSilence(at), 0u) << "the link did not stop the sound";
    std::vector<long> started;
    if (kind != "missing") {
        ASSERT_TRUE(WaitUntil([&] {
            std::istringstream lines(ReadText(requests));
            started.clear();
            for (long pid; lines >> pid;) {
                started.push_back(pid);
                lines.ignore(1 << 20, '\n');
            }
            return started.size() == 2;
        })) << "the opener was not started twice";
    }
    if (kind == "hanging")
        helpers_ = started;

    // The window still answers: another level plays at once.
    const auto clicked = std::chrono::steady_clock::now();
    EXPECT_GE(ChooseLevel(6), 0) << "the program no longer answers";  // "x - 10 dB"
    std::printf(
        "%s opener: the next level sounded %.0f ms after its click\n", kind.c_str(),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clicked).count());

    const std::vector<char> children = ChildStates(program_->Pid());
    EXPECT_EQ(std::count(children.begin(), children.end(), 'Z'), 0) << "a zombie child is left";
    for (long helper : helpers_)
        EXPECT_NE(ParentOf(helper), program_->Pid()) << "the hanging opener is still the program's child";
    EXPECT_EQ(desktop_->Windows(program_->Pid()).size(), 1u) << "a window besides the main one";

    desktop_->Key("alt+F4");
    ExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Opener, OpenerTest, ::testing::Values("missing", "failing", "hanging"));
