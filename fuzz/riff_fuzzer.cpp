// libFuzzer entry: any bytes through LevelPlayer::RegisterClip's RIFF walk
// and on into the Linux device's format check (DecodeClip), the one place
// where the fields of an outside format block are interpreted.
//
// Besides ASan's bounds checks on an exact-size copy, every accepted walk is
// checked against the RIFF rules themselves, and the clip table against its
// promises: a rejected clip keeps the earlier one of its number, an
// accepted one replaces it, and End gives every buffer back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "clip_format.h"
#include "level_player.h"
#include "riff.h"

struct SoundBuffer {
    std::vector<std::int16_t> samples;
    int id;
};

namespace {

std::uint32_t U32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Takes a buffer exactly when the Linux device would, and keeps count of
// the buffers alive and of the one last played.
class DecodingDevice : public SoundDevice {
public:
    bool Open() override { return true; }
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format,
                              std::span<const std::uint8_t> data) override
    {
        Require(format.size() >= 16);  // the walk promised a whole format block
        auto samples = DecodeClip(format, data);
        if (!samples)
            return nullptr;
        const unsigned blockAlign = format[12] | format[13] << 8;
        Require(blockAlign == 1 || blockAlign == 2);
        Require(!samples->empty() && samples->size() * blockAlign == data.size());
        ++alive;
        return new SoundBuffer{std::move(*samples), ++made};
    }
    void Stop(SoundBuffer*) override {}
    void Rewind(SoundBuffer*) override {}
    bool PlayLooping(SoundBuffer* b) override
    {
        played = b->id;
        return true;
    }
    void Release(SoundBuffer* b) override
    {
        --alive;
        delete b;
    }
    void Close() override {}

    int alive = 0;
    int made = 0;
    int played = 0;
};

// A minimal clip the device takes: 16-bit mono PCM at the stream's rate.
std::vector<std::uint8_t> GoodClip()
{
    const std::uint8_t image[] = {'R',  'I',  'F', 'F', 40,   0,    0, 0, 'W', 'A', 'V', 'E',
                                  'f',  'm',  't', ' ', 16,   0,    0, 0, 1,   0,   1,   0,
                                  0x11, 0x2B, 0,   0,   0x22, 0x56, 0, 0, 2,   0,   16,  0,
                                  'd',  'a',  't', 'a', 4,    0,    0, 0, 1,   0,   2,   0};
    return {image, image + sizeof image};
}

// What an accepted walk must have found, checked from the raw bytes.
void CheckView(std::span<const std::uint8_t> bytes, const ClipView& view)
{
    const std::uint8_t* base = bytes.data();
    Require(bytes.size() >= 20 && std::memcmp(base, "RIFF", 4) == 0 &&
            std::memcmp(base + 12, "fmt ", 4) == 0);
    const std::uint64_t riffEnd = std::min<std::uint64_t>(8 + std::uint64_t{U32(base + 4)}, bytes.size());

    // The format block: the body of the first chunk, whole, inside the RIFF chunk.
    Require(view.format.data() == base + 20 && view.format.size() == U32(base + 16));
    Require(view.format.size() >= 16 && 20 + view.format.size() <= riffEnd);

    // The data: the body of a "data" chunk after it, whole, inside the RIFF chunk.
    const std::size_t dataAt = static_cast<std::size_t>(view.data.data() - base);
    Require(view.data.data() >= base && dataAt >= 20 + view.format.size() + 8);
    Require(dataAt + view.data.size() <= riffEnd);
    Require(std::memcmp(base + dataAt - 8, "data", 4) == 0 && U32(base + dataAt - 4) == view.data.size());
    // Chunks start on even offsets.
    Require(dataAt % 2 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size copy, so a read one past the end is caught.
    std::vector<std::uint8_t> image(data, data + size);
    const std::span<const std::uint8_t> bytes(image.data(), image.size());

    const auto view = WalkRiff(bytes);
    if (view)
        CheckView(bytes, *view);

    DecodingDevice device;
    LevelPlayer player(device);
    Require(player.Start());
    const std::vector<std::uint8_t> good = GoodClip();
    Require(player.RegisterClip(1, good));
    const int first = device.made;

    // The input replaces clip 1 only when the walk and the device both take it.
    const bool taken = player.RegisterClip(1, bytes);
    Require(!taken || view.has_value());
    Require(device.alive == 1);
    Require(player.PlayLooped(1));
    Require(taken ? device.played != first : device.played == first);

    Require(!player.RegisterClip(-1, bytes));  // numbers are 0 or more

    // The input under a second number, then again (re-registration).
    const bool second = player.RegisterClip(2, bytes);
    Require(second == taken);
    Require(player.RegisterClip(2, bytes) == taken);
    Require(device.alive == (taken ? 2 : 1));
    player.StopAll();
    Require(player.PlayLooped(2) == taken);
    player.End();
    Require(device.alive == 0);
    return 0;
}
