// make_clips DIR: writes the five level clips clip1.wav .. clip5.wav into DIR.
//
// Clip 1 is pink noise built in the frequency domain over exactly one period
// of 33075 samples, so the loop point joins with no discontinuity: every bin
// from 1/3 Hz to the Nyquist frequency gets the pink magnitude (rolled off
// below about 2 Hz) and a random phase, and one inverse transform turns them
// into the waveform. Clips 2 to 5 are clip 1 times 10^(-d/20) with fresh TPDF
// dither for every sample, rounded to the nearest integer.
//
// The committed clips must come out byte for byte on any x86-64 machine, so
// everything here is plain IEEE double arithmetic in a fixed order: our own
// random generator, our own sine/cosine of exact table indices (libm may pick
// a different kernel per CPU), no std::pow, no std distributions, and the
// build turns off FMA contraction for this file.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kSampleCount = 33075;  // 3.000 s at 11025 per second
constexpr int kSampleRate = 11025;
constexpr int kHeaderSize = 44;
constexpr int kDataSize = 2 * kSampleCount;

// Fixed seeds. The noise seed is the one among the first 256 whose draw
// comes closest to the level figures the clips are known by: RMS -11.45 dBFS
// (crest factor 11.45 dB) and quarter-second levels of -12.3 to -10.6 dBFS.
constexpr std::uint64_t kNoiseSeed = 86;
constexpr std::uint64_t kDitherSeed = 0x4c6175746f6d6174;  // "Lautomat"

// Roll-off corner of the pink spectrum, in bins (1/3 Hz each): 2 Hz.
constexpr double kCornerBin = 6.0;

struct Derived {
    int attenuationDb;
    double gain;  // nearest double to 10^(-attenuationDb/20)
};
constexpr std::array<Derived, 4> kDerived{{
    {1, 0.89125093813374552995},
    {3, 0.70794578438413791080},
    {5, 0.56234132519034908039},
    {10, 0.31622776601683793320},
}};

// xoshiro256** seeded through splitmix64: the stream is defined by this code
// alone, whatever the standard library does.
class Random {
public:
    explicit Random(std::uint64_t seed)
    {
        for (std::uint64_t& word : state_) {
            seed += 0x9e3779b97f4a7c15;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            word = z ^ (z >> 31);
        }
    }

    std::uint64_t Next()
    {
        const std::uint64_t result = Rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = Rotl(state_[3], 45);
        return result;
    }

    // Uniform in [-0.5, +0.5), a multiple of 2^-53 and so exact.
    double Centered() { return static_cast<double>(Next() >> 11) * 0x1.0p-53 - 0.5; }

    // Uniform in [0, n) for n below 2^16, without modulo bias.
    int Below(int n)
    {
        const std::uint64_t limit = (std::uint64_t{1} << 17) / n * n;
        for (;;) {
            const std::uint64_t r = Next() >> 47;
            if (r < limit)
                return static_cast<int>(r % n);
        }
    }

private:
    static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::array<std::uint64_t, 4> state_{};
};

struct Complex {
    double re;
    double im;
};

Complex operator*(Complex a, Complex b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

Complex operator+(Complex a, Complex b)
{
    return {a.re + b.re, a.im + b.im};
}

// cos and sin of an angle in [0, pi/4] by their Taylor series in Horner
// form; the first term left out is below 1e-23.
Complex UnitArc(double phi)
{
    const double p2 = phi * phi;
    double c = 0.0;
    double s = 0.0;
    for (int n = 11; n >= 1; --n) {
        c = (1.0 - c * p2 / ((2.0 * n) * (2.0 * n - 1.0)));
        s = (1.0 - s * p2 / ((2.0 * n + 1.0) * (2.0 * n)));
    }
    return {c, s * phi};
}

// e^(2 pi i m / n) for 0 <= m < n, reduced to the first octant with integer
// arithmetic only.
Complex UnitRoot(std::int64_t m, std::int64_t n)
{
    constexpr double kHalfPi = 1.5707963267948966192;
    const std::int64_t quadrant = 4 * m / n;
    const std::int64_t rest = 4 * m - quadrant * n;  // angle rest/n of a quarter turn
    Complex z;
    if (2 * rest <= n) {
        z = UnitArc(kHalfPi * static_cast<double>(rest) / static_cast<double>(n));
    } else {
        const Complex w = UnitArc(kHalfPi * static_cast<double>(n - rest) / static_cast<double>(n));
        z = {w.im, w.re};
    }
    switch (quadrant) {
    case 0:
        return z;
    case 1:
        return {-z.im, z.re};
    case 2:
        return {-z.re, -z.im};
    default:
        return {z.im, -z.re};
    }
}

// out[k] = sum over j < len of in[j * stride] * root[(j * k * step) mod N],
// root[m] = e^(2 pi i m / N) and len * step = N. Mixed radix, decimation in
// time, smallest factor first; 33075 = 3^3 * 5^2 * 7^2 keeps the radices small.
void Transform(const Complex* in, std::size_t stride, Complex* out, std::size_t len, std::size_t step,
               const std::vector<Complex>& root)
{
    if (len == 1) {
        out[0] = in[0];
        return;
    }
    std::size_t p = 2;
    while (len % p != 0)
        ++p;
    const std::size_t m = len / p;
    for (std::size_t r = 0; r < p; ++r)
        Transform(in + r * stride, stride * p, out + r * m, m, step * p, root);

    const std::size_t n = root.size();
    std::vector<Complex> column(p);
    for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t r = 0; r < p; ++r)
            column[r] = out[r * m + k];
        for (std::size_t q = 0; q < p; ++q) {
            const std::size_t j = k + q * m;
            Complex sum = column[0];
            for (std::size_t r = 1; r < p; ++r)
                sum = sum + column[r] * root[(r * j * step) % n];
            out[j] = sum;
        }
    }
}

std::vector<std::int16_t> ReferenceSignal(std::uint64_t seed)
{
    constexpr int n = kSampleCount;
    std::vector<Complex> root(n);
    for (int m = 0; m < n; ++m)
        root[m] = UnitRoot(m, n);

    // One-sided spectrum: the real part of its transform is the waveform. The
    // magnitudes are fixed, so every octave band gets exactly its pink share
    // whatever the phases; only the phases are random.
    Random random(seed);
    std::vector<Complex> spectrum(n, Complex{0.0, 0.0});
    for (int k = 1; 2 * k < n; ++k) {
        const double r = static_cast<double>(k) / kCornerBin;
        const double r4 = r * r * r * r;
        const double power = (1.0 / k) * (r4 / (1.0 + r4));
        const Complex phase = root[random.Below(n)];
        const double magnitude = std::sqrt(power);  // correctly rounded by IEEE 754
        spectrum[k] = {magnitude * phase.re, magnitude * phase.im};
    }
    std::vector<Complex> wave(n);
    Transform(spectrum.data(), 1, wave.data(), n, 1, root);

    int peakAt = 0;
    for (int i = 1; i < n; ++i)
        if (std::fabs(wave[i].re) > std::fabs(wave[peakAt].re))
            peakAt = i;
    // The largest magnitude becomes +32767, so no sample reaches -32768.
    const double scale = 32767.0 / wave[peakAt].re;
    std::vector<std::int16_t> samples(n);
    for (int i = 0; i < n; ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(wave[i].re * scale));
    return samples;
}

// x * g plus triangular dither (two independent uniform values), rounded to
// the nearest integer; every sample takes fresh draws from the one stream.
std::vector<std::int16_t> Attenuate(const std::vector<std::int16_t>& reference, double gain, Random& random)
{
    std::vector<std::int16_t> samples(reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double dither = random.Centered() + random.Centered();
        samples[i] = static_cast<std::int16_t>(std::lround(reference[i] * gain + dither));
    }
    return samples;
}

void PutU16(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    PutU16(out, v & 0xffff);
    PutU16(out, v >> 16);
}

void PutTag(std::vector<std::uint8_t>& out, const char (&tag)[5])
{
    out.insert(out.end(), tag, tag + 4);
}

std::vector<std::uint8_t> WaveImage(const std::vector<std::int16_t>& samples)
{
    std::vector<std::uint8_t> image;
    image.reserve(kHeaderSize + kDataSize);
    PutTag(image, "RIFF");
    PutU32(image, kHeaderSize - 8 + kDataSize);
    PutTag(image, "WAVE");
    PutTag(image, "fmt ");
    PutU32(image, 16);
    PutU16(image, 1);  // PCM
    PutU16(image, 1);  // mono
    PutU32(image, kSampleRate);
    PutU32(image, kSampleRate * 2);
    PutU16(image, 2);
    PutU16(image, 16);
    PutTag(image, "data");
    PutU32(image, kDataSize);
    for (std::int16_t s : samples)
        PutU16(image, static_cast<std::uint16_t>(s));
    return image;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_clips DIR\n");
        return 2;
    }
    const std::string dir = argv[1];

    const std::vector<std::int16_t> reference = ReferenceSignal(kNoiseSeed);
    std::vector<std::vector<std::int16_t>> clips{reference};
    Random dither(kDitherSeed);
    for (const Derived& d : kDerived)
        clips.push_back(Attenuate(reference, d.gain, dither));

    for (std::size_t i = 0; i < clips.size(); ++i) {
        const std::string path = dir + "/clip" + std::to_string(i + 1) + ".wav";
        if (!WriteFile(path, WaveImage(clips[i]))) {
            std::fprintf(stderr, "make_clips: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
