// libFuzzer entry: any bytes through LevelPlayer::RegisterClip's RIFF walk.
// The device accepts every buffer, so the walk and the clip table see every
// image the walk lets through; ASan catches any read past the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "level_player.h"
#include "riff.h"

struct SoundBuffer {
    std::vector<std::uint8_t> samples;
};

namespace {

class CopyingDevice : public SoundDevice {
public:
    bool Open() override { return true; }
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format,
                              std::span<const std::uint8_t> data) override
    {
        if (format.size() < 16)
            __builtin_trap();  // the walk promised a whole format block
        // Touch every byte the walk handed out.
        return new SoundBuffer{{data.begin(), data.end()}};
    }
    void Stop(SoundBuffer*) override {}
    void Rewind(SoundBuffer*) override {}
    bool PlayLooping(SoundBuffer*) override { return true; }
    void Release(SoundBuffer* b) override { delete b; }
    void Close() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size copy, so a read one past the end is caught.
    std::vector<std::uint8_t> image(data, data + size);
    const std::span<const std::uint8_t> bytes(image.data(), image.size());

    if (const auto view = WalkRiff(bytes)) {
        const auto* begin = bytes.data();
        const auto* end = begin + bytes.size();
        if (view->format.data() < begin || view->format.data() + view->format.size() > end ||
            view->data.data() < begin || view->data.data() + view->data.size() > end)
            __builtin_trap();
    }

    CopyingDevice device;
    LevelPlayer player(device);
    player.Start();
    player.RegisterClip(1, bytes);
    player.RegisterClip(1, bytes);  // re-registration path
    player.StopAll();
    player.PlayLooped(1);
    player.End();
    return 0;
}
