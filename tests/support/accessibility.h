#pragma once
// The program's window as a screen reader sees it, over the real AT-SPI
// bus of a test desktop (at-spi2-core, started by the session bus on
// demand), read through pyatspi (atspi_probe.py).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "desktop.h"
#include "process.h"

namespace testsupport {

// The AT-SPI roles the program's window holds, by their numbers in
// AT-SPI's enum (AtspiRole), which stay; the names for them change between
// releases (ATSPI_ROLE_PUSH_BUTTON became ATSPI_ROLE_BUTTON, "push button"
// became "button").
enum class Role { kFrame = 23, kLabel = 29, kPanel = 39, kPushButton = 43, kRadioButton = 44, kSlider = 51 };

// "push button", ... for a failure message; "role 12" for one not above.
std::string RoleName(Role role);

struct AccessibleObject {
    Role role{};
    std::string name;
    std::string description;
    std::string value;  // empty without a value interface
    int depth = 0;  // 0 the window, 1 its children, ...
    Rect screen;  // where it says it is, in screen pixels
    std::string roleWords;  // what its toolkit calls the role, as a screen reader says it
};

// Turns accessibility on for the session whose bus `env` names, as a
// desktop does when a screen reader runs; before the program starts.
bool EnableAccessibility(const Env& env);

// The program's window first, then everything under it, depth first in
// order; empty when the program does not show up on the bus within ten
// seconds.
std::vector<AccessibleObject> AccessibleWindow(const Env& env);

// Does the first action (a click, a toggle) of the object named `name`.
bool PressAccessible(const Env& env, const std::string& name);
// Does the action called `action` ("Toggle", "Increase") of the first
// object named `name` that has it.
bool DoAccessibleAction(const Env& env, const std::string& name, const std::string& action);
// Sets the value of the first object named `name` that has one.
bool SetAccessibleValue(const Env& env, const std::string& name, double value);

// The words of an utterance, without the punctuation around them: Orca's
// releases punctuate the same speech differently ("… frame." and "… frame").
// "Dr.-Ing. Erika" gives "Dr.-Ing Erika"; a lone "?" is dropped.
std::string SpokenWords(const std::string& utterance);

// Orca, the screen reader, on the test desktop whose session `env` names,
// with preferences, home and runtime folders of its own. Its speech output
// is off, so no speech server starts and nothing reaches the sound server;
// what it would say goes to its debug log, which Spoken() reads. Orca
// refuses to run beside another Orca of the same user, so a start waits
// for one elsewhere on the machine to end (a bounded wait).
class ScreenReader {
public:
    explicit ScreenReader(const Env& env);
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    // True once Orca runs and listens for focus changes: a program started
    // after that tells it of every one.
    bool Ready() const { return ready_; }
    // Each utterance so far, in order ("Ingenieurbüro panel.").
    std::vector<std::string> Spoken() const;
    // Waits until the utterances from index `from` on say the words of
    // `text` (SpokenWords), one after the other, in one utterance or spread
    // over several (Orca's releases group them differently); the index of
    // the utterance that says the first of them, or -1.
    long WaitToSay(const std::string& text, std::size_t from) const;
    // Waits until Orca has been idle (its log unchanged) for half a second,
    // as a person waits for it to finish taking in a new window before
    // pressing a key: Orca 48 misses a focus change while it does (bounded).
    void WaitUntilIdle() const;
    // The debug log, for a failure message.
    std::string Log() const;

private:
    TempDir dir_{"lautomat-orca"};
    std::unique_ptr<Process> orca_;
    bool ready_ = false;
};

}  // namespace testsupport
