#pragma once
// SIGTERM, SIGINT and SIGHUP (a session ending, Ctrl+C in a terminal, a
// hang-up) become close requests, so they too end the program through its
// one end sequence.

#include <functional>
#include <memory>

class QSocketNotifier;

// A write to a closed pipe or socket (standard error piped into a program
// that has ended) fails with EPIPE instead of killing the process. First
// thing QtToolkit::Prepare does.
void IgnoreBrokenPipes();

class CloseSignals {
public:
    // Installs the handlers; `onSignal` runs on the program's thread, from
    // the event loop, once per signal. Made by QtToolkit::Prepare once the
    // application object exists.
    explicit CloseSignals(std::function<void()> onSignal);
    // Ignores the three signals from then on; the program is ending.
    ~CloseSignals();
    CloseSignals(const CloseSignals&) = delete;
    CloseSignals& operator=(const CloseSignals&) = delete;

private:
    int fds_[2] = {-1, -1};  // the handler writes to [1], the loop reads [0]
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> onSignal_;
};
