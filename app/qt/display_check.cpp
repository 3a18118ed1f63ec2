#include "display_check.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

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

// Reads only the plugins' metadata; nothing is loaded.
bool PluginInstalled(const QString& key)
{
    for (const QString& folder : PluginFolders()) {
        const QDir dir(folder);
        for (const QString& file : dir.entryList(QDir::Files)) {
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
// would hold the start in its connect for good. Asked on a thread of its
// own, it gets this long; after that it is no display. The thread is left
// blocked on that server until the process ends.
constexpr auto kAnswerTime = std::chrono::seconds(5);

bool AnswersInTime(bool (*ask)())
{
    const auto verdict = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = verdict->get_future();
    try {
        std::thread([verdict, ask] { verdict->set_value(ask()); }).detach();
    } catch (const std::system_error&) {
        return ask();  // no thread to spare: ask without a bound
    }
    return answer.wait_for(kAnswerTime) == std::future_status::ready && answer.get();
}

bool XServerAnswers()
{
    // The connect reads the server's set-up reply: the server has answered.
    xcb_connection_t* connection = ::xcb_connect(nullptr, nullptr);
    const bool answers = ::xcb_connection_has_error(connection) == 0;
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

bool CompositorAnswers()
{
    // A socket handed over by the compositor can be taken only once, by Qt.
    if (std::getenv("WAYLAND_SOCKET") != nullptr)
        return true;
    // A relative socket name needs the runtime folder; asked without one,
    // the library would print an error of its own.
    const QString socket = Env("WAYLAND_DISPLAY");
    if (!socket.startsWith(QLatin1Char('/')) && Env("XDG_RUNTIME_DIR").isEmpty())
        return false;
    return AnswersInTime(&CompositorRoundTrip);
}

bool Usable(const QString& candidate)
{
    const QString name = candidate.section(QLatin1Char(':'), 0, 0).toLower();
    if (name.isEmpty() || !PluginInstalled(name))
        return false;
    if (name == QLatin1String("xcb"))
        return AnswersInTime(&XServerAnswers);
    if (name.startsWith(QLatin1String("wayland")))
        return CompositorAnswers();
    return true;  // offscreen, vnc and the like need no display server
}

}  // namespace

std::string UsableDisplayPlatform()
{
    for (const QString& candidate : Candidates())
        if (Usable(candidate))
            return candidate.toStdString();
    return {};
}
