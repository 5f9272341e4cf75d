#include "ReadImage.h"

#include <algorithm>
#include <utility>

#include "ImageFile.h"

namespace quilvane {
namespace {

ByteBuffer ReadStored(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                      BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    InputFile file(name);
    PixelDataSize = file.Length() - kHeadersSize;
    file.Read(FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    file.Read(InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
    ImageWidth = InfoHeader.biWidth();
    ImageHeight = InfoHeader.biHeight();
    ByteBuffer pixels = ByteBuffer::Allocate(PixelDataSize);
    file.Read(pixels.data(), static_cast<std::int64_t>(pixels.size()));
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

ByteBuffer ReadHeightMapAsStored(ReadImageState& state) {
    return ReadStored(state.HeightMapFileName, state.ImageWidth, state.ImageHeight, state.FileHeader,
                      state.InfoHeader, state.PixelDataSize);
}

}  // namespace quilvane
