// The write command: one conversion from the five inputs the user gives.
// The window's write button and the command line both run it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <quilvane/FileRules.h>
#include <quilvane/ImageFormats.h>
#include <quilvane/Layouts.h>
#include <quilvane/MemoryBudget.h>
#include <quilvane/Progress.h>
#include <quilvane/RasterGrid.h>
#include <quilvane/ReadImageState.h>

namespace quilvane {

// The state a conversion leaves behind, as the window module keeps it.
struct ConversionState {
    ReadImageState Image;           // HeightMapFileName, dimensions, headers
    std::string NormalMapFileName;
    float Scale = 0;                // the scale of the last command
};

// A tile of a mosaic: a height map converted as a piece of the one raster
// that it and its georeferenced neighbours form, so that the tiles' normal
// maps join as the whole's would (<quilvane/Mosaic.h> fills it).
struct MosaicTile {
    // The heights beyond the tile that its edge pixels take as neighbours,
    // from whichever tiles cover those positions, as samples of the tile's
    // own type (machine byte order): the row above (Width samples) and the
    // column right (Height samples from the top). Empty where every such
    // pixel takes itself (clamp: the edge of the whole set).
    std::vector<std::uint8_t> RowAbove, ColumnRight;
    // For a kernel that reads `Depth` pixels on every side (the forward
    // difference reads the row above and the column right above): every
    // position within Depth of the tile, corners included, in RingIndex's
    // order. Empty where every such pixel takes itself.
    int Depth = 0;
    std::vector<std::uint8_t> Ring;
    RasterGrid Grid;            // the mosaic's grid: a geographic raster's latitudes follow it
    std::int64_t FirstRow = 0;  // the tile's first row in the mosaic's grid

    // The place in Ring of the sample at (x, y) from the tile's top left
    // pixel, for a `width` × `height` tile, a position outside the tile and
    // within Depth of it: the Depth rows above (each width + 2 × Depth
    // long, from column -Depth), then for each of the tile's rows the
    // Depth columns left of it and the Depth right, then the Depth rows below.
    std::size_t RingIndex(std::int64_t x, std::int64_t y, std::int32_t width, std::int32_t height) const {
        const std::int64_t across = std::int64_t{width} + 2 * Depth;
        std::int64_t at;
        if (y < 0)
            at = (y + Depth) * across + x + Depth;
        else if (y >= height)
            at = Depth * across + std::int64_t{height} * 2 * Depth + (y - height) * across + x + Depth;
        else
            at = Depth * across + y * 2 * Depth + (x < 0 ? x + Depth : Depth + x - width);
        return static_cast<std::size_t>(at);
    }

    // The samples Ring holds for such a tile.
    std::size_t RingSize(std::int32_t width, std::int32_t height) const {
        return static_cast<std::size_t>(2 * Depth * (std::int64_t{width} + 2 * Depth) + 2 * Depth * std::int64_t{height});
    }
};

struct WriteCommandInputs {
    std::string HeightMapFileName;  // taken exactly as typed
    std::string NormalMapFileName;
    std::string ScaleText;
    SampleLayout ReadLayout = SampleLayout::RGB;
    OutputFormat WriteFormat = OutputFormat::RGB;
    std::string DecimalSeparator = ".";  // of the user's regional settings (UTF-8)
    int ConversionThreads = 0;      // threads the conversion may use; 0: one per hardware thread
    NormalAxes Axes = NormalAxes::Rows;
    EdgeMode Edges = EdgeMode::Wrap;
    HeightChannel Channel = HeightChannel::Default;  // which sample of a colour image is the height
    int Depth = 8;              // bits per normal-map component: 8, or 16 for PNG and TIFF
    int CompressionLevel = -1;  // PNG and TIFF: 0 (none) to 9; -1 for the fast default
    ProgressReport Progress = {};  // told how far the conversion has come, may stop it; empty: nothing told
    FileRules Rules = {};          // a batch's stricter rules for the files; default: the one-file form's
    TerrainChoices Terrain = {};   // nodata, pixel size, units of the heights, RAW geometry
    const MosaicTile* Tile = nullptr;  // converting one tile of a mosaic (the heights beyond its edges)
    MemoryBudget Memory = {};      // the most the conversion may hold at once (--max-memory)
    GradientKernel Kernel = GradientKernel::Forward;  // how the height steps are taken (--kernel)
};

// Runs one conversion: stores the names and the converted scale in `state`,
// reads the height map, writes the normal map. Nothing is touched on disk
// before the scale text is accepted; the height map is read before the
// normal map is created, so the two may be the same file. Raises a
// QuilvaneError on any failure, leaving an existing normal map as it was.
void WriteCommand(ConversionState& state, const WriteCommandInputs& inputs);

// The same without keeping the state.
void WriteCommand(const WriteCommandInputs& inputs);

// What the header of `inputs.HeightMapFileName` says, read as the write
// command would read it (its format's decoder, or the bitmap reader): its
// size, sample type, nodata and georeferencing. Raises the write command's
// messages for a file it cannot read.
HeightImageInfo ReadHeightMapInfo(const WriteCommandInputs& inputs);

// A normal map in memory: Width × Height entries of 8-bit red, green, blue
// and the height as alpha, rows from the top of the picture.
struct NormalPicture {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::vector<std::uint8_t> Entries;  // 4 × Width × Height bytes
};

// The normal map the write command would write for `inputs`, computed in
// memory, for a preview: the same height map, scale, choices, progress and
// messages, with 8-bit components and the height in alpha whatever the
// normal map's name, depth and output format ask for. Nothing is written.
NormalPicture NormalMapInMemory(const WriteCommandInputs& inputs);

}  // namespace quilvane
