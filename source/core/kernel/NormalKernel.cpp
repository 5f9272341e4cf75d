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
#include <vector>

#include <quilvane/WorkerThreads.h>

#include "NormalRow.h"
#include <quilvane/QuilvaneError.h>

namespace quilvane {

NormalScale::NormalScale(float Scale, const NormalConvention& convention)
    : HorizontalInRed(convention.HorizontalInRed()), ClampColumns(convention.Edges == EdgeMode::Clamp) {
    // Equals the model's extended 0.1 × Scale rounded to float for every
    // finite float Scale (checked against the literal model over the range).
    s = static_cast<float>(0.1 * static_cast<double>(Scale));
    const double square = static_cast<double>(s) * s;  // exact: 48 bits
    Nz = static_cast<float>(square);
    Overflow = std::isinf(Nz);
    Nz2 = static_cast<double>(Nz) * Nz;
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

std::int32_t RowsPerBand(std::ptrdiff_t outRowStride) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(kBandBytes / std::max<std::ptrdiff_t>(outRowStride, 1), 1,
                                                              std::numeric_limits<std::int32_t>::max()));
}

// How many threads to run for `plane` in bands of `rowsPerBand` rows when
// `threads` are allowed (0: one per hardware thread).
int ThreadsFor(const HeightPlane& plane, std::int32_t rowsPerBand, int threads) {
    if (threads <= 0) threads = HardwareThreads();
    const std::int64_t pixels = std::int64_t{plane.Width} * plane.Height;
    // In 64 bits: near the largest heights the last band would overflow.
    const std::int64_t bands = (std::int64_t{plane.Height} + rowsPerBand - 1) / rowsPerBand;
    return static_cast<int>(std::min<std::int64_t>(std::clamp<std::int64_t>(pixels / kPixelsPerThread, 1, threads), bands));
}

// Runs `work(first, last)` over bands of rows on `threads` threads, the
// calling thread included; bands are handed out in order, so one thread
// takes them one after the other.
template <typename Work>
void ForEachBand(const HeightPlane& plane, std::int32_t rowsPerBand, int threads, Work&& work) {
    const std::int64_t bands = (std::int64_t{plane.Height} + rowsPerBand - 1) / rowsPerBand;
    std::atomic<std::int64_t> nextBand{0};
    auto run = [&] {
        for (std::int64_t band; (band = nextBand++) < bands;) {
            const std::int64_t first = band * rowsPerBand;
            work(static_cast<std::int32_t>(first),
                 static_cast<std::int32_t>(std::min<std::int64_t>(first + rowsPerBand, plane.Height)));
        }
    };
    // The threads that start share the bands with the calling thread.
    WorkerThreads others(threads - 1, run);
    run();
}

// The one row outside the band [first, last) that a row in it takes as its
// neighbour, or -1 when every neighbour lies in the band. Rows step one way
// through a band, so only the row at one end can need one.
std::int32_t OutsideNeighbour(const NormalConvention& convention, std::int32_t first, std::int32_t last,
                              std::int32_t rows) {
    for (const std::int32_t y : {first, last - 1}) {
        const std::int32_t n = convention.RowNeighbour(y, rows);
        if (n < first || n >= last) return n;
    }
    return -1;
}

// Computes rows [first, last) into `out`, which holds row `first` at offset
// 0, from the band's rows. Returns false when some normal is the zero vector.
bool ComputeRows(const NormalScale& scale, const NormalConvention& convention, RowFunction computeRow,
                 const HeightPlane& plane, int entry, std::int32_t first, std::int32_t last, const BandRows& rows,
                 std::uint8_t* out, std::ptrdiff_t outRowStride) {
    bool ok = true;
    for (std::int32_t y = first; y < last; ++y) {
        const std::uint8_t* row = rows.Rows + (y - first) * plane.RowStride;
        const std::int32_t n = convention.RowNeighbour(y, plane.Height);
        const std::uint8_t* neighbour = n >= first && n < last ? rows.Rows + (n - first) * plane.RowStride : rows.Outside;
        ok &= computeRow(scale, row, neighbour, plane.PixelStride, plane.Width, out + (y - first) * outRowStride,
                         entry);
    }
    return ok;
}

// What went wrong in a conversion on several threads: the first exception
// of reading and of writing, and whether some normal was the zero vector.
struct BandErrors {
    std::mutex Lock;
    std::exception_ptr Read, Write;
    std::atomic<bool> ReadFailed{false}, ZeroNormal{false}, WriteFailed{false};

    void KeepRead(std::exception_ptr error) { Keep(std::move(error), Read, ReadFailed); }
    void KeepWrite(std::exception_ptr error) { Keep(std::move(error), Write, WriteFailed); }

private:
    void Keep(std::exception_ptr error, std::exception_ptr& slot, std::atomic<bool>& failed) {
        const std::lock_guard<std::mutex> guard(Lock);
        if (!slot) slot = std::move(error);
        failed = true;
    }
};

}  // namespace

BandRows PlaneSource::Rows(std::int32_t first, std::int32_t, std::int32_t outside) {
    return {plane_.Base + first * plane_.RowStride, outside < 0 ? nullptr : plane_.Base + outside * plane_.RowStride};
}

void ComputeNormalBands(const HeightPlane& shape, float Scale, OutputFormat format, std::ptrdiff_t outRowStride,
                        HeightSource& source, NormalSink& sink, int threads, const NormalConvention& convention) {
    if (shape.Width <= 0 || shape.Height <= 0) return;
    const NormalScale scale(Scale, convention);
    // s × s is the same for every pixel, so the first pixel already overflows.
    if (scale.Overflow) RaiseError(kFloatingPointOverflow);
    sink.Begin();
    const RowFunction computeRow = SupportedRowKernels().front().Function;
    const int entry = BytesPerEntry(format);
    const std::int32_t rowsPerBand = RowsPerBand(outRowStride);
    const std::ptrdiff_t used = static_cast<std::ptrdiff_t>(shape.Width) * entry;
    if (source.InOrder() || sink.InOrder()) threads = 1;

    BandErrors errors;
    ForEachBand(shape, rowsPerBand, ThreadsFor(shape, rowsPerBand, threads), [&](std::int32_t first, std::int32_t last) {
        if (errors.ReadFailed) return;
        BandRows rows;
        try {
            rows = source.Rows(first, last, OutsideNeighbour(convention, first, last, shape.Height));
        } catch (...) {
            errors.KeepRead(std::current_exception());
            return;
        }
        std::uint8_t* out = sink.Place(first);
        if (!out) {
            // One band buffer per thread, reused: no image-sized allocation.
            thread_local std::vector<std::uint8_t> band;
            const auto needed = static_cast<std::size_t>(rowsPerBand) * outRowStride;
            try {
                if (band.size() < needed) band.resize(needed);
            } catch (const std::bad_alloc&) {
                // Nothing may escape a worker thread; reported as reading fails.
                errors.KeepRead(std::make_exception_ptr(QuilvaneError(kOutOfMemory)));
                return;
            }
            out = band.data();
            if (outRowStride > used)
                for (std::int32_t y = 0; y < last - first; ++y)
                    std::memset(out + y * outRowStride + used, 0, static_cast<std::size_t>(outRowStride - used));
        }
        if (!ComputeRows(scale, convention, computeRow, shape, entry, first, last, rows, out, outRowStride))
            errors.ZeroNormal = true;
        // After a zero normal the conversion fails anyway; after a failed
        // write the rows are still computed, since a zero normal further on
        // decides the message.
        if (errors.ZeroNormal || errors.WriteFailed) return;
        try {
            sink.Write(first, last - first, out);
        } catch (...) {
            errors.KeepWrite(std::current_exception());
        }
    });
    if (errors.Read) std::rethrow_exception(errors.Read);
    // A zero normal divides 0 by 0 wherever it stands; which pixel comes
    // first does not change the error.
    if (errors.ZeroNormal) RaiseError(kInvalidFloatingPointOperation);
    if (errors.Write) std::rethrow_exception(errors.Write);
}

void ComputeNormalMap(const HeightPlane& plane, float Scale, OutputFormat format, std::uint8_t* out,
                      std::ptrdiff_t outRowStride, int threads, const NormalConvention& convention) {
    PlaneSource source(plane);
    BufferSink sink(out, outRowStride);
    ComputeNormalBands(plane, Scale, format, outRowStride, source, sink, threads, convention);
}

}  // namespace quilvane
