#pragma once
// The bench's own PipeWire client, on a thread loop of its own: a recorder
// of the sink's monitor that stamps every recorded cycle with the graph's
// clock, and the two yardstick players: the in-cycle floor (a pw_filter
// writing 48 kHz clips in the first cycle after it is asked) and the same
// client as a pw_stream at the clips' own 11025 Hz. The caller's thread asks
// for a clip with Ask; the data thread takes it in its next cycle.

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pw_filter;
struct spa_io_position;

std::int64_t NowNs();  // CLOCK_MONOTONIC, the clock the graph stamps cycles with

// One recorded cycle.
struct Cycle {
    std::int64_t nsec;  // the graph's clock at the cycle's start
    std::uint64_t position;  // the graph's frame counter
    std::uint32_t duration;  // quantum
    std::uint32_t rate;
    std::size_t first;  // recorded frames before it
    std::size_t frames;
};

class PwClient {
public:
    explicit PwClient(const char* sink) : sink_(sink) {}
    PwClient(const PwClient&) = delete;
    PwClient& operator=(const PwClient&) = delete;
    ~PwClient() { Close(); }

    bool Open();  // starts the thread loop
    void Close();  // destroys every stream and stops the loop

    // The monitor of the sink, F32 stereo at the graph's rate, into a buffer
    // sized for `seconds`. A passive recorder does not keep the sink
    // running: it records only while something else plays, so it can watch
    // a sink resume from suspension. Only an active one waits for its first
    // cycle.
    bool StartRecorder(double seconds, bool passive = false);
    // The floor: one DSP port, linked to both of the sink's inputs by hand,
    // so no session policy stands between it and the sink.
    bool StartFilter(std::vector<std::vector<float>> clips48);
    // The floor as a stream at the clips' own rate: the server converts.
    // Returns once its first cycle is written.
    bool StartStream(std::vector<std::vector<double>> clips11);

    // Any thread but the data thread; 0 is silence.
    void Ask(int clip);

    // After Close only.
    const std::vector<float>& Samples() const { return samples_; }
    std::vector<Cycle> Cycles() const;
    std::size_t Overflow() const { return overflow_.load(); }

private:
    struct LoopDeleter {
        void operator()(pw_thread_loop* l) const { ::pw_thread_loop_destroy(l); }
    };

    bool Connect(pw_stream* s, pw_direction direction, std::uint32_t rate, std::uint32_t channels);
    int TakeRequest();  // data thread: the clip asked for, its position reset on a new request
    void Fill(spa_io_position* position);  // data thread, filter
    void Feed();  // data thread, stream
    void Record();  // data thread, recorder

    std::string sink_;
    std::unique_ptr<pw_thread_loop, LoopDeleter> loop_;
    pw_stream* recorder_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_filter* filter_ = nullptr;
    void* port_ = nullptr;
    spa_io_position* recPosition_ = nullptr;

    std::atomic<std::uint64_t> request_{0};  // sequence << 8 | clip (0: off)
    std::uint64_t seen_ = 0;  // data thread only, as are clip_ and pos_
    int clip_ = 0;
    std::size_t pos_ = 0;
    std::vector<std::vector<float>> clips48_;
    std::vector<std::vector<double>> clips11_;
    std::atomic<std::size_t> filled_{0};

    std::vector<float> samples_;  // written by the data thread up to recorded_
    std::vector<Cycle> cycles_;
    std::atomic<std::size_t> cycleCount_{0};
    std::atomic<std::size_t> recorded_{0};
    std::atomic<std::size_t> overflow_{0};
};
