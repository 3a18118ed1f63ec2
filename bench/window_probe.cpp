// Starts a program and times it from the spawn to its main window being
// shown: mapped by the window manager, then first drawn into (X Damage). The
// same measurement serves the program and the reference window, so only the
// ratio of the two has to be trusted, not the absolute overhead of the probe.
//
// window_probe --title TITLE [--hold] [--timeout S] -- PROGRAM [ARGS...]
//
// Prints "shown map_ms=.. paint_ms=.. window=0x.. pid=.." once the window is
// drawn. Without --hold it then asks the window to close (WM_DELETE_WINDOW,
// as the close box does); with --hold it first waits for a line "close" or
// the end of stdin, so a driving script can measure the running process in
// between. Finally prints "exit code=.. close_ms=..". Exit status 0 only when
// the window was shown and the program ended by itself with exit code 0.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

double NowMs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct DisplayCloser {
    void operator()(Display* d) const { ::XCloseDisplay(d); }
};

std::string WindowTitle(Display* dpy, Window w)
{
    const Atom utf8 = ::XInternAtom(dpy, "UTF8_STRING", False);
    const Atom netName = ::XInternAtom(dpy, "_NET_WM_NAME", False);
    for (Atom property : {netName, static_cast<Atom>(XA_WM_NAME)}) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (::XGetWindowProperty(dpy, w, property, 0, 1024, False,
                                 property == netName ? utf8 : AnyPropertyType, &type, &format, &count, &after,
                                 &data) == Success &&
            data != nullptr) {
            std::string title(reinterpret_cast<char*>(data), count);
            ::XFree(data);
            if (format == 8 && !title.empty())
                return title;
        }
    }
    return {};
}

long WindowPid(Display* dpy, Window w)
{
    const Atom pidAtom = ::XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (::XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) == Success &&
        data != nullptr) {
        if (format == 32 && count == 1)
            pid = *reinterpret_cast<long*>(data);
        ::XFree(data);
    }
    return pid;
}

void AskToClose(Display* dpy, Window w)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = ::XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(::XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    ::XSendEvent(dpy, w, False, NoEventMask, &event);
    ::XFlush(dpy);
}

// Waits for the child; kills it (and only it) when it outlives the deadline.
int WaitForChild(pid_t child, double deadlineMs, bool* killed)
{
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (NowMs() > deadlineMs) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            *killed = true;
            break;
        }
        ::usleep(2000);
    }
    return status;
}

int Usage()
{
    std::fprintf(stderr, "usage: window_probe --title TITLE [--hold] [--timeout S] -- PROGRAM [ARGS...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string title;
    bool hold = false;
    double timeoutS = 20;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--title" && i + 1 < argc)
            title = argv[++i];
        else if (arg == "--hold")
            hold = true;
        else if (arg == "--timeout" && i + 1 < argc)
            timeoutS = std::atof(argv[++i]);
        else if (arg == "--") {
            ++i;
            break;
        } else
            return Usage();
    }
    if (title.empty() || i >= argc)
        return Usage();

    std::unique_ptr<Display, DisplayCloser> display(::XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "window_probe: no X display\n");
        return 1;
    }
    Display* dpy = display.get();
    // Another program's window may be gone by the time a request about it
    // arrives (Wine makes and drops helper windows at start): not an error.
    ::XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int damageEvent = 0, damageError = 0;
    if (!::XDamageQueryExtension(dpy, &damageEvent, &damageError)) {
        std::fprintf(stderr, "window_probe: the X server has no Damage extension\n");
        return 1;
    }
    const Window root = DefaultRootWindow(dpy);
    // Every new top-level window is reported here before it can be mapped.
    ::XSelectInput(dpy, root, SubstructureNotifyMask);
    ::XSync(dpy, False);

    const double started = NowMs();
    pid_t child = -1;
    if (::posix_spawnp(&child, argv[i], nullptr, nullptr, argv + i, environ) != 0) {
        std::fprintf(stderr, "window_probe: cannot start %s\n", argv[i]);
        return 1;
    }

    std::set<Window> watched;
    Window main = None;
    double mappedAt = -1, paintedAt = -1;
    const double deadline = started + timeoutS * 1e3;
    auto watch = [&](Window w) {
        if (!watched.insert(w).second)
            return;
        ::XSelectInput(dpy, w, StructureNotifyMask | PropertyChangeMask);
        XWindowAttributes attributes;
        if (!::XGetWindowAttributes(dpy, w, &attributes))
            return;
        // Wine makes input-only windows too, which cannot be drawn into.
        if (attributes.c_class == InputOutput)
            ::XDamageCreate(dpy, w, XDamageReportNonEmpty);
        // Mapped before the selection took effect: count it from now.
        if (attributes.map_state == IsViewable && WindowTitle(dpy, w) == title && main == None) {
            main = w;
            mappedAt = NowMs();
        }
    };

    bool exitedEarly = false;
    while (paintedAt < 0) {
        if (NowMs() > deadline)
            break;
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            exitedEarly = true;
            break;
        }
        if (::XPending(dpy) == 0) {
            pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
            ::poll(&fd, 1, 5);
            continue;
        }
        XEvent event;
        ::XNextEvent(dpy, &event);
        if (event.type == CreateNotify && event.xcreatewindow.parent == root &&
            !event.xcreatewindow.override_redirect) {
            watch(event.xcreatewindow.window);
        } else if (event.type == MapNotify && main == None && watched.count(event.xmap.window) != 0 &&
                   WindowTitle(dpy, event.xmap.window) == title) {
            main = event.xmap.window;
            mappedAt = NowMs();
        } else if (event.type == damageEvent + XDamageNotify) {
            const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
            if (damage.drawable == main && mappedAt >= 0)
                paintedAt = NowMs();
        }
    }

    if (paintedAt < 0) {
        std::fprintf(
            stderr, "window_probe: %s\n",
            exitedEarly ? "the program ended before its window was shown" : "no window was shown in time");
        if (!exitedEarly) {
            bool killed = false;
            ::kill(child, SIGTERM);
            WaitForChild(child, NowMs() + 3000, &killed);
        }
        return 1;
    }
    std::printf("shown map_ms=%.2f paint_ms=%.2f window=0x%lx pid=%ld\n", mappedAt - started,
                paintedAt - started, static_cast<unsigned long>(main), WindowPid(dpy, main));
    std::fflush(stdout);

    if (hold) {
        char line[64];
        while (std::fgets(line, sizeof line, stdin) != nullptr && std::strncmp(line, "close", 5) != 0) {
        }
    }

    const double closing = NowMs();
    AskToClose(dpy, main);
    bool killed = false;
    const int status = WaitForChild(child, closing + 10000, &killed);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("exit code=%d close_ms=%.2f%s\n", code, NowMs() - closing, killed ? " killed" : "");
    return code == 0 && !killed ? 0 : 1;
}
