// The in-memory fuzz targets (FuzzDecode.h). One input is one height map of
// the family's format (no leading byte: the seeds are the files as they
// are); its length picks how it is read and what is written (kVariants), so
// that every reading and every kind of normal map is reached without a byte
// of the file given up for it. For each input:
//   - the format's decoder opens it from memory under the budget of
//     kFuzzMemoryBudget: a header whose picture would cost more is refused
//     there, before anything is decoded;
//   - a picture up to kConvertedPixels is converted as the write command
//     converts it, rows streamed from the decoder into the band loop, and
//     (for two variants) its normal map encoded to memory by the format's
//     encoder where it writes normal maps (every encoder is lossless) and
//     read back: the file is claimed by its format, has the map's shape,
//     and its red samples are the red components written; a larger picture
//     has only its rows read, a row at a time;
//   - for one variant in kVariants a picture that was read is opened once
//     more with a progress report that stops at once: the decoder stops
//     with nothing left behind.
// A refusal with a message (QuilvaneError) is the answer to a bad file;
// anything else, a crash, a leak or a sanitizer's report aborts.
#include "FuzzDecode.h"

#include <quilvane/ImageFormats.h>
#include <quilvane/QuilvaneError.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FormatStreams.h"
#include "FuzzSupport.h"
#include "NormalKernel.h"

namespace quilvane::fuzz {
namespace {

// Pictures up to this many pixels (256 x 256) are converted, and their
// normal maps encoded and read back; larger ones only have their rows read.
// The conversion's own paths are the other target's; what matters here is
// the decoders, whose time goes to large pictures (a few kilobytes of PNG
// hold megapixels), and a target that stops there keeps its pace.
constexpr std::int64_t kConvertedPixels = std::int64_t{1} << 16;
constexpr float kScale = 0.75f;

// How an input is read and what is written of it, picked by its length.
struct Variant {
    SampleLayout Layout;
    HeightChannel Channel;
    OutputFormat Write;
    int Depth;       // 16: where the format writes 16-bit normal maps; 8 elsewhere
    bool Encode;     // the normal map encoded and read back (the encoders' set-up, libwebp's above
                     // all, costs more than a small picture's decoding: two variants of eight)
    bool CancelToo;  // opened again with a report that stops at once
};

constexpr Variant kVariants[] = {
    {SampleLayout::RGB, HeightChannel::Default, OutputFormat::RGB, 8, true, false},
    {SampleLayout::OneByte, HeightChannel::Default, OutputFormat::RGBA, 8, false, false},
    {SampleLayout::RGB, HeightChannel::Red, OutputFormat::RGB, 16, false, false},
    {SampleLayout::RGB, HeightChannel::Green, OutputFormat::RGBA, 8, false, false},
    {SampleLayout::RGB, HeightChannel::Alpha, OutputFormat::RGBA, 16, true, false},
    {SampleLayout::OneByte, HeightChannel::Blue, OutputFormat::RGB, 8, false, false},
    {SampleLayout::RGB, HeightChannel::Default, OutputFormat::RGBA, 16, false, false},
    {SampleLayout::RGB, HeightChannel::Default, OutputFormat::RGB, 8, false, true},
};

// The registered format of a name, or nullptr where the build left it out.
std::shared_ptr<const ImageFormat> Named(const std::string& name) {
    for (const auto& format : RegisteredImageFormats())
        if (format->Name() == name) return format;
    return nullptr;
}

struct Family {
    std::shared_ptr<const ImageFormat> Png, Tiff, Exr, Jpeg, Webp, Pnm, Tga;
};

const Family& Formats() {
    static const Family family = [] {
        return Family{Named("PNG"),  Named("TIFF"), Named("OpenEXR"), Named("JPEG"),
                      Named("WebP"), Named("PNM"),  Named("TGA")};
    }();
    return family;
}

const ImageFormat& Registered(const std::shared_ptr<const ImageFormat>& format, const char* name) {
    if (!format) Fail(std::string("no format ") + name + " is registered");
    return *format;
}

// The format `family`'s target reads its input as. The stb family's two
// formats are told apart as a file named .tga is: PNM where its signature
// claims the bytes, TGA otherwise.
const ImageFormat& FormatOf(std::string_view family, const std::uint8_t* data, std::size_t size) {
    const Family& f = Formats();
    if (family == "png") return Registered(f.Png, "PNG");
    if (family == "tiff") return Registered(f.Tiff, "TIFF");
    if (family == "exr") return Registered(f.Exr, "OpenEXR");
    if (family == "jpeg") return Registered(f.Jpeg, "JPEG");
    if (family == "webp") return Registered(f.Webp, "WebP");
    if (family == "stb")
        return Registered(f.Pnm, "PNM").ClaimsHeightMap(data, std::min(size, kSignatureBytes), ".tga")
                   ? *f.Pnm
                   : Registered(f.Tga, "TGA");
    Fail("no decoder family " + std::string(family));
}

HeightReading ReadingOf(const Variant& variant, ProgressGate* gate = nullptr) {
    HeightReading reading;
    reading.Layout = variant.Layout;
    reading.Channel = variant.Channel;
    reading.Memory.Bytes = kFuzzMemoryBudget;
    reading.Progress = gate;
    return reading;
}


void CheckShape(const ImageFormat& format, const HeightImageInfo& info) {
    if (info.Width <= 0 || info.Height <= 0)
        Fail(format.Name() + " opened a picture of " + std::to_string(info.Width) + " x " +
             std::to_string(info.Height) + " pixels");
}

// Every row of a picture too large to convert, one at a time.
void ReadEveryRow(HeightMapDecoder& decoder) {
    const HeightImageInfo& info = decoder.Info();
    std::vector<std::uint8_t> row(static_cast<std::size_t>(info.Width) * SampleSize(info.Type));
    for (std::int32_t y = 0; y < info.Height; ++y) decoder.ReadRow(row.data());
}

// The normal map of the picture `decoder` opened, rows in stored order, as
// the write command computes it for an encoder: components red first, the
// file's missing heights missing.
std::vector<std::uint8_t> Convert(const ImageFormat& format, MemoryInput& input, HeightMapDecoder& decoder,
                                  const HeightReading& reading, const Variant& variant, int depth) {
    const HeightImageInfo info = decoder.Info();
    DecoderSource source(
        decoder, [&] { return format.OpenHeightMap(input, reading); }, CurrentFormatLimits().HeldHeightBytes,
        info.FileNodata);
    NormalConvention convention;
    convention.TopDown = info.TopDown;
    convention.RedFirst = true;
    convention.Wide = depth == 16;
    convention.Missing = info.FileNodata;
    const int entry = EntryBytes(variant.Write, convention);
    const std::ptrdiff_t stride = std::ptrdiff_t{entry} * info.Width;
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(stride) * info.Height);
    BufferSink sink(entries.data(), stride, entry);
    ComputeNormalBands(source.Shape(), kScale, variant.Write, stride, source, sink, 1, convention);
    return entries;
}

// Encodes the normal map `entries` (rows in stored order) with `format`'s
// encoder to memory and reads its red components back.
void EncodeAndReadBack(const ImageFormat& format, const HeightImageInfo& info, const std::vector<std::uint8_t>& entries,
                       const Variant& variant, int depth) {
    NormalImageInfo shape;
    shape.Width = info.Width;
    shape.Height = info.Height;
    shape.Channels = BytesPerEntry(variant.Write);
    shape.BitDepth = depth;
    shape.Geo = info.Geo;
    EncoderSettings settings;
    settings.Memory.Bytes = kFuzzMemoryBudget;
    const int component = depth / 8;
    const std::size_t stride = static_cast<std::size_t>(info.Width) * shape.Channels * component;
    MemoryOutput output;
    try {
        const auto encoder = format.CreateNormalMap(output, shape, settings);
        for (std::int32_t top = 0; top < info.Height; ++top) {
            const std::int32_t y = info.TopDown ? top : info.Height - 1 - top;
            encoder->WriteRow(entries.data() + y * stride);
        }
        encoder->Finish();
    } catch (const QuilvaneError&) {
        return;  // a shape the encoder refuses (TGA's 65535 columns, ...)
    }

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(output.Bytes.data());
    if (!format.ClaimsHeightMap(bytes, std::min(output.Bytes.size(), kSignatureBytes), format.Extensions()[0]))
        Fail(format.Name() + " does not claim the normal map it wrote");
    MemoryInput written(bytes, output.Bytes.size());
    HeightReading reading;
    reading.Channel = HeightChannel::Red;
    reading.Memory.Bytes = kFuzzMemoryBudget;
    std::unique_ptr<HeightMapDecoder> decoder;
    try {
        decoder = format.OpenHeightMap(written, reading);
    } catch (const QuilvaneError& e) {
        // The height map's georeferencing is written as it came; what the
        // decoder makes of it is the decoder's to refuse.
        if (info.Geo.Present() || !info.Geo.GeoKeys.empty()) return;
        Fail(format.Name() + " refuses the normal map it wrote: " + e.what());
    }
    const HeightImageInfo& back = decoder->Info();
    if (back.Width != info.Width || back.Height != info.Height ||
        back.Type != (depth == 16 ? SampleType::UInt16 : SampleType::UInt8))
        Fail(format.Name() + " reads back a normal map of another shape");
    std::vector<std::uint8_t> row(static_cast<std::size_t>(info.Width) * component);
    for (std::int32_t stored = 0; stored < back.Height; ++stored) {
        decoder->ReadRow(row.data());
        const std::int32_t top = back.TopDown ? stored : back.Height - 1 - stored;
        const std::int32_t y = info.TopDown ? top : info.Height - 1 - top;
        const std::uint8_t* entry = entries.data() + y * stride;
        for (std::int32_t x = 0; x < info.Width; ++x)
            if (std::memcmp(row.data() + std::size_t(x) * component,
                            entry + std::size_t(x) * shape.Channels * component, component) != 0)
                Fail(format.Name() + " reads back another red at column " + std::to_string(x) + ", row " +
                     std::to_string(top));
    }
}

void DecodeConvertEncode(const ImageFormat& format, const std::uint8_t* data, std::size_t size,
                         const Variant& variant) {
    MemoryInput input(data, size);
    const HeightReading reading = ReadingOf(variant);
    const auto decoder = format.OpenHeightMap(input, reading);
    const HeightImageInfo info = decoder->Info();
    CheckShape(format, info);
    if (std::int64_t{info.Width} * info.Height > kConvertedPixels) {
        ReadEveryRow(*decoder);
        return;
    }
    const int depth = variant.Depth == 16 && format.WritesDepth16() ? 16 : 8;
    const std::vector<std::uint8_t> entries = Convert(format, input, *decoder, reading, variant, depth);
    if (variant.Encode && format.WritesNormalMaps()) EncodeAndReadBack(format, info, entries, variant, depth);
}

// Opens the picture with a report that stops at its first call, and reads
// it: a decoder that reports (one that decodes the whole picture first)
// leaves its library's work half done, which must free all it took.
void OpenAndCancel(const ImageFormat& format, const std::uint8_t* data, std::size_t size, const Variant& variant) {
    ProgressGate gate([](const ProgressStep&) { return false; });
    MemoryInput input(data, size);
    try {
        const auto decoder = format.OpenHeightMap(input, ReadingOf(variant, &gate));
        ReadEveryRow(*decoder);
    } catch (const QuilvaneError&) {
    }
}

}  // namespace

void DecodeInMemory(std::string_view family, const std::uint8_t* data, std::size_t size) {
    const ImageFormat& format = FormatOf(family, data, size);
    const Variant& variant = kVariants[size % std::size(kVariants)];
    // QUILVANE_FUZZ_VERBOSE=1 tells what became of each input (to check
    // that new seeds are read, not refused).
    static const bool verbose = std::getenv("QUILVANE_FUZZ_VERBOSE") != nullptr;
    try {
        DecodeConvertEncode(format, data, size, variant);
    } catch (const QuilvaneError& e) {
        if (verbose) std::fprintf(stderr, "%s: refused: %s\n", format.Name().c_str(), e.what());
        return;  // a file refused with a message
    }
    if (verbose) std::fprintf(stderr, "%s: read\n", format.Name().c_str());
    if (variant.CancelToo) OpenAndCancel(format, data, size, variant);
}

}  // namespace quilvane::fuzz
