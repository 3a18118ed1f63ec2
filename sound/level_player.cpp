/*
 * Maps clip numbers to device buffers and passes each request on as device calls, keeping no
 * record of which clip is sounding.
 */
#include "level_player.h"

#include "riff.h"

bool LevelPlayer::Start()
{
    return device_.Open();
}

bool LevelPlayer::RegisterClip(int number, std::span<const std::uint8_t> bytes)
{
    if (number < 0)
        return false;
    const std::optional<ClipView> clip = WalkRiff(bytes);
    if (!clip)
        return false;
    SoundBuffer* buffer = device_.CreateBuffer(clip->format, clip->data);
    if (buffer == nullptr)
        return false;
    // The old clip is given up only now that the new buffer is filled.
    auto [it, inserted] = clips_.try_emplace(number, buffer);
    // try_emplace leaves an existing entry untouched, so when 3 is registered again it->second
    // still holds the old buffer to release.
    if (!inserted) {
        device_.Release(it->second);
        it->second = buffer;
    }
    return true;
}

void LevelPlayer::StopAll()
{
    for (auto& [number, buffer] : clips_) {
        device_.Stop(buffer);
        device_.Rewind(buffer);
    }
}

bool LevelPlayer::PlayLooped(int number)
{
    const auto it = clips_.find(number);
    if (it == clips_.end())
        return false;
    // Only this clip is stopped here; silencing another number is left to StopAll or the device.
    device_.Stop(it->second);
    device_.Rewind(it->second);
    return device_.PlayLooping(it->second);
}

void LevelPlayer::EndOfEvent()
{
    device_.EndOfEvent();
}

void LevelPlayer::End()
{
    for (auto& [number, buffer] : clips_)
        device_.Release(buffer);
    // Emptied so that a second End releases no buffer twice.
    clips_.clear();
    device_.Close();
}
