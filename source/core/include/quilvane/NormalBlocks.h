// Normal maps of heights in memory, a block at a time: the exact bytes of
// the command line for a plane of heights a caller holds (a numpy array, a
// tile of a larger raster), with the neighbours beyond the block's edges
// either given by the caller or taken by the edge rule. Converting a raster
// block by block, each with the neighbours the whole raster gives it, equals
// converting it whole, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quilvane/Layouts.h>
#include <quilvane/Progress.h>
#include <quilvane/Terrain.h>

namespace quilvane {

// How a block's heights are stored. Unsigned bytes and words are fractions
// of their range (byte × k, word × k16), as a height map's samples are;
// signed words and floats are heights in their own units (the value as a
// float).
enum class BlockSamples : std::uint8_t { UInt8, UInt16, Int16, Float32 };

inline int BlockSampleSize(BlockSamples samples) {
    return samples == BlockSamples::UInt8 ? 1 : samples == BlockSamples::Float32 ? 4 : 2;
}

// Heights in memory: sample (x, y), y counted from the top of the picture,
// lies at Base + y × RowStride + x × PixelStride bytes, in the machine's
// byte order. Strides may be negative or any multiple of the sample's size.
struct HeightBlock {
    const void* Base = nullptr;
    std::ptrdiff_t RowStride = 0;
    std::ptrdiff_t PixelStride = 0;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    BlockSamples Samples = BlockSamples::UInt8;
};

// The heights just beyond a block that its pixels take as neighbours, where
// the caller knows them, of the block's sample type: the row above its top
// row (Width samples, RowAboveStride bytes apart) and the column right of its
// last column (Height samples from the top, ColumnRightStride bytes apart).
// Every convention reads those two: the row above in the picture and the
// next column. Where one is null the edge rule gives that neighbour. The
// nodata rule applies to given neighbours as to the block's own. Forward
// alone reads no more (BlockHalo gives neighbours for every kernel).
struct BlockNeighbours {
    const void* RowAbove = nullptr;
    std::ptrdiff_t RowAboveStride = 0;
    const void* ColumnRight = nullptr;
    std::ptrdiff_t ColumnRightStride = 0;
};

// The heights all round a block, for every kernel (a kernel of radius r
// reads r rows and columns on every side, KernelRadius): `Depth` rows and
// columns of them lie around the block in the block's own layout, sample
// (x, y) for x in [-Depth, Width + Depth) and y in [-Depth, Height + Depth)
// at Base + y × RowStride + x × PixelStride, on each side whose flag says
// they are given (a corner where both its sides are). On a side not given
// the edge rule gives the neighbours, as if the block were the whole raster
// that way; nothing beyond the block is read there. A chunk with an overlap
// of r on every side (Dask's map_overlap, with a periodic or nearest
// boundary at the raster's edges) has every side given.
struct BlockHalo {
    int Depth = 0;
    bool Top = false, Bottom = false, Left = false, Right = false;
};

// What a block's normals are asked for, as the command line's options say.
struct BlockOptions {
    float Scale = 1;
    NormalAxes Axes = NormalAxes::Rows;
    EdgeMode Edges = EdgeMode::Wrap;
    OutputFormat Write = OutputFormat::RGB;  // RGBA: alpha as `Alpha` says (0 where missing)
    AlphaContent Alpha = AlphaContent::Auto; // Auto: the mask for Int16 and Float32 heights, else the height
    int Depth = 8;                           // bits per component: 8 or 16
    Nodata Missing = {};
    PixelSpacing Spacing = {};  // PerRow counts the block's rows from its top
    int Threads = 0;            // 0: one per hardware thread
    ProgressReport Progress = {};
    GradientKernel Kernel = GradientKernel::Forward;  // how the height steps are taken
};

// The bytes of an entry of `options`' normal map: 3 or 4 components of one
// or two bytes.
int BlockEntryBytes(const BlockOptions& options);

// Writes the normal map of `heights` to `out`: one row of entries per row
// of heights, from the top, rows `outRowStride` bytes apart (at least
// Width × BlockEntryBytes; bytes past a row's entries are left as they
// are). Each entry holds red, green, blue (and alpha), bytes or 16-bit
// words in the machine's byte order, as the command line writes a PNG.
// Raises a QuilvaneError with the command line's messages ("Floating point
// overflow", "Invalid floating point operation", a float height that is not
// finite named by its column and row, ...); an empty block writes nothing.
// BlockNeighbours are forward's: a kernel other than forward given them is
// refused (BlockHalo gives its neighbours).
void NormalMapOfBlock(const HeightBlock& heights, const BlockOptions& options, void* out, std::ptrdiff_t outRowStride,
                      const BlockNeighbours& beyond = {});

// The same with the neighbours all round given in a halo, for any kernel.
// Refuses a halo shallower than the kernel's radius on a given side.
void NormalMapOfBlock(const HeightBlock& heights, const BlockOptions& options, void* out, std::ptrdiff_t outRowStride,
                      const BlockHalo& halo);

}  // namespace quilvane
