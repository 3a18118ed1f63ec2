// The Linux program's sound device, handed to LevelPlayer by main.
#include "pulse_device.h"

SoundDevice& PlatformSoundDevice()
{
    static PulseSoundDevice device;
    return device;
}
