// OpenEXR height maps, over OpenEXR's C core library (read only).
//
// The first part of the file is read; its data window is the picture, rows
// from the lowest y (the top) down. One channel is decoded as 32-bit floats
// (half converts exactly) a block at a time (a chunk of scanlines, or a row
// of tiles) into a buffer of that block only, so memory stays at a block
// whatever the picture's size.
//
// The core library checks that every block unpacks to exactly the size its
// lines need (the C++ library does not for every kind: a tiled ZIP block
// that unpacks short gave zeros or stale memory as heights), and returns
// error codes rather than throwing: its messages are recorded by the error
// callback and raised once its call has returned. A failure of the input itself is kept as it
// was thrown and raised unchanged in the same way. The library starts no
// threads of its own: a batch converts several files at once.
#include "CallbackGuard.h"
#include "Formats.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <Imath/half.h>
#include <openexr.h>

#include <quilvane/FormatAuthoring.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/StoredSamples.h>

namespace quilvane {
namespace {

constexpr const char* kExrName = "OpenEXR";

// What the library's callbacks report back, reached through the context's
// user data: the input they read, its first failure and the library's
// first message since the last call.
struct ExrInput {
    RandomAccessInput& Input;
    CallbackGuard Guard;
    std::string Message;
};

// Reads up to `size` bytes at `offset`; -1 after a failure of the input,
// which is kept to be raised once the library's call has returned.
std::int64_t ReadExr(exr_const_context_t, void* user, void* buffer, std::uint64_t size, std::uint64_t offset,
                     exr_stream_error_func_ptr_t) noexcept {
    auto& input = *static_cast<ExrInput*>(user);
    if (input.Guard.Failed()) return -1;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (size > kMax || offset > kMax) return -1;
    return input.Guard.Run(std::int64_t{-1}, [&] {
        return input.Input.ReadAt(static_cast<std::int64_t>(offset), buffer, static_cast<std::int64_t>(size));
    });
}

std::int64_t SizeOfExr(exr_const_context_t, void* user) noexcept {
    auto& input = *static_cast<ExrInput*>(user);
    // No size (-1): the library skips the checks that need it, and the next read fails.
    return input.Guard.Run(std::int64_t{-1}, [&] { return input.Input.Length(); });
}

// Keeps the library's first message of a call; never throws (C calls it).
void RecordExrError(exr_const_context_t context, exr_result_t, const char* message) noexcept {
    void* user = nullptr;
    if (exr_get_user_data(context, &user) != EXR_ERR_SUCCESS || user == nullptr) return;
    auto& input = *static_cast<ExrInput*>(user);
    try {
        if (input.Message.empty() && message != nullptr) input.Message = message;
    } catch (...) {
        // out of memory for the message: the error code's own message serves
    }
}

// Raises a failed library call's error: the input's own as it was, running
// out of memory as that, anything else as a damaged file.
void CheckExr(ExrInput& input, exr_result_t result) {
    input.Guard.RethrowIfFailed();
    if (result == EXR_ERR_SUCCESS) {
        input.Message.clear();
        return;
    }
    if (result == EXR_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
    std::string message = input.Message.empty() ? exr_get_default_error_message(result) : input.Message;
    message.erase(std::find(message.begin(), message.end(), '\n'), message.end());
    RaiseDamagedImage(kExrName, message.empty() ? "the library refused it" : message);
}

// How messages name a compression: "DWAA compression".
std::string CompressionName(exr_compression_t compression) {
    static const char* const kNames[] = {"no",   "RLE",   "ZIPS", "ZIP",  "PIZ",
                                         "PXR24", "B44", "B44A", "DWAA", "DWAB"};
    const auto index = static_cast<std::size_t>(compression);
    return index < std::size(kNames) ? std::string(kNames[index]) + " compression"
                                     : "compression " + std::to_string(index);
}

// The index of the channel that holds the heights: R, G or B of a colour
// image (B by default), Y of a luminance image, or a file's only channel
// whatever its name (a depth or height channel); A for alpha.
int ChooseChannel(const exr_attr_chlist_t& channels, HeightChannel want) {
    const auto find = [&](const char* name) {
        for (int i = 0; i < channels.num_channels; ++i)
            if (std::strcmp(channels.entries[i].name.str, name) == 0) return i;
        return -1;
    };
    if (want == HeightChannel::Alpha) {
        if (find("A") >= 0) return find("A");
        RaiseError(kNoAlphaChannel);
    }
    if (find("R") >= 0 && find("G") >= 0 && find("B") >= 0) {
        // The channel of an RGB pixel, chosen as for every format.
        static const char* const kColours[] = {"R", "G", "B"};
        return find(kColours[ChooseHeightSampling(InterleavedPixels(3, 32), {SampleLayout::RGB, want}).Sample]);
    }
    if (find("Y") >= 0) return find("Y");
    int other = -1, others = 0;
    for (int i = 0; i < channels.num_channels; ++i)
        if (std::strcmp(channels.entries[i].name.str, "A") != 0) other = i, ++others;
    if (others == 1) return other;
    RaiseUnreadableImage(kExrName, "no R, G and B channels and no Y channel");
}

class ExrDecoder final : public HeightMapDecoder {
public:
    ExrDecoder(RandomAccessInput& input, const HeightReading& reading) : input_{input, {}, {}} {
        Open();
        exr_storage_t storage = EXR_STORAGE_SCANLINE;
        CheckExr(input_, exr_get_storage(context_.Handle, 0, &storage));
        if (storage == EXR_STORAGE_DEEP_SCANLINE || storage == EXR_STORAGE_DEEP_TILED)
            RaiseUnreadableImage(kExrName, "deep data");
        ReadWindow();
        const exr_attr_chlist_t* channels = nullptr;
        CheckExr(input_, exr_get_channels(context_.Handle, 0, &channels));
        if (channels == nullptr || channels->num_channels <= 0) RaiseDamagedImage(kExrName, "it has no channels");
        const exr_attr_chlist_entry_t& channel = channels->entries[ChooseChannel(*channels, reading.Channel)];
        channel_ = channel.name.str;
        if (channel.x_sampling != 1 || channel.y_sampling != 1)
            RaiseUnreadableImage(kExrName, "channel " + channel_ + " is subsampled");
        tiled_ = storage == EXR_STORAGE_TILED;
        RefuseUndecodedCompression();
        ReadBlockShape();
        CheckBlockBytes(*channels, reading.Memory);
        info_.Type = SampleType::Float32;
        info_.TopDown = true;  // y grows downward, and rows are read in y order whatever the file's line order
    }

    const HeightImageInfo& Info() const override { return info_; }

protected:
    void DecodeRow(void* heights) override {
        const std::int64_t row = NextRow();
        if (row >= bufferEnd_) ReadBlock(row);
        const std::size_t width = static_cast<std::size_t>(info_.Width);
        std::memcpy(heights, buffer_.data() + static_cast<std::size_t>(row - bufferStart_) * width,
                    width * sizeof(float));
    }

private:
    // Reads the header through our input: the library reports its errors
    // to RecordExrError and rebuilds no damaged table of blocks (a damaged
    // block is an error, not a search through the file).
    void Open() {
        exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
        init.error_handler_fn = &RecordExrError;
        init.user_data = &input_;
        init.read_fn = &ReadExr;
        init.size_fn = &SizeOfExr;
        init.flags = EXR_CONTEXT_FLAG_DISABLE_CHUNK_RECONSTRUCTION;
        CheckExr(input_, exr_start_read(&context_.Handle, "height map", &init));
    }

    // Takes the data window's size, refusing what does not fit 31 bits.
    void ReadWindow() {
        exr_attr_box2i_t window{};
        CheckExr(input_, exr_get_data_window(context_.Handle, 0, &window));
        const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
        if (width <= 0 || height <= 0) RaiseDamagedImage(kExrName, "its data window is empty");
        if (width > std::numeric_limits<std::int32_t>::max() || height > std::numeric_limits<std::int32_t>::max())
            RaiseUnreadableImage(kExrName, "wider or taller than 2147483647 pixels");
        CheckRowWidth(kExrName, width);
        left_ = window.min.x;
        top_ = window.min.y;
        info_.Width = static_cast<std::int32_t>(width);
        info_.Height = static_cast<std::int32_t>(height);
    }

    // Refuses DWAA and DWAB files at once where the library has no decoder
    // for them: the file is valid, but its kind is not read. OpenEXR 3.1's
    // core library says "not yet implemented" only when a block is read; a
    // later one is let through, and if it cannot decode them either, its
    // answer for the first block gives the same message (DecodeChunk).
    void RefuseUndecodedCompression() {
        exr_compression_t compression = EXR_COMPRESSION_NONE;
        CheckExr(input_, exr_get_compression(context_.Handle, 0, &compression));
        if (compression != EXR_COMPRESSION_DWAA && compression != EXR_COMPRESSION_DWAB) return;
        int major = 0, minor = 0, patch = 0;
        exr_get_library_version(&major, &minor, &patch, nullptr);
        if (major < 3 || (major == 3 && minor < 2)) RaiseUnreadableImage(kExrName, CompressionName(compression));
    }

    // The rows of a block (a chunk of scanlines or a row of tiles), refused
    // beyond FormatLimits' WholeImagePixels before the library or we allocate one. A
    // table of blocks longer than the file is refused first: the library
    // would allocate it before reading finds the file too short.
    void ReadBlockShape() {
        std::int32_t chunks = 0;
        CheckExr(input_, exr_get_chunk_count(context_.Handle, 0, &chunks));
        if (chunks <= 0 || std::int64_t{chunks} * 8 > input_.Input.Length())
            RaiseDamagedImage(kExrName, "its table of blocks is longer than the file");
        std::int32_t rows = 0;
        if (tiled_) {
            std::int32_t columns = 0;
            CheckExr(input_, exr_get_tile_sizes(context_.Handle, 0, 0, 0, &columns, &rows));
            if (columns <= 0 || rows <= 0) RaiseDamagedImage(kExrName, "its tiles are empty");
            tileWidth_ = columns;
        } else {
            CheckExr(input_, exr_get_scanlines_per_chunk(context_.Handle, 0, &rows));
            if (rows <= 0) RaiseDamagedImage(kExrName, "its blocks hold no lines");
        }
        if (std::int64_t{rows} * info_.Width > CurrentFormatLimits().WholeImagePixels) RaiseError(kImageTooLarge);
        blockRows_ = rows;
    }

    // Refuses a block whose unpacked data over all its channels exceeds
    // FormatLimits' BlockBytes (256 MiB: with the library's scratch buffer
    // and our floats about 1 GiB, far more than real files need: 32 lines of
    // 1048576 pixels of half RGBA), before anything is decoded: the library unpacks every
    // channel of a block (and keeps a scratch buffer as large) whichever one
    // is read, so a few compressed bytes of many wide channels would
    // otherwise cost gigabytes and minutes.
    //
    // What reading holds at once: a block unpacked over all its channels,
    // twice (the library's buffer and its scratch), and the chosen channel's
    // floats of a whole row of blocks; checked against the conversion's
    // memory budget here too.
    void CheckBlockBytes(const exr_attr_chlist_t& channels, const MemoryBudget& budget) const {
        const std::int64_t width = tiled_ ? std::min<std::int64_t>(tileWidth_, info_.Width) : info_.Width;
        const std::int64_t rows = std::min<std::int64_t>(blockRows_, info_.Height);
        const std::int64_t limit = CurrentFormatLimits().BlockBytes;
        std::int64_t bytes = 0;
        for (int c = 0; c < channels.num_channels; ++c) {
            const exr_attr_chlist_entry_t& channel = channels.entries[c];
            const std::int64_t xSampling = std::max(channel.x_sampling, 1);
            const std::int64_t ySampling = std::max(channel.y_sampling, 1);
            const std::int64_t sampleBytes = channel.pixel_type == EXR_PIXEL_HALF ? 2 : 4;
            // At most 2^20 x 2^28 x 4 bytes a channel, and at most 2^31 channels: no overflow.
            bytes += (width + xSampling - 1) / xSampling * ((rows + ySampling - 1) / ySampling) * sampleBytes;
            if (bytes > limit) RaiseError(kImageTooLarge);
        }
        const std::int64_t floats = rows * info_.Width * static_cast<std::int64_t>(sizeof(float));
        CheckMemoryNeed(budget, 2 * bytes + floats + (std::int64_t{1} << 20));
    }

    // Decodes the block holding `row` (blocks counted from the data
    // window's top) into the buffer.
    void ReadBlock(std::int64_t row) {
        const std::int64_t start = row / blockRows_ * blockRows_;
        const std::int64_t end = std::min<std::int64_t>(start + blockRows_, info_.Height);
        buffer_.resize(static_cast<std::size_t>((end - start) * info_.Width));
        if (tiled_) {
            for (std::int64_t column = 0; column < info_.Width; column += tileWidth_) {
                exr_chunk_info_t chunk{};
                CheckExr(input_, exr_read_tile_chunk_info(context_.Handle, 0, static_cast<int>(column / tileWidth_),
                                                          static_cast<int>(start / blockRows_), 0, 0, &chunk));
                DecodeChunk(chunk, column, std::min<std::int64_t>(tileWidth_, info_.Width - column), start, end);
            }
        } else {
            exr_chunk_info_t chunk{};
            CheckExr(input_, exr_read_scanline_chunk_info(context_.Handle, 0, static_cast<int>(top_ + start), &chunk));
            DecodeChunk(chunk, 0, info_.Width, start, end);
        }
        bufferStart_ = start;
        bufferEnd_ = end;
    }

    // Decodes one chunk into the buffer (rows `start` to `end` of the
    // picture), after checking it covers exactly its place there, columns
    // `column` to `column + width`: the library reads and unpacks it,
    // checking its unpacked size, and the chosen channel is taken from its
    // lines here. (OpenEXR 3.1's own conversion into our buffer writes
    // through skipped channels' null pointers beyond a chunk's first line,
    // so it is not used.)
    void DecodeChunk(const exr_chunk_info_t& chunk, std::int64_t column, std::int64_t width, std::int64_t start,
                     std::int64_t end) {
        // A tile's start is its column and row of tiles; a chunk of lines', its first pixel.
        const bool placed = tiled_ ? chunk.start_x * tileWidth_ == column && chunk.start_y * blockRows_ == start
                                   : chunk.start_x == left_ && chunk.start_y == top_ + start;
        if (!placed || chunk.width != width || chunk.height != end - start)
            RaiseDamagedImage(kExrName, "a block is not where the picture needs it");
        if (decode_.Ready) {
            CheckExr(input_, exr_decoding_update(context_.Handle, 0, &chunk, &decode_.Pipeline));
        } else {
            CheckExr(input_, exr_decoding_initialize(context_.Handle, 0, &chunk, &decode_.Pipeline));
            decode_.Ready = true;
            // The library's routines to read and decompress a chunk, and none
            // to convert it: no channel has a place to go.
            for (int c = 0; c < decode_.Pipeline.channel_count; ++c)
                decode_.Pipeline.channels[c].decode_to_ptr = nullptr;
            CheckExr(input_, exr_decoding_choose_default_routines(context_.Handle, 0, &decode_.Pipeline));
            decode_.Pipeline.unpack_and_convert_fn = nullptr;
        }
        exr_result_t result = exr_decoding_run(context_.Handle, 0, &decode_.Pipeline);
        // OpenEXR 3.1 reports a PIZ block whose coded data is corrupt as out
        // of memory; a block's buffers are bounded by the checks above, so it
        // is taken as damage.
        if (result == EXR_ERR_OUT_OF_MEMORY) result = EXR_ERR_CORRUPT_CHUNK;
        // A compression the library has not implemented is a kind not read.
        if (result == EXR_ERR_FEATURE_NOT_IMPLEMENTED && !input_.Guard.Failed())
            RaiseUnreadableImage(kExrName, CompressionName(static_cast<exr_compression_t>(chunk.compression)));
        CheckExr(input_, result);
        TakeChannel(chunk, buffer_.data() + column);
    }

    // Converts the chosen channel of an unpacked chunk to floats at
    // `target`, a line of the picture apart. The chunk's lines hold each
    // channel's samples in turn (in the file's channel order, little-endian;
    // a subsampled channel only on the lines it samples); they must fill the
    // unpacked data exactly.
    void TakeChannel(const exr_chunk_info_t& chunk, float* target) const {
        const exr_decode_pipeline_t& decode = decode_.Pipeline;
        const auto* data = static_cast<const std::uint8_t*>(decode.unpacked_buffer);
        const std::uint64_t size = chunk.unpacked_size;
        if (data == nullptr || (chunk.compression == EXR_COMPRESSION_NONE && chunk.packed_size != size))
            RaiseDamagedImage(kExrName, "a block holds the wrong number of bytes");
        std::uint64_t at = 0;
        for (std::int64_t y = 0; y < chunk.height; ++y) {
            for (int c = 0; c < decode.channel_count; ++c) {
                const exr_coding_channel_info_t& channel = decode.channels[c];
                const std::int64_t line = std::int64_t{chunk.start_y} + y;
                if (channel.y_samples > 1 && line % channel.y_samples != 0) continue;
                const std::uint64_t bytes = static_cast<std::uint64_t>(std::max(channel.width, 0)) *
                                            static_cast<std::uint64_t>(std::max<int>(channel.bytes_per_element, 0));
                if (bytes > size - at) RaiseDamagedImage(kExrName, "a block unpacks to too few bytes");
                if (channel_ == channel.channel_name) {
                    if (channel.width != chunk.width ||
                        channel.bytes_per_element != (channel.data_type == EXR_PIXEL_HALF ? 2 : 4))
                        RaiseDamagedImage(kExrName, "a block's lines have the wrong size");
                    ConvertLine(data + at, channel.data_type, chunk.width, target + y * info_.Width);
                }
                at += bytes;
            }
        }
        if (at != size) RaiseDamagedImage(kExrName, "a block unpacks to too many bytes");
    }

    // One line of `width` samples of `type`, little-endian, as floats (half
    // exactly, unsigned integers rounded to the nearest float).
    static void ConvertLine(const std::uint8_t* line, std::uint16_t type, std::int64_t width, float* out) {
        for (std::int64_t i = 0; i < width; ++i) {
            if (type == EXR_PIXEL_HALF) {
                const std::uint8_t* p = line + 2 * i;
                out[i] = imath_half_to_float(static_cast<imath_half_bits_t>(p[0] | p[1] << 8));
            } else {
                const std::uint8_t* p = line + 4 * i;
                const std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                           std::uint32_t{p[3]} << 24;
                if (type == EXR_PIXEL_UINT) {
                    out[i] = static_cast<float>(bits);
                } else {
                    std::memcpy(out + i, &bits, sizeof(float));
                }
            }
        }
    }

    // The library's context, closed however the decoder ends (a throwing
    // constructor too).
    struct Context {
        exr_context_t Handle = nullptr;
        ~Context() {
            if (Handle != nullptr) exr_finish(&Handle);
        }
    };

    // The decoding pipeline, its buffers kept from block to block.
    struct Decode {
        const Context& Owner;
        exr_decode_pipeline_t Pipeline = EXR_DECODE_PIPELINE_INITIALIZER;
        bool Ready = false;
        ~Decode() {
            if (Ready) exr_decoding_destroy(Owner.Handle, &Pipeline);
        }
    };

    ExrInput input_;   // outlives the context, which reads through it
    Context context_;  // outlives the pipeline, which it made
    Decode decode_{context_};
    HeightImageInfo info_;
    std::string channel_;
    bool tiled_ = false;
    std::int64_t left_ = 0, top_ = 0;
    std::int64_t blockRows_ = 1;
    std::int64_t tileWidth_ = 1;
    std::vector<float> buffer_;  // rows bufferStart_ to bufferEnd_ - 1
    std::int64_t bufferStart_ = 0, bufferEnd_ = 0;
};

class ExrFormat final : public ImageFormat {
public:
    std::string Name() const override { return kExrName; }
    std::vector<std::string> Extensions() const override { return {".exr"}; }
    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.ReadsFloat = true;  // half and unsigned samples become floats
        traits.ReadsAlpha = true;
        return traits;
    }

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
