#pragma once
// The Linux sound device behind LevelPlayer: one PulseAudio playback stream
// (signed 16-bit mono at the clips' own rate), kept running from Open to
// Close and filled by an audio thread of our own that copies the chosen
// clip into it, or silence.
//
// Threads: as in ClipSlotDevice, which hands the UI thread's requests over
// and runs the audio thread. The audio thread owns the PulseAudio main loop
// after Open.
//
// Idle when silent: the stream is made corked, is fed silence uncorked for
// ClipSlotDevice's warm while after the start and after a stop (a choice
// then replaces the silence as a switch does), and is corked when that
// while is over, so that the server can suspend the sink (and the card
// sleep) as for any quiet program; a play from idle writes the clip from
// its first sample and uncorks it. Only one buffer
// sounds at a time: playing another one replaces it at once, sample-exact in
// the stream, as if the first had been stopped.
//
// A change reaches the server at once: the audio thread overwrites what the
// server has queued, from its read position on, with the new content. What
// the sink has already taken (its own latency) still plays; two clips are
// never mixed. A Stop is held back until the end of the UI event, in case
// a play follows (a level choice is a stop-all and then a play), so a
// switch never has a sliver of silence in it; Release silences at once.
//
// A server restart is an ordinary event on Linux. The device keeps every
// clip's samples in its slots, so when the connection or the stream is lost
// the next play request stops the idle audio thread, connects anew (within
// kOpenTimeoutMs) and starts the chosen clip from its first sample; until a
// server answers, plays fail and nothing sounds.
//
// PipeWire serves this stream through pipewire-pulse (measured with 0.3.65)
// with nothing of its own in this device, and the tests run against it too:
// - It grants the 400 ms target as asked and honours
//   PA_SEEK_RELATIVE_ON_READ on its own queue, so a change replaces what is
//   queued there from its read point, sample-exact, as on PulseAudio.
// - It never rewinds its graph: what the graph has already taken (about
//   one quantum, 93 ms at 1024 frames and 11025 Hz, 21 ms at 48 kHz) still
//   plays before a change is heard. That is the part the sink's latency
//   plays on PulseAudio; the clips never mix.
// - From these attributes it asks the graph for a 30 ms cycle
//   (node.latency 332/11025); the graph's own minimum wins where it is
//   larger (1024 frames on a virtual machine).
// At a short cycle (256 frames at 48 kHz, 5.3 ms) on a busy machine it now
// and then loses a whole quantum of this stream: zeros in the sink's mix,
// seen alike by a PulseAudio and a native recorder, while the queue here is
// full, and whatever the request size (185 or 50 ms). The server's cycle
// missed its deadline; no buffer attribute of the stream avoids that.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "clip_slot_device.h"

struct pa_mainloop;
struct pa_context;
struct pa_stream;
struct pollfd;

class PulseSoundDevice final : public ClipSlotDevice {
public:
    PulseSoundDevice();
    ~PulseSoundDevice() override;  // closes
    PulseSoundDevice(const PulseSoundDevice&) = delete;
    PulseSoundDevice& operator=(const PulseSoundDevice&) = delete;

    // Open connects to the default server (PULSE_SERVER or the session's),
    // never spawning one, and waits at most kOpenTimeoutMs for the stream
    // to be made, corked.
    //
    // UI thread, before Open: begins that connection on a thread of its
    // own ("lautomat-connect"), which owns the main loop, context and stream
    // until it has handed its outcome to Open or Close. It overlaps whatever
    // the caller does before Open (the program's toolkit start-up); Open
    // then decides as it would have alone, and the timeout counts from
    // here. Without it, Open connects on the caller's thread.
    void BeginOpen();
    // The position a Stop keeps for a later play without Rewind is the
    // server's read point give or take one request (about 0.2 s);
    // LevelPlayer always rewinds. Release waits a few microseconds, since
    // the audio thread never blocks on the server. Once the server has gone
    // away or dropped the stream, a play reconnects (at most
    // kOpenTimeoutMs, blocking the caller); false, and silence, while no
    // server answers.

    static constexpr int kOpenTimeoutMs = 3000;

private:
    // UI thread, at Open or BeginOpen: the main loop and the empty slot
    // table; false when they cannot be had.
    bool MakeLoop();
    // While no audio thread runs: the context and then the stream, each
    // awaited by WaitForState within one deadline of kOpenTimeoutMs. On the
    // UI thread (Open, a reconnect) or on BeginOpen's thread, which alone
    // touches the device until it has handed over its outcome.
    bool Connect();
    bool ConnectContext();
    bool ConnectStream();
    // Iterates the main loop until `settled` gives true (ready) or false
    // (failed), or until `deadline` (pa_rtclock_now time); true when ready.
    bool WaitForState(std::uint64_t deadline, const std::function<std::optional<bool>()>& settled);

    // The output, for ClipSlotDevice. UI thread, while no audio thread runs.
    bool OpenOutput() override;
    void CloseOutput() override;
    // Audio thread (and the UI thread during Open, before the thread starts).
    std::size_t QueuedFrames() override;
    Waited WaitForOutput(int timeoutMs) override;
    void WriteOutput() override;
    void Sound(bool fromIdle) override;
    void GoIdle() override;
    void Cork(bool corked);
    void Flush();
    void WriteContent(std::size_t bytes, bool replaceQueued);
    static int Poll(struct pollfd* fds, unsigned long count, int timeout, void* self);
    static void OnStreamState(pa_stream* stream, void* self);

    struct MainloopDeleter {
        void operator()(pa_mainloop* loop) const;
    };
    struct ContextDeleter {
        void operator()(pa_context* context) const;
    };
    struct StreamDeleter {
        void operator()(pa_stream* stream) const;
    };

    // UI thread: the outcome of the connection BeginOpen began, until Open
    // takes it.
    std::future<bool> connecting_;

    std::unique_ptr<pa_mainloop, MainloopDeleter> loop_;
    std::unique_ptr<pa_context, ContextDeleter> context_;
    std::unique_ptr<pa_stream, StreamDeleter> stream_;

    // Audio thread only.
    std::size_t targetBytes_ = 0;
    int pollCapMs_ = -1;  // the core's timeout for the wait under way
    bool wokenUp_ = false;  // the wait under way saw the wake-up
    bool inAudioWait_ = false;  // Poll is the audio thread's wait, not the connection's
};
