// JPEG height maps, read with libjpeg-turbo a scanline at a time.
//
// A multi-scan (progressive) image is decoded whole into libjpeg's
// coefficients before its first row: what that holds is known from the
// frame header and checked against the conversion's memory budget, and its
// scans are counted from their markers before any is decoded; while they
// are decoded, libjpeg's progress monitor reports how far it has come and
// stops it when the conversion is to stop.
//
// libjpeg reports a fatal error by calling error_exit, which must not return.
// Ours longjmps back to RunGuarded, a C-style function that owns the setjmp
// and holds no object with a destructor, so the jump skips no C++ clean-up;
// the decoder raises its QuilvaneError only after RunGuarded has returned.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <cstdint>
#include <cstdio>  // jpeglib.h uses FILE and size_t without including their headers
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include <quilvane/FormatAuthoring.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/StoredSamples.h>

#include "CallbackGuard.h"
#include "Formats.h"

namespace quilvane {
namespace {

const char* const kName = "JPEG";

// How much of the file the source manager hands libjpeg at a time.
constexpr std::size_t kInputBufferBytes = 64 * 1024;

// What libjpeg may allocate for one image: FormatLimits' LibraryMemoryBytes.
// A multi-scan image is held as its coefficients, two bytes per sample of
// each full-resolution component, so the largest image accepted (three
// components) needs 6 bytes a pixel; the rest is the row buffers and tables.
// (A long of 32 bits, as on Windows, holds less: then its largest value.)
long LibraryMemoryLimit() {
    return static_cast<long>(
        std::min<std::int64_t>(CurrentFormatLimits().LibraryMemoryBytes, std::numeric_limits<long>::max()));
}

// The most scans a multi-scan image may have. Each scan is worked through
// over every block of the picture however few bytes it takes, so a small
// file of thousands of empty scans costs minutes; libjpeg-turbo's own guard
// against such files (its TurboJPEG scan limit, after report LJT-01-004)
// stops at 500, where real encoders write about ten (libjpeg's progression
// has at most 10, optimising encoders a few dozen).
constexpr int kMaxScans = 500;

// For a large picture 500 scans still cost seconds (an 8192 x 8192 one of
// empty scans, 2.7 s): scans x pixels may not pass 2^32, which is about
// 0.35 s there, but every picture may have kMinScanLimit scans, well above
// what encoders write (2^28 pixels, the largest accepted, then 0.7 s).
constexpr std::int64_t kMaxScanPixels = std::int64_t{1} << 32;
constexpr int kMinScanLimit = 32;

// The most scans an image of `pixels` may have.
int ScanLimit(std::int64_t pixels) {
    if (pixels <= 0) return kMaxScans;
    return static_cast<int>(std::clamp<std::int64_t>(kMaxScanPixels / pixels, kMinScanLimit, kMaxScans));
}

// libjpeg's error manager, with where to jump and what went wrong.
struct ErrorManager {
    jpeg_error_mgr Base;
    std::jmp_buf Jump;
    int Code = 0;
    char Message[JMSG_LENGTH_MAX] = {};
    // A scan's data stopped (at a marker, or at the end of the file) before
    // its last block, and libjpeg made up the rest.
    bool DataMissing = false;
    // The image has more scans than ScanLimit allows it.
    bool TooManyScans = false;
    // The conversion was to stop (the gate said so while libjpeg worked).
    bool Stopped = false;
};

// libjpeg's source manager over a RandomAccessInput.
struct SourceManager {
    jpeg_source_mgr Base;
    RandomAccessInput* Input = nullptr;
    std::int64_t Position = 0;
    // libjpeg asked for bytes past the end of the file.
    bool EndedEarly = false;
    // A failure of the input itself, raised again once libjpeg has returned.
    CallbackGuard Guard;
    JOCTET Buffer[kInputBufferBytes];
};

// Everything one decoding needs, at a fixed address (libjpeg keeps pointers
// to its members).
struct Session {
    jpeg_decompress_struct Info;
    ErrorManager Errors;
    SourceManager Source;
    jpeg_progress_mgr Progress;
    bool Created = false;
    // Where the decoding of a multi-scan image whole is reported
    // (ProgressStage::Reading): while Starting, libjpeg's rows of blocks
    // over all its scans (ScanRows of them), then the rows decoded ahead
    // (after those, out of ReadingTotal).
    ProgressGate* Gate = nullptr;
    bool Starting = false;
    std::int64_t ScanRows = 0;
    std::int64_t ReadingTotal = 0;

    ~Session() {
        if (Created) jpeg_destroy_decompress(&Info);
    }
};

Session& SessionOf(j_common_ptr info) { return *static_cast<Session*>(info->client_data); }

void ErrorExit(j_common_ptr info) {
    ErrorManager& errors = SessionOf(info).Errors;
    errors.Code = info->err->msg_code;
    (*info->err->format_message)(info, errors.Message);
    std::longjmp(errors.Jump, 1);
}

// Keeps count of warnings as libjpeg's own does and notes the one that says
// a scan's data ran out; prints nothing.
void EmitMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    ++info->err->num_warnings;
    if (info->err->msg_code == JWRN_HIT_MARKER) SessionOf(info).Errors.DataMissing = true;
}

void OutputMessage(j_common_ptr) {}

int ScanLimitOf(const jpeg_decompress_struct& info) {
    return ScanLimit(std::int64_t{info.image_width} * std::int64_t{info.image_height});
}

// Called by libjpeg before each step of reading the file's scans (a row of
// blocks of one scan): stops a file past its ScanLimit before it reads the
// next scan, and, while the scans are decoded whole, tells the gate how
// many rows of blocks are done, stopping where the conversion is to stop.
void MonitorProgress(j_common_ptr info) {
    if (!info->is_decompressor) return;
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    Session& session = SessionOf(info);
    if (decompress->input_scan_number > ScanLimitOf(*decompress)) {
        session.Errors.TooManyScans = true;
        ERREXIT(info, JERR_NOTIMPL);  // the code is not looked at: TooManyScans says why
    }
    if (!session.Starting || session.Gate == nullptr) return;
    const std::int64_t done = std::min<std::int64_t>(info->progress->pass_counter, session.ScanRows);
    if (session.Gate->Step(ProgressStage::Reading, done, session.ReadingTotal)) return;
    session.Errors.Stopped = true;
    ERREXIT(info, JERR_NOTIMPL);  // Stopped says why
}

// Counts the scans of a JPEG file from their markers, without decoding
// any: each marker segment is skipped by its length, and each scan's
// entropy-coded data up to the next marker that is not a restart. Stops at
// the end-of-image marker, at the end of the file, at bytes that are no
// marker (libjpeg says what is wrong with them when it gets there) and once
// `most` + 1 scans are counted.
int CountScans(RandomAccessInput& input, int most) {
    constexpr int kStartOfScan = 0xDA;
    std::vector<std::uint8_t> block(kInputBufferBytes);
    std::int64_t blockStart = 0, blockEnd = 0;
    std::int64_t at = 2;  // after the start-of-image marker
    const auto byteAt = [&](std::int64_t offset) -> int {
        if (offset < blockStart || offset >= blockEnd) {
            blockStart = offset;
            blockEnd = offset + input.ReadAt(offset, block.data(), static_cast<std::int64_t>(block.size()));
            if (blockEnd <= offset) return -1;
        }
        return block[static_cast<std::size_t>(offset - blockStart)];
    };
    int scans = 0;
    while (scans <= most) {
        if (byteAt(at) != 0xFF) return scans;
        int marker = byteAt(++at);
        while (marker == 0xFF) marker = byteAt(++at);  // fill bytes
        ++at;
        if (marker < 0 || marker == JPEG_EOI) return scans;
        if (marker == 0x01 || (marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7)) continue;  // no length
        const int high = byteAt(at), low = byteAt(at + 1);
        if (high < 0 || low < 0) return scans;
        at += high << 8 | low;
        if (marker != kStartOfScan) continue;
        ++scans;
        // The entropy-coded data: up to a 0xFF that is neither stuffed (0x00
        // follows) nor a restart marker's.
        for (;;) {
            if (byteAt(at) < 0) return scans;
            const auto offset = static_cast<std::size_t>(at - blockStart);
            const void* found = std::memchr(block.data() + offset, 0xFF, static_cast<std::size_t>(blockEnd - at));
            if (found == nullptr) {
                at = blockEnd;
                continue;
            }
            at = blockStart + (static_cast<const std::uint8_t*>(found) - block.data());
            int next = byteAt(at + 1);
            while (next == 0xFF) next = byteAt(++at + 1);
            if (next < 0) return scans;
            if (next == 0x00 || (next >= JPEG_RST0 && next <= JPEG_RST0 + 7)) {
                at += 2;
                continue;
            }
            break;  // at the marker's 0xFF
        }
    }
    return scans;
}

// What decoding a multi-scan image holds at once: libjpeg's coefficients
// (a block of 64 two-byte coefficients per 8 x 8 samples of each component,
// its rows and columns of blocks padded to the component's sampling), the
// heights decoded ahead (one byte a pixel, HoldsAllRows), and libjpeg's row
// buffers and tables (a few rows, 1 MiB).
std::int64_t MultiScanBytes(const jpeg_decompress_struct& info) {
    std::int64_t coefficients = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        const auto padded = [](std::int64_t blocks, int factor) {
            return factor > 0 ? (blocks + factor - 1) / factor * factor : blocks;
        };
        coefficients += padded(component.width_in_blocks, component.h_samp_factor) *
                        padded(component.height_in_blocks, component.v_samp_factor) *
                        static_cast<std::int64_t>(sizeof(JBLOCK));
    }
    const std::int64_t width = info.image_width;
    const std::int64_t ahead = width * info.image_height;
    const std::int64_t rows = width * info.num_components * 64;
    return coefficients + ahead + rows + (std::int64_t{1} << 20);
}

// Reads the next part of the file into the buffer; -1 when the input failed
// (the failure is kept). Catches here so that no exception crosses libjpeg.
std::int64_t ReadNext(SourceManager& source) noexcept {
    return source.Guard.Run(std::int64_t{-1}, [&] {
        const std::int64_t count = source.Input->ReadAt(source.Position, source.Buffer, kInputBufferBytes);
        source.Position += count;
        return count;
    });
}

void InitSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr info) {
    SourceManager& source = static_cast<Session*>(info->client_data)->Source;
    std::int64_t count = ReadNext(source);
    if (count < 0) ERREXIT(info, JERR_FILE_READ);
    if (count == 0) {
        // As libjpeg's own sources do: a made-up end-of-image marker lets it
        // finish; the decoder decides afterwards whether anything was missing.
        source.EndedEarly = true;
        source.Buffer[0] = 0xFF;
        source.Buffer[1] = JPEG_EOI;
        count = 2;
    }
    source.Base.next_input_byte = source.Buffer;
    source.Base.bytes_in_buffer = static_cast<std::size_t>(count);
    return TRUE;
}

void SkipInputData(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    SourceManager& source = static_cast<Session*>(info->client_data)->Source;
    const auto skip = static_cast<std::size_t>(count);
    if (skip <= source.Base.bytes_in_buffer) {
        source.Base.next_input_byte += skip;
        source.Base.bytes_in_buffer -= skip;
        return;
    }
    source.Position += static_cast<std::int64_t>(skip - source.Base.bytes_in_buffer);
    source.Base.bytes_in_buffer = 0;
}

void TermSource(j_decompress_ptr) {}

// One call into libjpeg, given its session and an argument.
using Step = void (*)(Session&, void*);

// Runs `step`; false when libjpeg gave up (its error_exit jumped back here).
// C-style on purpose: nothing in this frame has a destructor to skip.
bool RunGuarded(Session& session, Step step, void* argument) {
    if (setjmp(session.Errors.Jump) != 0) return false;
    step(session, argument);
    return true;
}

void CreateStep(Session& session, void*) {
    session.Created = true;  // jpeg_destroy_decompress copes with a creation that failed half-way
    jpeg_create_decompress(&session.Info);
    session.Info.src = &session.Source.Base;
    session.Info.progress = &session.Progress;
    // After jpeg_create_decompress, which sets it from the JPEGMEM variable.
    session.Info.mem->max_memory_to_use = LibraryMemoryLimit();
}

void ReadHeaderStep(Session& session, void*) { jpeg_read_header(&session.Info, TRUE); }

void MultipleScansStep(Session& session, void* multiple) {
    *static_cast<bool*>(multiple) = jpeg_has_multiple_scans(&session.Info) != 0;
}

void StartStep(Session& session, void*) {
    session.Starting = true;
    jpeg_start_decompress(&session.Info);
    session.Starting = false;
}

void ReadScanlineStep(Session& session, void* row) {
    JSAMPROW rows[1] = {static_cast<JSAMPROW>(row)};
    jpeg_read_scanlines(&session.Info, rows, 1);
}

// Raises the error of a step that failed.
[[noreturn]] void RaiseLibraryError(const Session& session) {
    session.Source.Guard.RethrowIfFailed();
    if (session.Errors.Stopped) {
        session.Gate->RaiseIfStopped();
        RaiseError(kConversionCancelled);
    }
    if (session.Errors.TooManyScans)
        RaiseDamagedImage(kName, "more than " + std::to_string(ScanLimitOf(session.Info)) + " scans");
    switch (session.Errors.Code) {
        case JERR_NO_BACKING_STORE:
            RaiseError(kImageTooLarge);  // more than LibraryMemoryLimit()
        case JERR_OUT_OF_MEMORY:
            RaiseError(kOutOfMemory);
        case JERR_BAD_PRECISION:
        case JERR_SOF_UNSUPPORTED:
        case JERR_ARITH_NOTIMPL:
        case JERR_NOT_COMPILED:
        case JERR_CONVERSION_NOTIMPL:
            RaiseUnreadableImage(kName, session.Errors.Message);
        default:
            break;
    }
    // Whatever libjpeg says after running out of file (often "no image" or a
    // bad table), the cause is the file's end.
    if (session.Source.EndedEarly) RaiseDamagedImage(kName, "the file ends early");
    RaiseDamagedImage(kName, session.Errors.Message);
}

void Run(Session& session, Step step, void* argument = nullptr) {
    if (!RunGuarded(session, step, argument)) RaiseLibraryError(session);
}


class JpegDecoder : public HeightMapDecoder {
public:
    JpegDecoder(RandomAccessInput& input, const HeightReading& reading) : session_(std::make_unique<Session>()) {
        Session& s = *session_;
        // Both survive jpeg_create_decompress, which clears the rest.
        s.Info.client_data = &s;
        s.Info.err = jpeg_std_error(&s.Errors.Base);
        s.Errors.Base.error_exit = ErrorExit;
        s.Errors.Base.emit_message = EmitMessage;
        s.Errors.Base.output_message = OutputMessage;
        s.Source.Input = &input;
        s.Source.Base.init_source = InitSource;
        s.Source.Base.fill_input_buffer = FillInputBuffer;
        s.Source.Base.skip_input_data = SkipInputData;
        s.Source.Base.resync_to_restart = jpeg_resync_to_restart;
        s.Source.Base.term_source = TermSource;
        s.Source.Base.bytes_in_buffer = 0;
        s.Source.Base.next_input_byte = nullptr;
        s.Progress = {};
        s.Progress.progress_monitor = MonitorProgress;
        Run(s, CreateStep);
        Run(s, ReadHeaderStep);
        CheckRowWidth(kName, s.Info.image_width);

        const bool grey = ChooseOutput(reading.Channel);
        Run(s, MultipleScansStep, &multiScan_);
        // A multi-scan (progressive) image is decoded whole into libjpeg's
        // coefficient buffer before its first row comes out: its cost and
        // its scans are known before that starts.
        if (multiScan_) {
            if (std::int64_t{s.Info.image_width} * std::int64_t{s.Info.image_height} >
                CurrentFormatLimits().WholeImagePixels)
                RaiseError(kImageTooLarge);
            CheckMemoryNeed(reading.Memory, MultiScanBytes(s.Info));
            const int limit = ScanLimitOf(s.Info);
            const int scans = CountScans(input, limit);
            if (scans > limit) RaiseDamagedImage(kName, "more than " + std::to_string(limit) + " scans");
            s.Gate = reading.Progress;
            s.ScanRows = std::int64_t{std::max(scans, 1)} * s.Info.total_iMCU_rows;
            s.ReadingTotal = s.ScanRows + s.Info.image_height;
        }

        Run(s, StartStep);
        CheckComplete();
        info_.Width = static_cast<std::int32_t>(s.Info.output_width);
        info_.Height = static_cast<std::int32_t>(s.Info.output_height);
        info_.TopDown = true;
        const HeightSampling sampling = ChooseHeightSampling(InterleavedPixels(grey ? 1 : 3, 8), reading);
        info_.Type = sampling.Heights();
        // Rows are decoded to one byte a pixel; heights that are floats of
        // those values (HeightUnits::Values) are made as a row is given out.
        sampling_ = sampling.Kept();
        fromKept_ = sampling.FromKept();
        if (info_.Type != SampleType::UInt8) valueRow_.resize(static_cast<std::size_t>(info_.Width));
        if (!grey) row_.resize(static_cast<std::size_t>(s.Info.output_width) * 3);
    }

    const HeightImageInfo& Info() const override { return info_; }

    // A multi-scan image is held whole (as libjpeg's coefficients) from the
    // time it is opened.
    bool HoldsAllRows() const override { return multiScan_; }

protected:
    void DecodeRow(void* heights) override {
        void* values = valueRow_.empty() ? heights : valueRow_.data();
        if (NextRow() < decoded_) {
            std::memcpy(values, ahead_.data() + RowOffset(NextRow()), static_cast<std::size_t>(info_.Width));
        } else {
            DecodeNext(values);
            ++decoded_;
        }
        GiveValues(heights);
    }

    // Decodes the rows up to `y` into heights held here; once the last row
    // is decoded, libjpeg's memory (the coefficients) is given back, so the
    // picture is held once, one byte a pixel.
    void DecodeRowAhead(std::int32_t y, void* heights) override {
        if (ahead_.empty()) {
            aheadFirst_ = decoded_;
            ahead_.resize(static_cast<std::size_t>(info_.Height - aheadFirst_) * static_cast<std::size_t>(info_.Width));
        }
        for (; decoded_ <= y; ++decoded_) {
            CheckStep(session_->Gate, ProgressStage::Reading, session_->ScanRows + decoded_, session_->ReadingTotal);
            DecodeNext(ahead_.data() + RowOffset(decoded_));
        }
        if (decoded_ == info_.Height) jpeg_abort_decompress(&session_->Info);
        std::memcpy(valueRow_.empty() ? heights : valueRow_.data(), ahead_.data() + RowOffset(y),
                    static_cast<std::size_t>(info_.Width));
        GiveValues(heights);
    }

private:
    // Where heights are floats of the values, makes them from valueRow_.
    void GiveValues(void* heights) const {
        if (!valueRow_.empty()) TakeHeights(fromKept_, valueRow_.data(), static_cast<std::size_t>(info_.Width), heights);
    }

    // Decodes the next row from libjpeg. A grey image's row is its heights;
    // a colour one is decoded aside.
    void DecodeNext(void* heights) {
        Run(*session_, ReadScanlineStep, row_.empty() ? heights : row_.data());
        CheckComplete();
        if (row_.empty()) return;
        TakeHeights(sampling_, row_.data(), static_cast<std::size_t>(info_.Width), heights);
    }

    std::size_t RowOffset(std::int32_t y) const {
        return static_cast<std::size_t>(y - aheadFirst_) * static_cast<std::size_t>(info_.Width);
    }

    // Sets the colour space libjpeg decodes to and returns whether it is grey.
    bool ChooseOutput(HeightChannel channel) {
        jpeg_decompress_struct& info = session_->Info;
        switch (info.jpeg_color_space) {
            case JCS_GRAYSCALE:
                if (channel == HeightChannel::Alpha) RaiseError(kNoAlphaChannel);
                info.out_color_space = JCS_GRAYSCALE;
                return true;
            case JCS_YCbCr:
            case JCS_RGB:
                if (channel == HeightChannel::Alpha) RaiseError(kNoAlphaChannel);
                info.out_color_space = JCS_RGB;
                return false;
            case JCS_CMYK:
            case JCS_YCCK:
                RaiseUnreadableImage(kName, "a CMYK image");
            default:
                RaiseUnreadableImage(kName, "an image of " + std::to_string(info.num_components) +
                                                " components that are not grey, RGB or YCbCr");
        }
    }

    // libjpeg only warns when data is missing and fills the rest of the
    // picture with grey: for a height map that is a damaged file. Data is
    // missing when a scan stops before its last block, or when a multi-scan
    // image (which read its whole file when decoding started) met the end of
    // the file before an end-of-image marker: whole scans may be gone. A
    // single-scan file that lacks nothing but that marker still reads whole.
    void CheckComplete() const {
        const Session& s = *session_;
        if (s.Source.EndedEarly && (multiScan_ || s.Errors.DataMissing))
            RaiseDamagedImage(kName, "the file ends early");
        if (s.Errors.DataMissing) RaiseDamagedImage(kName, "its data ends before its last pixel");
    }

    std::unique_ptr<Session> session_;
    HeightImageInfo info_;
    bool multiScan_ = false;
    HeightSampling sampling_;
    std::vector<std::uint8_t> row_;
    HeightSampling fromKept_;             // a row's value to its height
    std::vector<std::uint8_t> valueRow_;  // a row's values, where its heights are floats of them
    std::int32_t decoded_ = 0;             // rows libjpeg has given
    std::int32_t aheadFirst_ = 0;          // the first row in ahead_
    std::vector<std::uint8_t> ahead_;      // rows [aheadFirst_, decoded_), decoded ahead
};

class JpegFormat : public ImageFormat {
public:
    std::string Name() const override { return kName; }
    std::vector<std::string> Extensions() const override { return {".jpg", ".jpeg"}; }
    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.ScannedInFolders = false;  // more often photographs than heights
        return traits;
    }

    bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string&) const override {
        return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
    }

    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                    const HeightReading& reading) const override {
        return std::make_unique<JpegDecoder>(input, reading);
    }
};

}  // namespace

std::shared_ptr<const ImageFormat> MakeJpegFormat() { return std::make_shared<JpegFormat>(); }

}  // namespace quilvane
