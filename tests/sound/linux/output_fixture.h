#pragma once
// One output of the Linux program, driven by a LevelPlayer as the shell
// drives it, and what it played read back exactly: the PulseAudio device on
// a private sound server of one kind (PulseAudio, or PipeWire through
// pipewire-pulse), recorded at the null sink's monitor, or the ALSA device on
// the tests' stand-in card, recorded as the card played it. Every suite over
// the outputs derives its fixture from OutputTest and is instantiated over
// the rows it runs on; clips are found in the recording by exact search,
// never by timing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "alsa_output.h"
#include "level_player.h"
#include "recorder.h"
#include "sound_device.h"
#include "sound_server.h"
#include "stream_check.h"

namespace testsupport {

struct SoundOutput {
    const char* name;  // the test name's suffix, which ctest filters on
    const char* server;  // a sound server kind (sound_server.h), or null for the ALSA card
    CardMode card = CardMode::kClock;  // the card's behaviour, for the card
    unsigned rate = 11025;  // the sink's rate, for a server
    unsigned cycle = 0;  // the server's graph cycle in frames (PipeWire's quantum), or 0
};

inline void PrintTo(const SoundOutput& output, std::ostream* out)
{
    *out << output.name;
}

// The outputs people have: PulseAudio, PipeWire at its usual and at a short
// cycle, and ALSA without a server.
inline constexpr SoundOutput kPulseAudio{"PulseAudio", "pulseaudio"};
inline constexpr SoundOutput kPipeWire{"PipeWire", "pipewire", CardMode::kClock, 11025, 1024};
inline constexpr SoundOutput kPipeWire256{"PipeWire256", "pipewire-256", CardMode::kClock, 11025, 256};
inline constexpr SoundOutput kAlsaCard{"AlsaCard", nullptr};
// ALSA on a plugin whose writes are refused with -EAGAIN or taken in part.
inline constexpr SoundOutput kAlsaEagain{"AlsaEagain", nullptr, CardMode::kEagain};

std::string OutputName(const ::testing::TestParamInfo<SoundOutput>& info);

class OutputTest : public ::testing::TestWithParam<SoundOutput> {
protected:
    // Starts the output and the player on it, registers the five clips and
    // starts recording.
    void SetUp() override;
    void TearDown() override;

    // What the shell does for a level choice.
    void Choose(int number, bool accepted = true);

    unsigned Rate() const;
    std::size_t Seconds(double s) const { return static_cast<std::size_t>(s * Rate()); }
    const std::vector<std::int16_t>& Clip(int number) const
    {
        return clips_[static_cast<std::size_t>(number)];
    }
    const Recording& Heard() const { return *heard_; }

    // Where clip `number`'s first samples are heard at or after `from`, or -1.
    long WaitForClipStart(int number, std::size_t from) const;
    // Waits until `frames` frames are recorded; fails the test otherwise.
    void WaitForFrames(std::size_t frames) const;
    // Index of the first frame in [from, from + count) of `channel` that
    // differs from clip `number` looped from its sample `clipOffset` at
    // `from`, or from + count when all match.
    std::size_t MatchLoop(const std::vector<std::int16_t>& channel, std::size_t from, std::size_t count,
                          int number, std::size_t clipOffset = 0) const;
    // The index of the frame the output played at `when` (the card's own
    // clock, or a server's as the recorder times it; none when unknown),
    // and the milliseconds from `when` to `frame` by it.
    std::optional<long> FrameAt(std::chrono::steady_clock::time_point when) const;
    double MsAfter(std::chrono::steady_clock::time_point when, std::size_t frame) const;
    // The longest a stop that is heard at once may take to reach the
    // listener, measured so: what the output has taken already (PipeWire's
    // graph renders a cycle ahead; PulseAudio's null sink and the card drop
    // what is queued), and 10 ms for the threads' wake-ups and the
    // recorder's timing.
    double StopBoundMs() const;
    // The longest a switch may take: what the output has taken already
    // (a cycle of PipeWire's graph; the card's whole queue, as a switch
    // follows it), and the same 10 ms.
    double SwitchBoundMs() const;
    // A level choice as the shell makes it (with the end of its event):
    // the milliseconds from the call to the clip's first sample, which the
    // recording then holds for `hold` seconds; a failure of the test when
    // it is not heard.
    double TimedChoice(int number, double hold = 0.4);

    // Whether the output is idle: the stream corked, as the server lists
    // it, or, for ALSA, the PCM stopped, as the device left it.
    bool OutputIdle() const;
    // The audio thread's share of a core over `span` (a failure of the test
    // when there is no audio thread).
    double AudioThreadShare(std::chrono::milliseconds span) const;

    // After a StopAll: waits for half a second of silence, then reads
    // channel 0 into segments.
    StreamVerdict SilenceThenVerdict() const;

    // The server's recorder made anew (after the server was restarted).
    void RecordAgain();

    std::unique_ptr<SoundServer> server_;  // for a server output
    std::unique_ptr<AlsaFileOutput> card_;  // for the card
    std::unique_ptr<SoundDevice> device_;
    std::unique_ptr<LevelPlayer> player_;
    const ClipTable clips_ = BuiltInClips();

private:
    std::unique_ptr<MonitorRecorder> recorder_;
    const Recording* heard_ = nullptr;
};

bool AllZero(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count);
// The clips of the segments in order, 0 for a silence, from the first clip
// on: how soon a recording starts before it is the server's affair.
std::vector<int> ClipsOf(const StreamVerdict& verdict);

}  // namespace testsupport
