// Processors without a specialised row kernel run the portable one.
#include "NormalRow.h"

namespace quilvane {

const std::vector<RowKernel>& SupportedRowKernels() {
    static const std::vector<RowKernel> kernels = {
        QUILVANE_ROW_KERNEL("generic", generic)};
    return kernels;
}

}  // namespace quilvane
