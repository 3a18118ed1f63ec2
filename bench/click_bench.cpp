// Switch latency from the click: the running program's radio buttons are
// clicked through XTEST while the sink's monitor is recorded, so the figure
// covers the X server, the toolkit's event handling, the shell's dispatch,
// the player and the device, up to the new clip's first sample in the mix.
//
// click_bench MONITOR_SOURCE SINK WINDOW CLICKS
//
// WINDOW is the program's main window (client area); the radio buttons sit
// at x 20, y 40 + 20 * (n - 1), 120 x 20, at zoom 1.0. A click presses the
// button, waits 30 ms as a hand would and releases it; the choice counts from
// the release, on which a button reports. The recorder runs tight (the sink
// mixes in 2 ms steps), as for the player's own part.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "switch_measure.h"

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { ::XCloseDisplay(d); }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: click_bench MONITOR_SOURCE SINK WINDOW CLICKS\n");
        return 2;
    }
    const char* source = argv[1];
    const char* sink = argv[2];
    const Window window = std::strtoul(argv[3], nullptr, 0);
    const int clicks = std::atoi(argv[4]);

    std::unique_ptr<Display, DisplayCloser> display(::XOpenDisplay(nullptr));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!display || !::XTestQueryExtension(display.get(), &event, &error, &major, &minor)) {
        std::fprintf(stderr, "click_bench: no X display with XTEST\n");
        return 1;
    }
    Display* dpy = display.get();

    MonitorRecorder recorder;
    if (!recorder.Start(source, true)) {
        std::fprintf(stderr, "click_bench: cannot record %s\n", source);
        return 1;
    }
    SleepMs(600);

    std::vector<Choice> choices;
    auto click = [&](int target, bool measured) {
        int x = 0, y = 0;
        Window child = None;
        if (!::XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 30, 50 + 20 * target, &x, &y,
                                     &child))
            return false;
        ::XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
        ::XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        ::XSync(dpy, False);
        SleepMs(30);
        Choice c;
        c.target = target;
        c.measured = measured;
        c.clickFrame = recorder.FrameNow(&c.calledMs);
        ::XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        ::XFlush(dpy);
        choices.push_back(c);
        return true;
    };
    int previous = 0;
    for (const PlannedChoice& planned : PlanChoices(clicks)) {
        SleepMs(planned.gapMs);
        if (!click(planned.target, true)) {
            std::fprintf(stderr, "click_bench: window 0x%lx is gone\n", window);
            return 1;
        }
        previous = planned.target;
    }
    const MonitorRecorder::Latencies latency = recorder.Query(sink);
    SleepMs(600);
    click(0, previous != 0);
    // Park the pointer off the window again.
    ::XTestFakeMotionEvent(dpy, -1, 0, 0, CurrentTime);
    ::XFlush(dpy);
    SleepMs(600);
    recorder.Stop();

    ReportChoices(recorder, choices, -1);
    std::printf("sink_latency_us %.0f\nsink_configured_latency_us %.0f\n", latency.sinkNow,
                latency.sinkConfigured);
    return 0;
}
