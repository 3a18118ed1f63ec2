#pragma once
// The Linux program's sound device: the PulseAudio-protocol server when one
// answers (PulseAudio, or PipeWire through pipewire-pulse), else ALSA's
// default device for machines without a sound server. The choice is made
// once, at Open; every later call goes to the chosen device. Open fails only
// when neither gives an output, and then the user is told.
//
// Threads and ownership as for the two devices: every call from the UI
// thread; each SoundBuffer belongs to the device that made it.

#include "alsa_device.h"
#include "pulse_device.h"
#include "sound_device.h"

class LinuxSoundDevice final : public SoundDevice {
public:
    // Tries the server first, then ALSA. A device that fails to open is
    // closed again at once, so it holds nothing while the other one runs.
    bool Open() override;
    // UI thread, before Open: begins the server's connection on a thread,
    // so that it overlaps the toolkit's start-up (PlatformSoundDevice,
    // which main calls before the toolkit is prepared). Open still decides.
    void BeginOpen() { pulse_.BeginOpen(); }
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format,
                              std::span<const std::uint8_t> data) override;
    void Stop(SoundBuffer* buffer) override;
    void Rewind(SoundBuffer* buffer) override;
    bool PlayLooping(SoundBuffer* buffer) override;
    void Release(SoundBuffer* buffer) override;
    void EndOfEvent() override;
    void Close() override;

    // The device chosen at Open, or null before it and after Close.
    const SoundDevice* Chosen() const { return chosen_; }

private:
    PulseSoundDevice pulse_;
    AlsaSoundDevice alsa_;
    SoundDevice* chosen_ = nullptr;
};

// Any thread, async-signal-safe: the open sound device falls silent and
// idle at once, without the UI thread (its audio thread is told directly),
// and plays nothing more; for a signal handler that ends the process.
void SilenceSoundNow();
