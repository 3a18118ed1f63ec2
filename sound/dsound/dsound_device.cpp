#include "dsound_device.h"

#include <algorithm>
#include <cstring>
#include <vector>

struct SoundBuffer {
    IDirectSoundBuffer* buffer;
};

namespace {

using DirectSoundCreateFunction = HRESULT(WINAPI*)(LPCGUID, IDirectSound**, IUnknown*);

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
    const auto create = reinterpret_cast<DirectSoundCreateFunction>(
        reinterpret_cast<void*>(::GetProcAddress(library_, "DirectSoundCreate")));
    if (create == nullptr)
        return false;
    if (create(nullptr, &device_, nullptr) != DS_OK) {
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
    return device_->CreateSoundBuffer(&desc, &primary_, nullptr) == DS_OK;
}

SoundBuffer* DirectSoundDevice::CreateBuffer(std::span<const std::uint8_t> format,
                                             std::span<const std::uint8_t> data)
{
    if (device_ == nullptr || format.size() < 16 || data.size() > DSBSIZE_MAX)
        return nullptr;
    // The device reads a WAVEFORMATEX and, past it, cbSize more bytes: hand
    // it a zeroed copy in which cbSize never reaches beyond the block.
    std::vector<std::uint8_t> block(std::max(format.size(), sizeof(WAVEFORMATEX)), 0);
    std::memcpy(block.data(), format.data(), format.size());
    auto* wave = reinterpret_cast<WAVEFORMATEX*>(block.data());
    const std::size_t extra = format.size() > 18 ? format.size() - 18 : 0;
    if (wave->cbSize > extra)
        wave->cbSize = static_cast<WORD>(extra);

    DSBUFFERDESC desc = {};
    desc.dwSize = sizeof desc;
    desc.dwFlags = kClipBufferFlags;
    desc.dwBufferBytes = static_cast<DWORD>(data.size());
    desc.lpwfxFormat = wave;
    IDirectSoundBuffer* buffer = nullptr;
    if (device_->CreateSoundBuffer(&desc, &buffer, nullptr) != DS_OK || buffer == nullptr)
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
    const std::size_t head = std::min<std::size_t>(firstBytes, data.size());
    std::memcpy(first, data.data(), head);
    if (second != nullptr)
        std::memcpy(second, data.data() + head, std::min<std::size_t>(secondBytes, data.size() - head));
    buffer->Unlock(first, firstBytes, second, secondBytes);
    return new SoundBuffer{buffer};
}

void DirectSoundDevice::Stop(SoundBuffer* buffer)
{
    buffer->buffer->Stop();
}

void DirectSoundDevice::Rewind(SoundBuffer* buffer)
{
    buffer->buffer->SetCurrentPosition(0);
}

bool DirectSoundDevice::PlayLooping(SoundBuffer* buffer)
{
    return buffer->buffer->Play(0, 0, DSBPLAY_LOOPING) == DS_OK;
}

void DirectSoundDevice::Release(SoundBuffer* buffer)
{
    buffer->buffer->Release();
    delete buffer;
}

void DirectSoundDevice::Close()
{
    // The device and its primary buffer go before their library does: left
    // alive, Wine's mixer and sound-server threads sometimes crash the
    // process on its way out, and the exit code is lost.
    if (primary_ != nullptr)
        primary_->Release();
    primary_ = nullptr;
    if (device_ != nullptr)
        device_->Release();
    device_ = nullptr;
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
