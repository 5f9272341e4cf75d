// PNG height maps and normal maps, over libspng.
//
// A non-interlaced height map streams: libspng inflates and unfilters one
// row at a time (progressive decoding), and the decoder keeps that row and
// libspng's own two. An interlaced one arrives pass by pass, each pass
// covering the whole picture, so its heights are gathered whole (one sample
// per pixel, not the file's pixels) before the first row is handed over:
// that (and libspng's rows beside it) is checked against the conversion's
// memory budget when the file is opened, and the passes report how far they
// have come, scanline by scanline, and stop there when asked.
// Normal maps are encoded a row at a time as they come.
#include <quilvane/FormatAuthoring.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/StoredSamples.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "CallbackGuard.h"
#include "Formats.h"

namespace quilvane {
namespace {

const std::string kName = "PNG";
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The widest row decoded is FormatLimits' RowPixels: libspng holds a few
// rows of the file's pixels (up to 8 bytes each) however tall the picture is.
constexpr std::uint32_t kMaxHeight = std::numeric_limits<std::int32_t>::max();
// libspng keeps the metadata chunks before the image data (text, colour
// profile, Exif) while it reads, though nothing here uses them: at most
// 16 MiB for one compressed chunk once inflated, 64 MiB for all. A file
// with more is refused rather than allocated.
constexpr std::size_t kMaxChunkBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxChunkCacheBytes = std::size_t{64} << 20;
// Deflate turns at most 258 bytes into 2 bits, so no file can hold more
// than 1032 times its length in pixel data.
constexpr std::int64_t kMaxDeflateRatio = 1032;

// CompressionLevel -1: each row less the row above it ('up'), then runs of
// equal bytes and Huffman codes only (Z_RLE, for which zlib's level makes
// no difference past 0). Chosen from bench/PngSettings.cpp's measurements
// (bench/README.md): 2.4 to 4.4 times faster than libspng's defaults at
// level 1 for the same size or smaller, and the fastest filter to undo
// when read.
constexpr int kFastLevel = 1;
constexpr int kFastFilters = SPNG_FILTER_CHOICE_UP;
constexpr int kFastStrategy = Z_RLE;

// Adam7: where each pass's pixels start in a row and how far apart they lie.
constexpr std::array<std::uint32_t, 7> kPassFirstColumn = {0, 4, 0, 2, 0, 1, 0};
constexpr std::array<std::uint32_t, 7> kPassColumnStep = {8, 8, 4, 4, 2, 2, 1};
constexpr std::array<std::uint32_t, 7> kPassFirstRow = {0, 0, 4, 0, 2, 0, 1};
constexpr std::array<std::uint32_t, 7> kPassRowStep = {8, 8, 8, 4, 4, 2, 2};

// The scanlines of all passes of an interlaced `width` x `height` picture
// (a pass with no pixels in a row has no scanlines).
std::int64_t InterlacedScanlines(std::uint32_t width, std::uint32_t height) {
    std::int64_t lines = 0;
    for (std::size_t pass = 0; pass < 7; ++pass)
        if (width > kPassFirstColumn[pass] && height > kPassFirstRow[pass])
            lines += (height - kPassFirstRow[pass] + kPassRowStep[pass] - 1) / kPassRowStep[pass];
    return lines;
}

struct ContextDeleter {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

Context NewContext(int flags) {
    Context context(spng_ctx_new(flags));
    if (!context) throw std::bad_alloc();
    return context;
}

// The input as libspng reads it: one read after the other from the start.
// A failure of the input is kept and raised once libspng has returned, as
// no exception may cross libspng's C frames.
struct InputStream {
    RandomAccessInput* Input = nullptr;
    std::int64_t Position = 0;
    CallbackGuard Guard;
};

int ReadInput(spng_ctx*, void* user, void* destination, std::size_t length) {
    auto& stream = *static_cast<InputStream*>(user);
    return stream.Guard.Run(int{SPNG_IO_ERROR}, [&] {
        auto* bytes = static_cast<std::uint8_t*>(destination);
        while (length > 0) {
            const std::int64_t got = stream.Input->ReadAt(stream.Position, bytes, static_cast<std::int64_t>(length));
            if (got <= 0) return int{SPNG_IO_EOF};
            stream.Position += got;
            bytes += got;
            length -= static_cast<std::size_t>(got);
        }
        return 0;
    });
}

// Why libspng refused a height map, in the user's words where its own are
// terse.
std::string DamageOf(int error) {
    switch (error) {
        case SPNG_IO_EOF:
        case SPNG_EIDAT_TOO_SHORT:
        case SPNG_EOF:
            return "the file ends before its image data does";
        case SPNG_ECHUNK_CRC:
            return "a chunk's checksum (CRC) does not match its contents";
        case SPNG_EZLIB:
        case SPNG_EIDAT_STREAM:
            return "its compressed image data is corrupt";
        default:
            return spng_strerror(error);
    }
}

class PngDecoder : public HeightMapDecoder {
public:
    PngDecoder(RandomAccessInput& input, const HeightReading& reading)
        : context_(NewContext(0)), gate_(reading.Progress) {
        stream_.Input = &input;
        const FormatLimits limits = CurrentFormatLimits();
        spng_set_image_limits(context_.get(),
                              static_cast<std::uint32_t>(std::min<std::int64_t>(limits.RowPixels, kMaxHeight)),
                              kMaxHeight);
        spng_set_chunk_limits(context_.get(), kMaxChunkBytes, kMaxChunkCacheBytes);
        Check(spng_set_png_stream(context_.get(), ReadInput, &stream_));

        const int headerResult = spng_get_ihdr(context_.get(), &header_);
        // libspng checks the width against the limit itself and then gives no header.
        if (headerResult == SPNG_EUSER_WIDTH) CheckRowWidth(kName, limits.RowPixels + 1);
        Check(headerResult);
        info_.Width = static_cast<std::int32_t>(header_.width);
        info_.Height = static_cast<std::int32_t>(header_.height);
        info_.TopDown = true;
        interlaced_ = header_.interlace_method != SPNG_INTERLACE_NONE;
        RefuseImpossibleSize(input.Length());
        if (interlaced_ && std::int64_t{header_.width} * header_.height > limits.WholeImagePixels)
            RaiseError(kImageTooLarge);

        // Reads the chunks up to the image data (the palette and its
        // transparency among them) and readies the row-by-row decoding.
        Check(spng_decode_image(context_.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE));
        ChooseSource(reading);
        info_.Type = source_.Heights();
        std::size_t imageBytes = 0;
        Check(spng_decoded_image_size(context_.get(), SPNG_FMT_PNG, &imageBytes));
        rowBytes_ = imageBytes / header_.height;
        // An interlaced picture's heights are held whole, beside libspng's
        // scanline, the one before it and its inflated data, and ours.
        if (interlaced_)
            CheckMemoryNeed(reading.Memory, std::int64_t{header_.width} * header_.height * SampleSize(info_.Type) +
                                                4 * static_cast<std::int64_t>(rowBytes_) + (std::int64_t{1} << 20));
        row_.resize(rowBytes_ / 8 + 1);
    }

    const HeightImageInfo& Info() const override { return info_; }

    // An interlaced image is decoded whole before its first row comes out.
    bool HoldsAllRows() const override { return interlaced_; }

protected:
    void DecodeRow(void* heights) override {
        const std::size_t heightBytes = std::size_t{header_.width} * SampleSize(info_.Type);
        if (interlaced_) {
            if (whole_.empty()) DecodeWhole();
            std::memcpy(heights, whole_.data() + heightBytes * static_cast<std::size_t>(NextRow()), heightBytes);
        } else {
            CheckRow(spng_decode_row(context_.get(), row_.data(), rowBytes_));
            TakeHeights(source_, RowBytes(), header_.width, heights);
        }
    }

    void DecodeRowAhead(std::int32_t y, void* heights) override {
        if (whole_.empty()) DecodeWhole();
        const std::size_t heightBytes = std::size_t{header_.width} * SampleSize(info_.Type);
        std::memcpy(heights, whole_.data() + heightBytes * static_cast<std::size_t>(y), heightBytes);
    }

private:
    // Raises libspng's failure, or the input's own failure behind it.
    void Check(int result) const {
        if (result == 0) return;
        stream_.Guard.RethrowIfFailed();
        if (result == SPNG_EMEM) throw std::bad_alloc();
        if (result == SPNG_ECHUNK_LIMITS)
            RaiseUnreadableImage(kName,
                                 "more metadata (text, colour profile, Exif) than is read: 16 MiB in one "
                                 "compressed chunk, 64 MiB in all");
        RaiseDamagedImage(kName, DamageOf(result));
    }

    // The last row reports the end of the image along with its pixels.
    void CheckRow(int result) const { Check(result == SPNG_EOI ? 0 : result); }

    const std::uint8_t* RowBytes() const { return reinterpret_cast<const std::uint8_t*>(row_.data()); }

    // Refuses a header whose pixels could not fit in the file, however well
    // compressed, before anything the size of the picture is allocated.
    void RefuseImpossibleSize(std::int64_t fileLength) const {
        const std::int64_t bitsPerPixel = std::int64_t{header_.bit_depth} * SamplesPerPixel();
        // At most 2^20 x 2^31 x 64 bits: no overflow.
        const std::int64_t pixelBytes = std::int64_t{header_.width} * header_.height * bitsPerPixel / 8;
        if (pixelBytes / kMaxDeflateRatio > fileLength)
            RaiseDamagedImage(kName, "the file is too short to hold " + std::to_string(header_.width) + " x " +
                                         std::to_string(header_.height) + " pixels");
    }

    int SamplesPerPixel() const {
        switch (header_.color_type) {
            case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
                return 2;
            case SPNG_COLOR_TYPE_TRUECOLOR:
                return 3;
            case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
                return 4;
            default:
                return 1;
        }
    }

    // Describes the rows libspng's SPNG_FMT_PNG delivers (16-bit samples in
    // the machine's order, samples below 8 bits packed from the high bit)
    // and settles which sample is the height, or refuses the channel. An
    // index past the end of the palette is black and opaque, as libspng
    // shows it; an index's alpha comes from the transparency table.
    void ChooseSource(const HeightReading& reading) {
        StoredPixels pixels = InterleavedPixels(SamplesPerPixel(), header_.bit_depth);
        StoredPalette palette;
        if (header_.color_type == SPNG_COLOR_TYPE_INDEXED) {
            pixels.Colours = StoredColours::Indexed;
            pixels.Palette = &palette;
            spng_plte colours{};
            Check(spng_get_plte(context_.get(), &colours));
            palette.Size = static_cast<int>(std::min<std::uint32_t>(colours.n_entries, 256));
            for (int i = 0; i < palette.Size; ++i) {
                const spng_plte_entry& colour = colours.entries[i];
                palette.Colours[static_cast<std::size_t>(i)] = {colour.red, colour.green, colour.blue};
            }
            spng_trns transparency{};
            const int found = spng_get_trns(context_.get(), &transparency);
            if (found != SPNG_ECHUNKAVAIL) {
                Check(found);
                palette.HasAlpha = true;
                palette.Alpha.fill(255);
                for (std::uint32_t i = 0; i < transparency.n_type3_entries && i < 256; ++i)
                    palette.Alpha[i] = transparency.type3_alpha[i];
            }
        }
        source_ = ChooseHeightSampling(pixels, reading);
    }

    // Decodes every pass of an interlaced image into the heights of the
    // whole picture. Each scanline holds one pass's pixels of a row, side by
    // side, and they are put in place here: libspng's own deinterlacing
    // (spng_decode_row) merges samples below 8 bits into the bytes already in
    // its destination, so it would need the whole picture in the file's
    // layout, up to 8 bytes a pixel, where this holds only the heights.
    void DecodeWhole() {
        const std::size_t heightBytes = std::size_t{header_.width} * SampleSize(info_.Type);
        whole_.resize(heightBytes * header_.height);
        const std::int64_t scanlines = InterlacedScanlines(header_.width, header_.height);
        std::int64_t done = 0;
        int result = 0;
        while (result != SPNG_EOI) {
            CheckStep(gate_, ProgressStage::Reading, done++, scanlines);
            spng_row_info where{};
            Check(spng_get_row_info(context_.get(), &where));
            result = spng_decode_scanline(context_.get(), row_.data(), rowBytes_);
            CheckRow(result);
            const auto pass = static_cast<std::size_t>(where.pass);
            const std::uint32_t first = kPassFirstColumn.at(pass), step = kPassColumnStep.at(pass);
            TakeHeights(source_, RowBytes(), (header_.width - first + step - 1) / step,
                        whole_.data() + heightBytes * where.row_num, first, step);
        }
        CheckStep(gate_, ProgressStage::Reading, scanlines, scanlines);
    }

    InputStream stream_;
    Context context_;
    ProgressGate* gate_;
    spng_ihdr header_{};
    HeightImageInfo info_;
    bool interlaced_ = false;
    HeightSampling source_;
    std::size_t rowBytes_ = 0;
    std::vector<std::uint64_t> row_;   // one row as libspng decodes it, aligned for 16-bit samples
    std::vector<std::uint8_t> whole_;  // interlaced: the heights of every row
};

// The output as libspng writes it. A failure of the output (a full disk)
// is kept and raised unchanged once libspng has returned.
struct OutputStream {
    ByteOutput* Output = nullptr;
    CallbackGuard Guard;
};

int WriteOutput(spng_ctx*, void* user, void* source, std::size_t length) {
    auto& stream = *static_cast<OutputStream*>(user);
    return stream.Guard.Run(int{SPNG_IO_ERROR}, [&] {
        stream.Output->Write(source, static_cast<std::int64_t>(length));
        return 0;
    });
}

class PngEncoder : public NormalMapEncoder {
public:
    PngEncoder(ByteOutput& output, const NormalImageInfo& info, const EncoderSettings& settings)
        : context_(NewContext(SPNG_CTX_ENCODER)), pictureHeight_(info.Height) {
        // The shape is checked by ImageFormat::CreateNormalMap.
        if (settings.CompressionLevel < -1 || settings.CompressionLevel > 9)
            RaiseEncoderError(
                kName, "compression level " + std::to_string(settings.CompressionLevel) + " is not between 0 and 9");
        stream_.Output = &output;
        rowBytes_ = static_cast<std::size_t>(info.Width) * info.Channels * (info.BitDepth / 8);

        spng_ihdr header{};
        header.width = static_cast<std::uint32_t>(info.Width);
        header.height = static_cast<std::uint32_t>(info.Height);
        header.bit_depth = static_cast<std::uint8_t>(info.BitDepth);
        header.color_type = info.Channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
        Check(spng_set_png_stream(context_.get(), WriteOutput, &stream_));
        Check(spng_set_ihdr(context_.get(), &header));
        if (settings.CompressionLevel == -1) {
            Check(spng_set_option(context_.get(), SPNG_IMG_COMPRESSION_LEVEL, kFastLevel));
            Check(spng_set_option(context_.get(), SPNG_FILTER_CHOICE, kFastFilters));
            Check(spng_set_option(context_.get(), SPNG_IMG_COMPRESSION_STRATEGY, kFastStrategy));
        } else {
            Check(spng_set_option(context_.get(), SPNG_IMG_COMPRESSION_LEVEL, settings.CompressionLevel));
        }
        // SPNG_FMT_PNG takes 16-bit components in the machine's byte order
        // and stores them big-endian, as PNG does.
        Check(spng_encode_image(context_.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE));
    }

protected:
    void EncodeRow(const void* row) override {
        const int result = spng_encode_row(context_.get(), row, rowBytes_);
        // The last row reports the end of the image.
        Check(result == SPNG_EOI && RowsWritten() + 1 == pictureHeight_ ? 0 : result);
    }

    void Complete() override {
        // Ends the image data and writes the end-of-file chunk.
        Check(spng_encode_chunks(context_.get()));
    }

private:
    void Check(int result) const {
        if (result == 0) return;
        stream_.Guard.RethrowIfFailed();
        if (result == SPNG_EMEM) throw std::bad_alloc();
        RaiseEncoderError(kName, spng_strerror(result));
    }

    OutputStream stream_;
    Context context_;
    std::size_t rowBytes_ = 0;
    std::int32_t pictureHeight_ = 0;
};

class PngFormat : public ImageFormat {
public:
    std::string Name() const override { return kName; }
    std::vector<std::string> Extensions() const override { return {".png"}; }
    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.Reads16Bits = true;
        traits.ReadsAlpha = true;
        traits.Writing = RowWriting::InOrder;
        return traits;
    }

    bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string&) const override {
        return size >= sizeof kSignature && std::memcmp(head, kSignature, sizeof kSignature) == 0;
    }

    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                    const HeightReading& reading) const override {
        return std::make_unique<PngDecoder>(input, reading);
    }

    NormalMapLimits EncoderLimits() const override { return {.Depth16 = true}; }

protected:
    std::unique_ptr<NormalMapEncoder> OpenNormalMap(ByteOutput& output, const NormalImageInfo& info,
                                                      const EncoderSettings& settings) const override {
        return std::make_unique<PngEncoder>(output, info, settings);
    }
};

}  // namespace

std::shared_ptr<const ImageFormat> MakePngFormat() { return std::make_shared<PngFormat>(); }

}  // namespace quilvane
