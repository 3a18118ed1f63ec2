/*
 * Turns clip samples into values at arbitrary times by summing them under a windowed-sinc kernel.
 * Kernel's constructor tabulates Eval once, Interpolate reads that table for the samples in reach,
 * and Clip48 calls Interpolate for each output frame.
 */
#include "band_limited.h"

#include <cmath>
#include <cstdint>
#include <numbers>

#include "stream_check.h"

Kernel::Kernel(double cutoffHz, double halfWidthS) : fc_(cutoffHz), half_(halfWidthS)
{
    const int n = static_cast<int>(std::ceil(half_ * kClipRate)) * kSteps;
    // The two extra entries lie at or past the half-width, so Table can blend entry i with i + 1
    // right up to the edge.
    table_.resize(static_cast<std::size_t>(n) + 2);
    for (int i = 0; i <= n + 1; ++i)
        table_[static_cast<std::size_t>(i)] = Eval(i / (kSteps * kClipRate));
}

double Kernel::Eval(double tau) const
{
    tau = std::fabs(tau);
    if (tau >= half_)
        return 0;
    const double x = 2 * fc_ * tau;
    const double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * tau / half_) +
                     0.08 * std::cos(2 * std::numbers::pi * tau / half_);
    return 2 * fc_ * sinc * w;
}

double Kernel::Table(double tau) const
{
    const double p = std::fabs(tau) * kClipRate * kSteps;
    const auto i = static_cast<std::size_t>(p);
    if (i + 1 >= table_.size())
        return 0;
    const double f = p - static_cast<double>(i);
    return table_[i] * (1 - f) + table_[i + 1] * f;
}

double Interpolate(const Kernel& h, const std::vector<double>& clip, double t)
{
    const long n = static_cast<long>(clip.size());
    const double c = t * kClipRate;
    const long span = static_cast<long>(std::ceil(h.Half() * kClipRate));
    const long first = static_cast<long>(std::floor(c)) - span;
    double sum = 0;
    // The clip must not be empty. The index wraps as the clip repeats: with 33075 samples, k = -1
    // reads sample 33074.
    for (long k = first; k <= first + 2 * span + 1; ++k)
        sum += clip[static_cast<std::size_t>(((k % n) + n) % n)] * h.Table(t - k / kClipRate);
    // The kernel has unit area over seconds, so the sum is scaled by the sample spacing, 1 / 11025
    // s.
    return sum / kClipRate;
}

std::vector<double> Clip11(int number)
{
    // Decoded once, by the decoder the tests read recordings with.
    static const testsupport::ClipTable clips = testsupport::BuiltInClips();
    std::vector<double> out;
    for (std::int16_t s : clips.at(static_cast<std::size_t>(number)))
        out.push_back(s / 32768.0);
    return out;
}

std::vector<float> Clip48(const std::vector<double>& clip)
{
    // The cut-off is about 5182 Hz, just under the clips' Nyquist limit of 5512.5 Hz.
    static const Kernel full(0.47 * kClipRate, 0.006);
    std::vector<float> out(kPeriod48);
    for (std::size_t f = 0; f < kPeriod48; ++f)
        out[f] = static_cast<float>(Interpolate(full, clip, f / kGraphRate));
    return out;
}

double Db(double ratio)
{
    // For an amplitude ratio, double the result; a ratio of 0 gives minus infinity.
    return 10 * std::log10(ratio);
}
