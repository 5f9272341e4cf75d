// RAW height maps: samples and nothing else, rows from the top, as terrain
// tools and game engines write them (".r16", ".raw"). Without a header the
// file's name is all that tells one (the format is asked last, so a file
// with any other format's signature is read as that format), and its shape
// comes from the reading: by default 16-bit little-endian samples in a
// square whose side follows from the file's size, else the width, height
// and kind of sample HeightReading::Raw gives. Read only, one row at a time
// where it lies in the file; no library is needed for bytes as plain as
// these.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <quilvane/FormatAuthoring.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/StoredSamples.h>

#include "Formats.h"

namespace quilvane {
namespace {

const char* const kRawName = "RAW";

// How the reading's shape is given where the default does not fit: the
// command line's option (the window reads the default shape only).
const char* const kHowToGiveTheShape = "give its shape with --raw WIDTHxHEIGHT[:u8|u16le|u16be|f32le]";

int BytesOf(RawSamples samples) {
    return samples == RawSamples::U8 ? 1 : samples == RawSamples::F32LE ? 4 : 2;
}

const char* NameOf(RawSamples samples) {
    switch (samples) {
        case RawSamples::U8:
            return "u8";
        case RawSamples::U16LE:
            return "u16le";
        case RawSamples::U16BE:
            return "u16be";
        case RawSamples::F32LE:
            return "f32le";
    }
    return "?";
}

std::string ByteCount(std::int64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// The largest n with n × n ≤ `value`.
std::int64_t SquareRootDown(std::int64_t value) {
    auto n = static_cast<std::int64_t>(std::sqrt(static_cast<double>(value)));
    while (n > 0 && n * n > value) --n;
    while ((n + 1) * (n + 1) <= value) ++n;
    return n;
}

// The shape of a file of `length` bytes read as `raw`: the default square
// of 16-bit little-endian samples, or the width and height given. Refuses,
// as damaged, a length that does not fit, saying what was expected.
RawGeometry ShapeOf(std::int64_t length, const RawGeometry& raw) {
    if (raw.Width > 0 || raw.Height > 0) {
        if (raw.Width <= 0 || raw.Height <= 0)
            RaiseUnreadableImage(kRawName, "a width or height of 0 or less (" + std::to_string(raw.Width) + " x " +
                                               std::to_string(raw.Height) + ")");
        CheckRowWidth(kRawName, raw.Width);
        const std::int64_t rowBytes = std::int64_t{raw.Width} * BytesOf(raw.Samples);
        // Beyond what an int64 counts (only under a raised row limit), no file fits.
        if (raw.Height > std::numeric_limits<std::int64_t>::max() / rowBytes)
            RaiseDamagedImage(kRawName, "its " + ByteCount(length) + " are not " + std::to_string(raw.Width) + " x " +
                                            std::to_string(raw.Height) + " samples of " + NameOf(raw.Samples));
        const std::int64_t expected = rowBytes * raw.Height;
        if (length != expected)
            RaiseDamagedImage(kRawName, "its " + ByteCount(length) + " are not " + std::to_string(raw.Width) + " x " +
                                            std::to_string(raw.Height) + " samples of " + NameOf(raw.Samples) +
                                            ", which take " + ByteCount(expected));
        return raw;
    }
    // The square whose side is n: 2 × n × n bytes.
    const std::int64_t side = SquareRootDown(length / 2);
    if (length == 0 || length != 2 * side * side) {
        std::string nearest;
        if (side > 0) nearest += std::to_string(side) + " x " + std::to_string(side) + " takes " + ByteCount(2 * side * side) + ", ";
        nearest += std::to_string(side + 1) + " x " + std::to_string(side + 1) + " takes " +
                   ByteCount(2 * (side + 1) * (side + 1));
        RaiseDamagedImage(kRawName, "its " + ByteCount(length) +
                                        " are not a square of 16-bit little-endian samples (2 x side x side bytes: " +
                                        nearest + "); " + kHowToGiveTheShape);
    }
    CheckRowWidth(kRawName, side);
    if (side > std::numeric_limits<std::int32_t>::max())
        RaiseUnreadableImage(kRawName, "wider or taller than 2147483647 pixels");
    RawGeometry square;
    square.Width = static_cast<std::int32_t>(side);
    square.Height = static_cast<std::int32_t>(side);
    square.Samples = RawSamples::U16LE;
    return square;
}

class RawDecoder final : public HeightMapDecoder {
public:
    RawDecoder(RandomAccessInput& input, const HeightReading& reading) : input_(input) {
        shape_ = ShapeOf(input.Length(), reading.Raw);
        const int bytes = BytesOf(shape_.Samples);
        sampling_ = ChooseHeightSampling(InterleavedPixels(1, 8 * bytes), reading);
        info_.Width = shape_.Width;
        info_.Height = shape_.Height;
        info_.Type = sampling_.Heights();
        info_.TopDown = true;
        rowBytes_ = std::int64_t{shape_.Width} * bytes;
        // Words, so that 16- and 32-bit samples put in the machine's order are aligned.
        row_.resize(static_cast<std::size_t>((rowBytes_ + 3) / 4));
    }

    const HeightImageInfo& Info() const override { return info_; }

    // Every row lies at a known offset: the last one, which a wrapped top
    // row takes as its neighbour, is read there, not after all the others.
    bool HoldsAllRows() const override { return true; }

protected:
    void DecodeRow(void* heights) override { DecodeRowAt(NextRow(), heights); }
    void DecodeRowAhead(std::int32_t y, void* heights) override { DecodeRowAt(y, heights); }

private:
    void DecodeRowAt(std::int32_t y, void* heights) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(row_.data());
        const std::int64_t offset = std::int64_t{y} * rowBytes_;
        std::int64_t done = 0;
        while (done < rowBytes_) {
            const std::int64_t got = input_.ReadAt(offset + done, bytes + done, rowBytes_ - done);
            if (got <= 0) RaiseDamagedImage(kRawName, "the file ends early");
            done += got;
        }
        InMachineOrder(bytes);
        TakeHeights(sampling_, bytes, static_cast<std::size_t>(info_.Width), heights);
    }

    // Puts the row's 16- and 32-bit samples in the machine's byte order, in place.
    void InMachineOrder(std::uint8_t* bytes) const {
        const auto count = static_cast<std::size_t>(info_.Width);
        switch (shape_.Samples) {
            case RawSamples::U8:
                return;
            case RawSamples::U16LE:
            case RawSamples::U16BE: {
                const bool little = shape_.Samples == RawSamples::U16LE;
                for (std::size_t i = 0; i < count; ++i) {
                    std::uint8_t* p = bytes + 2 * i;
                    const auto v = static_cast<std::uint16_t>(little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
                    std::memcpy(p, &v, 2);
                }
                return;
            }
            case RawSamples::F32LE:
                for (std::size_t i = 0; i < count; ++i) {
                    std::uint8_t* p = bytes + 4 * i;
                    const std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                            std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
                    std::memcpy(p, &v, 4);
                }
                return;
        }
    }

    RandomAccessInput& input_;
    RawGeometry shape_;
    HeightSampling sampling_;
    HeightImageInfo info_;
    std::int64_t rowBytes_ = 0;
    std::vector<std::uint32_t> row_;  // one row of samples as stored
};

class RawFormat final : public ImageFormat {
public:
    std::string Name() const override { return kRawName; }
    std::vector<std::string> Extensions() const override { return {".r16", ".raw"}; }
    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.RecognisedBy = Recognition::ByExtension;  // no header, no signature
        traits.Reads16Bits = true;
        traits.ReadsFloat = true;
        // ".raw" names camera pictures and other headerless data as often
        // as heights: a batch takes RAW files only where they are named.
        traits.ScannedInFolders = false;
        return traits;
    }

    // Any file of at least one byte named so: it has nothing else to be
    // known by. Formats with a signature are asked first and win.
    bool ClaimsHeightMap(const std::uint8_t*, std::size_t size, const std::string& extension) const override {
        return size > 0 && (extension == ".r16" || extension == ".raw");
    }

    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                    const HeightReading& reading) const override {
        return std::make_unique<RawDecoder>(input, reading);
    }
};

}  // namespace

std::shared_ptr<const ImageFormat> MakeRawFormat() { return std::make_shared<RawFormat>(); }

}  // namespace quilvane
