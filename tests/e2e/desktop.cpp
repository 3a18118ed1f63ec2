/*
 * Starts child processes and turns the text that command-line X tools print into values a test can
 * compare. Every launch goes through Spawn, which builds the argument and environment arrays. Run
 * waits for its tool to finish, while Process and Desktop keep the pid and reap the child later.
 * The Desktop queries and input calls are single Run calls with DISPLAY pointing at the private
 * server, so they depend on the constructor having set the display name. WaitUntil supplies the
 * polling wherever a state takes time to arrive.
 */
#include "desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

// The test's own environment with `overrides` applied; an empty value
// removes the variable.
std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides)
{
    // Overridden names are left out of the copy and appended afterwards, so no name appears twice:
    // with DISPLAY=:0 inherited and :5 as the override, only DISPLAY=:5 remains.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (overrides.count(name) == 0)
            env.push_back(entry);
    }
    for (const auto& [name, value] : overrides)
        if (!value.empty())
            env.push_back(name + "=" + value);
    return env;
}

// The result points into the strings' own buffers, so `strings` must outlive it and stay
// unchanged. The closing null pointer is the end mark that posix_spawnp needs.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Returns -1 when the start fails. `argv` needs at least the program name, and is taken by value
// because the pointers handed on are not const.
pid_t Spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& overrides,
            posix_spawn_file_actions_t* actions)
{
    std::vector<std::string> env = Environment(overrides);
    std::vector<char*> args = Pointers(argv);
    std::vector<char*> envp = Pointers(env);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0)
        return -1;
    return pid;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout, and once more after the last sleep. A slow condition can overrun the timeout, as it
    // is not interrupted.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Output Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    Output out;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return out;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The parent's copy of the write end must be closed before reading, or read would never see
    // the end of the output. After a failed start no writer is left, so the loop below ends at
    // once and status stays -1.
    const pid_t pid = Spawn(argv, env, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    char buffer[65536];
    ssize_t n;
    // Reading to the end comes before waitpid, because a tool with more output than the pipe holds
    // would block and never exit. Appending by length keeps zero bytes, which the pixel data from
    // Grab can contain.
    while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0)
        out.text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        out.status = WEXITSTATUS(status);
    return out;
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& outputFile)
{
    // The actions run in order: stderr is duplicated from stdout only after stdout has been opened
    // on the file, so both streams end up there.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_ = Spawn(argv, env, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    // A failed start counts as ended, which keeps the destructor from calling kill with pid -1, a
    // value that addresses every process the user may signal.
    ended_ = pid_ < 0;
}

Process::~Process()
{
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Process::Running()
{
    if (ended_)
        return false;
    int status = 0;
    // A successful waitpid reaps the child and frees its pid for reuse, so ended_ must stop later
    // calls from waiting on or killing that number. After death by a signal status_ stays empty.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        if (WIFEXITED(status))
            status_ = WEXITSTATUS(status);
    }
    return !ended_;
}

std::optional<int> Process::WaitForExit(std::chrono::milliseconds timeout)
{
    WaitUntil([this] { return !Running(); }, timeout);
    return status_;
}

Desktop::Desktop()
{
    // Xvfb picks a free display itself and writes its number when it is ready.
    int pipe[2];
    // Without O_CLOEXEC, unlike in Run: if the write end already is fd 3, duplicating it onto
    // itself could leave that flag set and close it in Xvfb.
    if (::pipe(pipe) != 0)
        return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Close the read end first: it may be fd 3 itself.
    ::posix_spawn_file_actions_addclose(&actions, pipe[0]);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    xvfb_ = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                  {}, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string number;
    pollfd wait{pipe[0], POLLIN, 0};
    char c;
    // Reads byte by byte up to the newline, allowing ten seconds for each byte; "99" and a newline
    // give display ":99". If Xvfb exits early, read returns 0 and the loop ends.
    while (xvfb_ > 0 && ::poll(&wait, 1, 10000) == 1 && ::read(pipe[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(pipe[0]);
    if (number.empty())
        return;
    display_ = ":" + number;

    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    wm_ = Spawn({"openbox", "--sm-disable"}, Env(), &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    // The window manager is up once it has announced itself on the root window.
    ready_ = wm_ > 0 && WaitUntil([this] {
                 return Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, Env()).text.find("window id") !=
                        std::string::npos;
             });
}

Desktop::~Desktop()
{
    // The window manager goes first, while its X server still exists.
    for (pid_t pid : {wm_, xvfb_}) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

std::vector<std::string> Desktop::Windows(pid_t pid, const std::string& title) const
{
    // With --all a window must match both the pid and the title; xdotool would otherwise accept
    // either.
    const Output out =
        Run({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", title},
            Env());
    std::vector<std::string> ids;
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            ids.push_back(line);
    return ids;
}

std::optional<std::string> Desktop::WaitForWindow(pid_t pid, const std::string& title) const
{
    std::optional<std::string> found;
    WaitUntil([&] {
        const std::vector<std::string> ids = Windows(pid, title);
        if (!ids.empty())
            found = ids.front();
        return found.has_value();
    });
    return found;
}

std::string Desktop::Title(const std::string& window) const
{
    std::string title = Run({"xdotool", "getwindowname", window}, Env()).text;
    if (!title.empty() && title.back() == '\n')
        title.pop_back();
    return title;
}

Rect Desktop::Geometry(const std::string& window) const
{
    Rect r;
    std::istringstream lines(Run({"xwininfo", "-id", window}, Env()).text);
    for (std::string line; std::getline(lines, line);) {
        // The match is case-sensitive, so "Width:" does not pick up the "Border width:" line.
        // Fields whose key never appears stay 0.
        const auto value = [&line](const char* key, int& into) {
            const std::size_t at = line.find(key);
            if (at != std::string::npos)
                into = std::atoi(line.c_str() + at + std::strlen(key));
        };
        value("Absolute upper-left X:", r.x);
        value("Absolute upper-left Y:", r.y);
        value("Width:", r.width);
        value("Height:", r.height);
    }
    return r;
}

std::array<int, 4> Desktop::FrameExtents(const std::string& window) const
{
    std::array<int, 4> extents{};
    const std::string text = Run({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}, Env()).text;
    const std::size_t at = text.find('=');
    // Text such as "= 1, 1, 20, 5" gives {1, 1, 20, 5}; without an equals sign, as when the
    // property is missing, all four stay 0.
    if (at != std::string::npos)
        std::sscanf(text.c_str() + at + 1, "%d, %d, %d, %d", &extents[0], &extents[1], &extents[2],
                    &extents[3]);
    return extents;
}

bool Desktop::Activate(const std::string& window) const
{
    return WaitUntil([&] {
        const std::string active = Run({"xdotool", "getactivewindow"}, Env()).text;
        // Tested before asking, so an already active window gets no request; otherwise the request
        // is repeated on each poll.
        if (active == window + "\n")
            return true;
        Run({"xdotool", "windowactivate", window}, Env());
        return false;
    });
}

void Desktop::Click(int screenX, int screenY) const
{
    // No --sync: it stalls when the pointer is already there. The fake
    // events are taken in order, so the click lands after the move anyway.
    Run({"xdotool", "mousemove", std::to_string(screenX), std::to_string(screenY), "click", "1"}, Env());
}

void Desktop::Key(const std::string& keys) const
{
    Run({"xdotool", "key", keys}, Env());
}

std::string Desktop::Grab(const Rect& r) const
{
    // Builds ImageMagick's WxH+X+Y form: x 0, y 0, width 400, height 168 becomes "400x168+0+0",
    // which yields 400 * 168 * 3 = 201600 bytes.
    const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                             std::to_string(r.x) + "+" + std::to_string(r.y);
    return Run({"import", "-window", "root", "-crop", crop, "-depth", "8", "rgb:-"}, Env()).text;
}

bool Desktop::Screenshot(const std::string& pngPath) const
{
    return Run({"import", "-window", "root", pngPath}, Env()).status == 0;
}

}  // namespace e2e
