// The DirectSound device under Wine, driven through LevelPlayer with the
// built-in clips: the hidden focus window, the buffers' caps, format and
// contents, their status and position through play and stop, and a lost
// device opened anew by the next choice.
// Needs a sound server (the driver starts a PulseAudio null sink).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "clip_set.h"
#include "dsound_device.h"
#include "level_player.h"
#include "riff.h"

namespace {

// A device of this layer, noting which buffer it made for which
// registration so the test can ask DirectSound about it.
template <class Device>
class NotingDevice final : public SoundDevice {
public:
    bool Open() override { return device.Open(); }
    SoundBuffer* CreateBuffer(std::span<const std::uint8_t> format,
                              std::span<const std::uint8_t> data) override
    {
        SoundBuffer* b = device.CreateBuffer(format, data);
        made.push_back(b);
        return b;
    }
    void Stop(SoundBuffer* b) override { device.Stop(b); }
    void Rewind(SoundBuffer* b) override { device.Rewind(b); }
    bool PlayLooping(SoundBuffer* b) override { return device.PlayLooping(b); }
    void Release(SoundBuffer* b) override
    {
        released.push_back(b);
        device.Release(b);
    }
    void Close() override { device.Close(); }

    Device device;
    std::vector<SoundBuffer*> made;
    std::vector<SoundBuffer*> released;
};

DWORD Status(SoundBuffer* b)
{
    DWORD status = 0xFFFFFFFF;
    DirectSoundDevice::BufferOf(b)->GetStatus(&status);
    return status;
}

DWORD PlayPosition(SoundBuffer* b)
{
    DWORD play = 0xFFFFFFFF;
    DWORD write = 0;
    DirectSoundDevice::BufferOf(b)->GetCurrentPosition(&play, &write);
    return play;
}

double Milliseconds()
{
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return double(now.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

class DeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(player.Start()) << "no sound device: is the sound server running?";
        for (const LevelClip& clip : ClipSet())
            ASSERT_TRUE(player.RegisterClip(clip.number, clip.bytes));
        ASSERT_EQ(device.made.size(), 5u);
    }
    static SoundBuffer* Clip(int number) { return device.made[static_cast<std::size_t>(number) - 1]; }

    static NotingDevice<DirectSoundDevice> device;
    static LevelPlayer player;
};
NotingDevice<DirectSoundDevice> DeviceTest::device;
LevelPlayer DeviceTest::player{DeviceTest::device};

TEST_F(DeviceTest, StartBindsThePriorityLevelToAHiddenOnePixelPopup)
{
    HWND window = device.device.FocusWindow();
    ASSERT_NE(window, nullptr);
    IDirectSound* sound = device.device.Device();
    ASSERT_NE(sound, nullptr);
    RECT r;
    ::GetWindowRect(window, &r);
    const struct {
        const char* what;
        bool holds;
    } rows[] = {
        {"the window is a popup and nothing else",
         (static_cast<DWORD>(::GetWindowLongA(window, GWL_STYLE)) & ~WS_CLIPSIBLINGS) == WS_POPUP},
        {"it has no extended style", ::GetWindowLongA(window, GWL_EXSTYLE) == 0},
        {"it is never shown", !::IsWindowVisible(window)},
        {"it has no parent", ::GetParent(window) == nullptr},
        {"it lies at 0, 0 and is 1 by 1", r.left == 0 && r.top == 0 && r.right == 1 && r.bottom == 1},
        // Below DSSCL_PRIORITY the device keeps its default mix (8-bit 22 kHz
        // on older systems, audible as hiss on the quiet clips); Compact is
        // refused there.
        {"the cooperative level is DSSCL_PRIORITY", sound->Compact() == DS_OK},
    };
    for (const auto& row : rows)
        EXPECT_TRUE(row.holds) << row.what;
}

TEST_F(DeviceTest, EachClipIsAStaticBufferHoldingItsSamplesInItsFormat)
{
    for (const LevelClip& clip : ClipSet()) {
        SCOPED_TRACE("clip " + std::to_string(clip.number));
        IDirectSoundBuffer* b = DirectSoundDevice::BufferOf(Clip(clip.number));
        DSBCAPS caps = {};
        caps.dwSize = sizeof caps;
        ASSERT_EQ(b->GetCaps(&caps), DS_OK);
        EXPECT_EQ(caps.dwFlags & 0x180E2u, 0x180E2u);
        EXPECT_EQ(caps.dwBufferBytes, 66150u);

        WAVEFORMATEX format = {};
        ASSERT_EQ(b->GetFormat(&format, sizeof format, nullptr), DS_OK);
        EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(format.nChannels, 1);
        EXPECT_EQ(format.nSamplesPerSec, 11025u);
        EXPECT_EQ(format.wBitsPerSample, 16);
        DWORD frequency = 0;
        ASSERT_EQ(b->GetFrequency(&frequency), DS_OK);
        EXPECT_EQ(frequency, 11025u);
        LONG volume = 1, pan = 1;
        ASSERT_EQ(b->GetVolume(&volume), DS_OK);
        ASSERT_EQ(b->GetPan(&pan), DS_OK);
        EXPECT_EQ(volume, 0) << "no attenuation";
        EXPECT_EQ(pan, 0) << "centre";

        // Read back byte for byte.
        const std::optional<ClipView> view = WalkRiff(clip.bytes);
        ASSERT_TRUE(view);
        void* first = nullptr;
        void* second = nullptr;
        DWORD firstBytes = 0, secondBytes = 0;
        ASSERT_EQ(b->Lock(0, 66150, &first, &firstBytes, &second, &secondBytes, 0), DS_OK);
        EXPECT_EQ(firstBytes, 66150u);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(std::memcmp(first, view->data.data(), view->data.size()), 0);
        b->Unlock(first, firstBytes, second, secondBytes);
    }
}

TEST_F(DeviceTest, PlayLoopsOneClipAndStopAllSilencesAndRewindsAll)
{
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(Status(Clip(n)), 0u) << "silent after registration";

    player.StopAll();
    ASSERT_TRUE(player.PlayLooped(3));
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(Status(Clip(n)), n == 3 ? DWORD{DSBSTATUS_PLAYING | DSBSTATUS_LOOPING} : 0u)
            << "clip " << n;
    ::Sleep(400);
    EXPECT_GT(PlayPosition(Clip(3)), 0u) << "the device plays it on its own";

    // Choosing another level: only that one plays.
    player.StopAll();
    ASSERT_TRUE(player.PlayLooped(5));
    EXPECT_EQ(Status(Clip(3)), 0u);
    EXPECT_EQ(PlayPosition(Clip(3)), 0u);
    EXPECT_EQ(Status(Clip(5)), DWORD{DSBSTATUS_PLAYING | DSBSTATUS_LOOPING});

    // The same level again restarts it from its first sample.
    ::Sleep(300);
    const DWORD before = PlayPosition(Clip(5));
    player.StopAll();
    EXPECT_EQ(PlayPosition(Clip(5)), 0u);
    ASSERT_TRUE(player.PlayLooped(5));
    EXPECT_LT(PlayPosition(Clip(5)), before);

    player.StopAll();
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(Status(Clip(n)), 0u) << "clip " << n;
        EXPECT_EQ(PlayPosition(Clip(n)), 0u) << "clip " << n;
    }
    EXPECT_FALSE(player.PlayLooped(6)) << "no such clip";
}

TEST_F(DeviceTest, TheDeviceRefusesWhatItCannotPlay)
{
    const std::vector<std::uint8_t> samples(64, 0);
    // WAVE_FORMAT_PCM with 7 channels of 13 bits.
    const std::uint8_t odd[16] = {1, 0, 7, 0, 0x11, 0x2B, 0, 0, 0, 0, 0, 0, 14, 0, 13, 0};
    EXPECT_EQ(device.device.CreateBuffer(odd, samples), nullptr);
    // A format block too short to be one.
    const std::uint8_t shortBlock[8] = {1, 0, 1, 0, 0x11, 0x2B, 0, 0};
    EXPECT_EQ(device.device.CreateBuffer(shortBlock, samples), nullptr);
}

// The real DirectSound object, watched: for each secondary buffer asked of
// it, the extension size (cbSize) of the format it was handed. DirectSound
// reads that many bytes past the WAVEFORMATEX.
class FormatWatch final : public IDirectSound {
public:
    FormatWatch(IDirectSound* real, std::vector<WORD>& extensions) : real_(real), extensions_(extensions) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override
    {
        return real_->QueryInterface(id, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        ++references_;
        return real_->AddRef();
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = real_->Release();
        if (--references_ == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC desc, LPLPDIRECTSOUNDBUFFER buffer,
                                                IUnknown* outer) override
    {
        if (desc != nullptr && desc->lpwfxFormat != nullptr)
            extensions_.push_back(desc->lpwfxFormat->cbSize);
        return real_->CreateSoundBuffer(desc, buffer, outer);
    }
    HRESULT STDMETHODCALLTYPE GetCaps(LPDSCAPS caps) override { return real_->GetCaps(caps); }
    HRESULT STDMETHODCALLTYPE DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER original,
                                                   LPLPDIRECTSOUNDBUFFER duplicate) override
    {
        return real_->DuplicateSoundBuffer(original, duplicate);
    }
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) override
    {
        return real_->SetCooperativeLevel(window, level);
    }
    HRESULT STDMETHODCALLTYPE Compact() override { return real_->Compact(); }
    HRESULT STDMETHODCALLTYPE GetSpeakerConfig(LPDWORD config) override
    {
        return real_->GetSpeakerConfig(config);
    }
    HRESULT STDMETHODCALLTYPE SetSpeakerConfig(DWORD config) override
    {
        return real_->SetSpeakerConfig(config);
    }
    HRESULT STDMETHODCALLTYPE Initialize(LPCGUID device) override { return real_->Initialize(device); }

private:
    IDirectSound* real_;
    std::vector<WORD>& extensions_;
    ULONG references_ = 1;
};

class WatchedDevice final : public DirectSoundDevice {
public:
    std::vector<WORD> extensions;  // cbSize of every secondary buffer's format, in order

protected:
    HRESULT CreateDevice(IDirectSound** device) override
    {
        IDirectSound* real = nullptr;
        const HRESULT made = DirectSoundDevice::CreateDevice(&real);
        *device = made == DS_OK ? new FormatWatch(real, extensions) : nullptr;
        return made;
    }
};

TEST(FormatBlock, TheDeviceIsNeverToldToReadPastTheBlockItIsGiven)
{
    WatchedDevice device;
    ASSERT_TRUE(device.Open());
    const std::vector<std::uint8_t> samples(64, 0);
    // PCM, mono, 11025 Hz, 16 bits; then what follows the 16 bytes.
    const std::vector<std::uint8_t> pcm = {1, 0, 1, 0, 0x11, 0x2B, 0, 0, 0x22, 0x56, 0, 0, 2, 0, 16, 0};
    auto with = [&](std::initializer_list<std::uint8_t> tail) {
        std::vector<std::uint8_t> block = pcm;
        block.insert(block.end(), tail);
        return block;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> block;
        WORD handed;  // the extension size the device may read
    } rows[] = {
        {"a PCMWAVEFORMAT, without the extension size", pcm, 0},
        {"no extension", with({0, 0}), 0},
        {"an extension size of 65535 in an 18-byte block", with({0xFF, 0xFF}), 0},
        {"an extension size of 65535 with 2 bytes after it", with({0xFF, 0xFF, 7, 7}), 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        device.extensions.clear();
        SoundBuffer* b = device.CreateBuffer(row.block, samples);
        EXPECT_NE(b, nullptr);
        EXPECT_EQ(device.extensions, std::vector<WORD>{row.handed});
        if (b != nullptr)
            device.Release(b);
    }
    device.Close();
}

// Last: End gives back every clip, a playing one too. (Whether DSOUND.DLL
// leaves the process is the system's: Wine keeps it while its device lives.)
TEST_F(DeviceTest, EndReleasesEveryClip)
{
    player.StopAll();
    ASSERT_TRUE(player.PlayLooped(1));
    const std::size_t before = device.released.size();
    player.End();
    EXPECT_EQ(device.released.size() - before, 5u);
    EXPECT_FALSE(player.PlayLooped(1));
    player.End();  // a second end is harmless
    EXPECT_EQ(device.released.size() - before, 5u);
}

// The real device, except that a test can make the next plays fail as they
// do on a lost buffer (DSERR_BUFFERLOST) and the openings fail as they do
// where there is no output; it counts the openings.
class LosingDevice final : public DirectSoundDevice {
public:
    int failingPlays = 0;  // this many next plays fail
    bool noOutput = false;  // openings fail while set
    int openings = 0;

protected:
    HRESULT CreateDevice(IDirectSound** device) override
    {
        ++openings;
        return noOutput ? DSERR_NODRIVER : DirectSoundDevice::CreateDevice(device);
    }
    HRESULT PlayBuffer(IDirectSoundBuffer* buffer) override
    {
        if (failingPlays > 0) {
            --failingPlays;
            return DSERR_BUFFERLOST;
        }
        return DirectSoundDevice::PlayBuffer(buffer);
    }
};

// A fresh device and player per case, with the five clips registered and
// clip 3 looping for a while, as when the output goes.
class LossTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(player.Start());
        for (const LevelClip& clip : ClipSet())
            ASSERT_TRUE(player.RegisterClip(clip.number, clip.bytes));
        ASSERT_TRUE(Choose(3));
        ::Sleep(300);
        ASSERT_GT(PlayPosition(Buffer(3)), 0u);
    }
    void TearDown() override { player.End(); }

    // One level choice, as the shell makes it.
    bool Choose(int number)
    {
        player.StopAll();
        return player.PlayLooped(number);
    }

    // LevelPlayer keeps one SoundBuffer per clip across a reopening; only
    // the DirectSound buffer behind it is new.
    SoundBuffer* Buffer(int number) { return noting.made.at(static_cast<std::size_t>(number) - 1); }

    // Every clip buffer holds its clip's samples in its format, and only
    // `playing` plays, from (near) its first sample.
    void ExpectRemade(int playing)
    {
        for (const LevelClip& clip : ClipSet()) {
            SCOPED_TRACE("clip " + std::to_string(clip.number));
            IDirectSoundBuffer* b = DirectSoundDevice::BufferOf(Buffer(clip.number));
            ASSERT_NE(b, nullptr);
            DSBCAPS caps = {};
            caps.dwSize = sizeof caps;
            ASSERT_EQ(b->GetCaps(&caps), DS_OK);
            EXPECT_EQ(caps.dwFlags & 0x180E2u, 0x180E2u);
            WAVEFORMATEX format = {};
            ASSERT_EQ(b->GetFormat(&format, sizeof format, nullptr), DS_OK);
            EXPECT_EQ(format.nSamplesPerSec, 11025u);
            const std::optional<ClipView> view = WalkRiff(clip.bytes);
            void* first = nullptr;
            void* second = nullptr;
            DWORD firstBytes = 0, secondBytes = 0;
            ASSERT_EQ(b->Lock(0, 66150, &first, &firstBytes, &second, &secondBytes, 0), DS_OK);
            EXPECT_EQ(firstBytes, 66150u);
            EXPECT_EQ(std::memcmp(first, view->data.data(), view->data.size()), 0);
            b->Unlock(first, firstBytes, second, secondBytes);
            if (clip.number == playing) {
                EXPECT_EQ(Status(Buffer(clip.number)), DWORD{DSBSTATUS_PLAYING | DSBSTATUS_LOOPING});
                // 0.1 s of the clip: the device has only just begun it.
                EXPECT_LT(PlayPosition(Buffer(clip.number)), 2205u);
            } else {
                EXPECT_EQ(Status(Buffer(clip.number)), 0u);
            }
        }
    }

    NotingDevice<LosingDevice> noting;
    LosingDevice& device = noting.device;
    LevelPlayer player{noting};
};

TEST_F(LossTest, OrdinaryChoicesNeverOpenTheDeviceAgain)
{
    const double started = Milliseconds();
    for (int number : {1, 5, 5, 2, 4})
        ASSERT_TRUE(Choose(number));
    std::printf("an ordinary choice took %.1f us\n", (Milliseconds() - started) * 1000.0 / 5);
    player.StopAll();
    EXPECT_EQ(device.openings, 1);
}

TEST_F(LossTest, TheChoiceThatFindsABufferLostPlaysOnTheDeviceOpenedAnew)
{
    device.failingPlays = 1;
    const double started = Milliseconds();
    EXPECT_TRUE(Choose(2));
    // For the record: what the reopening costs the UI thread.
    std::printf("the choice that opened the device anew took %.1f ms\n", Milliseconds() - started);
    EXPECT_EQ(device.openings, 2);
    ASSERT_NE(device.Device(), nullptr);
    ExpectRemade(2);

    // The same level once more, and another: the new device plays them
    // without opening again.
    EXPECT_TRUE(Choose(2));
    EXPECT_TRUE(Choose(5));
    EXPECT_EQ(device.openings, 2);
    ExpectRemade(5);
}

TEST_F(LossTest, WithoutAnOutputChoicesStaySilentUntilItIsBack)
{
    device.failingPlays = 1;
    device.noOutput = true;
    for (int number : {2, 2, 4}) {
        SCOPED_TRACE("clip " + std::to_string(number));
        EXPECT_FALSE(Choose(number));
        EXPECT_EQ(device.Device(), nullptr);
        for (int n = 1; n <= 5; ++n)
            EXPECT_EQ(DirectSoundDevice::BufferOf(Buffer(n)), nullptr) << "clip " << n;
    }
    player.StopAll();  // "Wiedergabe Aus" with nothing to stop
    EXPECT_EQ(device.openings, 1 + 3) << "one try per choice, none on its own";

    device.noOutput = false;
    EXPECT_TRUE(Choose(4));
    EXPECT_EQ(device.openings, 5);
    ExpectRemade(4);
}

TEST_F(LossTest, APlayThatFailsOnTheNewDeviceTooIsTriedOnceMoreByTheNextChoice)
{
    device.failingPlays = 2;  // the old buffer and the remade one
    EXPECT_FALSE(Choose(1));
    EXPECT_EQ(device.openings, 2);
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(Status(Buffer(n)), 0u) << "clip " << n << " silent";

    EXPECT_TRUE(Choose(1));
    EXPECT_EQ(device.openings, 3);
    ExpectRemade(1);
}

// A clip registered anew after a reopening replaces its remade buffer; End
// gives back every buffer, remade ones too, and closes the device.
TEST_F(LossTest, RemadeBuffersAreReplacedAndReleasedAsAnyOther)
{
    device.failingPlays = 1;
    ASSERT_TRUE(Choose(3));
    const LevelClip& third = ClipSet()[2];
    ASSERT_TRUE(player.RegisterClip(3, third.bytes));
    EXPECT_EQ(Status(noting.made.back()), 0u) << "the new registration is silent";
    player.End();
    EXPECT_EQ(device.Device(), nullptr);
    EXPECT_FALSE(player.PlayLooped(3));
}

}  // namespace
