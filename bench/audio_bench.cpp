// Switch latency and loop exactness of the real LevelPlayer on the real
// PulseAudio device, measured from the sink's monitor on the server named by
// PULSE_SERVER (a null sink running at the clips' own rate, so nothing is
// resampled on the way).
//
// audio_bench [--tight] MONITOR_SOURCE SINK SWITCHES LOOP_PERIODS
//
// A level choice is what the shell does for it: StopAll, then PlayLooped.
// The latency of a choice is counted in the monitor's own sample clock: the
// frame the monitor captured at the moment of the call (from the record
// stream's timing, refreshed just before) up to the frame where the new
// clip's first sample lies in the recording, found by exact search. A second,
// independent figure is the arrival of the recorded chunk holding that frame:
// an upper bound, loose by up to one recorded chunk.
//
// By default the recorder asks for 40 ms chunks, more than the sink latency
// the player's stream sets up, so the sink runs as it would for the player
// alone. --tight asks for 2 ms chunks and low latency instead, which makes
// the null sink mix in 2 ms steps too: then the arrival bound is close, and
// what remains is the player's own part of the delay.
// Prints one "key value" pair a line.

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clip_set.h"
#include "level_player.h"
#include "riff.h"

namespace {

constexpr unsigned kRate = 11025;
constexpr unsigned kChannels = 2;
constexpr std::size_t kPrefix = 64;  // frames that identify a clip's start

double NowMs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void SleepMs(double ms)
{
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(ms * 1000)));
}

// The sink's monitor, recorded on a threaded main loop of its own, with the
// arrival time of every chunk.
class MonitorRecorder {
public:
    struct Arrival {
        double ms;          // when the chunk reached us
        std::size_t end;    // frames recorded after it
    };

    bool Start(const char* source, bool tight)
    {
        loop_ = ::pa_threaded_mainloop_new();
        if (loop_ == nullptr)
            return false;
        context_ = ::pa_context_new(::pa_threaded_mainloop_get_api(loop_), "lautomat-bench-recorder");
        if (context_ == nullptr)
            return false;
        ::pa_context_set_state_callback(context_, &MonitorRecorder::Signal, this);
        if (::pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        ::pa_threaded_mainloop_lock(loop_);
        if (::pa_threaded_mainloop_start(loop_) < 0) {
            ::pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        bool ok = WaitUntil([&] { return ::pa_context_get_state(context_) == PA_CONTEXT_READY; },
                            [&] { return !PA_CONTEXT_IS_GOOD(::pa_context_get_state(context_)); });
        if (ok) {
            const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
            stream_ = ::pa_stream_new(context_, "monitor", &spec, nullptr);
            ok = stream_ != nullptr;
        }
        if (ok) {
            ::pa_stream_set_state_callback(stream_, &MonitorRecorder::Signal, this);
            ::pa_stream_set_read_callback(stream_, &MonitorRecorder::OnRead, this);
            pa_buffer_attr attr;
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = (tight ? kRate / 500 : kRate / 25) * kChannels * 2;
            int flags = PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;
            if (tight)
                flags |= PA_STREAM_ADJUST_LATENCY;
            ok = ::pa_stream_connect_record(stream_, source, &attr, static_cast<pa_stream_flags_t>(flags)) == 0;
        }
        if (ok)
            ok = WaitUntil([&] { return ::pa_stream_get_state(stream_) == PA_STREAM_READY; },
                           [&] { return !PA_STREAM_IS_GOOD(::pa_stream_get_state(stream_)); });
        ::pa_threaded_mainloop_unlock(loop_);
        return ok;
    }

    void Stop()
    {
        if (loop_ == nullptr)
            return;
        ::pa_threaded_mainloop_lock(loop_);
        if (stream_ != nullptr) {
            ::pa_stream_disconnect(stream_);
            ::pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        ::pa_context_disconnect(context_);
        ::pa_threaded_mainloop_unlock(loop_);
        ::pa_threaded_mainloop_stop(loop_);
        ::pa_context_unref(context_);
        ::pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    ~MonitorRecorder() { Stop(); }

    // The frame the monitor captures now, by the server's timing refreshed
    // just before; -1 if there is no timing yet.
    double FrameNow(double* atMs)
    {
        ::pa_threaded_mainloop_lock(loop_);
        bool updated = false;
        pa_operation* op = ::pa_stream_update_timing_info(
            stream_,
            [](pa_stream*, int, void* self) {
                auto* recorder = static_cast<MonitorRecorder*>(self);
                recorder->updated_ = true;
                ::pa_threaded_mainloop_signal(recorder->loop_, 0);
            },
            this);
        updated_ = false;
        if (op != nullptr) {
            while (!updated_ && ::pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                ::pa_threaded_mainloop_wait(loop_);
            ::pa_operation_unref(op);
            updated = updated_;
        }
        pa_usec_t usec = 0;
        double frame = -1;
        *atMs = NowMs();
        if (updated && ::pa_stream_get_time(stream_, &usec) == 0)
            frame = static_cast<double>(usec) * kRate / 1e6;
        ::pa_threaded_mainloop_unlock(loop_);
        return frame;
    }

    std::size_t Frames()
    {
        ::pa_threaded_mainloop_lock(loop_);
        const std::size_t n = samples_.size() / kChannels;
        ::pa_threaded_mainloop_unlock(loop_);
        return n;
    }

    // Sink and sink-input latency as the server reports them, in µs.
    struct Latencies {
        double sinkNow = -1, sinkConfigured = -1, inputBuffer = -1, inputSink = -1;
    };
    Latencies Query(const char* sink)
    {
        ::pa_threaded_mainloop_lock(loop_);
        pending_ = 0;
        latencies_ = {};
        for (pa_operation* op :
             {::pa_context_get_sink_info_by_name(context_, sink, &MonitorRecorder::OnSink, this),
              ::pa_context_get_sink_input_info_list(context_, &MonitorRecorder::OnSinkInput, this)}) {
            if (op != nullptr) {
                ++pending_;
                ::pa_operation_unref(op);
            }
        }
        while (pending_ > 0)
            ::pa_threaded_mainloop_wait(loop_);
        const Latencies result = latencies_;
        ::pa_threaded_mainloop_unlock(loop_);
        return result;
    }

    // After Stop only.
    const std::vector<std::int16_t>& Samples() const { return samples_; }
    const std::vector<Arrival>& Arrivals() const { return arrivals_; }
    std::size_t Holes() const { return holes_; }

private:
    template <typename Done, typename Failed>
    bool WaitUntil(Done done, Failed failed)
    {
        while (!done()) {
            if (failed())
                return false;
            ::pa_threaded_mainloop_wait(loop_);
        }
        return true;
    }

    static void Signal(pa_context*, void* self)
    {
        ::pa_threaded_mainloop_signal(static_cast<MonitorRecorder*>(self)->loop_, 0);
    }
    static void Signal(pa_stream*, void* self)
    {
        ::pa_threaded_mainloop_signal(static_cast<MonitorRecorder*>(self)->loop_, 0);
    }

    static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* data)
    {
        auto* self = static_cast<MonitorRecorder*>(data);
        if (info != nullptr) {
            self->latencies_.sinkNow = static_cast<double>(info->latency);
            self->latencies_.sinkConfigured = static_cast<double>(info->configured_latency);
        }
        if (eol != 0 && --self->pending_ == 0)
            ::pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // The player's stream, by the name the device gives it.
    static void OnSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data)
    {
        auto* self = static_cast<MonitorRecorder*>(data);
        if (info != nullptr && info->name != nullptr && std::strcmp(info->name, "Pegel") == 0) {
            self->latencies_.inputBuffer = static_cast<double>(info->buffer_usec);
            self->latencies_.inputSink = static_cast<double>(info->sink_usec);
        }
        if (eol != 0 && --self->pending_ == 0)
            ::pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void OnRead(pa_stream* stream, std::size_t, void* data)
    {
        auto* self = static_cast<MonitorRecorder*>(data);
        const void* bytes = nullptr;
        std::size_t length = 0;
        while (::pa_stream_readable_size(stream) > 0) {
            if (::pa_stream_peek(stream, &bytes, &length) < 0 || length == 0)
                break;
            const std::size_t count = length / sizeof(std::int16_t);
            if (bytes == nullptr) {
                ++self->holes_;
                self->samples_.insert(self->samples_.end(), count, 0);
            } else {
                const auto* s = static_cast<const std::int16_t*>(bytes);
                self->samples_.insert(self->samples_.end(), s, s + count);
            }
            ::pa_stream_drop(stream);
        }
        self->arrivals_.push_back({NowMs(), self->samples_.size() / kChannels});
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool updated_ = false;
    int pending_ = 0;
    Latencies latencies_;
    std::vector<std::int16_t> samples_;  // interleaved, under the loop's lock
    std::vector<Arrival> arrivals_;
    std::size_t holes_ = 0;
};

std::vector<std::int16_t> ClipSamples(int number)
{
    const auto view = WalkRiff(ClipSet()[number - 1].bytes);
    std::vector<std::int16_t> samples;
    if (!view)
        return samples;
    for (std::size_t i = 0; i + 1 < view->data.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(view->data[i] | view->data[i + 1] << 8));
    return samples;
}

struct Choice {
    int target;         // 0: "Wiedergabe Aus", else the clip
    double calledMs;    // just before StopAll
    double clickFrame;  // monitor frame captured at that moment
    double callUs;      // StopAll + PlayLooped on the calling thread
    bool measured;      // false where the choice changes nothing audible
    long foundFrame = -1;
};

double Median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Min(const std::vector<double>& v)
{
    return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

double Max(const std::vector<double>& v)
{
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv)
{
    const bool tight = argc > 1 && std::strcmp(argv[1], "--tight") == 0;
    if (tight) {
        --argc;
        ++argv;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: audio_bench [--tight] MONITOR_SOURCE SINK SWITCHES LOOP_PERIODS\n");
        return 2;
    }
    const char* source = argv[1];
    const char* sink = argv[2];
    const int switches = std::atoi(argv[3]);
    const int loopPeriods = std::atoi(argv[4]);

    std::vector<std::vector<std::int16_t>> clips(kClipCount + 1);
    for (int n = 1; n <= kClipCount; ++n)
        clips[n] = ClipSamples(n);
    const std::size_t period = clips[1].size();

    MonitorRecorder recorder;
    if (!recorder.Start(source, tight)) {
        std::fprintf(stderr, "audio_bench: cannot record %s\n", source);
        return 1;
    }
    LevelPlayer player(PlatformSoundDevice());
    double t = NowMs();
    if (!player.Start()) {
        std::fprintf(stderr, "audio_bench: LevelPlayer::Start failed\n");
        return 1;
    }
    std::printf("start_ms %.3f\n", NowMs() - t);
    t = NowMs();
    int registered = 0;
    for (const LevelClip& clip : ClipSet())
        registered += player.RegisterClip(clip.number, clip.bytes) ? 1 : 0;
    std::printf("register_ms %.3f\nregistered %d\n", NowMs() - t, registered);
    SleepMs(600);

    // Level choices at random moments, so they fall at every phase of the
    // device's write cycle: mostly new levels, some repeats, some "off".
    std::mt19937 random(20240611);
    std::uniform_real_distribution<double> gap(150, 650);
    std::vector<Choice> choices;
    auto choose = [&](int target, bool measured) {
        Choice c{};
        c.target = target;
        c.measured = measured;
        c.clickFrame = recorder.FrameNow(&c.calledMs);
        const double before = NowMs();
        player.StopAll();
        if (target > 0)
            player.PlayLooped(target);
        c.callUs = (NowMs() - before) * 1e3;
        choices.push_back(c);
    };
    int previous = 0;
    for (int i = 0; i < switches; ++i) {
        int target = static_cast<int>(random() % 7);  // 6: the level that plays, again
        if (target == 6)
            target = previous;
        if (previous == 0 && target == 0)
            target = 1 + static_cast<int>(random() % kClipCount);
        SleepMs(gap(random));
        choose(target, true);
        previous = target;
    }
    const MonitorRecorder::Latencies latency = recorder.Query(sink);
    SleepMs(600);
    choose(0, previous != 0);
    SleepMs(600);

    // Then one clip looping on its own for many periods.
    std::size_t loopChoice = 0;
    MonitorRecorder::Latencies loopLatency;
    if (loopPeriods > 0) {
        choose(1, true);
        loopChoice = choices.size() - 1;
        SleepMs(1500);
        loopLatency = recorder.Query(sink);
        SleepMs(loopPeriods * 3000.0);
        choose(0, true);
        SleepMs(700);
    }
    player.End();
    recorder.Stop();

    const std::vector<std::int16_t>& rec = recorder.Samples();
    const std::size_t frames = rec.size() / kChannels;
    auto left = [&](std::size_t f) { return rec[f * kChannels]; };

    std::size_t channelDiffs = 0;
    for (std::size_t f = 0; f < frames; ++f)
        channelDiffs += rec[f * kChannels] != rec[f * kChannels + 1] ? 1 : 0;

    // Where a choice took effect: the first frame from `from` on that holds
    // the clip's opening frames, or a run of silence for "off".
    auto findStart = [&](int target, std::size_t from) -> long {
        for (std::size_t f = from; f + kPrefix <= frames; ++f) {
            bool match = true;
            for (std::size_t k = 0; k < kPrefix && match; ++k)
                match = left(f + k) == (target > 0 ? clips[target][k] : 0);
            if (match)
                return static_cast<long>(f);
        }
        return -1;
    };
    std::size_t from = 0;
    int missing = 0;
    for (Choice& c : choices) {
        c.foundFrame = findStart(c.target, from);
        if (c.foundFrame < 0)
            ++missing;
        else
            from = static_cast<std::size_t>(c.foundFrame) + 1;
    }

    // Everything recorded is exactly what was chosen last: silence before
    // the first choice, then each clip from its first sample, looped, up to
    // where the next choice took effect; so two clips never sound together
    // and nothing is lost or repeated at a switch.
    std::size_t wrongFrames = 0, checkedFrames = 0;
    for (std::size_t i = 0; i + 1 < choices.size(); ++i) {
        const Choice& c = choices[i];
        const long end = choices[i + 1].foundFrame;
        const long begin = i == 0 ? 0 : c.foundFrame;
        if (c.foundFrame < 0 || end < 0)
            continue;
        for (long f = begin; f < end; ++f, ++checkedFrames) {
            const std::int16_t want =
                f < c.foundFrame || c.target == 0
                    ? 0
                    : clips[c.target][static_cast<std::size_t>(f - c.foundFrame) % period];
            wrongFrames += left(f) != want ? 1 : 0;
        }
    }

    // The loop: whole periods, both channels, bit for bit.
    const Choice& loop = choices[loopChoice];
    const long loopEnd = loopPeriods > 0 ? choices.back().foundFrame : -1;
    int periodsCompared = 0, periodsExact = 0;
    std::size_t loopWrong = 0;
    int maxAbsDiff = 0;
    for (std::size_t base = static_cast<std::size_t>(loop.foundFrame);
         loop.foundFrame >= 0 && loopEnd >= 0 && base + period <= static_cast<std::size_t>(loopEnd);
         base += period) {
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < period; ++k)
            for (unsigned ch = 0; ch < kChannels; ++ch) {
                const int d = rec[(base + k) * kChannels + ch] - clips[1][k];
                if (d != 0) {
                    ++wrong;
                    maxAbsDiff = std::max(maxAbsDiff, std::abs(d));
                }
            }
        ++periodsCompared;
        periodsExact += wrong == 0 ? 1 : 0;
        loopWrong += wrong;
    }

    // The arrival of the chunk holding a frame: no earlier was it mixed.
    const auto& arrivals = recorder.Arrivals();
    auto arrivalOf = [&](long frame) {
        const auto it = std::upper_bound(arrivals.begin(), arrivals.end(), static_cast<std::size_t>(frame),
                                         [](std::size_t f, const MonitorRecorder::Arrival& a) { return f < a.end; });
        return it == arrivals.end() ? NAN : it->ms;
    };

    std::vector<double> startMs, startArrivalMs, offMs, callUs;
    for (const Choice& c : choices) {
        callUs.push_back(c.callUs);
        if (!c.measured || c.foundFrame < 0 || c.clickFrame < 0)
            continue;
        const double ms = (c.foundFrame - c.clickFrame) * 1e3 / kRate;
        if (c.target > 0) {
            startMs.push_back(ms);
            startArrivalMs.push_back(arrivalOf(c.foundFrame) - c.calledMs);
        } else {
            offMs.push_back(ms);
        }
    }

    std::printf("choices %zu\nchoice_starts_measured %zu\nchoice_offs_measured %zu\nchoices_not_found %d\n",
                choices.size(), startMs.size(), offMs.size(), missing);
    std::printf("switch_ms_median %.2f\nswitch_ms_min %.2f\nswitch_ms_max %.2f\n", Median(startMs),
                Min(startMs), Max(startMs));
    std::printf("switch_arrival_ms_median %.2f\nswitch_arrival_ms_max %.2f\n", Median(startArrivalMs),
                Max(startArrivalMs));
    std::printf("off_ms_median %.2f\noff_ms_max %.2f\n", Median(offMs), Max(offMs));
    std::printf("call_us_median %.1f\ncall_us_max %.1f\n", Median(callUs), Max(callUs));
    std::printf("segment_frames_checked %zu\nsegment_frames_wrong %zu\n", checkedFrames, wrongFrames);
    std::printf("channel_frames_differing %zu\nrecord_holes %zu\n", channelDiffs, recorder.Holes());
    std::printf("loop_periods_compared %d\nloop_periods_exact %d\nloop_samples_wrong %zu\nloop_max_abs_diff %d\n",
                periodsCompared, periodsExact, loopWrong, maxAbsDiff);
    std::printf("period_frames %zu\n", period);
    std::printf("sink_latency_us %.0f\nsink_configured_latency_us %.0f\n", latency.sinkNow,
                latency.sinkConfigured);
    std::printf("stream_buffer_latency_us %.0f\nstream_sink_latency_us %.0f\n", latency.inputBuffer,
                latency.inputSink);
    std::printf("loop_sink_latency_us %.0f\nloop_sink_configured_latency_us %.0f\n", loopLatency.sinkNow,
                loopLatency.sinkConfigured);
    std::printf("recorded_frames %zu\n", frames);
    return 0;
}
