// The height-map reader: headers, dimensions, the pixel buffer, its errors.
#include <gtest/gtest.h>

#include <quilvane/QuilvaneError.h>
#include "ReadImage.h"
#include "TestFiles.h"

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

}  // namespace
}  // namespace quilvane
