/*
 * Writes a shell script that logs how it was called, and parses that log back into requests.
 * Script and parser share one line format: "request" with two process ids, an "arg[...]" line per
 * argument, then "end". A change to one side needs the same change in the other.
 */
#include "opener_stub.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "process.h"

namespace testsupport {

void WriteOpenerStub(const std::filesystem::path& bin, const std::filesystem::path& log,
                     const std::string& tail)
{
    const std::filesystem::path script = bin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                             "rec=\"request $$ $PPID\"\n"
                             "for a in \"$@\"; do rec=\"$rec\narg[$a]\"; done\n"
                             "printf '%s\\nend\\n' \"$rec\" >> '"
                          << log.string() << "'\n"
                          << tail << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

std::vector<OpenerRequest> ReadOpenerRequests(const std::filesystem::path& log)
{
    std::vector<OpenerRequest> result;
    OpenerRequest current;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("request ", 0) == 0) {
            current = OpenerRequest{};
            std::sscanf(line.c_str(), "request %ld %ld", &current.pid, &current.ppid);
        } else if (line.rfind("arg[", 0) == 0 && line.back() == ']') {
            // The wrapping takes five characters: "arg[a]" has size 6, so substr(4, 1) gives "a",
            // and "arg[]" gives an empty argument.
            current.arguments.push_back(line.substr(4, line.size() - 5));
        } else if (line == "end") {
            // A request counts only once its "end" has been read.
            result.push_back(current);
        }
    }
    return result;
}

}  // namespace testsupport
