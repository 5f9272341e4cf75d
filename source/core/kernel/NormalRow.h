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

struct RowKernel {
    const char* Name;
    RowFunction Function;
    RowFunction16 Function16;
    RowFunctionFloat FunctionFloat;
};

// The row kernels this processor can run, the fastest first
// (NormalRowDispatch*.cpp).
const std::vector<RowKernel>& SupportedRowKernels();

// The portable row kernel, built for the baseline instruction set.
namespace generic {
bool ComputeNormalRow(const NormalScale& scale, const std::uint8_t* row, const std::uint8_t* nextRow, int pixelStride,
                      std::int32_t width, std::uint8_t* out, int outStride, std::uint8_t lastNeighbour);
bool ComputeNormalRow16(const NormalScale& scale, const std::uint16_t* row, const std::uint16_t* nextRow,
                        int pixelStride, std::int32_t width, std::uint8_t* out, int outStride,
                        std::uint16_t lastNeighbour);
bool ComputeNormalRowFloat(const NormalScale& scale, const float* row, const float* nextRow, int pixelStride,
                           std::int32_t width, std::uint8_t* out, int outStride, float lastNeighbour);
}

}  // namespace quilvane
