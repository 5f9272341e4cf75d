#include "NormalMap.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "ImageFile.h"
#include "QuilvaneError.h"

namespace quilvane {
namespace {

// Sets the bit count and the size fields of the output's headers in `image`
// for `samples` entries of `format`; returns the bytes per output row.
std::ptrdiff_t PrepareOutputHeader(ReadImageState& image, std::int32_t width, std::int64_t samples,
                                   OutputFormat format) {
    const int entry = BytesPerEntry(format);
    const std::int64_t outBytes = samples * entry;
    constexpr std::int64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    image.InfoHeader.SetBiBitCount(static_cast<std::uint16_t>(entry * 8));
    // Sizes that describe the file written; 0 where they would not fit 32 bits.
    image.InfoHeader.SetBiSizeImage(outBytes <= kMax32 ? static_cast<std::uint32_t>(outBytes) : 0);
    image.FileHeader.SetBfSize(
        kHeadersSize + outBytes <= kMax32 ? static_cast<std::uint32_t>(kHeadersSize + outBytes) : 0);
    return static_cast<std::ptrdiff_t>(width) * entry;
}

std::int64_t SampleCount(const SampleGeometry& g) { return std::int64_t{g.Width} * g.Rows; }

// Refuses pixel data that cannot hold every sample the headers describe,
// before anything is written: nothing is ever read past the data.
void CheckPixelData(const SampleGeometry& g, std::int64_t PixelDataSize) {
    if (SampleCount(g) == 0) return;
    const std::int64_t end = g.Offset + (std::int64_t{g.Rows} - 1) * g.RowStride + std::int64_t{g.Width} * g.PixelStride;
    if (end - kHeadersSize > PixelDataSize) RaiseError(kTooLittlePixelData);
}

void WriteHeaders(OutputFile& file, const ReadImageState& image) {
    file.Write(image.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    file.Write(image.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
}

}  // namespace

ByteBuffer WriteNormalMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                          const ByteBuffer& HeightData, SampleLayout layout, OutputFormat format,
                          int rgbHeightOffset) {
    // The buffer holds the file from offset 54 on.
    const SampleGeometry g = SampleGeometryOf(image, layout);
    CheckPixelData(g, static_cast<std::int64_t>(HeightData.size()));

    OutputFile file(NormalMapFileName);
    const std::ptrdiff_t outRowStride = PrepareOutputHeader(image, g.Width, SampleCount(g), format);
    ByteBuffer normals = ByteBuffer::Allocate(outRowStride * g.Rows);
    if (SampleCount(g) > 0) {
        HeightPlane plane;
        plane.Base = HeightData.data() + (g.Offset - kHeadersSize) + (layout == SampleLayout::RGB ? rgbHeightOffset : 0);
        plane.PixelStride = g.PixelStride;
        plane.RowStride = g.RowStride;
        plane.Width = g.Width;
        plane.Height = g.Rows;
        ComputeNormalMap(plane, Scale, format, normals.data(), outRowStride);
    }
    WriteHeaders(file, image);
    file.Write(normals.data(), static_cast<std::int64_t>(normals.size()));
    file.Commit();
    return normals;
}

void ConvertHeightMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale, SampleLayout layout,
                      OutputFormat format) {
    InputFile input = OpenHeightMap(image);
    const SampleGeometry g = SampleGeometryOf(image, layout);
    CheckPixelData(g, image.PixelDataSize);

    OutputFile file(NormalMapFileName);
    if (!file.Seekable()) {
        // A device or a pipe takes its bytes in order: whole buffers, as
        // the routines above do.
        input.Close();
        const ByteBuffer HeightData = ReadHeightMapAsStored(image);
        WriteNormalMap(image, NormalMapFileName, Scale, HeightData, layout, format, /*rgbHeightOffset=*/0);
        return;
    }
    const std::ptrdiff_t outRowStride = PrepareOutputHeader(image, g.Width, SampleCount(g), format);
    WriteHeaders(file, image);
    if (SampleCount(g) > 0) {
        HeightPlane plane;
        plane.PixelStride = g.PixelStride;
        plane.RowStride = static_cast<std::ptrdiff_t>(g.RowStride);
        plane.Width = g.Width;
        plane.Height = g.Rows;
        // Each thread reads the rows of its band (and the row below it) into
        // a buffer of its own, computes them and writes them to their place
        // in the file: reading, computing and writing overlap on all cores,
        // and neither image is ever held whole.
        const std::int64_t rowBytes = (std::int64_t{g.Width} - 1) * g.PixelStride + 1;
        auto source = [&](std::int32_t first, std::int32_t last) {
            thread_local std::vector<std::uint8_t> rows;
            const std::int64_t bandBytes = (std::int64_t{last} - first - 1) * g.RowStride + rowBytes;
            rows.resize(static_cast<std::size_t>(bandBytes + g.RowStride + rowBytes));
            input.ReadAt(g.Offset + first * g.RowStride, rows.data(), bandBytes);
            // The row below the band: row `last`, or row 0 below the last row.
            std::uint8_t* after = rows.data() + bandBytes + g.RowStride;
            input.ReadAt(g.Offset + (last < g.Rows ? last : 0) * g.RowStride, after, rowBytes);
            return BandRows{rows.data(), after};
        };
        auto sink = [&](std::int32_t first, std::int32_t count, const std::uint8_t* rows) {
            file.WriteAt(kHeadersSize + first * outRowStride, rows, count * outRowStride);
        };
        ComputeNormalMapInBands(plane, Scale, format, outRowStride, sink, source);
    }
    input.Close();
    file.Commit();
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
