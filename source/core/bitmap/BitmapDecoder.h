// Bitmaps whose pixels are not height bytes in the file: indexed, run-length
// encoded, 16-bit and bit-field pixels, decoded into a plane of heights.
#pragma once

#include <cstdint>

#include <quilvane/QuilvaneError.h>

#include "ByteBuffer.h"
#include "ReadImage.h"

namespace quilvane {

// The most pixels a decoded bitmap may have: its plane takes one byte each,
// and its normal map three or four times that. 32768 × 32768.
inline constexpr std::int64_t kMaxDecodedPixels = std::int64_t{1} << 30;

// The height of a pixel value whose blue (or the channel the height is
// taken from) lies under `mask`: the value of n bits widened to 8 by
// repeating its bits from the top (a 5-bit v gives
// v × 8 + v / 4; 1 bit gives 0 or 255; more than 8 bits keep their top 8),
// so that 0 stays 0, the largest value becomes 255 and an 8-bit channel
// keeps its value; ImageMagick widens the same way. An empty mask gives 0.
std::uint8_t WidenedBlue(std::uint32_t pixel, std::uint32_t mask);

// Decodes the heights of the recognised bitmap `g` (g.Decoded()) from a
// file of `fileLength` bytes read through `read`: Width × Rows bytes, stored
// row y at y × Width, in stored order. Run-length data that ends before its
// end mark and its last row, or an index without a colour in the RGB
// layout, raise kDamagedBitmap; a pixel the runs skip has index 0, and
// pixels that runs put past their row or the last row are dropped.
// Reads nothing after the end of the run-length data, and of uncompressed
// pixels only the rows.
ByteBuffer DecodeHeights(const SampleGeometry& g, const ReadBytes& read, std::int64_t fileLength);

}  // namespace quilvane
