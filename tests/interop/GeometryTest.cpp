// Which files are read as bitmaps and where their samples lie, from headers
// built here: the edges of recognition that no other program's files reach.
#include <gtest/gtest.h>

#include <limits>

#include <quilvane/QuilvaneError.h>
#include "ReadImage.h"
#include "TestFiles.h"
#include "WholeBuffers.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::PutLE;

// A bitmap header for `width` × `height` at `bits`, with `dataBytes` bytes
// after the 54 header bytes and the pixels at `offset`.
struct Header {
    std::int32_t Width = 3, Height = 2;
    int Bits = 24;
    std::uint32_t InfoSize = 40, Compression = 0, Offset = 54;
    std::int64_t DataBytes = 24;  // 3 × 2 at 24 bits: two rows of 12
    char Signature = 'M';
};

SampleGeometry Locate(const Header& h, SampleLayout layout) {
    Bytes b = testing::MakeBitmap(h.Width, h.Height, h.Bits, {});
    b[1] = static_cast<std::uint8_t>(h.Signature);
    PutLE(b, 10, h.Offset, 4);
    PutLE(b, 14, h.InfoSize, 4);
    PutLE(b, 30, h.Compression, 4);
    BitmapFileHeader file;
    BitmapInfoHeader info;
    std::copy(b.begin(), b.begin() + 14, file.Bytes.begin());
    std::copy(b.begin() + 14, b.begin() + 54, info.Bytes.begin());
    return LocateSamples(file, info, h.DataBytes, layout);
}

struct GeometryCase {
    const char* Name;
    Header File;
    SampleLayout Layout;
    bool Bitmap;
    std::int64_t Offset, RowStride;
    int PixelStride;
    std::int32_t Width, Rows;
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, OfTheHeaders) {
    const GeometryCase& c = GetParam();
    const SampleGeometry g = Locate(c.File, c.Layout);
    EXPECT_EQ(g.Bitmap, c.Bitmap);
    EXPECT_EQ(g.Offset, c.Offset);
    EXPECT_EQ(g.RowStride, c.RowStride);
    EXPECT_EQ(g.PixelStride, c.PixelStride);
    EXPECT_EQ(g.Width, c.Width);
    EXPECT_EQ(g.Rows, c.Rows);
}

constexpr auto RGB = SampleLayout::RGB;
constexpr auto Byte = SampleLayout::OneByte;
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, Geometry,
    ::testing::Values(
        GeometryCase{"PaddedRows", {}, RGB, true, 54, 12, 3, 3, 2},
        GeometryCase{"TopDown", {.Height = -2}, RGB, true, 54, 12, 3, 3, 2},
        GeometryCase{"V4Header", {.InfoSize = 108, .Offset = 122, .DataBytes = 68 + 24}, RGB, true, 122, 12, 3, 3, 2},
        GeometryCase{"V5Header", {.InfoSize = 124, .Offset = 138, .DataBytes = 84 + 24}, RGB, true, 138, 12, 3, 3, 2},
        GeometryCase{"PaletteOfEightBits", {.Bits = 8, .Offset = 1078, .DataBytes = 1024 + 8}, Byte, true, 1078, 4, 1, 3, 2},
        GeometryCase{"ThirtyTwoBits", {.Bits = 32}, RGB, true, 54, 12, 4, 3, 2},
        GeometryCase{"ThirtyTwoBitsBitFieldsAfterTheMasks", {.Bits = 32, .Compression = 3, .Offset = 66, .DataBytes = 36}, RGB, true, 66, 12, 4, 3, 2},
        // Packed: samples from 54 on, width × height of them.
        GeometryCase{"LastPaddingMissing", {.DataBytes = 23}, RGB, false, 54, 9, 3, 3, 2},
        GeometryCase{"NoSignature", {.Signature = 'X'}, RGB, false, 54, 9, 3, 3, 2},
        GeometryCase{"OldHeaderSize", {.InfoSize = 12}, RGB, false, 54, 9, 3, 3, 2},
        // Decoded into a plane: run-length data has no row stride.
        GeometryCase{"RunLengthEncoded", {.Bits = 8, .Compression = 1, .DataBytes = 8}, Byte, true, 54, 0, 1, 3, 2},
        GeometryCase{"EightBitsInTheRgbLayout", {.Bits = 8, .DataBytes = 8}, RGB, true, 54, 4, 1, 3, 2},
        GeometryCase{"TwentyFourBitsInTheByteLayout", {}, Byte, false, 54, 3, 1, 3, 2},
        GeometryCase{"BitFieldsMasksOverlapThePixels", {.Bits = 32, .Compression = 3, .DataBytes = 36}, RGB, false, 54, 9, 3, 3, 2},
        GeometryCase{"PixelsInsideTheHeaders", {.Offset = 20}, RGB, false, 54, 9, 3, 3, 2},
        GeometryCase{"PixelsPastTheEnd", {.Offset = 5000}, RGB, false, 54, 9, 3, 3, 2},
        GeometryCase{"TopDownIsPackedWithoutSamples", {.Height = -2, .Signature = 'X'}, RGB, false, 54, 0, 3, 0, 0},
        GeometryCase{"LowestHeight", {.Height = kMin}, RGB, false, 54, 0, 3, 0, 0},
        GeometryCase{"HugeDimensions", {.Width = kMax, .Height = kMax}, RGB, false, 54, std::int64_t{kMax} * 3, 3, kMax, kMax}),
    [](const auto& info) { return std::string(info.param.Name); });

// The sample count check cannot overflow, and refuses what does not fit.
TEST(Geometry, HoldsSamplesForHugeClaims) {
    const SampleGeometry huge = Locate({.Width = kMax, .Height = kMax}, RGB);
    EXPECT_FALSE(HoldsSamples(huge, std::numeric_limits<std::int64_t>::max() / 2));
    EXPECT_FALSE(HoldsSamples(Locate({.DataBytes = 17}, RGB), 17));
    EXPECT_TRUE(HoldsSamples(Locate({.DataBytes = 18}, RGB), 18));
    EXPECT_TRUE(HoldsSamples(Locate({.DataBytes = 24}, RGB), 24));
}

// ReadImageRGB exchanges the first and third byte of the samples where they
// lie: in padded rows, also when they are stored top down; padding and the
// bytes before the pixels stay as stored.
TEST(Geometry, ReadImageRgbExchangesSamplesInPaddedRows) {
    testing::TempFolder folder;
    for (const std::int32_t height : {2, -2}) {
        Bytes pixels = {0xEE, 0xEE};  // two bytes between the headers and the pixels
        for (int i = 0; i < 24; ++i) pixels.push_back(static_cast<std::uint8_t>(i + 1));
        Bytes file = testing::MakeBitmap(3, height, 24, pixels);
        PutLE(file, 10, 56, 4);
        testing::WriteFile(folder / "h.bmp", file);
        ReadImageState s;
        const ByteBuffer b =
            ReadImageRGB(folder / "h.bmp", s.ImageWidth, s.ImageHeight, s.FileHeader, s.InfoHeader, s.PixelDataSize);
        Bytes want = pixels;
        for (int row = 0; row < 2; ++row)
            for (int x = 0; x < 3; ++x) std::swap(want[2 + row * 12 + 3 * x], want[2 + row * 12 + 3 * x + 2]);
        EXPECT_EQ(Bytes(b.data(), b.data() + b.size()), want) << "height " << height;
    }
}

}  // namespace
}  // namespace quilvane
