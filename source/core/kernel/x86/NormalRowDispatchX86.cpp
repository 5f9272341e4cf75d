// Chooses the row kernel on x86-64: AVX-512, AVX2 or the SSE2 baseline, by
// what the processor reports.
#include "NormalRow.h"

namespace quilvane {

QUILVANE_DECLARE_ROW_KERNEL(avx2)
QUILVANE_DECLARE_ROW_KERNEL(avx512)

const std::vector<RowKernel>& SupportedRowKernels() {
    static const std::vector<RowKernel> kernels = [] {
        std::vector<RowKernel> list;
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512cd"))
            list.push_back(QUILVANE_ROW_KERNEL("avx512", avx512));
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma"))
            list.push_back(QUILVANE_ROW_KERNEL("avx2", avx2));
        list.push_back(QUILVANE_ROW_KERNEL("generic", generic));
        return list;
    }();
    return kernels;
}

}  // namespace quilvane
