// Bitmaps as other programs write them: 24-bit with odd widths, 8-bit with a
// palette, 32-bit, top-down rows, 108- and 124-byte info headers. Each is
// converted, and the normal map must hold the normals that the same heights
// give as packed samples, be a valid bitmap, and read back in ImageMagick and
// Pillow with those pixel values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <quilvane/QuilvaneError.h>
#include "TestFiles.h"
#include <quilvane/WriteCommand.h>

namespace quilvane {
namespace {

using testing::Bytes;
using testing::PutLE;
using testing::TempFolder;

std::uint32_t GetLE(const Bytes& b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
    return v;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

enum class Tool { ImageMagick, Pillow };

const std::string kConvert = QUILVANE_IMAGEMAGICK_CONVERT;
const std::string kPython = QUILVANE_PYTHON3;

bool Have(Tool tool) {
    static const bool imageMagick = !kConvert.empty() && Run(Quote(kConvert) + " -version");
    static const bool pillow = !kPython.empty() && Run(Quote(kPython) + " -c 'import PIL.Image'");
    return tool == Tool::ImageMagick ? imageMagick : pillow;
}

const char* NameOf(Tool tool) { return tool == Tool::ImageMagick ? "ImageMagick" : "Pillow"; }

// An image as a person sees it: rows from the top, 1 (gray), 3 (RGB) or 4
// (RGBA) bytes per pixel.
struct Picture {
    int Width = 0;
    int Height = 0;
    int Channels = 0;
    Bytes Pixels;
};

// A lopsided picture: every pixel and channel different, so that a row or
// column mix-up, a wrong padding or a channel swap shows.
Picture MakePicture(int width, int height, int channels) {
    Picture p{width, height, channels, {}};
    for (int i = 0; i < width * height; ++i) {
        const std::uint8_t gray = static_cast<std::uint8_t>(i * 53 + 7);
        if (channels == 1) {
            p.Pixels.push_back(gray);
            continue;
        }
        p.Pixels.push_back(static_cast<std::uint8_t>(i * 37 + 100));  // red
        p.Pixels.push_back(static_cast<std::uint8_t>(i * 11 + 3));    // green
        p.Pixels.push_back(gray);                                     // blue: the height
        if (channels == 4) p.Pixels.push_back(static_cast<std::uint8_t>(i * 29 + 5));
    }
    return p;
}

// Writes `picture` as the bitmap `path` with `tool`; `options` are
// ImageMagick's output options and format prefix, or the mode Pillow
// converts to before saving.
void WriteWith(Tool tool, const Picture& picture, const std::string& options, const std::string& path) {
    const std::string raw = path + ".raw";
    testing::WriteFile(raw, picture.Pixels);
    const std::string w = std::to_string(picture.Width), h = std::to_string(picture.Height);
    std::string command;
    if (tool == Tool::ImageMagick) {
        const char* kind = picture.Channels == 1 ? "gray" : picture.Channels == 3 ? "rgb" : "rgba";
        command = Quote(kConvert) + " -size " + w + "x" + h + " -depth 8 " + kind + ":" + Quote(raw) + " " + options +
                  Quote(path);
    } else {
        const char* mode = picture.Channels == 1 ? "L" : picture.Channels == 3 ? "RGB" : "RGBA";
        command = Quote(kPython) +
                  " -c 'import sys; from PIL import Image; i = Image.frombytes(sys.argv[1], (int(sys.argv[2]), "
                  "int(sys.argv[3])), open(sys.argv[4], \"rb\").read()); "
                  "(i.convert(sys.argv[6]) if len(sys.argv) > 6 else i).save(sys.argv[5])' " +
                  mode + " " + w + " " + h + " " + Quote(raw) + " " + Quote(path) + (options.empty() ? "" : " " + options);
    }
    ASSERT_TRUE(Run(command)) << command;
}

// Reads the bitmap `path` with `tool` as RGB bytes, rows from the top.
Bytes ReadWith(Tool tool, const std::string& path) {
    const std::string raw = path + ".read.raw";
    const std::string command =
        tool == Tool::ImageMagick
            ? Quote(kConvert) + " " + Quote(path) + " -depth 8 rgb:" + Quote(raw)
            : Quote(kPython) + " -c 'import sys; from PIL import Image; open(sys.argv[2], \"wb\").write("
                               "Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' " +
                  Quote(path) + " " + Quote(raw);
    EXPECT_TRUE(Run(command)) << command;
    return testing::ReadFile(raw);
}

// The geometry of a bitmap file, from its headers.
struct Layout {
    std::uint32_t Offset, InfoSize, Compression, ColoursUsed;
    std::int32_t Width, Height;
    int Bits;
    std::size_t Rows() const { return static_cast<std::size_t>(Height < 0 ? -Height : Height); }
    std::size_t Stride() const { return (static_cast<std::size_t>(Width) * Bits + 31) / 32 * 4; }
    bool TopDown() const { return Height < 0; }
};

Layout LayoutOf(const Bytes& b) {
    if (GetLE(b, 14, 4) == 12)  // the OS/2 header: 16-bit dimensions, no compression
        return {GetLE(b, 10, 4), 12, 0, 0, static_cast<std::int32_t>(GetLE(b, 18, 2)),
                static_cast<std::int32_t>(GetLE(b, 20, 2)), static_cast<int>(GetLE(b, 24, 2))};
    return {GetLE(b, 10, 4), GetLE(b, 14, 4), GetLE(b, 30, 4), GetLE(b, 46, 4),
            static_cast<std::int32_t>(GetLE(b, 18, 4)), static_cast<std::int32_t>(GetLE(b, 22, 4)),
            static_cast<int>(GetLE(b, 28, 2))};
}

// Stores the rows in the opposite order and marks the file top-down.
Bytes ToTopDown(Bytes b) {
    const Layout l = LayoutOf(b);
    Bytes flipped = b;
    for (std::size_t y = 0; y < l.Rows(); ++y)
        std::copy_n(b.begin() + l.Offset + (l.Rows() - 1 - y) * l.Stride(), l.Stride(),
                    flipped.begin() + l.Offset + y * l.Stride());
    PutLE(flipped, 22, static_cast<std::uint32_t>(-l.Height), 4);
    return flipped;
}

// Cuts a 124-byte info header to the 108 bytes of the version before it.
Bytes ToV4Header(const Bytes& b) {
    EXPECT_EQ(LayoutOf(b).InfoSize, 124u);
    Bytes v4(b.begin(), b.begin() + 14 + 108);
    v4.insert(v4.end(), b.begin() + 14 + 124, b.end());
    PutLE(v4, 2, static_cast<std::uint32_t>(v4.size()), 4);
    PutLE(v4, 10, GetLE(b, 10, 4) - 16, 4);
    PutLE(v4, 14, 108, 4);
    return v4;
}

// The height of every pixel in stored order, from the picture as the tools
// decode the file (`rgb`, rows from the top): the blue byte, or for a
// palette read in the one-byte layout the index of the pixel's colour (found
// in the palette, not in the pixel data the program reads).
Bytes StoredHeights(const Bytes& rgb, int width, const Bytes& file, SampleLayout layout) {
    const Layout l = LayoutOf(file);
    const std::size_t paletteAt = 14 + l.InfoSize;
    const std::size_t entry = l.InfoSize == 12 ? 3 : 4;
    const std::size_t colours = l.ColoursUsed ? l.ColoursUsed : std::size_t{1} << l.Bits;
    Bytes heights;
    for (std::size_t y = 0; y < l.Rows(); ++y) {
        const std::size_t top = l.TopDown() ? y : l.Rows() - 1 - y;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* pixel = &rgb[(top * width + x) * 3];
            if (l.Bits > 8 || layout == SampleLayout::RGB) {
                heights.push_back(pixel[2]);
                continue;
            }
            std::size_t index = 0;
            while (index < colours && !(file[paletteAt + entry * index] == pixel[2] &&
                                        file[paletteAt + entry * index + 1] == pixel[1] &&
                                        file[paletteAt + entry * index + 2] == pixel[0]))
                ++index;
            EXPECT_LT(index, colours) << "colour of pixel " << x << ", " << top << " not in the palette";
            heights.push_back(static_cast<std::uint8_t>(index));
        }
    }
    return heights;
}

// The entries the packed model gives for `heights` (one byte each, stored
// order): a file that is no bitmap ("XX"), read in the one-byte layout.
Bytes PackedEntries(const TempFolder& folder, int width, int rows, const Bytes& heights, OutputFormat format) {
    Bytes packed = testing::MakeBitmap(width, rows, 8, heights);
    packed[0] = packed[1] = 'X';
    testing::WriteFile(folder / "packed.bmp", packed);
    WriteCommand({folder / "packed.bmp", folder / "packed-normals.bmp", "0.5", SampleLayout::OneByte, format, "."});
    const Bytes out = testing::ReadFile(folder / "packed-normals.bmp");
    return Bytes(out.begin() + 54, out.end());
}

// The rows of `bytes`, `rowBytes` each, in the opposite order.
Bytes FlipRows(const Bytes& bytes, std::size_t rowBytes) {
    Bytes flipped;
    for (std::size_t y = bytes.size() / rowBytes; y-- > 0;)
        flipped.insert(flipped.end(), bytes.begin() + y * rowBytes, bytes.begin() + (y + 1) * rowBytes);
    return flipped;
}

enum class Transform { None, TopDown, V4Header };

struct InteropCase {
    const char* Name;
    Tool Writer;
    int Width, Height, Channels;
    const char* Options;  // ImageMagick's output options and format
    Transform Change;
    SampleLayout Layout;
    std::uint32_t InfoSize, Bits;  // what the writer is expected to produce
    std::uint32_t Compression = 0;
    int Tolerance = 0;  // how far the writer may move a channel (fewer bits than 8)
};

class Interop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(Interop, ConvertsAndReadsBackWithThePackedNormals) {
    const InteropCase& c = GetParam();
    if (!Have(c.Writer)) GTEST_SKIP() << NameOf(c.Writer) << " is not installed";
    TempFolder folder;
    const Picture picture = MakePicture(c.Width, c.Height, c.Channels);
    const std::string input = folder / "height.bmp";
    WriteWith(c.Writer, picture, c.Options, input);
    Bytes file = testing::ReadFile(input);
    if (c.Change == Transform::TopDown) file = ToTopDown(file);
    if (c.Change == Transform::V4Header) file = ToV4Header(file);
    testing::WriteFile(input, file);
    const Layout in = LayoutOf(file);
    ASSERT_EQ(in.InfoSize, c.InfoSize);
    ASSERT_EQ(in.Bits, static_cast<int>(c.Bits));
    ASSERT_EQ(in.Compression, c.Compression);

    // Both tools see the picture in the input (the top-down and V4 files are
    // made here). ImageMagick's palette may move a gray by a step or two.
    const Bytes decoded = ReadWith(c.Writer, input);
    ASSERT_EQ(decoded.size(), 3u * c.Width * c.Height);
    for (int i = 0; i < c.Width * c.Height; ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(decoded[3 * i + k], picture.Pixels[i * c.Channels + (c.Channels == 1 ? 0 : k)],
                        std::max(c.Tolerance, c.Channels == 1 ? 2 : 0))
                << "pixel " << i;
    // Readers widen channels of fewer than 8 bits each their own way
    // (Pillow reads some 5-bit values one lower): the writer's own reading counts.
    for (const Tool reader : {Tool::ImageMagick, Tool::Pillow}) {
        if (Have(reader) && (c.Bits != 16 || reader == c.Writer)) {
            EXPECT_EQ(ReadWith(reader, input), decoded) << NameOf(reader) << " reading the input";
        }
    }

    const Bytes heights = StoredHeights(decoded, c.Width, file, c.Layout);
    for (const OutputFormat format : {OutputFormat::RGB, OutputFormat::RGBA}) {
        SCOPED_TRACE(format == OutputFormat::RGB ? "RGB output" : "RGBA output");
        const int entry = BytesPerEntry(format);
        // The packed model reads rows bottom-up, a row's neighbour being the
        // one above it in the picture; a top-down file is read in picture
        // order too, so its rows are turned over for the model and back.
        Bytes expected = PackedEntries(folder, c.Width, c.Height, in.TopDown() ? FlipRows(heights, c.Width) : heights,
                                       format);
        if (in.TopDown()) expected = FlipRows(expected, c.Width * entry);
        const std::string output = folder / "normals.bmp";
        ASSERT_NO_THROW(WriteCommand({input, output, "0.5", c.Layout, format, "."}));
        const Bytes out = testing::ReadFile(output);

        // A plain bitmap that describes itself.
        const Layout o = LayoutOf(out);
        const std::size_t stride = (static_cast<std::size_t>(c.Width) * entry + 3) / 4 * 4;
        ASSERT_EQ(out.size(), 54 + stride * c.Height);
        EXPECT_EQ(out[0], 'B');
        EXPECT_EQ(out[1], 'M');
        EXPECT_EQ(GetLE(out, 2, 4), out.size()) << "bfSize";
        EXPECT_EQ(o.Offset, 54u);
        EXPECT_EQ(o.InfoSize, 40u);
        EXPECT_EQ(o.Width, c.Width);
        EXPECT_EQ(o.Height, in.Height) << "the sign of the height is kept";
        EXPECT_EQ(o.Bits, entry * 8);
        EXPECT_EQ(o.Compression, 0u);
        EXPECT_EQ(GetLE(out, 34, 4), out.size() - 54) << "biSizeImage";
        EXPECT_EQ(o.ColoursUsed, 0u);
        EXPECT_EQ(GetLE(out, 50, 4), 0u) << "biClrImportant";

        // Row y of the file holds the expected entries of stored row y, then zeros.
        for (int y = 0; y < c.Height; ++y) {
            const auto row = out.begin() + 54 + y * stride;
            const auto want = expected.begin() + y * c.Width * entry;
            EXPECT_TRUE(std::equal(want, want + c.Width * entry, row)) << "stored row " << y;
            EXPECT_TRUE(std::all_of(row + c.Width * entry, row + stride, [](auto v) { return v == 0; }))
                << "padding of row " << y;
        }

        Bytes visible;
        for (int top = 0; top < c.Height; ++top) {
            const int y = o.Height < 0 ? top : c.Height - 1 - top;
            for (int x = 0; x < c.Width; ++x) {
                const std::uint8_t* e = &expected[(y * c.Width + x) * entry];
                visible.insert(visible.end(), {e[2], e[1], e[0]});
            }
        }
        for (const Tool reader : {Tool::ImageMagick, Tool::Pillow}) {
            if (Have(reader)) {
                EXPECT_EQ(ReadWith(reader, output), visible) << NameOf(reader) << " reading the output";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, Interop,
    ::testing::Values(
        InteropCase{"ImageMagick24BitOddWidth", Tool::ImageMagick, 5, 3, 3, "BMP3:", Transform::None, SampleLayout::RGB, 40, 24},
        InteropCase{"ImageMagick24BitV5Header", Tool::ImageMagick, 7, 2, 3, "BMP:", Transform::None, SampleLayout::RGB, 124, 24},
        InteropCase{"ImageMagick24BitV4Header", Tool::ImageMagick, 5, 3, 3, "BMP:", Transform::V4Header, SampleLayout::RGB, 108, 24},
        InteropCase{"ImageMagick24BitTopDown", Tool::ImageMagick, 6, 4, 3, "BMP3:", Transform::TopDown, SampleLayout::RGB, 40, 24},
        InteropCase{"ImageMagick8BitPalette", Tool::ImageMagick, 7, 5, 1, "-type Palette -compress None BMP3:", Transform::None, SampleLayout::OneByte, 40, 8},
        InteropCase{"ImageMagick8BitPaletteV5Header", Tool::ImageMagick, 9, 3, 1, "-type Palette -compress None BMP:", Transform::None, SampleLayout::OneByte, 124, 8},
        InteropCase{"ImageMagick32BitBitFields", Tool::ImageMagick, 5, 3, 4, "BMP:", Transform::None, SampleLayout::RGB, 124, 32, 3},
        InteropCase{"Pillow24BitOddWidth", Tool::Pillow, 5, 3, 3, "", Transform::None, SampleLayout::RGB, 40, 24},
        InteropCase{"Pillow24BitTopDown", Tool::Pillow, 6, 3, 3, "", Transform::TopDown, SampleLayout::RGB, 40, 24},
        InteropCase{"Pillow8BitGray", Tool::Pillow, 7, 5, 1, "", Transform::None, SampleLayout::OneByte, 40, 8},
        InteropCase{"Pillow8BitGrayTopDown", Tool::Pillow, 3, 4, 1, "", Transform::TopDown, SampleLayout::OneByte, 40, 8},
        InteropCase{"Pillow32Bit", Tool::Pillow, 5, 3, 4, "", Transform::None, SampleLayout::RGB, 40, 32},
        // Decoded kinds: ImageMagick's default for a palette is run-length
        // encoding; few colours give 1 or 4 bits; BMP2 is the OS/2 header.
        InteropCase{"ImageMagickRunLength8", Tool::ImageMagick, 7, 5, 1, "-type Palette BMP3:", Transform::None, SampleLayout::OneByte, 40, 8, 1},
        InteropCase{"ImageMagickRunLength8Rgb", Tool::ImageMagick, 7, 5, 1, "-type Palette BMP3:", Transform::None, SampleLayout::RGB, 40, 8, 1},
        InteropCase{"ImageMagickRunLength8V5Header", Tool::ImageMagick, 9, 3, 1, "-type Palette BMP:", Transform::None, SampleLayout::RGB, 124, 8, 1},
        InteropCase{"ImageMagick8BitPaletteRgb", Tool::ImageMagick, 7, 5, 1, "-type Palette -compress None BMP3:", Transform::None, SampleLayout::RGB, 40, 8},
        InteropCase{"ImageMagick4Bit", Tool::ImageMagick, 7, 5, 1, "-colors 16 -type Palette BMP3:", Transform::None, SampleLayout::OneByte, 40, 4, 0, 255},
        InteropCase{"ImageMagick4BitRgb", Tool::ImageMagick, 7, 5, 1, "-colors 16 -type Palette BMP3:", Transform::None, SampleLayout::RGB, 40, 4, 0, 255},
        InteropCase{"ImageMagick1Bit", Tool::ImageMagick, 7, 5, 1, "-colors 2 -type Palette BMP3:", Transform::None, SampleLayout::RGB, 40, 1, 0, 255},
        InteropCase{"ImageMagick1BitTopDown", Tool::ImageMagick, 9, 4, 1, "-colors 2 -type Palette BMP3:", Transform::TopDown, SampleLayout::OneByte, 40, 1, 0, 255},
        InteropCase{"ImageMagick565", Tool::ImageMagick, 5, 3, 3, "-define bmp:subtype=RGB565 BMP:", Transform::None, SampleLayout::RGB, 124, 16, 3, 8},
        InteropCase{"ImageMagick555", Tool::ImageMagick, 6, 3, 3, "-define bmp:subtype=RGB555 BMP:", Transform::None, SampleLayout::RGB, 124, 16, 3, 8},
        InteropCase{"ImageMagickOs2OneBit", Tool::ImageMagick, 7, 5, 1, "-colors 2 -type Palette BMP2:", Transform::None, SampleLayout::RGB, 12, 1, 0, 255},
        InteropCase{"ImageMagickOs2Palette", Tool::ImageMagick, 7, 5, 1, "-type Palette BMP2:", Transform::None, SampleLayout::OneByte, 12, 8},
        InteropCase{"ImageMagickOs2TrueColor", Tool::ImageMagick, 5, 3, 3, "-type TrueColor BMP2:", Transform::None, SampleLayout::RGB, 12, 24},
        InteropCase{"Pillow1Bit", Tool::Pillow, 7, 5, 1, "1", Transform::None, SampleLayout::RGB, 40, 1, 0, 255}),
    [](const auto& info) { return std::string(info.param.Name); });

// A 24-bit bitmap read in the one-byte layout keeps the packed model whole:
// samples from offset 54, the header as read with the output's bit count and
// sizes, no padding. (Run-length and palette bitmaps are decoded: above.)
TEST(Interop, OtherLayoutStaysPacked) {
    if (!Have(Tool::ImageMagick)) GTEST_SKIP() << "ImageMagick is not installed";
    TempFolder folder;
    struct Case {
        const char* Options;
        int Channels;
        SampleLayout Layout;
    };
    for (const Case& c : {Case{"BMP3:", 3, SampleLayout::OneByte}}) {  // 24 bits read one byte each
        SCOPED_TRACE(c.Options);
        WriteWith(Tool::ImageMagick, MakePicture(7, 5, c.Channels), c.Options, folder / "h.bmp");
        const Bytes in = testing::ReadFile(folder / "h.bmp");
        const int stride = c.Layout == SampleLayout::RGB ? 3 : 1;
        ASSERT_NO_THROW(WriteCommand({folder / "h.bmp", folder / "n.bmp", "0.5", c.Layout, OutputFormat::RGB, "."}));
        const Bytes out = testing::ReadFile(folder / "n.bmp");
        ASSERT_EQ(out.size(), 54u + 3 * 7 * 5);
        Bytes header(in.begin(), in.begin() + 54);
        PutLE(header, 2, static_cast<std::uint32_t>(out.size()), 4);
        PutLE(header, 28, 24, 2);
        PutLE(header, 34, 3 * 7 * 5, 4);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 54), header);
        Bytes heights;
        for (int i = 0; i < 7 * 5; ++i) heights.push_back(in[54 + i * stride]);
        EXPECT_EQ(Bytes(out.begin() + 54, out.end()), PackedEntries(folder, 7, 5, heights, OutputFormat::RGB));
    }
}

}  // namespace
}  // namespace quilvane
