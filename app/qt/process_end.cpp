#include "process_end.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <QSocketNotifier>
#include <QString>
#include <QtGlobal>

#include "linux_sound_device.h"

namespace {

// How long the one way out may take once a signal or a lost display has
// asked for the end, before the process ends without it: the main thread
// may be waiting inside a library that never returns (a configuration file
// that is a FIFO, a session bus that never answers, a stopped X server).
// The ordinary end takes about 20 ms, also under ASan and TSan.
constexpr long kEndBoundMs = 500;

// What the signal handler does, by how far the program has come.
enum Phase : int {
    kEndAtOnce,  // no event loop listens yet, so nothing sounds: end now
    kRequest,  // a loop listens: ask it to close
    kIgnore,  // the end has begun
};
std::atomic<int> gPhase{kEndAtOnce};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

// The two kinds of byte on the request pipe: [1] written by the handler
// and by Qt's threads, [0] read by the event loop.
constexpr char kCloseRequest = 1;
constexpr char kDisplayLost = 2;
int gPipe[2] = {-1, -1};

// The watchdog: a thread, started with the event loop's side, that waits
// for the handler's post and then ends the process after kEndBoundMs,
// unless the ordinary end has reached main's return by then.
sem_t gWatch;
std::atomic<bool> gWatchReady{false};
std::atomic<bool> gWatchArmed{false};
std::atomic<bool> gOrdinaryEnd{false};
pthread_t gWatchThread;  // joined by the ordinary end

std::thread::id gProgramThread;
std::function<void()> gSoundStop;  // the program's thread only
std::atomic<bool> gEnding{false};

bool OnProgramThread()
{
    return std::this_thread::get_id() == gProgramThread;
}

void Post(char byte)
{
    if (gPipe[1] >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(gPipe[1], &byte, 1);
    }
}

// Async-signal-safe, any thread.
void ArmWatchdog()
{
    if (gWatchReady.load() && !gWatchArmed.exchange(true))
        ::sem_post(&gWatch);
}

// Waits for the handler's post, then for kEndBoundMs or the ordinary end's
// post, whichever comes first; the ordinary end's post alone lets it return.
void* WatchdogMain(void*)
{
    while (::sem_wait(&gWatch) != 0) {
    }
    if (gOrdinaryEnd.load())
        return nullptr;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kEndBoundMs / 1000;
    deadline.tv_nsec += (kEndBoundMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (::sem_clockwait(&gWatch, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT && !gOrdinaryEnd.load())
            ::_exit(0);
        if (errno != EINTR)
            break;
    }
    return nullptr;
}

// Called by EndRequests, on the program's thread, after the display check
// has forked. The thread takes no signal; without one (no thread to spare)
// an end stuck in a library stays stuck, as before.
void StartWatchdog()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    if (::sem_init(&gWatch, 0, 0) != 0)
        return;
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    if (::pthread_create(&gWatchThread, nullptr, &WatchdogMain, nullptr) == 0)
        gWatchReady = true;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Async-signal-safe only. In the first phase it is EndProcess with nothing
// to stop yet, cut down to what a handler may do. Later the sound falls
// silent at once, whatever the program's thread is doing, the loop is asked
// to close, and the watchdog bounds the rest; once the end has begun a
// signal only makes sure that it finishes.
void OnEndSignal(int)
{
    const int saved = errno;
    switch (gPhase.load()) {
    case kEndAtOnce:
        ::_exit(0);
    case kRequest:
        SilenceSoundNow();
        Post(kCloseRequest);
        ArmWatchdog();
        break;
    default:
        ArmWatchdog();
        break;
    }
    errno = saved;
}

// Caught rather than set to SIG_IGN, so that programs started from here get
// the default back with exec.
void OnBrokenPipe(int) {}

// Every signal whose default ends the process without a core dump, but
// SIGPIPE. SIGPROF and any other that a library or profiler already
// handles are left to it, and one ignored at start stays ignored, as
// nohup and a shell's background jobs expect. They are held back while the
// handlers go in, so that one arriving half-way waits for all of them
// rather than meeting a default (the only thread then is this one; a
// sanitizer's own threads block every signal).
void CatchEndSignals()
{
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);

    struct sigaction action {};
    action.sa_handler = &OnEndSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    const int named[] = {SIGTERM, SIGINT,    SIGHUP, SIGUSR1,   SIGUSR2, SIGALRM,
                         SIGIO,   SIGVTALRM, SIGPWR, SIGSTKFLT, SIGPROF};
    const auto take = [&action](int signal) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) != 0)
            return;
        if (now.sa_handler == SIG_DFL)
            ::sigaction(signal, &action, nullptr);
    };
    for (int s : named)
        take(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        take(s);

    struct sigaction pipe {};
    pipe.sa_handler = &OnBrokenPipe;
    ::sigemptyset(&pipe.sa_mask);
    pipe.sa_flags = SA_RESTART;
    struct sigaction pipeNow {};
    if (::sigaction(SIGPIPE, nullptr, &pipeNow) == 0 && pipeNow.sa_handler == SIG_DFL)
        ::sigaction(SIGPIPE, &pipe, nullptr);

    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Qt says this, then ends the process itself with exit code 1: the X
// connection broke (said on the program's thread, exit follows), the
// Wayland one broke or failed (said on either thread, _exit follows).
bool DisplayLostWord(QtMsgType type, const QString& text)
{
    return type == QtWarningMsg && (text.startsWith(QLatin1String("The X11 connection broke")) ||
                                    text.startsWith(QLatin1String("The Wayland connection ")));
}

QtMessageHandler gQtHandler = nullptr;  // Qt's own, which prints

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (gQtHandler != nullptr)
        gQtHandler(type, context, text);
    // Qt aborts after a fatal message (no platform plugin could start, a
    // display that went at start): the one way out instead, with 0.
    if (type == QtFatalMsg)
        EndProcess();
    if (!DisplayLostWord(type, text))
        return;
    if (OnProgramThread() || gPhase.load() != kRequest)
        EndProcess();
    // Qt's own thread must not return to Qt's exit; the program's thread
    // ends the process from its loop. Should that thread be held up (in Qt,
    // waiting for this one), the process ends here after the same bound as
    // a signal's end; the sound falls silent at once either way.
    SilenceSoundNow();
    Post(kDisplayLost);
    std::this_thread::sleep_for(std::chrono::milliseconds(kEndBoundMs));
    EndProcess();
}

}  // namespace

void InstallProcessEnd()
{
    gProgramThread = std::this_thread::get_id();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, gPipe) != 0)
        gPipe[0] = gPipe[1] = -1;
    CatchEndSignals();
    gQtHandler = qInstallMessageHandler(&OnQtMessage);
    // After the shell's end sequence has closed the toolkit, exit is main's
    // own return: it ends the process the ordinary way, with main's 0 and the
    // static destructors (and a sanitizer's reports). Before, it is a
    // library giving up under the loop.
    std::atexit([] {
        if (gPhase.load() != kIgnore)
            EndProcess();
        // The ordinary end: what is left (a sanitizer's report) may take
        // its time. The watchdog is let go and joined, so that the process
        // ends with its one thread.
        gOrdinaryEnd = true;
        if (gWatchReady.load()) {
            ::sem_post(&gWatch);
            ::pthread_join(gWatchThread, nullptr);
        }
    });
}

void EndProcess()
{
    gPhase = kIgnore;
    SilenceSoundNow();
    if (OnProgramThread() && !gEnding.exchange(true) && gSoundStop) {
        const std::function<void()> stop = std::move(gSoundStop);
        gSoundStop = nullptr;
        stop();
    }
    ::_exit(0);
}

void SetSoundStop(std::function<void()> stop)
{
    gSoundStop = std::move(stop);
}

EndRequests::EndRequests(std::function<void()> onRequest) : onRequest_(std::move(onRequest))
{
    if (gPipe[0] < 0)
        return;
    StartWatchdog();
    notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        bool lost = false;
        char bytes[16];
        ssize_t n;
        while ((n = ::read(gPipe[0], bytes, sizeof bytes)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                lost = lost || bytes[i] == kDisplayLost;
        if (lost)
            EndProcess();
        onRequest_();
    });
    gPhase = kRequest;
}

EndRequests::~EndRequests()
{
    if (notifier_)
        gPhase = kIgnore;
}
