#include "ReadImage.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "ImageFile.h"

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

// Opens the file and reads the headers into the outputs.
InputFile OpenAndReadHeaders(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                             BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    InputFile file(name);
    PixelDataSize = file.Length() - kHeadersSize;
    file.Read(FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    file.Read(InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
    ImageWidth = InfoHeader.biWidth();
    ImageHeight = InfoHeader.biHeight();
    return file;
}

ByteBuffer ReadStored(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                      BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    InputFile file = OpenAndReadHeaders(name, ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize);
    ByteBuffer pixels = ByteBuffer::Allocate(PixelDataSize);
    ReadInParallel(file, kHeadersSize, pixels.data(), static_cast<std::int64_t>(pixels.size()));
    file.Close();
    return pixels;
}

}  // namespace

ByteBuffer ReadImageRGB(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                        BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    ByteBuffer pixels = ReadStored(name, ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize);
    // Stored blue–green–red becomes red–green–blue. Only samples that lie in
    // the buffer are touched, whatever the header claims.
    const std::int64_t claimed = std::int64_t{ImageWidth} * ImageHeight;
    const std::int64_t samples = std::min<std::int64_t>(std::max<std::int64_t>(claimed, 0),
                                                        static_cast<std::int64_t>(pixels.size() / 3));
    std::uint8_t* p = pixels.data();
    for (std::int64_t i = 0; i < samples; ++i) std::swap(p[3 * i], p[3 * i + 2]);
    return pixels;
}

ByteBuffer ReadImageB(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                      BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    return ReadStored(name, ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize);
}

InputFile OpenHeightMap(ReadImageState& state) {
    return OpenAndReadHeaders(state.HeightMapFileName, state.ImageWidth, state.ImageHeight, state.FileHeader,
                              state.InfoHeader, state.PixelDataSize);
}

SampleGeometry SampleGeometryOf(const ReadImageState& state, SampleLayout layout) {
    // Packed samples from offset 54 on, one row after the other.
    SampleGeometry g;
    g.PixelStride = layout == SampleLayout::RGB ? 3 : 1;
    if (state.ImageWidth <= 0 || state.ImageHeight <= 0) return g;
    g.Width = state.ImageWidth;
    g.Rows = state.ImageHeight;
    g.RowStride = std::int64_t{g.Width} * g.PixelStride;
    return g;
}

ByteBuffer ReadHeightMapAsStored(ReadImageState& state) {
    return ReadStored(state.HeightMapFileName, state.ImageWidth, state.ImageHeight, state.FileHeader,
                      state.InfoHeader, state.PixelDataSize);
}

}  // namespace quilvane
