#pragma once
// Test helper: ALSA with no sound card. An ALSA configuration of the test's
// own, in a temporary directory, in which "default" is a file plugin over
// the null PCM writing raw frames (signed 16-bit mono at 11025 Hz) into a
// FIFO. A thread here drains the FIFO at the pace of a card, 11025 frames a
// second, and keeps every frame: what the program wrote is what is
// recorded. The null PCM itself never waits, so it is this pace, through
// the FIFO, that holds the writer to real time.
//
//   AlsaFileOutput output;
//   ASSERT_TRUE(output.Ready());
//   setenv("ALSA_CONFIG_PATH", output.ConfigPath().c_str(), 1);   // for clients
//   output.WaitForFrames(11025, std::chrono::seconds(5));
//   std::vector<std::int16_t> heard = output.Samples();
//
// Keep it alive until every writer has closed the PCM: a writer whose
// reader is gone dies of SIGPIPE.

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

namespace testsupport {

class AlsaFileOutput {
public:
    AlsaFileOutput();
    ~AlsaFileOutput();
    AlsaFileOutput(const AlsaFileOutput&) = delete;
    AlsaFileOutput& operator=(const AlsaFileOutput&) = delete;

    static constexpr unsigned kRate = 11025;

    bool Ready() const { return fd_ >= 0; }
    // The value for ALSA_CONFIG_PATH.
    std::string ConfigPath() const { return (dir_.Path() / "asound.conf").string(); }

    std::size_t Frames() const;
    // Blocks until at least `frames` frames are recorded; false on timeout.
    bool WaitForFrames(std::size_t frames, std::chrono::milliseconds timeout) const;
    // A copy of what is recorded so far.
    std::vector<std::int16_t> Samples() const;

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

}  // namespace testsupport
