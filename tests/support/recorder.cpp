/*
 * Reads a sink's monitor on a thread of its own and lets tests wait for and search what has
 * arrived. Run appends chunks under mutex_ and notifies grown_; the readers take the same mutex
 * and return copies, so a test can analyse while recording goes on. The free functions work on
 * such copies, and their indices count frames of one channel from the start of the recording.
 */
#include "recorder.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>

namespace testsupport {

MonitorRecorder::MonitorRecorder(const SoundServer& server) : channels_(server.Sink().channels)
{
    if (!server.Running()) {
        running_ = false;
        return;
    }
    // Address and source are passed as copies, so the thread does not depend on the server object.
    thread_ = std::thread(&MonitorRecorder::Run, this, server.Address(), server.MonitorSource(),
                          server.Sink().rate);
    std::unique_lock lock(mutex_);
    // Returns once the stream is open or has failed, so Recording() is meaningful right after
    // construction.
    grown_.wait(lock, [this] { return started_ || !running_; });
}

MonitorRecorder::~MonitorRecorder()
{
    {
        // Run sees quit_ only after its current read returns, so the join takes about one chunk,
        // and longer while a frozen server sends nothing.
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    if (thread_.joinable())
        thread_.join();
}

void MonitorRecorder::Run(std::string address, std::string source, unsigned rate)
{
    const pa_sample_spec format{PA_SAMPLE_S16LE, rate, static_cast<std::uint8_t>(channels_)};
    // At 11025 Hz that is 110 frames, so with two channels a fragment of 440 bytes.
    const std::size_t chunkFrames = rate / 100;  // 10 ms: quick to notice quit_
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // These three concern playback only; -1 leaves them to the server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(chunkFrames * channels_ * sizeof(std::int16_t));
    int error = 0;
    pa_simple* simple = ::pa_simple_new(address.c_str(), "lautomat-test", PA_STREAM_RECORD, source.c_str(),
                                        "monitor", &format, nullptr, &attr, &error);
    {
        std::lock_guard lock(mutex_);
        started_ = simple != nullptr;
        running_ = simple != nullptr;
    }
    grown_.notify_all();
    if (simple == nullptr)
        return;

    std::vector<std::int16_t> chunk(chunkFrames * channels_);
    for (;;) {
        const bool ok = ::pa_simple_read(simple, chunk.data(), chunk.size() * sizeof chunk[0], &error) == 0;
        {
            std::lock_guard lock(mutex_);
            if (ok) {
                // Samples, arrival and rate change under one lock, so FrameAt never finds an
                // arrival without its samples or with a rate of 0 to divide by.
                samples_.insert(samples_.end(), chunk.begin(), chunk.end());
                arrivals_.push_back({std::chrono::steady_clock::now(), samples_.size() / channels_});
                rate_ = rate;
            } else
                running_ = false;
            if (quit_)
                running_ = false;
        }
        grown_.notify_all();
        // Once started, only this thread writes running_, so it may read it here without the lock.
        if (!ok || !running_)
            break;
    }
    ::pa_simple_free(simple);
}

bool MonitorRecorder::Recording() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t MonitorRecorder::Frames() const
{
    std::lock_guard lock(mutex_);
    return samples_.size() / channels_;
}

bool MonitorRecorder::WaitForFrames(std::size_t frames, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, timeout, [&] {
        // The count is tested again after the wait, since the end of the recording wakes it too.
        // Enough frames still give true after recording has stopped.
        return samples_.size() / channels_ >= frames || !running_;
    }) && samples_.size() / channels_ >= frames;
}

std::optional<long> MonitorRecorder::FrameAt(std::chrono::steady_clock::time_point when) const
{
    std::lock_guard lock(mutex_);
    // The chunk that came soonest for its place, among those around `when`.
    std::optional<std::chrono::nanoseconds> soonest;
    for (const Arrival& a : arrivals_) {
        if (a.when < when - kArrivalWindow || a.when > when + kArrivalWindow)
            continue;
        // Estimates when frame 0 was rendered, relative to `when`: the chunk's arrival less the
        // playing time of all frames so far. Delay can only make this later, so the smallest value
        // is nearest. A chunk that came 0.5 s after `when` and brought the total to 11025 frames
        // at 11025 Hz gives 0.5 - 1 = -0.5 s, hence frame 5512.
        const auto early = (a.when - when) -
                           std::chrono::nanoseconds(static_cast<std::int64_t>(a.frames) * 1000000000 / rate_);
        if (!soonest || early < *soonest)
            soonest = early;
    }
    if (!soonest)
        return std::nullopt;
    return static_cast<long>(-soonest->count() * static_cast<std::int64_t>(rate_) / 1000000000);
}

std::vector<std::int16_t> MonitorRecorder::Interleaved() const
{
    std::lock_guard lock(mutex_);
    return samples_;
}

std::vector<std::int16_t> MonitorRecorder::Channel(unsigned channel) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::int16_t> out;
    out.reserve(samples_.size() / channels_);
    // Takes every channels_-th sample: of two channels, channel 1 is samples 1, 3, 5 and so on.
    // `channel` must be below Channels().
    for (std::size_t i = channel; i < samples_.size(); i += channels_)
        out.push_back(samples_[i]);
    return out;
}

long WaitForClipStart(const Recording& recording, std::span<const std::int16_t> clip, std::size_t from,
                      std::chrono::milliseconds timeout)
{
    const std::span<const std::int16_t> head = clip.first(std::min<std::size_t>(clip.size(), 256));
    const auto end = std::chrono::steady_clock::now() + timeout;
    // A match needs the whole head: from frame 1000 with 256 samples, nothing is searched before
    // 1256 frames exist. After a miss 256 more are awaited, about 23 ms at 11025 Hz, rather than
    // searching again for each chunk.
    std::size_t want = from + head.size();
    for (;;) {
        // Each search starts where a match could still begin.
        if (recording.WaitForFrames(want, std::chrono::milliseconds(100))) {
            const long found = FindExact(recording.Channel(0), head, from);
            if (found >= 0)
                return found;
            want = recording.Frames() + 256;
        }
        if (std::chrono::steady_clock::now() >= end)
            return -1;
    }
}

long FindExact(std::span<const std::int16_t> haystack, std::span<const std::int16_t> needle, std::size_t from)
{
    // An empty needle would match anywhere, so it counts as not found. `from` equal to the size is
    // allowed and finds nothing.
    if (needle.empty() || from > haystack.size())
        return -1;
    const auto found =
        std::search(haystack.begin() + static_cast<long>(from), haystack.end(), needle.begin(), needle.end());
    // The index counts from the haystack's beginning, not from `from`.
    return found == haystack.end() ? -1 : static_cast<long>(found - haystack.begin());
}

double Rms(std::span<const std::int16_t> samples)
{
    if (samples.empty())
        return 0.0;
    double sum = 0.0;
    for (const std::int16_t s : samples)
        sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double Decibels(double a, double b)
{
    // Half the amplitude gives about -6.02. With a = 0 the result is minus infinity, which no
    // tolerance check accepts.
    return 20.0 * std::log10(a / b);
}

}  // namespace testsupport
