// Faults around the real program, on a real desktop (Xvfb with openbox) and
// a private sound server: the server dying, freezing or restarting under a
// looping clip, SIGTERM, SIGINT and SIGHUP, the display lost, the window destroyed
// by another client, and a desktop opener that is missing, fails or never
// returns. The program must neither crash nor hang, keep answering,
// and end through its one end sequence with exit code 0.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "program_fixture.h"

using namespace testsupport;

namespace {

// The state letter and parent of process `pid`, from /proc; parent -1 when it is gone.
std::pair<char, long> StateAndParent(const std::filesystem::path& proc)
{
    const std::string stat = ReadFile(proc / "stat");
    const std::size_t close = stat.rfind(')');  // the command name may hold anything
    char state = '?';
    long ppid = -1;
    if (close != std::string::npos)
        std::istringstream(stat.substr(close + 1)) >> state >> ppid;
    return {state, ppid};
}

// The state letter of every process whose parent is `parent`.
std::vector<char> ChildStates(pid_t parent)
{
    std::vector<char> states;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto [state, ppid] = StateAndParent(entry.path());
        if (ppid == parent)
            states.push_back(state);
    }
    return states;
}

// What befalls the program while "x - 1 dB" loops, and what must follow.
struct Disruption {
    std::string name;
    ProgramOptions options;
    std::function<void(ProgramFixture&)> strike;
    enum class Then {
        // The window answers (a click is taken, the zoom slider works) and a
        // close ends the program with 0.
        Answers,
        // The program ends by itself with 0 within 5 s through its end
        // sequence: the clip plays on untouched up to the stop, then silence.
        Ends,
        // The server is back: the next level choice plays its clip from the
        // first sample, whole, after silence; a close ends with 0.
        PlaysAgain,
    } then;
    // The display's own libraries may say why they gave up (Qt's "The X11
    // connection broke"); the program itself still prints nothing.
    bool platformMayPrint = false;
};

// gtest names the row in its messages, rather than dumping its bytes.
void PrintTo(const Disruption& row, std::ostream* out)
{
    *out << row.name;
}

void Send(ProgramFixture& f, int signal)
{
    ASSERT_EQ(::kill(f.program().Pid(), signal), 0);
}

// Runs an X client on the program's desktop.
void Desktop(ProgramFixture& f, const std::vector<std::string>& argv)
{
    ASSERT_EQ(Run(argv, f.desktop().Env()).status, 0) << argv[0] << " failed";
}

const Disruption kDisruptions[] = {
    {"server killed", {}, [](ProgramFixture& f) { f.server().Kill(); }, Disruption::Then::Answers},
    {"server frozen", {}, [](ProgramFixture& f) { f.server().Freeze(); }, Disruption::Then::Answers},
    // An update or a replaced sink restarts the user's sound server.
    {"server restarted", {}, [](ProgramFixture& f) { f.RestartServer(); }, Disruption::Then::PlaysAgain},
    {"SIGTERM", {}, [](ProgramFixture& f) { Send(f, SIGTERM); }, Disruption::Then::Ends},
    {"SIGINT", {}, [](ProgramFixture& f) { Send(f, SIGINT); }, Disruption::Then::Ends},
    {"SIGHUP", {}, [](ProgramFixture& f) { Send(f, SIGHUP); }, Disruption::Then::Ends},
    // Signals whose default would end the program by them, against its
    // exit code 0: taken as a hang-up.
    {"SIGUSR1", {}, [](ProgramFixture& f) { Send(f, SIGUSR1); }, Disruption::Then::Ends},
    {"SIGUSR2", {}, [](ProgramFixture& f) { Send(f, SIGUSR2); }, Disruption::Then::Ends},
    {"SIGALRM", {}, [](ProgramFixture& f) { Send(f, SIGALRM); }, Disruption::Then::Ends},
    // The X server ending at logout, or killed; xkill closes the program's
    // connection. Qt and Xlib then end the process themselves.
    {"display lost: Xvfb SIGTERM",
     {.ownDesktop = true, .env = {}},
     [](ProgramFixture& f) { f.desktop().KillDisplay(SIGTERM); },
     Disruption::Then::Ends,
     true},
    {"display lost: Xvfb SIGKILL",
     {.ownDesktop = true, .env = {}},
     [](ProgramFixture& f) { f.desktop().KillDisplay(SIGKILL); },
     Disruption::Then::Ends,
     true},
    {"display lost: xkill",
     {},
     [](ProgramFixture& f) {
         Desktop(f, {"xkill", "-id", f.window_});
     },
     Disruption::Then::Ends,
     true},
    // Another client destroys the main window.
    {"window destroyed",
     {},
     [](ProgramFixture& f) {
         Desktop(f, {"xdotool", "windowclose", f.window_});
     },
     Disruption::Then::Ends},
};

// The desktop's opener is missing, fails, or never returns.
struct Opener {
    std::string name;
    std::optional<std::string> tail;  // run after the request is recorded; none: no opener at all
};

void PrintTo(const Opener& row, std::ostream* out)
{
    *out << row.name;
}

const Opener kOpeners[] = {
    {"missing", std::nullopt},
    {"failing", "exit 1"},
    {"hanging", "exec /bin/sleep 100000"},  // the shell's pid becomes sleep's
};

}  // namespace

class FaultTest : public ProgramFixture {};

class DisruptionTest : public FaultTest, public ::testing::WithParamInterface<Disruption> {};

TEST_P(DisruptionTest, NeitherCrashesNorHangs)
{
    const Disruption& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(row.options));
    ASSERT_GE(ChooseLevel(3), 0);  // "x - 1 dB"

    const std::size_t at = recorder().Frames();
    const auto struck = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(row.strike(*this));

    if (row.then == Disruption::Then::Answers) {
        // Another level: the device may have no server, but the click must be taken.
        const std::string before = Grab(Indicator(4));
        ClickRadio(4);
        EXPECT_TRUE(WaitUntil([&] { return Grab(Indicator(4)) != before; }))
            << "the radio button was not redrawn";
        ClickRadio(1);
        ClickRadio(6);
        ASSERT_NO_FATAL_FAILURE(ExpectZoomAnswers());
        EXPECT_TRUE(program().Running()) << "the program ended by itself";
        EXPECT_EQ(desktop().Windows(program().Pid(), kMainTitle).size(), 1u);

        const auto asked = std::chrono::steady_clock::now();
        PressAltF4();
        ASSERT_NO_FATAL_FAILURE(ExpectCleanExit());
        std::printf(
            "%s: closed %.0f ms after the request\n", row.name.c_str(),
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
        return;
    }

    if (row.then == Disruption::Then::PlaysAgain) {
        const long start = ChooseLevel(4);  // "x - 3 dB"
        ASSERT_GE(start, 0) << "nothing plays on the restarted server";
        ASSERT_NO_FATAL_FAILURE(ExpectWholeLoop(3, static_cast<std::size_t>(start)));
        const StreamVerdict verdict = ReadSegments(recorder().Channel(0), Clips());
        EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
        // Silence (if the recording began early enough to hold any), then clip 3 alone.
        ASSERT_FALSE(verdict.segments.empty());
        EXPECT_EQ(verdict.segments.back().clip, 3);
        for (std::size_t i = 0; i + 1 < verdict.segments.size(); ++i)
            EXPECT_EQ(verdict.segments[i].clip, 0) << "sound before the choice";
        PressAltF4();
        ASSERT_NO_FATAL_FAILURE(ExpectCleanExit());
        return;
    }

    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(5s, !row.platformMayPrint));
    std::printf("%s: exit code 0 %.0f ms after it\n", row.name.c_str(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - struck).count());
    EXPECT_TRUE(desktop().Windows(program().Pid()).empty());
    ASSERT_GT(WaitForSilence(at), 0u) << "still sounding";
    const StreamVerdict verdict = ReadSegments(recorder().Channel(0), Clips());
    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    ASSERT_EQ(verdict.segments.size(), 3u);
    EXPECT_EQ(verdict.segments[1].clip, 2);
    EXPECT_EQ(verdict.segments[2].clip, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, DisruptionTest, ::testing::ValuesIn(kDisruptions),
                         [](const auto& info) { return CaseName(info.param.name); });

TEST_F(FaultTest, SignalDuringTheStartFailureMessageEndsWithZero)
{
    ASSERT_NO_FATAL_FAILURE(
        StartProgram({.env = {{"PULSE_SERVER", "unix:" + (Dir() / "no-server").string()}}}));
    const std::optional<std::string> box = desktop().WaitForWindow(program().Pid(), "^Fehler$");
    ASSERT_TRUE(box.has_value()) << ProgramOutput();
    ASSERT_EQ(::kill(program().Pid(), SIGTERM), 0);
    ExpectCleanExit(5s);
}

namespace {

// What else befalls the start-up failure message ("Fehler", no sound output):
// each ends the program with 0, the message gone.
struct BoxFault {
    std::string name;
    bool ownDesktop;
    std::function<void(ProgramFixture&, const std::string& box)> strike;
    bool platformMayPrint = false;  // as in Disruption
};

void PrintTo(const BoxFault& row, std::ostream* out)
{
    *out << row.name;
}

const BoxFault kBoxFaults[] = {
    {"SIGUSR1", false, [](ProgramFixture& f, const std::string&) { Send(f, SIGUSR1); }},
    {"box destroyed", false,
     [](ProgramFixture& f, const std::string& box) { Desktop(f, {"xdotool", "windowclose", box}); }},
    {"display lost: Xvfb SIGKILL", true,
     [](ProgramFixture& f, const std::string&) { f.desktop().KillDisplay(SIGKILL); }, true},
    {"display lost: xkill", false,
     [](ProgramFixture& f, const std::string& box) { Desktop(f, {"xkill", "-id", box}); }, true},
};

}  // namespace

class BoxFaultTest : public FaultTest, public ::testing::WithParamInterface<BoxFault> {};

TEST_P(BoxFaultTest, EndsWithZero)
{
    const BoxFault& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartProgram({.soundServer = false, .ownDesktop = row.ownDesktop, .env = {}}));
    const std::optional<std::string> box = desktop().WaitForWindow(program().Pid(), "^Fehler$");
    ASSERT_TRUE(box.has_value()) << ProgramOutput();
    ASSERT_NO_FATAL_FAILURE(row.strike(*this, *box));
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(5s, !row.platformMayPrint));
    if (!row.ownDesktop) {
        EXPECT_TRUE(desktop().Windows(program().Pid()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, BoxFaultTest, ::testing::ValuesIn(kBoxFaults),
                         [](const auto& info) { return CaseName(info.param.name); });

// A signal while the program is still starting, counted from the moment its
// own code runs (the loader before it is no part of the program, and takes
// long on a loaded machine): it is then checking the display or making its
// application object. Every signal that would end it by itself ends it
// with 0; a broken pipe is no reason to end at all.
struct EarlySignal {
    std::string name;
    int signal;
    std::chrono::milliseconds after;
    bool ends;
};

void PrintTo(const EarlySignal& row, std::ostream* out)
{
    *out << row.name;
}

const EarlySignal kEarlySignals[] = {
    {"SIGTERM at once", SIGTERM, 0ms, true},    {"SIGHUP at once", SIGHUP, 0ms, true},
    {"SIGINT at once", SIGINT, 0ms, true},      {"SIGUSR2 at once", SIGUSR2, 0ms, true},
    {"SIGALRM at once", SIGALRM, 0ms, true},    {"SIGTERM at 20 ms", SIGTERM, 20ms, true},
    {"SIGHUP at 20 ms", SIGHUP, 20ms, true},    {"SIGUSR1 at 20 ms", SIGUSR1, 20ms, true},
    {"SIGTERM at 70 ms", SIGTERM, 70ms, true},  {"SIGPIPE at once", SIGPIPE, 0ms, false},
    {"SIGPIPE at 20 ms", SIGPIPE, 20ms, false},
};

// The signals `pid` catches, from /proc (bit n-1 for signal n); 0 when gone.
static std::uint64_t CaughtSignals(pid_t pid)
{
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

class EarlySignalTest : public FaultTest, public ::testing::WithParamInterface<EarlySignal> {};

TEST_P(EarlySignalTest, EndsWithZeroOrRunsOn)
{
    const EarlySignal& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    // The program's own code has begun once it catches a signal of its own
    // (a broken pipe or a hang-up; a sanitizer's are others); looked at
    // closely, so that the delay counts from it.
    const std::uint64_t own = (1ull << (SIGPIPE - 1)) | (1ull << (SIGTERM - 1));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((CaughtSignals(program().Pid()) & own) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never began";
        std::this_thread::sleep_for(100us);
    }
    std::this_thread::sleep_for(row.after);
    ASSERT_TRUE(program().Running()) << "ended before the signal";
    ASSERT_EQ(::kill(program().Pid(), row.signal), 0);
    if (row.ends) {
        ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(5s));
        EXPECT_TRUE(desktop().Windows(program().Pid()).empty());
        return;
    }
    const std::optional<std::string> window = desktop().WaitForWindow(program().Pid(), kMainTitle);
    ASSERT_TRUE(window.has_value()) << (program().Running() ? "no main window"
                                                            : "ended by signal " +
                                                                  std::to_string(program().Signal()));
    window_ = *window;
    ASSERT_TRUE(desktop().Activate(window_));
    const std::optional<Rect> placed = WaitUntilCentred(desktop(), window_, 400);
    ASSERT_TRUE(placed.has_value());
    client_ = *placed;
    ASSERT_GE(ChooseLevel(2), 0) << "the program does not answer";
    PressAltF4();
    ExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Faults, EarlySignalTest, ::testing::ValuesIn(kEarlySignals),
                         [](const auto& info) { return CaseName(info.param.name); });

// An X server that takes the connection but never answers (stopped, or
// hung): no display to show anything on, so the program ends quietly, by
// itself within a few seconds or at once on a signal.
struct StoppedServer {
    std::string name;
    std::optional<int> signal;  // sent half a second after the start
};

void PrintTo(const StoppedServer& row, std::ostream* out)
{
    *out << row.name;
}

const StoppedServer kStoppedServers[] = {
    {"by itself", std::nullopt},
    {"on SIGTERM", SIGTERM},
};

class StoppedServerTest : public FaultTest, public ::testing::WithParamInterface<StoppedServer> {};

TEST_P(StoppedServerTest, EndsQuietlyWithZero)
{
    testsupport::Desktop bare(false);
    ASSERT_TRUE(bare.Ready());
    bare.SignalDisplay(SIGSTOP);
    const std::unique_ptr<Process> lautomat =
        testsupport::StartProgram(&bare, Dir(), {{"PULSE_SERVER", "unix:/nonexistent"}});
    if (GetParam().signal) {
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(::kill(lautomat->Pid(), *GetParam().signal), 0);
    }
    const auto started = std::chrono::steady_clock::now();
    const std::optional<int> status = lautomat->WaitForExit(20s);
    bare.SignalDisplay(SIGCONT);
    ASSERT_TRUE(status.has_value()) << (lautomat->Running() ? "still waiting for the display"
                                                            : "ended by signal " +
                                                                  std::to_string(lautomat->Signal()));
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(ReadFile(Dir() / "output"), "");
    std::printf("%s: exit code 0 %.0f ms after the start or the signal\n", GetParam().name.c_str(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
}

INSTANTIATE_TEST_SUITE_P(Faults, StoppedServerTest, ::testing::ValuesIn(kStoppedServers),
                         [](const auto& info) { return CaseName(info.param.name); });

// A quit from the keyboard (Ctrl+\\) is the one signal that still ends the
// program by itself, with its conventional core dump.
TEST_F(FaultTest, SigquitStillDumpsCore)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ASSERT_EQ(::kill(program().Pid(), SIGQUIT), 0);
    EXPECT_FALSE(program().WaitForExit(5s).has_value());
    EXPECT_EQ(program().Signal(), SIGQUIT);
}

// Standard error a pipe whose reader has gone (lautomat 2>&1 | true): the
// writes of Qt's messages (every debug category on) must fail, not kill.
TEST_F(FaultTest, ClosedStandardErrorDoesNotKill)
{
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::close(pipe[0]);
    const std::unique_ptr<Process> lautomat = testsupport::StartProgram(
        &desktop(), Dir(), {{"PULSE_SERVER", "unix:/nonexistent"}, {"QT_LOGGING_RULES", "*.debug=true"}},
        pipe[1]);
    ::close(pipe[1]);
    // Its main window, or the message that no sound device answers.
    ASSERT_TRUE(desktop().WaitForWindow(lautomat->Pid(), ".*").has_value())
        << (lautomat->Running() ? "no window" : "ended by signal " + std::to_string(lautomat->Signal()));
    ASSERT_EQ(::kill(lautomat->Pid(), SIGTERM), 0);
    EXPECT_EQ(lautomat->WaitForExit(5s), std::optional<int>(0)) << "ended by signal " << lautomat->Signal();
}

// Signals that keep coming while the program ends (Ctrl+C held down, a
// session that signals the whole group again) must not change its exit
// code: once the end has begun, a further SIGTERM or SIGINT is no reason to
// die by it.
TEST_F(FaultTest, SignalsDuringTheEndStillExitZero)
{
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ASSERT_GE(ChooseLevel(2), 0);
    const std::size_t at = recorder().Frames();
    int sent = 0;
    while (program().Running() && sent < 2000) {
        ::kill(program().Pid(), sent % 2 == 0 ? SIGTERM : SIGINT);
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("%d signals sent until the program had ended\n", sent);
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(5s));
    EXPECT_GT(WaitForSilence(at), 0u);
}

// None of the opener's faults may hold up the window or leave a zombie behind.
class OpenerTest : public FaultTest, public ::testing::WithParamInterface<Opener> {};

TEST_P(OpenerTest, NeverBlocksTheWindow)
{
    const Opener& row = GetParam();
    if (row.tail)
        InstallOpener(*row.tail);
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    ASSERT_GE(ChooseLevel(4), 0);  // "x - 3 dB"

    const std::size_t at = recorder().Frames();
    ClickLink(12);
    ClickLink(13);
    EXPECT_GT(WaitForSilence(at), 0u) << "the link did not stop the sound";
    if (row.tail) {
        ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 2; })) << "the opener was not started twice";
        if (row.name == "hanging")
            for (const OpenerRequest& request : Requests())
                helpers_.push_back(request.pid);
    }

    // The window still answers: another level plays at once.
    const auto clicked = std::chrono::steady_clock::now();
    EXPECT_GE(ChooseLevel(6), 0) << "the program no longer answers";  // "x - 10 dB"
    std::printf(
        "%s opener: the next level sounded %.0f ms after its click\n", row.name.c_str(),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clicked).count());

    const std::vector<char> children = ChildStates(program().Pid());
    EXPECT_EQ(std::count(children.begin(), children.end(), 'Z'), 0) << "a zombie child is left";
    for (long helper : helpers_)
        EXPECT_NE(StateAndParent("/proc/" + std::to_string(helper)).second, program().Pid())
            << "the hanging opener is still the program's child";
    EXPECT_EQ(desktop().Windows(program().Pid()).size(), 1u) << "a window besides the main one";

    PressAltF4();
    ExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Opener, OpenerTest, ::testing::ValuesIn(kOpeners),
                         [](const auto& info) { return CaseName(info.param.name); });
