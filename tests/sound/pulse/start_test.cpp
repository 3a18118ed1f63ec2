// The PulseAudio device's start where no server gives it a stream: Start
// says false within the open timeout (plus a little for the calls around
// it), every later call is harmless, and End after it (twice) is too.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "clip_set.h"
#include "level_player.h"
#include "process.h"
#include "pulse_device.h"
#include "pulse_server.h"
#include "stalling_server.h"

namespace {

using namespace testsupport;

// Whatever the row set up to stand for the server; it lives until the
// row's checks are done.
struct Setting {
    virtual ~Setting() = default;
    // After the failed start, and after End.
    virtual void CheckStarted() const {}
    virtual void CheckEnded() const {}
};

struct StartRow {
    const char* name;
    // Sets the environment up (PULSE_SERVER, …) and returns what must live.
    std::function<std::unique_ptr<Setting>(const TempDir&)> arrange;
};

void PrintTo(const StartRow& row, std::ostream* out)
{
    *out << row.name;
}

struct FrozenServer : Setting {
    FrozenServer()
    {
        server.Freeze();
        ::setenv("PULSE_SERVER", server.Address().c_str(), 1);
    }
    ~FrozenServer() override { server.Thaw(); }
    PulseServer server;
};

struct StalledStream : Setting {
    StalledStream() { ::setenv("PULSE_SERVER", server.Address().c_str(), 1); }
    void CheckStarted() const override { EXPECT_GE(server.Answered(), 1) << "the context never got ready"; }
    void CheckEnded() const override
    {
        EXPECT_TRUE(WaitUntil([&] { return server.Connected() == 0; }, 2s))
            << "the device still holds its connection";
    }
    // The context takes most of the timeout; what is left of it is all
    // the stream may have.
    StallingServer server{std::chrono::milliseconds(PulseSoundDevice::kOpenTimeoutMs * 2 / 3)};
};

const StartRow kRows[] = {
    {"NobodyListeningOnTheSocket",
     [](const TempDir& dir) {
         ::setenv("PULSE_SERVER", ("unix:" + (dir.Path() / "nobody").string()).c_str(), 1);
         return std::make_unique<Setting>();
     }},
    {"ServerThatNeverAnswers", [](const TempDir&) { return std::make_unique<FrozenServer>(); }},
    // One deadline for the context and the stream: not one each.
    {"ServerThatAnswersTheContextAndStallsTheStream",
     [](const TempDir&) { return std::make_unique<StalledStream>(); }},
};

class StartTest : public ::testing::TestWithParam<StartRow> {
protected:
    void TearDown() override { ::unsetenv("PULSE_SERVER"); }

    const TempDir dir_{"lautomat-noserver"};
};

TEST_P(StartTest, FailsWithinTheOpenTimeoutAndLeavesEveryCallHarmless)
{
    ASSERT_FALSE(dir_.Path().empty());
    const std::unique_ptr<Setting> setting = GetParam().arrange(dir_);
    PulseSoundDevice device;
    LevelPlayer player(device);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(player.Start());
    EXPECT_LT(std::chrono::steady_clock::now() - before,
              std::chrono::milliseconds(PulseSoundDevice::kOpenTimeoutMs + 500));
    setting->CheckStarted();
    EXPECT_FALSE(player.RegisterClip(1, ClipSet()[0].bytes));
    EXPECT_FALSE(player.PlayLooped(1));
    player.StopAll();
    player.End();
    player.End();
    setting->CheckEnded();
}

INSTANTIATE_TEST_SUITE_P(Servers, StartTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// libpulse starts a server of its own when none answers, if the client
// lets it: never for root (whom every other test runs as), so here as an
// unprivileged user whose configuration allows it and names a stand-in
// daemon. The device must fail its start without ever running it.
TEST(AutospawnTest, NoServerIsStartedForAUserWhoseConfigurationAllowsIt)
{
    const TempDir dir("lautomat-autospawn");
    ASSERT_FALSE(dir.Path().empty());
    const std::filesystem::path run = dir.Path() / "run", home = dir.Path() / "home",
                                out = dir.Path() / "out";
    const std::filesystem::path stub = dir.Path() / "pulseaudio", spawned = out / "spawned";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(out);
    std::ofstream(stub) << "#!/bin/sh\necho \"$@\" > '" << spawned.string() << "'\n";
    std::ofstream(dir.Path() / "client.conf") << "autospawn = yes\ndaemon-binary = " << stub.string() << "\n";
    using std::filesystem::perms;
    std::filesystem::permissions(dir.Path(), perms::owner_all | perms::group_exec | perms::others_exec);
    std::filesystem::permissions(stub, perms::owner_all | perms::others_read | perms::others_exec);
    std::filesystem::permissions(dir.Path() / "client.conf", perms::owner_all | perms::others_read);

    const pid_t child = ForkChild();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root gives its children away to nobody; anyone else is unprivileged already.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::chown(run.c_str(), nobody->pw_uid, nobody->pw_gid) < 0 ||
                ::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid) < 0 ||
                ::chown(out.c_str(), nobody->pw_uid, nobody->pw_gid) < 0 || ::setgroups(0, nullptr) < 0 ||
                ::setgid(nobody->pw_gid) < 0 || ::setuid(nobody->pw_uid) < 0)
                ::_exit(2);
        }
        ::unsetenv("PULSE_SERVER");
        ::unsetenv("PULSE_RUNTIME_PATH");
        ::unsetenv("DISPLAY");  // no server named on the X root window either
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PULSE_CLIENTCONFIG", (dir.Path() / "client.conf").c_str(), 1);
        PulseSoundDevice device;
        LevelPlayer player(device);
        const bool started = player.Start();
        player.End();
        ::_exit(started ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not become an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the start found a server";
    // A spawned daemon may still be on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(spawned)) << "libpulse ran the daemon: " << ReadFile(spawned);
}

}  // namespace
