// A mosaic: georeferenced tiles of one raster converted so that their normal
// maps join as the whole's would. Each tile is placed on the grid by its
// georeferencing; its edge pixels take their neighbours from the tile above
// and the tile to the right, and at the edge of the whole set themselves
// (clamp). Only those edges pass between tiles: a tile's first column and
// last row, taken as it is converted, so no tile is read twice and none is
// held whole. Converting the tiles so equals converting the whole raster with
// clamp and cutting it, byte for byte.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <quilvane/WriteCommand.h>

namespace quilvane {

class Mosaic {
public:
    // Reads the header of each of `heightMaps` as `conversion` reads height
    // maps and places it on the grid of the first georeferenced one. A tile
    // without georeferencing, of another coordinate system or pixel size, off
    // the grid or on another tile's place gets a problem instead.
    Mosaic(const std::vector<std::string>& heightMaps, const WriteCommandInputs& conversion);

    // Why tile `index` is not converted, or "" for one that is.
    const std::string& Problem(std::size_t index) const { return tiles_[index].Problem; }

    // The next tile to convert once the tiles it needs (above it and right
    // of it) are done, waiting for them; nothing when every tile has been
    // handed out or `stop` turns true. Any thread.
    std::optional<std::size_t> Next(const std::atomic<bool>* stop = nullptr);

    // Sets `inputs` up to convert tile `index` (handed out by Next): its
    // neighbours' edges in inputs.Tile. Returns the failure to report in
    // place of converting it when a neighbour it needs failed.
    std::optional<std::string> Prepare(std::size_t index, WriteCommandInputs& inputs);

    // Tile `index` is done: converted, or failed with `failure`. Wakes the
    // tiles waiting for it.
    void Finished(std::size_t index, const std::optional<std::string>& failure);

private:
    struct Tile {
        std::string Name;
        std::string Problem;
        std::int64_t Column = 0, Row = 0;  // of its first pixel, in the mosaic
        std::int32_t Width = 0, Height = 0;
        SampleType Type = SampleType::UInt8;
        std::optional<std::size_t> Above, Right;  // the tiles whose edges it takes
        std::vector<std::size_t> Waiting;         // the tiles that take its edges
        MosaicTile Edges;
        bool Done = false, Converted = false;
        std::string Failure;  // its message, for the neighbours that needed it
        int Needs = 0;        // neighbours not yet done
    };

    void Place(const WriteCommandInputs& conversion);
    void FindNeighbours();

    std::vector<Tile> tiles_;
    RasterGrid grid_;  // the mosaic's, its origin the top tiles': every tile's latitudes follow it
    std::int64_t top_ = 0;  // the row of the top tiles
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::pair<std::int64_t, std::int64_t>> ready_;  // (order, index) of tiles that may start
    std::vector<std::int64_t> order_;
    std::size_t handedOut_ = 0, toHandOut_ = 0;
};

}  // namespace quilvane
