#pragma once
// The stand-in desktop opener (tests/support/opener_stub.h) put first in
// PATH while the object lives.

#include <cstdlib>
#include <string>
#include <vector>

#include "opener_stub.h"
#include "process.h"

class StubOpener {
public:
    using Request = testsupport::OpenerRequest;

    // `tail` runs after the request is recorded (e.g. "exit 3").
    explicit StubOpener(const std::string& tail = "exit 0")
    {
        testsupport::WriteOpenerStub(dir_.Path(), Log(), tail);
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        ::setenv("PATH", (dir_.Path().string() + ":" + oldPath_).c_str(), 1);
    }
    ~StubOpener() { ::setenv("PATH", oldPath_.c_str(), 1); }
    StubOpener(const StubOpener&) = delete;
    StubOpener& operator=(const StubOpener&) = delete;

    std::vector<Request> Requests() const { return testsupport::ReadOpenerRequests(Log()); }

    // Waits (for the helper runs on its own) until `count` requests are in.
    std::vector<Request> WaitForRequests(std::size_t count) const
    {
        std::vector<Request> now;
        testsupport::WaitUntil([&] {
            now = Requests();
            return now.size() >= count;
        });
        return now;
    }

private:
    std::filesystem::path Log() const { return dir_.Path() / "requests"; }

    testsupport::TempDir dir_{"lautomat-opener"};
    std::string oldPath_;
};
