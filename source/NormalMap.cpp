#include "NormalMap.h"

#include <cstdint>
#include <limits>

#include "ImageFile.h"
#include "QuilvaneError.h"

namespace quilvane {

ByteBuffer WriteNormalMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                          const ByteBuffer& HeightData, SampleLayout layout, OutputFormat format,
                          int rgbHeightOffset, bool keepNormals) {
    const std::int64_t width = image.ImageWidth;
    const std::int64_t height = image.ImageHeight;
    // No sample when either dimension is 0 or negative: a header-only file.
    const std::int64_t samples = width > 0 && height > 0 ? width * height : 0;
    const int stride = layout == SampleLayout::RGB ? 3 : 1;
    if (samples > static_cast<std::int64_t>(HeightData.size()) / stride) RaiseError(kTooLittlePixelData);

    OutputFile file(NormalMapFileName);

    const int entry = BytesPerEntry(format);
    const std::int64_t outBytes = samples * entry;
    constexpr std::int64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    image.InfoHeader.SetBiBitCount(static_cast<std::uint16_t>(entry * 8));
    // Sizes that describe the file written; 0 where they would not fit 32 bits.
    image.InfoHeader.SetBiSizeImage(outBytes <= kMax32 ? static_cast<std::uint32_t>(outBytes) : 0);
    image.FileHeader.SetBfSize(kHeadersSize + outBytes <= kMax32 ? static_cast<std::uint32_t>(kHeadersSize + outBytes)
                                                                 : 0);

    HeightPlane plane;
    if (samples > 0) {
        plane.Base = HeightData.data() + (layout == SampleLayout::RGB ? rgbHeightOffset : 0);
        plane.PixelStride = stride;
        plane.RowStride = static_cast<std::ptrdiff_t>(width) * stride;
        plane.Width = image.ImageWidth;
        plane.Height = image.ImageHeight;
    }
    const std::ptrdiff_t outRowStride = static_cast<std::ptrdiff_t>(width) * entry;

    if (!keepNormals && file.Seekable()) {
        // Each band of rows goes to its place in the file as soon as it is
        // computed, while other threads compute the next ones: no image-sized
        // output buffer, and writing overlaps computing.
        file.Write(image.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
        file.Write(image.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
        ComputeNormalMapInBands(plane, Scale, format, outRowStride,
                                [&](std::int32_t first, std::int32_t count, const std::uint8_t* rows) {
                                    file.WriteAt(kHeadersSize + first * outRowStride, rows, count * outRowStride);
                                });
        file.Commit();
        return {};
    }

    ByteBuffer normals = ByteBuffer::Allocate(outBytes);
    if (samples > 0) ComputeNormalMap(plane, Scale, format, normals.data(), outRowStride);

    file.Write(image.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    file.Write(image.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
    file.Write(normals.data(), static_cast<std::int64_t>(normals.size()));
    file.Commit();
    return normals;
}

ByteBuffer WriteNormalMapRGBA(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                              const ByteBuffer& HeightData) {
    return WriteNormalMap(image, NormalMapFileName, Scale, HeightData, SampleLayout::RGB, OutputFormat::RGBA);
}
ByteBuffer WriteNormalMapRGB(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                             const ByteBuffer& HeightData) {
    return WriteNormalMap(image, NormalMapFileName, Scale, HeightData, SampleLayout::RGB, OutputFormat::RGB);
}
ByteBuffer WriteNormalMapRGBAFromB(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                                   const ByteBuffer& HeightData) {
    return WriteNormalMap(image, NormalMapFileName, Scale, HeightData, SampleLayout::OneByte, OutputFormat::RGBA);
}
ByteBuffer WriteNormalMapRGBFromB(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                                  const ByteBuffer& HeightData) {
    return WriteNormalMap(image, NormalMapFileName, Scale, HeightData, SampleLayout::OneByte, OutputFormat::RGB);
}

}  // namespace quilvane
