// What each output of the Linux program plays when LevelPlayer drives it
// as the shell does: PulseAudio, PipeWire at its usual and at a short cycle,
// and ALSA without a server (output_fixture.h). Every recorded frame is
// compared with the clips bit for bit.

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include "clip_set.h"
#include "clip_slot_device.h"
#include "linux_sound_device.h"
#include "output_fixture.h"
#include "process.h"
#include "riff.h"

namespace {

using namespace testsupport;

class PlaybackTest : public OutputTest {};

// One clip, looped across two seams, on every channel: nothing before it,
// then the clip whole and again, with no gap.
TEST_P(PlaybackTest, LoopReachesEveryChannelWholeAndGapless)
{
    Choose(3);
    const long start = WaitForClipStart(3, 0);
    ASSERT_GE(start, 0);
    const std::size_t span = 2 * Clip(3).size() + Seconds(0.5);
    WaitForFrames(start + span);

    for (unsigned channel = 0; channel < Heard().Channels(); ++channel) {
        const std::vector<std::int16_t> recorded = Heard().Channel(channel);
        EXPECT_TRUE(AllZero(recorded, 0, start)) << "channel " << channel << ": sound before the clip";
        EXPECT_EQ(MatchLoop(recorded, start, span, 3), start + span)
            << "channel " << channel << " leaves the clip's loop";
    }
}

// Quick choices, each with a pause between the stop and the play (a UI
// thread that takes its time; 12 ms is longer than a sink renders ahead or
// a card's period), and the same level twice: every choice is heard from
// its first sample, straight after the one before, with neither a gap nor
// two clips at once; two stops leave silence.
TEST_P(PlaybackTest, SwitchesAndRepeatsGoStraightToTheNewFirstSample)
{
    const int order[] = {1, 2, 5, 3, 4, 1, 5, 2, 2};
    std::size_t from = 0;
    for (const int number : order) {
        player_->StopAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
        ASSERT_TRUE(player_->PlayLooped(number));
        const long start = WaitForClipStart(number, from);
        ASSERT_GE(start, 0) << "clip " << number << " does not start";
        WaitForFrames(start + Seconds(0.2));
        from = start + 1;
    }
    player_->StopAll();
    player_->StopAll();  // again, with nothing playing
    const StreamVerdict verdict = SilenceThenVerdict();

    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    EXPECT_EQ(ClipsOf(verdict), (std::vector<int>{1, 2, 5, 3, 4, 1, 5, 2, 2, 0}));
}

// The clip runs until the stop takes effect, then only zeros follow, on
// every channel.
TEST_P(PlaybackTest, StopAllLeavesSilence)
{
    Choose(5);
    const long start = WaitForClipStart(5, 0);
    ASSERT_GE(start, 0);
    WaitForFrames(start + Seconds(0.5));
    const auto stopped = std::chrono::steady_clock::now();
    player_->StopAll();
    const StreamVerdict verdict = SilenceThenVerdict();

    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    ASSERT_EQ(ClipsOf(verdict), (std::vector<int>{5, 0}));
    const std::size_t cut = verdict.segments.back().start;
    for (unsigned channel = 0; channel < Heard().Channels(); ++channel)
        EXPECT_TRUE(AllZero(Heard().Channel(channel), cut, Seconds(0.5))) << "channel " << channel;
    if (card_ != nullptr) {
        // What the PCM holds is dropped, not played out: the card, by its
        // own clock, plays the clip's last frame soon after the call. (Its
        // queue alone is 80 ms.)
        const long at = card_->FrameAt(stopped);
        ASSERT_GE(at, 0);
        const double after = (static_cast<double>(cut) - at) * 1000.0 / Rate();
        std::printf("the clip sounded %.1f ms after StopAll\n", after);
        EXPECT_LT(after, 60.0) << "the stop plays out the queue";
    }
}

// A playing number registered anew falls silent (its buffer is given back
// at once) and plays the new clip when chosen; a registration the device
// refuses (a rate the stream does not carry) leaves the playing clip
// untouched through its seam, and its number can be chosen again.
TEST_P(PlaybackTest, RegisteringAPlayingNumberAnewSilencesItARefusedOneDoesNot)
{
    Choose(2);
    const long start = WaitForClipStart(2, 0);
    ASSERT_GE(start, 0);
    WaitForFrames(start + Seconds(0.5));
    ASSERT_TRUE(player_->RegisterClip(2, ClipSet()[3].bytes));  // clip 4's image under number 2
    const std::size_t afterRegister = Heard().Frames();
    WaitForFrames(afterRegister + Seconds(0.5));

    EXPECT_TRUE(player_->PlayLooped(2));
    const long replaced = WaitForClipStart(4, afterRegister);
    ASSERT_GE(replaced, 0) << "number 2 does not play the new clip";
    WaitForFrames(replaced + Seconds(0.5));
    std::vector<std::uint8_t> image(ClipSet()[0].bytes.begin(), ClipSet()[0].bytes.end());
    image[24] = 0x22, image[25] = 0x56;  // 22050 Hz
    EXPECT_FALSE(player_->RegisterClip(2, image));
    WaitForFrames(replaced + Clip(4).size() + Seconds(0.3));
    const std::size_t beforeAgain = Heard().Frames();  // past clip 4's own seam
    Choose(2);
    const long again = WaitForClipStart(4, beforeAgain);
    ASSERT_GE(again, 0) << "number 2 cannot be chosen again";
    WaitForFrames(again + Seconds(0.3));
    player_->StopAll();
    const StreamVerdict verdict = SilenceThenVerdict();

    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    ASSERT_EQ(ClipsOf(verdict), (std::vector<int>{2, 0, 4, 4, 0}));
    EXPECT_GT(verdict.segments[verdict.segments.size() - 3].length, Clip(4).size())
        << "clip 4 cut short by the refused registration";
}

// Beneath LevelPlayer, which always rewinds: a stopped buffer keeps its
// position, and played again it goes on from where the listener last heard
// it, looped from there.
TEST_P(PlaybackTest, StoppedBufferPlaysOnFromWhereItStopped)
{
    player_->StopAll();
    const std::optional<ClipView> view = WalkRiff(ClipSet()[2].bytes);
    SoundBuffer* buffer = device_->CreateBuffer(view->format, view->data);
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(device_->PlayLooping(buffer));
    const long start = WaitForClipStart(3, 0);
    ASSERT_GE(start, 0);
    WaitForFrames(start + Seconds(1.2));
    device_->Stop(buffer);
    const StreamVerdict stopped = SilenceThenVerdict();
    ASSERT_EQ(ClipsOf(stopped), (std::vector<int>{3, 0}));
    // The clip's frames heard before the stop.
    const std::size_t heard = stopped.segments[stopped.segments.size() - 2].length;
    ASSERT_LT(heard, Clip(3).size()) << "the stop came after the seam";

    const std::size_t mark = Heard().Frames();
    ASSERT_TRUE(device_->PlayLooping(buffer));
    // The first sound after the mark, and where in the clip it lies.
    long resumed = -1;
    for (int i = 0; i < 50 && resumed < 0; ++i) {
        WaitForFrames(Heard().Frames() + Seconds(0.1));
        const std::vector<std::int16_t> recorded = Heard().Channel(0);
        const auto it = std::find_if(recorded.begin() + static_cast<long>(mark), recorded.end(),
                                     [](std::int16_t s) { return s != 0; });
        if (it != recorded.end())
            resumed = it - recorded.begin();
    }
    ASSERT_GE(resumed, 0) << "nothing plays after the second PlayLooping";
    WaitForFrames(resumed + Clip(3).size() + Seconds(0.3));
    const std::vector<std::int16_t> recorded = Heard().Channel(0);
    std::vector<std::int16_t> twice(Clip(3));
    twice.insert(twice.end(), Clip(3).begin(), Clip(3).end());
    const long offset = FindExact(twice, std::span(recorded).subspan(resumed, 256));
    ASSERT_GE(offset, 0) << "what plays after the stop is not the clip";
    const long off = offset - static_cast<long>(heard);
    std::printf("played on at clip frame %ld, heard up to %zu: %+ld frames (%+.1f ms)\n", offset, heard, off,
                off * 1000.0 / Rate());
    // The card's device knows its play point to the frame; a server's
    // client knows what the server has taken give or take one of its
    // requests (and, on PipeWire, the graph's quantum).
    const double tolerance = card_ != nullptr ? 0.01 : 0.2;
    EXPECT_LE(static_cast<std::size_t>(std::labs(off)), Seconds(tolerance))
        << "played on from clip frame " << offset << ", not where it stopped (" << heard << ")";
    // From there, the clip whole through its seam.
    const std::size_t span = Clip(3).size() + Seconds(0.2);
    EXPECT_EQ(MatchLoop(recorded, resumed, span, 3, static_cast<std::size_t>(offset)), resumed + span);
    device_->Release(buffer);
}

// After the start and after "Wiedergabe Aus" the output stays ready for a
// while (kWarmMs), so that a choice within it is a plain switch: heard as
// soon as a switch is, from its first sample.
TEST_P(PlaybackTest, AChoiceWithinTheWarmWhileIsAPlainSwitch)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(OutputIdle()) << "idle 1 s after the start";
    const double first = TimedChoice(1);
    const double switched = TimedChoice(3);
    player_->StopAll();
    player_->EndOfEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(OutputIdle()) << "idle 0.6 s after Wiedergabe Aus";
    const double afterAus = TimedChoice(2);
    player_->StopAll();
    player_->EndOfEvent();
    const StreamVerdict verdict = SilenceThenVerdict();

    std::printf("first choice 1 s after the start: %.1f ms, a switch: %.1f ms, 0.6 s after Aus: %.1f ms\n",
                first, switched, afterAus);
    EXPECT_LT(switched, SwitchBoundMs());
    EXPECT_LT(first, SwitchBoundMs()) << "the first choice after the start";
    EXPECT_LT(afterAus, SwitchBoundMs()) << "a choice 0.6 s after Wiedergabe Aus";
    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    EXPECT_EQ(ClipsOf(verdict), (std::vector<int>{1, 3, 0, 2, 0}));
}

// Once the warm while is over (after the start, and after "Wiedergabe
// Aus") the output is idle, so that the server or the card can sleep, and
// a choice then still plays from its first sample, with nothing before it.
TEST_P(PlaybackTest, AfterTheWarmWhileTheOutputIdlesAndAChoicePlaysFromTheFirstSample)
{
    const auto idleWithin = [&](std::chrono::steady_clock::time_point since) {
        // Ready first (the audio thread may not have begun yet), then idle.
        EXPECT_TRUE(WaitUntil([&] { return !OutputIdle(); }, std::chrono::seconds(1))) << "never ready";
        const bool idle = WaitUntil([&] { return OutputIdle(); },
                                    std::chrono::milliseconds(ClipSlotDevice::kWarmMs + 2000));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
        std::printf("idle %.0f ms after the last sound\n", ms);
        EXPECT_GT(ms, ClipSlotDevice::kWarmMs - 500) << "idle before the warm while is over";
        return idle;
    };
    // The fixture's start is less than a second ago.
    EXPECT_TRUE(idleWithin(std::chrono::steady_clock::now() - std::chrono::seconds(1)))
        << "not idle after the start";
    ASSERT_LT(TimedChoice(5, 0.5), 1e9);
    player_->StopAll();
    player_->EndOfEvent();
    EXPECT_TRUE(idleWithin(std::chrono::steady_clock::now())) << "not idle after Wiedergabe Aus";
    ASSERT_LT(TimedChoice(3, 0.5), 1e9);
    player_->StopAll();
    player_->EndOfEvent();
    const StreamVerdict verdict = SilenceThenVerdict();

    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    EXPECT_EQ(ClipsOf(verdict), (std::vector<int>{5, 0, 3, 0}));
    EXPECT_TRUE(AllZero(Heard().Channel(0), 0, verdict.segments[verdict.segments.size() - 4].start))
        << "sound before the first choice";
}

void SilenceFromHandler(int)
{
    SilenceSoundNow();
}

// A signal handler that ends the process silences the sound itself, while
// the UI thread may be stuck elsewhere: the clip stops as soon as a stop
// would, and nothing plays after it, whatever is chosen.
TEST_P(PlaybackTest, SilenceFromASignalHandlerStopsAtOnceAndPlaysNoMore)
{
    Choose(4);
    const long start = WaitForClipStart(4, 0);
    ASSERT_GE(start, 0);
    WaitForFrames(start + Seconds(0.5));
    struct sigaction silence {
    }, before{};
    silence.sa_handler = &SilenceFromHandler;
    ASSERT_EQ(::sigaction(SIGUSR1, &silence, &before), 0);
    const auto asked = std::chrono::steady_clock::now();
    ::raise(SIGUSR1);
    ::sigaction(SIGUSR1, &before, nullptr);
    // The UI thread has made no call since the clip started.
    EXPECT_FALSE(player_->PlayLooped(2)) << "a play accepted after the silence";
    player_->EndOfEvent();
    const StreamVerdict verdict = SilenceThenVerdict();

    EXPECT_EQ(verdict.violations, 0u) << "first at frame " << verdict.firstViolation;
    ASSERT_EQ(ClipsOf(verdict), (std::vector<int>{4, 0}));
    const double after = MsAfter(asked, verdict.segments.back().start);
    std::printf("the clip's last frame %.1f ms after the signal\n", after);
    EXPECT_LT(after, StopBoundMs()) << "the silence waits for something";
}

const SoundOutput kOutputs[] = {kPulseAudio, kPipeWire, kPipeWire256, kAlsaCard, kAlsaEagain};
INSTANTIATE_TEST_SUITE_P(Outputs, PlaybackTest, ::testing::ValuesIn(kOutputs), OutputName);

// What only a sound server does: go away under the program and come back.
class ServerPlaybackTest : public OutputTest {};

TEST_P(ServerPlaybackTest, KilledServerStaysSilentAndIsReconnectedOnTheNextChoice)
{
    Choose(1);
    ASSERT_GE(WaitForClipStart(1, 0), 0);
    server_->Kill();

    // The device notices the loss and says so on the next play request;
    // while no server answers, every choice fails at once.
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        player_->StopAll();
        refused = !player_->PlayLooped(1 + i % 5);
    }
    EXPECT_TRUE(refused);
    const auto before = std::chrono::steady_clock::now();
    Choose(3, false);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500))
        << "a choice without a server blocks";
    EXPECT_TRUE(player_->RegisterClip(1, ClipSet()[1].bytes));  // replaces clip 1 while no server is there

    // The same server comes back: the next choice plays from its first
    // sample, looped, and only that clip.
    server_->Restart();
    ASSERT_TRUE(server_->Running()) << server_->Log();
    ASSERT_NO_FATAL_FAILURE(RecordAgain());
    player_->StopAll();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(player_->PlayLooped(4)) << "no reconnect to the restarted server";
    std::printf("the choice that reconnected took %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    const long start = WaitForClipStart(4, 0);
    ASSERT_GE(start, 0) << "the restarted server hears nothing";
    const std::size_t span = Clip(4).size() + Seconds(0.3);  // across the seam
    WaitForFrames(start + span);
    for (unsigned channel = 0; channel < Heard().Channels(); ++channel) {
        const std::vector<std::int16_t> recorded = Heard().Channel(channel);
        EXPECT_TRUE(AllZero(recorded, 0, start)) << "channel " << channel << ": sound before the clip";
        EXPECT_EQ(MatchLoop(recorded, start, span, 4), start + span) << "channel " << channel;
    }

    // Clip 1's replacement is what number 1 plays now.
    const std::size_t mark = Heard().Frames();
    Choose(1);
    const long replaced = WaitForClipStart(2, mark);
    ASSERT_GE(replaced, 0);
    WaitForFrames(replaced + Seconds(0.3));
    EXPECT_EQ(MatchLoop(Heard().Channel(0), replaced, Seconds(0.3), 2), replaced + Seconds(0.3));
    player_->End();
    player_->End();
}

// The stream as the server's clients list it: corked once nothing has
// sounded for the warm while (after the start, and after "Wiedergabe Aus"),
// so the server may suspend the sink; playing while a clip sounds; under
// the program's name, id and icon.
TEST_P(ServerPlaybackTest, StreamIsCorkedWhileSilentAndCarriesTheApplication)
{
    const auto corked = [&](bool wanted) {
        return WaitUntil(
            [&] {
                const Output out = testsupport::Run({"pactl", "list", "sink-inputs"},
                                                    {{"PULSE_SERVER", server_->Address()}});
                return out.text.find(wanted ? "Corked: yes" : "Corked: no") != std::string::npos;
            },
            std::chrono::milliseconds(ClipSlotDevice::kWarmMs + 2000));
    };
    EXPECT_TRUE(corked(true)) << "not corked after the start";
    Choose(2);
    player_->EndOfEvent();
    ASSERT_GE(WaitForClipStart(2, 0), 0);
    EXPECT_TRUE(corked(false)) << "corked while a clip plays";
    const Output listed =
        testsupport::Run({"pactl", "list", "sink-inputs"}, {{"PULSE_SERVER", server_->Address()}});
    EXPECT_NE(listed.text.find("application.name = \"Lautomat\""), std::string::npos) << listed.text;
    EXPECT_NE(listed.text.find("application.id = \"com.example.Lautomat\""), std::string::npos);
    EXPECT_NE(listed.text.find("application.icon_name = \"com.example.Lautomat\""), std::string::npos);
    player_->StopAll();
    player_->EndOfEvent();
    EXPECT_TRUE(corked(true)) << "not corked after Wiedergabe Aus";
}

const SoundOutput kServers[] = {kPulseAudio, kPipeWire, kPipeWire256};
INSTANTIATE_TEST_SUITE_P(Outputs, ServerPlaybackTest, ::testing::ValuesIn(kServers), OutputName);

}  // namespace
