// One picture gives one normal map, whatever file holds it. Pillow, numpy
// and ImageMagick save the same pixels as a bitmap and in every other format
// read; each is converted, and every normal map must equal the bitmap's (in
// the bitmap's own bytes where the output is a bitmap, in what Pillow reads
// where it is not). 16-bit and float heights are compared with the kernel on
// the same heights in memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quilvane/QuilvaneError.h>
#include <quilvane/WriteCommand.h>

#include "BuiltFormats.h"
#include "NormalKernel.h"
#include "TestFiles.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::TempFolder;

const std::string kPython = QUILVANE_PYTHON3;
const std::string kConvert = QUILVANE_IMAGEMAGICK_CONVERT;

// Runs a Python script with numpy and Pillow in `folder`.
void Python(const TempFolder& folder, const std::string& script) {
    const std::string path = folder / "make.py";
    testing::WriteFile(path, Bytes(script.begin(), script.end()));
    const std::string command = "cd '" + folder.path().string() + "' && '" + kPython + "' make.py";
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
}

// The pixels Pillow reads from an image, as 8-bit RGB or RGBA rows from the top.
Bytes PillowPixels(const TempFolder& folder, const std::string& name, const std::string& mode) {
    Python(folder, "from PIL import Image\nopen('pixels.raw','wb').write(Image.open('" + name + "').convert('" + mode +
                       "').tobytes())\n");
    return testing::ReadFile(folder / "pixels.raw");
}

// A bitmap's bytes with its resolution fields zeroed: a normal map keeps
// its bitmap input's, which the writers of the other formats leave out.
Bytes WithoutResolution(const std::string& path) {
    Bytes bytes = testing::ReadFile(path);
    if (bytes.size() >= 46) std::fill(bytes.begin() + 38, bytes.begin() + 46, 0);
    return bytes;
}

// The pixels of a normal map written as a bitmap (rows bottom-up, padded
// to 4 bytes, blue first), as RGB or RGBA rows from the top. Pillow reads a
// 32-bit bitmap's fourth byte as padding, not as alpha.
Bytes BitmapPixels(const std::string& path, int entry) {
    const Bytes file = testing::ReadFile(path);
    const int width = file[18] | file[19] << 8;
    const int height = file[22] | file[23] << 8;
    const std::size_t stride = (static_cast<std::size_t>(width) * entry + 3) / 4 * 4;
    Bytes pixels;
    for (int top = 0; top < height; ++top) {
        const std::uint8_t* row = &file[54 + (height - 1 - top) * stride];
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* e = row + x * entry;
            pixels.insert(pixels.end(), {e[2], e[1], e[0]});
            if (entry == 4) pixels.push_back(e[3]);
        }
    }
    return pixels;
}

class Formats : public ::testing::Test {
protected:
    void SetUp() override {
        if (kPython.empty() || std::system(("'" + kPython + "' -c 'import numpy, PIL' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "python3 with numpy and Pillow is not installed";
        if (RegisteredImageFormats().empty()) GTEST_SKIP() << "this build reads bitmaps only";
    }

    // Converts `input` into `output`, failing the test on an error.
    void Convert(const std::string& input, const std::string& output, OutputFormat format = OutputFormat::RGB,
                 SampleLayout layout = SampleLayout::RGB, int depth = 8, AlphaContent alpha = AlphaContent::Auto) {
        WriteCommandInputs inputs{folder / input, folder / output, "0.7", layout, format, "."};
        inputs.Depth = depth;
        inputs.Terrain.Alpha = alpha;
        ASSERT_NO_THROW(WriteCommand(inputs)) << input << " -> " << output;
    }

    std::string Message(const std::string& input, const std::string& output, HeightChannel channel = {}) {
        WriteCommandInputs inputs{folder / input, folder / output, "0.7", SampleLayout::RGB, OutputFormat::RGB, "."};
        inputs.Channel = channel;
        try {
            WriteCommand(inputs);
        } catch (const QuilvaneError& e) {
            return e.what();
        }
        return "no error";
    }

    TempFolder folder;
};

// A lopsided 8-bit picture (every pixel and channel different), saved by
// Pillow in every format that holds it exactly.
constexpr const char* kEightBitPictures = R"(
import subprocess
import numpy as np
from PIL import Image
rng = np.random.default_rng(7)
rgb = rng.integers(0, 256, size=(23, 37, 3), dtype=np.uint8)
rgba = np.dstack([rgb, rng.integers(0, 256, size=(23, 37), dtype=np.uint8)])
colour = Image.fromarray(rgb, 'RGB')
colour.save('rgb.bmp'); colour.save('rgb.png'); colour.save('rgb.tga'); colour.save('rgb-rle.tga', compression='tga_rle')
colour.save('rgb.tif', compression='tiff_lzw'); colour.save('rgb.ppm')
subprocess.run(['convert', 'rgb.png', '-interlace', 'PNG', 'rgb-interlaced.png'], check=True)
Image.fromarray(rgba, 'RGBA').save('rgba.png'); Image.fromarray(rgba, 'RGBA').save('rgba.tga')
grey = Image.fromarray(rgb[:, :, 2], 'L')
grey.save('grey.png'); grey.save('grey.tga'); grey.save('grey.tif'); grey.save('grey.pgm')
grey.convert('RGB').save('grey-as-rgb.bmp')
colour.quantize(64).save('indexed.png'); colour.quantize(64).convert('RGB').save('indexed-as-rgb.bmp')
colour.save('rgb.webp', lossless=True); grey.save('grey.webp', lossless=True)
Image.fromarray(rgba, 'RGBA').save('rgba.webp', lossless=True, exact=True)
)";

TEST_F(Formats, EveryFormatOfAnEightBitPictureGivesTheBitmapsNormalMap) {
    Python(folder, kEightBitPictures);
    struct Case {
        const char* Input;
        const char* SameAs;  // the bitmap of the same picture
    };
    const Case cases[] = {
        {"rgb.png", "rgb.bmp"},         {"rgb-interlaced.png", "rgb.bmp"}, {"rgb.tga", "rgb.bmp"},
        {"rgb-rle.tga", "rgb.bmp"},     {"rgb.tif", "rgb.bmp"},            {"rgb.ppm", "rgb.bmp"},
        {"rgba.png", "rgb.bmp"},        {"rgba.tga", "rgb.bmp"},           {"grey.png", "grey-as-rgb.bmp"},
        {"grey.tga", "grey-as-rgb.bmp"}, {"grey.tif", "grey-as-rgb.bmp"},   {"grey.pgm", "grey-as-rgb.bmp"},
        {"indexed.png", "indexed-as-rgb.bmp"}, {"rgb.webp", "rgb.bmp"},    {"rgba.webp", "rgb.bmp"},
        {"grey.webp", "grey-as-rgb.bmp"},
    };
    for (const OutputFormat format : {OutputFormat::RGB, OutputFormat::RGBA}) {
        for (const Case& c : cases) {
            if (!testing::FormatLeftOutForFile(c.Input).empty()) continue;  // not in this build
            SCOPED_TRACE(std::string(c.Input) + (format == OutputFormat::RGBA ? " RGBA" : " RGB"));
            Convert(c.SameAs, "expected.bmp", format);
            Convert(c.Input, "normal.bmp", format);
            EXPECT_EQ(WithoutResolution(folder / "normal.bmp"), WithoutResolution(folder / "expected.bmp"));
        }
    }
}

TEST_F(Formats, EveryNormalMapFormatHoldsTheBitmapsPixels) {
    Python(folder, kEightBitPictures);
    for (const OutputFormat format : {OutputFormat::RGB, OutputFormat::RGBA}) {
        const std::string mode = format == OutputFormat::RGBA ? "RGBA" : "RGB";
        Convert("rgb.bmp", "expected.bmp", format);
        const Bytes expected = BitmapPixels(folder / "expected.bmp", BytesPerEntry(format));
        for (const std::string input : {"rgb.bmp", "rgb.png"}) {
            if (!testing::FormatLeftOutForFile(input).empty()) continue;  // not in this build
            for (const std::string output : {"normal.png", "normal.tga", "normal.tif", "normal.TIFF", "normal.webp"}) {
                if (!testing::FormatLeftOutForFile(output).empty()) continue;  // not in this build
                SCOPED_TRACE(input + " -> " + output + " " + mode);
                Convert(input, output, format);
                EXPECT_EQ(PillowPixels(folder, output, mode), expected);
            }
        }
    }
}

// Heights in memory as the kernel takes them.
struct Heights {
    std::vector<std::uint8_t> Bytes;  // samples in rows from the top
    int Width = 0, Height = 0, SampleBytes = 1;
};

// The normal map the kernel computes for `h` (rows from the top, so
// TopDown), entries red first, components `depth` bits wide.
testing::Bytes KernelNormals(const Heights& h, OutputFormat format, int depth) {
    HeightPlane plane;
    plane.Base = h.Bytes.data();
    plane.Width = h.Width;
    plane.Height = h.Height;
    plane.SampleBytes = h.SampleBytes;
    plane.PixelStride = h.SampleBytes;
    plane.RowStride = std::ptrdiff_t{h.Width} * h.SampleBytes;
    NormalConvention convention;
    convention.TopDown = true;
    convention.RedFirst = true;
    convention.Wide = depth == 16;
    const int entry = EntryBytes(format, convention);
    testing::Bytes out(static_cast<std::size_t>(entry) * h.Width * h.Height);
    ComputeNormalMap(plane, 0.7f, format, out.data(), std::ptrdiff_t{entry} * h.Width, 1, convention);
    return out;
}

// The raw samples of an image as ImageMagick reads them: 16-bit channels
// in the machine's order.
testing::Bytes Samples16(const TempFolder& folder, const std::string& name, const std::string& map) {
    const std::string raw = folder / "samples.raw";
    const std::string command = "'" + kConvert + "' '" + (folder / name) + "' -depth 16 -endian LSB " + map + ":'" +
                                raw + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return testing::ReadFile(raw);
}

TEST_F(Formats, SixteenBitHeightsGiveTheKernelsNormalsInEveryFormat) {
    if (kConvert.empty()) GTEST_SKIP() << "ImageMagick is not installed";
    Python(folder, R"(
import numpy as np
from PIL import Image
rng = np.random.default_rng(11)
h = rng.integers(0, 65536, size=(19, 29), dtype=np.uint16)
h[3, :] = 32768; h[4, :] = 32769   # neighbours one step apart
open('heights.raw', 'wb').write(h.astype('<u2').tobytes())
Image.fromarray(h).save('grey16.png')   # mode I;16
Image.fromarray(h).save('grey16.tif')
with open('grey16.pgm', 'wb') as f:
    f.write(b'P5\n29 19\n65535\n'); f.write(h.astype('>u2').tobytes())
)");
    Heights h{testing::ReadFile(folder / "heights.raw"), 29, 19, 2};
    for (const OutputFormat format : {OutputFormat::RGB, OutputFormat::RGBA}) {
        const testing::Bytes eight = KernelNormals(h, format, 8);
        const testing::Bytes sixteen = KernelNormals(h, format, 16);
        const std::string map = format == OutputFormat::RGBA ? "rgba" : "rgb";
        for (const std::string input : {"grey16.png", "grey16.tif", "grey16.pgm"}) {
            SCOPED_TRACE(input + " " + map);
            Convert(input, "normal.png", format);
            EXPECT_EQ(PillowPixels(folder, "normal.png", format == OutputFormat::RGBA ? "RGBA" : "RGB"), eight);
            for (const std::string output : {"normal16.png", "normal16.tif"}) {
                Convert(input, output, format, SampleLayout::RGB, 16);
                EXPECT_EQ(Samples16(folder, output, map), sixteen) << output;
            }
        }
    }
}

TEST_F(Formats, FloatHeightsGiveTheKernelsNormals) {
    Python(folder, R"(
import numpy as np
from PIL import Image
rng = np.random.default_rng(5)
h = (rng.random((17, 21)) * 3 - 1).astype(np.float32)
h[2, 5] = 1e-40   # subnormal
open('heights.raw', 'wb').write(h.astype('<f4').tobytes())
Image.fromarray(h, 'F').save('float.tif')
bad = h.copy(); bad[7, 4] = np.nan; bad[9, 1] = np.inf
Image.fromarray(bad, 'F').save('not-finite.tif')
huge = h * np.float32(1.5e38); Image.fromarray(huge, 'F').save('huge.tif')  # finite, with steps beyond the float range
)");
    Heights h{testing::ReadFile(folder / "heights.raw"), 21, 17, 4};
    Convert("float.tif", "normal.png", OutputFormat::RGBA, SampleLayout::RGB, 8, AlphaContent::Height);
    const std::vector<std::uint8_t> expected = KernelNormals(h, OutputFormat::RGBA, 8);
    EXPECT_EQ(PillowPixels(folder, "normal.png", "RGBA"), expected);
    // Float heights are in their own units: by default the alpha is the
    // mask of present heights, full here, the normal the same.
    Convert("float.tif", "masked.png", OutputFormat::RGBA);
    std::vector<std::uint8_t> masked = expected;
    for (std::size_t i = 3; i < masked.size(); i += 4) masked[i] = 255;
    EXPECT_EQ(PillowPixels(folder, "masked.png", "RGBA"), masked);
    EXPECT_EQ(Message("not-finite.tif", "n.png"),
              "Height map has a height that is not a finite number at column 4, row 7 (counted from 0 at the top left)");
    EXPECT_EQ(Message("huge.tif", "n.png"), "Floating point overflow");
}

// Float heights from GDAL, georeferenced (their normal map is written in
// 512² tiles) and the same without (in strips): at every compression level,
// on one thread and on two, 8-bit RGB and 16-bit RGBA, GDAL reads the same
// pixels from every normal map, and sees the tiles where it should.
TEST_F(Formats, TiffNormalMapsHoldTheSamePixelsAtEveryLevelAndThreadCount) {
    if (std::system(("'" + kPython + "' -c 'import osgeo.gdal' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "python3-gdal is not installed";
    Python(folder, R"(
import os
import numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
w, h = 1300, 700
y, x = np.mgrid[0:h, 0:w]
rng = np.random.default_rng(3)
heights = (500 + 80 * np.sin(x / 37.0) * np.cos(y / 23.0) + rng.normal(0, 0.3, (h, w))).astype(np.float32)
dem = gdal.GetDriverByName('GTiff').Create('dem.tif', w, h, 1, gdal.GDT_Float32)
srs = osr.SpatialReference(); srs.ImportFromEPSG(32633)
dem.SetProjection(srs.ExportToWkt()); dem.SetGeoTransform((500000.0, 30.0, 0.0, 5300000.0, 0.0, -30.0))
dem.GetRasterBand(1).WriteArray(heights)
dem = None
plain = gdal.GetDriverByName('GTiff').Create('plain.tif', w, h, 1, gdal.GDT_Float32, ['PROFILE=BASELINE'])
plain.GetRasterBand(1).WriteArray(heights)
plain = None
if os.path.exists('plain.tif.aux.xml'): os.remove('plain.tif.aux.xml')
)");
    // What GDAL reads of each normal map: its pixels and its blocks.
    const char* kRead = R"(
import sys
from osgeo import gdal
gdal.UseExceptions()
for name in sys.argv[1:]:
    d = gdal.Open(name)
    open(name + '.raw', 'wb').write(d.ReadAsArray().tobytes())
    open(name + '.block', 'w').write('%d x %d' % tuple(d.GetRasterBand(1).GetBlockSize()))
)";
    testing::WriteFile(folder / "read.py", Bytes(kRead, kRead + std::strlen(kRead)));
    struct Output {
        std::string Name;
        bool Tiled;
    };
    for (const auto& [format, depth] : {std::pair{OutputFormat::RGB, 8}, std::pair{OutputFormat::RGBA, 16}}) {
        std::vector<Output> outputs;
        std::string names;
        for (const char* input : {"dem.tif", "plain.tif"})
            for (const int level : {0, -1, 6})
                for (const int threads : {1, 2}) {
                    const std::string name = std::string(input).substr(0, std::strlen(input) - 4) + "_level" +
                                             std::to_string(level + 1) + "_threads" + std::to_string(threads) +
                                             "_depth" + std::to_string(depth) + ".tif";
                    WriteCommandInputs inputs{folder / input, folder / name, "0.7", SampleLayout::RGB, format, "."};
                    inputs.Depth = depth;
                    inputs.CompressionLevel = level;
                    inputs.ConversionThreads = threads;
                    ASSERT_NO_THROW(WriteCommand(inputs)) << name;
                    outputs.push_back({name, std::string(input) == "dem.tif"});
                    names += " '" + name + "'";
                }
        const std::string command = "cd '" + folder.path().string() + "' && '" + kPython + "' read.py" + names;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Bytes reference = testing::ReadFile(folder / (outputs.front().Name + ".raw"));
        ASSERT_EQ(reference.size(), std::size_t{1300} * 700 * (depth / 8) * (format == OutputFormat::RGBA ? 4 : 3));
        for (const Output& output : outputs) {
            SCOPED_TRACE(output.Name);
            EXPECT_TRUE(testing::ReadFile(folder / (output.Name + ".raw")) == reference);
            const Bytes block = testing::ReadFile(folder / (output.Name + ".block"));
            const std::string blockText(block.begin(), block.end());
            if (output.Tiled)
                EXPECT_EQ(blockText, "512 x 512");
            else
                EXPECT_NE(blockText, "512 x 512");
        }
    }
}

TEST_F(Formats, RowsAreTakenInPictureOrder) {
    // A top-down PNG and a bottom-up bitmap of the same picture agree (the
    // tests above); so do a top-down bitmap and the PNG, for every axes and edges.
    Python(folder, kEightBitPictures);
    Python(folder, "from PIL import Image\nImage.open('rgb.bmp').transpose(Image.FLIP_TOP_BOTTOM).save('flipped.png')\n");
    for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX}) {
        for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp}) {
            WriteCommandInputs inputs{folder / "rgb.bmp", folder / "expected.png", "0.7", SampleLayout::RGB,
                                      OutputFormat::RGB, "."};
            inputs.Axes = axes;
            inputs.Edges = edges;
            WriteCommand(inputs);
            inputs.HeightMapFileName = folder / "rgb.png";
            inputs.NormalMapFileName = folder / "normal.png";
            WriteCommand(inputs);
            EXPECT_EQ(PillowPixels(folder, "normal.png", "RGB"), PillowPixels(folder, "expected.png", "RGB"));
            // The same picture upside down is another picture.
            inputs.HeightMapFileName = folder / "flipped.png";
            WriteCommand(inputs);
            EXPECT_NE(PillowPixels(folder, "normal.png", "RGB"), PillowPixels(folder, "expected.png", "RGB"));
        }
    }
}

TEST_F(Formats, ChannelsAndRefusals) {
    Python(folder, kEightBitPictures);
    Python(folder, R"(
import numpy as np
from PIL import Image
rgba = np.array(Image.open('rgba.png'))
for i, name in enumerate(['red', 'green', 'blue', 'alpha']):
    Image.fromarray(rgba[:, :, i], 'L').convert('RGB').save(name + '.bmp')
open('truncated.png', 'wb').write(open('rgb.png', 'rb').read()[:300])
)");
    const std::pair<HeightChannel, const char*> channels[] = {{HeightChannel::Red, "red.bmp"},
                                                             {HeightChannel::Green, "green.bmp"},
                                                             {HeightChannel::Blue, "blue.bmp"},
                                                             {HeightChannel::Alpha, "alpha.bmp"}};
    for (const auto& [channel, same] : channels) {
        SCOPED_TRACE(same);
        Convert(same, "expected.bmp");
        WriteCommandInputs inputs{folder / "rgba.png", folder / "normal.bmp", "0.7", SampleLayout::RGB,
                                  OutputFormat::RGB, "."};
        inputs.Channel = channel;
        WriteCommand(inputs);
        EXPECT_EQ(WithoutResolution(folder / "normal.bmp"), WithoutResolution(folder / "expected.bmp"));
    }
    EXPECT_EQ(Message("rgb.png", "n.png", HeightChannel::Alpha), kNoAlphaChannel);

    // A damaged height map leaves the old normal map and no temporary file.
    testing::WriteFile(folder / "old.png", {1, 2, 3});
    EXPECT_EQ(Message("truncated.png", "old.png").rfind("Height map is a damaged PNG file: ", 0), 0u)
        << Message("truncated.png", "old.png");
    EXPECT_EQ(testing::ReadFile(folder / "old.png"), (Bytes{1, 2, 3}));
    WriteCommandInputs deep{folder / "rgb.png", folder / "n.bmp", "0.7", SampleLayout::RGB, OutputFormat::RGB, "."};
    deep.Depth = 16;
    EXPECT_THROW(WriteCommand(deep), QuilvaneError);
    for (const char* name : {"n.tga", "n.webp"}) {
        deep.NormalMapFileName = folder / name;
        EXPECT_THROW(
            try { WriteCommand(deep); } catch (const QuilvaneError& e) {
                EXPECT_STREQ(e.what(), kDepth16NotWritten) << name;
                throw;
            },
            QuilvaneError);
    }
    for (const std::string& name : folder.Names()) EXPECT_EQ(name.find(".quilvane-"), std::string::npos) << name;
}

}  // namespace
}  // namespace quilvane
