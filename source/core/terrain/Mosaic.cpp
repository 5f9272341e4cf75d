#include <quilvane/Mosaic.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <system_error>
#include <utility>

#include <quilvane/QuilvaneError.h>

#include "NormalMap.h"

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

// The span of first-grid pixels [first, last) that a raster starting at
// `origin` and reaching `length` of its own steps covers, at least in part.
std::optional<std::pair<std::int64_t, std::int64_t>> Covered(double from, double step, double origin,
                                                             double length) {
    const double a = (origin - from) / step;
    const double b = (origin + length - from) / step;
    const double low = std::floor(std::min(a, b)), high = std::ceil(std::max(a, b));
    if (!std::isfinite(low) || !std::isfinite(high) || std::fabs(low) > 1e15 || std::fabs(high) > 1e15)
        return std::nullopt;
    return std::pair{static_cast<std::int64_t>(low), static_cast<std::int64_t>(high)};
}

// A tile is read twice, once for its neighbours' sake and once to convert
// it: only a regular file can be. Said before the file is opened, so a pipe
// no program writes to holds nothing up.
std::optional<std::string> NotRegular(const std::string& name) {
    std::error_code error;
    const auto status = std::filesystem::status(std::filesystem::u8path(name), error);
    if (error || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return std::nullopt;
    return "Height map is not a regular file: the tiles of a mosaic are each read twice, which a pipe or a device "
           "cannot be";
}

}  // namespace

Mosaic::Mosaic(const std::vector<std::string>& heightMaps, const WriteCommandInputs& conversion)
    : tiles_(heightMaps.size()), reading_(conversion) {
    if (conversion.Kernel != GradientKernel::Forward) depth_ = KernelRadius(conversion.Kernel);
    reading_.Tile = nullptr;
    reading_.Progress = {};
    // A batch's rules: no endless wait on a pipe.
    reading_.Rules.Batch = true;
    for (std::size_t i = 0; i < heightMaps.size(); ++i) tiles_[i].Name = heightMaps[i];
    Place(conversion);
    PlanEdges();
}

void Mosaic::Place(const WriteCommandInputs& conversion) {
    WriteCommandInputs inputs = reading_;
    inputs.ConversionThreads = conversion.ConversionThreads;
    std::optional<RasterGrid> first;
    std::string firstName;
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> places;
    for (Tile& tile : tiles_) {
        if (const auto problem = NotRegular(tile.Name)) {
            tile.Problem = *problem;
            continue;
        }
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
            tile.Problem = kNotGeoreferencedTile;
            continue;
        }
        if (!first) {
            first = grid;
            firstName = tile.Name;
        }
        // A tile refused here that still lies on the first tile's system
        // is known to cover some pixels: the tiles next to it must not take
        // the set's edge there.
        auto blocks = [&] {
            if (grid.System != first->System) return;
            const auto columns = Covered(first->OriginX, first->StepX, grid.OriginX, grid.StepX * info.Width);
            const auto rows = Covered(first->OriginY, first->StepY, grid.OriginY, grid.StepY * info.Height);
            if (!columns || !rows) return;
            tile.Blocks = true;
            tile.Column = columns->first;
            tile.Row = rows->first;
            tile.Width = static_cast<std::int32_t>(std::min<std::int64_t>(columns->second - columns->first, 1 << 30));
            tile.Height = static_cast<std::int32_t>(std::min<std::int64_t>(rows->second - rows->first, 1 << 30));
        };
        if (grid.System != first->System || grid.StepX != first->StepX || grid.StepY != first->StepY) {
            tile.Problem = "Height map has another coordinate system or pixel size than the mosaic's first tile, " +
                           firstName;
            blocks();
            continue;
        }
        const auto column = PixelsBetween(first->OriginX, grid.OriginX, grid.StepX);
        const auto row = PixelsBetween(first->OriginY, grid.OriginY, grid.StepY);
        if (!column || !row) {
            tile.Problem = "Height map does not lie on the pixel grid of the mosaic's first tile, " + firstName;
            blocks();
            continue;
        }
        const auto [where, placed] = places.emplace(std::pair{*column, *row}, &tile - tiles_.data());
        if (!placed) {
            tile.Problem = "Height map lies where another tile of the mosaic lies, " + tiles_[where->second].Name;
            continue;
        }
        tile.Placed = true;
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

std::optional<std::size_t> Mosaic::CoverOf(std::int64_t column, std::int64_t row, std::size_t& blocked) const {
    const std::pair<std::int64_t, std::int64_t> cell{column >= 0 ? column / cell_ : -((-column - 1) / cell_) - 1,
                                                     row >= 0 ? row / cell_ : -((-row - 1) / cell_) - 1};
    std::optional<std::size_t> cover;
    auto in = [&](const Tile& tile) {
        return column >= tile.Column && column < tile.Column + tile.Width && row >= tile.Row &&
               row < tile.Row + tile.Height;
    };
    for (auto at = std::lower_bound(cells_.begin(), cells_.end(), std::pair{cell, std::size_t{0}});
         at != cells_.end() && at->first == cell; ++at) {
        const Tile& tile = tiles_[at->second];
        if (!in(tile)) continue;
        if (tile.Blocks) {
            blocked = std::min(blocked, at->second);
            continue;
        }
        // Where tiles overlap, the later one in the list counts, as in a VRT.
        if (!cover || at->second > *cover) cover = at->second;
    }
    return cover;
}

void Mosaic::PlanEdges() {
    // The set's bounds, and a coarse grid of cells as large as the largest
    // tile, so that a tile touches at most four cells.
    bool any = false;
    for (const Tile& tile : tiles_) {
        if (!tile.Placed && !tile.Blocks) continue;
        cell_ = std::max<std::int64_t>({cell_, tile.Width, tile.Height});
        if (!tile.Placed) continue;
        left_ = any ? std::min(left_, tile.Column) : tile.Column;
        right_ = any ? std::max(right_, tile.Column + tile.Width) : tile.Column + tile.Width;
        bottom_ = any ? std::max(bottom_, tile.Row + tile.Height) : tile.Row + tile.Height;
        any = true;
    }
    if (!any) return;
    auto cellOf = [this](std::int64_t v) { return v >= 0 ? v / cell_ : -((-v - 1) / cell_) - 1; };
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const Tile& tile = tiles_[i];
        if (!tile.Placed && !tile.Blocks) continue;
        for (std::int64_t cy = cellOf(tile.Row); cy <= cellOf(tile.Row + tile.Height - 1); ++cy)
            for (std::int64_t cx = cellOf(tile.Column); cx <= cellOf(tile.Column + tile.Width - 1); ++cx)
                cells_.push_back({{cx, cy}, i});
    }
    std::sort(cells_.begin(), cells_.end());

    for (std::size_t t = 0; t < tiles_.size(); ++t)
        if (tiles_[t].Placed) PlanStrips(t);
}

// The pixels beyond tile `t` that its own pixels read, strip by strip:
// under forward the row above and the column right; under a kernel of
// reach r every position within r, corners included. Position by position,
// the tile that covers it (the set's nearest pixel beyond its bounds),
// gathered into runs along a supplier's row or down its column. A position
// that falls back on the tile itself (the set's edge, a hole in the set) is
// the tile's own nearest pixel, as clamp takes it.
void Mosaic::PlanStrips(std::size_t t) {
    Tile& tile = tiles_[t];
    const std::size_t size = static_cast<std::size_t>(SampleSize(tile.Type));
    // A strip: `Count` positions from (X, Y), from the tile's top left,
    // along a row or down a column, into `Into` from `Slot` on, `Step` apart.
    struct Strip {
        std::int64_t X, Y;
        std::int32_t Count;
        bool Down;
        Side Into;
        std::size_t Slot, Step;
    };
    std::vector<Strip> strips;
    const std::int32_t w = tile.Width, h = tile.Height;
    if (depth_ == 0) {
        strips.push_back({0, -1, w, false, Side::RowAbove, 0, 1});
        strips.push_back({w, 0, h, true, Side::ColumnRight, 0, 1});
    } else {
        MosaicTile& ring = tile.Edges;
        ring.Depth = depth_;
        for (int i = 0; i < depth_; ++i) {
            const std::int32_t across = w + 2 * depth_;
            const std::int64_t step = 2 * depth_;
            strips.push_back({-depth_, -depth_ + i, across, false, Side::Ring, ring.RingIndex(-depth_, -depth_ + i, w, h), 1});
            strips.push_back({-depth_, h + i, across, false, Side::Ring, ring.RingIndex(-depth_, h + i, w, h), 1});
            strips.push_back({-depth_ + i, 0, h, true, Side::Ring, ring.RingIndex(-depth_ + i, 0, w, h),
                              static_cast<std::size_t>(step)});
            strips.push_back({w + i, 0, h, true, Side::Ring, ring.RingIndex(w + i, 0, w, h),
                              static_cast<std::size_t>(step)});
        }
    }

    std::vector<std::pair<std::size_t, Run>> runs;  // each with its supplier
    bool given[3] = {false, false, false};
    std::size_t blocked = tiles_.size();
    for (const Strip& strip : strips) {
        const std::size_t first = runs.size();
        for (std::int32_t k = 0; k < strip.Count; ++k) {
            const std::int64_t px = tile.Column + strip.X + (strip.Down ? 0 : k);
            const std::int64_t py = tile.Row + strip.Y + (strip.Down ? k : 0);
            const std::int64_t qx = std::clamp(px, left_, right_ - 1);
            const std::int64_t qy = std::clamp(py, top_, bottom_ - 1);
            std::optional<std::size_t> cover = CoverOf(qx, qy, blocked);
            Run at;
            at.Taker = t;
            at.Into = strip.Into;
            at.Slot = strip.Slot + static_cast<std::size_t>(k) * strip.Step;
            at.Step = strip.Step;
            at.Count = 1;
            at.Down = strip.Down;
            if (!cover || *cover == t) {
                cover = t;
                at.Column = static_cast<std::int32_t>(std::clamp<std::int64_t>(qx - tile.Column, 0, w - 1));
                at.Row = static_cast<std::int32_t>(std::clamp<std::int64_t>(qy - tile.Row, 0, h - 1));
            } else {
                given[static_cast<int>(strip.Into)] = true;
                at.Column = static_cast<std::int32_t>(qx - tiles_[*cover].Column);
                at.Row = static_cast<std::int32_t>(qy - tiles_[*cover].Row);
                if (tiles_[*cover].Type != tile.Type && tile.Missing.empty())
                    tile.Missing = "Height map's samples are of another kind than those of its neighbouring tile " +
                                   tiles_[*cover].Name;
            }
            // Runs: consecutive positions of one strip from one supplier,
            // along its row or down its column.
            Run* last = runs.size() > first ? &runs.back().second : nullptr;
            if (last && runs.back().first == *cover && last->Slot + last->Count * last->Step == at.Slot &&
                (strip.Down ? last->Column == at.Column && last->Row + last->Count == at.Row
                            : last->Row == at.Row && last->Column + last->Count == at.Column)) {
                ++last->Count;
                continue;
            }
            runs.emplace_back(*cover, at);
        }
    }
    if (blocked < tiles_.size() && tile.Missing.empty())
        tile.Missing = "The neighbouring tile " + tiles_[blocked].Name + " cannot be used: " + tiles_[blocked].Problem;
    // A buffer taken wholly from the tile itself is the core's clamp: it
    // stays empty, and the tile reads itself no more than it must.
    const std::size_t wanted[3] = {size * w, size * h, size * tile.Edges.RingSize(w, h)};
    std::vector<std::uint8_t>* buffers[3] = {&tile.Edges.RowAbove, &tile.Edges.ColumnRight, &tile.Edges.Ring};
    for (int side = 0; side < 3; ++side)
        if (given[side]) buffers[side]->assign(wanted[side], 0);
    if (!given[static_cast<int>(Side::Ring)]) tile.Edges.Depth = 0;
    for (const auto& [supplier, run] : runs) {
        if (!given[static_cast<int>(run.Into)]) continue;
        tiles_[supplier].Requests.push_back(run);
        if (std::find(tile.Suppliers.begin(), tile.Suppliers.end(), supplier) == tile.Suppliers.end())
            tile.Suppliers.push_back(supplier);
    }
}

std::optional<std::string> Mosaic::ReadEdges(std::size_t index) {
    Tile& tile = tiles_[index];
    if (tile.Requests.empty()) return std::nullopt;
    std::vector<const Run*> along, down;
    for (const Run& run : tile.Requests) (run.Down ? down : along).push_back(&run);
    std::sort(along.begin(), along.end(), [](const Run* a, const Run* b) { return a->Row < b->Row; });
    const std::size_t size = static_cast<std::size_t>(SampleSize(tile.Type));
    std::size_t next = 0;
    WriteCommandInputs inputs = reading_;
    inputs.HeightMapFileName = tile.Name;
    std::optional<std::string> failure;
    try {
        const HeightImageInfo info =
            ReadHeightRows(tile.Name, ChoicesOf(inputs), [&](std::int32_t y, const std::uint8_t* samples) {
                auto into = [&](const Run& run) {
                    MosaicTile& taker = tiles_[run.Taker].Edges;
                    std::vector<std::uint8_t>& buffer = run.Into == Side::RowAbove      ? taker.RowAbove
                                                        : run.Into == Side::ColumnRight ? taker.ColumnRight
                                                                                        : taker.Ring;
                    return buffer.data() + run.Slot * size;
                };
                // Runs along a row are the taker's consecutive samples.
                for (; next < along.size() && along[next]->Row <= y; ++next)
                    if (along[next]->Row == y)
                        std::memcpy(into(*along[next]), samples + along[next]->Column * size, along[next]->Count * size);
                for (const Run* run : down)
                    if (y >= run->Row && y < run->Row + run->Count)
                        std::memcpy(into(*run) + (y - run->Row) * run->Step * size, samples + run->Column * size, size);
            });
        // The file changed since it was placed: its pixels are not where
        // the plan put them.
        if (info.Width != tile.Width || info.Height != tile.Height || info.Type != tile.Type)
            RaiseError("Height map changed while the mosaic was converted");
    } catch (...) {
        failure = MessageOfException(std::current_exception());
        tile.Failure = *failure;
    }
    return failure;
}

std::optional<std::string> Mosaic::Prepare(std::size_t index, WriteCommandInputs& inputs) {
    Tile& tile = tiles_[index];
    if (!tile.Failure.empty()) return tile.Failure;
    if (!tile.Missing.empty()) return tile.Missing;
    for (const std::size_t supplier : tile.Suppliers) {
        if (supplier == index) continue;
        const Tile& other = tiles_[supplier];
        if (!other.Failure.empty())
            return "The neighbouring tile " + other.Name + " cannot be read: " + other.Failure;
    }
    tile.Edges.Grid = grid_;
    tile.Edges.FirstRow = tile.Row - top_;
    inputs.HeightMapFileName = tile.Name;
    inputs.Tile = &tile.Edges;
    return std::nullopt;
}

void Mosaic::Finished(std::size_t index) {
    Tile& tile = tiles_[index];
    tile.Edges.RowAbove = {};
    tile.Edges.ColumnRight = {};
    tile.Edges.Ring = {};
}

}  // namespace quilvane
