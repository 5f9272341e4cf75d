// The scale-dependent constants and the whole-image loop of the kernel; the
// per-pixel arithmetic is in NormalRow.inl, the exact fallback in
// NormalExact.cpp.
#include "NormalKernel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

#include "NormalRow.h"
#include "QuilvaneError.h"

namespace quilvane {

NormalScale::NormalScale(float Scale) {
    // Equals the model's extended 0.1 × Scale rounded to float for every
    // finite float Scale (checked against the literal model over the range).
    s = static_cast<float>(0.1 * static_cast<double>(Scale));
    const double square = static_cast<double>(s) * s;  // exact: 48 bits
    Nz = static_cast<float>(square);
    Overflow = std::isinf(Nz);
    Nz2 = static_cast<double>(Nz) * Nz;
    const float k = std::bit_cast<float>(kHeightStepBits);
    for (int n = 0; n < 256; ++n) Height[n] = static_cast<float>(n) * k;
}

bool ComputeNormalRow(const NormalScale& scale, const std::uint8_t* row, const std::uint8_t* nextRow, int pixelStride,
                      std::int32_t width, std::uint8_t* out, int outStride) {
    static const RowFunction best = SupportedRowKernels().front().Function;
    return best(scale, row, nextRow, pixelStride, width, out, outStride);
}

namespace {

std::atomic<int> gConversionThreads{0};

// Fewer pixels than this are not worth starting a thread for.
constexpr std::int64_t kPixelsPerThread = 1 << 16;

}  // namespace

void SetConversionThreads(int count) { gConversionThreads = std::max(count, 0); }

void ComputeNormalMap(const HeightPlane& plane, float Scale, OutputFormat format, std::uint8_t* out,
                      std::ptrdiff_t outRowStride) {
    if (plane.Width <= 0 || plane.Height <= 0) return;
    const NormalScale scale(Scale);
    // s × s is the same for every pixel, so the first pixel already overflows.
    if (scale.Overflow) RaiseError(kFloatingPointOverflow);
    const int entry = BytesPerEntry(format);
    const RowFunction computeRow = SupportedRowKernels().front().Function;

    // Rows are independent; each thread takes a contiguous band of them.
    const std::int64_t pixels = std::int64_t{plane.Width} * plane.Height;
    int threads = gConversionThreads.load();
    if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threads = static_cast<int>(std::clamp<std::int64_t>(pixels / kPixelsPerThread, 1, threads));
    threads = std::min(threads, plane.Height);

    std::atomic<bool> zeroNormal{false};
    auto computeRows = [&](std::int32_t first, std::int32_t last) {
        bool ok = true;
        for (std::int32_t y = first; y < last; ++y) {
            const std::uint8_t* row = plane.Base + y * plane.RowStride;
            // The last stored row's neighbour is row 0.
            const std::uint8_t* next = y + 1 < plane.Height ? row + plane.RowStride : plane.Base;
            ok &= computeRow(scale, row, next, plane.PixelStride, plane.Width, out + y * outRowStride, entry);
        }
        if (!ok) zeroNormal = true;
    };
    std::vector<std::thread> workers;
    auto band = [&](int t) { return static_cast<std::int32_t>(std::int64_t{plane.Height} * t / threads); };
    try {
        for (int t = 1; t < threads; ++t) workers.emplace_back(computeRows, band(t), band(t + 1));
    } catch (const std::system_error&) {
        // No more threads to be had: this thread does the remaining rows.
        computeRows(band(static_cast<int>(workers.size()) + 1), plane.Height);
    }
    computeRows(0, band(1));
    for (auto& worker : workers) worker.join();

    // A zero normal divides 0 by 0 wherever it stands; which pixel comes
    // first does not change the error.
    if (zeroNormal) RaiseError(kInvalidFloatingPointOperation);
}

}  // namespace quilvane
