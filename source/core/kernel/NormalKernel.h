// The per-pixel arithmetic of the normal map, exact to the bit.
//
// The bytes are fixed by an arithmetic model: every operation carried out in
// 80-bit extended precision (64-bit significand, round to nearest even) and
// h0, hy, hx, s, A.z, B.z, N.x, N.y, N.z, L and the normalised components
// each rounded to a 32-bit float when stored. The kernel reaches the same
// bytes with float and double arithmetic only, so it runs the same on every
// processor (no long double, no x87); NormalKernel.cpp explains why each step
// is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <quilvane/Layouts.h>
#include <quilvane/Progress.h>
#include <quilvane/Terrain.h>

namespace quilvane {

// The bit pattern of k, the float nearest to 1/255; a height is byte × k.
inline constexpr std::uint32_t kHeightStepBits = 0x3B808081u;

// The bit pattern of k16, the float nearest to 1/65535; a height of a
// 16-bit sample is sample × k16.
inline constexpr std::uint32_t kHeightStep16Bits = 0x37800080u;

// The choice of axes and edges of a conversion, how the heights are stored
// and how the entries are laid out, which together decide each pixel's
// neighbours and each component's place.
struct NormalConvention {
    NormalAxes Axes = NormalAxes::Rows;
    EdgeMode Edges = EdgeMode::Wrap;
    bool TopDown = false;   // rows stored from the top of the picture down
    bool RedFirst = false;  // entries red, green, blue (PNG, TIFF) rather than blue, green, red (bitmap)
    bool Wide = false;      // 16-bit components, in the machine's byte order
    // Neighbours beyond the picture that the source gives (a tile's
    // neighbours in a mosaic, a block's in a larger raster): the row above
    // the top row of the picture, which RowNeighbour then names as row
    // `rows`, and the column right of the last, per row (BandRows).
    bool RowAboveGiven = false;
    bool ColumnRightGiven = false;
    Nodata Missing = {};     // which heights are missing
    PixelSpacing Spacing = {};  // the ground distance between pixels
    bool AlphaMask = false;  // alpha full where the height is present (0 where missing) rather than the height
    // How the height steps are taken. A kernel other than forward reads
    // KernelRadius rows and columns on every side, through KernelRow and
    // KernelColumn; RowAboveGiven and ColumnRightGiven are forward's alone.
    GradientKernel Kernel = GradientKernel::Forward;
    // For such a kernel, the sides beyond the picture whose neighbours the
    // source gives (a block's halo): the stored rows before row 0 (indexes
    // -1, -2), after the last (rows, rows + 1), the columns left of column 0
    // and right of the last. Elsewhere the edge rule applies.
    bool HaloBefore = false, HaloAfter = false, HaloLeft = false, HaloRight = false;

    // Whether red holds the slope toward the next column (and green the one
    // toward the row neighbour) rather than the other way round.
    bool HorizontalInRed() const { return Axes != NormalAxes::Rows; }

    // Whether the slope toward the row neighbour keeps its sign instead of
    // having it flipped: DirectX's green points down the picture, so it is
    // OpenGL's green component negated, from the same neighbours.
    bool RowSlopeUnflipped() const { return Axes == NormalAxes::DirectX; }

    // The stored row that is row `y`'s neighbour among `rows`: the row
    // above in the picture, for every choice of axes; at the edge, the given
    // row above (`rows`), else the row on the opposite edge (Wrap) or row `y`
    // itself (Clamp). For the usual bottom-up bitmap the row above is the
    // next stored row.
    std::int32_t RowNeighbour(std::int32_t y, std::int32_t rows) const {
        const int step = TopDown ? -1 : 1;
        const std::int64_t n = std::int64_t{y} + step;
        if (n >= 0 && n < rows) return static_cast<std::int32_t>(n);
        if (RowAboveGiven) return rows;
        if (Edges == EdgeMode::Clamp) return y;
        return n < 0 ? rows - 1 : 0;
    }

    // The stored row `k` steps toward the row the axes call up from stored
    // row `y` among `rows` (k negative: down), for a kernel other than
    // forward: inside, that row; beyond the picture, the given row's index
    // where that side is given, else the row wrapped round (Wrap) or the
    // nearest row inside (Clamp).
    std::int64_t KernelRow(std::int64_t y, int k, std::int32_t rows) const {
        const std::int64_t n = y + (TopDown ? -k : k);
        if (n >= 0 && n < rows) return n;
        if ((n < 0 && HaloBefore) || (n >= rows && HaloAfter)) return n;
        if (Edges == EdgeMode::Clamp) return n < 0 ? 0 : rows - 1;
        return ((n % rows) + rows) % rows;
    }

    // The column of column `x` (any, beyond the picture too) as the same
    // rules take it among `columns`.
    std::int64_t KernelColumn(std::int64_t x, std::int32_t columns) const {
        if (x >= 0 && x < columns) return x;
        if ((x < 0 && HaloLeft) || (x >= columns && HaloRight)) return x;
        if (Edges == EdgeMode::Clamp) return x < 0 ? 0 : columns - 1;
        return ((x % columns) + columns) % columns;
    }

    // The picture row (from the top) of stored row `y` among `rows`.
    std::int64_t PictureRow(std::int32_t y, std::int32_t rows) const { return TopDown ? y : rows - 1 - std::int64_t{y}; }
};

// Everything that stays the same for every pixel of a conversion (of a row,
// where the pixel spacing changes from row to row), worked out once: the
// tangent steps and the values that follow from them, which heights are
// missing, and how a row takes its column neighbours and fills its channels.
struct NormalScale {
    // The steps for pixels `X` apart along a row and `Y` apart from row to
    // row (1 and 1: the plain model); by default the convention's spacing.
    // The convention's spacing.
    explicit NormalScale(float Scale, const NormalConvention& convention = {});
    NormalScale(float Scale, const NormalConvention& convention, double X, double Y);

    float sA = 0;           // the tangent step toward the row neighbour: 0.1 × Scale × Y, as stored
    float sB = 0;           // the step toward the next column: 0.1 × Scale × X, as stored
    float Nz = 0;           // sA × sB, as stored (N.z is the same for every pixel)
    double Nz2 = 0;         // Nz², exact in double
    bool Overflow = false;  // a step or sA × sB exceeds the float range: every pixel overflows
    float RowSign = -1;            // -1 flips the row slope's sign (N.x = -(A.z × sB)); +1 keeps it (DirectX)
    bool HorizontalInRed = false;  // red takes the column slope, green the row slope
    bool ClampColumns = false;     // the last column is its own column neighbour
    bool RedFirst = false;         // entries in the order red, green, blue(, alpha)
    bool Wide = false;             // 16-bit components: round((n × 65535 + 65535) / 2)
    bool AlphaMask = false;        // alpha full for every pixel; FlattenMissing clears the missing ones

    // Missing heights: none, NaN samples, or samples equal to a value (as a
    // byte's or a word's integer, or as a float; a value a sample type
    // cannot hold matches none of its samples).
    bool AnyMissing = false;
    bool MissingNaN = false;
    bool MissingInteger = false;   // MissingWord is a byte's or word's value
    std::uint32_t MissingWord = 0;
    bool MissingFloat = false;     // MissingValue is a float sample's value
    float MissingValue = 0;

    bool Missing(std::uint8_t byte) const { return MissingInteger && byte == MissingWord; }
    bool Missing(std::uint16_t word) const { return MissingInteger && word == MissingWord; }
    bool Missing(float height) const {
        return MissingNaN ? height != height : MissingFloat && height == MissingValue;
    }
};

// The model's tangent step: 0.1 × Scale × factor evaluated left to right in
// extended precision (64-bit significand, round to nearest even), then
// stored to a float. Integer arithmetic, so it is the same everywhere.
float TangentStep(float Scale, double factor);

// Computes the encoded normals of one stored row of `width` samples, with
// the best row kernel this processor runs.
// `row` and `nextRow` point to the height bytes of sample 0 of the row and of
// its row neighbour, `pixelStride` bytes apart. Each output entry is
// `outStride` bytes (3 or 4; 6 or 8 for 16-bit components): blue, green, red
// (encoded N.z and the two slopes, as `scale` assigns and orders them), and
// with 4 components the height as alpha. Returns false
// when some pixel's normal is the zero vector; the bytes of the row are then
// unspecified. `scale.Overflow` must be false.
bool ComputeNormalRow(const NormalScale& scale, const std::uint8_t* row, const std::uint8_t* nextRow, int pixelStride,
                      std::int32_t width, std::uint8_t* out, int outStride);

// The height byte of the last column's neighbour in a whole row: column 0
// (wrap) or the last column itself (clamp).
inline std::uint8_t LastColumnNeighbour(const NormalScale& scale, const std::uint8_t* row, int pixelStride,
                                        std::int32_t width) {
    return scale.ClampColumns ? row[static_cast<std::ptrdiff_t>(width - 1) * pixelStride] : row[0];
}

// Returns L = √((N.x² + N.y²) + N.z²) as the model stores it: sums and root
// in extended precision, rounded to a float. Exact integer arithmetic; the
// fast path calls it only where double precision cannot decide the float.
float ExactNormalLength(float Nx, float Ny, float Nz);

// Returns the same L the way the kernel gets it: in double, falling back to
// ExactNormalLength near a float rounding midpoint.
float NormalLength(float Nx, float Ny, float Nz);

// Encodes a normalised component n as the byte round((n × 255 + 255) / 2).
std::uint8_t EncodeComponent(float n);

// Where the heights lie in memory: sample (x, y) has its height at byte
// Base[y × RowStride + x × PixelStride], a byte or, with SampleBytes 2, a
// 16-bit word in the machine's order, or with SampleBytes 4 a float (then
// Base and both strides are multiples of the sample's size).
struct HeightPlane {
    const std::uint8_t* Base = nullptr;
    std::ptrdiff_t RowStride = 0;
    int PixelStride = 1;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    int SampleBytes = 1;
};

// The size of an entry of `format` under `convention`: 3 or 4 components of
// one or two bytes.
inline int EntryBytes(OutputFormat format, const NormalConvention& convention) {
    return BytesPerEntry(format) * (convention.Wide ? 2 : 1);
}

// A piece of a conversion's work: rows [First, Last), and of each row the
// columns [X0, X1). Rows are cut into pieces only where one row alone is
// larger than a band may be; such a band holds one row.
struct Band {
    std::int32_t First = 0, Last = 0;
    std::int32_t X0 = 0, X1 = 0;
};

// The height bytes of a band as its source delivers them: `Rows` points to
// the height byte of sample X0 of row First, later rows following
// `RowStride` apart; each row reaches to column X1 inclusive where there is
// such a column (the neighbour of column X1 - 1). `Outside` points to sample
// X0 of the one row outside the band that a row in it takes as its
// neighbour (for row index `rows`, the given row above the picture).
// `ColumnZero` is the height sample of column 0 of row First (a float's bits
// for float samples), filled for a band that ends at the last column but
// starts after column 0.
struct BandRows {
    const std::uint8_t* Rows = nullptr;
    std::ptrdiff_t RowStride = 0;
    const std::uint8_t* Outside = nullptr;
    std::uint32_t ColumnZero = 0;
    // Where the convention has the column right of the last given: that
    // column's sample for row First, later rows' RightStride apart (filled
    // for a band that ends at the last column).
    const std::uint8_t* RightColumn = nullptr;
    std::ptrdiff_t RightStride = 0;
    // For a kernel other than forward (HeightSource::KernelRows): sample 0
    // of each row asked for outside the band, in the order asked.
    const std::uint8_t* Halo[2 * kMaxKernelRadius] = {};
};

// The bits of the sample at `sample` as BandRows::ColumnZero keeps them.
inline std::uint32_t SampleBits(const std::uint8_t* sample, int sampleBytes) {
    if (sampleBytes == 1) return *sample;
    if (sampleBytes == 2) {
        std::uint16_t word;
        std::memcpy(&word, sample, sizeof word);
        return word;
    }
    std::uint32_t bits;
    std::memcpy(&bits, sample, sizeof bits);
    return bits;
}

// Where a conversion's heights come from, a band at a time: a buffer in
// memory, a file read as the bands are needed, ...
class HeightSource {
public:
    virtual ~HeightSource() = default;

    // Returns the rows of `band` and the row `outside` (-1 for none) as
    // BandRows describes them, valid until the calling thread asks for its
    // next band. Called from several threads at once unless InOrder().
    virtual BandRows Rows(const Band& band, std::int32_t outside) = 0;

    // True for a source that can only deliver its bands one after the other.
    virtual bool InOrder() const { return false; }

    // For a kernel other than forward: the rows of `band`, which spans
    // every column, as Rows gives them (Rows pointing to sample 0 of row
    // First), and in Halo the `count` (at most 2 × kMaxKernelRadius) rows
    // `outside` the band that its rows read, stored indexes (beyond the
    // picture where the convention gives that side: then a sample's columns
    // beyond the picture on a given side are readable too). Valid as Rows'.
    // A source that cannot give them raises std::logic_error.
    virtual BandRows KernelRows(const Band& band, const std::int32_t* outside, int count);
};

// Where a conversion's normal rows go, a band at a time: a buffer in memory,
// a file, ...
class NormalSink {
public:
    virtual ~NormalSink() = default;

    // Where the band may be computed in place, rows the conversion's
    // outRowStride apart, or nullptr for a buffer of the calling thread
    // that is then passed to Write.
    virtual std::uint8_t* Place(const Band& /*band*/) { return nullptr; }

    // Receives the entries of `band`, its rows `rowStride` bytes apart; a
    // band that ends at the last column carries each row's padding too,
    // zero. (For a band computed in place, the pointer Place gave.) Called
    // from several threads at once, for disjoint bands, unless InOrder();
    // then in order.
    virtual void Write(const Band& band, const std::uint8_t* rows, std::ptrdiff_t rowStride) = 0;

    // True for a sink that takes its bands only in order (a pipe).
    virtual bool InOrder() const { return false; }
};

// The one loop of every conversion: bands of a plane shaped like `shape`
// come from `source`, are computed by the row kernel and go to `sink`, rows
// `outRowStride` bytes apart (at least width × EntryBytes; padding bytes
// zero). Up to `threads` threads work at once (0: one per hardware thread;
// one when the source or the sink needs order), so that reading, computing
// and writing overlap. A band's bytes are bounded, however wide the rows.
//
// Raises "Floating point overflow" when s × s exceeds the float range
// (before anything is read). Otherwise the first failing pixel, column by
// column and in each column in stored row order, decides the error:
// "Invalid floating point operation" for a normal that is the zero vector
// (as for a scale of 0), "Floating point overflow" for a difference, a
// product or L beyond the float range (float heights only). After such a
// band no band is written. An exception from the source stops the work and
// wins over every other error, since the rows are read before anything is
// computed from them; then come the errors of the arithmetic; an exception
// from the sink stops further writes and is rethrown once all rows are
// computed. An empty plane computes nothing and raises nothing.
//
// `progress`, where given, is told the pixels written as ProgressReport
// says, from the calling thread. When it returns false no further band is
// read and the loop raises "Conversion cancelled", before any error of the
// arithmetic or of writing; an exception from it ends the loop as one from
// the source does.
void ComputeNormalBands(const HeightPlane& shape, float Scale, OutputFormat format, std::ptrdiff_t outRowStride,
                        HeightSource& source, NormalSink& sink, int threads = 0,
                        const NormalConvention& convention = {}, const ProgressReport& progress = {});

// Computes the normal map of the heights in memory at `plane` into `out`,
// one row of entries per stored row, in stored order, rows `outRowStride`
// bytes apart (padding bytes are left untouched), with the errors of
// ComputeNormalBands.
void ComputeNormalMap(const HeightPlane& plane, float Scale, OutputFormat format, std::uint8_t* out,
                      std::ptrdiff_t outRowStride, int threads = 0, const NormalConvention& convention = {});

// A source over heights in memory: the bands point into the plane itself.
class PlaneSource : public HeightSource {
public:
    explicit PlaneSource(const HeightPlane& plane) : plane_(plane) {}
    BandRows Rows(const Band& band, std::int32_t outside) override;
    BandRows KernelRows(const Band& band, const std::int32_t* outside, int count) override;

private:
    HeightPlane plane_;
};

// A source whose picture has the neighbours beyond its edges given: the
// bands of `inner`, with the row above the picture (the plane's `shape`'s
// width of samples, laid out as a row of the plane: `shape.PixelStride`
// bytes apart) where the convention's RowAboveGiven asks for row
// shape.Height, and the column right of the picture (one packed sample per
// stored row, in stored order) where ColumnRightGiven. Either may be null
// when the convention does not ask for it.
class GivenEdgesSource : public HeightSource {
public:
    GivenEdgesSource(HeightSource& inner, const HeightPlane& shape, const std::uint8_t* rowAbove,
                     const std::uint8_t* columnRight)
        : inner_(inner), shape_(shape), rowAbove_(rowAbove), columnRight_(columnRight) {}
    BandRows Rows(const Band& band, std::int32_t outside) override;
    bool InOrder() const override { return inner_.InOrder(); }

private:
    HeightSource& inner_;
    HeightPlane shape_;
    const std::uint8_t* rowAbove_;
    const std::uint8_t* columnRight_;
};

// A sink over a buffer in memory: each band is computed in its place, rows
// `outRowStride` bytes apart, padding bytes untouched.
class BufferSink : public NormalSink {
public:
    BufferSink(std::uint8_t* rows, std::ptrdiff_t outRowStride, int entry)
        : rows_(rows), stride_(outRowStride), entry_(entry) {}
    std::uint8_t* Place(const Band& band) override {
        return rows_ + band.First * stride_ + std::ptrdiff_t{band.X0} * entry_;
    }
    void Write(const Band&, const std::uint8_t*, std::ptrdiff_t) override {}

private:
    std::uint8_t* rows_;
    std::ptrdiff_t stride_;
    int entry_;
};

}  // namespace quilvane
