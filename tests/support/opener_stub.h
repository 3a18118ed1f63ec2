#pragma once
// A stand-in for the desktop's opener: a script named xdg-open that
// records each request it gets, for the tests of the contact links (the
// Qt toolkit's launch, the whole program).

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct OpenerRequest {
    long pid = 0;  // the opener's own process (also after an exec in its tail)
    long ppid = 0;  // who started it
    std::vector<std::string> arguments;
};

// Writes `bin`/xdg-open, which appends each request to `log` in one write
// (requests never interleave), then runs the shell text `tail` (e.g.
// "exit 1", "exec /bin/sleep 100000").
void WriteOpenerStub(const std::filesystem::path& bin, const std::filesystem::path& log,
                     const std::string& tail = "exit 0");

// The requests recorded in `log` so far, in the order they were written.
std::vector<OpenerRequest> ReadOpenerRequests(const std::filesystem::path& log);

}  // namespace testsupport
