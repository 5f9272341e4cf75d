// The gradient kernels against the literal model: every kernel, axes, edge
// rule, nodata, sample type, component depth and entry layout, rows stored
// from the bottom up and from the top down, through the kernel's band loop
// over whole planes; and the exact sums where a double cannot hold them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <quilvane/NormalBlocks.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/WriteCommand.h>

#include "KernelSlopes.h"
#include "NormalKernel.h"
#include "ReferenceModel.h"
#include "TestFiles.h"

namespace quilvane {
namespace {

namespace ref = reference;

constexpr GradientKernel kKernels[] = {GradientKernel::Forward, GradientKernel::Central, GradientKernel::Sobel,
                                       GradientKernel::Scharr,  GradientKernel::Prewitt, GradientKernel::Sobel5};

const char* NameOf(GradientKernel kernel) {
    switch (kernel) {
        case GradientKernel::Forward: return "forward";
        case GradientKernel::Central: return "central";
        case GradientKernel::Sobel: return "sobel";
        case GradientKernel::Scharr: return "scharr";
        case GradientKernel::Prewitt: return "prewitt";
        case GradientKernel::Sobel5: return "sobel5";
    }
    return "?";
}

// Heights as a plane stores them (rows in stored order, samples of 1, 2 or
// 4 bytes) with the model's view of them (picture order).
struct Plane {
    int SampleBytes = 1;
    int Width = 0, Height = 0;
    bool TopDown = false;
    std::vector<std::uint8_t> Stored;
    double NodataValue = 0;
    bool HasNodata = false;

    std::uint8_t* At(int x, int storedRow) {
        return Stored.data() + (static_cast<std::size_t>(storedRow) * Width + x) * SampleBytes;
    }
    int StoredRow(int pictureRow) const { return TopDown ? pictureRow : Height - 1 - pictureRow; }

    float ModelHeight(const std::uint8_t* p) const {
        if (SampleBytes == 1) return ref::Store(static_cast<ref::Extended>(*p) * std::bit_cast<float>(0x3B808081u));
        if (SampleBytes == 2) {
            std::uint16_t w;
            std::memcpy(&w, p, 2);
            return ref::Store(static_cast<ref::Extended>(w) * std::bit_cast<float>(0x37800080u));
        }
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    bool ModelMissing(const std::uint8_t* p) const {
        if (!HasNodata) return false;
        if (SampleBytes == 1) return *p == NodataValue;
        if (SampleBytes == 2) {
            std::uint16_t w;
            std::memcpy(&w, p, 2);
            return w == NodataValue;
        }
        float f;
        std::memcpy(&f, p, 4);
        return f == static_cast<float>(NodataValue);
    }
    std::uint16_t Alpha(const std::uint8_t* p, bool wide) const {
        if (SampleBytes == 1) return wide ? ref::Alpha16(*p) : ref::Alpha8(*p);
        if (SampleBytes == 2) {
            std::uint16_t w;
            std::memcpy(&w, p, 2);
            return wide ? ref::Alpha16(w) : ref::Alpha8(w);
        }
        float f;
        std::memcpy(&f, p, 4);
        return wide ? ref::Alpha16(f) : ref::Alpha8(f);
    }

    ref::Raster Model() {
        ref::Raster raster;
        raster.Width = Width;
        raster.Height = Height;
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) {
                const std::uint8_t* p = At(x, StoredRow(y));
                raster.Heights.push_back(ModelHeight(p));
                raster.Missing.push_back(ModelMissing(p));
            }
        return raster;
    }

    HeightPlane Shape() const {
        HeightPlane plane;
        plane.Base = Stored.data();
        plane.SampleBytes = SampleBytes;
        plane.PixelStride = SampleBytes;
        plane.RowStride = std::ptrdiff_t{Width} * SampleBytes;
        plane.Width = Width;
        plane.Height = Height;
        return plane;
    }
};

// Random heights: bytes and words over their range; floats mostly in
// [0, 100), some far smaller or larger, so that the windows' exponents lie
// too far apart for a double sum now and then. A few pixels missing where
// `nodata`.
Plane RandomPlane(int sampleBytes, int width, int height, bool topDown, bool nodata, unsigned seed) {
    Plane p;
    p.SampleBytes = sampleBytes;
    p.Width = width;
    p.Height = height;
    p.TopDown = topDown;
    p.Stored.resize(static_cast<std::size_t>(width) * height * sampleBytes);
    p.HasNodata = nodata;
    p.NodataValue = sampleBytes == 1 ? 7 : sampleBytes == 2 ? 1234 : -9999;
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* at = p.At(x, y);
            const bool hole = nodata && random() % 7 == 0;
            if (sampleBytes == 1) {
                *at = hole ? 7 : static_cast<std::uint8_t>(random());
            } else if (sampleBytes == 2) {
                const auto w = static_cast<std::uint16_t>(hole ? 1234 : random());
                std::memcpy(at, &w, 2);
            } else {
                float f = static_cast<float>(random() % 100000) / 1000.0f;
                const unsigned kind = random() % 16;
                if (kind == 0) f = std::ldexp(static_cast<float>(random() % 1000 + 1), -60);
                if (kind == 1) f = -f * 3.0e4f;
                if (hole) f = -9999.0f;
                std::memcpy(at, &f, 4);
            }
        }
    return p;
}

NormalAxes AxesOf(ref::Axes axes) {
    return axes == ref::Axes::Rows     ? NormalAxes::Rows
           : axes == ref::Axes::OpenGL ? NormalAxes::OpenGL
                                       : NormalAxes::DirectX;
}

// The model's entries of `p` in stored order, components as the
// convention lays them out, widened to 16 bits.
std::vector<std::uint16_t> ModelEntries(Plane& p, GradientKernel kernel, ref::Axes axes, bool clamp, bool wide,
                                        bool rgba, bool redFirst, float Scale) {
    const ref::Raster raster = p.Model();
    const float s = ref::ScaleS(Scale);
    auto encode = [wide](float n) -> std::uint16_t { return wide ? ref::Encode16(n) : ref::Encode(n); };
    std::vector<std::uint16_t> out;
    for (int y = 0; y < p.Height; ++y) {
        const int py = p.TopDown ? y : p.Height - 1 - y;
        for (int x = 0; x < p.Width; ++x) {
            std::uint16_t red = 0, green = 0, blue = 0, alpha = 0;
            if (raster.MissingAt(x, py)) {
                red = green = encode(0.0f);
                blue = encode(1.0f);
            } else {
                const ref::Pixel px = ref::KernelPixel(raster, x, py, kernel, axes, clamp, s, s);
                if (px.Failed()) throw std::runtime_error("the model fails");
                red = encode(px.X);
                green = encode(px.Y);
                blue = encode(px.Z);
                alpha = p.Alpha(p.At(x, y), wide);
            }
            if (redFirst)
                out.insert(out.end(), {red, green, blue});
            else
                out.insert(out.end(), {blue, green, red});
            if (rgba) out.push_back(alpha);
        }
    }
    return out;
}

std::vector<std::uint16_t> KernelEntries(const Plane& p, const NormalConvention& convention, bool rgba, float Scale,
                                         int threads = 0) {
    const OutputFormat format = rgba ? OutputFormat::RGBA : OutputFormat::RGB;
    const int entry = EntryBytes(format, convention);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(p.Width) * p.Height * entry);
    ComputeNormalMap(p.Shape(), Scale, format, out.data(), std::ptrdiff_t{p.Width} * entry, threads, convention);
    std::vector<std::uint16_t> widened;
    if (convention.Wide) {
        widened.resize(out.size() / 2);
        std::memcpy(widened.data(), out.data(), out.size());
    } else {
        widened.assign(out.begin(), out.end());
    }
    return widened;
}

// Every choice at once on small planes, some narrower or shorter than a
// kernel's reach, so that wrap and clamp fold the window over itself.
TEST(GradientKernels, WholePlanesMatchTheModelForEveryChoice) {
    if (!ref::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    struct Size {
        int Width, Height;
    };
    const Size sizes[] = {{13, 11}, {1, 1}, {2, 5}, {6, 1}, {3, 4}};
    unsigned seed = 1;
    for (const Size size : sizes)
        for (const int sampleBytes : {1, 2, 4})
            for (const bool topDown : {false, true})
                for (const bool nodata : {false, true}) {
                    Plane p = RandomPlane(sampleBytes, size.Width, size.Height, topDown, nodata, seed++);
                    const float Scale = sampleBytes == 4 ? 7.0f : 0.5f;
                    for (const GradientKernel kernel : kKernels)
                        for (const ref::Axes axes : {ref::Axes::Rows, ref::Axes::OpenGL, ref::Axes::DirectX})
                            for (const bool clamp : {false, true})
                                for (const bool wide : {false, true})
                                    for (const bool rgba : {false, true}) {
                                        NormalConvention convention;
                                        convention.Kernel = kernel;
                                        convention.Axes = AxesOf(axes);
                                        convention.Edges = clamp ? EdgeMode::Clamp : EdgeMode::Wrap;
                                        convention.TopDown = topDown;
                                        convention.RedFirst = topDown;
                                        convention.Wide = wide;
                                        if (nodata) convention.Missing = Nodata::Of(p.NodataValue);
                                        ASSERT_EQ(KernelEntries(p, convention, rgba, Scale),
                                                  ModelEntries(p, kernel, axes, clamp, wide, rgba, topDown, Scale))
                                            << NameOf(kernel) << " " << size.Width << "x" << size.Height
                                            << " sample bytes " << sampleBytes << " top-down " << topDown
                                            << " nodata " << nodata << " axes " << int(axes) << " clamp " << clamp
                                            << " wide " << wide << " rgba " << rgba;
                                    }
                }
}

// The row kernel works on a block of pixels at a time and reads the
// window's columns across each block's ends: rows just under, at and over a
// block (256 pixels) and of several, every sample type and kernel, both edge
// rules, with and without missing heights (which take another way through),
// against the model. Float heights are a terrain's (exponents close, so the
// double sums are taken).
TEST(GradientKernels, RowsOfSeveralBlocksMatchTheModel) {
    if (!ref::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    unsigned seed = 300;
    for (const int width : {255, 256, 257, 600})
        for (const int sampleBytes : {1, 2, 4})
            for (const bool nodata : {false, true}) {
                Plane p = RandomPlane(sampleBytes, width, 4, false, nodata, seed++);
                if (sampleBytes == 4) {
                    std::mt19937 random(seed);
                    for (int y = 0; y < p.Height; ++y)
                        for (int x = 0; x < width; ++x) {
                            float f;
                            std::memcpy(&f, p.At(x, y), 4);
                            if (f != -9999.0f) f = 100.0f + static_cast<float>(random() % 100000) / 1000.0f;
                            std::memcpy(p.At(x, y), &f, 4);
                        }
                }
                const float Scale = sampleBytes == 4 ? 7.0f : 0.5f;
                for (const GradientKernel kernel : kKernels)
                    for (const bool clamp : {false, true}) {
                        NormalConvention convention;
                        convention.Kernel = kernel;
                        convention.Edges = clamp ? EdgeMode::Clamp : EdgeMode::Wrap;
                        convention.Wide = clamp;
                        if (nodata) convention.Missing = Nodata::Of(p.NodataValue);
                        ASSERT_EQ(KernelEntries(p, convention, false, Scale),
                                  ModelEntries(p, kernel, ref::Axes::Rows, clamp, clamp, false, false, Scale))
                            << NameOf(kernel) << " width " << width << " sample bytes " << sampleBytes << " nodata "
                            << nodata << " clamp " << clamp;
                    }
            }
}

// Rows wide enough that each band holds one row, on two threads: a band's
// windows reach into the rows of its neighbours and round the picture.
TEST(GradientKernels, OneRowBandsMatchTheModel) {
    if (!ref::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    for (const GradientKernel kernel : {GradientKernel::Sobel5, GradientKernel::Prewitt}) {
        const bool clamp = kernel == GradientKernel::Prewitt;
        Plane p = RandomPlane(1, 17000, 4, clamp, clamp, 99);
        NormalConvention convention;
        convention.Kernel = kernel;
        convention.Edges = clamp ? EdgeMode::Clamp : EdgeMode::Wrap;
        convention.TopDown = clamp;
        convention.Wide = true;
        if (p.HasNodata) convention.Missing = Nodata::Of(p.NodataValue);
        EXPECT_EQ(KernelEntries(p, convention, true, 1.0f, 2),
                  ModelEntries(p, kernel, ref::Axes::Rows, clamp, true, true, false, 1.0f))
            << NameOf(kernel) << " clamp " << clamp;
    }
}

// The write command and the preview: bitmaps of one-byte and three-byte
// samples, stored from the bottom up and from the top down (read a band at
// a time from the file), against the model.
TEST(GradientKernels, WriteCommandAndPreviewMatchTheModel) {
    if (!ref::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    testing::TempFolder folder;
    const int W = 16, H = 9;
    for (const bool topDown : {false, true})
        for (const SampleLayout layout : {SampleLayout::OneByte, SampleLayout::RGB}) {
            Plane p = RandomPlane(1, W, H, topDown, false, 3);
            testing::Bytes pixels;
            for (const std::uint8_t h : p.Stored) {
                pixels.push_back(h);
                if (layout == SampleLayout::RGB) pixels.insert(pixels.end(), {0x11, 0x22});
            }
            const std::string heightMap = folder / "h.bmp";
            testing::WriteFile(heightMap, testing::MakeBitmap(W, topDown ? -H : H,
                                                              layout == SampleLayout::RGB ? 24 : 8, pixels));
            for (const GradientKernel kernel : kKernels)
                for (const bool clamp : {false, true})
                    for (const bool rgba : {false, true}) {
                        SCOPED_TRACE(::testing::Message() << NameOf(kernel) << " top-down " << topDown << " rgb "
                                                        << (layout == SampleLayout::RGB) << " clamp " << clamp
                                                        << " rgba " << rgba);
                        WriteCommandInputs inputs{heightMap, folder / "n.bmp", "0.5", layout,
                                                  rgba ? OutputFormat::RGBA : OutputFormat::RGB};
                        inputs.Kernel = kernel;
                        inputs.Edges = clamp ? EdgeMode::Clamp : EdgeMode::Wrap;
                        WriteCommand(inputs);
                        const testing::Bytes file = testing::ReadFile(folder / "n.bmp");
                        const std::vector<std::uint16_t> want =
                            ModelEntries(p, kernel, ref::Axes::Rows, clamp, false, rgba, false, 0.5f);
                        EXPECT_EQ(std::vector<std::uint16_t>(file.begin() + 54, file.end()), want);

                        // The preview: red first, 8 bits, the height as
                        // alpha, rows from the top of the picture.
                        const NormalPicture picture = NormalMapInMemory(inputs);
                        const std::vector<std::uint16_t> stored =
                            ModelEntries(p, kernel, ref::Axes::Rows, clamp, false, true, true, 0.5f);
                        std::vector<std::uint16_t> fromTop;
                        for (int y = 0; y < H; ++y) {
                            const auto row = stored.begin() + std::ptrdiff_t{p.StoredRow(y)} * W * 4;
                            fromTop.insert(fromTop.end(), row, row + W * 4);
                        }
                        EXPECT_EQ(std::vector<std::uint16_t>(picture.Entries.begin(), picture.Entries.end()), fromTop);
                    }
        }
}

// Rows wider than the columns a band works on at a time (65536) equal the
// same raster converted in blocks narrower than that, each with its halo.
TEST(GradientKernels, RowsWiderThanTheWorkingColumnsEqualNarrowBlocks) {
    const int W = 70001, H = 3;
    for (const GradientKernel kernel : {GradientKernel::Sobel, GradientKernel::Sobel5})
        for (const bool clamp : {false, true}) {
            Plane p = RandomPlane(2, W, H, true, true, 17);
            NormalConvention convention;
            convention.Kernel = kernel;
            convention.Edges = clamp ? EdgeMode::Clamp : EdgeMode::Wrap;
            convention.TopDown = convention.RedFirst = true;
            convention.Missing = Nodata::Of(p.NodataValue);
            const std::vector<std::uint16_t> whole = KernelEntries(p, convention, false, 1.0f, 2);
            // The blocks: columns [x0, x1) with r columns either side, wrapped
            // or clamped beyond the raster, every row above and below too.
            const int r = KernelRadius(kernel);
            std::vector<std::uint16_t> stitched(whole.size());
            for (int x0 = 0; x0 < W; x0 += 30000) {
                const int x1 = std::min(x0 + 30000, W);
                const int w = x1 - x0 + 2 * r, h = H + 2 * r;
                std::vector<std::uint16_t> chunk(static_cast<std::size_t>(w) * h);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const int wx = x0 + x - r, wy = y - r;
                        const int cx = clamp ? std::clamp(wx, 0, W - 1) : (wx + W) % W;
                        const int cy = clamp ? std::clamp(wy, 0, H - 1) : (wy + H) % H;
                        std::memcpy(&chunk[static_cast<std::size_t>(y) * w + x], p.At(cx, cy), 2);
                    }
                BlockOptions options;
                options.Kernel = kernel;
                options.Edges = convention.Edges;
                options.Missing = convention.Missing;
                options.Alpha = AlphaContent::Height;
                std::vector<std::uint8_t> out(static_cast<std::size_t>(x1 - x0) * H * 3);
                const HeightBlock block{&chunk[static_cast<std::size_t>(r) * w + r], std::ptrdiff_t{w} * 2, 2, x1 - x0,
                                        H, BlockSamples::UInt16};
                NormalMapOfBlock(block, options, out.data(), std::ptrdiff_t{x1 - x0} * 3, BlockHalo{r, true, true, true, true});
                for (int y = 0; y < H; ++y)
                    for (int i = 0; i < (x1 - x0) * 3; ++i)
                        stitched[static_cast<std::size_t>(y) * W * 3 + x0 * 3 + i] = out[static_cast<std::size_t>(y) * (x1 - x0) * 3 + i];
            }
            EXPECT_EQ(stitched, whole) << NameOf(kernel) << " clamp " << clamp;
        }
}

// The messages of the arithmetic under the kernels, as forward gives them:
// a zero scale makes every normal the zero vector; a step times a huge
// scale leaves the float range. A kernel's own steps never overflow (its
// weights over its normaliser add up to at most 1 on either side), so
// heights at the ends of the float range that overflow forward's
// difference pass under a kernel. The first failing pixel decides, column
// by column.
TEST(GradientKernels, FailuresGiveTheModelsMessages) {
    struct Case {
        const char* Name;
        GradientKernel Kernel;
        float Scale;
        std::vector<float> Heights;  // 3 × 3, stored rows
        const char* Message;         // "" for none
    };
    const float top = 3.0e38f;
    const Case cases[] = {
        {"ZeroScale", GradientKernel::Sobel, 0.0f, {1, 2, 3, 4, 5, 6, 7, 8, 9}, kInvalidFloatingPointOperation},
        {"HugeScaleTimesStep", GradientKernel::Scharr, 1e38f, {1, 2, 3, 4, 5, 6, 7, 8, 9}, kFloatingPointOverflow},
        {"EndsOfTheRangeForward", GradientKernel::Forward, 1.0f, {top, -top, top, -top, top, -top, top, -top, top},
         kFloatingPointOverflow},
        {"EndsOfTheRangeCentral", GradientKernel::Central, 1.0f, {top, -top, top, -top, top, -top, top, -top, top}, ""},
        {"EndsOfTheRangeSobel5", GradientKernel::Sobel5, 1.0f, {top, -top, top, -top, top, -top, top, -top, top}, ""},
    };
    for (const Case& c : cases) {
        HeightPlane plane;
        plane.Base = reinterpret_cast<const std::uint8_t*>(c.Heights.data());
        plane.SampleBytes = plane.PixelStride = 4;
        plane.RowStride = 12;
        plane.Width = plane.Height = 3;
        NormalConvention convention;
        convention.Kernel = c.Kernel;
        std::vector<std::uint8_t> out(27);
        std::string message;
        try {
            ComputeNormalMap(plane, c.Scale, OutputFormat::RGB, out.data(), 9, 1, convention);
        } catch (const QuilvaneError& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.Message) << c.Name;
    }
}

// A plane rising one height unit per pixel gives steps of exactly 1 under
// every kernel, away from the wrapped edges.
TEST(GradientKernels, AUnitRampGivesStepsOfOne) {
    for (const GradientKernel kernel : kKernels) {
        if (kernel == GradientKernel::Forward) continue;
        const KernelWeights w = WeightsOf(kernel);
        int derivative = 0, smoothing = 0;
        for (int i = 0; i <= 2 * w.Radius; ++i) {
            derivative += w.Derivative[static_cast<std::size_t>(i)] * (i - w.Radius);
            smoothing += w.Smoothing[static_cast<std::size_t>(i)];
        }
        EXPECT_EQ(derivative * smoothing, w.Normaliser) << NameOf(kernel);
    }
}

// The exact sums where a double cannot hold the window's heights, and the
// quotients by 6 that a double rounds onto a float midpoint, against the
// model's digit-by-digit sum.
TEST(GradientKernels, ExactSumsMatchTheModel) {
    std::mt19937_64 random(5);
    const int weights[9] = {-1, -2, -1, 0, 0, 0, 1, 2, 1};
    for (const int normaliser : {2, 6, 8, 32, 128})
        for (int i = 0; i < 20000; ++i) {
            float h[9];
            for (float& v : h) {
                const int exponent = static_cast<int>(random() % 270) - 170;
                v = std::ldexp(static_cast<float>(random() % 0x1000000), exponent);
                if (random() % 2) v = -v;
                if (random() % 4 == 0) v = std::ldexp(1.0f, static_cast<int>(random() % 40) - 20);
                if (random() % 8 == 0) v = 0;
            }
            std::vector<int> w(weights, weights + 9);
            const std::vector<float> heights(h, h + 9);
            const float expected = ref::ExactWeightedSum(heights, w, normaliser);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(ExactKernelSum(h, weights, 9, normaliser) + 0.0f),
                      std::bit_cast<std::uint32_t>(expected + 0.0f))
                << "normaliser " << normaliser << " case " << i;
        }
    // Sums whose sixth lies just beside, or exactly on, a float midpoint.
    for (int i = 0; i < 200000; ++i) {
        const double midpoint = std::ldexp(static_cast<double>((random() % 0x1000000) | 0x1000000) + 0.5, -24);
        const double S = 6.0 * midpoint + std::ldexp(static_cast<double>(static_cast<int>(random() % 7) - 3), -40);
        // In 64 bits S / 6 lies off the midpoint by δ / 6 or more, far
        // above its last place, so rounding it twice is rounding it once.
        const float expected = ref::Store(static_cast<ref::Extended>(S) / 6);
        ASSERT_EQ(RoundSixth(S), expected) << S;
    }
}

}  // namespace
}  // namespace quilvane
