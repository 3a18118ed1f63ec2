#pragma once
// Reads a 48 kHz recording of the sink's monitor, every cycle stamped with
// the graph's clock (pw_client's recorder), against the choices that were
// made: where each took effect, how long after it, at which level, and
// whether the stretches between them are the chosen clip (below 4 kHz,
// where any good resampler keeps it) or silence. Pure arithmetic over what
// was recorded; called once, after the recording ends.

#include <cstdint>
#include <vector>

#include "pw_client.h"

// One choice as it was made.
struct Made {
    int target;  // 0: off, else the clip
    std::int64_t ns;  // CLOCK_MONOTONIC of the choice
    bool measured;  // false where it changes nothing audible, or is not the case measured
};

// Prints the figures as "key value" lines. If loopChoice names a choice,
// the whole periods of clip 1 from there to the next choice are compared
// one by one, seams included.
void ReportRecording(const std::vector<float>& samples, std::vector<Cycle> cycles,
                     const std::vector<Made>& made, long loopChoice);
