#pragma once
// A private X desktop for end-to-end tests: Xvfb with openbox, and the
// command-line tools (xdotool, xwininfo, import) that act on it as a user
// would. Everything waits for a condition with a deadline, never a fixed time.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

struct Output {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string text;  // standard output
};

// Runs a tool to its end with the desktop's environment, capturing stdout.
Output Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// A started program: its pid, and its exit code once it ended.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& outputFile);
    ~Process();  // kills it if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    // Waits for the end; the exit code, or nullopt on timeout or a signal.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout = 10s);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool ended_ = false;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

class Desktop {
public:
    Desktop();  // starts Xvfb (1024 x 768) and openbox; check Ready()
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

    std::map<std::string, std::string> Env() const { return {{"DISPLAY", display_}}; }

private:
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    bool ready_ = false;
};

}  // namespace e2e
