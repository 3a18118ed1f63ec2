#pragma once
// Hands a target to a desktop helper program without waiting for it.

// Starts `program`, looked up in PATH, with `argument` as its one argument
// (an argument vector, no shell). Its standard streams go to /dev/null and
// it runs in a session of its own, so nothing it prints reaches the user.
// Returns once the program has been started (or could not be), never after
// it ends, and leaves no zombie: the helper is started from a short-lived
// intermediate process, which is reaped here, so the helper belongs to init.
// False when the program is not found or could not be started. Called on the
// UI thread only.
bool LaunchDetached(const char* program, const char* argument);
