// The height steps A.z and B.z of the gradient kernels other than forward:
// each the kernel's weighted sum of the heights around the pixel divided by
// its normaliser, the exact real number rounded once to the nearest float
// (ties to even). Internal to the kernel.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include <quilvane/Layouts.h>

namespace quilvane {

// The weights of a kernel, separable: A.z (toward the row the axes call
// up) is Σ Derivative[i] × Σ Smoothing[j] × h(i, j), B.z (toward the next
// column) Σ Smoothing[i] × Σ Derivative[j] × h(i, j), where h(i, j) is the
// height i − Radius rows up and j − Radius columns right of the pixel; both
// divided by Normaliser. Entries beyond 2 × Radius are zero.
struct KernelWeights {
    int Radius = 1;
    std::array<int, 5> Derivative{};
    std::array<int, 5> Smoothing{};
    int Normaliser = 1;
};

constexpr KernelWeights WeightsOf(GradientKernel kernel) {
    switch (kernel) {
        case GradientKernel::Central: return {1, {-1, 0, 1}, {0, 1, 0}, 2};
        case GradientKernel::Sobel: return {1, {-1, 0, 1}, {1, 2, 1}, 8};
        case GradientKernel::Scharr: return {1, {-1, 0, 1}, {3, 10, 3}, 32};
        case GradientKernel::Prewitt: return {1, {-1, 0, 1}, {1, 1, 1}, 6};
        case GradientKernel::Sobel5: return {2, {-1, -2, 0, 2, 1}, {1, 4, 6, 4, 1}, 128};
        case GradientKernel::Forward: break;
    }
    return {1, {-1, 1, 0}, {0, 1, 0}, 1};  // forward: the step to the neighbour, as a kernel reads it
}

// Σ Weights[i] × Heights[i] over `count` taps, divided by `normaliser`
// (2, 6, 8, 32 or 128), as the exact real number rounded once to the
// nearest float, ties to even. Taps of weight 0 are not read. Where a
// height is not finite, the double sum's result (an infinity or NaN).
float ExactKernelSum(const float* heights, const int* weights, int count, int normaliser);

// q = S / 6 rounded to the nearest float, ties to even, for S exact in
// double: the double quotient is rounded twice only where it lies exactly
// on a midpoint between two floats, and then the sign of S − 6 × midpoint
// (exact: the midpoint has 25 significant bits) tells which way. Inline and
// without library calls: bytes' and words' sums need it for some percent of
// their pixels.
inline float RoundSixth(double S) {
    const double q = S / 6.0;
    const float f = static_cast<float>(q);
    const double fd = f;
    if (fd == q) return f;
    // The float on q's other side (one step of the bit pattern away from
    // zero or toward it; past the largest float, infinity), and the
    // midpoint between the two.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    const bool away = (q < 0 ? -q : q) > (fd < 0 ? -fd : fd);
    const float g = std::bit_cast<float>(away ? bits + 1 : bits - 1);
    const double midpoint = (fd + static_cast<double>(g)) * 0.5;
    if (q != midpoint) return f;
    const double rest = S - 6.0 * midpoint;
    if (rest == 0) return f;
    return rest > 0 ? (f > g ? f : g) : (f < g ? f : g);
}

// Whether a double quotient may lie on a float rounding midpoint (or in the
// subnormal range, where the midpoints are coarser): then RoundSixth
// decides.
inline bool MaybeFloatMidpoint(std::uint64_t bits) {
    const std::uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFFull;
    return (bits & 0x1FFFFFFFull) == 0x10000000ull || (magnitude != 0 && magnitude < 0x3820000000000000ull);
}

// The same within four double ulps of a midpoint, for a quotient taken by
// multiplying with 1/6 (at most two ulps from the exact one).
// As 0 or 1 from unsigned compares joined by |, so that the loop around it
// vectorises (|| made it branch).
inline std::uint8_t NearFloatMidpointOrTiny(std::uint64_t bits) {
    const std::uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFFull;
    const bool near = (bits & 0x1FFFFFFFull) - 0x0FFFFFFCull <= 8u;
    const bool tiny = magnitude - 1 < 0x3820000000000000ull - 1;  // nonzero, below 2⁻¹²⁵
    return static_cast<std::uint8_t>(static_cast<unsigned>(near) | static_cast<unsigned>(tiny));
}

}  // namespace quilvane
