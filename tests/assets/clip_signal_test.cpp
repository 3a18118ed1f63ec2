// Measured properties of the built-in clips: the reference signal's
// character (clip 1) and the dithered-gain rule that makes clips 2 to 5.

#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "clip_set.h"
#include "riff.h"

namespace {

constexpr int kN = 33075;
constexpr double kRate = 11025.0;
constexpr double kBinHz = kRate / kN;  // 1/3 Hz
constexpr double kNyquist = kRate / 2;

double Dbfs(double v)
{
    return 20.0 * std::log10(v / 32768.0);
}

std::vector<int> Decode(const LevelClip& clip)
{
    const auto view = WalkRiff(clip.bytes);
    if (!view || view->data.size() != 2 * kN)
        return {};
    std::vector<int> x(kN);
    for (int i = 0; i < kN; ++i)
        x[i] = static_cast<std::int16_t>(view->data[2 * i] | view->data[2 * i + 1] << 8);
    return x;
}

// Mean-square contribution of each DFT bin over the whole clip (one loop
// period), bins 0 to (N-1)/2; sums over bins are band powers.
std::vector<double> BinPower(const std::vector<int>& x)
{
    const std::unique_ptr<double, decltype(&fftw_free)> in(fftw_alloc_real(kN), fftw_free);
    const std::unique_ptr<fftw_complex, decltype(&fftw_free)> out(fftw_alloc_complex(kN / 2 + 1), fftw_free);
    const std::unique_ptr<fftw_plan_s, decltype(&fftw_destroy_plan)> plan(
        fftw_plan_dft_r2c_1d(kN, in.get(), out.get(), FFTW_ESTIMATE), fftw_destroy_plan);
    std::copy(x.begin(), x.end(), in.get());
    fftw_execute(plan.get());
    std::vector<double> power(kN / 2 + 1);
    for (int k = 0; k <= kN / 2; ++k) {
        const double m2 = out.get()[k][0] * out.get()[k][0] + out.get()[k][1] * out.get()[k][1];
        power[k] = (k == 0 ? 1.0 : 2.0) * m2 / (double{kN} * kN);
    }
    return power;
}

struct Clip {
    std::vector<int> x;
    std::vector<double> power;
};

// Decoded once per run; every test reads the same data.
const Clip& Measured(int number)
{
    static const std::array<Clip, kClipCount> clips = [] {
        std::array<Clip, kClipCount> c;
        for (int i = 0; i < kClipCount; ++i) {
            c[i].x = Decode(ClipSet()[i]);
            if (!c[i].x.empty())
                c[i].power = BinPower(c[i].x);
        }
        return c;
    }();
    return clips[number - 1];
}

// Band RMS level in dBFS over [lo, hi) Hz.
double BandLevel(const std::vector<double>& power, double lo, double hi)
{
    double sum = 0.0;
    for (int k = 1; k < static_cast<int>(power.size()); ++k)
        if (k * kBinHz >= lo && k * kBinHz < hi)
            sum += power[k];
    return 10.0 * std::log10(sum / (32768.0 * 32768.0));
}

struct Band {
    double centre, lo, hi;
};

// Base-2 bands, fraction 1 (octaves) or 3 (third octaves), centres
// 1000 * 2^(j / fraction); the top band is cut at the Nyquist frequency.
std::vector<Band> Bands(int fraction, int first, int last)
{
    std::vector<Band> bands;
    for (int j = first; j <= last; ++j) {
        const double centre = 1000.0 * std::exp2(double(j) / fraction);
        const double half = std::exp2(0.5 / fraction);
        bands.push_back({centre, centre / half, std::min(centre * half, kNyquist + kBinHz)});
    }
    return bands;
}

const std::vector<Band> kOctaves = Bands(1, -8, 2);  // 4 Hz .. 4 kHz

double Rms(const std::vector<int>& x, int begin, int length)
{
    double sum = 0.0;
    for (int i = 0; i < length; ++i) {
        const double v = x[(begin + i) % kN];  // windows run on across the loop point
        sum += v * v;
    }
    return std::sqrt(sum / length);
}

double Percentile(std::vector<double> v, double fraction)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(fraction * (v.size() - 1))];
}

class ReferenceClip : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(x.size(), std::size_t{kN}); }
    const std::vector<int>& x = Measured(1).x;
    const std::vector<double>& power = Measured(1).power;
};

TEST_F(ReferenceClip, OneFullScalePeakAndNoClipHoldsMinus32768)
{
    EXPECT_EQ(*std::max_element(x.begin(), x.end()), 32767);
    EXPECT_EQ(std::count(x.begin(), x.end(), 32767), 1);
    for (int n = 1; n <= kClipCount; ++n) {
        SCOPED_TRACE(n);
        const auto& c = Measured(n).x;
        ASSERT_EQ(c.size(), std::size_t{kN});
        EXPECT_GT(*std::min_element(c.begin(), c.end()), -32768);
    }
}

TEST_F(ReferenceClip, PinkWithFlatOctaveAndThirdOctaveBands)
{
    // Octaves from 31.5 Hz to 4 kHz set the line; the pink slope holds
    // down to the 4 Hz octave.
    double mean = 0.0;
    for (std::size_t b = 3; b < kOctaves.size(); ++b)
        mean += BandLevel(power, kOctaves[b].lo, kOctaves[b].hi) / (kOctaves.size() - 3);
    for (const Band& band : kOctaves) {
        SCOPED_TRACE(band.centre);
        EXPECT_NEAR(BandLevel(power, band.lo, band.hi), mean, 1.0);
    }

    // Third octaves 20 Hz .. 5 kHz: no band off the pink line by 1 dB or more.
    const auto thirds = Bands(3, -17, 7);
    double thirdMean = 0.0;
    for (const Band& band : thirds)
        thirdMean += BandLevel(power, band.lo, band.hi) / thirds.size();
    for (const Band& band : thirds) {
        SCOPED_TRACE(band.centre);
        EXPECT_NEAR(BandLevel(power, band.lo, band.hi), thirdMean, 1.0);
    }
}

TEST_F(ReferenceClip, NoSpectralLineStandsOutOfItsNeighbourhood)
{
    // The clip is one loop period, so each bin is one steady sinusoid of the
    // loop. Weighted by frequency a pink spectrum is level; compare every bin
    // from 4 Hz up with the median of the 16 bins either side.
    const int top = static_cast<int>(power.size()) - 1;
    std::vector<double> level(power.size());
    for (int k = 1; k <= top; ++k)
        level[k] = power[k] * k;
    double worst = 0.0;
    int worstBin = 0;
    for (int k = 12; k <= top; ++k) {
        std::vector<double> around;
        for (int j = std::max(1, k - 16); j <= std::min(top, k + 16); ++j)
            if (j != k)
                around.push_back(level[j]);
        const double excess = 10.0 * std::log10(level[k] / Percentile(around, 0.5));
        if (excess > worst) {
            worst = excess;
            worstBin = k;
        }
    }
    EXPECT_LT(worst, 8.0) << "at " << worstBin * kBinHz << " Hz";
}

TEST_F(ReferenceClip, GaussianLikeAmplitudesWithoutOffset)
{
    double mean = 0.0;
    for (int v : x)
        mean += double(v) / kN;
    double m2 = 0.0, m3 = 0.0, m4 = 0.0;
    for (int v : x) {
        const double d = v - mean;
        m2 += d * d / kN;
        m3 += d * d * d / kN;
        m4 += d * d * d * d / kN;
    }
    const double sigma = std::sqrt(m2);
    const auto beyond3 =
        std::count_if(x.begin(), x.end(), [&](int v) { return std::fabs(v - mean) > 3 * sigma; });

    EXPECT_LT(std::fabs(mean), 50.0);
    EXPECT_LT(std::fabs(m3 / (m2 * sigma)), 0.1);  // skewness
    EXPECT_NEAR(m4 / (m2 * m2), 3.0, 0.3);  // kurtosis
    // A Gaussian puts 0.27 % beyond three standard deviations.
    EXPECT_GT(beyond3, kN * 0.001);
    EXPECT_LT(beyond3, kN * 0.005);
}

TEST_F(ReferenceClip, SteadyLevelWithoutFadesAcrossTheLoopPoint)
{
    const double whole = Dbfs(Rms(x, 0, kN));
    struct Case {
        int window;  // samples
        double tolerance;  // dB either side of the whole clip's level
    };
    // Quarter seconds and 50 ms starting at every sample round the loop, so
    // the windows that straddle the loop point are measured too. A gap, a
    // dip or a 50 ms fade falls outside.
    for (const Case& c : {Case{2756, 1.5}, Case{551, 3.5}}) {
        SCOPED_TRACE(c.window);
        double sum = 0.0;
        for (int i = 0; i < c.window; ++i)
            sum += double(x[i]) * x[i];
        double lowest = 0.0, highest = -200.0;
        for (int begin = 0; begin < kN; ++begin) {
            const double level = Dbfs(std::sqrt(std::max(sum, 0.0) / c.window));
            lowest = std::min(lowest, level);
            highest = std::max(highest, level);
            const double in = x[(begin + c.window) % kN], out = x[begin];
            sum += in * in - out * out;  // integers, so the running sum is exact
        }
        EXPECT_GT(lowest, whole - c.tolerance);
        EXPECT_LT(highest, whole + c.tolerance);
    }
    // No fade in or out: the clip's own first and last 256 samples.
    EXPECT_NEAR(Dbfs(Rms(x, 0, 256)), whole, 3.0);
    EXPECT_NEAR(Dbfs(Rms(x, kN - 256, 256)), whole, 3.0);
}

TEST_F(ReferenceClip, LoopPointLooksLikeAnyOtherPosition)
{
    // Step from one sample to the next, and the jump between the means of
    // the 16 samples before and after, at every position round the loop;
    // position 0 is the loop point. A click there ranks among the largest
    // steps, a jump of the baseline among the largest mean jumps; a seamless
    // loop point ranks anywhere.
    std::vector<double> steps, jumps;
    for (int i = 0; i < kN; ++i) {
        double before = 0.0, after = 0.0;
        for (int j = 0; j < 16; ++j) {
            before += x[(i + kN - 16 + j) % kN];
            after += x[(i + j) % kN];
        }
        jumps.push_back(std::fabs(after - before) / 16);
        if (i > 0)
            steps.push_back(std::abs(x[i] - x[i - 1]));
    }
    const double seamStep = std::abs(x[0] - x[kN - 1]);
    EXPECT_LE(seamStep, Percentile(steps, 0.9)) << "median step " << Percentile(steps, 0.5);
    EXPECT_LE(jumps[0], Percentile(jumps, 0.95));
}

struct DerivedCase {
    int number;
    int attenuationDb;
};
constexpr DerivedCase kDerived[] = {{2, 1}, {3, 3}, {4, 5}, {5, 10}};

double Gain(int attenuationDb)
{
    return std::pow(10.0, -attenuationDb / 20.0);
}

TEST(DerivedClips, DitheredGainOfTheReferenceSampleBySample)
{
    const auto& x = Measured(1).x;
    ASSERT_EQ(x.size(), std::size_t{kN});
    for (const DerivedCase& c : kDerived) {
        SCOPED_TRACE(c.number);
        const auto& y = Measured(c.number).x;
        ASSERT_EQ(y.size(), std::size_t{kN});
        const double g = Gain(c.attenuationDb);

        int up = 0, down = 0;
        double sum = 0.0, sumSquares = 0.0, largest = 0.0;
        for (int i = 0; i < kN; ++i) {
            const long nearest = std::lround(x[i] * g);
            ASSERT_LE(std::abs(y[i] - nearest), 1) << "sample " << i;
            up += y[i] > nearest;
            down += y[i] < nearest;
            const double e = y[i] - x[i] * g;
            sum += e;
            sumSquares += e * e;
            largest = std::max(largest, std::fabs(e));
        }
        const int off = up + down;
        // TPDF dither moves about one sample in three, as often up as down
        // (four standard deviations of a fair coin).
        EXPECT_NEAR(off / double{kN}, 1.0 / 3.0, 0.03);
        EXPECT_LE(std::abs(up - down), 4.0 * std::sqrt(off));
        // Error: mean 0, RMS 0.5 LSB (1/6 dither + 1/12 rounding), under 1.5.
        EXPECT_NEAR(sum / kN, 0.0, 0.015);
        EXPECT_NEAR(std::sqrt(sumSquares / kN), 0.5, 0.015);
        EXPECT_LT(largest, 1.5);

        const int peak = *std::max_element(y.begin(), y.end());
        EXPECT_LE(std::abs(peak - std::lround(32767 * g)), 1);
    }
}

TEST(DerivedClips, DitherErrorsUncorrelatedInTimeAndBetweenClips)
{
    // A shared or repeated dither sequence correlates the errors strongly
    // (about 0.6); independent draws stay within four standard deviations.
    const auto& x = Measured(1).x;
    ASSERT_EQ(x.size(), std::size_t{kN});
    std::vector<std::vector<double>> errors;
    for (const DerivedCase& c : kDerived) {
        const auto& y = Measured(c.number).x;
        ASSERT_EQ(y.size(), std::size_t{kN});
        std::vector<double>& e = errors.emplace_back(kN);
        for (int i = 0; i < kN; ++i)
            e[i] = y[i] - x[i] * Gain(c.attenuationDb);
    }
    const auto correlation = [](const std::vector<double>& a, const std::vector<double>& b, int lag) {
        double ab = 0.0, aa = 0.0, bb = 0.0;
        for (int i = 0; i + lag < kN; ++i) {
            ab += a[i] * b[i + lag];
            aa += a[i] * a[i];
            bb += b[i + lag] * b[i + lag];
        }
        return ab / std::sqrt(aa * bb);
    };
    const double bound = 4.0 / std::sqrt(double{kN});
    for (std::size_t i = 0; i < errors.size(); ++i) {
        SCOPED_TRACE(kDerived[i].number);
        for (int lag : {1, 2})
            EXPECT_LT(std::fabs(correlation(errors[i], errors[i], lag)), bound) << "lag " << lag;
        for (std::size_t j = i + 1; j < errors.size(); ++j)
            EXPECT_LT(std::fabs(correlation(errors[i], errors[j], 0)), bound)
                << "with clip " << kDerived[j].number;
    }
}

TEST(DerivedClips, RmsAndEveryOctaveStepByTheAttenuation)
{
    const Clip& ref = Measured(1);
    ASSERT_EQ(ref.x.size(), std::size_t{kN});
    for (const DerivedCase& c : kDerived) {
        SCOPED_TRACE(c.number);
        const Clip& clip = Measured(c.number);
        ASSERT_EQ(clip.x.size(), std::size_t{kN});
        EXPECT_NEAR(Dbfs(Rms(clip.x, 0, kN)) - Dbfs(Rms(ref.x, 0, kN)), -c.attenuationDb, 0.001);
        for (const Band& band : kOctaves) {
            SCOPED_TRACE(band.centre);
            EXPECT_NEAR(BandLevel(clip.power, band.lo, band.hi) - BandLevel(ref.power, band.lo, band.hi),
                        -c.attenuationDb, 0.001);
        }
    }
}

}  // namespace
