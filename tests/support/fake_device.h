#pragma once
// A sound device that plays nothing and writes every call LevelPlayer makes
// of it into a call log, for the tests of pure logic (the player, the shell,
// the toolkits' dispatch); the real devices are tested against a server.
// The log can be shared with a fake toolkit, so that the order of calls
// across both shows. Entries:
//   "open", "create <format bytes> <data bytes>", "stop <n>", "rewind <n>",
//   "play <n>", "release <n>", "end of event", "close"
// where n numbers the buffers from 1 in the order they were made. Defines
// SoundBuffer: link no real device into the same test program.

#include <algorithm>
#include <string>
#include <vector>

#include "sound_device.h"

struct SoundBuffer {
    int id;
    bool playing = false;
};

namespace testsupport {

using CallLog = std::vector<std::string>;

class FakeSoundDevice final : public SoundDevice {
    CallLog own_;

public:
    // Logs into `shared` when given (it must outlive the device), else into a log of its own.
    explicit FakeSoundDevice(CallLog* shared = nullptr) : log(shared != nullptr ? *shared : own_) {}
    ~FakeSoundDevice() override
    {
        for (SoundBuffer* b : buffers)
            delete b;
    }
    FakeSoundDevice(const FakeSoundDevice&) = delete;
    FakeSoundDevice& operator=(const FakeSoundDevice&) = delete;

    bool Open() override
    {
        log.push_back("open");
        return openSucceeds;
    }
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format,
                              std::span<const std::uint8_t> data) override
    {
        log.push_back("create " + std::to_string(format.size()) + " " + std::to_string(data.size()));
        if (refuseBuffers)
            return nullptr;
        buffers.push_back(new SoundBuffer{++made_});
        return buffers.back();
    }
    void Stop(SoundBuffer* b) override
    {
        b->playing = false;
        log.push_back("stop " + std::to_string(b->id));
    }
    void Rewind(SoundBuffer* b) override { log.push_back("rewind " + std::to_string(b->id)); }
    bool PlayLooping(SoundBuffer* b) override
    {
        log.push_back("play " + std::to_string(b->id));
        if (refusePlay)
            return false;
        for (const SoundBuffer* other : buffers)
            if (other != b && other->playing)
                overlaps = true;  // two clips would sound together
        b->playing = true;
        return true;
    }
    void Release(SoundBuffer* b) override
    {
        log.push_back("release " + std::to_string(b->id));
        std::erase(buffers, b);
        delete b;
    }
    void EndOfEvent() override { log.push_back("end of event"); }
    void Close() override { log.push_back("close"); }

    // The buffers playing now, by number.
    std::vector<int> Playing() const
    {
        std::vector<int> result;
        for (const SoundBuffer* b : buffers)
            if (b->playing)
                result.push_back(b->id);
        return result;
    }

    bool openSucceeds = true;
    bool refuseBuffers = false;
    bool refusePlay = false;
    bool overlaps = false;  // a buffer was played while another still played
    std::vector<SoundBuffer*> buffers;  // the live ones, in the order made
    CallLog& log;

private:
    int made_ = 0;
};

}  // namespace testsupport
