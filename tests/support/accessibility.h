#pragma once
// The program's window as a screen reader sees it, over the real AT-SPI
// bus of a test desktop (at-spi2-core, started by the session bus on
// demand), read through pyatspi (atspi_probe.py).

#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

struct AccessibleObject {
    std::string role;  // AT-SPI's role name: "radio button", "slider", ...
    std::string name;
    std::string description;
    std::string value;  // empty without a value interface
};

// Turns accessibility on for the session whose bus `env` names, as a
// desktop does when a screen reader runs; before the program starts.
bool EnableAccessibility(const Env& env);

// The program's window first, then its children in order; empty when the
// program does not show up on the bus within ten seconds.
std::vector<AccessibleObject> AccessibleWindow(const Env& env);

// Does the click action of the window's child named `name`.
bool PressAccessible(const Env& env, const std::string& name);

}  // namespace testsupport
