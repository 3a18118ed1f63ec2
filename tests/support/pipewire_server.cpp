/*
 * Runs a sound stack out of a temporary folder. The constructor writes the configuration, builds
 * one environment for the processes, starts the bus and calls Launch, which starts the servers and
 * sets running_ once a test stream plays. An early return on failure leaves running_ false, and
 * the destructor ends what had been started. Kill and Restart leave folder, address and
 * environment as they are, so clients find a restarted server at the same place.
 */
#include "pipewire_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "process.h"

namespace testsupport {

namespace {

// Also reaps the child, so a given pid yields true once at most; while the child still runs,
// waitpid returns 0.
bool Exited(pid_t pid)
{
    return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

// SIGCONT comes first because a process stopped by Freeze would not act on SIGTERM until it was
// continued. The last waitpid blocks, but SIGKILL cannot be ignored.
void End(pid_t pid)
{
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    if (!WaitUntil([pid] { return Exited(pid); }, std::chrono::seconds(3))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace

PipeWireServer::PipeWireServer(SinkFormat sink, unsigned quantum) : sink_(sink)
{
    // mkdtemp fills in the X's in place, so the string holds the real name afterwards. On failure
    // dir_ stays empty and the destructor removes nothing.
    std::string pattern = (TempRoot() / "lautomat-pw-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return;
    dir_ = pattern;
    address_ = "unix:" + (dir_ / "pulse" / "native").string();
    const std::filesystem::path config = dir_ / "config";
    std::filesystem::create_directories(config / "pipewire" / "pipewire.conf.d");
    std::filesystem::create_directories(config / "wireplumber" / "main.lua.d");
    std::filesystem::create_directories(config / "wireplumber" / "bluetooth.lua.d");

    // Drop-ins over the system's configuration. vm.overrides too, since
    // PipeWire raises the minimum quantum to 1024 on a virtual machine.
    {
        // The inner scope closes the file, and so flushes it, before any server is started to read
        // it.
        std::ofstream conf(config / "pipewire" / "pipewire.conf.d" / "lautomat-test.conf");
        // With a rate of 11025 and a quantum of 256, a cycle lasts 256 / 11025 s, about 23 ms.
        const std::string clock = "    default.clock.rate = " + std::to_string(sink_.rate) +
                                  "\n    default.clock.allowed-rates = [ " + std::to_string(sink_.rate) +
                                  " ]\n    default.clock.quantum = " + std::to_string(quantum) +
                                  "\n    default.clock.min-quantum = " + std::to_string(quantum) +
                                  "\n    default.clock.max-quantum = " + std::to_string(quantum) + "\n";
        conf << "context.properties = {\n"
             << clock << "    vm.overrides = {\n"
             << clock << "    }\n}\n"
             << "context.objects = [\n"
             << "    { factory = adapter\n"
             << "      args = {\n"
             << "          factory.name = support.null-audio-sink\n"
             << "          node.name = " << kSinkName << "\n"
             << "          media.class = Audio/Sink\n"
             << "          audio.rate = " << sink_.rate << "\n"
             << "          audio.channels = " << sink_.channels << "\n"
             << "          audio.position = [ " << (sink_.channels == 1 ? "MONO" : "FL FR") << " ]\n"
             << "          object.linger = true\n"
             << "          priority.driver = 2000\n"
             << "          priority.session = 2000\n"
             << "      }\n"
             << "    }\n"
             << "]\n";
    }
    // No device monitors: a private server must not take the machine's cards.
    std::ofstream(config / "wireplumber" / "main.lua.d" / "51-lautomat-test.lua")
        << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
    std::ofstream(config / "wireplumber" / "bluetooth.lua.d" / "51-lautomat-test.lua")
        << "bluez_monitor.enabled = false\n";

    // WirePlumber gives up without a session bus, so the server has its own.
    env_ = {
        {"HOME", dir_.string()},
        {"XDG_RUNTIME_DIR", dir_.string()},
        {"PIPEWIRE_RUNTIME_DIR", dir_.string()},
        {"XDG_CONFIG_HOME", config.string()},
        {"XDG_STATE_HOME", (dir_ / "state").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string()},
        {"LANG", "C"},
    };
    if (const char* path = std::getenv("PATH"))
        env_["PATH"] = path;
    // With inheritEnv off, sound or bus settings in the test's own environment cannot lead the
    // servers elsewhere.
    SpawnOptions options;
    options.env = env_;
    options.inheritEnv = false;
    options.output = (dir_ / "bus.log").string();
    bus_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--address=unix:path=" + (dir_ / "bus").string()},
                 options);
    // The wait also ends when the bus dies, to save the rest of the timeout; the second
    // SocketAccepts tells that case from success.
    if (bus_ < 0 || !WaitUntil([this] { return SocketAccepts(dir_ / "bus") || Exited(bus_); }) ||
        !SocketAccepts(dir_ / "bus"))
        return;
    Launch();
}

void PipeWireServer::Launch()
{
    // In this order: the graph, its session manager, the PulseAudio server.
    SpawnOptions options;
    options.env = env_;
    options.inheritEnv = false;
    options.appendOutput = true;  // a restart appends to the same logs
    const char* const programs[] = {"pipewire", "wireplumber", "pipewire-pulse"};
    for (const char* program : programs) {
        options.output = (dir_ / (std::string(program) + ".log")).string();
        const pid_t pid = Spawn({program}, options);
        if (pid < 0)
            return;
        // Recorded before the wait below, so that the destructor ends the process even if Launch
        // gives up there.
        servers_.push_back(pid);
        // Only pipewire, the first, is waited for here: the other two connect to its socket.
        if (servers_.size() == 1 &&
            !WaitUntil([&] { return SocketAccepts(dir_ / "pipewire-0") || Exited(pid); }))
            return;
    }
    // Ready once wireplumber has made the sink the default and a stream is
    // linked to it: the first streams after a start can still be refused
    // (EIO) while the session manager sets up.
    running_ = WaitUntil([this] {
        // pactl ends the name with a newline, hence the one added here. pacat gets an empty input
        // from /dev/null, so it opens a stream and ends at once; it is tried only when the default
        // sink is right.
        return Run({"pactl", "--server=" + address_, "get-default-sink"}).text ==
                   std::string(kSinkName) + "\n" &&
               Run({"pacat", "--server=" + address_, "--playback", "--raw", "/dev/null"}).status == 0;
    });
}

PipeWireServer::~PipeWireServer()
{
    // Last started, first ended, so that the servers go before the graph they use, and the bus
    // after them all.
    for (auto it = servers_.rbegin(); it != servers_.rend(); ++it)
        End(*it);
    if (bus_ > 0)
        End(bus_);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string PipeWireServer::Log() const
{
    std::string log;
    for (const char* name : {"bus", "pipewire", "wireplumber", "pipewire-pulse"})
        log += std::string("--- ") + name + "\n" + ReadFile(dir_ / (std::string(name) + ".log"));
    return log;
}

void PipeWireServer::Signal(int signal) const
{
    for (const pid_t pid : servers_)
        ::kill(pid, signal);
}

// Reaps the servers and clears the list, so that no later call signals a pid the system may have
// given to another process. SIGKILL also ends servers that are frozen.
void PipeWireServer::Kill()
{
    Signal(SIGKILL);
    for (const pid_t pid : servers_)
        ::waitpid(pid, nullptr, 0);
    servers_.clear();
    running_ = false;
}

void PipeWireServer::Restart()
{
    Kill();
    Launch();
}

// The processes and their sockets stay, so clients get silence, not a disconnect; running_ does
// not change.
void PipeWireServer::Freeze()
{
    Signal(SIGSTOP);
}

void PipeWireServer::Thaw()
{
    Signal(SIGCONT);
}

}  // namespace testsupport
