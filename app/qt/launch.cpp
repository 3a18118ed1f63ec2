#include "launch.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The PATH search of execvp, done before forking: after fork() in a program
// with threads only async-signal-safe calls may run, and execve is one.
std::string FindExecutable(const char* program)
{
    const std::string_view name(program);
    if (name.empty())
        return {};
    if (name.find('/') != std::string_view::npos)
        return std::string(name);
    const char* path = std::getenv("PATH");
    std::string_view dirs = (path != nullptr) ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += '/';
        candidate += name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return {};
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace

bool LaunchDetached(const char* program, const char* argument)
{
    const std::string path = FindExecutable(program);
    if (path.empty())
        return false;
    char* const argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    char** const env = environ;

    const pid_t intermediate = ::fork();
    if (intermediate < 0)
        return false;
    if (intermediate == 0) {
        // Async-signal-safe calls only from here on.
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::setsid();
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, STDIN_FILENO);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                if (null > STDERR_FILENO)
                    ::close(null);
            }
            ::execve(path.c_str(), argv, env);
            ::_exit(127);
        }
        ::_exit(helper < 0 ? 1 : 0);
    }

    // The intermediate process ends at once; reaping it is not waiting for the helper.
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
