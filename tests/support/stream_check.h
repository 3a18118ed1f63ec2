#pragma once
// Reads a recording of the sink as the listener hears it: a run of
// segments, each either silence or one clip from its first sample on,
// looped. Anything else (two clips mixed, a clip entered in its middle, a
// gap inside a clip) is a violation. Pure logic over samples, no server.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace testsupport {

// The five clips' samples, index 1 to 5 (index 0 stays empty).
using ClipTable = std::vector<std::vector<std::int16_t>>;
ClipTable BuiltInClips();

struct Segment {
    std::size_t start = 0;  // first frame
    std::size_t length = 0;  // frames
    int clip = 0;  // 0 for silence
};

struct StreamVerdict {
    std::vector<Segment> segments;
    std::size_t violations = 0;  // starts that were neither silence nor a clip's first sample
    std::size_t firstViolation = static_cast<std::size_t>(-1);
};

// Splits one channel into segments, starting in silence at frame 0. A
// segment boundary is placed where the recording leaves the expected
// continuation and, within a few frames, silence or some clip's first
// samples begin; where neither does, one violation is counted and the
// reading picks up at the next clean start.
StreamVerdict ReadSegments(std::span<const std::int16_t> channel, const ClipTable& clips);

// True when the segments' clips, in order, form a subsequence of `choices`
// (0 for "off"): a choice may be overtaken before it is heard, but nothing
// is heard that was not chosen, and nothing out of order. The silence the
// recording starts with comes before any choice.
bool FollowsChoices(const std::vector<Segment>& segments, const std::vector<int>& choices);

}  // namespace testsupport
