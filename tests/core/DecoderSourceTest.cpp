// Heights from a decoder (DecoderSource): whether the last row is found by
// holding the picture, by a second pass or from a decoder that holds it,
// every convention gives the normal map of the picture in memory, and each
// way decodes what it should.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <quilvane/QuilvaneError.h>

#include "FormatStreams.h"
#include "NormalKernel.h"

namespace quilvane {
namespace {

// A decoder over 16-bit heights in memory that counts the rows it gives;
// `holdsAll`, it says it holds every row and gives rows ahead, counting them.
class MemoryDecoder : public HeightMapDecoder {
public:
    MemoryDecoder(const std::vector<std::uint16_t>& heights, HeightImageInfo info, int& rowsRead,
                  int* rowsAhead = nullptr)
        : heights_(heights), info_(info), rowsRead_(rowsRead), rowsAhead_(rowsAhead) {}
    const HeightImageInfo& Info() const override { return info_; }
    bool HoldsAllRows() const override { return rowsAhead_ != nullptr; }

protected:
    void DecodeRow(void* row) override {
        ASSERT_LT(next_, info_.Height) << "a row past the last";
        std::memcpy(row, heights_.data() + std::size_t(next_++) * info_.Width, std::size_t(info_.Width) * 2);
        ++rowsRead_;
    }
    void DecodeRowAhead(std::int32_t y, void* row) override {
        ASSERT_TRUE(rowsAhead_) << "a row ahead from a decoder that does not hold all";
        ASSERT_GE(y, next_) << "a row behind";
        ASSERT_LT(y, info_.Height) << "a row past the last";
        std::memcpy(row, heights_.data() + std::size_t(y) * info_.Width, std::size_t(info_.Width) * 2);
        ++*rowsAhead_;
    }

private:
    const std::vector<std::uint16_t>& heights_;
    HeightImageInfo info_;
    int& rowsRead_;
    int* rowsAhead_;
    std::int32_t next_ = 0;
};

struct Streamed {
    std::vector<std::uint8_t> Entries;
    int RowsRead = 0;
    int RowsAhead = 0;
    int Reopened = 0;
};

// The normal map of `heights` through a DecoderSource holding at most
// `heldBytes` of heights, over a decoder that holds all rows or not.
Streamed Stream(const std::vector<std::uint16_t>& heights, const HeightImageInfo& info, std::int64_t heldBytes,
                const NormalConvention& convention, int threads, bool holdsAll = false) {
    Streamed out;
    MemoryDecoder decoder(heights, info, out.RowsRead, holdsAll ? &out.RowsAhead : nullptr);
    DecoderSource source(
        decoder,
        [&]() -> std::unique_ptr<HeightMapDecoder> {
            ++out.Reopened;
            return std::make_unique<MemoryDecoder>(heights, info, out.RowsRead);
        },
        heldBytes);
    const std::ptrdiff_t stride = std::ptrdiff_t{info.Width} * 3;
    out.Entries.assign(static_cast<std::size_t>(stride * info.Height), 0);
    BufferSink sink(out.Entries.data(), stride, 3);
    ComputeNormalBands(source.Shape(), 0.5f, OutputFormat::RGB, stride, source, sink, threads, convention);
    return out;
}

// 100 x 2000: three bands of rows.
TEST(DecoderSource, HeldOrPassedOverTheLastRowGivesTheNormalMapOfThePicture) {
    HeightImageInfo info;
    info.Width = 100;
    info.Height = 2000;
    info.Type = SampleType::UInt16;
    std::vector<std::uint16_t> heights(std::size_t(info.Width) * info.Height);
    std::mt19937 random(11);
    for (auto& h : heights) h = static_cast<std::uint16_t>(random());
    HeightPlane plane;
    plane.Base = reinterpret_cast<const std::uint8_t*>(heights.data());
    plane.Width = info.Width;
    plane.Height = info.Height;
    plane.SampleBytes = plane.PixelStride = 2;
    plane.RowStride = std::ptrdiff_t{info.Width} * 2;

    constexpr std::int64_t kAll = std::int64_t{1} << 30;
    // Forward and a kernel of each radius, which read the last rows
    // whichever way the rows run.
    for (const GradientKernel kernel : {GradientKernel::Forward, GradientKernel::Central, GradientKernel::Sobel5})
        for (const bool topDown : {true, false})
            for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX})
                for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp}) {
                    NormalConvention convention;
                    convention.Axes = axes;
                    convention.Edges = edges;
                    convention.Kernel = kernel;
                    convention.TopDown = info.TopDown = topDown;
                    std::vector<std::uint8_t> expected(std::size_t(info.Width) * info.Height * 3);
                    ComputeNormalMap(plane, 0.5f, OutputFormat::RGB, expected.data(), std::ptrdiff_t{info.Width} * 3, 1,
                                     convention);
                    // The first stored row's neighbour is the last stored row;
                    // a kernel's first rows read the last `radius` rows.
                    const bool forward = kernel == GradientKernel::Forward;
                    const bool needsLast =
                        edges == EdgeMode::Wrap && (!forward || convention.RowNeighbour(0, info.Height) != 1);
                    const int lastRows = needsLast ? (forward ? 1 : KernelRadius(kernel)) : 0;
                    for (const int threads : {1, 2}) {
                        SCOPED_TRACE(testing::Message() << "kernel " << int(kernel) << ", top-down " << topDown
                                                        << ", axes " << int(axes) << ", edges " << int(edges)
                                                        << ", threads " << threads);
                        const Streamed held = Stream(heights, info, kAll, convention, threads);
                        EXPECT_EQ(held.Entries, expected);
                        EXPECT_EQ(held.RowsRead, info.Height);
                        EXPECT_EQ(held.Reopened, 0);

                        const Streamed passed = Stream(heights, info, 0, convention, threads);
                        EXPECT_EQ(passed.Entries, expected);
                        EXPECT_EQ(passed.Reopened, needsLast ? 1 : 0);
                        EXPECT_EQ(passed.RowsRead, info.Height * (needsLast ? 2 : 1));

                        // A decoder holding the picture whole gives the last row
                        // itself, whatever the hold limit: no second decoder, and
                        // every other row read once, in order.
                        for (const std::int64_t heldBytes : {std::int64_t{0}, kAll}) {
                            const Streamed whole = Stream(heights, info, heldBytes, convention, threads, true);
                            EXPECT_EQ(whole.Entries, expected);
                            EXPECT_EQ(whole.Reopened, 0);
                            EXPECT_EQ(whole.RowsRead, info.Height);
                            EXPECT_EQ(whole.RowsAhead, lastRows);
                        }
                    }
                }
}

// A second pass that finds another picture (the file changed between the
// passes) stops the conversion.
TEST(DecoderSource, SecondPassOverAnotherPictureFails) {
    HeightImageInfo info;
    info.Width = 100;
    info.Height = 2000;  // more than one band
    info.Type = SampleType::UInt16;
    const std::vector<std::uint16_t> heights(std::size_t(info.Width) * info.Height, 1000);
    HeightImageInfo shorter = info;
    --shorter.Height;
    int rowsRead = 0;
    MemoryDecoder decoder(heights, info, rowsRead);
    DecoderSource source(
        decoder, [&] { return std::make_unique<MemoryDecoder>(heights, shorter, rowsRead); }, 0);
    NormalConvention convention;
    convention.TopDown = true;
    const std::ptrdiff_t stride = std::ptrdiff_t{info.Width} * 3;
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(stride * info.Height));
    BufferSink sink(entries.data(), stride, 3);
    try {
        ComputeNormalBands(source.Shape(), 0.5f, OutputFormat::RGB, stride, source, sink, 1, convention);
        ADD_FAILURE() << "no error";
    } catch (const QuilvaneError& error) {
        EXPECT_STREQ(error.what(), kReadBeyondEndOfFile);
    }
}

}  // namespace
}  // namespace quilvane
