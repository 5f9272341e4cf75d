// The normal-map file of a height map: its headers, and the sources and sinks
// that feed the kernel's band loop from a file or a buffer and take its rows
// to a file or a buffer. Every route through here runs that one loop.
#include "NormalMap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <quilvane/QuilvaneError.h>
#include <quilvane/RasterGrid.h>

#include "BitmapDecoder.h"
#include "BitmapFormat.h"
#include "FormatStreams.h"
#include "ImageFile.h"
#include "NormalKernel.h"
#include "Recipe.h"

namespace quilvane {
namespace {

// kTooLittlePixelData for a file that is not a bitmap and that no format
// claimed: read as packed samples, it is most often a picture whose format
// was not recognised (a TGA read from a pipe has no name to be known by), so
// the message goes on to say which formats are recognised and how.
std::string TooLittlePackedData() {
    // "a, b and c" (or with `last` in place of " and ").
    auto list = [](const std::vector<std::string>& items, const char* last = " and ") {
        std::string text;
        for (std::size_t i = 0; i < items.size(); ++i)
            text += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
        return text;
    };
    std::vector<std::string> byContent;
    std::vector<std::string> byName;
    for (const auto& format : RegisteredImageFormats()) {
        if (format == TheBitmapFormat())
            byContent.push_back("bitmaps");
        else if (format->Traits().RecognisedBy == Recognition::ByExtension)
            byName.push_back(format->Name() + " by a name ending in " + list(format->Extensions(), " or "));
        else
            byContent.push_back(format->Name());
    }
    std::string message =
        std::string(kTooLittlePixelData) +
        ". It was read as packed samples, being in none of the formats recognised: " + list(byContent) +
        " by their content";
    if (!byName.empty()) message += ", and " + list(byName);
    return message;
}

// Refuses pixel data that cannot hold every sample the headers describe,
// before anything is written: nothing is ever read past the data.
void CheckPixelData(const ReadImageState& image, const SampleGeometry& g, std::int64_t PixelDataSize) {
    if (HoldsSamples(g, PixelDataSize)) return;
    if (!g.Bitmap && image.FileHeader.bfType() != BitmapFileHeader::kBitmapSignature) RaiseError(TooLittlePackedData());
    RaiseError(kTooLittlePixelData);
}

// The shape of the heights of `g`: where they lie relative to the first
// height byte, and how many.
HeightPlane ShapeOf(const SampleGeometry& g) {
    HeightPlane plane;
    plane.PixelStride = g.PixelStride;
    plane.RowStride = static_cast<std::ptrdiff_t>(g.RowStride);
    plane.Width = g.Width;
    plane.Height = g.Rows;
    return plane;
}

// The shape of the plane DecodeHeights gives for `g`: a byte per pixel.
HeightPlane ShapeOfDecoded(const SampleGeometry& g, const ByteBuffer& heights) {
    HeightPlane plane;
    plane.Base = heights.data();
    plane.PixelStride = 1;
    plane.RowStride = g.Width;
    plane.Width = g.Width;
    plane.Height = g.Rows;
    return plane;
}

// Heights read from the height-map file as the bands need them: each thread
// reads the rows of its band, and the neighbour row outside it, into a
// buffer of its own, so that neither image is ever held whole.
class FileSource : public HeightSource {
public:
    FileSource(InputFile& file, const SampleGeometry& g) : file_(file), g_(g) {}

    BandRows Rows(const Band& band, std::int32_t outside) override {
        thread_local std::vector<std::uint8_t> buffer;
        // A row's bytes from the band's first height byte to its last (and
        // the next column's, for a row cut in pieces): the bytes between
        // samples are read along, the padding after the row is not.
        const std::int32_t columns = std::min(band.X1 + 1, g_.Width) - band.X0;
        const std::int64_t rowBytes = (std::int64_t{columns} - 1) * g_.PixelStride + 1;
        const std::int64_t bandBytes = (std::int64_t{band.Last} - band.First - 1) * g_.RowStride + rowBytes;
        buffer.resize(static_cast<std::size_t>(bandBytes + rowBytes));
        const std::int64_t x0 = std::int64_t{band.X0} * g_.PixelStride + g_.ByteInSample;
        BandRows rows;
        file_.ReadAt(g_.Offset + band.First * g_.RowStride + x0, buffer.data(), bandBytes);
        rows.Rows = buffer.data();
        rows.RowStride = static_cast<std::ptrdiff_t>(g_.RowStride);
        if (outside >= 0) {
            file_.ReadAt(g_.Offset + outside * g_.RowStride + x0, buffer.data() + bandBytes, rowBytes);
            rows.Outside = buffer.data() + bandBytes;
        }
        // The wrap-around neighbour of a row cut in pieces.
        if (band.X0 > 0 && band.X1 == g_.Width) {
            std::uint8_t zero = 0;
            file_.ReadAt(g_.Offset + band.First * g_.RowStride + g_.ByteInSample, &zero, 1);
            rows.ColumnZero = zero;
        }
        return rows;
    }

    BandRows KernelRows(const Band& band, const std::int32_t* outside, int count) override {
        thread_local std::vector<std::uint8_t> buffer;
        // Whole rows: the kernels read round the row.
        const std::int64_t rowBytes = (std::int64_t{g_.Width} - 1) * g_.PixelStride + 1;
        const std::int64_t bandBytes = (std::int64_t{band.Last} - band.First - 1) * g_.RowStride + rowBytes;
        buffer.resize(static_cast<std::size_t>(bandBytes + count * rowBytes));
        BandRows rows;
        file_.ReadAt(g_.Offset + band.First * g_.RowStride + g_.ByteInSample, buffer.data(), bandBytes);
        rows.Rows = buffer.data();
        rows.RowStride = static_cast<std::ptrdiff_t>(g_.RowStride);
        for (int i = 0; i < count; ++i) {
            std::uint8_t* at = buffer.data() + bandBytes + i * rowBytes;
            file_.ReadAt(g_.Offset + outside[i] * g_.RowStride + g_.ByteInSample, at, rowBytes);
            rows.Halo[i] = at;
        }
        return rows;
    }

private:
    InputFile& file_;
    SampleGeometry g_;
};

// The normal-map file. A temporary file takes its headers at once and each
// band at its place, from any thread. A device or a pipe takes its bytes in
// order: the headers go with the first band, so a scale that gives no
// normals writes nothing there.
class FileSink : public NormalSink {
public:
    FileSink(OutputFile& file, const ReadImageState& image, const SampleGeometry& g, OutputFormat format,
             std::ptrdiff_t outRowStride, bool flip = false)
        : file_(file), image_(image), width_(g.Width), rows_(g.Rows), entry_(BytesPerEntry(format)),
          stride_(outRowStride), flip_(flip) {
        if (file_.Seekable()) WriteHeaders(file_, image_);
    }

    void Write(const Band& band, const std::uint8_t* rows, std::ptrdiff_t rowStride) override {
        if (!file_.Seekable() && band.First == 0 && band.X0 == 0) WriteHeaders(file_, image_);
        // Whole rows lie in the file as they lie in the buffer: one write.
        if (band.X0 == 0 && band.X1 == width_ && !flip_) {
            Put(band.First, 0, rows, (band.Last - band.First) * stride_);
            return;
        }
        for (std::int32_t y = band.First; y < band.Last; ++y)
            Put(y, band.X0, rows + (y - band.First) * rowStride, rowStride);
    }

    bool InOrder() const override { return !file_.Seekable(); }

private:
    // Writes `count` bytes that belong at column `x` of row `y` (counted
    // from the other end when the rows come flipped).
    void Put(std::int32_t y, std::int32_t x, const std::uint8_t* bytes, std::int64_t count) {
        if (flip_) y = rows_ - 1 - y;
        if (file_.Seekable())
            file_.WriteAt(kHeadersSize + y * stride_ + std::int64_t{x} * entry_, bytes, count);
        else
            file_.Write(bytes, count);
    }

    OutputFile& file_;
    const ReadImageState& image_;
    std::int32_t width_;
    std::int32_t rows_;
    int entry_;
    std::ptrdiff_t stride_;
    bool flip_;  // rows come in the opposite order to the file's (only where it is seekable)
};

}  // namespace

// Sets the output's headers in `image` for the samples of `g` in `format`
// and returns the bytes per output row. The headers describe the file
// written: a 40-byte info header, pixels at 54, no compression, no palette,
// the bit count and sizes of the output. A recognised bitmap becomes a plain
// one that common readers open, rows padded to 4 bytes, the width and the
// sign of the height kept (a 12-byte header's fields moved to their places
// in the 40-byte one). Packed samples keep the other fields of the input's
// headers and rows without padding. `g` must have passed CheckPixelData,
// which bounds the sizes below by the file's length or, for decoded
// bitmaps, by kMaxDecodedPixels.
std::ptrdiff_t PrepareOutputHeader(ReadImageState& image, const SampleGeometry& g, OutputFormat format) {
    const int entry = BytesPerEntry(format);
    std::int64_t rowBytes = std::int64_t{g.Width} * entry;
    if (g.Bitmap) {
        rowBytes = (rowBytes + 3) / 4 * 4;
        if (image.InfoHeader.biSize() == BitmapInfoHeader::kCoreSize) {
            // Its rows are always stored bottom up: a positive height.
            image.ImageWidth = g.Width;
            image.ImageHeight = g.Rows;
            image.InfoHeader = BitmapInfoHeader{};
            image.InfoHeader.SetBiWidth(g.Width);
            image.InfoHeader.SetBiHeight(g.Rows);
            image.InfoHeader.SetBiPlanes(1);
        }
    }
    image.InfoHeader.SetBiSize(BitmapInfoHeader::kSize);
    image.InfoHeader.SetBiCompression(BitmapInfoHeader::kRgb);
    image.InfoHeader.SetBiClrUsed(0);
    image.InfoHeader.SetBiClrImportant(0);
    image.FileHeader.SetBfOffBits(static_cast<std::uint32_t>(kHeadersSize));
    const std::int64_t outBytes = rowBytes * g.Rows;
    constexpr std::int64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    image.InfoHeader.SetBiBitCount(static_cast<std::uint16_t>(entry * 8));
    // Sizes that describe the file written; 0 where they would not fit 32 bits.
    image.InfoHeader.SetBiSizeImage(outBytes <= kMax32 ? static_cast<std::uint32_t>(outBytes) : 0);
    image.FileHeader.SetBfSize(kHeadersSize + outBytes <= kMax32 ? static_cast<std::uint32_t>(kHeadersSize + outBytes)
                                                                 : 0);
    return static_cast<std::ptrdiff_t>(rowBytes);
}

// The height map of a buffer that holds the file from offset 54 on.
SampleGeometry GeometryOfBuffer(const ReadImageState& image, const ByteBuffer& HeightData, SampleLayout layout,
                                HeightChannel channel) {
    // A file shorter than the headers ends before the buffer's first byte.
    const auto size = image.PixelDataSize < 0 ? image.PixelDataSize : static_cast<std::int64_t>(HeightData.size());
    const SampleGeometry g =
        LocateSamples(image.FileHeader, image.InfoHeader, size, layout, ReaderOf(image, HeightData), channel);
    CheckPixelData(image, g, size);
    return g;
}

// The heights of `g` in a buffer that holds the file from offset 54 on, or
// for a decoded bitmap in the plane DecodeHeights gave.
HeightPlane PlaneInBuffer(const SampleGeometry& g, const ByteBuffer& HeightData, const ByteBuffer& decoded,
                          SampleLayout layout, RgbOrder order) {
    if (g.Decoded()) return ShapeOfDecoded(g, decoded);
    HeightPlane plane = ShapeOf(g);
    if (g.Samples() > 0) {
        // The reader's exchange swaps the first and third byte of each sample.
        int heightByte = g.ByteInSample;
        if (layout == SampleLayout::RGB && order == RgbOrder::Exchanged && heightByte % 2 == 0)
            heightByte = 2 - heightByte;
        plane.Base = HeightData.data() + (g.Offset - kHeadersSize) + heightByte;
    }
    return plane;
}

void WriteHeaders(OutputFile& file, const ReadImageState& image) {
    file.Write(image.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
    file.Write(image.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
}

// The heights of a decoded bitmap `g` whose file is the headers of `image`
// and `HeightData`, before the output's headers replace those; nothing for
// the other kinds.
ByteBuffer DecodeBuffer(const ReadImageState& image, const SampleGeometry& g, const ByteBuffer& HeightData) {
    if (!g.Decoded()) return {};
    const auto size = image.PixelDataSize < 0 ? image.PixelDataSize : static_cast<std::int64_t>(HeightData.size());
    return DecodeHeights(g, ReaderOf(image, HeightData), kHeadersSize + size);
}

namespace {

// The normal map's file and its format: a format written in place (the
// bitmap) takes bands of rows where they lie in the file, any other its
// encoder's rows from the top of the picture down. Or a picture in memory,
// which takes its rows the same way, and no file.
struct NormalTarget {
    std::shared_ptr<const ImageFormat> Format;
    NormalConvention Entries;          // the order and width of its components
    NormalPicture* Picture = nullptr;  // in memory instead of a file

    bool InPlace() const { return Format && Format->Traits().Writing == RowWriting::InPlace; }
};

// The file a conversion writes, or none for one into memory.
std::optional<OutputFile> OpenOutput(const NormalTarget& target, const std::string& NormalMapFileName,
                                     const FileRules& rules) {
    if (target.Picture) return std::nullopt;
    return std::optional<OutputFile>(std::in_place, NormalMapFileName, rules);
}

// Completes the file a conversion wrote, if it wrote one.
// A stop asked for up to here still keeps the old normal map: the gate is
// asked once more before the new one takes its place.
void Complete(std::optional<OutputFile>& file, const ConversionChoices& choices) {
    CheckStep(choices.Gate, ProgressStage::Writing, 1, 1);
    if (file) file->Commit();
}

// What the terrain choices and the height map's file settle for a
// conversion: which heights are missing, the ground distance between its
// pixels, the georeferencing its normal map carries, and for a mosaic's
// tile the heights beyond its edges.
struct HeightTerms {
    Nodata Missing;
    PixelSpacing Spacing;
    Georeferencing Geo;
    const MosaicTile* Tile = nullptr;
    bool OwnUnits = false;  // heights in their own units (RecipeParts)
};

// The terms of a conversion of a height map whose header is `info` (null
// for a bitmap or packed samples, which name no nodata and no place).
HeightTerms TermsOf(const ConversionChoices& choices, const HeightImageInfo* info) {
    const TerrainChoices& terrain = choices.Terrain;
    HeightTerms terms;
    terms.Missing = MissingHeights::Of(terrain, info ? info->FileNodata : Nodata{}).Value();
    if (info) terms.Geo = info->Geo;
    terms.Tile = choices.Tile;
    // Heights in their own units are delivered as floats (the samples
    // that are fractions of their range keep their type); a bitmap's are
    // bytes.
    terms.OwnUnits = terrain.Units == HeightUnits::Values ||
                     (terrain.Units == HeightUnits::Auto && info && info->Type == SampleType::Float32);
    if (terrain.PixelSizeAuto) {
        // A tile's latitudes are the mosaic's, so that every tile's rows
        // get the sizes the whole's rows get.
        const RasterGrid grid = choices.Tile ? choices.Tile->Grid : GridOf(terms.Geo);
        if (!grid.Known) RaiseError(grid.Rotated ? kRotatedGrid : kNoGeoreferencing);
        const std::int64_t firstRow = choices.Tile ? choices.Tile->FirstRow : 0;
        if (info) CheckLatitudes(grid, firstRow, info->Height);
        terms.Spacing = SpacingOf(grid, firstRow);
    } else {
        terms.Spacing.X = terrain.PixelX;
        terms.Spacing.Y = terrain.PixelY;
    }
    return terms;
}

// The band loop of every route. A mosaic's tile is given the heights beyond
// its edges (the row laid out as the plane's rows are, the column in stored
// order), which the kernel's GivenEdgesSource hands to the bands.
void RunBands(const HeightPlane& shape, float Scale, OutputFormat format, std::ptrdiff_t outRowStride,
              HeightSource& source, NormalSink& sink, const ConversionChoices& choices,
              const NormalConvention& convention, const HeightTerms& terms) {
    if (!terms.Tile) {
        ComputeNormalBands(shape, Scale, format, outRowStride, source, sink, choices.Threads, convention,
                           choices.Progress);
        return;
    }
    const MosaicTile& edges = *terms.Tile;
    const std::size_t size = static_cast<std::size_t>(shape.SampleBytes);
    if ((!edges.RowAbove.empty() && edges.RowAbove.size() != size * static_cast<std::size_t>(shape.Width)) ||
        (!edges.ColumnRight.empty() && edges.ColumnRight.size() != size * static_cast<std::size_t>(shape.Height)))
        throw std::logic_error("a mosaic tile's neighbours do not fit it");
    std::vector<std::uint8_t> rowAbove, columnRight;
    if (!edges.RowAbove.empty()) {
        rowAbove.resize(static_cast<std::size_t>(shape.Width) * static_cast<std::size_t>(shape.PixelStride));
        for (std::int32_t x = 0; x < shape.Width; ++x)
            std::memcpy(rowAbove.data() + std::ptrdiff_t{x} * shape.PixelStride, edges.RowAbove.data() + x * size, size);
    }
    if (!edges.ColumnRight.empty()) {
        columnRight.resize(edges.ColumnRight.size());
        for (std::int32_t y = 0; y < shape.Height; ++y)
            std::memcpy(columnRight.data() + y * size,
                        edges.ColumnRight.data() + convention.PictureRow(y, shape.Height) * size, size);
    }
    GivenEdgesSource given(source, shape, rowAbove.empty() ? nullptr : rowAbove.data(),
                           columnRight.empty() ? nullptr : columnRight.data());
    ComputeNormalBands(shape, Scale, format, outRowStride, given, sink, choices.Threads, convention, choices.Progress);
}

NormalTarget TargetOf(const std::string& NormalMapFileName, const ConversionChoices& choices) {
    NormalTarget target;
    // A name no format writes gives a bitmap.
    target.Format = FormatOfNormalMap(ExtensionOf(NormalMapFileName));
    if (!target.Format) target.Format = TheBitmapFormat();
    if (choices.Depth == 16 && !target.Format->WritesDepth16()) RaiseError(kDepth16NotWritten);
    target.Entries.RedFirst = !target.InPlace();
    target.Entries.Wide = choices.Depth == 16;
    return target;
}

NormalConvention ConventionOf(const ConversionChoices& choices, const HeightTerms& terms, const NormalConvention& entries,
                              bool topDown) {
    RecipeParts recipe;
    recipe.Axes = choices.Axes;
    recipe.Edges = choices.Edges;
    recipe.Kernel = choices.Kernel;
    recipe.TopDown = topDown;
    recipe.RedFirst = entries.RedFirst;
    recipe.Wide = entries.Wide;
    recipe.Missing = MissingHeights(terms.Missing);
    recipe.Spacing = terms.Spacing;
    recipe.Alpha = choices.Terrain.Alpha;
    recipe.OwnUnits = terms.OwnUnits;
    recipe.Given.RowAbove = terms.Tile && !terms.Tile->RowAbove.empty();
    recipe.Given.ColumnRight = terms.Tile && !terms.Tile->ColumnRight.empty();
    return RecipeOf(recipe);
}

// Runs the band loop from `source` (rows from the top down) into an
// encoder of `target`'s format writing `file`, then completes the file.
void EncodeNormals(const HeightPlane& shape, float Scale, const ConversionChoices& choices, const HeightTerms& terms,
                   const NormalTarget& target, HeightSource& source, OutputFile& file) {
    if (shape.Width <= 0 || shape.Height <= 0) RaiseEncoderError(target.Format->Name(), "the height map has no pixels");
    NormalImageInfo info;
    info.Width = shape.Width;
    info.Height = shape.Height;
    info.Channels = BytesPerEntry(choices.Format);
    info.BitDepth = choices.Depth;
    info.Geo = terms.Geo;
    EncoderSettings settings;
    settings.CompressionLevel = choices.CompressionLevel;
    settings.Memory = choices.Memory;
    settings.Progress = choices.Gate;
    settings.Threads = choices.Threads;
    FileOutput output(file);
    const std::unique_ptr<NormalMapEncoder> encoder = target.Format->CreateNormalMap(output, info, settings);
    const NormalConvention convention = ConventionOf(choices, terms, target.Entries, true);
    const int entry = EntryBytes(choices.Format, convention);
    EncoderSink sink(*encoder, shape.Width, entry);
    RunBands(shape, Scale, choices.Format, std::ptrdiff_t{shape.Width} * entry, source, sink, choices, convention,
             terms);
    // The encoder's own work after the last row (WebP encodes it all now)
    // reports the writing stage; a stop asked for meanwhile ends here.
    CheckStep(choices.Gate, ProgressStage::Writing, 0, 1);
    encoder->Finish();
    CheckStep(choices.Gate, ProgressStage::Writing, 1, 1);
}

// Runs the band loop from `source` (rows from the top down) into the
// picture in memory: red, green, blue and height, 8 bits each.
void ComputeIntoPicture(const HeightPlane& shape, float Scale, const ConversionChoices& choices,
                        const HeightTerms& terms, HeightSource& source, NormalPicture& picture) {
    picture.Width = std::max(shape.Width, 0);
    picture.Height = std::max(shape.Height, 0);
    const std::ptrdiff_t stride = std::ptrdiff_t{picture.Width} * 4;
    picture.Entries.assign(static_cast<std::size_t>(stride * picture.Height), 0);
    NormalConvention entries;
    entries.RedFirst = true;
    BufferSink sink(picture.Entries.data(), stride, 4);
    RunBands(shape, Scale, OutputFormat::RGBA, stride, source, sink, choices, ConventionOf(choices, terms, entries, true),
             terms);
}

// Runs the band loop from `source` (rows in the order `topDown` says) into
// the bitmap `file` whose headers `image` holds.
void WriteBitmapNormals(ReadImageState& image, const SampleGeometry& g, const HeightPlane& shape, float Scale,
                        const ConversionChoices& choices, const HeightTerms& terms, const NormalTarget& target,
                        HeightSource& source, OutputFile& file, bool flip = false) {
    const std::ptrdiff_t outRowStride = PrepareOutputHeader(image, g, choices.Format);
    FileSink sink(file, image, g, choices.Format, outRowStride, flip);
    RunBands(shape, Scale, choices.Format, outRowStride, source, sink, choices,
             ConventionOf(choices, terms, target.Entries, g.TopDown != flip), terms);
    if (g.Samples() <= 0 && !file.Seekable()) WriteHeaders(file, image);
}

// Converts the samples of a bitmap (or of a file read as packed samples)
// `g`, delivered by `source`, into `file`.
void ConvertBitmapSamples(ReadImageState& image, const SampleGeometry& g, float Scale, const ConversionChoices& choices,
                          const NormalTarget& target, HeightSource& source, const HeightPlane& shape,
                          std::optional<OutputFile>& output) {
    const HeightTerms terms = TermsOf(choices, nullptr);
    if (target.Picture) {
        if (g.TopDown) {
            ComputeIntoPicture(shape, Scale, choices, terms, source, *target.Picture);
        } else {
            FlippedSource flipped(source, shape.Height);
            ComputeIntoPicture(shape, Scale, choices, terms, flipped, *target.Picture);
        }
        return;
    }
    OutputFile& file = *output;
    if (target.InPlace()) {
        WriteBitmapNormals(image, g, shape, Scale, choices, terms, target, source, file);
        return;
    }
    PrepareOutputHeader(image, g, choices.Format);  // the state's headers describe a bitmap of the output
    // Encoders take the picture from the top down.
    if (g.TopDown) {
        EncodeNormals(shape, Scale, choices, terms, target, source, file);
    } else {
        FlippedSource flipped(source, shape.Height);
        EncodeNormals(shape, Scale, choices, terms, target, flipped, file);
    }
}

// Converts a height map that could only be read once, whole, in `bytes`:
// the same steps as a file's, from memory.
void ConvertFromMemory(ReadImageState& image, const std::vector<std::uint8_t>& bytes,
                       const std::string& NormalMapFileName, float Scale, const ConversionChoices& choices,
                       const NormalTarget& target) {
    const ByteBuffer HeightData = ReadHeightMapFromMemory(image, bytes.data(), bytes.size());
    const SampleGeometry g = GeometryOfBuffer(image, HeightData, choices.Layout, choices.Channel);
    const ByteBuffer decoded = DecodeBuffer(image, g, HeightData);

    std::optional<OutputFile> file = OpenOutput(target, NormalMapFileName, choices.Rules);
    const HeightPlane plane = PlaneInBuffer(g, HeightData, decoded, choices.Layout, RgbOrder::AsStored);
    PlaneSource source(plane);
    ConvertBitmapSamples(image, g, Scale, choices, target, source, plane, file);
    Complete(file, choices);
}

// The bitmap headers of a normal map of a `width` × `height` picture whose
// rows are written from the bottom up (or, with `topDown`, from the top
// down), with the geometry PrepareOutputHeader takes.
SampleGeometry BitmapOfPicture(ReadImageState& image, std::int32_t width, std::int32_t height, bool topDown) {
    image.FileHeader = BitmapFileHeader{};
    image.FileHeader.Bytes[0] = 'B';
    image.FileHeader.Bytes[1] = 'M';
    image.InfoHeader = BitmapInfoHeader{};
    image.InfoHeader.SetBiSize(BitmapInfoHeader::kSize);
    image.InfoHeader.SetBiWidth(width);
    image.InfoHeader.SetBiHeight(topDown ? -height : height);
    image.InfoHeader.SetBiPlanes(1);
    SampleGeometry g;
    g.Bitmap = true;
    g.Width = width;
    g.Rows = height;
    g.TopDown = topDown;
    return g;
}

// What a decoder is asked to deliver under `choices`.
HeightReading ReadingOf(const ConversionChoices& choices) {
    return {choices.Layout, choices.Channel, choices.Terrain.Units, choices.Terrain.Raw, choices.Memory,
            choices.Gate};
}

// The bytes of heights a conversion holds whole rather than decode
// the file twice: FormatLimits' HeldHeightBytes, and no more than a quarter
// of the memory budget.
std::int64_t HeldBytes(const ConversionChoices& choices) {
    std::int64_t held = CurrentFormatLimits().HeldHeightBytes;
    if (choices.Memory.Bytes > 0) held = std::min(held, choices.Memory.Bytes / 4);
    return held;
}

// Refuses, before any row is decoded, a conversion of `info` whose own
// buffers exceed the memory budget: the picture held whole where its rows
// come from the bottom up and go to an encoder or a picture, and the picture
// in memory of a preview. (The decoder has checked its own buffers when it
// was opened; an encoder checks its own when it is.)
void CheckConversionMemory(const HeightImageInfo& info, const NormalTarget& target, const ConversionChoices& choices) {
    const std::int64_t pixels = std::int64_t{info.Width} * info.Height;
    std::int64_t need = 0;
    if (!info.TopDown && !target.InPlace()) need += pixels * SampleSize(info.Type);
    if (target.Picture) need += pixels * 4;
    CheckMemoryNeed(choices.Memory, need, "Height map", "convert");
}

// Runs `run` over the rows of `decoder` from the top of the picture down,
// as an encoder or a picture in memory takes them: `stream` itself where the
// rows come that way, else the picture held whole and seen upside down.
template <typename Run>
void FromTheTop(HeightMapDecoder& decoder, const HeightImageInfo& info, const HeightPlane& shape,
                const HeightTerms& terms, const ConversionChoices& choices, HeightSource& stream, Run&& run) {
    if (info.TopDown) {
        run(stream);
        return;
    }
    const std::vector<std::uint8_t> heights = DecodeWhole(decoder, terms.Missing, choices.Gate);
    HeightPlane plane = shape;
    plane.Base = heights.data();
    PlaneSource whole(plane);
    FlippedSource flipped(whole, plane.Height);
    run(flipped);
}

// Converts a height map in a registered format, read through `input`.
void ConvertDecoded(ReadImageState& image, const ImageFormat& format, RandomAccessInput& input,
                    const std::string& NormalMapFileName, float Scale, const ConversionChoices& choices,
                    const NormalTarget& target) {
    const HeightReading reading = ReadingOf(choices);
    const std::unique_ptr<HeightMapDecoder> decoder = format.OpenHeightMap(input, reading);
    const HeightImageInfo info = decoder->Info();
    image.ImageWidth = info.Width;
    image.ImageHeight = info.Height;
    image.PixelDataSize = input.Length() - kHeadersSize;
    const HeightTerms terms = TermsOf(choices, &info);
    CheckConversionMemory(info, target, choices);

    DecoderSource stream(
        *decoder, [&] { return format.OpenHeightMap(input, reading); }, HeldBytes(choices), terms.Missing,
        choices.Gate);
    const HeightPlane shape = stream.Shape();
    if (target.Picture) {
        FromTheTop(*decoder, info, shape, terms, choices, stream, [&](HeightSource& source) {
            ComputeIntoPicture(shape, Scale, choices, terms, source, *target.Picture);
        });
        return;
    }
    OutputFile file(NormalMapFileName, choices.Rules);
    if (target.InPlace()) {
        // A bitmap is written bottom-up as usual where the file takes rows
        // at any place, else (a pipe) in the order they come.
        const bool flip = info.TopDown && file.Seekable();
        const SampleGeometry g = BitmapOfPicture(image, info.Width, info.Height, info.TopDown && !flip);
        WriteBitmapNormals(image, g, shape, Scale, choices, terms, target, stream, file, flip);
    } else {
        PrepareOutputHeader(image, BitmapOfPicture(image, info.Width, info.Height, false), choices.Format);
        // Rows from the bottom up cannot stream to an encoder, which takes
        // them from the top: such a picture is held whole.
        FromTheTop(*decoder, info, shape, terms, choices, stream, [&](HeightSource& source) {
            EncodeNormals(shape, Scale, choices, terms, target, source, file);
        });
    }
    CheckStep(choices.Gate, ProgressStage::Writing, 1, 1);
    file.Commit();
}

// The format of the height map `fileName` whose first bytes are `head`. A
// RAW shape given (--raw) makes a file that no format knows by its
// signature RAW whatever its name: it was named as such, and read as packed
// samples it would only fail.
std::shared_ptr<const ImageFormat> FormatOf(const std::uint8_t* head, std::size_t headSize,
                                            const std::string& fileName, const ConversionChoices& choices) {
    auto format = FormatOfHeightMap(head, headSize, ExtensionOf(fileName));
    const bool claimedByContent = format && format->Traits().RecognisedBy == Recognition::BySignature;
    if (choices.Terrain.Raw.Width > 0 && !claimedByContent)
        for (const auto& candidate : RegisteredImageFormats())
            if (candidate->Name() == "RAW") return candidate;
    return format;
}

// Converts the height map `image.HeightMapFileName` into `target`, the
// file `NormalMapFileName` or a picture in memory.
void Convert(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
             const ConversionChoices& given, const NormalTarget& target) {
    if (given.Tile && given.Kernel != GradientKernel::Forward) RaiseError(kKernelNotInMosaic);
    // Decoders and encoders report their stages through one gate.
    ProgressGate gate(given.Progress);
    ConversionChoices choices = given;
    choices.Gate = &gate;
    InputFile input(image.HeightMapFileName, choices.Rules);
    // A pipe (`producer | quilvane /dev/stdin ...`) cannot be read at the
    // offsets a bitmap's bands or a decoder ask for: it is read in one pass,
    // whole.
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<RandomAccessInput> reader;
    const bool seekable = input.Seekable();
    if (seekable) {
        reader = std::make_unique<FileInput>(input);
    } else {
        bytes = ReadToEnd(input, choices.Memory);
        input.Close();
        reader = std::make_unique<BytesInput>(bytes);
    }

    std::uint8_t head[kSignatureBytes];
    const auto headSize = static_cast<std::size_t>(reader->ReadAt(0, head, sizeof head));
    // A format read in order goes through its decoder; the bitmap, read at
    // random, and a file no format claims (packed samples) are read here,
    // each band where it lies.
    const auto format = FormatOf(head, headSize, image.HeightMapFileName, choices);
    if (format && format->Traits().Reading == RowReading::InOrder) {
        ConvertDecoded(image, *format, *reader, NormalMapFileName, Scale, choices, target);
        if (seekable) input.Close();
        return;
    }
    if (!seekable) {
        ConvertFromMemory(image, bytes, NormalMapFileName, Scale, choices, target);
        return;
    }

    ReadHeightMapHeaders(input, image);
    const ReadBytes read = [&input](std::int64_t offset, std::uint8_t* destination, std::int64_t count) {
        input.ReadAt(offset, destination, count);
    };
    const SampleGeometry g = SampleGeometryOf(image, choices.Layout, read, choices.Channel);
    CheckPixelData(image, g, image.PixelDataSize);
    // A decoded bitmap is decoded whole, before the output is touched; the
    // others are read band by band as the band loop asks.
    const std::int64_t pixels = std::int64_t{g.Width} * g.Rows;
    CheckMemoryNeed(choices.Memory, (g.Decoded() ? pixels : 0) + (target.Picture ? 4 * pixels : 0), "Height map",
                    g.Decoded() ? "decode" : "convert");
    const ByteBuffer decoded = g.Decoded() ? DecodeHeights(g, read, image.PixelDataSize + kHeadersSize) : ByteBuffer{};

    std::optional<OutputFile> file = OpenOutput(target, NormalMapFileName, choices.Rules);
    if (g.Decoded()) {
        const HeightPlane plane = ShapeOfDecoded(g, decoded);
        PlaneSource source(plane);
        ConvertBitmapSamples(image, g, Scale, choices, target, source, plane, file);
    } else {
        FileSource source(input, g);
        ConvertBitmapSamples(image, g, Scale, choices, target, source, ShapeOf(g), file);
    }
    input.Close();
    Complete(file, choices);
}

// A height map opened to look at: a file read at offsets or a pipe read
// whole, and the format that claims it (none for a bitmap or packed
// samples).
struct HeightMapFile {
    HeightMapFile(const std::string& fileName, const ConversionChoices& choices) : Input(fileName, choices.Rules) {
        if (Input.Seekable()) {
            Reader = std::make_unique<FileInput>(Input);
        } else {
            Bytes = ReadToEnd(Input, choices.Memory);
            Reader = std::make_unique<BytesInput>(Bytes);
        }
        std::uint8_t head[kSignatureBytes];
        const auto headSize = static_cast<std::size_t>(Reader->ReadAt(0, head, sizeof head));
        Format = FormatOf(head, headSize, fileName, choices);
    }

    // Whether its format's decoder reads it (rather than the bitmap code).
    bool Decoded() const { return Format && Format->Traits().Reading == RowReading::InOrder; }

    InputFile Input;
    std::vector<std::uint8_t> Bytes;
    std::unique_ptr<RandomAccessInput> Reader;
    std::shared_ptr<const ImageFormat> Format;
};

}  // namespace

HeightImageInfo HeightMapInfoOf(const std::string& fileName, const ConversionChoices& choices) {
    HeightMapFile file(fileName, choices);
    if (file.Decoded()) return file.Format->OpenHeightMap(*file.Reader, ReadingOf(choices))->Info();
    InputFile& input = file.Input;
    const std::vector<std::uint8_t>& bytes = file.Bytes;
    // A bitmap, or packed samples: bytes of heights, bottom-up unless the
    // header says otherwise.
    ReadImageState image;
    image.HeightMapFileName = fileName;
    if (!bytes.empty() || !input.Seekable()) {
        ReadHeightMapFromMemory(image, bytes.data(), bytes.size());
    } else {
        ReadHeightMapHeaders(input, image);
    }
    HeightImageInfo info;
    info.Width = image.ImageWidth;
    info.Height = image.ImageHeight < 0 ? -image.ImageHeight : image.ImageHeight;
    info.TopDown = image.ImageHeight < 0;
    info.Type = SampleType::UInt8;
    return info;
}

HeightImageInfo ReadHeightRows(const std::string& fileName, const ConversionChoices& choices,
                               const std::function<void(std::int32_t pictureRow, const std::uint8_t* samples)>& row) {
    HeightMapFile file(fileName, choices);
    if (!file.Decoded()) RaiseError(kNotGeoreferencedTile);
    const std::unique_ptr<HeightMapDecoder> decoder = file.Format->OpenHeightMap(*file.Reader, ReadingOf(choices));
    const HeightImageInfo info = decoder->Info();
    const Nodata missing = MissingHeights::Of(choices.Terrain, info.FileNodata).Value();
    ForEachDecodedRow(*decoder, missing, [&](std::int32_t y, const std::uint8_t* samples) {
        row(info.TopDown ? y : info.Height - 1 - y, samples);
    });
    return info;
}

std::ptrdiff_t BitmapHeadersOfPicture(ReadImageState& image, std::int32_t width, std::int32_t height, bool topDown,
                                      OutputFormat format) {
    return PrepareOutputHeader(image, BitmapOfPicture(image, width, height, topDown), format);
}

void ConvertHeightMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                      const ConversionChoices& choices) {
    Convert(image, NormalMapFileName, Scale, choices, TargetOf(NormalMapFileName, choices));
}

NormalPicture ConvertHeightMapToPicture(ReadImageState& image, float Scale, const ConversionChoices& choices) {
    NormalPicture picture;
    NormalTarget target;
    target.Picture = &picture;
    ConversionChoices picked = choices;
    picked.Format = OutputFormat::RGBA;
    picked.Depth = 8;
    Convert(image, {}, Scale, picked, target);
    return picture;
}

void ConvertHeightMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale, SampleLayout layout,
                      OutputFormat format, int threads, NormalAxes axes, EdgeMode edges) {
    ConversionChoices choices;
    choices.Layout = layout;
    choices.Format = format;
    choices.Threads = threads;
    choices.Axes = axes;
    choices.Edges = edges;
    ConvertHeightMap(image, NormalMapFileName, Scale, choices);
}

}  // namespace quilvane
