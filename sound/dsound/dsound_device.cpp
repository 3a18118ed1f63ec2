#include "dsound_device.h"

#include <algorithm>
#include <cstring>
#include <memory>

// One clip buffer. The format and samples stay with it so that a lost
// device's buffers can be made again: the interface promises callers that
// their spans are not referenced after CreateBuffer, so these are copies
// (five clips, some 330 KB in all).
struct SoundBuffer {
    IDirectSoundBuffer* buffer = nullptr;  // null while the device is lost
    std::vector<std::uint8_t> format;  // the WAVEFORMATEX block as the device was given it
    std::vector<std::uint8_t> samples;
};

namespace {

// A static clip buffer holding `samples`, in the format `wave`; null when the
// device refuses it.
IDirectSoundBuffer* MakeClipBuffer(IDirectSound* device, WAVEFORMATEX* wave,
                                   std::span<const std::uint8_t> samples)
{
    DSBUFFERDESC desc = {};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DirectSoundDevice::kClipBufferFlags;
    desc.dwBufferBytes = static_cast<DWORD>(samples.size());
    desc.lpwfxFormat = wave;
    IDirectSoundBuffer* buffer = nullptr;
    if (device->CreateSoundBuffer(&desc, &buffer, nullptr) != DS_OK || buffer == nullptr)
        return nullptr;

    void* first = nullptr;
    void* second = nullptr;
    DWORD firstBytes = 0;
    DWORD secondBytes = 0;
    if (buffer->Lock(0, desc.dwBufferBytes, &first, &firstBytes, &second, &secondBytes, 0) != DS_OK) {
        buffer->Release();
        return nullptr;
    }
    // From offset 0 the first region covers the whole buffer; the second is
    // filled only if a device splits it anyway.
    const std::size_t head = std::min<std::size_t>(firstBytes, samples.size());
    std::memcpy(first, samples.data(), head);
    if (second != nullptr)
        std::memcpy(second, samples.data() + head, std::min<std::size_t>(secondBytes, samples.size() - head));
    buffer->Unlock(first, firstBytes, second, secondBytes);
    return buffer;
}

}  // namespace

bool DirectSoundDevice::Open()
{
    HINSTANCE instance = ::GetModuleHandleA(nullptr);
    if (focusWindow_ == nullptr) {
        WNDCLASSEXA wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &::DefWindowProcA;
        wc.hInstance = instance;
        wc.lpszClassName = kFocusClassName;
        // A class left from an earlier device of this process serves as well.
        if (::RegisterClassExA(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return false;
        // Never shown: it only holds the cooperative level.
        focusWindow_ = ::CreateWindowExA(0, kFocusClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                         instance, nullptr);
        if (focusWindow_ == nullptr)
            return false;
    }

    library_ = ::LoadLibraryA("DSOUND.DLL");
    if (library_ == nullptr)
        return false;
    create_ = reinterpret_cast<CreateFunction>(
        reinterpret_cast<void*>(::GetProcAddress(library_, "DirectSoundCreate")));
    if (create_ == nullptr)
        return false;
    return OpenDevice();
}

HRESULT DirectSoundDevice::CreateDevice(IDirectSound** device)
{
    return create_ != nullptr ? create_(nullptr, device, nullptr) : DSERR_NODRIVER;
}

HRESULT DirectSoundDevice::PlayBuffer(IDirectSoundBuffer* buffer)
{
    return buffer->Play(0, 0, DSBPLAY_LOOPING);
}

bool DirectSoundDevice::OpenDevice()
{
    if (CreateDevice(&device_) != DS_OK) {
        device_ = nullptr;
        return false;
    }
    if (device_->SetCooperativeLevel(focusWindow_, DSSCL_PRIORITY) != DS_OK)
        return false;

    // The last test that the device can be used; its format stays the
    // device's own and it is never played explicitly.
    DSBUFFERDESC desc = {};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
    if (device_->CreateSoundBuffer(&desc, &primary_, nullptr) != DS_OK) {
        primary_ = nullptr;
        return false;
    }
    return true;
}

void DirectSoundDevice::ReleaseDevice()
{
    if (primary_ != nullptr)
        primary_->Release();
    primary_ = nullptr;
    if (device_ != nullptr)
        device_->Release();
    device_ = nullptr;
}

bool DirectSoundDevice::DeviceAnswers() const
{
    // Wine's secondary buffers take every call of a dead device with DS_OK;
    // only the primary buffer's cursor tells that the output is gone.
    DWORD play = 0;
    DWORD write = 0;
    return primary_ != nullptr && primary_->GetCurrentPosition(&play, &write) == DS_OK;
}

bool DirectSoundDevice::Reopen()
{
    // All of the old device goes before the new one is made: the system
    // may hand out the same output object again while any of it lives.
    for (SoundBuffer* b : buffers_) {
        if (b->buffer != nullptr)
            b->buffer->Release();
        b->buffer = nullptr;
    }
    ReleaseDevice();
    if (!OpenDevice()) {
        ReleaseDevice();
        lost_ = true;
        return false;
    }
    lost_ = false;
    // A clip the new device refuses stays silent; the others play.
    for (SoundBuffer* b : buffers_)
        b->buffer = MakeClipBuffer(device_, reinterpret_cast<WAVEFORMATEX*>(b->format.data()), b->samples);
    return true;
}

SoundBuffer* DirectSoundDevice::CreateBuffer(std::span<const std::uint8_t> format,
                                             std::span<const std::uint8_t> data)
{
    if (device_ == nullptr || format.size() < 16 || data.size() > DSBSIZE_MAX)
        return nullptr;
    // The device reads a WAVEFORMATEX and, past it, cbSize more bytes: hand
    // it a zeroed copy in which cbSize never reaches beyond the block.
    auto made = std::make_unique<SoundBuffer>();
    made->format.assign(std::max(format.size(), sizeof(WAVEFORMATEX)), 0);
    std::memcpy(made->format.data(), format.data(), format.size());
    auto* wave = reinterpret_cast<WAVEFORMATEX*>(made->format.data());
    const std::size_t extra = format.size() > 18 ? format.size() - 18 : 0;
    if (wave->cbSize > extra)
        wave->cbSize = static_cast<WORD>(extra);

    made->buffer = MakeClipBuffer(device_, wave, data);
    if (made->buffer == nullptr)
        return nullptr;
    made->samples.assign(data.begin(), data.end());
    buffers_.push_back(made.get());
    return made.release();
}

void DirectSoundDevice::Stop(SoundBuffer* buffer)
{
    if (buffer->buffer != nullptr)
        buffer->buffer->Stop();
}

void DirectSoundDevice::Rewind(SoundBuffer* buffer)
{
    if (buffer->buffer != nullptr)
        buffer->buffer->SetCurrentPosition(0);
}

bool DirectSoundDevice::PlayLooping(SoundBuffer* buffer)
{
    // A choice is the one moment a lost output is looked for: no timer, no
    // polling. Reopened at most once per play.
    bool reopened = false;
    if (lost_ || !DeviceAnswers()) {
        if (!Reopen())
            return false;
        reopened = true;
    }
    if (buffer->buffer != nullptr && PlayBuffer(buffer->buffer) == DS_OK)
        return true;
    if (reopened) {
        lost_ = true;  // the next choice tries again
        return false;
    }
    // A lost buffer (DSERR_BUFFERLOST) or device: the same choice plays on
    // the device opened anew, from the first sample of the remade buffer.
    if (!Reopen() || buffer->buffer == nullptr)
        return false;
    if (PlayBuffer(buffer->buffer) == DS_OK)
        return true;
    lost_ = true;
    return false;
}

void DirectSoundDevice::Release(SoundBuffer* buffer)
{
    std::erase(buffers_, buffer);
    if (buffer->buffer != nullptr)
        buffer->buffer->Release();
    delete buffer;
}

void DirectSoundDevice::Close()
{
    // The device and its primary buffer go before their library does: left
    // alive, Wine's mixer and sound-server threads sometimes crash the
    // process on its way out, and the exit code is lost.
    ReleaseDevice();
    lost_ = false;
    create_ = nullptr;
    if (library_ != nullptr)
        ::FreeLibrary(library_);
    library_ = nullptr;
}

IDirectSoundBuffer* DirectSoundDevice::BufferOf(SoundBuffer* buffer)
{
    return buffer ? buffer->buffer : nullptr;
}

SoundDevice& PlatformSoundDevice()
{
    static DirectSoundDevice device;
    return device;
}
