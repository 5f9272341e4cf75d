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

struct RowKernel {
    const char* Name;
    RowFunction Function;
};

// The row kernels this processor can run, the fastest first
// (NormalRowDispatch*.cpp).
const std::vector<RowKernel>& SupportedRowKernels();

// The portable row kernel, built for the baseline instruction set.
namespace generic {
bool ComputeNormalRow(const NormalScale& scale, const std::uint8_t* row, const std::uint8_t* nextRow, int pixelStride,
                      std::int32_t width, std::uint8_t* out, int outStride, std::uint8_t lastNeighbour);
}

}  // namespace quilvane
