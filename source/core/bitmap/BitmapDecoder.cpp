#include "BitmapDecoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

// Bytes of uncompressed rows read at once: a wide 1-bit row is small, and a
// narrow one is not worth a read of its own.
constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;

// The run-length data, a byte at a time, read in chunks from `offset` to the
// end of the file, and no further than the decoder asks.
class ByteStream {
public:
    ByteStream(const ReadBytes& read, std::int64_t offset, std::int64_t end)
        : read_(read), next_(offset), end_(end) {}

    std::uint8_t Next() {
        if (at_ == chunk_.size()) {
            if (next_ >= end_) RaiseError(kDamagedBitmap);
            chunk_.resize(static_cast<std::size_t>(std::min<std::int64_t>(end_ - next_, 64 * 1024)));
            read_(next_, chunk_.data(), static_cast<std::int64_t>(chunk_.size()));
            next_ += static_cast<std::int64_t>(chunk_.size());
            at_ = 0;
        }
        return chunk_[at_++];
    }
    bool AtEnd() const { return at_ == chunk_.size() && next_ >= end_; }

private:
    const ReadBytes& read_;
    std::int64_t next_;
    std::int64_t end_;
    std::vector<std::uint8_t> chunk_;
    std::size_t at_ = 0;
};

// The height of index `index`, refusing one without a colour.
inline std::uint8_t HeightOfIndex(const SampleGeometry& g, unsigned index) {
    if (static_cast<int>(index) >= g.PaletteSize) RaiseError(kDamagedBitmap);
    return g.IndexHeight[index];
}

void DecodeRunLength(const SampleGeometry& g, const ReadBytes& read, std::int64_t fileLength, std::uint8_t* plane) {
    const bool four = g.Coding == PixelCoding::RunLength4;
    const std::int64_t width = g.Width;
    std::int64_t x = 0, y = 0;
    ByteStream in(read, g.Offset, fileLength);
    // Pixels the runs skip keep index 0.
    const std::uint8_t background = HeightOfIndex(g, 0);
    std::memset(plane, background, static_cast<std::size_t>(width * g.Rows));
    // Pixels past the end of their row or after the last row are dropped:
    // ImageMagick encodes rows of an odd width with their padding byte, one
    // pixel more than the row holds.
    auto put = [&](unsigned index) {
        if (x < width && y < g.Rows) plane[y * width + x] = HeightOfIndex(g, index);
        ++x;
    };
    for (;;) {
        // Every row written and the data ended without the end mark: complete.
        if (y >= g.Rows && in.AtEnd()) return;
        const unsigned count = in.Next();
        const unsigned value = in.Next();
        if (count > 0) {  // a run of `count` pixels
            for (unsigned i = 0; i < count; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
            continue;
        }
        if (value == 0) {  // end of the row
            x = 0;
            ++y;
        } else if (value == 1) {  // end of the bitmap
            return;
        } else if (value == 2) {  // a move right and into later rows
            const unsigned right = in.Next();
            const unsigned down = in.Next();
            x += right;
            y += down;
        } else {  // `value` pixels as they are, padded to 16 bits
            const unsigned bytes = four ? (value + 1) / 2 : value;
            unsigned byte = 0;
            for (unsigned i = 0; i < value; ++i) {
                if (!four) {
                    put(in.Next());
                } else {
                    if (i % 2 == 0) byte = in.Next();
                    put(i % 2 == 0 ? byte >> 4 : byte & 15);
                }
            }
            if (bytes % 2 != 0) in.Next();
        }
    }
}

void DecodeRows(const SampleGeometry& g, const ReadBytes& read, std::uint8_t* plane) {
    const std::int64_t width = g.Width;
    const std::int64_t rowsPerChunk = std::max<std::int64_t>(1, kChunkBytes / g.RowStride);
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::int64_t>(rowsPerChunk, g.Rows) * g.RowStride));
    for (std::int64_t first = 0; first < g.Rows; first += rowsPerChunk) {
        const std::int64_t rows = std::min<std::int64_t>(rowsPerChunk, g.Rows - first);
        read(g.Offset + first * g.RowStride, chunk.data(), rows * g.RowStride);
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::uint8_t* in = chunk.data() + r * g.RowStride;
            std::uint8_t* out = plane + (first + r) * width;
            switch (g.Bits) {
                case 1:
                    for (std::int64_t x = 0; x < width; ++x) out[x] = HeightOfIndex(g, in[x / 8] >> (7 - x % 8) & 1);
                    break;
                case 4:
                    for (std::int64_t x = 0; x < width; ++x)
                        out[x] = HeightOfIndex(g, x % 2 == 0 ? in[x / 2] >> 4 : in[x / 2] & 15);
                    break;
                case 8:
                    for (std::int64_t x = 0; x < width; ++x) out[x] = HeightOfIndex(g, in[x]);
                    break;
                case 16:
                    for (std::int64_t x = 0; x < width; ++x)
                        out[x] = WidenedBlue(detail::LoadLE16(in + 2 * x), g.ChannelMask);
                    break;
                case 24:  // the 12-byte header's, the channel a whole byte under the mask
                    for (std::int64_t x = 0; x < width; ++x) {
                        const std::uint8_t* pixel = in + 3 * x;
                        out[x] = WidenedBlue(pixel[0] | std::uint32_t{pixel[1]} << 8 | std::uint32_t{pixel[2]} << 16,
                                             g.ChannelMask);
                    }
                    break;
                default:
                    for (std::int64_t x = 0; x < width; ++x)
                        out[x] = WidenedBlue(detail::LoadLE32(in + 4 * x), g.ChannelMask);
                    break;
            }
        }
    }
}

}  // namespace

std::uint8_t WidenedBlue(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while ((mask >> shift & 1) == 0) ++shift;
    int bits = 0;
    while (bits < 32 - shift && (mask >> shift) >> bits != 0) ++bits;
    // Bits of a mask with gaps are taken as they lie: v still has `bits` bits.
    const std::uint64_t v = (pixel & mask) >> shift;
    std::uint64_t repeated = 0;
    int filled = 0;
    while (filled < 8) {
        repeated = repeated << bits | v;
        filled += bits;
    }
    return static_cast<std::uint8_t>(repeated >> (filled - 8));
}

ByteBuffer DecodeHeights(const SampleGeometry& g, const ReadBytes& read, std::int64_t fileLength) {
    ByteBuffer plane = ByteBuffer::Allocate(g.Samples());
    if (g.Samples() <= 0) return plane;
    if (g.Coding == PixelCoding::RunLength8 || g.Coding == PixelCoding::RunLength4)
        DecodeRunLength(g, read, fileLength, plane.data());
    else
        DecodeRows(g, read, plane.data());
    return plane;
}

}  // namespace quilvane
