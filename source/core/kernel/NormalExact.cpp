// Exact integer arithmetic for L, the length of the normal, as the model
// computes it: the two sums and the square root each rounded to a 64-bit
// significand, then the result rounded to float (on the subnormal grid where
// it falls there). The kernel needs it for the few pixels whose L double
// precision cannot settle.
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "NormalKernel.h"
#include "NormalPixel.h"

namespace quilvane {
namespace {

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
    const bool up = sum.lo > kHalf || (sum.lo == kHalf && (sticky || (sig & 1)));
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
    const double Ld =
        std::sqrt((static_cast<double>(Nx) * Nx + static_cast<double>(Ny) * Ny) + static_cast<double>(Nz) * Nz);
    // Below 2⁻¹²⁵ L may be subnormal, where the midpoint test does not apply.
    return pixel::NearFloatMidpoint(Ld) || Ld < 0x1p-125 ? ExactNormalLength(Nx, Ny, Nz) : static_cast<float>(Ld);
}

std::uint8_t EncodeComponent(float n) { return pixel::Encode(n); }

}  // namespace quilvane
