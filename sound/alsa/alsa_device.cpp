#include "alsa_device.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "clip_format.h"

namespace {

constexpr const char* kPcmName = "default";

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
    if (Abandoned()) {
        // The stuck audio thread may still use them: left to the process.
        static_cast<void>(pcm_.release());
        static_cast<void>(scratch_.release());
        static_cast<void>(fds_.release());
    }
}

bool AlsaSoundDevice::OpenOutput()
{
    ::snd_lib_error_set_handler(&Quiet);
    return LeadsToAnOutput(kPcmName) && OpenPcm();
}

void AlsaSoundDevice::CloseOutput()
{
    pcm_.reset();
    scratch_.reset();
    fds_.reset();
    pcmFdCount_ = 0;
}

bool AlsaSoundDevice::OpenPcm()
{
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

    // Runs once the buffer is full (also after an underrun); wakes the
    // thread a period at a time.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (::snd_pcm_sw_params_current(pcm, sw) < 0 ||
        ::snd_pcm_sw_params_set_start_threshold(pcm, sw, bufferFrames) < 0 ||
        ::snd_pcm_sw_params_set_avail_min(pcm, sw, periodFrames) < 0 || ::snd_pcm_sw_params(pcm, sw) < 0)
        return false;

    const int pcmFds = ::snd_pcm_poll_descriptors_count(pcm);
    if (pcmFds < 0)
        return false;
    pcmFdCount_ = static_cast<unsigned>(pcmFds);
    fds_ = std::make_unique<pollfd[]>(pcmFdCount_ + 1);
    if (::snd_pcm_poll_descriptors(pcm, fds_.get(), pcmFdCount_) != pcmFds)
        return false;
    fds_[pcmFdCount_] = {WakeFd(), POLLIN, 0};

    periodFrames_ = periodFrames;
    bufferFrames_ = bufferFrames;
    scratch_ = std::make_unique<std::int16_t[]>(periodFrames_);
    running_ = false;
    roomClaimed_ = false;
    recovering_ = false;
    waitMs_ = -1;
    pollPcm_ = false;
    // Prepared and not started: idle until something sounds.
    return true;
}

bool AlsaSoundDevice::PlayLooping(SoundBuffer* buffer)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Lost (unplugged, its server restarted): the core opens it anew.
        if (!ClipSlotDevice::PlayLooping(buffer))
            return false;
        // An idle PCM is not watched, so its loss shows only once the play
        // wakes it: then it is opened anew, once.
        if (!WaitUntilApplied() || OutputUp())
            return OutputUp();
    }
    return false;
}

void AlsaSoundDevice::WriteOutput()
{
    waitMs_ = -1;
    pollPcm_ = running_ && OutputUp();
    if (!pollPcm_)
        return;
    const std::size_t taken = Fill();
    if (Quitting())
        return;  // a write that blocked came back after Close gave up on it
    const std::int64_t now = NowNs();
    if (taken > 0)
        lastTakenNs_ = now;
    if (now - lastTakenNs_ > std::int64_t{kLostAfterMs} * 1000000) {
        Lost();  // takes nothing, says nothing: as good as gone
        pollPcm_ = false;
    } else if (running_ && taken < periodFrames_ && roomClaimed_) {
        // Poll said there was room and there was not (a plugin that is
        // always ready, or -EAGAIN): wait by the clock for what is
        // missing of a period, a quarter period at least.
        const std::size_t missing = std::max(periodFrames_ - taken, periodFrames_ / 4);
        waitMs_ = static_cast<int>((missing * 1000 + kStreamRate - 1) / kStreamRate);
        pollPcm_ = false;
    } else {
        waitMs_ = kLostAfterMs;  // a PCM whose poll never fires is found out too
    }
    pollPcm_ = pollPcm_ && running_;
}

ClipSlotDevice::Waited AlsaSoundDevice::WaitForOutput(int timeoutMs)
{
    int timeout = waitMs_;
    if (timeoutMs >= 0 && (timeout < 0 || timeout > timeoutMs))
        timeout = timeoutMs;
    // An idle or lost PCM is not polled: its descriptors may stay ready for good.
    pollfd* fds = pollPcm_ ? fds_.get() : fds_.get() + pcmFdCount_;
    const unsigned count = pollPcm_ ? pcmFdCount_ + 1 : 1;
    const int ready = ::poll(fds, count, timeout);
    roomClaimed_ = false;
    if (ready > 0 && pollPcm_) {
        // Lets a plugin act on its own descriptors; the next Fill asks for room.
        unsigned short revents = 0;
        ::snd_pcm_poll_descriptors_revents(pcm_.get(), fds_.get(), pcmFdCount_, &revents);
        roomClaimed_ = (revents & POLLOUT) != 0;
    }
    return ready > 0 && fds_[pcmFdCount_].revents != 0 ? Waited::kWakeUp : Waited::kOutput;
}

void AlsaSoundDevice::Sound(bool fromIdle)
{
    // From idle: the PCM is prepared and empty; fill it and start it. A
    // switch to a clip follows what is queued, at the next Fill.
    if (!OutputUp() || (!fromIdle && Sounding()))
        return;
    // A stop: what is queued is the clip; it is dropped, and the PCM runs
    // on from silence at once.
    if (!fromIdle && (::snd_pcm_drop(pcm_.get()) < 0 || ::snd_pcm_prepare(pcm_.get()) < 0)) {
        Lost();
        return;
    }
    running_ = true;
    roomClaimed_ = false;
    lastTakenNs_ = NowNs();
    std::size_t written = 0;
    // A few tries: a plugin may refuse a write or take part of it.
    for (int tries = 0; tries < 8 && written < bufferFrames_ && running_ && !Quitting(); ++tries)
        written += Fill();
    // Started by the threshold when the buffer filled; a PCM that took less
    // is started by hand.
    if (running_ && written > 0 && ::snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED &&
        ::snd_pcm_start(pcm_.get()) < 0)
        Lost();
}

void AlsaSoundDevice::GoIdle()
{
    running_ = false;
    // What is queued is the clip: drop it, and silence follows at once; the
    // PCM stays stopped until the next play.
    if (OutputUp() && (::snd_pcm_drop(pcm_.get()) < 0 || ::snd_pcm_prepare(pcm_.get()) < 0))
        Lost();
}

void AlsaSoundDevice::Lost()
{
    running_ = false;
    Silence();
    OutputLost();
}

void AlsaSoundDevice::Recover(long error)
{
    // An underrun or a suspend: prepared again, and restarted by the
    // threshold once refilled; anything else loses the PCM, and so does a
    // second failure before it took a frame again (a plugin whose pointer
    // fails for good shows as one underrun after another).
    if (recovering_ || ::snd_pcm_recover(pcm_.get(), static_cast<int>(error), 1) < 0)
        Lost();
    else
        recovering_ = true;
}

std::size_t AlsaSoundDevice::QueuedFrames()
{
    // What the PCM still holds of the clip has not been heard yet.
    snd_pcm_sframes_t queued = 0;
    if (!OutputUp() || ::snd_pcm_delay(pcm_.get(), &queued) < 0 || queued < 0)
        return 0;
    return static_cast<std::size_t>(queued);
}

std::size_t AlsaSoundDevice::Fill()
{
    // All the room there is, so that a write refused or taken in part, or a
    // late wake-up, is made up at the next one; in periods, as the scratch
    // block holds one. (A PCM that always has room, a file plugin over null,
    // has a buffer's worth at most, so the thread still looks at its
    // requests between buffers.)
    const snd_pcm_sframes_t room = ::snd_pcm_avail_update(pcm_.get());
    if (room < 0) {
        Recover(room);
        return 0;
    }
    std::size_t free = static_cast<std::size_t>(room);
    std::size_t taken = 0;
    while (free > 0) {
        const std::size_t chunk = std::min(free, periodFrames_);
        CopyOut(scratch_.get(), chunk);
        const snd_pcm_sframes_t written = ::snd_pcm_writei(pcm_.get(), scratch_.get(), chunk);
        if (Quitting())
            return taken;  // it may have blocked; Close may have given up on this thread
        if (written == -EAGAIN)
            break;
        if (written < 0) {
            Recover(written);
            break;
        }
        // Only what the PCM took moves the clip on; the rest is written again.
        Advance(static_cast<std::size_t>(written));
        recovering_ = false;
        free -= static_cast<std::size_t>(written);
        taken += static_cast<std::size_t>(written);
    }
    return taken;
}
