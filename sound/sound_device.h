#pragma once
// The seam between LevelPlayer (shared) and one platform's sound output.
// LevelPlayer is the only caller; every call comes from the program's one UI
// thread. Each platform layer (sound/pulse/, sound/alsa/, sound/dsound/)
// implements this once; PlatformSoundDevice() hands out the platform's
// device (on Linux the one in sound/linux/, which chooses between two).

#include <cstdint>
#include <span>

// Opaque per-clip buffer; each layer defines its own. Created by
// CreateBuffer, owned by LevelPlayer's clip table, given back with Release.
struct SoundBuffer;

class SoundDevice {
public:
    virtual ~SoundDevice() = default;

    // Opens the default output device. Called once by LevelPlayer::Start,
    // before any window of the program exists. False when there is no usable
    // output; never falls back on a silent driver. Whatever a failed open
    // acquired is given back by Close.
    virtual bool Open() = 0;

    // Makes one looping-capable buffer holding a copy of `data`, in the clip
    // format described by `format` (the raw body of the clip's "fmt " chunk,
    // at least 16 bytes, a WAVEFORMATEX without a guaranteed cbSize). The
    // buffer is silent at position 0. Null when the device refuses (a format
    // it cannot play, no memory). Neither span is referenced after return.
    virtual SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format,
                                      std::span<const std::uint8_t> data) = 0;

    // Silences the buffer at once, keeping its position. Harmless on a
    // silent buffer.
    virtual void Stop(SoundBuffer* buffer) = 0;

    // Sets the buffer's position to its first sample.
    virtual void Rewind(SoundBuffer* buffer) = 0;

    // Plays the buffer from its position and repeats it whole, without end
    // and without a gap, until Stop or Release. True when the device
    // accepted the request.
    virtual bool PlayLooping(SoundBuffer* buffer) = 0;

    // The caller's requests of one UI event are all made (LevelPlayer, for
    // the shell, after each event's dispatch). A device that holds back a
    // stop, to see whether a play follows it, lets it be heard now; one
    // that applies every call at once has nothing to do.
    virtual void EndOfEvent() {}

    // Gives the buffer back; a playing one falls silent first. The pointer
    // is invalid afterwards.
    virtual void Release(SoundBuffer* buffer) = 0;

    // Unloads what Open loaded (the sound library); called by
    // LevelPlayer::End after every buffer is released, also after a failed
    // Open. Harmless when nothing was opened.
    virtual void Close() = 0;
};

// The platform layer's one device; lives for the whole process. main calls
// it once, before the window toolkit is prepared; a device may begin its
// opening there, in the background, as long as Open still decides.
SoundDevice& PlatformSoundDevice();
