// The heights of one tile of a mosaic under a gradient kernel: the tile's
// own rows, each widened by the pixels its neighbours supply left and right
// of it, and the rows above and below it taken whole from those neighbours.
#pragma once

#include <cstdint>

#include "NormalKernel.h"

namespace quilvane {

struct MosaicTile;

// A source over `inner` (a tile's rows as the band loop takes them, stored
// as `convention` says) whose picture has every position within
// `tile.Depth` of it given by `tile.Ring`. The convention that reads it must
// have all four halo sides given; only KernelRows is served.
class RingSource : public HeightSource {
public:
    RingSource(HeightSource& inner, const HeightPlane& shape, const NormalConvention& convention,
               const MosaicTile& tile);
    BandRows Rows(const Band& band, std::int32_t outside) override;
    BandRows KernelRows(const Band& band, const std::int32_t* outside, int count) override;
    bool InOrder() const override { return inner_.InOrder(); }

private:
    // Copies stored row `y` into `to` (sample 0 at `to`, Depth samples
    // before it and after the last): from `inner` where the row is the
    // tile's own, else wholly from the ring.
    void Widen(std::int32_t y, const std::uint8_t* inner, std::uint8_t* to) const;

    HeightSource& inner_;
    HeightPlane shape_;
    NormalConvention convention_;
    const MosaicTile& tile_;
};

}  // namespace quilvane
