// The scale-dependent constants and the whole-image loop of the kernel; the
// per-pixel arithmetic is in NormalRow.inl, the exact fallback in
// NormalExact.cpp.
#include "NormalKernel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <quilvane/WorkerThreads.h>

#include "NormalRow.h"
#include <quilvane/QuilvaneError.h>
#include <stdexcept>

namespace quilvane {

namespace {

// A positive number of the model's extended format: Significand × 2^Exponent,
// the significand's top bit set.
struct Extended64 {
    std::uint64_t Significand = 0;
    int Exponent = 0;
};

// The 128-bit product of two 64-bit numbers, as high and low halves, from
// 32-bit pieces (no 128-bit type is needed on any processor).
void MultiplyWide(std::uint64_t a, std::uint64_t b, std::uint64_t& high, std::uint64_t& low) {
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    low = (middle << 32) | (p00 & 0xFFFFFFFFu);
    high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

// (high · 2⁶⁴ + low) × 2^exponent, not zero, rounded to 64 significant
// bits, ties to even.
Extended64 RoundTo64(std::uint64_t high, std::uint64_t low, int exponent) {
    if (high == 0) {
        const int shift = std::countl_zero(low);
        return {low << shift, exponent - shift};
    }
    const int drop = 64 - std::countl_zero(high);  // low bits that do not fit: 1 to 64
    std::uint64_t kept = drop == 64 ? high : (high << (64 - drop)) | (low >> drop);
    const std::uint64_t rest = drop == 64 ? low : low & ((std::uint64_t{1} << drop) - 1);
    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
    exponent += drop;
    if (rest > half || (rest == half && (kept & 1))) {
        if (++kept == 0) {  // rounded up to the next power of two
            kept = std::uint64_t{1} << 63;
            ++exponent;
        }
    }
    return {kept, exponent};
}

// A positive finite double, exactly.
Extended64 ExtendedOf(double value) {
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent);  // [0.5, 1): 53 bits at most
    return {static_cast<std::uint64_t>(std::ldexp(fraction, 64)), exponent - 64};
}

Extended64 Multiply(const Extended64& a, const Extended64& b) {
    std::uint64_t high = 0, low = 0;
    MultiplyWide(a.Significand, b.Significand, high, low);
    return RoundTo64(high, low, a.Exponent + b.Exponent);
}

// An extended value stored to a float: rounded to nearest even on the
// float's grid, subnormals included; infinity beyond the largest float.
float StoreToFloat(const Extended64& x) {
    // x lies in [2^(e+63), 2^(e+64)); a normal float there keeps 24 bits,
    // so drops 40; below the normal range the grid is 2⁻¹⁴⁹.
    const int drop = std::max(40, -149 - x.Exponent);
    if (drop > 64) return 0.0f;
    std::uint64_t kept = 0;
    if (drop == 64) {
        kept = x.Significand > (std::uint64_t{1} << 63) ? 1 : 0;  // a tie goes to the even 0
    } else {
        kept = x.Significand >> drop;
        const std::uint64_t rest = x.Significand & ((std::uint64_t{1} << drop) - 1);
        const std::uint64_t half = std::uint64_t{1} << (drop - 1);
        if (rest > half || (rest == half && (kept & 1))) ++kept;
    }
    // kept ≤ 2²⁴ is exact in a float; scaling it is exact or overflows.
    return std::ldexp(static_cast<float>(kept), x.Exponent + drop);
}

}  // namespace

float TangentStep(float Scale, double factor) {
    const bool negative = std::signbit(Scale) != std::signbit(factor);
    if (!std::isfinite(factor)) return negative ? -HUGE_VALF : HUGE_VALF;
    if (Scale == 0 || factor == 0) return negative ? -0.0f : 0.0f;
    // 0.1L: the extended value nearest to 0.1, significand 0xCCCCCCCCCCCCCCCD.
    constexpr Extended64 kTenth{0xCCCCCCCCCCCCCCCDull, -67};
    const Extended64 step = Multiply(Multiply(kTenth, ExtendedOf(std::fabs(static_cast<double>(Scale)))),
                                     ExtendedOf(std::fabs(factor)));
    const float stored = StoreToFloat(step);
    return negative ? -stored : stored;
}

NormalScale::NormalScale(float Scale, const NormalConvention& convention)
    : NormalScale(Scale, convention, convention.Spacing.X, convention.Spacing.Y) {}

NormalScale::NormalScale(float Scale, const NormalConvention& convention, double X, double Y)
    : RowSign(convention.RowSlopeUnflipped() ? 1.0f : -1.0f),
      HorizontalInRed(convention.HorizontalInRed()),
      ClampColumns(convention.Edges == EdgeMode::Clamp),
      RedFirst(convention.RedFirst),
      Wide(convention.Wide),
      AlphaMask(convention.AlphaMask) {
    sA = TangentStep(Scale, Y);
    sB = TangentStep(Scale, X);
    const double product = static_cast<double>(sA) * sB;  // exact: 48 bits
    Nz = static_cast<float>(product);
    Overflow = std::isinf(sA) || std::isinf(sB) || std::isinf(Nz);
    Nz2 = static_cast<double>(Nz) * Nz;

    const Nodata& missing = convention.Missing;
    if (missing.Set) {
        AnyMissing = true;
        const double value = missing.Value;
        MissingNaN = std::isnan(value);
        if (!MissingNaN) {
            MissingInteger = value >= 0 && value <= 65535 && value == std::floor(value);
            MissingWord = MissingInteger ? static_cast<std::uint32_t>(value) : 0;
            // Float samples are compared with the value as a float, as the
            // raster's own type holds it (GDAL's -3.4028234663852886e+38
            // is the lowest float).
            MissingValue = static_cast<float>(value);
            // An infinite value marks the samples of that infinity; a
            // finite one beyond the float range marks none.
            MissingFloat = std::isinf(value) || std::isfinite(MissingValue);
        }
    }
}

bool ComputeNormalRow(const NormalScale& scale, const std::uint8_t* row, const std::uint8_t* nextRow, int pixelStride,
                      std::int32_t width, std::uint8_t* out, int outStride) {
    static const RowFunction best = SupportedRowKernels().front().Function;
    return best(scale, row, nextRow, pixelStride, width, out, outStride,
                LastColumnNeighbour(scale, row, pixelStride, width));
}

namespace {

// Fewer pixels than this are not worth starting a thread for.
constexpr std::int64_t kPixelsPerThread = 1 << 16;

// Output bytes per band: small enough to stay in cache between computing
// and writing, large enough that handing out bands costs nothing. A row
// larger than this is cut into pieces of about this size, so that neither
// the heights nor the normals of a band ever take much memory.
constexpr std::int64_t kBandBytes = 256 << 10;

// How the work of a conversion is cut: bands of RowsPerBand rows, and, where
// one row's entries exceed a band's bytes, each row in Pieces pieces of
// PieceColumns columns (the last one shorter).
class Cutting {
public:
    // `wholeRows`: never cut a row in pieces (the gradient kernels read
    // columns on both sides of each pixel, wrapping round the row).
    Cutting(const HeightPlane& plane, std::ptrdiff_t outRowStride, int entry, bool wholeRows = false)
        : width_(plane.Width), height_(plane.Height) {
        const std::int64_t rows = kBandBytes / std::max<std::ptrdiff_t>(outRowStride, 1);
        RowsPerBand = static_cast<std::int32_t>(std::clamp<std::int64_t>(rows, 1, std::numeric_limits<std::int32_t>::max()));
        PieceColumns = outRowStride > kBandBytes && !wholeRows
                           ? static_cast<std::int32_t>(std::max<std::int64_t>(kBandBytes / entry, 1))
                           : plane.Width;
        Pieces = (std::int64_t{plane.Width} + PieceColumns - 1) / PieceColumns;
        // In 64 bits: near the largest heights the last band would overflow.
        Bands = (std::int64_t{plane.Height} + RowsPerBand - 1) / RowsPerBand * Pieces;
    }

    // The band of index `index`: bands are handed out row by row and piece
    // by piece, in order.
    Band operator[](std::int64_t index) const {
        const std::int64_t first = index / Pieces * RowsPerBand;
        const std::int64_t x0 = index % Pieces * PieceColumns;
        return {static_cast<std::int32_t>(first),
                static_cast<std::int32_t>(std::min<std::int64_t>(first + RowsPerBand, height_)),
                static_cast<std::int32_t>(x0), static_cast<std::int32_t>(std::min<std::int64_t>(x0 + PieceColumns, width_))};
    }

    std::int32_t RowsPerBand = 1;
    std::int32_t PieceColumns = 1;
    std::int64_t Pieces = 1;
    std::int64_t Bands = 0;

private:
    std::int32_t width_;
    std::int32_t height_;
};

// How many threads to run for `plane` cut into `bands` when `threads` are
// allowed (0: one per hardware thread).
int ThreadsFor(const HeightPlane& plane, std::int64_t bands, int threads) {
    if (threads <= 0) threads = HardwareThreads();
    const std::int64_t pixels = std::int64_t{plane.Width} * plane.Height;
    return static_cast<int>(std::min<std::int64_t>(std::clamp<std::int64_t>(pixels / kPixelsPerThread, 1, threads), bands));
}

// Runs `work(band)` over every band of `cutting` on `threads` threads, the
// calling thread included; bands are handed out in order, so one thread
// takes them one after the other.
template <typename Work>
void ForEachBand(const Cutting& cutting, int threads, Work&& work) {
    std::atomic<std::int64_t> next{0};
    auto run = [&] {
        for (std::int64_t index; (index = next++) < cutting.Bands;) work(cutting[index]);
    };
    // The threads that start share the bands with the calling thread.
    WorkerThreads others(threads - 1, run);
    run();
}

// Runs the bands of `cutting` in order on two threads: the calling thread
// computes each into one of a few band buffers (`compute(band, buffer,
// stride)` returns the entries or nullptr), a second thread passes them to
// `write(band, entries, stride)` in the same order. Reading and computing
// thus overlap with writing (decoding with encoding, say) while both ends
// see their bands in order. Without a second thread the caller writes too.
template <typename Compute, typename Write>
void ComputeThenWriteInOrder(const Cutting& cutting, Compute&& compute, Write&& write) {
    struct Item {
        Band Where;
        const std::uint8_t* Entries = nullptr;
        std::ptrdiff_t Stride = 0;
        std::vector<std::uint8_t> Buffer;
    };
    constexpr std::size_t kInFlight = 4;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Item> ready;                  // computed, in order
    std::vector<std::vector<std::uint8_t>> spare(kInFlight);  // buffers free to compute into
    bool finished = false;

    WorkerThreads writer(1, [&] {
        for (;;) {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return !ready.empty() || finished; });
            if (ready.empty()) return;
            Item item = std::move(ready.front());
            ready.pop_front();
            guard.unlock();
            write(item.Where, item.Entries, item.Stride);
            guard.lock();
            spare.push_back(std::move(item.Buffer));
            changed.notify_all();
        }
    });
    for (std::int64_t index = 0; index < cutting.Bands; ++index) {
        Item item;
        item.Where = cutting[index];
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return !spare.empty(); });
            item.Buffer = std::move(spare.back());
            spare.pop_back();
        }
        item.Entries = compute(item.Where, item.Buffer, item.Stride);
        if (item.Entries && writer.Started() == 0) write(item.Where, item.Entries, item.Stride);
        const std::lock_guard<std::mutex> guard(lock);
        if (item.Entries && writer.Started() > 0)
            ready.push_back(std::move(item));
        else
            spare.push_back(std::move(item.Buffer));
        changed.notify_all();
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        finished = true;
        changed.notify_all();
    }
    writer.Join();
}

// The one row outside `band` that a row in it takes as its neighbour, or -1
// when every neighbour lies in the band. Rows step one way through a band,
// so only the row at one end can need one.
std::int32_t OutsideNeighbour(const NormalConvention& convention, const Band& band, std::int32_t rows) {
    for (const std::int32_t y : {band.First, band.Last - 1}) {
        const std::int32_t n = convention.RowNeighbour(y, rows);
        if (n < band.First || n >= band.Last) return n;
    }
    return -1;
}

// A sample of type Sample from the bits BandRows keeps it in.
template <typename Sample>
Sample SampleFromBits(std::uint32_t bits) {
    if constexpr (std::is_same_v<Sample, float>)
        return std::bit_cast<float>(bits);
    else
        return static_cast<Sample>(bits);
}

// The height of a sample, as the row kernels compute it.
float HeightOf(std::uint8_t byte) { return static_cast<float>(byte) * std::bit_cast<float>(kHeightStepBits); }
float HeightOf(std::uint16_t word) { return static_cast<float>(word) * std::bit_cast<float>(kHeightStep16Bits); }
float HeightOf(float height) { return height; }

// How a pixel's arithmetic fails, if it does.
enum class PixelFault { None, Invalid, Overflow };

// The fault of one pixel of height h0 with row neighbour hy and column
// neighbour hx, step by step as the model takes them: a difference, a
// product or L beyond the float range overflows (the model traps when
// storing it); a zero L divides 0 by 0.
PixelFault FaultOfSlopes(const NormalScale& scale, float Az, float Bz) {
    if (std::isinf(Az) || std::isinf(Bz)) return PixelFault::Overflow;
    const float Nx = -(Az * scale.sB);
    const float Ny = -(Bz * scale.sA);
    if (std::isinf(Nx) || std::isinf(Ny)) return PixelFault::Overflow;
    const float L = NormalLength(Nx, Ny, scale.Nz);
    if (std::isinf(L)) return PixelFault::Overflow;
    return L == 0.0f ? PixelFault::Invalid : PixelFault::None;
}

PixelFault FaultOf(const NormalScale& scale, float h0, float hy, float hx) {
    return FaultOfSlopes(scale, hy - h0, hx - h0);
}

// The first failing pixel of a row whose kernel reported a failure (which
// for float heights may be a false alarm): its column in the row, and how
// it fails; PixelFault::None when none fails. A missing pixel never fails;
// a present one takes itself for a missing neighbour.
template <typename Sample>
std::pair<std::int32_t, PixelFault> FirstFault(const NormalScale& scale, const Sample* row, const Sample* neighbour,
                                              std::ptrdiff_t ps, std::int32_t width, Sample last) {
    for (std::int32_t x = 0; x < width; ++x) {
        const Sample here = row[x * ps];
        if (scale.Missing(here)) continue;
        Sample next = x + 1 < width ? row[(x + 1) * ps] : last;
        Sample above = neighbour[x * ps];
        if (scale.Missing(next)) next = here;
        if (scale.Missing(above)) above = here;
        const PixelFault fault = FaultOf(scale, HeightOf(here), HeightOf(above), HeightOf(next));
        if (fault != PixelFault::None) return {x, fault};
    }
    return {0, PixelFault::None};
}

// The first failing pixel of a conversion, column by column and in each
// column in stored row order, as the model meets them.
class FirstFailure {
public:
    void Keep(std::int64_t column, std::int64_t row, std::int64_t rows, PixelFault fault) {
        const std::int64_t order = column * rows + row;
        const std::lock_guard<std::mutex> guard(lock_);
        if (fault_ == PixelFault::None || order < order_) {
            order_ = order;
            fault_ = fault;
        }
        failed_ = true;
    }
    bool Failed() const { return failed_; }
    PixelFault Fault() const { return fault_; }

private:
    std::mutex lock_;
    std::int64_t order_ = 0;
    PixelFault fault_ = PixelFault::None;
    std::atomic<bool> failed_{false};
};

// The steps of stored row `y` among `rows`: the conversion's `scale`, or,
// where the pixel spacing changes from row to row, the row's own from
// `Scale` (kept in `own`). Null where those overflow: every pixel of the row
// does, and its first, at column `x0`, is kept in `failure`.
const NormalScale* StepsOfRow(float Scale, const NormalScale& scale, const NormalConvention& convention,
                              std::int32_t y, std::int32_t rows, std::int64_t x0, std::optional<NormalScale>& own,
                              FirstFailure& failure) {
    if (!convention.Spacing.PerRow) return &scale;
    const auto [X, Y] = convention.Spacing.PerRow(convention.PictureRow(y, rows));
    const NormalScale* steps = &own.emplace(Scale, convention, X, Y);
    if (!steps->Overflow) return steps;
    failure.Keep(x0, y, rows, PixelFault::Overflow);
    return nullptr;
}

// Keeps in `failure` the first pixel of stored row `y` whose slopes `Az`,
// `Bz` (of `width` pixels from column `x0`) fail under `steps`, passing over
// those `marks` flags (missing heights, flat by rule).
void KeepFirstFault(const NormalScale& steps, const float* Az, const float* Bz, const std::uint32_t* marks,
                    std::int32_t width, std::int64_t x0, std::int32_t y, std::int32_t rows, FirstFailure& failure) {
    for (std::int32_t x = 0; x < width; ++x) {
        if (marks && marks[x]) continue;
        const PixelFault fault = FaultOfSlopes(steps, Az[x], Bz[x]);
        if (fault != PixelFault::None) {
            failure.Keep(x0 + x, y, rows, fault);
            return;
        }
    }
}

// Computes the rows of `band` into `out`, rows `outStride` apart, from the
// band's heights, samples of type Sample. Failing pixels go to `failure`.
// Where the pixel spacing changes from row to row, each row gets its own
// steps from `Scale`.
template <typename Sample, typename Function>
void ComputeBand(float Scale, const NormalScale& scale, const NormalConvention& convention, Function computeRow,
                 const HeightPlane& plane, int entry, const Band& band, const BandRows& rows, std::uint8_t* out,
                 std::ptrdiff_t outStride, FirstFailure& failure) {
    const std::ptrdiff_t ps = plane.PixelStride / static_cast<int>(sizeof(Sample));
    const std::int32_t width = band.X1 - band.X0;
    auto samples = [](const std::uint8_t* bytes) { return reinterpret_cast<const Sample*>(bytes); };
    std::optional<NormalScale> ownSteps;
    for (std::int32_t y = band.First; y < band.Last; ++y) {
        const NormalScale* steps = StepsOfRow(Scale, scale, convention, y, plane.Height, band.X0, ownSteps, failure);
        if (!steps) continue;
        const Sample* row = samples(rows.Rows + (y - band.First) * rows.RowStride);
        const std::int32_t n = convention.RowNeighbour(y, plane.Height);
        const Sample* neighbour = samples(n >= band.First && n < band.Last
                                              ? rows.Rows + (n - band.First) * rows.RowStride
                                              : rows.Outside);
        // The last column's neighbour: the next column of a row cut in
        // pieces, the given column right of the picture, else column 0
        // (wrap) or the column itself (clamp).
        Sample last;
        if (band.X1 < plane.Width)
            last = row[width * ps];
        else if (convention.ColumnRightGiven)
            std::memcpy(&last, rows.RightColumn + (y - band.First) * rows.RightStride, sizeof last);
        else if (steps->ClampColumns)
            last = row[(width - 1) * ps];
        else
            last = band.X0 == 0 ? row[0] : SampleFromBits<Sample>(rows.ColumnZero);
        if (computeRow(*steps, row, neighbour, static_cast<int>(ps), width, out + (y - band.First) * outStride, entry,
                       last))
            continue;
        const auto [column, fault] = FirstFault(*steps, row, neighbour, ps, width, last);
        if (fault != PixelFault::None) failure.Keep(std::int64_t{band.X0} + column, y, plane.Height, fault);
    }
}

// The heights of a band for a gradient kernel of radius r: its
// rows and the r stored rows on either side, each widened by r columns on
// either side, as the edge rules and the given sides take them; which of
// them are missing; and whether every window's double sums are exact.
struct KernelBandHeights {
    std::vector<float> Heights;
    std::vector<std::uint8_t> Missing;     // empty where nothing can be missing
    std::vector<std::uint8_t> RowMissing;  // per row: some height of it is missing
    std::ptrdiff_t Stride = 0;             // heights (and flags) from row to row
    bool Exact = true;
};

// Fills `band`'s heights for a kernel of radius r from `rows`, whose Halo
// holds the rows `outside` (count of them).
// The row kernel's conversion of packed samples to heights, by type.
HeightsFunction<std::uint8_t> HeightsOf(const RowKernel& kernel, const std::uint8_t*) { return kernel.Heights; }
HeightsFunction<std::uint16_t> HeightsOf(const RowKernel& kernel, const std::uint16_t*) { return kernel.Heights16; }
HeightsFunction<float> HeightsOf(const RowKernel& kernel, const float*) { return kernel.HeightsFloat; }

// The bytes of stored row `stored` as a kernel's band holds it: one of the
// band's own rows, or one of the `count` rows `outside` it in its halo.
const std::uint8_t* KernelBandRow(const Band& band, const BandRows& rows, const std::int32_t* outside, int count,
                                  std::int64_t stored) {
    if (stored >= band.First && stored < band.Last) return rows.Rows + (stored - band.First) * rows.RowStride;
    for (int i = 0; i < count; ++i)
        if (outside[i] == stored) return rows.Halo[i];
    return nullptr;
}

template <typename Sample>
void FillKernelBand(const RowKernel& kernel, const NormalScale& scale, const NormalConvention& convention,
                    const HeightPlane& plane, const Band& band, const BandRows& rows, const std::int32_t* outside,
                    int count, int r, std::int32_t c0, std::int32_t c1, KernelBandHeights& into) {
    const std::int32_t width = c1 - c0;  // the columns [c0, c1) of the rows
    const std::int32_t extended = band.Last - band.First + 2 * r;
    into.Stride = std::ptrdiff_t{width} + 2 * r;
    into.Heights.resize(static_cast<std::size_t>(into.Stride * extended));
    into.RowMissing.assign(static_cast<std::size_t>(extended), 0);
    if (scale.AnyMissing) into.Missing.resize(into.Heights.size());
    else into.Missing.clear();
    const std::ptrdiff_t ps = plane.PixelStride / static_cast<int>(sizeof(Sample));
    // The smallest and largest exponent of the nonzero float heights.
    std::uint32_t low = 0xFF, high = 0;
    for (std::int32_t e = 0; e < extended; ++e) {
        const std::int64_t stored = convention.KernelRow(std::int64_t{band.First} - r + e, 0, plane.Height);
        const Sample* row = reinterpret_cast<const Sample*>(KernelBandRow(band, rows, outside, count, stored));
        float* heights = into.Heights.data() + e * into.Stride + r;
        std::uint8_t* missing = into.Missing.empty() ? nullptr : into.Missing.data() + e * into.Stride + r;
        // The row itself in a loop that vectorises, then the columns beyond
        // its ends as the edge rules or the given sides take them.
        if (ps == 1)
            HeightsOf(kernel, row)(row + c0, width, heights);
        else
            for (std::int32_t x = 0; x < width; ++x) heights[x] = HeightOf(row[(std::ptrdiff_t{c0} + x) * ps]);
        for (std::int64_t x = -r; x < std::int64_t{width} + r; x = x == -1 ? width : x + 1)
            heights[x] = HeightOf(row[convention.KernelColumn(c0 + x, plane.Width) * ps]);
        std::uint8_t any = 0;
        if (missing) {
            for (std::int64_t x = -r; x < std::int64_t{width} + r; ++x) {
                const Sample sample = row[convention.KernelColumn(c0 + x, plane.Width) * ps];
                missing[x] = scale.Missing(sample) ? 1 : 0;
                any |= missing[x];
            }
        }
        if constexpr (std::is_same_v<Sample, float>) kernel.Exponents(heights - r, std::int64_t{width} + 2 * r, low, high);
        into.RowMissing[static_cast<std::size_t>(e)] = any;
    }
    // Missing heights are not summed, but they count here: safe.
    into.Exact = !std::is_same_v<Sample, float> || high <= low + 22;
}

// The columns a kernel band's heights hold at a time.
constexpr std::int32_t kKernelColumns = 1 << 16;

// The row kernel of the gradient kernels, by sample type.
KernelRowFunction<std::uint8_t> KernelRowOf(const RowKernel& kernel, const std::uint8_t*) { return kernel.KernelRow; }
KernelRowFunction<std::uint16_t> KernelRowOf(const RowKernel& kernel, const std::uint16_t*) { return kernel.KernelRow16; }
KernelRowFunction<float> KernelRowOf(const RowKernel& kernel, const float*) { return kernel.KernelRowFloat; }

KernelRowOfSamplesFunction<std::uint8_t> KernelRowOfSamplesOf(const RowKernel& kernel, const std::uint8_t*) {
    return kernel.KernelRowOfSamples;
}
KernelRowOfSamplesFunction<std::uint16_t> KernelRowOfSamplesOf(const RowKernel& kernel, const std::uint16_t*) {
    return kernel.KernelRowOfSamples16;
}
KernelRowOfSamplesFunction<float> KernelRowOfSamplesOf(const RowKernel& kernel, const float*) {
    return kernel.KernelRowOfSamplesFloat;
}

// ComputeKernelBand where every pixel is one sample and none can be
// missing: the row kernel reads the window's rows straight from the
// samples, a block at a time, and only the columns beyond the row's ends
// are gathered here. Float heights: whether the double sums are exact is
// told once for the band, from the exponents of every row its windows read.
template <typename Sample>
void ComputeKernelBandOfSamples(float Scale, const NormalScale& scale, const NormalConvention& convention,
                                const RowKernel& kernel, const HeightPlane& plane, int entry, const Band& band,
                                const BandRows& rows, const std::int32_t* outside, int count, std::uint8_t* out,
                                std::ptrdiff_t outStride, FirstFailure& failure) {
    const int r = KernelRadius(convention.Kernel);
    const std::int32_t width = plane.Width;
    thread_local std::vector<float> slopes;
    const KernelRowOfSamplesFunction<Sample> computeRow = KernelRowOfSamplesOf(kernel, static_cast<const Sample*>(nullptr));
    // Stored row `stored` of the band or of its halo.
    auto samplesOf = [&](std::int64_t stored) {
        return reinterpret_cast<const Sample*>(KernelBandRow(band, rows, outside, count, stored));
    };
    // The heights of the r columns beyond either end of a row.
    auto edgesOf = [&](const Sample* row, float* edges) {
        for (int c = 0; c < r; ++c) {
            edges[c] = HeightOf(row[convention.KernelColumn(std::int64_t{c} - r, width)]);
            edges[r + c] = HeightOf(row[convention.KernelColumn(std::int64_t{width} + c, width)]);
        }
    };
    bool exact = true;
    if constexpr (std::is_same_v<Sample, float>) {
        std::uint32_t low = 0xFF, high = 0;
        float edges[4 * kMaxKernelRadius];
        for (std::int64_t y = std::int64_t{band.First} - r; y < std::int64_t{band.Last} + r; ++y) {
            const Sample* row = samplesOf(convention.KernelRow(y, 0, plane.Height));
            kernel.Exponents(row, width, low, high);
            edgesOf(row, edges);
            kernel.Exponents(edges, 2 * r, low, high);
        }
        exact = high <= low + 22;
    }
    std::optional<NormalScale> ownSteps;
    for (std::int32_t y = band.First; y < band.Last; ++y) {
        const NormalScale* steps = StepsOfRow(Scale, scale, convention, y, plane.Height, 0, ownSteps, failure);
        if (!steps) continue;
        // The window's rows, from r steps down to r steps up.
        const Sample* window[2 * kMaxKernelRadius + 1];
        float edges[2 * kMaxKernelRadius * (2 * kMaxKernelRadius + 1)];
        for (int k = -r; k <= r; ++k) {
            window[k + r] = samplesOf(convention.KernelRow(y, k, plane.Height));
            edgesOf(window[k + r], edges + 2 * r * (k + r));
        }
        std::uint8_t* rowOut = out + (y - band.First) * outStride;
        if (computeRow(convention.Kernel, *steps, window, edges, width, exact, rowOut, entry, nullptr, nullptr))
            continue;
        // Some pixel may fail: the row again, keeping its steps, to find it.
        slopes.resize(2 * static_cast<std::size_t>(width));
        float* Az = slopes.data();
        float* Bz = slopes.data() + width;
        computeRow(convention.Kernel, *steps, window, edges, width, exact, rowOut, entry, Az, Bz);
        KeepFirstFault(*steps, Az, Bz, nullptr, width, 0, y, plane.Height, failure);
    }
}

// Computes the rows of `band` into `out` under a gradient kernel other than
// forward, as ComputeBand does for forward.
template <typename Sample>
void ComputeKernelBand(float Scale, const NormalScale& scale, const NormalConvention& convention,
                       const RowKernel& kernel, const HeightPlane& plane, int entry, const Band& band,
                       const BandRows& rows, const std::int32_t* outside, int count, std::uint8_t* out,
                       std::ptrdiff_t outStride, FirstFailure& failure) {
    if (plane.PixelStride == static_cast<int>(sizeof(Sample)) && !scale.AnyMissing)
        return ComputeKernelBandOfSamples<Sample>(Scale, scale, convention, kernel, plane, entry, band, rows, outside,
                                                  count, out, outStride, failure);
    const int r = KernelRadius(convention.Kernel);
    thread_local KernelBandHeights heights;
    thread_local std::vector<float> slopes;
    thread_local std::vector<std::uint32_t> missingPixels;
    const std::ptrdiff_t ps = plane.PixelStride / static_cast<int>(sizeof(Sample));
    const KernelRowFunction<Sample> computeRow = KernelRowOf(kernel, static_cast<const Sample*>(nullptr));
    std::optional<NormalScale> ownSteps;
    // The band's rows are whole, however wide; its heights are kept to
    // columns [c0, c1) at a time, so that they stay bounded.
    for (std::int32_t c0 = 0; c0 < plane.Width; c0 += std::min(kKernelColumns, plane.Width - c0)) {
    const std::int32_t c1 = c0 + std::min(kKernelColumns, plane.Width - c0);
    FillKernelBand<Sample>(kernel, scale, convention, plane, band, rows, outside, count, r, c0, c1, heights);
    const std::int32_t width = c1 - c0;
    for (std::int32_t y = band.First; y < band.Last; ++y) {
        const NormalScale* steps = StepsOfRow(Scale, scale, convention, y, plane.Height, 0, ownSteps, failure);
        if (!steps) continue;
        // The window's rows, from r steps down to r steps up.
        const float* window[2 * kMaxKernelRadius + 1];
        const std::uint8_t* missing[2 * kMaxKernelRadius + 1];
        bool anyMissing = false;
        for (int k = -r; k <= r; ++k) {
            const std::int64_t e = std::int64_t{y} + (convention.TopDown ? -k : k) - (band.First - r);
            window[k + r] = heights.Heights.data() + e * heights.Stride + r;
            missing[k + r] = heights.Missing.empty() ? nullptr : heights.Missing.data() + e * heights.Stride + r;
            anyMissing |= heights.RowMissing[static_cast<std::size_t>(e)] != 0;
        }
        const Sample* row = reinterpret_cast<const Sample*>(rows.Rows + (y - band.First) * rows.RowStride) + c0 * ps;
        std::uint8_t* rowOut = out + (y - band.First) * outStride + std::ptrdiff_t{c0} * entry;
        const std::uint8_t* const* marked = anyMissing ? missing : nullptr;
        if (computeRow(convention.Kernel, *steps, window, marked, width, heights.Exact, row, static_cast<int>(ps),
                       rowOut, entry, nullptr, nullptr, nullptr))
            continue;
        // Some pixel may fail: the row again, keeping its steps, to find it.
        slopes.resize(2 * static_cast<std::size_t>(width));
        missingPixels.resize(static_cast<std::size_t>(width));
        float* Az = slopes.data();
        float* Bz = slopes.data() + width;
        computeRow(convention.Kernel, *steps, window, marked, width, heights.Exact, row, static_cast<int>(ps), rowOut,
                   entry, Az, Bz, missingPixels.data());
        KeepFirstFault(*steps, Az, Bz, anyMissing ? missingPixels.data() : nullptr, width, c0, y, plane.Height,
                       failure);
    }
    }
}

// What went wrong in a conversion on several threads: the first exception
// of reading and of writing, and the first failing pixel.
struct BandErrors {
    std::mutex Lock;
    std::exception_ptr Read, Write;
    std::atomic<bool> ReadFailed{false}, WriteFailed{false};
    FirstFailure Arithmetic;

    void KeepRead(std::exception_ptr error) { Keep(std::move(error), Read, ReadFailed); }
    void KeepWrite(std::exception_ptr error) { Keep(std::move(error), Write, WriteFailed); }

private:
    void Keep(std::exception_ptr error, std::exception_ptr& slot, std::atomic<bool>& failed) {
        const std::lock_guard<std::mutex> guard(Lock);
        if (!slot) slot = std::move(error);
        failed = true;
    }
};

// Counts the pixels written and tells them to the caller's ProgressReport,
// from the thread that runs the conversion: first as its first band starts
// (so a caller learns the total at once and can stop before anything is
// written), then at most every kInterval, and once at the end. Bands end on
// every thread, but the report is the caller's and may touch what only that
// thread may (a window, a terminal line).
class ProgressTracker {
public:
    ProgressTracker(const ProgressReport& report, std::int64_t total)
        : report_(report), total_(total), caller_(std::this_thread::get_id()), last_(Clock::now() - kInterval) {}

    // Any thread: the entries of `band` are written.
    void Written(const Band& band) {
        if (report_) done_ += std::int64_t{band.Last - band.First} * (band.X1 - band.X0);
    }

    // Any thread, between bands: reports when it is the caller's thread and
    // the time has come. An exception from the report is kept in `error`.
    void Poll(BandErrors& errors) {
        if (!report_ || stopped_ || std::this_thread::get_id() != caller_) return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < kInterval) return;
        last_ = now;
        Report(done_, errors);
    }

    // The calling thread, once every pixel is written: the last report.
    void Finish(BandErrors& errors) {
        if (report_ && !stopped_) Report(total_, errors);
    }

    // Whether the report asked to stop (or failed).
    bool Stopped() const { return stopped_; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::milliseconds(50);

    void Report(std::int64_t done, BandErrors& errors) {
        try {
            if (!report_(done, total_)) stopped_ = true;
        } catch (...) {
            errors.KeepRead(std::current_exception());
            stopped_ = true;
        }
    }

    const ProgressReport& report_;
    std::int64_t total_;
    std::thread::id caller_;
    Clock::time_point last_;
    std::atomic<std::int64_t> done_{0};
    std::atomic<bool> stopped_{false};
};

}  // namespace

BandRows PlaneSource::Rows(const Band& band, std::int32_t outside) {
    const std::ptrdiff_t x0 = std::ptrdiff_t{band.X0} * plane_.PixelStride;
    BandRows rows;
    rows.Rows = plane_.Base + band.First * plane_.RowStride + x0;
    rows.RowStride = plane_.RowStride;
    if (outside >= 0) rows.Outside = plane_.Base + outside * plane_.RowStride + x0;
    rows.ColumnZero = SampleBits(plane_.Base + band.First * plane_.RowStride, plane_.SampleBytes);
    return rows;
}

BandRows HeightSource::KernelRows(const Band&, const std::int32_t*, int) {
    throw std::logic_error("this source gives no rows for a gradient kernel");
}

BandRows PlaneSource::KernelRows(const Band& band, const std::int32_t* outside, int count) {
    BandRows rows = Rows(band, -1);
    for (int i = 0; i < count; ++i) rows.Halo[i] = plane_.Base + outside[i] * plane_.RowStride;
    return rows;
}

BandRows GivenEdgesSource::Rows(const Band& band, std::int32_t outside) {
    const bool above = outside == shape_.Height;
    BandRows rows = inner_.Rows(band, above ? -1 : outside);
    if (above) rows.Outside = rowAbove_ + std::ptrdiff_t{band.X0} * shape_.PixelStride;
    if (columnRight_ && band.X1 == shape_.Width) {
        rows.RightColumn = columnRight_ + std::ptrdiff_t{band.First} * shape_.SampleBytes;
        rows.RightStride = shape_.SampleBytes;
    }
    return rows;
}

namespace {

// One run of the band loop: what every band shares, and the two steps each
// band goes through, Compute (reading the heights and computing the
// entries, on any thread) and Write (passing them to the sink, in the order
// the sink asks for).
class BandLoop {
public:
    BandLoop(const HeightPlane& shape, float Scale, OutputFormat format, std::ptrdiff_t outRowStride,
             HeightSource& source, NormalSink& sink, const NormalConvention& convention,
             const ProgressReport& progress)
        : shape_(shape),
          Scale_(Scale),
          scale_(Scale, convention),
          convention_(convention),
          kernel_(SupportedRowKernels().front()),
          entry_(EntryBytes(format, convention)),
          outRowStride_(outRowStride),
          padding_(outRowStride - static_cast<std::ptrdiff_t>(shape.Width) * entry_),
          cutting_(shape, outRowStride, entry_, convention.Kernel != GradientKernel::Forward),
          source_(source),
          sink_(sink),
          tracker_(progress, std::int64_t{shape.Width} * shape.Height) {}

    // Runs every band on up to `threads` threads, then raises the first
    // error as ComputeNormalBands orders them.
    void Run(int threads) {
        // The steps and sA × sB are the same for every pixel, so the first
        // pixel already overflows (rows of their own steps fail one by one).
        if (scale_.Overflow && !convention_.Spacing.PerRow) RaiseError(kFloatingPointOverflow);
        // A source or sink that takes its bands in order gets them from one
        // thread; reading and computing then overlap with writing instead.
        const bool ordered = source_.InOrder() || sink_.InOrder();
        const int workers = ThreadsFor(shape_, cutting_.Bands, threads);
        auto compute = [this](const Band& band, std::vector<std::uint8_t>& buffer, std::ptrdiff_t& outStride) {
            return Compute(band, buffer, outStride);
        };
        auto write = [this](const Band& band, const std::uint8_t* out, std::ptrdiff_t outStride) {
            Write(band, out, outStride);
        };
        if (ordered && workers >= 2) {
            ComputeThenWriteInOrder(cutting_, compute, write);
        } else {
            ForEachBand(cutting_, ordered ? 1 : workers, [&](const Band& band) {
                thread_local std::vector<std::uint8_t> buffer;
                std::ptrdiff_t outStride = 0;
                if (const std::uint8_t* out = Compute(band, buffer, outStride)) Write(band, out, outStride);
            });
        }
        RaiseFirstError();
        tracker_.Finish(errors_);
        if (errors_.Read) std::rethrow_exception(errors_.Read);
        if (tracker_.Stopped()) RaiseError(kConversionCancelled);
    }

private:
    // Reads and computes `band` into the sink's place for it or into
    // `buffer`; returns where the entries are, or nullptr when nothing is
    // to be written.
    const std::uint8_t* Compute(const Band& band, std::vector<std::uint8_t>& buffer, std::ptrdiff_t& outStride) {
        tracker_.Poll(errors_);
        if (errors_.ReadFailed || tracker_.Stopped()) return nullptr;
        BandRows rows;
        const bool kernel = convention_.Kernel != GradientKernel::Forward;
        std::int32_t outside[2 * kMaxKernelRadius];
        int count = 0;
        try {
            if (kernel) {
                count = KernelOutside(band, outside);
                rows = source_.KernelRows(band, outside, count);
            } else {
                rows = source_.Rows(band, OutsideNeighbour(convention_, band, shape_.Height));
            }
        } catch (...) {
            errors_.KeepRead(std::current_exception());
            return nullptr;
        }
        std::uint8_t* out = Destination(band, buffer, outStride);
        if (!out) return nullptr;
        FirstFailure& failure = errors_.Arithmetic;
        if (kernel) {
            try {
                if (shape_.SampleBytes == 4)
                    ComputeKernelBand<float>(Scale_, scale_, convention_, kernel_, shape_, entry_, band, rows, outside,
                                             count, out, outStride, failure);
                else if (shape_.SampleBytes == 2)
                    ComputeKernelBand<std::uint16_t>(Scale_, scale_, convention_, kernel_, shape_, entry_, band, rows,
                                                     outside, count, out, outStride, failure);
                else
                    ComputeKernelBand<std::uint8_t>(Scale_, scale_, convention_, kernel_, shape_, entry_, band, rows,
                                                    outside, count, out, outStride, failure);
            } catch (const std::bad_alloc&) {
                errors_.KeepRead(std::make_exception_ptr(QuilvaneError(kOutOfMemory)));
                return nullptr;
            }
        } else if (shape_.SampleBytes == 4)
            ComputeBand<float>(Scale_, scale_, convention_, kernel_.FunctionFloat, shape_, entry_, band, rows, out, outStride,
                               failure);
        else if (shape_.SampleBytes == 2)
            ComputeBand<std::uint16_t>(Scale_, scale_, convention_, kernel_.Function16, shape_, entry_, band, rows, out,
                                       outStride, failure);
        else
            ComputeBand<std::uint8_t>(Scale_, scale_, convention_, kernel_.Function, shape_, entry_, band, rows, out,
                                      outStride, failure);
        // After a failing pixel the conversion fails anyway; after a failed
        // write the rows are still computed, since a failing pixel further
        // on decides the message.
        if (failure.Failed() || errors_.WriteFailed) return nullptr;
        return out;
    }

    // The distinct stored rows outside `band` that a kernel's windows read,
    // into `outside`; returns how many (at most 2 × radius).
    int KernelOutside(const Band& band, std::int32_t* outside) const {
        const int r = KernelRadius(convention_.Kernel);
        int count = 0;
        auto note = [&](std::int64_t y) {
            const std::int64_t stored = convention_.KernelRow(y, 0, shape_.Height);
            if (stored >= band.First && stored < band.Last) return;
            for (int i = 0; i < count; ++i)
                if (outside[i] == stored) return;
            outside[count++] = static_cast<std::int32_t>(stored);
        };
        for (int k = 1; k <= r; ++k) {
            note(std::int64_t{band.First} - k);
            note(std::int64_t{band.Last} - 1 + k);
        }
        return count;
    }

    // Where the entries of `band` are computed: the sink's place for them,
    // or `buffer`, reused from band to band (no image-sized allocation),
    // whose rows hold the band's entries and, at the end of a row, the
    // row's zero padding. Sets `outStride`; nullptr when memory ran out.
    std::uint8_t* Destination(const Band& band, std::vector<std::uint8_t>& buffer, std::ptrdiff_t& outStride) {
        outStride = outRowStride_;
        if (std::uint8_t* place = sink_.Place(band)) return place;
        const std::ptrdiff_t used = std::ptrdiff_t{band.X1 - band.X0} * entry_;
        outStride = used + (band.X1 == shape_.Width ? padding_ : 0);
        try {
            const auto needed = static_cast<std::size_t>(outStride) * (band.Last - band.First);
            if (buffer.size() < needed) buffer.resize(needed);
        } catch (const std::bad_alloc&) {
            // Nothing may escape a worker thread; reported as reading fails.
            errors_.KeepRead(std::make_exception_ptr(QuilvaneError(kOutOfMemory)));
            return nullptr;
        }
        std::uint8_t* out = buffer.data();
        if (outStride > used)
            for (std::int32_t y = 0; y < band.Last - band.First; ++y)
                std::memset(out + y * outStride + used, 0, static_cast<std::size_t>(outStride - used));
        return out;
    }

    void Write(const Band& band, const std::uint8_t* out, std::ptrdiff_t outStride) {
        if (errors_.WriteFailed || errors_.Arithmetic.Failed()) return;
        try {
            sink_.Write(band, out, outStride);
            tracker_.Written(band);
        } catch (...) {
            errors_.KeepWrite(std::current_exception());
        }
    }

    // Reading wins, since the rows are read before anything is computed
    // from them; then a stop asked for, the arithmetic, and writing.
    void RaiseFirstError() {
        if (errors_.Read) std::rethrow_exception(errors_.Read);
        if (tracker_.Stopped()) RaiseError(kConversionCancelled);
        if (errors_.Arithmetic.Failed())
            RaiseError(errors_.Arithmetic.Fault() == PixelFault::Overflow ? kFloatingPointOverflow
                                                                          : kInvalidFloatingPointOperation);
        if (errors_.Write) std::rethrow_exception(errors_.Write);
    }

    const HeightPlane& shape_;
    const float Scale_;
    const NormalScale scale_;  // the steps of every row, unless the spacing changes from row to row
    const NormalConvention& convention_;
    const RowKernel& kernel_;
    const int entry_;
    const std::ptrdiff_t outRowStride_;
    const std::ptrdiff_t padding_;
    const Cutting cutting_;
    HeightSource& source_;
    NormalSink& sink_;
    BandErrors errors_;
    ProgressTracker tracker_;
};

}  // namespace

void ComputeNormalBands(const HeightPlane& shape, float Scale, OutputFormat format, std::ptrdiff_t outRowStride,
                        HeightSource& source, NormalSink& sink, int threads, const NormalConvention& convention,
                        const ProgressReport& progress) {
    if (shape.Width <= 0 || shape.Height <= 0) return;
    BandLoop(shape, Scale, format, outRowStride, source, sink, convention, progress).Run(threads);
}

void ComputeNormalMap(const HeightPlane& plane, float Scale, OutputFormat format, std::uint8_t* out,
                      std::ptrdiff_t outRowStride, int threads, const NormalConvention& convention) {
    PlaneSource source(plane);
    BufferSink sink(out, outRowStride, EntryBytes(format, convention));
    ComputeNormalBands(plane, Scale, format, outRowStride, source, sink, threads, convention);
}

}  // namespace quilvane
