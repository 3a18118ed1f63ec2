#include "close_signals.h"

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {

// Written only by the handler, which may do nothing but async-signal-safe work.
volatile std::sig_atomic_t gWriteEnd = -1;

void OnSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    if (gWriteEnd >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(gWriteEnd, &byte, 1);
    }
    errno = saved;
}

// A session ending, Ctrl+C in a terminal, the terminal or session hanging
// up. SIGQUIT keeps its core dump.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Caught rather than set to SIG_IGN, so that programs started from here get
// the default back with exec.
void OnBrokenPipe(int) {}

}  // namespace

CloseSignals::CloseSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal))
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        char bytes[16];
        while (::read(fds_[0], bytes, sizeof bytes) > 0) {
        }
        onSignal_();
    });
    gWriteEnd = fds_[1];
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
}

void IgnoreBrokenPipes()
{
    struct sigaction action {};
    action.sa_handler = &OnBrokenPipe;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

CloseSignals::~CloseSignals()
{
    // Only made undone when the program ends: a further signal then is no
    // reason to die by it and lose the exit code 0.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
    gWriteEnd = -1;
    notifier_.reset();
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}
