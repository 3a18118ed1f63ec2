// Which output the Linux program's device takes at Open: a sound server
// when one answers, else ALSA's default when that is an output, else none
// (and the shell shows its message). Each row sets up a real server or
// none, and an ALSA configuration of the test's own, then listens where the
// sound must arrive.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "alsa_output.h"
#include "clip_set.h"
#include "level_player.h"
#include "linux_sound_device.h"
#include "process.h"
#include "pulse_server.h"
#include "recorder.h"
#include "stalling_server.h"
#include "stream_check.h"

namespace {

using testsupport::AlsaFileOutput;

// Stalling: answers the handshake, never the stream (stalling_server.h).
enum class Server { None, Running, Frozen, Stalling };
// Each Over… is a chain of plugins that `default` is made of, ending in
// the stand-in card (…Card) or in null.
enum class Alsa {
    Card,
    Null,
    PluginsOverNull,
    PulsePlugin,
    NoDefault,
    PcmSlaveOverNull,
    PcmSlaveOverCard,
    MultiOverNulls,
    MultiOverNullAndCard,
    CopiesOverNull,
    CopiesOverCard,
    Cycle,
    PulseInMulti,
};
enum class Heard { AtServer, ThroughAlsa, Nowhere };

struct Row {
    const char* name;
    Server server;
    Alsa alsa;
    Heard heard;  // Nowhere: Start fails
    // The connection begun before Start, as the program begins it, so that
    // Start finishes what a thread of the device's has started.
    bool begunEarly = false;
};

const Row kRows[] = {
    {"ServerAnswers", Server::Running, Alsa::Card, Heard::AtServer},
    {"NoServerAlsaPlays", Server::None, Alsa::Card, Heard::ThroughAlsa},
    {"NoServerAlsaNullIsSilence", Server::None, Alsa::Null, Heard::Nowhere},
    {"NoServerAlsaPluginsOverNullAreSilence", Server::None, Alsa::PluginsOverNull, Heard::Nowhere},
    {"NoServerAlsaPulsePluginHasNoServer", Server::None, Alsa::PulsePlugin, Heard::Nowhere},
    {"NoServerNoAlsaDefault", Server::None, Alsa::NoDefault, Heard::Nowhere},
    // The plugin would wait for that server without end.
    {"FrozenServerAlsaPulsePluginDoesNotHang", Server::Frozen, Alsa::PulsePlugin, Heard::Nowhere},
    // The server's device gives up at its timeout and lets go of the server.
    {"StallingServerAlsaPlays", Server::Stalling, Alsa::Card, Heard::ThroughAlsa},
    {"BegunEarlyServerAnswers", Server::Running, Alsa::Card, Heard::AtServer, true},
    {"BegunEarlyNoServerAlsaPlays", Server::None, Alsa::Card, Heard::ThroughAlsa, true},
    {"BegunEarlyStallingServerAlsaPlays", Server::Stalling, Alsa::Card, Heard::ThroughAlsa, true},
    {"BegunEarlyFrozenServerNoOutput", Server::Frozen, Alsa::PulsePlugin, Heard::Nowhere, true},
    // Every slave is followed, however it is written and however deep.
    {"NoServerAlsaPlugOverPcmSlaveOverNullIsSilence", Server::None, Alsa::PcmSlaveOverNull, Heard::Nowhere},
    {"NoServerAlsaPlugOverPcmSlaveOverCardPlays", Server::None, Alsa::PcmSlaveOverCard, Heard::ThroughAlsa},
    {"NoServerAlsaMultiOverNullsIsSilence", Server::None, Alsa::MultiOverNulls, Heard::Nowhere},
    {"NoServerAlsaMultiOverNullAndCardPlays", Server::None, Alsa::MultiOverNullAndCard, Heard::ThroughAlsa},
    {"NoServerAlsaFortyCopiesOverNullAreSilence", Server::None, Alsa::CopiesOverNull, Heard::Nowhere},
    {"NoServerAlsaFortyCopiesOverCardPlay", Server::None, Alsa::CopiesOverCard, Heard::ThroughAlsa},
    {"NoServerAlsaCycleIsNoOutput", Server::None, Alsa::Cycle, Heard::Nowhere},
    {"FrozenServerAlsaPulseInAMultiDoesNotHang", Server::Frozen, Alsa::PulseInMulti, Heard::Nowhere},
};

// gtest names the row in its messages, rather than dumping its bytes.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// `count` copy plugins, `default` the first, over the PCM `end`: longer
// than any depth a walk might stop at.
std::string Copies(int count, const std::string& end)
{
    std::string text = "pcm.!default { type copy slave.pcm \"copy1\" }\n";
    for (int i = 1; i < count; ++i)
        text += "pcm.copy" + std::to_string(i) + " { type copy slave.pcm \"copy" + std::to_string(i + 1) +
                "\" }\n";
    return text + "pcm.copy" + std::to_string(count) + " { type copy slave.pcm \"" + end + "\" }\n";
}

// A multi of two mono slaves, the program's channel on the first.
std::string Multi(const std::string& first, const std::string& second)
{
    return "pcm.!default { type multi slaves { a { pcm " + first + " channels 1 } b { pcm " + second +
           " channels 1 } } bindings.0 { slave a channel 0 } }\n";
}

// The configuration that makes `default`: over the stand-in card (named
// "card" there) for the …Card rows, on its own for the others.
std::string ConfigText(Alsa alsa)
{
    switch (alsa) {
    case Alsa::Null:
        return "pcm.!default { type null }\n";
    case Alsa::PluginsOverNull:  // a named slave, then one defined in place
        return "pcm.!default { type plug slave.pcm \"quiet\" }\n"
               "pcm.quiet { type route slave.pcm { type null } ttable.0.0 1 }\n";
    case Alsa::PulsePlugin:
        return "pcm.!default { type pulse }\n";
    case Alsa::PcmSlaveOverNull:
        return "pcm_slave.out { pcm \"quiet\" rate 11025 }\npcm.quiet { type null }\n"
               "pcm.!default { type plug slave out }\n";
    case Alsa::PcmSlaveOverCard:
        return "pcm_slave.out { pcm \"card\" rate 11025 }\npcm.!default { type plug slave out }\n";
    case Alsa::MultiOverNulls:
        return Multi("{ type null }", "\"quiet\"") + "pcm.quiet { type null }\n";
    case Alsa::MultiOverNullAndCard:
        return Multi("\"card\"", "\"quiet\"") + "pcm.quiet { type null }\n";
    case Alsa::CopiesOverNull:
        return Copies(40, "quiet") + "pcm.quiet { type null }\n";
    case Alsa::CopiesOverCard:
        return Copies(40, "card");
    case Alsa::Cycle:  // and a slave of its own that is silent
        return "pcm.!default { type multi slaves { a.pcm \"loop\" a.channels 1 b.pcm { type null } "
               "b.channels 1 } bindings.0 { slave a channel 0 } }\n"
               "pcm.loop { type copy slave.pcm \"default\" }\n";
    case Alsa::PulseInMulti:
        return Multi("{ type null }", "{ type pulse }");
    default:
        return "pcm.other { type null }\n";
    }
}

bool OverCard(Alsa alsa)
{
    return alsa == Alsa::PcmSlaveOverCard || alsa == Alsa::MultiOverNullAndCard ||
           alsa == Alsa::CopiesOverCard;
}

class DeviceChoiceTest : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override
    {
        player_.End();
        output_.reset();
        if (server_ != nullptr)
            server_->Thaw();
        server_.reset();
        ::unsetenv("ALSA_CONFIG_PATH");
        ::unsetenv("PULSE_SERVER");
    }

    std::unique_ptr<testsupport::PulseServer> server_;
    std::unique_ptr<testsupport::StallingServer> stalling_;
    std::unique_ptr<AlsaFileOutput> output_;
    testsupport::TempDir configDir_{"lautomat-alsa"};
    LinuxSoundDevice device_;
    LevelPlayer player_{device_};
};

// Whether clip 3's first samples arrive in `samples` within 5 s.
template <typename Samples>
bool Hears(Samples samples)
{
    const std::vector<std::int16_t> clip = testsupport::BuiltInClips()[3];
    const std::span<const std::int16_t> head(clip.data(), 256);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (testsupport::FindExact(samples(), head) >= 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_P(DeviceChoiceTest, TakesTheFirstOutputThereIs)
{
    const Row& row = GetParam();
    std::string address = "unix:/nonexistent/native";
    if (row.server == Server::Stalling) {
        stalling_ = std::make_unique<testsupport::StallingServer>();
        ASSERT_TRUE(stalling_->Running());
        address = stalling_->Address();
    } else if (row.server != Server::None) {
        server_ = std::make_unique<testsupport::PulseServer>();
        ASSERT_TRUE(server_->Running()) << server_->Log();
        address = server_->Address();
        if (row.server == Server::Frozen)
            server_->Freeze();
    }
    ::setenv("PULSE_SERVER", address.c_str(), 1);
    if (row.alsa == Alsa::Card || OverCard(row.alsa)) {
        output_ = std::make_unique<AlsaFileOutput>(testsupport::CardMode::kClock,
                                                   OverCard(row.alsa) ? ConfigText(row.alsa) : "");
        ASSERT_TRUE(output_->Ready());
        ::setenv("ALSA_CONFIG_PATH", output_->ConfigPath().c_str(), 1);
    } else {
        const std::filesystem::path config =
            testsupport::WriteAlsaConfig(configDir_.Path(), ConfigText(row.alsa));
        ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    }

    // However the server fails, the choice is made within its timeout.
    const auto before = std::chrono::steady_clock::now();
    if (row.begunEarly)
        device_.BeginOpen();
    const bool started = player_.Start();
    EXPECT_LT(std::chrono::steady_clock::now() - before,
              std::chrono::milliseconds(PulseSoundDevice::kOpenTimeoutMs + 500));
    if (row.heard == Heard::Nowhere) {
        EXPECT_FALSE(started);
        EXPECT_FALSE(player_.RegisterClip(3, ClipSet()[2].bytes));
        EXPECT_FALSE(player_.PlayLooped(3));
        return;
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(player_.RegisterClip(3, ClipSet()[2].bytes));
    std::unique_ptr<testsupport::MonitorRecorder> recorder;
    if (server_ != nullptr)
        recorder = std::make_unique<testsupport::MonitorRecorder>(*server_);
    player_.StopAll();
    ASSERT_TRUE(player_.PlayLooped(3));
    if (row.heard == Heard::AtServer) {
        EXPECT_TRUE(Hears([&] { return recorder->Channel(0); }));
        EXPECT_EQ(output_->Frames(), 0u) << "ALSA was opened as well";
    } else {
        EXPECT_TRUE(Hears([&] { return output_->Samples(); }));
    }
    if (stalling_ != nullptr) {
        EXPECT_GE(stalling_->Answered(), 1) << "the server's device never got as far as its stream";
        EXPECT_TRUE(
            testsupport::WaitUntil([&] { return stalling_->Connected() == 0; }, std::chrono::seconds(2)))
            << "the failed server device still holds its connection while ALSA plays";
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, DeviceChoiceTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a thread to be had, no device may throw out of Open: Start says
// false (so the shell shows its message) instead of the program aborting.
// Each row has its output there, a server and ALSA's file PCM alike.
struct NoThreadRow {
    const char* name;
    std::function<std::unique_ptr<SoundDevice>()> make;
};

const NoThreadRow kNoThreadRows[] = {
    {"PulseAudio", [] { return std::make_unique<PulseSoundDevice>(); }},
    {"Alsa", [] { return std::make_unique<AlsaSoundDevice>(); }},
    {"Chosen", [] { return std::make_unique<LinuxSoundDevice>(); }},
    {"ChosenBegunEarly",
     [] {
         auto device = std::make_unique<LinuxSoundDevice>();
         device->BeginOpen();
         return device;
     }},
};

class NoThreadTest : public ::testing::TestWithParam<NoThreadRow> {};

TEST_P(NoThreadTest, ThatCannotMakeItsAudioThreadFailsTheStart)
{
    testsupport::PulseServer server;
    ASSERT_TRUE(server.Running()) << server.Log();
    // No AlsaFileOutput: its reader thread would make this a threaded fork.
    const testsupport::TempDir dir("lautomat-alsa");
    const std::filesystem::path config =
        testsupport::WriteAlsaConfig(dir.Path(), testsupport::AlsaCardConfig(dir.Path() / "frames"));
    EXPECT_EQ(testsupport::WithoutNewThreads([&] {
                  ::setenv("PULSE_SERVER", server.Address().c_str(), 1);
                  ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
                  const std::unique_ptr<SoundDevice> device = GetParam().make();
                  LevelPlayer player(*device);
                  const bool started = player.Start();
                  player.StopAll();
                  player.PlayLooped(1);
                  player.End();
                  return !started;
              }),
              "");
}

INSTANTIATE_TEST_SUITE_P(Devices, NoThreadTest, ::testing::ValuesIn(kNoThreadRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A program that ends before it asks for its sound (no display to show a
// window on) still ends: the connection begun for it is waited for, within
// its timeout, and let go of.
TEST(BegunEarlyTest, ADeviceNeverOpenedEndsWithinTheTimeout)
{
    testsupport::StallingServer stalling;
    ASSERT_TRUE(stalling.Running());
    ::setenv("PULSE_SERVER", stalling.Address().c_str(), 1);
    const auto before = std::chrono::steady_clock::now();
    {
        LinuxSoundDevice device;
        device.BeginOpen();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before,
              std::chrono::milliseconds(PulseSoundDevice::kOpenTimeoutMs + 500));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return stalling.Connected() == 0; }, std::chrono::seconds(2)))
        << "the connection is still held";
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
