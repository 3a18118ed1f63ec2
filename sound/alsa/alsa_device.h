#pragma once
// The Linux sound device for machines without a sound server: ALSA's
// "default" PCM, opened for signed 16-bit mono at the clips' own rate (what
// the PCM's plug layer converts, if the card needs it, is all that is
// converted), kept running from Open to Close and filled by an audio thread
// of our own with the chosen clip, or silence.
//
// What counts as an output: the "default" definition is followed through
// its plugins' slaves before anything is opened. A `null` PCM at the end is
// silence and does not count, whatever plugins lie before it. A `pulse` PCM does
// not count either: it is the PulseAudio-protocol server that the PulseAudio
// device has just failed to reach, and its plugin would block the start for
// good on a server that accepts but never answers (measured: aplay on a
// stopped server waits without end), or start a server behind the user's
// back. Debian's pulseaudio package makes `default` such a PCM only while a
// server runs; with no server, `default` is the first card's, and without a
// card there is nothing to open. Any other PCM (a card, dmix, PipeWire's or
// JACK's plugin) counts if it opens and takes the format. (The tests play
// into a stand-in card of their own, loaded as a plugin.)
//
// Threads: as in ClipSlotDevice, which hands the UI thread's requests over
// and runs the audio thread. The audio thread owns the PCM after Open.
// Nothing on the fill path allocates or locks: the clip's samples are
// written from a scratch block made at Open.
//
// Only one buffer sounds at a time. A change is written after what the PCM
// has queued, so it is heard up to one buffer (kBufferMs) later, exactly
// from the new clip's first sample after the last one written of the old:
// nothing queued is taken back, as rewinding plugins and cards is not
// exact everywhere. A Stop is held back until the end of the UI event, in
// case a play follows (a level choice is a stop-all and then a play), so a
// switch never has a sliver of silence in it; when none follows, or on
// Release, the queue is dropped and the PCM falls silent at once.
//
// Idle when silent: the PCM is opened prepared and not started. A stop
// drops the queue and runs on with silence for ClipSlotDevice's warm while
// (a choice then follows the queued silence, as a switch does); after it
// the PCM is stopped, so that a card, or the server behind a plugin, can
// sleep, and a play fills it from the clip's first sample and starts it.
// An idle PCM is not polled.
//
// Outputs that do not behave like a card: a plugin whose poll always says
// there is room (PipeWire's) is waited for by the clock whenever the room
// is not there, so the thread does not spin; a write refused with -EAGAIN
// is tried again by the clock too. A PCM that fails for good (a card
// unplugged, a server gone) or has taken nothing for kLostAfterMs is given
// up, and the next play opens it anew, as the PulseAudio device
// reconnects. A write that blocks (a plugin into a stalled pipe) holds the
// audio thread; the UI thread's waits on it are bounded (ClipSlotDevice).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "clip_slot_device.h"

struct _snd_pcm;
struct pollfd;

class AlsaSoundDevice final : public ClipSlotDevice {
public:
    AlsaSoundDevice();
    ~AlsaSoundDevice() override;  // closes
    AlsaSoundDevice(const AlsaSoundDevice&) = delete;
    AlsaSoundDevice& operator=(const AlsaSoundDevice&) = delete;

    // Open opens "default" (ALSA_CONFIG_PATH and ~/.asoundrc apply as for
    // any ALSA program) when it leads to an output and sets it up; Close
    // ends within about kAudioWaitMs also when the audio thread is stuck in
    // a write, leaving the PCM to the process's end.
    //
    // The position a Stop keeps for a later play without Rewind is the
    // PCM's play point; LevelPlayer always rewinds. A lost PCM is opened
    // anew first; and a loss that shows only once the play has woken an
    // idle PCM, once more. False while that fails.
    bool PlayLooping(SoundBuffer* buffer) override;

    static constexpr int kPeriodMs = 20;
    static constexpr int kBufferMs = 80;  // asked for; the PCM may round it
    static constexpr int kLostAfterMs = 1000;

private:
    // The output, for ClipSlotDevice. UI thread, while no audio thread
    // runs: the PCM opened, set up and prepared, idle; false when that fails.
    bool OpenOutput() override;
    void CloseOutput() override;
    bool OpenPcm();

    // Audio thread.
    std::size_t QueuedFrames() override;
    // Polls the PCM only while it runs and its poll can be trusted, else
    // waits by the clock (WriteOutput decides which).
    Waited WaitForOutput(int timeoutMs) override;
    // Fills the PCM and finds it lost when it takes nothing for kLostAfterMs.
    void WriteOutput() override;
    void Sound(bool fromIdle) override;
    void GoIdle() override;
    // Writes what sounds into all the room there is; the frames the PCM took.
    std::size_t Fill();
    void Recover(long error);
    void Lost();

    struct PcmCloser {
        void operator()(_snd_pcm* pcm) const;
    };

    std::unique_ptr<_snd_pcm, PcmCloser> pcm_;
    std::unique_ptr<std::int16_t[]> scratch_;  // one period of frames
    std::unique_ptr<struct pollfd[]> fds_;  // the PCM's descriptors, then the wake-up
    unsigned pcmFdCount_ = 0;
    std::size_t periodFrames_ = 0;
    std::size_t bufferFrames_ = 0;

    // Audio thread only.
    bool running_ = false;  // filled and started, not idle
    bool roomClaimed_ = false;  // the last poll said the PCM has room
    bool recovering_ = false;  // recovered from a failure, and taken nothing since
    std::int64_t lastTakenNs_ = 0;  // when the PCM last took frames
    bool pollPcm_ = false;  // the next wait polls the PCM's descriptors
    int waitMs_ = -1;  // the next wait's own timeout (-1: none)
};
