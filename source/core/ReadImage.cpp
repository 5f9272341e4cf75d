#include "ReadImage.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "ImageFile.h"
#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

// Below this a second thread costs more than it saves.
constexpr std::int64_t kParallelReadBytes = std::int64_t{8} << 20;

// Reads `count` bytes from `offset` into `destination`, the second half on
// another thread: copying out of the page cache (and faulting in the fresh
// buffer) is work for a processor, and a large height map is read faster on
// two. Fails as one sequential read would: with the error of the earlier part.
void ReadInParallel(InputFile& file, std::int64_t offset, std::uint8_t* destination, std::int64_t count) {
    if (count < kParallelReadBytes || std::thread::hardware_concurrency() < 2) {
        file.ReadAt(offset, destination, count);
        return;
    }
    const std::int64_t half = count / 2;
    std::exception_ptr secondError;
    std::thread second;
    try {
        second = std::thread([&] {
            try {
                file.ReadAt(offset + half, destination + half, count - half);
            } catch (...) {
                secondError = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        file.ReadAt(offset, destination, count);
        return;
    }
    std::exception_ptr firstError;
    try {
        file.ReadAt(offset, destination, half);
    } catch (...) {
        firstError = std::current_exception();
    }
    second.join();
    if (firstError) std::rethrow_exception(firstError);
    if (secondError) std::rethrow_exception(secondError);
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

// Reads the headers of `file` into the outputs: length, file header, info
// header, dimensions, in this order, as every read starts.
template <typename File>
void ReadHeaders(File& file, std::int32_t& ImageWidth, std::int32_t& ImageHeight, BitmapFileHeader& FileHeader,
                 BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    PixelDataSize = file.Length() - kHeadersSize;
    file.ReadAt(0, FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    file.ReadAt(BitmapFileHeader::kSize, InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
    ImageWidth = InfoHeader.biWidth();
    ImageHeight = InfoHeader.biHeight();
}

// Reads the headers and then every byte after them, as stored.
template <typename File>
ByteBuffer ReadStored(File& file, std::int32_t& ImageWidth, std::int32_t& ImageHeight, BitmapFileHeader& FileHeader,
                      BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    ReadHeaders(file, ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize);
    // PixelDataSize comes from the file's length, so this never asks for
    // more memory than the file has bytes, whatever the header claims.
    ByteBuffer pixels = ByteBuffer::Allocate(PixelDataSize);
    ReadPixelData(file, pixels.data(), static_cast<std::int64_t>(pixels.size()));
    file.Close();
    return pixels;
}

ByteBuffer ReadStored(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                      BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    InputFile file(name);
    return ReadStored(file, ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize);
}

// Rounds a row of `bits` × `width` bits up to whole 4-byte words.
std::int64_t PaddedRowBytes(std::int64_t width, int bits) { return (width * bits + 31) / 32 * 4; }

}  // namespace

bool HoldsSamples(const SampleGeometry& g, std::int64_t PixelDataSize) {
    if (g.Samples() <= 0) return true;
    // Without forming Rows × RowStride, which can pass 2^63 for a header
    // that claims two huge dimensions.
    const std::int64_t available = PixelDataSize + kHeadersSize - g.Offset;
    const std::int64_t lastRow = std::int64_t{g.Width} * g.PixelStride;
    if (available < lastRow) return false;
    return std::int64_t{g.Rows} - 1 <= (available - lastRow) / g.RowStride;
}

SampleGeometry LocateSamples(const BitmapFileHeader& FileHeader, const BitmapInfoHeader& InfoHeader,
                             std::int64_t PixelDataSize, SampleLayout layout) {
    const std::int32_t width = InfoHeader.biWidth();
    const std::int32_t height = InfoHeader.biHeight();
    const std::uint32_t infoSize = InfoHeader.biSize();
    const std::uint32_t compression = InfoHeader.biCompression();
    const int bits = InfoHeader.biBitCount();

    int pixelStride = 0;
    if (layout == SampleLayout::RGB) {
        if (bits == 24 && compression == BitmapInfoHeader::kRgb) pixelStride = 3;
        if (bits == 32 && (compression == BitmapInfoHeader::kRgb || compression == BitmapInfoHeader::kBitFields))
            pixelStride = 4;
    } else if (bits == 8 && compression == BitmapInfoHeader::kRgb) {
        pixelStride = 1;
    }
    // The masks of a BI_BITFIELDS bitmap with a 40-byte info header come
    // between the headers and the pixels.
    const std::int64_t headersEnd = BitmapFileHeader::kSize + std::int64_t{infoSize} +
                                    (compression == BitmapInfoHeader::kBitFields && infoSize == 40 ? 12 : 0);
    if (FileHeader.bfType() == BitmapFileHeader::kBitmapSignature &&
        (infoSize == 40 || infoSize == 108 || infoSize == 124) && pixelStride != 0 && width > 0 && height != 0 &&
        height != std::numeric_limits<std::int32_t>::min() && FileHeader.bfOffBits() >= headersEnd) {
        SampleGeometry bitmap;
        bitmap.Bitmap = true;
        bitmap.Offset = FileHeader.bfOffBits();
        bitmap.PixelStride = pixelStride;
        bitmap.RowStride = PaddedRowBytes(width, bits);
        bitmap.Width = width;
        // A negative height marks rows stored top down. The stored order is
        // kept, so the row neighbour is still the next stored row and the
        // output, stored in the same order with the same sign, shows the same.
        bitmap.Rows = height < 0 ? -height : height;
        // Every row is stored whole, padding included, by whoever writes a
        // bitmap. A file cut short anywhere is no bitmap of these dimensions:
        // it is read like any other file (and may still hold its samples
        // packed, as files made for the packed model do).
        const std::int64_t available = PixelDataSize + kHeadersSize - bitmap.Offset;
        if (available >= 0 && bitmap.Rows <= available / bitmap.RowStride) return bitmap;
    }

    // Packed samples from offset 54 on, one row after the other.
    SampleGeometry g;
    g.PixelStride = layout == SampleLayout::RGB ? 3 : 1;
    if (width <= 0 || height <= 0) return g;
    g.Width = width;
    g.Rows = height;
    g.RowStride = std::int64_t{g.Width} * g.PixelStride;
    return g;
}

ByteBuffer ReadImageRGB(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                        BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    ByteBuffer pixels = ReadStored(name, ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize);
    std::uint8_t* p = pixels.data();
    const SampleGeometry g = LocateSamples(FileHeader, InfoHeader, PixelDataSize, SampleLayout::RGB);
    // Stored blue–green–red becomes red–green–blue.
    if (g.Bitmap) {
        for (std::int64_t y = 0; y < g.Rows; ++y) {
            std::uint8_t* row = p + (g.Offset - kHeadersSize) + y * g.RowStride;
            for (std::int64_t x = 0; x < g.Width; ++x) std::swap(row[x * g.PixelStride], row[x * g.PixelStride + 2]);
        }
        return pixels;
    }
    // Packed samples: only those that lie in the buffer are touched, whatever
    // the header claims.
    const std::int64_t claimed = std::int64_t{ImageWidth} * ImageHeight;
    const std::int64_t samples =
        std::min<std::int64_t>(std::max<std::int64_t>(claimed, 0), static_cast<std::int64_t>(pixels.size() / 3));
    for (std::int64_t i = 0; i < samples; ++i) std::swap(p[3 * i], p[3 * i + 2]);
    return pixels;
}

ByteBuffer ReadImageB(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                      BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    return ReadStored(name, ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize);
}

InputFile OpenHeightMap(ReadImageState& state) {
    InputFile file(state.HeightMapFileName);
    ReadHeaders(file, state.ImageWidth, state.ImageHeight, state.FileHeader, state.InfoHeader, state.PixelDataSize);
    return file;
}

SampleGeometry SampleGeometryOf(const ReadImageState& state, SampleLayout layout) {
    return LocateSamples(state.FileHeader, state.InfoHeader, state.PixelDataSize, layout);
}

ByteBuffer ReadHeightMapAsStored(ReadImageState& state) {
    InputFile file(state.HeightMapFileName);
    return ReadStored(file, state.ImageWidth, state.ImageHeight, state.FileHeader, state.InfoHeader,
                      state.PixelDataSize);
}

ByteBuffer ReadHeightMapFromMemory(ReadImageState& state, const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    return ReadStored(file, state.ImageWidth, state.ImageHeight, state.FileHeader, state.InfoHeader,
                      state.PixelDataSize);
}

}  // namespace quilvane
