#include "stream_check.h"

#include <algorithm>

#include "clip_set.h"
#include "riff.h"

namespace testsupport {

namespace {

// A restart that happens to begin with the sample the old run expected is
// seen a frame late; so look back a few frames for the real start.
constexpr std::size_t kBacktrack = 4;
// Frames past the break that a new start must match, so that a single
// coinciding sample is not taken for one.
constexpr std::size_t kLookahead = 4;
// A clean start to pick up from after a violation.
constexpr std::size_t kResync = 32;

}  // namespace

ClipTable BuiltInClips()
{
    ClipTable clips(kClipCount + 1);
    for (const LevelClip& clip : ClipSet()) {
        const std::span<const std::uint8_t> data = WalkRiff(clip.bytes)->data;
        std::vector<std::int16_t>& samples = clips[static_cast<std::size_t>(clip.number)];
        for (std::size_t i = 0; i + 1 < data.size(); i += 2)
            samples.push_back(static_cast<std::int16_t>(data[i] | data[i + 1] << 8));
    }
    return clips;
}

StreamVerdict ReadSegments(std::span<const std::int16_t> channel, const ClipTable& clips)
{
    const std::size_t n = channel.size();
    const int kinds = static_cast<int>(clips.size());
    auto expected = [&](int clip, std::size_t index) -> std::int16_t {
        if (clip == 0)
            return 0;
        const std::vector<std::int16_t>& c = clips[static_cast<std::size_t>(clip)];
        return c[index % c.size()];
    };
    // Whether `frames` frames from `start` are `clip` from its first sample.
    auto startsAt = [&](int clip, std::size_t start, std::size_t frames) {
        if (clip > 0 && clips[static_cast<std::size_t>(clip)].empty())
            return false;
        for (std::size_t k = 0; k < frames; ++k)
            if (start + k >= n || channel[start + k] != expected(clip, k))
                return false;
        return true;
    };

    StreamVerdict verdict;
    Segment current;  // silence from frame 0
    auto closeAt = [&](std::size_t end) {
        current.length = end - current.start;
        if (current.length > 0)
            verdict.segments.push_back(current);
    };

    std::size_t f = 0;
    while (f < n) {
        if (channel[f] == expected(current.clip, f - current.start)) {
            ++f;
            continue;
        }
        // The break lies at f or a few frames before it.
        bool found = false;
        // Not before the current segment's second frame; at frame 0 the
        // recording may open with a clip as well.
        const std::size_t lowest =
            std::min(f, std::max(current.start + 1, f >= kBacktrack ? f - kBacktrack : 0));
        for (std::size_t s = f + 1; s-- > lowest && !found;) {
            const std::size_t want = std::min(f - s + 1 + kLookahead, n - s);
            for (int j = 0; j < kinds && !found; ++j) {
                if (startsAt(j, s, want)) {
                    closeAt(s);
                    current = {s, 0, j};
                    f = s;
                    found = true;
                }
            }
        }
        if (found)
            continue;

        ++verdict.violations;
        if (verdict.firstViolation == static_cast<std::size_t>(-1))
            verdict.firstViolation = f;
        closeAt(f);
        std::size_t g = f + 1;
        for (; g + kResync <= n && !found; ++g) {
            for (int j = 0; j < kinds && !found; ++j) {
                if (startsAt(j, g, kResync)) {
                    current = {g, 0, j};
                    found = true;
                }
            }
        }
        if (!found)
            return verdict;  // nothing clean to the end
        f = current.start;
    }
    closeAt(n);
    return verdict;
}

bool FollowsChoices(const std::vector<Segment>& segments, const std::vector<int>& choices)
{
    auto segment = segments.begin();
    if (segment != segments.end() && segment->start == 0 && segment->clip == 0)
        ++segment;
    auto choice = choices.begin();
    for (; segment != segments.end(); ++segment) {
        choice = std::find(choice, choices.end(), segment->clip);
        if (choice == choices.end())
            return false;
        ++choice;
    }
    return true;
}

}  // namespace testsupport
