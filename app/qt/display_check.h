#pragma once
// Which display platform the program can use, found before QApplication
// exists: Qt aborts the process when none of the platforms it tries can
// start, and the program must still end quietly with 0.

#include <string>

// The first entry of Qt's own platform order (QT_QPA_PLATFORM, else the
// session type, else xcb) that shows a window (xcb, the Wayland ones,
// eglfs, linuxfb, minimalegl), whose plugin is installed and whose display
// answers within a few seconds, as Qt's "-platform" value ("name" or
// "name:args"); empty when there is none. Called by QtToolkit::FindDisplay, on the
// program's thread, before the application object is made and while no
// other thread runs: it asks each display in a forked child.
std::string UsableDisplayPlatform();

// Waits for the children that UsableDisplayPlatform left ending once they
// had answered (their end is not waited for in the check itself). Called by
// QtToolkit::Prepare once the application object is made, or when there is
// no display.
void ReapDisplayChecks();
