#include "pulse_server.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

bool SocketAccepts(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::string FindOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return {};
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

PulseServer::PulseServer(SinkFormat sink) : sink_(sink)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lautomat-pa-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return;
    dir_ = pattern;
    const std::filesystem::path socket = dir_ / "native";
    address_ = "unix:" + socket.string();

    // The protocol module comes last: once the socket accepts, the sink exists.
    {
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
    std::vector<std::string> env = {
        "HOME=" + dir_.string(),
        "XDG_RUNTIME_DIR=" + dir_.string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string(),
        "PULSE_STATE_PATH=" + (dir_ / "state").string(),
        "LANG=C",
    };
    if (const char* path = std::getenv("PATH"))
        env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string scriptPath = (dir_ / "server.pa").string();
    std::vector<std::string> args = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--system=no",
        "--exit-idle-time=-1",
        "--disallow-exit",
        "--use-pid-file=no",
        "--realtime=no",
        "--high-priority=no",
        "--log-target=stderr",
        "-F",
        scriptPath,
    };
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // A restarted daemon appends to the same log.
    const std::string logPath = (dir_ / "server.log").string();
    const std::string binary = FindOnPath("pulseaudio");
    if (binary.empty())
        return;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        // The daemon ends with the test, even one that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        const int in = ::open("/dev/null", O_RDONLY);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || log < 0)
            ::_exit(127);
        ::dup2(in, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        if (!WaitForExit(pid_, std::chrono::seconds(3))) {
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
    std::ifstream log(dir_ / "server.log");
    std::ostringstream text;
    text << log.rdbuf();
    return text.str();
}

void PulseServer::Kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void PulseServer::Freeze()
{
    if (pid_ > 0)
        ::kill(pid_, SIGSTOP);
}

void PulseServer::Thaw()
{
    if (pid_ > 0)
        ::kill(pid_, SIGCONT);
}

MonitorRecorder::MonitorRecorder(const PulseServer& server) : channels_(server.Sink().channels)
{
    if (!server.Running()) {
        running_ = false;
        return;
    }
    thread_ = std::thread(&MonitorRecorder::Run, this, server.Address(), server.Sink().rate);
    std::unique_lock lock(mutex_);
    grown_.wait(lock, [this] { return started_ || !running_; });
}

MonitorRecorder::~MonitorRecorder()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    if (thread_.joinable())
        thread_.join();
}

void MonitorRecorder::Run(std::string address, unsigned rate)
{
    const pa_sample_spec format{PA_SAMPLE_S16LE, rate, static_cast<std::uint8_t>(channels_)};
    const std::size_t chunkFrames = rate / 100;  // 10 ms: quick to notice quit_
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(chunkFrames * channels_ * sizeof(std::int16_t));
    const std::string source = std::string(PulseServer::kSinkName) + ".monitor";
    int error = 0;
    pa_simple* simple = ::pa_simple_new(address.c_str(), "lautomat-test", PA_STREAM_RECORD, source.c_str(),
                                        "monitor", &format, nullptr, &attr, &error);
    {
        std::lock_guard lock(mutex_);
        started_ = simple != nullptr;
        running_ = simple != nullptr;
    }
    grown_.notify_all();
    if (simple == nullptr)
        return;

    std::vector<std::int16_t> chunk(chunkFrames * channels_);
    for (;;) {
        const bool ok = ::pa_simple_read(simple, chunk.data(), chunk.size() * sizeof chunk[0], &error) == 0;
        {
            std::lock_guard lock(mutex_);
            if (ok)
                samples_.insert(samples_.end(), chunk.begin(), chunk.end());
            else
                running_ = false;
            if (quit_)
                running_ = false;
        }
        grown_.notify_all();
        if (!ok || !running_)
            break;
    }
    ::pa_simple_free(simple);
}

bool MonitorRecorder::Recording() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t MonitorRecorder::Frames() const
{
    std::lock_guard lock(mutex_);
    return samples_.size() / channels_;
}

bool MonitorRecorder::WaitForFrames(std::size_t frames, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, timeout, [&] {
        return samples_.size() / channels_ >= frames || !running_;
    }) && samples_.size() / channels_ >= frames;
}

std::vector<std::int16_t> MonitorRecorder::Interleaved() const
{
    std::lock_guard lock(mutex_);
    return samples_;
}

std::vector<std::int16_t> MonitorRecorder::Channel(unsigned channel) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::int16_t> out;
    out.reserve(samples_.size() / channels_);
    for (std::size_t i = channel; i < samples_.size(); i += channels_)
        out.push_back(samples_[i]);
    return out;
}

long FindExact(std::span<const std::int16_t> haystack, std::span<const std::int16_t> needle, std::size_t from)
{
    if (needle.empty() || from > haystack.size())
        return -1;
    const auto found =
        std::search(haystack.begin() + static_cast<long>(from), haystack.end(), needle.begin(), needle.end());
    return found == haystack.end() ? -1 : static_cast<long>(found - haystack.begin());
}

double Rms(std::span<const std::int16_t> samples)
{
    if (samples.empty())
        return 0.0;
    double sum = 0.0;
    for (const std::int16_t s : samples)
        sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double Decibels(double a, double b)
{
    return 20.0 * std::log10(a / b);
}

}  // namespace testsupport
