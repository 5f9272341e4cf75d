// WebP height maps, lossy or lossless, and lossless WebP normal maps, over
// libwebp.
//
// libwebp decodes whole pictures from a buffer holding the whole file, so
// the decoder reads the file (its RIFF chunk, at most 1 GiB) into memory,
// has libwebp decode it as RGB or RGBA (a WebP is at most 16383 x 16383
// pixels, within FormatLimits' WholeImagePixels as today's limits stand), keeps one height a pixel and gives
// out rows from the top (HoldsAllRows). A WebP stores colour only: a grey
// picture is RGB, so its height is blue by default as for any colour image.
// What that costs is known from the header (WebpDecodingBytes) and checked
// against the conversion's memory budget before the file is read; the file
// is then handed to libwebp's incremental decoder in parts, so that the
// conversion reports how far it has come and can stop between them.
//
// The encoder collects the rows and has libwebp write them losslessly with
// its `exact` setting on: without it, libwebp changes the colour of pixels
// whose alpha is 0 to compress better, and a normal map whose height of 0
// went to alpha would lose those pixels' normals. libwebp's progress hook
// reports its work and stops it when the conversion is to stop.
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <quilvane/FormatAuthoring.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/StoredSamples.h>

#include "CallbackGuard.h"
#include "Formats.h"

namespace quilvane {
namespace {

const std::string kName = "WebP";

// "RIFF", the chunk's size (4 bytes, little-endian), "WEBP".
constexpr std::size_t kRiffHeaderBytes = 12;

// The largest file held to be decoded. Its pixels (at most 16383 x 16383)
// take up to 1 GiB as RGBA; a file larger than that holds more than any
// picture needs (metadata, or a claim to be larger than it is).
constexpr std::int64_t kMaxFileBytes = std::int64_t{1} << 30;

bool HasWebpSignature(const std::uint8_t* head, std::size_t size) {
    return size >= kRiffHeaderBytes && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

struct MallocFree {
    void operator()(void* bytes) const { std::free(bytes); }
};
using MallocBytes = std::unique_ptr<std::uint8_t, MallocFree>;

MallocBytes Allocate(std::size_t bytes) {
    MallocBytes block(static_cast<std::uint8_t*>(std::malloc(bytes)));
    if (!block) throw std::bad_alloc();
    return block;
}

// Raises the error of a libwebp decoding call that did not succeed, in
// words for each of libwebp's answers. What it needs is allocated after the
// budget allowed it, so running out of memory is the system's; a header
// libwebp takes for an invalid request (INVALID_PARAM: a size or a chunk
// that does not add up) is damage, like a corrupt bit stream; so is the
// output abort libwebp reports for rows it could not finish (alpha data
// that does not decode), since the decoding is never aborted here.
[[noreturn]] void RaiseDecodingFailure(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            RaiseError(kOutOfMemory);
        case VP8_STATUS_NOT_ENOUGH_DATA:
        case VP8_STATUS_SUSPENDED:  // the incremental decoder wants bytes past the end of the file
            RaiseDamagedImage(kName, "the file ends early");
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            RaiseUnreadableImage(kName, "a feature libwebp does not decode");
        case VP8_STATUS_BITSTREAM_ERROR:
        case VP8_STATUS_USER_ABORT:
            RaiseDamagedImage(kName, "its compressed image data is corrupt");
        case VP8_STATUS_INVALID_PARAM:
            RaiseDamagedImage(kName, "its header does not describe a picture libwebp can decode");
        default:
            RaiseDamagedImage(kName, "libwebp gave unknown status " + std::to_string(static_cast<int>(status)));
    }
}

// The size of the file's RIFF chunk (the bytes libwebp decodes) as its
// header gives it, checked against the file: a size the file does not hold
// is damage, whatever it claims.
std::int64_t RiffChunkBytes(RandomAccessInput& input) {
    std::uint8_t header[kRiffHeaderBytes];
    if (input.ReadAt(0, header, kRiffHeaderBytes) != static_cast<std::int64_t>(kRiffHeaderBytes))
        RaiseDamagedImage(kName, "the file ends early");
    if (!HasWebpSignature(header, kRiffHeaderBytes)) RaiseDamagedImage(kName, "not a WebP header");
    // The chunk's size counts the bytes after its first 8; what follows the
    // chunk is not part of the picture.
    const std::int64_t chunk = 8 + (std::int64_t{header[4]} | std::int64_t{header[5]} << 8 |
                                    std::int64_t{header[6]} << 16 | std::int64_t{header[7]} << 24);
    if (input.Length() < chunk) RaiseDamagedImage(kName, "the file ends early");
    if (chunk > kMaxFileBytes) RaiseError(kImageTooLarge);
    return chunk;
}

// Reads the first `size` bytes of the file.
MallocBytes ReadFileStart(RandomAccessInput& input, std::int64_t size) {
    MallocBytes bytes = Allocate(static_cast<std::size_t>(std::max<std::int64_t>(size, 1)));
    std::int64_t done = 0;
    while (done < size) {
        const std::int64_t got = input.ReadAt(done, bytes.get() + done, size - done);
        if (got <= 0) RaiseDamagedImage(kName, "the file ends early");
        done += got;
    }
    return bytes;
}

// How much of the file's start is shown to WebPGetFeatures: enough for the
// headers of every kind of WebP (the extended header, then the first image
// chunk's own), before any metadata chunk of size.
constexpr std::int64_t kFeatureBytes = 4096;

// The most a decoding holds at once besides the file: the RGB or RGBA
// pixels libwebp decodes into, one height a pixel kept afterwards (in the
// same buffer), and libwebp's own buffers. A lossless picture (VP8L) is
// decoded whole as 32-bit ARGB first (4 bytes a pixel, and 32 rows of
// caches); the alpha plane of a lossy picture is held whole (1 byte a
// pixel) and, where its own lossless coding is not 8-bit, decoded as ARGB
// too (4 more); a lossy picture without alpha needs a few rows only. 1 MiB
// covers the tables and the rest (a lossless 8192 x 8192 picture: 502 MiB
// said, 504 MiB at its peak).
std::int64_t WebpDecodingBytes(const WebPBitstreamFeatures& features, int components) {
    const std::int64_t pixels = std::int64_t{features.width} * features.height;
    const bool lossless = features.format == 2;
    const bool lossy = features.format == 1;
    const std::int64_t library = lossless ? 4 : lossy ? (features.has_alpha ? 5 : 0) : 5;
    const std::int64_t rows = std::int64_t{features.width} * 4 * 64;
    return pixels * (components + library) + rows + (std::int64_t{1} << 20);
}

// A picture libwebp decoded, held as one 8-bit value a pixel, rows from the
// top; where the heights are floats of those values (HeightUnits::Values), a
// row's values become floats as it is given out.
class WebpDecoder : public HeightMapDecoder {
public:
    WebpDecoder(MallocBytes values, std::int32_t width, std::int32_t height, const HeightSampling& sampling)
        : values_(std::move(values)), fromKept_(sampling.FromKept()) {
        info_.Width = width;
        info_.Height = height;
        info_.Type = sampling.Heights();
        info_.TopDown = true;
    }

    const HeightImageInfo& Info() const override { return info_; }

    bool HoldsAllRows() const override { return true; }

protected:
    void DecodeRow(void* heights) override { GiveRow(NextRow(), heights); }

    void DecodeRowAhead(std::int32_t y, void* heights) override { GiveRow(y, heights); }

private:
    void GiveRow(std::int32_t y, void* heights) const {
        const std::uint8_t* row = values_.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(info_.Width);
        if (info_.Type == SampleType::UInt8)
            std::memcpy(heights, row, static_cast<std::size_t>(info_.Width));
        else
            TakeHeights(fromKept_, row, static_cast<std::size_t>(info_.Width), heights);
    }

    MallocBytes values_;
    HeightSampling fromKept_;  // a kept value to its height
    HeightImageInfo info_;
};

struct IncrementalFree {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

// The bytes handed to libwebp's incremental decoder at a time: a few
// milliseconds of decoding each, between which the conversion is told how
// many rows are done and may stop.
constexpr std::size_t kPartBytes = std::size_t{256} << 10;

// Decodes `file` as RGB (or RGBA, where it has alpha) and keeps sample
// `sample` of each pixel: moved to the front of the buffer in place (height
// n is read at or after where it is written), which is then shrunk to them.
// The file goes to libwebp in parts, growing (WebPIUpdate: libwebp reads
// our buffer rather than copy it); the rows decoded so far are reported as
// ProgressStage::Reading.
MallocBytes DecodeHeights(const std::uint8_t* file, std::size_t size, WebPDecoderConfig& config, int components,
                          const HeightSampling& sampling, ProgressGate* gate) {
    const int width = config.input.width;
    const int height = config.input.height;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
    MallocBytes pixels = Allocate(count * static_cast<std::size_t>(components));
    config.output.colorspace = components == 4 ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.get();
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = count * static_cast<std::size_t>(components);
    {
        const std::unique_ptr<WebPIDecoder, IncrementalFree> decoder(WebPIDecode(nullptr, 0, &config));
        if (!decoder) RaiseError(kOutOfMemory);
        VP8StatusCode status = VP8_STATUS_SUSPENDED;
        std::size_t given = 0;
        CheckStep(gate, ProgressStage::Reading, 0, height);
        while (status == VP8_STATUS_SUSPENDED && given < size) {
            given = std::min(size, given + kPartBytes);
            status = WebPIUpdate(decoder.get(), file, given);
            int rows = 0;
            WebPIDecGetRGB(decoder.get(), &rows, nullptr, nullptr, nullptr);
            CheckStep(gate, ProgressStage::Reading, rows, height);
        }
        WebPFreeDecBuffer(&config.output);  // frees nothing of external memory
        if (status != VP8_STATUS_OK) RaiseDecodingFailure(status);
    }

    std::uint8_t* bytes = pixels.get();
    TakeHeights(sampling.Kept(), bytes, count, bytes);  // in place, forward: one byte a pixel
    if (void* shrunk = std::realloc(bytes, count)) {
        (void)pixels.release();
        pixels.reset(static_cast<std::uint8_t*>(shrunk));
    }
    return pixels;
}

// Passes what libwebp writes to the output, keeping the output's failure
// (no exception may cross libwebp's C code) to be raised again once
// libwebp has returned; and tells the conversion how far libwebp has come
// (its percent), stopping libwebp (0) where the conversion is to stop.
struct WebpSink {
    ByteOutput* Output = nullptr;
    ProgressGate* Gate = nullptr;
    CallbackGuard Guard;

    static int Progress(int percent, const WebPPicture* picture) noexcept {
        auto& self = *static_cast<WebpSink*>(picture->custom_ptr);
        if (self.Guard.Failed()) return 0;
        return self.Guard.Run(0, [&] { return StepOf(self.Gate, ProgressStage::Writing, percent, 100) ? 1 : 0; });
    }

    static int Write(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) noexcept {
        auto& self = *static_cast<WebpSink*>(picture->custom_ptr);
        if (self.Guard.Failed()) return 0;
        return self.Guard.Run(0, [&] {
            if (size > 0) self.Output->Write(data, static_cast<std::int64_t>(size));
            return 1;
        });
    }
};

struct PictureFree {
    void operator()(WebPPicture* picture) const { WebPPictureFree(picture); }
};

// libwebp's lossless preset (0 fastest to 9 smallest) for a compression
// level: the level itself, and 1 for the fast default, which spends little
// time on normal maps (whose noisy pixels compress little whatever the effort).
int LosslessPreset(const EncoderSettings& settings) {
    return settings.CompressionLevel < 0 ? 1 : std::min(settings.CompressionLevel, 9);
}

// The words for libwebp's encoding errors. Running out of memory is the
// system's; the rest are the encoder's, each in words.
[[noreturn]] void RaiseEncodingFailure(WebPEncodingError error) {
    switch (error) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
            RaiseError(kOutOfMemory);
        case VP8_ENC_ERROR_USER_ABORT:
            RaiseError(kConversionCancelled);
        case VP8_ENC_ERROR_NULL_PARAMETER:
            RaiseEncoderError(kName, "libwebp was not given a picture");
        case VP8_ENC_ERROR_INVALID_CONFIGURATION:
            RaiseEncoderError(kName, "libwebp's settings were refused");
        case VP8_ENC_ERROR_BAD_DIMENSION:
            RaiseEncoderError(kName, "width and height must be 1 to 16383");
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
        case VP8_ENC_ERROR_PARTITION_OVERFLOW:
            RaiseEncoderError(kName, "a part of the compressed picture is larger than WebP allows");
        case VP8_ENC_ERROR_BAD_WRITE:
            RaiseEncoderError(kName, "the compressed picture could not be written");
        case VP8_ENC_ERROR_FILE_TOO_BIG:
            RaiseEncoderError(kName, "the file would be larger than 4 GiB");
        default:
            RaiseEncoderError(kName, "libwebp gave unknown error " + std::to_string(static_cast<int>(error)));
    }
}

// What encoding holds at once: per pixel, libwebp's ARGB copy of the
// picture, the encoder's transformed copy, the hash chain of its matches and
// its backward references, more of them at the slower presets, which try
// several ways to code the picture (our rows, 3 or 4 bytes a pixel, are
// given back once libwebp has its copy); and 16 MiB of tables. Measured on
// noisy 2048 x 2048 and 4096 x 4096 normal maps, the peaks lie within 10%
// below these.
std::int64_t WebpEncodingBytes(const NormalImageInfo& info, int preset) {
    static constexpr std::int64_t kBytesPerPixel[10] = {22, 30, 32, 32, 32, 36, 36, 36, 36, 48};
    const std::int64_t pixels = std::int64_t{info.Width} * info.Height;
    return pixels * kBytesPerPixel[std::clamp(preset, 0, 9)] + (std::int64_t{16} << 20);
}

// WebPEncode takes the whole picture: the encoder collects every row from
// the top, then writes.
class WebpEncoder : public NormalMapEncoder {
public:
    WebpEncoder(ByteOutput& output, const NormalImageInfo& info, const EncoderSettings& settings)
        : output_(output), info_(info), preset_(LosslessPreset(settings)), gate_(settings.Progress) {
        // The shape is checked by ImageFormat::CreateNormalMap (WebpFormat::EncoderLimits).
        CheckMemoryNeed(settings.Memory, WebpEncodingBytes(info, preset_), "Normal map", "encode");
        rowBytes_ = static_cast<std::size_t>(info.Width) * static_cast<std::size_t>(info.Channels);
        // Not cleared: every row is written before Finish() reads any.
        pixels_ = std::make_unique_for_overwrite<std::uint8_t[]>(rowBytes_ * static_cast<std::size_t>(info.Height));
    }

protected:
    void EncodeRow(const void* row) override {
        std::memcpy(pixels_.get() + static_cast<std::size_t>(RowsWritten()) * rowBytes_, row, rowBytes_);
    }

    void Complete() override {
        WebPConfig config;
        if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, preset_))
            RaiseEncoderError(kName, "libwebp's settings were refused");
        config.lossless = 1;
        config.exact = 1;
        if (!WebPValidateConfig(&config)) RaiseEncoderError(kName, "libwebp's settings were refused");

        WebPPicture picture;
        if (!WebPPictureInit(&picture)) RaiseEncoderError(kName, "libwebp's version does not match");
        const std::unique_ptr<WebPPicture, PictureFree> owned(&picture);
        picture.use_argb = 1;
        picture.width = info_.Width;
        picture.height = info_.Height;
        const int stride = static_cast<int>(rowBytes_);
        const int imported = info_.Channels == 4 ? WebPPictureImportRGBA(&picture, pixels_.get(), stride)
                                                 : WebPPictureImportRGB(&picture, pixels_.get(), stride);
        if (!imported) throw std::bad_alloc();
        pixels_.reset();  // libwebp holds its own copy now

        WebpSink sink;
        sink.Output = &output_;
        sink.Gate = gate_;
        picture.writer = WebpSink::Write;
        picture.progress_hook = WebpSink::Progress;
        picture.custom_ptr = &sink;
        CheckStep(gate_, ProgressStage::Writing, 0, 100);
        const int encoded = WebPEncode(&config, &picture);
        sink.Guard.RethrowIfFailed();
        if (gate_ != nullptr) gate_->RaiseIfStopped();
        if (!encoded) RaiseEncodingFailure(picture.error_code);
    }

private:
    ByteOutput& output_;
    NormalImageInfo info_;
    int preset_;
    ProgressGate* gate_;
    std::size_t rowBytes_ = 0;
    std::unique_ptr<std::uint8_t[]> pixels_;
};

class WebpFormat : public ImageFormat {
public:
    std::string Name() const override { return kName; }
    std::vector<std::string> Extensions() const override { return {".webp"}; }
    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.ReadsAlpha = true;
        traits.Writing = RowWriting::InOrder;
        return traits;
    }

    bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string&) const override {
        return HasWebpSignature(head, size);
    }

    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                    const HeightReading& reading) const override {
        const std::int64_t size = RiffChunkBytes(input);
        // The headers first, from the file's start, to know the cost before
        // the file is read whole.
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) RaiseUnreadableImage(kName, "libwebp's version does not match");
        const std::int64_t headBytes = std::min(size, kFeatureBytes);
        MallocBytes file = ReadFileStart(input, headBytes);
        std::int64_t held = headBytes;
        VP8StatusCode status = WebPGetFeatures(file.get(), static_cast<std::size_t>(headBytes), &config.input);
        if (status == VP8_STATUS_NOT_ENOUGH_DATA && headBytes < size) {
            // Metadata before the image chunk: the file is held whole anyway.
            CheckMemoryNeed(reading.Memory, size);
            file = ReadFileStart(input, size);
            held = size;
            status = WebPGetFeatures(file.get(), static_cast<std::size_t>(size), &config.input);
        }
        if (status != VP8_STATUS_OK) RaiseDecodingFailure(status);
        if (config.input.has_animation) RaiseUnreadableImage(kName, "an animation");
        if (config.input.width <= 0 || config.input.height <= 0)
            RaiseDamagedImage(kName, "an image with no pixels");
        CheckRowWidth(kName, config.input.width);
        if (std::int64_t{config.input.width} * config.input.height > CurrentFormatLimits().WholeImagePixels)
            RaiseError(kImageTooLarge);
        // The layout does not matter: a WebP has no palette of its own to
        // index (lossless files may store one, but only as a way to compress).
        const int components = config.input.has_alpha ? 4 : 3;
        const HeightSampling sampling = ChooseHeightSampling(InterleavedPixels(components, 8), reading);
        CheckMemoryNeed(reading.Memory, size + WebpDecodingBytes(config.input, components));
        if (held < size) file = ReadFileStart(input, size);
        MallocBytes heights = DecodeHeights(file.get(), static_cast<std::size_t>(size), config, components, sampling,
                                            reading.Progress);
        file.reset();
        return std::make_unique<WebpDecoder>(std::move(heights), config.input.width, config.input.height, sampling);
    }


    // 8 bits per component, at most WEBP_MAX_DIMENSION (16383) pixels either
    // way, and held whole: WebPEncode takes the whole picture.
    NormalMapLimits EncoderLimits() const override {
        return {.MaxWidth = WEBP_MAX_DIMENSION, .MaxHeight = WEBP_MAX_DIMENSION, .HeldWhole = true};
    }

protected:
    std::unique_ptr<NormalMapEncoder> OpenNormalMap(ByteOutput& output, const NormalImageInfo& info,
                                                    const EncoderSettings& settings) const override {
        return std::make_unique<WebpEncoder>(output, info, settings);
    }
};

}  // namespace

std::shared_ptr<const ImageFormat> MakeWebpFormat() { return std::make_shared<WebpFormat>(); }

}  // namespace quilvane
