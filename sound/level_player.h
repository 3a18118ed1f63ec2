#pragma once
// The one stateful component: opens the sound device, owns one buffer per
// registered clip and plays at most one of them, looped.

#include <cstdint>
#include <map>
#include <span>

#include "sound_device.h"

class LevelPlayer {
public:
    explicit LevelPlayer(SoundDevice& device) : device_(device) {}
    LevelPlayer(const LevelPlayer&) = delete;
    LevelPlayer& operator=(const LevelPlayer&) = delete;

    // Opens the default output device; once, before any window exists.
    bool Start();

    // Registers the RIFF/WAVE image under `number` (0 or more). On false
    // nothing is recorded and an earlier clip of the number stays as it was;
    // on true an earlier clip is given up, after the new buffer is filled.
    bool RegisterClip(int number, std::span<const std::uint8_t> bytes);

    // Stops every clip and winds it back to its first sample, in ascending
    // order of number.
    void StopAll();

    // Starts the clip at its first sample, looping. False for an unregistered
    // number or when the device refuses.
    bool PlayLooped(int number);

    // The shell's requests for one UI event are all made: a StopAll that no
    // PlayLooped followed is heard now, not after the device's grace.
    void EndOfEvent();

    // Releases every clip (a playing one falls silent) and closes the device.
    // Harmless after a failed Start and when called twice.
    void End();

private:
    SoundDevice& device_;
    std::map<int, SoundBuffer*> clips_;  // ascending by number
};
