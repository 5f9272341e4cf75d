// What every registered format answers the same way, because the core
// enforces it once: a read past the last row is the caller's error
// (std::logic_error), an encoder refuses a shape beyond the limits its format
// declares with one wording, and a shrunk size limit is refused by every
// decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <quilvane/FormatLimits.h>

#include "FormatTestSupport.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::MemoryInput;
using testing::MemoryOutput;

constexpr int kWidth = 3, kHeight = 2;

// A 3 x 2 grey picture written by the format's own encoder.
Bytes Encoded(const ImageFormat& format) {
    MemoryOutput output;
    const auto encoder = format.CreateNormalMap(output, {kWidth, kHeight, 3, 8}, {});
    std::uint8_t row[kWidth * 3];
    for (int y = 0; y < kHeight; ++y) {
        for (int k = 0; k < kWidth * 3; ++k) row[k] = static_cast<std::uint8_t>(10 * (y * kWidth + k / 3 + 1));
        encoder->WriteRow(row);
    }
    encoder->Finish();
    return output.bytes;
}

// A 3 x 2 OpenEXR file of one float channel "Y", uncompressed, one line a block.
Bytes TinyExr() {
    Bytes b;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto f32 = [&](float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        u32(bits);
    };
    const auto text = [&](const char* s) { b.insert(b.end(), s, s + std::strlen(s) + 1); };
    const auto attribute = [&](const char* name, const char* type, std::uint32_t size) {
        text(name);
        text(type);
        u32(size);
    };
    u32(20000630);  // the magic number
    u32(2);         // version 2, scanlines
    attribute("channels", "chlist", 19);
    text("Y");
    u32(2);  // float
    u32(0);  // linear flag and reserved bytes
    u32(1);  // x sampling
    u32(1);  // y sampling
    b.push_back(0);
    attribute("compression", "compression", 1);
    b.push_back(0);
    for (const char* window : {"dataWindow", "displayWindow"}) {
        attribute(window, "box2i", 16);
        for (const std::uint32_t v : {0u, 0u, std::uint32_t{kWidth - 1}, std::uint32_t{kHeight - 1}}) u32(v);
    }
    attribute("lineOrder", "lineOrder", 1);
    b.push_back(0);
    attribute("pixelAspectRatio", "float", 4);
    f32(1);
    attribute("screenWindowCenter", "v2f", 8);
    f32(0);
    f32(0);
    attribute("screenWindowWidth", "float", 4);
    f32(1);
    b.push_back(0);  // end of the header
    constexpr std::uint32_t kBlockBytes = 8 + kWidth * 4;
    const auto table = static_cast<std::uint32_t>(b.size());
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        u32(table + kHeight * 8 + y * kBlockBytes);
        u32(0);
    }
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        u32(y);
        u32(kWidth * 4);
        for (int x = 0; x < kWidth; ++x) f32(static_cast<float>(y * kWidth + x));
    }
    return b;
}

// A 3 x 2 grey baseline JPEG (written by Pillow).
Bytes TinyJpeg() {
    static const char* const kHex =
        "FFD8FFE000104A46494600010100000100010000FFDB004300020101010101020101010202020202040302020202050404030406"
        "0506060605060606070908060709070606080B08090A0A0A0A0A06080B0C0B0A0C090A0A0AFFC0000B080002000301011100FF"
        "C4001F0000010501010101010100000000000000000102030405060708090A0BFFC400B5100002010303020403050504040000"
        "017D01020300041105122131410613516107227114328191A1082342B1C11552D1F02433627282090A161718191A2526272829"
        "2A3435363738393A434445464748494A535455565758595A636465666768696A737475767778797A838485868788898A929394"
        "95969798999AA2A3A4A5A6A7A8A9AAB2B3B4B5B6B7B8B9BAC2C3C4C5C6C7C8C9CAD2D3D4D5D6D7D8D9DAE1E2E3E4E5E6E7E8E9"
        "EAF1F2F3F4F5F6F7F8F9FAFFDA0008010100003F00FCD1F0BF857C31FF0008FDAFFC53961FEABFE7CD3FC2BFFFD9";
    Bytes bytes;
    for (const char* p = kHex; p[0] != 0 && p[1] != 0; p += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return bytes;
}

// A small file of each registered format, 3 pixels wide and 2 high.
Bytes SmallFile(const ImageFormat& format) {
    const std::string name = format.Name();
    if (format.WritesNormalMaps()) return Encoded(format);
    if (name == "PNM") {
        const std::string header = "P5\n3 2\n255\n";
        Bytes bytes(header.begin(), header.end());
        for (int i = 0; i < kWidth * kHeight; ++i) bytes.push_back(static_cast<std::uint8_t>(40 * i));
        return bytes;
    }
    if (name == "OpenEXR") return TinyExr();
    if (name == "JPEG") return TinyJpeg();
    return {};
}

std::vector<std::shared_ptr<const ImageFormat>> Formats() {
    RegisterImageFormats();
    return RegisteredImageFormats();
}

TEST(FormatContract, EveryFormatHasASmallFileHere) {
    for (const auto& format : Formats())
        EXPECT_FALSE(SmallFile(*format).empty()) << "add a small " << format->Name() << " file to SmallFile";
}

TEST(FormatContract, AReadPastTheLastRowIsTheCallersErrorInEveryFormat) {
    for (const auto& format : Formats()) {
        SCOPED_TRACE(format->Name());
        MemoryInput input(SmallFile(*format));
        const auto decoder = format->OpenHeightMap(input, {});
        ASSERT_EQ(decoder->Info().Width, kWidth);
        ASSERT_EQ(decoder->Info().Height, kHeight);
        std::vector<float> row(kWidth);
        std::int32_t read = 0;
        if (decoder->HoldsAllRows()) {
            // Rows ahead: the last one is given, none past it or behind the next.
            EXPECT_NO_THROW(decoder->ReadRowAhead(kHeight - 1, row.data()));
            EXPECT_THROW(decoder->ReadRowAhead(kHeight, row.data()), std::logic_error);
            decoder->ReadRow(row.data());
            ++read;
            EXPECT_THROW(decoder->ReadRowAhead(0, row.data()), std::logic_error);
        } else {
            EXPECT_THROW(decoder->ReadRowAhead(kHeight - 1, row.data()), std::logic_error);
        }
        for (; read < kHeight; ++read) decoder->ReadRow(row.data());
        EXPECT_THROW(decoder->ReadRow(row.data()), std::logic_error);
        // Asked again, the same answer: nothing was decoded past the end.
        EXPECT_THROW(decoder->ReadRow(row.data()), std::logic_error);
    }
}

TEST(FormatContract, EveryDecoderRefusesRowsWiderThanTheLimitInForce) {
    FormatLimits narrow;
    narrow.RowPixels = kWidth - 1;
    for (const auto& format : Formats()) {
        SCOPED_TRACE(format->Name());
        // The bitmap's rows are read where they lie, never more of a row
        // than its file holds: no limit of width applies.
        if (format->Traits().Reading == RowReading::AtRandom) continue;
        const Bytes file = SmallFile(*format);
        {
            const ScopedFormatLimits scope(narrow);
            MemoryInput input(file);
            try {
                const auto decoder = format->OpenHeightMap(input, {});
                testing::ReadAllRows(*decoder);
                ADD_FAILURE() << "read with rows of at most " << narrow.RowPixels << " pixels";
            } catch (const QuilvaneError& error) {
                const std::string article = format->Name()[0] == 'O' ? "an " : "a ";
                EXPECT_EQ(std::string(error.what()), "Height map is " + article + format->Name() +
                                                         " file of a kind that is not read: rows wider than 2 pixels");
            }
        }
        // The limit in force before is back.
        MemoryInput input(file);
        EXPECT_EQ(testing::ReadAllRows(*format->OpenHeightMap(input, {})).size(),
                  std::size_t{kWidth} * kHeight * SampleSize(format->OpenHeightMap(input, {})->Info().Type));
    }
}

std::string EncoderRefusal(const ImageFormat& format, const NormalImageInfo& info) {
    MemoryOutput output;
    try {
        format.CreateNormalMap(output, info, {});
    } catch (const QuilvaneError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(FormatContract, EveryEncoderRefusesWhatItsLimitsExcludeInTheSameWords) {
    for (const auto& format : Formats()) {
        SCOPED_TRACE(format->Name());
        const std::string name = format->Name();
        const std::string prefix = "Normal map could not be written as " + name + ": ";
        if (!format->WritesNormalMaps()) {
            EXPECT_EQ(EncoderRefusal(*format, {4, 4, 3, 8}), prefix + "this format is not written");
            continue;
        }
        EXPECT_EQ(EncoderRefusal(*format, {4, 4, 2, 8}), prefix + "no " + name + " holds 4 x 4 pixels of 2 components of 8 bits");
        EXPECT_EQ(EncoderRefusal(*format, {0, 4, 3, 8}), prefix + "no " + name + " holds 0 x 4 pixels of 3 components of 8 bits");
        EXPECT_EQ(EncoderRefusal(*format, {4, 4, 3, 12}), prefix + "no " + name + " holds 4 x 4 pixels of 3 components of 12 bits");
        const NormalMapLimits limits = format->EncoderLimits();
        EXPECT_EQ(format->WritesDepth16(), limits.Depth16);
        if (!limits.Depth16) {
            EXPECT_EQ(EncoderRefusal(*format, {4, 4, 3, 16}), prefix + "only 8 bits per component are written");
        }
        if (limits.MaxWidth < std::numeric_limits<std::int32_t>::max() && limits.MaxWidth == limits.MaxHeight) {
            const std::string words = prefix + "width and height must be 1 to " + std::to_string(limits.MaxWidth);
            EXPECT_EQ(EncoderRefusal(*format, {limits.MaxWidth + 1, 1, 3, 8}), words);
            EXPECT_EQ(EncoderRefusal(*format, {1, limits.MaxHeight + 1, 4, 8}), words);
        }
        // A format that holds the picture whole refuses more than the limit in force.
        FormatLimits small;
        small.WholeImagePixels = 15;
        const ScopedFormatLimits scope(small);
        EXPECT_EQ(EncoderRefusal(*format, {4, 4, 3, 8}),
                  limits.HeldWhole ? prefix + "a normal map this large is not held in memory" : "(no error)");
    }
}

}  // namespace
}  // namespace quilvane
