#pragma once
// What the two Linux devices share: the fixed table of clip slots and the
// hand-over from the UI thread to the device's audio thread. Each device
// derives from it and keeps its own output (a stream, a PCM), its own audio
// thread and its own way to wake it.
//
// Threads: every SoundDevice call comes from the UI thread. The audio thread
// never waits on the UI thread; the UI thread hands it the state it wants
// (which buffer, rewound how often) in one atomic word, request_, and wakes
// it (Wake). The word is whole, so the audio thread may skip to the newest
// one. The audio thread stores in applied_ the last sequence it has acted
// on, or kGone once it reads no buffer any more; Release waits for that, so
// a buffer's samples are freed only while the audio thread does not read
// them. Nothing on the audio thread's side allocates or locks: the samples
// are decoded at CreateBuffer, into a slot of the table made at Open.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sound_device.h"

// One per clip, in the fixed slot table made at Open.
struct SoundBuffer {
    std::vector<std::int16_t> samples;  // written by the UI thread while no request names it
    bool inUse = false;  // UI thread
    std::uint32_t rewinds = 0;  // UI thread: counts Rewind and every new occupant
    std::uint32_t rewindsSeen = 0;  // audio thread: the count it last started from
    std::size_t stoppedAt = 0;  // audio thread: position kept by a Stop
};

class ClipSlotDevice : public SoundDevice {
public:
    // UI thread. Null before Open succeeded, when every slot is taken or
    // when DecodeClip refuses the clip.
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format, std::span<const std::uint8_t> data) final;
    // UI thread. Silent kStopGraceMs later unless a play follows.
    void Stop(SoundBuffer* buffer) final;
    void Rewind(SoundBuffer* buffer) final;
    // UI thread. Waits until the audio thread no longer reads the buffer.
    void Release(SoundBuffer* buffer) final;

    static constexpr int kStopGraceMs = 20;
    static constexpr int kSlotCount = 16;  // buffers alive at once

protected:
    // UI thread, while no audio thread runs: the empty table (Open), and
    // the table with every clip freed (Close).
    void MakeSlots();
    void FreeSlots();
    // Nothing requested, nothing applied, nothing sounding, every clip from
    // its first sample; while no audio thread runs.
    void ForgetRequests();
    // UI thread: no audio thread will read the buffers (none could be
    // started), so Release must not wait for one.
    void NobodyReads();

    // UI thread: whether `buffer` is a live buffer of this open device.
    bool Holds(const SoundBuffer* buffer) const;
    // UI thread: asks for `buffer` to sound, if it does not already; a
    // buffer Holds accepts.
    void RequestPlay(SoundBuffer* buffer);
    // UI thread, after each request is stored: gets the audio thread to
    // read it. Never blocks.
    virtual void Wake() = 0;

    // Audio thread: acts on the newest request, if it is one this thread
    // has not acted on yet, and has the device Follow it; afterwards the
    // thread reads no buffer that the request dropped.
    void ApplyRequest();
    // What a request asks of the device. kStart: playing_ and position_
    // now say what sounds from where (another buffer, or one rewound).
    // kKeep: what sounds goes on and a pending stop is called off. kStopNow
    // and kStopLater: a stop of what sounds, at once or after the grace.
    enum class Change { kStart, kKeep, kStopNow, kStopLater };
    // Audio thread, from ApplyRequest only.
    virtual void Follow(Change change) = 0;
    // Audio thread, as it ends: it reads no buffer any more.
    void Gone();
    // Audio thread: silences what sounds, keeping its played position for
    // a later play without a rewind; false when nothing sounded.
    bool Silence();
    // Audio thread: where the listener is in what sounds (playing_ >= 0):
    // position_ less what the device has queued.
    virtual std::size_t PlayedPosition() = 0;
    // Audio thread: the samples of what sounds (playing_ >= 0).
    const std::vector<std::int16_t>& Sounding() const { return slots_[playing_].samples; }

    bool open_ = false;  // UI thread: the device's Open succeeded, until Close

    // Audio thread only (and the UI thread while no audio thread runs).
    int playing_ = -1;  // slot that sounds, or -1
    std::size_t position_ = 0;  // next frame of playing_ to write

private:
    int SlotOf(const SoundBuffer* buffer) const;
    void Publish(bool immediate);
    void WaitUntilApplied();

    std::unique_ptr<SoundBuffer[]> slots_;  // fixed at Open; SoundBuffer* point here

    // UI thread only.
    int uiPlaying_ = -1;  // slot the UI last asked to play, or -1
    std::uint32_t published_ = 0;

    // Shared. request_: the wanted state, see RequestWord in the source.
    // applied_: the last sequence the audio thread has acted on, or kGone.
    std::atomic<std::uint64_t> request_{0};
    std::atomic<std::uint64_t> applied_{0};
    static constexpr std::uint64_t kGone = std::uint64_t{1} << 63;

    // Audio thread only.
    std::uint32_t appliedSeq_ = 0;
};
