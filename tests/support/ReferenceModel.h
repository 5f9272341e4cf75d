// A literal implementation of the normal-map arithmetic model, for tests:
// every operation in 80-bit extended precision (long double on x86 with
// GCC or Clang), each stored value rounded to float, traps as flags. Where
// long double is not the 80-bit format the model cannot be followed
// literally, and the tests that need it skip themselves.
#pragma once

#include <bit>
#include <cfloat>
#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <cstdint>
#include <vector>

#include <quilvane/Layouts.h>

namespace quilvane::reference {

inline constexpr bool kAvailable = LDBL_MANT_DIG == 64;

// A pixel as the model leaves it: at most one fault, the first trap met
// (the computation stops there), else the normalised components.
struct Pixel {
    bool Overflow = false;  // "Floating point overflow"
    bool Invalid = false;   // "Invalid floating point operation"
    std::uint8_t Blue = 0, Green = 0, Red = 0;  // encoded N.z, N.y, N.x
    float X = 0, Y = 0, Z = 0;                  // N.x / L, N.y / L, N.z / L as stored

    bool Failed() const { return Overflow || Invalid; }
};

using Extended = long double;

// Stores an extended value into a float, as the model does at each step.
inline float Store(Extended v) {
    volatile float f = static_cast<float>(v);
    return f;
}

inline float ScaleS(float Scale) {
    // 0.1L is the extended value nearest to 0.1: significand 0xCCCCCCCCCCCCCCCD.
    return Store(0.1L * static_cast<Extended>(Scale));
}

inline std::uint8_t Encode(float n) {
    const Extended t = (static_cast<Extended>(n) * 255 + 255) / 2;
    // Round to nearest, ties to even, as the rounding mode stands: llrint
    // rather than nearbyint, which saves and restores the x87 environment on
    // every call (about a microsecond each; the slow tests spent most of
    // their time there).
    return static_cast<std::uint8_t>(std::llrint(t) & 0xFF);
}

// The 16-bit encoding of a component: round((n × 65535 + 65535) / 2).
inline std::uint16_t Encode16(float n) {
    const Extended t = (static_cast<Extended>(n) * 65535 + 65535) / 2;
    return static_cast<std::uint16_t>(std::llrint(t) & 0xFFFF);  // ties to even
}

// round(clamp(h, 0, 1) × top), ties to even: the alpha of a float height.
inline long long ClampedAlpha(float h, Extended top) {
    const Extended clamped = h > 0 ? (h < 1 ? static_cast<Extended>(h) : 1) : 0;
    return std::llrint(clamped * top);  // ties to even
}

// The alpha of an entry with 8-bit components: the height byte itself, a
// 16-bit sample as round(w / 257), a float height as round(clamp(h, 0, 1)
// × 255).
inline std::uint8_t Alpha8(std::uint8_t byte) { return byte; }
inline std::uint8_t Alpha8(std::uint16_t word) {
    return static_cast<std::uint8_t>(std::llrint(static_cast<Extended>(word) / 257));
}
inline std::uint8_t Alpha8(float h) { return static_cast<std::uint8_t>(ClampedAlpha(h, 255)); }

// The same with 16-bit components: a byte × 257, a 16-bit sample itself, a
// float height as round(clamp(h, 0, 1) × 65535).
inline std::uint16_t Alpha16(std::uint8_t byte) { return static_cast<std::uint16_t>(byte * 257); }
inline std::uint16_t Alpha16(std::uint16_t word) { return word; }
inline std::uint16_t Alpha16(float h) { return static_cast<std::uint16_t>(ClampedAlpha(h, 65535)); }

inline Pixel PixelFromHeights(float h0, float hy, float hx, float Scale);
inline Pixel PixelFromSteps(float h0, float hA, float hB, float sA, float sB);

// A tangent step for pixels `factor` apart: 0.1 × Scale × factor, left to
// right in extended precision, stored.
inline float Step(float Scale, double factor) {
    return Store(0.1L * static_cast<Extended>(Scale) * static_cast<Extended>(factor));
}

// One pixel from its height byte and those of its row and column neighbours.
inline Pixel ComputePixel(std::uint8_t h0Byte, std::uint8_t hyByte, std::uint8_t hxByte, float Scale) {
    const float k = std::bit_cast<float>(0x3B808081u);
    return PixelFromHeights(Store(static_cast<Extended>(h0Byte) * k), Store(static_cast<Extended>(hyByte) * k),
                            Store(static_cast<Extended>(hxByte) * k), Scale);
}

// The same for 16-bit samples, whose heights are sample × k16, k16 being the
// float nearest to 1/65535.
inline Pixel ComputePixel16(std::uint16_t h0Word, std::uint16_t hyWord, std::uint16_t hxWord, float Scale) {
    const float k16 = std::bit_cast<float>(0x37800080u);
    return PixelFromHeights(Store(static_cast<Extended>(h0Word) * k16), Store(static_cast<Extended>(hyWord) * k16),
                            Store(static_cast<Extended>(hxWord) * k16), Scale);
}

// One pixel from the three stored heights. Every stored value that leaves
// the float range traps as an overflow (the extended values themselves
// never can: their exponent range is far wider), and L = 0 makes N / L
// 0 / 0, an invalid operation.
inline Pixel PixelFromHeights(float h0, float hy, float hx, float Scale) {
    const float s = ScaleS(Scale);
    return PixelFromSteps(h0, hy, hx, s, s);
}

inline Pixel PixelFromSlopes(float Az, float Bz, float sA, float sB);

// The same with tangents A = (sA, 0, hA − h0) and B = (0, sB, hB − h0), the
// steps already stored.
inline Pixel PixelFromSteps(float h0, float hA, float hB, float sA, float sB) {
    Pixel p;
    p.Overflow = std::isinf(sA) || std::isinf(sB);
    if (p.Overflow) return p;
    const float Az = Store(static_cast<Extended>(hA) - h0);
    const float Bz = Store(static_cast<Extended>(hB) - h0);
    return PixelFromSlopes(Az, Bz, sA, sB);
}

// The same from A.z and B.z as stored (an infinite one: the overflow of
// storing it).
inline Pixel PixelFromSlopes(float storedAz, float storedBz, float sA, float sB) {
    Pixel p;
    auto store = [&p](Extended v) {
        const float f = Store(v);
        p.Overflow = p.Overflow || std::isinf(f);
        return f;
    };
    p.Overflow = std::isinf(sA) || std::isinf(sB) || std::isinf(storedAz);
    if (p.Overflow) return p;
    const Extended Ax = sA, Ay = 0, Az = storedAz;
    p.Overflow = std::isinf(storedBz);
    if (p.Overflow) return p;
    const Extended Bx = 0, By = sB, Bz = storedBz;
    const float Nx = store(Ay * Bz - Az * By);
    if (p.Overflow) return p;
    const float Ny = store(Az * Bx - Ax * Bz);
    if (p.Overflow) return p;
    const float Nz = store(Ax * By - Ay * Bx);
    if (p.Overflow) return p;
    const Extended sum = (static_cast<Extended>(Nx) * Nx + static_cast<Extended>(Ny) * Ny) +
                         static_cast<Extended>(Nz) * Nz;
    const float L = store(std::sqrt(sum));
    if (p.Overflow) return p;
    if (L == 0) {  // 0 / 0
        p.Invalid = true;
        return p;
    }
    p.X = Store(static_cast<Extended>(Nx) / L);
    p.Y = Store(static_cast<Extended>(Ny) / L);
    p.Z = Store(static_cast<Extended>(Nz) / L);
    p.Red = Encode(p.X);
    p.Green = Encode(p.Y);
    p.Blue = Encode(p.Z);
    return p;
}

// One pixel of float heights, taken as they are: any finite floats, so
// that differences, products and L may leave the float range.
inline Pixel ComputePixelFloat(float h0, float hy, float hx, float Scale) {
    return PixelFromHeights(h0, hy, hx, Scale);
}

// L as the model stores it, from the three stored components of N.
inline float Length(float Nx, float Ny, float Nz) {
    const Extended sum = (static_cast<Extended>(Nx) * Nx + static_cast<Extended>(Ny) * Ny) +
                         static_cast<Extended>(Nz) * Nz;
    return Store(std::sqrt(sum));
}

}  // namespace quilvane::reference

namespace quilvane::reference {

// The choices of a conversion that decide each pixel's neighbours and
// channels, in the words of the picture rather than of the kernel.
enum class Axes { Rows, OpenGL, DirectX };

// The normal map of a `width` × `height` image of height bytes, given in
// stored order (row 0 first), rows stored bottom-up unless `topDown`. Rows:
// the model as it stands, red from the row above in the picture (the next
// stored row of a bottom-up image), green from the next column. OpenGL:
// tangents along x (to the right) and along y (up the picture), so red
// takes the step to the right and green the step up. DirectX: the same
// neighbours and normal with the tangent's y axis pointing down, so green is
// encode(-N.y). At an edge the missing neighbour is the opposite edge's
// pixel (wrap) or the pixel itself (clamp).
inline std::vector<Pixel> Image(const std::vector<std::uint8_t>& heights, int width, int height, float Scale,
                                Axes axes, bool clamp, bool topDown) {
    auto at = [&](int x, int storedRow) { return heights[static_cast<std::size_t>(storedRow) * width + x]; };
    // Stored row of picture row `p` (0 at the top) and back.
    auto stored = [&](int p) { return topDown ? p : height - 1 - p; };
    auto step = [&](int i, int delta, int count) {
        const int n = i + delta;
        if (n >= 0 && n < count) return n;
        return clamp ? i : (n + count) % count;
    };
    std::vector<Pixel> out;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t h0 = at(x, y);
            const std::uint8_t right = at(step(x, 1, width), y);
            const int picture = stored(y);  // a stored row's picture row is found the same way
            const int vertical = stored(step(picture, -1, height));
            if (axes == Axes::Rows) {
                out.push_back(ComputePixel(h0, at(x, vertical), right, Scale));
                continue;
            }
            // N = A × B with A along x and B along y: N.x from the step to
            // the right goes to red, N.y from the vertical step to green.
            Pixel p = ComputePixel(h0, right, at(x, vertical), Scale);
            if (axes == Axes::DirectX && !p.Failed()) {
                p.Y = -p.Y;
                p.Green = Encode(p.Y);
            }
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace quilvane::reference

namespace quilvane::reference {

// The gradient kernels as the model states them: A.z (toward the row above
// in the picture) is Σ D[i] × Σ S[j] × h(up i − r, right j − r), B.z (toward
// the next column) Σ S[i] × Σ D[j] × h(up i − r, right j − r), each divided by
// the normaliser, as the exact real number rounded once to a float.
struct KernelTable {
    int Radius;
    std::vector<int> D, S;
    int Normaliser;
};

inline KernelTable TableOf(GradientKernel kernel) {
    switch (kernel) {
        case GradientKernel::Central: return {1, {-1, 0, 1}, {0, 1, 0}, 2};
        case GradientKernel::Sobel: return {1, {-1, 0, 1}, {1, 2, 1}, 8};
        case GradientKernel::Scharr: return {1, {-1, 0, 1}, {3, 10, 3}, 32};
        case GradientKernel::Prewitt: return {1, {-1, 0, 1}, {1, 1, 1}, 6};
        case GradientKernel::Sobel5: return {2, {-1, -2, 0, 2, 1}, {1, 4, 6, 4, 1}, 128};
        case GradientKernel::Forward: break;
    }
    return {0, {}, {}, 1};
}

// Σ weight × height / normaliser exactly, rounded once to the nearest float
// (ties to even): the heights' binary digits added up as integer counts per
// power of two (2⁻¹⁴⁹ upward), carried into plain binary digits, divided by
// the normaliser digit by digit from the top, then rounded to 24 significant
// bits (on the subnormal grid where the value is that small).
inline float ExactWeightedSum(const std::vector<float>& heights, const std::vector<int>& weights, int normaliser) {
    constexpr int kDigits = 320;  // 2⁻¹⁴⁹ … 2¹⁷⁰
    std::vector<long long> count(kDigits, 0);
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const float h = heights[i];
        if (weights[i] == 0 || h == 0) continue;
        int exponent = 0;
        const float fraction = std::frexp(std::fabs(h), &exponent);  // h = fraction × 2^exponent
        // |h| = Σ digits × 2^(place - 149): 24 digits from the fraction.
        const auto significand = static_cast<long long>(std::ldexp(static_cast<double>(fraction), 24));
        const int place = exponent - 24 + 149;
        for (int b = 0; b < 24; ++b)
            if ((significand >> b) & 1) {
                const int at = place + b;
                if (at >= 0) count[static_cast<std::size_t>(at)] += (h < 0 ? -1 : 1) * weights[i];
            }
    }
    // Carry: each count becomes a digit 0 or 1 plus what it hands on.
    for (int i = 0; i + 1 < kDigits; ++i) {
        const long long c = count[static_cast<std::size_t>(i)];
        const long long digit = ((c % 2) + 2) % 2;
        count[static_cast<std::size_t>(i + 1)] += (c - digit) / 2;
        count[static_cast<std::size_t>(i)] = digit;
    }
    bool negative = count[kDigits - 1] < 0;
    std::vector<int> digit(kDigits, 0);
    if (negative) {  // the value is −(2^(top) − the digits): negate the two's complement
        count[kDigits - 1] = 0;
        long long carry = 1;
        for (int i = 0; i < kDigits - 1; ++i) {
            const long long v = (1 - count[static_cast<std::size_t>(i)]) + carry;
            digit[static_cast<std::size_t>(i)] = static_cast<int>(v % 2);
            carry = v / 2;
        }
    } else {
        for (int i = 0; i < kDigits; ++i) digit[static_cast<std::size_t>(i)] = static_cast<int>(count[static_cast<std::size_t>(i)]);
    }
    // Divide by the normaliser from the top digit down: the quotient's
    // digits (weights 2^(i − 149)) and a remainder.
    std::vector<int> quotient(kDigits, 0);
    long long remainder = 0;
    for (int i = kDigits - 1; i >= 0; --i) {
        remainder = remainder * 2 + digit[static_cast<std::size_t>(i)];
        quotient[static_cast<std::size_t>(i)] = static_cast<int>(remainder / normaliser);
        remainder %= normaliser;
    }
    // The quotient is an integer count of 2⁻¹⁴⁹ plus remainder / normaliser
    // of one: keep its top 24 digits (none finer than 2⁻¹⁴⁹), then look at
    // what lies below the last kept digit against half of it.
    int top = kDigits - 1;
    while (top >= 0 && quotient[static_cast<std::size_t>(top)] == 0) --top;
    const int last = std::max(top - 23, 0);
    long long kept = 0;
    for (int i = top; i >= last; --i) kept = kept * 2 + quotient[static_cast<std::size_t>(i)];
    int below = 0;  // -1 under half, 0 exactly half, +1 over half of the last place
    if (last == 0) {
        below = 2 * remainder > normaliser ? 1 : 2 * remainder == normaliser ? 0 : -1;
    } else {
        bool lower = remainder != 0;
        for (int i = 0; i < last - 1; ++i) lower = lower || quotient[static_cast<std::size_t>(i)] != 0;
        below = quotient[static_cast<std::size_t>(last - 1)] == 0 ? -1 : lower ? 1 : 0;
    }
    if (below > 0 || (below == 0 && (kept & 1))) ++kept;
    const float magnitude = Store(std::ldexp(static_cast<Extended>(kept), last - 149));
    return negative ? -magnitude : magnitude;
}

// A picture of heights for the kernels' model: Width × Height, row 0 at the
// top, and which heights are missing.
struct Raster {
    int Width = 0, Height = 0;
    std::vector<float> Heights;
    std::vector<bool> Missing;  // empty: none

    float At(int x, int y) const { return Heights[static_cast<std::size_t>(y) * Width + x]; }
    bool MissingAt(int x, int y) const { return !Missing.empty() && Missing[static_cast<std::size_t>(y) * Width + x]; }
};

// A.z and B.z of pixel (x, y) of `raster` under `kernel`: every height the
// kernel reads, the nearest inside (clamp) or wrapped round (wrap) where it
// lies beyond the picture, a missing one replaced by the pixel's own height.
inline std::pair<float, float> KernelSteps(const Raster& raster, int x, int y, GradientKernel kernel, bool clamp) {
    const KernelTable t = TableOf(kernel);
    auto inside = [clamp](int i, int n) { return clamp ? std::min(std::max(i, 0), n - 1) : ((i % n) + n) % n; };
    const float own = raster.At(x, y);
    std::vector<float> heights;
    std::vector<int> a, b;
    for (int i = 0; i <= 2 * t.Radius; ++i)
        for (int j = 0; j <= 2 * t.Radius; ++j) {
            const int up = i - t.Radius, right = j - t.Radius;
            const int px = inside(x + right, raster.Width), py = inside(y - up, raster.Height);
            heights.push_back(raster.MissingAt(px, py) ? own : raster.At(px, py));
            a.push_back(t.D[static_cast<std::size_t>(i)] * t.S[static_cast<std::size_t>(j)]);
            b.push_back(t.S[static_cast<std::size_t>(i)] * t.D[static_cast<std::size_t>(j)]);
        }
    return {ExactWeightedSum(heights, a, t.Normaliser), ExactWeightedSum(heights, b, t.Normaliser)};
}

// The pixel (x, y) of `raster` under `kernel` and `axes`, the steps sRow
// (toward the row above) and sCol (toward the next column) stored: from
// A.z and B.z on, the model's steps. Forward takes the one-sided steps. A
// missing pixel is reported as flat by the caller; here it is not asked.
inline Pixel KernelPixel(const Raster& raster, int x, int y, GradientKernel kernel, Axes axes, bool clamp, float sRow,
                         float sCol) {
    float Az = 0, Bz = 0;
    if (kernel == GradientKernel::Forward) {
        const float own = raster.At(x, y);
        const int ux = x, uy = y > 0 ? y - 1 : clamp ? y : raster.Height - 1;
        const int rx = x + 1 < raster.Width ? x + 1 : clamp ? x : 0;
        const float hy = raster.MissingAt(ux, uy) ? own : raster.At(ux, uy);
        const float hx = raster.MissingAt(rx, y) ? own : raster.At(rx, y);
        Az = Store(static_cast<Extended>(hy) - own);
        Bz = Store(static_cast<Extended>(hx) - own);
    } else {
        std::tie(Az, Bz) = KernelSteps(raster, x, y, kernel, clamp);
    }
    if (axes == Axes::Rows) return PixelFromSlopes(Az, Bz, sRow, sCol);
    Pixel p = PixelFromSlopes(Bz, Az, sCol, sRow);
    if (axes == Axes::DirectX && !p.Failed()) p.Y = -p.Y;
    return p;
}

}  // namespace quilvane::reference
