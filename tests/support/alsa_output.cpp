#include "alsa_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace testsupport {

std::filesystem::path WriteAlsaConfig(const std::filesystem::path& dir, const std::string& text)
{
    std::ofstream(dir / "asound.conf") << text;
    return dir / "asound.conf";
}

AlsaFileOutput::AlsaFileOutput()
{
    if (dir_.Path().empty())
        return;
    const std::filesystem::path fifo = dir_.Path() / "frames";
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        return;
    // The whole configuration: ALSA_CONFIG_PATH replaces the system's, so
    // neither a card nor a sound server's plugin comes into it.
    std::ofstream(dir_.Path() / "asound.conf") << "pcm.!default {\n"
                                                  "    type file\n"
                                                  "    slave.pcm { type null }\n"
                                                  "    file \""
                                               << fifo.string()
                                               << "\"\n"
                                                  "    format raw\n"
                                                  "}\n";
    // Opened before any writer, which would otherwise wait in its open.
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return;
    // A page, the least a pipe holds: about 0.19 s of frames queued.
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
    thread_ = std::thread(&AlsaFileOutput::Run, this);
}

AlsaFileOutput::~AlsaFileOutput()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

void AlsaFileOutput::Run()
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(5);
    Clock::time_point start{};  // of the pace; set by the first frames
    std::size_t taken = 0;
    std::uint8_t bytes[4096];
    std::size_t carry = 0;  // bytes of a frame split between two reads
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (quit_)
                return;
        }
        // As many frames as a card would have played since the start.
        std::size_t allowed = sizeof bytes / 2;
        if (taken > 0) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            const std::size_t due = static_cast<std::size_t>(elapsed.count()) * kRate / 1000000;
            allowed = due > taken ? std::min(allowed, due - taken) : 0;
        }
        const ssize_t got = allowed > 0 ? ::read(fd_, bytes + carry, allowed * 2 - carry) : 0;
        if (got > 0) {
            if (taken == 0)
                start = Clock::now();
            const std::size_t total = carry + static_cast<std::size_t>(got);
            const std::size_t frames = total / 2;
            {
                std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < frames; ++i)
                    samples_.push_back(static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
            }
            grown_.notify_all();
            taken += frames;
            carry = total % 2;
            if (carry != 0)
                bytes[0] = bytes[total - 1];
            continue;
        }
        std::this_thread::sleep_for(kTick);
    }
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
