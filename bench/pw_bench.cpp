// Switch latency and exactness on PipeWire's own graph, as desktops run it
// (48 kHz, the quantum the server picks or is forced to), recorded natively:
// the null sink's monitor through a capture stream of this tool, every
// recorded cycle stamped with the graph's clock (CLOCK_MONOTONIC), so a
// recorded frame has a time and the latency of a choice needs no guesswork
// about buffering on the recording side.
//
// pw_bench floor SINK CHOICES LOOP_PERIODS    the in-cycle floor: a pw_filter
//     of this tool that writes the 48 kHz clips in the very cycle after it is
//     asked, linked to the sink by hand
// pw_bench stream SINK CHOICES LOOP_PERIODS   the same as a pw_stream at the
//     clips' own 11025 Hz: the server resamples, the client still writes in
//     the cycle
// pw_bench click SINK CHOICES WINDOW LOOP_PERIODS   the running program, its
//     radio buttons clicked through XTEST (client area, zoom 1.0)
// pw_bench loop SINK SECONDS                  the floor playing clip 1, no
//     recorder: load for the servers' CPU figure
// pw_bench memory                             what 48 kHz clips would cost
//     and how exactly they keep the level steps (no server)
//
// Prints "key value" lines. Exit 1 when it cannot measure.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "clip_set.h"
#include "riff.h"
#include "switch_measure.h"

namespace {

constexpr double kGraphRate = 48000;
constexpr double kClipRate = 11025;
constexpr std::size_t kPeriod48 = 144000;  // 3 s: 33075 frames at 11025 Hz, exactly
constexpr long kTemplate = 480;  // 10 ms that identify a clip's start
constexpr double kCleanDb = -40;  // a 10 ms window this far below the clip holds nothing else
constexpr long kSilentRun = 480;  // 10 ms below half a 16-bit step: "off" took effect

std::int64_t NowNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// --- The clips as a continuous signal -------------------------------------
// Band-limited interpolation of a periodic 11025 Hz clip, and the same
// low-pass applied to a 48 kHz recording: both approximate one continuous
// convolution, so a recording made by any good resampler compares with the
// reference below the cut-off without depending on that resampler's own
// filter.
class Kernel {
public:
    Kernel(double cutoffHz, double halfWidthS) : fc_(cutoffHz), half_(halfWidthS)
    {
        const int n = static_cast<int>(std::ceil(half_ * kClipRate)) * kSteps;
        table_.resize(static_cast<std::size_t>(n) + 2);
        for (int i = 0; i <= n + 1; ++i)
            table_[static_cast<std::size_t>(i)] = Eval(i / (kSteps * kClipRate));
    }
    // h(tau) for tau in seconds; a Blackman-windowed sinc of unit area.
    double Eval(double tau) const
    {
        tau = std::fabs(tau);
        if (tau >= half_)
            return 0;
        const double x = 2 * fc_ * tau;
        const double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * tau / half_) +
                         0.08 * std::cos(2 * std::numbers::pi * tau / half_);
        return 2 * fc_ * sinc * w;
    }
    double Table(double tau) const  // the same, from the table
    {
        const double p = std::fabs(tau) * kClipRate * kSteps;
        const auto i = static_cast<std::size_t>(p);
        if (i + 1 >= table_.size())
            return 0;
        const double f = p - static_cast<double>(i);
        return table_[i] * (1 - f) + table_[i + 1] * f;
    }
    double Half() const { return half_; }

private:
    static constexpr int kSteps = 2048;
    double fc_, half_;
    std::vector<double> table_;
};

// The periodic clip at time t (seconds from its first sample).
double Interpolate(const Kernel& h, const std::vector<double>& clip, double t)
{
    const long n = static_cast<long>(clip.size());
    const double c = t * kClipRate;
    const long span = static_cast<long>(std::ceil(h.Half() * kClipRate));
    const long first = static_cast<long>(std::floor(c)) - span;
    double sum = 0;
    for (long k = first; k <= first + 2 * span + 1; ++k)
        sum += clip[static_cast<std::size_t>(((k % n) + n) % n)] * h.Table(t - k / kClipRate);
    return sum / kClipRate;
}

std::vector<double> Clip11(int number)  // -1 .. 1
{
    std::vector<double> out;
    const auto view = WalkRiff(ClipSet()[static_cast<std::size_t>(number - 1)].bytes);
    if (!view)
        return out;
    for (std::size_t i = 0; i + 1 < view->data.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(view->data[i] | view->data[i + 1] << 8) / 32768.0);
    return out;
}

// The clip at 48 kHz, resampled once, as a client handing the server 48 kHz
// would have to hold it.
std::vector<float> Clip48(const std::vector<double>& clip)
{
    static const Kernel full(0.47 * kClipRate, 0.006);
    std::vector<float> out(kPeriod48);
    for (std::size_t f = 0; f < kPeriod48; ++f)
        out[f] = static_cast<float>(Interpolate(full, clip, f / kGraphRate));
    return out;
}

double Db(double ratio) { return 10 * std::log10(ratio); }

// --- PipeWire ---------------------------------------------------------------

struct LoopDeleter {
    void operator()(pw_thread_loop* l) const { ::pw_thread_loop_destroy(l); }
};

// What the data thread hands the UI side: which clip to play, published
// with the number of the request, and the graph time of the cycle that
// first wrote it.
struct Request {
    std::atomic<std::uint64_t> word{0};  // sequence << 8 | clip (0: off)
};

// One recorded cycle.
struct Cycle {
    std::int64_t nsec;  // the graph's clock at the cycle's start
    std::uint64_t position;  // the graph's frame counter
    std::uint32_t duration;  // quantum
    std::uint32_t rate;
    std::size_t first;  // recorded frames before it
    std::size_t frames;
};

class Bench {
public:
    explicit Bench(const char* sink) : sink_(sink) {}
    ~Bench() { Close(); }

    bool Open()
    {
        loop_.reset(::pw_thread_loop_new("pw-bench", nullptr));
        return loop_ && ::pw_thread_loop_start(loop_.get()) == 0;
    }

    void Close()
    {
        if (!loop_)
            return;
        ::pw_thread_loop_lock(loop_.get());
        for (pw_stream* s : {recorder_, stream_})
            if (s != nullptr)
                ::pw_stream_destroy(s);
        if (filter_ != nullptr)
            ::pw_filter_destroy(filter_);
        recorder_ = stream_ = nullptr;
        filter_ = nullptr;
        ::pw_thread_loop_unlock(loop_.get());
        ::pw_thread_loop_stop(loop_.get());
        loop_.reset();
    }

    // The monitor of the sink, F32 stereo at the graph's rate, into a buffer
    // sized for `seconds`.
    bool StartRecorder(double seconds)
    {
        samples_.assign(static_cast<std::size_t>(seconds * kGraphRate) * 2, 0.0f);
        cycles_.resize(static_cast<std::size_t>(seconds * kGraphRate / 16));
        static pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.io_changed = [](void* d, uint32_t id, void* area, uint32_t) {
            if (id == SPA_IO_Position)
                static_cast<Bench*>(d)->recPosition_ = static_cast<spa_io_position*>(area);
        };
        events.process = [](void* d) { static_cast<Bench*>(d)->Record(); };
        ::pw_thread_loop_lock(loop_.get());
        recorder_ = ::pw_stream_new_simple(
            ::pw_thread_loop_get_loop(loop_.get()), "lautomat-bench-recorder",
            ::pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                "Production", PW_KEY_TARGET_OBJECT, sink_.c_str(), PW_KEY_STREAM_CAPTURE_SINK,
                                "true", nullptr),
            &events, this);
        const bool ok = recorder_ != nullptr && Connect(recorder_, PW_DIRECTION_INPUT, 48000, 2);
        ::pw_thread_loop_unlock(loop_.get());
        return ok && WaitFor([&] { return recorded_.load() > 0; }, 3000);
    }

    // The floor as a filter: one DSP port, linked to both of the sink's
    // inputs by hand, so no session policy stands between it and the sink.
    bool StartFilter(std::vector<std::vector<float>> clips)
    {
        clips48_ = std::move(clips);
        static pw_filter_events events{};
        events.version = PW_VERSION_FILTER_EVENTS;
        events.process = [](void* d, spa_io_position* position) { static_cast<Bench*>(d)->Fill(position); };
        ::pw_thread_loop_lock(loop_.get());
        filter_ = ::pw_filter_new_simple(
            ::pw_thread_loop_get_loop(loop_.get()), "lautomat-bench-floor",
            ::pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
                                "DSP", PW_KEY_NODE_NAME, "lautomat-bench-floor", PW_KEY_NODE_AUTOCONNECT, "false",
                                nullptr),
            &events, this);
        bool ok = filter_ != nullptr;
        if (ok) {
            port_ = ::pw_filter_add_port(filter_, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                         ::pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                             PW_KEY_PORT_NAME, "output", nullptr),
                                         nullptr, 0);
            ok = port_ != nullptr && ::pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) == 0;
        }
        ::pw_thread_loop_unlock(loop_.get());
        if (!ok)
            return false;
        // The port shows up in the registry a moment after connecting.
        for (const char* channel : {"FL", "FR"}) {
            const std::string command = "pw-link lautomat-bench-floor:output " + sink_ + ":playback_" + channel +
                                        " >/dev/null 2>&1";
            bool linked = false;
            for (int i = 0; i < 100 && !linked; ++i) {
                linked = std::system(command.c_str()) == 0;
                if (!linked)
                    SleepMs(20);
            }
            if (!linked)
                return false;
        }
        return WaitFor([&] { return filled_.load() > 0; }, 3000);
    }

    // The floor as a stream at the clips' own rate: the server converts.
    bool StartStream(std::vector<std::vector<double>> clips)
    {
        clips11_ = std::move(clips);
        static pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.process = [](void* d) { static_cast<Bench*>(d)->Feed(); };
        ::pw_thread_loop_lock(loop_.get());
        stream_ = ::pw_stream_new_simple(
            ::pw_thread_loop_get_loop(loop_.get()), "lautomat-bench-stream",
            ::pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
                                "Music", PW_KEY_TARGET_OBJECT, sink_.c_str(), nullptr),
            &events, this);
        const bool ok = stream_ != nullptr && Connect(stream_, PW_DIRECTION_OUTPUT, 11025, 1);
        ::pw_thread_loop_unlock(loop_.get());
        return ok && WaitFor([&] { return filled_.load() > 0; }, 3000);
    }

    // Called on the main thread; the data thread takes it in its next cycle.
    void Ask(int clip)
    {
        const std::uint64_t seq = (request_.word.load() >> 8) + 1;
        request_.word.store(seq << 8 | static_cast<std::uint64_t>(clip), std::memory_order_release);
    }

    // After Close only.
    const std::vector<float>& Samples() const { return samples_; }
    std::vector<Cycle> Cycles() const
    {
        return {cycles_.begin(), cycles_.begin() + static_cast<long>(cycleCount_.load())};
    }
    std::size_t Recorded() const { return recorded_.load(); }
    std::size_t Overflow() const { return overflow_.load(); }

private:
    template <typename Done>
    bool WaitFor(Done done, int ms)
    {
        for (int i = 0; i < ms / 5; ++i) {
            if (done())
                return true;
            SleepMs(5);
        }
        return done();
    }

    bool Connect(pw_stream* s, pw_direction direction, std::uint32_t rate, std::uint32_t channels)
    {
        std::uint8_t buffer[1024];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = rate;
        info.channels = channels;
        info.position[0] = channels == 1 ? SPA_AUDIO_CHANNEL_MONO : SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS);
        return ::pw_stream_connect(s, direction, PW_ID_ANY, flags, params, 1) == 0;
    }

    // Data thread: the next request, if one came since the last cycle.
    int TakeRequest()
    {
        const std::uint64_t word = request_.word.load(std::memory_order_acquire);
        if ((word >> 8) != seen_) {
            seen_ = word >> 8;
            clip_ = static_cast<int>(word & 0xff);
            pos_ = 0;
        }
        return clip_;
    }

    void Fill(spa_io_position* position)  // data thread, filter
    {
        const std::uint32_t n = position->clock.duration;
        auto* out = static_cast<float*>(::pw_filter_get_dsp_buffer(port_, n));
        if (out == nullptr)
            return;
        const int clip = TakeRequest();
        for (std::uint32_t i = 0; i < n; ++i) {
            out[i] = clip == 0 ? 0.0f : clips48_[static_cast<std::size_t>(clip - 1)][pos_];
            if (clip != 0)
                pos_ = (pos_ + 1) % kPeriod48;
        }
        filled_.fetch_add(1);
    }

    void Feed()  // data thread, stream at 11025 Hz
    {
        pw_buffer* b = ::pw_stream_dequeue_buffer(stream_);
        if (b == nullptr)
            return;
        spa_data& d = b->buffer->datas[0];
        auto* out = static_cast<float*>(d.data);
        std::size_t n = d.maxsize / sizeof(float);
        if (b->requested != 0)
            n = std::min<std::size_t>(n, b->requested);
        const int clip = TakeRequest();
        for (std::size_t i = 0; i < n; ++i) {
            const auto& c = clips11_[static_cast<std::size_t>(clip == 0 ? 0 : clip - 1)];
            out[i] = clip == 0 ? 0.0f : static_cast<float>(c[pos_]);
            if (clip != 0)
                pos_ = (pos_ + 1) % c.size();
        }
        d.chunk->offset = 0;
        d.chunk->stride = sizeof(float);
        d.chunk->size = static_cast<std::uint32_t>(n * sizeof(float));
        ::pw_stream_queue_buffer(stream_, b);
        filled_.fetch_add(1);
    }

    void Record()  // data thread, recorder
    {
        pw_buffer* b = ::pw_stream_dequeue_buffer(recorder_);
        if (b == nullptr)
            return;
        const spa_data& d = b->buffer->datas[0];
        const std::size_t frames = d.data == nullptr ? 0 : d.chunk->size / (2 * sizeof(float));
        const std::size_t have = recorded_.load(std::memory_order_relaxed);
        const std::size_t count = cycleCount_.load(std::memory_order_relaxed);
        if (recPosition_ != nullptr && frames > 0 && have + frames <= samples_.size() / 2 &&
            count < cycles_.size()) {
            const auto* in = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) +
                                                            d.chunk->offset);
            std::copy(in, in + frames * 2, samples_.begin() + static_cast<long>(have * 2));
            const spa_io_clock& c = recPosition_->clock;
            cycles_[count] = {static_cast<std::int64_t>(c.nsec), c.position, static_cast<std::uint32_t>(c.duration),
                              c.rate.denom, have, frames};
            cycleCount_.store(count + 1, std::memory_order_release);
            recorded_.store(have + frames, std::memory_order_release);
        } else if (frames > 0) {
            overflow_.fetch_add(1);
        }
        ::pw_stream_queue_buffer(recorder_, b);
    }

    std::string sink_;
    std::unique_ptr<pw_thread_loop, LoopDeleter> loop_;
    pw_stream* recorder_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_filter* filter_ = nullptr;
    void* port_ = nullptr;
    spa_io_position* recPosition_ = nullptr;

    Request request_;
    std::uint64_t seen_ = 0;  // data thread only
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

// --- Analysis ---------------------------------------------------------------

struct Made {
    int target;  // 0: off
    std::int64_t ns;  // CLOCK_MONOTONIC of the choice
    bool measured;  // false where it changes nothing audible
};

class Analysis {
public:
    Analysis(const std::vector<float>& samples, std::vector<Cycle> cycles)
        : cycles_(std::move(cycles)), lowpass_(4000, 0.003)
    {
        const std::size_t frames = cycles_.empty() ? 0 : cycles_.back().first + cycles_.back().frames;
        for (std::size_t i = 1; i < cycles_.size(); ++i)
            if (cycles_[i].position != cycles_[i - 1].position + cycles_[i - 1].duration)
                skips_.push_back(static_cast<long>(cycles_[i].first));
        left_.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            left_[f] = samples[2 * f];
            differing_ += samples[2 * f] != samples[2 * f + 1] ? 1 : 0;
        }
        // A whole cycle of silence: the graph mixed nothing of the client in
        // it (a client's data that came too late, under load). No fault of
        // a client's own leaves exactly one cycle empty inside noise.
        for (const Cycle& c : cycles_) {
            bool silent = c.frames > 0;
            for (std::size_t f = c.first; f < c.first + c.frames && silent; ++f)
                silent = std::fabs(left_[f]) < 1.0f / 65536;
            if (silent)
                holes_.push_back(static_cast<long>(c.first));
        }
        for (int n = 1; n <= kClipCount; ++n)
            clips_.push_back(Clip11(n));
        template_ = Clip48(clips_[0]);
        template_.resize(kTemplate);
        for (float v : template_)
            templateEnergy_ += static_cast<double>(v) * v;
        // Each clip's level against clip 1, from the clips themselves.
        for (const auto& c : clips_) {
            double num = 0, den = 0;
            for (std::size_t i = 0; i < c.size(); ++i) {
                num += c[i] * clips_[0][i];
                den += clips_[0][i] * clips_[0][i];
            }
            gains_.push_back(num / den);
        }
        const long taps = static_cast<long>(lowpass_.Half() * kGraphRate);
        for (long k = -taps; k <= taps; ++k)
            taps_.push_back(lowpass_.Eval(k / kGraphRate) / kGraphRate);
    }

    // The frame recorded at (or nearest before) CLOCK_MONOTONIC ns.
    double FrameAt(std::int64_t ns) const
    {
        auto it = std::upper_bound(cycles_.begin(), cycles_.end(), ns,
                                   [](std::int64_t t, const Cycle& c) { return t < c.nsec; });
        if (it == cycles_.begin())
            return 0;
        --it;
        return static_cast<double>(it->first) + (ns - it->nsec) * 1e-9 * it->rate;
    }
    std::int64_t NsOf(double frame) const
    {
        auto it = std::upper_bound(cycles_.begin(), cycles_.end(), frame,
                                   [](double f, const Cycle& c) { return f < static_cast<double>(c.first); });
        if (it == cycles_.begin())
            return cycles_.empty() ? 0 : cycles_.front().nsec;
        --it;
        return it->nsec + static_cast<std::int64_t>((frame - static_cast<double>(it->first)) * 1e9 / it->rate);
    }

    void Report(const std::vector<Made>& made, long loopChoice)
    {
        const long frames = static_cast<long>(left_.size());
        std::vector<double> found(made.size(), -1);
        std::vector<double> startMs, offMs;
        long from = 0, lost = 0, wrongLevel = 0;
        int previous = 0;
        double previousStart = -1;
        for (std::size_t i = 0; i < made.size(); ++i) {
            const long cycle = Quantum();
            const long begin = std::max(from, static_cast<long>(FrameAt(made[i].ns)) - cycle);
            const long end = std::min(frames, begin + static_cast<long>(0.6 * kGraphRate) + 4 * cycle);
            double at = -1;
            if (made[i].target == 0) {
                at = FindSilence(begin, end);
            } else {
                int level = -1;
                at = FindStart(begin, end, previous, previousStart, &level);
                if (at >= 0 && level != made[i].target)
                    ++wrongLevel;
            }
            found[i] = at;
            if (at < 0) {
                ++lost;
                continue;
            }
            from = static_cast<long>(at) + 1;
            previous = made[i].target;
            previousStart = at;
            if (made[i].measured) {
                const double ms = (NsOf(at) - made[i].ns) / 1e6;
                (made[i].target == 0 ? offMs : startMs).push_back(ms);
            }
        }

        // Each stretch between two choices holds exactly what was chosen.
        double levelErr = 0, worstResidual = -INFINITY;
        std::vector<double> residuals;
        long silentWrong =
            found.empty() || found[0] < 0 ? 0 : CountNonZero(0, std::max(0L, static_cast<long>(found[0]) - Guard()));
        std::vector<double> shifts;
        long dropouts = 0, clean = 0;
        for (std::size_t i = 0; i < made.size(); ++i) {
            if (found[i] < 0)
                continue;
            const long b = static_cast<long>(found[i]);
            long e = frames;
            for (std::size_t j = i + 1; j < made.size(); ++j)
                if (found[j] >= 0) {
                    e = static_cast<long>(found[j]);
                    break;
                }
            if (made[i].target == 0) {
                silentWrong += CountNonZero(b, std::max(b, e - Guard()));  // the next onset rings ahead
                continue;
            }
            Segment s = Compare(made[i].target, found[i], b, e);
            dropouts += s.dropout ? 1 : 0;
            if (!s.ok)
                continue;
            levelErr = std::max(levelErr, std::fabs(s.levelDb));
            clean += s.worstDb <= kCleanDb ? 1 : 0;
            worstResidual = std::max(worstResidual, s.worstDb);
            residuals.push_back(s.worstDb);
            shifts.push_back(s.shift);
        }

        int periodsCompared = 0, periodsClean = 0;
        double loopWorst = -INFINITY, loopLevel = 0;
        if (loopChoice >= 0 && found[static_cast<std::size_t>(loopChoice)] >= 0 &&
            static_cast<std::size_t>(loopChoice) + 1 < made.size()) {
            const double b = found[static_cast<std::size_t>(loopChoice)];
            const double e = found[static_cast<std::size_t>(loopChoice) + 1];
            for (double p = b; p + kPeriod48 <= e; p += kPeriod48) {
                // One whole period, its seam included at both ends.
                Segment s = Compare(1, b, static_cast<long>(p), static_cast<long>(p + kPeriod48) + 2 * Guard());
                dropouts += s.dropout ? 1 : 0;
                if (!s.ok)
                    continue;
                ++periodsCompared;
                periodsClean += s.worstDb <= kCleanDb ? 1 : 0;
                loopWorst = std::max(loopWorst, s.worstDb);
                loopLevel = std::max(loopLevel, std::fabs(s.levelDb));
            }
        }

        std::vector<double> quanta;
        long skipped = 0;
        for (std::size_t i = 0; i < cycles_.size(); ++i) {
            quanta.push_back(cycles_[i].duration);
            if (i > 0 && cycles_[i].position != cycles_[i - 1].position + cycles_[i - 1].duration)
                ++skipped;
        }
        const double quantum = Median(quanta);
        const double rate = cycles_.empty() ? 0 : cycles_.back().rate;
        std::printf("graph_rate %.0f\nquantum %.0f\ncycle_ms %.3f\n", rate, quantum, quantum / rate * 1e3);
        std::printf("cycles_recorded %zu\ncycles_skipped %ld\nstretches_with_dropout %ld\n", cycles_.size(), skipped,
                    dropouts);
        std::printf("choices %zu\nchoice_starts_measured %zu\nchoice_offs_measured %zu\n", made.size(),
                    startMs.size(), offMs.size());
        std::printf("choices_not_found %ld\nchoices_wrong_level %ld\n", lost, wrongLevel);
        std::printf("switch_ms_median %.2f\nswitch_ms_max %.2f\n", Median(startMs), Max(startMs));
        std::printf("off_ms_median %.2f\noff_ms_max %.2f\n", Median(offMs), Max(offMs));
        std::printf("level_error_db_max %.4f\nresidual_db_worst %.1f\nresidual_db_median %.1f\n", levelErr,
                    worstResidual, Median(residuals));
        std::printf("silence_frames_wrong %ld\nsilence_peak_dbfs %.1f\nchannel_frames_differing %zu\n", silentWrong,
                    silentPeak_ > 0 ? 2 * Db(silentPeak_) : -INFINITY, differing_);
        std::printf("stretches_compared %zu\nstretches_clean %ld\nloop_periods_clean %d\n", residuals.size(), clean,
                    periodsClean);
        std::printf("loop_periods_compared %d\nloop_residual_db_worst %.1f\nloop_level_error_db_max %.4f\n",
                    periodsCompared, loopWorst, loopLevel);
        std::printf("recorded_frames %zu\n", left_.size());
    }

private:
    struct Segment {
        bool ok = false;
        double levelDb = 0;  // the stretch's level against the chosen clip's
        double worstDb = -INFINITY;  // worst 10 ms window: what is not the clip, against the clip
        double shift = 0;
        bool dropout = false;
    };

    long Quantum() const { return cycles_.empty() ? 1024 : cycles_.back().duration; }
    long Guard() const { return static_cast<long>(lowpass_.Half() * kGraphRate) + 48; }

    // Frames of a silent stretch at half a 16-bit step or more: a resampler's
    // arithmetic may leave less than that, which no output can carry.
    long CountNonZero(long b, long e)
    {
        long n = 0;
        for (long f = b; f < e; ++f) {
            const double v = std::fabs(left_[static_cast<std::size_t>(f)]);
            silentPeak_ = std::max(silentPeak_, v);
            n += v >= 1.0 / 65536 ? 1 : 0;
        }
        return n;
    }

    double FindSilence(long begin, long end) const
    {
        long run = 0;
        for (long f = begin; f < end; ++f) {
            run = std::fabs(left_[static_cast<std::size_t>(f)]) < 1.0f / 65536 ? run + 1 : 0;
            if (run == kSilentRun)
                return static_cast<double>(f - kSilentRun + 1);
        }
        return -1;
    }

    // The first place from `begin` where the clips' opening 10 ms stand,
    // with the level it is heard at; a seam of the clip that played before
    // is no start.
    double FindStart(long begin, long end, int previous, double previousStart, int* level) const
    {
        const long frames = static_cast<long>(left_.size());
        double best = 0;
        long bestAt = -1;
        for (long f = begin; f < end && f + kTemplate <= frames; ++f) {
            double xr = 0, xx = 0;
            for (long k = 0; k < kTemplate; ++k) {
                const double x = left_[static_cast<std::size_t>(f + k)];
                xr += x * template_[static_cast<std::size_t>(k)];
                xx += x * x;
            }
            const double ncc = xx > 0 ? xr / std::sqrt(xx * templateEnergy_) : 0;
            if (ncc > 0.9 && ncc > best) {
                best = ncc;
                bestAt = f;
                continue;
            }
            if (bestAt < 0 || ncc > 0.9)
                continue;
            // The peak has passed: is it a seam, is it the level asked for?
            const bool seam = previous != 0 &&
                              std::fabs(std::remainder(static_cast<double>(bestAt) - previousStart,
                                                       static_cast<double>(kPeriod48))) < 24;
            double num = 0;
            for (long k = 0; k < kTemplate; ++k)
                num += left_[static_cast<std::size_t>(bestAt + k)] * template_[static_cast<std::size_t>(k)];
            const double gain = num / templateEnergy_;
            int nearest = 1;
            for (int n = 1; n <= kClipCount; ++n)
                if (std::fabs(Db(gain / gains_[static_cast<std::size_t>(n - 1)])) <
                    std::fabs(Db(gain / gains_[static_cast<std::size_t>(nearest - 1)])))
                    nearest = n;
            if (!seam) {
                *level = nearest;
                return static_cast<double>(bestAt);
            }
            best = 0;
            bestAt = -1;
        }
        return -1;
    }

    double Lowpassed(long f) const
    {
        const long taps = static_cast<long>(taps_.size() / 2);
        double sum = 0;
        for (long k = -taps; k <= taps; ++k) {
            const long m = f - k;
            if (m >= 0 && m < static_cast<long>(left_.size()))
                sum += left_[static_cast<std::size_t>(m)] * taps_[static_cast<std::size_t>(k + taps)];
        }
        return sum;
    }

    // The stretch [b, e) against clip `target` begun at frame `start`, both
    // low-passed alike, the start refined to a fraction of a frame.
    Segment Compare(int target, double start, long b, long e) const
    {
        Segment s;
        // A cycle the graph itself skipped, or one it mixed without the
        // client's data (the server's own dropouts, under load), is no fault
        // of the client: such a stretch is counted apart.
        const auto skip = std::lower_bound(skips_.begin(), skips_.end(), b - Guard());
        const auto hole = std::lower_bound(holes_.begin(), holes_.end(), b + Guard());
        if ((skip != skips_.end() && *skip < e + Guard()) ||
            (hole != holes_.end() && *hole + Quantum() <= e - Guard())) {
            s.dropout = true;
            return s;
        }
        b += Guard();
        e = std::min(e - Guard(), static_cast<long>(left_.size()) - Guard());
        if (e - b < kTemplate)
            return s;
        const auto& clip = clips_[static_cast<std::size_t>(target - 1)];
        const long probe = std::min(e, b + 960);
        std::vector<double> x(static_cast<std::size_t>(e - b));
        for (long f = b; f < e; ++f)
            x[static_cast<std::size_t>(f - b)] = Lowpassed(f);
        auto error = [&](double shift) {
            double err = 0;
            for (long f = b; f < probe; ++f) {
                const double r = Interpolate(lowpass_, clip, (f - start - shift) / kGraphRate);
                const double d = x[static_cast<std::size_t>(f - b)] - r;
                err += d * d;
            }
            return err;
        };
        double lo = -1.5, hi = 1.5;
        for (int i = 0; i < 30; ++i) {
            const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
            if (error(m1) < error(m2))
                hi = m2;
            else
                lo = m1;
        }
        s.shift = (lo + hi) / 2;
        double xr = 0, rr = 0, wd = 0, wr = 0;
        long n = 0;
        for (long f = b; f < e; ++f) {
            const double r = Interpolate(lowpass_, clip, (f - start - s.shift) / kGraphRate);
            const double v = x[static_cast<std::size_t>(f - b)];
            xr += v * r;
            rr += r * r;
            wd += (v - r) * (v - r);
            wr += r * r;
            if (++n == kTemplate) {
                s.worstDb = std::max(s.worstDb, wr > 0 ? Db(wd / wr) : 0.0);
                n = 0;
                wd = wr = 0;
            }
        }
        s.levelDb = rr > 0 ? 2 * Db(xr / rr) : 0;
        s.ok = true;
        return s;
    }

    std::vector<Cycle> cycles_;
    std::vector<long> skips_;  // first frame after each cycle the graph skipped
    std::vector<long> holes_;  // first frame of each cycle recorded all silent
    Kernel lowpass_;
    std::vector<double> taps_;
    std::vector<float> left_;
    std::size_t differing_ = 0;
    double silentPeak_ = 0;
    std::vector<std::vector<double>> clips_;
    std::vector<float> template_;
    double templateEnergy_ = 0;
    std::vector<double> gains_;
};

// --- The plan, on any of the three clients ---------------------------------

template <typename Choose>
long RunPlan(int count, int loopPeriods, std::vector<Made>& made, Choose choose)
{
    SleepMs(600);
    int previous = 0;
    for (const PlannedChoice& p : PlanChoices(count)) {
        SleepMs(p.gapMs);
        made.push_back({p.target, choose(p.target), true});
        previous = p.target;
    }
    SleepMs(600);
    made.push_back({0, choose(0), previous != 0});
    SleepMs(600);
    long loopChoice = -1;
    if (loopPeriods > 0) {
        made.push_back({1, choose(1), true});
        loopChoice = static_cast<long>(made.size()) - 1;
        SleepMs(loopPeriods * 3000.0 + 1500);
        made.push_back({0, choose(0), true});
        SleepMs(700);
    }
    return loopChoice;
}

struct DisplayCloser {
    void operator()(Display* d) const { ::XCloseDisplay(d); }
};

int Memory()
{
    // What the clips cost held as the server's samples, and whether the level
    // steps survive one resampling to 48 kHz and 16 bits.
    std::vector<std::vector<double>> c11;
    for (int n = 1; n <= kClipCount; ++n)
        c11.push_back(Clip11(n));
    std::vector<std::vector<double>> q48;
    for (const auto& c : c11) {
        std::vector<double> q;
        for (float v : Clip48(c))
            q.push_back(std::clamp(std::round(v * 32768.0), -32768.0, 32767.0) / 32768.0);
        q48.push_back(std::move(q));
    }
    auto level = [](const std::vector<double>& a, const std::vector<double>& ref) {
        double num = 0, den = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            num += a[i] * ref[i];
            den += ref[i] * ref[i];
        }
        return 2 * Db(num / den);
    };
    double worst = 0, clipped = 0, peak = 0;
    for (float v : Clip48(c11[0]))
        peak = std::max(peak, std::fabs(static_cast<double>(v)));
    for (int n = 2; n <= kClipCount; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        worst = std::max(worst, std::fabs(level(q48[i], q48[0]) - level(c11[i], c11[0])));
    }
    for (const auto& q : q48)
        for (double v : q)
            clipped += std::fabs(v) >= 32767.0 / 32768.0 ? 1 : 0;
    std::printf("clip_bytes_11025_s16 %zu\nclip_bytes_48000_s16 %zu\nclip_bytes_48000_f32 %zu\n",
                c11.size() * c11[0].size() * 2, q48.size() * kPeriod48 * 2, q48.size() * kPeriod48 * 4);
    std::printf("step_error_db_48000_s16 %.4f\nsamples_at_full_scale_48000 %.0f\npeak_dbfs_48000 %.2f\n", worst,
                clipped, 2 * Db(peak));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ::pw_init(&argc, &argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "memory")
        return Memory();
    if (argc != (mode == "click" ? 6 : mode == "loop" ? 4 : 5)) {
        std::fprintf(stderr,
                     "usage: pw_bench floor|stream SINK CHOICES LOOP_PERIODS | click SINK CHOICES WINDOW LOOP_PERIODS"
                     " | loop SINK SECONDS | memory\n");
        return 2;
    }
    const char* sink = argv[2];
    Bench bench(sink);
    if (!bench.Open()) {
        std::fprintf(stderr, "pw_bench: no PipeWire thread loop\n");
        return 1;
    }
    std::vector<std::vector<double>> c11;
    std::vector<std::vector<float>> c48;
    for (int n = 1; n <= kClipCount; ++n) {
        c11.push_back(Clip11(n));
        c48.push_back(Clip48(c11.back()));
    }
    if (mode == "loop") {
        if (!bench.StartFilter(c48)) {
            std::fprintf(stderr, "pw_bench: the floor filter did not start\n");
            return 1;
        }
        bench.Ask(1);
        SleepMs(std::atof(argv[3]) * 1000);
        return 0;
    }

    const int count = std::atoi(argv[3]);
    const int loopPeriods = std::atoi(argv[mode == "click" ? 5 : 4]);
    const double seconds = 4 + count * 0.7 + loopPeriods * 3.0 + 6;
    if (!bench.StartRecorder(seconds)) {
        std::fprintf(stderr, "pw_bench: cannot record the monitor of %s\n", sink);
        return 1;
    }
    std::vector<Made> made;
    long loopChoice = -1;
    if (mode == "floor" || mode == "stream") {
        const bool ok = mode == "floor" ? bench.StartFilter(c48) : bench.StartStream(c11);
        if (!ok) {
            std::fprintf(stderr, "pw_bench: the %s client did not start\n", mode.c_str());
            return 1;
        }
        loopChoice = RunPlan(count, loopPeriods, made, [&](int target) {
            const std::int64_t now = NowNs();
            bench.Ask(target);
            return now;
        });
    } else if (mode == "click") {
        std::unique_ptr<Display, DisplayCloser> display(::XOpenDisplay(nullptr));
        int event = 0, error = 0, major = 0, minor = 0;
        if (!display || !::XTestQueryExtension(display.get(), &event, &error, &major, &minor)) {
            std::fprintf(stderr, "pw_bench: no X display with XTEST\n");
            return 1;
        }
        Display* dpy = display.get();
        const Window window = std::strtoul(argv[4], nullptr, 0);
        bool gone = false;
        loopChoice = RunPlan(count, loopPeriods, made, [&](int target) {
            int x = 0, y = 0;
            Window child = None;
            gone |= !::XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 30, 50 + 20 * target, &x, &y,
                                             &child);
            ::XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
            ::XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
            ::XSync(dpy, False);
            SleepMs(30);
            const std::int64_t now = NowNs();
            ::XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
            ::XFlush(dpy);
            return now;
        });
        ::XTestFakeMotionEvent(dpy, -1, 0, 0, CurrentTime);
        ::XFlush(dpy);
        if (gone) {
            std::fprintf(stderr, "pw_bench: window 0x%lx is gone\n", window);
            return 1;
        }
    } else {
        std::fprintf(stderr, "pw_bench: unknown mode %s\n", mode.c_str());
        return 2;
    }
    bench.Close();
    std::printf("recorder_overflows %zu\n", bench.Overflow());
    Analysis analysis(bench.Samples(), bench.Cycles());
    analysis.Report(made, loopChoice);
    return 0;
}
