#pragma once
// What the two switching benchmarks share: a recorder of the null sink's
// monitor that knows which monitor frame is being captured at a given
// moment, the plan of level choices, and the analysis of the recording.
//
// The latency of a choice is counted in the monitor's own sample clock: the
// frame the monitor captured at the moment of the choice (from the record
// stream's timing, refreshed just before) up to the frame where the new
// clip's first sample lies in the recording, found by exact search. A second,
// independent figure is the arrival of the recorded chunk holding that frame:
// an upper bound, loose by up to one recorded chunk.

#include <cstddef>
#include <cstdint>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_sink_info;
struct pa_sink_input_info;

constexpr unsigned kBenchRate = 11025;
constexpr unsigned kBenchChannels = 2;

double NowMs();  // CLOCK_MONOTONIC
void SleepMs(double ms);
// Of a list of figures; NaN for none.
double Median(std::vector<double> v);
double Min(const std::vector<double>& v);
double Max(const std::vector<double>& v);

// The sink's monitor, recorded on a threaded main loop of its own, with the
// arrival time of every chunk. By default it asks for 40 ms chunks, more
// than the sink latency the player's stream sets up, so the sink runs as it
// would for the player alone. Tight asks for 2 ms chunks and low latency,
// which makes the null sink mix in 2 ms steps too.
class MonitorRecorder {
public:
    struct Arrival {
        double ms;  // when the chunk reached us
        std::size_t end;  // frames recorded after it
    };
    struct Latencies {  // µs, as the server reports them; -1 when unknown
        double sinkNow = -1, sinkConfigured = -1;
    };

    MonitorRecorder() = default;
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;
    ~MonitorRecorder();

    // Connects to the default server (PULSE_SERVER) and records `source`.
    bool Start(const char* source, bool tight);
    // Ends the recording; Samples and Arrivals are final afterwards.
    void Stop();

    // The frame the monitor captures now, by the server's timing refreshed
    // just before, and the moment it stands for; -1 without timing.
    double FrameNow(double* atMs);

    Latencies Query(const char* sink);

    // After Stop only.
    const std::vector<std::int16_t>& Samples() const { return samples_; }  // interleaved
    const std::vector<Arrival>& Arrivals() const { return arrivals_; }
    std::size_t Holes() const { return holes_; }

private:
    template <typename Done, typename Failed>
    bool WaitUntil(Done done, Failed failed);
    static void SignalContext(pa_context*, void* self);
    static void SignalStream(pa_stream*, void* self);
    static void OnTiming(pa_stream*, int, void* self);
    static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* self);
    static void OnRead(pa_stream* stream, std::size_t, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool updated_ = false;
    bool queried_ = false;
    Latencies latencies_;
    std::vector<std::int16_t> samples_;  // written under the loop's lock
    std::vector<Arrival> arrivals_;
    std::size_t holes_ = 0;
};

// One level choice as it was made.
struct Choice {
    int target = 0;  // 0: "Wiedergabe Aus", else the clip
    double calledMs = 0;  // the moment of the choice
    double clickFrame = -1;  // monitor frame captured at that moment
    double callUs = -1;  // time the choosing call took; -1 where unknown
    bool measured = true;  // false where the choice changes nothing audible
    long foundFrame = -1;  // where it took effect in the recording
};

// Choices at random gaps of 150 to 650 ms (fixed seed), so they fall at every
// phase of the device's write cycle: mostly new levels, some repeats of the
// level that plays (restarts), some "off". Never "off" after "off".
struct PlannedChoice {
    int target;
    double gapMs;
};
std::vector<PlannedChoice> PlanChoices(int count);

// Finds where each choice took effect and checks that the recording holds
// exactly what was chosen: silence before the first choice, then each clip
// from its first sample on, looped, or silence, up to where the next choice
// shows. If loopChoice names a choice, the whole periods of clip 1 from there
// to the next choice are compared bit for bit, both channels. Prints the
// results as "key value" lines.
void ReportChoices(const MonitorRecorder& recorder, std::vector<Choice>& choices, long loopChoice);
