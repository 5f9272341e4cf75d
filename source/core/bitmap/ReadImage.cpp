#include "ReadImage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "BitmapDecoder.h"
#include "ImageFile.h"
#include <quilvane/QuilvaneError.h>
#include <quilvane/WorkerThreads.h>

namespace quilvane {
namespace {

// Below this a second thread costs more than it saves.
constexpr std::int64_t kParallelReadBytes = std::int64_t{8} << 20;

// Reads `count` bytes from `offset` into `destination`, the second half on
// another thread where one can start: copying out of the page cache (and
// faulting in the fresh buffer) is work for a processor, and a large height
// map is read faster on two. Fails as one sequential read would: with the
// error of the earlier part.
void ReadInParallel(InputFile& file, std::int64_t offset, std::uint8_t* destination, std::int64_t count) {
    if (count < kParallelReadBytes || HardwareThreads() < 2) {
        file.ReadAt(offset, destination, count);
        return;
    }
    const std::int64_t half = count / 2;
    const std::int64_t starts[] = {0, half, count};
    std::exception_ptr errors[2];
    std::atomic<int> nextPart{0};
    auto read = [&] {
        for (int part; (part = nextPart++) < 2;) {
            try {
                file.ReadAt(offset + starts[part], destination + starts[part], starts[part + 1] - starts[part]);
            } catch (...) {
                errors[part] = std::current_exception();
            }
        }
    };
    {
        WorkerThreads other(1, read);
        read();
    }
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

// A height-map file held in memory, read through the same steps as a file.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(static_cast<std::int64_t>(size)) {}
    std::int64_t Length() const { return size_; }
    void ReadAt(std::int64_t offset, void* destination, std::int64_t count) const {
        if (count <= 0) return;
        if (offset < 0 || offset > size_ || count > size_ - offset) RaiseError(kReadBeyondEndOfFile);
        std::memcpy(destination, data_ + offset, static_cast<std::size_t>(count));
    }
    void Close() {}

private:
    const std::uint8_t* data_;
    std::int64_t size_;
};

void ReadPixelData(InputFile& file, std::uint8_t* destination, std::int64_t count) {
    ReadInParallel(file, kHeadersSize, destination, count);
}
void ReadPixelData(const MemoryFile& file, std::uint8_t* destination, std::int64_t count) {
    file.ReadAt(kHeadersSize, destination, count);
}

// Reads the headers of `file` into `state`: length, file header, info
// header, dimensions, in this order, as every read starts.
template <typename File>
void ReadHeaders(File& file, ReadImageState& state) {
    const std::int64_t length = file.Length();
    state.PixelDataSize = length - kHeadersSize;
    file.ReadAt(0, state.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    // A small bitmap with the 12-byte header can be shorter than the 54
    // bytes of the other headers (a 7 × 5 two-colour one has 52): the bytes
    // it has are read, the rest of the record stays zero, and PixelDataSize
    // is negative.
    constexpr std::int64_t kCoreEnd = BitmapFileHeader::kSize + BitmapInfoHeader::kCoreSize;
    if (length < kHeadersSize && length >= kCoreEnd &&
        state.FileHeader.bfType() == BitmapFileHeader::kBitmapSignature) {
        std::uint8_t size[4];
        file.ReadAt(BitmapFileHeader::kSize, size, 4);
        if (detail::LoadLE32(size) == BitmapInfoHeader::kCoreSize) {
            state.InfoHeader = BitmapInfoHeader{};
            file.ReadAt(BitmapFileHeader::kSize, state.InfoHeader.Bytes.data(), length - BitmapFileHeader::kSize);
            state.ImageWidth = state.InfoHeader.biWidth();
            state.ImageHeight = state.InfoHeader.biHeight();
            return;
        }
    }
    file.ReadAt(BitmapFileHeader::kSize, state.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
    state.ImageWidth = state.InfoHeader.biWidth();
    state.ImageHeight = state.InfoHeader.biHeight();
}

// Reads the headers into `state` and then every byte after them, as stored.
template <typename File>
ByteBuffer ReadStored(File& file, ReadImageState& state) {
    ReadHeaders(file, state);
    // PixelDataSize comes from the file's length, so this never asks for
    // more memory than the file has bytes, whatever the header claims.
    ByteBuffer pixels = ByteBuffer::Allocate(state.PixelDataSize);
    ReadPixelData(file, pixels.data(), static_cast<std::int64_t>(pixels.size()));
    file.Close();
    return pixels;
}

// Rounds a row of `bits` × `width` bits up to whole 4-byte words.
std::int64_t PaddedRowBytes(std::int64_t width, int bits) { return (width * bits + 31) / 32 * 4; }

}  // namespace

bool HoldsSamples(const SampleGeometry& g, std::int64_t PixelDataSize) {
    if (g.Samples() <= 0) return true;
    const std::int64_t available = PixelDataSize + kHeadersSize - g.Offset;
    if (g.Bitmap) {
        if (g.RowStride == 0) return true;  // run-length data, checked as decoded
        return available >= 0 && g.Rows <= available / g.RowStride;
    }
    // Without forming Rows × RowStride, which can pass 2^63 for a header
    // that claims two huge dimensions.
    const std::int64_t lastRow = std::int64_t{g.Width} * g.PixelStride;
    if (available < lastRow) return false;
    return std::int64_t{g.Rows} - 1 <= (available - lastRow) / g.RowStride;
}

namespace {

// Whether a 32-bit bit-field bitmap of these dimensions has its pixels after
// its masks and every row in a file of `fileLength` bytes.
bool WholeBitmap32(const BitmapFileHeader& FileHeader, std::int32_t width, std::int32_t height,
                   std::int64_t fileLength) {
    if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) return false;
    const std::int64_t offset = FileHeader.bfOffBits();
    if (offset < 66 || offset > fileLength) return false;
    const std::int64_t rows = height < 0 ? -std::int64_t{height} : height;
    return rows <= (fileLength - offset) / (std::int64_t{width} * 4);
}

// Which of blue, green, red and alpha `channel` names: the order of the
// bytes of a 24- or 32-bit pixel as stored, and of a palette entry.
// Default is blue.
int StoredChannel(HeightChannel channel) {
    switch (channel) {
        case HeightChannel::Green:
            return 1;
        case HeightChannel::Red:
            return 2;
        case HeightChannel::Alpha:
            return 3;
        default:
            return 0;
    }
}

// Refuses alpha for pixels that have none.
void RequireAlpha(int storedChannel, bool hasAlpha) {
    if (storedChannel == 3 && !hasAlpha) RaiseError(kNoAlphaChannel);
}

// What LocateSamples takes from a file's headers: whether they are a
// bitmap's, and its dimensions, compression and bits per pixel (from the
// 12-byte header's own fields where it has that one).
struct BitmapShape {
    std::uint32_t InfoSize = 0;
    bool Core = false;    // the 12-byte info header
    bool Bitmap = false;  // "BM" and an info header of a size known
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::uint32_t Compression = 0;
    int Bits = 0;
};

BitmapShape ShapeOf(const BitmapFileHeader& FileHeader, const BitmapInfoHeader& InfoHeader) {
    BitmapShape shape;
    shape.InfoSize = InfoHeader.biSize();
    shape.Core = shape.InfoSize == BitmapInfoHeader::kCoreSize;
    shape.Bitmap = FileHeader.bfType() == BitmapFileHeader::kBitmapSignature &&
                   (shape.Core || shape.InfoSize == 40 || shape.InfoSize == 108 || shape.InfoSize == 124);
    shape.Width = shape.Core ? InfoHeader.bcWidth() : InfoHeader.biWidth();
    shape.Height = shape.Core ? InfoHeader.bcHeight() : InfoHeader.biHeight();
    shape.Compression = shape.Core ? BitmapInfoHeader::kRgb : InfoHeader.biCompression();
    shape.Bits = shape.Core ? InfoHeader.bcBitCount() : InfoHeader.biBitCount();
    return shape;
}

// What kind of bitmap this is, for the layout: samples in the file
// (PixelStride, the height at ByteInSample of each), decoded (Coding, with
// the channel's mask for bit fields), or neither (packed).
struct PixelKind {
    int PixelStride = 0;
    int ByteInSample = 0;
    PixelCoding Coding = PixelCoding::AsSamples;
    std::uint32_t ChannelMask = 0;

    bool Decoded() const { return Coding != PixelCoding::AsSamples; }
};

// Uncompressed pixels (BI_RGB) of `bits` bits, the channel `stored` (0
// blue, 1 green, 2 red, 3 alpha) read in the RGB layout where `rgb`.
PixelKind UncompressedKind(int bits, bool rgb, int stored) {
    PixelKind kind;
    if (rgb && bits == 24) kind.PixelStride = 3;
    if (rgb && bits == 32) kind.PixelStride = 4;  // blue, green, red, alpha
    if (!rgb && bits == 8) kind.PixelStride = 1;
    if (bits == 1 || bits == 4 || (rgb && bits == 8)) kind.Coding = PixelCoding::Indexed;
    if (rgb && bits == 16) {
        kind.Coding = PixelCoding::BitFields;
        // 5-5-5, blue lowest; the top bit is unused.
        constexpr std::uint32_t kMasks555[] = {0x001F, 0x03E0, 0x7C00, 0};
        kind.ChannelMask = kMasks555[stored];
    }
    if (rgb) RequireAlpha(stored, bits == 32);
    kind.ByteInSample = stored;
    return kind;
}

// Bit-field pixels (BI_BITFIELDS), the channel as for UncompressedKind.
PixelKind BitFieldsKind(const BitmapFileHeader& FileHeader, const BitmapShape& shape, bool rgb, int stored,
                        const ReadBytes& read, std::int64_t fileLength) {
    PixelKind kind;
    const int bits = shape.Bits;
    if (bits != 16 && bits != 32) RaiseError(kUnreadableBitmap);
    if (!rgb) return kind;  // the one-byte layout reads them packed, as it does 24 bits
    // The masks of red, green and blue come right after the first 40 bytes
    // of the info header, whatever its size, and alpha's after them in the
    // 108- and 124-byte headers only. A 32-bit file that cannot be such a
    // bitmap (pixels before the masks' end, rows missing) is packed whatever
    // its masks say, so they are not read: the packed samples' exchange in
    // the RGB layout moves those bytes, and reading the same file again must
    // decide the same.
    // The masks are stored red, green, blue, alpha from byte 54 on.
    constexpr int kMaskOf[] = {2, 1, 0, 3};  // of blue, green, red, alpha
    const std::int64_t maskAt = 54 + 4 * std::int64_t{kMaskOf[stored]};
    const bool hasAlphaMask = shape.InfoSize >= 108;
    if (stored == 3 && !hasAlphaMask) RaiseError(kNoAlphaChannel);
    if (read && fileLength >= maskAt + 4 &&
        (bits == 16 || WholeBitmap32(FileHeader, shape.Width, shape.Height, fileLength))) {
        std::uint8_t mask[4];
        read(maskAt, mask, 4);
        kind.ChannelMask = detail::LoadLE32(mask);
        if (stored == 3 && kind.ChannelMask == 0) RaiseError(kNoAlphaChannel);
    } else {
        constexpr std::uint32_t kMasks32[] = {0xFF, 0xFF00, 0xFF0000, 0xFF000000};
        constexpr std::uint32_t kMasks16[] = {0x001F, 0x03E0, 0x7C00, 0};
        kind.ChannelMask = bits == 32 ? kMasks32[stored] : kMasks16[stored];
        if (stored == 3 && kind.ChannelMask == 0) RaiseError(kNoAlphaChannel);
    }
    // A whole byte of a 32-bit pixel is read where it lies, as blue in the
    // byte stored first always was.
    const bool wholeByte = kind.ChannelMask == std::uint32_t{0xFF} << (8 * stored);
    if (bits == 32 && wholeByte) {
        kind.PixelStride = 4;
        kind.ByteInSample = stored;
    } else {
        kind.Coding = PixelCoding::BitFields;
    }
    return kind;
}

// The kind of a bitmap's pixels, by its compression; refuses compressions
// not read and alpha where the pixels have none.
PixelKind KindOfPixels(const BitmapFileHeader& FileHeader, const BitmapShape& shape, bool rgb, int stored,
                       const ReadBytes& read, std::int64_t fileLength) {
    PixelKind kind;
    switch (shape.Compression) {
        case BitmapInfoHeader::kRgb:
            kind = UncompressedKind(shape.Bits, rgb, stored);
            break;
        case BitmapInfoHeader::kRle8:
            if (shape.Bits != 8) RaiseError(kUnreadableBitmap);
            kind.Coding = PixelCoding::RunLength8;
            RequireAlpha(stored, false);
            break;
        case BitmapInfoHeader::kRle4:
            if (shape.Bits != 4) RaiseError(kUnreadableBitmap);
            kind.Coding = PixelCoding::RunLength4;
            RequireAlpha(stored, false);
            break;
        case BitmapInfoHeader::kBitFields:
            kind = BitFieldsKind(FileHeader, shape, rgb, stored, read, fileLength);
            break;
        case BitmapInfoHeader::kJpeg:
        case BitmapInfoHeader::kPng:
            RaiseError(kEmbeddedImageBitmap);
        default:
            RaiseError(kUnreadableBitmap);
    }
    // The pixels of a 12-byte-header bitmap may start inside the 54 bytes
    // the other headers take, where no buffer of bytes after the headers
    // holds them: they are decoded from the file's bytes as stored, blue
    // being the first byte of a 24- or 32-bit pixel.
    if (shape.Core && kind.PixelStride != 0) {
        kind.Coding = shape.Bits == 8 ? PixelCoding::Indexed : PixelCoding::BitFields;
        kind.ChannelMask = std::uint32_t{0xFF} << (8 * kind.ByteInSample);
        kind.PixelStride = 0;
        kind.ByteInSample = 0;
    }
    return kind;
}

// Where the headers end: the masks of a BI_BITFIELDS bitmap with a 40-byte
// info header come between the headers and the pixels.
std::int64_t HeadersEnd(const BitmapShape& shape) {
    return BitmapFileHeader::kSize + std::int64_t{shape.InfoSize} +
           (shape.Compression == BitmapInfoHeader::kBitFields && shape.InfoSize == 40 ? 12 : 0);
}

// The geometry of a bitmap's pixels of `kind`, whose size and offset are
// valid; refuses decoded pixels too many to hold.
SampleGeometry BitmapGeometry(const BitmapFileHeader& FileHeader, const BitmapShape& shape, const PixelKind& kind) {
    const bool decoded = kind.Decoded();
    SampleGeometry g;
    g.Bitmap = true;
    g.Offset = FileHeader.bfOffBits();
    g.PixelStride = decoded ? 1 : kind.PixelStride;
    g.ByteInSample = decoded ? 0 : kind.ByteInSample;
    g.RowStride = PaddedRowBytes(shape.Width, shape.Bits);
    g.Width = shape.Width;
    // A negative height marks rows stored top down. The stored order is
    // kept: the output is stored in the same order with the same sign, and
    // the band loop knows the order (TopDown) where the choice of axes asks
    // for the row above or below in the picture.
    g.Rows = shape.Height < 0 ? -shape.Height : shape.Height;
    g.TopDown = shape.Height < 0;
    g.Coding = kind.Coding;
    g.Bits = shape.Bits;
    g.ChannelMask = kind.ChannelMask;
    if (decoded) {
        if (g.Samples() > kMaxDecodedPixels) RaiseError(kBitmapTooLarge);
        if (kind.Coding == PixelCoding::RunLength8 || kind.Coding == PixelCoding::RunLength4) g.RowStride = 0;
    }
    return g;
}

// The height of each index of an indexed bitmap of `g`. The palette follows
// the headers: biClrUsed entries (all 2^bits when 0, always so for the
// 12-byte header), as many as lie before the pixels; 3 bytes each after a
// 12-byte header, 4 after the others, blue first; the height is the
// component the channel (`stored`) names.
void TakePalette(SampleGeometry& g, const BitmapInfoHeader& InfoHeader, const BitmapShape& shape,
                 std::int64_t headersEnd, bool rgb, int stored, const ReadBytes& read, std::int64_t fileLength) {
    const int entryBytes = shape.Core ? 3 : 4;
    std::int64_t entries =
        shape.Core || InfoHeader.biClrUsed() == 0 ? std::int64_t{1} << shape.Bits : InfoHeader.biClrUsed();
    entries = std::min<std::int64_t>({entries, 256, (g.Offset - headersEnd) / entryBytes});
    g.PaletteSize = static_cast<int>(entries);
    if (!rgb) {
        // The one-byte layout: the index is the height.
        g.PaletteSize = 256;
        for (int i = 0; i < 256; ++i) g.IndexHeight[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    } else if (read && entries > 0) {
        if (headersEnd + entries * entryBytes > fileLength) RaiseError(kDamagedBitmap);
        std::vector<std::uint8_t> palette(static_cast<std::size_t>(entries * entryBytes));
        read(headersEnd, palette.data(), entries * entryBytes);
        for (std::int64_t i = 0; i < entries; ++i)
            g.IndexHeight[static_cast<std::size_t>(i)] = palette[static_cast<std::size_t>(i * entryBytes + stored)];
    }
}

// Packed samples from offset 54 on, one row after the other, as many as the
// 40-byte header's fields say: blue, green, red in the RGB layout, grey in
// the one-byte layout, without alpha.
SampleGeometry PackedGeometry(const BitmapInfoHeader& InfoHeader, SampleLayout layout, int stored) {
    SampleGeometry g;
    g.PixelStride = layout == SampleLayout::RGB ? 3 : 1;
    RequireAlpha(stored, false);
    g.ByteInSample = g.PixelStride == 3 ? stored : 0;
    if (InfoHeader.biWidth() <= 0 || InfoHeader.biHeight() <= 0) return g;
    g.Width = InfoHeader.biWidth();
    g.Rows = InfoHeader.biHeight();
    g.RowStride = std::int64_t{g.Width} * g.PixelStride;
    return g;
}

}  // namespace

SampleGeometry LocateSamples(const BitmapFileHeader& FileHeader, const BitmapInfoHeader& InfoHeader,
                             std::int64_t PixelDataSize, SampleLayout layout, const ReadBytes& read,
                             HeightChannel channel) {
    const BitmapShape shape = ShapeOf(FileHeader, InfoHeader);
    // A channel named explicitly is a channel of the pixels in either
    // layout, as in the other formats: the one-byte layout says only what a
    // bitmap's default height is (its index, or one byte per pixel).
    const bool rgb = layout == SampleLayout::RGB || channel != HeightChannel::Default;
    const int stored = StoredChannel(channel);  // 0 blue, 1 green, 2 red, 3 alpha
    const std::int64_t fileLength = PixelDataSize + kHeadersSize;

    if (shape.Bitmap) {
        const PixelKind kind = KindOfPixels(FileHeader, shape, rgb, stored, read, fileLength);
        if (kind.Decoded() || kind.PixelStride != 0) {
            // Files of the old kinds (24 and 32 bits, 8 in the one-byte
            // layout, with a 40-byte or larger info header) that do not fit
            // as bitmaps stay in the packed model, as they always were.
            // Everything newly read is refused instead: reading it packed
            // gives garbage.
            const bool newKind = kind.Decoded() || shape.Core;
            const bool validSize = shape.Width > 0 && shape.Height != 0 &&
                                   shape.Height != std::numeric_limits<std::int32_t>::min();
            const std::int64_t headersEnd = HeadersEnd(shape);
            const bool validOffset = FileHeader.bfOffBits() >= headersEnd;
            if (newKind && (!validSize || !validOffset)) RaiseError(kDamagedBitmap);
            if (validSize && validOffset) {
                SampleGeometry g = BitmapGeometry(FileHeader, shape, kind);
                if (kind.Decoded() && shape.Bits <= 8)
                    TakePalette(g, InfoHeader, shape, headersEnd, rgb, stored, read, fileLength);
                if (newKind || HoldsSamples(g, PixelDataSize)) return g;
            }
        }
    }
    return PackedGeometry(InfoHeader, layout, stored);
}

ByteBuffer ReadHeightMapFile(const std::string& name, ReadImageState& state) {
    InputFile file(name, FileRules{});
    return ReadStored(file, state);
}

void ReadHeightMapHeaders(InputFile& file, ReadImageState& state) { ReadHeaders(file, state); }

ReadBytes ReaderOf(RandomAccessInput& input) {
    return [&input](std::int64_t offset, std::uint8_t* destination, std::int64_t count) {
        if (count > 0 && input.ReadAt(offset, destination, count) != count) RaiseError(kReadBeyondEndOfFile);
    };
}

void ReadHeightMapHeaders(RandomAccessInput& input, ReadImageState& state) {
    // The steps of a file's, over an input that says how much it read.
    struct Adapter {
        RandomAccessInput& Input;
        ReadBytes Read;
        std::int64_t Length() const { return Input.Length(); }
        void ReadAt(std::int64_t offset, void* destination, std::int64_t count) const {
            Read(offset, static_cast<std::uint8_t*>(destination), count);
        }
    } file{input, ReaderOf(input)};
    ReadHeaders(file, state);
}

std::vector<std::uint8_t> ReadToEnd(InputFile& file, const MemoryBudget& budget) {
    // Doubled only when full: a pipe hands over 64 KiB or less per read, and
    // growing (and zeroing) the buffer on every read would make reading a
    // large height map quadratic.
    std::vector<std::uint8_t> bytes(std::size_t{1} << 16);
    for (std::size_t size = 0;;) {
        if (size == bytes.size()) bytes.resize(bytes.size() * 2);
        const std::int64_t got = file.ReadSome(bytes.data() + size, static_cast<std::int64_t>(bytes.size() - size));
        if (got == 0) {
            bytes.resize(size);
            return bytes;
        }
        size += static_cast<std::size_t>(got);
        CheckMemoryNeed(budget, static_cast<std::int64_t>(size), "Height map", "read from a pipe");
    }
}

SampleGeometry SampleGeometryOf(const ReadImageState& state, SampleLayout layout, const ReadBytes& read,
                                HeightChannel channel) {
    return LocateSamples(state.FileHeader, state.InfoHeader, state.PixelDataSize, layout, read, channel);
}

ReadBytes ReaderOf(const ReadImageState& state, const ByteBuffer& data) {
    std::array<std::uint8_t, kHeadersSize> headers{};
    std::memcpy(headers.data(), state.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    std::memcpy(headers.data() + BitmapFileHeader::kSize, state.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
    // A file shorter than the headers (see ReadHeaders) ends where its
    // PixelDataSize says.
    const std::int64_t length =
        kHeadersSize + (state.PixelDataSize < 0 ? state.PixelDataSize : static_cast<std::int64_t>(data.size()));
    return [headers, &data, length](std::int64_t offset, std::uint8_t* destination, std::int64_t count) {
        if (count <= 0) return;
        if (offset < 0 || offset > length || count > length - offset) RaiseError(kReadBeyondEndOfFile);
        if (offset < kHeadersSize) {
            const std::int64_t part = std::min(count, kHeadersSize - offset);
            std::memcpy(destination, headers.data() + offset, static_cast<std::size_t>(part));
            destination += part;
            offset += part;
            count -= part;
        }
        if (count > 0 && data.data())
            std::memcpy(destination, data.data() + (offset - kHeadersSize), static_cast<std::size_t>(count));
    };
}

ByteBuffer ReadHeightMapFromMemory(ReadImageState& state, const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    return ReadStored(file, state);
}

}  // namespace quilvane
