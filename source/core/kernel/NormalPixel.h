// Inline pieces of the per-pixel arithmetic shared by the row kernels of
// every instruction set. Internal to the kernel.
#pragma once

#include <bit>
#include <cstdint>

namespace quilvane::pixel {
// Internal linkage: each row kernel gets its own copy, compiled for its own
// instruction set, and the linker never swaps in another one's.
namespace {

// 2⁵² + 2⁵¹: adding it to a double in [0, 2⁵¹) rounds to an integer (ties to
// even) and leaves that integer in the low bits of the significand.
inline constexpr double kRoundingBias = 0x1.8p52;

// Negative floats n with -2⁻⁴⁶ ≤ 255n < -2⁻⁵⁷, as bit patterns: from
// -0x1.010102p-65 to -0x1.0101p-54 (checked over every float).
inline constexpr std::uint32_t kBandFirst = 0x9F008081u;
inline constexpr std::uint32_t kBandLast = 0xA4808080u;

// Encodes a normalised component n as the byte round((n × 255 + 255) / 2).
// u = 255n is exact in double; so is u + 255 except where u is tiny. There
// the extended sum of the model keeps bits the double sum drops: for
// -2⁻⁴⁶ ≤ u < -2⁻⁵⁷ the double sum rounds up to 255 (byte 128) while the
// extended one stays below (byte 127). That band is patched. Integer
// compares and masks only, no branch, so that the loops vectorise.
inline std::uint8_t Encode(float n) {
    const double half = (255.0 * static_cast<double>(n) + 255.0) * 0.5;
    const auto byte = static_cast<std::uint8_t>(std::bit_cast<std::uint64_t>(half + kRoundingBias));
    const bool band = std::bit_cast<std::uint32_t>(n) - kBandFirst <= kBandLast - kBandFirst;
    const auto mask = static_cast<std::uint8_t>(-static_cast<int>(band));
    return static_cast<std::uint8_t>((byte & ~mask) | (127 & mask));
}

// Negative floats n with -2⁻³⁸ ≤ 65535n < -2⁻⁴⁹, as bit patterns: from
// -0x1.000102p-65 to -0x1.0001p-54 (checked over every float).
inline constexpr std::uint32_t kBand16First = 0x9F000081u;
inline constexpr std::uint32_t kBand16Last = 0xA4800080u;

// Encodes a normalised component n as the 16-bit word
// round((n × 65535 + 65535) / 2), the same way. u = 65535n is exact in
// double (16 + 24 bits). The model's extended sum u + 65535 keeps u down to
// 2⁻⁴⁸ where the double sum keeps it down to 2⁻³⁷ only: for
// -2⁻³⁸ ≤ u < -2⁻⁴⁹ the double sum rounds up to 65535 (word 32768) while
// the extended one stays below (word 32767). That band is patched; nowhere
// else do the two differ (checked over every float in [-1, 1]). The band is
// told by n's bits, one unsigned compare: two compares of u joined by &&
// kept the compiler from vectorising the loop around it.
inline std::uint16_t Encode16(float n) {
    const double half = (65535.0 * static_cast<double>(n) + 65535.0) * 0.5;
    const auto word = static_cast<std::uint16_t>(std::bit_cast<std::uint64_t>(half + kRoundingBias));
    const bool band = std::bit_cast<std::uint32_t>(n) - kBand16First <= kBand16Last - kBand16First;
    const auto mask = static_cast<std::uint16_t>(-static_cast<int>(band));
    return static_cast<std::uint16_t>((word & ~mask) | (32767 & mask));
}

// True when the double L lies within 2 ulps of a midpoint between two
// floats: the low 29 of its 53 significand bits are near 0x10000000. Only
// then can double and extended arithmetic round L to different floats. (A
// normal float result is assumed: callers rule out subnormal L.)
inline bool NearFloatMidpoint(double Ld) {
    const auto low = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(Ld)) & 0x1FFFFFFFu;
    return low - 0x0FFFFFFEu <= 4u;
}

}  // namespace
}  // namespace quilvane::pixel
