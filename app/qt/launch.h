#pragma once
// What the program starts or asks outside itself: the desktop's helper
// programs for the links, and the session bus it may use.

// Starts `program`, looked up in PATH, with `argument` as its one argument
// (an argument vector, no shell). Its standard streams go to /dev/null and
// it runs in a session of its own, so nothing it prints reaches the user.
// Returns once the program has been started (or could not be), never after
// it ends, and leaves no zombie: the helper is started from a short-lived
// intermediate process, which is reaped here, so the helper belongs to init.
// It gets the desktop's own environment, also when the session bus was left
// out (LeaveOutMuteSessionBus). False when the program is not found or could
// not be started. Called on the UI thread only.
bool LaunchDetached(const char* program, const char* argument);

// Asks the session bus, where libdbus would find it, for the first step of
// its handshake and waits at most a second for any answer. A bus that takes
// the connection and never answers would hold Qt's accessibility bridge
// (and whatever else in Qt asks the bus) on the program's thread for good,
// the window shown but dead: the program then leaves the bus out for itself
// (its DBUS_SESSION_BUS_ADDRESS names none, so screen readers do not find
// it), and says so once on standard error. True when it left the bus out.
// Called once on the program's thread before the application object, while
// no other thread exists (it may change the environment).
bool LeaveOutMuteSessionBus();
