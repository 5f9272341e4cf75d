// The scale-dependent constants and the whole-image loop of the kernel; the
// per-pixel arithmetic is in NormalRow.inl, the exact fallback in
// NormalExact.cpp.
#include "NormalKernel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <quilvane/WorkerThreads.h>

#include "NormalRow.h"
#include <quilvane/QuilvaneError.h>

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

// Fewer pixels than this are not worth starting a thread for.
constexpr std::int64_t kPixelsPerThread = 1 << 16;

// Output bytes per band: small enough to stay in cache between computing
// and writing, large enough that handing out bands costs nothing.
constexpr std::int64_t kBandBytes = 256 << 10;

// Runs `work(first, last)` over bands of rows on up to the allowed number of
// threads, the calling thread included; bands are handed out in order.
template <typename Work>
void ForEachBand(const HeightPlane& plane, std::int32_t rowsPerBand, int threads, Work&& work) {
    const std::int64_t pixels = std::int64_t{plane.Width} * plane.Height;
    if (threads <= 0) threads = HardwareThreads();
    threads = static_cast<int>(std::clamp<std::int64_t>(pixels / kPixelsPerThread, 1, threads));
    // In 64 bits: near the largest heights the last band would overflow.
    const std::int64_t bands = (std::int64_t{plane.Height} + rowsPerBand - 1) / rowsPerBand;
    threads = static_cast<int>(std::min<std::int64_t>(threads, bands));

    std::atomic<std::int64_t> nextBand{0};
    auto run = [&] {
        for (std::int64_t band; (band = nextBand++) < bands;) {
            const std::int64_t first = band * rowsPerBand;
            work(static_cast<std::int32_t>(first),
                 static_cast<std::int32_t>(std::min<std::int64_t>(first + rowsPerBand, plane.Height)));
        }
    };
    // The calling thread works too; the bands are shared by whoever runs.
    WorkerThreads others(threads - 1, run);
    run();
}

// Computes rows [first, last) into `out`, which holds row `first` at offset
// 0. `rows` holds row `first` and the rows of the band after it; `rowAfter`
// the neighbour of the last. Returns false when some normal is the zero vector.
bool ComputeRows(const NormalScale& scale, RowFunction computeRow, const HeightPlane& plane, int entry,
                 std::int32_t first, std::int32_t last, const std::uint8_t* rows, const std::uint8_t* rowAfter,
                 std::uint8_t* out, std::ptrdiff_t outRowStride) {
    bool ok = true;
    for (std::int32_t y = first; y < last; ++y) {
        const std::uint8_t* row = rows + (y - first) * plane.RowStride;
        const std::uint8_t* next = y + 1 < last ? row + plane.RowStride : rowAfter;
        ok &= computeRow(scale, row, next, plane.PixelStride, plane.Width, out + (y - first) * outRowStride, entry);
    }
    return ok;
}

// The rows of a band as they lie in `plane`.
BandRows RowsInPlane(const HeightPlane& plane, std::int32_t first, std::int32_t last) {
    // The last stored row's neighbour is row 0.
    return {plane.Base + first * plane.RowStride,
            last < plane.Height ? plane.Base + last * plane.RowStride : plane.Base};
}

std::int32_t RowsPerBand(std::ptrdiff_t outRowStride) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(kBandBytes / std::max<std::ptrdiff_t>(outRowStride, 1), 1,
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void ComputeNormalMap(const HeightPlane& plane, float Scale, OutputFormat format, std::uint8_t* out,
                      std::ptrdiff_t outRowStride, int threads) {
    if (plane.Width <= 0 || plane.Height <= 0) return;
    const NormalScale scale(Scale);
    // s × s is the same for every pixel, so the first pixel already overflows.
    if (scale.Overflow) RaiseError(kFloatingPointOverflow);
    const RowFunction computeRow = SupportedRowKernels().front().Function;
    const int entry = BytesPerEntry(format);
    std::atomic<bool> zeroNormal{false};
    ForEachBand(plane, RowsPerBand(outRowStride), threads, [&](std::int32_t first, std::int32_t last) {
        const BandRows rows = RowsInPlane(plane, first, last);
        if (!ComputeRows(scale, computeRow, plane, entry, first, last, rows.Rows, rows.RowAfter,
                         out + first * outRowStride, outRowStride))
            zeroNormal = true;
    });
    // A zero normal divides 0 by 0 wherever it stands; which pixel comes
    // first does not change the error.
    if (zeroNormal) RaiseError(kInvalidFloatingPointOperation);
}

void ComputeNormalMapInBands(const HeightPlane& plane, float Scale, OutputFormat format, std::ptrdiff_t outRowStride,
                             const RowSink& sink, const BandSource& source, int threads) {
    if (plane.Width <= 0 || plane.Height <= 0) return;
    const NormalScale scale(Scale);
    if (scale.Overflow) RaiseError(kFloatingPointOverflow);
    const RowFunction computeRow = SupportedRowKernels().front().Function;
    const int entry = BytesPerEntry(format);
    const std::int32_t rowsPerBand = RowsPerBand(outRowStride);
    const std::ptrdiff_t used = static_cast<std::ptrdiff_t>(plane.Width) * entry;

    std::atomic<bool> readFailed{false}, zeroNormal{false}, writeFailed{false};
    std::exception_ptr readError, writeError;
    std::mutex errorLock;
    auto keep = [&](std::exception_ptr& slot, std::atomic<bool>& flag) {
        const std::lock_guard<std::mutex> lock(errorLock);
        if (!slot) slot = std::current_exception();
        flag = true;
    };
    ForEachBand(plane, rowsPerBand, threads, [&](std::int32_t first, std::int32_t last) {
        if (readFailed) return;
        BandRows rows;
        try {
            rows = source ? source(first, last) : RowsInPlane(plane, first, last);
        } catch (...) {
            keep(readError, readFailed);
            return;
        }
        // One band buffer per thread, reused: no image-sized allocation.
        thread_local std::vector<std::uint8_t> band;
        const auto needed = static_cast<std::size_t>(rowsPerBand) * outRowStride;
        try {
            if (band.size() < needed) band.resize(needed);
        } catch (const std::bad_alloc&) {
            // Nothing may escape a worker thread; reported as reading fails.
            try {
                RaiseError(kOutOfMemory);
            } catch (...) {
                keep(readError, readFailed);
            }
            return;
        }
        if (!ComputeRows(scale, computeRow, plane, entry, first, last, rows.Rows, rows.RowAfter, band.data(),
                         outRowStride))
            zeroNormal = true;
        if (outRowStride > used)
            for (std::int32_t y = 0; y < last - first; ++y)
                std::memset(band.data() + y * outRowStride + used, 0, static_cast<std::size_t>(outRowStride - used));
        // After a zero normal the conversion fails anyway; after a failed
        // write the rows are still computed, since a zero normal further on
        // decides the message.
        if (zeroNormal || writeFailed) return;
        try {
            sink(first, last - first, band.data());
        } catch (...) {
            keep(writeError, writeFailed);
        }
    });
    if (readError) std::rethrow_exception(readError);
    if (zeroNormal) RaiseError(kInvalidFloatingPointOperation);
    if (writeError) std::rethrow_exception(writeError);
}

}  // namespace quilvane
