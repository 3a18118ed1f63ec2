#include "alsa_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace testsupport {

std::filesystem::path WriteAlsaConfig(const std::filesystem::path& dir, const std::string& text)
{
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is returned.
    std::ofstream(dir / "asound.conf") << text;
    return dir / "asound.conf";
}

std::string AlsaCardConfig(const std::filesystem::path& frames, CardMode mode,
                           const std::filesystem::path& stall, const std::filesystem::path& lose,
                           const std::filesystem::path& freeze, const std::filesystem::path& clock,
                           const std::string& over)
{
    // Indexed by CardMode, so the order must follow that enum; the card's own enum is ordered
    // differently, and only the words pass between them.
    const char* modes[] = {"clock", "ready", "readable", "eagain", "half"};
    std::string card =
        "type lautomat_card file \"" + frames.string() + "\" mode \"" + modes[static_cast<int>(mode)] + "\"";
    if (!stall.empty())
        card += " stall \"" + stall.string() + "\"";
    if (!lose.empty())
        card += " lose \"" + lose.string() + "\"";
    if (!freeze.empty())
        card += " freeze \"" + freeze.string() + "\"";
    if (!clock.empty())
        card += " clock \"" + clock.string() + "\"";
    // The whole configuration: ALSA_CONFIG_PATH replaces the system's, so
    // neither a card nor a sound server's plugin comes into it.
    return "pcm_type.lautomat_card { lib \"" LAUTOMAT_ALSA_CARD "\" }\n" +
           (over.empty() ? "pcm.!default { " + card + " }\n" : "pcm.card { " + card + " }\n" + over);
}

std::filesystem::path PipeWireAlsaPlugin()
{
    return LAUTOMAT_PIPEWIRE_ALSA;
}

std::string PipeWireAlsaConfig()
{
    return "pcm_type.pipewire { lib \"" + PipeWireAlsaPlugin().string() +
           "\" }\n"
           "pcm.!default { type pipewire playback_node \"-1\" }\n";
}

AlsaFileOutput::AlsaFileOutput(CardMode mode, const std::string& over)
{
    if (dir_.Path().empty())
        return;
    const std::filesystem::path frames = dir_.Path() / "frames";
    WriteAlsaConfig(dir_.Path(), AlsaCardConfig(frames, mode, dir_.Path() / "stall", dir_.Path() / "lost",
                                                dir_.Path() / "frozen", dir_.Path() / "clock", over));
    // O_CREAT lets the reader open the file before any PCM exists; the card later appends to the
    // same one.
    fd_ = ::open(frames.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return;
    thread_ = std::thread(&AlsaFileOutput::Run, this);
}

AlsaFileOutput::~AlsaFileOutput()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    // Not joinable when the constructor returned early. The join comes before the close because
    // Run reads from fd_.
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

void AlsaFileOutput::Run()
{
    std::uint8_t bytes[8192];
    std::size_t carry = 0;  // a byte of a frame not yet whole
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (quit_)
                return;
        }
        const ssize_t got = ::read(fd_, bytes + carry, sizeof bytes - carry);
        // End of file only means that the card has played nothing new yet, so the thread sleeps
        // and tries again.
        if (got <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const std::size_t total = carry + static_cast<std::size_t>(got);
        {
            std::lock_guard lock(mutex_);
            // Low byte first: 0x34, 0x12 becomes 0x1234. With 5 bytes, two samples are stored and
            // the fifth moves to the front for the next read.
            for (std::size_t i = 0; i + 1 < total; i += 2)
                samples_.push_back(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8));
        }
        grown_.notify_all();
        carry = total % 2;
        if (carry != 0)
            bytes[0] = bytes[total - 1];
    }
}

void AlsaFileOutput::Stall(bool stalled)
{
    // The card checks only that the path exists, so an empty file is enough.
    if (stalled)
        std::ofstream(dir_.Path() / "stall").flush();
    else
        std::filesystem::remove(dir_.Path() / "stall");
}

void AlsaFileOutput::Lose()
{
    std::ofstream(dir_.Path() / "lost").flush();
}

void AlsaFileOutput::Freeze()
{
    std::ofstream(dir_.Path() / "frozen").flush();
}

long AlsaFileOutput::FrameAt(std::chrono::steady_clock::time_point when) const
{
    // steady_clock is CLOCK_MONOTONIC, the card's clock.
    const auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
    std::ifstream anchors(dir_.Path() / "clock");
    std::uint64_t at = 0, frame = 0;
    long found = -1;
    // The last anchor not after `when` wins, counted on at the frame rate: anchor "1000000000 500"
    // and a moment one second later give 500 + 11025 = 11525.
    while (anchors >> at >> frame && at <= ns)
        found = static_cast<long>(frame + (ns - at) * kRate / 1000000000u);
    return found;
}

std::size_t AlsaFileOutput::Frames() const
{
    std::lock_guard lock(mutex_);
    return samples_.size();
}

bool AlsaFileOutput::WaitForFrames(std::size_t frames, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, timeout, [&] { return samples_.size() >= frames; });
}

std::vector<std::int16_t> AlsaFileOutput::Samples() const
{
    std::lock_guard lock(mutex_);
    return samples_;
}

}  // namespace testsupport
