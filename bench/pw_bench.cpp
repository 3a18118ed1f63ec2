// Switch latency and exactness on PipeWire's own graph, as desktops run it
// (48 kHz, the quantum the server picks or is forced to), recorded natively:
// the null sink's monitor through a capture stream of this tool, every
// recorded cycle stamped with the graph's clock (CLOCK_MONOTONIC), so a
// recorded frame has a time and the latency of a choice needs no guesswork
// about buffering on the recording side. The client is pw_client, the
// reading pw_analysis; this file holds the scenarios and the command line.
//
// pw_bench floor SINK CHOICES LOOP_PERIODS    the in-cycle floor: a pw_filter
//     of this tool that writes the 48 kHz clips in the very cycle after it is
//     asked, linked to the sink by hand
// pw_bench stream SINK CHOICES LOOP_PERIODS   the same as a pw_stream at the
//     clips' own 11025 Hz: the server resamples, the client still writes in
//     the cycle
// pw_bench click SINK CHOICES WINDOW LOOP_PERIODS   the running program, its
//     radio buttons clicked through XTEST (client area, zoom 1.0), in the
//     plan of choices the PulseAudio runs use
// pw_bench after-off SINK CHOICES WINDOW [passive]   the running program:
//     each level chosen 0.4 to 0.8 s after "Wiedergabe Aus"
// pw_bench first SINK WINDOW PID SECONDS [passive]   the program PID, just
//     started: one level chosen SECONDS after its process began
// pw_bench pause SINK WINDOW                  the running program, silent
//     long enough for the sink to be suspended: one level chosen, recorded
//     by a passive recorder that lets the sink sleep until then; then "off"
// pw_bench pause-floor SINK                   the minimal client's start
//     from the same state: the 11025 Hz stream made and asked for clip 1
// pw_bench loop SINK SECONDS                  the floor playing clip 1, no
//     recorder: load for the servers' CPU figure
// pw_bench memory                             what 48 kHz clips would cost
//     and how exactly they keep the level steps (no server)
//
// Prints "key value" lines. Exit 1 when it cannot measure.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <pipewire/pipewire.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "band_limited.h"
#include "clip_set.h"
#include "pw_analysis.h"
#include "pw_client.h"
#include "switch_measure.h"

namespace {

// --- The plans, on any of the clients --------------------------------------

// The plan of the PulseAudio runs, then "off", and clip 1 looped.
template <typename Choose>
long RunPlan(int count, int loopPeriods, std::vector<Made>& made, Choose choose)
{
    SleepMs(600);
    int previous = 0;
    for (const PlannedChoice& p : PlanChoices(count)) {
        SleepMs(p.gapMs);
        made.push_back({p.target, choose(p.target), true});
        previous = p.target;
    }
    SleepMs(600);
    made.push_back({0, choose(0), previous != 0});
    SleepMs(600);
    long loopChoice = -1;
    if (loopPeriods > 0) {
        made.push_back({1, choose(1), true});
        loopChoice = static_cast<long>(made.size()) - 1;
        SleepMs(loopPeriods * 3000.0 + 1500);
        made.push_back({0, choose(0), true});
        SleepMs(700);
    }
    return loopChoice;
}

// A listener comparing levels with silence: a level, "off" 0.3 to 0.6 s
// later, the next level 0.4 to 0.8 s after that (fixed seed). Only the
// levels chosen after "off" are measured.
template <typename Choose>
void RunAfterOff(int count, std::vector<Made>& made, Choose choose)
{
    std::mt19937 random(20270105);
    std::uniform_real_distribution<double> playing(300, 600), silent(400, 800);
    SleepMs(600);
    made.push_back({1, choose(1), false});
    for (int i = 0; i < count; ++i) {
        SleepMs(playing(random));
        made.push_back({0, choose(0), false});
        SleepMs(silent(random));
        const int level = 1 + static_cast<int>(random() % kClipCount);
        made.push_back({level, choose(level), true});
    }
    SleepMs(600);
    made.push_back({0, choose(0), false});
    SleepMs(400);
}

struct DisplayCloser {
    void operator()(Display* d) const { ::XCloseDisplay(d); }
};

// Clicks the running program's radio buttons through XTEST; the choice
// counts from the release, on which a button reports.
class Clicker {
public:
    bool Open(const char* window)
    {
        display_.reset(::XOpenDisplay(nullptr));
        int event = 0, error = 0, major = 0, minor = 0;
        window_ = std::strtoul(window, nullptr, 0);
        return display_ && ::XTestQueryExtension(display_.get(), &event, &error, &major, &minor);
    }
    std::int64_t Click(int target)  // 0: "Wiedergabe Aus"
    {
        Display* dpy = display_.get();
        int x = 0, y = 0;
        Window child = None;
        gone_ |= !::XTranslateCoordinates(dpy, window_, DefaultRootWindow(dpy), 30, 50 + 20 * target, &x, &y,
                                          &child);
        ::XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
        ::XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        ::XSync(dpy, False);
        SleepMs(30);
        const std::int64_t now = NowNs();
        ::XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        ::XFlush(dpy);
        return now;
    }
    // Parks the pointer; false if the window went away meanwhile.
    bool Finish()
    {
        ::XTestFakeMotionEvent(display_.get(), -1, 0, 0, CurrentTime);
        ::XFlush(display_.get());
        return !gone_;
    }

private:
    std::unique_ptr<Display, DisplayCloser> display_;
    Window window_ = 0;
    bool gone_ = false;
};

// CLOCK_MONOTONIC ns of the moment process `pid` began, from its start
// time since boot (in clock ticks, 10 ms here).
std::int64_t ProcessStartNs(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Field 22; the text after the name starts at field 3.
    const char* p = stat.c_str() + close + 2;
    for (int field = 3; field < 22 && *p != 0; ++field)
        p = std::strchr(p, ' ') != nullptr ? std::strchr(p, ' ') + 1 : "";
    const double startS = std::strtod(p, nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    timespec boot, mono;
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    const double bootS = boot.tv_sec + boot.tv_nsec * 1e-9, monoS = mono.tv_sec + mono.tv_nsec * 1e-9;
    return static_cast<std::int64_t>((startS - bootS + monoS) * 1e9);
}

int Memory()
{
    // What the clips cost held as the server's samples, and whether the level
    // steps survive one resampling to 48 kHz and 16 bits.
    std::vector<std::vector<double>> c11;
    for (int n = 1; n <= kClipCount; ++n)
        c11.push_back(Clip11(n));
    std::vector<std::vector<double>> q48;
    for (const auto& c : c11) {
        std::vector<double> q;
        for (float v : Clip48(c))
            q.push_back(std::clamp(std::round(v * 32768.0), -32768.0, 32767.0) / 32768.0);
        q48.push_back(std::move(q));
    }
    auto level = [](const std::vector<double>& a, const std::vector<double>& ref) {
        double num = 0, den = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            num += a[i] * ref[i];
            den += ref[i] * ref[i];
        }
        return 2 * Db(num / den);
    };
    double worst = 0, clipped = 0, peak = 0;
    for (float v : Clip48(c11[0]))
        peak = std::max(peak, std::fabs(static_cast<double>(v)));
    for (int n = 2; n <= kClipCount; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        worst = std::max(worst, std::fabs(level(q48[i], q48[0]) - level(c11[i], c11[0])));
    }
    for (const auto& q : q48)
        for (double v : q)
            clipped += std::fabs(v) >= 32767.0 / 32768.0 ? 1 : 0;
    std::printf("clip_bytes_11025_s16 %zu\nclip_bytes_48000_s16 %zu\nclip_bytes_48000_f32 %zu\n",
                c11.size() * c11[0].size() * 2, q48.size() * kPeriod48 * 2, q48.size() * kPeriod48 * 4);
    std::printf("step_error_db_48000_s16 %.4f\nsamples_at_full_scale_48000 %.0f\npeak_dbfs_48000 %.2f\n",
                worst, clipped, 2 * Db(peak));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ::pw_init(&argc, &argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "memory")
        return Memory();
    const int wanted = mode == "click" || mode == "first"  ? 6
                       : mode == "loop" || mode == "pause" ? 4
                       : mode == "pause-floor"             ? 3
                                                           : 5;
    // "passive" after the arguments of after-off or first: the recorder then
    // lets the sink idle once the program's stream is corked, as it would
    // with no recorder at all.
    const bool passiveAsked = (mode == "after-off" || mode == "first") && argc == wanted + 1 &&
                              std::strcmp(argv[wanted], "passive") == 0;
    if (argc != wanted && !passiveAsked) {
        std::fprintf(
            stderr,
            "usage: pw_bench floor|stream SINK CHOICES LOOP_PERIODS | click SINK CHOICES WINDOW LOOP_PERIODS"
            " | after-off SINK CHOICES WINDOW [passive] | first SINK WINDOW PID SECONDS [passive] | pause "
            "SINK WINDOW"
            " | pause-floor SINK | loop SINK SECONDS | memory\n");
        return 2;
    }
    const char* sink = argv[2];
    PwClient client(sink);
    if (!client.Open()) {
        std::fprintf(stderr, "pw_bench: no PipeWire thread loop\n");
        return 1;
    }
    std::vector<std::vector<double>> c11;
    std::vector<std::vector<float>> c48;
    for (int n = 1; n <= kClipCount; ++n) {
        c11.push_back(Clip11(n));
        // Only the floor needs 48 kHz clips; making them takes a while,
        // which the choice after start cannot wait for.
        if (mode == "floor" || mode == "loop")
            c48.push_back(Clip48(c11.back()));
    }
    if (mode == "loop") {
        if (!client.StartFilter(c48)) {
            std::fprintf(stderr, "pw_bench: the floor filter did not start\n");
            return 1;
        }
        client.Ask(1);
        SleepMs(std::atof(argv[3]) * 1000);
        return 0;
    }

    const bool plan = mode == "floor" || mode == "stream" || mode == "click";
    const int count = plan || mode == "after-off" ? std::atoi(argv[3]) : 1;
    const int loopPeriods = plan ? std::atoi(argv[mode == "click" ? 5 : 4]) : 0;
    const double seconds = 4 + count * (mode == "after-off" ? 1.5 : 0.7) + loopPeriods * 3.0 + 6;
    const bool passive = mode == "pause" || mode == "pause-floor" || passiveAsked;
    if (!client.StartRecorder(seconds, passive)) {
        std::fprintf(stderr, "pw_bench: cannot record the monitor of %s\n", sink);
        return 1;
    }
    std::vector<Made> made;
    long loopChoice = -1;
    Clicker clicker;
    const bool clicks = mode == "click" || mode == "after-off" || mode == "first" || mode == "pause";
    if (clicks && !clicker.Open(argv[mode == "click" || mode == "after-off" ? 4 : 3])) {
        std::fprintf(stderr, "pw_bench: no X display with XTEST\n");
        return 1;
    }
    auto click = [&](int target) { return clicker.Click(target); };
    if (mode == "floor" || mode == "stream") {
        const bool ok = mode == "floor" ? client.StartFilter(c48) : client.StartStream(c11);
        if (!ok) {
            std::fprintf(stderr, "pw_bench: the %s client did not start\n", mode.c_str());
            return 1;
        }
        loopChoice = RunPlan(count, loopPeriods, made, [&](int target) {
            const std::int64_t now = NowNs();
            client.Ask(target);
            return now;
        });
    } else if (mode == "click") {
        loopChoice = RunPlan(count, loopPeriods, made, click);
    } else if (mode == "after-off") {
        RunAfterOff(count, made, click);
    } else if (mode == "first") {
        const std::int64_t at =
            ProcessStartNs(std::atol(argv[4])) + static_cast<std::int64_t>(std::atof(argv[5]) * 1e9);
        if (at < NowNs()) {
            std::fprintf(stderr, "pw_bench: %s s after the start has passed already\n", argv[5]);
            return 1;
        }
        SleepMs((at - NowNs()) / 1e6);
        made.push_back({1, click(1), true});
        SleepMs(1000);
        std::printf("choice_after_start_ms %.1f\n",
                    (made.back().ns - ProcessStartNs(std::atol(argv[4]))) / 1e6);
    } else if (mode == "pause") {
        made.push_back({1, click(1), true});
        SleepMs(1500);
        // Back to silence for the next run; not read: a passive recorder
        // may see nothing once the program's stream is corked.
        click(0);
        SleepMs(500);
    } else if (mode == "pause-floor") {
        // From the moment the client sets out, as a program that makes its
        // stream when asked to play.
        client.Ask(1);
        const std::int64_t now = NowNs();
        if (!client.StartStream(c11)) {
            std::fprintf(stderr, "pw_bench: the stream did not start\n");
            return 1;
        }
        made.push_back({1, now, true});
        SleepMs(1500);
    } else {
        std::fprintf(stderr, "pw_bench: unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (clicks && !clicker.Finish()) {
        std::fprintf(stderr, "pw_bench: window %s is gone\n",
                     argv[mode == "click" || mode == "after-off" ? 4 : 3]);
        return 1;
    }
    client.Close();
    std::printf("recorder_overflows %zu\n", client.Overflow());
    ReportRecording(client.Samples(), client.Cycles(), made, loopChoice);
    return 0;
}
