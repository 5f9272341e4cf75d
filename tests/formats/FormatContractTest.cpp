// What every registered format answers the same way, one suite run over
// the registry, each case named by its format: it claims its own files by
// their signature (or, without one, by their name) and no other's (a
// format of no header at all, RAW, claims whatever is so named, and every
// format with a signature wins over it); every
// cut of a small file of it fails cleanly as damaged; a failing input's or
// output's own error passes through its library unchanged; a normal map it
// writes reads back as written; a read past the last row is the caller's
// error (std::logic_error); an encoder refuses a shape beyond the limits its
// format declares with one wording; and a shrunk size limit is refused by
// every decoder.
#include <gtest/gtest.h>
#include <quilvane/FormatLimits.h>
#include <quilvane/RegisterFormats.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FormatTestSupport.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::EncoderRefusal;
using testing::FailingInput;
using testing::MemoryInput;
using testing::MemoryOutput;
using testing::ReadAllRows;

constexpr int kWidth = 3, kHeight = 2;

// A 3 x 2 grey picture written by the format's own encoder.
Bytes Encoded(const ImageFormat& format) {
    MemoryOutput output;
    const auto encoder = format.CreateNormalMap(output, {kWidth, kHeight, 3, 8}, {});
    std::uint8_t row[kWidth * 3];
    for (int y = 0; y < kHeight; ++y) {
        for (int k = 0; k < kWidth * 3; ++k) row[k] = static_cast<std::uint8_t>(10 * (y * kWidth + k / 3 + 1));
        encoder->WriteRow(row);
    }
    encoder->Finish();
    return output.bytes;
}

// A 3 x 2 OpenEXR file of one float channel "Y", uncompressed, one line a block.
Bytes TinyExr() {
    Bytes b;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto f32 = [&](float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        u32(bits);
    };
    const auto text = [&](const char* s) { b.insert(b.end(), s, s + std::strlen(s) + 1); };
    const auto attribute = [&](const char* name, const char* type, std::uint32_t size) {
        text(name);
        text(type);
        u32(size);
    };
    u32(20000630);  // the magic number
    u32(2);         // version 2, scanlines
    attribute("channels", "chlist", 19);
    text("Y");
    u32(2);  // float
    u32(0);  // linear flag and reserved bytes
    u32(1);  // x sampling
    u32(1);  // y sampling
    b.push_back(0);
    attribute("compression", "compression", 1);
    b.push_back(0);
    for (const char* window : {"dataWindow", "displayWindow"}) {
        attribute(window, "box2i", 16);
        for (const std::uint32_t v : {0u, 0u, std::uint32_t{kWidth - 1}, std::uint32_t{kHeight - 1}}) u32(v);
    }
    attribute("lineOrder", "lineOrder", 1);
    b.push_back(0);
    attribute("pixelAspectRatio", "float", 4);
    f32(1);
    attribute("screenWindowCenter", "v2f", 8);
    f32(0);
    f32(0);
    attribute("screenWindowWidth", "float", 4);
    f32(1);
    b.push_back(0);  // end of the header
    constexpr std::uint32_t kBlockBytes = 8 + kWidth * 4;
    const auto table = static_cast<std::uint32_t>(b.size());
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        u32(table + kHeight * 8 + y * kBlockBytes);
        u32(0);
    }
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        u32(y);
        u32(kWidth * 4);
        for (int x = 0; x < kWidth; ++x) f32(static_cast<float>(y * kWidth + x));
    }
    return b;
}

// A 3 x 2 grey baseline JPEG (written by Pillow).
Bytes TinyJpeg() {
    static const char* const kHex =
        "FFD8FFE000104A46494600010100000100010000FFDB004300020101010101020101010202020202040302020202050404030406"
        "0506060605060606070908060709070606080B08090A0A0A0A0A06080B0C0B0A0C090A0A0AFFC0000B080002000301011100FF"
        "C4001F0000010501010101010100000000000000000102030405060708090A0BFFC400B5100002010303020403050504040000"
        "017D01020300041105122131410613516107227114328191A1082342B1C11552D1F02433627282090A161718191A2526272829"
        "2A3435363738393A434445464748494A535455565758595A636465666768696A737475767778797A838485868788898A929394"
        "95969798999AA2A3A4A5A6A7A8A9AAB2B3B4B5B6B7B8B9BAC2C3C4C5C6C7C8C9CAD2D3D4D5D6D7D8D9DAE1E2E3E4E5E6E7E8E9"
        "EAF1F2F3F4F5F6F7F8F9FAFFDA0008010100003F00FCD1F0BF857C31FF0008FDAFFC53961FEABFE7CD3FC2BFFFD9";
    Bytes bytes;
    for (const char* p = kHex; p[0] != 0 && p[1] != 0; p += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return bytes;
}

// A small file of each registered format, 3 pixels wide and 2 high.
Bytes SmallFile(const ImageFormat& format) {
    const std::string name = format.Name();
    if (format.WritesNormalMaps()) return Encoded(format);
    if (name == "PNM") {
        const std::string header = "P5\n3 2\n255\n";
        Bytes bytes(header.begin(), header.end());
        for (int i = 0; i < kWidth * kHeight; ++i) bytes.push_back(static_cast<std::uint8_t>(40 * i));
        return bytes;
    }
    if (name == "OpenEXR") return TinyExr();
    if (name == "JPEG") return TinyJpeg();
    if (name == "RAW") {
        // 3 x 2 samples of 16 bits, little-endian (read with kRawShape).
        Bytes bytes;
        for (int i = 0; i < kWidth * kHeight; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(40 * i + 3));
            bytes.push_back(static_cast<std::uint8_t>(i + 1));
        }
        return bytes;
    }
    return {};
}

// The shape the suite reads RAW's small file with (a RAW file's shape is the
// reader's to give; the default square cannot be 3 x 2).
const RawGeometry kRawShape{kWidth, kHeight, RawSamples::U16LE};

// What the suite knows of each format beforehand, so that a format that
// changes its name, its extensions, its signature or what it writes is
// caught here.
struct FormatFacts {
    const char* Name;
    std::vector<std::string> Extensions;
    // How many leading bytes of a file of it claim the file: its signature,
    // whatever the file's name; or, where ByName, its header, in a file
    // named with its extension only.
    std::size_t ClaimingBytes;
    bool ByName;
    bool Writes;
    bool Depth16;
    // How many bytes at the end of a file its decoder does not need: a cut
    // that takes no more gives the whole picture (a PNG's end chunk and the
    // checksum of its last chunk of image data, which libspng does not reach
    // once it has every row; a single-scan JPEG's end-of-image marker).
    std::size_t UnneededTail = 0;
    // The messages a cut may fail with where they are not the damaged
    // message: the bitmap's own, which earlier versions gave. And the cut
    // from which on the bitmap is read anyway, as the packed samples that a
    // bitmap cut short has always been read as (54 bytes of headers and 3 ×
    // 2 samples of 3 bytes).
    std::vector<std::string> CutMessages = {};
    std::size_t ReadAsPackedFrom = 0;
    // A format with no header at all (RAW): it claims any file of at least
    // ClaimingBytes bytes named with its extension, zeros and other formats'
    // files among them, so the registry asks it last; where those have a
    // signature, their format wins.
    bool ClaimsAnyBytes = false;
    RawGeometry Shape = {};  // the reading's RAW shape for its small file
};

const FormatFacts kFacts[] = {
    {"BMP", {".bmp"}, 2, false, true, false, 0, {kReadBeyondEndOfFile, kTooLittlePixelData}, 54 + 3 * 2 * 3},
    {"PNG", {".png"}, 8, false, true, true, 16},
    {"TIFF", {".tif", ".tiff"}, 4, false, true, true},
    {"OpenEXR", {".exr"}, 4, false, false, false},
    {"JPEG", {".jpg", ".jpeg"}, 3, false, false, false, 2},
    {"PNM", {".pgm", ".ppm", ".pnm"}, 3, false, false, false},
    {"WebP", {".webp"}, 12, false, true, false},
    {"TGA", {".tga"}, 18, true, true, false},
    {"RAW", {".r16", ".raw"}, 1, true, false, false, 0, {}, 0, true, kRawShape},
};

const FormatFacts* FactsOf(const std::string& name) {
    for (const FormatFacts& facts : kFacts)
        if (name == facts.Name) return &facts;
    return nullptr;
}

// The table, read while the program starts (the suites below are made from
// it then): before the formats library's own start-up may have handed its
// formats to the core, so registered here by name.
std::vector<std::shared_ptr<const ImageFormat>> Formats() {
    RegisterImageFormats();
    return RegisteredImageFormats();
}

// RegisterImageFormats(), kept for the programs that call it, may be called
// any number of times: the table stays as it is, the same formats in the
// same order.
TEST(Registration, RegisteringAgainChangesNothing) {
    const auto before = Formats();
    ASSERT_GT(before.size(), 1u);
    RegisterImageFormats();
    RegisterImageFormats();
    EXPECT_EQ(RegisteredImageFormats(), before);
}

// What the suite asks a format's decoder for: the defaults, and a RAW
// file's shape.
HeightReading ReadingOf(const ImageFormat& format, SampleLayout layout = SampleLayout::RGB,
                        HeightChannel channel = HeightChannel::Default) {
    HeightReading reading{layout, channel};
    if (const FormatFacts* facts = FactsOf(format.Name())) reading.Raw = facts->Shape;
    return reading;
}

// The message of the QuilvaneError that opening `file` and reading all its
// rows raises, or "(no error)".
std::string ErrorOf(const ImageFormat& format, RandomAccessInput& input) {
    try {
        ReadAllRows(*format.OpenHeightMap(input, ReadingOf(format)));
    } catch (const QuilvaneError& error) {
        return error.what();
    }
    return "(no error)";
}

std::string ErrorOf(const ImageFormat& format, const Bytes& file) {
    MemoryInput input(file);
    return ErrorOf(format, input);
}

// Whether `format` claims a file whose first `size` bytes (at most
// kSignatureBytes of them shown) are those of `file`.
bool Claims(const ImageFormat& format, const Bytes& file, std::size_t size, const std::string& extension) {
    return format.ClaimsHeightMap(file.data(), std::min({size, file.size(), kSignatureBytes}), extension);
}

// An output that fills up after `room` bytes, as a full disk does, whether
// written at its end or (seekable) anywhere.
class FullOutput : public MemoryOutput {
public:
    FullOutput(bool seekable, std::int64_t room) : MemoryOutput(seekable), room_(room) {}
    void WriteAt(std::int64_t offset, const void* data, std::int64_t count) override {
        if (offset + count > room_) RaiseError(kDiskFull);
        MemoryOutput::WriteAt(offset, data, count);
    }

private:
    std::int64_t room_;
};

// Component `c` of pixel (x, y) of the normal maps written here: every
// component of every pixel different, over the whole range of `bits`.
std::uint32_t Component(int x, int y, int c, int bits) {
    const std::uint32_t v = static_cast<std::uint32_t>(x * 37 + y * 101 + c * 71 + 3);
    return bits == 8 ? v & 0xFF : (v * 257 + static_cast<std::uint32_t>(c * 5 + x)) & 0xFFFF;
}

// Writes a normal map of `info` through `format` to `output`.
void WriteNormalMap(const ImageFormat& format, ByteOutput& output, const NormalImageInfo& info, int level = -1) {
    const auto encoder = format.CreateNormalMap(output, info, {level});
    const std::size_t components = static_cast<std::size_t>(info.Width) * info.Channels;
    std::vector<std::uint8_t> row8(components);
    std::vector<std::uint16_t> row16(components);
    for (int y = 0; y < info.Height; ++y) {
        for (std::size_t k = 0; k < components; ++k) {
            const auto value =
                Component(static_cast<int>(k) / info.Channels, y, static_cast<int>(k) % info.Channels, info.BitDepth);
            row8[k] = static_cast<std::uint8_t>(value);
            row16[k] = static_cast<std::uint16_t>(value);
        }
        if (info.BitDepth == 8)
            encoder->WriteRow(row8.data());
        else
            encoder->WriteRow(row16.data());
    }
    encoder->Finish();
}

// A registered format as the suites' parameter, shown by its name.
struct Registered {
    std::shared_ptr<const ImageFormat> Format;
};

void PrintTo(const Registered& registered, std::ostream* out) { *out << registered.Format->Name(); }

// The registered formats, or only those that write normal maps.
std::vector<Registered> RegisteredFormats(bool writersOnly) {
    std::vector<Registered> formats;
    for (auto& format : Formats())
        if (!writersOnly || format->WritesNormalMaps()) formats.push_back({std::move(format)});
    return formats;
}

std::string NameOf(const ::testing::TestParamInfo<Registered>& info) { return info.param.Format->Name(); }

// What every registered format answers.
class FormatContract : public ::testing::TestWithParam<Registered> {
protected:
    const ImageFormat& Format() const { return *GetParam().Format; }
};

INSTANTIATE_TEST_SUITE_P(Registered, FormatContract, ::testing::ValuesIn(RegisteredFormats(false)), NameOf);

// What every registered format that writes normal maps answers besides.
class WriterContract : public FormatContract {};

INSTANTIATE_TEST_SUITE_P(Registered, WriterContract, ::testing::ValuesIn(RegisteredFormats(true)), NameOf);

TEST_P(FormatContract, HasASmallFileAndKnownFactsHere) {
    EXPECT_FALSE(SmallFile(Format()).empty()) << "add a small " << Format().Name() << " file to SmallFile";
    const FormatFacts* facts = FactsOf(Format().Name());
    ASSERT_NE(facts, nullptr) << "add " << Format().Name() << " to kFacts";
    EXPECT_EQ(Format().Extensions(), facts->Extensions);
    EXPECT_EQ(Format().WritesNormalMaps(), facts->Writes);
    EXPECT_EQ(Format().WritesDepth16(), facts->Depth16);
}

// Its own file is claimed, under its own name or (with a signature) any
// other, and only from its whole signature or header on; no other format's
// file, a bitmap, zeros or nothing is claimed, even named as its own. The
// registry finds the format of its file.
TEST_P(FormatContract, ClaimsItsOwnFilesBySignatureAndRefusesOthers) {
    const FormatFacts* facts = FactsOf(Format().Name());
    ASSERT_NE(facts, nullptr);
    const std::string own = facts->Extensions.front();
    const Bytes file = SmallFile(Format());
    const std::size_t n = facts->ClaimingBytes;
    EXPECT_TRUE(Claims(Format(), file, kSignatureBytes, own));
    EXPECT_TRUE(Claims(Format(), file, n, own));
    EXPECT_FALSE(Claims(Format(), file, n - 1, own));
    for (const std::string other : {"", ".bmp", ".bin"}) {
        EXPECT_NE(Claims(Format(), file, kSignatureBytes, other), facts->ByName) << other;
        EXPECT_NE(Claims(Format(), file, n, other), facts->ByName) << other;
    }
    EXPECT_EQ(FormatOfHeightMap(file.data(), std::min(file.size(), kSignatureBytes), own).get(),
              GetParam().Format.get());

    Bytes bitmap(kSignatureBytes, 0);
    bitmap[0] = 'B';
    bitmap[1] = 'M';
    const Bytes zeros(kSignatureBytes, 0);
    EXPECT_FALSE(Format().ClaimsHeightMap(zeros.data(), 0, own));
    if (facts->ClaimsAnyBytes) {
        // Whatever is so named is its own, zeros too; but the registry gives
        // any file with a signature to that signature's format, and the
        // format asked last is this one.
        EXPECT_TRUE(Claims(Format(), zeros, kSignatureBytes, own));
        EXPECT_EQ(Formats().back().get(), GetParam().Format.get());
        for (const auto& other : Formats()) {
            if (other.get() == GetParam().Format.get()) continue;
            const Bytes theirs = SmallFile(*other);
            if (other->Traits().RecognisedBy == Recognition::BySignature) {
                EXPECT_EQ(FormatOfHeightMap(theirs.data(), std::min(theirs.size(), kSignatureBytes), own).get(),
                          other.get())
                    << other->Name();
            }
        }
        EXPECT_EQ(FormatOfHeightMap(bitmap.data(), bitmap.size(), own).get(), Formats().front().get());
        return;
    }
    for (const auto& other : Formats()) {
        if (other.get() == GetParam().Format.get()) continue;
        EXPECT_FALSE(Claims(Format(), SmallFile(*other), kSignatureBytes, own)) << other->Name();
    }
    if (Format().Traits().Reading != RowReading::AtRandom) {
        EXPECT_FALSE(Claims(Format(), bitmap, kSignatureBytes, own));
    }
    EXPECT_FALSE(Claims(Format(), zeros, kSignatureBytes, own));
}

// Every cut of its small file, nothing included, fails as a damaged file of
// the format: never a crash, never a picture with rows made up. Only a cut
// within the tail its decoder does not need gives the whole picture.
TEST_P(FormatContract, EveryCutFailsCleanlyAsDamaged) {
    const FormatFacts* facts = FactsOf(Format().Name());
    ASSERT_NE(facts, nullptr);
    const std::string damaged = "Height map is a damaged " + Format().Name() + " file: ";
    const Bytes whole = SmallFile(Format());
    MemoryInput wholeInput(whole);
    const Bytes heights = ReadAllRows(*Format().OpenHeightMap(wholeInput, ReadingOf(Format())));
    ASSERT_GT(whole.size(), facts->UnneededTail);
    for (std::size_t keep = 0; keep < whole.size(); ++keep) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
        if (keep >= whole.size() - facts->UnneededTail) {
            MemoryInput input(cut);
            EXPECT_EQ(ReadAllRows(*Format().OpenHeightMap(input, ReadingOf(Format()))), heights) << "cut to " << keep;
            continue;
        }
        const std::string error = ErrorOf(Format(), cut);
        if (!facts->CutMessages.empty()) {
            if (facts->ReadAsPackedFrom && keep >= facts->ReadAsPackedFrom) {
                EXPECT_EQ(error, "(no error)") << "cut to " << keep;
                continue;
            }
            EXPECT_NE(std::find(facts->CutMessages.begin(), facts->CutMessages.end(), error), facts->CutMessages.end())
                << "cut to " << keep << " of " << whole.size() << ": " << error;
            continue;
        }
        EXPECT_EQ(error.rfind(damaged, 0), 0u) << "cut to " << keep << " of " << whole.size() << ": " << error;
    }
}

// The input's own failure reaches the caller unchanged through the format's
// library, wherever it comes: at the signature, in the header, in the rows.
TEST_P(FormatContract, InputFailurePassesThroughUnchanged) {
    const Bytes file = SmallFile(Format());
    const auto size = static_cast<std::int64_t>(file.size());
    for (const std::int64_t failAt : {std::int64_t{0}, std::int64_t{4}, std::int64_t{10}, size / 2, size - 20}) {
        if (failAt < 0) continue;
        FailingInput input(file, failAt);
        EXPECT_EQ(ErrorOf(Format(), input), IoErrorMessage(5)) << "failing from byte " << failAt;
    }
}

// The output's own failure reaches the caller unchanged through the
// format's library, whether it comes with the header, a row or the end of
// the file, on a seekable output or a pipe.
TEST_P(WriterContract, OutputFailurePassesThroughUnchanged) {
    for (const int channels : {3, 4}) {
        // 300 x 100, stored uncompressed where the format can: several strips
        // of TIFF, several blocks of PNG.
        const NormalImageInfo info{300, 100, channels, 8};
        MemoryOutput whole;
        WriteNormalMap(Format(), whole, info, 0);
        const auto size = static_cast<std::int64_t>(whole.bytes.size());
        for (const bool seekable : {true, false})
            for (const std::int64_t room : {std::int64_t{0}, std::int64_t{1000}, std::int64_t{5000},
                                            std::int64_t{12000}, std::int64_t{60000}, size / 2, size - 1}) {
                if (room >= size) continue;
                SCOPED_TRACE(std::to_string(channels) + " channels, " + (seekable ? "seekable" : "a pipe") +
                             ", full after " + std::to_string(room) + " of " + std::to_string(size) + " bytes");
                FullOutput output(seekable, room);
                try {
                    WriteNormalMap(Format(), output, info, 0);
                    ADD_FAILURE() << "written";
                } catch (const QuilvaneError& error) {
                    EXPECT_STREQ(error.what(), kDiskFull);
                }
            }
    }
}

// Rows are counted for every format alike: finishing early or giving a row
// past the last is the caller's mistake, a logic_error, and nothing more is
// written for it.
TEST_P(WriterContract, ARowPastTheLastOrAnEarlyFinishIsTheCallersError) {
    const NormalImageInfo info{2, 2, 3, 8};
    const std::vector<std::uint8_t> row(6, 128);
    {
        MemoryOutput output;
        const auto encoder = Format().CreateNormalMap(output, info, {});
        encoder->WriteRow(row.data());
        EXPECT_THROW(encoder->Finish(), std::logic_error);
    }
    MemoryOutput output;
    const auto encoder = Format().CreateNormalMap(output, info, {});
    encoder->WriteRow(row.data());
    encoder->WriteRow(row.data());
    EXPECT_THROW(encoder->WriteRow(row.data()), std::logic_error);
    encoder->Finish();
    MemoryInput input(output.bytes);
    EXPECT_EQ(ReadAllRows(*Format().OpenHeightMap(input, ReadingOf(Format()))), Bytes(4, 128));
}

// A normal map it writes, of every shape it writes, reads back through its
// own decoder as the heights of each channel: the very components written.
TEST_P(WriterContract, NormalMapsReadBackAsWritten) {
    std::vector<int> depths = {8};
    if (Format().WritesDepth16()) depths.push_back(16);
    for (const int bits : depths)
        for (const int channels : {3, 4}) {
            SCOPED_TRACE(std::to_string(channels) + " channels of " + std::to_string(bits) + " bits");
            const NormalImageInfo info{7, 5, channels, bits};
            MemoryOutput output;
            WriteNormalMap(Format(), output, info);
            const HeightChannel kChannels[] = {HeightChannel::Red, HeightChannel::Green, HeightChannel::Blue,
                                               HeightChannel::Alpha};
            for (int c = 0; c < channels; ++c) {
                MemoryInput input(output.bytes);
                const auto decoder = Format().OpenHeightMap(input, ReadingOf(Format(), SampleLayout::RGB, kChannels[c]));
                ASSERT_EQ(decoder->Info().Width, info.Width);
                ASSERT_EQ(decoder->Info().Height, info.Height);
                ASSERT_EQ(decoder->Info().Type, bits == 8 ? SampleType::UInt8 : SampleType::UInt16);
                const Bytes rows = ReadAllRows(*decoder);
                std::vector<std::uint32_t> heights, written;
                for (int i = 0; i < info.Width * info.Height; ++i) {
                    std::uint16_t sample = rows[i];
                    if (bits == 16) std::memcpy(&sample, &rows[2 * i], 2);
                    const int y = decoder->Info().TopDown ? i / info.Width : info.Height - 1 - i / info.Width;
                    heights.push_back(sample);
                    written.push_back(Component(i % info.Width, y, c, bits));
                }
                EXPECT_EQ(heights, written) << "channel " << c;
            }
        }
}

// Every format reads heights in the units asked alike, through the one
// sample path: unsigned 8- and 16-bit samples as they are (normalised by the
// core) under Auto and Normalised, and as the float of the same number under
// Values; floats as they are under all three. Rows read ahead, where a
// format holds them, give the same as rows read in order.
TEST_P(FormatContract, ReadsHeightsInTheUnitsAsked) {
    // The bitmap's samples are read where they lie by the core, which
    // applies the units to them; its decoder does not.
    if (Format().Traits().Reading == RowReading::AtRandom) GTEST_SKIP() << "samples read by the core";
    const Bytes file = SmallFile(Format());
    const auto read = [&](HeightUnits units, SampleType& type, bool ahead) {
        MemoryInput input(file);
        HeightReading reading = ReadingOf(Format());
        reading.Units = units;
        const auto decoder = Format().OpenHeightMap(input, reading);
        type = decoder->Info().Type;
        if (!ahead || !decoder->HoldsAllRows()) return ReadAllRows(*decoder);
        // Every row read ahead, last first, then the first in order.
        const std::size_t rowBytes = std::size_t{kWidth} * SampleSize(type);
        Bytes rows(rowBytes * kHeight);
        std::vector<std::uint32_t> row((rowBytes + 3) / 4);
        for (std::int32_t y = kHeight; y-- > 0;) {
            decoder->ReadRowAhead(y, row.data());
            std::memcpy(rows.data() + rowBytes * static_cast<std::size_t>(y), row.data(), rowBytes);
        }
        return rows;
    };
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "rows read ahead" : "rows read in order");
        SampleType autoType{}, normalisedType{}, valuesType{};
        const Bytes automatic = read(HeightUnits::Auto, autoType, ahead);
        const Bytes normalised = read(HeightUnits::Normalised, normalisedType, ahead);
        const Bytes values = read(HeightUnits::Values, valuesType, ahead);
        EXPECT_EQ(normalisedType, autoType);
        EXPECT_EQ(normalised, automatic);
        ASSERT_EQ(valuesType, SampleType::Float32);
        if (autoType == SampleType::Float32) {
            EXPECT_EQ(values, automatic);
            continue;
        }
        std::vector<float> expected;
        for (std::size_t at = 0; at < automatic.size(); at += SampleSize(autoType)) {
            std::uint16_t v = automatic[at];
            if (autoType == SampleType::UInt16) std::memcpy(&v, &automatic[at], 2);
            expected.push_back(static_cast<float>(v));
        }
        ASSERT_EQ(values.size(), expected.size() * 4);
        EXPECT_EQ(std::memcmp(values.data(), expected.data(), values.size()), 0);
    }
}

TEST_P(FormatContract, AReadPastTheLastRowIsTheCallersError) {
    MemoryInput input(SmallFile(Format()));
    const auto decoder = Format().OpenHeightMap(input, ReadingOf(Format()));
    ASSERT_EQ(decoder->Info().Width, kWidth);
    ASSERT_EQ(decoder->Info().Height, kHeight);
    std::vector<float> row(kWidth);
    std::int32_t read = 0;
    if (decoder->HoldsAllRows()) {
        // Rows ahead: the last one is given, none past it or behind the next.
        EXPECT_NO_THROW(decoder->ReadRowAhead(kHeight - 1, row.data()));
        EXPECT_THROW(decoder->ReadRowAhead(kHeight, row.data()), std::logic_error);
        decoder->ReadRow(row.data());
        ++read;
        EXPECT_THROW(decoder->ReadRowAhead(0, row.data()), std::logic_error);
    } else {
        EXPECT_THROW(decoder->ReadRowAhead(kHeight - 1, row.data()), std::logic_error);
    }
    for (; read < kHeight; ++read) decoder->ReadRow(row.data());
    EXPECT_THROW(decoder->ReadRow(row.data()), std::logic_error);
    // Asked again, the same answer: nothing was decoded past the end.
    EXPECT_THROW(decoder->ReadRow(row.data()), std::logic_error);
}

TEST_P(FormatContract, RefusesRowsWiderThanTheLimitInForce) {
    // The bitmap's rows are read where they lie, never more of a row than
    // its file holds: no limit of width applies.
    if (Format().Traits().Reading == RowReading::AtRandom) GTEST_SKIP() << "rows read where they lie";
    FormatLimits narrow;
    narrow.RowPixels = kWidth - 1;
    const Bytes file = SmallFile(Format());
    {
        const ScopedFormatLimits scope(narrow);
        MemoryInput input(file);
        try {
            const auto decoder = Format().OpenHeightMap(input, ReadingOf(Format()));
            ReadAllRows(*decoder);
            ADD_FAILURE() << "read with rows of at most " << narrow.RowPixels << " pixels";
        } catch (const QuilvaneError& error) {
            const std::string article = Format().Name()[0] == 'O' ? "an " : "a ";
            EXPECT_EQ(std::string(error.what()), "Height map is " + article + Format().Name() +
                                                     " file of a kind that is not read: rows wider than 2 pixels");
        }
    }
    // The limit in force before is back.
    MemoryInput input(file);
    EXPECT_EQ(ReadAllRows(*Format().OpenHeightMap(input, ReadingOf(Format()))).size(),
              std::size_t{kWidth} * kHeight * SampleSize(Format().OpenHeightMap(input, ReadingOf(Format()))->Info().Type));
}

TEST_P(FormatContract, EncoderRefusesWhatItsLimitsExcludeInTheSameWords) {
    const ImageFormat& format = Format();
    const std::string name = format.Name();
    const std::string prefix = "Normal map could not be written as " + name + ": ";
    if (!format.WritesNormalMaps()) {
        EXPECT_EQ(EncoderRefusal(format, {4, 4, 3, 8}), prefix + "this format is not written");
        return;
    }
    EXPECT_EQ(EncoderRefusal(format, {4, 4, 2, 8}),
              prefix + "no " + name + " holds 4 x 4 pixels of 2 components of 8 bits");
    EXPECT_EQ(EncoderRefusal(format, {0, 4, 3, 8}),
              prefix + "no " + name + " holds 0 x 4 pixels of 3 components of 8 bits");
    EXPECT_EQ(EncoderRefusal(format, {4, 4, 3, 12}),
              prefix + "no " + name + " holds 4 x 4 pixels of 3 components of 12 bits");
    const NormalMapLimits limits = format.EncoderLimits();
    EXPECT_EQ(format.WritesDepth16(), limits.Depth16);
    if (!limits.Depth16) {
        EXPECT_EQ(EncoderRefusal(format, {4, 4, 3, 16}), prefix + "only 8 bits per component are written");
    }
    if (limits.MaxWidth < std::numeric_limits<std::int32_t>::max() && limits.MaxWidth == limits.MaxHeight) {
        const std::string words = prefix + "width and height must be 1 to " + std::to_string(limits.MaxWidth);
        EXPECT_EQ(EncoderRefusal(format, {limits.MaxWidth + 1, 1, 3, 8}), words);
        EXPECT_EQ(EncoderRefusal(format, {1, limits.MaxHeight + 1, 4, 8}), words);
    }
    // A format that holds the picture whole refuses more than the limit in force.
    FormatLimits small;
    small.WholeImagePixels = 15;
    const ScopedFormatLimits scope(small);
    EXPECT_EQ(EncoderRefusal(format, {4, 4, 3, 8}),
              limits.HeldWhole ? prefix + "a normal map this large is not held in memory" : "(no error)");
}

}  // namespace
}  // namespace quilvane
