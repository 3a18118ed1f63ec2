#pragma once
// Child processes and temporary folders for the tests. Spawn is the one
// place where a test starts a process: every child gets the death signal, so
// a test that crashes takes its desktop, servers and program with it.
// Everything here is called from the test's main thread; the death signal
// belongs to the thread that spawned the child, so spawn from a thread that
// outlives the child.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// Variables to set for a child, over the test's own environment; an empty
// value removes the variable.
using Env = std::map<std::string, std::string>;

struct SpawnOptions {
    Env env;
    bool inheritEnv = true;  // false: `env` is the child's whole environment
    std::string input = "/dev/null";  // standard input, opened read-only
    // Standard output and standard error go to this file, truncated first
    // unless appendOutput...
    std::string output = "/dev/null";
    bool appendOutput = false;
    // ...or, when it is 0 or more, standard output to this descriptor.
    int outputFd = -1;
    bool discardErrors = false;  // standard error to /dev/null, not with the output
    std::vector<std::pair<int, int>> fds;  // {the test's descriptor, its number in the child}
};

// Starts `argv` (argv[0] looked up in the test's PATH) with SIGKILL as its
// death signal. The pid, or -1 when it could not be started. The caller
// reaps it.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Forks the test itself, for a child that runs test code and ends with
// _exit, with the same death signal: 0 in the child, the child's pid (or
// -1) in the test. The caller reaps it.
pid_t ForkChild();

// Runs `body` in a ForkChild whose kernel refuses every new thread with
// EAGAIN, as it does at the process limit (which does not bind root, who
// runs CI). "" when `body` returned true; else what went wrong: the filter
// could not be set or let threads through, `body` threw, returned false or
// the child died.
std::string WithoutNewThreads(const std::function<bool()>& body);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

struct Output {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string text;  // standard output; standard error is dropped
};

// Runs a tool to its end, capturing its standard output.
Output Run(const std::vector<std::string>& argv, const Env& env = {});

// A started child: killed (SIGKILL) and reaped on destruction if it still runs.
class Process {
public:
    Process(const std::vector<std::string>& argv, const SpawnOptions& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    // Waits for the end; the exit code, or nullopt on timeout or a signal.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout = 10s);
    // How it ended: the signal that killed it, or 0 (also while it runs).
    int Signal() const { return signal_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    int signal_ = 0;
    bool ended_ = false;
};

// The folder temporary files go to: $TMPDIR, else /tmp.
std::filesystem::path TempRoot();

// A fresh folder under TempRoot(), removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "lautomat-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// True when a Unix socket at `path` accepts a connection: a server is up.
bool SocketAccepts(const std::filesystem::path& path);

}  // namespace testsupport
