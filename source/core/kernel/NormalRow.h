// The row kernels, one per instruction set the build carries; internal to
// the kernel. They compute the same bytes: only the compiler's vector code
// differs.
#pragma once

#include <cstdint>
#include <vector>

#include "NormalKernel.h"

namespace quilvane {

// Computes `width` pixels of a row as ComputeNormalRow does, the last one
// taking `lastNeighbour` as the height byte of its column neighbour: a row
// may be computed in pieces.
using RowFunction = bool (*)(const NormalScale& scale, const std::uint8_t* row, const std::uint8_t* nextRow,
                             int pixelStride, std::int32_t width, std::uint8_t* out, int outStride,
                             std::uint8_t lastNeighbour);

// The same for 16-bit samples (pixelStride counted in samples), whose
// heights are sample × k16 and whose alpha is round(sample / 257).
using RowFunction16 = bool (*)(const NormalScale& scale, const std::uint16_t* row, const std::uint16_t* nextRow,
                               int pixelStride, std::int32_t width, std::uint8_t* out, int outStride,
                               std::uint16_t lastNeighbour);

// The same for float heights, taken as they are. Returns false also when
// some pixel overflows the float range.
using RowFunctionFloat = bool (*)(const NormalScale& scale, const float* row, const float* nextRow, int pixelStride,
                                  std::int32_t width, std::uint8_t* out, int outStride, float lastNeighbour);

// The row kernel of the gradient kernels other than forward (KernelSlopes.inl):
// computes `width` pixels of a row under `kernel` from the window's rows of
// heights (index i: the row i − radius steps toward the row the axes call
// up, each readable `radius` columns beyond either end), the samples
// `pixelStride` samples apart giving alpha. `missing[i]`, where given, marks
// a row's missing heights with nonzero bytes: a missing pixel is flat with
// alpha 0, a missing neighbour takes the pixel's own height. `exact` says
// the double sums of the window's heights are exact (always for bytes and
// words; for floats where their exponents lie close, KernelExact.cpp), else
// each pixel is summed exactly. Where Az, Bz and centreMissing are not null,
// they receive the row's height steps and all ones for each missing pixel.
// Returns false as RowFunction does.
template <typename Sample>
using KernelRowFunction = bool (*)(GradientKernel kernel, const NormalScale& scale, const float* const* rows,
                                   const std::uint8_t* const* missing, std::int32_t width, bool exact,
                                   const Sample* samples, int pixelStride, std::uint8_t* out, int outStride,
                                   float* Az, float* Bz, std::uint32_t* centreMissing);

// The same where every pixel is one sample and none is missing, read
// straight from the window's rows of samples (`rows[i]`: column 0 of each),
// with the `radius` columns beyond either end of each as heights in `edges`
// (row i's left ones, then its right ones, at edges + 2 × radius × i). Az and
// Bz as there.
template <typename Sample>
using KernelRowOfSamplesFunction = bool (*)(GradientKernel kernel, const NormalScale& scale,
                                            const Sample* const* rows, const float* edges, std::int32_t width,
                                            bool exact, std::uint8_t* out, int outStride, float* Az, float* Bz);

// The heights of `width` packed samples as the row kernels take them, for
// the gradient kernels' sums.
template <typename Sample>
using HeightsFunction = void (*)(const Sample* samples, std::int32_t width, float* heights);

// Widens `low` and `high` to the smallest and largest exponent field (1 for
// subnormals) of the nonzero ones among `n` float heights.
using ExponentsFunction = void (*)(const float* heights, std::int64_t n, std::uint32_t& low, std::uint32_t& high);

struct RowKernel {
    const char* Name;
    RowFunction Function;
    RowFunction16 Function16;
    RowFunctionFloat FunctionFloat;
    KernelRowFunction<std::uint8_t> KernelRow;
    KernelRowFunction<std::uint16_t> KernelRow16;
    KernelRowFunction<float> KernelRowFloat;
    KernelRowOfSamplesFunction<std::uint8_t> KernelRowOfSamples;
    KernelRowOfSamplesFunction<std::uint16_t> KernelRowOfSamples16;
    KernelRowOfSamplesFunction<float> KernelRowOfSamplesFloat;
    HeightsFunction<std::uint8_t> Heights;
    HeightsFunction<std::uint16_t> Heights16;
    HeightsFunction<float> HeightsFloat;
    ExponentsFunction Exponents;
};

// The functions of one instruction set's row kernel (NormalRow.inl).
#define QUILVANE_DECLARE_ROW_KERNEL(ns)                                                                              \
    namespace ns {                                                                                                 \
    bool ComputeNormalRow(const NormalScale&, const std::uint8_t*, const std::uint8_t*, int, std::int32_t,        \
                          std::uint8_t*, int, std::uint8_t);                                                        \
    bool ComputeNormalRow16(const NormalScale&, const std::uint16_t*, const std::uint16_t*, int, std::int32_t,    \
                            std::uint8_t*, int, std::uint16_t);                                                     \
    bool ComputeNormalRowFloat(const NormalScale&, const float*, const float*, int, std::int32_t, std::uint8_t*,   \
                               int, float);                                                                         \
    bool ComputeKernelRow(GradientKernel, const NormalScale&, const float* const*, const std::uint8_t* const*,     \
                          std::int32_t, bool, const std::uint8_t*, int, std::uint8_t*, int, float*, float*,        \
                          std::uint32_t*);                                                                         \
    bool ComputeKernelRow16(GradientKernel, const NormalScale&, const float* const*, const std::uint8_t* const*,   \
                            std::int32_t, bool, const std::uint16_t*, int, std::uint8_t*, int, float*, float*,     \
                            std::uint32_t*);                                                                       \
    bool ComputeKernelRowFloat(GradientKernel, const NormalScale&, const float* const*, const std::uint8_t* const*, \
                               std::int32_t, bool, const float*, int, std::uint8_t*, int, float*, float*,          \
                               std::uint32_t*);                                                                    \
    bool ComputeKernelRowOfSamples(GradientKernel, const NormalScale&, const std::uint8_t* const*, const float*,   \
                                   std::int32_t, bool, std::uint8_t*, int, float*, float*);                        \
    bool ComputeKernelRowOfSamples16(GradientKernel, const NormalScale&, const std::uint16_t* const*,             \
                                     const float*, std::int32_t, bool, std::uint8_t*, int, float*, float*);        \
    bool ComputeKernelRowOfSamplesFloat(GradientKernel, const NormalScale&, const float* const*, const float*,    \
                                        std::int32_t, bool, std::uint8_t*, int, float*, float*);                   \
    void ComputeKernelHeights(const std::uint8_t*, std::int32_t, float*);                                         \
    void ComputeKernelHeights16(const std::uint16_t*, std::int32_t, float*);                                      \
    void ComputeKernelHeightsFloat(const float*, std::int32_t, float*);                                           \
    void ComputeKernelExponents(const float*, std::int64_t, std::uint32_t&, std::uint32_t&);                      \
    }

// The row kernel of namespace ns as a RowKernel named `name`.
#define QUILVANE_ROW_KERNEL(name, ns)                                                                               \
    RowKernel {                                                                                                    \
        name, ns::ComputeNormalRow, ns::ComputeNormalRow16, ns::ComputeNormalRowFloat, ns::ComputeKernelRow,       \
            ns::ComputeKernelRow16, ns::ComputeKernelRowFloat, ns::ComputeKernelRowOfSamples,                      \
            ns::ComputeKernelRowOfSamples16, ns::ComputeKernelRowOfSamplesFloat, ns::ComputeKernelHeights,         \
            ns::ComputeKernelHeights16,                                                                            \
            ns::ComputeKernelHeightsFloat, ns::ComputeKernelExponents                                              \
    }

// The row kernels this processor can run, the fastest first
// (NormalRowDispatch*.cpp).
const std::vector<RowKernel>& SupportedRowKernels();

// The portable row kernel, built for the baseline instruction set.
QUILVANE_DECLARE_ROW_KERNEL(generic)

}  // namespace quilvane
