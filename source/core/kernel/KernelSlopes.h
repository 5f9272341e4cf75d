// The height steps A.z and B.z of the gradient kernels other than forward:
// each the kernel's weighted sum of the heights around the pixel divided by
// its normaliser, the exact real number rounded once to the nearest float
// (ties to even). Internal to the kernel.
#pragma once

#include <array>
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
// (exact: the midpoint has 25 significant bits) tells which way.
float RoundSixth(double S);

// Whether a double quotient may lie on a float rounding midpoint (or in the
// subnormal range, where the midpoints are coarser): then RoundSixth
// decides.
inline bool MaybeFloatMidpoint(std::uint64_t bits) {
    const std::uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFFull;
    return (bits & 0x1FFFFFFFull) == 0x10000000ull || (magnitude != 0 && magnitude < 0x3820000000000000ull);
}

}  // namespace quilvane
