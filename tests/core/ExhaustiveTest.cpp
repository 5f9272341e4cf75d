// Compares every production row kernel with the literal extended-precision
// model, with 8-bit and with 16-bit components: every (h0, hy, hx) byte
// triple for a table of scales; 6 × 10⁸ random 16-bit triples; 10⁸ float
// triples in classes (typical, huge, tiny, beside the encodings' patched
// bands); float and 16-bit triples chosen to put L on or next to a float
// rounding midpoint, where the fast path hands over to the exact fallback;
// and both encodings on every float of their patched bands and around them.
// Slow (about a minute on two cores): labelled so the quick run can skip it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <quilvane/QuilvaneError.h>

#include "NormalKernel.h"
#include "NormalPixel.h"
#include "NormalRow.h"
#include "ReferenceModel.h"

namespace quilvane {
namespace {

// Runs `work(i)` for i in [0, count) on every hardware thread.
void InParallel(int count, const std::function<void(int)>& work) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < n; ++t)
        threads.emplace_back([&] {
            for (int i; (i = next++) < count;) work(i);
        });
    for (auto& t : threads) t.join();
}

// What a comparison met, to show that the cases it was built for occurred.
struct Tally {
    std::atomic<long> Pixels{0};
    std::atomic<long> Overflows{0}, Invalids{0};
    std::atomic<long> LoneFaultRows{0};  // rows whose only failing pixel the kernel had to find
    std::atomic<long> FalseAlarms{0};    // kernel calls that reported a fault no pixel has
    std::atomic<long> NearMidpoint{0};   // pixels whose double L the certificate rejects
    std::atomic<long> DoubleWrong{0};    // ... and whose double L rounds to another float
    std::atomic<long> InPatchedBand{0};  // components in the band Encode and Encode16 patch
};

// The model and the kernels' view of each sample type.
reference::Pixel ModelPixel(std::uint8_t h0, std::uint8_t hy, std::uint8_t hx, float Scale) {
    return reference::ComputePixel(h0, hy, hx, Scale);
}
reference::Pixel ModelPixel(std::uint16_t h0, std::uint16_t hy, std::uint16_t hx, float Scale) {
    return reference::ComputePixel16(h0, hy, hx, Scale);
}
reference::Pixel ModelPixel(float h0, float hy, float hx, float Scale) {
    return reference::ComputePixelFloat(h0, hy, hx, Scale);
}
bool RunKernel(const RowKernel& k, const NormalScale& s, const std::uint8_t* row, const std::uint8_t* next,
               std::int32_t width, std::uint8_t* out, int stride, std::uint8_t last) {
    return k.Function(s, row, next, 1, width, out, stride, last);
}
bool RunKernel(const RowKernel& k, const NormalScale& s, const std::uint16_t* row, const std::uint16_t* next,
               std::int32_t width, std::uint8_t* out, int stride, std::uint16_t last) {
    return k.Function16(s, row, next, 1, width, out, stride, last);
}
bool RunKernel(const RowKernel& k, const NormalScale& s, const float* row, const float* next, std::int32_t width,
               std::uint8_t* out, int stride, float last) {
    return k.FunctionFloat(s, row, next, 1, width, out, stride, last);
}
float HeightOf(std::uint8_t byte) { return static_cast<float>(byte) * std::bit_cast<float>(kHeightStepBits); }
float HeightOf(std::uint16_t word) { return static_cast<float>(word) * std::bit_cast<float>(kHeightStep16Bits); }
float HeightOf(float h) { return h; }
std::string Text(std::uint8_t v) { return std::to_string(v); }
std::string Text(std::uint16_t v) { return std::to_string(v); }
std::string Text(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%a", static_cast<double>(v));
    return text;
}

// Whether the fast path leaves L of this pixel to the exact fallback, and
// whether double precision alone would have stored another L.
void CountMidpoint(const NormalScale& scale, float h0, float hy, float hx, Tally& tally) {
    const float Nx = -((hy - h0) * scale.sB);
    const float Ny = -((hx - h0) * scale.sA);
    const double Ld = std::sqrt((static_cast<double>(Nx) * Nx + static_cast<double>(Ny) * Ny) + scale.Nz2);
    if (!pixel::NearFloatMidpoint(Ld) || std::isinf(Nx) || std::isinf(Ny)) return;
    ++tally.NearMidpoint;
    if (static_cast<float>(Ld) != reference::Length(Nx, Ny, scale.Nz)) ++tally.DoubleWrong;
}

// The message ComputeNormalMap raises for a 2 × 2 plane whose first pixel
// in the model's order (column 0, stored row 0) has heights (h0, hy, hx),
// or "".
template <typename Sample>
std::string FirstPixelMessage(Sample h0, Sample hy, Sample hx, float Scale) {
    const Sample samples[4] = {h0, hx, hy, h0};  // row 0, then row 1, its row neighbour
    HeightPlane plane{reinterpret_cast<const std::uint8_t*>(samples), 2 * sizeof(Sample), sizeof(Sample), 2, 2,
                      sizeof(Sample)};
    std::uint8_t out[12];
    try {
        ComputeNormalMap(plane, Scale, OutputFormat::RGB, out, 6, 1);
    } catch (const QuilvaneError& e) {
        return e.what();
    }
    return "";
}

std::string ModelMessage(const reference::Pixel& p) {
    return p.Overflow ? "Floating point overflow" : p.Invalid ? "Invalid floating point operation" : "";
}

// The entries the model gives for a row: `entries` components per pixel
// (3, or 4 with the height as alpha), bytes or, when `wide`, 16-bit words
// in the machine's order; zero for a failing pixel.
template <typename Sample>
std::vector<std::uint8_t> ModelEntries(const std::vector<reference::Pixel>& want, const std::vector<Sample>& row,
                                       int entries, bool wide) {
    const int size = wide ? 2 : 1;
    std::vector<std::uint8_t> out(want.size() * entries * size, 0);
    for (std::size_t x = 0; x < want.size(); ++x) {
        const reference::Pixel& p = want[x];
        if (p.Failed()) continue;
        std::uint8_t* entry = &out[x * entries * size];
        if (wide) {
            const std::uint16_t words[4] = {reference::Encode16(p.Z), reference::Encode16(p.Y),
                                            reference::Encode16(p.X), reference::Alpha16(row[x])};
            std::memcpy(entry, words, static_cast<std::size_t>(entries) * 2);
        } else {
            const std::uint8_t bytes[4] = {p.Blue, p.Green, p.Red, reference::Alpha8(row[x])};
            std::memcpy(entry, bytes, static_cast<std::size_t>(entries));
        }
    }
    return out;
}

// The components of an entry, as numbers.
std::string EntryText(const std::uint8_t* entry, int entries, bool wide) {
    std::string text;
    for (int i = 0; i < entries; ++i) {
        unsigned v = entry[i];
        if (wide) {
            std::uint16_t word;
            std::memcpy(&word, entry + 2 * i, 2);
            v = word;
        }
        if (i) text += ' ';
        text += std::to_string(v);
    }
    return text;
}

// Compares every row kernel, with 8-bit and 16-bit components, with the
// model on the row (row[x], next[x], row[x + 1]) whose last pixel takes
// row[0] as its column neighbour, `entries` components (3, or 4 with the
// height as alpha). A row with a failing pixel must be reported; its other
// pixels still hold the model's entries, and so do all pixels of a row the
// kernel reports wrongly (ComputeBand keeps such a row once it finds no
// failing pixel in it). Each failing pixel, alone, must be reported too,
// and through ComputeNormalMap give its message (the first few of a row).
// Returns a description of the first mismatch, or "".
template <typename Sample>
std::string CheckRow(float Scale, const std::vector<Sample>& row, const std::vector<Sample>& next, int entries,
                     Tally& tally) {
    const auto width = static_cast<std::int32_t>(row.size());
    auto right = [&](std::int32_t x) { return row[(x + 1) % width]; };
    std::vector<reference::Pixel> want(row.size());
    std::vector<std::int32_t> failing;
    long overflows = 0;
    for (std::int32_t x = 0; x < width; ++x) {
        want[x] = ModelPixel(row[x], next[x], right(x), Scale);
        if (want[x].Failed()) failing.push_back(x);
        overflows += want[x].Overflow;
    }
    tally.Pixels += width;
    tally.Overflows += overflows;
    tally.Invalids += static_cast<long>(failing.size()) - overflows;
    tally.LoneFaultRows += failing.size() == 1;
    auto where = [&](const char* kernel, bool wide, std::int32_t x) {
        return std::string(kernel) + (wide ? ", 16-bit" : ", 8-bit") + ", scale " + Text(Scale) + ", h0 " +
               Text(row[x]) + " hy " + Text(next[x]) + " hx " + Text(right(x)) + ": ";
    };
    const NormalScale narrowScale(Scale);
    if (narrowScale.Overflow) {  // s × s overflows: ComputeNormalBands stops before any kernel runs
        for (std::int32_t x = 0; x < width; ++x)
            if (!want[x].Overflow) return where("model", false, x) + "s x s overflows but the pixel does not";
        return "";
    }
    long inBand = 0;
    for (std::int32_t x = 0; x < width; ++x) {
        if (want[x].Failed()) continue;
        CountMidpoint(narrowScale, HeightOf(row[x]), HeightOf(next[x]), HeightOf(right(x)), tally);
        for (const float n : {want[x].X, want[x].Y}) {
            const auto bits = std::bit_cast<std::uint32_t>(n);
            inBand += bits - pixel::kBandFirst <= pixel::kBandLast - pixel::kBandFirst ||
                      bits - pixel::kBand16First <= pixel::kBand16Last - pixel::kBand16First;
        }
    }
    tally.InPatchedBand += inBand;

    for (const bool wide : {false, true}) {
        NormalConvention convention;
        convention.Wide = wide;
        const NormalScale scale(Scale, convention);
        const int stride = entries * (wide ? 2 : 1);
        const std::vector<std::uint8_t> expected = ModelEntries(want, row, entries, wide);
        std::vector<std::uint8_t> got(expected.size());
        for (const RowKernel& kernel : SupportedRowKernels()) {
            const bool ok = RunKernel(kernel, scale, row.data(), next.data(), width, got.data(), stride, row[0]);
            if (ok && !failing.empty()) return where(kernel.Name, wide, failing[0]) + "the fault was not reported";
            tally.FalseAlarms += !ok && failing.empty();
            // A failing pixel's entry is unspecified.
            for (const std::int32_t x : failing) std::memset(&got[static_cast<std::size_t>(x) * stride], 0, stride);
            if (got != expected) {
                const auto first = std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
                const auto x = static_cast<std::int32_t>(first / stride);
                const std::size_t at = static_cast<std::size_t>(x) * stride;
                return where(kernel.Name, wide, x) + "at x: " + std::to_string(x) + ": got " +
                       EntryText(&got[at], entries, wide) + ", want " + EntryText(&expected[at], entries, wide);
            }
            // Each failing pixel on its own: a row of one.
            std::uint8_t one[8];
            for (std::size_t i = 0; i < failing.size() && i < 8; ++i) {
                const std::int32_t x = failing[i];
                if (RunKernel(kernel, scale, &row[x], &next[x], 1, one, stride, right(x)))
                    return where(kernel.Name, wide, x) + "the fault of the pixel alone was not reported";
            }
        }
    }
    for (std::size_t i = 0; i < failing.size() && i < 2; ++i) {
        const std::int32_t x = failing[i];
        const std::string message = FirstPixelMessage(row[x], next[x], right(x), Scale);
        if (message != ModelMessage(want[x]))
            return where("ComputeNormalMap", false, x) + "message \"" + message + "\", want \"" +
                   ModelMessage(want[x]) + "\"";
    }
    return "";
}

// A de Bruijn sequence of order 2 over the bytes: read cyclically, every
// ordered pair (a, b) appears exactly once as neighbours.
std::vector<std::uint8_t> EveryBytePair() {
    std::vector<std::uint8_t> sequence;
    std::vector<int> a(3, 0);
    const int k = 256, n = 2;
    // Fredricksen–Kessler–Maiorana: concatenated Lyndon words.
    auto db = [&](auto&& self, int t, int p) -> void {
        if (t > n) {
            if (n % p == 0)
                for (int j = 1; j <= p; ++j) sequence.push_back(static_cast<std::uint8_t>(a[j]));
        } else {
            a[t] = a[t - p];
            self(self, t + 1, p);
            for (int j = a[t - p] + 1; j < k; ++j) {
                a[t] = j;
                self(self, t + 1, t);
            }
        }
    };
    db(db, 1, 1);
    return sequence;
}

void PrintTally(const char* what, const Tally& t) {
    std::printf("%s: %ld pixels, %ld overflowing, %ld invalid, %ld rows with one failing pixel, %ld false alarms, "
                "%ld with L left to the exact fallback, %ld of them where double alone rounds otherwise, "
                "%ld components in a patched encoding band\n",
                what, t.Pixels.load(), t.Overflows.load(), t.Invalids.load(), t.LoneFaultRows.load(),
                t.FalseAlarms.load(), t.NearMidpoint.load(), t.DoubleWrong.load(), t.InPatchedBand.load());
}

TEST(Exhaustive, EveryHeightTripleMatchesTheModel) {
    if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    const std::vector<float> scales = {
        1.0f, -1.0f,  0.5f,  10.0f, 1e-3f, 1e-9f, 1e-20f,  1e10f, 1e17f, 1.5e19f, 123.456f, -123.456f, 0.1f,
        7.0f, 255.0f, 1e-5f, 1e5f,  1e15f, 3e16f, 1.8e20f, 2e20f, 0.0f,  1e-23f,  1e-40f,   -3.3e-7f,  65535.0f,
    };
    const std::vector<std::uint8_t> row = EveryBytePair();
    ASSERT_EQ(row.size(), 65536u);
    // Column neighbours come from the cyclic pairs; the row neighbour differs
    // from the pixel by v, so all 256 values of v cover every triple.
    std::vector<std::string> failures(scales.size() * 256);
    Tally tally;
    InParallel(static_cast<int>(failures.size()), [&](int task) {
        const std::size_t s = task / 256;
        const int v = task % 256;
        std::vector<std::uint8_t> next(row.size());
        for (std::size_t x = 0; x < row.size(); ++x) next[x] = static_cast<std::uint8_t>(row[x] + v);
        failures[task] = CheckRow(scales[s], row, next, (s + v) % 2 == 0 ? 3 : 4, tally);
    });
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");
    PrintTally("byte triples", tally);
    EXPECT_GT(tally.NearMidpoint.load(), 0);
}

// 16-bit samples: 10⁸ random triples over a table of scales, half of them
// with neighbours close to the pixel (flat regions and steep ones alike).
TEST(Exhaustive, Random16BitTriplesMatchTheModel) {
    if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    // k16 is the float nearest to 1/65535, derived here independently.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(reference::Store(1.0L / 65535)), kHeightStep16Bits);
    const std::vector<float> scales = {1.0f, -0.37f, 1e-3f, 1e3f, 1e-19f, 65535.0f};
    constexpr std::int32_t kWidth = 1 << 16;
    constexpr int kRowsPerScale = 1526;  // × 6 scales × 65536 pixels > 10⁸
    std::vector<std::string> failures(scales.size() * kRowsPerScale);
    Tally tally;
    InParallel(static_cast<int>(failures.size()), [&](int task) {
        std::vector<std::uint16_t> row(kWidth), next(kWidth);
        std::mt19937_64 random(static_cast<std::uint64_t>(task));
        const bool close = task % 2 == 1;
        for (std::int32_t x = 0; x < kWidth; ++x) {
            row[x] = static_cast<std::uint16_t>(random());
            next[x] = close ? static_cast<std::uint16_t>(row[x] + static_cast<int>(random() % 65) - 32)
                            : static_cast<std::uint16_t>(random());
        }
        if (close)  // column neighbours close too
            for (std::int32_t x = 1; x < kWidth; ++x)
                row[x] = static_cast<std::uint16_t>(row[x - 1] + static_cast<int>(random() % 65) - 32);
        failures[task] = CheckRow(scales[task / kRowsPerScale], row, next, task % 3 == 0 ? 4 : 3, tally);
    });
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");
    PrintTally("random 16-bit triples", tally);
}

// The scales of the float tests: ordinary ones of either sign, powers of
// ten far apart, 1e-20 (N.z below 2⁻¹²⁴: the careful path) and 3e-23,
// where s × s underflows to 0 and a flat pixel's normal is the zero vector.
const std::vector<float> kFloatScales = {1.0f, 0.5f, 10.0f, 1e-3f, 1e6f, 1e-20f, -0.37f, 3e-23f};

// A float of random sign and significand whose leading bit is 2^e for a
// random e in [low, high]; below 2⁻¹²⁶ a subnormal (or zero), its
// significand cut short.
float RandomFloat(std::mt19937_64& random, int low, int high) {
    const int e = low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1));
    const auto significand = static_cast<std::uint32_t>(random() & 0x7FFFFF);
    const float f = e >= -126 ? std::bit_cast<float>(static_cast<std::uint32_t>(e + 127) << 23 | significand)
                              : std::bit_cast<float>((0x800000u | significand) >> std::min(-126 - e, 24));
    return random() & 1 ? -f : f;
}

enum class FloatClass { Typical, Huge, Tiny, BesideEncodingBand, Count };

// A row of float heights of one class.
void MakeFloatRow(FloatClass kind, std::mt19937_64& random, float Scale, std::vector<float>& row,
                  std::vector<float>& next) {
    const auto width = static_cast<std::int32_t>(row.size());
    auto unit = [&] { return static_cast<float>(random() >> 40) * 0x1p-24f; };  // [0, 1), 24 bits
    switch (kind) {
        case FloatClass::Typical: {
            // [0, 1]; every other row with neighbours a few steps of 2⁻²⁰
            // away, some equal (flat: a zero normal where s × s is 0).
            const bool close = random() & 1;
            auto step = [&] { return static_cast<float>(static_cast<int>(random() % 9) - 4) * 0x1p-20f; };
            row[0] = unit();
            for (std::int32_t x = 0; x < width; ++x) {
                if (x > 0) row[x] = close ? row[x - 1] + step() : unit();
                next[x] = close ? row[x] + step() : unit();
            }
            break;
        }
        case FloatClass::Huge: {
            // Magnitudes up to a ceiling drawn per row, mixed signs: from rows
            // where nothing overflows to rows where most pixels do.
            const int top = 100 + static_cast<int>(random() % 28);
            for (std::int32_t x = 0; x < width; ++x) {
                row[x] = RandomFloat(random, -20, top);
                next[x] = RandomFloat(random, -20, top);
            }
            break;
        }
        case FloatClass::Tiny:
            // Subnormal and barely normal heights: products and L far down.
            for (std::int32_t x = 0; x < width; ++x) {
                row[x] = RandomFloat(random, -160, -100);
                next[x] = random() % 4 == 0 ? row[x] : RandomFloat(random, -160, -100);
            }
            break;
        default: {
            // Pixels 2i: h0 = 0, a steep column step and a row step so small
            // that n = N.x / L lies between 2⁻⁷² and 2⁻⁴⁰ (either sign), around
            // the band where the extended sum of the encoding keeps bits the
            // double sum drops. Pixels 2i + 1 lie between them.
            const double s = NormalScale(Scale).sA;
            for (std::int32_t x = 0; x + 1 < width; x += 2) {
                const float steep = (random() & 1 ? 1.0f : -1.0f) * (0.25f + unit());
                const double base = std::sqrt(static_cast<double>(steep) * steep + s * s);
                const double n = std::ldexp(1.0 + unit(), -40 - static_cast<int>(random() % 33));
                row[x] = 0.0f;
                row[x + 1] = steep;
                next[x] = static_cast<float>((random() & 1 ? n : -n) * base);
                next[x + 1] = steep;
            }
            if (width % 2) row[width - 1] = next[width - 1] = 0.0f;
        }
    }
}

// 10⁸ float triples: for each scale, rows of each class.
TEST(Exhaustive, RandomFloatTriplesMatchTheModel) {
    if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    constexpr std::int32_t kWidth = 4096;
    constexpr int kRowsPerCase = 768;  // × 8 scales × 4 classes × 4096 pixels > 10⁸
    constexpr int kClasses = static_cast<int>(FloatClass::Count);
    const int tasks = static_cast<int>(kFloatScales.size()) * kClasses * kRowsPerCase;
    std::vector<std::string> failures(tasks);
    std::vector<Tally> tallies(kClasses);
    InParallel(tasks, [&](int task) {
        const float Scale = kFloatScales[task / (kClasses * kRowsPerCase)];
        const int kind = task / kRowsPerCase % kClasses;
        std::mt19937_64 random(static_cast<std::uint64_t>(task) + 1000);
        std::vector<float> row(kWidth), next(kWidth);
        MakeFloatRow(static_cast<FloatClass>(kind), random, Scale, row, next);
        failures[task] = CheckRow(Scale, row, next, task % 3 == 0 ? 4 : 3, tallies[kind]);
    });
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");
    const char* names[] = {"float, typical", "float, huge", "float, tiny", "float, beside the encoding band"};
    for (int k = 0; k < kClasses; ++k) PrintTally(names[k], tallies[k]);
    EXPECT_GT(tallies[static_cast<int>(FloatClass::Huge)].Overflows.load(), 0);
    EXPECT_GT(tallies[static_cast<int>(FloatClass::Huge)].LoneFaultRows.load(), 0);
    EXPECT_GT(tallies[static_cast<int>(FloatClass::Typical)].Invalids.load(), 0);
    EXPECT_GT(tallies[static_cast<int>(FloatClass::BesideEncodingBand)].InPatchedBand.load(), 0);
}

// ---- Triples whose L lies on or next to a float rounding midpoint ----

std::int64_t ISqrt(std::int64_t n) {
    auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

// Some n = a² + b² with a ≥ b ≥ 0, the first met from a random start, or
// a = -1 when n is no sum of two squares. n < 2²⁷: a few thousand tries.
std::array<std::int64_t, 2> TwoSquares(std::int64_t n, std::mt19937_64& random) {
    // Most n that are no such sum have a small prime 4k + 3 to an odd power.
    for (const std::int64_t p : {3, 7, 11, 19, 23, 31, 43, 47, 59, 67, 71, 79, 83}) {
        int power = 0;
        for (std::int64_t m = n; m % p == 0; m /= p) ++power;
        if (power % 2) return {-1, 0};
    }
    const std::int64_t low = ISqrt(n / 2), high = ISqrt(n);
    const std::int64_t span = high - low + 1;
    const std::int64_t start = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span));
    for (std::int64_t i = 0; i < span; ++i) {
        const std::int64_t a = low + (start + i) % span;
        const std::int64_t b = ISqrt(n - a * a);
        if (a * a + b * b == n) return {a, b};
    }
    return {-1, 0};
}

// X × 2^g as a float, or NaN when that is not exact.
float ExactFloat(std::int64_t X, int g) {
    const long double v = std::ldexp(static_cast<long double>(X), g);
    const float f = static_cast<float>(v);
    return static_cast<long double>(f) == v && std::isfinite(f) ? f : std::numeric_limits<float>::quiet_NaN();
}

// A height step d with -(d × s) = N as floats compute it, or NaN.
float StepFor(float N, float s) {
    const float guess = -N / s;
    float d = guess;
    for (int i = 0; i < 5; ++i) d = std::nextafter(d, -std::numeric_limits<float>::infinity());
    for (int i = 0; i < 9; ++i, d = std::nextafter(d, std::numeric_limits<float>::infinity()))
        if (std::isfinite(d) && -(d * s) == N) return d;
    return std::numeric_limits<float>::quiet_NaN();
}

// Float heights (0, hy, hx) whose N = (N.x, N.y, N.z) at `scale` satisfies
// N.x² + N.y² + Z² = D² in units of 2^g, D odd with 25 bits, so that D × 2^g
// lies halfway between two floats. Either N.z = Z × 2^g exactly (N.z
// comparable with L), or N.z is below one unit and Z is 0 or 1: then the
// extended sum lies a hair above or below D² where a double sum may drop
// the hair and tie. D² - Z² = (D - Z)(D + Z) is split into two squares by
// splitting each factor (Brahmagupta–Fibonacci). `top` puts D × 2^g at the
// float range's end, 2¹²⁸ - 2¹⁰³, where L rounds (ties to even) to 2¹²⁸ and
// overflows. Returns false when this attempt found none.
bool MidpointTriple(const NormalScale& scale, bool top, std::mt19937_64& random, std::array<float, 3>& heights) {
    const float Nz = scale.Nz;
    int e = 0;
    std::frexp(Nz, &e);  // Nz in [2^(e-1), 2^e)
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(Nz);
    const int lowest = Nz == 0 ? 0 : (bits >> 23 == 0 ? -149 : static_cast<int>(bits >> 23) - 150) +
                                         std::countr_zero((bits & 0x7FFFFFu) | (bits >> 23 ? 0x800000u : 0u));
    std::int64_t D, Z;
    int g;
    if (top) {
        g = 103;
        D = (1 << 25) - 1;
        if (Nz == 0 || lowest < g) return false;
        Z = static_cast<std::int64_t>(std::ldexp(static_cast<double>(Nz), -g));
    } else if (Nz != 0 && random() % 2 == 0) {
        // N.z = Z × 2^g, Z < 2²⁵ an integer.
        g = e - 25 + static_cast<int>(random() % static_cast<unsigned>(std::max(lowest - (e - 25) + 1, 1)));
        if (g > lowest) return false;
        Z = static_cast<std::int64_t>(std::ldexp(static_cast<double>(Nz), -g));
        D = (std::max<std::int64_t>(Z, 1 << 24) + static_cast<std::int64_t>(random() % (1 << 24))) | 1;
        if (D >= (1 << 25)) return false;
    } else {
        // N.z below one unit, by 0 to 40 binary places.
        g = Nz == 0 ? -130 + static_cast<int>(random() % 230) : e + static_cast<int>(random() % 41);
        Z = static_cast<std::int64_t>(random() % 2);
        D = ((1 << 24) + static_cast<std::int64_t>(random() % (1 << 24))) | 1;
    }
    const auto [a, b] = TwoSquares(D - Z, random);
    if (a < 0) return false;
    const auto [c, d] = TwoSquares(D + Z, random);
    if (c < 0) return false;
    const bool plus = random() & 1;
    std::int64_t X = plus ? a * c + b * d : a * c - b * d;
    std::int64_t Y = plus ? a * d - b * c : a * d + b * c;
    if (random() & 1) std::swap(X, Y);
    float Nx = ExactFloat(std::abs(X), g), Ny = ExactFloat(std::abs(Y), g);
    if (random() & 1) Nx = -Nx;
    if (random() & 1) Ny = -Ny;
    const float hy = StepFor(Nx, scale.sB), hx = StepFor(Ny, scale.sA);
    if (std::isnan(hy) || std::isnan(hx)) return false;
    heights = {0.0f, hy, hx};
    return true;
}

// Lays triples out as a row: pixel 2i is triple i, pixel 2i + 1 (between
// triple i's column neighbour and the next triple) a flat step and
// whatever lies between.
template <typename Sample>
void TriplesAsRow(const std::vector<std::array<Sample, 3>>& triples, std::vector<Sample>& row,
                  std::vector<Sample>& next) {
    row.clear();
    next.clear();
    for (const auto& t : triples) {
        row.insert(row.end(), {t[0], t[2]});
        next.insert(next.end(), {t[1], t[2]});
    }
}

// Float triples built to put L on a float rounding midpoint (exactly, or a
// hair off through N.z), for each scale, and at the end of the float range,
// where the midpoint decides between FLT_MAX and an overflow.
TEST(Exhaustive, FloatTriplesAtLRoundingMidpointsMatchTheModel) {
    if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    constexpr int kTriplesPerTask = 2048, kTasksPerScale = 4;
    // The usual scales, and s = m × 2⁵² with N.z = 2m² units of 2¹⁰³ at the
    // end of the float range, for odd m where (D - 2m²)(D + 2m²) with
    // D = 2²⁵ - 1 splits into two squares of floats.
    std::vector<std::pair<float, bool>> cases;
    for (const float Scale : kFloatScales)
        for (int i = 0; i < kTasksPerScale; ++i) cases.push_back({Scale, false});
    for (const int m : {11, 27, 97, 141, 393}) cases.push_back({static_cast<float>(std::ldexp(10.0 * m, 52)), true});
    std::vector<std::string> failures(cases.size());
    Tally tally;
    std::atomic<long> built{0}, topBuilt{0};
    InParallel(static_cast<int>(cases.size()), [&](int task) {
        const auto [Scale, top] = cases[task];
        const NormalScale scale(Scale);
        std::mt19937_64 random(static_cast<std::uint64_t>(task) + 77);
        std::vector<std::array<float, 3>> triples;
        const int wanted = top ? 16 : kTriplesPerTask;
        for (int attempt = 0; attempt < 50 * wanted && static_cast<int>(triples.size()) < wanted; ++attempt) {
            std::array<float, 3> t;
            if (MidpointTriple(scale, top, random, t)) triples.push_back(t);
        }
        built += static_cast<long>(triples.size());
        if (top) topBuilt += static_cast<long>(triples.size());
        std::vector<float> row, next;
        TriplesAsRow(triples, row, next);
        if (!row.empty()) failures[task] = CheckRow(Scale, row, next, task % 2 ? 4 : 3, tally);
    });
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");
    std::printf("float triples built on L rounding midpoints: %ld, %ld of them at the end of the float range\n",
                built.load(), topBuilt.load());
    PrintTally("float triples at midpoints (and the pixels between)", tally);
    EXPECT_GT(tally.NearMidpoint.load(), 0);
    EXPECT_GT(tally.DoubleWrong.load(), 0);
    EXPECT_GT(topBuilt.load(), 0);
}

// 16-bit triples whose double L the certificate rejects, for several
// scales. Where N.z is far below L (s = 2⁻³³ and 2⁻⁴⁰, and 1e-19 on the
// careful path), words below 512 or of the form odd × 2^t with the odd part
// below 256 give heights with few bits, and steps forming Pythagorean-like
// triples put L on a midpoint: about 1 in 4000 such triples, found by
// trying. At ordinary scales they are rarer than 1 in 10⁸: kRejected16
// holds ones found by trying every (hy, hx) for two h0 per scale.
struct Triple16 {
    float Scale;
    std::uint16_t H0, Hy, Hx;
};
const Triple16 kRejected16[] = {
    {1.0f, 30000, 2736, 32416}, {1.0f, 30000, 15810, 22941}, {1.0f, 30000, 16300, 43234}, {1.0f, 30000, 16533, 25908},
    {1.0f, 30000, 16533, 34092}, {1.0f, 30000, 16666, 17714}, {1.0f, 30000, 16666, 42286},
    {1.0f, 30000, 17049, 42184}, {1.0f, 30000, 17714, 43334}, {1.0f, 30000, 20575, 22570},
    {1.0f, 30000, 20575, 37430}, {1.0f, 30000, 25340, 64821}, {1.0f, 30000, 27420, 44787},
    {1.0f, 30000, 31338, 60877}, {1.0f, 30000, 34660, 64821}, {1.0f, 30000, 42286, 43334}, {1.0f, 777, 190, 52286},
    {1.0f, 777, 1364, 52286}, {1.0f, 777, 2134, 26642}, {1.0f, 777, 3193, 28041}, {1.0f, 777, 3409, 4619},
    {1.0f, 777, 3470, 4693}, {1.0f, 777, 4543, 52128}, {1.0f, 777, 4681, 19169}, {1.0f, 777, 4869, 14244},
    {1.0f, 777, 6479, 47217}, {1.0f, 777, 7729, 58208}, {1.0f, 777, 9907, 51976}, {1.0f, 777, 13063, 14111},
    {1.0f, 777, 13884, 13884}, {1.0f, 777, 14011, 14477}, {1.0f, 777, 33806, 65426}, {-0.37f, 30000, 630, 3087},
    {-0.37f, 30000, 630, 56913}, {-0.37f, 30000, 1184, 12914}, {-0.37f, 30000, 1606, 56494},
    {-0.37f, 30000, 3479, 7281}, {-0.37f, 30000, 4745, 6368}, {-0.37f, 30000, 6765, 62507},
    {-0.37f, 30000, 7433, 54471}, {-0.37f, 30000, 7539, 24771}, {-0.37f, 30000, 9992, 58005},
    {-0.37f, 30000, 10496, 60459}, {-0.37f, 30000, 14905, 64464}, {-0.37f, 30000, 26859, 28034},
    {-0.37f, 30000, 28034, 33141}, {-0.37f, 30000, 31257, 62842}, {-0.37f, 30000, 31372, 31478},
    {-0.37f, 30000, 40881, 63657}, {-0.37f, 30000, 42983, 62413}, {-0.37f, 30000, 49340, 58241},
    {-0.37f, 30000, 49504, 60459}, {-0.37f, 30000, 50008, 58005}, {-0.37f, 30000, 52102, 58379},
    {-0.37f, 30000, 52567, 54471}, {-0.37f, 777, 0, 52027}, {-0.37f, 777, 1554, 52027}, {-0.37f, 777, 2919, 19530},
    {-0.37f, 777, 3166, 40909}, {-0.37f, 777, 3740, 51538}, {-0.37f, 777, 10640, 38891}, {-0.37f, 777, 10771, 36374},
    {-0.37f, 777, 11178, 61518}, {-0.37f, 777, 11289, 42231}, {-0.37f, 777, 14601, 57569},
    {-0.37f, 777, 16390, 62216}, {-0.37f, 777, 17743, 43258}, {-0.37f, 777, 18411, 40599},
    {-0.37f, 777, 20281, 31236}, {-0.37f, 777, 20384, 62757}, {-0.37f, 777, 22901, 34243},
    {-0.37f, 777, 25190, 65478}, {-0.37f, 777, 25846, 32153}, {-0.37f, 777, 26893, 61417},
    {-0.37f, 777, 30957, 59733}, {-0.37f, 777, 31111, 58263}, {-0.37f, 777, 32890, 65517},
    {-0.37f, 777, 34989, 58387}, {-0.37f, 777, 35505, 44583}, {-0.37f, 777, 35913, 52339},
    {-0.37f, 777, 37890, 59128}, {-0.37f, 777, 40797, 54515}, {-0.37f, 777, 41141, 44517},
    {-0.37f, 777, 42381, 52011}, {-0.37f, 777, 44722, 60124}, {-0.37f, 777, 46465, 49135},
    {-0.37f, 777, 47789, 63077}, {-0.37f, 777, 49216, 59558}, {-0.37f, 777, 50784, 64772},
    {-0.37f, 777, 55614, 55933}, {0.5f, 30000, 10228, 57857}, {0.5f, 30000, 23333, 23857},
    {0.5f, 30000, 23333, 36143}, {0.5f, 30000, 23857, 36667}, {0.5f, 30000, 36143, 36667},
    {0.5f, 30000, 39661, 61507}, {0.5f, 30000, 49772, 57857}, {0.5f, 777, 883, 63205}, {0.5f, 777, 1701, 59848},
    {0.5f, 777, 2512, 40687}, {0.5f, 777, 2729, 9973}, {0.5f, 777, 2998, 61092}, {0.5f, 777, 3628, 23997},
    {0.5f, 777, 6110, 43195}, {0.5f, 777, 7394, 7627}, {1e-3f, 30000, 1708, 36870}, {1e-3f, 30000, 5375, 26771},
    {1e-3f, 30000, 8063, 28274}, {1e-3f, 30000, 26771, 54625}, {1e-3f, 30000, 30349, 60293},
    {1e-3f, 30000, 34182, 65261}, {1e-3f, 777, 4342, 41157}, {1e-3f, 777, 5543, 61519}, {1e-3f, 777, 8280, 60753},
    {1e-3f, 777, 22079, 47126}, {1e-3f, 777, 34247, 63157}, {1e-3f, 777, 34349, 55187}, {1e-3f, 777, 36313, 39873},
    {1e3f, 30000, 937, 3328}, {1e3f, 30000, 937, 56672}, {1e3f, 30000, 5506, 46120}, {1e3f, 30000, 8519, 23862},
    {1e3f, 30000, 8519, 36138}, {1e3f, 30000, 10119, 37316}, {1e3f, 30000, 10324, 35299}, {1e3f, 30000, 14787, 48297},
    {1e3f, 30000, 15468, 46210}, {1e3f, 30000, 15769, 57070}, {1e3f, 30000, 17921, 18021},
    {1e3f, 30000, 18021, 42079}, {1e3f, 30000, 23285, 58099}, {1e3f, 30000, 23862, 51481},
    {1e3f, 30000, 24041, 50329}, {1e3f, 30000, 24174, 45983}, {1e3f, 30000, 24280, 26337},
    {1e3f, 30000, 24280, 33663}, {1e3f, 30000, 35299, 49676}, {1e3f, 30000, 35959, 50329},
    {1e3f, 30000, 36138, 51481}, {1e3f, 30000, 36715, 58099}, {1e3f, 30000, 39808, 45872}, {1e3f, 777, 2156, 34587},
    {1e3f, 777, 5268, 20653}, {1e3f, 777, 6205, 52180}, {1e3f, 777, 6915, 22258}, {1e3f, 777, 9397, 12942},
    {1e3f, 777, 10079, 53644}, {1e3f, 777, 12401, 13198}, {1e3f, 777, 15008, 27847}, {1e3f, 777, 16897, 25271},
    {1e3f, 777, 22984, 55094}, {1e3f, 777, 26121, 57675}, {1e3f, 777, 27449, 29840}, {1e3f, 777, 30467, 45685},
    {1e3f, 777, 30798, 33680}, {1e3f, 777, 34047, 48767}, {1e3f, 777, 46609, 57169}, {1e3f, 777, 46970, 60985},
    {1e3f, 777, 54578, 57787}, {1e3f, 777, 58584, 59003}, {1e3f, 777, 62439, 63048},
};

TEST(Exhaustive, SixteenBitTriplesAtLRoundingMidpointsMatchTheModel) {
    if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    auto rejected = [](const NormalScale& scale, std::uint16_t w0, std::uint16_t w1, std::uint16_t w2) {
        const float h0 = HeightOf(w0);
        const float Nx = -((HeightOf(w1) - h0) * scale.sB), Ny = -((HeightOf(w2) - h0) * scale.sA);
        return pixel::NearFloatMidpoint(
            std::sqrt((static_cast<double>(Nx) * Nx + static_cast<double>(Ny) * Ny) + scale.Nz2));
    };
    struct Case {
        float Scale;
        std::vector<std::array<std::uint16_t, 3>> Triples;
    };
    std::vector<Case> cases;
    // Found by trying, where N.z is negligible.
    for (const float Scale : {static_cast<float>(std::ldexp(10.0, -33)), static_cast<float>(std::ldexp(10.0, -40)),
                              1e-19f}) {
        const NormalScale scale(Scale);
        for (const bool oddTimesPower : {false, true}) {
            std::mt19937_64 random(static_cast<std::uint64_t>(cases.size()) + 5);
            Case c{Scale, {}};
            for (int attempt = 0; attempt < 8'000'000 && c.Triples.size() < 2048; ++attempt) {
                const std::uint64_t v = random();
                auto word = [&](int i) {
                    const auto bits = static_cast<std::uint32_t>(v >> (16 * i)) & 0xFFFFu;
                    return static_cast<std::uint16_t>(oddTimesPower ? ((bits & 127) * 2 + 1) << ((bits >> 7) % 9)
                                                                    : bits & 511u);
                };
                if (rejected(scale, word(0), word(1), word(2))) c.Triples.push_back({word(0), word(1), word(2)});
            }
            cases.push_back(std::move(c));
        }
    }
    // From the table, each also with its row and column steps swapped.
    for (const Triple16& t : kRejected16) {
        if (cases.empty() || cases.back().Scale != t.Scale) cases.push_back({t.Scale, {}});
        ASSERT_TRUE(rejected(NormalScale(t.Scale), t.H0, t.Hy, t.Hx)) << t.Scale << " " << t.H0 << " " << t.Hy;
        cases.back().Triples.push_back({t.H0, t.Hy, t.Hx});
        cases.back().Triples.push_back({t.H0, t.Hx, t.Hy});
    }
    std::vector<std::string> failures(cases.size());
    Tally tally;
    std::atomic<long> chosen{0};
    InParallel(static_cast<int>(cases.size()), [&](int i) {
        chosen += static_cast<long>(cases[i].Triples.size());
        std::vector<std::uint16_t> row, next;
        TriplesAsRow(cases[i].Triples, row, next);
        failures[i] = CheckRow(cases[i].Scale, row, next, i % 2 ? 4 : 3, tally);
    });
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");
    std::vector<float> scales;
    for (const Case& c : cases)
        if (std::find(scales.begin(), scales.end(), c.Scale) == scales.end()) scales.push_back(c.Scale);
    std::printf("16-bit triples chosen with L near a float rounding midpoint: %ld over %zu scales\n", chosen.load(),
                scales.size());
    PrintTally("16-bit triples near midpoints (and the pixels between)", tally);
    EXPECT_GE(tally.NearMidpoint.load(), chosen.load());
}

// Both encodings against the model's on every float n with 2⁻⁷⁰ ≤ |n| <
// 2⁻⁵⁰, of either sign: the patched bands (n from about -2⁻⁵⁴ to -2⁻⁶⁵,
// for 255n and 65535n alike) and five binades beyond each edge; then on
// 2 × 10⁷ random floats of [-1, 1] and on the ends of the range.
TEST(Exhaustive, EncodingsMatchTheModelAroundTheirPatchedBands) {
    if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    const std::uint32_t first = std::bit_cast<std::uint32_t>(0x1p-70f), last = std::bit_cast<std::uint32_t>(0x1p-50f);
    constexpr int kTasks = 64;
    std::vector<std::string> failures(kTasks * 2 + 1);
    auto check = [](float n) -> std::string {
        if (pixel::Encode(n) == reference::Encode(n) && pixel::Encode16(n) == reference::Encode16(n)) return "";
        char text[120];
        std::snprintf(text, sizeof text, "n %a: got %u and %u, want %u and %u", static_cast<double>(n),
                      pixel::Encode(n), pixel::Encode16(n), reference::Encode(n), reference::Encode16(n));
        return text;
    };
    InParallel(kTasks * 2 + 1, [&](int task) {
        if (task == kTasks * 2) {
            std::mt19937_64 random(9);
            for (int i = 0; i < 20'000'000 && failures[task].empty(); ++i) {
                const auto magnitude = static_cast<std::uint32_t>(random() % (0x3F800000u + 1));
                failures[task] = check(std::bit_cast<float>(magnitude | (random() & 1 ? 0x80000000u : 0u)));
            }
            for (const float n : {0.0f, -0.0f, 1.0f, -1.0f, 0x1p-149f, -0x1p-149f, 0.5f, -0.5f})
                if (failures[task].empty()) failures[task] = check(n);
            return;
        }
        const std::uint32_t sign = task % 2 ? 0x80000000u : 0u;
        const std::uint32_t span = (last - first + kTasks - 1) / kTasks;
        const std::uint32_t begin = first + task / 2 * span, end = std::min(last, begin + span);
        for (std::uint32_t bits = begin; bits < end && failures[task].empty(); ++bits)
            failures[task] = check(std::bit_cast<float>(bits | sign));
    });
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");
}

}  // namespace
}  // namespace quilvane
