/*
 * Forwards each call to the one backend that `chosen_` points to, which Open sets and Close
 * clears. While it is null, plays and buffer requests fail and the other calls do nothing.
 */
#include "linux_sound_device.h"

bool LinuxSoundDevice::Open()
{
    if (chosen_ != nullptr)
        return true;
    // Order is preference: `alsa_` is tried only after `pulse_` has failed, which can take up to
    // kOpenTimeoutMs.
    for (SoundDevice* candidate : {static_cast<SoundDevice*>(&pulse_), static_cast<SoundDevice*>(&alsa_)}) {
        if (candidate->Open()) {
            chosen_ = candidate;
            return true;
        }
        candidate->Close();
    }
    return false;
}

SoundBuffer* LinuxSoundDevice::CreateBuffer(std::span<const std::uint8_t> format,
                                            std::span<const std::uint8_t> data)
{
    return chosen_ != nullptr ? chosen_->CreateBuffer(format, data) : nullptr;
}

void LinuxSoundDevice::Stop(SoundBuffer* buffer)
{
    if (chosen_ != nullptr)
        chosen_->Stop(buffer);
}

void LinuxSoundDevice::Rewind(SoundBuffer* buffer)
{
    if (chosen_ != nullptr)
        chosen_->Rewind(buffer);
}

bool LinuxSoundDevice::PlayLooping(SoundBuffer* buffer)
{
    return chosen_ != nullptr && chosen_->PlayLooping(buffer);
}

void LinuxSoundDevice::Release(SoundBuffer* buffer)
{
    if (chosen_ != nullptr)
        chosen_->Release(buffer);
}

void LinuxSoundDevice::EndOfEvent()
{
    if (chosen_ != nullptr)
        chosen_->EndOfEvent();
}

void LinuxSoundDevice::Close()
{
    if (chosen_ != nullptr)
        chosen_->Close();
    // A later Open then chooses afresh, server first.
    chosen_ = nullptr;
}

SoundDevice& PlatformSoundDevice()
{
    // The server's connection (on PipeWire about 10 ms until the stream is
    // ready) and the toolkit's start-up, at once.
    static LinuxSoundDevice device;
    // A static initializer runs once, so repeated calls never begin a second connection.
    static const bool begun = (device.BeginOpen(), true);
    static_cast<void>(begun);
    return device;
}

void SilenceSoundNow()
{
    // Static, so a signal handler never triggers construction of the device above.
    ClipSlotDevice::SilenceNow();
}
