#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace {

constexpr char kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS";
constexpr int kBusAnswerMs = 1000;

// The address the program had before it left the bus out, for the helpers;
// empty optional: it never did. gDesktopBusSet: whether the variable was
// set at all (unset, the helpers get it unset again).
std::optional<std::string> gDesktopBus;
bool gDesktopBusSet = false;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A D-Bus address value with its %xx escapes undone; a broken escape is
// kept as it stands.
std::string Unescape(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && HexDigit(value[i + 1]) >= 0 &&
            HexDigit(value[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

enum class Bus { Absent, Answers, Mute };

// One unix socket address: connected without blocking (a full backlog is a
// bus that does not take connections), then the EXTERNAL handshake's first
// line; any reply within the bound is an answer.
Bus Ask(const sockaddr_un& address, socklen_t length)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Bus::Absent;
    Bus result = Bus::Absent;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        result = errno == EAGAIN ? Bus::Mute : Bus::Absent;
    } else {
        // The uid as decimal text, hex-encoded, as the handshake writes it.
        const std::string uid = std::to_string(::getuid());
        std::string hello(1, '\0');
        hello += "AUTH EXTERNAL ";
        static constexpr char kHex[] = "0123456789abcdef";
        for (unsigned char c : uid) {
            hello += kHex[c >> 4];
            hello += kHex[c & 15];
        }
        hello += "\r\n";
        result = Bus::Mute;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusAnswerMs);
        std::size_t sent = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd, static_cast<short>(sent < hello.size() ? POLLOUT : POLLIN), 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            if (sent < hello.size()) {
                const ssize_t n = ::send(fd, hello.data() + sent, hello.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    result = Bus::Absent;
                    break;
                }
                sent += n > 0 ? static_cast<std::size_t>(n) : 0;
                continue;
            }
            char reply[64];
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // Closed on us, or an error: libdbus fails at once too.
            result = n > 0 ? Bus::Answers : Bus::Absent;
            break;
        }
    }
    ::close(fd);
    return result;
}

// One entry of an address list ("unix:path=/run/user/1000/bus"); Absent for
// a transport this cannot ask (tcp, autolaunch), which is left to libdbus.
Bus AskEntry(std::string_view entry)
{
    constexpr std::string_view kUnix = "unix:";
    if (entry.substr(0, kUnix.size()) != kUnix)
        return Bus::Absent;
    entry.remove_prefix(kUnix.size());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    while (!entry.empty()) {
        const std::size_t comma = entry.find(',');
        const std::string_view pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = pair.substr(0, equals);
        const std::string value = Unescape(pair.substr(equals + 1));
        const bool abstract = key == "abstract";
        if ((key != "path" && !abstract) || value.size() + 1 >= sizeof address.sun_path)
            continue;
        std::memcpy(address.sun_path + (abstract ? 1 : 0), value.data(), value.size());
        const socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 1 : 0));
        return Ask(address, abstract ? length : static_cast<socklen_t>(sizeof address));
    }
    return Bus::Absent;
}

}  // namespace

bool LeaveOutMuteSessionBus()
{
    const char* set = std::getenv(kBusVariable);
    std::string addresses;
    if (set != nullptr && *set != '\0') {
        addresses = set;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        // Where libdbus looks when no address is named.
        const std::string path = std::string(runtime) + "/bus";
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
            return false;
        addresses = "unix:path=" + path;
    } else {
        return false;
    }
    // libdbus takes the first entry that connects.
    Bus bus = Bus::Absent;
    for (std::string_view rest = addresses; !rest.empty() && bus == Bus::Absent;) {
        const std::size_t semicolon = rest.find(';');
        bus = AskEntry(rest.substr(0, semicolon));
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    }
    if (bus != Bus::Mute)
        return false;
    gDesktopBusSet = set != nullptr;
    gDesktopBus = set != nullptr ? std::string(set) : std::string();
    // An address of no known transport: libdbus refuses it at once, and
    // does not start a bus of its own instead.
    ::setenv(kBusVariable, "none:", 1);
    static constexpr char kSaid[] =
        "lautomat: Der D-Bus-Sitzungsbus antwortet nicht; das Programm arbeitet ohne ihn "
        "(Bildschirmleser finden es nicht).\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
    return true;
}

bool LaunchDetached(const char* program, const char* argument)
{
    // QProcess looks the program up in PATH and, detached, starts it from a
    // short-lived intermediate process in a session of its own; it returns
    // once the helper's exec has succeeded or failed, never after it ends.
    // The targets are ASCII, so the round trip through QString keeps every
    // byte.
    QProcess process;
    process.setProgram(QString::fromLocal8Bit(program));
    process.setArguments({QString::fromLocal8Bit(argument)});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (gDesktopBus) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (gDesktopBusSet)
            environment.insert(QLatin1String(kBusVariable), QString::fromLocal8Bit(gDesktopBus->c_str()));
        else
            environment.remove(QLatin1String(kBusVariable));
        process.setProcessEnvironment(environment);
    }
    return process.startDetached();
}
