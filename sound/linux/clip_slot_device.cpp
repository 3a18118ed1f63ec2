#include "clip_slot_device.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>

#include "clip_format.h"

namespace {

// The request word: the whole state the UI thread wants, in one atomic
// store, so that the audio thread may skip to the newest word:
//
//   63        40 39        16 15    9 8      1   0
//  +------------+------------+-------+--------+-----+
//  |  sequence  |  rewinds   |   0   | slot+1 | now |
//  +------------+------------+-------+--------+-----+
//
//  sequence  counts the words published; the audio thread acts on a word
//            whose sequence it has not acted on yet, and stores that
//            sequence in applied_ for Release to wait on.
//  rewinds   the named slot's rewind count: a count the audio thread has
//            not started the slot from yet means "from its first sample";
//            a count, not a flag, because the words in between may be
//            skipped (rewound, stopped and played again in one go).
//  slot+1    the slot to sound, 0 for none.
//  now       a stop that must be heard at once (a Release, the end of the
//            UI event) rather than after the grace.
//
// Published with a release store and read with an acquire load: the slot's
// samples, written before the store, are then visible to the audio thread.
constexpr std::uint32_t kField24 = 0xFFFFFF;

struct Request {
    std::uint32_t sequence;
    int slot;  // -1 for none
    std::uint32_t rewinds;
    bool now;
};

std::uint64_t RequestWord(const Request& r)
{
    return std::uint64_t{r.sequence & kField24} << 40 | std::uint64_t{r.rewinds & kField24} << 16 |
           static_cast<std::uint64_t>(r.slot + 1) << 1 | (r.now ? 1 : 0);
}

Request ReadWord(std::uint64_t word)
{
    return {static_cast<std::uint32_t>(word >> 40), static_cast<int>((word >> 1) & 0xFF) - 1,
            static_cast<std::uint32_t>((word >> 16) & kField24), (word & 1) != 0};
}

// The futex behind a 32-bit atomic: a timed wait, which std::atomic lacks.
std::uint32_t* FutexWord(const std::atomic<std::uint32_t>& word)
{
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&word));
}

// Audio thread: what it has acted on, and every UI-thread wait woken to see it.
void StoreApplied(std::atomic<std::uint32_t>& applied, std::uint32_t value)
{
    applied.store(value, std::memory_order_release);
    ::syscall(SYS_futex, FutexWord(applied), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// SilenceNow's side: how often a silence was asked for, and the wake-ups of
// the devices whose audio thread may act on it. Lock-free atomics and
// write() only, as a signal handler may run it. A wake-up is taken off the
// list before it is closed, and closed only while no SilenceNow is between
// reading it and writing to it (handlersIn), so that the handler never
// writes into a descriptor that has been reused meanwhile.
std::atomic<std::uint32_t> silenceAsks{0};
constexpr int kWakeListSize = 8;  // open devices at once; the program has one
std::atomic<int> wakeList[kWakeListSize] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::atomic<int> handlersIn{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);

void ListWake(int fd)
{
    for (std::atomic<int>& entry : wakeList) {
        int none = -1;
        if (entry.compare_exchange_strong(none, fd))
            return;
    }
}

void UnlistWake(int fd)
{
    for (std::atomic<int>& entry : wakeList) {
        int listed = fd;
        entry.compare_exchange_strong(listed, -1);
    }
    // A handler that read it before it left the list has written by now.
    while (handlersIn.load() != 0)
        std::this_thread::yield();
}

// UI thread, once the audio thread no longer reads it; the counts stay, so
// that the next occupant starts from its first sample.
void Free(SoundBuffer& b)
{
    b.samples = {};
    b.inUse = false;
    b.dropped = false;
}

}  // namespace

void ClipSlotDevice::SilenceNow()
{
    handlersIn.fetch_add(1);
    silenceAsks.fetch_add(1);
    for (const std::atomic<int>& entry : wakeList) {
        const int fd = entry.load();
        if (fd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
        }
    }
    handlersIn.fetch_sub(1);
}

bool ClipSlotDevice::Silenced() const
{
    return silenceAsks.load(std::memory_order_acquire) != silenceSeen_;
}

std::int64_t ClipSlotDevice::NowNs()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

ClipSlotDevice::ClipSlotDevice() = default;

ClipSlotDevice::~ClipSlotDevice()
{
    // An abandoned thread may still read the table: leave it to the process.
    if (Abandoned())
        static_cast<void>(slots_.release());
}

bool ClipSlotDevice::Abandoned() const
{
    return abandoned_ && (applied_.load(std::memory_order_acquire) & kGone) == 0;
}

bool ClipSlotDevice::MakeSlots()
{
    if (!slots_)
        slots_ = std::make_unique<SoundBuffer[]>(kSlotCount);
    if (wakeFd_ < 0) {
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ >= 0)
            ListWake(wakeFd_);
    }
    return wakeFd_ >= 0;
}

void ClipSlotDevice::FreeSlots()
{
    if (Abandoned())
        return;  // the stuck thread may still read them, and wait on the wake-up
    slots_.reset();
    if (wakeFd_ >= 0) {
        UnlistWake(wakeFd_);
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

void ClipSlotDevice::ForgetRequests()
{
    playing_ = -1;
    position_ = 0;
    appliedSeq_ = 0;
    stopDueNs_ = -1;
    idleDueNs_ = -1;
    SetRunning(false);
    published_ = 0;
    uiPlaying_ = -1;
    stopPending_ = false;
    unresponsive_ = false;
    request_.store(0);
    applied_.store(kGone);  // no audio thread yet: nobody reads the buffers
    quit_.store(false);
    // A new stream or PCM starts empty: every clip from its first sample.
    // Dropped clips are no longer read by anyone.
    for (int slot = 0; slot < kSlotCount; ++slot) {
        SoundBuffer& b = slots_[slot];
        b.stoppedAt = 0;
        if (b.dropped)
            Free(b);
    }
}

bool ClipSlotDevice::Open()
{
    if (open_)
        return true;
    if (Abandoned() || !MakeSlots())
        return false;  // a stuck thread still holds the last output
    ForgetRequests();
    silenceSeen_ = silenceAsks.load(std::memory_order_acquire);  // only a silence asked from now on counts
    if (!OpenOutputUp() || !StartAudioThread())
        return false;  // Close gives the output back
    open_ = true;
    return true;
}

bool ClipSlotDevice::OpenOutputUp()
{
    if (!OpenOutput())
        return false;
    outputUp_.store(true, std::memory_order_release);
    return true;
}

void ClipSlotDevice::CloseOutputDown()
{
    CloseOutput();
    outputUp_.store(false, std::memory_order_release);
}

bool ClipSlotDevice::Reopen()
{
    if (!StopAudioThread())
        return false;  // stuck in the old output: nothing to open anew
    CloseOutputDown();
    ForgetRequests();
    if (OpenOutputUp() && StartAudioThread())
        return true;
    // Nothing is left half-open: the next choice tries afresh.
    CloseOutputDown();
    return false;
}

void ClipSlotDevice::Close()
{
    open_ = false;
    if (!StopAudioThread())
        return;  // the stuck thread keeps the output and the clips
    CloseOutputDown();
    FreeSlots();
}

bool ClipSlotDevice::PlayLooping(SoundBuffer* buffer)
{
    if (!Holds(buffer) || Silenced())
        return false;
    // The output went away (a server restart, a card unplugged): this
    // choice opens it anew, and then starts the clip.
    if (!OutputUp() && !Reopen())
        return false;
    RequestPlay(buffer);
    return OutputUp();
}

bool ClipSlotDevice::StartAudioThread()
{
    if (Abandoned())
        return false;
    abandoned_ = false;  // it has ended since
    applied_.store(0);
    try {
        audioThread_ = std::thread(&ClipSlotDevice::AudioThreadMain, this);
        // Named here rather than by the thread itself, so that the name is
        // there when the device's start returns (tools and tests find the
        // thread by it).
        ::pthread_setname_np(audioThread_.native_handle(), "lautomat-audio");
    } catch (const std::system_error&) {
        // No thread (no memory, or the process limit): no sound, and nobody
        // reads the buffers, so Release must not wait for one.
        applied_.store(kGone);
        return false;
    }
    return true;
}

bool ClipSlotDevice::StopAudioThread()
{
    if (!audioThread_.joinable())
        return !Abandoned();
    quit_.store(true, std::memory_order_release);
    Wake();
    if (!WaitForApplied(kGone, NowNs() + std::int64_t{kAudioWaitMs} * 1000000)) {
        // Stuck in its output for good, as far as anyone can tell: the
        // process's end takes it; until then it keeps what it may touch.
        audioThread_.detach();
        abandoned_ = true;
        return false;
    }
    audioThread_.join();
    return true;
}

void ClipSlotDevice::AudioThreadMain()
{
    // Ready for a moment after the start too: the first choice is a switch.
    if (!Silenced())
        KeepWarm();
    while (!Quitting()) {
        Service();
        WriteOutput();
        if (Quitting())
            break;  // a write that blocked came back after Close gave up on it
        const Waited waited = WaitForOutput(Timeout(-1));
        if (waited == Waited::kEnd || Quitting())
            break;
        // Drained before the next Service, so that a later wake-up stays pending.
        if (waited == Waited::kWakeUp)
            DrainWake();
    }
    StoreApplied(applied_, kGone);
}

int ClipSlotDevice::SlotOf(const SoundBuffer* buffer) const
{
    if (!open_ || buffer == nullptr || buffer < slots_.get() || buffer >= slots_.get() + kSlotCount)
        return -1;
    const int slot = static_cast<int>(buffer - slots_.get());
    return slots_[slot].inUse && !slots_[slot].dropped ? slot : -1;
}

bool ClipSlotDevice::Holds(const SoundBuffer* buffer) const
{
    return SlotOf(buffer) >= 0;
}

SoundBuffer* ClipSlotDevice::CreateBuffer(std::span<const std::uint8_t> format,
                                          std::span<const std::uint8_t> data)
{
    if (!open_)
        return nullptr;
    Reclaim();
    SoundBuffer* free =
        std::find_if(slots_.get(), slots_.get() + kSlotCount, [](const SoundBuffer& b) { return !b.inUse; });
    if (free == slots_.get() + kSlotCount)
        return nullptr;
    std::optional<std::vector<std::int16_t>> samples = DecodeClip(format, data);
    if (!samples)
        return nullptr;
    // No request names a free slot, so the audio thread does not read it; the
    // next request's release store hands these samples over.
    free->samples = std::move(*samples);
    free->inUse = true;
    ++free->rewinds;  // a new occupant starts at its first sample
    return free;
}

void ClipSlotDevice::Stop(SoundBuffer* buffer)
{
    const int slot = SlotOf(buffer);
    if (slot < 0 || slot != uiPlaying_)
        return;
    uiPlaying_ = -1;
    Publish(false);
    stopPending_ = true;
}

void ClipSlotDevice::Rewind(SoundBuffer* buffer)
{
    const int slot = SlotOf(buffer);
    if (slot < 0)
        return;
    ++buffer->rewinds;
    if (slot == uiPlaying_)
        Publish(false);
}

void ClipSlotDevice::RequestPlay(SoundBuffer* buffer)
{
    const int slot = SlotOf(buffer);
    stopPending_ = false;  // a play came in this event: the switch stays seamless
    if (slot >= 0 && slot != uiPlaying_) {
        uiPlaying_ = slot;
        Publish(false);
    }
}

void ClipSlotDevice::EndOfEvent()
{
    if (stopPending_ && uiPlaying_ < 0)
        Publish(true);
    stopPending_ = false;
}

void ClipSlotDevice::Release(SoundBuffer* buffer)
{
    const int slot = SlotOf(buffer);
    if (slot < 0)
        return;
    if (slot == uiPlaying_)
        uiPlaying_ = -1;
    // The audio thread may still be reading it: as the sounding buffer, or
    // in the grace of a stop. Once it has applied this it reads it no more.
    Publish(true);
    buffer->dropped = true;
    buffer->droppedAt = published_ & kField24;
    WaitUntilApplied();
    Reclaim();
}

bool ClipSlotDevice::WaitUntilApplied()
{
    // Once a wait has run out, the next ones do not wait: a stuck output
    // must not cost the caller kAudioWaitMs per clip.
    const std::int64_t deadline = unresponsive_ ? 0 : NowNs() + std::int64_t{kAudioWaitMs} * 1000000;
    unresponsive_ = !WaitForApplied(published_ & kField24, deadline);
    return !unresponsive_;
}

void ClipSlotDevice::Reclaim()
{
    const std::uint32_t applied = applied_.load(std::memory_order_acquire);
    for (int slot = 0; slot < kSlotCount; ++slot) {
        SoundBuffer& b = slots_[slot];
        // Sequences grow (modulo 2^24) between ForgetRequests, which frees all.
        const bool passed = ((applied - b.droppedAt) & kField24) < (kField24 + 1) / 2;
        if (b.dropped && ((applied & kGone) != 0 || passed))
            Free(b);
    }
}

void ClipSlotDevice::Publish(bool now)
{
    const std::uint32_t rewinds = uiPlaying_ >= 0 ? slots_[uiPlaying_].rewinds : 0;
    ++published_;
    request_.store(RequestWord({published_, uiPlaying_, rewinds, now}), std::memory_order_release);
    Wake();
}

void ClipSlotDevice::Wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

bool ClipSlotDevice::WaitForApplied(std::uint32_t sequence, std::int64_t deadlineNs) const
{
    for (;;) {
        const std::uint32_t applied = applied_.load(std::memory_order_acquire);
        if ((applied & kGone) != 0 || (sequence != kGone && applied == (sequence & kField24)))
            return true;
        const std::int64_t left = deadlineNs - NowNs();
        if (left <= 0)
            return false;
        const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        ::syscall(SYS_futex, FutexWord(applied_), FUTEX_WAIT_PRIVATE, applied, &timeout, nullptr, 0);
    }
}

void ClipSlotDevice::DrainWake()
{
    std::uint64_t ignored;
    [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &ignored, sizeof ignored);
}

int ClipSlotDevice::Timeout(int timeoutMs) const
{
    const std::int64_t now = NowNs();
    for (const std::int64_t due : {stopDueNs_, idleDueNs_}) {
        if (due < 0)
            continue;
        const auto left = static_cast<int>(std::max<std::int64_t>(0, (due - now + 999999) / 1000000));
        timeoutMs = timeoutMs < 0 ? left : std::min(timeoutMs, left);
    }
    return timeoutMs;
}

void ClipSlotDevice::Service()
{
    Request r = ReadWord(request_.load(std::memory_order_acquire));
    const bool silenced = Silenced();
    if (silenced) {
        // Asked by SilenceNow: nothing sounds any more, whatever is asked,
        // and the output idles at once.
        r.slot = -1;
        Silence();
        GoIdleNow();
    }
    if (r.sequence != appliedSeq_) {
        if (r.slot >= 0) {
            SoundBuffer& wanted = slots_[r.slot];
            const bool rewound = r.rewinds != wanted.rewindsSeen;
            stopDueNs_ = -1;  // a play calls off a pending stop
            if (r.slot != playing_ || rewound) {
                if (playing_ >= 0)
                    slots_[playing_].stoppedAt = PlayedPosition();
                wanted.rewindsSeen = r.rewinds;
                position_ = rewound ? 0 : wanted.stoppedAt;
                playing_ = r.slot;
                SoundUntil(-1);
            }
        } else if (playing_ >= 0) {
            if (r.now)
                StopNow();
            else if (stopDueNs_ < 0)
                stopDueNs_ = NowNs() + std::int64_t{kStopGraceMs} * 1000000;
        }
        // From here on this thread reads no buffer that the request dropped.
        appliedSeq_ = r.sequence;
        StoreApplied(applied_, r.sequence);
    }
    const std::int64_t now = NowNs();
    if (stopDueNs_ >= 0 && now >= stopDueNs_)
        StopNow();
    if (idleDueNs_ >= 0 && now >= idleDueNs_)
        GoIdleNow();
}

void ClipSlotDevice::StopNow()
{
    stopDueNs_ = -1;
    if (playing_ < 0)
        return;
    Silence();
    KeepWarm();
}

void ClipSlotDevice::KeepWarm()
{
    // Silence at once, with the output kept running until kWarmMs from now.
    SoundUntil(NowNs() + std::int64_t{kWarmMs} * 1000000);
}

void ClipSlotDevice::SoundUntil(std::int64_t idleDueNs)
{
    const bool fromIdle = OutputIdle();
    SetRunning(true);
    idleDueNs_ = idleDueNs;
    Sound(fromIdle);
}

void ClipSlotDevice::GoIdleNow()
{
    idleDueNs_ = -1;
    if (OutputIdle())
        return;
    SetRunning(false);
    GoIdle();
}

void ClipSlotDevice::SetRunning(bool running)
{
    outputIdle_.store(!running, std::memory_order_release);
}

std::size_t ClipSlotDevice::PlayedPosition()
{
    const std::size_t frames = SoundingFrames();
    return (position_ + frames - QueuedFrames() % frames) % frames;
}

void ClipSlotDevice::Silence()
{
    stopDueNs_ = -1;
    if (playing_ < 0)
        return;
    slots_[playing_].stoppedAt = PlayedPosition();
    playing_ = -1;
}

void ClipSlotDevice::CopyOut(std::int16_t* out, std::size_t frames) const
{
    if (playing_ < 0) {
        std::fill(out, out + frames, std::int16_t{0});
        return;
    }
    const std::vector<std::int16_t>& clip = slots_[playing_].samples;
    for (std::size_t at = position_; frames > 0;) {
        const std::size_t run = std::min(frames, clip.size() - at);
        std::memcpy(out, clip.data() + at, run * sizeof(std::int16_t));
        out += run;
        frames -= run;
        at = (at + run) % clip.size();
    }
}

void ClipSlotDevice::Advance(std::size_t frames)
{
    if (playing_ >= 0)
        position_ = (position_ + frames) % slots_[playing_].samples.size();
}
