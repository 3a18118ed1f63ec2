// Preloaded into the program by program_test: appends one line for each
// thread the program starts ("thread") and each process it forks ("fork")
// to the file that LAUTOMAT_START_ORDER names, so that a test sees which
// came first. Everything else goes on to the real functions.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void Note(const char* line)
{
    const char* path = std::getenv("LAUTOMAT_START_ORDER");
    if (path == nullptr)
        return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line, std::strlen(line));
    ::close(fd);
}

template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = Next<Create>("pthread_create");
    Note("thread\n");
    return next(thread, attributes, start, argument);
}

extern "C" pid_t fork()
{
    using Fork = pid_t (*)();
    static const Fork next = Next<Fork>("fork");
    Note("fork\n");
    return next();
}
