/*
 * Runs a pulseaudio daemon as a child process, with its script, socket, log and state in one
 * temporary folder. The constructor writes the script and Launch starts the daemon; Restart
 * repeats only Launch, so address and sink stay the same. pid_ carries the state: it is above 0
 * only after a daemon has accepted a connection, and the signalling methods do nothing otherwise.
 */
#include "pulse_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"

namespace testsupport {

PulseServer::PulseServer(SinkFormat sink, std::string resampleMethod)
    : sink_(sink), resampleMethod_(std::move(resampleMethod))
{
    std::string pattern = (TempRoot() / "lautomat-pa-XXXXXX").string();
    // mkdtemp puts the real name into the pattern itself. On failure dir_ stays empty and pid_ -1,
    // so Running() is false and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) == nullptr)
        return;
    dir_ = pattern;
    const std::filesystem::path socket = dir_ / "native";
    address_ = "unix:" + socket.string();

    // The protocol module comes last: once the socket accepts, the sink exists.
    {
        // The block closes the file, and so flushes it, before Launch has the daemon read it.
        std::ofstream script(dir_ / "server.pa");
        script << "load-module module-null-sink sink_name=" << kSinkName << " rate=" << sink_.rate
               << " channels=" << sink_.channels << " norewinds=1\n"
               << "set-default-sink " << kSinkName << "\n"
               << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
               << "\n";
    }
    Launch();
}

void PulseServer::Restart()
{
    Kill();
    Launch();
}

void PulseServer::Launch()
{
    const std::filesystem::path socket = dir_ / "native";
    // A home of its own: no cookie, state or configuration of the user's is
    // touched, and running as root (as CI does) only earns a warning.
    SpawnOptions options;
    options.env = {
        {"HOME", dir_.string()},
        {"XDG_RUNTIME_DIR", dir_.string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"PULSE_RUNTIME_PATH", (dir_ / "runtime").string()},
        {"PULSE_STATE_PATH", (dir_ / "state").string()},
        {"LANG", "C"},
    };
    if (const char* path = std::getenv("PATH"))
        options.env["PATH"] = path;
    // The daemon sees just the variables listed above; PATH is handed on so that its program can
    // be found.
    options.inheritEnv = false;
    // A restarted daemon appends to the same log.
    options.output = (dir_ / "server.log").string();
    options.appendOutput = true;
    // --daemonize=no keeps the spawned process the daemon itself, so the pid can be signalled and
    // waited for. -n with -F loads our script in place of the default one, and --exit-idle-time=-1
    // keeps the daemon up without clients.
    std::vector<std::string> args({"pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1",
                                   "--disallow-exit", "--use-pid-file=no", "--realtime=no",
                                   "--high-priority=no", "--log-target=stderr", "-F",
                                   (dir_ / "server.pa").string()});
    if (!resampleMethod_.empty())
        args.push_back("--resample-method=" + resampleMethod_);
    const pid_t pid = Spawn(args, options);
    if (pid < 0)
        return;

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // pid_ is set only on success. A daemon that exits early is reaped by the waitpid, and one
    // that is not ready in 10 seconds is killed and reaped, so no child is left behind.
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;  // it gave up; Log() says why
        if (SocketAccepts(socket)) {
            pid_ = pid;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

PulseServer::~PulseServer()
{
    // A stopped process does not act on SIGTERM until continued, so SIGCONT goes first in case of
    // a Freeze. After 3 seconds SIGKILL ends it, and only then is its folder removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        if (!WaitUntil([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                       std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string PulseServer::Log() const
{
    return ReadFile(dir_ / "server.log");
}

void PulseServer::Kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The process is reaped and its number may be used again, so it must not be signalled any
    // more. The folder stays for Log() and Launch.
    pid_ = -1;
}

void PulseServer::Freeze()
{
    // The test matters beyond a missing daemon: kill with pid -1 would signal every process the
    // user may signal.
    if (pid_ > 0)
        ::kill(pid_, SIGSTOP);
}

void PulseServer::Thaw()
{
    if (pid_ > 0)
        ::kill(pid_, SIGCONT);
}

}  // namespace testsupport
