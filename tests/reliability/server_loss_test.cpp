// The sound server goes away (killed) or stops answering (frozen) while a
// clip loops; LevelPlayer::End on the real PulseAudio device must still
// return at once. Each round runs in a child process of its own, so that a
// hang is counted and ended instead of stopping the test.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "clip_set.h"
#include "level_player.h"
#include "pulse_device.h"
#include "process.h"
#include "pulse_server.h"

namespace {

constexpr int kRounds = 20;
constexpr int kEndDeadlineMs = 3000;

enum class Loss { Killed, Frozen };

// Reads one byte from `fd` within `ms`; false on timeout or end of file.
bool ReadByte(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 1;
}

// The child: a clip looping on the device, then End once told to.
[[noreturn]] void RunPlayer(const std::string& address, int ready, int go)
{
    ::setenv("PULSE_SERVER", address.c_str(), 1);
    PulseSoundDevice device;
    LevelPlayer player(device);
    if (!player.Start())
        ::_exit(2);
    for (const LevelClip& clip : ClipSet())
        player.RegisterClip(clip.number, clip.bytes);
    player.StopAll();
    player.PlayLooped(1);
    // Let the audio thread settle into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const char c = 1;
    if (::write(ready, &c, 1) != 1 || !ReadByte(go, 10000))
        ::_exit(3);
    player.End();
    ::_exit(0);
}

// One round; true when End returned within the deadline.
bool EndReturns(Loss loss)
{
    testsupport::PulseServer server({11025, 2});
    if (!server.Running())
        return false;
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0)
        return false;
    const pid_t child = testsupport::ForkChild();
    if (child == 0)
        RunPlayer(server.Address(), ready[1], go[0]);
    ::close(ready[1]);
    ::close(go[0]);
    bool ended = false;
    if (child > 0 && ReadByte(ready[0], 10000)) {
        if (loss == Loss::Killed)
            server.Kill();
        else
            server.Freeze();
        const char c = 1;
        if (::write(go[1], &c, 1) == 1) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndDeadlineMs);
            int status = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                if (::waitpid(child, &status, WNOHANG) == child) {
                    ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    if (child > 0 && !ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(ready[0]);
    ::close(go[1]);
    server.Thaw();
    return ended;
}

}  // namespace

class ServerLossTest : public ::testing::TestWithParam<Loss> {};

TEST_P(ServerLossTest, EndReturnsAtOnce)
{
    int hung = 0;
    for (int round = 0; round < kRounds; ++round)
        hung += EndReturns(GetParam()) ? 0 : 1;
    EXPECT_EQ(hung, 0) << hung << " of " << kRounds << " rounds did not end within " << kEndDeadlineMs
                       << " ms";
}

INSTANTIATE_TEST_SUITE_P(Server, ServerLossTest, ::testing::Values(Loss::Killed, Loss::Frozen),
                         [](const auto& info) {
                             return std::string(info.param == Loss::Killed ? "Killed" : "Frozen");
                         });
