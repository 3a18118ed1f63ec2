#include "alsa_device.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "clip_format.h"

namespace {

constexpr const char* kPcmName = "default";

std::int64_t NowNs()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Failures are not logged; alsa-lib would print its own to stderr.
void Quiet(const char*, int, const char*, int, const char*, ...) {}

std::string TypeOf(snd_config_t* definition)
{
    snd_config_t* node = nullptr;
    const char* type = nullptr;
    if (::snd_config_search(definition, "type", &node) < 0 || ::snd_config_get_string(node, &type) < 0)
        return {};
    return type;
}

// The PCM a plugin feeds: its "slave.pcm" ("playback.pcm" for asym), a name
// or a definition of its own. Null for a PCM that feeds none.
snd_config_t* SlaveOf(snd_config_t* definition, const std::string& type)
{
    snd_config_t* slave = nullptr;
    if (::snd_config_search(definition, type == "asym" ? "playback.pcm" : "slave.pcm", &slave) < 0)
        return nullptr;
    return slave;
}

// Whether the PCM `name` ends in something that sounds or records: see the
// header. Walks at most a few plugins deep; a chain it cannot follow is left
// to the open to judge.
bool LeadsToAnOutput(const char* name)
{
    snd_config_t* top = nullptr;
    if (::snd_config_update_ref(&top) < 0)
        return false;
    snd_config_t* definition = nullptr;
    bool output = ::snd_config_search_definition(top, "pcm", name, &definition) >= 0;
    // `definition` is ours to delete; `current` may be a node inside it.
    snd_config_t* current = definition;
    for (int depth = 0; output && depth < 16; ++depth) {
        const std::string type = TypeOf(current);
        if (type == "null" || type == "pulse") {
            output = false;
            break;
        }
        snd_config_t* slave = SlaveOf(current, type);
        if (slave == nullptr)
            break;
        const char* slaveName = nullptr;
        if (::snd_config_get_type(slave) == SND_CONFIG_TYPE_COMPOUND) {
            current = slave;
        } else if (::snd_config_get_string(slave, &slaveName) >= 0) {
            snd_config_t* named = nullptr;
            if (::snd_config_search_definition(top, "pcm", slaveName, &named) < 0) {
                output = false;  // the open would fail the same way
                break;
            }
            ::snd_config_delete(definition);
            definition = current = named;
        } else {
            break;
        }
    }
    if (definition != nullptr)
        ::snd_config_delete(definition);
    ::snd_config_unref(top);
    return output;
}

}  // namespace

void AlsaSoundDevice::PcmCloser::operator()(snd_pcm_t* pcm) const
{
    ::snd_pcm_close(pcm);  // drops what is queued
}

AlsaSoundDevice::AlsaSoundDevice() = default;

AlsaSoundDevice::~AlsaSoundDevice()
{
    Close();
}

bool AlsaSoundDevice::Open()
{
    if (open_ || pcm_)
        return open_;
    if (!SetUp())
        return false;
    try {
        audioThread_ = std::thread(&AlsaSoundDevice::RunAudioThread, this);
    } catch (const std::exception&) {
        return false;  // no thread to be had: Close gives the PCM back
    }
    open_ = true;
    return true;
}

bool AlsaSoundDevice::SetUp()
{
    ::snd_lib_error_set_handler(&Quiet);
    if (!LeadsToAnOutput(kPcmName))
        return false;
    snd_pcm_t* pcm = nullptr;
    // Non-blocking: the audio thread waits in poll, where the UI thread can wake it.
    if (::snd_pcm_open(&pcm, kPcmName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return false;
    pcm_.reset(pcm);

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned bufferUs = kBufferMs * 1000, periodUs = kPeriodMs * 1000;
    int dir = 0;
    if (::snd_pcm_hw_params_any(pcm, hw) < 0 ||
        ::snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        ::snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16) < 0 ||
        ::snd_pcm_hw_params_set_channels(pcm, hw, 1) < 0 ||
        ::snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 ||
        ::snd_pcm_hw_params_set_rate(pcm, hw, kStreamRate, 0) < 0 ||
        ::snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, &dir) < 0 ||
        ::snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, &dir) < 0 ||
        ::snd_pcm_hw_params(pcm, hw) < 0)
        return false;
    snd_pcm_uframes_t bufferFrames = 0, periodFrames = 0;
    if (::snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames) < 0 ||
        ::snd_pcm_hw_params_get_period_size(hw, &periodFrames, &dir) < 0 || periodFrames == 0)
        return false;

    // Runs once the buffer is full; wakes the thread a period at a time.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (::snd_pcm_sw_params_current(pcm, sw) < 0 ||
        ::snd_pcm_sw_params_set_start_threshold(pcm, sw, bufferFrames) < 0 ||
        ::snd_pcm_sw_params_set_avail_min(pcm, sw, periodFrames) < 0 || ::snd_pcm_sw_params(pcm, sw) < 0)
        return false;

    const int pcmFds = ::snd_pcm_poll_descriptors_count(pcm);
    if (pcmFds < 0)
        return false;
    if (wakeFd_ < 0)
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        return false;
    pcmFdCount_ = static_cast<unsigned>(pcmFds);
    fds_ = std::make_unique<pollfd[]>(pcmFdCount_ + 1);
    if (::snd_pcm_poll_descriptors(pcm, fds_.get(), pcmFdCount_) != pcmFds)
        return false;
    fds_[pcmFdCount_] = {wakeFd_, POLLIN, 0};

    periodFrames_ = periodFrames;
    scratch_ = std::make_unique<std::int16_t[]>(periodFrames_);
    MakeSlots();
    ForgetRequests();
    stopDueNs_ = -1;
    quit_.store(false);
    pcmUp_.store(true);
    // Silence up to the start threshold, which starts the PCM.
    for (snd_pcm_uframes_t written = 0; written < bufferFrames && pcmUp_.load(); written += periodFrames)
        Fill();
    return pcmUp_.load();
}

void AlsaSoundDevice::Close()
{
    if (audioThread_.joinable()) {
        quit_.store(true, std::memory_order_release);
        Wake();
        audioThread_.join();
    }
    pcm_.reset();
    FreeSlots();
    scratch_.reset();
    fds_.reset();
    pcmFdCount_ = 0;
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    pcmUp_.store(false);
    open_ = false;
}

bool AlsaSoundDevice::PlayLooping(SoundBuffer* buffer)
{
    if (!Holds(buffer))
        return false;
    RequestPlay(buffer);
    return pcmUp_.load(std::memory_order_relaxed);
}

void AlsaSoundDevice::Wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void AlsaSoundDevice::RunAudioThread()
{
    ::pthread_setname_np(::pthread_self(), "lautomat-audio");
    while (!quit_.load(std::memory_order_acquire)) {
        ApplyRequest();
        Fill();
        WaitForWork();
    }
    Gone();
}

void AlsaSoundDevice::Follow(Change change)
{
    // A new clip follows what is queued, at the next Fill.
    if (change == Change::kStart || change == Change::kKeep)
        stopDueNs_ = -1;
    else if (change == Change::kStopNow)
        StopNow();
    else if (stopDueNs_ < 0)
        stopDueNs_ = NowNs() + std::int64_t{kStopGraceMs} * 1000000;
}

void AlsaSoundDevice::StopNow()
{
    stopDueNs_ = -1;
    if (!Silence())
        return;
    // What is queued is the clip: drop it, and silence follows at once.
    if (pcmUp_.load(std::memory_order_relaxed) &&
        (::snd_pcm_drop(pcm_.get()) < 0 || ::snd_pcm_prepare(pcm_.get()) < 0))
        pcmUp_.store(false, std::memory_order_relaxed);
}

std::size_t AlsaSoundDevice::PlayedPosition()
{
    // What the PCM still holds of the clip has not been heard yet.
    const std::size_t frames = Sounding().size();
    snd_pcm_sframes_t queued = 0;
    if (::snd_pcm_delay(pcm_.get(), &queued) < 0 || queued < 0)
        queued = 0;
    return (position_ + frames - static_cast<std::size_t>(queued) % frames) % frames;
}

void AlsaSoundDevice::Fill()
{
    if (!pcmUp_.load(std::memory_order_relaxed))
        return;
    // All the room there is, so that a write refused or taken in part, or a
    // late wake-up, is made up at the next one; in periods, as the scratch
    // block holds one. (A PCM that always has room, a file plugin over null,
    // has a buffer's worth at most, so the thread still looks at its
    // requests between buffers.)
    snd_pcm_sframes_t room = ::snd_pcm_avail_update(pcm_.get());
    if (room < 0) {
        // An underrun or a suspend: start again where the content stands.
        if (::snd_pcm_recover(pcm_.get(), static_cast<int>(room), 1) < 0)
            pcmUp_.store(false, std::memory_order_relaxed);
        return;
    }
    std::size_t free = static_cast<std::size_t>(room);
    while (free > 0) {
        const std::size_t chunk = std::min(free, periodFrames_);
        std::int16_t* out = scratch_.get();
        if (playing_ < 0) {
            std::fill(out, out + chunk, std::int16_t{0});
        } else {
            const std::vector<std::int16_t>& clip = Sounding();
            std::size_t at = position_;
            for (std::size_t left = chunk; left > 0;) {
                const std::size_t run = std::min(left, clip.size() - at);
                std::memcpy(out, clip.data() + at, run * sizeof(std::int16_t));
                out += run;
                left -= run;
                at = (at + run) % clip.size();
            }
        }
        const snd_pcm_sframes_t written = ::snd_pcm_writei(pcm_.get(), scratch_.get(), chunk);
        if (written == -EAGAIN)
            return;
        if (written < 0) {
            if (::snd_pcm_recover(pcm_.get(), static_cast<int>(written), 1) < 0)
                pcmUp_.store(false, std::memory_order_relaxed);
            return;
        }
        // Only what the PCM took moves the clip on; the rest is written again.
        if (playing_ >= 0)
            position_ = (position_ + static_cast<std::size_t>(written)) % Sounding().size();
        free -= static_cast<std::size_t>(written);
    }
}

void AlsaSoundDevice::WaitForWork()
{
    int timeout = -1;
    if (stopDueNs_ >= 0)
        timeout = static_cast<int>(std::max<std::int64_t>(0, (stopDueNs_ - NowNs() + 999999) / 1000000));
    // A lost PCM is not polled: its descriptors may stay ready for good.
    const bool pcmUp = pcmUp_.load(std::memory_order_relaxed);
    pollfd* fds = pcmUp ? fds_.get() : fds_.get() + pcmFdCount_;
    const unsigned count = pcmUp ? pcmFdCount_ + 1 : 1;
    const int ready = ::poll(fds, count, timeout);
    if (ready > 0 && fds_[pcmFdCount_].revents != 0) {
        // Drained before the request is read, so a later wake-up stays pending.
        std::uint64_t ignored;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &ignored, sizeof ignored);
    }
    if (ready > 0 && pcmUp) {
        // Lets a plugin act on its own descriptors; the next Fill asks for room.
        unsigned short revents = 0;
        ::snd_pcm_poll_descriptors_revents(pcm_.get(), fds_.get(), pcmFdCount_, &revents);
    }
    if (stopDueNs_ >= 0 && NowNs() >= stopDueNs_)
        StopNow();
}
