#pragma once
// A sound device that only records what LevelPlayer asks of it, for the
// dispatch tests (pure logic; the real device is tested against a server).

#include <string>
#include <vector>

#include "sound_device.h"

struct SoundBuffer {
    int clip;  // 1-based, in the order of creation
    bool playing = false;
};

class RecordingDevice final : public SoundDevice {
public:
    bool Open() override
    {
        log.push_back("open");
        return openSucceeds;
    }
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override
    {
        buffers.push_back(new SoundBuffer{static_cast<int>(buffers.size()) + 1});
        return buffers.back();
    }
    void Stop(SoundBuffer* b) override
    {
        b->playing = false;
        log.push_back("stop " + std::to_string(b->clip));
    }
    void Rewind(SoundBuffer* b) override { log.push_back("rewind " + std::to_string(b->clip)); }
    bool PlayLooping(SoundBuffer* b) override
    {
        for (const SoundBuffer* other : buffers)
            if (other != nullptr && other->playing)
                overlaps = true;  // two clips would sound together
        b->playing = true;
        log.push_back("play " + std::to_string(b->clip));
        return true;
    }
    void Release(SoundBuffer* b) override
    {
        log.push_back("release " + std::to_string(b->clip));
        for (SoundBuffer*& slot : buffers)
            if (slot == b)
                slot = nullptr;
        delete b;
    }
    void Close() override { log.push_back("close"); }

    ~RecordingDevice() override
    {
        for (SoundBuffer* b : buffers)
            delete b;
    }

    // The clips playing now, by number.
    std::vector<int> Playing() const
    {
        std::vector<int> result;
        for (const SoundBuffer* b : buffers)
            if (b != nullptr && b->playing)
                result.push_back(b->clip);
        return result;
    }

    bool openSucceeds = true;
    bool overlaps = false;
    std::vector<SoundBuffer*> buffers;
    std::vector<std::string> log;
};
