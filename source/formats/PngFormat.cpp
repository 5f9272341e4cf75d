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
// Normal maps are encoded a row at a time as they come: by libspng at a
// compression level given, on every core at the fast default.
#include <quilvane/FormatAuthoring.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/StoredSamples.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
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
#include "ParallelPieces.h"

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

// A chunk of the file: its length, its type, its data and the CRC of the
// type and data, all big-endian, written as it is made.
class ChunkWriter {
public:
    explicit ChunkWriter(ByteOutput& output) : output_(output) {}

    void Start(const char* type, std::uint32_t length) {
        std::uint8_t head[8];
        Put32(head, length);
        std::memcpy(head + 4, type, 4);
        output_.Write(head, sizeof head);
        crc_ = crc32(crc32(0, nullptr, 0), head + 4, 4);
    }
    void Add(const std::uint8_t* data, std::size_t count) {
        output_.Write(data, static_cast<std::int64_t>(count));
        for (std::size_t done = 0; done < count;) {
            const auto step = static_cast<uInt>(std::min<std::size_t>(count - done, 1u << 30));
            crc_ = crc32(crc_, data + done, step);
            done += step;
        }
    }
    void End() {
        std::uint8_t crc[4];
        Put32(crc, static_cast<std::uint32_t>(crc_));
        output_.Write(crc, sizeof crc);
    }

    static void Put32(std::uint8_t* at, std::uint32_t value) {
        at[0] = static_cast<std::uint8_t>(value >> 24);
        at[1] = static_cast<std::uint8_t>(value >> 16);
        at[2] = static_cast<std::uint8_t>(value >> 8);
        at[3] = static_cast<std::uint8_t>(value);
    }

private:
    ByteOutput& output_;
    uLong crc_ = 0;
};

// The rows that go into one compressed piece of the fast default's image
// data: about kPieceBytes of them, at least one. The number depends on the
// row's size alone, so the file is the same whatever the threads.
constexpr std::int64_t kPieceBytes = std::int64_t{1} << 20;

// The fast default (CompressionLevel -1) on every core: the image data is
// one zlib stream made of pieces of rows compressed independently, each
// ended on a byte boundary (a sync flush) but the last, which ends the
// stream, as parallel gzip tools join theirs; the Adler-32 of the whole is
// combined from the pieces'. Every row is filtered 'up' (each byte less the
// one above it), and the pieces are compressed as the single-threaded
// encoder compresses (zlib level 1, runs only), so readers see the same
// pixels: only where a piece begins does the stream differ. Each piece
// becomes one IDAT chunk as it comes back, in order.
class ParallelPngEncoder : public NormalMapEncoder {
public:
    ParallelPngEncoder(ByteOutput& output, const NormalImageInfo& info, const EncoderSettings& settings)
        : chunks_(output), height_(info.Height) {
        rowBytes_ = static_cast<std::size_t>(info.Width) * info.Channels * (info.BitDepth / 8);
        rowsPerPiece_ = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(kPieceBytes / static_cast<std::int64_t>(rowBytes_), 1, info.Height));
        pieceCount_ = (height_ + rowsPerPiece_ - 1) / rowsPerPiece_;
        const int threads = DeflateThreads(pieceCount_, settings.Threads);
        // Each piece holds the row above its first (zeros above the picture)
        // and its rows; the stream's last piece ends it.
        const std::size_t rowBytes = rowBytes_;
        const std::int64_t last = pieceCount_ - 1;
        const bool swap = info.BitDepth == 16 && std::endian::native == std::endian::little;
        auto work = [rowBytes, last, swap]() -> ParallelPieces::Work {
            auto filtered = std::make_shared<std::vector<std::uint8_t>>();
            return [rowBytes, last, swap, filtered](DeflatePiece& piece) { Compress(piece, rowBytes, last, swap, *filtered); };
        };
        pieces_ = std::make_unique<ParallelPieces>(threads, static_cast<std::size_t>(4 * threads), std::move(work),
                                                   [this](DeflatePiece& piece) { WritePiece(piece); });

        output.Write(kSignature, sizeof kSignature);
        std::uint8_t header[13];
        ChunkWriter::Put32(header, static_cast<std::uint32_t>(info.Width));
        ChunkWriter::Put32(header + 4, static_cast<std::uint32_t>(info.Height));
        header[8] = static_cast<std::uint8_t>(info.BitDepth);
        header[9] = info.Channels == 4 ? 6 : 2;  // truecolour with alpha, truecolour
        header[10] = header[11] = header[12] = 0;  // Deflate, adaptive filtering, not interlaced
        chunks_.Start("IHDR", sizeof header);
        chunks_.Add(header, sizeof header);
        chunks_.End();
        previous_.assign(rowBytes_, 0);
    }

protected:
    void EncodeRow(const void* row) override {
        if (filling_ == nullptr) {
            filling_ = &pieces_->Take();
            const std::int32_t rows = std::min(rowsPerPiece_, height_ - RowsWritten());
            filling_->In.resize((static_cast<std::size_t>(rows) + 1) * rowBytes_);
            std::memcpy(filling_->In.data(), previous_.data(), rowBytes_);
            inPiece_ = 0;
        }
        std::uint8_t* to = filling_->In.data() + (static_cast<std::size_t>(inPiece_) + 1) * rowBytes_;
        std::memcpy(to, row, rowBytes_);
        ++inPiece_;
        if ((static_cast<std::size_t>(inPiece_) + 1) * rowBytes_ == filling_->In.size()) {
            std::memcpy(previous_.data(), to, rowBytes_);
            pieces_->Submit(*filling_);
            filling_ = nullptr;
        }
    }

    void Complete() override {
        pieces_->Finish();
        chunks_.Start("IEND", 0);
        chunks_.End();
    }

private:
    // Filters the rows of `piece` after its first (the row above them) and
    // compresses them into a raw Deflate piece of the stream.
    static void Compress(DeflatePiece& piece, std::size_t rowBytes, std::int64_t last, bool swap,
                         std::vector<std::uint8_t>& filtered) {
        const std::size_t rows = piece.In.size() / rowBytes - 1;
        if (swap)  // 16-bit components in the machine's order: PNG's are big-endian
            for (std::size_t i = 0; i + 1 < piece.In.size(); i += 2) std::swap(piece.In[i], piece.In[i + 1]);
        filtered.resize(rows * (rowBytes + 1));
        for (std::size_t y = 0; y < rows; ++y) {
            const std::uint8_t* above = piece.In.data() + y * rowBytes;
            const std::uint8_t* here = above + rowBytes;
            std::uint8_t* to = filtered.data() + y * (rowBytes + 1);
            to[0] = 2;  // 'up'
            for (std::size_t i = 0; i < rowBytes; ++i) to[i + 1] = static_cast<std::uint8_t>(here[i] - above[i]);
        }
        // The filtered rows may be more than one call of zlib takes (uInt).
        piece.Check = 1;
        for (std::size_t done = 0; done < filtered.size();) {
            const auto step = static_cast<uInt>(std::min<std::size_t>(filtered.size() - done, 1u << 30));
            piece.Check = static_cast<std::uint32_t>(adler32(piece.Check, filtered.data() + done, step));
            done += step;
        }
        piece.Length = static_cast<std::int64_t>(filtered.size());

        z_stream stream{};
        if (deflateInit2(&stream, kFastLevel, Z_DEFLATED, -15, 8, kFastStrategy) != Z_OK) throw std::bad_alloc();
        piece.Out.resize(deflateBound(&stream, static_cast<uLong>(filtered.size())) + 16);
        stream.next_in = filtered.data();
        stream.avail_in = static_cast<uInt>(filtered.size());
        stream.next_out = piece.Out.data();
        stream.avail_out = static_cast<uInt>(piece.Out.size());
        const int flush = piece.Index == last ? Z_FINISH : Z_SYNC_FLUSH;
        const int result = deflate(&stream, flush);
        const std::size_t produced = piece.Out.size() - stream.avail_out;
        deflateEnd(&stream);
        // A flush is complete only with room left over.
        if (result != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || stream.avail_in != 0 || stream.avail_out == 0)
            throw std::logic_error("zlib did not take a piece of the image data whole");
        piece.Out.resize(produced);
    }

    // The piece's IDAT chunk: the stream's header before the first piece,
    // its Adler-32 after the last.
    void WritePiece(const DeflatePiece& piece) {
        const bool first = piece.Index == 0, final = piece.Index == pieceCount_ - 1;
        adler_ = first ? piece.Check
                       : static_cast<std::uint32_t>(adler32_combine(adler_, piece.Check, static_cast<z_off_t>(piece.Length)));
        const std::size_t size = piece.Out.size() + (first ? 2 : 0) + (final ? 4 : 0);
        if (size > 0x7FFFFFFFu) throw std::logic_error("a piece of the image data is larger than a chunk holds");
        chunks_.Start("IDAT", static_cast<std::uint32_t>(size));
        // The zlib header: Deflate with a 32 KiB window, the fastest level.
        static constexpr std::uint8_t kStreamHeader[2] = {0x78, 0x01};
        if (first) chunks_.Add(kStreamHeader, sizeof kStreamHeader);
        chunks_.Add(piece.Out.data(), piece.Out.size());
        if (final) {
            std::uint8_t check[4];
            ChunkWriter::Put32(check, adler_);
            chunks_.Add(check, sizeof check);
        }
        chunks_.End();
    }

    ChunkWriter chunks_;
    std::int32_t height_;
    std::size_t rowBytes_ = 0;
    std::int32_t rowsPerPiece_ = 1;
    std::int64_t pieceCount_ = 1;
    std::unique_ptr<ParallelPieces> pieces_;
    DeflatePiece* filling_ = nullptr;
    std::int32_t inPiece_ = 0;
    std::vector<std::uint8_t> previous_;  // the last row of the last piece submitted
    std::uint32_t adler_ = 1;
};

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
        if (settings.CompressionLevel == -1) return std::make_unique<ParallelPngEncoder>(output, info, settings);
        return std::make_unique<PngEncoder>(output, info, settings);
    }
};

}  // namespace

std::shared_ptr<const ImageFormat> MakePngFormat() { return std::make_shared<PngFormat>(); }

}  // namespace quilvane
