#include <quilvane/Mosaic.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <new>
#include <numeric>
#include <utility>

#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

// A tile's offset from the first tile in whole pixels, where it is one:
// tiles cut from one raster lie a whole number of steps apart, up to the
// rounding of their origins' decimal digits.
std::optional<std::int64_t> PixelsBetween(double from, double to, double step) {
    const double pixels = (to - from) / step;
    const double whole = std::round(pixels);
    if (!std::isfinite(pixels) || std::fabs(pixels - whole) > 1e-6 || std::fabs(whole) > 1e15) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

}  // namespace

Mosaic::Mosaic(const std::vector<std::string>& heightMaps, const WriteCommandInputs& conversion)
    : tiles_(heightMaps.size()) {
    // Tiles hand on only the row above and the column right of each other,
    // which forward alone reads: refused before any tile is looked at.
    if (conversion.Kernel != GradientKernel::Forward) RaiseError(kKernelNotInMosaic);
    for (std::size_t i = 0; i < heightMaps.size(); ++i) tiles_[i].Name = heightMaps[i];
    Place(conversion);
    FindNeighbours();
}

void Mosaic::Place(const WriteCommandInputs& conversion) {
    WriteCommandInputs inputs = conversion;
    inputs.Tile = nullptr;
    std::optional<RasterGrid> first;
    std::string firstName;
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> places;
    for (Tile& tile : tiles_) {
        inputs.HeightMapFileName = tile.Name;
        HeightImageInfo info;
        try {
            info = ReadHeightMapInfo(inputs);
        } catch (const std::bad_alloc&) {
            tile.Problem = kOutOfMemory;
            continue;
        } catch (const std::exception& error) {
            tile.Problem = error.what();
            continue;
        }
        const RasterGrid grid = GridOf(info.Geo);
        if (!grid.Known) {
            tile.Problem = "Height map is not georeferenced: the tiles of a mosaic are placed by their georeferencing";
            continue;
        }
        if (!first) {
            first = grid;
            firstName = tile.Name;
        }
        if (grid.System != first->System || grid.StepX != first->StepX || grid.StepY != first->StepY) {
            tile.Problem = "Height map has another coordinate system or pixel size than the mosaic's first tile, " +
                           firstName;
            continue;
        }
        const auto column = PixelsBetween(first->OriginX, grid.OriginX, grid.StepX);
        const auto row = PixelsBetween(first->OriginY, grid.OriginY, grid.StepY);
        if (!column || !row) {
            tile.Problem = "Height map does not lie on the pixel grid of the mosaic's first tile, " + firstName;
            continue;
        }
        const auto [where, placed] = places.emplace(std::pair{*column, *row}, &tile - tiles_.data());
        if (!placed) {
            tile.Problem = "Height map lies where another tile of the mosaic lies, " + tiles_[where->second].Name;
            continue;
        }
        tile.Column = *column;
        tile.Row = *row;
        tile.Width = info.Width;
        tile.Height = info.Height;
        tile.Type = info.Type;
        // The top tiles' origin is the whole raster's: their latitudes are
        // the whole's, bit for bit.
        if (!grid_.Known || tile.Row < top_) {
            grid_ = grid;
            top_ = tile.Row;
        }
    }
}

void Mosaic::FindNeighbours() {
    // Tiles by where they start, and by where the row after their last starts.
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> starts, ends;
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        if (!tiles_[i].Problem.empty()) continue;
        starts[{tiles_[i].Column, tiles_[i].Row}] = i;
        ends[{tiles_[i].Column, tiles_[i].Row + tiles_[i].Height}] = i;
    }
    auto sameKind = [this](Tile& tile, std::size_t other) {
        if (tiles_[other].Type == tile.Type) return true;
        tile.Problem = "Height map's samples are of another kind than those of its neighbouring tile " + tiles_[other].Name;
        return false;
    };
    // A neighbour is a tile that meets the whole edge, as the tiles of a
    // grid do; where none does, the edge is the edge of the set.
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        Tile& tile = tiles_[i];
        if (!tile.Problem.empty()) continue;
        const auto above = ends.find({tile.Column, tile.Row});
        if (above != ends.end() && tiles_[above->second].Width == tile.Width && sameKind(tile, above->second))
            tile.Above = above->second;
        const auto right = starts.find({tile.Column + tile.Width, tile.Row});
        if (right != starts.end() && tiles_[right->second].Height == tile.Height && sameKind(tile, right->second))
            tile.Right = right->second;
    }
    // A tile takes its edges from the tiles above and right of it, so tiles
    // go row by row from the top, each row from the right.
    std::vector<std::size_t> sorted(tiles_.size());
    std::iota(sorted.begin(), sorted.end(), std::size_t{0});
    std::sort(sorted.begin(), sorted.end(), [this](std::size_t a, std::size_t b) {
        return std::pair{tiles_[a].Row, -tiles_[a].Column} < std::pair{tiles_[b].Row, -tiles_[b].Column};
    });
    order_.assign(tiles_.size(), 0);
    for (std::size_t rank = 0; rank < sorted.size(); ++rank) order_[sorted[rank]] = static_cast<std::int64_t>(rank);
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        Tile& tile = tiles_[i];
        if (!tile.Problem.empty()) continue;
        ++toHandOut_;
        for (const auto& neighbour : {tile.Above, tile.Right}) {
            // A neighbour that cannot be converted gives nothing to wait for;
            // the tile then fails naming it.
            if (!neighbour || !tiles_[*neighbour].Problem.empty()) continue;
            ++tile.Needs;
            tiles_[*neighbour].Waiting.push_back(i);
        }
        if (tile.Needs == 0) ready_.insert({order_[i], static_cast<std::int64_t>(i)});
    }
}

std::optional<std::size_t> Mosaic::Next(const std::atomic<bool>* stop) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (stop && stop->load()) return std::nullopt;
        if (!ready_.empty()) {
            const auto index = static_cast<std::size_t>(ready_.begin()->second);
            ready_.erase(ready_.begin());
            ++handedOut_;
            return index;
        }
        if (handedOut_ == toHandOut_) return std::nullopt;
        changed_.wait_for(guard, std::chrono::milliseconds(100));
    }
}

std::optional<std::string> Mosaic::Prepare(std::size_t index, WriteCommandInputs& inputs) {
    const std::lock_guard<std::mutex> guard(lock_);
    Tile& tile = tiles_[index];
    for (const auto& neighbour : {tile.Above, tile.Right}) {
        if (!neighbour) continue;
        const Tile& other = tiles_[*neighbour];
        if (!other.Problem.empty())
            return "The neighbouring tile " + other.Name + " is not converted: " + other.Problem;
        if (!other.Converted) return "The neighbouring tile " + other.Name + " failed: " + other.Failure;
    }
    // Each edge has one taker: the tile below takes the last row, the tile
    // to the left the first column.
    if (tile.Above) tile.Edges.RowAbove = std::move(tiles_[*tile.Above].Edges.LastRow);
    if (tile.Right) tile.Edges.ColumnRight = std::move(tiles_[*tile.Right].Edges.FirstColumn);
    tile.Edges.Grid = grid_;
    tile.Edges.FirstRow = tile.Row - top_;
    inputs.HeightMapFileName = tile.Name;
    inputs.Tile = &tile.Edges;
    return std::nullopt;
}

void Mosaic::Finished(std::size_t index, const std::optional<std::string>& failure) {
    const std::lock_guard<std::mutex> guard(lock_);
    Tile& tile = tiles_[index];
    tile.Done = true;
    tile.Converted = !failure;
    if (failure) tile.Failure = *failure;
    tile.Edges.RowAbove = {};
    tile.Edges.ColumnRight = {};
    for (const std::size_t waiting : tile.Waiting)
        if (--tiles_[waiting].Needs == 0) ready_.insert({order_[waiting], static_cast<std::int64_t>(waiting)});
    changed_.notify_all();
}

}  // namespace quilvane
