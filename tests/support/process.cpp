/*
 * Starts, watches and ends child processes, and offers the temporary folders, file reading and
 * socket probe used around them. Spawn prepares arguments and environment before it forks, and
 * Become finishes the work in the child; Run and Process build on Spawn, WithoutNewThreads on
 * ForkChild. Children ask to be killed when their parent dies. A pid may be signalled only until
 * it has been reaped, which Process tracks in ended_.
 */
#include "process.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <system_error>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// An override replaces the inherited entry of that name, and one with an empty value removes it:
// {"DISPLAY", ""} leaves the child without DISPLAY.
std::vector<std::string> Environment(const Env& overrides, bool inherit)
{
    std::vector<std::string> env;
    for (char** e = inherit ? environ : nullptr; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        if (overrides.count(entry.substr(0, entry.find('='))) == 0)
            env.push_back(entry);
    }
    for (const auto& [name, value] : overrides)
        if (!value.empty())
            env.push_back(name + "=" + value);
    return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged until execve; the closing
// null is how execve finds the end.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Where argv[0] is found in the test's own PATH, as a shell would.
std::string Locate(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // For "/usr/bin:/bin" (13 characters) end is 8, then 13; start becomes 9, then 14, which ends
    // the loop.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// In a child: it ends with the test, even one that crashes.
void DieWithParent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)  // the test ended before the signal was set
        ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void Become(const char* binary, char* const* argv, char* const* envp, const SpawnOptions& o,
                         pid_t parent)
{
    DieWithParent(parent);
    const int in = ::open(o.input.c_str(), O_RDONLY);
    const int out =
        o.outputFd >= 0 ? o.outputFd : ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Otherwise errors share the descriptor of the normal output, so the two appear in the order
    // written.
    const int err = o.discardErrors ? ::open("/dev/null", O_WRONLY) : out;
    if (in < 0 || out < 0 || err < 0)
        ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // dup2 clears close-on-exec on the copy but does nothing when both numbers are equal, so that
    // case clears the flag itself.
    for (const auto& [from, to] : o.fds) {
        if (from == to)
            ::fcntl(to, F_SETFD, 0);  // keep it across exec
        else
            ::dup2(from, to);
    }
    ::execve(binary, argv, envp);
    ::_exit(127);
}

}  // namespace

// Returns -1 when there is nothing to run, the program is not in PATH or fork fails. What goes
// wrong later, in the child, shows only as exit status 127.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    if (argv.empty())
        return -1;
    const std::string binary = Locate(argv[0]);
    if (binary.empty())
        return -1;
    // Everything that allocates is done before the fork: in the child of a threaded process
    // another thread's lock on the heap could be held for good.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = Environment(options.env, options.inheritEnv);
    const std::vector<char*> argp = Pointers(args);
    const std::vector<char*> envp = Pointers(env);
    // Taken before the fork, as the child needs the parent's pid to notice that it has already
    // been orphaned.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        Become(binary.c_str(), argp.data(), envp.data(), options, parent);
    return pid;
}

// Returns in both processes, with 0 in the child, which goes on in the caller's code and has to
// leave with _exit.
pid_t ForkChild()
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        DieWithParent(parent);
    return pid;
}

namespace {

// From here on the kernel refuses every new thread of this process; fork
// still works. False when the filter cannot be installed.
bool RefuseNewThreads()
{
    // clone3 passes its flags in a structure in memory, which a filter cannot read, so it is
    // refused outright; clone has them in a register, so only calls with CLONE_THREAD fail. EAGAIN
    // is the error of a system out of threads, which std::thread throws as system_error.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // the flags' low half
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs the kernel lets only a privileged process install a filter.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

// Returns an empty string when `body` returned true, else the reason. It runs in a child because a
// seccomp filter cannot be taken off again.
std::string WithoutNewThreads(const std::function<bool()>& body)
{
    const pid_t child = ForkChild();
    if (child < 0)
        return "no child";
    if (child == 0) {
        if (!RefuseNewThreads())
            ::_exit(10);
        // Proves that the filter works before `body` runs; otherwise a pass would mean nothing.
        try {
            std::thread([] {}).join();
            ::_exit(11);
        } catch (const std::system_error&) {
        }
        // _exit skips the exit handlers and stream buffers copied from the parent, which would
        // otherwise run or be written twice.
        try {
            ::_exit(body() ? 0 : 1);
        } catch (...) {
            ::_exit(12);
        }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return "child lost";
    if (!WIFEXITED(status))
        return "died of signal " + std::to_string(WTERMSIG(status));
    switch (WEXITSTATUS(status)) {
    case 0:
        return "";
    case 10:
        return "no seccomp filter";
    case 11:
        return "the filter does not refuse threads";
    case 12:
        return "it threw";
    default:
        return "it returned false";
    }
}

// The condition is tested before the clock, so it runs at least once, even with a zero timeout.
// The steady clock ignores changes of the system time.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Output Run(const std::vector<std::string>& argv, const Env& env)
{
    Output out;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return out;
    SpawnOptions options;
    options.env = env;
    options.outputFd = pipe[1];
    options.discardErrors = true;
    const pid_t pid = Spawn(argv, options);
    ::close(pipe[1]);
    // The parent's write end has to be closed by now, or read would never see the end. Reading
    // comes before waitpid because a child with more output than the pipe holds would block and
    // never exit.
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0)
        out.text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    // A failed start or a death by signal leaves out.status at its initial value.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        out.status = WEXITSTATUS(status);
    return out;
}

// A failed start counts as ended, which keeps the destructor from calling kill with -1, a signal
// to every process it may reach.
Process::Process(const std::vector<std::string>& argv, const SpawnOptions& options)
    : pid_(Spawn(argv, options)), ended_(pid_ < 0)
{
}

Process::~Process()
{
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Reaps the child on the first call after its end and keeps the exit status or the signal; later
// calls answer from ended_.
bool Process::Running()
{
    if (ended_)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        if (WIFEXITED(status))
            status_ = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            signal_ = WTERMSIG(status);
    }
    return !ended_;
}

// status_ is set only by a normal exit, so a timeout and a death by signal look alike here.
std::optional<int> Process::WaitForExit(std::chrono::milliseconds timeout)
{
    WaitUntil([this] { return !Running(); }, timeout);
    return status_;
}

std::filesystem::path TempRoot()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// If the folder cannot be made, path_ stays empty, and the destructor then removes nothing.
TempDir::TempDir(const std::string& prefix)
{
    std::string pattern = (TempRoot() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

TempDir::~TempDir()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

// A file that is missing or cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Connects for real, since a socket file can exist before its server listens or after it has died.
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

}  // namespace testsupport
