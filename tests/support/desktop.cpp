#include "desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <xcb/xcb.h>

namespace testsupport {

namespace {

// Starts `argv` with the write end of a pipe as its descriptor 3 and reads
// the first line it writes there (Xvfb's display number, the bus's
// address); empty when none comes within ten seconds.
std::string SpawnAndReadLine(const std::vector<std::string>& argv, const Env& env, pid_t& pid)
{
    int pipe[2];
    // Close-on-exec keeps both original ends out of the child; it gets just the copy at descriptor
    // 3.
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return {};
    SpawnOptions options;
    options.env = env;
    options.fds = {{pipe[1], 3}};
    // The pid is handed back even if no line follows, so the caller's destructor can still end the
    // process. Closing our write end next lets the read see end of file if the child exits.
    pid = Spawn(argv, options);
    ::close(pipe[1]);
    std::string line;
    pollfd wait{pipe[0], POLLIN, 0};
    char c;
    // Reads a byte at a time to stop right at the newline. The ten seconds apply to each wait for
    // a byte, and a timeout or end of file returns what has come so far.
    while (pid > 0 && ::poll(&wait, 1, 10000) == 1 && ::read(pipe[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(pipe[0]);
    return line;
}

// Asks the window manager for the frame it would give an unmapped window of
// our own and waits for the answer, the _NET_FRAME_EXTENTS property: proof
// that it has handled every event the server sent it before the request.
// False when no answer comes within ten seconds.
bool WindowManagerCaughtUp(const std::string& display)
{
    xcb_connection_t* c = ::xcb_connect(display.c_str(), nullptr);
    bool answered = false;
    if (::xcb_connection_has_error(c) == 0) {
        const xcb_window_t root = ::xcb_setup_roots_iterator(::xcb_get_setup(c)).data->root;
        const auto atom = [c](const char* name) {
            xcb_intern_atom_reply_t* reply = ::xcb_intern_atom_reply(
                c, ::xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
            std::free(reply);
            return a;
        };
        const xcb_atom_t request = atom("_NET_REQUEST_FRAME_EXTENTS");
        const xcb_atom_t extents = atom("_NET_FRAME_EXTENTS");
        const xcb_window_t window = ::xcb_generate_id(c);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        ::xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 10, 10, 0,
                            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_client_message_event_t ask{};
        ask.response_type = XCB_CLIENT_MESSAGE;
        ask.format = 32;
        ask.window = window;
        ask.type = request;
        // Asked again now and then: a manager that has announced itself may
        // not yet listen on the root window, and then the request is lost.
        const auto send = [&] {
            ::xcb_send_event(c, 0, root,
                             XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                             reinterpret_cast<const char*>(&ask));
            ::xcb_flush(c);
        };
        send();
        pollfd wait{::xcb_get_file_descriptor(c), POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!answered && ::xcb_connection_has_error(c) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* event = ::xcb_poll_for_event(c);
            if (event == nullptr) {
                if (::poll(&wait, 1, 100) == 0)
                    send();
                continue;
            }
            answered = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                       reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == extents;
            std::free(event);
        }
    }
    ::xcb_disconnect(c);
    return answered;
}

void End(pid_t& pid, int signal)
{
    if (pid > 0) {
        ::kill(pid, signal);
        ::kill(pid, SIGCONT);  // a stopped process takes its signal only once woken
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

}  // namespace

Desktop::Desktop(bool windowManager)
{
    // Xvfb picks a free display itself and writes its number when it is ready.
    const std::string number = SpawnAndReadLine(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}, {},
        xvfb_);
    if (number.empty())
        return;
    display_ = ":" + number;
    // The bus prints its address once it listens; its socket goes where the
    // test's temporary files go.
    bus_ = SpawnAndReadLine({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                             "--address=unix:tmpdir=" + TempRoot().string()},
                            {{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", busRuntime_.Path().string()}}, dbus_);
    if (bus_.empty())
        return;

    if (windowManager) {
        SpawnOptions options;
        options.env = Env();
        wm_ = Spawn({"openbox", "--sm-disable"}, options);
        // The window manager is up once it has announced itself on the root window.
        if (wm_ <= 0 || !WaitUntil([this] {
                return Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, Env()).text.find("window id") !=
                       std::string::npos;
            }))
            return;
    }
    // The first fake key of a server's life switches its keyboard to the
    // XTest device's map. The window manager then drops every key grab and
    // takes them back one by one; a test's Alt+F4 landing in that gap would
    // reach the window as a plain F4. So one harmless key goes first, and
    // the query after it returns once the server has handled it (and sent
    // its mapping change); the window manager handles its events in order,
    // so once it answers a request sent after that, it has all its grabs back.
    ready_ = Run({"xdotool", "key", "shift", "getmouselocation"}, Env()).status == 0 &&
             (!windowManager || WindowManagerCaughtUp(display_));
}

// Ends the processes in reverse order of their start, so the display goes after those that use it.
Desktop::~Desktop()
{
    End(wm_, SIGTERM);
    End(dbus_, SIGTERM);
    End(xvfb_, SIGTERM);
}

void Desktop::KillDisplay(int signal)
{
    End(xvfb_, signal);
}

void Desktop::SignalDisplay(int signal) const
{
    if (xvfb_ > 0)
        ::kill(xvfb_, signal);
}

// With --all a window must match the pid and the title together, not just one of them. The title
// is taken as a regular expression, so special characters in it need escaping.
std::vector<std::string> Desktop::Windows(pid_t pid, const std::string& title) const
{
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

// Returns the first id listed, or nothing when WaitUntil gives up.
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
        // Stores the number after the key if this line holds it, and otherwise leaves the field
        // alone: "Width: 640" sets the width to 640.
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
    // The text after the equals sign lists left, right, top and bottom. A window without the
    // property gives no equals sign, and the extents stay zero.
    const std::size_t at = text.find('=');
    if (at != std::string::npos)
        std::sscanf(text.c_str() + at + 1, "%d, %d, %d, %d", &extents[0], &extents[1], &extents[2],
                    &extents[3]);
    return extents;
}

bool Desktop::Activate(const std::string& window) const
{
    return WaitUntil([&] {
        const std::string active = Run({"xdotool", "getactivewindow"}, Env()).text;
        // Ids are compared as text, so window must be in the decimal form that xdotool prints. The
        // request is repeated until the window is reported active, as the window manager acts on
        // it in its own time.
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
    // For a rectangle 640 wide and 480 high at 10, 20 this gives 640x480+10+20.
    const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                             std::to_string(r.x) + "+" + std::to_string(r.y);
    // Raw pixels without a header, three bytes each, row by row: a 2 by 1 area on the screen gives
    // 6 bytes.
    return Run({"import", "-window", "root", "-crop", crop, "-depth", "8", "rgb:-"}, Env()).text;
}

bool Desktop::Screenshot(const std::string& pngPath) const
{
    return Run({"import", "-window", "root", pngPath}, Env()).status == 0;
}

WaylandDesktop::WaylandDesktop() : runtime_(std::make_unique<TempDir>("lautomat-wayland"))
{
    const std::filesystem::path dir = runtime_->Path();
    if (dir.empty())
        return;
    // DISPLAY is blanked so that programs started by this bus are not pointed at an X display.
    bus_ = SpawnAndReadLine({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                             "--address=unix:tmpdir=" + TempRoot().string()},
                            {{"DISPLAY", ""}, {"XDG_RUNTIME_DIR", busRuntime_.Path().string()}}, dbus_);
    if (bus_.empty())
        return;
    std::FILE* config = std::fopen((dir / "sway.conf").c_str(), "w");
    if (config == nullptr)
        return;
    // Fixes the screen size and floats each window that has an app_id, so it is not tiled to fill
    // the screen.
    std::fputs(
        "output HEADLESS-1 resolution 1024x768 background #d0d0d0 solid_color\n"
        "for_window [app_id=\".*\"] floating enable\n",
        config);
    std::fclose(config);

    std::vector<std::string> argv = {"sway", "--config", (dir / "sway.conf").string()};
    // As root, sway is run under an unprivileged user instead. The directory must be handed over
    // first, since sway creates its sockets there. setpriv replaces itself with sway, so sway_ is
    // still the pid to signal.
    if (::getuid() == 0) {
        constexpr uid_t kNobody = 65534;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        if (::chown(dir.c_str(), kNobody, kNobody) != 0)
            return;
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    SpawnOptions options;
    // Nothing is inherited, so what sway needs is listed here: headless output, no input devices
    // and software rendering let it run without a screen or graphics card.
    options.inheritEnv = false;
    const char* path = std::getenv("PATH");
    options.env = {{"PATH", path != nullptr ? path : "/usr/bin:/bin"},
                   {"HOME", dir.string()},
                   {"XDG_RUNTIME_DIR", dir.string()},
                   {"WLR_BACKENDS", "headless"},
                   {"WLR_LIBINPUT_NO_DEVICES", "1"},
                   {"WLR_RENDERER", "pixman"},
                   {"DBUS_SESSION_BUS_ADDRESS", bus_}};
    options.output = (dir / "sway.log").string();
    sway_ = Spawn(argv, options);
    // Ready once both the display socket and the command socket exist.
    ready_ = sway_ > 0 && WaitUntil([&] {
                 for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                     const std::string name = entry.path().filename().string();
                     // A lock file such as wayland-1.lock sits beside the socket wayland-1 and
                     // must not be taken for it.
                     if (name.rfind("wayland-", 0) == 0 && entry.path().extension() != ".lock")
                         socket_ = entry.path().string();
                     if (name.rfind("sway-ipc.", 0) == 0)
                         ipc_ = entry.path().string();
                 }
                 // The sockets may exist before sway answers on them, so a real request has to
                 // succeed as well.
                 return !socket_.empty() && !ipc_.empty() &&
                        Run({"swaymsg", "-t", "get_version"}, Env()).status == 0;
             });
}

WaylandDesktop::~WaylandDesktop()
{
    End(sway_, SIGTERM);
    End(dbus_, SIGTERM);
}

bool WaylandDesktop::Command(const std::string& criteria, const std::string& command) const
{
    return Run({"swaymsg", criteria + " " + command}, Env()).status == 0;
}

// SIGKILL gives sway no chance to shut down in order, so its clients lose the compositor abruptly.
// The destructor then has just the bus to end.
void WaylandDesktop::Kill()
{
    End(sway_, SIGKILL);
}

void WaylandDesktop::Signal(int signal) const
{
    if (sway_ > 0)
        ::kill(sway_, signal);
}

}  // namespace testsupport
