#pragma once
// What every Linux device shares: the fixed table of clip slots, the
// hand-over from the UI thread to the device's audio thread, and the device
// lifecycle: open, reopen after a loss, close, play, the output-up state,
// and the audio thread's loop (wait, timeout, wake-up, service) with the
// stop grace, the copy of the sounding clip and its played position. A
// device derives from it and gives only its output (a stream, a PCM): how
// it is opened and closed, how much it has queued, how it waits with a
// timeout, how it is written, started and idled.
//
// Threads: every SoundDevice call comes from the UI thread. The audio thread
// never waits on the UI thread; the UI thread hands it the state it wants
// (which buffer, rewound how often) in one atomic word, request_ (see
// RequestWord in the source for its fields), and wakes it through an
// eventfd. The word is whole, so the audio thread may skip to the newest one.
// The audio thread stores in applied_ the last sequence it has acted on, or
// kGone once it reads no buffer any more; Release waits for that, so a
// buffer's samples are freed only while the audio thread does not read
// them. Nothing on the audio thread's side allocates or locks: the samples
// are decoded at CreateBuffer, into a slot of the table made at Open.
//
// Every wait of the UI thread on the audio thread is bounded by
// kAudioWaitMs: an output whose write blocks (a plugin writing into a
// stalled pipe) cannot hang Release or Close. A buffer the audio thread has
// not let go of by then is kept, unused, until it has; a thread that does
// not end by then is left to the process's end, with everything it may
// still touch (the device object must then outlive it).
//
// Warm, then idle: after a stop, and after the start, the output is kept
// running with silence for kWarmMs, so that a choice within that while is
// a plain switch (a listener comparing a level with silence); then it goes
// idle (GoIdle: a corked stream, a stopped PCM) so that the server or card
// can sleep, and the next play starts it from idle (Sound).
//
// A lost output (a server gone, a card unplugged) is reported by the device
// with OutputLost; the next play opens it anew (Reopen) and plays from the
// clip's first sample, the clips kept.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "sound_device.h"

// One per clip, in the fixed slot table made at Open.
struct SoundBuffer {
    std::vector<std::int16_t> samples;  // written by the UI thread while no request names it
    bool inUse = false;  // UI thread: holds a clip (also while dropped)
    bool dropped = false;  // UI thread: released, but the audio thread may still read it
    std::uint32_t droppedAt = 0;  // UI thread: the sequence after which it is no longer read
    std::uint32_t rewinds = 0;  // UI thread: counts Rewind and every new occupant
    std::uint32_t rewindsSeen = 0;  // audio thread: the count it last started from
    std::size_t stoppedAt = 0;  // audio thread: position kept by a Stop
};

class ClipSlotDevice : public SoundDevice {
public:
    ClipSlotDevice();
    ~ClipSlotDevice() override;
    ClipSlotDevice(const ClipSlotDevice&) = delete;
    ClipSlotDevice& operator=(const ClipSlotDevice&) = delete;

    // UI thread. The slot table, the output (OpenOutput, idle) and the
    // audio thread; false when any of them cannot be had (Close gives back
    // what was had).
    bool Open() final;
    // UI thread. Null before Open succeeded, when every slot is taken or
    // when DecodeClip refuses the clip.
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format, std::span<const std::uint8_t> data) final;
    // UI thread. Silent at the end of the UI event (EndOfEvent), or
    // kStopGraceMs later for a caller that never ends one, unless a play
    // follows: a level choice is a stop-all and then a play.
    void Stop(SoundBuffer* buffer) final;
    void Rewind(SoundBuffer* buffer) final;
    // UI thread. A lost output is opened anew first (blocking the caller
    // for as long as OpenOutput takes); false while that fails. True when
    // the request is handed to an output that is up.
    bool PlayLooping(SoundBuffer* buffer) override;
    // UI thread. Waits (at most kAudioWaitMs) until the audio thread no
    // longer reads the buffer.
    void Release(SoundBuffer* buffer) final;
    // UI thread: a stop that no play followed in this event is heard now.
    void EndOfEvent() final;
    // UI thread. Stops the audio thread (at most kAudioWaitMs), then gives
    // back the output and the clips; an audio thread stuck in its output
    // keeps both (Abandoned) until the process ends.
    void Close() final;

    // Any thread, async-signal-safe (lock-free atomics and write() only):
    // every open device falls silent and idle at once, without the UI
    // thread, and plays nothing more until it is closed and opened again;
    // for a signal handler while the process ends. The audio thread acts on
    // it as soon as it is woken (a thread stuck in a write, once that
    // returns); plays are refused from then on.
    static void SilenceNow();

    // Any thread: whether the audio thread has left the output idle (a
    // corked stream, a stopped PCM); the audio thread's own record, and for
    // tests of the warm while on outputs that cannot be asked themselves.
    bool OutputIdle() const { return outputIdle_.load(std::memory_order_acquire); }

    static constexpr int kStopGraceMs = 20;
    // How long the output stays running with silence after the last sound
    // (and after the start) before it idles: long enough for a listener
    // comparing a level with silence, who chooses again within a second or
    // two. Measured on PipeWire's default graph (48 kHz, a null sink, the
    // monitor stamped by the graph's clock): a choice 0.4-0.8 s after a
    // stop is then heard as soon as a switch (35 and 10 ms median at
    // quantum 1024 and 256); a stop while warm, whose silence the device
    // writes over what the server holds (a PulseAudio stream flushed
    // first), is heard after 33 and 8 ms, as soon as after a cork. The
    // sink is idle 3 s and suspended 8 s after the last sound (the server
    // suspends 5 s after the last stream corks).
    static constexpr int kWarmMs = 3000;
    static constexpr int kSlotCount = 16;  // buffers alive at once
    static constexpr int kAudioWaitMs = 250;  // the longest the UI thread waits for the audio thread

protected:
    // What a device gives: its output. Each is called while the device's
    // own lock-free rules hold: the UI-thread ones only while no audio
    // thread runs, the audio-thread ones only from the loop.

    // UI thread: the output made and set up, idle (a corked stream, a
    // prepared PCM); false when it cannot be had. CloseOutput gives back
    // whatever it holds, also after a failed OpenOutput, and is harmless
    // when it holds nothing.
    virtual bool OpenOutput() = 0;
    virtual void CloseOutput() = 0;
    // Audio thread: the frames written that the listener has not heard yet.
    virtual std::size_t QueuedFrames() = 0;
    // Audio thread: blocks until the output wants data, the wake-up
    // (WakeFd) is readable, or `timeoutMs` has passed (-1: no timeout); it
    // may return sooner for its own reasons, never later.
    enum class Waited { kEnd, kOutput, kWakeUp };
    virtual Waited WaitForOutput(int timeoutMs) = 0;
    // Audio thread, after every wait: what sounds into the room the output
    // has (CopyOut, Advance); silence when nothing sounds.
    virtual void WriteOutput() = 0;
    // Audio thread, from Service: playing_ and position_ now say what
    // sounds from where (another buffer, one rewound, or silence when
    // nothing sounds: a stop, heard at once, or the start's warm while);
    // `fromIdle` when the output is idle and must be started.
    virtual void Sound(bool fromIdle) = 0;
    // Audio thread, from Service: nothing sounds, and the warm while is
    // over (or a silence was asked for); the output goes idle at once.
    virtual void GoIdle() = 0;

    // Any thread (the audio thread, a stream callback, a connect thread
    // during OpenOutput): the output is gone; the next play opens it anew.
    void OutputLost() { outputUp_.store(false, std::memory_order_release); }
    bool OutputUp() const { return outputUp_.load(std::memory_order_acquire); }

    // UI thread, while no audio thread runs: the empty table and the
    // wake-up; false without them. Kept when already made (a device that
    // makes them early, before Open). Nothing requested, nothing applied,
    // nothing sounding, every clip from its first sample, the clips kept.
    bool MakeSlots();
    void ForgetRequests();
    // UI thread: the output closed and opened anew, the audio thread
    // restarted, the clips kept; false when that fails (nothing is left
    // half-open then) or when the audio thread is stuck in the old output.
    bool Reopen();

    // UI thread. The audio thread ("lautomat-audio"); StopAudioThread
    // waits at most kAudioWaitMs for it to end; false when it did not: it
    // is then left running, stuck in its output, and whatever it may touch
    // is kept (Abandoned() is true until it has ended).
    bool StartAudioThread();
    bool StopAudioThread();
    bool Abandoned() const;

    // UI thread: whether `buffer` is a live buffer of this open device.
    bool Holds(const SoundBuffer* buffer) const;
    // UI thread: asks for `buffer` to sound, if it does not already; a
    // buffer Holds accepts.
    void RequestPlay(SoundBuffer* buffer);
    // UI thread: waits until the audio thread has acted on every request
    // (at most kAudioWaitMs, and not at all once a wait has run out);
    // false when it has not.
    bool WaitUntilApplied();

    // Audio thread: true once StopAudioThread asks it to end; checked after
    // every call that may block, before any state is touched again.
    bool Quitting() const { return quit_.load(std::memory_order_acquire); }
    // Audio thread: the wake-up, for the device's poll.
    int WakeFd() const { return wakeFd_; }
    // Any thread: the monotonic clock in nanoseconds, for grace and wait deadlines.
    static std::int64_t NowNs();

    // Audio thread: forgets what sounds, keeping its played position for a
    // later play without a rewind, without touching the output (lost).
    void Silence();
    // Audio thread: `frames` frames of what sounds from position_, looped
    // over the clip's end, or zeros; CopyOut leaves position_ as it is,
    // Advance moves it on by what the output took.
    void CopyOut(std::int16_t* out, std::size_t frames) const;
    void Advance(std::size_t frames);
    bool Sounding() const { return playing_ >= 0; }
    std::size_t SoundingFrames() const { return slots_[playing_].samples.size(); }

    // Audio thread only (and the UI thread while no audio thread runs).
    int playing_ = -1;  // slot that sounds, or -1
    std::size_t position_ = 0;  // next frame of playing_ to write

private:
    int SlotOf(const SoundBuffer* buffer) const;
    void FreeSlots();
    void Publish(bool now);
    void Wake();
    // UI thread: waits until the audio thread has applied `sequence` or
    // ended, at most until `deadlineNs`; false on the deadline.
    bool WaitForApplied(std::uint32_t sequence, std::int64_t deadlineNs) const;
    void Reclaim();
    // UI thread, while no audio thread runs: the output opened and marked up.
    bool OpenOutputUp();
    void CloseOutputDown();

    // Audio thread. The loop: wait (with Timeout), drain the wake-up when
    // it woke, Service, write; until Quitting or a wait that ends it.
    void AudioThreadMain();
    // `timeoutMs` (-1 for none) shortened to the end of a pending stop grace
    // or of the warm while.
    int Timeout(int timeoutMs) const;
    // Before Service, so that a later wake-up stays pending.
    void DrainWake();
    // Acts on the newest request and on a stop whose grace is over,
    // calling Sound and GoIdle; afterwards the thread reads no buffer that
    // a request dropped.
    void Service();
    void StopNow();
    // Silence at once, the output running until kWarmMs from now.
    void KeepWarm();
    // Sound (what playing_ says), the output started when idle; it idles at
    // `idleDueNs` (-1: not while a clip sounds).
    void SoundUntil(std::int64_t idleDueNs);
    // The output idle now, if it runs.
    void GoIdleNow();
    void SetRunning(bool running);
    // Where the listener is in what sounds (playing_ >= 0): position_ less
    // what the output has queued.
    std::size_t PlayedPosition();

    // Any thread: a SilenceNow came since Open.
    bool Silenced() const;

    bool open_ = false;  // UI thread: Open succeeded, until Close
    std::uint32_t silenceSeen_ = 0;  // set at Open, before the audio thread starts
    std::unique_ptr<SoundBuffer[]> slots_;  // fixed at Open; SoundBuffer* point here
    std::thread audioThread_;
    int wakeFd_ = -1;
    bool abandoned_ = false;  // UI thread: an audio thread that would not end runs on
    // Set when OpenOutput succeeds, cleared by Close or OutputLost.
    std::atomic<bool> outputUp_{false};
    // Written by the audio thread (and the UI thread while none runs).
    std::atomic<bool> outputIdle_{true};

    // UI thread only.
    int uiPlaying_ = -1;  // slot the UI last asked to play, or -1
    std::uint32_t published_ = 0;
    bool stopPending_ = false;  // a stop published in this event, not yet made immediate
    bool unresponsive_ = false;  // the last wait ran out; do not wait again until it answers

    // Shared. request_: the wanted state, see RequestWord. applied_: the
    // last sequence the audio thread has acted on, or kGone; 32 bits, as the
    // UI thread waits on it with a timed futex.
    std::atomic<std::uint64_t> request_{0};
    std::atomic<std::uint32_t> applied_{kGone};
    static constexpr std::uint32_t kGone = std::uint32_t{1} << 31;
    std::atomic<bool> quit_{false};

    // Audio thread only.
    std::uint32_t appliedSeq_ = 0;
    std::int64_t stopDueNs_ = -1;  // monotonic time a pending stop is heard, or -1
    std::int64_t idleDueNs_ = -1;  // monotonic time the warm output idles, or -1
};
