#pragma once
// Test helpers: a private PulseAudio daemon with one null sink, and a
// recorder of that sink's monitor. Each PulseServer lives in a temporary
// directory of its own, so test programs can run in parallel; the destructor
// ends the daemon and removes the directory. The daemon is also killed when
// the thread that made the PulseServer ends (a crashed test leaves none
// behind), so make it on a thread that outlives it, such as the main one.
//
//   PulseServer server({.rate = 11025, .channels = 2});
//   ASSERT_TRUE(server.Running()) << server.Log();
//   setenv("PULSE_SERVER", server.Address().c_str(), 1);   // for clients
//   MonitorRecorder recorder(server);
//   recorder.WaitForFrames(11025, std::chrono::seconds(5));
//   std::vector<std::int16_t> left = recorder.Channel(0);

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct SinkFormat {
    unsigned rate = 11025;
    unsigned channels = 2;
};

class PulseServer {
public:
    // Starts the daemon and waits until it accepts clients (a few hundred
    // milliseconds). Check Running(); Log() tells why it did not start.
    explicit PulseServer(SinkFormat sink = {});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool Running() const { return pid_ > 0; }
    // The value for PULSE_SERVER, e.g. "unix:/tmp/lautomat-pa-XXXXXX/native".
    const std::string& Address() const { return address_; }
    const SinkFormat& Sink() const { return sink_; }
    static constexpr const char* kSinkName = "lautomat_test";
    // Everything the daemon printed so far.
    std::string Log() const;

    // Ends the daemon at once (SIGKILL), as a crash would.
    void Kill();
    // Kills the daemon if it runs and starts a fresh one at the same
    // address, as a restart of the user's server would; check Running().
    void Restart();
    // Freezes and thaws the daemon (SIGSTOP / SIGCONT): a server that
    // accepts connections but never answers.
    void Freeze();
    void Thaw();

private:
    void Launch();

    SinkFormat sink_;
    std::filesystem::path dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// Records the null sink's monitor as interleaved signed 16-bit samples at
// the sink's own rate and channel count, so nothing is resampled: what
// reached the sink is what is recorded. Starts at construction and runs on a
// thread of its own until destruction or until the server goes away.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const PulseServer& server);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    bool Recording() const;
    unsigned Channels() const { return channels_; }
    std::size_t Frames() const;

    // Blocks until at least `frames` frames are recorded in all; false on
    // timeout or when recording has stopped short.
    bool WaitForFrames(std::size_t frames, std::chrono::milliseconds timeout) const;

    // Copies of what is recorded so far.
    std::vector<std::int16_t> Interleaved() const;
    std::vector<std::int16_t> Channel(unsigned channel) const;

private:
    void Run(std::string address, unsigned rate);

    unsigned channels_;
    mutable std::mutex mutex_;
    mutable std::condition_variable grown_;
    std::vector<std::int16_t> samples_;
    bool started_ = false;
    bool running_ = true;
    bool quit_ = false;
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
