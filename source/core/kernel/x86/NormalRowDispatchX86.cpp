// Chooses the row kernel on x86-64: AVX-512, AVX2 or the SSE2 baseline, by
// what the processor reports.
#include "NormalRow.h"

namespace quilvane {

namespace avx2 {
bool ComputeNormalRow(const NormalScale&, const std::uint8_t*, const std::uint8_t*, int, std::int32_t, std::uint8_t*,
                      int, std::uint8_t);
bool ComputeNormalRow16(const NormalScale&, const std::uint16_t*, const std::uint16_t*, int, std::int32_t,
                        std::uint8_t*, int, std::uint16_t);
bool ComputeNormalRowFloat(const NormalScale&, const float*, const float*, int, std::int32_t, std::uint8_t*, int,
                           float);
}
namespace avx512 {
bool ComputeNormalRow(const NormalScale&, const std::uint8_t*, const std::uint8_t*, int, std::int32_t, std::uint8_t*,
                      int, std::uint8_t);
bool ComputeNormalRow16(const NormalScale&, const std::uint16_t*, const std::uint16_t*, int, std::int32_t,
                        std::uint8_t*, int, std::uint16_t);
bool ComputeNormalRowFloat(const NormalScale&, const float*, const float*, int, std::int32_t, std::uint8_t*, int,
                           float);
}

const std::vector<RowKernel>& SupportedRowKernels() {
    static const std::vector<RowKernel> kernels = [] {
        std::vector<RowKernel> list;
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512cd"))
            list.push_back({"avx512", avx512::ComputeNormalRow, avx512::ComputeNormalRow16, avx512::ComputeNormalRowFloat});
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma"))
            list.push_back({"avx2", avx2::ComputeNormalRow, avx2::ComputeNormalRow16, avx2::ComputeNormalRowFloat});
        list.push_back({"generic", generic::ComputeNormalRow, generic::ComputeNormalRow16, generic::ComputeNormalRowFloat});
        return list;
    }();
    return kernels;
}

}  // namespace quilvane
