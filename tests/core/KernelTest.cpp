// The normal-map arithmetic: hand-worked values, neighbours and wrap-around,
// the pieces of the exact scheme against the literal model, and the traps.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "NormalKernel.h"
#include "NormalRow.h"
#include <quilvane/QuilvaneError.h>
#include "ReferenceModel.h"

namespace quilvane {
namespace {

struct Rgb {
    int Red, Green, Blue;
    bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "red " << c.Red << " green " << c.Green << " blue " << c.Blue;
}

// Computes a one-byte-layout image and returns its RGB entries.
std::vector<std::uint8_t> Compute(const std::vector<std::uint8_t>& heights, std::int32_t width, std::int32_t height,
                                  float scale, OutputFormat format = OutputFormat::RGB) {
    HeightPlane plane{heights.data(), width, 1, width, height};
    const int entry = BytesPerEntry(format);
    std::vector<std::uint8_t> out(heights.size() * entry);
    ComputeNormalMap(plane, scale, format, out.data(), static_cast<std::ptrdiff_t>(width) * entry);
    return out;
}

// The colour of pixel (0, 0) in a 2 × 2 image where its row neighbour has
// height hy and its column neighbour hx.
Rgb PixelWithNeighbours(int h0, int hy, int hx, float scale) {
    const std::vector<std::uint8_t> heights = {std::uint8_t(h0), std::uint8_t(hx), std::uint8_t(hy), 0};
    const auto out = Compute(heights, 2, 2, scale);
    return {out[2], out[1], out[0]};
}

struct WorkedValue {
    float Scale;
    int H0, Hy, Hx;
    Rgb Expected;
};

class WorkedValues : public ::testing::TestWithParam<WorkedValue> {};

TEST_P(WorkedValues, EncodeAsWorkedByHand) {
    const WorkedValue& v = GetParam();
    EXPECT_EQ(PixelWithNeighbours(v.H0, v.Hy, v.Hx, v.Scale), v.Expected);
}

INSTANTIATE_TEST_SUITE_P(Kernel, WorkedValues,
                         ::testing::Values(WorkedValue{1, 0, 255, 0, {1, 128, 140}},
                                           WorkedValue{1, 0, 0, 255, {128, 1, 140}},
                                           WorkedValue{1, 255, 0, 0, {217, 217, 136}},
                                           WorkedValue{1, 100, 110, 90, {84, 171, 239}},
                                           WorkedValue{10, 100, 110, 90, {123, 132, 255}},
                                           WorkedValue{-1, 100, 110, 90, {171, 84, 239}},
                                           // A flat neighbourhood points straight up at any usable scale.
                                           WorkedValue{1, 7, 7, 7, {128, 128, 255}},
                                           WorkedValue{1e-20f, 200, 200, 200, {128, 128, 255}},
                                           WorkedValue{1.5e19f, 0, 0, 0, {128, 128, 255}}));

TEST(Kernel, OneByOneImageIsItsOwnNeighbour) {
    const auto out = Compute({123}, 1, 1, 3.5f);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{255, 128, 128}));
}

// A 3 × 2 image with a different height at every pixel: a wrong neighbour,
// a row/column swap or a missed wrap-around shows at once.
TEST(Kernel, NeighboursAndWrapAroundOnALopsidedImage) {
    const std::int32_t W = 3, H = 2;
    const std::vector<std::uint8_t> heights = {10, 60, 200, 90, 0, 255};
    for (const OutputFormat format : {OutputFormat::RGB, OutputFormat::RGBA}) {
        const auto out = Compute(heights, W, H, 0.75f, format);
        const int entry = BytesPerEntry(format);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const int i = W * y + x;
                const int iy = y + 1 < H ? W * (y + 1) + x : x;
                const int ix = x + 1 < W ? i + 1 : W * y;
                const auto want = reference::ComputePixel(heights[i], heights[iy], heights[ix], 0.75f);
                const std::uint8_t* got = &out[i * entry];
                EXPECT_EQ((Rgb{got[2], got[1], got[0]}), (Rgb{want.Red, want.Green, want.Blue}))
                    << "at x: " << x << " y: " << y;
                if (format == OutputFormat::RGBA) {
                    EXPECT_EQ(got[3], heights[i]) << "alpha at x: " << x << " y: " << y;
                }
            }
        }
    }
}

TEST(Kernel, StridedSamplesAndPaddedRowsReadOnlyTheirHeightBytes) {
    // Three bytes per sample, height first, rows padded to 8 bytes with
    // garbage: the result must equal the packed one-byte image.
    const std::vector<std::uint8_t> heights = {10, 60, 90, 0};
    std::vector<std::uint8_t> strided = {10, 1, 2, 60, 3, 4, 0xEE, 0xEE, 90, 5, 6, 0, 7, 8, 0xEE, 0xEE};
    HeightPlane plane{strided.data(), 8, 3, 2, 2};
    std::vector<std::uint8_t> out(2 * 8, 0xCC);
    ComputeNormalMap(plane, 1.0f, OutputFormat::RGB, out.data(), 8);
    const auto packed = Compute(heights, 2, 2, 1.0f);
    EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + 6, out.begin()));
    EXPECT_TRUE(std::equal(packed.begin() + 6, packed.end(), out.begin() + 8));
    EXPECT_EQ(out[6], 0xCC) << "row padding must stay untouched";
}

// Every row kernel gathers strided samples (the three-byte layout has a
// vector path of its own) into the same bytes as the packed samples give,
// at widths around its blocks of 16 and 256 samples. Each row ends at its
// last height byte, so a read past it shows under the address sanitizer.
TEST(Kernel, EveryRowKernelReadsStridedRowsAsPackedOnes) {
    const NormalScale scale(1.0f);
    std::mt19937 random(11);
    for (const int stride : {3, 4}) {
        for (const std::int32_t width : {1, 2, 15, 16, 17, 33, 255, 256, 257, 271, 300}) {
            std::vector<std::uint8_t> packed(2 * static_cast<std::size_t>(width));
            for (auto& b : packed) b = static_cast<std::uint8_t>(random());
            const auto strideRow = [&](const std::uint8_t* heights) {
                std::vector<std::uint8_t> row(static_cast<std::size_t>(width - 1) * stride + 1);
                for (auto& b : row) b = static_cast<std::uint8_t>(random());
                for (std::int32_t x = 0; x < width; ++x) row[static_cast<std::size_t>(x) * stride] = heights[x];
                return row;
            };
            const auto row = strideRow(packed.data());
            const auto next = strideRow(packed.data() + width);
            for (const int outStride : {3, 4}) {
                std::vector<std::uint8_t> want(static_cast<std::size_t>(width) * outStride);
                generic::ComputeNormalRow(scale, packed.data(), packed.data() + width, 1, width, want.data(),
                                          outStride, packed[0]);
                for (const RowKernel& kernel : SupportedRowKernels()) {
                    std::vector<std::uint8_t> got(want.size());
                    kernel.Function(scale, row.data(), next.data(), stride, width, got.data(), outStride, row[0]);
                    EXPECT_EQ(got, want) << kernel.Name << ", stride " << stride << ", width " << width << ", entry "
                                         << outStride;
                }
            }
        }
    }
}

// Every row kernel fills the channels and takes the last column's
// neighbour as each choice of axes and edges says, at widths around its
// blocks, for the fast and the careful path, against the literal model.
TEST(Kernel, EveryRowKernelFollowsEachConvention) {
    if (!reference::kAvailable) GTEST_SKIP() << "no 80-bit long double here";
    std::mt19937 random(21);
    for (const float scaleValue : {1.0f, -0.37f, 1e-19f}) {
        for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX}) {
            for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp}) {
                const NormalScale scale(scaleValue, {axes, edges, false});
                for (const std::int32_t width : {1, 2, 255, 256, 257, 300}) {
                    std::vector<std::uint8_t> row(width), next(width);
                    for (auto& b : row) b = static_cast<std::uint8_t>(random() % 4);
                    for (auto& b : next) b = static_cast<std::uint8_t>(random() % 4);
                    for (const RowKernel& kernel : SupportedRowKernels()) {
                        std::vector<std::uint8_t> got(static_cast<std::size_t>(width) * 3);
                        kernel.Function(scale, row.data(), next.data(), 1, width, got.data(), 3,
                                        LastColumnNeighbour(scale, row.data(), 1, width));
                        for (std::int32_t x = 0; x < width; ++x) {
                            const std::uint8_t right =
                                x + 1 < width ? row[x + 1] : edges == EdgeMode::Clamp ? row[x] : row[0];
                            const reference::Pixel p = reference::ComputePixel(row[x], next[x], right, scaleValue);
                            // OpenGL puts the column step in red and the row step in green;
                            // DirectX the same with the row step's component negated.
                            const std::uint8_t red = axes == NormalAxes::Rows ? p.Red : p.Green;
                            const std::uint8_t green = axes == NormalAxes::Rows     ? p.Green
                                                       : axes == NormalAxes::OpenGL ? p.Red
                                                                                    : reference::Encode(-p.X);
                            ASSERT_EQ((std::vector<std::uint8_t>{got[3 * x], got[3 * x + 1], got[3 * x + 2]}),
                                      (std::vector<std::uint8_t>{p.Blue, green, red}))
                                << kernel.Name << ", scale " << scaleValue << ", width " << width << " at x: " << x;
                        }
                    }
                }
            }
        }
    }
}

TEST(Kernel, TrapsBecomeTheirMessages) {
    const std::vector<std::uint8_t> flat = {5, 5, 5, 5};
    auto message = [&](float scale) -> std::string {
        try {
            Compute(flat, 2, 2, scale);
        } catch (const QuilvaneError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message(0.0f), "Invalid floating point operation");
    EXPECT_EQ(message(-0.0f), "Invalid floating point operation");
    // s × s underflows to 0 and the flat pixels have a zero normal.
    EXPECT_EQ(message(1e-30f), "Invalid floating point operation");
    EXPECT_EQ(message(2e20f), "Floating point overflow");
    EXPECT_EQ(message(-3e38f), "Floating point overflow");
    EXPECT_EQ(message(1.8e20f), "");
    // An empty image computes nothing, so nothing can trap.
    HeightPlane empty{flat.data(), 0, 1, 0, 5};
    EXPECT_NO_THROW(ComputeNormalMap(empty, 0.0f, OutputFormat::RGB, nullptr, 0));
}

TEST(Kernel, ScaleProductMatchesTheModelAcrossTheFloatRange) {
    if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    std::mt19937 random(7);
    for (int i = 0; i < 2'000'000; ++i) {
        const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(random() & 0xFF7FFFFFu));  // finite, either sign
        ASSERT_EQ(std::bit_cast<std::uint32_t>(NormalScale(scale).sA),
                  std::bit_cast<std::uint32_t>(reference::ScaleS(scale)))
            << "Scale " << scale;
    }
}

TEST(Kernel, LengthMatchesTheModelIncludingNearMidpointsAndSubnormals) {
    if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    std::mt19937_64 random(11);
    auto anyFloat = [&](std::uint32_t maxBits) { return std::bit_cast<float>(static_cast<std::uint32_t>(random() % maxBits)); };
    int doubleAloneWouldMiss = 0;
    for (int i = 0; i < 4'000'000; ++i) {
        float Nx, Ny, Nz;
        if (i % 2 == 0) {
            // Shaped like real normals: N.x, N.y = -(d × s), N.z = s × s.
            const float s = anyFloat(0x5F800000u);
            Nx = -(static_cast<float>(static_cast<int>(random() % 511) - 255) / 255.0f * s);
            Ny = -(static_cast<float>(static_cast<int>(random() % 511) - 255) / 255.0f * s);
            Nz = s * s;
        } else {
            // Unrelated magnitudes: sums that drop or straddle whole terms.
            Nx = anyFloat(0x5F000000u);
            Ny = anyFloat(0x5F000000u);
            Nz = anyFloat(0x5F000000u);
        }
        const float want = reference::Length(Nx, Ny, Nz);
        ASSERT_EQ(ExactNormalLength(Nx, Ny, Nz), want) << Nx << " " << Ny << " " << Nz;
        ASSERT_EQ(NormalLength(Nx, Ny, Nz), want) << Nx << " " << Ny << " " << Nz;
        const double Ld = std::sqrt((double(Nx) * Nx + double(Ny) * Ny) + double(Nz) * Nz);
        doubleAloneWouldMiss += static_cast<float>(Ld) != want;
    }
    // The random cases include some that double precision alone gets wrong;
    // otherwise this test would not show that the fallback works.
    EXPECT_GT(doubleAloneWouldMiss, 0);
}

TEST(Kernel, EncodingKeepsTheExtendedSumBelow255) {
    // u = 255n in [-2⁻⁴⁶, -2⁻⁵⁷): the extended sum stays under 255, byte 127.
    for (const float n : {-0x1p-54f, -0x1p-60f, -0x1.8p-64f}) {
        if (reference::kAvailable) {
            EXPECT_EQ(EncodeComponent(n), reference::Encode(n)) << n;
        }
        EXPECT_EQ(EncodeComponent(n), 127) << n;
    }
    for (const float n : {0.0f, -0.0f, -0x1p-70f, 0x1p-54f}) EXPECT_EQ(EncodeComponent(n), 128) << n;
    EXPECT_EQ(EncodeComponent(1.0f), 255);
    EXPECT_EQ(EncodeComponent(-1.0f), 0);
}

}  // namespace
}  // namespace quilvane
