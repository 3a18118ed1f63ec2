#include "display_check.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>

namespace {

QString Env(const char* name)
{
    return QString::fromLocal8Bit(std::getenv(name));
}

// Qt's order when the command line names none: QT_QPA_PLATFORM as given;
// else Wayland first in a Wayland session other than GNOME's (where Qt
// prefers XWayland), always with xcb as the fallback. Unless the user named
// a platform, Wayland comes last as well: a compositor that answers when no
// X server does (WAYLAND_DISPLAY set, the session type not) is still a
// display to show the window on.
QStringList Candidates()
{
    const QString fromEnvironment = Env("QT_QPA_PLATFORM");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment.split(QLatin1Char(';'));
    const bool gnome = Env("XDG_CURRENT_DESKTOP").toLower().contains(QLatin1String("gnome")) ||
                       Env("XDG_SESSION_DESKTOP").toLower().contains(QLatin1String("gnome"));
    if (Env("XDG_SESSION_TYPE") == QLatin1String("wayland") && !gnome)
        return {QStringLiteral("wayland"), QStringLiteral("xcb")};
    return {QStringLiteral("xcb"), QStringLiteral("wayland")};
}

// The folders Qt looks for platform plugins in.
QStringList PluginFolders()
{
    QStringList folders;
    const QString own = Env("QT_QPA_PLATFORM_PLUGIN_PATH");
    if (!own.isEmpty())
        folders << own;
    for (const QString& path : Env("QT_PLUGIN_PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts))
        folders << path + QStringLiteral("/platforms");
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    return folders;
}

// Reads only the plugins' metadata; nothing is loaded. The files whose
// names carry the key are read first: the plugin is nearly always one of them.
bool PluginInstalled(const QString& key)
{
    for (const QString& folder : PluginFolders()) {
        const QDir dir(folder);
        QStringList files = dir.entryList(QDir::Files);
        std::stable_partition(files.begin(), files.end(), [&key](const QString& file) {
            return file.contains(key, Qt::CaseInsensitive);
        });
        for (const QString& file : files) {
            const QJsonObject meta = QPluginLoader(dir.filePath(file)).metaData();
            const QJsonArray keys =
                meta.value(QLatin1String("MetaData")).toObject().value(QLatin1String("Keys")).toArray();
            for (const auto& k : keys)
                if (k.toString().compare(key, Qt::CaseInsensitive) == 0)
                    return true;
        }
    }
    return false;
}

// A server that takes the connection but never answers (stopped, hung)
// would hold the start in its connect for good. The question is asked in a
// child process, which gets this long and is then killed. A thread would
// stay blocked inside the X or Wayland library until the end, and the
// program's own exit would then free that library's static state under it.
constexpr int kAnswerMs = 5000;

// Children that have given their answer and are ending.
std::vector<pid_t> gEnding;

void Reap(pid_t child)
{
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool AnswersInTime(bool (*ask)())
{
    int verdict[2];
    if (::pipe2(verdict, O_CLOEXEC) != 0)
        return ask();  // nothing to spare: ask without a bound
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(verdict[0]);
        ::close(verdict[1]);
        return ask();
    }
    if (child == 0) {
        // Killed with the program, should it end first (a signal during the
        // wait); _exit, so that no exit handler of the parent's runs here.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
        const char answer = ask() ? 1 : 0;
        [[maybe_unused]] const ssize_t written = ::write(verdict[1], &answer, 1);
        ::_exit(0);
    }
    ::close(verdict[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    pollfd wait{verdict[0], POLLIN, 0};
    int ready = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR)
            break;
    }
    char answer = 0;
    const bool answered = ready > 0 && ::read(verdict[0], &answer, 1) == 1;
    ::close(verdict[0]);
    if (answered) {
        // It has answered and is ending; its end takes about a millisecond
        // (a whole copy of the address space to undo), waited for later.
        gEnding.push_back(child);
        return answer == 1;
    }
    ::kill(child, SIGKILL);
    Reap(child);
    return false;
}

bool XServerAnswers()
{
    // The connect reads the server's set-up reply: the server has answered.
    // The screen that DISPLAY names (":0.7") must be one it has, or Qt
    // cannot start on it.
    int screen = 0;
    xcb_connection_t* connection = ::xcb_connect(nullptr, &screen);
    const bool answers = ::xcb_connection_has_error(connection) == 0 && screen >= 0 &&
                         screen < ::xcb_setup_roots_length(::xcb_get_setup(connection));
    ::xcb_disconnect(connection);
    return answers;
}

bool CompositorRoundTrip()
{
    wl_display* display = ::wl_display_connect(nullptr);
    if (display == nullptr)
        return false;
    const bool answers = ::wl_display_roundtrip(display) >= 0;
    ::wl_display_disconnect(display);
    return answers;
}

// WAYLAND_SOCKET names a descriptor the compositor handed over: only a
// connected socket is one. It is left open and unread: it can be taken
// only once, by Qt.
bool HandedOverSocket(const char* value)
{
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX)
        return false;
    int type = 0;
    socklen_t length = sizeof type;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    return ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
           ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

bool CompositorAnswers()
{
    if (const char* handedOver = std::getenv("WAYLAND_SOCKET"))
        return HandedOverSocket(handedOver);
    // A relative socket name needs the runtime folder; asked without one,
    // the library would print an error of its own.
    const QString socket = Env("WAYLAND_DISPLAY");
    if (!socket.startsWith(QLatin1Char('/')) && Env("XDG_RUNTIME_DIR").isEmpty())
        return false;
    return AnswersInTime(&CompositorRoundTrip);
}

// Qt's platforms that draw straight on a screen the user sees (a frame
// buffer, a KMS display); Qt itself finds out whether the device is there.
bool DrawsOnTheScreen(const QString& name)
{
    return name == QLatin1String("eglfs") || name == QLatin1String("linuxfb") ||
           name == QLatin1String("minimalegl");
}

// Only a platform that shows the window counts: offscreen, minimal, vnc
// (which would listen on the network), vkkhrdisplay and any other would
// leave the program running with nothing on the screen.
bool Usable(const QString& candidate)
{
    const QString name = candidate.section(QLatin1Char(':'), 0, 0).toLower();
    const bool x = name == QLatin1String("xcb");
    const bool wayland = name.startsWith(QLatin1String("wayland"));  // wayland, wayland-egl, ...
    if (!(x || wayland || DrawsOnTheScreen(name)) || !PluginInstalled(name))
        return false;
    if (x)
        return AnswersInTime(&XServerAnswers);
    if (wayland)
        return CompositorAnswers();
    return true;
}

}  // namespace

void ReapDisplayChecks()
{
    for (const pid_t child : gEnding)
        Reap(child);
    gEnding.clear();
}

std::string UsableDisplayPlatform()
{
    for (const QString& candidate : Candidates())
        if (Usable(candidate))
            return candidate.toStdString();
    return {};
}
