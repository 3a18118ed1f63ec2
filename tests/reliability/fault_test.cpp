// Faults around the real program, on a real desktop (Xvfb with openbox) and
// a private sound server: the server dying, freezing or restarting under a
// looping clip, SIGTERM, SIGINT and SIGHUP, the display lost, the window destroyed
// by another client, and a desktop opener that is missing, fails or never
// returns. The program must neither crash nor hang, keep answering,
// and end through its one end sequence with exit code 0.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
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
    // Both ends of the real-time signals.
    {"SIGRTMIN", {}, [](ProgramFixture& f) { Send(f, SIGRTMIN); }, Disruption::Then::Ends},
    {"SIGRTMAX", {}, [](ProgramFixture& f) { Send(f, SIGRTMAX); }, Disruption::Then::Ends},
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

    // At once, not after a grace: within 1.5 s, well beyond the half-second
    // bound of an end that is stuck.
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(1500ms, !row.platformMayPrint));
    std::printf("%s: exit code 0 %.0f ms after it\n", row.name.c_str(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - struck).count());
    EXPECT_TRUE(desktop().Windows(program().Pid()).empty());
    ASSERT_GT(WaitForSilence(at), 0u) << "still sounding";
    const StreamVerdict verdict = ReadSegments(recorder().Channel(0), Clips());
    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    ASSERT_EQ(verdict.segments.size(), 3u);
    EXPECT_EQ(verdict.segments[1].clip, 2);
    EXPECT_EQ(verdict.segments[2].clip, 0);
    // Silent within 0.3 s of the strike (the recorder's own delay
    // included): the clip does not play on while the end waits.
    EXPECT_LE(verdict.segments[2].start, at + kRate * 3 / 10)
        << "silent only " << (verdict.segments[2].start - at) * 1000 / kRate << " ms after it";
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
     [](ProgramFixture& f, const std::string& box) {
         Desktop(f, {"xdotool", "windowclose", box});
     }},
    {"display lost: Xvfb SIGKILL", true,
     [](ProgramFixture& f, const std::string&) { f.desktop().KillDisplay(SIGKILL); }, true},
    {"display lost: xkill", false,
     [](ProgramFixture& f, const std::string& box) {
         Desktop(f, {"xkill", "-id", box});
     },
     true},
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
    // Sent instead the moment the first handler goes in (the program held
    // there by a tracer): it must wait for all of them, not meet a default.
    bool whileHandlersGoIn = false;
};

void PrintTo(const EarlySignal& row, std::ostream* out)
{
    *out << row.name;
}

const EarlySignal kEarlySignals[] = {
    {"SIGTERM at once", SIGTERM, 0ms, true},
    {"SIGHUP at once", SIGHUP, 0ms, true},
    {"SIGINT at once", SIGINT, 0ms, true},
    {"SIGUSR2 at once", SIGUSR2, 0ms, true},
    {"SIGALRM at once", SIGALRM, 0ms, true},
    {"SIGTERM at 20 ms", SIGTERM, 20ms, true},
    {"SIGHUP at 20 ms", SIGHUP, 20ms, true},
    {"SIGUSR1 at 20 ms", SIGUSR1, 20ms, true},
    {"SIGTERM at 70 ms", SIGTERM, 70ms, true},
    {"SIGPIPE at once", SIGPIPE, 0ms, false},
    {"SIGPIPE at 20 ms", SIGPIPE, 20ms, false},
    {"SIGPIPE while the handlers go in", SIGPIPE, 0ms, false, true},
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

// Stops `pid` (just started, one thread) at the entry of its first
// rt_sigaction that sets a handler for SIGTERM, sends it `signal` there and
// lets it go; from a tracer process of its own, so that the program's end
// still reaches its parent. "" once sent, else why not.
std::string SignalWhileHandlersGoIn(pid_t pid, int signal)
{
    // The tracer is a fork of a test that runs threads: plain calls only.
    const std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
    const auto catchesSigterm = [&statusPath] {
        char text[4096];
        const int fd = ::open(statusPath.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0)
            ::close(fd);
        text[n > 0 ? n : 0] = '\0';
        const char* line = std::strstr(text, "SigCgt:");
        std::uint64_t caught = 0;
        for (const char* c = line != nullptr ? line + 7 : text + std::strlen(text); *c != '\n' && *c != '\0';
             ++c) {
            if (*c >= '0' && *c <= '9')
                caught = caught * 16 + static_cast<std::uint64_t>(*c - '0');
            else if (*c >= 'a' && *c <= 'f')
                caught = caught * 16 + static_cast<std::uint64_t>(*c - 'a' + 10);
        }
        return (caught & (1ull << (SIGTERM - 1))) != 0;
    };
    const pid_t tracer = ForkChild();
    if (tracer == 0) {
        int status = 0;
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0 ||
            ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 || ::waitpid(pid, &status, __WALL) != pid)
            ::_exit(2);
        if (catchesSigterm())
            ::_exit(3);
        int inject = 0;
        for (;;) {
            if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(inject))) !=
                    0 ||
                ::waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status))
                ::_exit(4);
            inject = 0;
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                // A signal for it (not a stop of the tracer's own): handed on.
                if ((status >> 16) == 0)
                    inject = WSTOPSIG(status);
                continue;
            }
            __ptrace_syscall_info info{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
                ::_exit(5);
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_rt_sigaction &&
                info.entry.args[0] == SIGTERM && info.entry.args[1] != 0) {
                ::kill(pid, signal);
                ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
                ::_exit(0);
            }
        }
    }
    int status = 0;
    if (tracer < 0 || ::waitpid(tracer, &status, 0) != tracer || !WIFEXITED(status))
        return "the tracer failed";
    switch (WEXITSTATUS(status)) {
    case 0:
        return "";
    case 3:
        return "its handlers were in before the tracer held it";
    default:
        return "the tracer failed (" + std::to_string(WEXITSTATUS(status)) + ")";
    }
}

class EarlySignalTest : public FaultTest, public ::testing::WithParamInterface<EarlySignal> {};

TEST_P(EarlySignalTest, EndsWithZeroOrRunsOn)
{
    const EarlySignal& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    if (row.whileHandlersGoIn) {
        const std::string failed = SignalWhileHandlersGoIn(program().Pid(), row.signal);
        ASSERT_EQ(failed, "");
    } else {
        // The program's own code has begun once it catches a signal of its
        // own (a broken pipe or a hang-up; a sanitizer's are others); looked
        // at closely, so that the delay counts from it.
        const std::uint64_t own = (1ull << (SIGPIPE - 1)) | (1ull << (SIGTERM - 1));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((CaughtSignals(program().Pid()) & own) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never began";
            std::this_thread::sleep_for(100us);
        }
        std::this_thread::sleep_for(row.after);
        ASSERT_TRUE(program().Running()) << "ended before the signal";
        ASSERT_EQ(::kill(program().Pid(), row.signal), 0);
    }
    if (row.ends) {
        ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(5s));
        EXPECT_TRUE(desktop().Windows(program().Pid()).empty());
        return;
    }
    const std::optional<std::string> window = desktop().WaitForWindow(program().Pid(), kMainTitle);
    ASSERT_TRUE(window.has_value()) << (program().Running()
                                            ? "no main window"
                                            : "ended by signal " + std::to_string(program().Signal()));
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
    ASSERT_TRUE(status.has_value()) << (lautomat->Running()
                                            ? "still waiting for the display"
                                            : "ended by signal " + std::to_string(lautomat->Signal()));
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(ReadFile(Dir() / "output"), "");
    std::printf(
        "%s: exit code 0 %.0f ms after the start or the signal\n", GetParam().name.c_str(),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
}

INSTANTIATE_TEST_SUITE_P(Faults, StoppedServerTest, ::testing::ValuesIn(kStoppedServers),
                         [](const auto& info) { return CaseName(info.param.name); });

namespace {

// The processor time `pid` has used, from /proc; zero when it is gone.
std::chrono::milliseconds CpuTime(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stol(field);  // utime, stime
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Holds one thread of another process as a debugger would, from a tracer
// process of its own, until the process ends or the hold is dropped. The
// other threads run on.
class HeldThread {
public:
    explicit HeldThread(pid_t tid)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        tracer_ = ForkChild();
        if (tracer_ == 0) {
            ::close(ready[0]);
            int status = 0;
            if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 ||
                ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 ||
                ::waitpid(tid, &status, __WALL) != tid)
                ::_exit(1);
            const char held = 1;
            if (::write(ready[1], &held, 1) != 1)
                ::_exit(1);
            // Left stopped at every stop, until it ends; the tracer then reaps
            // it, so that its parent hears of its end.
            while (::waitpid(tid, &status, __WALL) == tid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char held = 0;
        held_ = tracer_ > 0 && ::read(ready[0], &held, 1) == 1;
        ::close(ready[0]);
    }
    ~HeldThread()
    {
        if (tracer_ > 0) {
            ::kill(tracer_, SIGKILL);  // the thread is let go with it
            ::waitpid(tracer_, nullptr, 0);
        }
    }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

    bool Held() const { return held_; }

private:
    pid_t tracer_ = -1;
    bool held_ = false;
};

// The program's thread waits inside a library that does not return, before
// the window or while a clip loops. SIGTERM must still end the program with
// 0 within about a second, and what sounds must fall silent at once, not
// only when the process dies.
struct StuckMain {
    std::string name;
    // Starts the program (the fixture's StartProgram or OpenMainWindow) and
    // returns once its thread is stuck; what it must keep for that (an open
    // FIFO, a tracer, a stopped server) goes into `keep`.
    std::function<void(ProgramFixture&, std::vector<std::shared_ptr<void>>& keep)> stick;
    bool sounding;  // a clip loops while it is stuck
    bool quiet = true;  // the program prints nothing
    // Stuck in a call that TSan does not treat as blocking (a read of a FIFO
    // that nobody writes): under TSan a signal's handler waits until the
    // thread is back in TSan's code, which never happens (the program
    // without TSan takes it at once).
    bool signalHeldByTsan = false;
};

void PrintTo(const StuckMain& row, std::ostream* out)
{
    *out << row.name;
}

// Waits until the program has spent `cpu` of processor time: it is deep in
// a library's work, far past its whole ordinary start.
void WaitForCpu(ProgramFixture& f, std::chrono::milliseconds cpu)
{
    ASSERT_TRUE(WaitUntil([&] { return CpuTime(f.program().Pid()) >= cpu || !f.program().Running(); }))
        << "the program never got busy";
    ASSERT_TRUE(f.program().Running()) << "it ended before the signal";
}

// An ALSA configuration that alsa-lib reads when no sound server answers.
void StartWithAlsaConfig(ProgramFixture& f, const std::string& path)
{
    f.StartProgram({.soundServer = false, .env = {{"ALSA_CONFIG_PATH", path}}});
}

const StuckMain kStuckMains[] = {
    {"ALSA configuration a FIFO",
     [](ProgramFixture& f, std::vector<std::shared_ptr<void>>& keep) {
         const std::string fifo = (f.Dir() / "asound.fifo").string();
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         ASSERT_NO_FATAL_FAILURE(StartWithAlsaConfig(f, fifo));
         // A writer that never writes: once the program reads, it waits for good.
         int writer = -1;
         ASSERT_TRUE(WaitUntil([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
             << "the program never opened its configuration";
         keep.push_back(std::shared_ptr<void>(nullptr, [writer](void*) { ::close(writer); }));
     },
     false, true, true},
    {"ALSA configuration dev zero",
     [](ProgramFixture& f, std::vector<std::shared_ptr<void>>&) {
         ASSERT_NO_FATAL_FAILURE(StartWithAlsaConfig(f, "/dev/zero"));
         ASSERT_NO_FATAL_FAILURE(WaitForCpu(f, 300ms));
     },
     false},
    // A dbus-daemon stopped: it takes connections and never answers. The
    // program leaves it out and says so; the window works.
    {"session bus stopped",
     [](ProgramFixture& f, std::vector<std::shared_ptr<void>>& keep) {
         const std::filesystem::path socket = f.Dir() / "mute-bus";
         const pid_t bus = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                  "--address=unix:path=" + socket.string()});
         ASSERT_GT(bus, 0);
         keep.push_back(std::shared_ptr<void>(nullptr, [bus](void*) {
             ::kill(bus, SIGKILL);
             ::waitpid(bus, nullptr, 0);
         }));
         ASSERT_TRUE(WaitUntil([&] { return SocketAccepts(socket); })) << "the bus did not start";
         ASSERT_EQ(::kill(bus, SIGSTOP), 0);
         ASSERT_NO_FATAL_FAILURE(
             f.OpenMainWindow({.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string()}}}));
         ASSERT_GE(f.ChooseLevel(3), 0) << "the window does not answer";
     },
     true, false},
    // The X server stopped under a looping clip: the end waits for it in xcb.
    {"X server stopped",
     [](ProgramFixture& f, std::vector<std::shared_ptr<void>>& keep) {
         ASSERT_NO_FATAL_FAILURE(f.OpenMainWindow({.ownDesktop = true, .env = {}}));
         ASSERT_GE(f.ChooseLevel(3), 0);
         f.desktop().SignalDisplay(SIGSTOP);
         keep.push_back(std::shared_ptr<void>(nullptr, [&f](void*) { f.desktop().SignalDisplay(SIGCONT); }));
     },
     true},
    // Whatever the thread waits in: held as a debugger holds it.
    {"program thread held",
     [](ProgramFixture& f, std::vector<std::shared_ptr<void>>& keep) {
         ASSERT_NO_FATAL_FAILURE(f.OpenMainWindow());
         ASSERT_GE(f.ChooseLevel(3), 0);
         auto held = std::make_shared<HeldThread>(f.program().Pid());
         ASSERT_TRUE(held->Held()) << "could not hold the program's thread (ptrace)";
         keep.push_back(held);
     },
     true},
};

}  // namespace

class StuckMainTest : public FaultTest, public ::testing::WithParamInterface<StuckMain> {};

TEST_P(StuckMainTest, SigtermEndsWithinASecond)
{
    const StuckMain& row = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (row.signalHeldByTsan)
        GTEST_SKIP()
            << "TSan holds the signal back while the thread waits in a call it does not see as blocking";
#endif
    std::vector<std::shared_ptr<void>> keep;
    ASSERT_NO_FATAL_FAILURE(row.stick(*this, keep));
    ASSERT_TRUE(program().Running());
    const std::size_t at = row.sounding ? recorder().Frames() : 0;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program().Pid(), SIGTERM), 0);
    const std::optional<int> status = program().WaitForExit(1500ms);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    keep.clear();
    ASSERT_TRUE(status.has_value()) << (program().Running()
                                            ? "still running 1.5 s after SIGTERM"
                                            : "ended by signal " + std::to_string(program().Signal()));
    EXPECT_EQ(*status, 0);
    std::printf("%s: exit code 0 %.0f ms after SIGTERM\n", row.name.c_str(), ms);
    const std::string output = ProgramOutput();
    if (row.quiet) {
        EXPECT_EQ(output, "");
    }
    if (!row.sounding)
        return;
    // Silent from at most 0.3 s after the signal (the recorder's own delay
    // included), long before the bound that ends a stuck program.
    ASSERT_GT(WaitForSilence(at), 0u) << "still sounding";
    const StreamVerdict verdict = ReadSegments(recorder().Channel(0), Clips());
    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    ASSERT_GE(verdict.segments.size(), 2u);
    const Segment& last = verdict.segments.back();
    EXPECT_EQ(last.clip, 0);
    EXPECT_EQ(verdict.segments[verdict.segments.size() - 2].clip, 2);
    std::printf("%s: silent from %ld ms after SIGTERM\n", row.name.c_str(),
                (static_cast<long>(last.start) - static_cast<long>(at)) * 1000 / static_cast<long>(kRate));
    EXPECT_LE(last.start, at + kRate * 3 / 10)
        << "silent only " << (last.start - at) * 1000 / kRate << " ms after the signal";
}

INSTANTIATE_TEST_SUITE_P(Faults, StuckMainTest, ::testing::ValuesIn(kStuckMains),
                         [](const auto& info) { return CaseName(info.param.name); });

namespace {

// Where the stopped bus is found: named in the environment, or in the
// place libdbus looks when none is named ($XDG_RUNTIME_DIR/bus).
struct MuteBus {
    std::string name;
    bool named;
};

void PrintTo(const MuteBus& row, std::ostream* out)
{
    *out << row.name;
}

const MuteBus kMuteBuses[] = {{"named", true}, {"in the default place", false}};

}  // namespace

// A session bus that never answers is said once, and the window works as
// ever: a level plays and Alt+F4 closes.
class MuteBusTest : public FaultTest, public ::testing::WithParamInterface<MuteBus> {};

TEST_P(MuteBusTest, IsLeftOut)
{
    // The program's runtime folder, which StartProgram makes too.
    const std::filesystem::path socket = GetParam().named ? Dir() / "mute-bus" : Dir() / "runtime" / "bus";
    std::filesystem::create_directories(socket.parent_path());
    const pid_t bus = Spawn(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()});
    ASSERT_GT(bus, 0);
    const std::shared_ptr<void> reap(nullptr, [bus](void*) {
        ::kill(bus, SIGKILL);
        ::waitpid(bus, nullptr, 0);
    });
    ASSERT_TRUE(WaitUntil([&] { return SocketAccepts(socket); })) << "the bus did not start";
    ASSERT_EQ(::kill(bus, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(OpenMainWindow(
        {.env = {{"DBUS_SESSION_BUS_ADDRESS", GetParam().named ? "unix:path=" + socket.string() : ""}}}));
    ASSERT_GE(ChooseLevel(4), 0) << "the window does not answer";
    PressAltF4();
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(10s, false));
    const std::string output = ProgramOutput();
    const std::string said = "D-Bus-Sitzungsbus antwortet nicht";
    ASSERT_NE(output.find(said), std::string::npos) << output;
    EXPECT_EQ(output.find(said, output.find(said) + 1), std::string::npos) << "said more than once";
}

INSTANTIATE_TEST_SUITE_P(Faults, MuteBusTest, ::testing::ValuesIn(kMuteBuses),
                         [](const auto& info) { return CaseName(info.param.name); });

namespace {

// The signals `pid` ignores, from /proc (bit n-1 for signal n).
std::uint64_t IgnoredSignals(pid_t pid)
{
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

}  // namespace

// Started as nohup and a shell's background jobs start it, with SIGHUP and
// SIGINT ignored: they stay ignored, and the program plays on after each;
// SIGTERM still ends it.
TEST_F(FaultTest, SignalsIgnoredAtStartStayIgnored)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    struct sigaction hup {
    }, interrupt{};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &hup), 0);
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &interrupt), 0);
    {
        const std::shared_ptr<void> restore(nullptr, [&](void*) {
            ::sigaction(SIGHUP, &hup, nullptr);
            ::sigaction(SIGINT, &interrupt, nullptr);
        });
        ASSERT_NO_FATAL_FAILURE(OpenMainWindow());
    }
    const std::uint64_t both = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1));
    EXPECT_EQ(IgnoredSignals(program().Pid()) & both, both) << "no longer ignored";
    int level = 3;
    for (int signal : {SIGHUP, SIGINT}) {
        ASSERT_GE(ChooseLevel(level), 0);
        const std::size_t at = recorder().Frames();
        Send(*this, signal);
        // Longer than the bound of any end: nothing ends, nothing falls silent.
        ASSERT_TRUE(recorder().WaitForFrames(at + kRate, 5s));
        ASSERT_TRUE(program().Running()) << "ended by signal " << signal;
        const std::vector<std::int16_t> heard = recorder().Channel(0);
        const auto loud = std::count_if(heard.begin() + static_cast<long>(at), heard.end(),
                                        [](std::int16_t v) { return v != 0; });
        EXPECT_GT(loud, static_cast<long>(kRate / 2)) << "the clip stopped after signal " << signal;
        ++level;
    }
    const std::size_t at = recorder().Frames();
    Send(*this, SIGTERM);
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(5s));
    EXPECT_GT(WaitForSilence(at), 0u);
}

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
