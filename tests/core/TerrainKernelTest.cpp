// Terrain rules of the kernel against the literal model: missing heights,
// tangent steps from the pixel spacing, and neighbours given beyond a
// block's edges, through the public block API.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <quilvane/NormalBlocks.h>
#include <quilvane/QuilvaneError.h>

#include "NormalKernel.h"
#include "ReferenceModel.h"

namespace quilvane {
namespace {

namespace ref = reference;

TEST(TangentStep, MatchesTheExtendedProductForEveryKindOfFactor) {
    // The expected values come from 80-bit arithmetic; where long double is another format there
    // is nothing exact to compare with, so the test is skipped rather than failed.
    if (!ref::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> mantissa(0.5, 1.0);
    std::uniform_int_distribution<int> exponent(-160, 160);
    for (int i = 0; i < 1'000'000; ++i) {
        // The mask clears bit 23, the lowest exponent bit, so the exponent can't be all ones and
        // the value can't be infinite or NaN. Both signs, zeros and subnormals remain possible.
        const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(random() & 0xFF7FFFFFu));  // finite
        // Factors of every size, and the doubles whose product lands on a
        // float's rounding midpoint often enough to matter: short ones.
        double factor = std::ldexp(mantissa(random), exponent(random));
        // Every third factor is rounded to a multiple of 1/256: 0.7 becomes round(179.2) / 256 =
        // 0.69921875. Factors below 1/512 become 0 this way, so a zero step is covered too.
        if (i % 3 == 0) factor = std::ldexp(std::round(std::ldexp(factor, 8)), -8);
        const float expected = ref::Step(scale, factor);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(TangentStep(scale, factor)), std::bit_cast<std::uint32_t>(expected))
            << "Scale " << scale << " factor " << factor;
    }
    // 1 is the plain model's step, bit for bit.
    for (const float scale : {1.0f, 0.5f, 3.0f, 1e-30f, 3.4e38f, -2.5f})
        EXPECT_EQ(TangentStep(scale, 1.0), ref::ScaleS(scale));
}

// Heights of a block kept as their raw samples, with the model's view of
// each: its height and whether it is missing.
struct Samples {
    BlockSamples Type = BlockSamples::Float32;
    // Rows from the top, packed without gaps: Width * Height * Size() bytes.
    std::vector<std::uint8_t> Bytes;
    int Width = 0, Height = 0;

    int Size() const { return BlockSampleSize(Type); }
    // There is no bounds check, so callers settle the edge rule before asking. With 17 Float32
    // samples a row, (2, 1) starts at byte (17 + 2) * 4 = 76.
    const std::uint8_t* At(int x, int y) const { return Bytes.data() + (std::size_t(y) * Width + x) * Size(); }

    // The model's stored height of sample (x, y).
    float HeightAt(const std::uint8_t* p) const {
        // Bytes and words are scaled by a float factor given by its bits, with the product taken
        // in the extended type before Store makes it a float. Int16 and Float32 samples keep their
        // own units.
        switch (Type) {
            case BlockSamples::UInt8: return ref::Store(static_cast<ref::Extended>(*p) * std::bit_cast<float>(0x3B808081u));
            case BlockSamples::UInt16: {
                std::uint16_t w;
                // The samples sit in a byte vector, so wider ones are copied out rather than read
                // through a cast pointer, which would break the aliasing rules.
                std::memcpy(&w, p, 2);
                return ref::Store(static_cast<ref::Extended>(w) * std::bit_cast<float>(0x37800080u));
            }
            case BlockSamples::Int16: {
                std::int16_t v;
                std::memcpy(&v, p, 2);
                // Exact: a float holds every 16-bit integer without rounding.
                return static_cast<float>(v);
            }
            case BlockSamples::Float32: {
                float f;
                std::memcpy(&f, p, 4);
                return f;
            }
        }
        return 0;
    }

    bool MissingAt(const std::uint8_t* p, const Nodata& nodata) const {
        // Without a nodata value no sample is missing, not even a NaN height.
        if (!nodata.Set) return false;
        if (Type == BlockSamples::UInt8 || Type == BlockSamples::UInt16) {
            // Bytes and words are compared as stored, before scaling, and against the full double:
            // a nodata value of 300 or 0.5 matches no byte.
            std::uint32_t v = Type == BlockSamples::UInt8 ? *p : 0;
            if (Type == BlockSamples::UInt16) {
                std::uint16_t w;
                std::memcpy(&w, p, 2);
                v = w;
            }
            return !std::isnan(nodata.Value) && v == nodata.Value;
        }
        // For the signed and float types the nodata value is narrowed to float first, so a double
        // such as 0.1 still matches a sample stored as 0.1f. NaN equals nothing, itself included,
        // and therefore needs its own test.
        const float h = HeightAt(p);
        return std::isnan(nodata.Value) ? std::isnan(h) : h == static_cast<float>(nodata.Value);
    }

    std::uint16_t Alpha(const std::uint8_t* p, bool wide) const {
        // Bytes and words hand the raw sample to the model's alpha functions, the other types
        // their float height, so the argument's type selects the overload that does the
        // conversion.
        switch (Type) {
            case BlockSamples::UInt8: return wide ? ref::Alpha16(*p) : ref::Alpha8(*p);
            case BlockSamples::UInt16: {
                std::uint16_t w;
                std::memcpy(&w, p, 2);
                return wide ? ref::Alpha16(w) : ref::Alpha8(w);
            }
            default: return wide ? ref::Alpha16(HeightAt(p)) : ref::Alpha8(HeightAt(p));
        }
    }
};

// Neighbours beyond the block, as raw samples of its type.
struct Beyond {
    // Row holds one sample per column of the block, lying above its row 0; Column holds one per
    // row, lying right of its last column. No corner sample is needed, because the forward kernel
    // reads only the pixel, its right and its upper neighbour.
    std::vector<std::uint8_t> Row, Column;  // empty: not given
};

// The model's entries for `s` under `options`, red first, picture order:
// each pixel from the three stored heights and the stored steps of its row,
// a missing pixel flat with alpha 0, a missing neighbour the pixel itself.
std::vector<std::uint16_t> ModelEntries(const Samples& s, const BlockOptions& options, const Beyond& beyond = {}) {
    const bool wide = options.Depth == 16;
    const bool rgba = options.Write == OutputFormat::RGBA;
    // The alpha of a present pixel: its height, or (the mask) full; heights
    // in their own units take the mask unless asked otherwise.
    const bool ownUnits = s.Type == BlockSamples::Int16 || s.Type == BlockSamples::Float32;
    const bool mask = options.Alpha == AlphaContent::Mask || (options.Alpha == AlphaContent::Auto && ownUnits);
    // 8-bit entries are returned in 16 bits as well, so one vector type serves both depths and can
    // be compared with BlockEntries directly.
    auto encode = [wide](float n) -> std::uint16_t { return wide ? ref::Encode16(n) : ref::Encode(n); };
    const bool clamp = options.Edges == EdgeMode::Clamp;
    // The kernels other than forward read the whole picture round the pixel.
    ref::Raster raster;
    // The raster is filled row by row from the top, heights and missing flags in step, so both
    // lists share one index. Samples given in `beyond` do not enter it; they matter to the forward
    // branch alone.
    raster.Width = s.Width;
    raster.Height = s.Height;
    for (int y = 0; y < s.Height; ++y)
        for (int x = 0; x < s.Width; ++x) {
            raster.Heights.push_back(s.HeightAt(s.At(x, y)));
            raster.Missing.push_back(s.MissingAt(s.At(x, y), options.Missing));
        }
    const ref::Axes axes = options.Axes == NormalAxes::Rows     ? ref::Axes::Rows
                           : options.Axes == NormalAxes::OpenGL ? ref::Axes::OpenGL
                                                                : ref::Axes::DirectX;
    std::vector<std::uint16_t> out;
    for (int y = 0; y < s.Height; ++y) {
        double X = options.Spacing.X, Y = options.Spacing.Y;
        // A per-row function replaces both fixed spacings. It is asked with the row's number
        // within these samples, counted from 0 at the top.
        if (options.Spacing.PerRow) std::tie(X, Y) = options.Spacing.PerRow(y);
        // sCol is the step between columns and sRow the one between rows. Both are taken anew for
        // each row because the spacing may change with y.
        const float sCol = ref::Step(options.Scale, X), sRow = ref::Step(options.Scale, Y);
        for (int x = 0; x < s.Width; ++x) {
            const std::uint8_t* here = s.At(x, y);
            // Missing pixels are settled before any gradient is computed, so they can't fail
            // whatever the scale. They get the flat normal (0, 0, 1), and their alpha is 0 even
            // when the alpha is a mask.
            if (s.MissingAt(here, options.Missing)) {
                out.insert(out.end(), {encode(0.0f), encode(0.0f), encode(1.0f)});
                if (rgba) out.push_back(0);
                continue;
            }
            if (options.Kernel != GradientKernel::Forward) {
                const ref::Pixel p = ref::KernelPixel(raster, x, y, options.Kernel, axes, clamp, sRow, sCol);
                // A failure in the model ends the test with an exception, so a case whose expected
                // value is undefined can't pass by comparing leftovers.
                if (p.Failed()) throw std::runtime_error(p.Overflow ? "overflow" : "invalid");
                out.insert(out.end(), {encode(p.X), encode(p.Y), encode(p.Z)});
                if (rgba) out.push_back(mask ? (wide ? 65535 : 255) : s.Alpha(here, wide));
                continue;
            }
            // The order of the choices is the rule: a sample inside the block first, then the
            // given column, then the edge mode. For a width of 17 with no column given, x = 16
            // reads itself under clamp, which makes the difference zero, and column 0 under wrap.
            const std::uint8_t* right = x + 1 < s.Width       ? s.At(x + 1, y)
                                        : !beyond.Column.empty() ? beyond.Column.data() + y * s.Size()
                                        : clamp                  ? here
                                                                 : s.At(0, y);
            // The same order for the row above: row 0 takes the given row if there is one, else
            // itself under clamp or the last row under wrap.
            const std::uint8_t* above = y > 0                 ? s.At(x, y - 1)
                                        : !beyond.Row.empty() ? beyond.Row.data() + x * s.Size()
                                        : clamp               ? here
                                                              : s.At(x, s.Height - 1);
            const float h0 = s.HeightAt(here);
            // Replacing a missing neighbour by h0 makes the difference on that side zero. With h0
            // = 50 and a neighbour of -9999, hx becomes 50, so the nodata value never enters a
            // slope.
            const float hx = s.MissingAt(right, options.Missing) ? h0 : s.HeightAt(right);
            const float hy = s.MissingAt(above, options.Missing) ? h0 : s.HeightAt(above);
            ref::Pixel p;
            // Rows puts the difference between rows first and the one between columns second, each
            // with its own step; the other two conventions swap heights and steps together.
            // DirectX is OpenGL with Y negated, which is done before encoding because the encoded
            // values are no longer signed.
            if (options.Axes == NormalAxes::Rows) {
                p = ref::PixelFromSteps(h0, hy, hx, sRow, sCol);
            } else {
                p = ref::PixelFromSteps(h0, hx, hy, sCol, sRow);
                if (options.Axes == NormalAxes::DirectX) p.Y = -p.Y;
            }
            if (p.Failed()) throw std::runtime_error(p.Overflow ? "overflow" : "invalid");
            out.insert(out.end(), {encode(p.X), encode(p.Y), encode(p.Z)});
            if (rgba) out.push_back(mask ? (wide ? 65535 : 255) : s.Alpha(here, wide));
        }
    }
    return out;
}

// The block API's entries for the same, widened to 16 bits for comparing.
std::vector<std::uint16_t> BlockEntries(const Samples& s, const BlockOptions& options, const Beyond& beyond = {}) {
    // Bytes of one whole output pixel, all channels together; it sizes the buffer and, times the
    // width, gives the output row stride.
    const int entry = BlockEntryBytes(options);
    std::vector<std::uint8_t> out(std::size_t(s.Width) * s.Height * entry);
    BlockNeighbours given;
    // The row is set by replacing the whole struct, which also clears the column fields, so the
    // column must be filled in after it. An empty vector leaves its pointers unset and the block's
    // edge rule in force.
    if (!beyond.Row.empty()) given = {beyond.Row.data(), s.Size(), nullptr, 0};
    if (!beyond.Column.empty()) {
        given.ColumnRight = beyond.Column.data();
        given.ColumnRightStride = s.Size();
    }
    HeightBlock block{s.Bytes.data(), std::ptrdiff_t{s.Width} * s.Size(), s.Size(), s.Width, s.Height, s.Type};
    NormalMapOfBlock(block, options, out.data(), std::ptrdiff_t{s.Width} * entry, given);
    std::vector<std::uint16_t> wide;
    // At depth 16 the buffer already holds 16-bit entries in the machine's byte order and is
    // copied as it is. At depth 8 each byte becomes one entry.
    if (options.Depth == 16) {
        wide.resize(out.size() / 2);
        std::memcpy(wide.data(), out.data(), out.size());
    } else {
        wide.assign(out.begin(), out.end());
    }
    return wide;
}

// Random heights of `type`: bytes and words over their range, int16 as
// elevations in metres, floats in [0, 100).
Samples RandomSamples(BlockSamples type, int width, int height, unsigned seed) {
    Samples s{type, {}, width, height};
    s.Bytes.resize(std::size_t(width) * height * s.Size());
    // The generator's raw output is fixed by the C++ standard for a given seed, and only % is
    // applied to it, so a failure seen on one platform has the same heights on another.
    std::mt19937 random(seed);
    for (int i = 0; i < width * height; ++i) {
        std::uint8_t* p = s.Bytes.data() + std::size_t(i) * s.Size();
        if (type == BlockSamples::UInt8) {
            *p = static_cast<std::uint8_t>(random());
        } else if (type == BlockSamples::UInt16) {
            const auto w = static_cast<std::uint16_t>(random());
            std::memcpy(p, &w, 2);
        } else if (type == BlockSamples::Int16) {
            // The remainder is made an int before 500 is taken off, since the unsigned difference
            // would wrap: 120 becomes -380. The range is -500 to 2999, so the void value -32768
            // can't turn up by chance.
            const auto v = static_cast<std::int16_t>(static_cast<int>(random() % 3500) - 500);
            std::memcpy(p, &v, 2);
        } else {
            // Thousandths from 0 to 99.999. A nodata value of -9999 therefore marks only punched
            // pixels, whereas 0 may also be drawn at random; the model and the kernel must then
            // both call that pixel missing.
            const float f = static_cast<float>(random() % 100000) / 1000.0f;
            std::memcpy(p, &f, 4);
        }
    }
    return s;
}

// Marks the pixels `where` says as missing, writing the nodata value.
void Punch(Samples& s, double value, const std::function<bool(int, int)>& where) {
    // `value` must fit the sample type, because converting a double outside an integer type's
    // range is undefined. It is narrowed to float just as MissingAt narrows it, so punched samples
    // are recognised even when the double has no exact float.
    for (int y = 0; y < s.Height; ++y)
        for (int x = 0; x < s.Width; ++x) {
            if (!where(x, y)) continue;
            // The cast is allowed because the bytes belong to `s`, which is not const here; At
            // merely returns a const view.
            auto* p = const_cast<std::uint8_t*>(s.At(x, y));
            if (s.Type == BlockSamples::UInt8) *p = static_cast<std::uint8_t>(value);
            if (s.Type == BlockSamples::UInt16) {
                const auto w = static_cast<std::uint16_t>(value);
                std::memcpy(p, &w, 2);
            }
            if (s.Type == BlockSamples::Int16) {
                const auto v = static_cast<std::int16_t>(value);
                std::memcpy(p, &v, 2);
            }
            if (s.Type == BlockSamples::Float32) {
                const auto f = static_cast<float>(value);
                std::memcpy(p, &f, 4);
            }
        }
}

struct TerrainCase {
    // Becomes the last part of the test's name, so it must be unique and made of characters
    // googletest accepts there: letters, digits and underscores.
    std::string Name;
    BlockSamples Type;
    double NodataValue;  // NaN with MissingIsNaN; unused where Holes is empty
    std::function<bool(int, int)> Holes;  // null: nodata not set
    // Fixed distances between columns and between rows; they have no effect when PerRow is set.
    double X = 1, Y = 1;
    bool PerRow = false;
};

// Googletest finds this by argument lookup and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const TerrainCase& c, std::ostream* os) { *os << c.Name; }

std::vector<TerrainCase> TerrainCases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The corners are captured by value because the returned function outlives this call. Ranges
    // are half open: square(12, 8, 5) covers columns 12 to 16 and rows 8 to 12, the lower right
    // corner of the 17 by 13 picture. A square reaching past the picture, as square(15, 10, 3)
    // does, is simply cut off there.
    auto square = [](int x0, int y0, int size) {
        return [=](int x, int y) { return x >= x0 && x < x0 + size && y >= y0 && y < y0 + size; };
    };
    return {
        {"FloatHoleInside", BlockSamples::Float32, -9999, square(4, 5, 4)},
        {"FloatHoleTouchingEveryEdge", BlockSamples::Float32, -9999,
         [](int x, int y) { return x == 0 || y == 0 || x == 16 || y == 12 || (x == 7 && y == 6); }},
        {"FloatOnePixel", BlockSamples::Float32, -3.4028234663852886e+38, square(9, 2, 1)},
        {"FloatNaN", BlockSamples::Float32, nan, square(0, 0, 3)},
        {"FloatEverythingMissing", BlockSamples::Float32, -9999, [](int, int) { return true; }},
        {"FloatNodataSetNoneMissing", BlockSamples::Float32, -9999, [](int, int) { return false; }},
        {"Int16Void", BlockSamples::Int16, -32768, square(12, 8, 5)},
        {"UInt16Zero", BlockSamples::UInt16, 0, square(2, 2, 3)},
        {"UInt8Top", BlockSamples::UInt8, 255, square(15, 10, 3)},
        {"ProjectedMetres", BlockSamples::Float32, 0, nullptr, 30, 30},
        {"UnequalSpacing", BlockSamples::Int16, 0, nullptr, 0.7, 3.1},
        {"TinySpacing", BlockSamples::Float32, 0, nullptr, 1e-3, 2.5e-3},
        {"PerRowSpacingWithHoles", BlockSamples::Float32, -9999, square(3, 3, 6), 0, 0, true},
    };
}

// Each case runs through both parameterised tests below, which build their samples from the same
// size and seed.
class TerrainModel : public ::testing::TestWithParam<TerrainCase> {};

// The options of case `c`, its missing heights punched into `s`.
BlockOptions CaseOptions(const TerrainCase& c, Samples& s) {
    BlockOptions options;
    options.Scale = c.Type == BlockSamples::UInt8 || c.Type == BlockSamples::UInt16 ? 3.0f : 10.0f;
    // The holes and the nodata option are set from the same value in one place, so they can't
    // disagree. With no Holes function the samples stay as they were and Missing keeps its
    // default.
    if (c.Holes) {
        Punch(s, c.NodataValue, c.Holes);
        options.Missing = Nodata::Of(c.NodataValue);
    }
    options.Spacing.X = c.X;
    options.Spacing.Y = c.Y;
    if (c.PerRow)  // a geographic raster's metres per degree, narrowing row by row
        options.Spacing.PerRow = [](std::int64_t row) {
            // Row 0 gives X = 30.87 * cos(60°) = 15.435 and row 12 about 15.38, while Y stays
            // 30.87, so a kernel that reused one row's step for another would differ from the
            // model.
            return std::pair<double, double>{30.87 * std::cos((60.0 + 0.01 * double(row)) * 3.14159265358979323846 / 180), 30.87};
        };
    return options;
}

TEST_P(TerrainModel, EveryConventionDepthAndOutputMatchesTheModel) {
    if (!ref::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    const TerrainCase& c = GetParam();
    Samples s = RandomSamples(c.Type, 17, 13, 5);
    // CaseOptions also punches the holes into `s`, so it has to run before either side reads the
    // samples. After that `s` stays unchanged for all combinations.
    BlockOptions options = CaseOptions(c, s);
    for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX})
        for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp})
            for (const int depth : {8, 16})
                for (const OutputFormat write : {OutputFormat::RGB, OutputFormat::RGBA})
                    for (const AlphaContent alpha : {AlphaContent::Auto, AlphaContent::Height, AlphaContent::Mask}) {
                        // RGB output has no alpha channel, so the other two alpha choices would
                        // only repeat the same comparison. That leaves 3 axes * 2 edge modes * 2
                        // depths * 4 outputs = 48 combinations for each case.
                        if (write == OutputFormat::RGB && alpha != AlphaContent::Auto) continue;
                        options.Axes = axes;
                        options.Edges = edges;
                        options.Depth = depth;
                        options.Write = write;
                        options.Alpha = alpha;
                        // The assertion stops at the first combination that differs; the message
                        // carries the enum values as integers to identify it.
                        ASSERT_EQ(BlockEntries(s, options), ModelEntries(s, options))
                            << "axes " << int(axes) << " edges " << int(edges) << " depth " << depth << " rgba "
                            << (write == OutputFormat::RGBA) << " alpha " << int(alpha);
                    }
}

// The same for every gradient kernel but forward (whose alpha choices
// above do not depend on the kernel).
TEST_P(TerrainModel, EveryGradientKernelMatchesTheModel) {
    if (!ref::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    const TerrainCase& c = GetParam();
    Samples s = RandomSamples(c.Type, 17, 13, 5);
    BlockOptions options = CaseOptions(c, s);
    // Five kernels, 3 axes, 2 edge modes, 2 depths and 2 outputs make 120 combinations for each
    // case. Alpha stays at its default throughout.
    for (const GradientKernel kernel : {GradientKernel::Central, GradientKernel::Sobel, GradientKernel::Scharr,
                                        GradientKernel::Prewitt, GradientKernel::Sobel5})
        for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX})
            for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp})
                for (const int depth : {8, 16})
                    for (const OutputFormat write : {OutputFormat::RGB, OutputFormat::RGBA}) {
                        // One options object is reused, so every setting that varies is assigned
                        // in the innermost loop and nothing carries over from the previous round.
                        options.Kernel = kernel;
                        options.Axes = axes;
                        options.Edges = edges;
                        options.Depth = depth;
                        options.Write = write;
                        ASSERT_EQ(BlockEntries(s, options), ModelEntries(s, options))
                            << "kernel " << int(kernel) << " axes " << int(axes) << " edges " << int(edges)
                            << " depth " << depth << " rgba " << (write == OutputFormat::RGBA);
                    }
}

// The generator names each instance after its case, as in
// Kernel/TerrainModel.EveryGradientKernelMatchesTheModel/FloatHoleInside, instead of by number.
INSTANTIATE_TEST_SUITE_P(Kernel, TerrainModel, ::testing::ValuesIn(TerrainCases()),
                         [](const auto& info) { return info.param.Name; });

TEST(TerrainModel, PlainSpacingAndNoNodataGiveTheUsualBytes) {
    Samples s = RandomSamples(BlockSamples::UInt8, 40, 9, 3);
    BlockOptions plain;
    plain.Scale = 2.5f;
    BlockOptions spelled = plain;
    // Spelling out a spacing of 1 and no nodata value must not lead to other bytes than the plain
    // whole-picture conversion gives.
    spelled.Spacing.X = spelled.Spacing.Y = 1;
    spelled.Missing = Nodata::None();
    // One byte per sample, so three output bytes for each input byte.
    std::vector<std::uint8_t> usual(s.Bytes.size() * 3);
    HeightPlane plane{s.Bytes.data(), s.Width, 1, s.Width, s.Height};
    NormalConvention convention;
    // ComputeNormalMap has to be told the order the block API uses, top row first and red first;
    // otherwise equal normals would land at different bytes.
    convention.TopDown = true;
    convention.RedFirst = true;
    ComputeNormalMap(plane, 2.5f, OutputFormat::RGB, usual.data(), s.Width * 3, 0, convention);
    const auto block = BlockEntries(s, spelled);
    EXPECT_EQ(std::vector<std::uint16_t>(usual.begin(), usual.end()), block);
}

// A raster cut into blocks, each given the row above and the column right
// of it from the whole, converts to the whole's bytes for every convention
// and edge rule, holes crossing the cuts included.
TEST(Blocks, BlocksWithTheirNeighboursEqualTheWhole) {
    for (const BlockSamples type : {BlockSamples::UInt8, BlockSamples::UInt16, BlockSamples::Int16, BlockSamples::Float32}) {
        Samples whole = RandomSamples(type, 23, 19, 9);
        // The hole has a squared radius below 9 round (9, 7), so it spans columns 7 to 11 and rows
        // 5 to 9. The cuts at x = 8, x = 9 and y = 7 all run through it, which puts missing
        // neighbours on the far side of a cut.
        Punch(whole, type == BlockSamples::Int16 ? -32768 : 0, [](int x, int y) { return (x - 9) * (x - 9) + (y - 7) * (y - 7) < 9; });
        for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX})
            for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp}) {
                BlockOptions options;
                options.Scale = 4;
                options.Axes = axes;
                options.Edges = edges;
                options.Write = OutputFormat::RGBA;
                options.Missing = Nodata::Of(type == BlockSamples::Int16 ? -32768 : 0);
                // The spacing depends on the row, so a block that took its own row 0 for the
                // whole's row 0 would get wrong slopes.
                options.Spacing.PerRow = [](std::int64_t row) { return std::pair<double, double>{1 + row * 0.25, 2}; };
                const auto expected = BlockEntries(whole, options);
                const int entry = BlockEntryBytes(options);
                std::vector<std::uint8_t> stitched(std::size_t(whole.Width) * whole.Height * entry);
                // The cuts give blocks 8, 1 and 14 wide and 1, 6 and 12 high, so some have a
                // single column or row and depend on given neighbours at once.
                const int cutsX[] = {0, 8, 9, 23}, cutsY[] = {0, 1, 7, 19};
                for (int by = 0; by < 3; ++by)
                    for (int bx = 0; bx < 3; ++bx) {
                        const int x0 = cutsX[bx], x1 = cutsX[bx + 1], y0 = cutsY[by], y1 = cutsY[by + 1];
                        const int size = whole.Size();
                        // Beyond the whole's edges the edge rule of the whole applies.
                        const int aboveRow = y0 > 0 ? y0 - 1 : edges == EdgeMode::Wrap ? whole.Height - 1 : -1;
                        // A cut inside the whole takes the first column of the next block. At the
                        // whole's right edge, wrap takes column 0, and clamp gives -1 for no
                        // column, so that the block's own clamp rule applies there as it does in
                        // the whole.
                        const int rightColumn = x1 < whole.Width ? x1 : edges == EdgeMode::Wrap ? 0 : -1;
                        std::vector<std::uint8_t> row, column;
                        for (int x = x0; aboveRow >= 0 && x < x1; ++x)
                            row.insert(row.end(), whole.At(x, aboveRow), whole.At(x, aboveRow) + size);
                        // With an index of -1 the loop does not run and the vector stays empty,
                        // which later leaves the matching pointer unset.
                        for (int y = y0; rightColumn >= 0 && y < y1; ++y)
                            column.insert(column.end(), whole.At(rightColumn, y), whole.At(rightColumn, y) + size);
                        BlockOptions local = options;
                        // The function is called with row numbers local to the block, so y0 is
                        // added back: row 0 of the block starting at 7 gets 1 + 7 * 0.25 = 2.75,
                        // the same as row 7 of the whole.
                        local.Spacing.PerRow = [y0](std::int64_t r) { return std::pair<double, double>{1 + (r + y0) * 0.25, 2}; };
                        BlockNeighbours given;
                        // `given` only points into the two vectors, so they must live until the
                        // conversion below has returned.
                        if (!row.empty()) given = {row.data(), size, nullptr, 0};
                        if (!column.empty()) {
                            given.ColumnRight = column.data();
                            given.ColumnRightStride = size;
                        }
                        // The block read in place from the whole, its strides the whole's.
                        HeightBlock block{whole.At(x0, y0), std::ptrdiff_t{whole.Width} * size, size, x1 - x0, y1 - y0, type};
                        // Each block writes straight to its place in the shared output, using the
                        // whole's row stride. The block at (8, 1) starts at byte (1 * 23 + 8) * 4
                        // = 124.
                        NormalMapOfBlock(block, local, stitched.data() + (std::size_t(y0) * whole.Width + x0) * entry,
                                         std::ptrdiff_t{whole.Width} * entry, given);
                    }
                ASSERT_EQ(std::vector<std::uint16_t>(stitched.begin(), stitched.end()), expected)
                    << "type " << int(type) << " axes " << int(axes) << " edges " << int(edges);
            }
    }
}

// A raster cut into blocks of uneven sizes, some narrower or shorter than
// a kernel's reach, each converted from a chunk that holds it with a halo
// taken from the whole (wrapped round or clamped at the whole's edges, as
// Dask's periodic and nearest boundaries give it), equals the whole for
// every kernel, axes, edge rule and sample type, holes crossing the cuts.
// Under clamp the halo beyond the whole's edges may instead be left out
// (its side not given, its samples garbage), the edge rule taking its place.
TEST(Blocks, BlocksWithHalosEqualTheWhole) {
    const GradientKernel kernels[] = {GradientKernel::Forward, GradientKernel::Central, GradientKernel::Sobel,
                                      GradientKernel::Scharr,  GradientKernel::Prewitt, GradientKernel::Sobel5};
    for (const BlockSamples type : {BlockSamples::UInt8, BlockSamples::Int16, BlockSamples::Float32}) {
        Samples whole = RandomSamples(type, 23, 19, 9);
        const double nodata = type == BlockSamples::Int16 ? -32768 : 0;
        // The extra hole at (22, 3) lies in the last column, so under wrap it is a missing
        // neighbour of column 0 and reaches the blocks at the left through their halo.
        Punch(whole, nodata, [](int x, int y) { return (x - 9) * (x - 9) + (y - 7) * (y - 7) < 9 || (x == 22 && y == 3); });
        const int size = whole.Size();
        for (const GradientKernel kernel : kernels)
            for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX})
                for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp})
                    for (const bool edgeRule : {false, true}) {
                        // Leaving a side out works only under clamp, whose rule needs nothing but
                        // the block's own edge. Under wrap the samples come from the opposite side
                        // of the whole, which a single block can't see, so the halo must carry
                        // them.
                        if (edgeRule && edges == EdgeMode::Wrap) continue;
                        BlockOptions options;
                        options.Scale = 4;
                        options.Kernel = kernel;
                        options.Axes = axes;
                        options.Edges = edges;
                        options.Write = OutputFormat::RGBA;
                        options.Missing = Nodata::Of(nodata);
                        const auto expected = BlockEntries(whole, options);
                        const int entry = BlockEntryBytes(options);
                        std::vector<std::uint8_t> stitched(std::size_t(whole.Width) * whole.Height * entry);
                        // The halo must be at least as deep as the kernel reads. Bytes get one
                        // sample more, which checks that the depth given, not the kernel's radius,
                        // is what locates the halo.
                        const int depth = KernelRadius(kernel) + (type == BlockSamples::UInt8 ? 1 : 0);  // deeper is fine
                        // The blocks are 1, 7, 1 and 14 wide and 1, 6, 11 and 1 high. Next to a
                        // block one sample wide, a kernel reaching two samples reads past the
                        // neighbouring block into the one beyond it.
                        const int cutsX[] = {0, 1, 8, 9, 23}, cutsY[] = {0, 1, 7, 18, 19};
                        for (int by = 0; by < 4; ++by)
                            for (int bx = 0; bx < 4; ++bx) {
                                const int x0 = cutsX[bx], x1 = cutsX[bx + 1], y0 = cutsY[by], y1 = cutsY[by + 1];
                                // The halo is stored on all four sides even where it is not given:
                                // a block one sample wide with depth 2 has a chunk 5 wide.
                                const int w = x1 - x0 + 2 * depth, h = y1 - y0 + 2 * depth;
                                BlockHalo halo{depth, true, true, true, true};
                                if (edgeRule) {
                                    // A side is given only where the whole continues beyond the
                                    // cut; at the whole's own edges the clamp rule has to supply
                                    // the samples.
                                    halo.Top = y0 > 0;
                                    halo.Bottom = y1 < whole.Height;
                                    halo.Left = x0 > 0;
                                    halo.Right = x1 < whole.Width;
                                }
                                // The chunk: the block and its halo, the whole's
                                // edge rule beyond the whole (garbage where the
                                // side is not given).
                                std::vector<std::uint8_t> chunk(std::size_t(w) * h * size, 0xFF);
                                for (int y = 0; y < h; ++y)
                                    for (int x = 0; x < w; ++x) {
                                        // Position in the whole of the chunk's sample (x, y); it
                                        // runs negative, or past the end, in the halo of blocks at
                                        // the whole's edges.
                                        const int wx = x0 + x - depth, wy = y0 + y - depth;
                                        // A corner of the halo counts as not given as soon as
                                        // either of its two sides is not given, and keeps its 0xFF
                                        // bytes. If the kernel read one of them, the result would
                                        // no longer equal the whole's.
                                        const bool notGiven = (x < depth && !halo.Left) ||
                                                              (x >= w - depth && !halo.Right) ||
                                                              (y < depth && !halo.Top) || (y >= h - depth && !halo.Bottom);
                                        if (notGiven) continue;
                                        // Clamp turns -2 into 0, wrap into (-2 + 46) % 23 = 21.
                                        // Twice the width is added first because % keeps the sign
                                        // of a negative left operand and would give a negative
                                        // index.
                                        const int cx = edges == EdgeMode::Clamp ? std::clamp(wx, 0, whole.Width - 1)
                                                                                : (wx + 2 * whole.Width) % whole.Width;
                                        const int cy = edges == EdgeMode::Clamp ? std::clamp(wy, 0, whole.Height - 1)
                                                                                : (wy + 2 * whole.Height) % whole.Height;
                                        std::memcpy(chunk.data() + (std::size_t(y) * w + x) * size, whole.At(cx, cy), size);
                                    }
                                // The block starts `depth` rows and `depth` columns into the chunk
                                // but keeps the chunk's row stride, so the halo lies at negative
                                // offsets and past the block's ends. With w = 5 and depth 2, the
                                // first sample is number 2 * 5 + 2 = 12.
                                const HeightBlock block{chunk.data() + (std::size_t(depth) * w + depth) * size,
                                                        std::ptrdiff_t{w} * size, size, x1 - x0, y1 - y0, type};
                                NormalMapOfBlock(block, options,
                                                 stitched.data() + (std::size_t(y0) * whole.Width + x0) * entry,
                                                 std::ptrdiff_t{whole.Width} * entry, halo);
                            }
                        // The blocks together cover the whole exactly once, so a pixel that
                        // differs comes from a wrong neighbour at a cut and not from a gap.
                        ASSERT_EQ(std::vector<std::uint16_t>(stitched.begin(), stitched.end()), expected)
                            << "type " << int(type) << " kernel " << int(kernel) << " axes " << int(axes)
                            << " edges " << int(edges) << " edge rule " << edgeRule;
                    }
    }
}

// A halo shallower than the kernel reads, and forward's neighbours given to
// another kernel, are refused before anything is written.
TEST(Blocks, RefusesAHaloTheKernelCannotUse) {
    std::vector<std::uint8_t> heights(36, 100), out(64, 7);
    // The 36 bytes form a 6 by 6 square; offset 7 is its row 1, column 1, so the 4 by 4 block has
    // one readable sample on every side.
    const HeightBlock block{heights.data() + 7, 6, 1, 4, 4, BlockSamples::UInt8};
    BlockOptions options;
    options.Kernel = GradientKernel::Sobel5;
    // Sobel5 reads further than one sample, so a depth of 1 is too little even with a single side
    // given.
    EXPECT_THROW(NormalMapOfBlock(block, options, out.data(), 12, BlockHalo{1, true, false, false, false}), QuilvaneError);
    options.Kernel = GradientKernel::Sobel;
    // A negative depth is refused although no side claims to be given.
    EXPECT_THROW(NormalMapOfBlock(block, options, out.data(), 12, BlockHalo{-1, false, false, false, false}),
                 QuilvaneError);
    // A single row above serves the forward kernel alone; sobel also needs samples on the other
    // sides.
    EXPECT_THROW(NormalMapOfBlock(block, options, out.data(), 12, BlockNeighbours{heights.data(), 1, nullptr, 0}),
                 QuilvaneError);
    // The buffer was filled with 7 beforehand, so any byte written by a refused call would show.
    EXPECT_EQ(out, std::vector<std::uint8_t>(64, 7));
    // A halo of 1 on every side serves sobel: a flat block is flat.
    EXPECT_NO_THROW(NormalMapOfBlock(block, options, out.data(), 12, BlockHalo{1, true, true, true, true}));
    // Equal heights give the normal (0, 0, 1): a zero component encodes to 128 and a full one to
    // 255.
    EXPECT_EQ(out[0], 128);
    EXPECT_EQ(out[2], 255);
}

TEST(Blocks, AnyStridesGiveTheSameBytes) {
    Samples s = RandomSamples(BlockSamples::Float32, 11, 7, 4);
    BlockOptions options;
    options.Scale = 2;
    const auto expected = BlockEntries(s, options);
    // The same heights bottom row first and right to left, read with
    // negative strides from the far corner; and interleaved with another
    // channel.
    std::vector<float> mirrored(77), interleaved(154);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 11; ++x) {
            float h;
            std::memcpy(&h, s.At(x, y), 4);
            // Sample (x, y) goes to (10 - x, 6 - y), so (0, 0) lands on the last element, 6 * 11 +
            // 10 = 76, where the reversed block starts.
            mirrored[std::size_t(6 - y) * 11 + (10 - x)] = h;
            // Each pixel takes two floats and the height is the second, so (0, 0) is at index 1.
            // The first channel stays 0, and reading it by mistake would give a flat map.
            interleaved[(std::size_t(y) * 11 + x) * 2 + 1] = h;
        }
    std::vector<std::uint8_t> out(77 * 3);
    // Strides are in bytes and signed: -44 steps back one row of 11 floats, -4 one float. The
    // output stride of 33 is 11 pixels of 3 bytes, written in the normal order.
    HeightBlock reversed{&mirrored[76], -44, -4, 11, 7, BlockSamples::Float32};
    NormalMapOfBlock(reversed, options, out.data(), 33);
    EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.end()), expected);
    // A row is 22 floats or 88 bytes, and successive heights are 8 bytes apart.
    HeightBlock strided{&interleaved[1], 88, 8, 11, 7, BlockSamples::Float32};
    NormalMapOfBlock(strided, options, out.data(), 33);
    EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.end()), expected);
}

TEST(Blocks, RefusesWhatCannotBeConverted) {
    std::vector<std::uint8_t> heights(4), out(64);
    const HeightBlock block{heights.data(), 2, 1, 2, 2, BlockSamples::UInt8};
    BlockOptions options;
    options.Depth = 12;
    EXPECT_THROW(NormalMapOfBlock(block, options, out.data(), 6), QuilvaneError);
    // The depth is made valid again so that the next refusal can only come from the output stride:
    // two RGB pixels need 6 bytes a row, and 5 would let row 1 overwrite the end of row 0.
    options.Depth = 8;
    EXPECT_THROW(NormalMapOfBlock(block, options, out.data(), 5), QuilvaneError);  // rows overlap
    EXPECT_THROW(NormalMapOfBlock({nullptr, 2, 1, 2, 2, BlockSamples::UInt8}, options, out.data(), 6), QuilvaneError);
    // The heights are all 0 and present here, so each pixel is computed with a zero scale, which
    // is reported as an error rather than encoded as a flat normal.
    options.Scale = 0;
    try {
        NormalMapOfBlock(block, options, out.data(), 6);
        FAIL();
    } catch (const QuilvaneError& e) {
        EXPECT_STREQ(e.what(), "Invalid floating point operation");
    }
    // Everything missing under a zero scale: no pixel is computed, none fails.
    options.Missing = Nodata::Of(0);
    // The scale is still 0 from above; what changed is that the zero heights now equal the nodata
    // value, so the flat pixel is written without using the steps.
    EXPECT_NO_THROW(NormalMapOfBlock(block, options, out.data(), 6));
    EXPECT_EQ(out[0], 128);
    EXPECT_EQ(out[2], 255);
}

TEST(Blocks, StepsBeyondTheFloatRangeOverflow) {
    // All heights are equal, so no height difference can be to blame: the error has to come from
    // turning the spacing of 1e300 into a float step.
    std::vector<float> heights(4, 1.0f);
    std::vector<std::uint8_t> out(12);
    BlockOptions options;
    options.Spacing.X = 1e300;
    try {
        NormalMapOfBlock({heights.data(), 8, 4, 2, 2, BlockSamples::Float32}, options, out.data(), 6);
        FAIL();
    } catch (const QuilvaneError& e) {
        EXPECT_STREQ(e.what(), "Floating point overflow");
    }
}

}  // namespace
}  // namespace quilvane
