// The choice of axes and edges: every byte against the literal model with
// the same choice, edge pixels and both row orders included, and a dome whose
// normals must point away from its top in each convention's axes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <quilvane/QuilvaneError.h>
#include <quilvane/WriteCommand.h>

#include "NormalKernel.h"
#include "ReferenceModel.h"
#include "TestFiles.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::TempFolder;

struct Choice {
    NormalAxes Axes;
    EdgeMode Edges;
    const char* Name;
};
const Choice kChoices[] = {
    {NormalAxes::Rows, EdgeMode::Wrap, "rows/wrap"},       {NormalAxes::Rows, EdgeMode::Clamp, "rows/clamp"},
    {NormalAxes::OpenGL, EdgeMode::Wrap, "opengl/wrap"},   {NormalAxes::OpenGL, EdgeMode::Clamp, "opengl/clamp"},
    {NormalAxes::DirectX, EdgeMode::Wrap, "directx/wrap"}, {NormalAxes::DirectX, EdgeMode::Clamp, "directx/clamp"},
};

reference::Axes ReferenceAxes(NormalAxes axes) {
    return axes == NormalAxes::Rows     ? reference::Axes::Rows
           : axes == NormalAxes::OpenGL ? reference::Axes::OpenGL
                                        : reference::Axes::DirectX;
}

// An 8-bit bitmap of `heights` (stored order), rows padded to 4 bytes;
// top-down when `topDown` (a negative height in the header).
Bytes OneByteBitmap(int width, int height, const Bytes& heights, bool topDown) {
    const int stride = (width + 3) / 4 * 4;
    Bytes pixels(static_cast<std::size_t>(stride) * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[y * stride + x] = heights[y * width + x];
    return testing::MakeBitmap(width, topDown ? -height : height, 8, pixels);
}

// Converts `heights` with the one-byte layout and returns the normal map's
// entries (blue, green, red), stored order, without the row padding.
Bytes Convert(const TempFolder& folder, int width, int height, const Bytes& heights, bool topDown,
              const std::string& scale, const Choice& choice) {
    testing::WriteFile(folder / "h.bmp", OneByteBitmap(width, height, heights, topDown));
    WriteCommandInputs inputs{folder / "h.bmp", folder / "n.bmp", scale, SampleLayout::OneByte, OutputFormat::RGB};
    inputs.Axes = choice.Axes;
    inputs.Edges = choice.Edges;
    WriteCommand(inputs);
    const Bytes file = testing::ReadFile(folder / "n.bmp");
    const int stride = (width * 3 + 3) / 4 * 4;
    Bytes entries;
    for (int y = 0; y < height; ++y)
        entries.insert(entries.end(), file.begin() + 54 + y * stride, file.begin() + 54 + y * stride + width * 3);
    return entries;
}

TEST(Conventions, EveryByteFollowsTheModelWithTheSameChoice) {
    if (!reference::kAvailable) GTEST_SKIP() << "no 80-bit long double here";
    TempFolder folder;
    std::mt19937 random(12);
    struct Size {
        int Width, Height;
    };
    // Lopsided sizes: one row, one column, one pixel, odd and even sides.
    for (const Size size : {Size{3, 2}, Size{4, 3}, Size{1, 1}, Size{5, 1}, Size{1, 4}, Size{7, 5}}) {
        Bytes heights(static_cast<std::size_t>(size.Width) * size.Height);
        for (auto& h : heights) h = static_cast<std::uint8_t>(random());
        for (const bool topDown : {false, true}) {
            for (const char* scale : {"1", "-1", "0.37", "10", "1e-3"}) {
                for (const Choice& choice : kChoices) {
                    const Bytes got = Convert(folder, size.Width, size.Height, heights, topDown, scale, choice);
                    const auto want = reference::Image(heights, size.Width, size.Height, std::stof(scale),
                                                       ReferenceAxes(choice.Axes),
                                                       choice.Edges == EdgeMode::Clamp, topDown);
                    for (int i = 0; i < size.Width * size.Height; ++i) {
                        const Bytes pixel(got.begin() + 3 * i, got.begin() + 3 * i + 3);
                        ASSERT_EQ(pixel, (Bytes{want[i].Blue, want[i].Green, want[i].Red}))
                            << choice.Name << ", scale " << scale << (topDown ? ", top-down" : ", bottom-up") << ", "
                            << size.Width << " x " << size.Height << ", at x: " << i % size.Width
                            << " y: " << i / size.Width;
                    }
                }
            }
        }
    }
}

// A flat height map is flat under every choice, and a zero scale fails the
// same way under every choice.
TEST(Conventions, FlatAndZeroScale) {
    TempFolder folder;
    const Bytes flat(12, 77);
    for (const Choice& choice : kChoices) {
        for (const bool topDown : {false, true}) {
            const Bytes got = Convert(folder, 4, 3, flat, topDown, "1", choice);
            for (std::size_t i = 0; i < got.size(); i += 3)
                ASSERT_EQ((Bytes{got[i], got[i + 1], got[i + 2]}), (Bytes{255, 128, 128})) << choice.Name;
        }
        EXPECT_THROW(
            {
                try {
                    Convert(folder, 4, 3, flat, false, "0", choice);
                } catch (const QuilvaneError& e) {
                    EXPECT_STREQ(e.what(), "Invalid floating point operation");
                    throw;
                }
            },
            QuilvaneError);
    }
}

// What engines and tools assume: a DirectX normal map is the OpenGL one with
// green inverted. Red and blue are the same; green is 255 - green (65535 -
// green at 16 bits), except where the encoding meets an exact half, which
// rounds to even both ways and so lands one off (a level slope: 128 both
// ways). On 64 x 64 random heights and on a smooth terrain, 8-bit and
// 16-bit heights and components, both edge modes.
TEST(Conventions, DirectXIsOpenGLWithGreenInverted) {
    const std::int32_t size = 64;
    std::mt19937 random(16);
    std::vector<std::uint16_t> noise(size * size), terrain(size * size);
    for (auto& h : noise) h = static_cast<std::uint16_t>(random());
    for (std::int32_t y = 0; y < size; ++y)
        for (std::int32_t x = 0; x < size; ++x)
            terrain[y * size + x] = static_cast<std::uint16_t>(32768 + 12000 * std::sin(x * 0.21) * std::cos(y * 0.13));
    for (const auto* words : {&noise, &terrain}) {
        for (const int sampleBytes : {1, 2}) {
            std::vector<std::uint8_t> bytes(words->size());
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((*words)[i] >> 8);
            const HeightPlane plane{sampleBytes == 1 ? bytes.data() : reinterpret_cast<const std::uint8_t*>(words->data()),
                                    size * sampleBytes, sampleBytes, size, size, sampleBytes};
            for (const bool wide : {false, true}) {
                for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp}) {
                    const std::string how = std::string(words == &noise ? "noise" : "terrain") + ", " +
                                            std::to_string(8 * sampleBytes) + "-bit heights, " +
                                            (wide ? "16-bit" : "8-bit") + " components, " +
                                            (edges == EdgeMode::Wrap ? "wrap" : "clamp");
                    // Components as unsigned values, entries red, green, blue.
                    auto convert = [&](NormalAxes axes) {
                        NormalConvention convention{axes, edges, true};
                        convention.RedFirst = true;
                        convention.Wide = wide;
                        const int entry = EntryBytes(OutputFormat::RGB, convention);
                        std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * entry);
                        ComputeNormalMap(plane, 0.05f, OutputFormat::RGB, out.data(), size * entry, 1, convention);
                        std::vector<unsigned> components(static_cast<std::size_t>(size) * size * 3);
                        for (std::size_t i = 0; i < components.size(); ++i) {
                            std::uint16_t word = out[i];
                            if (wide) std::memcpy(&word, out.data() + 2 * i, 2);
                            components[i] = word;
                        }
                        return components;
                    };
                    const auto opengl = convert(NormalAxes::OpenGL);
                    const auto directx = convert(NormalAxes::DirectX);
                    const unsigned top = wide ? 65535 : 255;
                    int halves = 0;
                    for (std::size_t i = 0; i < opengl.size(); i += 3) {
                        ASSERT_EQ(directx[i], opengl[i]) << how << ": red at " << i / 3;
                        ASSERT_EQ(directx[i + 2], opengl[i + 2]) << how << ": blue at " << i / 3;
                        const int off = static_cast<int>(directx[i + 1] + opengl[i + 1]) - static_cast<int>(top);
                        ASSERT_LE(std::abs(off), 1) << how << ": green at " << i / 3;
                        halves += off != 0;
                    }
                    // Exact halves are rare but for level slopes, which
                    // noise makes in about one pixel of 256 (a smooth
                    // terrain in 8 bits has many more).
                    if (words == &noise) {
                        EXPECT_LT(halves, size * size / 50) << how;
                    }
                }
            }
        }
    }
}

// A dome: its normals lean away from the top. For OpenGL and DirectX red
// is at least 128 right of the top and at most 128 left of it; green is at
// least 128 above the top for OpenGL and at most 128 there for DirectX (the
// other way below). Both row orders, and a 24-bit bitmap as well as 8-bit.
TEST(Conventions, DomeNormalsPointAwayFromItsTop) {
    TempFolder folder;
    const int size = 24, centre = 12;
    auto heightAt = [&](int x, int pictureRow) {
        const double d = std::hypot(x - centre, pictureRow - centre);
        return static_cast<std::uint8_t>(std::max(0.0, 250.0 - 2.5 * d * d));
    };
    for (const bool topDown : {false, true}) {
        for (const bool threeBytes : {false, true}) {
            Bytes heights(size * size);
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) heights[y * size + x] = heightAt(x, topDown ? y : size - 1 - y);
            Bytes file = OneByteBitmap(size, size, heights, topDown);
            if (threeBytes) file = testing::MakeHeightBitmap24(size, topDown ? -size : size, heights);
            testing::WriteFile(folder / "dome.bmp", file);
            for (const NormalAxes axes : {NormalAxes::OpenGL, NormalAxes::DirectX}) {
                WriteCommandInputs inputs{folder / "dome.bmp", folder / "n.bmp", "0.2",
                                          threeBytes ? SampleLayout::RGB : SampleLayout::OneByte, OutputFormat::RGB};
                inputs.Axes = axes;
                WriteCommand(inputs);
                const Bytes out = testing::ReadFile(folder / "n.bmp");
                const bool up = axes == NormalAxes::OpenGL;
                long redRight = 0, redLeft = 0, greenTop = 0, greenBottom = 0;
                for (int y = 0; y < size; ++y) {
                    const int row = topDown ? y : size - 1 - y;  // picture row, 0 at the top
                    for (int x = 0; x < size; ++x) {
                        const std::uint8_t* p = out.data() + 54 + (y * size + x) * 3;
                        const int green = p[1] - 128, red = p[2] - 128;
                        const std::string where = std::string(up ? "opengl" : "directx") + " at x: " +
                                                  std::to_string(x) + " row: " + std::to_string(row) +
                                                  (topDown ? " (top-down)" : " (bottom-up)");
                        if (x >= centre) {
                            EXPECT_GE(red, 0) << where;
                        } else {
                            EXPECT_LE(red, 0) << where;
                        }
                        if (row < centre) {
                            EXPECT_TRUE(up ? green >= 0 : green <= 0) << where;
                        } else if (row > centre) {
                            EXPECT_TRUE(up ? green <= 0 : green >= 0) << where;
                        }
                        (x >= centre ? redRight : redLeft) += red;
                        if (row != centre) (row < centre ? greenTop : greenBottom) += green;
                    }
                }
                EXPECT_GT(redRight, 0);
                EXPECT_LT(redLeft, 0);
                EXPECT_TRUE(up ? greenTop > 0 && greenBottom < 0 : greenTop < 0 && greenBottom > 0)
                    << greenTop << " " << greenBottom;
            }
        }
    }
}

}  // namespace
}  // namespace quilvane
