#include "pw_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "band_limited.h"
#include "clip_set.h"
#include "switch_measure.h"

namespace {

constexpr long kTemplate = 480;  // 10 ms that identify a clip's start
constexpr double kCleanDb = -40;  // a 10 ms window this far below the clip holds nothing else
constexpr long kSilentRun = 480;  // 10 ms below half a 16-bit step: "off" took effect

class Analysis {
public:
    Analysis(const std::vector<float>& samples, std::vector<Cycle> cycles)
        : cycles_(std::move(cycles)), lowpass_(4000, 0.003)
    {
        const std::size_t frames = cycles_.empty() ? 0 : cycles_.back().first + cycles_.back().frames;
        for (std::size_t i = 1; i < cycles_.size(); ++i)
            if (cycles_[i].position != cycles_[i - 1].position + cycles_[i - 1].duration)
                skips_.push_back(static_cast<long>(cycles_[i].first));
        left_.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            left_[f] = samples[2 * f];
            differing_ += samples[2 * f] != samples[2 * f + 1] ? 1 : 0;
        }
        // A whole cycle of silence: the graph mixed nothing of the client in
        // it (a client's data that came too late, under load). No fault of
        // a client's own leaves exactly one cycle empty inside noise.
        for (const Cycle& c : cycles_) {
            bool silent = c.frames > 0;
            for (std::size_t f = c.first; f < c.first + c.frames && silent; ++f)
                silent = std::fabs(left_[f]) < 1.0f / 65536;
            if (silent)
                holes_.push_back(static_cast<long>(c.first));
        }
        for (int n = 1; n <= kClipCount; ++n)
            clips_.push_back(Clip11(n));
        template_ = Clip48(clips_[0]);
        template_.resize(kTemplate);
        for (float v : template_)
            templateEnergy_ += static_cast<double>(v) * v;
        // Each clip's level against clip 1, from the clips themselves.
        for (const auto& c : clips_) {
            double num = 0, den = 0;
            for (std::size_t i = 0; i < c.size(); ++i) {
                num += c[i] * clips_[0][i];
                den += clips_[0][i] * clips_[0][i];
            }
            gains_.push_back(num / den);
        }
        const long taps = static_cast<long>(lowpass_.Half() * kGraphRate);
        for (long k = -taps; k <= taps; ++k)
            taps_.push_back(lowpass_.Eval(k / kGraphRate) / kGraphRate);
    }

    // The frame recorded at (or nearest before) CLOCK_MONOTONIC ns.
    double FrameAt(std::int64_t ns) const
    {
        auto it = std::upper_bound(cycles_.begin(), cycles_.end(), ns,
                                   [](std::int64_t t, const Cycle& c) { return t < c.nsec; });
        if (it == cycles_.begin())
            return 0;
        --it;
        // Not past the cycle's end: a passive recorder records nothing while
        // the sink idles, so a moment in such a gap is the next cycle's start.
        return std::min(static_cast<double>(it->first) + (ns - it->nsec) * 1e-9 * it->rate,
                        static_cast<double>(it->first + it->frames));
    }
    std::int64_t NsOf(double frame) const
    {
        auto it = std::upper_bound(cycles_.begin(), cycles_.end(), frame,
                                   [](double f, const Cycle& c) { return f < static_cast<double>(c.first); });
        if (it == cycles_.begin())
            return cycles_.empty() ? 0 : cycles_.front().nsec;
        --it;
        return it->nsec +
               static_cast<std::int64_t>((frame - static_cast<double>(it->first)) * 1e9 / it->rate);
    }

    void Report(const std::vector<Made>& made, long loopChoice)
    {
        const long frames = static_cast<long>(left_.size());
        std::vector<double> found(made.size(), -1);
        std::vector<double> startMs, offMs;
        long from = 0, lost = 0, wrongLevel = 0;
        int previous = 0;
        double previousStart = -1;
        for (std::size_t i = 0; i < made.size(); ++i) {
            const long cycle = Quantum();
            const long begin = std::max(from, static_cast<long>(FrameAt(made[i].ns)) - cycle);
            const long end = std::min(frames, begin + static_cast<long>(0.6 * kGraphRate) + 4 * cycle);
            double at = -1;
            if (made[i].target == 0) {
                at = FindSilence(begin, end);
            } else {
                int level = -1;
                at = FindStart(begin, end, previous, previousStart, &level);
                if (at >= 0 && level != made[i].target)
                    ++wrongLevel;
            }
            found[i] = at;
            if (at < 0) {
                ++lost;
                continue;
            }
            from = static_cast<long>(at) + 1;
            previous = made[i].target;
            previousStart = at;
            if (made[i].measured) {
                const double ms = (NsOf(at) - made[i].ns) / 1e6;
                (made[i].target == 0 ? offMs : startMs).push_back(ms);
            }
        }

        // Each stretch between two choices holds exactly what was chosen.
        double levelErr = 0, worstResidual = -INFINITY;
        std::vector<double> residuals;
        long silentWrong = found.empty() || found[0] < 0
                               ? 0
                               : CountNonZero(0, std::max(0L, static_cast<long>(found[0]) - Guard()));
        std::vector<double> shifts;
        long dropouts = 0, clean = 0;
        for (std::size_t i = 0; i < made.size(); ++i) {
            if (found[i] < 0)
                continue;
            const long b = static_cast<long>(found[i]);
            long e = frames;
            for (std::size_t j = i + 1; j < made.size(); ++j)
                if (found[j] >= 0) {
                    e = static_cast<long>(found[j]);
                    break;
                }
            if (made[i].target == 0) {
                silentWrong += CountNonZero(b, std::max(b, e - Guard()));  // the next onset rings ahead
                continue;
            }
            Segment s = Compare(made[i].target, found[i], b, e);
            dropouts += s.dropout ? 1 : 0;
            if (!s.ok)
                continue;
            levelErr = std::max(levelErr, std::fabs(s.levelDb));
            clean += s.worstDb <= kCleanDb ? 1 : 0;
            worstResidual = std::max(worstResidual, s.worstDb);
            residuals.push_back(s.worstDb);
            shifts.push_back(s.shift);
        }

        int periodsCompared = 0, periodsClean = 0;
        double loopWorst = -INFINITY, loopLevel = 0;
        if (loopChoice >= 0 && found[static_cast<std::size_t>(loopChoice)] >= 0 &&
            static_cast<std::size_t>(loopChoice) + 1 < made.size()) {
            const double b = found[static_cast<std::size_t>(loopChoice)];
            const double e = found[static_cast<std::size_t>(loopChoice) + 1];
            for (double p = b; p + kPeriod48 <= e; p += kPeriod48) {
                // One whole period, its seam included at both ends.
                Segment s =
                    Compare(1, b, static_cast<long>(p), static_cast<long>(p + kPeriod48) + 2 * Guard());
                dropouts += s.dropout ? 1 : 0;
                if (!s.ok)
                    continue;
                ++periodsCompared;
                periodsClean += s.worstDb <= kCleanDb ? 1 : 0;
                loopWorst = std::max(loopWorst, s.worstDb);
                loopLevel = std::max(loopLevel, std::fabs(s.levelDb));
            }
        }

        std::vector<double> quanta;
        long skipped = 0;
        for (std::size_t i = 0; i < cycles_.size(); ++i) {
            quanta.push_back(cycles_[i].duration);
            if (i > 0 && cycles_[i].position != cycles_[i - 1].position + cycles_[i - 1].duration)
                ++skipped;
        }
        const double quantum = Median(quanta);
        const double rate = cycles_.empty() ? 0 : cycles_.back().rate;
        std::printf("graph_rate %.0f\nquantum %.0f\ncycle_ms %.3f\n", rate, quantum, quantum / rate * 1e3);
        std::printf("cycles_recorded %zu\ncycles_skipped %ld\nstretches_with_dropout %ld\n", cycles_.size(),
                    skipped, dropouts);
        std::printf("choices %zu\nchoice_starts_measured %zu\nchoice_offs_measured %zu\n", made.size(),
                    startMs.size(), offMs.size());
        std::printf("choices_not_found %ld\nchoices_wrong_level %ld\n", lost, wrongLevel);
        std::printf("switch_ms_median %.2f\nswitch_ms_max %.2f\n", Median(startMs), Max(startMs));
        std::printf("off_ms_median %.2f\noff_ms_max %.2f\n", Median(offMs), Max(offMs));
        std::printf("level_error_db_max %.4f\nresidual_db_worst %.1f\nresidual_db_median %.1f\n", levelErr,
                    worstResidual, Median(residuals));
        std::printf("silence_frames_wrong %ld\nsilence_peak_dbfs %.1f\nchannel_frames_differing %zu\n",
                    silentWrong, silentPeak_ > 0 ? 2 * Db(silentPeak_) : -INFINITY, differing_);
        std::printf("stretches_compared %zu\nstretches_clean %ld\nloop_periods_clean %d\n", residuals.size(),
                    clean, periodsClean);
        std::printf("loop_periods_compared %d\nloop_residual_db_worst %.1f\nloop_level_error_db_max %.4f\n",
                    periodsCompared, loopWorst, loopLevel);
        std::printf("recorded_frames %zu\n", left_.size());
        // With a passive recorder nothing is recorded while the sink sleeps:
        // its first cycle is the sink's resume, counted from the first choice.
        std::printf("first_cycle_after_choice_ms %.2f\n",
                    cycles_.empty() || made.empty() ? NAN : (cycles_.front().nsec - made.front().ns) / 1e6);
    }

private:
    struct Segment {
        bool ok = false;
        double levelDb = 0;  // the stretch's level against the chosen clip's
        double worstDb = -INFINITY;  // worst 10 ms window: what is not the clip, against the clip
        double shift = 0;
        bool dropout = false;
    };

    long Quantum() const { return cycles_.empty() ? 1024 : cycles_.back().duration; }
    long Guard() const { return static_cast<long>(lowpass_.Half() * kGraphRate) + 48; }

    // Frames of a silent stretch at half a 16-bit step or more: a resampler's
    // arithmetic may leave less than that, which no output can carry.
    long CountNonZero(long b, long e)
    {
        long n = 0;
        for (long f = b; f < e; ++f) {
            const double v = std::fabs(left_[static_cast<std::size_t>(f)]);
            silentPeak_ = std::max(silentPeak_, v);
            n += v >= 1.0 / 65536 ? 1 : 0;
        }
        return n;
    }

    double FindSilence(long begin, long end) const
    {
        long run = 0;
        for (long f = begin; f < end; ++f) {
            run = std::fabs(left_[static_cast<std::size_t>(f)]) < 1.0f / 65536 ? run + 1 : 0;
            if (run == kSilentRun)
                return static_cast<double>(f - kSilentRun + 1);
        }
        return -1;
    }

    // The first place from `begin` where the clips' opening 10 ms stand,
    // with the level it is heard at; a seam of the clip that played before
    // is no start.
    double FindStart(long begin, long end, int previous, double previousStart, int* level) const
    {
        const long frames = static_cast<long>(left_.size());
        double best = 0;
        long bestAt = -1;
        for (long f = begin; f < end && f + kTemplate <= frames; ++f) {
            double xr = 0, xx = 0;
            for (long k = 0; k < kTemplate; ++k) {
                const double x = left_[static_cast<std::size_t>(f + k)];
                xr += x * template_[static_cast<std::size_t>(k)];
                xx += x * x;
            }
            const double ncc = xx > 0 ? xr / std::sqrt(xx * templateEnergy_) : 0;
            if (ncc > 0.9 && ncc > best) {
                best = ncc;
                bestAt = f;
                continue;
            }
            if (bestAt < 0 || ncc > 0.9)
                continue;
            // The peak has passed: is it a seam, is it the level asked for?
            const bool seam =
                previous != 0 && std::fabs(std::remainder(static_cast<double>(bestAt) - previousStart,
                                                          static_cast<double>(kPeriod48))) < 24;
            double num = 0;
            for (long k = 0; k < kTemplate; ++k)
                num += left_[static_cast<std::size_t>(bestAt + k)] * template_[static_cast<std::size_t>(k)];
            const double gain = num / templateEnergy_;
            int nearest = 1;
            for (int n = 1; n <= kClipCount; ++n)
                if (std::fabs(Db(gain / gains_[static_cast<std::size_t>(n - 1)])) <
                    std::fabs(Db(gain / gains_[static_cast<std::size_t>(nearest - 1)])))
                    nearest = n;
            if (!seam) {
                *level = nearest;
                return static_cast<double>(bestAt);
            }
            best = 0;
            bestAt = -1;
        }
        return -1;
    }

    double Lowpassed(long f) const
    {
        const long taps = static_cast<long>(taps_.size() / 2);
        double sum = 0;
        for (long k = -taps; k <= taps; ++k) {
            const long m = f - k;
            if (m >= 0 && m < static_cast<long>(left_.size()))
                sum += left_[static_cast<std::size_t>(m)] * taps_[static_cast<std::size_t>(k + taps)];
        }
        return sum;
    }

    // The stretch [b, e) against clip `target` begun at frame `start`, both
    // low-passed alike, the start refined to a fraction of a frame.
    Segment Compare(int target, double start, long b, long e) const
    {
        Segment s;
        // A cycle the graph itself skipped, or one it mixed without the
        // client's data (the server's own dropouts, under load), is no fault
        // of the client: such a stretch is counted apart.
        const auto skip = std::lower_bound(skips_.begin(), skips_.end(), b - Guard());
        const auto hole = std::lower_bound(holes_.begin(), holes_.end(), b + Guard());
        if ((skip != skips_.end() && *skip < e + Guard()) ||
            (hole != holes_.end() && *hole + Quantum() <= e - Guard())) {
            s.dropout = true;
            return s;
        }
        b += Guard();
        e = std::min(e - Guard(), static_cast<long>(left_.size()) - Guard());
        if (e - b < kTemplate)
            return s;
        const auto& clip = clips_[static_cast<std::size_t>(target - 1)];
        const long probe = std::min(e, b + 960);
        std::vector<double> x(static_cast<std::size_t>(e - b));
        for (long f = b; f < e; ++f)
            x[static_cast<std::size_t>(f - b)] = Lowpassed(f);
        auto error = [&](double shift) {
            double err = 0;
            for (long f = b; f < probe; ++f) {
                const double r = Interpolate(lowpass_, clip, (f - start - shift) / kGraphRate);
                const double d = x[static_cast<std::size_t>(f - b)] - r;
                err += d * d;
            }
            return err;
        };
        double lo = -1.5, hi = 1.5;
        for (int i = 0; i < 30; ++i) {
            const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
            if (error(m1) < error(m2))
                hi = m2;
            else
                lo = m1;
        }
        s.shift = (lo + hi) / 2;
        double xr = 0, rr = 0, wd = 0, wr = 0;
        long n = 0;
        for (long f = b; f < e; ++f) {
            const double r = Interpolate(lowpass_, clip, (f - start - s.shift) / kGraphRate);
            const double v = x[static_cast<std::size_t>(f - b)];
            xr += v * r;
            rr += r * r;
            wd += (v - r) * (v - r);
            wr += r * r;
            if (++n == kTemplate) {
                s.worstDb = std::max(s.worstDb, wr > 0 ? Db(wd / wr) : 0.0);
                n = 0;
                wd = wr = 0;
            }
        }
        s.levelDb = rr > 0 ? 2 * Db(xr / rr) : 0;
        s.ok = true;
        return s;
    }

    std::vector<Cycle> cycles_;
    std::vector<long> skips_;  // first frame after each cycle the graph skipped
    std::vector<long> holes_;  // first frame of each cycle recorded all silent
    Kernel lowpass_;
    std::vector<double> taps_;
    std::vector<float> left_;
    std::size_t differing_ = 0;
    double silentPeak_ = 0;
    std::vector<std::vector<double>> clips_;
    std::vector<float> template_;
    double templateEnergy_ = 0;
    std::vector<double> gains_;
};

}  // namespace

void ReportRecording(const std::vector<float>& samples, std::vector<Cycle> cycles,
                     const std::vector<Made>& made, long loopChoice)
{
    Analysis analysis(samples, std::move(cycles));
    analysis.Report(made, loopChoice);
}
