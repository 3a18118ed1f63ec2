/*
 * Runs a playback client and a capture stream on one PipeWire thread loop. A choice enters through
 * Ask as one packed word; the playback callback, Fill or Feed, picks it up through TakeRequest the
 * next time it runs and starts the clip from its first sample. Meanwhile Record copies captured
 * frames, with the clock of their cycle, into arrays sized beforehand. Open has to succeed before
 * a Start method is called, and the recording is read after Close.
 */
#include "pw_client.h"

#include <pipewire/filter.h>
#include <spa/param/audio/format-utils.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "band_limited.h"
#include "switch_measure.h"

namespace {

// Polls every 5 ms, so 3000 ms means up to 600 checks. The last check after the loop catches a
// condition met during the final sleep.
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

}  // namespace

std::int64_t NowNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The LL constant makes the multiplication 64 bits wide: 3 s and 5 ns give 3000000005.
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool PwClient::Open()
{
    loop_.reset(::pw_thread_loop_new("pw-bench", nullptr));
    return loop_ && ::pw_thread_loop_start(loop_.get()) == 0;
}

// Streams and filter are destroyed under the loop's lock, while the loop still exists. The lock is
// released before the stop, which waits for the loop's thread to end. A second call returns at
// once; the recorded arrays stay readable.
void PwClient::Close()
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

bool PwClient::StartRecorder(double seconds, bool passive)
{
    // Two interleaved floats per frame, allocated here so that Record never allocates in its
    // callback. At 48000 Hz, 10 s take 960000 floats and, on the next line, 30000 cycles, enough
    // for cycles averaging 16 frames or more.
    samples_.assign(static_cast<std::size_t>(seconds * kGraphRate) * 2, 0.0f);
    cycles_.resize(static_cast<std::size_t>(seconds * kGraphRate / 16));
    // Static because the stream keeps a pointer to this table instead of copying it.
    static pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    // The position area carries the graph's clock. Record stores nothing until it has been handed
    // over.
    events.io_changed = [](void* d, uint32_t id, void* area, uint32_t) {
        if (id == SPA_IO_Position)
            static_cast<PwClient*>(d)->recPosition_ = static_cast<spa_io_position*>(area);
    };
    events.process = [](void* d) { static_cast<PwClient*>(d)->Record(); };
    ::pw_thread_loop_lock(loop_.get());
    recorder_ = ::pw_stream_new_simple(
        ::pw_thread_loop_get_loop(loop_.get()), "lautomat-bench-recorder",
        ::pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                            "Production", PW_KEY_TARGET_OBJECT, sink_.c_str(), PW_KEY_STREAM_CAPTURE_SINK,
                            "true", PW_KEY_NODE_PASSIVE, passive ? "true" : "false", nullptr),
        &events, this);
    const bool ok = recorder_ != nullptr && Connect(recorder_, PW_DIRECTION_INPUT, 48000, 2);
    ::pw_thread_loop_unlock(loop_.get());
    if (!ok)
        return false;
    if (passive) {
        // Linked once the session manager has seen it; nothing flows yet.
        SleepMs(500);
        return true;
    }
    // Waiting for the first recorded frames keeps a choice from being made before the recording
    // runs.
    return WaitFor([&] { return recorded_.load() > 0; }, 3000);
}

bool PwClient::StartFilter(std::vector<std::vector<float>> clips48)
{
    // Set before connecting, since Fill may run as soon as the filter is connected.
    clips48_ = std::move(clips48);
    static pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.process = [](void* d, spa_io_position* position) { static_cast<PwClient*>(d)->Fill(position); };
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
        // The filter has a single mono output, linked here to both channels of the sink.
        const std::string command =
            "pw-link lautomat-bench-floor:output " + sink_ + ":playback_" + channel + " >/dev/null 2>&1";
        bool linked = false;
        // Up to 100 attempts with 20 ms between them, so a channel gets at least 2 s before the
        // start fails.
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

bool PwClient::StartStream(std::vector<std::vector<double>> clips11)
{
    clips11_ = std::move(clips11);
    static pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = [](void* d) { static_cast<PwClient*>(d)->Feed(); };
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

// The low 8 bits hold the clip, the rest a sequence number, so choosing the same clip again still
// counts as new: after 259 (sequence 1, clip 3), Ask(3) stores 515. The load and store are
// separate steps, so only one thread may ask. A request made before the client starts waits for
// its first callback.
void PwClient::Ask(int clip)
{
    const std::uint64_t seq = (request_.load() >> 8) + 1;
    request_.store(seq << 8 | static_cast<std::uint64_t>(clip), std::memory_order_release);
}

// Copies only the entries Record has filled; the array itself is larger.
std::vector<Cycle> PwClient::Cycles() const
{
    return {cycles_.begin(), cycles_.begin() + static_cast<long>(cycleCount_.load())};
}

bool PwClient::Connect(pw_stream* s, pw_direction direction, std::uint32_t rate, std::uint32_t channels)
{
    // The format is built inside this stack buffer, which has to last until pw_stream_connect
    // returns.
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
    // RT_PROCESS runs the process callbacks on the realtime data thread, so they must not block.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    return ::pw_stream_connect(s, direction, PW_ID_ANY, flags, params, 1) == 0;
}

// An unchanged sequence number leaves clip and position alone, so playback continues across
// cycles; a new one rewinds to sample 0.
int PwClient::TakeRequest()
{
    const std::uint64_t word = request_.load(std::memory_order_acquire);
    if ((word >> 8) != seen_) {
        seen_ = word >> 8;
        clip_ = static_cast<int>(word & 0xff);
        pos_ = 0;
    }
    return clip_;
}

void PwClient::Fill(spa_io_position* position)
{
    const std::uint32_t n = position->clock.duration;
    auto* out = static_cast<float*>(::pw_filter_get_dsp_buffer(port_, n));
    if (out == nullptr)
        return;
    const int clip = TakeRequest();
    for (std::uint32_t i = 0; i < n; ++i) {
        out[i] = clip == 0 ? 0.0f : clips48_[static_cast<std::size_t>(clip - 1)][pos_];
        if (clip != 0)
            pos_ = (pos_ + 1) % clips48_[static_cast<std::size_t>(clip - 1)].size();
    }
    // Silent cycles count too, which lets StartFilter see the client running before anything is
    // chosen.
    filled_.fetch_add(1);
}

void PwClient::Feed()
{
    pw_buffer* b = ::pw_stream_dequeue_buffer(stream_);
    if (b == nullptr)
        return;
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    // Capacity in floats, cut to what the server requests: 8192 bytes hold 2048, but a request for
    // 256 writes 256. Filling more would queue old audio ahead of the next choice.
    std::size_t n = d.maxsize / sizeof(float);
    if (b->requested != 0)
        n = std::min<std::size_t>(n, b->requested);
    const int clip = TakeRequest();
    for (std::size_t i = 0; i < n; ++i) {
        // For silence this refers to the first clip merely to have a valid index; its samples are
        // not read.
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

void PwClient::Record()
{
    pw_buffer* b = ::pw_stream_dequeue_buffer(recorder_);
    if (b == nullptr)
        return;
    const spa_data& d = b->buffer->datas[0];
    // A stereo frame takes 8 bytes, so 8192 bytes are 1024 frames.
    const std::size_t frames = d.data == nullptr ? 0 : d.chunk->size / (2 * sizeof(float));
    const std::size_t have = recorded_.load(std::memory_order_relaxed);
    const std::size_t count = cycleCount_.load(std::memory_order_relaxed);
    // A cycle is stored whole or not at all. Frames that arrive without a clock, or no longer fit
    // either array, add one to overflow_.
    if (recPosition_ != nullptr && frames > 0 && have + frames <= samples_.size() / 2 &&
        count < cycles_.size()) {
        const auto* in =
            reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + d.chunk->offset);
        std::copy(in, in + frames * 2, samples_.begin() + static_cast<long>(have * 2));
        const spa_io_clock& c = recPosition_->clock;
        cycles_[count] = {static_cast<std::int64_t>(c.nsec),
                          c.position,
                          static_cast<std::uint32_t>(c.duration),
                          c.rate.denom,
                          have,
                          frames};
        // Published after the data is written, and before recorded_, so a reader that sees frames
        // also finds their cycle.
        cycleCount_.store(count + 1, std::memory_order_release);
        recorded_.store(have + frames, std::memory_order_release);
    } else if (frames > 0) {
        overflow_.fetch_add(1);
    }
    ::pw_stream_queue_buffer(recorder_, b);
}
