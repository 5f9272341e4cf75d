#include "ReadImage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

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
    state.PixelDataSize = file.Length() - kHeadersSize;
    file.ReadAt(0, state.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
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

// The by-reference outputs of ReadImageRGB and ReadImageB, read into a
// state record and handed over however the read ends: after a failure each
// keeps what was read before it.
class ReaderOutputs {
public:
    ReaderOutputs(std::int32_t& ImageWidth, std::int32_t& ImageHeight, BitmapFileHeader& FileHeader,
                  BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize)
        : width_(ImageWidth), height_(ImageHeight), file_(FileHeader), info_(InfoHeader), size_(PixelDataSize) {
        State = {{}, ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize};
    }
    ~ReaderOutputs() {
        width_ = State.ImageWidth;
        height_ = State.ImageHeight;
        file_ = State.FileHeader;
        info_ = State.InfoHeader;
        size_ = State.PixelDataSize;
    }
    ReaderOutputs(const ReaderOutputs&) = delete;
    ReaderOutputs& operator=(const ReaderOutputs&) = delete;

    ReadImageState State;

private:
    std::int32_t& width_;
    std::int32_t& height_;
    BitmapFileHeader& file_;
    BitmapInfoHeader& info_;
    std::int64_t& size_;
};

ByteBuffer ReadStored(const std::string& name, ReaderOutputs& outputs) {
    InputFile file(name);
    return ReadStored(file, outputs.State);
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
        bitmap.TopDown = height < 0;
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
    ByteBuffer pixels;
    {
        ReaderOutputs outputs(ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize);
        pixels = ReadStored(name, outputs);
    }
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
    ReaderOutputs outputs(ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize);
    return ReadStored(name, outputs);
}

InputFile OpenHeightMap(ReadImageState& state) {
    InputFile file(state.HeightMapFileName);
    ReadHeaders(file, state);
    return file;
}

SampleGeometry SampleGeometryOf(const ReadImageState& state, SampleLayout layout) {
    return LocateSamples(state.FileHeader, state.InfoHeader, state.PixelDataSize, layout);
}

ByteBuffer ReadHeightMapFromMemory(ReadImageState& state, const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    return ReadStored(file, state);
}

}  // namespace quilvane
