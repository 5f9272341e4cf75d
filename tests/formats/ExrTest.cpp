// OpenEXR height maps written by OpenEXR itself with known floats: half,
// float and unsigned channels, luminance and colour, scanline blocks of each
// compression, tiles, an offset data window, decreasing line order, several
// parts, non-finite values; and files the decoder refuses or finds damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfTiledOutputFile.h>
#include <half.h>
#include <openexr.h>

#include <quilvane/QuilvaneError.h>

#include "FormatTestSupport.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::FormatNamed;
using testing::MemoryInput;
using testing::ReadAllRows;
using testing::ReadFile;
using testing::TempFolder;

const std::string kDamaged = "Height map is a damaged OpenEXR file: ";
const std::string kUnreadable = "Height map is an OpenEXR file of a kind that is not read: ";

// The value of channel c at (i, j) counted from the data window's top left:
// not a half, so a half channel shows its rounding.
float Value(int i, int j, int c) { return static_cast<float>(i * 0.75 - j * 2.5 + c * 10 + 0.3); }

// What a channel of `type` stores of Value: the float itself, the half
// nearest it, or an unsigned integer.
float Stored(Imf::PixelType type, int i, int j, int c) {
    if (type == Imf::HALF) return static_cast<float>(half(Value(i, j, c)));
    if (type == Imf::UINT) return static_cast<float>(i * 7 + j * 131 + c * 1000);
    return Value(i, j, c);
}

// One file: its channels, their type, its compression, tiles or scanlines,
// data window and line order.
struct ExrFile {
    std::vector<std::string> Channels = {"R", "G", "B"};
    Imf::PixelType Type = Imf::FLOAT;
    Imf::Compression Compression = Imf::NO_COMPRESSION;
    int Tile = 0;  // tile size, 0 for scanlines
    Imf::LevelMode Levels = Imf::ONE_LEVEL;
    Imath::Box2i Window{Imath::V2i(0, 0), Imath::V2i(36, 39)};  // 37 x 40: blocks of 16 and 32 rows end mid-file
    Imf::LineOrder Order = Imf::INCREASING_Y;
    int Parts = 1;
};

int WidthOf(const ExrFile& f) { return f.Window.max.x - f.Window.min.x + 1; }
int HeightOf(const ExrFile& f) { return f.Window.max.y - f.Window.min.y + 1; }

// Writes `file` to `path` with OpenEXR: channel n holds Stored(type, i, j, n).
void WriteExr(const std::string& path, const ExrFile& file) {
    const int width = WidthOf(file), height = HeightOf(file);
    Imf::Header header(file.Window, file.Window);
    header.compression() = file.Compression;
    header.lineOrder() = file.Order;
    for (const auto& name : file.Channels) header.channels().insert(name, Imf::Channel(file.Type));
    if (file.Tile) header.setTileDescription(Imf::TileDescription(file.Tile, file.Tile, file.Levels));

    // Every channel's values, side by side in 4-byte entries of its type.
    std::vector<std::vector<std::uint32_t>> planes;
    Imf::FrameBuffer frame;
    for (std::size_t c = 0; c < file.Channels.size(); ++c) {
        planes.emplace_back(static_cast<std::size_t>(width) * height);
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i) {
                std::uint32_t& entry = planes.back()[static_cast<std::size_t>(j) * width + i];
                const float v = Stored(file.Type, i, j, static_cast<int>(c));
                if (file.Type == Imf::HALF) {
                    const half h(v);
                    const std::uint16_t bits = h.bits();
                    std::memcpy(&entry, &bits, 2);
                } else if (file.Type == Imf::UINT) {
                    entry = static_cast<std::uint32_t>(v);
                } else {
                    std::memcpy(&entry, &v, 4);
                }
            }
        frame.insert(file.Channels[c], Imf::Slice::Make(file.Type, planes.back().data(), file.Window, 4, 4 * width));
    }
    if (file.Parts > 1) {
        std::vector<Imf::Header> headers(file.Parts, header);
        for (int p = 0; p < file.Parts; ++p) {
            headers[p].setName("part" + std::to_string(p));
            headers[p].setType(Imf::SCANLINEIMAGE);
        }
        headers[1].channels() = Imf::ChannelList();
        headers[1].channels().insert("Y", Imf::Channel(file.Type));
        Imf::MultiPartOutputFile out(path.c_str(), headers.data(), file.Parts);
        Imf::OutputPart first(out, 0);
        first.setFrameBuffer(frame);
        first.writePixels(height);
        Imf::FrameBuffer other;
        other.insert("Y", Imf::Slice::Make(file.Type, planes.back().data(), file.Window, 4, 4 * width));
        Imf::OutputPart second(out, 1);
        second.setFrameBuffer(other);
        second.writePixels(height);
    } else if (file.Tile) {
        Imf::TiledOutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame);
        for (int level = 0; level < out.numLevels(); ++level)
            out.writeTiles(0, out.numXTiles(level) - 1, 0, out.numYTiles(level) - 1, level);
    } else {
        Imf::OutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame);
        out.writePixels(height);
    }
}

Bytes MakeExr(const ExrFile& file) {
    TempFolder folder;
    WriteExr(folder / "height.exr", file);
    return ReadFile(folder / "height.exr");
}

HeightReading Reading(HeightChannel channel) { return {SampleLayout::RGB, channel}; }

std::vector<float> Floats(const Bytes& rows) {
    std::vector<float> out(rows.size() / 4);
    std::memcpy(out.data(), rows.data(), out.size() * 4);
    return out;
}

// Opens and reads every row, returning the message of the error raised.
std::string FailureOf(const Bytes& file, const HeightReading& reading) {
    try {
        MemoryInput input(file);
        const auto decoder = FormatNamed("OpenEXR")->OpenHeightMap(input, reading);
        ReadAllRows(*decoder);
    } catch (const QuilvaneError& error) {
        return error.what();
    }
    return "no error";
}

struct ExrKind {
    const char* Name;
    ExrFile File;
    HeightChannel Channel;
    int Expected;  // the index of the channel in File.Channels whose values are the heights
};

ExrFile With(ExrFile file, std::vector<std::string> channels, Imf::PixelType type, Imf::Compression compression) {
    file.Channels = std::move(channels);
    file.Type = type;
    file.Compression = compression;
    return file;
}

ExrFile Tiled(ExrFile file, int tile, Imf::LevelMode levels) {
    file.Tile = tile;
    file.Levels = levels;
    return file;
}

ExrFile Windowed(ExrFile file, Imath::Box2i window, Imf::LineOrder order) {
    file.Window = window;
    file.Order = order;
    return file;
}

const ExrFile kRgb;
const ExrKind kKinds[] = {
    {"FloatRgbDefaultIsBlue", kRgb, HeightChannel::Default, 2},
    {"FloatRgbRed", kRgb, HeightChannel::Red, 0},
    {"HalfRgbaZipAlpha", With(kRgb, {"R", "G", "B", "A"}, Imf::HALF, Imf::ZIP_COMPRESSION), HeightChannel::Alpha, 3},
    {"HalfRgbaZipGreen", With(kRgb, {"R", "G", "B", "A"}, Imf::HALF, Imf::ZIP_COMPRESSION), HeightChannel::Green, 1},
    {"HalfLuminancePiz", With(kRgb, {"Y"}, Imf::HALF, Imf::PIZ_COMPRESSION), HeightChannel::Default, 0},
    {"HalfLuminanceRedIsGrey", With(kRgb, {"Y", "A"}, Imf::HALF, Imf::PXR24_COMPRESSION), HeightChannel::Red, 0},
    {"FloatLuminanceAlphaRle", With(kRgb, {"A", "Y"}, Imf::FLOAT, Imf::RLE_COMPRESSION), HeightChannel::Alpha, 0},
    {"UintOnlyChannel", With(kRgb, {"Z"}, Imf::UINT, Imf::ZIPS_COMPRESSION), HeightChannel::Default, 0},
    {"OffsetWindowDecreasingY",
     Windowed(With(kRgb, {"Y"}, Imf::FLOAT, Imf::ZIP_COMPRESSION), Imath::Box2i(Imath::V2i(-3, 5), Imath::V2i(33, 44)),
              Imf::DECREASING_Y),
     HeightChannel::Default, 0},
    {"FarWindow",
     Windowed(With(kRgb, {"Y"}, Imf::HALF, Imf::NO_COMPRESSION),
              Imath::Box2i(Imath::V2i(1000000000, -1000000000), Imath::V2i(1000000010, -999999990)), Imf::INCREASING_Y),
     HeightChannel::Default, 0},
    {"TiledFloatRgb", Tiled(With(kRgb, {"R", "G", "B"}, Imf::FLOAT, Imf::ZIP_COMPRESSION), 16, Imf::ONE_LEVEL),
     HeightChannel::Default, 2},
    {"TiledHalfMipmaps", Tiled(With(kRgb, {"Y"}, Imf::HALF, Imf::PIZ_COMPRESSION), 8, Imf::MIPMAP_LEVELS),
     HeightChannel::Default, 0},
    {"FirstOfTwoParts",
     [] {
         ExrFile f = kRgb;
         f.Parts = 2;
         return f;
     }(),
     HeightChannel::Blue, 2},
};

class ExrKinds : public ::testing::TestWithParam<ExrKind> {};

TEST_P(ExrKinds, GiveTheFloatsWritten) {
    const ExrKind& kind = GetParam();
    const Bytes file = MakeExr(kind.File);
    ASSERT_TRUE(FormatNamed("OpenEXR")->ClaimsHeightMap(file.data(), file.size(), ""));
    MemoryInput input(file);
    const auto decoder = FormatNamed("OpenEXR")->OpenHeightMap(input, Reading(kind.Channel));
    const int width = WidthOf(kind.File), height = HeightOf(kind.File);
    ASSERT_EQ(decoder->Info().Width, width);
    ASSERT_EQ(decoder->Info().Height, height);
    ASSERT_EQ(decoder->Info().Type, SampleType::Float32);
    EXPECT_TRUE(decoder->Info().TopDown);
    const std::vector<float> heights = Floats(ReadAllRows(*decoder));
    ASSERT_EQ(heights.size(), static_cast<std::size_t>(width) * height);
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i)
            ASSERT_EQ(heights[static_cast<std::size_t>(j) * width + i], Stored(kind.File.Type, i, j, kind.Expected))
                << "at x: " << i << " y: " << j;
}

INSTANTIATE_TEST_SUITE_P(Files, ExrKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ExrValues, NotFiniteValuesArriveAsTheyAre) {
    TempFolder folder;
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {1.5f, std::numeric_limits<float>::quiet_NaN(), -inf, inf, -0.0f, 65504.0f};
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(2, 1));
    for (const Imf::PixelType type : {Imf::FLOAT, Imf::HALF}) {
        Imf::Header header(window, window);
        header.channels().insert("Y", Imf::Channel(type));
        std::vector<half> halves(std::begin(values), std::end(values));
        Imf::FrameBuffer frame;
        if (type == Imf::FLOAT)
            frame.insert("Y", Imf::Slice(Imf::FLOAT, (char*)values, 4, 12));
        else
            frame.insert("Y", Imf::Slice(Imf::HALF, (char*)halves.data(), 2, 6));
        {
            Imf::OutputFile out((folder / "values.exr").c_str(), header);
            out.setFrameBuffer(frame);
            out.writePixels(2);
        }
        MemoryInput input(ReadFile(folder / "values.exr"));
        const auto decoder = FormatNamed("OpenEXR")->OpenHeightMap(input, Reading(HeightChannel::Default));
        const std::vector<float> heights = Floats(ReadAllRows(*decoder));
        ASSERT_EQ(heights.size(), 6u);
        EXPECT_EQ(heights[0], 1.5f);
        EXPECT_TRUE(std::isnan(heights[1]));
        EXPECT_EQ(heights[2], -inf);
        EXPECT_EQ(heights[3], inf);
        EXPECT_TRUE(heights[4] == 0.0f && std::signbit(heights[4]));
        EXPECT_EQ(heights[5], 65504.0f);
    }
}

TEST(ExrRefusals, HaveTheirMessages) {
    EXPECT_EQ(FailureOf(MakeExr(kRgb), Reading(HeightChannel::Alpha)), kNoAlphaChannel);
    EXPECT_EQ(FailureOf(MakeExr(With(kRgb, {"Y"}, Imf::HALF, Imf::NO_COMPRESSION)), Reading(HeightChannel::Alpha)),
              kNoAlphaChannel);
    EXPECT_EQ(
        FailureOf(MakeExr(With(kRgb, {"U", "V"}, Imf::HALF, Imf::NO_COMPRESSION)), Reading(HeightChannel::Default)),
        kUnreadable + "no R, G and B channels and no Y channel");

    TempFolder folder;
    {
        const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(3, 2));
        Imf::Header header(window, window);
        header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
        header.setType(Imf::DEEPSCANLINE);
        header.compression() = Imf::ZIPS_COMPRESSION;
        Imf::DeepScanLineOutputFile file((folder / "deep.exr").c_str(), header);
        std::vector<unsigned int> counts(12, 1);
        std::vector<float> samples(12, 0.5f);
        std::vector<float*> pointers;
        for (auto& s : samples) pointers.push_back(&s);
        Imf::DeepFrameBuffer frame;
        frame.insertSampleCountSlice(Imf::Slice(Imf::UINT, (char*)counts.data(), 4, 16));
        frame.insert("Y", Imf::DeepSlice(Imf::FLOAT, (char*)pointers.data(), sizeof(float*), 4 * sizeof(float*), 4));
        file.setFrameBuffer(frame);
        file.writePixels(3);
    }
    EXPECT_EQ(FailureOf(ReadFile(folder / "deep.exr"), Reading(HeightChannel::Default)), kUnreadable + "deep data");
}

// Subsampled chroma beside a full Y channel: Y is read (the chroma lines,
// present on every second line of a block only, are passed over); a lone
// subsampled channel is refused.
TEST(ExrSampling, ChromaIsPassedOverAndASubsampledHeightRefused) {
    TempFolder folder;
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(35, 39));
    const int width = 36, height = 40;
    const auto write = [&](const std::string& path, const std::vector<std::string>& full,
                           const std::vector<std::string>& subsampled) {
        Imf::Header header(window, window);
        header.compression() = Imf::ZIP_COMPRESSION;
        std::vector<half> values(static_cast<std::size_t>(width) * height);
        std::vector<half> chroma(values.size() / 4, half(-7.0f));
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i) values[static_cast<std::size_t>(j) * width + i] = half(Value(i, j, 0));
        Imf::FrameBuffer frame;
        for (const auto& name : full) {
            header.channels().insert(name, Imf::Channel(Imf::HALF));
            frame.insert(name, Imf::Slice::Make(Imf::HALF, values.data(), window, 2, 2 * width));
        }
        for (const auto& name : subsampled) {
            header.channels().insert(name, Imf::Channel(Imf::HALF, 2, 2));
            frame.insert(name, Imf::Slice::Make(Imf::HALF, chroma.data(), window, 2, width, 2, 2));
        }
        Imf::OutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame);
        out.writePixels(height);
    };
    write(folder / "chroma.exr", {"Y"}, {"BY", "RY"});
    write(folder / "lone.exr", {}, {"Z"});

    MemoryInput input(ReadFile(folder / "chroma.exr"));
    const auto decoder = FormatNamed("OpenEXR")->OpenHeightMap(input, Reading(HeightChannel::Default));
    const std::vector<float> heights = Floats(ReadAllRows(*decoder));
    ASSERT_EQ(heights.size(), static_cast<std::size_t>(width) * height);
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i)
            ASSERT_EQ(heights[static_cast<std::size_t>(j) * width + i], Stored(Imf::HALF, i, j, 0))
                << "at x: " << i << " y: " << j;

    EXPECT_EQ(FailureOf(ReadFile(folder / "lone.exr"), Reading(HeightChannel::Default)),
              kUnreadable + "channel Z is subsampled");
}

// Every cut of a file, scanline or tiled, fails with the damaged message.
TEST(ExrDamage, EveryCutFailsCleanly) {
    const ExrFile files[] = {With(kRgb, {"R", "G", "B", "A"}, Imf::HALF, Imf::ZIP_COMPRESSION),
                             Tiled(With(kRgb, {"Y"}, Imf::FLOAT, Imf::PIZ_COMPRESSION), 16, Imf::ONE_LEVEL)};
    for (const auto& file : files) {
        const Bytes whole = MakeExr(file);
        for (std::size_t keep = 4; keep < whole.size(); keep += 1 + whole.size() / 151) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
            const std::string message = FailureOf(cut, Reading(HeightChannel::Default));
            EXPECT_EQ(message.substr(0, kDamaged.size()), kDamaged) << "cut at " << keep << ": " << message;
        }
    }
}

// Changed bytes in the pixel data give the damaged message or other values,
// never a crash (the sanitizer build runs this too).
TEST(ExrDamage, ChangedBytesNeverCrash) {
    const Bytes whole = MakeExr(With(kRgb, {"R", "G", "B", "A"}, Imf::HALF, Imf::PIZ_COMPRESSION));
    for (std::size_t step = 3; step < 40; step += 6) {
        Bytes changed = whole;
        for (std::size_t at = whole.size() / 3; at < whole.size(); at += step) changed[at] ^= 0x5A;
        const std::string message = FailureOf(changed, Reading(HeightChannel::Default));
        if (message != "no error") {
            EXPECT_EQ(message.substr(0, kDamaged.size()), kDamaged) << message;
        }
    }
}

// Where a file's first block of pixels lies: its data and its size, as
// OpenEXR's core library finds them (the size is the 4 bytes before it).
struct Block {
    std::size_t Data = 0, Size = 0;
};

Block FirstBlock(const ExrFile& file) {
    TempFolder folder;
    WriteExr(folder / "height.exr", file);
    exr_context_t context = nullptr;
    exr_chunk_info_t chunk{};
    EXPECT_EQ(exr_start_read(&context, (folder / "height.exr").c_str(), nullptr), EXR_ERR_SUCCESS);
    EXPECT_EQ(file.Tile ? exr_read_tile_chunk_info(context, 0, 0, 0, 0, 0, &chunk)
                        : exr_read_scanline_chunk_info(context, 0, file.Window.min.y, &chunk),
              EXR_ERR_SUCCESS);
    exr_finish(&context);
    return {static_cast<std::size_t>(chunk.data_offset), static_cast<std::size_t>(chunk.packed_size)};
}

// How a block is damaged: its first or second byte changed (a ZIP block's
// header, an RLE block's first count, a PIZ block's bitmap range, which
// OpenEXR 3.1 reports as running out of memory), its second half zeroed,
// its size told short, or its data replaced by a whole, valid block of
// another file that holds fewer pixels or lines (the block decompresses
// without complaint, to too few bytes).
enum class Damage { FlipFirstByte, FlipSecondByte, ZeroSecondHalf, ShortSize, SmallerBlock, FewerLines };

struct DamagedBlock {
    const char* Name;
    ExrFile File;
    Damage How;
};

ExrFile Narrower(ExrFile file) {
    file.Window.max.x = file.Window.min.x + WidthOf(file) / 2 - 1;
    if (file.Tile) file.Tile /= 2;
    return file;
}

ExrFile Shorter(ExrFile file) {
    file.Window.max.y = file.Window.min.y + 8 - 1;
    return file;
}

std::size_t SizeBefore(const Bytes& bytes, std::size_t data) {
    return std::size_t{bytes[data - 4]} | std::size_t{bytes[data - 3]} << 8 | std::size_t{bytes[data - 2]} << 16 |
           std::size_t{bytes[data - 1]} << 24;
}

Bytes DamageFirstBlock(const ExrFile& file, Damage how) {
    Bytes bytes = MakeExr(file);
    const Block block = FirstBlock(file);
    EXPECT_TRUE(block.Size > 8 && block.Data + block.Size <= bytes.size());
    EXPECT_EQ(SizeBefore(bytes, block.Data), block.Size) << "the size before the block";
    switch (how) {
        case Damage::FlipFirstByte:
        case Damage::FlipSecondByte:
            // Not 0xFF: an RLE run of one byte would become the same one literal.
            bytes[block.Data + (how == Damage::FlipSecondByte ? 1 : 0)] ^= 0x55;
            break;
        case Damage::ZeroSecondHalf:
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(block.Data + block.Size / 2),
                        block.Size - block.Size / 2, 0);
            break;
        case Damage::ShortSize:
            testing::PutLE(bytes, block.Data - 4, static_cast<std::uint32_t>(block.Size - 5), 4);
            break;
        case Damage::SmallerBlock:
        case Damage::FewerLines: {
            const ExrFile donor = how == Damage::SmallerBlock ? Narrower(file) : Shorter(file);
            const Bytes other = MakeExr(donor);
            const Block small = FirstBlock(donor);
            EXPECT_LT(small.Size, block.Size);
            std::copy_n(other.begin() + static_cast<std::ptrdiff_t>(small.Data), small.Size,
                        bytes.begin() + static_cast<std::ptrdiff_t>(block.Data));
            testing::PutLE(bytes, block.Data - 4, static_cast<std::uint32_t>(small.Size), 4);
            break;
        }
    }
    return bytes;
}

const ExrFile kZip = With(kRgb, {"R", "G", "B", "A"}, Imf::HALF, Imf::ZIP_COMPRESSION);
const ExrFile kZips = With(kRgb, {"Y"}, Imf::FLOAT, Imf::ZIPS_COMPRESSION);
const ExrFile kRle = With(kRgb, {"R", "G", "B"}, Imf::HALF, Imf::RLE_COMPRESSION);
const ExrFile kTiledZip = Tiled(With(kRgb, {"Y"}, Imf::HALF, Imf::ZIP_COMPRESSION), 16, Imf::ONE_LEVEL);
const ExrFile kTiledRle = Tiled(With(kRgb, {"Y", "A"}, Imf::FLOAT, Imf::RLE_COMPRESSION), 16, Imf::ONE_LEVEL);
const ExrFile kPiz = With(kRgb, {"R", "G", "B", "A"}, Imf::HALF, Imf::PIZ_COMPRESSION);
const DamagedBlock kDamagedBlocks[] = {
    {"ZipFlipped", kZip, Damage::FlipFirstByte},
    {"ZipZeroed", kZip, Damage::ZeroSecondHalf},
    {"ZipShort", kZip, Damage::ShortSize},
    {"ZipSmaller", kZip, Damage::SmallerBlock},
    {"ZipFewerLines", kZip, Damage::FewerLines},
    {"ZipsFlipped", kZips, Damage::FlipFirstByte},
    {"ZipsZeroed", kZips, Damage::ZeroSecondHalf},
    {"ZipsShort", kZips, Damage::ShortSize},
    {"ZipsSmaller", kZips, Damage::SmallerBlock},
    {"RleFlipped", kRle, Damage::FlipFirstByte},
    {"RleZeroed", kRle, Damage::ZeroSecondHalf},
    {"RleShort", kRle, Damage::ShortSize},
    {"RleSmaller", kRle, Damage::SmallerBlock},
    {"PizFlipped", kPiz, Damage::FlipSecondByte},
    {"PizZeroed", kPiz, Damage::ZeroSecondHalf},
    {"PizShort", kPiz, Damage::ShortSize},
    {"TiledZipZeroed", kTiledZip, Damage::ZeroSecondHalf},
    {"TiledZipSmaller", kTiledZip, Damage::SmallerBlock},
    {"TiledRleShort", kTiledRle, Damage::ShortSize},
    {"TiledRleSmaller", kTiledRle, Damage::SmallerBlock},
    {"TiledZipFewerLines", kTiledZip, Damage::FewerLines},
};

class ExrDamagedBlocks : public ::testing::TestWithParam<DamagedBlock> {};

// A damaged compressed block is found out, whatever channel is read: never
// zeros or a previous block's heights in its place.
TEST_P(ExrDamagedBlocks, AreFoundDamaged) {
    const Bytes file = DamageFirstBlock(GetParam().File, GetParam().How);
    for (const HeightChannel channel : {HeightChannel::Default, HeightChannel::Red}) {
        const std::string message = FailureOf(file, Reading(channel));
        EXPECT_EQ(message.substr(0, kDamaged.size()), kDamaged) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ExrDamagedBlocks, ::testing::ValuesIn(kDamagedBlocks),
                         [](const auto& info) { return std::string(info.param.Name); });

// A small file whose header claims a huge data window: refused before
// anything that size is allocated, as damaged (its lines or its table of
// lines are missing) or, where a block of rows would not fit in memory, as
// too large.
TEST(ExrSizes, AHugeWindowInASmallFileIsRefused) {
    Bytes file = MakeExr(With(kRgb, {"Y"}, Imf::HALF, Imf::NO_COMPRESSION));
    const std::string name = "dataWindow";
    const auto at = std::search(file.begin(), file.end(), name.begin(), name.end());
    ASSERT_NE(at, file.end());
    // "dataWindow\0box2i\0", the size (16), then xMin, yMin, xMax, yMax.
    const std::size_t box = static_cast<std::size_t>(at - file.begin()) + name.size() + 1 + 6 + 4;
    const struct {
        int XMax, YMax;
        std::string Message;
    } cases[] = {{36, 1 << 29, kDamaged},
                 {(1 << 20) - 1, 39, kDamaged},
                 {1 << 20, 39, kUnreadable + "rows wider than 1048576 pixels"},
                 {(1 << 29) + 7, (1 << 29) + 9, kUnreadable + "rows wider than 1048576 pixels"},
                 {60, 39, kDamaged}};
    for (const auto& c : cases) {
        Bytes huge = file;
        testing::PutLE(huge, box + 8, static_cast<std::uint32_t>(c.XMax), 4);
        testing::PutLE(huge, box + 12, static_cast<std::uint32_t>(c.YMax), 4);
        const std::string message = FailureOf(huge, Reading(HeightChannel::Default));
        EXPECT_EQ(message.substr(0, c.Message.size()), c.Message) << c.XMax << " x " << c.YMax << ": " << message;
    }
}

// A tiled file whose tiles claim to be huge: refused by the library (its
// header checks refuse a tile of more than 2^31 pixels), or by the decoder
// where a row of them, as far as the data window reaches, would not fit in
// memory (a taller window makes a tile's rows count).
TEST(ExrSizes, HugeTilesAreRefused) {
    const Bytes file = MakeExr(Tiled(With(kRgb, {"Y"}, Imf::HALF, Imf::ZIP_COMPRESSION), 16, Imf::ONE_LEVEL));
    const auto offsetOf = [&](const std::string& name) {
        const auto at = std::search(file.begin(), file.end(), name.begin(), name.end());
        EXPECT_NE(at, file.end()) << name;
        return static_cast<std::size_t>(at - file.begin()) + name.size() + 1;
    };
    // "tiles\0tiledesc\0", the size (9), then xSize, ySize and the level mode.
    const std::size_t description = offsetOf("tiles") + 9 + 4;
    // "dataWindow\0box2i\0", the size (16), then xMin, yMin, xMax, yMax.
    const std::size_t box = offsetOf("dataWindow") + 6 + 4;
    const struct {
        int XSize, YSize, YMax;
        std::string Message;
    } cases[] = {{1 << 30, 16, 39, kDamaged},
                 {16, 1 << 30, 39, kDamaged},
                 {16, 1 << 23, 39, kDamaged},  // the tile is cut to the window: small, and its data wrong
                 {16, 1 << 23, (1 << 24) - 1, kImageTooLarge}};
    for (const auto& c : cases) {
        Bytes huge = file;
        testing::PutLE(huge, description, static_cast<std::uint32_t>(c.XSize), 4);
        testing::PutLE(huge, description + 4, static_cast<std::uint32_t>(c.YSize), 4);
        testing::PutLE(huge, box + 12, static_cast<std::uint32_t>(c.YMax), 4);
        const std::string message = FailureOf(huge, Reading(HeightChannel::Default));
        EXPECT_EQ(message.substr(0, c.Message.size()), c.Message)
            << c.XSize << " x " << c.YSize << " to " << c.YMax << ": " << message;
    }
}

// The library unpacks every channel of a block whichever one is read, so a
// file of many channels in blocks of wide lines costs their unpacked size
// (and as much again for the library's scratch): a few compressed bytes of
// 16 or 64 float channels 1048576 pixels wide in blocks of 16 lines claimed
// gigabytes. Past 256 MiB unpacked over all channels a block is refused when
// the file is opened, before any block is read. Few channels, or lines
// that unpack to less, still open.
TEST(ExrSizes, ABlockOfManyWideChannelsIsRefusedOnOpening) {
    const auto channels = [](int count) {
        std::vector<std::string> names = {"Y"};
        // Appended, not "C" + std::to_string(c): that trips a false
        // -Wrestrict warning in GCC 12.
        for (int c = 1; c < count; ++c) names.push_back(std::string(1, 'C').append(std::to_string(c)));
        return names;
    };
    const struct {
        int Channels;
        Imf::PixelType Type;
        Imf::Compression Compression;  // ZIP: 16 lines a block, ZIPS: 1
        bool Refused;
    } cases[] = {{64, Imf::FLOAT, Imf::ZIP_COMPRESSION, true},   {16, Imf::FLOAT, Imf::ZIP_COMPRESSION, true},
                 {4, Imf::FLOAT, Imf::ZIP_COMPRESSION, false},   {8, Imf::HALF, Imf::ZIP_COMPRESSION, false},
                 {64, Imf::FLOAT, Imf::ZIPS_COMPRESSION, false}, {5, Imf::FLOAT, Imf::ZIP_COMPRESSION, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Channels << " channels of " << int(c.Type) << ", compression "
                                        << int(c.Compression));
        const ExrFile small = With(kRgb, channels(c.Channels), c.Type, c.Compression);
        Bytes file = MakeExr(small);
        // Small, it reads as written.
        {
            MemoryInput input(file);
            const auto decoder = FormatNamed("OpenEXR")->OpenHeightMap(input, Reading(HeightChannel::Default));
            const std::vector<float> heights = Floats(ReadAllRows(*decoder));
            ASSERT_EQ(heights.size(), static_cast<std::size_t>(WidthOf(small)) * HeightOf(small));
            EXPECT_EQ(heights[40], Stored(c.Type, 3, 1, 0));
        }
        // 1048576 pixels wide: "dataWindow\0box2i\0", the size (16), then xMin, yMin, xMax, yMax.
        const std::string name = "dataWindow";
        const auto at = std::search(file.begin(), file.end(), name.begin(), name.end());
        ASSERT_NE(at, file.end());
        const std::size_t box = static_cast<std::size_t>(at - file.begin()) + name.size() + 1 + 6 + 4;
        testing::PutLE(file, box + 8, static_cast<std::uint32_t>((1 << 20) - 1), 4);
        MemoryInput input(file);
        std::string message = "opened";
        try {
            FormatNamed("OpenEXR")->OpenHeightMap(input, Reading(HeightChannel::Default));
        } catch (const QuilvaneError& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.Refused ? kImageTooLarge : "opened");
    }
}

// DWAA and DWAB files are valid, but OpenEXR 3.1's core library decodes
// neither: they are a kind not read, not damaged. (A library that decodes
// them reads them.)
TEST(ExrRefusals, CompressionsTheLibraryLacksAreNotRead) {
    int major = 0, minor = 0, patch = 0;
    exr_get_library_version(&major, &minor, &patch, nullptr);
    const bool decodes = major > 3 || (major == 3 && minor >= 2);
    for (const auto& [compression, name] :
         {std::pair{Imf::DWAA_COMPRESSION, "DWAA"}, std::pair{Imf::DWAB_COMPRESSION, "DWAB"}}) {
        for (const int tile : {0, 16}) {
            SCOPED_TRACE(std::string(name) + (tile ? " tiled" : ""));
            const ExrFile file = Tiled(With(kRgb, {"R", "G", "B"}, Imf::HALF, compression), tile, Imf::ONE_LEVEL);
            const std::string message = FailureOf(MakeExr(file), Reading(HeightChannel::Default));
            if (decodes && message == "no error") continue;
            EXPECT_EQ(message, kUnreadable + name + " compression");
        }
    }
}

// The magic number's fourth byte is part of it: another value is no OpenEXR
// file, whatever its name.
TEST(ExrFormat, ClaimsByItsWholeMagic) {
    const auto format = FormatNamed("OpenEXR");
    ASSERT_NE(format, nullptr);
    const std::uint8_t other[] = {0x76, 0x2f, 0x31, 0x02};
    EXPECT_FALSE(format->ClaimsHeightMap(other, 4, ".exr"));
}

}  // namespace
}  // namespace quilvane
