// A mosaic: georeferenced tiles of one raster converted so that their normal
// maps join as the whole's would. Each tile is placed on the grid by its
// georeferencing; the pixels beyond its edges that its own pixels take as
// neighbours come from whichever tile covers those positions (exact joins,
// overlapping tiles, uneven cuts alike; where tiles overlap, the later one
// in the list counts, as in a VRT), and beyond the set's edges from the
// set's nearest pixel (clamp). Converting the tiles so equals converting the
// set's whole raster with clamp and cutting it, byte for byte.
//
// The work has two passes. The first reads, once, the pixels of each tile
// that its neighbours take (a few rows and columns along its edges: a
// perimeter's worth of memory for the whole set); the second converts every
// tile on its own, in any order, each given its neighbours' pixels. No tile
// is read more than twice. A tile whose neighbour cannot be used (refused
// while placing it, or failing as it is read) fails, naming that neighbour
// and why, once; its own failure is reported with its own message. Under
// the forward difference a tile takes the row above it and the column right
// of it; under another kernel every pixel within its reach all round,
// corners included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quilvane/WriteCommand.h>

namespace quilvane {

class Mosaic {
public:
    // Reads the header of each of `heightMaps` as `conversion` reads height
    // maps and places it on the grid of the first georeferenced one, then
    // works out which pixels each tile takes from which. A tile that is not
    // a regular file, has no georeferencing, another coordinate system or
    // pixel size, lies off the grid or on another tile's place gets a
    // problem instead.
    Mosaic(const std::vector<std::string>& heightMaps, const WriteCommandInputs& conversion);

    // Why tile `index` is not converted, or "" for one that is placed.
    const std::string& Problem(std::size_t index) const { return tiles_[index].Problem; }

    // Whether tile `index` has pixels its neighbours (or, where a side is
    // only partly covered, it itself) take, to be read by ReadEdges.
    bool Supplies(std::size_t index) const { return !tiles_[index].Requests.empty(); }

    // The first pass for tile `index`: reads it and keeps the pixels others
    // take. Any thread, each tile once; every tile that Supplies must be
    // read before any is prepared. A failure is kept for the tile and its
    // takers, and returned.
    std::optional<std::string> ReadEdges(std::size_t index);

    // Sets `inputs` up to convert tile `index`: its name and the pixels
    // beyond its edges. Returns the failure to report in place of converting
    // it: its own from the first pass, or a neighbour's that it needs.
    std::optional<std::string> Prepare(std::size_t index, WriteCommandInputs& inputs);

    // Tile `index` is done: what it was given is let go.
    void Finished(std::size_t index);

private:
    // Which of a taker's buffers a run fills.
    enum class Side : std::uint8_t { RowAbove, ColumnRight, Ring };

    // A piece of a tile's pixels that a taker needs: `Count` samples from
    // (Column, Row) of the supplying tile, along the row or down the column,
    // into the taker's `Into` buffer from `Slot` on, `Step` samples apart.
    struct Run {
        std::int32_t Row = 0, Column = 0, Count = 0;
        bool Down = false;
        std::size_t Taker = 0;
        Side Into = Side::RowAbove;
        std::size_t Slot = 0;
        std::size_t Step = 1;
    };

    struct Tile {
        std::string Name;
        std::string Problem;   // refused while placing
        std::string Failure;   // failed in the first pass
        bool Placed = false;
        bool Blocks = false;   // refused but known to lie at Column, Row: its neighbours fail
        std::int64_t Column = 0, Row = 0;  // of its first pixel, on the mosaic's grid
        std::int32_t Width = 0, Height = 0;
        SampleType Type = SampleType::UInt8;
        std::vector<Run> Requests;            // what it supplies
        std::vector<std::size_t> Suppliers;   // the tiles it takes from
        std::string Missing;                  // a supplier that cannot be used, said once
        MosaicTile Edges;                     // what it is given
    };

    void Place(const WriteCommandInputs& conversion);
    void PlanEdges();
    void PlanStrips(std::size_t taker);
    std::optional<std::size_t> CoverOf(std::int64_t column, std::int64_t row, std::size_t& blocked) const;

    std::vector<Tile> tiles_;
    WriteCommandInputs reading_;  // how the tiles are read
    int depth_ = 0;               // a kernel's reach on every side; 0 for forward's row above and column right
    RasterGrid grid_;             // the mosaic's, its origin the top tiles': every tile's latitudes follow it
    std::int64_t top_ = 0;        // the row of the top tiles
    std::int64_t left_ = 0, right_ = 0, bottom_ = 0;  // the set's bounds: columns [left_, right_), rows [top_, bottom_)
    // Tiles by the cells of a coarse grid they touch, to find what covers a pixel.
    std::int64_t cell_ = 1;
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::size_t>> cells_;
};

}  // namespace quilvane
