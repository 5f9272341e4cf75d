/*
 * Widens a mosaic tile's rows with its neighbours' samples so that a gradient kernel can read past
 * the tile's edges. KernelRows fetches the tile's own rows from the inner source, then Widen lays
 * each of them, or a row taken wholly from the ring, into one per-thread buffer. The pointers
 * handed back lead into that buffer, so they last only until the same thread's next KernelRows
 * call on any RingSource.
 */
#include "RingSource.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <quilvane/WriteCommand.h>

namespace quilvane {

RingSource::RingSource(HeightSource& inner, const HeightPlane& shape, const NormalConvention& convention,
                       const MosaicTile& tile)
    : inner_(inner), shape_(shape), convention_(convention), tile_(tile) {
    // Samples packed one after the other, as a decoder delivers them: a
    // widened row is then the ring's samples and the row's, side by side.
    if (shape.PixelStride != shape.SampleBytes || tile.Depth <= 0 ||
        tile.Ring.size() != tile.RingSize(shape.Width, shape.Height) * static_cast<std::size_t>(shape.SampleBytes))
        throw std::logic_error("a mosaic tile's ring does not fit it");
}

BandRows RingSource::Rows(const Band&, std::int32_t) {
    throw std::logic_error("a mosaic tile's ring serves a gradient kernel only");
}

// The ring is addressed by picture row while `y` is a stored row, so PictureRow converts first.
// With Depth 2, Width 5 and 2-byte samples, an own row takes 4 ring bytes before `to`, 10 inner
// bytes at `to` and 4 ring bytes from `to` + 10.
void RingSource::Widen(std::int32_t y, const std::uint8_t* inner, std::uint8_t* to) const {
    const std::size_t size = static_cast<std::size_t>(shape_.SampleBytes);
    const std::int32_t depth = tile_.Depth, width = shape_.Width, height = shape_.Height;
    const std::int64_t row = convention_.PictureRow(y, height);
    const std::uint8_t* ring = tile_.Ring.data();
    if (!inner) {
        // A row above or below the tile: depth + width + depth samples.
        std::memcpy(to - depth * size, ring + tile_.RingIndex(-depth, row, width, height) * size,
                    (static_cast<std::size_t>(width) + 2 * depth) * size);
        return;
    }
    std::memcpy(to - depth * size, ring + tile_.RingIndex(-depth, row, width, height) * size, depth * size);
    std::memcpy(to, inner, static_cast<std::size_t>(width) * size);
    std::memcpy(to + static_cast<std::size_t>(width) * size, ring + tile_.RingIndex(width, row, width, height) * size,
                depth * size);
}

BandRows RingSource::KernelRows(const Band& band, const std::int32_t* outside, int count) {
    // The rows the tile has are asked of the inner source; the others are
    // the ring's.
    std::int32_t own[2 * kMaxKernelRadius];
    int owned = 0;
    for (int i = 0; i < count; ++i)
        if (outside[i] >= 0 && outside[i] < shape_.Height) own[owned++] = outside[i];
    const BandRows inner = inner_.KernelRows(band, own, owned);

    thread_local std::vector<std::uint8_t> buffer;
    const std::size_t size = static_cast<std::size_t>(shape_.SampleBytes);
    const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>((static_cast<std::size_t>(shape_.Width) + 2 * tile_.Depth) * size);
    const std::int32_t rows = band.Last - band.First;
    // The band's rows come first, then `count` halo rows. Sized before any pointer is taken, since
    // a resize may move the storage.
    buffer.resize(static_cast<std::size_t>(rowBytes * (rows + count)));
    const std::ptrdiff_t lead = static_cast<std::ptrdiff_t>(tile_.Depth * size);
    for (std::int32_t y = 0; y < rows; ++y)
        Widen(band.First + y, inner.Rows + y * inner.RowStride, buffer.data() + y * rowBytes + lead);
    BandRows result;
    result.Rows = buffer.data() + lead;
    result.RowStride = rowBytes;
    // Counts again from 0, so that the same test meets the inner halo rows in the order they were
    // asked for: with `outside` {-1, 3} and a Height of 10, row -1 comes from the ring and row 3
    // from inner.Halo[0].
    owned = 0;
    for (int i = 0; i < count; ++i) {
        std::uint8_t* at = buffer.data() + (rows + i) * rowBytes + lead;
        const bool ownRow = outside[i] >= 0 && outside[i] < shape_.Height;
        Widen(outside[i], ownRow ? inner.Halo[owned++] : nullptr, at);
        result.Halo[i] = at;
    }
    return result;
}

}  // namespace quilvane
