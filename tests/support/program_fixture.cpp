/*
 * Drives the program from outside for a test case and judges it by what comes back: clicks and
 * keys go in through the desktop, while pixels, the recorded sink monitor, the output file and the
 * exit code are read out. SetUp makes the folder, StartProgram brings up server, recorder and
 * program in that order, and OpenMainWindow fills window_ and client_, on which the clicking,
 * grabbing and zoom helpers depend. The sound helpers speak in frame indices of the current
 * recorder, so an index taken before RestartServer means nothing after it.
 */
#include "program_fixture.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <fstream>
#include <sstream>

#include "alsa_output.h"

namespace testsupport {

namespace {

// True when every pixel of a raw RGB image has the same colour (or there
// are none): nothing drawn there yet.
bool Uniform(const std::string& rgb)
{
    // Each pixel is compared with the first one, so the loop starts at the second, byte 3. An
    // empty image passes as uniform, which makes OpenMainWindow go on waiting when a grab brings
    // nothing.
    for (std::size_t i = 3; i + 2 < rgb.size(); i += 3)
        if (rgb.compare(i, 3, rgb, 0, 3) != 0)
            return false;
    return true;
}

// Each thread of `pid` with its name, state and the kernel function it
// waits in: what a hung program was doing.
std::string Threads(pid_t pid)
{
    std::string out;
    // With the error code a process that is already gone yields an empty list here instead of an
    // exception.
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = ReadFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        const std::string stat = ReadFile(task.path() / "stat");
        // A stat line reads "pid (name) state ...", and the name may itself hold spaces and
        // parentheses, so the last ')' marks its end and the state letter stands two characters
        // on.
        const std::size_t close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        out += "\n  " + name + " " + state + " " + ReadFile(task.path() / "wchan");
    }
    return out;
}

}  // namespace

Desktop* ProgramFixture::shared_ = nullptr;

std::string CaseName(const std::string& name)
{
    std::string result = name;
    // "x - 3 dB" becomes "x___3_dB". Names that differ only in punctuation end up the same, so
    // rows of one table must differ in a letter or digit. The cast is needed because isalnum is
    // undefined for negative char values.
    for (char& c : result)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return result;
}

void ProgramFixture::SetUpTestSuite()
{
    // One desktop serves the whole suite, since gtest calls this once before the suite's first
    // case; a case that breaks it would spoil those that follow, hence ProgramOptions::ownDesktop.
    shared_ = new Desktop();
}

void ProgramFixture::TearDownTestSuite()
{
    delete shared_;
    shared_ = nullptr;
}

void ProgramFixture::SetUp()
{
    dir_ = std::make_unique<TempDir>("lautomat-program");
    // Stops here when there is no folder, or "bin" below would be made relative to the working
    // directory. The folder exists before StartProgram so that a case can install an opener first.
    ASSERT_FALSE(Dir().empty()) << "no temporary folder under " << TempRoot();
    std::filesystem::create_directory(Dir() / "bin");
}

void ProgramFixture::TearDown()
{
    // The order matters: the program ends while its desktop and server still exist, the recorder's
    // thread is joined while the server can still answer its read, and the folder goes last
    // because the others keep their files in it.
    program_.reset();
    for (long pid : helpers_)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (server_ != nullptr)
        server_->Thaw();  // a frozen server would hold the recorder's last read
    recorder_.reset();
    server_.reset();
    own_.reset();
    dir_.reset();
}

void ProgramFixture::StartProgram(const ProgramOptions& options)
{
    // Without own_, desktop() falls back to the suite's shared one. A case without a window
    // manager gets its own desktop even if it did not ask, as the shared one has openbox.
    if (options.ownDesktop || !options.windowManager)
        own_ = std::make_unique<Desktop>(options.windowManager);
    ASSERT_TRUE(desktop().Ready()) << "Xvfb, the session bus or openbox did not start";
    // No card and no sound server's plugin: the machine's ALSA is left out.
    Env env{{"ALSA_CONFIG_PATH", WriteAlsaConfig(Dir(), "pcm.!default { type null }\n").string()}};
    // Server and recorder are up before the program starts, so its first sound is already
    // recorded. Each ASSERT leaves only this function; a caller has to check for the failure
    // itself, as OpenMainWindow does.
    if (options.soundServer) {
        server_ = MakeSoundServer({kRate, 2});
        ASSERT_NE(server_, nullptr) << "no such sound server: " << std::getenv("LAUTOMAT_TEST_SOUND_SERVER");
        ASSERT_TRUE(server_->Running()) << server_->Log();
        recorder_ = std::make_unique<MonitorRecorder>(*server_);
        ASSERT_TRUE(recorder_->Recording());
        for (const auto& [name, value] : server_->ClientEnv())
            env[name] = value;
    } else {
        env["PULSE_SERVER"] = "unix:" + (Dir() / "no-server").string();
    }
    // Assignment by key lets a case's value replace one set above, so a row can point
    // ALSA_CONFIG_PATH or PULSE_SERVER elsewhere.
    for (const auto& [name, value] : options.env)
        env[name] = value;
    // The qualification is needed: inside the class the plain name finds the member function,
    // which hides the free one.
    program_ = testsupport::StartProgram(&desktop(), Dir(), env);
    ASSERT_GT(program_->Pid(), 0);
}

void ProgramFixture::RestartServer()
{
    // The old recorder is joined before its server is killed. The new one starts with an empty
    // recording, so a case must take its frame indices afresh. Needs a case with a sound server,
    // as server_ is used unchecked.
    recorder_.reset();
    server_->Restart();
    ASSERT_TRUE(server_->Running()) << server_->Log();
    recorder_ = std::make_unique<MonitorRecorder>(*server_);
    ASSERT_TRUE(recorder_->Recording());
}

void ProgramFixture::PressAltF4() const
{
    // EXPECT rather than ASSERT: the key is sent even when activation failed, and the case goes on
    // to show what came of it.
    EXPECT_TRUE(desktop().Activate(window_)) << "the main window never became active";
    desktop().Key("alt+F4");
}

void ProgramFixture::OpenMainWindow(const ProgramOptions& options)
{
    // A fatal failure in StartProgram returns only from there; without this wrapper the next line
    // would use a program_ that may be null.
    ASSERT_NO_FATAL_FAILURE(StartProgram(options));
    const std::optional<std::string> window = desktop().WaitForWindow(program_->Pid(), kMainTitle);
    ASSERT_TRUE(window.has_value()) << "no main window; output: " << ProgramOutput();
    window_ = *window;
    ASSERT_TRUE(desktop().Activate(window_));
    const std::optional<Rect> placed = WaitUntilCentred(desktop(), window_, 400);
    ASSERT_TRUE(placed.has_value()) << "the window was never centred at 400 wide";
    // From here on Grab and the click helpers work, as they add client_'s corner to their
    // coordinates. The check of the drawn controls below relies on it.
    client_ = *placed;
    ASSERT_EQ(client_.height, 168);
    // As a person would, act only once the controls are on the screen.
    ASSERT_TRUE(WaitUntil([&] { return !Uniform(Grab(Indicator(1))); })) << "the controls were never drawn";
}

std::string ProgramFixture::ProgramOutput() const
{
    return ReadFile(Dir() / "output");
}

Rect ProgramFixture::Indicator(int radio)
{
    // The radio buttons stand 20 pixels apart, counted from 1: radio 1 begins at y = 40, radio 6
    // at y = 140.
    return {20, 40 + 20 * (radio - 1), 18, 20};
}

void ProgramFixture::ClickRadio(int control) const
{
    // Lands within Indicator(control): for control 2 that rectangle covers y 60 to 79, and the
    // click goes to y = 50 + 20 = 70.
    desktop().Click(client_.x + 28, client_.y + 50 + 20 * (control - 1));
}

void ProgramFixture::ClickLink(int control) const
{
    // Any control other than 12 is taken as the mail button.
    desktop().Click(client_.x + 271, client_.y + (control == 12 ? 120 : 140));
}

std::string ProgramFixture::Grab(Rect r) const
{
    r.x += client_.x;
    r.y += client_.y;
    return desktop().Grab(r);
}

void ProgramFixture::InstallOpener(const std::string& tail) const
{
    WriteOpenerStub(Dir() / "bin", Dir() / "requests", tail);
}

std::vector<OpenerRequest> ProgramFixture::Requests() const
{
    return ReadOpenerRequests(Dir() / "requests");
}

bool ProgramFixture::Recorded() const
{
    // ADD_FAILURE marks the case failed but does not return, so each sound helper tests the result
    // and leaves before it touches the null recorder.
    if (recorder_ == nullptr)
        ADD_FAILURE() << "this case has no sound server, so nothing is recorded";
    return recorder_ != nullptr;
}

long ProgramFixture::WaitForClipStart(int clip, std::size_t from) const
{
    if (!Recorded())
        return -1;
    const long found = testsupport::WaitForClipStart(*recorder_, clips_[static_cast<std::size_t>(clip)], from,
                                                     std::chrono::seconds(10));
    if (found < 0)
        Diagnose("clip " + std::to_string(clip) + " never reached the sink after frame " +
                 std::to_string(from));
    return found;
}

long ProgramFixture::ChooseLevel(int control) const
{
    if (!Recorded())
        return -1;
    // The frame count is taken before the click: taken after it, the clip could already have begun
    // and its start would be missed. It also keeps an earlier playing of the same clip from being
    // found. Control 4 waits for clip 3.
    const std::size_t from = recorder_->Frames();
    ClickRadio(control);
    return WaitForClipStart(control - 1, from);
}

std::size_t ProgramFixture::WaitForSilence(std::size_t from, std::size_t frames) const
{
    if (!Recorded())
        return 0;
    std::size_t at = 0;
    WaitUntil([&] {
        const std::vector<std::int16_t> all = recorder_->Interleaved();
        const std::size_t total = all.size() / 2;
        // Silence must lie wholly after `from`: with from = 1000 and the default 5512 frames
        // nothing is judged before frame 6512 exists.
        if (total < from + frames)
            return false;
        // Interleaved stereo holds two samples a frame, so the last `frames` frames are the last 2
        // * frames samples.
        if (!std::all_of(all.end() - static_cast<long>(2 * frames), all.end(),
                         [](std::int16_t v) { return v == 0; }))
            return false;
        // This is the end of the silent stretch, not its beginning. It stays 0 when the wait runs
        // out.
        at = total;
        return true;
    });
    return at;
}

std::size_t ProgramFixture::ExpectWholeLoop(int clip, std::size_t start) const
{
    if (!Recorded())
        return start;
    // The clip is mono and both channels are compared with it, so it must hold at least
    // kLoopFrames (33075) samples.
    const std::vector<std::int16_t>& samples = clips_[static_cast<std::size_t>(clip)];
    const std::int16_t gap[32] = {};  // zeros, which the clips never hold in a row
    // A gap of the program's comes back in every loop; where the server
    // loses a cycle now and then on a busy machine, a loop with a gap is
    // set aside and the one from the next seam taken.
    const int tries = server_->DropsCyclesUnderLoad() ? 4 : 1;
    for (int k = 1;; ++k) {
        if (!recorder_->WaitForFrames(start + kLoopFrames, std::chrono::seconds(10))) {
            ADD_FAILURE() << "no whole loop recorded from frame " << start;
            return start;
        }
        bool whole = true;
        long broken = -1;
        for (unsigned c = 0; c < 2; ++c) {
            // Kept in a named vector because the span below only points into it. WaitForFrames
            // above ensures that the recording reaches the span's end.
            const std::vector<std::int16_t> channel = recorder_->Channel(c);
            const std::span<const std::int16_t> loop(channel.data() + start, kLoopFrames);
            whole = whole && std::equal(loop.begin(), loop.end(), samples.begin());
            if (broken < 0)
                broken = FindExact(loop, gap);
        }
        // Only a loop with a gap is given another try. One that differs without a gap goes
        // straight to the checks below and fails there, so wrong samples are never excused as a
        // dropout.
        if (whole || broken < 0 || k == tries)
            break;
        std::printf("a gap %ld frames into the loop from frame %zu: the server's own dropout?\n", broken,
                    start);
        // The search begins at the gap, past this loop's own start, so it finds the clip's
        // beginning at a later seam. If none comes, `start` stays and the checks below fail on the
        // broken loop.
        const long next = testsupport::WaitForClipStart(
            *recorder_, samples, start + static_cast<std::size_t>(broken), std::chrono::seconds(10));
        if (next < 0)
            break;
        start = static_cast<std::size_t>(next);
    }
    for (unsigned c = 0; c < 2; ++c) {
        const std::vector<std::int16_t> channel = recorder_->Channel(c);
        const std::span<const std::int16_t> loop(channel.data() + start, kLoopFrames);
        // Decides the result for the loop finally chosen, whichever way the search ended. The
        // level is measured as well, so that a failure tells a wrong volume from displaced or
        // damaged samples.
        EXPECT_TRUE(std::equal(loop.begin(), loop.end(), samples.begin())) << "channel " << c;
        EXPECT_NEAR(Decibels(Rms(loop), Rms(samples)), 0.0, 0.01) << "channel " << c;
    }
    return start;
}

void ProgramFixture::ExpectZoomAnswers() const
{
    desktop().Click(client_.x + 40, client_.y + 20);  // the slider takes the focus
    // End comes first, so each key has to change the width, and the window is left at the 400 it
    // opened with. The place is compared with client_, so OpenMainWindow must have run.
    for (const auto& [key, width] : {std::pair{"End", 600}, std::pair{"Home", 400}}) {
        desktop().Key(key);
        // A copy: clang before 16 lets no lambda capture a structured binding.
        const int expected = width;
        EXPECT_TRUE(WaitUntil([&] { return desktop().Geometry(window_).width == expected; })) << key;
        const Rect now = desktop().Geometry(window_);
        EXPECT_EQ(now.x, client_.x) << key;
        EXPECT_EQ(now.y, client_.y) << key;
    }
}

void ProgramFixture::ExpectCleanExit(std::chrono::milliseconds timeout, bool quiet) const
{
    const std::optional<int> status = program_->WaitForExit(timeout);
    // No status means one of two things, still running or ended by a signal, and the message tells
    // them apart.
    ASSERT_TRUE(status.has_value()) << (program_->Running() ? "the program is still running; its threads:" +
                                                                  Threads(program_->Pid())
                                                            : "the program was ended by signal " +
                                                                  std::to_string(program_->Signal()));
    EXPECT_EQ(*status, 0) << ProgramOutput();
    const std::string output = ProgramOutput();
    if (quiet) {
        EXPECT_EQ(output, "") << "the program printed something";
    } else {
        // Other output is allowed here; only the marks of a sanitizer's report fail the case.
        for (const char* report : {"Sanitizer", "runtime error"})
            EXPECT_EQ(output.find(report), std::string::npos) << output;
    }
}

void ProgramFixture::Diagnose(const std::string& what) const
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The stem is built from suite and test name, so different cases do not overwrite each other's
    // files in the working directory.
    const std::string stem = CaseName(std::string(test->test_suite_name()) + "." + test->name()) + "-failure";
    const std::string shot = std::filesystem::absolute(stem + ".png").string();
    desktop().Screenshot(shot);
    std::string recording = "none";
    std::size_t frames = 0, loud = 0;
    if (recorder_ != nullptr) {
        const std::vector<std::int16_t> both = recorder_->Interleaved();
        frames = both.size() / 2;
        // Counts samples of both channels, so it can reach twice the number of frames.
        loud = static_cast<std::size_t>(
            std::count_if(both.begin(), both.end(), [](std::int16_t v) { return v != 0; }));
        recording = std::filesystem::absolute(stem + ".s16").string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the failure names it.
        std::ofstream(recording, std::ios::binary)
            .write(reinterpret_cast<const char*>(both.data()), static_cast<std::streamsize>(both.size() * 2));
    }
    ADD_FAILURE() << what << ": " << frames << " frames recorded, " << loud
                  << " samples of them not silent; screen saved as " << shot << ", recording (2 channels) as "
                  << recording << "; program output: " << ProgramOutput();
}

}  // namespace testsupport
