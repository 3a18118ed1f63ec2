// The PulseAudio device's start where no server gives it a stream: Start
// says false within the open timeout (plus a little for the calls around
// it), every later call is harmless, and End after it (twice) is too.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "clip_set.h"
#include "level_player.h"
#include "process.h"
#include "pulse_device.h"
#include "pulse_server.h"

namespace {

using namespace testsupport;

// Whatever the row set up to stand for the server; it lives until the
// row's check is done.
struct Setting {
    virtual ~Setting() = default;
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

const StartRow kRows[] = {
    {"NobodyListeningOnTheSocket",
     [](const TempDir& dir) {
         ::setenv("PULSE_SERVER", ("unix:" + (dir.Path() / "nobody").string()).c_str(), 1);
         return std::make_unique<Setting>();
     }},
    {"ServerThatNeverAnswers", [](const TempDir&) { return std::make_unique<FrozenServer>(); }},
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
    EXPECT_FALSE(player.RegisterClip(1, ClipSet()[0].bytes));
    EXPECT_FALSE(player.PlayLooped(1));
    player.StopAll();
    player.End();
    player.End();
}

INSTANTIATE_TEST_SUITE_P(Servers, StartTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
