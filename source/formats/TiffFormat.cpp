// TIFF height maps and normal maps, over libtiff.
//
// Reading takes the first directory, a row at a time: strips through
// TIFFReadScanline (libtiff decodes a scanline at a time and reads a large
// compressed strip in pieces), tiles one row of tiles at a time, and of an
// image whose samples lie in separate planes only the plane of the sample
// asked for. Writing puts rows into strips of a few rows, or the tiles of a
// georeferenced normal map, compressed on every core and written in order.
//
// libtiff reports errors through handlers set per handle (TIFFOpenOptions):
// they record the text and return, libtiff's call fails, and the caller
// raises once the call has returned, so no exception crosses libtiff's C
// code. Failures of the input or output themselves (a read error, a full
// disk) are kept as they were thrown and raised unchanged.
#include "CallbackGuard.h"
#include "Formats.h"
#include "ParallelDeflate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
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
        gate_ = reading.Progress;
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
    void ReadGeoreferencing();
    TiffColours ReadColours(std::uint16_t photometric, std::uint16_t compression);
    void CheckSampleFormat(TiffColours colours, int bits);
    void ChooseSample(TiffColours colours, int samplesPerPixel, const HeightReading& reading);
    void ReadColourMap(int bits, StoredPalette& palette);
    void PlanBuffer(std::uint32_t width, const MemoryBudget& budget);
    std::int64_t CheckStoredSizes();
    void ReadScanline(std::uint32_t row, void* heights);
    void ReadTileRow(std::uint32_t row, void* heights);
    void ConvertSamples(const std::uint8_t* from, std::uint32_t count, void* heights, std::uint32_t at) const;

    TiffSource source_;  // outlives the handle, which reads through it
    ProgressGate* gate_ = nullptr;
    std::int64_t bufferLimit_;  // the most bytes one buffer may hold (a scanline, a row of tiles, a stored strip)
    TiffReadHandle tiff_;
    HeightImageInfo info_;
    TiffSampling sampling_;
    bool tiled_ = false;
    bool signed_ = false;  // samples are two's complement integers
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
    info_.Type = sampling_.Height.Heights();
    // Orientations other than these two (mirrored or transposed pictures) are
    // read as stored, rows from the first on, as if they were top-left.
    info_.TopDown = TiffTag<std::uint16_t>(tiff, TIFFTAG_ORIENTATION) != ORIENTATION_BOTLEFT;
    PlanBuffer(width, reading.Memory);
    ReadGeoreferencing();
}

// ---------------------------------------------------------------------------
// Georeferencing: the GeoTIFF tags and GDAL's nodata tag, through libtiff's
// own custom-tag support (no libgeotiff: the tags are only carried, never
// interpreted here, and libtiff reads unknown tags itself).

// The tags kept, with the type each must have.
constexpr ttag_t kModelPixelScale = 33550;
constexpr ttag_t kModelTiepoint = 33922;
constexpr ttag_t kModelTransformation = 34264;
constexpr ttag_t kGeoKeyDirectory = 34735;
constexpr ttag_t kGeoDoubleParams = 34736;
constexpr ttag_t kGeoAsciiParams = 34737;
constexpr ttag_t kGdalNodata = 42113;

// The longest list of tiepoints or parameters kept (a tiepoint is 6
// doubles; real files hold one, or a few thousand for a warped grid).
constexpr std::uint32_t kMostGeoValues = 6 * 65536;

// The values of custom tag `tag` of a directory libtiff read: whether the
// file has it, and (where it has the type `type`) its count and values. A
// tag libtiff does not know it reads as an anonymous field of the file's own
// type, its count passed as 32 bits; one it knows (a later libtiff may know
// these) as its definition says, which this follows.
struct TiffTagValues {
    bool Present = false;
    bool RightType = false;
    std::uint32_t Count = 0;
    const void* Data = nullptr;
};

TiffTagValues ReadCustomTag(TIFF* tiff, ttag_t tag, TIFFDataType type) {
    TiffTagValues values;
    const TIFFField* field = TIFFFindField(tiff, tag, TIFF_ANY);
    if (field == nullptr) return values;
    void* data = nullptr;
    if (TIFFFieldPassCount(field)) {
        if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
            std::uint32_t count = 0;
            values.Present = TIFFGetField(tiff, tag, &count, &data) != 0;
            values.Count = count;
        } else {
            std::uint16_t count = 0;
            values.Present = TIFFGetField(tiff, tag, &count, &data) != 0;
            values.Count = count;
        }
    } else if (TIFFFieldDataType(field) == TIFF_ASCII) {
        values.Present = TIFFGetField(tiff, tag, &data) != 0;
        values.Count = data != nullptr ? static_cast<std::uint32_t>(std::strlen(static_cast<const char*>(data)) + 1) : 0;
    } else {
        // A fixed count, as the definition says: an array where above one.
        values.Present = TIFFGetField(tiff, tag, &data) != 0;
        const int fixed = TIFFFieldReadCount(field);
        if (fixed <= 1) return values;  // a single value: not what these tags hold
        values.Count = static_cast<std::uint32_t>(fixed);
    }
    values.Data = data;
    values.RightType = values.Present && data != nullptr && TIFFFieldDataType(field) == type;
    return values;
}

// Raises the damaged-image error for a georeferencing tag that is not as
// GeoTIFF defines it: refused rather than dropped, so that a normal map (or
// a conversion that needs the pixel sizes) never goes without it unsaid.
[[noreturn]] void RaiseBadGeoTag(const char* what) {
    RaiseDamagedImage(kTiffName, std::string("its georeferencing is inconsistent: ") + what);
}

// The doubles of tag `tag` (`name` in messages), refused unless their count
// is `exactly` (where not 0) or a multiple of `multiple` up to kMostGeoValues.
std::vector<double> ReadGeoDoubles(TIFF* tiff, ttag_t tag, const char* name, std::uint32_t exactly,
                                   std::uint32_t multiple) {
    const TiffTagValues values = ReadCustomTag(tiff, tag, TIFF_DOUBLE);
    if (!values.Present) return {};
    if (!values.RightType) RaiseBadGeoTag((std::string(name) + " is not of doubles").c_str());
    const bool countFits = exactly != 0 ? values.Count == exactly
                                        : values.Count > 0 && values.Count % multiple == 0 && values.Count <= kMostGeoValues;
    if (!countFits) RaiseBadGeoTag((std::string(name) + " has " + std::to_string(values.Count) + " values").c_str());
    const auto* first = static_cast<const double*>(values.Data);
    return std::vector<double>(first, first + values.Count);
}

// The text of ASCII tag `tag`, without its ending NUL (and anything after
// an inner one), or nothing where the file has none.
std::optional<std::string> ReadGeoText(TIFF* tiff, ttag_t tag, const char* name) {
    const TiffTagValues values = ReadCustomTag(tiff, tag, TIFF_ASCII);
    if (!values.Present) return std::nullopt;
    if (!values.RightType) RaiseBadGeoTag((std::string(name) + " is not text").c_str());
    const auto* text = static_cast<const char*>(values.Data);
    return std::string(text, std::find(text, text + values.Count, '\0'));
}

// The GeoKey directory: a header (version 1, revision, minor revision, the
// number of keys N) and N keys of 4 shorts (the key, where its value lies:
// 0 in the key itself, or tag 34735, 34736 or 34737; its count; its value or
// offset). Refused unless its length is 4 + 4N and every key's values lie
// within the tag it names.
void CheckGeoKeys(const Georeferencing& geo) {
    const std::vector<std::uint16_t>& keys = geo.GeoKeys;
    if (keys.size() < 4) RaiseBadGeoTag("the GeoKey directory has no header");
    if (keys[0] != 1) RaiseBadGeoTag("the GeoKey directory is not of version 1");
    if (keys.size() != 4 + std::size_t{4} * keys[3])
        RaiseBadGeoTag(("the GeoKey directory holds " + std::to_string(keys.size()) + " shorts for " +
                        std::to_string(keys[3]) + " keys")
                           .c_str());
    for (std::size_t k = 4; k < keys.size(); k += 4) {
        const std::uint16_t location = keys[k + 1], count = keys[k + 2], offset = keys[k + 3];
        const std::size_t end = std::size_t{offset} + count;
        const bool fits = location == 0                  ? count == 1
                          : location == kGeoKeyDirectory ? end <= keys.size()
                          : location == kGeoDoubleParams ? end <= geo.GeoDoubles.size()
                          : location == kGeoAsciiParams  ? end <= geo.GeoAscii.size() + 1
                                                         : false;
        if (!fits) RaiseBadGeoTag(("GeoKey " + std::to_string(keys[k]) + " points outside its values").c_str());
    }
}

// The missing heights GDAL_NODATA names: a number as C writes it ("-9999",
// "nan", "-3.4028234663852886e+38"), spaces around it allowed; any other
// text is refused as damaged.
Nodata ParseGdalNodata(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) RaiseBadGeoTag("its GDAL_NODATA tag is empty");
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    if (*begin == '+') ++begin;  // from_chars takes no plus sign
    double value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    // A number beyond the double range is taken as the infinity it stands for.
    if ((error != std::errc() && error != std::errc::result_out_of_range) || stop != end)
        RaiseBadGeoTag(("its GDAL_NODATA tag '" + text + "' is not a number").c_str());
    if (error == std::errc::result_out_of_range) {
        const bool negative = *begin == '-';
        const bool tiny = std::strtod(std::string(begin, end).c_str(), nullptr) == 0;
        value = tiny ? (negative ? -0.0 : 0.0) : negative ? -HUGE_VAL : HUGE_VAL;
    }
    return Nodata::Of(value);
}

void TiffDecoder::ReadGeoreferencing() {
    TIFF* tiff = tiff_.get();
    Georeferencing geo;
    geo.PixelScale = ReadGeoDoubles(tiff, kModelPixelScale, "ModelPixelScale", 3, 0);
    geo.Tiepoints = ReadGeoDoubles(tiff, kModelTiepoint, "ModelTiepoint", 0, 6);
    geo.Transformation = ReadGeoDoubles(tiff, kModelTransformation, "ModelTransformation", 16, 0);
    geo.GeoDoubles = ReadGeoDoubles(tiff, kGeoDoubleParams, "GeoDoubleParams", 0, 1);
    if (auto text = ReadGeoText(tiff, kGeoAsciiParams, "GeoAsciiParams")) geo.GeoAscii = std::move(*text);
    const TiffTagValues keys = ReadCustomTag(tiff, kGeoKeyDirectory, TIFF_SHORT);
    if (keys.Present) {
        if (!keys.RightType) RaiseBadGeoTag("the GeoKey directory is not of shorts");
        if (keys.Count > kMostGeoValues) RaiseBadGeoTag("the GeoKey directory is too long");
        const auto* first = static_cast<const std::uint16_t*>(keys.Data);
        geo.GeoKeys.assign(first, first + keys.Count);
        CheckGeoKeys(geo);
    }
    for (const double v : geo.PixelScale)
        if (!std::isfinite(v)) RaiseBadGeoTag("ModelPixelScale is not finite");
    for (const double v : geo.Tiepoints)
        if (!std::isfinite(v)) RaiseBadGeoTag("ModelTiepoint is not finite");
    for (const double v : geo.Transformation)
        if (!std::isfinite(v)) RaiseBadGeoTag("ModelTransformation is not finite");
    info_.Geo = std::move(geo);
    if (auto nodata = ReadGeoText(tiff, kGdalNodata, "GDAL_NODATA")) info_.FileNodata = ParseGdalNodata(*nodata);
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

// Refuses sample formats and sizes not read: unsigned 32-bit integers,
// signed integers other than 8, 16 and 32 bits, floats other than 32-bit,
// and floats or signed integers indexed or stored white-is-zero.
void TiffDecoder::CheckSampleFormat(TiffColours colours, int bits) {
    const auto format = TiffTag<std::uint16_t>(tiff_.get(), TIFFTAG_SAMPLEFORMAT);
    if (format == SAMPLEFORMAT_IEEEFP) {
        if (bits != 32) RaiseUnreadableImage(kTiffName, std::to_string(bits) + "-bit floating-point samples");
        if (colours == TiffColours::Palette || sampling_.Invert)
            RaiseUnreadableImage(kTiffName, "floating-point samples with indexed or white-is-zero colour");
        return;
    }
    if (format == SAMPLEFORMAT_INT) {
        if (bits != 8 && bits != 16 && bits != 32)
            RaiseUnreadableImage(kTiffName, std::to_string(bits) + "-bit signed integer samples");
        if (colours == TiffColours::Palette || sampling_.Invert)
            RaiseUnreadableImage(kTiffName, "signed integer samples with indexed or white-is-zero colour");
        signed_ = true;
        return;
    }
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
    pixels.Signed = signed_;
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
// bufferLimit_. With libtiff's own buffer of a strip's or tile's stored
// bytes, that is what reading holds at once (a picture of one tile, or one
// row of tiles, is held whole): checked against the conversion's budget.
void TiffDecoder::PlanBuffer(std::uint32_t width, const MemoryBudget& budget) {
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
    // libtiff reads a strip of more than 10 MiB in parts, a few rows at a
    // time; a smaller strip, and any tile, whole.
    std::int64_t stored = CheckStoredSizes();
    if (!tiled_) stored = std::min<std::int64_t>(stored, std::int64_t{10} << 20);
    CheckMemoryNeed(budget, bytes + stored + (std::int64_t{1} << 20));
    buffer_.resize(static_cast<std::size_t>(bytes));
}

// libtiff reads the stored bytes of a strip or tile whole before decoding
// it, so the largest of those read (of the plane read) is held at once:
// refused beyond bufferLimit_. A count beyond the end of the file is
// damage, which reading that strip reports. Returns the largest.
std::int64_t TiffDecoder::CheckStoredSizes() {
    TIFF* tiff = tiff_.get();
    const std::uint32_t count = tiled_ ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const std::uint32_t perPlane = count / static_cast<std::uint32_t>(planes_);
    std::int64_t largest = 0;
    for (std::uint32_t i = 0; i < perPlane; ++i) {
        int error = 0;
        const std::uint64_t stored =
            TIFFGetStrileByteCountWithErr(tiff, static_cast<std::uint32_t>(sampling_.Plane) * perPlane + i, &error);
        const std::uint64_t held = std::min(stored, source_.Length);
        if (held > static_cast<std::uint64_t>(bufferLimit_)) RaiseError(kImageTooLarge);
        largest = std::max(largest, static_cast<std::int64_t>(held));
    }
    return largest;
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
        // Where that row is the whole picture, decoding it is the reading of
        // a picture held whole: reported between tiles, and stopped there
        // when asked.
        const bool whole = row == 0 && tileLength_ >= static_cast<std::uint32_t>(info_.Height);
        std::uint8_t* tile = buffer_.data();
        for (std::uint32_t x = 0; x < width; x += tileWidth_, tile += tileBytes_) {
            if (whole) CheckStep(gate_, ProgressStage::Reading, x, width);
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

// How strips and tiles are compressed.
struct TiffCompression {
    std::uint16_t Scheme = COMPRESSION_NONE;
    int Level = 0;           // Deflate's level, where it applies
    bool Predictor = false;  // horizontal differencing before compressing
};

// The compression of a level, as zlib counts: 0 none, 1 to 9 Deflate at that
// level, -1 our fast default, Deflate at level 1 (LibdeflateLevel).
// Horizontal differencing goes with 16-bit samples only: it shrinks 16-bit
// normal maps by a fifth and makes 8-bit ones larger (bench/README.md, "TIFF
// compression settings", has the figures).
TiffCompression CompressionOfLevel(int level, int bitDepth) {
    if (level == 0) return {};
    return {COMPRESSION_ADOBE_DEFLATE, level, bitDepth == 16};
}

// About this many bytes of pixels go into one strip: enough for Deflate to
// find its repeats, few enough to stay a few rows.
constexpr std::int64_t kStripBytes = 64 * 1024;

// The side of a georeferenced normal map's tiles: what cloud-optimised
// GeoTIFFs and GIS tools expect of large rasters.
constexpr std::uint32_t kGeoTileSize = 512;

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

// The pixels go into the file in pieces: strips of a few rows, or (for a
// georeferenced normal map) tiles of kGeoTileSize², each row of tiles
// gathered as its rows arrive. libtiff lays out the file and its directory;
// the pieces are compressed here, with libdeflate on every core
// (ParallelPieces), after the same horizontal differencing libtiff would do,
// and handed to libtiff whole (TIFFWriteRawStrip, TIFFWriteRawTile): the
// decoded pixels are those libtiff's own Deflate would give.
class TiffEncoder final : public NormalMapEncoder {
public:
    TiffEncoder(ByteOutput& output, const NormalImageInfo& info, const EncoderSettings& settings);
    ~TiffEncoder() override {
        pieces_.reset();  // its threads stop before the handle goes
        // After a failure the directory is not written: the file is abandoned.
        if (tiff_) finished_ ? TIFFClose(tiff_) : TIFFCleanup(tiff_);
    }

protected:
    void EncodeRow(const void* row) override;
    void Complete() override;

private:
    void ChooseLayout(const TiffCompression& compression, const EncoderSettings& settings);
    void SetTags(const TiffCompression& compression);
    void SetGeoTags();
    void StartPieces();
    void SubmitPieces();
    void WritePiece(const DeflatePiece& piece);

    NormalImageInfo info_;
    TiffSink sink_;  // outlives the handle, which writes through it
    TIFF* tiff_ = nullptr;
    bool finished_ = false;
    std::int64_t rowBytes_ = 0;
    bool tiled_ = false;
    std::uint32_t rowsPerPiece_ = 1;     // of a strip, or a tile's side
    std::int64_t pieceRowBytes_ = 0;     // a row of a strip, or of a tile
    std::int64_t pieceCount_ = 0;        // strips or tiles
    int threads_ = 1;                    // compressing the pieces
    std::size_t inFlight_ = 1;           // pieces compressed or waiting, at most
    std::unique_ptr<ParallelPieces> pieces_;
    std::vector<DeflatePiece*> filling_;  // the strip, or the row of tiles, being filled
    std::uint32_t rowsInPiece_ = 0;
    std::uint32_t rowsWritten_ = 0;
};

TiffEncoder::TiffEncoder(ByteOutput& output, const NormalImageInfo& info, const EncoderSettings& settings)
    : info_(info), sink_(output) {
    // The shape is checked by ImageFormat::CreateNormalMap.
    sink_.InMemory = !output.Seekable();
    rowBytes_ = std::int64_t{info.Width} * info.Channels * (info.BitDepth / 8);
    const TiffCompression compression = CompressionOfLevel(settings.CompressionLevel, info.BitDepth);
    ChooseLayout(compression, settings);
    // A classic TIFF addresses 4 GiB; beyond what the pieces might take
    // (uncompressed, the edge tiles' padding included, or Deflate's worst
    // case of a few bytes per block), BigTIFF.
    const std::int64_t stored = pieceCount_ * pieceRowBytes_ * rowsPerPiece_;
    const std::int64_t worstCase = stored + stored / 1000 + (std::int64_t{1} << 24);
    const bool big = worstCase > std::int64_t{0xFFFFFFFF};
    tiff_ = OpenTiffClient("normal map", big ? "w8" : "w", sink_.Messages, &sink_, RefuseTiffRead, WriteTiffSink,
                           SeekTiffSink, SizeOfTiffSink);
    if (!tiff_) RaiseTiffWriteFailure(sink_.Messages, "libtiff cannot start the file");
    SetTags(compression);

    std::function<ParallelPieces::Work()> work;
    if (compression.Scheme == COMPRESSION_NONE) {
        // Stored as they are: the piece's bytes become its output.
        work = [] { return [](DeflatePiece& piece) { std::swap(piece.In, piece.Out); }; };
    } else {
        std::function<void(DeflatePiece&)> differencing;
        if (compression.Predictor) {
            // libtiff's horizontal differencing of 16-bit samples: each
            // sample less the one of the pixel before it, row by row of the
            // piece, in the machine's byte order, wrapping around.
            const std::size_t rowWords = static_cast<std::size_t>(pieceRowBytes_ / 2);
            const std::size_t channels = static_cast<std::size_t>(info.Channels);
            differencing = [rowWords, channels](DeflatePiece& piece) {
                std::uint8_t* bytes = piece.In.data();
                const std::size_t rows = piece.In.size() / (rowWords * 2);
                for (std::size_t r = 0; r < rows; ++r, bytes += rowWords * 2)
                    for (std::size_t i = rowWords - 1; i >= channels; --i) {
                        std::uint16_t here, before;
                        std::memcpy(&here, bytes + 2 * i, 2);
                        std::memcpy(&before, bytes + 2 * (i - channels), 2);
                        here = static_cast<std::uint16_t>(here - before);
                        std::memcpy(bytes + 2 * i, &here, 2);
                    }
            };
        }
        work = ZlibWork(compression.Level, std::move(differencing));
    }
    pieces_ = std::make_unique<ParallelPieces>(threads_, inFlight_, std::move(work),
                                               [this](DeflatePiece& piece) { WritePiece(piece); });
}

// Tiles for a georeferenced normal map, strips for a texture: a texture is
// read whole by the programs that take it, for which strips of a few rows
// are the simplest layout and the one every TIFF reader handles, while GIS
// tools read windows of a large raster and build overviews tile by tile.
// Tiles hold a row of tiles while it fills (kGeoTileSize rows); where that
// and the tiles being compressed do not fit the memory budget (a raster
// hundreds of thousands of pixels wide), the georeferenced normal map is
// written in strips too.
void TiffEncoder::ChooseLayout(const TiffCompression& compression, const EncoderSettings& settings) {
    const bool compressed = compression.Scheme != COMPRESSION_NONE;
    if (info_.Geo.Present()) {
        const std::int64_t across = (info_.Width + kGeoTileSize - 1) / kGeoTileSize;
        const std::int64_t down = (info_.Height + kGeoTileSize - 1) / kGeoTileSize;
        const std::int64_t tileRowBytes = std::int64_t{kGeoTileSize} * info_.Channels * (info_.BitDepth / 8);
        const int threads = compressed ? DeflateThreads(across * down, settings.Threads) : 1;
        // The row of tiles filling, up to one more being compressed, and
        // each thread's output room.
        const std::int64_t need = (2 * across + 2 * threads) * tileRowBytes * kGeoTileSize;
        if (settings.Memory.Allows(need)) {
            tiled_ = true;
            rowsPerPiece_ = kGeoTileSize;
            pieceRowBytes_ = tileRowBytes;
            pieceCount_ = across * down;
            threads_ = threads;
            inFlight_ = static_cast<std::size_t>(across + 2 * threads);
            return;
        }
    }
    rowsPerPiece_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(kStripBytes / rowBytes_, 1, info_.Height));
    pieceRowBytes_ = rowBytes_;
    pieceCount_ = (info_.Height + rowsPerPiece_ - 1) / rowsPerPiece_;
    threads_ = compressed ? DeflateThreads(pieceCount_, settings.Threads) : 1;
    inFlight_ = static_cast<std::size_t>(4 * threads_);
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
              TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression.Scheme);
    if (ok && tiled_)
        ok = TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kGeoTileSize) && TIFFSetField(tiff, TIFFTAG_TILELENGTH, kGeoTileSize);
    else if (ok)
        ok = TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerPiece_);
    if (ok && info_.Channels == 4) {
        const std::uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
        ok = TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, alpha);
    }
    if (ok && compression.Predictor) ok = TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (!ok) RaiseTiffWriteFailure(sink_.Messages, "libtiff refused a tag");
    if (info_.Geo.Present()) SetGeoTags();
}

// Writes the height map's georeferencing as it was stored: libtiff is told
// the GeoTIFF tags (on this handle only) and writes them with the directory.
void TiffEncoder::SetGeoTags() {
    // Counts passed as 32 bits (TIFF_VARIABLE2); the ASCII tag as text.
    static const TIFFFieldInfo kGeoFields[] = {
        {kModelPixelScale, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelPixelScaleTag")},
        {kModelTiepoint, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelTiepointTag")},
        {kModelTransformation, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
         const_cast<char*>("ModelTransformationTag")},
        {kGeoKeyDirectory, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoKeyDirectoryTag")},
        {kGeoDoubleParams, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoDoubleParamsTag")},
        {kGeoAsciiParams, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GeoASCIIParamsTag")},
    };
    TIFF* tiff = tiff_;
    const Georeferencing& geo = info_.Geo;
    // A tag libtiff already knows is kept as it defines it; only those it
    // does not are added. Either way each is set as defined here.
    bool ok = TIFFMergeFieldInfo(tiff, kGeoFields, std::size(kGeoFields)) == 0;
    const auto doubles = [&](ttag_t tag, const std::vector<double>& values) {
        if (ok && !values.empty())
            ok = TIFFSetField(tiff, tag, static_cast<std::uint32_t>(values.size()), values.data()) != 0;
    };
    doubles(kModelPixelScale, geo.PixelScale);
    doubles(kModelTiepoint, geo.Tiepoints);
    doubles(kModelTransformation, geo.Transformation);
    if (ok && !geo.GeoKeys.empty())
        ok = TIFFSetField(tiff, kGeoKeyDirectory, static_cast<std::uint32_t>(geo.GeoKeys.size()), geo.GeoKeys.data()) != 0;
    doubles(kGeoDoubleParams, geo.GeoDoubles);
    if (ok && !geo.GeoAscii.empty()) ok = TIFFSetField(tiff, kGeoAsciiParams, geo.GeoAscii.c_str()) != 0;
    if (!ok) RaiseTiffWriteFailure(sink_.Messages, "libtiff refused a georeferencing tag");
}

// Takes the pieces the next rows go into: one strip, or a row of tiles.
void TiffEncoder::StartPieces() {
    const std::size_t count = tiled_ ? static_cast<std::size_t>((info_.Width + kGeoTileSize - 1) / kGeoTileSize) : 1;
    // The last strip holds the rows left; a tile is always whole.
    const std::uint32_t rows =
        tiled_ ? rowsPerPiece_ : std::min(rowsPerPiece_, static_cast<std::uint32_t>(info_.Height) - rowsWritten_);
    filling_.clear();
    for (std::size_t i = 0; i < count; ++i) {
        DeflatePiece& piece = pieces_->Take();
        piece.In.resize(static_cast<std::size_t>(pieceRowBytes_ * rows));
        filling_.push_back(&piece);
    }
}

void TiffEncoder::EncodeRow(const void* row) {
    if (rowsInPiece_ == 0) StartPieces();
    // Rows are given in the machine's byte order, which libtiff's "w" writes.
    const auto* from = static_cast<const std::uint8_t*>(row);
    if (!tiled_) {
        std::memcpy(filling_[0]->In.data() + rowsInPiece_ * rowBytes_, from, static_cast<std::size_t>(rowBytes_));
    } else {
        // Each tile its part of the row; the last one's part past the
        // picture's right edge is zeros.
        for (std::size_t t = 0; t < filling_.size(); ++t) {
            std::uint8_t* to = filling_[t]->In.data() + rowsInPiece_ * pieceRowBytes_;
            const std::int64_t at = static_cast<std::int64_t>(t) * pieceRowBytes_;
            const std::int64_t n = std::min(pieceRowBytes_, rowBytes_ - at);
            std::memcpy(to, from + at, static_cast<std::size_t>(n));
            if (n < pieceRowBytes_) std::memset(to + n, 0, static_cast<std::size_t>(pieceRowBytes_ - n));
        }
    }
    ++rowsWritten_;
    if (++rowsInPiece_ == rowsPerPiece_ || rowsWritten_ == static_cast<std::uint32_t>(info_.Height)) SubmitPieces();
}

void TiffEncoder::SubmitPieces() {
    for (DeflatePiece* piece : filling_) {
        // A tile's rows below the picture's bottom edge are zeros.
        const std::size_t filled = static_cast<std::size_t>(rowsInPiece_ * pieceRowBytes_);
        std::memset(piece->In.data() + filled, 0, piece->In.size() - filled);
        pieces_->Submit(*piece);
    }
    filling_.clear();
    rowsInPiece_ = 0;
}

// Hands a compressed piece to libtiff, which appends it to the file and
// records where it lies. Pieces arrive in the order they were submitted,
// which is their strip or tile number.
void TiffEncoder::WritePiece(const DeflatePiece& piece) {
    sink_.Messages.Clear();
    const auto index = static_cast<std::uint32_t>(piece.Index);
    auto* data = const_cast<std::uint8_t*>(piece.Out.data());
    const auto size = static_cast<tmsize_t>(piece.Out.size());
    const tmsize_t written =
        tiled_ ? TIFFWriteRawTile(tiff_, index, data, size) : TIFFWriteRawStrip(tiff_, index, data, size);
    if (written != size)
        RaiseTiffWriteFailure(sink_.Messages, tiled_ ? "a tile cannot be written" : "a strip cannot be written");
}

void TiffEncoder::Complete() {
    pieces_->Finish();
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
