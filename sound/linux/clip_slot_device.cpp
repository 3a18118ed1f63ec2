#include "clip_slot_device.h"

#include <algorithm>

#include "clip_format.h"

namespace {

// The state the UI thread wants, whole, so that the audio thread may skip
// to the newest word: a sequence number (24 bits), the slot to sound or none
// (8 bits), that slot's rewind count (24 bits: a count it has not started
// from yet means "from the first sample"), and whether a stop is to be heard
// at once rather than after the grace.
constexpr std::uint32_t kField24 = 0xFFFFFF;

std::uint64_t RequestWord(std::uint32_t sequence, int slot, std::uint32_t rewinds, bool immediate)
{
    return std::uint64_t{sequence & kField24} << 40 | std::uint64_t{rewinds & kField24} << 16 |
           static_cast<std::uint64_t>(slot + 1) << 1 | (immediate ? 1 : 0);
}

}  // namespace

void ClipSlotDevice::MakeSlots()
{
    slots_ = std::make_unique<SoundBuffer[]>(kSlotCount);
}

void ClipSlotDevice::FreeSlots()
{
    slots_.reset();
}

void ClipSlotDevice::ForgetRequests()
{
    playing_ = -1;
    position_ = 0;
    appliedSeq_ = 0;
    published_ = 0;
    uiPlaying_ = -1;
    request_.store(0);
    applied_.store(0);
    // A new stream or PCM starts empty: every clip from its first sample.
    for (int slot = 0; slot < kSlotCount; ++slot)
        slots_[slot].stoppedAt = 0;
}

void ClipSlotDevice::NobodyReads()
{
    applied_.store(kGone);
}

int ClipSlotDevice::SlotOf(const SoundBuffer* buffer) const
{
    if (!open_ || buffer == nullptr || buffer < slots_.get() || buffer >= slots_.get() + kSlotCount)
        return -1;
    const int slot = static_cast<int>(buffer - slots_.get());
    return slots_[slot].inUse ? slot : -1;
}

bool ClipSlotDevice::Holds(const SoundBuffer* buffer) const
{
    return SlotOf(buffer) >= 0;
}

SoundBuffer* ClipSlotDevice::CreateBuffer(std::span<const std::uint8_t> format,
                                          std::span<const std::uint8_t> data)
{
    if (!open_)
        return nullptr;
    SoundBuffer* free =
        std::find_if(slots_.get(), slots_.get() + kSlotCount, [](const SoundBuffer& b) { return !b.inUse; });
    if (free == slots_.get() + kSlotCount)
        return nullptr;
    std::optional<std::vector<std::int16_t>> samples = DecodeClip(format, data);
    if (!samples)
        return nullptr;
    // No request names a free slot, so the audio thread does not read it; the
    // next request's release store hands these samples over.
    free->samples = std::move(*samples);
    free->inUse = true;
    ++free->rewinds;  // a new occupant starts at its first sample
    return free;
}

void ClipSlotDevice::Stop(SoundBuffer* buffer)
{
    const int slot = SlotOf(buffer);
    if (slot < 0 || slot != uiPlaying_)
        return;
    uiPlaying_ = -1;
    Publish(false);
}

void ClipSlotDevice::Rewind(SoundBuffer* buffer)
{
    const int slot = SlotOf(buffer);
    if (slot < 0)
        return;
    ++buffer->rewinds;
    if (slot == uiPlaying_)
        Publish(false);
}

void ClipSlotDevice::RequestPlay(SoundBuffer* buffer)
{
    const int slot = SlotOf(buffer);
    if (slot >= 0 && slot != uiPlaying_) {
        uiPlaying_ = slot;
        Publish(false);
    }
}

void ClipSlotDevice::Release(SoundBuffer* buffer)
{
    const int slot = SlotOf(buffer);
    if (slot < 0)
        return;
    if (slot == uiPlaying_)
        uiPlaying_ = -1;
    // The audio thread may still be reading it: as the sounding buffer, or
    // in the grace of a stop. Once it has applied this it reads it no more.
    Publish(true);
    WaitUntilApplied();
    buffer->samples = {};
    buffer->inUse = false;
}

void ClipSlotDevice::Publish(bool immediate)
{
    const std::uint32_t rewinds = uiPlaying_ >= 0 ? slots_[uiPlaying_].rewinds : 0;
    ++published_;
    request_.store(RequestWord(published_, uiPlaying_, rewinds, immediate), std::memory_order_release);
    Wake();
}

void ClipSlotDevice::WaitUntilApplied()
{
    const std::uint64_t target = published_ & kField24;
    for (;;) {
        const std::uint64_t applied = applied_.load(std::memory_order_acquire);
        if (applied == target || (applied & kGone) != 0)
            return;
        applied_.wait(applied, std::memory_order_acquire);
    }
}

void ClipSlotDevice::ApplyRequest()
{
    const std::uint64_t word = request_.load(std::memory_order_acquire);
    const auto sequence = static_cast<std::uint32_t>(word >> 40);
    if (sequence == appliedSeq_)
        return;
    const int slot = static_cast<int>((word >> 1) & 0xFF) - 1;
    const auto rewinds = static_cast<std::uint32_t>((word >> 16) & kField24);
    const bool immediate = (word & 1) != 0;

    if (slot >= 0) {
        SoundBuffer& wanted = slots_[slot];
        const bool rewound = rewinds != wanted.rewindsSeen;
        if (slot != playing_ || rewound) {
            if (playing_ >= 0)
                slots_[playing_].stoppedAt = PlayedPosition();
            wanted.rewindsSeen = rewinds;
            position_ = rewound ? 0 : wanted.stoppedAt;
            playing_ = slot;
            Follow(Change::kStart);
        } else {
            Follow(Change::kKeep);
        }
    } else if (playing_ >= 0) {
        Follow(immediate ? Change::kStopNow : Change::kStopLater);
    }
    // From here on this thread reads no buffer that the request dropped.
    appliedSeq_ = sequence;
    applied_.store(sequence, std::memory_order_release);
    applied_.notify_all();
}

void ClipSlotDevice::Gone()
{
    applied_.store(kGone, std::memory_order_release);
    applied_.notify_all();
}

bool ClipSlotDevice::Silence()
{
    if (playing_ < 0)
        return false;
    slots_[playing_].stoppedAt = PlayedPosition();
    playing_ = -1;
    return true;
}
