// Normal maps of blocks of heights in memory: the kernel's band loop over a
// caller's plane, its neighbours beyond the edges given or not.
#include <quilvane/NormalBlocks.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <quilvane/QuilvaneError.h>

#include "NormalKernel.h"
#include "Recipe.h"

namespace quilvane {
namespace {

// The sample size the kernel reads for a block's samples: signed words
// become float heights, their values.
int KernelSampleBytes(BlockSamples samples) { return samples == BlockSamples::UInt16 ? 2 : samples == BlockSamples::UInt8 ? 1 : 4; }

// Whether the kernel can read the block where it lies: samples of a type it
// reads, strides that step forward by whole samples.
bool ReadInPlace(const HeightBlock& block) {
    const int size = BlockSampleSize(block.Samples);
    return block.Samples != BlockSamples::Int16 && block.PixelStride > 0 && block.PixelStride % size == 0 &&
           block.PixelStride <= 0x7FFFFFFF && block.RowStride >= 0 && block.RowStride % size == 0 &&
           reinterpret_cast<std::uintptr_t>(block.Base) % static_cast<std::uintptr_t>(size) == 0;
}

// One sample of the block's type as the kernel reads it, at `to`.
void PutSample(BlockSamples samples, const std::uint8_t* from, std::uint8_t* to) {
    if (samples == BlockSamples::Int16) {
        std::int16_t value;
        std::memcpy(&value, from, sizeof value);
        const float height = value;  // every int16 is a float exactly
        std::memcpy(to, &height, sizeof height);
        return;
    }
    std::memcpy(to, from, static_cast<std::size_t>(BlockSampleSize(samples)));
}

// Bands copied out of a block the kernel cannot read in place (signed
// words, negative or odd strides) into packed rows of the kernel's samples.
class CopiedBlockSource : public HeightSource {
public:
    explicit CopiedBlockSource(const HeightBlock& block) : block_(block), size_(KernelSampleBytes(block.Samples)) {}

    BandRows Rows(const Band& band, std::int32_t outside) override {
        thread_local std::vector<std::uint8_t> buffer;
        const std::int32_t columns = std::min(band.X1 + 1, block_.Width) - band.X0;
        const std::ptrdiff_t rowBytes = std::ptrdiff_t{columns} * size_;
        const std::int32_t rows = band.Last - band.First;
        buffer.resize(static_cast<std::size_t>(rowBytes * (rows + 1) + size_));
        for (std::int32_t y = 0; y < rows; ++y) CopyRow(band.First + y, band.X0, columns, buffer.data() + y * rowBytes);
        BandRows result;
        result.Rows = buffer.data();
        result.RowStride = rowBytes;
        if (outside >= 0 && outside < block_.Height) {
            CopyRow(outside, band.X0, columns, buffer.data() + rows * rowBytes);
            result.Outside = buffer.data() + rows * rowBytes;
        }
        std::uint8_t* zero = buffer.data() + (rows + 1) * rowBytes;
        PutSample(block_.Samples, At(band.First, 0), zero);
        result.ColumnZero = SampleBits(zero, size_);
        return result;
    }

    // Whole rows, widened by `left` and `right` columns where the halo
    // gives them.
    void Widen(int left, int right) {
        left_ = left;
        right_ = right;
    }

    BandRows KernelRows(const Band& band, const std::int32_t* outside, int count) override {
        thread_local std::vector<std::uint8_t> buffer;
        const std::int32_t columns = block_.Width + left_ + right_;
        const std::ptrdiff_t rowBytes = std::ptrdiff_t{columns} * size_;
        const std::int32_t rows = band.Last - band.First;
        buffer.resize(static_cast<std::size_t>(rowBytes * (rows + count)));
        for (std::int32_t y = 0; y < rows; ++y) CopyRow(band.First + y, -left_, columns, buffer.data() + y * rowBytes);
        BandRows result;
        result.Rows = buffer.data() + std::ptrdiff_t{left_} * size_;
        result.RowStride = rowBytes;
        for (int i = 0; i < count; ++i) {
            std::uint8_t* at = buffer.data() + (rows + i) * rowBytes;
            CopyRow(outside[i], -left_, columns, at);
            result.Halo[i] = at + std::ptrdiff_t{left_} * size_;
        }
        return result;
    }

private:
    const std::uint8_t* At(std::int64_t y, std::int64_t x) const {
        return static_cast<const std::uint8_t*>(block_.Base) + y * block_.RowStride + x * block_.PixelStride;
    }

    void CopyRow(std::int32_t y, std::int32_t x0, std::int32_t columns, std::uint8_t* to) const {
        for (std::int32_t x = 0; x < columns; ++x) PutSample(block_.Samples, At(y, x0 + x), to + std::ptrdiff_t{x} * size_);
    }

    HeightBlock block_;
    int size_;
    int left_ = 0, right_ = 0;
};

// Refuses float heights that are not finite, as the command line refuses
// them in a height map, naming the first from the top left: the model would
// carry one into every neighbour's normal. Those the nodata marks missing
// pass (MissingHeights). Given neighbours are checked too.
void CheckFinite(const HeightBlock& heights, const BlockOptions& options, const BlockNeighbours& beyond) {
    if (heights.Samples != BlockSamples::Float32) return;
    const MissingHeights missing(options.Missing);
    const auto* base = static_cast<const std::uint8_t*>(heights.Base);
    for (std::int32_t y = 0; y < heights.Height; ++y) {
        const std::int64_t x = missing.FirstRefused(base + y * heights.RowStride, heights.PixelStride, heights.Width);
        if (x >= 0) RaiseNotFiniteHeight(x, y);
    }
    if (beyond.RowAbove) {
        const std::int64_t x = missing.FirstRefused(beyond.RowAbove, beyond.RowAboveStride, heights.Width);
        if (x >= 0) RaiseNotFiniteHeight(x, -1);
    }
    if (beyond.ColumnRight) {
        const std::int64_t y = missing.FirstRefused(beyond.ColumnRight, beyond.ColumnRightStride, heights.Height);
        if (y >= 0) RaiseNotFiniteHeight(heights.Width, y);
    }
}

// The same for the halo a kernel reads: `r` rows and columns on each
// given side.
void CheckHaloFinite(const HeightBlock& heights, const BlockOptions& options, const BlockHalo& halo, int r) {
    if (heights.Samples != BlockSamples::Float32) return;
    const MissingHeights missing(options.Missing);
    const std::int32_t x0 = halo.Left ? -r : 0, x1 = heights.Width + (halo.Right ? r : 0);
    const std::int32_t y0 = halo.Top ? -r : 0, y1 = heights.Height + (halo.Bottom ? r : 0);
    // The first refused height of row `y` from column `from` to `to`.
    auto check = [&](std::int32_t y, std::int32_t from, std::int32_t to) {
        const auto* row = static_cast<const std::uint8_t*>(heights.Base) + y * heights.RowStride;
        const std::int64_t i = missing.FirstRefused(row + from * heights.PixelStride, heights.PixelStride, to - from);
        if (i >= 0) RaiseNotFiniteHeight(from + i, y);
    };
    for (std::int32_t y = y0; y < y1; ++y) {
        if (y < 0 || y >= heights.Height) {
            check(y, x0, x1);
        } else {
            // The block's own heights were checked with it.
            check(y, x0, 0);
            check(y, heights.Width, x1);
        }
    }
}

void CheckOptions(const HeightBlock& heights, const BlockOptions& options, std::ptrdiff_t outRowStride,
                  const BlockNeighbours& beyond) {
    auto refuse = [](const std::string& why) { throw QuilvaneError("Cannot convert the block: " + why); };
    if (options.Depth != 8 && options.Depth != 16) refuse("the depth is " + std::to_string(options.Depth) + ", not 8 or 16");
    if (heights.Width < 0 || heights.Height < 0) refuse("its width and height must not be negative");
    if (heights.Width == 0 || heights.Height == 0) return;
    if (!heights.Base) refuse("it has no heights");
    if (outRowStride < std::ptrdiff_t{heights.Width} * BlockEntryBytes(options))
        refuse("the output's rows are closer than a row of entries");
    if ((beyond.RowAbove && beyond.RowAboveStride == 0 && heights.Width > 1) ||
        (beyond.ColumnRight && beyond.ColumnRightStride == 0 && heights.Height > 1))
        refuse("a given neighbour's samples have no stride");
}

}  // namespace

int BlockEntryBytes(const BlockOptions& options) {
    return BytesPerEntry(options.Write) * (options.Depth == 16 ? 2 : 1);
}

namespace {

// The block conversion of both forms: forward's neighbours in `beyond`, or
// a kernel's all round in `halo`.
void ConvertBlock(const HeightBlock& heights, const BlockOptions& options, void* out, std::ptrdiff_t outRowStride,
                  const BlockNeighbours& beyond, const BlockHalo& halo) {
    const bool kernel = options.Kernel != GradientKernel::Forward;

    RecipeParts recipe;
    recipe.Axes = options.Axes;
    recipe.Edges = options.Edges;
    recipe.Kernel = options.Kernel;
    recipe.Missing = MissingHeights(options.Missing);
    recipe.Spacing = options.Spacing;
    recipe.Alpha = options.Alpha;
    // Signed words and floats are heights in their own units, as a height
    // map's are.
    recipe.OwnUnits = heights.Samples == BlockSamples::Int16 || heights.Samples == BlockSamples::Float32;
    recipe.TopDown = true;
    recipe.RedFirst = true;
    recipe.Wide = options.Depth == 16;
    recipe.Given.RowAbove = beyond.RowAbove != nullptr;
    recipe.Given.ColumnRight = beyond.ColumnRight != nullptr;
    recipe.Given.Before = halo.Top;
    recipe.Given.After = halo.Bottom;
    recipe.Given.Left = halo.Left;
    recipe.Given.Right = halo.Right;
    const NormalConvention convention = RecipeOf(recipe);

    const bool inPlace = ReadInPlace(heights);
    HeightPlane shape;
    shape.Base = static_cast<const std::uint8_t*>(heights.Base);
    shape.Width = heights.Width;
    shape.Height = heights.Height;
    shape.SampleBytes = KernelSampleBytes(heights.Samples);
    shape.RowStride = inPlace ? heights.RowStride : std::ptrdiff_t{heights.Width} * shape.SampleBytes;
    shape.PixelStride = inPlace ? static_cast<int>(heights.PixelStride) : shape.SampleBytes;

    // The given neighbours as the kernel reads them: the row laid out as a
    // row of the plane, the column packed.
    std::vector<std::uint8_t> rowAbove, columnRight;
    if (beyond.RowAbove) {
        rowAbove.resize(static_cast<std::size_t>(std::ptrdiff_t{heights.Width} * shape.PixelStride));
        for (std::int32_t x = 0; x < heights.Width; ++x)
            PutSample(heights.Samples, static_cast<const std::uint8_t*>(beyond.RowAbove) + x * beyond.RowAboveStride,
                      rowAbove.data() + std::ptrdiff_t{x} * shape.PixelStride);
    }
    if (beyond.ColumnRight) {
        columnRight.resize(static_cast<std::size_t>(std::ptrdiff_t{heights.Height} * shape.SampleBytes));
        for (std::int32_t y = 0; y < heights.Height; ++y)
            PutSample(heights.Samples,
                      static_cast<const std::uint8_t*>(beyond.ColumnRight) + y * beyond.ColumnRightStride,
                      columnRight.data() + std::ptrdiff_t{y} * shape.SampleBytes);
    }

    PlaneSource plane(shape);
    CopiedBlockSource copied(heights);
    HeightSource& rows = inPlace ? static_cast<HeightSource&>(plane) : copied;
    if (kernel) {
        const int r = KernelRadius(options.Kernel);
        copied.Widen(halo.Left ? r : 0, halo.Right ? r : 0);
        BufferSink sink(static_cast<std::uint8_t*>(out), outRowStride, BlockEntryBytes(options));
        ComputeNormalBands(shape, options.Scale, options.Write, outRowStride, rows, sink, options.Threads, convention,
                           options.Progress);
        return;
    }
    GivenEdgesSource source(rows, shape, beyond.RowAbove ? rowAbove.data() : nullptr,
                            beyond.ColumnRight ? columnRight.data() : nullptr);
    BufferSink sink(static_cast<std::uint8_t*>(out), outRowStride, BlockEntryBytes(options));
    ComputeNormalBands(shape, options.Scale, options.Write, outRowStride, source, sink, options.Threads, convention,
                       options.Progress);
}

}  // namespace

void NormalMapOfBlock(const HeightBlock& heights, const BlockOptions& options, void* out, std::ptrdiff_t outRowStride,
                      const BlockNeighbours& beyond) {
    CheckOptions(heights, options, outRowStride, beyond);
    if (options.Kernel != GradientKernel::Forward && (beyond.RowAbove || beyond.ColumnRight))
        throw QuilvaneError("Cannot convert the block: a kernel other than forward reads its neighbours all round; "
                            "give them as a halo");
    if (heights.Width == 0 || heights.Height == 0) return;
    CheckFinite(heights, options, beyond);
    ConvertBlock(heights, options, out, outRowStride, beyond, {});
}

void NormalMapOfBlock(const HeightBlock& heights, const BlockOptions& options, void* out, std::ptrdiff_t outRowStride,
                      const BlockHalo& halo) {
    const int r = KernelRadius(options.Kernel);
    const bool given = halo.Top || halo.Bottom || halo.Left || halo.Right;
    if (halo.Depth < 0 || (given && halo.Depth < r))
        throw QuilvaneError("Cannot convert the block: its halo is " + std::to_string(halo.Depth) +
                            " deep, and the kernel reads " + std::to_string(r) + " on every side");
    if (options.Kernel == GradientKernel::Forward) {
        // Forward reads the row above and the column right alone.
        const auto* base = static_cast<const std::uint8_t*>(heights.Base);
        BlockNeighbours beyond;
        if (halo.Top && heights.Width > 0) {
            beyond.RowAbove = base - heights.RowStride;
            beyond.RowAboveStride = heights.PixelStride;
        }
        if (halo.Right && heights.Height > 0) {
            beyond.ColumnRight = base + std::ptrdiff_t{heights.Width} * heights.PixelStride;
            beyond.ColumnRightStride = heights.RowStride;
        }
        NormalMapOfBlock(heights, options, out, outRowStride, beyond);
        return;
    }
    CheckOptions(heights, options, outRowStride, {});
    if (heights.Width == 0 || heights.Height == 0) return;
    CheckFinite(heights, options, {});
    CheckHaloFinite(heights, options, halo, r);
    ConvertBlock(heights, options, out, outRowStride, {}, halo);
}

}  // namespace quilvane
