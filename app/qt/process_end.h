#pragma once
// The one way the program's process ends on Linux. A signal, another
// client destroying the main window or the message box, and the user's
// close are close requests: the shell runs its end sequence (the sound
// stops, the window closes) and main returns 0. Where the shell cannot get
// there (Qt giving up on a lost X display or Wayland compositor, a library
// calling exit, a signal before any loop listens) EndProcess ends it: the
// sound stops first while it may still sound, then the process ends with
// exit code 0 and runs no static destructor, as the platform under them may
// be gone.
//
// From InstallProcessEnd to the last instruction:
// - a signal whose default would end the process (SIGTERM, SIGINT, SIGHUP,
//   SIGUSR1, SIGUSR2, SIGALRM and the like) asks to close: the event loop
//   takes it as soon as one listens (EndRequests); before that nothing
//   sounds yet and it ends the process at once. While a loop listens the
//   sound falls silent at once, from the handler, and if the end is not
//   through within half a second (the program's thread waiting inside a
//   library that never returns) the process ends with exit code 0 anyway;
//   once the end has begun a signal only bounds it so;
// - a signal ignored at start stays ignored (nohup, a shell's background
//   jobs);
// - SIGPIPE does nothing: a write to a closed pipe fails with EPIPE;
// - SIGQUIT and the signals of a fault keep their core dump;
// - Qt's word that the X or Wayland connection broke ends the process here,
//   before Qt would end it with exit code 1;
// - exit() from anywhere ends it here, until the shell's end sequence has
//   closed the toolkit; main's return after that ends it the ordinary way.

#include <functional>
#include <memory>

class QSocketNotifier;

// Called once by PlatformToolkit, which main calls first, on the thread that
// runs main: the program's thread, the only one that may stop the sound.
void InstallProcessEnd();

// Stops the sound when a stop is set and this is the program's thread, then
// ends the process with exit code 0. Any thread.
[[noreturn]] void EndProcess();

// What EndProcess runs first: the shell's way to stop the sound, handed
// over through QtToolkit::SetSoundStop; an empty one drops it (QtToolkit::
// Close, before the shell's player goes). On the program's thread.
void SetSoundStop(std::function<void()> stop);

// The event loop's side. While one exists, a signal becomes a call of
// `onRequest` on the program's thread from the loop, and a lost display that
// Qt reports on another thread becomes EndProcess on the program's thread.
// Made by QtToolkit::Prepare once the application object exists, ended by
// QtToolkit::Close: the end has begun, and later signals change nothing.
// Without InstallProcessEnd (a test's own toolkit) it does nothing.
class EndRequests {
public:
    explicit EndRequests(std::function<void()> onRequest);
    ~EndRequests();
    EndRequests(const EndRequests&) = delete;
    EndRequests& operator=(const EndRequests&) = delete;

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> onRequest_;
};
