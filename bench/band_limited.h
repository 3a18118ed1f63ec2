#pragma once
// The clips as a continuous signal: band-limited interpolation of a periodic
// 11025 Hz clip, and the same low-pass applied to a 48 kHz recording. Both
// approximate one continuous convolution, so a recording made by any good
// resampler compares with the reference below the cut-off without depending
// on that resampler's own filter. Pure arithmetic; any thread.

#include <cstddef>
#include <vector>

constexpr double kGraphRate = 48000;
constexpr double kClipRate = 11025;
constexpr std::size_t kPeriod48 = 144000;  // 3 s: 33075 frames at 11025 Hz, exactly

// A Blackman-windowed sinc of unit area, cut off at `cutoffHz`, reaching
// `halfWidthS` seconds either side, with a table for fast lookup.
class Kernel {
public:
    Kernel(double cutoffHz, double halfWidthS);
    double Eval(double tau) const;  // h(tau), tau in seconds, exactly
    double Table(double tau) const;  // the same, from the table
    double Half() const { return half_; }

private:
    static constexpr int kSteps = 2048;
    double fc_, half_;
    std::vector<double> table_;
};

// The periodic clip at time t (seconds from its first sample).
double Interpolate(const Kernel& h, const std::vector<double>& clip, double t);

// Built-in clip `number` (1 to 5) as values in -1 .. 1, at 11025 Hz.
std::vector<double> Clip11(int number);

// The clip at 48 kHz, resampled once, as a client handing the server 48 kHz
// would have to hold it; one period, kPeriod48 frames.
std::vector<float> Clip48(const std::vector<double>& clip);

// 10·log10 of a power ratio.
double Db(double ratio);
