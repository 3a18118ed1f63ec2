#pragma once
// A recorder of a test sound server's sink monitor, and the measures the
// tests take of what it recorded.
//
//   MonitorRecorder recorder(server);
//   recorder.WaitForFrames(11025, std::chrono::seconds(5));
//   std::vector<std::int16_t> left = recorder.Channel(0);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sound_server.h"

namespace testsupport {

// What an output played, as a test reads it while it grows: a sound server's
// sink monitor (MonitorRecorder) or the stand-in ALSA card (alsa_output.h).
class Recording {
public:
    virtual ~Recording() = default;
    virtual unsigned Channels() const = 0;
    virtual std::size_t Frames() const = 0;
    // Blocks until at least `frames` frames are recorded in all; false on
    // timeout or when recording has stopped short.
    virtual bool WaitForFrames(std::size_t frames, std::chrono::milliseconds timeout) const = 0;
    // A copy of one channel as recorded so far.
    virtual std::vector<std::int16_t> Channel(unsigned channel) const = 0;
};

// Waits until channel 0 of `recording` holds the first 256 samples of
// `clip` at or after frame `from`: their index, found by exact search, or -1
// after `timeout`.
long WaitForClipStart(const Recording& recording, std::span<const std::int16_t> clip, std::size_t from,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Records the null sink's monitor as interleaved signed 16-bit samples at
// the sink's own rate and channel count, so nothing is resampled: what
// reached the sink is what is recorded. Starts at construction and runs on a
// thread of its own until destruction or until the server goes away.
class MonitorRecorder final : public Recording {
public:
    explicit MonitorRecorder(const SoundServer& server);
    ~MonitorRecorder() override;
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    bool Recording() const;
    unsigned Channels() const override { return channels_; }
    std::size_t Frames() const override;
    bool WaitForFrames(std::size_t frames, std::chrono::milliseconds timeout) const override;

    // The index of the frame the sink rendered at `when`, as near as the
    // arrivals tell (none when none came within a second of it; negative
    // before the first frame recorded): each chunk
    // is timed as it comes, and the one that came soonest for its place
    // fixes the sink's clock (the sink and this clock are both the
    // system's monotonic one). A server renders its monitor a block ahead,
    // a cycle at a time (PipeWire), or in blocks as long as the latency
    // its streams ask for (PulseAudio: longer while none plays), so only
    // the arrivals within a second of `when` count, and a time measured
    // from it holds for outputs in the same state.
    std::optional<long> FrameAt(std::chrono::steady_clock::time_point when) const;

    // Copies of what is recorded so far.
    std::vector<std::int16_t> Interleaved() const;
    std::vector<std::int16_t> Channel(unsigned channel) const override;

private:
    void Run(std::string address, std::string source, unsigned rate);

    unsigned channels_;
    mutable std::mutex mutex_;
    mutable std::condition_variable grown_;
    std::vector<std::int16_t> samples_;
    bool started_ = false;
    bool running_ = true;
    bool quit_ = false;
    struct Arrival {
        std::chrono::steady_clock::time_point when;
        std::size_t frames;  // recorded in all once it came
    };
    static constexpr std::chrono::seconds kArrivalWindow{1};
    std::vector<Arrival> arrivals_;
    unsigned rate_ = 0;
    std::thread thread_;
};

// Analysis of recorded samples.

// First index >= from at which `needle` occurs exactly in `haystack`, or -1.
long FindExact(std::span<const std::int16_t> haystack, std::span<const std::int16_t> needle,
               std::size_t from = 0);

// Root mean square of the samples (0 for none).
double Rms(std::span<const std::int16_t> samples);

// 20 * log10(a / b).
double Decibels(double a, double b);

}  // namespace testsupport
