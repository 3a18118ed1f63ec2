// Switch latency and loop exactness of the real LevelPlayer on the real
// PulseAudio device, measured from the sink's monitor on the server named by
// PULSE_SERVER (a null sink running at the clips' own rate, so nothing is
// resampled on the way).
//
// audio_bench [--tight] MONITOR_SOURCE SINK SWITCHES LOOP_PERIODS
//
// A level choice is what the shell does for it: StopAll, then PlayLooped,
// then EndOfEvent.
// With --tight the recorder makes the null sink mix in 2 ms steps, which
// leaves the player's own part of the delay; without it the sink runs at the
// latency the player's stream sets up. LOOP_PERIODS > 0 adds clip 1 looping
// on its own for that many periods.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clip_set.h"
#include "level_player.h"
#include "switch_measure.h"

int main(int argc, char** argv)
{
    const bool tight = argc > 1 && std::strcmp(argv[1], "--tight") == 0;
    if (tight) {
        --argc;
        ++argv;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: audio_bench [--tight] MONITOR_SOURCE SINK SWITCHES LOOP_PERIODS\n");
        return 2;
    }
    const char* source = argv[1];
    const char* sink = argv[2];
    const int switches = std::atoi(argv[3]);
    const int loopPeriods = std::atoi(argv[4]);

    MonitorRecorder recorder;
    if (!recorder.Start(source, tight)) {
        std::fprintf(stderr, "audio_bench: cannot record %s\n", source);
        return 1;
    }
    LevelPlayer player(PlatformSoundDevice());
    double t = NowMs();
    if (!player.Start()) {
        std::fprintf(stderr, "audio_bench: LevelPlayer::Start failed\n");
        return 1;
    }
    std::printf("start_ms %.3f\n", NowMs() - t);
    t = NowMs();
    int registered = 0;
    for (const LevelClip& clip : ClipSet())
        registered += player.RegisterClip(clip.number, clip.bytes) ? 1 : 0;
    std::printf("register_ms %.3f\nregistered %d\n", NowMs() - t, registered);
    SleepMs(600);

    std::vector<Choice> choices;
    auto choose = [&](int target, bool measured) {
        Choice c;
        c.target = target;
        c.measured = measured;
        c.clickFrame = recorder.FrameNow(&c.calledMs);
        const double before = NowMs();
        player.StopAll();
        if (target > 0)
            player.PlayLooped(target);
        player.EndOfEvent();  // as the shell ends each event's dispatch
        c.callUs = (NowMs() - before) * 1e3;
        choices.push_back(c);
    };
    int previous = 0;
    for (const PlannedChoice& planned : PlanChoices(switches)) {
        SleepMs(planned.gapMs);
        choose(planned.target, true);
        previous = planned.target;
    }
    const MonitorRecorder::Latencies latency = recorder.Query(sink);
    SleepMs(600);
    choose(0, previous != 0);
    SleepMs(600);

    long loopChoice = -1;
    MonitorRecorder::Latencies loopLatency;
    if (loopPeriods > 0) {
        choose(1, true);
        loopChoice = static_cast<long>(choices.size()) - 1;
        SleepMs(1500);
        loopLatency = recorder.Query(sink);
        SleepMs(loopPeriods * 3000.0);
        choose(0, true);
        SleepMs(700);
    }
    player.End();
    recorder.Stop();

    ReportChoices(recorder, choices, loopChoice);
    std::printf("sink_latency_us %.0f\nsink_configured_latency_us %.0f\n", latency.sinkNow,
                latency.sinkConfigured);
    std::printf("loop_sink_latency_us %.0f\nloop_sink_configured_latency_us %.0f\n", loopLatency.sinkNow,
                loopLatency.sinkConfigured);
    return 0;
}
