#pragma once
// The DirectSound 7 sound device: DSOUND.DLL is loaded at run time and
// entered through DirectSoundCreate; each clip becomes one static secondary
// buffer that the device loops on its own. LevelPlayer is the only caller
// of the SoundDevice operations, all on the UI thread; PlatformSoundDevice()
// hands out the process's one instance.
//
// A lost output (a headset unplugged, the sound service restarted) leaves
// every buffer dead. The play that finds it so opens the default device
// anew, remakes every live buffer from the format and samples it keeps, and
// plays from the first sample; nothing is retried at any other moment.

#include <windows.h>
#include <mmsystem.h>  // WAVEFORMATEX, left out by WIN32_LEAN_AND_MEAN

#include <dsound.h>

#include <vector>

#include "sound_device.h"

class DirectSoundDevice : public SoundDevice {
public:
    // The six buffer flags, as one value.
    static constexpr DWORD kClipBufferFlags = DSBCAPS_STATIC | DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN |
                                              DSBCAPS_CTRLVOLUME | DSBCAPS_GLOBALFOCUS |
                                              DSBCAPS_GETCURRENTPOSITION2;
    static_assert(kClipBufferFlags == 0x180E2);
    static constexpr const char* kFocusClassName = "LautomatSoundFocus";

    DirectSoundDevice() = default;
    ~DirectSoundDevice() override = default;
    DirectSoundDevice(const DirectSoundDevice&) = delete;
    DirectSoundDevice& operator=(const DirectSoundDevice&) = delete;

    bool Open() override;
    // Keeps a copy of both spans with the buffer, to remake it after a loss.
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format,
                              std::span<const std::uint8_t> data) override;
    void Stop(SoundBuffer* buffer) override;
    void Rewind(SoundBuffer* buffer) override;
    // Before playing, asks the device whether it still answers; when it does
    // not, or when Play fails, opens it anew and plays the remade buffer.
    bool PlayLooping(SoundBuffer* buffer) override;
    void Release(SoundBuffer* buffer) override;
    void Close() override;

    // For the tests: the hidden window the cooperative level is bound to,
    // the device object (null until opened, and while a lost device could
    // not be opened again), and the DirectSound buffer behind one of this
    // device's buffers (null while it could not be remade).
    HWND FocusWindow() const { return focusWindow_; }
    IDirectSound* Device() const { return device_; }
    static IDirectSoundBuffer* BufferOf(SoundBuffer* buffer);

protected:
    // The two calls through which a lost or missing device shows; the tests
    // override them to lose the device on purpose. Both on the UI thread.
    // DirectSoundCreate for the default device: Open and every reopening.
    virtual HRESULT CreateDevice(IDirectSound** device);
    // The looped Play of one clip buffer.
    virtual HRESULT PlayBuffer(IDirectSoundBuffer* buffer);

private:
    bool OpenDevice();
    void ReleaseDevice();
    bool Reopen();
    bool DeviceAnswers() const;

    using CreateFunction = HRESULT(WINAPI*)(LPCGUID, IDirectSound**, IUnknown*);

    HWND focusWindow_ = nullptr;
    HMODULE library_ = nullptr;
    CreateFunction create_ = nullptr;
    IDirectSound* device_ = nullptr;
    IDirectSoundBuffer* primary_ = nullptr;  // kept until Close
    bool lost_ = false;  // a play found the device lost and reopening failed
    std::vector<SoundBuffer*> buffers_;  // every live buffer, in order of creation
};
