// Float heights, 16-bit components and red-first entries through
// ComputeNormalMap: which failing pixel decides the message, the bytes of
// each entry for each sample type, and the column neighbours of float rows
// cut in pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <quilvane/QuilvaneError.h>

#include "NormalKernel.h"
#include "ReferenceModel.h"

namespace quilvane {
namespace {

constexpr const char* kOverflow = "Floating point overflow";
constexpr const char* kInvalid = "Invalid floating point operation";

// The message of converting `plane`, or "".
std::string MessageOf(const HeightPlane& plane, float Scale, int threads) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(plane.Width) * plane.Height * 3);
    try {
        ComputeNormalMap(plane, Scale, OutputFormat::RGB, out.data(), std::ptrdiff_t{plane.Width} * 3, threads);
    } catch (const QuilvaneError& e) {
        return e.what();
    }
    return "";
}

struct Where {
    std::int32_t X, Y;
};

struct FirstFailureCase {
    const char* Name;
    std::int32_t Width, Height;
    Where Overflow, Zero;  // the pixel whose difference overflows, the one whose normal is zero
    const char* Expected;
};

void PrintTo(const FirstFailureCase& c, std::ostream* os) { *os << c.Name; }

class FirstFailure : public ::testing::TestWithParam<FirstFailureCase> {};

// A float plane where one pixel's row step overflows and another pixel is
// flat, at a scale whose s × s is 0, so that the flat pixel's normal is the
// zero vector; every other pixel is fine. The pixel met first column by
// column, and in its column row by row, decides the message, however the
// plane is cut in bands and pieces and whichever thread finishes first.
TEST_P(FirstFailure, TheFirstFailingPixelInColumnOrderDecides) {
    const FirstFailureCase& c = GetParam();
    const std::int32_t W = c.Width, H = c.Height;
    std::vector<float> h(static_cast<std::size_t>(W) * H);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<float>(i) * 0.5f;  // no two neighbours equal
    auto at = [&](std::int32_t x, std::int32_t y) -> float& { return h[static_cast<std::size_t>(y) * W + x]; };
    // Rows bottom-up: a pixel's row neighbour is the next stored row, its
    // column neighbour the next column (column 0 after the last).
    const float flat = at(c.Zero.X, c.Zero.Y);
    at(c.Zero.X, (c.Zero.Y + 1) % H) = flat;
    at((c.Zero.X + 1) % W, c.Zero.Y) = flat;
    at(c.Overflow.X, c.Overflow.Y) = 3e38f;
    at(c.Overflow.X, (c.Overflow.Y + 1) % H) = -3e38f;
    const float Scale = 1e-30f;
    ASSERT_EQ(NormalScale(Scale).Nz, 0.0f);
    HeightPlane plane{reinterpret_cast<const std::uint8_t*>(h.data()), std::ptrdiff_t{W} * 4, 4, W, H, 4};
    for (const int threads : {1, 2}) EXPECT_EQ(MessageOf(plane, Scale, threads), c.Expected) << threads << " threads";

    // The model fails on these two pixels and no other.
    if (!reference::kAvailable) return;
    auto model = [&](std::int32_t x, std::int32_t y) {
        return reference::ComputePixelFloat(at(x, y), at(x, (y + 1) % H), at((x + 1) % W, y), Scale);
    };
    EXPECT_TRUE(model(c.Overflow.X, c.Overflow.Y).Overflow);
    EXPECT_TRUE(model(c.Zero.X, c.Zero.Y).Invalid);
    int failing = 0;
    for (std::int32_t y = 0; y < H; ++y)
        for (std::int32_t x = 0; x < W; ++x) failing += model(x, y).Failed();
    EXPECT_EQ(failing, 2);
}

// 64 × 4096 floats: three bands of 1365 rows, on two threads. 100000 × 3:
// each row of entries is cut into a piece of 87381 columns and one of the
// rest, a band each.
INSTANTIATE_TEST_SUITE_P(
    Kernel, FirstFailure,
    ::testing::Values(FirstFailureCase{"OverflowInAnEarlierColumn", 8, 6, {2, 3}, {4, 1}, kOverflow},
                      FirstFailureCase{"ZeroInAnEarlierColumn", 8, 6, {4, 1}, {2, 3}, kInvalid},
                      FirstFailureCase{"SameColumnOverflowInAnEarlierRow", 8, 6, {3, 1}, {3, 4}, kOverflow},
                      FirstFailureCase{"SameColumnZeroInAnEarlierRow", 8, 6, {3, 4}, {3, 1}, kInvalid},
                      // The later pixel lies in the first band, computed first.
                      FirstFailureCase{"ZeroInALaterBand", 64, 4096, {5, 10}, {3, 4000}, kInvalid},
                      FirstFailureCase{"OverflowInALaterBand", 64, 4096, {3, 4000}, {5, 10}, kOverflow},
                      FirstFailureCase{"SameColumnAcrossBands", 64, 4096, {7, 3000}, {7, 200}, kInvalid},
                      FirstFailureCase{"SameColumnAcrossBandsOverflowFirst", 64, 4096, {7, 200}, {7, 3000}, kOverflow},
                      FirstFailureCase{"OverflowInTheFirstPiece", 100000, 3, {80000, 2}, {90000, 0}, kOverflow},
                      FirstFailureCase{"ZeroInTheFirstPiece", 100000, 3, {90000, 0}, {80000, 2}, kInvalid},
                      // The last column of the first piece, whose column neighbour starts the next.
                      FirstFailureCase{"ZeroAtTheEndOfAPiece", 100000, 3, {87381, 2}, {87380, 1}, kInvalid},
                      FirstFailureCase{"OverflowAtTheEndOfAPiece", 100000, 3, {87380, 1}, {87381, 0}, kOverflow},
                      // The last column, whose column neighbour is column 0.
                      FirstFailureCase{"ZeroInTheLastColumn", 100000, 4, {99999, 2}, {99999, 0}, kInvalid}),
    [](const ::testing::TestParamInfo<FirstFailureCase>& info) { return std::string(info.param.Name); });

// A float pixel that overflows in each way the model can, alone in a flat
// plane, at a scale on the fast path; and the largest L that does not.
TEST(Kernel, FloatOverflowsOfEachKind) {
    struct Case {
        const char* What;
        float Scale, H0, Hy, Hx;
        const char* Expected;
    };
    const Case cases[] = {
        {"A.z beyond the float range", 1.0f, -3e38f, 3e38f, 0.0f, kOverflow},
        {"B.z beyond the float range", 1.0f, 3e38f, 3e38f, -3e38f, kOverflow},
        {"N.x beyond it, A.z within", 1e6f, 0.0f, 1e34f, 0.0f, kOverflow},
        {"L beyond it, N.x and N.y within", 10.0f, 0.0f, -2.5e38f, -2.5e38f, kOverflow},
        {"L just within it", 10.0f, 0.0f, -3.4e38f, 0.0f, ""},
    };
    for (const Case& c : cases) {
        // The pixel at column 0 of row 0 of a 2 × 2 plane, first in the
        // model's order; the others take its steps or none, so that in the
        // last case none fails.
        const float h[4] = {c.H0, c.Hx, c.Hy, c.Hy};
        const HeightPlane plane{reinterpret_cast<const std::uint8_t*>(h), 8, 4, 2, 2, 4};
        EXPECT_EQ(MessageOf(plane, c.Scale, 1), c.Expected) << c.What;
        if (reference::kAvailable) {
            EXPECT_EQ(reference::ComputePixelFloat(c.H0, c.Hy, c.Hx, c.Scale).Overflow, *c.Expected != 0) << c.What;
        }
    }
}

// Heights of a 3 × 2 plane of each sample type, the alpha rules' corners
// among them: a float 0.5 is a tie (127.5 and 32767.5, to even), the float
// below it is not; negative and above-one floats clamp; 32896 is 128 × 257.
const std::uint8_t kBytes[6] = {10, 60, 200, 90, 0, 255};
const std::uint16_t kWords[6] = {0x0A0B, 60000, 200, 32896, 0, 65535};
const float kFloats[6] = {0.5f, -0.25f, 1.75f, 0x1.fffffep-2f, 0.3f, 1.0f};

template <typename Sample>
reference::Pixel ModelPixel(Sample h0, Sample hy, Sample hx, float Scale) {
    if constexpr (sizeof(Sample) == 1)
        return reference::ComputePixel(h0, hy, hx, Scale);
    else if constexpr (sizeof(Sample) == 2)
        return reference::ComputePixel16(h0, hy, hx, Scale);
    else
        return reference::ComputePixelFloat(h0, hy, hx, Scale);
}

// Every entry of the 3 × 2 plane under each layout: blue, green, red(,
// alpha) or red first; 8-bit or 16-bit components in the machine's order,
// the entries at an odd address, rows padded; the slopes as the axes place
// them. Expected from the model, with each choice's own ordering.
template <typename Sample>
void CheckLayouts(const Sample (&samples)[6], float Scale) {
    const std::int32_t W = 3, H = 2;
    const HeightPlane plane{reinterpret_cast<const std::uint8_t*>(samples),
                            W * std::ptrdiff_t{sizeof(Sample)},
                            sizeof(Sample),
                            W,
                            H,
                            sizeof(Sample)};
    for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX}) {
        for (const bool redFirst : {false, true}) {
            for (const bool wide : {false, true}) {
                for (const OutputFormat format : {OutputFormat::RGB, OutputFormat::RGBA}) {
                    NormalConvention convention{axes, EdgeMode::Wrap, false};
                    convention.RedFirst = redFirst;
                    convention.Wide = wide;
                    const int components = BytesPerEntry(format);
                    const int entry = EntryBytes(format, convention);
                    ASSERT_EQ(entry, components * (wide ? 2 : 1));
                    const std::ptrdiff_t stride = W * entry + 2;
                    std::vector<std::uint8_t> buffer(1 + stride * H, 0xCD);
                    ComputeNormalMap(plane, Scale, format, buffer.data() + 1, stride, 1, convention);
                    const std::string how = std::string(axes == NormalAxes::Rows     ? "rows"
                                                        : axes == NormalAxes::OpenGL ? "opengl"
                                                                                     : "directx") +
                                            (redFirst ? ", red first" : ", blue first") +
                                            (wide ? ", 16-bit" : ", 8-bit") + (components == 4 ? ", RGBA" : ", RGB");
                    for (std::int32_t y = 0; y < H; ++y) {
                        for (std::int32_t x = 0; x < W; ++x) {
                            const Sample h0 = samples[y * W + x];
                            const reference::Pixel p =
                                ModelPixel(h0, samples[(y + 1) % H * W + x], samples[y * W + (x + 1) % W], Scale);
                            // Rows: red from the row step (N.x); OpenGL: red from the column
                            // step; DirectX: as OpenGL with green negated.
                            const float red = axes == NormalAxes::Rows ? p.X : p.Y;
                            const float green = axes == NormalAxes::Rows     ? p.Y
                                                : axes == NormalAxes::OpenGL ? p.X
                                                                             : -p.X;
                            const float order[3] = {redFirst ? red : p.Z, green, redFirst ? p.Z : red};
                            std::vector<std::uint8_t> want;
                            for (int i = 0; i < components; ++i) {
                                unsigned v = i == 3
                                                 ? (wide ? reference::Alpha16(h0) : reference::Alpha8(h0))
                                                 : (wide ? reference::Encode16(order[i]) : reference::Encode(order[i]));
                                if (wide) {
                                    std::uint8_t word[2];
                                    const auto w16 = static_cast<std::uint16_t>(v);
                                    std::memcpy(word, &w16, 2);
                                    want.insert(want.end(), word, word + 2);
                                } else {
                                    want.push_back(static_cast<std::uint8_t>(v));
                                }
                            }
                            const std::uint8_t* got = buffer.data() + 1 + y * stride + x * entry;
                            EXPECT_EQ(std::vector<std::uint8_t>(got, got + entry), want)
                                << how << " at x: " << x << " y: " << y;
                        }
                        EXPECT_EQ(buffer[1 + y * stride + W * entry], 0xCD) << how << ": padding must stay untouched";
                    }
                    EXPECT_EQ(buffer[0], 0xCD) << how;
                }
            }
        }
    }
}

TEST(Kernel, EntryLayoutsOfEachSampleType) {
    if (!reference::kAvailable) GTEST_SKIP() << "no 80-bit long double here";
    {
        SCOPED_TRACE("8-bit heights");
        CheckLayouts(kBytes, 0.75f);
    }
    {
        SCOPED_TRACE("16-bit heights");
        CheckLayouts(kWords, -0.37f);
    }
    {
        SCOPED_TRACE("float heights");
        CheckLayouts(kFloats, 1.0f);
    }
}

// Float rows wider than a band, cut in pieces: each piece's last column
// takes the next piece's first column as its neighbour, and the row's last
// column takes column 0 (wrapped; a band starting after column 0 gets it as
// ColumnZero, a float's bits) or itself (clamped). Every entry against the
// model, 8-bit and 16-bit components (pieces of 87381 and 43690 columns), on
// one thread and two.
TEST(Kernel, FloatRowsCutInPiecesTakeTheirColumnNeighbours) {
    if (!reference::kAvailable) GTEST_SKIP() << "no 80-bit long double here";
    const std::int32_t W = 100000, H = 2;
    std::mt19937 random(4);
    std::vector<float> h(static_cast<std::size_t>(W) * H);
    for (auto& v : h) v = static_cast<float>(random() >> 8) * 0x1p-24f;
    h[0] = 0x1.234568p-3f;  // low significand bits, lost if ColumnZero were taken as an integer
    h[W] = 0x1.fedcbap-1f;
    const HeightPlane plane{reinterpret_cast<const std::uint8_t*>(h.data()), std::ptrdiff_t{W} * 4, 4, W, H, 4};
    for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp}) {
        for (const bool wide : {false, true}) {
            NormalConvention convention{NormalAxes::Rows, edges, false};
            convention.Wide = wide;
            const int entry = EntryBytes(OutputFormat::RGB, convention);
            std::vector<std::uint16_t> want;
            for (std::int32_t y = 0; y < H; ++y) {
                for (std::int32_t x = 0; x < W; ++x) {
                    // Edges clamp rows too: the last stored row is its own row neighbour.
                    const std::int32_t right = x + 1 < W ? x + 1 : edges == EdgeMode::Clamp ? x : 0;
                    const std::int32_t above = y + 1 < H ? y + 1 : edges == EdgeMode::Clamp ? y : 0;
                    const auto p = reference::ComputePixelFloat(h[y * W + x], h[above * W + x], h[y * W + right], 0.5f);
                    for (const float n : {p.Z, p.Y, p.X})
                        want.push_back(wide ? reference::Encode16(n) : reference::Encode(n));
                }
            }
            for (const int threads : {1, 2}) {
                std::vector<std::uint8_t> out(static_cast<std::size_t>(W) * H * entry);
                ComputeNormalMap(plane, 0.5f, OutputFormat::RGB, out.data(), std::ptrdiff_t{W} * entry, threads,
                                 convention);
                for (std::size_t i = 0; i < want.size(); ++i) {
                    std::uint16_t got = out[i];
                    if (wide) std::memcpy(&got, &out[2 * i], 2);
                    ASSERT_EQ(got, want[i])
                        << (edges == EdgeMode::Clamp ? "clamped" : "wrapped") << (wide ? ", 16-bit" : ", 8-bit") << ", "
                        << threads << " threads, at x: " << i / 3 % W << " y: " << i / 3 / W;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quilvane
