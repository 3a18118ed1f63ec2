/*
 * Records a sink's monitor through PulseAudio and works out from the samples where each level
 * choice became audible. Start runs a threaded main loop whose callbacks append samples and
 * arrival times; the calling thread shares state with them under the loop's lock, or reads it
 * after Stop has ended the loop's thread. FrameNow and Query each send one request and sleep until
 * its callback signals. PlanChoices yields a repeatable list of choices, and ReportChoices, which
 * needs a stopped recorder, searches the recording for them and prints the figures.
 */
#include "switch_measure.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "clip_set.h"
#include "stream_check.h"

namespace {

// At 11025 Hz this is about 5.8 ms, the shortest silence that can count as "off". The search reads
// this many frames of a clip, so no clip may be shorter.
constexpr std::size_t kPrefix = 64;  // frames that identify a clip's start, or silence

}  // namespace

// Takes its list by value because it sorts it; the caller's order survives. An even count averages
// the middle two: 1, 2, 3, 10 gives 2.5.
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

double NowMs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The cast drops fractions of a microsecond, and the sleep may last longer than asked, so callers
// should read the clock rather than add up sleeps.
void SleepMs(double ms)
{
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(ms * 1000)));
}

// --- MonitorRecorder ------------------------------------------------------

MonitorRecorder::~MonitorRecorder()
{
    Stop();
}

// Call with the loop's lock held: the wait gives the lock up while it sleeps, which lets the
// callbacks run, and takes it back before returning. Both conditions are tested again after every
// wake-up, since a signal says only that something changed. Success is tested before failure.
template <typename Done, typename Failed>
bool MonitorRecorder::WaitUntil(Done done, Failed failed)
{
    while (!done()) {
        if (failed())
            return false;
        ::pa_threaded_mainloop_wait(loop_);
    }
    return true;
}

// An early return leaves whatever was already created in the members, and Stop, at the latest from
// the destructor, releases it.
bool MonitorRecorder::Start(const char* source, bool tight)
{
    loop_ = ::pa_threaded_mainloop_new();
    if (loop_ == nullptr)
        return false;
    context_ = ::pa_context_new(::pa_threaded_mainloop_get_api(loop_), "lautomat-bench-recorder");
    if (context_ == nullptr)
        return false;
    ::pa_context_set_state_callback(context_, &MonitorRecorder::SignalContext, this);
    if (::pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    ::pa_threaded_mainloop_lock(loop_);
    // The thread starts with the lock already held, so no state callback can signal before
    // WaitUntil is ready to sleep on it.
    if (::pa_threaded_mainloop_start(loop_) < 0) {
        ::pa_threaded_mainloop_unlock(loop_);
        return false;
    }
    bool ok = WaitUntil([&] { return ::pa_context_get_state(context_) == PA_CONTEXT_READY; },
                        [&] { return !PA_CONTEXT_IS_GOOD(::pa_context_get_state(context_)); });
    if (ok) {
        const pa_sample_spec format{PA_SAMPLE_S16LE, kBenchRate, kBenchChannels};
        stream_ = ::pa_stream_new(context_, "monitor", &format, nullptr);
        ok = stream_ != nullptr;
    }
    if (ok) {
        ::pa_stream_set_state_callback(stream_, &MonitorRecorder::SignalStream, this);
        ::pa_stream_set_read_callback(stream_, &MonitorRecorder::OnRead, this);
        pa_buffer_attr attr;
        // The value -1 leaves a field to the server's default. Of these fields only maxlength and
        // fragsize matter to a record stream; the others concern playback.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // In bytes, at two channels of two bytes each: tight gives 22 frames or 88 bytes, the
        // default 441 frames or 1764 bytes. Counting whole frames first keeps the size a multiple
        // of the frame size.
        attr.fragsize = (tight ? kBenchRate / 500 : kBenchRate / 25) * kBenchChannels * 2;
        // FrameNow depends on these: they keep the timing data fresh and let the stream time
        // advance smoothly between two updates.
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

// May be called again, as the destructor does: a null loop_ makes it a no-op. The stream and
// context are disconnected under the lock, but the loop is stopped without it, because stopping
// waits for a thread that may need the lock to finish. The last context reference and the loop
// itself go only once that thread has ended.
void MonitorRecorder::Stop()
{
    if (loop_ == nullptr)
        return;
    ::pa_threaded_mainloop_lock(loop_);
    if (stream_ != nullptr) {
        ::pa_stream_disconnect(stream_);
        ::pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_ != nullptr)
        ::pa_context_disconnect(context_);
    ::pa_threaded_mainloop_unlock(loop_);
    ::pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr)
        ::pa_context_unref(context_);
    context_ = nullptr;
    ::pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

double MonitorRecorder::FrameNow(double* atMs)
{
    ::pa_threaded_mainloop_lock(loop_);
    // Cleared under the lock before the request is sent, so only an answer arriving from here on
    // can set it.
    updated_ = false;
    pa_operation* op = ::pa_stream_update_timing_info(stream_, &MonitorRecorder::OnTiming, this);
    if (op != nullptr) {
        // The operation's state is tested too, so a request cancelled by a lost connection ends
        // the wait without its callback having run.
        while (!updated_ && ::pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            ::pa_threaded_mainloop_wait(loop_);
        ::pa_operation_unref(op);
    }
    pa_usec_t usec = 0;
    double frame = -1;
    *atMs = NowMs();
    // The stream time is in microseconds from the start of the recording: 2,000,000 becomes frame
    // 22050. The clock is read just before it so that both describe the same moment. If no time
    // can be had, frame stays -1 while *atMs is still set.
    if (updated_ && ::pa_stream_get_time(stream_, &usec) == 0)
        frame = static_cast<double>(usec) * kBenchRate / 1e6;
    ::pa_threaded_mainloop_unlock(loop_);
    return frame;
}

MonitorRecorder::Latencies MonitorRecorder::Query(const char* sink)
{
    ::pa_threaded_mainloop_lock(loop_);
    // Back to -1 first, so a sink that isn't found reports unknown instead of the figures of an
    // earlier query.
    latencies_ = {};
    queried_ = false;
    pa_operation* op = ::pa_context_get_sink_info_by_name(context_, sink, &MonitorRecorder::OnSink, this);
    if (op != nullptr) {
        while (!queried_ && ::pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            ::pa_threaded_mainloop_wait(loop_);
        ::pa_operation_unref(op);
    }
    // Copied while the lock is held, as OnSink writes the same member on the loop's thread.
    const Latencies result = latencies_;
    ::pa_threaded_mainloop_unlock(loop_);
    return result;
}

void MonitorRecorder::SignalContext(pa_context*, void* self)
{
    ::pa_threaded_mainloop_signal(static_cast<MonitorRecorder*>(self)->loop_, 0);
}

void MonitorRecorder::SignalStream(pa_stream*, void* self)
{
    ::pa_threaded_mainloop_signal(static_cast<MonitorRecorder*>(self)->loop_, 0);
}

void MonitorRecorder::OnTiming(pa_stream*, int, void* data)
{
    auto* self = static_cast<MonitorRecorder*>(data);
    self->updated_ = true;
    ::pa_threaded_mainloop_signal(self->loop_, 0);
}

// The server's answer comes as a call with the sink's data and then a closing call without any. A
// failed lookup also ends with a nonzero eol, so Query wakes either way.
void MonitorRecorder::OnSink(pa_context*, const pa_sink_info* info, int eol, void* data)
{
    auto* self = static_cast<MonitorRecorder*>(data);
    if (info != nullptr) {
        self->latencies_.sinkNow = static_cast<double>(info->latency);
        self->latencies_.sinkConfigured = static_cast<double>(info->configured_latency);
    }
    if (eol != 0) {
        self->queried_ = true;
        ::pa_threaded_mainloop_signal(self->loop_, 0);
    }
}

// Runs on the loop's thread with its lock held. It drains everything readable, then notes one
// arrival for the whole batch, so an arrival can cover several fragments.
void MonitorRecorder::OnRead(pa_stream* stream, std::size_t, void* data)
{
    auto* self = static_cast<MonitorRecorder*>(data);
    const void* bytes = nullptr;
    std::size_t length = 0;
    while (::pa_stream_readable_size(stream) > 0) {
        if (::pa_stream_peek(stream, &bytes, &length) < 0 || length == 0)
            break;
        const std::size_t count = length / sizeof(std::int16_t);
        // No data but a nonzero length marks a gap in the recording. Zeros of the same length take
        // its place, so later samples keep their frame numbers, and the gap must be dropped like
        // real data.
        if (bytes == nullptr) {
            ++self->holes_;
            self->samples_.insert(self->samples_.end(), count, 0);
        } else {
            const auto* s = static_cast<const std::int16_t*>(bytes);
            self->samples_.insert(self->samples_.end(), s, s + count);
        }
        ::pa_stream_drop(stream);
    }
    // Samples are counted across both channels, end in frames: 1764 bytes are 882 samples and move
    // end on by 441.
    self->arrivals_.push_back({NowMs(), self->samples_.size() / kBenchChannels});
}

// --- Plan and analysis ----------------------------------------------------

std::vector<PlannedChoice> PlanChoices(int count)
{
    // The fixed seed repeats the plan from run to run. Targets and gaps draw from this one
    // generator, so an added or removed draw changes everything planned after it.
    std::mt19937 random(20240611);
    std::uniform_real_distribution<double> gap(150, 650);
    std::vector<PlannedChoice> plan;
    int previous = 0;
    for (int i = 0; i < count; ++i) {
        int target = static_cast<int>(random() % 7);  // 6: the level that plays, again
        if (target == 6)
            target = previous;
        // Catches both a drawn 0 and a repeat of "off". As previous starts at 0, the first choice
        // is also a clip.
        if (previous == 0 && target == 0)
            target = 1 + static_cast<int>(random() % kClipCount);
        plan.push_back({target, gap(random)});
        previous = target;
    }
    return plan;
}

void ReportChoices(const MonitorRecorder& recorder, std::vector<Choice>& choices, long loopChoice)
{
    const testsupport::ClipTable clips = testsupport::BuiltInClips();
    const std::size_t period = clips[1].size();

    const std::vector<std::int16_t>& rec = recorder.Samples();
    const std::size_t frames = rec.size() / kBenchChannels;
    auto left = [&](std::size_t f) { return rec[f * kBenchChannels]; };

    // The search and the segment check below read the left channel alone; this count shows how far
    // the right one departs from it.
    std::size_t channelDiffs = 0;
    for (std::size_t f = 0; f < frames; ++f)
        channelDiffs += rec[f * kBenchChannels] != rec[f * kBenchChannels + 1] ? 1 : 0;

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
        // Each search begins one frame past the previous find, so found frames strictly increase.
        // A choice that isn't found leaves the starting point where it was, and the next one
        // searches the same stretch.
        c.foundFrame = findStart(c.target, from);
        if (c.foundFrame < 0)
            ++missing;
        else
            from = static_cast<std::size_t>(c.foundFrame) + 1;
    }

    // The recording as the listener hears it, read as the tests read theirs:
    // silence or a whole clip from its first sample on, each in the order
    // chosen, so two clips never sound together and nothing is lost or
    // repeated at a switch.
    std::vector<std::int16_t> leftChannel(frames);
    for (std::size_t f = 0; f < frames; ++f)
        leftChannel[f] = left(f);
    const testsupport::StreamVerdict verdict = testsupport::ReadSegments(leftChannel, clips);
    std::size_t cleanFrames = 0;
    for (const testsupport::Segment& segment : verdict.segments)
        cleanFrames += segment.length;
    std::vector<int> targets;
    for (const Choice& c : choices)
        targets.push_back(c.target);
    const std::size_t checkedFrames = frames;
    // Frames that belong to no recognised segment are the wrong ones.
    const std::size_t wrongFrames = frames - cleanFrames;
    const bool inOrder = testsupport::FollowsChoices(verdict.segments, targets);

    // The loop: whole periods, both channels, bit for bit.
    int periodsCompared = 0, periodsExact = 0;
    std::size_t loopWrong = 0;
    int maxAbsDiff = 0;
    if (loopChoice >= 0 && static_cast<std::size_t>(loopChoice) < choices.size()) {
        const Choice& loop = choices[loopChoice];
        // The loop runs up to where the next choice was found, or to the end of the recording for
        // the last choice. If the next one wasn't found, this is -1 and no period is compared.
        const long loopEnd = static_cast<std::size_t>(loopChoice) + 1 < choices.size()
                                 ? choices[loopChoice + 1].foundFrame
                                 : static_cast<long>(frames);
        // Only periods that fit entirely are compared. With a start at 1000, a period of 300 and
        // an end at 2000, the bases are 1000, 1300 and 1600, and the last 100 frames are left out.
        for (long base = loop.foundFrame; loop.foundFrame >= 0 && base + static_cast<long>(period) <= loopEnd;
             base += static_cast<long>(period)) {
            std::size_t wrong = 0;
            for (std::size_t k = 0; k < period; ++k)
                for (unsigned ch = 0; ch < kBenchChannels; ++ch) {
                    const int d = rec[(base + k) * kBenchChannels + ch] - clips[loop.target][k];
                    if (d != 0) {
                        ++wrong;
                        maxAbsDiff = std::max(maxAbsDiff, std::abs(d));
                    }
                }
            ++periodsCompared;
            periodsExact += wrong == 0 ? 1 : 0;
            loopWrong += wrong;
        }
    }

    // The arrival of the chunk holding a frame: no earlier was it mixed.
    const auto& arrivals = recorder.Arrivals();
    // Finds the first arrival whose end lies beyond the frame. With ends 441 and 882, frame 440
    // came with the first and frame 441 with the second. The binary search holds because ends
    // never decrease.
    auto arrivalOf = [&](long frame) {
        const auto it =
            std::upper_bound(arrivals.begin(), arrivals.end(), static_cast<std::size_t>(frame),
                             [](std::size_t f, const MonitorRecorder::Arrival& a) { return f < a.end; });
        return it == arrivals.end() ? NAN : it->ms;
    };

    std::vector<double> startMs, startArrivalMs, offMs, callUs;
    for (const Choice& c : choices) {
        // Taken before the filter below, so call times also count for choices that are not
        // measured or were not found.
        if (c.callUs >= 0)
            callUs.push_back(c.callUs);
        if (!c.measured || c.foundFrame < 0 || c.clickFrame < 0)
            continue;
        // A distance in monitor frames turned into time: 441 frames are 40 ms.
        const double ms = (c.foundFrame - c.clickFrame) * 1e3 / kBenchRate;
        if (c.target > 0) {
            startMs.push_back(ms);
            // Meaningful only if calledMs was read from the same clock as the arrivals, which are
            // stamped with NowMs.
            startArrivalMs.push_back(arrivalOf(c.foundFrame) - c.calledMs);
        } else {
            offMs.push_back(ms);
        }
    }

    std::printf("choices %zu\nchoice_starts_measured %zu\nchoice_offs_measured %zu\nchoices_not_found %d\n",
                choices.size(), startMs.size(), offMs.size(), missing);
    // With nothing measured, these figures print as NaN, so a script reading them must expect
    // that.
    std::printf("switch_ms_median %.2f\nswitch_ms_min %.2f\nswitch_ms_max %.2f\n", Median(startMs),
                Min(startMs), Max(startMs));
    std::printf("switch_arrival_ms_median %.2f\nswitch_arrival_ms_max %.2f\n", Median(startArrivalMs),
                Max(startArrivalMs));
    std::printf("off_ms_median %.2f\noff_ms_max %.2f\n", Median(offMs), Max(offMs));
    std::printf("call_us_median %.1f\ncall_us_max %.1f\n", Median(callUs), Max(callUs));
    std::printf("segment_frames_checked %zu\nsegment_frames_wrong %zu\n", checkedFrames, wrongFrames);
    std::printf("segments_out_of_order %d\nsegment_violations %zu\n", inOrder ? 0 : 1, verdict.violations);
    std::printf("channel_frames_differing %zu\nrecord_holes %zu\n", channelDiffs, recorder.Holes());
    std::printf(
        "loop_periods_compared %d\nloop_periods_exact %d\nloop_samples_wrong %zu\nloop_max_abs_diff %d\n",
        periodsCompared, periodsExact, loopWrong, maxAbsDiff);
    std::printf("period_frames %zu\nrecorded_frames %zu\n", period, frames);
}
