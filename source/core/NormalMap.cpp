#include "NormalMap.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ImageFile.h"
#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

// Sets the output's headers in `image` for the samples of `g` in `format`
// and returns the bytes per output row. Packed samples keep the input's
// headers with the bit count and the size fields of the output, and rows
// without padding. A recognised bitmap becomes a plain one that common
// readers open: 40-byte info header, pixels at 54, no palette, rows padded
// to 4 bytes, the sign of the height kept. `g` must have passed
// CheckPixelData, which bounds the sizes below by the file's length.
std::ptrdiff_t PrepareOutputHeader(ReadImageState& image, const SampleGeometry& g, OutputFormat format) {
    const int entry = BytesPerEntry(format);
    std::int64_t rowBytes = std::int64_t{g.Width} * entry;
    if (g.Bitmap) {
        rowBytes = (rowBytes + 3) / 4 * 4;
        image.InfoHeader.SetBiSize(BitmapInfoHeader::kSize);
        image.InfoHeader.SetBiCompression(BitmapInfoHeader::kRgb);
        image.InfoHeader.SetBiClrUsed(0);
        image.InfoHeader.SetBiClrImportant(0);
        image.FileHeader.SetBfOffBits(static_cast<std::uint32_t>(kHeadersSize));
    }
    const std::int64_t outBytes = rowBytes * g.Rows;
    constexpr std::int64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    image.InfoHeader.SetBiBitCount(static_cast<std::uint16_t>(entry * 8));
    // Sizes that describe the file written; 0 where they would not fit 32 bits.
    image.InfoHeader.SetBiSizeImage(outBytes <= kMax32 ? static_cast<std::uint32_t>(outBytes) : 0);
    image.FileHeader.SetBfSize(kHeadersSize + outBytes <= kMax32 ? static_cast<std::uint32_t>(kHeadersSize + outBytes)
                                                                 : 0);
    return static_cast<std::ptrdiff_t>(rowBytes);
}

// Refuses pixel data that cannot hold every sample the headers describe,
// before anything is written: nothing is ever read past the data.
void CheckPixelData(const SampleGeometry& g, std::int64_t PixelDataSize) {
    if (!HoldsSamples(g, PixelDataSize)) RaiseError(kTooLittlePixelData);
}

// The height map of a buffer that holds the file from offset 54 on.
SampleGeometry GeometryOfBuffer(const ReadImageState& image, const ByteBuffer& HeightData, SampleLayout layout) {
    const auto size = static_cast<std::int64_t>(HeightData.size());
    const SampleGeometry g = LocateSamples(image.FileHeader, image.InfoHeader, size, layout);
    CheckPixelData(g, size);
    return g;
}

// Computes the entries of `g` from `HeightData` into a new buffer of
// `outRowStride` bytes per row, padding bytes zero.
ByteBuffer ComputeEntries(const SampleGeometry& g, float Scale, const ByteBuffer& HeightData, SampleLayout layout,
                          OutputFormat format, int rgbHeightOffset, std::ptrdiff_t outRowStride) {
    ByteBuffer normals = ByteBuffer::Allocate(outRowStride * g.Rows);
    if (g.Samples() <= 0) return normals;
    HeightPlane plane;
    plane.Base = HeightData.data() + (g.Offset - kHeadersSize) + (layout == SampleLayout::RGB ? rgbHeightOffset : 0);
    plane.PixelStride = g.PixelStride;
    plane.RowStride = static_cast<std::ptrdiff_t>(g.RowStride);
    plane.Width = g.Width;
    plane.Height = g.Rows;
    const std::ptrdiff_t used = static_cast<std::ptrdiff_t>(g.Width) * BytesPerEntry(format);
    if (used < outRowStride) {
        for (std::int64_t y = 0; y < g.Rows; ++y)
            std::memset(normals.data() + y * outRowStride + used, 0, static_cast<std::size_t>(outRowStride - used));
    }
    ComputeNormalMap(plane, Scale, format, normals.data(), outRowStride);
    return normals;
}

void WriteHeaders(OutputFile& file, const ReadImageState& image) {
    file.Write(image.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    file.Write(image.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
}

// Computes the whole normal map of `HeightData` (samples at `g`) and writes
// it to `file` in one pass: headers, then every entry.
ByteBuffer WriteWhole(OutputFile& file, ReadImageState& image, const SampleGeometry& g, float Scale,
                      const ByteBuffer& HeightData, SampleLayout layout, OutputFormat format, int rgbHeightOffset) {
    const std::ptrdiff_t outRowStride = PrepareOutputHeader(image, g, format);
    ByteBuffer normals = ComputeEntries(g, Scale, HeightData, layout, format, rgbHeightOffset, outRowStride);
    WriteHeaders(file, image);
    file.Write(normals.data(), static_cast<std::int64_t>(normals.size()));
    file.Commit();
    return normals;
}

}  // namespace

ByteBuffer WriteNormalMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                          const ByteBuffer& HeightData, SampleLayout layout, OutputFormat format, int rgbHeightOffset) {
    const SampleGeometry g = GeometryOfBuffer(image, HeightData, layout);
    OutputFile file(NormalMapFileName);
    return WriteWhole(file, image, g, Scale, HeightData, layout, format, rgbHeightOffset);
}

ByteBuffer NormalMapFileInMemory(ReadImageState& image, float Scale, const ByteBuffer& HeightData, SampleLayout layout,
                                 OutputFormat format, int rgbHeightOffset) {
    const SampleGeometry g = GeometryOfBuffer(image, HeightData, layout);
    const std::ptrdiff_t outRowStride = PrepareOutputHeader(image, g, format);
    const ByteBuffer normals = ComputeEntries(g, Scale, HeightData, layout, format, rgbHeightOffset, outRowStride);
    ByteBuffer file = ByteBuffer::Allocate(kHeadersSize + static_cast<std::int64_t>(normals.size()));
    std::memcpy(file.data(), image.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    std::memcpy(file.data() + BitmapFileHeader::kSize, image.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
    if (!normals.empty()) std::memcpy(file.data() + kHeadersSize, normals.data(), normals.size());
    return file;
}

void ConvertHeightMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale, SampleLayout layout,
                      OutputFormat format, int threads) {
    InputFile input = OpenHeightMap(image);
    const SampleGeometry g = SampleGeometryOf(image, layout);
    CheckPixelData(g, image.PixelDataSize);

    OutputFile file(NormalMapFileName);
    if (!file.Seekable()) {
        // A device or a pipe takes its bytes in order: whole buffers, as
        // the routines above do, through the files already open.
        ByteBuffer HeightData = ByteBuffer::Allocate(image.PixelDataSize);
        input.ReadAt(kHeadersSize, HeightData.data(), static_cast<std::int64_t>(HeightData.size()));
        input.Close();
        WriteWhole(file, image, g, Scale, HeightData, layout, format, /*rgbHeightOffset=*/0);
        return;
    }
    const std::ptrdiff_t outRowStride = PrepareOutputHeader(image, g, format);
    WriteHeaders(file, image);
    if (g.Samples() > 0) {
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
        ComputeNormalMapInBands(plane, Scale, format, outRowStride, sink, source, threads);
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
