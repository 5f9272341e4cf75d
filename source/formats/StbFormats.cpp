// TGA and PNM (binary PGM and PPM) height maps, decoded whole by stb_image,
// and TGA normal maps, written whole by stb_image_write. Both come compiled
// in Debian's libstb; this file defines no implementation of its own.
//
// stb_image hands over whole pictures only, so these decoders hold the
// picture (at most FormatLimits' WholeImagePixels) and give it out a row at a time.
// What stb allocates for it (every component of every pixel) is checked
// against the conversion's memory budget before it starts, and its reads
// of the file report how far it has come and end (as at the end of the
// file) when the conversion is to stop.
// It reads through callbacks over the RandomAccessInput; they catch the
// input's failures (no exception may cross stb's C code) and the decoder
// raises them again once stb has returned. stb's failure reason is kept per
// thread in this build (stbi__g_failure_reason is thread-local in
// libstb.so), so it may name what went wrong.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include <quilvane/FormatAuthoring.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/StoredSamples.h>

#include "CallbackGuard.h"
#include "Formats.h"

namespace quilvane {
namespace {

// --- Reading through stb_image --------------------------------------------

// stb_image's view of a RandomAccessInput. Each stb call reads from the
// start of the file (its contexts cannot seek), so Restart() precedes it.
class StbInput {
public:
    StbInput(RandomAccessInput& input, ProgressGate* gate)
        : input_(input), gate_(gate), length_(input.Length()) {}

    const stbi_io_callbacks* Restart() {
        position_ = 0;
        readPastEnd_ = false;
        return &kCallbacks;
    }

    // Shows stb `head` in place of the file's first `tail` bytes.
    void Substitute(std::vector<std::uint8_t> head, std::int64_t tail) {
        head_ = std::move(head);
        tail_ = tail;
        length_ = static_cast<std::int64_t>(head_.size()) + std::max<std::int64_t>(0, input_.Length() - tail);
    }

    // Whether stb wanted a byte past the end of the file. stb reads on
    // through a file that ends early, taking zeros, and reports nothing; it
    // refills its buffer only when it needs the next byte, so a refill that
    // finds nothing is a file that ended too soon.
    bool ReadPastEnd() const { return readPastEnd_; }

    // Raises the input's own failure, if it had one, or the conversion's
    // stop, if it was to stop while stb read.
    void RaiseFailure() const {
        guard_.RethrowIfFailed();
        if (stopped_) {
            gate_->RaiseIfStopped();
            RaiseError(kConversionCancelled);
        }
    }

    // From now on, stb's reads are the decoding of the picture, reported to
    // the gate as ProgressStage::Reading, bytes of the file read.
    void ReportReading() { reporting_ = gate_ != nullptr; }

private:
    // Reads what stb asks for. stb reads a PNM's samples in one call as
    // large as the picture: reported and read a part at a time, and cut
    // short (which stb takes for a file that ends) when the conversion is
    // to stop.
    static int Read(void* user, char* data, int size) noexcept {
        auto& self = *static_cast<StbInput*>(user);
        if (self.guard_.Failed() || self.stopped_ || size <= 0) return 0;
        return self.guard_.Run(0, [&] {
            constexpr std::int64_t kPartBytes = std::int64_t{1} << 20;
            const auto headBytes = static_cast<std::int64_t>(self.head_.size());
            std::int64_t done = 0;
            while (done < size) {
                if (self.reporting_ && !self.gate_->Step(ProgressStage::Reading, self.position_, self.length_)) {
                    self.stopped_ = true;
                    break;
                }
                std::int64_t count = 0;
                if (self.position_ < headBytes) {
                    count = std::min<std::int64_t>(size - done, headBytes - self.position_);
                    std::memcpy(data + done, self.head_.data() + self.position_, static_cast<std::size_t>(count));
                } else {
                    count = self.input_.ReadAt(self.position_ - headBytes + self.tail_, data + done,
                                               std::min<std::int64_t>(size - done, kPartBytes));
                }
                if (count == 0) {
                    if (done == 0) self.readPastEnd_ = true;
                    break;
                }
                self.position_ += count;
                done += count;
            }
            return static_cast<int>(done);
        });
    }

    static void Skip(void* user, int count) noexcept {
        auto& self = *static_cast<StbInput*>(user);
        self.position_ = std::max<std::int64_t>(0, self.position_ + count);
    }

    static int AtEnd(void* user) noexcept {
        const auto& self = *static_cast<StbInput*>(user);
        return self.guard_.Failed() || self.stopped_ || self.position_ >= self.length_;
    }

    static constexpr stbi_io_callbacks kCallbacks = {Read, Skip, AtEnd};

    RandomAccessInput& input_;
    ProgressGate* gate_;
    std::int64_t length_;
    bool reporting_ = false;
    bool stopped_ = false;
    std::vector<std::uint8_t> head_;  // shown in place of the file's first tail_ bytes
    std::int64_t tail_ = 0;
    std::int64_t position_ = 0;
    bool readPastEnd_ = false;
    CallbackGuard guard_;
};

struct StbFree {
    void operator()(void* pixels) const { stbi_image_free(pixels); }
};
using StbPixels = std::unique_ptr<void, StbFree>;

// Raises the error of an stb_image call that failed.
[[noreturn]] void RaiseStbFailure(const std::string& format, const StbInput& input) {
    input.RaiseFailure();  // the input's failure, or the conversion's stop
    if (input.ReadPastEnd()) RaiseDamagedImage(format, "the file ends early");
    const char* reason = stbi_failure_reason();
    const std::string why = reason != nullptr ? reason : "";
    if (why == "outofmem") RaiseError(kOutOfMemory);
    if (why == "too large") RaiseError(kImageTooLarge);
    RaiseDamagedImage(format, why.empty() ? "not decoded" : why);
}

// Whether stb hands over 16-bit PNM samples in the file's byte order
// (big-endian), as stb_image 2.27 does, rather than the machine's, as later
// versions do. A one-pixel file decoded once tells (on a big-endian machine
// the two are the same, and so is how the samples are read).
bool StbGivesPnmBigEndian() {
    static const bool bigEndian = [] {
        static const stbi_uc kProbe[] = {'P', '5', ' ', '1', ' ', '1', ' ', '6', '5', '5', '3', '5', '\n', 0x12, 0x34};
        int width = 0, height = 0, components = 0;
        const StbPixels sample(stbi_load_16_from_memory(kProbe, sizeof kProbe, &width, &height, &components, 0));
        return sample == nullptr || *static_cast<const stbi_us*>(sample.get()) != 0x1234;
    }();
    return bigEndian;
}


// A picture stb_image decoded whole (rows from the top), given out a row at
// a time. On taking it, each pixel's value (one channel of each pixel) is
// kept at the front of stb's buffer and the rest given back, so the picture
// is held once, one value a pixel, and every row is at hand (HoldsAllRows);
// where the heights are floats of those values (HeightUnits::Values), a row's
// values become floats as it is given out.
class StbDecoder : public HeightMapDecoder {
public:
    struct Layout {
        HeightSampling Sampling;  // of stb's interleaved samples
        bool BigEndian = false;   // 16-bit samples stored big-endian (else in the machine's order)
    };

    StbDecoder(StbPixels pixels, std::int32_t width, std::int32_t height, const Layout& layout)
        : pixels_(std::move(pixels)), fromKept_(layout.Sampling.FromKept()) {
        info_.Width = width;
        info_.Height = height;
        info_.Type = layout.Sampling.Heights();
        info_.TopDown = true;
        keptType_ = layout.Sampling.Kept().Heights();
        keptRowBytes_ = static_cast<std::size_t>(width) * static_cast<std::size_t>(SampleSize(keptType_));
        KeepHeights(layout);
    }

    const HeightImageInfo& Info() const override { return info_; }

    bool HoldsAllRows() const override { return true; }

protected:
    void DecodeRow(void* heights) override { GiveRow(NextRow(), heights); }

    void DecodeRowAhead(std::int32_t y, void* heights) override { GiveRow(y, heights); }

private:
    const std::uint8_t* Row(std::int32_t y) const {
        return static_cast<const std::uint8_t*>(pixels_.get()) + static_cast<std::size_t>(y) * keptRowBytes_;
    }

    void GiveRow(std::int32_t y, void* heights) const {
        if (keptType_ == info_.Type)
            std::memcpy(heights, Row(y), keptRowBytes_);
        else
            TakeHeights(fromKept_, Row(y), static_cast<std::size_t>(info_.Width), heights);
    }

    // Moves each pixel's value, in the machine's byte order, to the n-th
    // place of the buffer: value n is read from at or after where it is
    // written, so this runs forward in place. Then shrinks the buffer to the
    // values: Debian's libstb allocates with the C library's malloc (its
    // default), so realloc may give the rest back; where it cannot, the
    // buffer stays as it was.
    void KeepHeights(const Layout& layout) {
        const HeightSampling sampling = layout.Sampling.Kept();
        const std::size_t count = static_cast<std::size_t>(info_.Width) * static_cast<std::size_t>(info_.Height);
        const std::size_t step = static_cast<std::size_t>(sampling.Samples);
        auto* bytes = static_cast<std::uint8_t*>(pixels_.get());
        if (step != 1 || sampling.Lookup) TakeHeights(sampling, bytes, count, bytes);
        // Only the values kept are put in the machine's order (stb's 16-bit
        // samples are not inverted, so the order can be mended after the pick).
        if (layout.BigEndian)
            for (std::size_t i = 0; i < count; ++i) std::swap(bytes[2 * i], bytes[2 * i + 1]);
        if (step == 1) return;
        if (void* shrunk = std::realloc(pixels_.get(), count * static_cast<std::size_t>(SampleSize(keptType_)))) {
            (void)pixels_.release();
            pixels_.reset(shrunk);
        }
    }

    StbPixels pixels_;
    HeightSampling fromKept_;  // a kept value to its height
    HeightImageInfo info_;
    SampleType keptType_ = SampleType::UInt8;
    std::size_t keptRowBytes_ = 0;
};

// Refuses a picture too large to hold before stb allocates it.
void CheckWholeImageSize(std::int64_t width, std::int64_t height) {
    const std::int64_t most = CurrentFormatLimits().WholeImagePixels;
    if (width > most || height > most || width * height > most) RaiseError(kImageTooLarge);
}

// Refuses, past the conversion's memory budget, what stb holds while it
// decodes a picture: every sample of every pixel as it hands them over
// (`sampleBytes` each), and its reading buffer and tables (1 MiB). The
// heights kept afterwards take that buffer's place.
void CheckStbMemory(const HeightReading& reading, std::int64_t pixels, int components, int sampleBytes) {
    CheckMemoryNeed(reading.Memory, pixels * components * sampleBytes + (std::int64_t{1} << 20));
}

// --- PNM --------------------------------------------------------------------

const char* const kPnmName = "PNM";

bool IsPnmSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads a PNM header a byte at a time, in blocks.
class HeaderReader {
public:
    explicit HeaderReader(RandomAccessInput& input) : input_(input) {}

    // The next byte, or -1 at the end of the file.
    int Next() {
        if (next_ == end_) {
            end_ = static_cast<std::size_t>(input_.ReadAt(position_, block_, sizeof block_));
            position_ += static_cast<std::int64_t>(end_);
            next_ = 0;
            if (end_ == 0) return -1;
        }
        return block_[next_++];
    }

    // Where the byte Next() returns next lies in the file.
    std::int64_t Offset() const { return position_ - static_cast<std::int64_t>(end_ - next_); }

private:
    RandomAccessInput& input_;
    std::int64_t position_ = 0;
    std::uint8_t block_[512];
    std::size_t next_ = 0;
    std::size_t end_ = 0;
};

struct PnmHeader {
    bool Colour = false;
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    std::int64_t MaxValue = 0;
    std::int64_t DataOffset = 0;
};

// Reads a number of the header after whitespace and comments; `c` holds the
// byte after it on return. Numbers past 2^40 stay at 2^40: larger than any
// size or maxval accepted, and no overflow.
std::int64_t ReadPnmNumber(HeaderReader& reader, int& c, const char* what) {
    for (;;) {
        while (IsPnmSpace(c)) c = reader.Next();
        if (c != '#') break;
        while (c != -1 && c != '\n' && c != '\r') c = reader.Next();
    }
    if (c < '0' || c > '9') RaiseDamagedImage(kPnmName, std::string("the header has no ") + what);
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    std::int64_t value = 0;
    for (; c >= '0' && c <= '9'; c = reader.Next()) value = std::min(kCap, value * 10 + (c - '0'));
    return value;
}

PnmHeader ReadPnmHeader(RandomAccessInput& input) {
    HeaderReader reader(input);
    PnmHeader header;
    const int p = reader.Next();
    const int kind = reader.Next();
    if (p != 'P' || (kind != '5' && kind != '6')) RaiseDamagedImage(kPnmName, "not a binary PGM or PPM header");
    header.Colour = kind == '6';
    int c = reader.Next();
    if (!IsPnmSpace(c)) RaiseDamagedImage(kPnmName, "not a binary PGM or PPM header");
    header.Width = ReadPnmNumber(reader, c, "width");
    header.Height = ReadPnmNumber(reader, c, "height");
    header.MaxValue = ReadPnmNumber(reader, c, "maxval");
    // One whitespace byte ends the header; the samples follow it.
    if (!IsPnmSpace(c)) RaiseDamagedImage(kPnmName, "the header's maxval is not followed by whitespace");
    header.DataOffset = reader.Offset();
    return header;
}

class PnmFormat : public ImageFormat {
public:
    std::string Name() const override { return kPnmName; }
    std::vector<std::string> Extensions() const override { return {".pgm", ".ppm", ".pnm"}; }
    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.Reads16Bits = true;
        traits.ScannedInFolders = false;  // more often photographs than heights
        return traits;
    }

    bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string&) const override {
        return size >= 3 && head[0] == 'P' && (head[1] == '5' || head[1] == '6') && IsPnmSpace(head[2]);
    }

    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                    const HeightReading& reading) const override {
        const PnmHeader header = ReadPnmHeader(input);
        if (header.MaxValue == 0 || header.MaxValue > 65535)
            RaiseDamagedImage(kPnmName, "maxval " + std::to_string(header.MaxValue));
        // stb_image gives the samples as stored, without scaling them from
        // 0..maxval to the full range, so only full-range samples are exact.
        if (header.MaxValue != 255 && header.MaxValue != 65535)
            RaiseUnreadableImage(kPnmName,
                                 "maxval " + std::to_string(header.MaxValue) + "; only 255 and 65535 are read");
        if (header.Width == 0 || header.Height == 0) RaiseUnreadableImage(kPnmName, "an image with no pixels");
        CheckWholeImageSize(header.Width, header.Height);
        CheckRowWidth(kPnmName, header.Width);
        const bool sixteen = header.MaxValue == 65535;
        const int components = header.Colour ? 3 : 1;
        const StbDecoder::Layout layout{ChooseHeightSampling(InterleavedPixels(components, sixteen ? 16 : 8), reading),
                                        sixteen && StbGivesPnmBigEndian()};
        // stb reads on through missing samples without a word: count them first.
        if (input.Length() - header.DataOffset < header.Width * header.Height * components * (sixteen ? 2 : 1))
            RaiseDamagedImage(kPnmName, "the file ends early");

        CheckStbMemory(reading, header.Width * header.Height, components, sixteen ? 2 : 1);

        StbInput source(input, reading.Progress);
        int width = 0, height = 0, stbComponents = 0;
        if (!stbi_info_from_callbacks(source.Restart(), &source, &width, &height, &stbComponents))
            RaiseStbFailure(kPnmName, source);
        const bool stbSixteen = stbi_is_16_bit_from_callbacks(source.Restart(), &source) != 0;
        source.RaiseFailure();
        if (width != header.Width || height != header.Height || stbComponents != components || stbSixteen != sixteen)
            RaiseDamagedImage(kPnmName, "the header is ambiguous");

        source.ReportReading();
        StbPixels pixels(sixteen ? static_cast<void*>(stbi_load_16_from_callbacks(source.Restart(), &source, &width,
                                                                                  &height, &stbComponents, 0))
                                 : static_cast<void*>(stbi_load_from_callbacks(source.Restart(), &source, &width,
                                                                               &height, &stbComponents, 0)));
        if (!pixels) RaiseStbFailure(kPnmName, source);
        source.RaiseFailure();
        if (source.ReadPastEnd()) RaiseDamagedImage(kPnmName, "the file ends early");
        return std::make_unique<StbDecoder>(std::move(pixels), width, height, layout);
    }
};

// --- TGA --------------------------------------------------------------------

const char* const kTgaName = "TGA";
constexpr std::size_t kTgaHeaderBytes = 18;

struct TgaHeader {
    int IdLength = 0;
    int ColourMapType = 0;
    int ImageType = 0;
    int MapFirst = 0;
    int MapLength = 0;
    int MapEntryBits = 0;
    int Width = 0;
    int Height = 0;
    int PixelBits = 0;
    int Descriptor = 0;

    bool Indexed() const { return ImageType == 1 || ImageType == 9; }
    bool Grey() const { return ImageType == 3 || ImageType == 11; }
    bool RunLength() const { return ImageType >= 9; }
};

TgaHeader ParseTgaHeader(const std::uint8_t* b) {
    auto le16 = [b](int at) { return b[at] | b[at + 1] << 8; };
    TgaHeader h;
    h.IdLength = b[0];
    h.ColourMapType = b[1];
    h.ImageType = b[2];
    h.MapFirst = le16(3);
    h.MapLength = le16(5);
    h.MapEntryBits = b[7];
    h.Width = le16(12);
    h.Height = le16(14);
    h.PixelBits = b[16];
    h.Descriptor = b[17];
    return h;
}

bool IsOneOf(int value, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Whether 18 bytes look like a TGA header: TGA has no signature, so this is
// all that tells a TGA file from another named ".tga".
bool PlausibleTgaHeader(const TgaHeader& h) {
    if (!IsOneOf(h.ImageType, {1, 2, 3, 9, 10, 11}) || !IsOneOf(h.ColourMapType, {0, 1})) return false;
    if (h.Indexed() && h.ColourMapType != 1) return false;
    if (h.ColourMapType == 1 && (h.MapLength == 0 || !IsOneOf(h.MapEntryBits, {8, 15, 16, 24, 32}))) return false;
    return IsOneOf(h.PixelBits, {8, 15, 16, 24, 32}) && h.Width > 0 && h.Height > 0;
}

// The components stb_image gives a pixel of a TGA it reads: a colour-mapped
// image's palette colour (stb expands the indices), grey, grey and alpha
// (16-bit grey), RGB (15-, 16- and 24-bit colour, their alpha bit dropped)
// or RGBA (32-bit). Raises for the TGA files stb does not read right.
int TgaComponents(const TgaHeader& h) {
    auto bits = [](int n) { return std::to_string(n) + " bits per pixel"; };
    if ((h.Descriptor & 0x10) != 0) RaiseUnreadableImage(kTgaName, "pixels stored right to left");
    if (h.Indexed()) {
        if (!IsOneOf(h.PixelBits, {8, 16}))
            RaiseDamagedImage(kTgaName, "a colour-mapped image of " + bits(h.PixelBits));
        if (h.MapFirst != 0)
            RaiseUnreadableImage(kTgaName, "a colour map that starts at entry " + std::to_string(h.MapFirst));
        return h.MapEntryBits == 8 ? 1 : h.MapEntryBits == 32 ? 4 : 3;
    }
    if (h.ColourMapType == 1) RaiseUnreadableImage(kTgaName, "a colour map in an image that is not colour-mapped");
    if (h.Grey()) {
        if (!IsOneOf(h.PixelBits, {8, 16})) RaiseDamagedImage(kTgaName, "a grey image of " + bits(h.PixelBits));
        return h.PixelBits / 8;
    }
    if (h.PixelBits == 8) RaiseDamagedImage(kTgaName, "a colour image of " + bits(h.PixelBits));
    return h.PixelBits == 32 ? 4 : 3;
}

// How long a TGA file must be at least: its header, image ID and colour
// map, and its pixels: all of them stored, or where they are run-length
// encoded, one run packet (a count byte and a pixel) per 128 pixels. Only
// decoding tells a run-length file's true length, but counting this first
// keeps a few bytes claiming a large picture from having stb expand zeros
// for hundreds of megabytes before the file is found short.
std::int64_t MinimumTgaLength(const TgaHeader& h) {
    const std::int64_t map = h.ColourMapType == 1 ? std::int64_t{h.MapLength} * ((h.MapEntryBits + 7) / 8) : 0;
    const std::int64_t pixelBytes = (h.PixelBits + 7) / 8;
    const std::int64_t count = std::int64_t{h.Width} * h.Height;
    const std::int64_t pixels = h.RunLength() ? (count + 127) / 128 * (1 + pixelBytes) : count * pixelBytes;
    return std::int64_t{kTgaHeaderBytes} + h.IdLength + map + pixels;
}

// Where a TGA's pixels begin: after its header, image ID and colour map
// (whose first entry is at its start: TgaComponents refuses the others).
std::int64_t TgaPixelOffset(const TgaHeader& h) {
    const std::int64_t map = h.ColourMapType == 1 ? std::int64_t{h.MapLength} * ((h.MapEntryBits + 7) / 8) : 0;
    return std::int64_t{kTgaHeaderBytes} + h.IdLength + map;
}

// The start of a colour-mapped TGA whose map is 256 grey entries, entry n of
// grey n, with no image ID: `header`'s pixels, after it, then give their
// indices as heights.
std::vector<std::uint8_t> IdentityMapHead(const std::uint8_t* header) {
    std::vector<std::uint8_t> head(header, header + kTgaHeaderBytes);
    head[0] = 0;                  // no image ID
    head[3] = head[4] = 0;        // the map's first entry
    head[5] = 0;                  // 256 entries
    head[6] = 1;
    head[7] = 8;                  // of one grey byte
    for (int n = 0; n < 256; ++n) head.push_back(static_cast<std::uint8_t>(n));
    return head;
}

// stb widens a 5-bit colour v to v × 255 / 31 (rounded down), which differs
// from repeating its bits (v × 8 + v / 4), as the bitmap reader and
// ImageMagick widen, for 15 of the 32 values. Each of stb's 32 values is
// taken back to v and widened so; the others do not occur.
const std::array<std::uint8_t, 256>& FiveBitRecoding() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int b = 0; b < 256; ++b) t[b] = static_cast<std::uint8_t>(b);
        for (int v = 0; v < 32; ++v) t[v * 255 / 31] = static_cast<std::uint8_t>(v << 3 | v >> 2);
        return t;
    }();
    return table;
}

// --- The TGA encoder --------------------------------------------------------

// stb_image_write chooses run-length encoding by a global variable
// (stbi_write_tga_with_rle), shared by every thread. Encodings that want the
// setting it has run together; one that wants the other waits until they
// are done, then sets it.
class TgaRunLengthSetting {
public:
    static TgaRunLengthSetting& Shared() {
        static TgaRunLengthSetting setting;
        return setting;
    }

    void Enter(bool runLength) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return users_ == 0 || runLength_ == runLength; });
        runLength_ = runLength;
        stbi_write_tga_with_rle = runLength ? 1 : 0;
        ++users_;
    }

    void Leave() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --users_;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int users_ = 0;
    bool runLength_ = false;
};

// Holds the setting while one TGA is written.
class TgaRunLengthScope {
public:
    explicit TgaRunLengthScope(bool runLength) { TgaRunLengthSetting::Shared().Enter(runLength); }
    ~TgaRunLengthScope() { TgaRunLengthSetting::Shared().Leave(); }
    TgaRunLengthScope(const TgaRunLengthScope&) = delete;
    TgaRunLengthScope& operator=(const TgaRunLengthScope&) = delete;
};

// Gathers what stb_image_write writes, 64 bytes or fewer at a time, into
// large writes to the output, and keeps the output's failure (no exception
// may cross stb's C code) to be raised again once stb has returned. Marks
// the file's rows as running from the top (see TgaEncoder). Tells the gate
// how many of the `expected` bytes are written (ProgressStage::Writing) at
// each large write, and takes nothing more once the conversion is to stop.
class TgaSink {
public:
    TgaSink(ByteOutput& output, ProgressGate* gate, std::int64_t expected)
        : output_(output), gate_(gate), expected_(expected) {
        buffer_.reserve(kBlockBytes);
    }

    static void Write(void* context, void* data, int size) noexcept {
        auto& self = *static_cast<TgaSink*>(context);
        if (self.guard_.Failed() || self.stopped_ || size <= 0) return;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        self.buffer_.insert(self.buffer_.end(), bytes, bytes + size);
        if (self.buffer_.size() >= kBlockBytes) self.Flush();
    }

    // Writes what is left and raises the output's failure, if any, or the
    // conversion's stop.
    void Finish() {
        Flush();
        guard_.RethrowIfFailed();
        if (stopped_) {
            gate_->RaiseIfStopped();
            RaiseError(kConversionCancelled);
        }
    }

private:
    static constexpr std::size_t kBlockBytes = 1 << 20;
    static constexpr std::size_t kDescriptor = 17;  // the header's image descriptor
    static constexpr std::uint8_t kTopDown = 0x20;  // its bit for rows from the top

    void Flush() noexcept {
        if (guard_.Failed() || stopped_ || buffer_.empty()) return;
        if (written_ == 0 && buffer_.size() > kDescriptor) buffer_[kDescriptor] |= kTopDown;
        guard_.Run(false, [&] {
            output_.Write(buffer_.data(), static_cast<std::int64_t>(buffer_.size()));
            if (gate_ != nullptr &&
                !gate_->Step(ProgressStage::Writing, static_cast<std::int64_t>(written_ + buffer_.size()),
                             std::max<std::int64_t>(expected_, static_cast<std::int64_t>(written_ + buffer_.size()))))
                stopped_ = true;
        });
        written_ += buffer_.size();
        buffer_.clear();
    }

    ByteOutput& output_;
    ProgressGate* gate_;
    std::int64_t expected_;
    bool stopped_ = false;
    std::vector<std::uint8_t> buffer_;
    std::size_t written_ = 0;
    CallbackGuard guard_;
};

// Whether a TGA is written run-length encoded. Normal maps rarely repeat a
// pixel, so run-length encoding saves next to nothing on them and costs time
// (bench/README.md, "TGA settings"): the default writes them uncompressed,
// and any level from 1 asks for run-length encoding.
bool TgaRunLength(const EncoderSettings& settings) { return settings.CompressionLevel > 0; }

// stbi_write_tga_to_func takes the whole picture: the encoder collects
// every row, then writes. stb stores the rows from the bottom up under a
// header that says so, which ImageMagick 6 reads upside down (it keeps a
// TGA's rows in stored order and only notes the origin). So the rows are
// handed to stb bottom row first, stb stores them from the top down, and the
// header's origin is set to the top left, which every reader takes the same.
class TgaEncoder : public NormalMapEncoder {
public:
    TgaEncoder(ByteOutput& output, const NormalImageInfo& info, const EncoderSettings& settings)
        : output_(output), info_(info), runLength_(TgaRunLength(settings)), gate_(settings.Progress) {
        // The shape is checked by ImageFormat::CreateNormalMap (TgaFormat::EncoderLimits).
        rowBytes_ = static_cast<std::size_t>(info.Width) * static_cast<std::size_t>(info.Channels);
        // The picture, and the sink's buffer of 1 MiB.
        CheckMemoryNeed(settings.Memory,
                        static_cast<std::int64_t>(rowBytes_) * info.Height + (std::int64_t{1} << 20), "Normal map",
                        "encode");
        // Not cleared: every row is written before Finish() reads any.
        pixels_ = std::make_unique_for_overwrite<std::uint8_t[]>(rowBytes_ * static_cast<std::size_t>(info.Height));
    }

protected:
    void EncodeRow(const void* row) override {
        const auto upsideDown = static_cast<std::size_t>(info_.Height - 1 - RowsWritten());
        std::memcpy(pixels_.get() + upsideDown * rowBytes_, row, rowBytes_);
    }

    void Complete() override {
        // What an uncompressed file holds: the header and the pixels.
        const std::int64_t bytes = 18 + static_cast<std::int64_t>(rowBytes_) * info_.Height;
        CheckStep(gate_, ProgressStage::Writing, 0, bytes);
        TgaSink sink(output_, gate_, bytes);
        int written;
        {
            const TgaRunLengthScope scope(runLength_);
            written =
                stbi_write_tga_to_func(TgaSink::Write, &sink, info_.Width, info_.Height, info_.Channels, pixels_.get());
        }
        sink.Finish();
        if (written == 0) RaiseEncoderError(kTgaName, "stb_image_write failed");
    }

private:
    ByteOutput& output_;
    NormalImageInfo info_;
    bool runLength_;
    ProgressGate* gate_;
    std::size_t rowBytes_ = 0;
    std::unique_ptr<std::uint8_t[]> pixels_;
};

class TgaFormat : public ImageFormat {
public:
    std::string Name() const override { return kTgaName; }
    std::vector<std::string> Extensions() const override { return {".tga"}; }
    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.RecognisedBy = Recognition::ByExtension;  // TGA has no signature
        traits.ReadsAlpha = true;
        traits.Writing = RowWriting::InOrder;
        return traits;
    }

    bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string& extension) const override {
        return extension == ".tga" && size >= kTgaHeaderBytes && PlausibleTgaHeader(ParseTgaHeader(head));
    }

    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                    const HeightReading& reading) const override {
        std::uint8_t bytes[kTgaHeaderBytes];
        if (input.ReadAt(0, bytes, kTgaHeaderBytes) != static_cast<std::int64_t>(kTgaHeaderBytes))
            RaiseDamagedImage(kTgaName, "the file ends early");
        const TgaHeader header = ParseTgaHeader(bytes);
        if (!PlausibleTgaHeader(header)) RaiseDamagedImage(kTgaName, "not a TGA header");
        int components = TgaComponents(header);
        CheckWholeImageSize(header.Width, header.Height);
        CheckRowWidth(kTgaName, header.Width);
        // stb reads on through missing bytes, taking zeros: count them first.
        if (input.Length() < MinimumTgaLength(header)) RaiseDamagedImage(kTgaName, "the file ends early");

        StbInput source(input, reading.Progress);
        // A colour-mapped TGA's height is its colour's blue (or grey) in the
        // RGB layout and its index in the one-byte layout, as for bitmaps,
        // PNG and TIFF. stb gives colours only, so for the index it is shown
        // the file with a grey colour map whose entry n is n.
        const bool indices = header.Indexed() && reading.Layout == SampleLayout::OneByte &&
                             reading.Channel == HeightChannel::Default;
        if (indices) {
            if (header.MapLength > 256)
                RaiseUnreadableImage(kTgaName, "a colour map of " + std::to_string(header.MapLength) +
                                                   " entries read by index, which is one byte");
            source.Substitute(IdentityMapHead(bytes), TgaPixelOffset(header));
            components = 1;
        }
        StbDecoder::Layout layout{ChooseHeightSampling(InterleavedPixels(components, 8), reading)};
        // stb widens 5-bit colours as v × 255 / 31; bitmaps repeat the bits.
        const bool fiveBits = header.Indexed() ? !indices && (header.MapEntryBits == 15 || header.MapEntryBits == 16)
                                               : !header.Grey() && (header.PixelBits == 15 || header.PixelBits == 16);
        if (fiveBits) {
            layout.Sampling.Lookup = true;
            for (std::uint8_t& height : layout.Sampling.Table) height = FiveBitRecoding()[height];
        }

        int width = 0, height = 0, stbComponents = 0;
        if (!stbi_info_from_callbacks(source.Restart(), &source, &width, &height, &stbComponents))
            RaiseStbFailure(kTgaName, source);
        if (width != header.Width || height != header.Height || stbComponents != components)
            RaiseDamagedImage(kTgaName, "the header is ambiguous");
        CheckStbMemory(reading, std::int64_t{width} * height, components, 1);
        source.ReportReading();
        StbPixels pixels(stbi_load_from_callbacks(source.Restart(), &source, &width, &height, &stbComponents, 0));
        if (!pixels) RaiseStbFailure(kTgaName, source);
        source.RaiseFailure();
        // Run-length data that ends early leaves stb taking zeros for the rest.
        if (source.ReadPastEnd()) RaiseDamagedImage(kTgaName, "the file ends early");
        // stb turns bottom-up files the right way up: rows come from the top.
        return std::make_unique<StbDecoder>(std::move(pixels), width, height, layout);
    }


    // 8 bits per component, at most 65535 pixels either way (TGA's 16-bit
    // sizes), and held whole: stb_image_write takes the whole picture.
    NormalMapLimits EncoderLimits() const override {
        return {.MaxWidth = 65535, .MaxHeight = 65535, .HeldWhole = true};
    }

protected:
    std::unique_ptr<NormalMapEncoder> OpenNormalMap(ByteOutput& output, const NormalImageInfo& info,
                                                      const EncoderSettings& settings) const override {
        return std::make_unique<TgaEncoder>(output, info, settings);
    }
};

}  // namespace

std::shared_ptr<const ImageFormat> MakePnmFormat() { return std::make_shared<PnmFormat>(); }
std::shared_ptr<const ImageFormat> MakeTgaFormat() { return std::make_shared<TgaFormat>(); }

}  // namespace quilvane
