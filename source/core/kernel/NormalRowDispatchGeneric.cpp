// Processors without a specialised row kernel run the portable one.
#include "NormalRow.h"

namespace quilvane {

const std::vector<RowKernel>& SupportedRowKernels() {
    static const std::vector<RowKernel> kernels = {
        {"generic", generic::ComputeNormalRow, generic::ComputeNormalRow16, generic::ComputeNormalRowFloat}};
    return kernels;
}

}  // namespace quilvane
