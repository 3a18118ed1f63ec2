// The soak: the real program loops "x dB" for many minutes against a null
// sink at 11025 Hz, on Xvfb with openbox. Every recorded frame, both
// channels, is compared with clip 1 at its phase, so the stream must stay
// exactly periodic: a dropout, an underrun, a slipped or repeated sample all
// show as frames that differ. The program's memory and processor time are
// sampled on the way.
//
//   soak [minutes]     default 10; exit status 0 when the stream was exact

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "program.h"
#include "recorder.h"
#include "stream_check.h"

using namespace testsupport;

namespace {

// Sets the sink's rate and also turns elapsed seconds into the frame count expected by the clock,
// so both uses must keep the same value.
constexpr unsigned kRate = 11025;

// Resident memory in kB, read from the VmRSS line of the process's status file; atol skips the
// padding after the six-character label and stops at the unit. Returns -1 when no line starts with
// that label.
long ResidentKb(pid_t pid)
{
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// User plus system time the process has used so far, converted from clock ticks to seconds. It is
// a running total, so a caller has to subtract an earlier reading to get the cost of an interval.
double CpuSeconds(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses. Cutting two characters after the last closing one makes the state, field 3, the
    // first word read, which is why the loop counts from 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Compares the recording with the clip looped from a given phase, and
// after a break finds the clip's phase again, so that every break is
// counted once and what follows it is still checked.
class PeriodChecker {
public:
    // Indexes every phase of the clip by the four samples found there, so that a lost phase can be
    // looked up instead of scanned for. The clip is held by reference and must outlive the
    // checker.
    explicit PeriodChecker(const std::vector<std::int16_t>& clip) : clip_(clip)
    {
        for (std::size_t i = 0; i < clip_.size(); ++i)
            index_.emplace(Key(clip_, i), i);
    }

    // Checks frames [checked, frames.size()) of interleaved stereo `all`.
    void Feed(const std::vector<std::int16_t>& all)
    {
        // Each call passes the whole recording from its first frame, not just the new part;
        // checked_ remembers where the last call stopped.
        const std::size_t frames = all.size() / 2;
        while (checked_ < frames) {
            const std::size_t f = checked_;
            if (inStep_) {
                // The clip index follows from the distance to the anchor. With a clip of 33075
                // samples, anchor 1000 and phase 0, frame 34075 gives 33075 % 33075 = 0, the first
                // sample again.
                const std::int16_t want = clip_[(phase_ + f - anchor_) % clip_.size()];
                if (all[2 * f] == want && all[2 * f + 1] == want) {
                    ++good_;
                    ++checked_;
                    continue;
                }
                inStep_ = false;
                ++breaks_;
                if (firstBreak_ < 0)
                    firstBreak_ = static_cast<long>(f);
            }
            // Out of step: look for the clip's phase here.
            if (f + kProbe > frames)
                return;  // wait for more
            std::vector<std::int16_t> left(kProbe);
            for (std::size_t k = 0; k < kProbe; ++k)
                left[k] = all[2 * (f + k)];
            bool matched = false;
            std::size_t phase = 0;
            // Several phases can share the same four samples, so the key only narrows the
            // candidates; the whole probe decides.
            const auto [first, last] = index_.equal_range(Key(left, 0));
            for (auto candidate = first; candidate != last && !matched; ++candidate) {
                phase = candidate->second;
                matched = true;
                for (std::size_t k = 0; k < kProbe && matched; ++k)
                    matched = left[k] == clip_[(phase + k) % clip_.size()];
            }
            if (matched) {
                inStep_ = true;
                anchor_ = f;
                phase_ = phase;
                if (!started_) {
                    started_ = true;
                    start_ = f;
                    // The first match has to be at the clip's first sample. A stream first
                    // recognised further in fails Exact even if it never breaks afterwards.
                    if (phase_ != 0)
                        ++wrongStarts_;
                }
            } else {
                // Frames before the first match, such as the silence before the click, are skipped
                // without being held against the stream.
                lost_ += started_ ? 1 : 0;
                ++checked_;
            }
        }
    }

    void Summary(std::FILE* out) const
    {
        const double periods = static_cast<double>(good_) / static_cast<double>(clip_.size());
        std::fprintf(out,
                     "frames checked in step %zu (%.2f periods of %zu), breaks %zu, frames out of step %zu",
                     good_, periods, clip_.size(), breaks_, lost_);
        if (firstBreak_ >= 0)
            std::fprintf(out, ", first break at frame %ld", firstBreak_);
        std::fprintf(out, "\n");
    }

    bool Started() const { return started_; }
    std::size_t Start() const { return start_; }
    // started_ is required because a recording in which the clip was never found would also show
    // no breaks.
    bool Exact() const { return started_ && breaks_ == 0 && lost_ == 0 && wrongStarts_ == 0; }
    std::size_t Checked() const { return checked_; }
    std::size_t Breaks() const { return breaks_; }

private:
    // Length in frames of the window that must match before a phase is accepted. Feed leaves an
    // out-of-step frame unjudged until this many frames are available from it on.
    static constexpr std::size_t kProbe = 64;

    // Packs four consecutive samples into 64 bits, the first one highest, wrapping at the end as
    // the loop does. The cast to unsigned stops a negative sample from sign-extending over the
    // earlier ones: 1, 2, -1, 0 gives 0x00010002FFFF0000.
    static std::uint64_t Key(const std::vector<std::int16_t>& s, std::size_t at)
    {
        std::uint64_t key = 0;
        for (std::size_t k = 0; k < 4; ++k)
            key = key << 16 | static_cast<std::uint16_t>(s[(at + k) % s.size()]);
        return key;
    }

    const std::vector<std::int16_t>& clip_;
    std::unordered_multimap<std::uint64_t, std::size_t> index_;
    std::size_t checked_ = 0, good_ = 0, breaks_ = 0, lost_ = 0, wrongStarts_ = 0;
    // anchor_ is a frame of the recording and phase_ the clip index heard there; the pair is
    // meaningful only while inStep_ is true.
    std::size_t anchor_ = 0, phase_ = 0, start_ = 0;
    long firstBreak_ = -1;
    bool inStep_ = false, started_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    // atof yields 0 for text that is not a number, so such an argument ends in the usage message
    // too.
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (minutes <= 0) {
        std::fprintf(stderr, "usage: soak [minutes]\n");
        return 2;
    }
    Desktop desktop;
    if (!desktop.Ready()) {
        std::fprintf(stderr, "soak: Xvfb and openbox did not start\n");
        return 1;
    }
    const std::unique_ptr<SoundServer> server = MakeSoundServer({kRate, 2});
    if (server == nullptr || !server->Running()) {
        std::fprintf(stderr, "soak: no sound server: %s\n", server != nullptr ? server->Log().c_str() : "");
        return 1;
    }
    MonitorRecorder recorder(*server);
    const ClipTable clips = BuiltInClips();
    PeriodChecker checker(clips[1]);

    const TempDir folder("lautomat-soak");
    const std::filesystem::path& dir = folder.Path();
    if (dir.empty())
        return 1;
    const std::unique_ptr<Process> started = StartProgram(&desktop, dir, server->ClientEnv());
    Process& program = *started;
    const std::optional<std::string> window = desktop.WaitForWindow(program.Pid(), kMainTitle);
    if (!window || !desktop.Activate(*window)) {
        std::fprintf(stderr, "soak: no main window\n");
        return 1;
    }
    // The click below is computed from this rectangle, so the window must have reached its final
    // place first.
    const std::optional<Rect> placed = WaitUntilCentred(desktop, *window, 400);
    if (!placed) {
        std::fprintf(stderr, "soak: the window was never centred\n");
        return 1;
    }
    const Rect client = *placed;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drawn, as a person would wait
    desktop.Click(client.x + 28, client.y + 70);  // "x dB"
    if (!WaitUntil([&] {
            checker.Feed(recorder.Interleaved());
            return checker.Started();
        })) {
        std::fprintf(stderr, "soak: clip 1 never reached the sink\n");
        return 1;
    }

    // The baselines are taken once the clip is heard, which keeps the program's start-up out of
    // the memory and processor figures.
    const auto begin = std::chrono::steady_clock::now();
    const std::size_t beginFrames = recorder.Frames();
    const long beginKb = ResidentKb(program.Pid());
    const double beginCpu = CpuSeconds(program.Pid());
    const auto end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(minutes * 60));
    std::printf("soak: %.1f min of clip 1 looped, resident %ld kB at the start\n", minutes, beginKb);
    while (std::chrono::steady_clock::now() < end && program.Running() && recorder.Recording()) {
        // Sleeps 30 s between samples, but no longer than the time left: with 10 s to go it sleeps
        // 10 s.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::seconds(30), end - std::chrono::steady_clock::now()));
        checker.Feed(recorder.Interleaved());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::printf("  %6.0f s: breaks %zu, resident %ld kB\n", s, checker.Breaks(),
                    ResidentKb(program.Pid()));
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::size_t frames = recorder.Frames() - beginFrames;
    const long endKb = ResidentKb(program.Pid());
    const double cpu = CpuSeconds(program.Pid()) - beginCpu;
    const bool stillRunning = program.Running();
    // Must come before the window is closed, since frames recorded after the loop ends would count
    // as a break.
    checker.Feed(recorder.Interleaved());  // all of it, before the close silences it

    desktop.Key("alt+F4");
    const std::optional<int> status = program.WaitForExit();

    std::printf("soak: %.1f s, %zu frames recorded (%.1f expected by the clock)\n", seconds, frames,
                seconds * kRate);
    checker.Summary(stdout);
    std::printf("program: resident %ld kB -> %ld kB, processor %.2f s (%.3f %%), exit %s\n", beginKb, endKb,
                cpu, 100.0 * cpu / seconds, status ? std::to_string(*status).c_str() : "none");
    const std::string output = ReadFile(dir / "output");
    // An empty status never equals 0, so a program that did not exit in time fails here as well as
    // one with a non-zero status.
    const bool ok = stillRunning && checker.Exact() && status == 0 && output.empty();
    std::printf("soak: %s\n", ok ? "exact" : "FAILED");
    return ok ? 0 : 1;
}
