// LevelPlayer's own logic (clip table, call order) over a recording device.
// What reaches a real sound server is tested in tests/sound/pulse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clip_set.h"
#include "level_player.h"

struct SoundBuffer {
    int id;
};

namespace {

class RecordingDevice : public SoundDevice {
public:
    bool openResult = true;
    bool refuseBuffers = false;
    bool refusePlay = false;
    std::vector<std::string> calls;
    std::vector<SoundBuffer*> live;

    ~RecordingDevice() override
    {
        for (SoundBuffer* b : live)
            delete b;
    }
    bool Open() override
    {
        calls.push_back("Open");
        return openResult;
    }
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format,
                              std::span<const std::uint8_t> data) override
    {
        calls.push_back("Create " + std::to_string(format.size()) + " " + std::to_string(data.size()));
        if (refuseBuffers)
            return nullptr;
        live.push_back(new SoundBuffer{nextId++});
        return live.back();
    }
    void Stop(SoundBuffer* b) override { calls.push_back("Stop " + std::to_string(b->id)); }
    void Rewind(SoundBuffer* b) override { calls.push_back("Rewind " + std::to_string(b->id)); }
    bool PlayLooping(SoundBuffer* b) override
    {
        calls.push_back("Play " + std::to_string(b->id));
        return !refusePlay;
    }
    void Release(SoundBuffer* b) override
    {
        calls.push_back("Release " + std::to_string(b->id));
        std::erase(live, b);
        delete b;
    }
    void Close() override { calls.push_back("Close"); }

private:
    int nextId = 1;
};

using Calls = std::vector<std::string>;

std::span<const std::uint8_t> Clip(int number)
{
    return ClipSet()[number - 1].bytes;
}

TEST(LevelPlayer, FailedStartThenEndOnlyCloses)
{
    RecordingDevice device;
    device.openResult = false;
    LevelPlayer player(device);
    EXPECT_FALSE(player.Start());
    player.End();
    EXPECT_EQ(device.calls, (Calls{"Open", "Close"}));
}

TEST(LevelPlayer, RejectedImagesReachNoDevice)
{
    RecordingDevice device;
    LevelPlayer player(device);
    ASSERT_TRUE(player.Start());
    const std::uint8_t junk[] = {'R', 'I', 'F', 'X', 0, 0, 0, 0};
    EXPECT_FALSE(player.RegisterClip(1, junk));
    EXPECT_FALSE(player.RegisterClip(-1, Clip(1)));  // numbers are 0 or more
    EXPECT_EQ(device.calls, (Calls{"Open"}));
    EXPECT_FALSE(player.PlayLooped(1));
    EXPECT_EQ(device.calls, (Calls{"Open"}));
}

TEST(LevelPlayer, PlayStopsRewindsThenPlaysAndStopAllVisitsAscending)
{
    RecordingDevice device;
    LevelPlayer player(device);
    ASSERT_TRUE(player.Start());
    // Registered out of order: the table still visits ascending numbers.
    ASSERT_TRUE(player.RegisterClip(3, Clip(3)));
    ASSERT_TRUE(player.RegisterClip(1, Clip(1)));
    device.calls.clear();

    player.StopAll();
    EXPECT_TRUE(player.PlayLooped(3));
    EXPECT_EQ(device.calls,
              (Calls{"Stop 2", "Rewind 2", "Stop 1", "Rewind 1", "Stop 1", "Rewind 1", "Play 1"}));

    device.refusePlay = true;
    EXPECT_FALSE(player.PlayLooped(1));
}

TEST(LevelPlayer, ReRegistrationGivesUpTheOldClipOnlyAfterTheNewIsMade)
{
    RecordingDevice device;
    LevelPlayer player(device);
    ASSERT_TRUE(player.Start());
    ASSERT_TRUE(player.RegisterClip(2, Clip(2)));
    device.calls.clear();

    // A refused buffer keeps the old clip registered and playable.
    device.refuseBuffers = true;
    EXPECT_FALSE(player.RegisterClip(2, Clip(5)));
    EXPECT_TRUE(player.PlayLooped(2));
    EXPECT_EQ(device.calls, (Calls{"Create 16 66150", "Stop 1", "Rewind 1", "Play 1"}));

    device.refuseBuffers = false;
    device.calls.clear();
    EXPECT_TRUE(player.RegisterClip(2, Clip(5)));
    EXPECT_EQ(device.calls, (Calls{"Create 16 66150", "Release 1"}));
    EXPECT_TRUE(player.PlayLooped(2));
    EXPECT_EQ(device.calls.back(), "Play 2");
}

TEST(LevelPlayer, EndReleasesAscendingThenClosesAndIsHarmlessTwice)
{
    RecordingDevice device;
    LevelPlayer player(device);
    ASSERT_TRUE(player.Start());
    for (int n : {5, 1, 3})
        ASSERT_TRUE(player.RegisterClip(n, Clip(n)));
    device.calls.clear();
    player.End();
    EXPECT_EQ(device.calls, (Calls{"Release 2", "Release 3", "Release 1", "Close"}));
    EXPECT_TRUE(device.live.empty());
    player.End();
    EXPECT_FALSE(player.PlayLooped(1));
}

}  // namespace
