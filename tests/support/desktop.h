#pragma once
// A private desktop for end-to-end tests: Xvfb with openbox and a D-Bus
// session bus of its own, and the command-line tools (xdotool, xwininfo,
// import) that act on it as a user would. Everything waits for a condition
// with a deadline, never a fixed time.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

class Desktop {
public:
    // Starts Xvfb (1024 x 768), a session bus and openbox (none when
    // `windowManager` is false: a bare X server); check Ready(). Ready
    // means settled too: the server's keyboard map is the one every fake
    // key uses, and openbox holds its key bindings (Alt+F4, Alt+Space).
    // The bus is the desktop's own, so that nothing a test starts reaches,
    // or autolaunches, one of the machine's.
    explicit Desktop(bool windowManager = true);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Display() const { return display_; }

    // Visible top-level windows of `pid` whose title matches `title` (regex).
    std::vector<std::string> Windows(pid_t pid, const std::string& title = ".*") const;
    std::optional<std::string> WaitForWindow(pid_t pid, const std::string& title) const;
    std::string Title(const std::string& window) const;
    // The client area on the screen.
    Rect Geometry(const std::string& window) const;
    // The window manager's frame widths: left, right, top, bottom.
    std::array<int, 4> FrameExtents(const std::string& window) const;
    // Activates the window and waits until it has the input focus.
    bool Activate(const std::string& window) const;

    void Click(int screenX, int screenY) const;
    void Key(const std::string& keys) const;  // xdotool key syntax, e.g. "alt+F4"
    // Raw RGB bytes of a screen rectangle.
    std::string Grab(const Rect& r) const;
    bool Screenshot(const std::string& pngPath) const;

    // The end of the X server, as a crash or a logout would (SIGTERM, SIGKILL).
    void KillDisplay(int signal);
    // Sends the X server a signal and returns: SIGSTOP makes a server that
    // still accepts connections but never answers, SIGCONT wakes it.
    void SignalDisplay(int signal) const;

    // DISPLAY and DBUS_SESSION_BUS_ADDRESS, for whatever runs on the desktop.
    std::map<std::string, std::string> Env() const
    {
        return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_}};
    }

private:
    std::string display_;
    std::string bus_;
    // What the bus starts on demand (the accessibility bus) keeps its
    // sockets here, not in a folder every test desktop would share.
    TempDir busRuntime_{"lautomat-bus"};
    pid_t xvfb_ = -1;
    pid_t dbus_ = -1;
    pid_t wm_ = -1;
    bool ready_ = false;
};

// A private Wayland desktop: sway on its headless backend (1024 x 768,
// windows floating as on a stacking desktop) with a runtime folder and a
// D-Bus session bus of its own, and swaymsg to act on it. Sway refuses to
// run as root, so under root it runs as nobody.
class WaylandDesktop {
public:
    // Starts the bus and sway; check Ready().
    WaylandDesktop();
    ~WaylandDesktop();
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    bool Ready() const { return ready_; }

    // Runs a sway command on the windows `criteria` picks ("[pid=42] kill");
    // false when none matches or the command fails.
    bool Command(const std::string& criteria, const std::string& command) const;
    // The compositor's end, as a crash would.
    void Kill();
    // Sends the compositor a signal and returns (SIGSTOP, SIGCONT), as for
    // the X server.
    void Signal(int signal) const;

    // For a client: the compositor's socket by its full path (so the client
    // keeps a runtime folder of its own), the session type, the bus, and no
    // X display; SWAYSOCK for swaymsg.
    std::map<std::string, std::string> Env() const
    {
        return {{"WAYLAND_DISPLAY", socket_},
                {"XDG_SESSION_TYPE", "wayland"},
                {"DBUS_SESSION_BUS_ADDRESS", bus_},
                {"DISPLAY", ""},
                {"SWAYSOCK", ipc_}};
    }

private:
    std::unique_ptr<TempDir> runtime_;
    std::string socket_;
    std::string ipc_;
    std::string bus_;
    TempDir busRuntime_{"lautomat-bus"};  // as for the X desktop's bus
    pid_t dbus_ = -1;
    pid_t sway_ = -1;
    bool ready_ = false;
};

}  // namespace testsupport
