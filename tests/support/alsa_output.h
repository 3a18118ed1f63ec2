#pragma once
// Test helper: ALSA with no sound card. An ALSA configuration of the
// test's own, in a temporary directory, in which "default" is the stand-in
// card of alsa_card.cpp: it plays signed 16-bit mono frames at 11025 Hz by
// the clock, a period at a time, zeros where the writer fell behind, and
// appends every frame played to a file. A thread here reads that file as it
// grows and keeps every frame: what was played is what is recorded.
//
//   AlsaFileOutput output;
//   ASSERT_TRUE(output.Ready());
//   setenv("ALSA_CONFIG_PATH", output.ConfigPath().c_str(), 1);   // for clients
//   output.WaitForFrames(11025, std::chrono::seconds(5));
//   std::vector<std::int16_t> heard = output.Samples();
//
// The card can stand in for outputs that misbehave (alsa_card.cpp): made in
// CardMode::kAlwaysReady, kReadable, kEagain or kHalfFill, and stalled, lost or
// frozen while it runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "recorder.h"

namespace testsupport {

enum class CardMode {
    kClock,  // wakes its writer once a period, takes every write whole
    kAlwaysReady,  // poll always ready with POLLOUT, room or not
    kReadable,  // poll always ready, POLLOUT only with a period of room (PipeWire's plugin)
    kEagain,  // refuses some writes with -EAGAIN and takes others in part
    kHalfFill,  // until started, takes half its buffer: never reaches a full buffer's threshold
};

class AlsaFileOutput final : public Recording {
public:
    // With `over`, the card is the PCM "card", and `over` (configuration
    // text) makes "default" of it: plugins between the program and the card.
    explicit AlsaFileOutput(CardMode mode = CardMode::kClock, const std::string& over = {});
    ~AlsaFileOutput() override;
    AlsaFileOutput(const AlsaFileOutput&) = delete;
    AlsaFileOutput& operator=(const AlsaFileOutput&) = delete;

    static constexpr unsigned kRate = 11025;

    bool Ready() const { return fd_ >= 0; }
    // The value for ALSA_CONFIG_PATH.
    std::string ConfigPath() const { return (dir_.Path() / "asound.conf").string(); }

    unsigned Channels() const override { return 1; }
    std::size_t Frames() const override;
    // Blocks until at least `frames` frames are recorded; false on timeout.
    bool WaitForFrames(std::size_t frames, std::chrono::milliseconds timeout) const override;
    // A copy of what is recorded so far.
    std::vector<std::int16_t> Samples() const;
    std::vector<std::int16_t> Channel(unsigned) const override { return Samples(); }

    // The index of the frame the card played at `when`, by its clock (-1
    // before it first started): where in the recording a moment falls.
    long FrameAt(std::chrono::steady_clock::time_point when) const;

    // While stalled, every write to the card blocks (the card's clock plays
    // on, so it underruns); Stall(false) lets the writes through again.
    void Stall(bool stalled);
    // Every PCM of the card opened so far is lost for good; PCMs opened
    // later work.
    void Lose();
    // Every PCM of the card opened so far freezes for good: it takes
    // nothing more, never says there is room and reports no error; PCMs
    // opened later work.
    void Freeze();

private:
    void Run();

    TempDir dir_{"lautomat-alsa"};
    int fd_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable grown_;
    std::vector<std::int16_t> samples_;
    bool quit_ = false;
    std::thread thread_;
};

// Writes an ALSA configuration holding `text` into `dir` and returns its
// path, for ALSA_CONFIG_PATH: for the cases in which ALSA has no output.
std::filesystem::path WriteAlsaConfig(const std::filesystem::path& dir, const std::string& text);

// The configuration text in which "default" is the stand-in card, playing
// into `frames`: for a case that needs the card but not what it played.
// The card stalls while `stall` exists, is lost once `lose` exists,
// freezes once `freeze` exists, and notes its clock in `clock` (each when
// given); with `over`, as for AlsaFileOutput.
std::string AlsaCardConfig(const std::filesystem::path& frames, CardMode mode = CardMode::kClock,
                           const std::filesystem::path& stall = {}, const std::filesystem::path& lose = {},
                           const std::filesystem::path& freeze = {}, const std::filesystem::path& clock = {},
                           const std::string& over = {});

// The configuration text in which "default" is PipeWire's own ALSA plugin
// (Debian's pipewire-alsa), as that package makes it the default, reaching
// the server whose socket PIPEWIRE_RUNTIME_DIR names. The plugin is the
// system's or the one scripts/setup-debian.sh --tests unpacked; the path
// does not exist when neither is there.
std::filesystem::path PipeWireAlsaPlugin();
std::string PipeWireAlsaConfig();

}  // namespace testsupport
