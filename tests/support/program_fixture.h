#pragma once
// The one fixture of the whole-program tests (tests/e2e, tests/reliability):
// the real program on a private desktop (Xvfb, openbox, a session bus),
// reaching a private sound server whose sink monitor is recorded.
//
// A case is a row of its test's table: a name, the ProgramOptions it runs
// with, and what it does through the fixture's helpers. The desktop is shared
// by the cases of one suite unless a row asks for one of its own; the
// server (the kind LAUTOMAT_TEST_SOUND_SERVER names, see sound_server.h),
// the recorder, the folder and the program are each case's own.
//
//   OpenMainWindow();
//   ASSERT_GE(ChooseLevel(4), 0);        // clicks "x - 3 dB", waits for clip 3
//   PressAltF4();
//   ExpectCleanExit();

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop.h"
#include "opener_stub.h"
#include "process.h"
#include "program.h"
#include "recorder.h"
#include "sound_server.h"
#include "stream_check.h"

namespace testsupport {

struct ProgramOptions {
    // false: no server is started and the program's PULSE_SERVER names a
    // socket where none listens; the sound helpers then fail the case.
    // Either way ALSA's default is the null PCM, so the program has no
    // output but the server, whatever the machine's ALSA holds, unless
    // `env` names another ALSA_CONFIG_PATH (alsa_output.h).
    bool soundServer = true;
    // A desktop of the case's own, for a case that ends or breaks it.
    bool ownDesktop = false;
    // false: that desktop has no window manager (a bare X server); implies ownDesktop.
    bool windowManager = true;
    // More for the program's environment, applied last; "" removes a variable.
    Env env;
};

// Public throughout, so that a table's rows (functions outside the fixture)
// can act through it.
class ProgramFixture : public ::testing::Test {
public:
    static constexpr unsigned kRate = 11025;  // the sink's rate: the clips' own, nothing resampled
    static constexpr std::size_t kLoopFrames = 3 * kRate;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Starts the server and its recorder (unless the options say none), then the program.
    void StartProgram(const ProgramOptions& options = {});
    // StartProgram, then waits for the main window, activates it, and
    // returns once it stands centred at 400 x 168 with its controls drawn.
    void OpenMainWindow(const ProgramOptions& options = {});

    Desktop& desktop() const { return own_ != nullptr ? *own_ : *shared_; }
    // Only in a case with a sound server.
    SoundServer& server() const { return *server_; }
    MonitorRecorder& recorder() const { return *recorder_; }
    // Kills the sound server and starts it again at the same address, with
    // a new recorder (frames count from 0 again).
    void RestartServer();
    Process& program() const { return *program_; }
    const std::filesystem::path& Dir() const { return dir_->Path(); }
    // Everything the program printed.
    std::string ProgramOutput() const;

    // The main window, as a user acts on it; rectangles and points in its
    // client coordinates.
    static Rect Indicator(int radio);  // a radio button's indicator
    void ClickRadio(int control) const;  // on its indicator
    // Alt+F4 to the main window, made active first: on a loaded desktop the
    // focus may have moved since the window opened, and the window manager
    // closes only the active window.
    void PressAltF4() const;
    void ClickLink(int control) const;  // 12 the website, 13 the mail button, in the middle
    std::string Grab(Rect r) const;  // raw RGB bytes

    // A stand-in for xdg-open in the program's PATH: records each request,
    // then runs `tail` (e.g. "exit 1").
    void InstallOpener(const std::string& tail = "exit 0") const;
    std::vector<OpenerRequest> Requests() const;

    // Waits until channel 0 holds clip `clip`'s first samples at or after
    // frame `from`; their index, or -1 after Diagnose.
    long WaitForClipStart(int clip, std::size_t from) const;
    // Clicks the level's radio button (2 to 6) and waits for its clip.
    long ChooseLevel(int control) const;
    // Waits until the last `frames` frames after `from` are silent on both
    // channels; the frame count then, or 0.
    std::size_t WaitForSilence(std::size_t from, std::size_t frames = kRate / 2) const;
    // One whole loop of clip `clip` from `start` on both channels: exact, at
    // its level. On a server that drops cycles under load, a loop with a gap
    // gives way to the next one (up to four). Where the loop it checked
    // starts.
    std::size_t ExpectWholeLoop(int clip, std::size_t start) const;
    // The window answers: the slider's End makes it 600 wide, Home 400,
    // and the client area keeps its place.
    void ExpectZoomAnswers() const;
    // Ends with exit code 0 within `timeout`, having printed nothing unless
    // `quiet` is false.
    void ExpectCleanExit(std::chrono::milliseconds timeout = 10s, bool quiet = true) const;
    // Fails the case with what it saw: the screen and the recording saved
    // beside the test, the program's output.
    void Diagnose(const std::string& what) const;

    // The five built-in clips' samples, by clip number.
    const ClipTable& Clips() const { return clips_; }

    std::string window_;  // the main window, once open
    Rect client_;  // its client area on the screen, once placed
    std::vector<long> helpers_;  // processes a case leaves behind (a hanging opener), killed after it

private:
    bool Recorded() const;  // false, failing the case, when it has no server

    static Desktop* shared_;
    std::unique_ptr<Desktop> own_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<SoundServer> server_;
    std::unique_ptr<MonitorRecorder> recorder_;
    std::unique_ptr<Process> program_;
    ClipTable clips_ = BuiltInClips();
};

// A readable test name for a row's name (gtest allows only letters, digits and '_').
std::string CaseName(const std::string& name);

}  // namespace testsupport
