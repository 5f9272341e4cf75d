// TIFF height maps and normal maps, over libtiff.
//
// Reading takes the first directory, a row at a time: strips through
// TIFFReadScanline (libtiff decodes a scanline at a time and reads a large
// compressed strip in pieces), tiles one row of tiles at a time, and of an
// image whose samples lie in separate planes only the plane of the sample
// asked for. Writing puts rows into strips of a few rows, written in order.
//
// libtiff reports errors through handlers set per handle (TIFFOpenOptions):
// they record the text and return, libtiff's call fails, and the caller
// raises once the call has returned, so no exception crosses libtiff's C
// code. Failures of the input or output themselves (a read error, a full
// disk) are kept as they were thrown and raised unchanged.
#include "CallbackGuard.h"
#include "Formats.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <tiffio.h>

#include <quilvane/FormatAuthoring.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/StoredSamples.h>

namespace quilvane {
namespace {

constexpr const char* kTiffName = "TIFF";

// What libtiff reported during the current call of one handle.
struct TiffMessages {
    std::string Error;   // the first error libtiff reported
    CallbackGuard Guard; // the input's or output's own error, raised as it is

    void Clear() {
        Error.clear();
        Guard.Clear();
    }
};

// libtiff's error handler: records the first message of the call.
int RecordTiffError(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto& messages = *static_cast<TiffMessages*>(user);
    if (!messages.Error.empty()) return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    try {
        messages.Error = text;
    } catch (...) {
        // Out of memory for the message: the call's failure still raises.
    }
    return 1;  // handled: libtiff's process-wide handler stays silent
}

// libtiff's warning handler: warnings describe what libtiff read anyway.
int IgnoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Raises what the last failed libtiff call of a reading handle recorded.
[[noreturn]] void RaiseTiffReadFailure(const TiffMessages& messages, const char* fallback) {
    messages.Guard.RethrowIfFailed();
    RaiseDamagedImage(kTiffName, messages.Error.empty() ? fallback : messages.Error);
}

// Raises what the last failed libtiff call of a writing handle recorded.
[[noreturn]] void RaiseTiffWriteFailure(const TiffMessages& messages, const char* fallback) {
    messages.Guard.RethrowIfFailed();
    RaiseEncoderError(kTiffName, messages.Error.empty() ? fallback : messages.Error);
}

struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Opens a libtiff handle over `client` with handlers that record into
// `messages`; null when libtiff refused (the reason is in `messages`).
// libtiff allocates at most FormatLimits' LibraryBufferBytes at once.
TIFF* OpenTiffClient(const char* name, const char* mode, TiffMessages& messages, thandle_t client,
                     TIFFReadWriteProc read, TIFFReadWriteProc write, TIFFSeekProc seek, TIFFSizeProc size) {
    std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), RecordTiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreTiffWarning, &messages);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                        static_cast<tmsize_t>(CurrentFormatLimits().LibraryBufferBytes));
    const auto close = [](thandle_t) { return 0; };
    const auto map = [](thandle_t, void**, toff_t*) { return 0; };  // no mapping: libtiff reads through `read`
    const auto unmap = [](thandle_t, void*, toff_t) {};
    return TIFFClientOpenExt(name, mode, client, read, write, seek, close, size, map, unmap, options.get());
}

// ---------------------------------------------------------------------------
// Reading

// The height map as libtiff's client procedures see it.
struct TiffSource {
    explicit TiffSource(RandomAccessInput& input) : Input(input) {}
    RandomAccessInput& Input;
    std::uint64_t Length = 0;
    std::uint64_t Position = 0;
    TiffMessages Messages;
};

tmsize_t ReadTiffSource(thandle_t handle, void* data, tmsize_t size) {
    auto& source = *static_cast<TiffSource*>(handle);
    if (size <= 0 || source.Position >= source.Length) return 0;
    return source.Messages.Guard.Run(tmsize_t{-1}, [&] {
        const std::int64_t n = source.Input.ReadAt(static_cast<std::int64_t>(source.Position), data, size);
        source.Position += static_cast<std::uint64_t>(n);
        return static_cast<tmsize_t>(n);
    });
}

tmsize_t RefuseTiffWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekTiffSource(thandle_t handle, toff_t offset, int whence) {
    auto& source = *static_cast<TiffSource*>(handle);
    // Unsigned arithmetic: a step back from SEEK_CUR arrives as its two's complement.
    if (whence == SEEK_SET)
        source.Position = offset;
    else if (whence == SEEK_CUR)
        source.Position += offset;
    else if (whence == SEEK_END)
        source.Position = source.Length + offset;
    else
        return static_cast<toff_t>(-1);
    return source.Position;
}

toff_t SizeOfTiffSource(thandle_t handle) { return static_cast<TiffSource*>(handle)->Length; }

struct TiffClose {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffReadHandle = std::unique_ptr<TIFF, TiffClose>;

template <typename T>
T TiffTag(TIFF* tiff, ttag_t tag) {
    T value{};
    TIFFGetFieldDefaulted(tiff, tag, &value);
    return value;
}

// What the samples of a pixel are.
enum class TiffColours { Grey, Rgb, Palette };

// How the height of a pixel is taken from a decoded row.
struct TiffSampling {
    int Bits = 8;
    bool Invert = false;  // grey stored white-is-zero
    int Plane = 0;        // the plane read when planes are separate
    HeightSampling Height;  // of the rows read (of one sample a pixel when planes are separate)
};

class TiffDecoder final : public HeightMapDecoder {
public:
    TiffDecoder(RandomAccessInput& input, const HeightReading& reading)
        : source_(input), bufferLimit_(CurrentFormatLimits().LibraryBufferBytes) {
        source_.Length = static_cast<std::uint64_t>(input.Length());
        tiff_.reset(OpenTiffClient("height map", "rm", source_.Messages, &source_, ReadTiffSource, RefuseTiffWrite,
                                   SeekTiffSource, SizeOfTiffSource));
        if (!tiff_) RaiseTiffReadFailure(source_.Messages, "not a TIFF file");
        ReadHeader(reading);
    }

    const HeightImageInfo& Info() const override { return info_; }

protected:
    void DecodeRow(void* heights) override {
        const auto row = static_cast<std::uint32_t>(NextRow());
        if (tiled_)
            ReadTileRow(row, heights);
        else
            ReadScanline(row, heights);
    }

private:
    void ReadHeader(const HeightReading& reading);
    TiffColours ReadColours(std::uint16_t photometric, std::uint16_t compression);
    void CheckSampleFormat(TiffColours colours, int bits);
    void ChooseSample(TiffColours colours, int samplesPerPixel, const HeightReading& reading);
    void ReadColourMap(int bits, StoredPalette& palette);
    void PlanBuffer(std::uint32_t width);
    void CheckStoredSizes();
    void ReadScanline(std::uint32_t row, void* heights);
    void ReadTileRow(std::uint32_t row, void* heights);
    void ConvertSamples(const std::uint8_t* from, std::uint32_t count, void* heights, std::uint32_t at) const;

    TiffSource source_;  // outlives the handle, which reads through it
    std::int64_t bufferLimit_;  // the most bytes one buffer may hold (a scanline, a row of tiles, a stored strip)
    TiffReadHandle tiff_;
    HeightImageInfo info_;
    TiffSampling sampling_;
    bool tiled_ = false;
    int planes_ = 1;  // of strips or tiles: the samples per pixel when planes are separate
    std::uint32_t tileWidth_ = 0, tileLength_ = 0;
    std::int64_t tileBytes_ = 0, tileRowBytes_ = 0;
    std::vector<std::uint8_t> buffer_;  // one scanline or one row of tiles
};

void TiffDecoder::ReadHeader(const HeightReading& reading) {
    TIFF* tiff = tiff_.get();
    const auto width = TiffTag<std::uint32_t>(tiff, TIFFTAG_IMAGEWIDTH);
    const auto height = TiffTag<std::uint32_t>(tiff, TIFFTAG_IMAGELENGTH);
    if (width == 0 || height == 0) RaiseDamagedImage(kTiffName, "its width or height is 0");
    if (width > std::numeric_limits<std::int32_t>::max() || height > std::numeric_limits<std::int32_t>::max())
        RaiseUnreadableImage(kTiffName, "wider or taller than 2147483647 pixels");
    CheckRowWidth(kTiffName, width);

    const auto compression = TiffTag<std::uint16_t>(tiff, TIFFTAG_COMPRESSION);
    if (!TIFFIsCODECConfigured(compression))
        RaiseUnreadableImage(kTiffName, "compression " + std::to_string(compression) + " is not supported");
    const TiffColours colours = ReadColours(TiffTag<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC), compression);

    const int bits = TiffTag<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE);
    CheckSampleFormat(colours, bits);
    const int samplesPerPixel = TiffTag<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL);
    const int colourSamples = colours == TiffColours::Rgb ? 3 : 1;
    if (samplesPerPixel < colourSamples) RaiseDamagedImage(kTiffName, "too few samples per pixel for its colours");
    if (colours == TiffColours::Palette && samplesPerPixel != 1)
        RaiseUnreadableImage(kTiffName, "indexed colour with extra samples");

    sampling_.Bits = bits;
    ChooseSample(colours, samplesPerPixel, reading);

    info_.Width = static_cast<std::int32_t>(width);
    info_.Height = static_cast<std::int32_t>(height);
    info_.Type = bits <= 8 ? SampleType::UInt8 : bits == 16 ? SampleType::UInt16 : SampleType::Float32;
    // Orientations other than these two (mirrored or transposed pictures) are
    // read as stored, rows from the first on, as if they were top-left.
    info_.TopDown = TiffTag<std::uint16_t>(tiff, TIFFTAG_ORIENTATION) != ORIENTATION_BOTLEFT;
    PlanBuffer(width);
}

// Returns the colours of `photometric`, refusing those not read.
TiffColours TiffDecoder::ReadColours(std::uint16_t photometric, std::uint16_t compression) {
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
            return TiffColours::Grey;
        case PHOTOMETRIC_MINISWHITE:
            sampling_.Invert = true;
            return TiffColours::Grey;
        case PHOTOMETRIC_RGB:
            return TiffColours::Rgb;
        case PHOTOMETRIC_PALETTE:
            return TiffColours::Palette;
        case PHOTOMETRIC_YCBCR:
            // libtiff's JPEG codec converts YCbCr to RGB (and upsamples) itself.
            if (compression != COMPRESSION_JPEG)
                RaiseUnreadableImage(kTiffName, "YCbCr colour not compressed with JPEG");
            if (!TIFFSetField(tiff_.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
                RaiseTiffReadFailure(source_.Messages, "its YCbCr colour cannot be converted");
            return TiffColours::Rgb;
        case PHOTOMETRIC_SEPARATED:
            RaiseUnreadableImage(kTiffName, "CMYK or other separated colour");
        default:
            RaiseUnreadableImage(kTiffName, "photometric interpretation " + std::to_string(photometric));
    }
}

// Refuses sample formats and sizes not read: signed and 32-bit integers,
// floats other than 32-bit, and grey stored white-is-zero in floats.
void TiffDecoder::CheckSampleFormat(TiffColours colours, int bits) {
    const auto format = TiffTag<std::uint16_t>(tiff_.get(), TIFFTAG_SAMPLEFORMAT);
    if (format == SAMPLEFORMAT_IEEEFP) {
        if (bits != 32) RaiseUnreadableImage(kTiffName, std::to_string(bits) + "-bit floating-point samples");
        if (colours == TiffColours::Palette || sampling_.Invert)
            RaiseUnreadableImage(kTiffName, "floating-point samples with indexed or white-is-zero colour");
        return;
    }
    if (format == SAMPLEFORMAT_INT) RaiseUnreadableImage(kTiffName, "signed integer samples");
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
        RaiseUnreadableImage(kTiffName, "sample format " + std::to_string(format));
    const bool indexed = colours == TiffColours::Palette;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && !(bits == 16 && !indexed))
        RaiseUnreadableImage(kTiffName,
                             std::to_string(bits) + "-bit " + (indexed ? "indexed" : "integer") + " samples");
}

// Chooses the sample of a pixel that is its height: the colour sample the
// reading asks for, or the first extra sample as alpha (whatever kind of
// extra sample the file says it is, as libtiff's own RGBA reader does).
void TiffDecoder::ChooseSample(TiffColours colours, int samplesPerPixel, const HeightReading& reading) {
    StoredPixels pixels;
    pixels.Colours = colours == TiffColours::Rgb       ? StoredColours::Rgb
                     : colours == TiffColours::Palette ? StoredColours::Indexed
                                                       : StoredColours::Grey;
    pixels.Bits = sampling_.Bits;
    pixels.Samples = samplesPerPixel;
    pixels.WhiteIsZero = sampling_.Invert;
    StoredPalette palette;
    const bool indexOnly = reading.Channel == HeightChannel::Default && reading.Layout == SampleLayout::OneByte;
    if (colours == TiffColours::Palette && reading.Channel != HeightChannel::Alpha && !indexOnly)
        ReadColourMap(sampling_.Bits, palette);
    pixels.Palette = &palette;
    HeightSampling height = ChooseHeightSampling(pixels, reading);
    const bool separate = TiffTag<std::uint16_t>(tiff_.get(), TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE;
    sampling_.Plane = separate ? height.Sample : 0;
    planes_ = separate ? samplesPerPixel : 1;
    if (separate) {
        height.Sample = 0;
        height.Samples = 1;
    }
    sampling_.Height = height;
}

// Reads the colour map of an indexed image of `bits` bits into `palette`.
void TiffDecoder::ReadColourMap(int bits, StoredPalette& palette) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tiff_.get(), TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
        RaiseDamagedImage(kTiffName, "an indexed image without a colour map");
    const int count = 1 << bits;
    // Colour maps hold 16-bit components; an 8-bit component c is written as
    // c * 257 by some programs and c * 256 by others, and the high byte is c
    // for both. A map with no entry above 255 is an old writer's 8-bit map,
    // which libtiff's own RGBA reader and ImageMagick read as it is.
    bool eightBitMap = true;
    for (int v = 0; v < count; ++v) eightBitMap = eightBitMap && red[v] < 256 && green[v] < 256 && blue[v] < 256;
    const auto component = [eightBitMap](std::uint16_t c) { return static_cast<std::uint8_t>(eightBitMap ? c : c >> 8); };
    palette.Size = count;
    for (int v = 0; v < count; ++v)
        palette.Colours[static_cast<std::size_t>(v)] = {component(red[v]), component(green[v]), component(blue[v])};
}

// Sizes the buffer: one scanline, or one row of tiles, refused beyond
// bufferLimit_.
void TiffDecoder::PlanBuffer(std::uint32_t width) {
    TIFF* tiff = tiff_.get();
    // The bytes ConvertSamples reads of a row of `width` pixels.
    const std::int64_t rowBytes =
        (static_cast<std::int64_t>(width) * sampling_.Height.Samples * sampling_.Bits + 7) / 8;
    tiled_ = TIFFIsTiled(tiff) != 0;
    std::int64_t bytes = 0;
    if (tiled_) {
        tileWidth_ = TiffTag<std::uint32_t>(tiff, TIFFTAG_TILEWIDTH);
        tileLength_ = TiffTag<std::uint32_t>(tiff, TIFFTAG_TILELENGTH);
        if (tileWidth_ == 0 || tileLength_ == 0) RaiseDamagedImage(kTiffName, "its tiles are 0 pixels wide or long");
        tileBytes_ = static_cast<std::int64_t>(TIFFTileSize64(tiff));
        tileRowBytes_ = static_cast<std::int64_t>(TIFFTileRowSize64(tiff));
        const std::int64_t across = (static_cast<std::int64_t>(width) + tileWidth_ - 1) / tileWidth_;
        const std::int64_t needed =
            (static_cast<std::int64_t>(tileWidth_) * sampling_.Height.Samples * sampling_.Bits + 7) / 8;
        if (tileBytes_ <= 0 || tileRowBytes_ < needed || tileBytes_ < tileRowBytes_ * tileLength_)
            RaiseDamagedImage(kTiffName, "its tile size does not match its samples");
        if (tileBytes_ > bufferLimit_ / across) RaiseError(kImageTooLarge);
        bytes = across * tileBytes_;
    } else {
        bytes = static_cast<std::int64_t>(TIFFScanlineSize64(tiff));
        if (bytes < rowBytes) RaiseDamagedImage(kTiffName, "its scanline size does not match its samples");
        if (bytes > bufferLimit_) RaiseError(kImageTooLarge);
    }
    CheckStoredSizes();
    buffer_.resize(static_cast<std::size_t>(bytes));
}

// libtiff reads the stored bytes of a strip or tile whole before decoding
// it, so the largest of those read (of the plane read) is held at once:
// refused beyond bufferLimit_. A count beyond the end of the file is
// damage, which reading that strip reports.
void TiffDecoder::CheckStoredSizes() {
    TIFF* tiff = tiff_.get();
    const std::uint32_t count = tiled_ ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const std::uint32_t perPlane = count / static_cast<std::uint32_t>(planes_);
    for (std::uint32_t i = 0; i < perPlane; ++i) {
        int error = 0;
        const std::uint64_t stored =
            TIFFGetStrileByteCountWithErr(tiff, static_cast<std::uint32_t>(sampling_.Plane) * perPlane + i, &error);
        if (std::min(stored, source_.Length) > static_cast<std::uint64_t>(bufferLimit_)) RaiseError(kImageTooLarge);
    }
}

void TiffDecoder::ReadScanline(std::uint32_t row, void* heights) {
    source_.Messages.Clear();
    if (TIFFReadScanline(tiff_.get(), buffer_.data(), row, static_cast<std::uint16_t>(sampling_.Plane)) < 0)
        RaiseTiffReadFailure(source_.Messages, "a scanline cannot be decoded");
    ConvertSamples(buffer_.data(), static_cast<std::uint32_t>(info_.Width), heights, 0);
}

void TiffDecoder::ReadTileRow(std::uint32_t row, void* heights) {
    TIFF* tiff = tiff_.get();
    const auto width = static_cast<std::uint32_t>(info_.Width);
    const std::uint32_t rowInTile = row % tileLength_;
    if (rowInTile == 0) {
        // Decodes the row of tiles that starts here, one tile after the other.
        std::uint8_t* tile = buffer_.data();
        for (std::uint32_t x = 0; x < width; x += tileWidth_, tile += tileBytes_) {
            source_.Messages.Clear();
            const std::uint32_t index = TIFFComputeTile(tiff, x, row, 0, static_cast<std::uint16_t>(sampling_.Plane));
            if (TIFFReadEncodedTile(tiff, index, tile, tileBytes_) < tileBytes_)
                RaiseTiffReadFailure(source_.Messages, "a tile cannot be decoded");
        }
    }
    const std::uint8_t* tile = buffer_.data() + rowInTile * tileRowBytes_;
    for (std::uint32_t x = 0; x < width; x += tileWidth_, tile += tileBytes_)
        ConvertSamples(tile, std::min(tileWidth_, width - x), heights, x);
}

// Writes the heights of `count` pixels decoded at `from` (libtiff delivers
// 16-bit samples in the machine's byte order) to `heights` from entry `at` on.
void TiffDecoder::ConvertSamples(const std::uint8_t* from, std::uint32_t count, void* heights, std::uint32_t at) const {
    TakeHeights(sampling_.Height, from, count, heights, at);
}

// ---------------------------------------------------------------------------
// Writing

// How strips are compressed.
struct TiffCompression {
    std::uint16_t Scheme = COMPRESSION_NONE;
    int Level = 0;           // Deflate's level, where it applies
    bool Predictor = false;  // horizontal differencing before compressing
};

// The compression of a level, as zlib counts: 0 none, 1 to 9 Deflate at that
// level, -1 our fast default, Deflate at level 1. Horizontal differencing
// goes with 16-bit samples only: it shrinks 16-bit normal maps by a fifth
// and makes 8-bit ones larger (bench/README.md, "TIFF compression settings",
// has the figures).
TiffCompression CompressionOfLevel(int level, int bitDepth) {
    if (level == 0) return {};
    return {COMPRESSION_ADOBE_DEFLATE, level < 0 ? 1 : std::min(level, 9), bitDepth == 16};
}

// About this many bytes of pixels go into one strip: enough for Deflate to
// find its repeats, few enough to stay a few rows.
constexpr std::int64_t kStripBytes = 64 * 1024;

// The normal map as libtiff's client procedures see it: written in place
// through the output when it can seek, else into memory and out at the end.
struct TiffSink {
    explicit TiffSink(ByteOutput& output) : Output(output) {}
    ByteOutput& Output;
    bool InMemory = false;
    std::vector<std::uint8_t> Memory;
    std::uint64_t Position = 0;
    std::uint64_t End = 0;
    TiffMessages Messages;
};

tmsize_t WriteTiffSink(thandle_t handle, void* data, tmsize_t size) {
    auto& sink = *static_cast<TiffSink*>(handle);
    if (size <= 0) return 0;
    return sink.Messages.Guard.Run(tmsize_t{-1}, [&] {
        const std::uint64_t end = sink.Position + static_cast<std::uint64_t>(size);
        if (sink.InMemory) {
            if (sink.Memory.size() < end) sink.Memory.resize(end);
            std::memcpy(sink.Memory.data() + sink.Position, data, static_cast<std::size_t>(size));
        } else {
            sink.Output.WriteAt(static_cast<std::int64_t>(sink.Position), data, size);
        }
        sink.Position = end;
        sink.End = std::max(sink.End, end);
        return size;
    });
}

// libtiff reads nothing back while it writes one new directory; a read from
// the output cannot be done (the output has no reading) and fails.
tmsize_t RefuseTiffRead(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekTiffSink(thandle_t handle, toff_t offset, int whence) {
    auto& sink = *static_cast<TiffSink*>(handle);
    if (whence == SEEK_SET)
        sink.Position = offset;
    else if (whence == SEEK_CUR)
        sink.Position += offset;
    else if (whence == SEEK_END)
        sink.Position = sink.End + offset;
    else
        return static_cast<toff_t>(-1);
    return sink.Position;
}

toff_t SizeOfTiffSink(thandle_t handle) { return static_cast<TiffSink*>(handle)->End; }

class TiffEncoder final : public NormalMapEncoder {
public:
    TiffEncoder(ByteOutput& output, const NormalImageInfo& info, const EncoderSettings& settings);
    ~TiffEncoder() override {
        // After a failure the directory is not written: the file is abandoned.
        if (tiff_) finished_ ? TIFFClose(tiff_) : TIFFCleanup(tiff_);
    }

protected:
    void EncodeRow(const void* row) override;
    void Complete() override;

private:
    void SetTags(const TiffCompression& compression);
    void WriteStrip();

    NormalImageInfo info_;
    TiffSink sink_;  // outlives the handle, which writes through it
    TIFF* tiff_ = nullptr;
    bool finished_ = false;
    std::int64_t rowBytes_ = 0;
    std::uint32_t rowsPerStrip_ = 1;
    std::vector<std::uint8_t> strip_;  // the rows of the strip being filled
    std::uint32_t rowsInStrip_ = 0;
    std::uint32_t rowsWritten_ = 0;
    std::uint32_t stripsWritten_ = 0;
};

TiffEncoder::TiffEncoder(ByteOutput& output, const NormalImageInfo& info, const EncoderSettings& settings)
    : info_(info), sink_(output) {
    // The shape is checked by ImageFormat::CreateNormalMap.
    sink_.InMemory = !output.Seekable();
    rowBytes_ = std::int64_t{info.Width} * info.Channels * (info.BitDepth / 8);
    const TiffCompression compression = CompressionOfLevel(settings.CompressionLevel, info.BitDepth);
    // A classic TIFF addresses 4 GiB; beyond what the strips might take
    // (uncompressed, or Deflate's worst case of a few bytes per block), BigTIFF.
    const std::int64_t worstCase = rowBytes_ * info.Height + rowBytes_ * info.Height / 1000 + (std::int64_t{1} << 24);
    const bool big = worstCase > std::int64_t{0xFFFFFFFF};
    tiff_ = OpenTiffClient("normal map", big ? "w8" : "w", sink_.Messages, &sink_, RefuseTiffRead, WriteTiffSink,
                           SeekTiffSink, SizeOfTiffSink);
    if (!tiff_) RaiseTiffWriteFailure(sink_.Messages, "libtiff cannot start the file");
    rowsPerStrip_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(kStripBytes / rowBytes_, 1, info.Height));
    SetTags(compression);
    strip_.resize(static_cast<std::size_t>(rowBytes_ * rowsPerStrip_));
}

void TiffEncoder::SetTags(const TiffCompression& compression) {
    TIFF* tiff = tiff_;
    bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(info_.Width)) &&
              TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(info_.Height)) &&
              TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(info_.BitDepth)) &&
              TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(info_.Channels)) &&
              TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
              TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
              TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip_) &&
              TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression.Scheme);
    if (ok && info_.Channels == 4) {
        const std::uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
        ok = TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, alpha);
    }
    if (ok && compression.Predictor) ok = TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (ok && compression.Scheme == COMPRESSION_ADOBE_DEFLATE)
        ok = TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, compression.Level);
    if (!ok) RaiseTiffWriteFailure(sink_.Messages, "libtiff refused a tag");
}

void TiffEncoder::EncodeRow(const void* row) {
    // Rows are given in the machine's byte order, which libtiff's "w" writes.
    std::memcpy(strip_.data() + rowsInStrip_ * rowBytes_, row, static_cast<std::size_t>(rowBytes_));
    ++rowsWritten_;
    if (++rowsInStrip_ == rowsPerStrip_ || rowsWritten_ == static_cast<std::uint32_t>(info_.Height)) WriteStrip();
}

void TiffEncoder::WriteStrip() {
    sink_.Messages.Clear();
    // A whole strip at once: libtiff's Deflate then uses libdeflate, and the
    // differencing works on our own copy of the rows.
    if (TIFFWriteEncodedStrip(tiff_, stripsWritten_, strip_.data(), rowsInStrip_ * rowBytes_) < 0)
        RaiseTiffWriteFailure(sink_.Messages, "a strip cannot be written");
    ++stripsWritten_;
    rowsInStrip_ = 0;
}

void TiffEncoder::Complete() {
    sink_.Messages.Clear();
    if (!TIFFWriteDirectory(tiff_)) RaiseTiffWriteFailure(sink_.Messages, "the directory cannot be written");
    finished_ = true;
    if (sink_.InMemory) sink_.Output.Write(sink_.Memory.data(), static_cast<std::int64_t>(sink_.End));
}

// ---------------------------------------------------------------------------

class TiffFormat final : public ImageFormat {
public:
    std::string Name() const override { return kTiffName; }
    std::vector<std::string> Extensions() const override { return {".tif", ".tiff"}; }
    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.Reads16Bits = true;
        traits.ReadsFloat = true;
        traits.ReadsAlpha = true;
        traits.Writing = RowWriting::InOrder;
        return traits;
    }

    bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string&) const override {
        if (size < 4) return false;
        // Classic TIFF (42) and BigTIFF (43), in either byte order.
        return (head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
               (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43));
    }

    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                    const HeightReading& reading) const override {
        return std::make_unique<TiffDecoder>(input, reading);
    }

    NormalMapLimits EncoderLimits() const override { return {.Depth16 = true}; }

protected:
    std::unique_ptr<NormalMapEncoder> OpenNormalMap(ByteOutput& output, const NormalImageInfo& info,
                                                      const EncoderSettings& settings) const override {
        return std::make_unique<TiffEncoder>(output, info, settings);
    }
};

}  // namespace

std::shared_ptr<const ImageFormat> MakeTiffFormat() { return std::make_shared<TiffFormat>(); }

}  // namespace quilvane
