/*
 * Reads a height map's pixel bytes into one buffer and turns such a buffer into normal-map
 * entries, either in a file or in memory. Both generators take the same path: the geometry is
 * found and the buffer decoded, the output header is prepared, and ComputeIntoMemory runs the band
 * loop over the whole picture. The caller's ReadImageState is changed on the way, as its headers
 * become those of the output, so the input's geometry has to be taken from it first.
 */
#include "WholeBuffers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "NormalKernel.h"
#include "NormalMap.h"
#include "Recipe.h"

namespace quilvane {
namespace {

// The by-reference outputs of ReadImageRGB and ReadImageB, read into a
// state record and handed over however the read ends: after a failure each
// keeps what was read before it.
class ReaderOutputs {
public:
    ReaderOutputs(std::int32_t& ImageWidth, std::int32_t& ImageHeight, BitmapFileHeader& FileHeader,
                  BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize)
        : width_(ImageWidth), height_(ImageHeight), file_(FileHeader), info_(InfoHeader), size_(PixelDataSize) {
        // Starts the record from the caller's values, so that a field the read never reaches is
        // handed back unchanged.
        State = {{}, ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize};
    }
    // Runs on a normal return and while an exception unwinds alike, which is why the readers need
    // no catch block.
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

ByteBuffer ReadStored(const std::string& name, ReaderOutputs& outputs) { return ReadHeightMapFile(name, outputs.State); }

// Computes the entries of the heights in `HeightData` (samples at `g`), or
// for a decoded bitmap in `decoded`, into
// `rows`, `outRowStride` bytes per row, with the padding after each row zero.
void ComputeIntoMemory(const SampleGeometry& g, float Scale, const ByteBuffer& HeightData, const ByteBuffer& decoded,
                       SampleLayout layout, RgbOrder order, OutputFormat format, std::uint8_t* rows,
                       std::ptrdiff_t outRowStride, int threads) {
    // If the entries fill 15 bytes of a 16-byte row, byte 15 is cleared here, so the padding does
    // not depend on what the buffer held before.
    const std::ptrdiff_t used = static_cast<std::ptrdiff_t>(g.Width) * BytesPerEntry(format);
    if (used < outRowStride)
        for (std::int64_t y = 0; y < g.Rows; ++y)
            std::memset(rows + y * outRowStride + used, 0, static_cast<std::size_t>(outRowStride - used));
    const HeightPlane plane = PlaneInBuffer(g, HeightData, decoded, layout, order);
    PlaneSource source(plane);
    BufferSink sink(rows, outRowStride, BytesPerEntry(format));
    // Rows in picture order: a top-down bitmap gives the normal map of the
    // same picture stored bottom-up.
    RecipeParts recipe;
    recipe.TopDown = g.TopDown;
    ComputeNormalBands(plane, Scale, format, outRowStride, source, sink, threads, RecipeOf(recipe));
}

}  // namespace

ByteBuffer ReadImageRGB(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                        BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize) {
    ByteBuffer pixels;
    {
        // The inner scope ends the life of `outputs` before the code below reads ImageWidth,
        // FileHeader and the others; without it they would still hold the values from before the
        // read.
        ReaderOutputs outputs(ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize);
        pixels = ReadStored(name, outputs);
    }
    std::uint8_t* p = pixels.data();
    ReadImageState read{{}, ImageWidth, ImageHeight, FileHeader, InfoHeader, PixelDataSize};
    const SampleGeometry g = LocateSamples(FileHeader, InfoHeader, PixelDataSize, SampleLayout::RGB, ReaderOf(read, pixels));
    // A decoded bitmap is decoded from its bytes as stored.
    if (g.Decoded()) return pixels;
    // Stored blue–green–red becomes red–green–blue.
    if (g.Bitmap) {
        for (std::int64_t y = 0; y < g.Rows; ++y) {
            // Offset counts from the start of the file but the buffer starts after the headers, so
            // rows at Offset kHeadersSize + 10 begin at byte 10. Only bytes 0 and 2 of each sample
            // change places; with a PixelStride of 4 the fourth byte stays as it is.
            std::uint8_t* row = p + (g.Offset - kHeadersSize) + y * g.RowStride;
            for (std::int64_t x = 0; x < g.Width; ++x) std::swap(row[x * g.PixelStride], row[x * g.PixelStride + 2]);
        }
        return pixels;
    }
    // Packed samples: only those that lie in the buffer are touched, whatever
    // the header claims.
    const std::int64_t claimed = std::int64_t{ImageWidth} * ImageHeight;
    // A negative product counts as no samples, and a trailing part of a sample is dropped: with 10
    // by 10 samples claimed and 250 bytes held, 83 are exchanged and byte 249 stays. The product
    // is formed in 64 bits, so it cannot overflow.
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

ByteBuffer WriteNormalMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                          const ByteBuffer& HeightData, SampleLayout layout, OutputFormat format, RgbOrder order,
                          int threads) {
    // The geometry and the decoded samples come from the input's headers, so both are taken before
    // PrepareOutputHeader alters `image`.
    const SampleGeometry g = GeometryOfBuffer(image, HeightData, layout);
    const ByteBuffer decoded = DecodeBuffer(image, g, HeightData);
    OutputFile file(NormalMapFileName, FileRules{});
    const std::ptrdiff_t outRowStride = PrepareOutputHeader(image, g, format);
    ByteBuffer normals = ByteBuffer::Allocate(outRowStride * g.Rows);
    // The entries are all computed before the first byte is written, and Commit comes last: an
    // exception in between destroys `file` uncommitted.
    ComputeIntoMemory(g, Scale, HeightData, decoded, layout, order, format, normals.data(), outRowStride, threads);
    WriteHeaders(file, image);
    file.Write(normals.data(), static_cast<std::int64_t>(normals.size()));
    file.Commit();
    return normals;
}

ByteBuffer NormalMapFileInMemory(ReadImageState& image, float Scale, const ByteBuffer& HeightData, SampleLayout layout,
                                 OutputFormat format, RgbOrder order, int threads) {
    const SampleGeometry g = GeometryOfBuffer(image, HeightData, layout);
    const ByteBuffer decoded = DecodeBuffer(image, g, HeightData);
    const std::ptrdiff_t outRowStride = PrepareOutputHeader(image, g, format);
    // One allocation holds the finished file: the entries go straight to their place behind the
    // headers, and the two header blocks are copied in front once PrepareOutputHeader has set
    // them.
    ByteBuffer file = ByteBuffer::Allocate(kHeadersSize + outRowStride * g.Rows);
    ComputeIntoMemory(g, Scale, HeightData, decoded, layout, order, format, file.data() + kHeadersSize, outRowStride, threads);
    std::memcpy(file.data(), image.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    std::memcpy(file.data() + BitmapFileHeader::kSize, image.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
    return file;
}

// The four wrappers leave `order` at its default, Exchanged, which fits the swapped samples of
// ReadImageRGB, and `threads` at 0. They differ only in the layout read and the format written.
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
