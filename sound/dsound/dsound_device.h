#pragma once
// The DirectSound 7 sound device: DSOUND.DLL is loaded at run time and
// entered through DirectSoundCreate; each clip becomes one static secondary
// buffer that the device loops on its own. LevelPlayer is the only caller
// of the SoundDevice operations; PlatformSoundDevice() hands out the
// process's one instance.

#include <windows.h>
#include <mmsystem.h>  // WAVEFORMATEX, left out by WIN32_LEAN_AND_MEAN

#include <dsound.h>

#include "sound_device.h"

class DirectSoundDevice final : public SoundDevice {
public:
    // The six buffer flags, as one value.
    static constexpr DWORD kClipBufferFlags = DSBCAPS_STATIC | DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN |
                                              DSBCAPS_CTRLVOLUME | DSBCAPS_GLOBALFOCUS |
                                              DSBCAPS_GETCURRENTPOSITION2;
    static_assert(kClipBufferFlags == 0x180E2);
    static constexpr const char* kFocusClassName = "LautomatSoundFocus";

    DirectSoundDevice() = default;
    DirectSoundDevice(const DirectSoundDevice&) = delete;
    DirectSoundDevice& operator=(const DirectSoundDevice&) = delete;

    bool Open() override;
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format,
                              std::span<const std::uint8_t> data) override;
    void Stop(SoundBuffer* buffer) override;
    void Rewind(SoundBuffer* buffer) override;
    bool PlayLooping(SoundBuffer* buffer) override;
    void Release(SoundBuffer* buffer) override;
    void Close() override;

    // For the tests: the hidden window the cooperative level is bound to,
    // the device object (null until opened), and the DirectSound buffer
    // behind one of this device's buffers.
    HWND FocusWindow() const { return focusWindow_; }
    IDirectSound* Device() const { return device_; }
    static IDirectSoundBuffer* BufferOf(SoundBuffer* buffer);

private:
    HWND focusWindow_ = nullptr;
    HMODULE library_ = nullptr;
    IDirectSound* device_ = nullptr;
    IDirectSoundBuffer* primary_ = nullptr;  // kept until Close
};
