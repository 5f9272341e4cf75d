// The one sample path every decoder hands its rows to, on the kinds of
// sample terrain brings (signed integers, heights in their own units):
// each kind's values at the ends of its range under each choice of units,
// the pick of one sample of interleaved pixels, and the two steps a decoder
// that holds its picture takes (Kept, then FromKept) equal to the one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <quilvane/StoredSamples.h>

namespace quilvane {
namespace {

// Stored samples of one kind, in the machine's byte order.
template <typename T>
std::vector<std::uint8_t> Stored(const std::vector<T>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The heights TakeHeights gives, as doubles.
std::vector<double> Take(const HeightSampling& sampling, const std::vector<std::uint8_t>& row, std::size_t count) {
    std::vector<std::uint8_t> out(count * 4 + 4, 0xEE);
    TakeHeights(sampling, row.data(), count, out.data());
    std::vector<double> heights;
    for (std::size_t i = 0; i < count; ++i) {
        if (sampling.Heights() == SampleType::UInt8) {
            heights.push_back(out[i]);
        } else if (sampling.Heights() == SampleType::UInt16) {
            std::uint16_t v;
            std::memcpy(&v, &out[2 * i], 2);
            heights.push_back(v);
        } else {
            float v;
            std::memcpy(&v, &out[4 * i], 4);
            heights.push_back(v);
        }
    }
    return heights;
}

StoredPixels Grey(int bits, bool isSigned = false, bool whiteIsZero = false) {
    StoredPixels pixels = InterleavedPixels(1, bits);
    pixels.Signed = isSigned;
    pixels.WhiteIsZero = whiteIsZero;
    return pixels;
}

HeightReading In(HeightUnits units) { return {SampleLayout::RGB, HeightChannel::Default, units}; }

struct KindCase {
    const char* Name;
    StoredPixels Pixels;
    HeightUnits Units;
    std::vector<std::uint8_t> Row;
    SampleType Type;
    std::vector<double> Heights;
};

const std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
const std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

const KindCase kKinds[] = {
    {"Int8Auto", Grey(8, true), HeightUnits::Auto, Stored<std::int8_t>({-128, -1, 0, 127}), SampleType::Float32,
     {-128, -1, 0, 127}},
    {"Int8Normalised", Grey(8, true), HeightUnits::Normalised, Stored<std::int8_t>({-128, -1, 0, 127}),
     SampleType::UInt8, {0, 127, 128, 255}},
    {"Int16Auto", Grey(16, true), HeightUnits::Auto, Stored<std::int16_t>({-32768, -1, 0, 32767}),
     SampleType::Float32, {-32768, -1, 0, 32767}},
    {"Int16Values", Grey(16, true), HeightUnits::Values, Stored<std::int16_t>({-32768, -1, 0, 32767}),
     SampleType::Float32, {-32768, -1, 0, 32767}},
    {"Int16Normalised", Grey(16, true), HeightUnits::Normalised, Stored<std::int16_t>({-32768, -1, 0, 32767}),
     SampleType::UInt16, {0, 32767, 32768, 65535}},
    // int32 to the nearest float: 2^24 + 1 is not a float, and rounds to even.
    {"Int32Auto", Grey(32, true), HeightUnits::Auto, Stored<std::int32_t>({kMin32, -1, 16777217, kMax32}),
     SampleType::Float32, {-2147483648.0, -1, 16777216, 2147483648.0}},
    {"Int32Normalised", Grey(32, true), HeightUnits::Normalised, Stored<std::int32_t>({kMin32, -1, 0, kMax32}),
     SampleType::Float32, {0, 0.5f, 0.5f, 1}},
    {"UInt8Values", Grey(8), HeightUnits::Values, Stored<std::uint8_t>({0, 1, 255}), SampleType::Float32, {0, 1, 255}},
    {"UInt16Values", Grey(16), HeightUnits::Values, Stored<std::uint16_t>({0, 1, 65535}), SampleType::Float32,
     {0, 1, 65535}},
    {"UInt16WhiteIsZeroValues", Grey(16, false, true), HeightUnits::Values, Stored<std::uint16_t>({0, 1, 65535}),
     SampleType::Float32, {65535, 65534, 0}},
    {"UInt16Normalised", Grey(16), HeightUnits::Normalised, Stored<std::uint16_t>({0, 1, 65535}), SampleType::UInt16,
     {0, 1, 65535}},
    // Four 4-bit samples, 0, 5, 10 and 15: widened to bytes, or their own numbers.
    {"UInt4Auto", Grey(4), HeightUnits::Auto, {0x05, 0xAF}, SampleType::UInt8, {0, 85, 170, 255}},
    {"UInt4Values", Grey(4), HeightUnits::Values, {0x05, 0xAF}, SampleType::Float32, {0, 5, 10, 15}},
    {"UInt4WhiteIsZeroValues", Grey(4, false, true), HeightUnits::Values, {0x05, 0xAF}, SampleType::Float32,
     {15, 10, 5, 0}},
    {"FloatNormalised", Grey(32), HeightUnits::Normalised, Stored<float>({-1.5f, 1e30f}), SampleType::Float32,
     {-1.5f, 1e30f}},
    {"FloatValues", Grey(32), HeightUnits::Values, Stored<float>({-1.5f, 1e30f}), SampleType::Float32, {-1.5f, 1e30f}},
};

class SampleKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(SampleKinds, GiveTheirHeightsInTheUnitsAsked) {
    const KindCase& c = GetParam();
    const HeightSampling sampling = ChooseHeightSampling(c.Pixels, In(c.Units));
    EXPECT_EQ(sampling.Heights(), c.Type);
    EXPECT_EQ(Take(sampling, c.Row, c.Heights.size()), c.Heights);
}

INSTANTIATE_TEST_SUITE_P(StoredSamples, SampleKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.Name); });

// The int32 read normalised is (v + 2^31) / (2^32 − 1) rounded once: the
// values next to the ends are not the ends.
TEST(StoredSamples, Int32NormalisedRoundsOnceFromDouble) {
    const HeightSampling sampling = ChooseHeightSampling(Grey(32, true), In(HeightUnits::Normalised));
    const std::vector<std::int32_t> values = {kMin32, kMin32 + 1000, 123456789, kMax32 - 1000, kMax32};
    const std::vector<double> heights = Take(sampling, Stored(values), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(heights[i], static_cast<float>((static_cast<double>(values[i]) + 2147483648.0) / 4294967295.0));
    EXPECT_GT(heights[1], 0);
    EXPECT_LT(heights[3], 1);
}

// The pick of one sample of interleaved pixels (red, green, blue, alpha),
// and the two steps of a decoder that keeps its picture (Kept in place,
// then FromKept a row at a time) give what one step gives, for every kind
// and every choice of units.
TEST(StoredSamples, KeptThenFromKeptEqualsOneStep) {
    const HeightChannel channels[] = {HeightChannel::Red, HeightChannel::Blue, HeightChannel::Alpha};
    for (const int bits : {4, 8, 16, 32})
        for (const bool isSigned : {false, true}) {
            if (isSigned && bits == 4) continue;
            for (const HeightUnits units : {HeightUnits::Auto, HeightUnits::Normalised, HeightUnits::Values})
                for (const HeightChannel channel : channels) {
                    SCOPED_TRACE(std::to_string(bits) + (isSigned ? " signed" : " unsigned") + ", units " +
                                 std::to_string(static_cast<int>(units)) + ", channel " +
                                 std::to_string(static_cast<int>(channel)));
                    StoredPixels pixels = InterleavedPixels(4, bits);
                    pixels.Signed = isSigned;
                    const HeightSampling sampling =
                        ChooseHeightSampling(pixels, {SampleLayout::RGB, channel, units});
                    constexpr std::size_t kCount = 6;
                    std::vector<std::uint8_t> row(kCount * 4 * 4 + 4);
                    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 73 + 11);
                    if (bits == 32 && !isSigned)
                        for (std::size_t i = 0; i < kCount * 4; ++i) {
                            const float f = static_cast<float>(i) * 1.25f - 3;
                            std::memcpy(&row[4 * i], &f, 4);
                        }
                    const std::vector<double> once = Take(sampling, row, kCount);
                    std::vector<std::uint8_t> kept = row;
                    TakeHeights(sampling.Kept(), kept.data(), kCount, kept.data());  // in place
                    EXPECT_EQ(Take(sampling.FromKept(), kept, kCount), once);
                    // The sample picked is the channel's: red first, alpha the fourth.
                    const std::size_t sample = channel == HeightChannel::Red ? 0 : channel == HeightChannel::Blue ? 2 : 3;
                    EXPECT_EQ(static_cast<std::size_t>(sampling.Sample), sample);
                }
        }
}

}  // namespace
}  // namespace quilvane
