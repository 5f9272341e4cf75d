// A format that reads its height maps for a conversion itself, at random
// rather than through a decoder, plugs into the conversion by registering
// alone: a picture of it converts to the same normals as the same heights in
// a bitmap, into memory and into a bitmap file, and a refusal of its reading
// leaves the old normal map as it was.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quilvane/FormatAuthoring.h>
#include <quilvane/QuilvaneError.h>

#include "BitmapFormat.h"
#include "ConversionReading.h"
#include "NormalMap.h"
#include "TestFiles.h"

namespace quilvane {
namespace {

using testing::Bytes;

// "QRA1", the width and the height as bytes, then a byte per height, rows
// from the top of the picture down.
constexpr char kSignature[] = "QRA1";

Bytes MakeQra(std::uint8_t width, std::uint8_t height, const Bytes& topDownHeights) {
    Bytes file(6 + topDownHeights.size());
    std::memcpy(file.data(), kSignature, 4);
    file[4] = width;
    file[5] = height;
    for (std::size_t i = 0; i < topDownHeights.size(); ++i) file[6 + i] = topDownHeights[i];
    return file;
}

// Its heights, read whole when opened and given to the bands as a plane.
class QraReading final : public HeightMapReading {
public:
    QraReading(const HeightMapInput& input, ReadImageState& image) {
        bytes_.resize(static_cast<std::size_t>(input.Reader.Length()));
        input.Reader.ReadAt(0, bytes_.data(), static_cast<std::int64_t>(bytes_.size()));
        if (bytes_.size() < 6 || bytes_.size() != 6 + std::size_t{bytes_[4]} * bytes_[5])
            RaiseError("QRA height map is cut short");
        info_.Width = bytes_[4];
        info_.Height = bytes_[5];
        image.ImageWidth = info_.Width;
        image.ImageHeight = info_.Height;
        plane_.Base = bytes_.data() + 6;
        plane_.Width = info_.Width;
        plane_.Height = info_.Height;
        plane_.PixelStride = 1;
        plane_.RowStride = info_.Width;
        source_ = std::make_unique<PlaneSource>(plane_);
    }

    const HeightImageInfo* Header() const override { return &info_; }
    void Ready(const TargetKind&) override {}
    HeightPlane Shape() const override { return plane_; }
    bool TopDown() const override { return true; }
    HeightSource& Source() override { return *source_; }
    void FromTheTop(const std::function<void(HeightSource&)>& run) override { run(*source_); }
    SampleGeometry InPlaceBitmap(ReadImageState& image, bool seekable, bool& flip) override {
        flip = seekable;
        return BitmapOfPicture(image, info_.Width, info_.Height, !flip);
    }
    SampleGeometry EncodedBitmap(ReadImageState& image) override {
        return BitmapOfPicture(image, info_.Width, info_.Height, false);
    }
    bool PictureCompletes() const override { return true; }
    void Close() override {}

private:
    Bytes bytes_;
    HeightImageInfo info_;
    HeightPlane plane_;
    std::unique_ptr<PlaneSource> source_;
};

class QraFormat final : public ImageFormat, public ConversionFormat {
public:
    std::string Name() const override { return "QRA"; }
    std::vector<std::string> Extensions() const override { return {".qra"}; }
    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.Reading = RowReading::AtRandom;
        return traits;
    }
    bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string&) const override {
        return size >= 4 && std::memcmp(head, kSignature, 4) == 0;
    }
    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput&, const HeightReading&) const override {
        throw std::logic_error("a conversion reads QRA through its own reading");
    }
    std::unique_ptr<HeightMapReading> OpenReading(const HeightMapInput& input, ReadImageState& image,
                                                  const ConversionChoices&, const TargetKind&) const override {
        return std::make_unique<QraReading>(input, image);
    }
    std::unique_ptr<InPlaceWriting> OpenInPlace(OutputFile&, ReadImageState&, const SampleGeometry&, OutputFormat,
                                                bool) const override {
        throw std::logic_error("QRA writes no normal maps");
    }
};

class ConversionPlugin : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterImageFormat(std::make_shared<QraFormat>()); }
    testing::TempFolder folder_;
};

// 4 × 3 heights, every one different, and the same picture as a bitmap,
// whose rows are stored from the bottom up.
const Bytes kTopDown = {10, 200, 30, 90, 250, 0, 70, 130, 60, 180, 5, 220};
Bytes BottomUp() {
    Bytes rows(kTopDown.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = kTopDown[(2 - i / 4) * 4 + i % 4];
    return rows;
}

TEST_F(ConversionPlugin, ConvertsAsTheSameHeightsInABitmap) {
    const std::string qra = folder_ / "heights.qra", bmp = folder_ / "heights.bmp";
    testing::WriteFile(qra, MakeQra(4, 3, kTopDown));
    testing::WriteFile(bmp, testing::MakeHeightBitmap24(4, 3, BottomUp()));
    for (const OutputFormat format : {OutputFormat::RGB, OutputFormat::RGBA}) {
        for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::DirectX}) {
            ConversionChoices choices;
            choices.Format = format;
            choices.Axes = axes;
            const std::string what = std::string(format == OutputFormat::RGB ? "rgb" : "rgba") +
                                     (axes == NormalAxes::Rows ? " rows" : " directx");

            ReadImageState fromQra, fromBmp;
            fromQra.HeightMapFileName = qra;
            fromBmp.HeightMapFileName = bmp;
            EXPECT_EQ(ConvertHeightMapToPicture(fromQra, 3.5f, choices).Entries,
                      ConvertHeightMapToPicture(fromBmp, 3.5f, choices).Entries)
                << what;

            // The bitmap normal maps differ only where the bitmap's own
            // header fields are kept (its pixels per metre).
            ConvertHeightMap(fromQra, folder_ / "qra-normals.bmp", 3.5f, choices);
            ConvertHeightMap(fromBmp, folder_ / "bmp-normals.bmp", 3.5f, choices);
            Bytes a = testing::ReadFile(folder_ / "qra-normals.bmp");
            Bytes b = testing::ReadFile(folder_ / "bmp-normals.bmp");
            ASSERT_EQ(a.size(), b.size()) << what;
            ASSERT_GT(a.size(), 54u) << what;
            std::fill(b.begin() + 38, b.begin() + 46, 0);
            EXPECT_EQ(a, b) << what;
        }
    }
}

TEST_F(ConversionPlugin, ARefusalOfItsReadingKeepsTheOldNormalMap) {
    const std::string qra = folder_ / "short.qra", out = folder_ / "normals.bmp";
    Bytes cut = MakeQra(4, 3, kTopDown);
    cut.pop_back();
    testing::WriteFile(qra, cut);
    testing::WriteFile(out, {'o', 'l', 'd'});
    ReadImageState image;
    image.HeightMapFileName = qra;
    try {
        ConvertHeightMap(image, out, 1.0f, ConversionChoices{});
        FAIL() << "converted a file cut short";
    } catch (const QuilvaneError& e) {
        EXPECT_STREQ(e.what(), "QRA height map is cut short");
    }
    EXPECT_EQ(testing::ReadFile(out), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"normals.bmp", "short.qra"}));
}

}  // namespace
}  // namespace quilvane
