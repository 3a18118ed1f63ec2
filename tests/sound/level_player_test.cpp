// LevelPlayer's own logic (clip table, call order) over a fake device.
// What reaches a real sound server or card is tested in tests/sound/linux.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clip_set.h"
#include "fake_device.h"
#include "level_player.h"

namespace {

using testsupport::FakeSoundDevice;
using Calls = std::vector<std::string>;

// Maps a 1-based clip number to its place in ClipSet(): Clip(1) is element 0. The number must be
// at least 1, so the test that registers number 0 borrows Clip(5) for it.
std::span<const std::uint8_t> Clip(int number)
{
    return ClipSet()[number - 1].bytes;
}

TEST(LevelPlayer, FailedStartThenEndOnlyCloses)
{
    FakeSoundDevice device;
    device.openSucceeds = false;
    LevelPlayer player(device);
    EXPECT_FALSE(player.Start());
    player.End();
    // The close is expected even though the open failed, with no stop or release before it.
    EXPECT_EQ(device.log, (Calls{"open", "close"}));
}

TEST(LevelPlayer, RejectedImagesReachNoDevice)
{
    FakeSoundDevice device;
    LevelPlayer player(device);
    ASSERT_TRUE(player.Start());
    const std::uint8_t junk[] = {'R', 'I', 'F', 'X', 0, 0, 0, 0};
    EXPECT_FALSE(player.RegisterClip(1, junk));
    // The image is a good one here, so only the negative number can be the reason for the refusal.
    EXPECT_FALSE(player.RegisterClip(-1, Clip(1)));  // numbers are 0 or more
    EXPECT_EQ(device.log, (Calls{"open"}));
    EXPECT_FALSE(player.PlayLooped(1));
    EXPECT_EQ(device.log, (Calls{"open"}));
}

TEST(LevelPlayer, PlayStopsRewindsThenPlaysAndStopAllVisitsAscending)
{
    FakeSoundDevice device;
    LevelPlayer player(device);
    ASSERT_TRUE(player.Start());
    // Registered out of order: the table still visits ascending numbers,
    // 0 being a number like any other.
    ASSERT_TRUE(player.RegisterClip(3, Clip(3)));
    ASSERT_TRUE(player.RegisterClip(1, Clip(1)));
    ASSERT_TRUE(player.RegisterClip(0, Clip(5)));
    device.log.clear();

    player.StopAll();
    EXPECT_TRUE(player.PlayLooped(3));
    // The log names the device's buffers in order of creation, not clip numbers: clip 3 is buffer
    // 1, clip 1 buffer 2, clip 0 buffer 3. StopAll's ascending 0, 1, 3 therefore reads 3, 2, 1,
    // and PlayLooped(3) adds the last three entries.
    EXPECT_EQ(device.log, (Calls{"stop 3", "rewind 3", "stop 2", "rewind 2", "stop 1", "rewind 1", "stop 1",
                                 "rewind 1", "play 1"}));
    device.log.clear();
    EXPECT_TRUE(player.PlayLooped(0));
    EXPECT_EQ(device.log, (Calls{"stop 3", "rewind 3", "play 3"}));

    device.refusePlay = true;
    EXPECT_FALSE(player.PlayLooped(1));
}

TEST(LevelPlayer, ReRegistrationGivesUpTheOldClipOnlyAfterTheNewIsMade)
{
    FakeSoundDevice device;
    LevelPlayer player(device);
    ASSERT_TRUE(player.Start());
    ASSERT_TRUE(player.RegisterClip(2, Clip(2)));
    device.log.clear();

    // A refused buffer keeps the old clip registered and playable.
    device.refuseBuffers = true;
    EXPECT_FALSE(player.RegisterClip(2, Clip(5)));
    EXPECT_TRUE(player.PlayLooped(2));
    // No release follows the refused create, and buffer 1 still plays.
    EXPECT_EQ(device.log, (Calls{"create 16 66150", "stop 1", "rewind 1", "play 1"}));

    device.refuseBuffers = false;
    device.log.clear();
    EXPECT_TRUE(player.RegisterClip(2, Clip(5)));
    EXPECT_EQ(device.log, (Calls{"create 16 66150", "release 1"}));
    EXPECT_TRUE(player.PlayLooped(2));
    // The refused create used up no number, so the replacement is buffer 2.
    EXPECT_EQ(device.log.back(), "play 2");
}

TEST(LevelPlayer, EndReleasesAscendingThenClosesAndIsHarmlessTwice)
{
    FakeSoundDevice device;
    LevelPlayer player(device);
    ASSERT_TRUE(player.Start());
    for (int n : {5, 1, 3})
        ASSERT_TRUE(player.RegisterClip(n, Clip(n)));
    device.log.clear();
    player.End();
    // Clips 5, 1 and 3 became buffers 1, 2 and 3, so ascending clip numbers release 2, 3, 1.
    EXPECT_EQ(device.log, (Calls{"release 2", "release 3", "release 1", "close"}));
    EXPECT_TRUE(device.buffers.empty());
    player.End();
    EXPECT_FALSE(player.PlayLooped(1));
}

}  // namespace
