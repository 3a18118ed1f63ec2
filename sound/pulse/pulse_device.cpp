#include "pulse_device.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "clip_format.h"
#include "product.h"

namespace {

constexpr std::size_t kFrameBytes = sizeof(std::int16_t);

// No ADJUST_LATENCY: the server then keeps about tlength - 2 * minreq in the
// sink (about 30 ms) and the rest in the stream's own queue, where a change
// can overwrite it. Requests come about every minreq, five times a second.
constexpr std::uint32_t kTargetFrames = kStreamRate * 400 / 1000;  // 4410
constexpr std::uint32_t kRequestFrames = kStreamRate * 185 / 1000;  // 2039

}  // namespace

void PulseSoundDevice::MainloopDeleter::operator()(pa_mainloop* loop) const
{
    ::pa_mainloop_free(loop);
}

void PulseSoundDevice::ContextDeleter::operator()(pa_context* context) const
{
    ::pa_context_set_state_callback(context, nullptr, nullptr);
    ::pa_context_disconnect(context);
    ::pa_context_unref(context);
}

void PulseSoundDevice::StreamDeleter::operator()(pa_stream* stream) const
{
    ::pa_stream_set_write_callback(stream, nullptr, nullptr);
    ::pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (::pa_stream_get_state(stream) == PA_STREAM_READY)
        ::pa_stream_disconnect(stream);
    ::pa_stream_unref(stream);
}

PulseSoundDevice::PulseSoundDevice() = default;

PulseSoundDevice::~PulseSoundDevice()
{
    Close();
}

bool PulseSoundDevice::OpenOutput()
{
    if (connecting_.valid())
        return connecting_.get();
    return (loop_ || MakeLoop()) && Connect();
}

void PulseSoundDevice::BeginOpen()
{
    if (OutputUp() || connecting_.valid() || loop_ || !MakeLoop())
        return;
    std::packaged_task<bool()> connect([this] { return Connect(); });
    connecting_ = connect.get_future();
    try {
        // Detached: once it has handed over its outcome it touches nothing
        // of the device's, and a process ended by a signal before Open
        // leaves nothing behind that was never joined.
        std::thread thread(std::move(connect));
        ::pthread_setname_np(thread.native_handle(), "lautomat-connect");
        thread.detach();
    } catch (const std::system_error&) {
        // No thread to spare: Open finds the loop made and nothing begun,
        // and fails as for any other want of a thread.
        connecting_ = {};
    }
}

bool PulseSoundDevice::MakeLoop()
{
    loop_.reset(::pa_mainloop_new());
    if (!loop_ || !MakeSlots())
        return false;
    ::pa_mainloop_set_poll_func(loop_.get(), &PulseSoundDevice::Poll, this);
    return true;
}

bool PulseSoundDevice::Connect()
{
    // One deadline for both steps: a server that accepts the socket but
    // never answers must not hold the caller longer than kOpenTimeoutMs.
    const pa_usec_t deadline = ::pa_rtclock_now() + kOpenTimeoutMs * PA_USEC_PER_MSEC;
    if (!ConnectContext() || !WaitForState(deadline, [this]() -> std::optional<bool> {
            const pa_context_state_t state = ::pa_context_get_state(context_.get());
            if (state == PA_CONTEXT_READY)
                return true;
            return PA_CONTEXT_IS_GOOD(state) ? std::nullopt : std::optional(false);
        }))
        return false;
    if (!ConnectStream() || !WaitForState(deadline, [this]() -> std::optional<bool> {
            const pa_stream_state_t state = ::pa_stream_get_state(stream_.get());
            if (state == PA_STREAM_READY)
                return true;
            return PA_STREAM_IS_GOOD(state) ? std::nullopt : std::optional(false);
        }))
        return false;

    // The server may round the sizes; the overwrite on a change uses its figure.
    const pa_buffer_attr* granted = ::pa_stream_get_buffer_attr(stream_.get());
    targetBytes_ = granted != nullptr ? granted->tlength : kTargetFrames * kFrameBytes;
    targetBytes_ -= targetBytes_ % kFrameBytes;
    return true;
}

namespace {

// Mixers and the desktop's sound settings show the client and its stream
// under the desktop entry's name and icon.
pa_proplist* ApplicationProperties()
{
    pa_proplist* props = ::pa_proplist_new();
    ::pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, LAUTOMAT_NAME);
    ::pa_proplist_sets(props, PA_PROP_APPLICATION_ID, LAUTOMAT_APP_ID);
    ::pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, LAUTOMAT_APP_ID);
    return props;
}

}  // namespace

bool PulseSoundDevice::ConnectContext()
{
    pa_proplist* props = ApplicationProperties();
    context_.reset(::pa_context_new_with_proplist(::pa_mainloop_get_api(loop_.get()), LAUTOMAT_NAME, props));
    ::pa_proplist_free(props);
    // A server that is not there must not be started behind the user's back.
    return context_ && ::pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

bool PulseSoundDevice::ConnectStream()
{
    const pa_sample_spec format{PA_SAMPLE_S16LE, kStreamRate, 1};
    pa_channel_map map;
    ::pa_channel_map_init_mono(&map);
    pa_proplist* props = ApplicationProperties();
    stream_.reset(::pa_stream_new_with_proplist(context_.get(), "Pegel", &format, &map, props));
    ::pa_proplist_free(props);
    if (!stream_)
        return false;
    ::pa_stream_set_state_callback(stream_.get(), &PulseSoundDevice::OnStreamState, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = kTargetFrames * kFrameBytes;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = kRequestFrames * kFrameBytes;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Corked until something sounds: a silent program keeps no sink awake.
    return ::pa_stream_connect_playback(stream_.get(), nullptr, &attr, PA_STREAM_START_CORKED, nullptr,
                                        nullptr) >= 0;
}

bool PulseSoundDevice::WaitForState(std::uint64_t deadline,
                                    const std::function<std::optional<bool>()>& settled)
{
    bool timedOut = false;
    pa_time_event* timer = ::pa_context_rttime_new(
        context_.get(), deadline,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* flag) {
            *static_cast<bool*>(flag) = true;
        },
        &timedOut);
    if (timer == nullptr)
        return false;
    std::optional<bool> result = settled();
    while (!result && !timedOut && ::pa_mainloop_iterate(loop_.get(), 1, nullptr) >= 0)
        result = settled();
    ::pa_mainloop_get_api(loop_.get())->time_free(timer);
    return result.value_or(false);
}

void PulseSoundDevice::CloseOutput()
{
    if (connecting_.valid())
        static_cast<void>(connecting_.get());  // bounded by the connection's own deadline
    stream_.reset();
    context_.reset();
    loop_.reset();
}

int PulseSoundDevice::Poll(struct pollfd* fds, unsigned long count, int timeout, void* self)
{
    // The main loop's descriptors plus our wake-up; a handful in practice.
    constexpr unsigned long kMax = 32;
    auto* device = static_cast<PulseSoundDevice*>(self);
    if (!device->inAudioWait_)
        return ::poll(fds, count, timeout);  // connecting: the wake-up is not ours to watch
    const int cap = device->pollCapMs_;  // a stop's grace ends on time
    if (cap >= 0 && (timeout < 0 || timeout > cap))
        timeout = cap;
    if (count >= kMax)
        return ::poll(fds, count, timeout < 0 || timeout > 10 ? 10 : timeout);  // never missed for long
    struct pollfd all[kMax];
    std::copy(fds, fds + count, all);
    all[count] = {device->WakeFd(), POLLIN, 0};
    const int ready = ::poll(all, count + 1, timeout);
    if (ready <= 0)
        return ready;
    std::copy(all, all + count, fds);
    if (all[count].revents == 0)
        return ready;
    device->wokenUp_ = true;
    return ready - 1;
}

ClipSlotDevice::Waited PulseSoundDevice::WaitForOutput(int timeoutMs)
{
    // One round of the main loop: it blocks in Poll until the server
    // sends something, the UI thread wakes it or the timeout ends; it does
    // not depend on the server staying alive.
    pollCapMs_ = timeoutMs;
    wokenUp_ = false;
    inAudioWait_ = true;
    const int dispatched = ::pa_mainloop_iterate(loop_.get(), 1, nullptr);
    inAudioWait_ = false;
    if (dispatched < 0)
        return Waited::kEnd;
    return wokenUp_ ? Waited::kWakeUp : Waited::kOutput;
}

void PulseSoundDevice::WriteOutput()
{
    WriteContent(::pa_stream_writable_size(stream_.get()), false);
}

void PulseSoundDevice::Sound(bool fromIdle)
{
    // A stop while the stream runs on (warm): what the server still holds
    // of the clip goes, its queue and its resampler's history, as a cork
    // would drop them; replacing the queue alone leaves the filter's tail,
    // which made the silence come later than a switch on PipeWire.
    if (!Sounding() && !fromIdle)
        Flush();
    WriteContent(targetBytes_, true);  // replaces what the server has queued
    if (fromIdle)
        Cork(false);
}

void PulseSoundDevice::GoIdle()
{
    Cork(true);
}

void PulseSoundDevice::Cork(bool corked)
{
    if (::pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
        return;
    if (pa_operation* op = ::pa_stream_cork(stream_.get(), corked ? 1 : 0, nullptr, nullptr))
        ::pa_operation_unref(op);
}

void PulseSoundDevice::Flush()
{
    if (::pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
        return;
    // Sent before the write that follows, on the same connection: the server
    // drops what it had and plays on from that write.
    if (pa_operation* op = ::pa_stream_flush(stream_.get(), nullptr, nullptr))
        ::pa_operation_unref(op);
}

std::size_t PulseSoundDevice::QueuedFrames()
{
    // What the server has queued is about tlength less what it asks for; a
    // kept position is approximate by the latest request at most.
    const std::size_t writable = ::pa_stream_writable_size(stream_.get());
    return writable < targetBytes_ ? (targetBytes_ - writable) / kFrameBytes : 0;
}

void PulseSoundDevice::WriteContent(std::size_t bytes, bool replaceQueued)
{
    if (::pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
        return;
    // The first write of a change starts at the server's read position and so
    // drops everything queued after it; the rest follows on.
    pa_seek_mode_t seek = replaceQueued ? PA_SEEK_RELATIVE_ON_READ : PA_SEEK_RELATIVE;
    while (bytes >= kFrameBytes) {
        void* area = nullptr;
        std::size_t length = bytes;
        if (::pa_stream_begin_write(stream_.get(), &area, &length) < 0 || area == nullptr)
            return;
        length = std::min(length, bytes) / kFrameBytes * kFrameBytes;
        if (length == 0) {
            ::pa_stream_cancel_write(stream_.get());
            return;
        }
        CopyOut(static_cast<std::int16_t*>(area), length / kFrameBytes);
        Advance(length / kFrameBytes);
        if (::pa_stream_write(stream_.get(), area, length, nullptr, 0, seek) < 0)
            return;
        seek = PA_SEEK_RELATIVE;
        bytes -= length;
    }
}

void PulseSoundDevice::OnStreamState(pa_stream* stream, void* self)
{
    // A stream that failed or was dropped (a restart, the sink unloaded).
    if (!PA_STREAM_IS_GOOD(::pa_stream_get_state(stream)))
        static_cast<PulseSoundDevice*>(self)->OutputLost();
}
