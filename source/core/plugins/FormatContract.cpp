// What every format's decoder and encoder answer the same way, enforced here
// once: the rows a decoder gives, the shapes an encoder takes, and the size
// limits in force.
#include <mutex>
#include <stdexcept>
#include <string>

#include <quilvane/FormatAuthoring.h>
#include <quilvane/FormatLimits.h>
#include <quilvane/ImageFormats.h>
#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

// One set of limits serves the whole process, on every thread. Lock is held for each read or write
// of Limits, and values are copied in and out, so no caller keeps a reference that outlives the
// lock.
struct LimitsInForce {
    std::mutex Lock;
    FormatLimits Limits;
};

// Built on the first call, which C++ makes safe across threads, so it also works during the
// start-up of other static objects.
LimitsInForce& TheLimits() {
    static LimitsInForce limits;
    return limits;
}

std::string Shape(const NormalImageInfo& info) {
    return std::to_string(info.Width) + " x " + std::to_string(info.Height) + " pixels of " +
           std::to_string(info.Channels) + " components of " + std::to_string(info.BitDepth) + " bits";
}

}  // namespace

FormatLimits CurrentFormatLimits() {
    LimitsInForce& limits = TheLimits();
    const std::lock_guard<std::mutex> guard(limits.Lock);
    return limits.Limits;
}

// Saving the old limits and setting the new ones happen under one lock, so no other change slips
// in between. Scopes must end in the reverse order of their creation, since each one puts back
// what it found.
ScopedFormatLimits::ScopedFormatLimits(const FormatLimits& limits) {
    LimitsInForce& inForce = TheLimits();
    const std::lock_guard<std::mutex> guard(inForce.Lock);
    previous_ = inForce.Limits;
    inForce.Limits = limits;
}

ScopedFormatLimits::~ScopedFormatLimits() {
    LimitsInForce& inForce = TheLimits();
    const std::lock_guard<std::mutex> guard(inForce.Lock);
    inForce.Limits = previous_;
}

void HeightMapDecoder::ReadRow(void* heights) {
    if (nextRow_ >= Info().Height) throw std::logic_error("HeightMapDecoder: a row past the last was asked for");
    DecodeRow(heights);
    // Counted only after DecodeRow returns: a row that throws leaves nextRow_ where it was.
    ++nextRow_;
}

void HeightMapDecoder::ReadRowAhead(std::int32_t y, void* heights) {
    if (!HoldsAllRows()) throw std::logic_error("HeightMapDecoder: a row ahead of a decoder that does not hold all rows");
    // The row due next may be asked for too. nextRow_ does not move here, so ReadRow still gives
    // that row later.
    if (y < nextRow_ || y >= Info().Height)
        throw std::logic_error("HeightMapDecoder: a row ahead that is behind or past the last was asked for");
    DecodeRowAhead(y, heights);
}

// The default for decoders that do not hold all rows; one whose HoldsAllRows is true has to
// override it.
void HeightMapDecoder::DecodeRowAhead(std::int32_t, void*) {
    throw std::logic_error("HeightMapDecoder: a decoder that holds all rows gives none ahead");
}

// The order matters: a format that writes no normal maps is never asked for its encoder limits.
bool ImageFormat::WritesDepth16() const { return WritesNormalMaps() && EncoderLimits().Depth16; }

std::unique_ptr<NormalMapEncoder> ImageFormat::CreateNormalMap(ByteOutput& output, const NormalImageInfo& info,
                                                               const EncoderSettings& settings) const {
    const std::string name = Name();
    if (!WritesNormalMaps()) RaiseEncoderError(name, "this format is not written");
    if (info.Width <= 0 || info.Height <= 0 || (info.Channels != 3 && info.Channels != 4) ||
        (info.BitDepth != 8 && info.BitDepth != 16))
        RaiseEncoderError(name, "no " + name + " holds " + Shape(info));
    const NormalMapLimits limits = EncoderLimits();
    if (info.BitDepth == 16 && !limits.Depth16) RaiseEncoderError(name, "only 8 bits per component are written");
    if (info.Width > limits.MaxWidth || info.Height > limits.MaxHeight)
        RaiseEncoderError(name, limits.MaxWidth == limits.MaxHeight
                                    ? "width and height must be 1 to " + std::to_string(limits.MaxWidth)
                                    : "width must be 1 to " + std::to_string(limits.MaxWidth) + " and height 1 to " +
                                          std::to_string(limits.MaxHeight));
    // Multiplied in 64 bits, as 65536 x 65536 pixels would overflow 32.
    if (limits.HeldWhole && std::int64_t{info.Width} * info.Height > CurrentFormatLimits().WholeImagePixels)
        RaiseEncoderError(name, "a normal map this large is not held in memory");
    std::unique_ptr<NormalMapEncoder> encoder = OpenNormalMap(output, info, settings);
    // Set only once OpenNormalMap has returned, so an encoder cannot rely on height_ while it is
    // being opened. WriteRow and Finish count against it.
    encoder->height_ = info.Height;
    return encoder;
}

void NormalMapEncoder::WriteRow(const void* row) {
    if (written_ >= height_) throw std::logic_error("NormalMapEncoder: a row past the last was given");
    EncodeRow(row);
    ++written_;
}

void NormalMapEncoder::Finish() {
    // With a height of 4, finishing after 3 rows throws and Complete is not run.
    if (written_ != height_) throw std::logic_error("NormalMapEncoder: finished before the last row");
    Complete();
}

std::unique_ptr<NormalMapEncoder> ImageFormat::OpenNormalMap(ByteOutput&, const NormalImageInfo&,
                                                             const EncoderSettings&) const {
    RaiseEncoderError(Name(), "this format is not written");
}

// A width equal to the limit passes; zero or negative widths are not checked here.
void CheckRowWidth(const std::string& format, std::int64_t width) {
    const std::int64_t widest = CurrentFormatLimits().RowPixels;
    if (width > widest) RaiseUnreadableImage(format, "rows wider than " + std::to_string(widest) + " pixels");
}

}  // namespace quilvane
