// The exact weighted sums of the gradient kernels, for the pixels the row
// kernels' double arithmetic cannot settle: float heights whose exponents
// lie too far apart for a double to hold their sum, heights missing around
// the pixel, and quotients by 6 that land on a float rounding midpoint.
#include "KernelSlopes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quilvane {
namespace {

// A signed integer of 320 bits in two's complement, least significant limb
// first: every float is an integer multiple of 2⁻¹⁴⁹ below 2¹²⁸, so a sum of
// 25 of them with weights up to 12 needs 277 + 9 bits.
struct Wide {
    static constexpr int kLimbs = 5;
    std::uint64_t Limb[kLimbs] = {};

    // Adds value × 2^shift, |value| < 2³², 0 ≤ shift < 260.
    void Add(std::int64_t value, int shift) {
        const bool negative = value < 0;
        const std::uint64_t magnitude = negative ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
        std::uint64_t term[kLimbs] = {};
        const int limb = shift / 64, bit = shift % 64;
        term[limb] = magnitude << bit;
        if (bit != 0 && limb + 1 < kLimbs) term[limb + 1] = magnitude >> (64 - bit);
        std::uint64_t carry = 0;
        for (int i = 0; i < kLimbs; ++i) {
            if (negative) {  // subtract with borrow
                const std::uint64_t before = Limb[i];
                const std::uint64_t difference = before - term[i] - carry;
                carry = (before < term[i]) || (before - term[i] < carry) ? 1 : 0;
                Limb[i] = difference;
            } else {
                const std::uint64_t sum = Limb[i] + term[i];
                const std::uint64_t next = (sum < Limb[i]) ? 1 : 0;
                Limb[i] = sum + carry;
                carry = next + ((Limb[i] < carry) ? 1 : 0);
            }
        }
    }

    bool Negative() const { return (Limb[kLimbs - 1] >> 63) != 0; }

    void Negate() {
        std::uint64_t carry = 1;
        for (auto& limb : Limb) {
            limb = ~limb + carry;
            carry = (carry != 0 && limb == 0) ? 1 : 0;
        }
    }

    // The index of the highest bit set, -1 for zero.
    int TopBit() const {
        for (int i = kLimbs - 1; i >= 0; --i)
            if (Limb[i] != 0) return i * 64 + 63 - std::countl_zero(Limb[i]);
        return -1;
    }

    bool Bit(int i) const { return i >= 0 && ((Limb[i / 64] >> (i % 64)) & 1) != 0; }

    // Whether any bit below `i` is set.
    bool AnyBelow(int i) const {
        for (int limb = 0; limb < kLimbs && limb * 64 < i; ++limb) {
            const int bits = std::min(64, i - limb * 64);
            const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
            if ((Limb[limb] & mask) != 0) return true;
        }
        return false;
    }

    // Bits [i, i + 26) as an integer.
    std::uint64_t BitsFrom(int i) const {
        std::uint64_t value = 0;
        for (int b = 25; b >= 0; --b) value = (value << 1) | (Bit(i + b) ? 1 : 0);
        return value;
    }

    // Divides a non-negative value by 3; returns the remainder.
    std::uint32_t DivideBy3() {
        std::uint64_t remainder = 0;
        for (int i = kLimbs - 1; i >= 0; --i) {
            std::uint64_t result = 0;
            for (int half = 1; half >= 0; --half) {
                const std::uint64_t part = (remainder << 32) | ((Limb[i] >> (32 * half)) & 0xFFFFFFFFu);
                result |= (part / 3) << (32 * half);
                remainder = part % 3;
            }
            Limb[i] = result;
        }
        return static_cast<std::uint32_t>(remainder);
    }
};

// |N| × 2^exponent (plus a little more where `sticky`: a remainder below
// N's last place, never exactly half of it) rounded to the nearest float,
// ties to even, subnormals included, infinity beyond the range.
float RoundToFloat(const Wide& N, int exponent, bool sticky) {
    const int top = N.TopBit();
    if (top < 0) return 0.0f;
    // The exponent of the float's last place: 24 significant bits, but no
    // finer than the subnormal grid.
    const int last = std::max(top + exponent - 23, -149);
    const int drop = last - exponent;
    std::uint64_t kept = 0;
    if (drop <= 0) {
        kept = N.BitsFrom(0) << -drop;  // fits: top < 24 + drop ≤ 24
    } else {
        kept = N.BitsFrom(drop);
        const bool half = N.Bit(drop - 1);
        const bool below = sticky || N.AnyBelow(drop - 1);
        if (half && (below || (kept & 1) != 0)) ++kept;
    }
    // kept ≤ 2²⁴ is exact in a float; scaling it is exact or overflows.
    return std::ldexp(static_cast<float>(kept), last);
}

}  // namespace

float ExactKernelSum(const float* heights, const int* weights, int count, int normaliser) {
    // The double sum, and the span of the exponents it adds: every product
    // w × h is exact (24 + 4 bits) and a multiple of the smallest height's
    // last place; with |Σ w| ≤ 96 the sum stays below 2⁷ times the largest
    // height's power of two, so where the exponents (of the nonzero heights)
    // lie at most 22 apart it needs at most 53 bits and every partial sum is
    // exact, whatever the order.
    double sum = 0;
    bool finite = true;
    int low = 255, high = 0;
    for (int i = 0; i < count; ++i) {
        if (weights[i] == 0) continue;
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(heights[i]) & 0x7FFFFFFFu;
        if (bits >= 0x7F800000u) {
            finite = false;
        } else if (bits != 0) {
            const int exponent = std::max(static_cast<int>(bits >> 23), 1);  // subnormals share the first grid
            low = std::min(low, exponent);
            high = std::max(high, exponent);
        }
        sum += weights[i] * static_cast<double>(heights[i]);
    }
    if (!finite) return static_cast<float>(sum / normaliser);
    if (high == 0) return 0.0f;
    if (high - low <= 22) return normaliser == 6 ? RoundSixth(sum) : static_cast<float>(sum / normaliser);

    // Exactly, as an integer count of 2⁻¹⁴⁹.
    Wide N;
    for (int i = 0; i < count; ++i) {
        if (weights[i] == 0) continue;
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(heights[i]);
        const std::uint32_t field = (bits >> 23) & 0xFFu;
        const std::int64_t significand = (bits & 0x7FFFFFu) | (field != 0 ? 0x800000u : 0u);
        if (significand == 0) continue;
        const int shift = field != 0 ? static_cast<int>(field) - 1 : 0;  // h = significand × 2^(shift − 149)
        const std::int64_t term = significand * weights[i];
        N.Add((bits >> 31) != 0 ? -term : term, shift);
    }
    const bool negative = N.Negative();
    if (negative) N.Negate();
    float result = 0;
    if (normaliser == 6) {
        const std::uint32_t remainder = N.DivideBy3();
        result = RoundToFloat(N, -150, remainder != 0);
    } else {
        result = RoundToFloat(N, -149 - std::countr_zero(static_cast<unsigned>(normaliser)), false);
    }
    return negative ? -result : result;
}

}  // namespace quilvane
