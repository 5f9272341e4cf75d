// Why float and double give the model's bytes:
//
// * Heights: byte × k has at most 8 + 24 significant bits, so the extended
//   product is exact and rounding it to float once is what float
//   multiplication does. The same holds for A.z and B.z (differences of two
//   floats in [0, 1], exact in 64 bits, rounded once) and for N.x, N.y, N.z
//   (products of two floats: 48 bits, exact, rounded once).
// * s: (float)(0.1 × (double)Scale) equals the model's extended product
//   rounded to float for every finite float Scale (checked against an 80-bit
//   unit over the whole float range).
// * L: the squares are exact in double, but the two sums and the root are
//   not, so the double result is within 2 ulps of the extended one. Both
//   round to the same float unless the double lies within 2 ulps of a float
//   rounding midpoint, or L is subnormal (a coarser grid). Those pixels,
//   about 1 in 10⁴ at worst, take ExactNormalLength.
// * N/L: a quotient of two 24-bit numbers rounded to 64 bits and then to 24
//   is rounded as if once (64 ≥ 2 × 24 + 2), so float division is exact.
// * Encoding: u = 255n is exact in double. The extended sum u + 255 keeps
//   more bits than the double one: for -2⁻⁴⁶ ≤ u < -2⁻⁵⁷ the double sum
//   rounds up to 255 (byte 128) while the extended sum stays below it
//   (byte 127). That band is patched; everywhere else the sums decide alike.
//
// Nothing here may be contracted into fused multiply-adds or computed with
// flush-to-zero: the build sets -ffp-contract=off and never -ffast-math.
#include "NormalKernel.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "QuilvaneError.h"

namespace quilvane {
namespace {

// 2⁵² + 2⁵¹: adding it to a double in [0, 2⁵¹) rounds to an integer (ties to
// even) and leaves that integer in the low bits of the significand.
constexpr double kRoundingBias = 0x1.8p52;

inline std::uint8_t EncodeFast(float n) {
    const double u = 255.0 * static_cast<double>(n);
    const double half = (u + 255.0) * 0.5;
    auto byte = static_cast<std::uint8_t>(std::bit_cast<std::uint64_t>(half + kRoundingBias));
    if (u >= -0x1p-46 && u < -0x1p-57) byte = 127;
    return byte;
}

// True when the double L cannot decide its float rounding on its own.
inline bool NeedsExactLength(double Ld) {
    const auto low = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(Ld)) & 0x1FFFFFFFu;
    // Within 2 of 0x10000000, the midpoint between two floats.
    return low - 0x0FFFFFFEu <= 4u || Ld < 0x1p-125;
}

// ---- exact arithmetic for L -----------------------------------------------

// Unsigned 128-bit integer, enough for the sums and the root of L.
struct U128 {
    std::uint64_t hi = 0, lo = 0;
};

inline bool Less(U128 a, U128 b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
inline U128 Add(U128 a, U128 b) {
    U128 r{a.hi + b.hi, a.lo + b.lo};
    r.hi += r.lo < a.lo;
    return r;
}
inline U128 Sub(U128 a, U128 b) {
    U128 r{a.hi - b.hi, a.lo - b.lo};
    r.hi -= a.lo < b.lo;
    return r;
}
inline U128 ShiftRight(U128 a, int n) {
    if (n == 0) return a;
    if (n >= 64) return {0, a.hi >> (n - 64)};
    return {a.hi >> n, (a.lo >> n) | (a.hi << (64 - n))};
}

// A positive extended value: Sig × 2^Exp with the top bit of Sig set, or zero.
struct Extended {
    std::uint64_t Sig = 0;
    int Exp = 0;
};

// The exact square of a float, normalised (48 significant bits fit in 64).
Extended Square(float f) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(f) & 0x7FFFFFFFu;
    const std::uint32_t field = bits >> 23;
    std::uint64_t m = bits & 0x7FFFFFu;
    int e = -149;
    if (field != 0) {
        m |= 0x800000u;
        e = static_cast<int>(field) - 150;
    }
    if (m == 0) return {};
    const std::uint64_t square = m * m;
    const int shift = std::countl_zero(square);
    return {square << shift, 2 * e - shift};
}

// Returns round64(x + y), both positive or zero, ties to even.
Extended AddRounded(Extended x, Extended y) {
    if (x.Sig == 0) return y;
    if (y.Sig == 0) return x;
    if (x.Exp < y.Exp) std::swap(x, y);
    const int d = x.Exp - y.Exp;
    // 128-bit fixed point with the binary point 64 bits up: x = (Sig, 0).
    U128 a{x.Sig, 0};
    U128 b;
    bool sticky = false;
    if (d < 64) {
        b = {y.Sig >> d, d == 0 ? 0 : y.Sig << (64 - d)};
    } else if (d < 128) {
        b = {0, y.Sig >> (d - 64)};
        sticky = d > 64 && (y.Sig << (128 - d)) != 0;
    } else {
        sticky = true;
    }
    U128 sum = Add(a, b);
    int exp = x.Exp;
    if (Less(sum, a)) {  // carried out of 128 bits
        sticky |= (sum.lo & 1) != 0;
        sum = ShiftRight(sum, 1);
        sum.hi |= std::uint64_t{1} << 63;
        ++exp;
    }
    std::uint64_t sig = sum.hi;
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
    const bool up = sum.lo > kHalf || (sum.lo == kHalf && (sticky || (sig & 1))) ;
    if (up && ++sig == 0) {
        sig = kHalf;
        ++exp;
    }
    return {sig, exp};
}

// Returns round64(√v), ties to even.
Extended SqrtRounded(Extended v) {
    if (v.Sig == 0) return {};
    // Radicand R with an even exponent and 127 or 128 bits, so that its root
    // has exactly 64: v = R × 2^(Exp − shift).
    const int shift = (v.Exp % 2 == 0) ? 64 : 63;
    U128 r = shift == 64 ? U128{v.Sig, 0} : U128{v.Sig >> 1, v.Sig << 63};
    // Digit-by-digit square root: q = ⌊√R⌋, r = R − q².
    U128 q;
    U128 bit{std::uint64_t{1} << 62, 0};
    while (Less(r, bit)) bit = ShiftRight(bit, 2);
    while (bit.hi != 0 || bit.lo != 0) {
        const U128 trial = Add(q, bit);
        if (!Less(r, trial)) {
            r = Sub(r, trial);
            q = Add(ShiftRight(q, 1), bit);
        } else {
            q = ShiftRight(q, 1);
        }
        bit = ShiftRight(bit, 2);
    }
    // q has 64 bits. √R is an integer or irrational, never a tie: round up
    // when √R ≥ q + ½, that is when r > q.
    std::uint64_t sig = q.lo;
    int exp = (v.Exp - shift) / 2;
    if (Less(U128{0, q.lo}, r) && ++sig == 0) {
        sig = std::uint64_t{1} << 63;
        ++exp;
    }
    return {sig, exp};
}

// Rounds an extended value to float, on the subnormal grid where needed.
float ToFloat(Extended v) {
    if (v.Sig == 0) return 0.0f;
    // Bits to drop: 40 for a normal float (24 kept of 64); more below 2⁻¹²⁶.
    int drop = 40;
    if (v.Exp + 63 < -126) drop = -149 - v.Exp;
    if (drop > 64) return 0.0f;  // below half the smallest subnormal
    std::uint64_t kept = drop == 64 ? 0 : v.Sig >> drop;
    const std::uint64_t rest = drop == 64 ? v.Sig : v.Sig & ((std::uint64_t{1} << drop) - 1);
    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
    if (rest > half || (rest == half && (kept & 1))) ++kept;
    return std::ldexp(static_cast<float>(kept), v.Exp + drop);
}

}  // namespace

float ExactNormalLength(float Nx, float Ny, float Nz) {
    const Extended sum = AddRounded(AddRounded(Square(Nx), Square(Ny)), Square(Nz));
    return ToFloat(SqrtRounded(sum));
}

float NormalLength(float Nx, float Ny, float Nz) {
    const double Ld = std::sqrt((static_cast<double>(Nx) * Nx + static_cast<double>(Ny) * Ny) +
                                static_cast<double>(Nz) * Nz);
    return NeedsExactLength(Ld) ? ExactNormalLength(Nx, Ny, Nz) : static_cast<float>(Ld);
}

std::uint8_t EncodeComponent(float n) { return EncodeFast(n); }

NormalScale::NormalScale(float Scale) {
    s = static_cast<float>(0.1 * static_cast<double>(Scale));
    const double square = static_cast<double>(s) * s;  // exact
    Nz = static_cast<float>(square);
    Overflow = std::isinf(Nz);
    Nz2 = static_cast<double>(Nz) * Nz;
    const float k = std::bit_cast<float>(kHeightStepBits);
    for (int n = 0; n < 256; ++n) Height[n] = static_cast<float>(n) * k;
}

namespace {

constexpr int kBlock = 256;

// Computes one block of up to kBlock pixels: h0[0..n] (h0[n] being the column
// neighbour of the last), hy[0..n-1]. Writes the encoded components.
// Returns false when a normal is the zero vector.
bool ComputeBlock(const NormalScale& scale, const float* h0, const float* hy, int n, std::uint8_t* ex,
                  std::uint8_t* ey, std::uint8_t* ez) {
    const float s = scale.s;
    const float Nz = scale.Nz;
    const double Nz2 = scale.Nz2;
    bool zero = false;
    bool exact = false;
    for (int j = 0; j < n; ++j) {
        const float Az = hy[j] - h0[j];
        const float Bz = h0[j + 1] - h0[j];
        const float Nx = -(Az * s);
        const float Ny = -(Bz * s);
        const double L2 = (static_cast<double>(Nx) * Nx + static_cast<double>(Ny) * Ny) + Nz2;
        const double Ld = std::sqrt(L2);
        const float L = static_cast<float>(Ld);
        zero |= L2 == 0.0;
        exact |= NeedsExactLength(Ld);
        ex[j] = EncodeFast(Nx / L);
        ey[j] = EncodeFast(Ny / L);
        ez[j] = EncodeFast(Nz / L);
    }
    if (exact) {
        // Rare: redo the pixels whose L double precision could not settle.
        for (int j = 0; j < n; ++j) {
            const float Nx = -((hy[j] - h0[j]) * s);
            const float Ny = -((h0[j + 1] - h0[j]) * s);
            const double L2 = (static_cast<double>(Nx) * Nx + static_cast<double>(Ny) * Ny) + Nz2;
            if (L2 == 0.0 || !NeedsExactLength(std::sqrt(L2))) continue;
            const float L = ExactNormalLength(Nx, Ny, Nz);
            ex[j] = EncodeFast(Nx / L);
            ey[j] = EncodeFast(Ny / L);
            ez[j] = EncodeFast(Nz / L);
        }
    }
    return !zero;
}

}  // namespace

bool ComputeNormalRow(const NormalScale& scale, const std::uint8_t* row, const std::uint8_t* nextRow,
                      int pixelStride, std::int32_t width, std::uint8_t* out, int outStride) {
    alignas(64) float h0[kBlock + 1];
    alignas(64) float hy[kBlock];
    alignas(64) std::uint8_t ex[kBlock], ey[kBlock], ez[kBlock];
    const std::ptrdiff_t ps = pixelStride;
    bool ok = true;
    for (std::int32_t x0 = 0; x0 < width; x0 += kBlock) {
        const int n = width - x0 < kBlock ? width - x0 : kBlock;
        const std::uint8_t* r = row + x0 * ps;
        const std::uint8_t* y = nextRow + x0 * ps;
        for (int j = 0; j < n; ++j) {
            h0[j] = scale.Height[r[j * ps]];
            hy[j] = scale.Height[y[j * ps]];
        }
        // The last column's neighbour is column 0 of the same row.
        h0[n] = scale.Height[x0 + n == width ? row[0] : r[n * ps]];
        ok &= ComputeBlock(scale, h0, hy, n, ex, ey, ez);
        std::uint8_t* o = out + static_cast<std::ptrdiff_t>(x0) * outStride;
        if (outStride == 4) {
            for (int j = 0; j < n; ++j) {
                o[4 * j] = ez[j];
                o[4 * j + 1] = ey[j];
                o[4 * j + 2] = ex[j];
                o[4 * j + 3] = r[j * ps];
            }
        } else {
            for (int j = 0; j < n; ++j) {
                o[3 * j] = ez[j];
                o[3 * j + 1] = ey[j];
                o[3 * j + 2] = ex[j];
            }
        }
    }
    return ok;
}

namespace {
std::atomic<int> gConversionThreads{0};
}  // namespace

void SetConversionThreads(int count) { gConversionThreads = count < 0 ? 0 : count; }

void ComputeNormalMap(const HeightPlane& plane, float Scale, OutputFormat format, std::uint8_t* out,
                      std::ptrdiff_t outRowStride) {
    if (plane.Width <= 0 || plane.Height <= 0) return;
    const NormalScale scale(Scale);
    // s × s is the same for every pixel, so the first pixel already overflows.
    if (scale.Overflow) RaiseError(kFloatingPointOverflow);
    const int entry = BytesPerEntry(format);
    bool ok = true;
    for (std::int32_t y = 0; y < plane.Height; ++y) {
        const std::uint8_t* row = plane.Base + y * plane.RowStride;
        // The last stored row's neighbour is row 0.
        const std::uint8_t* next = y + 1 < plane.Height ? row + plane.RowStride : plane.Base;
        ok &= ComputeNormalRow(scale, row, next, plane.PixelStride, plane.Width, out + y * outRowStride, entry);
    }
    // A zero normal divides 0 by 0 wherever it stands; which pixel comes
    // first does not change the error.
    if (!ok) RaiseError(kInvalidFloatingPointOperation);
}

}  // namespace quilvane
