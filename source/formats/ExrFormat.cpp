// OpenEXR height maps, over OpenEXR's C++ library (read only).
//
// The first part of the file is read; its data window is the picture, rows
// from the lowest y (the top) down. One channel is asked for as 32-bit
// floats (half converts exactly), a block of rows at a time into a buffer
// of that block only: the library decodes a block of scanlines (or a row of
// tiles) at a time, so memory stays at a block whatever the picture's size.
//
// The library throws Iex exceptions (std::exceptions); they are caught at
// each call and raised as ours. A failure of the input itself is kept as it
// was thrown and raised unchanged once the library's call has unwound.
#include "Formats.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfPartType.h>
#include <ImfTileDescription.h>

#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

constexpr const char* kExrName = "OpenEXR";

// The most heights one read into our buffer asks for: a block of rows is
// read in several pieces beyond it (the library still decodes it whole).
constexpr std::int64_t kMaxBufferPixels = std::int64_t{1} << 24;

// The height map as OpenEXR's reader sees it.
class ExrStream final : public Imf::IStream {
public:
    explicit ExrStream(RandomAccessInput& input)
        : Imf::IStream("height map"), input_(input), length_(static_cast<std::uint64_t>(input.Length())) {}

    // Reads exactly n bytes or throws; true while bytes remain after them.
    bool read(char c[], int n) override {
        if (n < 0 || position_ > length_ || static_cast<std::uint64_t>(n) > length_ - position_)
            throw IEX_NAMESPACE::InputExc("the file ends early");
        std::int64_t got = 0;
        try {
            got = input_.ReadAt(static_cast<std::int64_t>(position_), c, n);
        } catch (...) {
            // Raised as it is once the library's call has unwound (see CallExr).
            if (!failure_) failure_ = std::current_exception();
            throw IEX_NAMESPACE::InputExc("the file cannot be read");
        }
        if (got < n) throw IEX_NAMESPACE::InputExc("the file ends early");
        position_ += static_cast<std::uint64_t>(n);
        return position_ < length_;
    }

    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t position) override { position_ = position; }

    const std::exception_ptr& Failure() const { return failure_; }

private:
    RandomAccessInput& input_;
    std::uint64_t length_;
    std::uint64_t position_ = 0;
    std::exception_ptr failure_;
};

// The first line of a library message, which may add the file's name and
// more lines of context.
std::string FirstLine(const char* message) {
    std::string text(message);
    text.erase(std::find(text.begin(), text.end(), '\n'), text.end());
    return text.empty() ? "the library refused it" : text;
}

// Runs a call into the library and raises its failures as ours: the input's
// own error as it was, running out of memory as that, anything else as a
// damaged file.
template <typename Call>
void CallExr(const ExrStream& stream, Call call) {
    try {
        call();
    } catch (const QuilvaneError&) {
        throw;  // ours, raised by a check inside the call
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        if (stream.Failure()) std::rethrow_exception(stream.Failure());
        RaiseDamagedImage(kExrName, FirstLine(error.what()));
    }
}

// The channel that holds the heights: R, G or B of a colour image (B by
// default), Y of a luminance image, or a file's only channel whatever its
// name (a depth or height channel); A for alpha.
std::string ChooseChannel(const Imf::ChannelList& channels, HeightChannel want) {
    const auto has = [&](const char* name) { return channels.findChannel(name) != nullptr; };
    if (want == HeightChannel::Alpha) {
        if (has("A")) return "A";
        RaiseError(kNoAlphaChannel);
    }
    if (has("R") && has("G") && has("B")) {
        return want == HeightChannel::Red ? "R" : want == HeightChannel::Green ? "G" : "B";
    }
    if (has("Y")) return "Y";
    std::vector<std::string> others;
    for (auto i = channels.begin(); i != channels.end(); ++i)
        if (std::strcmp(i.name(), "A") != 0) others.emplace_back(i.name());
    if (others.size() == 1) return others.front();
    RaiseUnreadableImage(kExrName, "no R, G and B channels and no Y channel");
}

// The rows the library decodes at once for a compression.
int RowsPerBlock(Imf::Compression compression) {
    switch (compression) {
        case Imf::ZIP_COMPRESSION:
        case Imf::PXR24_COMPRESSION:
            return 16;
        case Imf::PIZ_COMPRESSION:
        case Imf::B44_COMPRESSION:
        case Imf::B44A_COMPRESSION:
        case Imf::DWAA_COMPRESSION:
            return 32;
        case Imf::DWAB_COMPRESSION:
            return 256;
        default:
            return 1;
    }
}

// The bytes of one uncompressed line of `width` pixels; 0 (not known) when a
// channel is subsampled, whose lines differ.
std::int64_t RawLineBytes(const Imf::ChannelList& channels, std::int64_t width) {
    std::int64_t bytes = 0;
    for (auto i = channels.begin(); i != channels.end(); ++i) {
        if (i.channel().xSampling != 1 || i.channel().ySampling != 1) return 0;
        bytes += i.channel().type == Imf::HALF ? 2 : 4;
    }
    return bytes * width;
}

class ExrDecoder final : public HeightMapDecoder {
public:
    ExrDecoder(RandomAccessInput& input, const HeightReading& reading) : stream_(input) {
        // No threads of the library's own: a batch converts several files at once.
        CallExr(stream_, [&] { file_ = std::make_unique<Imf::MultiPartInputFile>(stream_, 0); });
        const Imf::Header& header = file_->header(0);
        if (header.hasType() && Imf::isDeepData(header.type())) RaiseUnreadableImage(kExrName, "deep data");
        ReadWindow(header);
        channel_ = ChooseChannel(header.channels(), reading.Channel);
        const Imf::Channel& channel = header.channels()[channel_];
        if (channel.xSampling != 1 || channel.ySampling != 1)
            RaiseUnreadableImage(kExrName, "channel " + channel_ + " is subsampled");
        // The library decodes a whole block of rows (or row of tiles) at once,
        // every channel of it: refused beyond kMaxWholeImagePixels, before the
        // library allocates it.
        const std::int64_t fileBlockRows = header.hasTileDescription()
                                               ? static_cast<std::int64_t>(header.tileDescription().ySize)
                                               : RowsPerBlock(header.compression());
        if (fileBlockRows * info_.Width > kMaxWholeImagePixels) RaiseError(kImageTooLarge);
        blockRows_ =
            std::clamp<std::int64_t>(fileBlockRows, 1, std::max<std::int64_t>(1, kMaxBufferPixels / info_.Width));
        CallExr(stream_, [&] { part_ = std::make_unique<Imf::InputPart>(*file_, 0); });
        if (!header.hasTileDescription() && header.compression() == Imf::NO_COMPRESSION)
            rawLineBytes_ = RawLineBytes(header.channels(), info_.Width);
        info_.Type = SampleType::Float32;
        info_.TopDown = true;  // y grows downward, and rows are read in y order whatever the file's line order
    }

    const HeightImageInfo& Info() const override { return info_; }

    void ReadRow(void* heights) override {
        if (row_ >= info_.Height) RaiseDamagedImage(kExrName, "no row after the last");
        if (row_ >= bufferEnd_) ReadBlock();
        const std::size_t width = static_cast<std::size_t>(info_.Width);
        std::memcpy(heights, buffer_.data() + static_cast<std::size_t>(row_ - bufferStart_) * width,
                    width * sizeof(float));
        ++row_;
    }

private:
    // Takes the data window's size, refusing what does not fit 31 bits.
    void ReadWindow(const Imf::Header& header) {
        const Imath::Box2i& window = header.dataWindow();
        const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
        if (width <= 0 || height <= 0) RaiseDamagedImage(kExrName, "its data window is empty");
        if (width > std::numeric_limits<std::int32_t>::max() || height > std::numeric_limits<std::int32_t>::max())
            RaiseUnreadableImage(kExrName, "wider or taller than 2147483647 pixels");
        left_ = window.min.x;
        top_ = window.min.y;
        info_.Width = static_cast<std::int32_t>(width);
        info_.Height = static_cast<std::int32_t>(height);
    }

    // Reads the rows from row_ to the end of its block (in the file's blocks,
    // counted from the data window's top) into the buffer.
    void ReadBlock() {
        const std::int64_t start = row_;
        const std::int64_t end = std::min<std::int64_t>((start / blockRows_ + 1) * blockRows_, info_.Height);
        const std::int64_t width = info_.Width;
        buffer_.resize(static_cast<std::size_t>((end - start) * width));
        Imf::FrameBuffer frame;
        // The slice addresses the data window's coordinates: pixel (left_, top_
        // + start) is the buffer's first entry.
        frame.insert(channel_, Imf::Slice::Make(Imf::FLOAT, buffer_.data(),
                                                Imath::V2i(left_, static_cast<int>(top_ + start)), width, end - start,
                                                sizeof(float), static_cast<std::size_t>(width) * sizeof(float)));
        CallExr(stream_, [&] {
            if (rawLineBytes_ > 0) CheckRawLines(start, end);
            part_->setFrameBuffer(frame);
            part_->readPixels(static_cast<int>(top_ + start), static_cast<int>(top_ + end - 1));
        });
        bufferStart_ = start;
        bufferEnd_ = end;
    }

    // The library takes an uncompressed line's data as it is, however few
    // bytes the file gives for it, and leaves the rest of its buffer as it
    // was: a damaged file would give heights of stale memory. Each line's
    // size is checked first (rawLineBytes_: the size every line must have;
    // 0 for compressed and tiled files, whose unpacked size the library does
    // not tell: of ZIP and RLE blocks it does not check it either, so such a
    // damaged block can give wrong heights rather than an error).
    void CheckRawLines(std::int64_t start, std::int64_t end) {
        for (std::int64_t row = start; row < end; ++row) {
            const char* data = nullptr;
            int size = 0;
            part_->rawPixelData(static_cast<int>(top_ + row), data, size);
            if (size != rawLineBytes_)
                RaiseDamagedImage(kExrName, "an uncompressed line holds the wrong number of bytes");
        }
    }

    ExrStream stream_;  // outlives the file, which reads through it
    std::unique_ptr<Imf::MultiPartInputFile> file_;
    std::unique_ptr<Imf::InputPart> part_;
    HeightImageInfo info_;
    std::string channel_;
    int left_ = 0, top_ = 0;
    std::int64_t blockRows_ = 1;
    std::vector<float> buffer_;  // rows bufferStart_ to bufferEnd_ - 1
    std::int64_t bufferStart_ = 0, bufferEnd_ = 0;
    std::int64_t row_ = 0;
    std::int64_t rawLineBytes_ = 0;
};

class ExrFormat final : public ImageFormat {
public:
    std::string Name() const override { return kExrName; }
    std::vector<std::string> Extensions() const override { return {".exr"}; }

    bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string&) const override {
        return size >= 4 && head[0] == 0x76 && head[1] == 0x2f && head[2] == 0x31 && head[3] == 0x01;
    }

    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                    const HeightReading& reading) const override {
        return std::make_unique<ExrDecoder>(input, reading);
    }
};

}  // namespace

std::shared_ptr<const ImageFormat> MakeExrFormat() { return std::make_shared<ExrFormat>(); }

}  // namespace quilvane
