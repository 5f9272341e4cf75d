// The bitmap as an entry of the table of formats, and its plugin's side of
// a conversion: a conversion reads bitmaps (and packed samples, which no
// format claims) band by band where the samples lie, from a file at
// offsets, from a pipe read whole or from the plane of a decoded bitmap,
// and writes a bitmap normal map band by band where each lies in its file
// (ConversionFormat). The decoder and encoder here serve every other caller
// of the table with the same reading: the same samples, channels, palettes
// and messages.
#include "BitmapFormat.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <quilvane/BitmapHeaders.h>
#include <quilvane/MemoryBudget.h>
#include <quilvane/QuilvaneError.h>

#include "BitmapDecoder.h"
#include "ByteBuffer.h"
#include "ConversionReading.h"
#include "FormatStreams.h"
#include "NormalMap.h"
#include "ReadImage.h"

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

}  // namespace

void CheckPixelData(const ReadImageState& image, const SampleGeometry& g, std::int64_t PixelDataSize) {
    if (HoldsSamples(g, PixelDataSize)) return;
    if (!g.Bitmap && image.FileHeader.bfType() != BitmapFileHeader::kBitmapSignature) RaiseError(TooLittlePackedData());
    RaiseError(kTooLittlePixelData);
}

namespace {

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


// A bitmap's (or packed samples') heights for a conversion: a file read at
// offsets gives each band where it lies; a decoded bitmap is decoded whole,
// before the output is touched; a pipe's bytes are read whole already.
class BitmapReading final : public HeightMapReading {
public:
    BitmapReading(const HeightMapInput& input, ReadImageState& image, const ConversionChoices& choices,
                  const TargetKind& target)
        : input_(input) {
        if (!input.Seekable) {
            heights_ = ReadHeightMapFromMemory(image, input.Bytes.data(), input.Bytes.size());
            g_ = GeometryOfBuffer(image, heights_, choices.Layout, choices.Channel);
            decoded_ = DecodeBuffer(image, g_, heights_);
            plane_ = PlaneInBuffer(g_, heights_, decoded_, choices.Layout, RgbOrder::AsStored);
            inMemory_.emplace(plane_);
            return;
        }
        ReadHeightMapHeaders(input.File, image);
        InputFile& file = input.File;
        const ReadBytes read = [&file](std::int64_t offset, std::uint8_t* destination, std::int64_t count) {
            file.ReadAt(offset, destination, count);
        };
        g_ = SampleGeometryOf(image, choices.Layout, read, choices.Channel);
        CheckPixelData(image, g_, image.PixelDataSize);
        const std::int64_t pixels = std::int64_t{g_.Width} * g_.Rows;
        CheckMemoryNeed(choices.Memory, (g_.Decoded() ? pixels : 0) + (target.Picture ? 4 * pixels : 0),
                        "Height map", g_.Decoded() ? "decode" : "convert");
        if (g_.Decoded()) {
            decoded_ = DecodeHeights(g_, read, image.PixelDataSize + kHeadersSize);
            plane_ = ShapeOfDecoded(g_, decoded_);
            inMemory_.emplace(plane_);
        } else {
            plane_ = ShapeOf(g_);
            inFile_.emplace(file, g_);
        }
    }

    const HeightImageInfo* Header() const override { return nullptr; }
    HeightPlane Shape() const override { return plane_; }
    bool TopDown() const override { return g_.TopDown; }
    // Its memory was checked when it was opened, before a decoded bitmap
    // was decoded.
    void Ready(const TargetKind&) override {}

    HeightSource& Source() override {
        if (inFile_) return *inFile_;
        return *inMemory_;
    }

    // Any band at any time: rows from the bottom up are seen upside down.
    void FromTheTop(const std::function<void(HeightSource&)>& run) override {
        if (g_.TopDown) {
            run(Source());
            return;
        }
        FlippedSource flipped(Source(), plane_.Height);
        run(flipped);
    }

    // The input's own headers, made those of the output.
    SampleGeometry InPlaceBitmap(ReadImageState&, bool, bool& flip) override {
        flip = false;
        return g_;
    }
    SampleGeometry EncodedBitmap(ReadImageState&) override { return g_; }

    bool PictureCompletes() const override { return true; }

    void Close() override {
        if (input_.Seekable) input_.File.Close();
    }

private:
    HeightMapInput input_;
    SampleGeometry g_;
    ByteBuffer heights_;  // a pipe's file from offset 54 on
    ByteBuffer decoded_;  // a decoded bitmap's plane
    HeightPlane plane_;
    std::optional<PlaneSource> inMemory_;
    std::optional<FileSource> inFile_;
};

// The bands of a bitmap normal map written where they lie in its file.
class BitmapInPlace final : public InPlaceWriting {
public:
    BitmapInPlace(OutputFile& file, ReadImageState& image, const SampleGeometry& g, OutputFormat format, bool flip)
        : file_(file), image_(image), g_(g), stride_(PrepareOutputHeader(image, g, format)),
          sink_(file, image, g, format, stride_, flip) {}

    NormalSink& Sink() override { return sink_; }
    std::ptrdiff_t RowStride() const override { return stride_; }

    // A file that takes its bytes in order gets its headers with the first
    // band: a picture without samples still gets them.
    void Finish() override {
        if (g_.Samples() <= 0 && !file_.Seekable()) WriteHeaders(file_, image_);
    }

private:
    OutputFile& file_;
    const ReadImageState& image_;
    SampleGeometry g_;
    std::ptrdiff_t stride_;
    FileSink sink_;
};

// The heights of a bitmap (or of packed samples behind bitmap headers), a
// row at a time in stored order. Coded pixels (palettes, runs, bit fields)
// are decoded whole when it opens, as a conversion decodes them.
class BitmapHeightDecoder final : public HeightMapDecoder {
public:
    BitmapHeightDecoder(RandomAccessInput& input, const HeightReading& reading) : read_(ReaderOf(input)) {
        ReadImageState state;
        ReadHeightMapHeaders(input, state);
        g_ = SampleGeometryOf(state, reading.Layout, read_, reading.Channel);
        if (!HoldsSamples(g_, state.PixelDataSize)) RaiseError(kTooLittlePixelData);
        if (g_.Decoded()) decoded_ = DecodeHeights(g_, read_, state.PixelDataSize + kHeadersSize);
        info_.Width = g_.Samples() > 0 ? g_.Width : 0;
        info_.Height = g_.Samples() > 0 ? g_.Rows : 0;
        info_.Type = SampleType::UInt8;
        info_.TopDown = g_.TopDown;
    }

    const HeightImageInfo& Info() const override { return info_; }
    bool HoldsAllRows() const override { return g_.Decoded(); }

protected:
    void DecodeRow(void* heights) override { Row(NextRow(), static_cast<std::uint8_t*>(heights)); }
    void DecodeRowAhead(std::int32_t y, void* heights) override { Row(y, static_cast<std::uint8_t*>(heights)); }

private:
    void Row(std::int32_t y, std::uint8_t* heights) {
        const std::size_t width = static_cast<std::size_t>(info_.Width);
        if (g_.Decoded()) {
            std::memcpy(heights, decoded_.data() + width * static_cast<std::size_t>(y), width);
            return;
        }
        // The row's bytes from its first height byte to its last.
        row_.resize((width - 1) * static_cast<std::size_t>(g_.PixelStride) + 1);
        read_(g_.Offset + y * g_.RowStride + g_.ByteInSample, row_.data(), static_cast<std::int64_t>(row_.size()));
        for (std::size_t x = 0; x < width; ++x) heights[x] = row_[x * static_cast<std::size_t>(g_.PixelStride)];
    }

    ReadBytes read_;  // exactly, from the input
    SampleGeometry g_;
    ByteBuffer decoded_;
    std::vector<std::uint8_t> row_;
    HeightImageInfo info_;
};

// A plain bitmap of 24- or 32-bit pixels, the headers a conversion gives a
// normal map of a picture in another format. Rows go to their places from
// the bottom of the file up where the output takes bytes at any place, else
// in the order they come under a negative height.
class BitmapEncoder final : public NormalMapEncoder {
public:
    BitmapEncoder(ByteOutput& output, const NormalImageInfo& info)
        : output_(output), info_(info), bottomUp_(output.Seekable()) {
        ReadImageState image;
        rowBytes_ = BitmapHeadersOfPicture(image, info.Width, info.Height, !bottomUp_,
                                           info.Channels == 4 ? OutputFormat::RGBA : OutputFormat::RGB);
        row_.assign(static_cast<std::size_t>(rowBytes_), 0);
        output_.Write(image.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
        output_.Write(image.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
    }

protected:
    void EncodeRow(const void* row) override {
        // Red first in, blue first in the file.
        const auto* in = static_cast<const std::uint8_t*>(row);
        const int channels = info_.Channels;
        for (std::int32_t x = 0; x < info_.Width; ++x) {
            const std::uint8_t* pixel = in + std::ptrdiff_t{x} * channels;
            std::uint8_t* out = row_.data() + std::ptrdiff_t{x} * channels;
            out[0] = pixel[2];
            out[1] = pixel[1];
            out[2] = pixel[0];
            if (channels == 4) out[3] = pixel[3];
        }
        if (bottomUp_) {
            const std::int64_t place = info_.Height - 1 - RowsWritten();
            output_.WriteAt(kHeadersSize + place * rowBytes_, row_.data(), rowBytes_);
        } else {
            output_.Write(row_.data(), rowBytes_);
        }
    }

    void Complete() override {}

private:
    ByteOutput& output_;
    NormalImageInfo info_;
    bool bottomUp_;
    std::int64_t rowBytes_ = 0;
    std::vector<std::uint8_t> row_;
};

class BitmapFormat final : public ImageFormat, public ConversionFormat {
public:
    std::string Name() const override { return "BMP"; }
    std::vector<std::string> Extensions() const override { return {".bmp"}; }

    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.ReadsAlpha = true;  // of 32-bit and bit-field pixels
        traits.Reading = RowReading::AtRandom;
        traits.Writing = RowWriting::InPlace;
        return traits;
    }

    bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string&) const override {
        return size >= 2 && head[0] == 'B' && head[1] == 'M';
    }

    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                    const HeightReading& reading) const override {
        return std::make_unique<BitmapHeightDecoder>(input, reading);
    }

    std::unique_ptr<HeightMapReading> OpenReading(const HeightMapInput& input, ReadImageState& image,
                                                  const ConversionChoices& choices,
                                                  const TargetKind& target) const override {
        return std::make_unique<BitmapReading>(input, image, choices, target);
    }

    std::unique_ptr<InPlaceWriting> OpenInPlace(OutputFile& file, ReadImageState& image, const SampleGeometry& g,
                                                OutputFormat format, bool flip) const override {
        return std::make_unique<BitmapInPlace>(file, image, g, format, flip);
    }

protected:
    std::unique_ptr<NormalMapEncoder> OpenNormalMap(ByteOutput& output, const NormalImageInfo& info,
                                                    const EncoderSettings&) const override {
        return std::make_unique<BitmapEncoder>(output, info);
    }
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

std::ptrdiff_t BitmapHeadersOfPicture(ReadImageState& image, std::int32_t width, std::int32_t height, bool topDown,
                                      OutputFormat format) {
    return PrepareOutputHeader(image, BitmapOfPicture(image, width, height, topDown), format);
}

std::shared_ptr<const ImageFormat> TheBitmapFormat() {
    static const std::shared_ptr<const ImageFormat> format = std::make_shared<BitmapFormat>();
    return format;
}

}  // namespace quilvane
