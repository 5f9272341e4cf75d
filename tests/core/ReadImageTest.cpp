// The height-map reader: headers, dimensions, the pixel buffer, its errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "BitmapDecoder.h"
#include "NormalMap.h"
#include <quilvane/QuilvaneError.h>
#include "ReadImage.h"
#include "TestFiles.h"
#include "WholeBuffers.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::TempFolder;

struct ReadResult {
    ByteBuffer Buffer;
    ReadImageState State;
    std::string Error;
};

ReadResult Read(const std::string& path, SampleLayout layout) {
    ReadResult r;
    ReadImageState& s = r.State;
    try {
        r.Buffer = layout == SampleLayout::RGB
                       ? ReadImageRGB(path, s.ImageWidth, s.ImageHeight, s.FileHeader, s.InfoHeader, s.PixelDataSize)
                       : ReadImageB(path, s.ImageWidth, s.ImageHeight, s.FileHeader, s.InfoHeader, s.PixelDataSize);
    } catch (const QuilvaneError& e) {
        r.Error = e.what();
    }
    return r;
}

Bytes Contents(const ByteBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

TEST(ReadImage, FourByTwoRgbExchangesFirstAndThirdByteOfEverySample) {
    TempFolder folder;
    Bytes pixels;
    for (int i = 0; i < 24; ++i) pixels.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    const Bytes file = testing::MakeBitmap(4, 2, 24, pixels);
    testing::WriteFile(folder / "h.bmp", file);

    const ReadResult rgb = Read(folder / "h.bmp", SampleLayout::RGB);
    ASSERT_EQ(rgb.Error, "");
    EXPECT_EQ(rgb.State.ImageWidth, 4);
    EXPECT_EQ(rgb.State.ImageHeight, 2);
    EXPECT_EQ(rgb.State.PixelDataSize, 24);
    Bytes exchanged = pixels;
    for (int i = 0; i < 8; ++i) std::swap(exchanged[3 * i], exchanged[3 * i + 2]);
    EXPECT_EQ(Contents(rgb.Buffer), exchanged);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 14, rgb.State.FileHeader.Bytes.begin()));
    EXPECT_TRUE(std::equal(file.begin() + 14, file.begin() + 54, rgb.State.InfoHeader.Bytes.begin()));

    const ReadResult b = Read(folder / "h.bmp", SampleLayout::OneByte);
    ASSERT_EQ(b.Error, "");
    EXPECT_EQ(Contents(b.Buffer), pixels);
}

TEST(ReadImage, HeadersAreKeptByteForByteEvenWhenTheyMakeNoSense) {
    TempFolder folder;
    Bytes file = testing::MakeBitmap(1, 1, 24, {9, 8, 7});
    file[0] = 'X';                            // wrong signature
    testing::PutLE(file, 30, 0x1234, 4);     // unknown compression
    testing::PutLE(file, 10, 999, 4);        // pixel offset ignored
    testing::WriteFile(folder / "odd.bmp", file);
    const ReadResult r = Read(folder / "odd.bmp", SampleLayout::OneByte);
    ASSERT_EQ(r.Error, "");
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 14, r.State.FileHeader.Bytes.begin()));
    EXPECT_TRUE(std::equal(file.begin() + 14, file.begin() + 54, r.State.InfoHeader.Bytes.begin()));
    EXPECT_EQ(Contents(r.Buffer), (Bytes{9, 8, 7}));
}

TEST(ReadImage, EmptyOrNegativeDimensionsAndNoPixelData) {
    TempFolder folder;
    testing::WriteFile(folder / "54.bmp", testing::MakeBitmap(0, 0, 24, {}));
    ReadResult r = Read(folder / "54.bmp", SampleLayout::RGB);
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(r.State.PixelDataSize, 0);
    EXPECT_FALSE(r.Buffer);

    // Not a bitmap (no "BM"), so no top-down rows either: packed samples,
    // and width × height < 0 samples to exchange.
    Bytes file = testing::MakeBitmap(2, -1, 24, {1, 2, 3, 4, 5, 6});
    file[0] = file[1] = 'X';
    testing::WriteFile(folder / "neg.bmp", file);
    r = Read(folder / "neg.bmp", SampleLayout::RGB);
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(r.State.ImageHeight, -1);
    EXPECT_EQ(Contents(r.Buffer), (Bytes{1, 2, 3, 4, 5, 6})) << "nothing to exchange for a negative height";
}

TEST(ReadImage, ExchangeStopsAtTheEndOfTheBuffer) {
    // The header claims 100 × 100 samples but the file holds two.
    TempFolder folder;
    testing::WriteFile(folder / "short.bmp", testing::MakeBitmap(100, 100, 24, {1, 2, 3, 4, 5, 6, 7}));
    const ReadResult r = Read(folder / "short.bmp", SampleLayout::RGB);
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(Contents(r.Buffer), (Bytes{3, 2, 1, 6, 5, 4, 7}));
}

TEST(ReadImage, ShortFilesFailWithReadBeyondEndOfFile) {
    TempFolder folder;
    for (const std::size_t size : {std::size_t{0}, std::size_t{13}, std::size_t{14}, std::size_t{53}}) {
        testing::WriteFile(folder / "cut.bmp", Bytes(size, 0x42));
        const ReadResult r = Read(folder / "cut.bmp", SampleLayout::RGB);
        EXPECT_EQ(r.Error, "Read beyond end of file") << size << " bytes";
        EXPECT_EQ(r.State.PixelDataSize, static_cast<std::int64_t>(size) - 54) << "set before the failing read";
        EXPECT_FALSE(r.Buffer);
    }
}

TEST(ReadImage, FileErrors) {
    TempFolder folder;
    EXPECT_EQ(Read(folder / "missing.bmp", SampleLayout::RGB).Error, "File not found");
    EXPECT_EQ(Read(folder / "no-folder/h.bmp", SampleLayout::RGB).Error, "Invalid filename");
    EXPECT_EQ(Read("", SampleLayout::RGB).Error, "File not found");
    EXPECT_EQ(Read(folder.path().string(), SampleLayout::RGB).Error, "File access denied");
    testing::WriteFile(folder / "file", {1});
    EXPECT_EQ(Read(folder / "file/h.bmp", SampleLayout::RGB).Error, "Invalid filename");
}


// Bitmaps whose pixels are decoded: each holds a lopsided 3 × 2 picture and
// must give exactly the normal map of the same heights stored as a plain
// bitmap (24-bit in the RGB layout, 8-bit in the one-byte layout), through
// every route: in memory, the four routines' buffers, and streaming.
namespace decoded {

using testing::PutLE;

// A bitmap file: `infoSize` bytes of info header (12: the OS/2 one), then
// `between` (palette or masks), then `pixels` at the offset that follows.
Bytes MakeFile(std::uint32_t infoSize, std::int32_t width, std::int32_t height, int bits, std::uint32_t compression,
               const Bytes& between, const Bytes& pixels, std::uint32_t coloursUsed = 0) {
    const std::size_t offset = 14 + infoSize + between.size();
    Bytes b(offset + pixels.size(), 0);
    b[0] = 'B';
    b[1] = 'M';
    std::copy(between.begin(), between.end(), b.begin() + 14 + infoSize);
    std::copy(pixels.begin(), pixels.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    PutLE(b, 2, static_cast<std::uint32_t>(b.size()), 4);
    PutLE(b, 10, static_cast<std::uint32_t>(offset), 4);
    PutLE(b, 14, infoSize, 4);
    if (infoSize == 12) {
        PutLE(b, 18, static_cast<std::uint32_t>(width), 2);
        PutLE(b, 20, static_cast<std::uint32_t>(height), 2);
        PutLE(b, 22, 1, 2);
        PutLE(b, 24, static_cast<std::uint32_t>(bits), 2);
        return b;
    }
    PutLE(b, 18, static_cast<std::uint32_t>(width), 4);
    PutLE(b, 22, static_cast<std::uint32_t>(height), 4);
    PutLE(b, 26, 1, 2);
    PutLE(b, 28, static_cast<std::uint32_t>(bits), 2);
    PutLE(b, 30, compression, 4);
    PutLE(b, 34, static_cast<std::uint32_t>(pixels.size()), 4);
    PutLE(b, 38, 2835, 4);
    PutLE(b, 42, 2835, 4);
    PutLE(b, 46, coloursUsed, 4);
    return b;
}

// A palette of `n` entries (3 or 4 bytes each) whose blue differs from the
// index everywhere, so that taking one for the other shows.
Bytes Palette(int n, int entryBytes) {
    Bytes p;
    for (int i = 0; i < n; ++i) {
        p.push_back(static_cast<std::uint8_t>(i * 37 + 11));  // blue: the height
        p.push_back(static_cast<std::uint8_t>(i * 5 + 1));
        p.push_back(static_cast<std::uint8_t>(255 - i));
        if (entryBytes == 4) p.push_back(0);
    }
    return p;
}
std::uint8_t BlueOf(int index) { return static_cast<std::uint8_t>(index * 37 + 11); }

// The reference: `heights` (stored order, 3 per row) as a plain bitmap.
Bytes PlainBitmap(const Bytes& heights, SampleLayout layout) {
    Bytes pixels;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            const std::uint8_t h = heights[static_cast<std::size_t>(y * 3 + x)];
            if (layout == SampleLayout::RGB)
                pixels.insert(pixels.end(), {h, static_cast<std::uint8_t>(x * 50 + 1), static_cast<std::uint8_t>(y + 7)});
            else
                pixels.push_back(h);
        }
        pixels.resize((pixels.size() + 3) / 4 * 4, 0);
    }
    return MakeFile(40, 3, 2, layout == SampleLayout::RGB ? 24 : 8, 0, {}, pixels);
}

struct Outcome {
    Bytes File;
    std::string Error;
};

// Converts `file` through the three routes, which must agree.
Outcome Convert(const Bytes& file, SampleLayout layout, OutputFormat format) {
    TempFolder folder;
    testing::WriteFile(folder / "h.bmp", file);
    Outcome memory, routines, streamed;
    try {
        ReadImageState s;
        const ByteBuffer data = ReadHeightMapFromMemory(s, file.data(), file.size());
        memory.File = Contents(NormalMapFileInMemory(s, 0.75f, data, layout, format, RgbOrder::AsStored));
    } catch (const QuilvaneError& e) {
        memory.Error = e.what();
    }
    try {
        const ReadResult r = Read(folder / "h.bmp", layout);
        if (!r.Error.empty()) throw QuilvaneError(r.Error);
        ReadImageState s = r.State;
        routines.File = Contents(NormalMapFileInMemory(s, 0.75f, r.Buffer, layout, format, RgbOrder::Exchanged));
    } catch (const QuilvaneError& e) {
        routines.Error = e.what();
    }
    try {
        ReadImageState s;
        s.HeightMapFileName = folder / "h.bmp";
        ConvertHeightMap(s, folder / "n.bmp", 0.75f, layout, format);
        streamed.File = testing::ReadFile(folder / "n.bmp");
    } catch (const QuilvaneError& e) {
        streamed.Error = e.what();
    }
    EXPECT_EQ(memory.Error, routines.Error);
    EXPECT_EQ(memory.Error, streamed.Error);
    EXPECT_EQ(memory.File, routines.File);
    EXPECT_EQ(memory.File, streamed.File);
    return memory;
}

struct DecodedCase {
    const char* Name;
    Bytes File;
    SampleLayout Layout;
    Bytes Heights;  // stored order
};

Bytes Pixels16(std::initializer_list<std::uint16_t> row0, std::initializer_list<std::uint16_t> row1) {
    Bytes p;
    for (auto row : {row0, row1}) {
        for (std::uint16_t v : row) p.insert(p.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
        p.resize((p.size() + 3) / 4 * 4, 0);
    }
    return p;
}

// 5-bit blue b widens to b × 8 + b / 4.
constexpr std::uint8_t Five(int b) { return static_cast<std::uint8_t>(b * 8 + b / 4); }

std::vector<DecodedCase> DecodedCases() {
    constexpr auto RGB = SampleLayout::RGB;
    constexpr auto Byte = SampleLayout::OneByte;
    const Bytes rle8 = {2, 5, 1, 9, 0, 0,        // row 0: 5 5 9
                        0, 3, 1, 2, 3, 0, 0, 0,  // row 1: 1 2 3 as they are, padded
                        0, 1};
    const Bytes rle8Skips = {1, 5, 0, 2, 1, 0, 1, 9, 0, 0, 0, 1};  // 5 _ 9, then the rest skipped
    const Bytes rle4 = {2, 0x3F, 1, 0x00, 0, 0,  // row 0: 3 15 0
                        0, 3, 0x79, 0x10, 0, 0,  // row 1: 7 9 1 as they are
                        0, 1};
    const Bytes indexed1 = {0b10100000, 0, 0, 0, 0b00100000, 0, 0, 0};  // 1 0 1 / 0 0 1
    const Bytes indexed4 = {0x3F, 0x00, 0, 0, 0x79, 0x10, 0, 0};        // 3 15 0 / 7 9 1
    const Bytes indexed8 = {200, 3, 77, 0, 150, 9, 255, 0};
    // Red and green bits set everywhere around blue, so that a wrong mask shows.
    const Bytes rgb555 = Pixels16({0x7C00 | 0, 0x03E0 | 31, 0x7FE0 | 3}, {(0x1234 & ~0x1F) | 7, 15, 0x7FE0 | 24});
    const Bytes rgb565 = Pixels16({0xF800 | 0, 0x07E0 | 31, 0xFFE0 | 3}, {(0x1234 & ~0x1F) | 7, 15, 0xFFE0 | 28});
    const Bytes masks565 = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
    // 32 bits, blue 10 bits from bit 20 (2-10-10-10 with blue on top).
    Bytes tenBits;
    for (std::uint32_t v : {0u, 1023u, 512u, 511u, 2u, 1021u}) {
        const std::uint32_t pixel = v << 20 | 0x000FFFFFu;
        tenBits.insert(tenBits.end(), {static_cast<std::uint8_t>(pixel), static_cast<std::uint8_t>(pixel >> 8),
                                       static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 24)});
    }
    const Bytes masksTen = {0xFF, 0x03, 0, 0, 0, 0xFC, 0x0F, 0, 0, 0, 0xF0, 0x3F};
    const Bytes core24 = {10, 1, 2, 20, 3, 4, 30, 5, 6, 0, 0, 0, 40, 7, 8, 50, 9, 10, 60, 11, 12, 0, 0, 0};

    // The masks inside a 124-byte header, right after its first 40 bytes.
    Bytes v5Masks565(124 - 40, 0);
    std::copy(masks565.begin(), masks565.end(), v5Masks565.begin());
    Bytes v5With565 = MakeFile(40, 3, 2, 16, 3, v5Masks565, rgb565);
    PutLE(v5With565, 14, 124, 4);

    return {
        {"RunLength8Rgb", MakeFile(40, 3, 2, 8, 1, Palette(256, 4), rle8), RGB,
         {BlueOf(5), BlueOf(5), BlueOf(9), BlueOf(1), BlueOf(2), BlueOf(3)}},
        {"RunLength8Byte", MakeFile(40, 3, 2, 8, 1, Palette(256, 4), rle8), Byte, {5, 5, 9, 1, 2, 3}},
        {"RunLength8MovesAndEndsEarly", MakeFile(40, 3, 2, 8, 1, Palette(10, 4), rle8Skips, 10), RGB,
         {BlueOf(5), BlueOf(0), BlueOf(9), BlueOf(0), BlueOf(0), BlueOf(0)}},
        // Rows encoded with their padding (as ImageMagick writes an odd
        // width), a run past the row, a move and rows past the last one.
        {"RunLength8PixelsPastTheRowAreDropped",
         MakeFile(40, 3, 2, 8, 1, Palette(256, 4), {4, 5, 0, 0, 0, 4, 1, 2, 3, 0, 0, 2, 9, 9, 1, 7, 0, 1}), RGB,
         {BlueOf(5), BlueOf(5), BlueOf(5), BlueOf(1), BlueOf(2), BlueOf(3)}},
        {"RunLength8TopDown", MakeFile(40, 3, -2, 8, 1, Palette(256, 4), rle8), Byte, {5, 5, 9, 1, 2, 3}},
        {"RunLength4Rgb", MakeFile(40, 3, 2, 4, 2, Palette(16, 4), rle4), RGB,
         {BlueOf(3), BlueOf(15), BlueOf(0), BlueOf(7), BlueOf(9), BlueOf(1)}},
        {"RunLength4Byte", MakeFile(40, 3, 2, 4, 2, Palette(16, 4), rle4), Byte, {3, 15, 0, 7, 9, 1}},
        {"OneBitRgb", MakeFile(40, 3, 2, 1, 0, Palette(2, 4), indexed1), RGB,
         {BlueOf(1), BlueOf(0), BlueOf(1), BlueOf(0), BlueOf(0), BlueOf(1)}},
        {"OneBitByte", MakeFile(40, 3, 2, 1, 0, Palette(2, 4), indexed1), Byte, {1, 0, 1, 0, 0, 1}},
        {"FourBitsRgb", MakeFile(40, 3, 2, 4, 0, Palette(16, 4), indexed4), RGB,
         {BlueOf(3), BlueOf(15), BlueOf(0), BlueOf(7), BlueOf(9), BlueOf(1)}},
        {"FourBitsByte", MakeFile(40, 3, 2, 4, 0, Palette(16, 4), indexed4), Byte, {3, 15, 0, 7, 9, 1}},
        {"EightBitsRgbTakesTheColoursBlue", MakeFile(40, 3, 2, 8, 0, Palette(256, 4), indexed8), RGB,
         {BlueOf(200), BlueOf(3), BlueOf(77), BlueOf(150), BlueOf(9), BlueOf(255)}},
        {"FourBitsV5Header", MakeFile(124, 3, 2, 4, 0, Palette(16, 4), indexed4), RGB,
         {BlueOf(3), BlueOf(15), BlueOf(0), BlueOf(7), BlueOf(9), BlueOf(1)}},
        {"SixteenBits555", MakeFile(40, 3, 2, 16, 0, {}, rgb555), RGB, {Five(0), Five(31), Five(3), Five(7), Five(15), Five(24)}},
        {"SixteenBits565BitFields", MakeFile(40, 3, 2, 16, 3, masks565, rgb565), RGB,
         {Five(0), Five(31), Five(3), Five(7), Five(15), Five(28)}},
        {"SixteenBits565InAV5Header", v5With565, RGB,
         {Five(0), Five(31), Five(3), Five(7), Five(15), Five(28)}},
        {"ThirtyTwoBitsBlueOfTenBitsOnTop", MakeFile(40, 3, 2, 32, 3, masksTen, tenBits), RGB, {0, 255, 128, 127, 0, 255}},
        {"CoreHeaderOneBit", MakeFile(12, 3, 2, 1, 0, Palette(2, 3), indexed1), RGB,
         {BlueOf(1), BlueOf(0), BlueOf(1), BlueOf(0), BlueOf(0), BlueOf(1)}},
        {"CoreHeaderEightBitsRgb", MakeFile(12, 3, 2, 8, 0, Palette(256, 3), indexed8), RGB,
         {BlueOf(200), BlueOf(3), BlueOf(77), BlueOf(150), BlueOf(9), BlueOf(255)}},
        {"CoreHeaderEightBitsByte", MakeFile(12, 3, 2, 8, 0, Palette(256, 3), indexed8), Byte, {200, 3, 77, 150, 9, 255}},
        {"CoreHeader24Bits", MakeFile(12, 3, 2, 24, 0, {}, core24), RGB, {10, 20, 30, 40, 50, 60}},
    };
}

class Decoded : public ::testing::TestWithParam<DecodedCase> {};

TEST_P(Decoded, GivesTheNormalMapOfThePlainBitmap) {
    const DecodedCase& c = GetParam();
    for (const OutputFormat format : {OutputFormat::RGB, OutputFormat::RGBA}) {
        SCOPED_TRACE(format == OutputFormat::RGB ? "RGB" : "RGBA");
        Bytes reference = PlainBitmap(c.Heights, c.Layout);
        // A top-down input gives a top-down output.
        const std::int32_t height = static_cast<std::int32_t>(c.File[22] | c.File[23] << 8 | c.File[24] << 16 | c.File[25] << 24);
        if (c.File[14] != 12 && height < 0) PutLE(reference, 22, static_cast<std::uint32_t>(-2), 4);
        Outcome want = Convert(reference, c.Layout, format);
        const Outcome got = Convert(c.File, c.Layout, format);
        ASSERT_EQ(got.Error, "");
        ASSERT_EQ(got.File.size(), want.File.size());
        // The 12-byte header has no resolution: the output's is 0.
        if (c.File[14] == 12) std::fill(want.File.begin() + 38, want.File.begin() + 46, 0);
        EXPECT_EQ(got.File, want.File);
    }
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, Decoded, ::testing::ValuesIn(DecodedCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Bitmaps that cannot be read end in a clear message, in both layouts, and
// nothing is read past the file.
TEST(Decoded, DamagedOrUnreadableBitmapsAreRefused) {
    struct Case {
        const char* Name;
        Bytes File;
        const char* Message;
        bool RgbOnly = false;
    };
    const Bytes rle8 = {2, 5, 1, 9, 0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 0, 1};
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    const Bytes full = MakeFile(40, 3, 2, 8, 1, Palette(256, 4), rle8);
    Bytes huge = MakeFile(40, 40000, 40000, 8, 1, Palette(256, 4), {0, 1});
    const std::vector<Case> cases = {
        {"JpegInside", MakeFile(40, 3, 2, 0, 4, {}, {0xFF, 0xD8, 0xFF}), kEmbeddedImageBitmap},
        {"PngInside", MakeFile(40, 3, 2, 0, 5, {}, {0x89, 'P', 'N', 'G'}), kEmbeddedImageBitmap},
        {"UnknownCompression", MakeFile(40, 3, 2, 8, 9, {}, Bytes(8, 0)), kUnreadableBitmap},
        {"RunLength8OfFourBits", MakeFile(40, 3, 2, 4, 1, Palette(16, 4), rle8), kUnreadableBitmap},
        {"RunLengthCutInTheLastRow", cut(full, 5), kDamagedBitmap},
        {"RunLengthCutInTheFirstRow", cut(full, 13), kDamagedBitmap},
        {"RunLengthCutInPixelsAsTheyAre", MakeFile(40, 3, 2, 8, 1, Palette(256, 4), {0, 3, 1, 2}), kDamagedBitmap},
        {"RunLengthWithoutEndMark", MakeFile(40, 3, 2, 8, 1, Palette(256, 4), {3, 1, 0, 0, 3, 2}), kDamagedBitmap},
        {"IndexWithoutAColour", MakeFile(40, 3, 2, 4, 0, Palette(2, 4), {0x01, 0x70, 0, 0, 0, 0, 0, 0}, 2),
         kDamagedBitmap, true},
        // ImageMagick's BMP3 16-bit files: bit fields whose masks are missing.
        {"MasksMissing", MakeFile(40, 3, 2, 16, 3, {}, Bytes(16, 0)), kDamagedBitmap, true},
        {"FourBitsCutShort", cut(MakeFile(40, 3, 2, 4, 0, Palette(16, 4), Bytes(8, 0)), 1), kTooLittlePixelData},
        {"TooLargeToDecode", huge, kBitmapTooLarge},
    };
    for (const Case& c : cases) {
        for (const SampleLayout layout : {SampleLayout::RGB, SampleLayout::OneByte}) {
            if (c.RgbOnly && layout == SampleLayout::OneByte) continue;
            SCOPED_TRACE(std::string(c.Name) + (layout == SampleLayout::RGB ? " RGB" : " one byte"));
            EXPECT_EQ(Convert(c.File, layout, OutputFormat::RGB).Error, c.Message);
        }
    }
}

// The widening of blue is bit repetition for every width of mask.
TEST(Decoded, BlueIsWidenedByRepeatingItsBits) {
    for (std::uint32_t v = 0; v < 32; ++v) EXPECT_EQ(WidenedBlue(v, 0x1F), (v << 3) | (v >> 2)) << v;
    for (std::uint32_t v = 0; v < 64; ++v) EXPECT_EQ(WidenedBlue(v << 5, 0x7E0), (v << 2) | (v >> 4)) << v;
    EXPECT_EQ(WidenedBlue(1, 1), 255);
    EXPECT_EQ(WidenedBlue(0xFFFFFFFE, 1), 0);
    EXPECT_EQ(WidenedBlue(0xAB, 0xFF), 0xAB);
    EXPECT_EQ(WidenedBlue(0xABCD0000, 0xFFFF0000), 0xAB);
    EXPECT_EQ(WidenedBlue(0x12345678, 0), 0);
}

// A file read as packed samples still gets an output whose header describes
// it, whatever offset and info-header size the input claimed; its pixel
// bytes stay those of the packed model.
TEST(Decoded, PackedOutputHeaderDescribesTheOutput) {
    Bytes heights = {9, 200, 31, 0, 77, 140};
    Bytes packed = testing::MakeBitmap(3, 2, 8, heights);
    PutLE(packed, 10, 1000, 4);  // pixels claimed past the end: not a bitmap
    PutLE(packed, 14, 56, 4);    // an info-header size no reader takes
    PutLE(packed, 46, 7, 4);
    Bytes plain = testing::MakeBitmap(3, 2, 8, heights);
    plain[0] = plain[1] = 'X';  // the packed model by its signature
    const Outcome got = Convert(packed, SampleLayout::OneByte, OutputFormat::RGB);
    const Outcome want = Convert(plain, SampleLayout::OneByte, OutputFormat::RGB);
    ASSERT_EQ(got.Error, "");
    ASSERT_EQ(got.File.size(), want.File.size());
    EXPECT_EQ(Bytes(got.File.begin() + 54, got.File.end()), Bytes(want.File.begin() + 54, want.File.end()));
    EXPECT_EQ(got.File[10], 54);
    EXPECT_EQ(got.File[11], 0);
    EXPECT_EQ(got.File[14], 40);
    EXPECT_EQ(got.File[46], 0);
}

}  // namespace decoded

// --channel names a channel of a bitmap's pixels in every kind of bitmap and
// in both layouts, as in the other formats: each gives the normal map of a
// plain bitmap whose heights are that channel, through a file and through a
// pipe; alpha where the pixels have none is refused. Packed samples are
// blue, green, red in the RGB layout and grey in the one-byte layout.
namespace channels {

using testing::PutLE;

#if defined(__unix__)
std::string ConvertChannel(const std::string& input, const std::string& output, SampleLayout layout,
                           HeightChannel channel) {
    ConversionChoices choices;
    choices.Layout = layout;
    choices.Format = OutputFormat::RGBA;
    choices.Channel = channel;
    try {
        ReadImageState s;
        s.HeightMapFileName = input;
        ConvertHeightMap(s, output, 0.75f, choices);
    } catch (const QuilvaneError& e) {
        return e.what();
    }
    return "";
}

// The same with the height map written into a pipe by another thread, as
// `producer | quilvane /dev/stdin out.bmp` reads it.
std::string ConvertChannelFromPipe(const Bytes& file, const std::string& output, SampleLayout layout,
                                   HeightChannel channel) {
    int ends[2];
    if (::pipe(ends) != 0) return "pipe failed";
    std::thread producer([&] {
        for (std::size_t at = 0; at < file.size();) {
            const ssize_t put = ::write(ends[1], file.data() + at, file.size() - at);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
        }
        ::close(ends[1]);
    });
    const std::string message = ConvertChannel("/proc/self/fd/" + std::to_string(ends[0]), output, layout, channel);
    ::close(ends[0]);
    producer.join();
    return message;
}

// A lopsided 3 × 2 picture, stored order: every channel of every pixel
// different, and each channel different from the others.
constexpr std::uint8_t kBlue[] = {10, 50, 90, 130, 170, 210};
constexpr std::uint8_t kGreen[] = {21, 57, 95, 133, 172, 205};
constexpr std::uint8_t kRed[] = {33, 66, 99, 132, 165, 198};
constexpr std::uint8_t kAlpha[] = {5, 46, 87, 128, 169, 250};

// Rows of 3 pixels of `bytes` bytes each, padded to 4 bytes.
Bytes Rows(int bytes, const std::function<std::uint32_t(int)>& pixel) {
    Bytes rows;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            const std::uint32_t v = pixel(y * 3 + x);
            for (int k = 0; k < bytes; ++k) rows.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        }
        rows.resize((rows.size() + 3) / 4 * 4, 0);
    }
    return rows;
}

Bytes Of(const std::uint8_t (&values)[6]) { return Bytes(std::begin(values), std::end(values)); }
Bytes Map(const std::function<int(int)>& height) {
    Bytes b;
    for (int i = 0; i < 6; ++i) b.push_back(static_cast<std::uint8_t>(height(i)));
    return b;
}

// A bitmap with the 124-byte header and these masks (red, green, blue, alpha).
Bytes WithV5Masks(int bits, const Bytes& pixels, std::uint32_t red, std::uint32_t green, std::uint32_t blue,
                  std::uint32_t alpha) {
    Bytes b = decoded::MakeFile(124, 3, 2, bits, 3, {}, pixels);
    PutLE(b, 54, red, 4);
    PutLE(b, 58, green, 4);
    PutLE(b, 62, blue, 4);
    PutLE(b, 66, alpha, 4);
    return b;
}

struct ChannelCase {
    const char* Name;
    Bytes File;
    std::vector<SampleLayout> Layouts;
    Bytes Blue, Green, Red, Alpha;  // the heights each channel gives; no Alpha: refused
    bool Packed = false;            // read as packed samples: rows without padding
};

std::vector<ChannelCase> ChannelCases() {
    using decoded::MakeFile;
    using decoded::Palette;
    const std::vector<SampleLayout> both = {SampleLayout::RGB, SampleLayout::OneByte};
    const auto bgr = [](int i) { return kBlue[i] | kGreen[i] << 8 | kRed[i] << 16; };
    const auto bgra = [&](int i) { return bgr(i) | std::uint32_t{kAlpha[i]} << 24; };
    // 5-bit channels: the top 5 bits of the picture's.
    const auto five = [](const std::uint8_t* c) { return [c](int i) { return (c[i] >> 3) * 8 + (c[i] >> 3) / 4; }; };
    const auto pixel555 = [](int i) { return (kRed[i] >> 3) << 10 | (kGreen[i] >> 3) << 5 | kBlue[i] >> 3; };
    const auto pixel565 = [](int i) { return (kRed[i] >> 3) << 11 | (kGreen[i] >> 2) << 5 | kBlue[i] >> 3; };
    const auto pixel4444 = [](int i) {
        return (kAlpha[i] >> 4) << 12 | (kRed[i] >> 4) << 8 | (kGreen[i] >> 4) << 4 | kBlue[i] >> 4;
    };
    // 10-10-10-2: 10-bit channels keep their top 8 bits, a 2-bit alpha a is a × 85.
    const auto pixel1010102 = [](int i) {
        return std::uint32_t(i % 4) << 30 | std::uint32_t(kRed[i]) << 22 | std::uint32_t(kGreen[i]) << 12 |
               std::uint32_t(kBlue[i]) << 2 | 3u;
    };
    const Bytes indices = {200, 3, 77, 150, 9, 255};
    const auto index = [&](int i) { return indices[static_cast<std::size_t>(i)]; };
    const Bytes paletteBlue = Map([&](int i) { return decoded::BlueOf(index(i)); });
    const Bytes paletteGreen = Map([&](int i) { return index(i) * 5 + 1; });
    const Bytes paletteRed = Map([&](int i) { return 255 - index(i); });
    const Bytes rle8 = {2, 5, 1, 9, 0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 0, 1};  // 5 5 9 / 1 2 3
    const Bytes runs = {5, 5, 9, 1, 2, 3};
    const auto ofRuns = [&](auto component) {
        return Map([&](int i) { return component(runs[static_cast<std::size_t>(i)]); });
    };
    Bytes unpadded;
    for (int i = 0; i < 6; ++i) unpadded.insert(unpadded.end(), {kBlue[i], kGreen[i], kRed[i]});
    Bytes packed = testing::MakeBitmap(3, 2, 24, unpadded);
    packed[0] = packed[1] = 'X';
    const Bytes packedBytes(packed.begin() + 54, packed.begin() + 60);  // one byte per sample: the first six
    Bytes masks565;
    for (const std::uint32_t mask : {0xF800u, 0x07E0u, 0x001Fu})
        masks565.insert(masks565.end(), {static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8), 0, 0});
    Bytes masks888;
    for (const std::uint32_t mask : {0xFF0000u, 0x00FF00u, 0x0000FFu})
        masks888.insert(masks888.end(), {static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8),
                                         static_cast<std::uint8_t>(mask >> 16), 0});

    return {
        {"TwentyFourBits", MakeFile(40, 3, 2, 24, 0, {}, Rows(3, bgr)), both, Of(kBlue), Of(kGreen), Of(kRed), {}},
        {"ThirtyTwoBits", MakeFile(40, 3, 2, 32, 0, {}, Rows(4, bgra)), both, Of(kBlue), Of(kGreen), Of(kRed),
         Of(kAlpha)},
        {"ThirtyTwoBitsV5WithAlphaMask", WithV5Masks(32, Rows(4, bgra), 0xFF0000, 0xFF00, 0xFF, 0xFF000000), both,
         Of(kBlue), Of(kGreen), Of(kRed), Of(kAlpha)},
        {"ThirtyTwoBitsV5WithoutAlphaMask", WithV5Masks(32, Rows(4, bgra), 0xFF0000, 0xFF00, 0xFF, 0), both,
         Of(kBlue), Of(kGreen), Of(kRed), {}},
        {"ThirtyTwoBitsMasksAfterA40ByteHeader", MakeFile(40, 3, 2, 32, 3, masks888, Rows(4, bgra)), both,
         Of(kBlue), Of(kGreen), Of(kRed), {}},
        {"ThirtyTwoBits1010102", WithV5Masks(32, Rows(4, pixel1010102), 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000),
         both, Of(kBlue), Of(kGreen), Of(kRed), Map([](int i) { return i % 4 * 85; })},
        {"SixteenBits555", MakeFile(40, 3, 2, 16, 0, {}, Rows(2, pixel555)), both, Map(five(kBlue)),
         Map(five(kGreen)), Map(five(kRed)), {}},
        {"SixteenBits565", MakeFile(40, 3, 2, 16, 3, masks565, Rows(2, pixel565)), both, Map(five(kBlue)),
         Map([](int i) { return (kGreen[i] >> 2) * 4 + (kGreen[i] >> 2) / 16; }), Map(five(kRed)), {}},
        {"SixteenBits4444", WithV5Masks(16, Rows(2, pixel4444), 0x0F00, 0x00F0, 0x000F, 0xF000), both,
         Map([](int i) { return (kBlue[i] >> 4) * 17; }), Map([](int i) { return (kGreen[i] >> 4) * 17; }),
         Map([](int i) { return (kRed[i] >> 4) * 17; }), Map([](int i) { return (kAlpha[i] >> 4) * 17; })},
        {"EightBitPalette", MakeFile(40, 3, 2, 8, 0, Palette(256, 4), Rows(1, index)), both, paletteBlue,
         paletteGreen, paletteRed, {}},
        {"RunLength8", MakeFile(40, 3, 2, 8, 1, Palette(256, 4), rle8), both, ofRuns(decoded::BlueOf),
         ofRuns([](int v) { return v * 5 + 1; }), ofRuns([](int v) { return 255 - v; }), {}},
        {"CoreHeader24Bits", MakeFile(12, 3, 2, 24, 0, {}, Rows(3, bgr)), both, Of(kBlue), Of(kGreen), Of(kRed), {}},
        {"CoreHeaderEightBitPalette", MakeFile(12, 3, 2, 8, 0, Palette(256, 3), Rows(1, index)), both, paletteBlue,
         paletteGreen, paletteRed, {}},
        {"PackedRgb", packed, {SampleLayout::RGB}, Of(kBlue), Of(kGreen), Of(kRed), {}, true},
        {"PackedOneByte", packed, {SampleLayout::OneByte}, packedBytes, packedBytes, packedBytes, {}, true},
    };
}

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.Name; }

class Channels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(Channels, GiveTheNormalMapOfThatChannel) {
    const ChannelCase& c = GetParam();
    TempFolder folder;
    testing::WriteFile(folder / "h.bmp", c.File);
    const std::pair<HeightChannel, const Bytes*> channels[] = {{HeightChannel::Blue, &c.Blue},
                                                               {HeightChannel::Green, &c.Green},
                                                               {HeightChannel::Red, &c.Red},
                                                               {HeightChannel::Alpha, &c.Alpha}};
    for (const SampleLayout layout : c.Layouts) {
        for (const auto& [channel, heights] : channels) {
            SCOPED_TRACE(std::string(layout == SampleLayout::RGB ? "RGB layout, " : "one-byte layout, ") +
                         "channel " + std::to_string(static_cast<int>(channel)));
            const std::string file = ConvertChannel(folder / "h.bmp", folder / "file.bmp", layout, channel);
            const std::string pipe = ConvertChannelFromPipe(c.File, folder / "pipe.bmp", layout, channel);
            if (heights->empty()) {
                EXPECT_EQ(file, kNoAlphaChannel);
                EXPECT_EQ(pipe, kNoAlphaChannel);
                continue;
            }
            ASSERT_EQ(file, "");
            ASSERT_EQ(pipe, "");
            // The reference: the heights as the first byte of a plain 24-bit
            // bitmap, or of packed 8-bit samples.
            Bytes reference;
            SampleLayout referenceLayout = SampleLayout::RGB;
            if (c.Packed) {
                reference = testing::MakeBitmap(3, 2, 8, *heights);
                reference[0] = reference[1] = 'X';
                referenceLayout = SampleLayout::OneByte;
            } else {
                reference = decoded::PlainBitmap(*heights, SampleLayout::RGB);
            }
            testing::WriteFile(folder / "reference.bmp", reference);
            ASSERT_EQ(ConvertChannel(folder / "reference.bmp", folder / "want.bmp", referenceLayout,
                                     HeightChannel::Default),
                      "");
            const Bytes want = testing::ReadFile(folder / "want.bmp");
            const Bytes got = testing::ReadFile(folder / "file.bmp");
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(Bytes(got.begin() + 54, got.end()), Bytes(want.begin() + 54, want.end()));
            EXPECT_EQ(testing::ReadFile(folder / "pipe.bmp"), got);
        }
        // In the RGB layout the default is blue.
        if (layout == SampleLayout::RGB) {
            ASSERT_EQ(ConvertChannel(folder / "h.bmp", folder / "default.bmp", layout, HeightChannel::Default), "");
            ASSERT_EQ(ConvertChannel(folder / "h.bmp", folder / "blue.bmp", layout, HeightChannel::Blue), "");
            EXPECT_EQ(testing::ReadFile(folder / "default.bmp"), testing::ReadFile(folder / "blue.bmp"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, Channels, ::testing::ValuesIn(ChannelCases()),
                         [](const auto& info) { return std::string(info.param.Name); });
#endif

}  // namespace channels

#if defined(__unix__)
// A file that is not a bitmap and too short for its packed samples says so
// and which formats are recognised (none registered here: bitmaps alone), by
// every route; a file with the bitmap's signature keeps the message as it
// was, for callers that match it.
TEST(PackedSamples, TooFewInAnUnrecognisedFileNameTheRecognisedFormats) {
    const std::string unrecognised = std::string(kTooLittlePixelData) +
                                     ". It was read as packed samples, being in none of the formats recognised: "
                                     "bitmaps by their content";
    Bytes notABitmap = testing::MakeBitmap(100, 100, 24, Bytes(50, 1));
    notABitmap[0] = 'X';
    const Bytes bitmapCutShort = testing::MakeBitmap(100, 100, 24, Bytes(50, 1));
    Bytes unknownInfoHeader = bitmapCutShort;
    testing::PutLE(unknownInfoHeader, 14, 56, 4);
    struct Case {
        const char* Name;
        Bytes File;
        std::string Message;
    };
    TempFolder folder;
    for (const Case& c : {Case{"NotABitmap", notABitmap, unrecognised},
                          Case{"BitmapCutShort", bitmapCutShort, kTooLittlePixelData},
                          Case{"UnknownInfoHeader", unknownInfoHeader, kTooLittlePixelData}}) {
        for (const SampleLayout layout : {SampleLayout::RGB, SampleLayout::OneByte}) {
            SCOPED_TRACE(std::string(c.Name) + (layout == SampleLayout::RGB ? " RGB" : " one byte"));
            EXPECT_EQ(decoded::Convert(c.File, layout, OutputFormat::RGB).Error, c.Message);
            EXPECT_EQ(channels::ConvertChannelFromPipe(c.File, folder / "n.bmp", layout, HeightChannel::Default),
                      c.Message);
        }
    }
}
#endif

#if defined(__unix__)
// A device or a pipe as the target streams as a file does: a 4 × 4 map with
// a tail of a gigabyte after its pixels (never read) converts in a few
// megabytes. Run in a child process, whose peak is its own.
TEST(Streaming, ADeviceTargetReadsOnlyThePixelData) {
    TempFolder folder;
    const std::string input = folder / "tail.bmp";
    Bytes pixels;
    for (int i = 0; i < 48; ++i) pixels.push_back(static_cast<std::uint8_t>(i * 29 + 3));
    testing::WriteFile(input, testing::MakeBitmap(4, 4, 24, pixels));
    std::filesystem::resize_file(input, std::uintmax_t{1} << 30);  // sparse where the system allows
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            ReadImageState s;
            s.HeightMapFileName = input;
            ConvertHeightMap(s, "/dev/null", 0.5f, SampleLayout::RGB, OutputFormat::RGBA);
        } catch (...) {
            status = 1;
        }
        ::_exit(status);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak resident kilobytes";
}
#endif

}  // namespace
}  // namespace quilvane
