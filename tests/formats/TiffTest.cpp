// TIFF height maps as Pillow, ImageMagick and libtiff itself write them: a
// table of kinds (sample sizes, colours, codecs, tiles, separate planes,
// byte orders, orientations) decoded against the picture they were made
// from; damaged and unreadable files; and normal maps written by the encoder
// read back by Pillow, ImageMagick and the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tiffio.h>

#include <quilvane/QuilvaneError.h>

#include "FormatTestSupport.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::FormatNamed;
using testing::MemoryInput;
using testing::MemoryOutput;
using testing::ReadAllRows;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

const std::string kConvert = QUILVANE_IMAGEMAGICK_CONVERT;
const std::string kPython = QUILVANE_PYTHON3;

// Whether ImageMagick and Pillow are there (numpy, which the fixtures also
// need, is installed beside Pillow by the test packages; importing it here
// would cost a third of a second per test).
bool HaveTools() {
    static const bool have = !kConvert.empty() && !kPython.empty() &&
                             std::system((kPython + " -c 'import PIL.Image' 2>/dev/null").c_str()) == 0;
    return have;
}

// ---------------------------------------------------------------------------
// The picture every fixture holds: 150 x 70 (more than two 64-pixel tiles
// across and one down), every sample of every channel different.

constexpr int kWidth = 150, kHeight = 70;

int Value8(int x, int y, int c) { return (x * 37 + y * 101 + c * 59 + 7) & 255; }
int Value16(int x, int y, int c) { return (x * 9001 + y * 30011 + c * 4099 + 123) & 0xFFFF; }
float ValueF(int x, int y, int c) { return static_cast<float>(x * 0.5 - y * 1.25 + c * 3 + 0.1); }
// The palette of the indexed fixtures: index i is this colour.
int PaletteRed(int i) { return (i * 3 + 1) & 255; }
int PaletteBlue(int i) { return (i * 7) & 255; }

// Writes the picture as the sources ImageMagick converts (binary PNM and
// PAM, which keep 16 bits) and the fixtures Pillow writes itself.
const char* kPictureScript = R"PY(
import sys
import numpy as np
from PIL import Image, TiffImagePlugin
d = sys.argv[1]
W, H = 150, 70
y, x = np.mgrid[0:H, 0:W]
def v8(c): return ((x * 37 + y * 101 + c * 59 + 7) & 255).astype(np.uint8)
def v16(c): return ((x * 9001 + y * 30011 + c * 4099 + 123) & 0xFFFF).astype(np.uint16)
def vf(c): return (x * 0.5 - y * 1.25 + c * 3 + 0.1).astype(np.float32)
def pnm(name, planes, maxval):
    a = np.dstack(planes).astype('>u2' if maxval > 255 else 'u1')
    with open(d + '/' + name, 'wb') as f:
        if len(planes) in (2, 4):
            kind = 'GRAYSCALE_ALPHA' if len(planes) == 2 else 'RGB_ALPHA'
            f.write(f'P7\nWIDTH {W}\nHEIGHT {H}\nDEPTH {len(planes)}\nMAXVAL {maxval}\nTUPLTYPE {kind}\nENDHDR\n'.encode())
        else:
            f.write(f'{"P5" if len(planes) == 1 else "P6"}\n{W} {H}\n{maxval}\n'.encode())
        f.write(a.tobytes())
pnm('grey8.pgm', [v8(0)], 255)
pnm('grey16.pgm', [v16(0)], 65535)
pnm('rgb8.ppm', [v8(0), v8(1), v8(2)], 255)
pnm('rgb16.ppm', [v16(0), v16(1), v16(2)], 65535)
pnm('rgba16.pam', [v16(0), v16(1), v16(2), v16(3)], 65535)
pnm('bw.pgm', [np.where(v8(0) > 127, 255, 0).astype(np.uint8)], 255)
i = v8(0).astype(np.int32)
pnm('indexed.ppm', [((i * 3 + 1) & 255).astype(np.uint8), (255 - i).astype(np.uint8), ((i * 7) & 255).astype(np.uint8)], 255)

TiffImagePlugin.STRIP_SIZE = 4096  # several strips in the compressed files
want = sys.argv[2] if len(sys.argv) > 2 else None
def save(name, image, **options):
    if want in (None, name):
        image.save(d + '/' + name + '.tif', **options)
rgb8 = np.dstack([v8(0), v8(1), v8(2)])
save('pil-grey8', Image.fromarray(v8(0)))
save('pil-grey16', Image.fromarray(v16(0)))
save('pil-rgb8-lzw', Image.fromarray(rgb8), compression='tiff_lzw')
save('pil-rgb8-packbits', Image.fromarray(rgb8), compression='packbits')
save('pil-rgb8-jpeg', Image.fromarray(rgb8), compression='jpeg', quality=90)
save('pil-rgba8-deflate', Image.fromarray(np.dstack([v8(0), v8(1), v8(2), v8(3)])), compression='tiff_adobe_deflate')
save('pil-grey-alpha8', Image.fromarray(np.dstack([v8(0), v8(3)]), 'LA'))
p = Image.fromarray(v8(0), 'P')
p.putpalette([c for n in range(256) for c in ((n * 3 + 1) & 255, 255 - n, (n * 7) & 255)])
save('pil-indexed', p)
save('pil-float', Image.fromarray(vf(0)))
save('pil-float-deflate', Image.fromarray(vf(0)), compression='tiff_adobe_deflate')
save('pil-int32', Image.fromarray(v16(0).astype(np.int32) - 30000))
save('pil-cmyk', Image.fromarray(rgb8).convert('CMYK'))
)PY";

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs Pillow's script over the folder: the sources and Pillow's fixture
// `only` (all of them when empty).
void MakePicture(const TempFolder& folder, const std::string& only = "") {
    const std::string script = folder / "picture.py";
    WriteFile(script, Bytes(kPictureScript, kPictureScript + std::strlen(kPictureScript)));
    std::string command = Quote(kPython) + " " + Quote(script) + " " + Quote(folder.path().string());
    if (!only.empty()) command.append(" ").append(Quote(only));
    testing::Make(command);
}

// Runs ImageMagick's convert with `arguments`, in which {} stands for the folder.
void Convert(const TempFolder& folder, std::string arguments) {
    for (auto at = arguments.find("{}"); at != std::string::npos; at = arguments.find("{}"))
        arguments.replace(at, 2, folder.path().string());
    testing::Make(Quote(kConvert) + " " + arguments);
}

// ---------------------------------------------------------------------------
// Kinds that neither Pillow nor ImageMagick writes here, written by libtiff
// itself into one strip: `fill` gives each row's stored bytes.

struct LibtiffKind {
    std::uint16_t Photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t Bits = 8;
    std::uint16_t Samples = 1;
    std::uint16_t Format = SAMPLEFORMAT_UINT;
    std::uint16_t Compression = COMPRESSION_NONE;
    std::uint16_t Predictor = PREDICTOR_NONE;
    std::vector<std::uint16_t> ColourMap;  // red, green, blue entries one after the other
};

void WriteWithLibtiff(const std::string& path, const LibtiffKind& kind,
                      const std::function<void(int y, std::uint8_t* row)>& fill) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kind.Bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, kind.Samples);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, kind.Format);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, kind.Compression);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kHeight);
    if (kind.Predictor != PREDICTOR_NONE) TIFFSetField(tiff, TIFFTAG_PREDICTOR, kind.Predictor);
    if (kind.Photometric == PHOTOMETRIC_YCBCR) {
        // Stored as YCbCr subsampled 2 x 2; libtiff converts the RGB rows given.
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
        TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    } else {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, kind.Photometric);
    }
    if (!kind.ColourMap.empty()) {
        const std::size_t n = kind.ColourMap.size() / 3;
        TIFFSetField(tiff, TIFFTAG_COLORMAP, kind.ColourMap.data(), kind.ColourMap.data() + n,
                     kind.ColourMap.data() + 2 * n);
    }
    const std::size_t rowBytes = (std::size_t{kWidth} * kind.Samples * kind.Bits + 7) / 8;
    std::vector<std::uint8_t> strip(rowBytes * kHeight);
    for (int y = 0; y < kHeight; ++y) fill(y, strip.data() + rowBytes * y);
    EXPECT_GT(TIFFWriteEncodedStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size())), 0);
    TIFFClose(tiff);
}

// Packs n-bit values (n < 8) from the high bits of each byte down.
void PackBits(std::uint8_t* row, int x, int bits, int value) {
    const int bit = x * bits;
    row[bit / 8] |= static_cast<std::uint8_t>(value << (8 - bits - bit % 8));
}

void Put16(std::uint8_t* row, int at, int value) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(row + 2 * at, &v, 2);
}

// The libtiff-written fixtures, by name.
void WriteLibtiffFixture(const TempFolder& folder, const std::string& name) {
    const std::string path = folder / (name + ".tif");
    LibtiffKind kind;
    if (name == "lt-white-is-zero8") {
        kind.Photometric = PHOTOMETRIC_MINISWHITE;
        WriteWithLibtiff(path, kind, [](int y, std::uint8_t* row) {
            for (int x = 0; x < kWidth; ++x) row[x] = static_cast<std::uint8_t>(255 - Value8(x, y, 0));
        });
    } else if (name == "lt-white-is-zero16") {
        kind.Photometric = PHOTOMETRIC_MINISWHITE;
        kind.Bits = 16;
        WriteWithLibtiff(path, kind, [](int y, std::uint8_t* row) {
            for (int x = 0; x < kWidth; ++x) Put16(row, x, 65535 - Value16(x, y, 0));
        });
    } else if (name == "lt-grey2") {
        kind.Bits = 2;
        WriteWithLibtiff(path, kind, [](int y, std::uint8_t* row) {
            for (int x = 0; x < kWidth; ++x) PackBits(row, x, 2, Value8(x, y, 0) >> 6);
        });
    } else if (name == "lt-indexed4-8bit-map") {
        // An old writer's colour map with 8-bit components.
        kind.Photometric = PHOTOMETRIC_PALETTE;
        kind.Bits = 4;
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 16; ++i)
                kind.ColourMap.push_back(static_cast<std::uint16_t>(c == 0   ? PaletteRed(i)
                                                                    : c == 1 ? 255 - i
                                                                             : PaletteBlue(i)));
        WriteWithLibtiff(path, kind, [](int y, std::uint8_t* row) {
            for (int x = 0; x < kWidth; ++x) PackBits(row, x, 4, Value8(x, y, 0) >> 4);
        });
    } else if (name == "lt-grey-alpha16-predictor") {
        kind.Bits = 16;
        kind.Samples = 2;
        kind.Compression = COMPRESSION_ADOBE_DEFLATE;
        kind.Predictor = PREDICTOR_HORIZONTAL;
        WriteWithLibtiff(path, kind, [](int y, std::uint8_t* row) {
            for (int x = 0; x < kWidth; ++x)
                Put16(row, 2 * x, Value16(x, y, 0)), Put16(row, 2 * x + 1, Value16(x, y, 3));
        });
    } else if (name == "lt-float-predictor") {
        kind.Bits = 32;
        kind.Format = SAMPLEFORMAT_IEEEFP;
        kind.Compression = COMPRESSION_ADOBE_DEFLATE;
        kind.Predictor = PREDICTOR_FLOATINGPOINT;
        WriteWithLibtiff(path, kind, [](int y, std::uint8_t* row) {
            for (int x = 0; x < kWidth; ++x) {
                const float v = ValueF(x, y, 0);
                std::memcpy(row + 4 * x, &v, 4);
            }
        });
    } else if (name == "lt-ycbcr-jpeg") {
        kind.Photometric = PHOTOMETRIC_YCBCR;
        kind.Samples = 3;
        kind.Compression = COMPRESSION_JPEG;
        WriteWithLibtiff(path, kind, [](int y, std::uint8_t* row) {
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) row[3 * x + c] = static_cast<std::uint8_t>(Value8(x, y, c));
        });
    } else if (name == "lt-int16-alpha") {
        // Signed grey and alpha, stored as v − 32768 of the unsigned picture.
        kind.Bits = 16;
        kind.Samples = 2;
        kind.Format = SAMPLEFORMAT_INT;
        kind.Compression = COMPRESSION_ADOBE_DEFLATE;
        kind.Predictor = PREDICTOR_HORIZONTAL;
        WriteWithLibtiff(path, kind, [](int y, std::uint8_t* row) {
            for (int x = 0; x < kWidth; ++x)
                Put16(row, 2 * x, Value16(x, y, 0) - 32768), Put16(row, 2 * x + 1, Value16(x, y, 3) - 32768);
        });
    } else if (name == "lt-int8") {
        kind.Format = SAMPLEFORMAT_INT;
        WriteWithLibtiff(path, kind, [](int y, std::uint8_t* row) {
            for (int x = 0; x < kWidth; ++x) row[x] = static_cast<std::uint8_t>(Value8(x, y, 0) - 128);
        });
    } else if (name == "lt-int4" || name == "lt-int-white-is-zero") {
        kind.Format = SAMPLEFORMAT_INT;
        if (name == "lt-int4") kind.Bits = 4;
        else kind.Photometric = PHOTOMETRIC_MINISWHITE;
        WriteWithLibtiff(path, kind, [](int, std::uint8_t*) {});
    } else if (name == "lt-float64") {
        kind.Bits = 64;
        kind.Format = SAMPLEFORMAT_IEEEFP;
        WriteWithLibtiff(path, kind, [](int, std::uint8_t*) {});
    } else {
        FAIL() << "no libtiff fixture " << name;
    }
}

// ---------------------------------------------------------------------------
// Decoding

HeightReading Reading(HeightChannel channel, SampleLayout layout = SampleLayout::RGB,
                      HeightUnits units = HeightUnits::Auto) {
    return {layout, channel, units};
}

// The same under `units`.
HeightReading In(HeightUnits units, HeightChannel channel = HeightChannel::Default,
                 SampleLayout layout = SampleLayout::RGB) {
    return Reading(channel, layout, units);
}

// A signed 32-bit value read normalised: its offset binary over 2^32 − 1.
double NormalisedInt32(std::int64_t v) { return static_cast<float>((static_cast<double>(v) + 2147483648.0) / 4294967295.0); }

std::unique_ptr<HeightMapDecoder> Open(const Bytes& file, const HeightReading& reading,
                                       std::unique_ptr<MemoryInput>& input) {
    input = std::make_unique<MemoryInput>(file);
    return FormatNamed("TIFF")->OpenHeightMap(*input, reading);
}

// The heights of all rows as numbers.
std::vector<double> Heights(const Bytes& rows, SampleType type) {
    std::vector<double> out;
    for (std::size_t at = 0; at < rows.size(); at += SampleSize(type)) {
        if (type == SampleType::UInt8)
            out.push_back(rows[at]);
        else if (type == SampleType::UInt16)
            out.push_back(rows[at] | rows[at + 1] << 8);
        else {
            float v;
            std::memcpy(&v, &rows[at], 4);
            out.push_back(v);
        }
    }
    return out;
}

// One kind of TIFF: how it is made, how it is read and what it must give.
struct TiffKind {
    const char* File;     // the fixture's name, without ".tif"
    const char* Convert;  // ImageMagick's arguments making it ({} is the folder), "" when Pillow or libtiff made it
    HeightReading Read;
    SampleType Type;
    double (*Expected)(int x, int y);  // null: the heights ImageMagick decodes (of the lossy kinds)
    const char* ImageMagickChannel = "B";
    bool TopDown = true;
};

const TiffKind kKinds[] = {
    // Pillow
    {"pil-grey8", "", Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 0)); }},
    {"pil-grey8", "", Reading(HeightChannel::Red), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 0)); }},
    {"pil-grey16", "", Reading(HeightChannel::Default), SampleType::UInt16,
     [](int x, int y) { return double(Value16(x, y, 0)); }},
    {"pil-rgb8-lzw", "", Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 2)); }},
    {"pil-rgb8-lzw", "", Reading(HeightChannel::Red), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 0)); }},
    {"pil-rgb8-lzw", "", Reading(HeightChannel::Green, SampleLayout::OneByte), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 1)); }},
    {"pil-rgb8-packbits", "", Reading(HeightChannel::Blue), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 2)); }},
    {"pil-rgba8-deflate", "", Reading(HeightChannel::Alpha), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 3)); }},
    {"pil-rgba8-deflate", "", Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 2)); }},
    {"pil-grey-alpha8", "", Reading(HeightChannel::Alpha), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 3)); }},
    {"pil-grey-alpha8", "", Reading(HeightChannel::Blue), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 0)); }},
    {"pil-indexed", "", Reading(HeightChannel::Default, SampleLayout::OneByte), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 0)); }},
    {"pil-indexed", "", Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return double(PaletteBlue(Value8(x, y, 0))); }},
    {"pil-indexed", "", Reading(HeightChannel::Red, SampleLayout::OneByte), SampleType::UInt8,
     [](int x, int y) { return double(PaletteRed(Value8(x, y, 0))); }},
    {"pil-float", "", Reading(HeightChannel::Default), SampleType::Float32,
     [](int x, int y) { return double(ValueF(x, y, 0)); }},
    {"pil-float-deflate", "", Reading(HeightChannel::Default), SampleType::Float32,
     [](int x, int y) { return double(ValueF(x, y, 0)); }},
    {"pil-rgb8-jpeg", "", Reading(HeightChannel::Default), SampleType::UInt8, nullptr},
    // ImageMagick
    {"im-tiled-deflate", "{}/rgb8.ppm -define tiff:tile-geometry=64x64 -compress zip {}/im-tiled-deflate.tif",
     Reading(HeightChannel::Default), SampleType::UInt8, [](int x, int y) { return double(Value8(x, y, 2)); }},
    {"im-tiled-deflate", "{}/rgb8.ppm -define tiff:tile-geometry=64x64 -compress zip {}/im-tiled-deflate.tif",
     Reading(HeightChannel::Green), SampleType::UInt8, [](int x, int y) { return double(Value8(x, y, 1)); }},
    {"im-tiled-grey16", "{}/grey16.pgm -define tiff:tile-geometry=32x32 {}/im-tiled-grey16.tif",
     Reading(HeightChannel::Default), SampleType::UInt16, [](int x, int y) { return double(Value16(x, y, 0)); }},
    {"im-planes-rgba16-lzw", "{}/rgba16.pam -interlace plane -compress lzw {}/im-planes-rgba16-lzw.tif",
     Reading(HeightChannel::Alpha), SampleType::UInt16, [](int x, int y) { return double(Value16(x, y, 3)); }},
    {"im-planes-rgba16-lzw", "{}/rgba16.pam -interlace plane -compress lzw {}/im-planes-rgba16-lzw.tif",
     Reading(HeightChannel::Default), SampleType::UInt16, [](int x, int y) { return double(Value16(x, y, 2)); }},
    {"im-planes-tiled-rgb8",
     "{}/rgb8.ppm -interlace plane -define tiff:tile-geometry=64x32 {}/im-planes-tiled-rgb8.tif",
     Reading(HeightChannel::Red), SampleType::UInt8, [](int x, int y) { return double(Value8(x, y, 0)); }},
    {"im-big-endian16", "{}/rgb16.ppm -endian MSB {}/im-big-endian16.tif", Reading(HeightChannel::Default),
     SampleType::UInt16, [](int x, int y) { return double(Value16(x, y, 2)); }},
    {"im-bigtiff", "{}/rgb8.ppm TIFF64:{}/im-bigtiff.tif", Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 2)); }},
    {"im-zstd16", "{}/rgb16.ppm -compress zstd {}/im-zstd16.tif", Reading(HeightChannel::Green), SampleType::UInt16,
     [](int x, int y) { return double(Value16(x, y, 1)); }},
    {"im-lzma8", "{}/grey8.pgm -compress lzma {}/im-lzma8.tif", Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 0)); }},
    {"im-predictor16", "{}/rgb16.ppm -define tiff:predictor=2 -compress lzw {}/im-predictor16.tif",
     Reading(HeightChannel::Red), SampleType::UInt16, [](int x, int y) { return double(Value16(x, y, 0)); }},
    {"im-bilevel-group4", "{}/bw.pgm -type bilevel -compress group4 {}/im-bilevel-group4.tif",
     Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return Value8(x, y, 0) > 127 ? 255.0 : 0.0; }},
    {"im-grey4", "{}/grey8.pgm -depth 4 {}/im-grey4.tif", Reading(HeightChannel::Default), SampleType::UInt8, nullptr,
     "Gray"},
    {"im-indexed", "{}/indexed.ppm -type palette {}/im-indexed.tif", Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return double(PaletteBlue(Value8(x, y, 0))); }},
    {"im-bottom-left", "{}/rgb8.ppm -orient bottom-left {}/im-bottom-left.tif", Reading(HeightChannel::Default),
     SampleType::UInt8, [](int x, int y) { return double(Value8(x, y, 2)); }, "B", false},
    {"im-ycbcr-jpeg", "{}/rgb8.ppm -colorspace YCbCr -compress jpeg {}/im-ycbcr-jpeg.tif",
     Reading(HeightChannel::Default), SampleType::UInt8, nullptr},
    // libtiff
    {"lt-white-is-zero8", "", Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 0)); }},
    {"lt-white-is-zero16", "", Reading(HeightChannel::Default), SampleType::UInt16,
     [](int x, int y) { return double(Value16(x, y, 0)); }},
    {"lt-grey2", "", Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return double((Value8(x, y, 0) >> 6) * 85); }},
    {"lt-indexed4-8bit-map", "", Reading(HeightChannel::Default), SampleType::UInt8,
     [](int x, int y) { return double(PaletteBlue(Value8(x, y, 0) >> 4)); }},
    {"lt-indexed4-8bit-map", "", Reading(HeightChannel::Default, SampleLayout::OneByte), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 0) >> 4); }},
    {"lt-grey-alpha16-predictor", "", Reading(HeightChannel::Alpha), SampleType::UInt16,
     [](int x, int y) { return double(Value16(x, y, 3)); }},
    {"lt-float-predictor", "", Reading(HeightChannel::Default), SampleType::Float32,
     [](int x, int y) { return double(ValueF(x, y, 0)); }},
    {"lt-ycbcr-jpeg", "", Reading(HeightChannel::Default), SampleType::UInt8, nullptr},
    // Signed integers: heights in their own units, or offset binary read normalised.
    {"pil-int32", "", Reading(HeightChannel::Default), SampleType::Float32,
     [](int x, int y) { return double(Value16(x, y, 0) - 30000); }},
    {"pil-int32", "", In(HeightUnits::Values), SampleType::Float32,
     [](int x, int y) { return double(Value16(x, y, 0) - 30000); }},
    {"pil-int32", "", In(HeightUnits::Normalised), SampleType::Float32,
     [](int x, int y) { return NormalisedInt32(Value16(x, y, 0) - 30000); }},
    {"lt-int16-alpha", "", Reading(HeightChannel::Default), SampleType::Float32,
     [](int x, int y) { return double(Value16(x, y, 0) - 32768); }},
    {"lt-int16-alpha", "", Reading(HeightChannel::Alpha), SampleType::Float32,
     [](int x, int y) { return double(Value16(x, y, 3) - 32768); }},
    {"lt-int16-alpha", "", In(HeightUnits::Normalised), SampleType::UInt16,
     [](int x, int y) { return double(Value16(x, y, 0)); }},
    {"lt-int8", "", Reading(HeightChannel::Default), SampleType::Float32,
     [](int x, int y) { return double(Value8(x, y, 0) - 128); }},
    {"lt-int8", "", In(HeightUnits::Normalised), SampleType::UInt8,
     [](int x, int y) { return double(Value8(x, y, 0)); }},
    // Unsigned integers as values: the number stored, not widened.
    {"pil-grey16", "", In(HeightUnits::Values), SampleType::Float32,
     [](int x, int y) { return double(Value16(x, y, 0)); }},
    {"pil-grey8", "", In(HeightUnits::Values), SampleType::Float32,
     [](int x, int y) { return double(Value8(x, y, 0)); }},
    {"lt-white-is-zero16", "", In(HeightUnits::Values), SampleType::Float32,
     [](int x, int y) { return double(Value16(x, y, 0)); }},
    {"lt-grey2", "", In(HeightUnits::Values), SampleType::Float32,
     [](int x, int y) { return double(Value8(x, y, 0) >> 6); }},
    {"pil-indexed", "", In(HeightUnits::Values, HeightChannel::Default, SampleLayout::OneByte), SampleType::Float32,
     [](int x, int y) { return double(Value8(x, y, 0)); }},
    {"pil-indexed", "", In(HeightUnits::Values), SampleType::Float32,
     [](int x, int y) { return double(PaletteBlue(Value8(x, y, 0))); }},
    {"lt-grey-alpha16-predictor", "", In(HeightUnits::Normalised, HeightChannel::Alpha), SampleType::UInt16,
     [](int x, int y) { return double(Value16(x, y, 3)); }},
    // Floats stay as they are however read.
    {"pil-float", "", In(HeightUnits::Normalised), SampleType::Float32,
     [](int x, int y) { return double(ValueF(x, y, 0)); }},
    {"pil-float", "", In(HeightUnits::Values), SampleType::Float32,
     [](int x, int y) { return double(ValueF(x, y, 0)); }},
};

class TiffKinds : public ::testing::TestWithParam<TiffKind> {};

// Makes the fixture `name` in `folder` and returns its bytes.
Bytes MakeFixture(const TempFolder& folder, const std::string& name, const std::string& convert) {
    if (name.rfind("lt-", 0) == 0)
        WriteLibtiffFixture(folder, name);
    else
        MakePicture(folder, name);
    if (!convert.empty()) Convert(folder, convert);
    return ReadFile(folder / (name + ".tif"));
}

TEST_P(TiffKinds, GiveThePictureTheyHold) {
    if (!HaveTools()) GTEST_SKIP() << "needs ImageMagick and Pillow";
    const TiffKind& kind = GetParam();
    TempFolder folder;
    const Bytes file = MakeFixture(folder, kind.File, kind.Convert);
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(FormatNamed("TIFF")->ClaimsHeightMap(file.data(), std::min(file.size(), kSignatureBytes), ""));

    std::unique_ptr<MemoryInput> input;
    const auto decoder = Open(file, kind.Read, input);
    ASSERT_EQ(decoder->Info().Width, kWidth);
    ASSERT_EQ(decoder->Info().Height, kHeight);
    ASSERT_EQ(decoder->Info().Type, kind.Type);
    EXPECT_EQ(decoder->Info().TopDown, kind.TopDown);
    const std::vector<double> heights = Heights(ReadAllRows(*decoder), kind.Type);

    std::vector<double> expected;
    if (kind.Expected) {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) expected.push_back(kind.Expected(x, y));
    } else {
        // A lossy kind: the heights ImageMagick decodes from the same file.
        const std::string raw = folder / "expected.gray";
        Convert(folder, Quote(folder / (std::string(kind.File) + ".tif")) + " -channel " + kind.ImageMagickChannel +
                            " -separate -depth 8 gray:" + Quote(raw));
        expected = Heights(ReadFile(raw), SampleType::UInt8);
    }
    ASSERT_EQ(heights.size(), expected.size());
    for (std::size_t i = 0; i < heights.size(); ++i)
        ASSERT_EQ(heights[i], expected[i]) << "at x: " << i % kWidth << " y: " << i / kWidth;
}

// "pil_rgb8_lzw_Green_OneByte": the file, the channel and the layout.
std::string NameOf(const ::testing::TestParamInfo<TiffKind>& info) {
    const char* channels[] = {"Default", "Red", "Green", "Blue", "Alpha"};
    std::string name = std::string(info.param.File) + "_" + channels[static_cast<int>(info.param.Read.Channel)];
    if (info.param.Read.Layout == SampleLayout::OneByte) name += "_OneByte";
    if (info.param.Read.Units == HeightUnits::Normalised) name += "_Normalised";
    if (info.param.Read.Units == HeightUnits::Values) name += "_Values";
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TiffKinds, ::testing::ValuesIn(kKinds), NameOf);

// A file that fails: how it is made and changed, how it is read and the message.
struct TiffFailure {
    const char* Name;
    const char* File;       // a fixture as above
    const char* Convert;    // ImageMagick's arguments, or ""
    std::size_t KeepBytes;  // cuts the file after this many bytes (0: keeps it whole) ...
    int KeepPercent;        // ... or after this share of it (0: keeps it whole)
    HeightReading Read;
    const char* Message;  // the whole message, or its start when it ends with ": "
};

const std::string kDamaged = "Height map is a damaged TIFF file: ";
const std::string kUnreadable = "Height map is a TIFF file of a kind that is not read: ";

const TiffFailure kFailures[] = {
    {"SignedIntegersOf4Bits", "lt-int4", "", 0, 0, Reading(HeightChannel::Default),
     "Height map is a TIFF file of a kind that is not read: 4-bit signed integer samples"},
    {"SignedIntegersWhiteIsZero", "lt-int-white-is-zero", "", 0, 0, Reading(HeightChannel::Default),
     "Height map is a TIFF file of a kind that is not read: signed integer samples with indexed or white-is-zero "
     "colour"},
    {"Cmyk", "pil-cmyk", "", 0, 0, Reading(HeightChannel::Default),
     "Height map is a TIFF file of a kind that is not read: CMYK or other separated colour"},
    {"Float64", "lt-float64", "", 0, 0, Reading(HeightChannel::Default),
     "Height map is a TIFF file of a kind that is not read: 64-bit floating-point samples"},
    {"AlphaOfRgb", "pil-rgb8-lzw", "", 0, 0, Reading(HeightChannel::Alpha), kNoAlphaChannel},
    {"AlphaOfGrey", "pil-grey16", "", 0, 0, Reading(HeightChannel::Alpha), kNoAlphaChannel},
    {"AlphaOfIndexed", "pil-indexed", "", 0, 0, Reading(HeightChannel::Alpha, SampleLayout::OneByte), kNoAlphaChannel},
    {"HeaderCut", "pil-grey8", "", 6, 0, Reading(HeightChannel::Default), "Height map is a damaged TIFF file: "},
    {"UncompressedCut", "pil-grey8", "", 0, 60, Reading(HeightChannel::Default), "Height map is a damaged TIFF file: "},
    {"LzwCut", "pil-rgb8-lzw", "", 0, 70, Reading(HeightChannel::Default), "Height map is a damaged TIFF file: "},
    {"JpegCut", "pil-rgb8-jpeg", "", 0, 50, Reading(HeightChannel::Default), "Height map is a damaged TIFF file: "},
    {"TilesCut", "im-tiled-deflate",
     "{}/rgb8.ppm -define tiff:tile-geometry=64x64 -compress zip {}/im-tiled-deflate.tif", 0, 50,
     Reading(HeightChannel::Default), "Height map is a damaged TIFF file: "},
    {"PlanesCut", "im-planes-rgba16-lzw", "{}/rgba16.pam -interlace plane -compress lzw {}/im-planes-rgba16-lzw.tif", 0,
     80, Reading(HeightChannel::Alpha), "Height map is a damaged TIFF file: "},
};

class TiffFailures : public ::testing::TestWithParam<TiffFailure> {};

// Opens and reads every row, returning the message of the error raised.
std::string FailureOf(const Bytes& file, const HeightReading& reading) {
    try {
        std::unique_ptr<MemoryInput> input;
        const auto decoder = Open(file, reading, input);
        ReadAllRows(*decoder);
    } catch (const QuilvaneError& error) {
        return error.what();
    }
    return "no error";
}

void ExpectMessage(const std::string& message, const std::string& expected) {
    if (expected.size() >= 2 && expected.substr(expected.size() - 2) == ": ") {
        EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
        EXPECT_GT(message.size(), expected.size()) << "the reason is missing";
    } else {
        EXPECT_EQ(message, expected);
    }
}

TEST_P(TiffFailures, RaiseTheirMessage) {
    if (!HaveTools()) GTEST_SKIP() << "needs ImageMagick and Pillow";
    const TiffFailure& failure = GetParam();
    TempFolder folder;
    Bytes file = MakeFixture(folder, failure.File, failure.Convert);
    ASSERT_GT(file.size(), failure.KeepBytes);
    if (failure.KeepBytes) file.resize(failure.KeepBytes);
    if (failure.KeepPercent) file.resize(file.size() * failure.KeepPercent / 100);
    ExpectMessage(FailureOf(file, failure.Read), failure.Message);
}

INSTANTIATE_TEST_SUITE_P(Files, TiffFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.Name); });

// Every cut of compressed, tiled and separate-plane files fails with the
// damaged message, or, where it takes only bytes the reading does not need
// (values of tags not read, planes not read), gives the same heights as the
// whole file. The sanitizer build runs this too.
TEST(TiffDamage, EveryCutFailsCleanly) {
    if (!HaveTools()) GTEST_SKIP() << "needs ImageMagick and Pillow";
    TempFolder folder;
    MakePicture(folder);
    Convert(folder, "{}/rgba16.pam -interlace plane -compress lzw -define tiff:tile-geometry=64x32 {}/planes.tif");
    const std::pair<const char*, HeightChannel> files[] = {{"pil-rgba8-deflate.tif", HeightChannel::Default},
                                                           {"pil-rgb8-jpeg.tif", HeightChannel::Default},
                                                           {"planes.tif", HeightChannel::Alpha}};
    for (const auto& [name, channel] : files) {
        const Bytes whole = ReadFile(folder / name);
        std::unique_ptr<MemoryInput> input;
        const Bytes heights = ReadAllRows(*Open(whole, Reading(channel), input));
        // From 4 bytes on: shorter files lack the signature, and no format claims them.
        for (std::size_t keep = 4; keep < whole.size(); keep += 1 + whole.size() / 97) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
            try {
                EXPECT_EQ(ReadAllRows(*Open(cut, Reading(channel), input)), heights) << name << " cut at " << keep;
            } catch (const QuilvaneError& error) {
                EXPECT_EQ(std::string(error.what()).substr(0, kDamaged.size()), kDamaged)
                    << name << " cut at " << keep << ": " << error.what();
            }
        }
    }
}

// Conversions run on several threads at once: each handle's messages stay
// its own, a damaged file's next to a sound one's.
TEST(TiffThreads, MessagesStayWithTheirFile) {
    if (!HaveTools()) GTEST_SKIP() << "needs ImageMagick and Pillow";
    TempFolder folder;
    MakePicture(folder, "pil-rgb8-lzw");
    const Bytes whole = ReadFile(folder / "pil-rgb8-lzw.tif");
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 7 / 10));
    std::unique_ptr<MemoryInput> input;
    const Bytes heights = ReadAllRows(*Open(whole, Reading(HeightChannel::Default), input));
    const std::string damaged = FailureOf(cut, Reading(HeightChannel::Default));
    ASSERT_EQ(damaged.substr(0, kDamaged.size()), kDamaged);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (t % 2) {
                    wrong += FailureOf(cut, Reading(HeightChannel::Default)) != damaged;
                } else {
                    std::unique_ptr<MemoryInput> own;
                    wrong += ReadAllRows(*Open(whole, Reading(HeightChannel::Default), own)) != heights;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

// A TIFF built by hand: a little-endian header and one directory of
// (tag, type, value) entries, with no pixel data.
Bytes HandMadeTiff(std::vector<std::array<std::uint32_t, 3>> entries) {
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put = [&](std::uint32_t v, int width) {
        for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(entries.size()), 2);
    for (const auto& [tag, type, value] : entries) {
        put(tag, 2), put(type, 2), put(1, 4);
        put(value, 4);  // SHORT values sit in the low bytes, as little-endian files keep them
    }
    put(0, 4);
    return b;
}

// The bytes given, then zeros up to a length.
class LongInput : public RandomAccessInput {
public:
    LongInput(Bytes bytes, std::int64_t length) : bytes_(std::move(bytes)), length_(length) {}
    std::int64_t Length() override { return length_; }
    std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override {
        count = std::max<std::int64_t>(0, std::min(count, length_ - offset));
        std::memset(destination, 0, static_cast<std::size_t>(count));
        if (offset < static_cast<std::int64_t>(bytes_.size()))
            std::memcpy(destination, bytes_.data() + offset,
                        static_cast<std::size_t>(std::min<std::int64_t>(count, bytes_.size() - offset)));
        return count;
    }

private:
    Bytes bytes_;
    std::int64_t length_;
};

TEST(TiffSizes, AreCheckedBeforeAnythingIsAllocated) {
    constexpr std::uint32_t kShort = 3, kLong = 4;
    const auto grey16 = [](std::uint32_t width, std::uint32_t height, std::uint32_t samples = 1) {
        return HandMadeTiff({{256, kLong, width},
                             {257, kLong, height},
                             {258, kShort, 16},
                             {259, kShort, 1},
                             {262, kShort, 1},
                             {273, kLong, 200},
                             {277, kShort, samples},
                             {278, kLong, 1},
                             {279, kLong, 1000}});
    };
    // A 1.2 GB scanline (600 samples a pixel) is more than the decoder holds.
    EXPECT_EQ(FailureOf(grey16(1'000'000, 1, 600), Reading(HeightChannel::Default)), kImageTooLarge);
    // Rows this wide are refused whatever their samples: the conversion holds a few.
    EXPECT_EQ(FailureOf(grey16(600'000'000, 1), Reading(HeightChannel::Default)),
              kUnreadable + "rows wider than 1048576 pixels");
    EXPECT_EQ(FailureOf(grey16(3'000'000'000u, 1), Reading(HeightChannel::Default)),
              kUnreadable + "wider or taller than 2147483647 pixels");
    EXPECT_EQ(FailureOf(grey16(0, 1), Reading(HeightChannel::Default)).substr(0, kDamaged.size()), kDamaged);

    // A strip of 1.5 GB stored bytes, which libtiff would read whole: too
    // large in a file that long (an input that says so), damaged in a short one.
    const Bytes strip = HandMadeTiff({{256, kLong, 1000},
                                      {257, kLong, 1},
                                      {258, kShort, 8},
                                      {259, kShort, 8},
                                      {262, kShort, 1},
                                      {273, kLong, 200},
                                      {277, kShort, 1},
                                      {278, kLong, 1},
                                      {279, kLong, 1'500'000'000}});
    EXPECT_EQ(FailureOf(strip, Reading(HeightChannel::Default)).substr(0, kDamaged.size()), kDamaged);
    LongInput longInput(strip, 2'000'000'000);
    try {
        FormatNamed("TIFF")->OpenHeightMap(longInput, Reading(HeightChannel::Default));
        ADD_FAILURE() << "no error";
    } catch (const QuilvaneError& error) {
        EXPECT_EQ(std::string(error.what()), kImageTooLarge);
    }
}

// ---------------------------------------------------------------------------
// Encoding

// A lopsided normal map: every component of every pixel different.
int Component(int x, int y, int c, int bitDepth) {
    return bitDepth == 8 ? (x * 13 + y * 71 + c * 97 + 5) & 255 : (x * 7919 + y * 104729 + c * 15485 + 11) & 0xFFFF;
}

// Encodes the normal map of `info` (under a memory budget of `budget`
// bytes) and returns the file.
Bytes Encode(const NormalImageInfo& info, int level, bool seekable, std::int64_t budget = kDefaultMaxMemory) {
    MemoryOutput output(seekable);
    const auto encoder = FormatNamed("TIFF")->CreateNormalMap(output, info, EncoderSettings{level, {budget}});
    std::vector<std::uint16_t> row16(static_cast<std::size_t>(info.Width) * info.Channels);
    std::vector<std::uint8_t> row8(row16.size());
    for (int y = 0; y < info.Height; ++y) {
        for (int x = 0; x < info.Width; ++x)
            for (int c = 0; c < info.Channels; ++c) {
                const int v = Component(x, y, c, info.BitDepth);
                row8[std::size_t(x) * info.Channels + c] = static_cast<std::uint8_t>(v);
                row16[std::size_t(x) * info.Channels + c] = static_cast<std::uint16_t>(v);
            }
        encoder->WriteRow(info.BitDepth == 8 ? static_cast<const void*>(row8.data()) : row16.data());
    }
    encoder->Finish();
    return output.bytes;
}

// The normal map's components, little-endian for 16 bits, as ImageMagick
// writes them raw and Pillow's arrays hold them.
Bytes ExpectedComponents(const NormalImageInfo& info, bool highBytesOnly = false) {
    Bytes b;
    for (int y = 0; y < info.Height; ++y)
        for (int x = 0; x < info.Width; ++x)
            for (int c = 0; c < info.Channels; ++c) {
                const int v = Component(x, y, c, info.BitDepth);
                if (info.BitDepth == 8)
                    b.push_back(static_cast<std::uint8_t>(v));
                else if (highBytesOnly)
                    b.push_back(static_cast<std::uint8_t>(v >> 8));
                else
                    b.push_back(static_cast<std::uint8_t>(v)), b.push_back(static_cast<std::uint8_t>(v >> 8));
            }
    return b;
}

struct EncoderCase {
    int BitDepth, Channels, Level;
    bool Tiled = false;  // georeferenced: written in tiles
};

std::string NameOf(const EncoderCase& c) {
    std::string name = "out-";
    for (const int n : {c.BitDepth, c.Channels, c.Level + 1}) name += std::to_string(n) + "-";
    return name + (c.Tiled ? "level-tiled" : "level");
}

Georeferencing SomePlace();

// 97 x 200: several strips, the last one shorter; 600 x 530 in tiles,
// the last column and row of them cut by the picture.
TEST(TiffEncoder, OutputsReadBackInImageMagickPillowAndTheDecoder) {
    if (!HaveTools()) GTEST_SKIP() << "needs ImageMagick and Pillow";
    TempFolder folder;
    const EncoderCase cases[] = {{8, 3, -1},       {8, 4, 0},        {8, 3, 9},        {16, 3, -1},
                                 {16, 4, -1},      {16, 4, 0},       {16, 3, 6},       {8, 3, -1, true},
                                 {16, 4, -1, true}, {8, 4, 0, true}};
    const auto infoOf = [](const EncoderCase& c) {
        NormalImageInfo info{c.Tiled ? 600 : 97, c.Tiled ? 530 : 200, c.Channels, c.BitDepth};
        if (c.Tiled) info.Geo = SomePlace();
        return info;
    };
    std::string pillowFiles;
    for (const auto& c : cases) {
        const NormalImageInfo info = infoOf(c);
        const std::string name = NameOf(c);
        SCOPED_TRACE(name);
        const Bytes file = Encode(info, c.Level, true);
        // Written in memory for an output that cannot seek: the same file.
        EXPECT_EQ(Encode(info, c.Level, false), file);
        WriteFile(folder / (name + ".tif"), file);
        pillowFiles += " " + Quote(folder / (name + ".tif"));

        // The decoder, channel by channel.
        const HeightChannel channels[] = {HeightChannel::Red, HeightChannel::Green, HeightChannel::Blue,
                                          HeightChannel::Alpha};
        for (int channel = 0; channel < c.Channels; ++channel) {
            std::unique_ptr<MemoryInput> input;
            const auto decoder = Open(file, Reading(channels[channel]), input);
            const std::vector<double> heights = Heights(ReadAllRows(*decoder), decoder->Info().Type);
            for (std::size_t i = 0; i < heights.size(); ++i)
                ASSERT_EQ(heights[i], Component(int(i % info.Width), int(i / info.Width), channel, c.BitDepth))
                    << "channel " << channel << " at " << i;
        }

        // ImageMagick, raw and little-endian.
        const std::string raw = folder / (name + ".raw");
        Convert(folder, "-quiet " + Quote(folder / (name + ".tif")) + " -depth " + std::to_string(c.BitDepth) + " -endian LSB " +
                            (c.Channels == 4 ? "rgba:" : "rgb:") + Quote(raw));
        EXPECT_EQ(ReadFile(raw), ExpectedComponents(info)) << "ImageMagick";
    }
    // Pillow holds 16-bit RGB as 8-bit, from the high bytes.
    const std::string script = folder / "read.py";
    const std::string text =
        "import sys\nimport numpy as np\nfrom PIL import Image\n"
        "for f in sys.argv[1:]:\n"
        "    image = Image.open(f)\n"
        "    assert image.n_frames == 1, f + ': more than one directory'\n"
        "    open(f[:-4] + '.pil', 'wb').write(np.asarray(image).tobytes())\n";
    WriteFile(script, Bytes(text.begin(), text.end()));
    testing::Make(Quote(kPython) + " " + Quote(script) + pillowFiles);
    for (const auto& c : cases) {
        const NormalImageInfo info = infoOf(c);
        const std::string name = NameOf(c);
        EXPECT_EQ(ReadFile(folder / (name + ".pil")), ExpectedComponents(info, true)) << "Pillow " << name;
    }
}

// A little georeferencing: enough for the encoder to write tiles.
Georeferencing SomePlace() {
    Georeferencing geo;
    geo.PixelScale = {30, 30, 0};
    geo.Tiepoints = {0, 0, 0, 500000, 5300000, 0};
    geo.GeoKeys = {1, 1, 0, 1, 3072, 0, 1, 32633};
    return geo;
}

// What libtiff itself reads of a file: the pixels, rows one after the
// other (whole tiles cut to the picture), and the layout it found.
struct LibtiffView {
    Bytes Pixels;
    bool Tiled = false;
    std::uint32_t TileWidth = 0, TileLength = 0;
    std::uint16_t Compression = 0, Predictor = PREDICTOR_NONE;
};

LibtiffView ReadWithLibtiff(const TempFolder& folder, const Bytes& file) {
    const std::string path = folder / "read.tif";
    WriteFile(path, file);
    LibtiffView view;
    TIFFSetWarningHandler(nullptr);  // the GeoTIFF tags, which libtiff does not know
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        ADD_FAILURE() << "libtiff cannot open it";
        return view;
    }
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &view.Compression);
    if (view.Compression != COMPRESSION_NONE) TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &view.Predictor);
    view.Tiled = TIFFIsTiled(tiff) != 0;
    const std::size_t rowBytes = static_cast<std::size_t>(TIFFScanlineSize64(tiff));
    view.Pixels.resize(rowBytes * height);
    if (view.Tiled) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &view.TileWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &view.TileLength);
        const std::size_t pixelBytes = rowBytes / width;
        Bytes tile(static_cast<std::size_t>(TIFFTileSize64(tiff)));
        for (std::uint32_t y = 0; y < height; y += view.TileLength)
            for (std::uint32_t x = 0; x < width; x += view.TileWidth) {
                EXPECT_GT(TIFFReadTile(tiff, tile.data(), x, y, 0, 0), 0) << "tile at " << x << ", " << y;
                for (std::uint32_t r = 0; r < view.TileLength && y + r < height; ++r)
                    std::memcpy(view.Pixels.data() + (y + r) * rowBytes + x * pixelBytes,
                                tile.data() + r * view.TileWidth * pixelBytes,
                                std::min(view.TileWidth, width - x) * pixelBytes);
            }
    } else {
        for (std::uint32_t y = 0; y < height; ++y)
            EXPECT_EQ(TIFFReadScanline(tiff, view.Pixels.data() + y * rowBytes, y, 0), 1) << "row " << y;
    }
    TIFFClose(tiff);
    return view;
}

struct LayoutCase {
    int BitDepth, Channels, Level;
    bool Georeferenced;
    std::int32_t Width, Height;
    std::int64_t Budget = kDefaultMaxMemory;
    bool Tiled = Georeferenced;
};

// Every depth, channel count and compression level, in strips and in tiles
// (compressed on every core): libtiff decodes the very pixels given, with
// the predictor where it belongs; a georeferenced normal map is in 512²
// tiles, the edge ones cut by the picture, unless they do not fit the memory
// budget; the file is the same byte for byte however the threads ran and
// whether the output can seek.
TEST(TiffEncoder, PiecesCompressedOnEveryCoreDecodeToThePixelsGiven) {
    TempFolder folder;
    const LayoutCase cases[] = {
        {8, 3, -1, false, 300, 701},   // strips of 72 rows, the last one shorter
        {16, 4, -1, false, 300, 230},  // with the predictor
        {8, 4, 0, false, 97, 50},
        {16, 3, 9, false, 1000, 40},
        {8, 3, 1, false, 30000, 3},    // strips of one row
        {8, 3, -1, true, 1100, 530},   // 3 × 2 tiles, the last column and row cut
        {16, 4, -1, true, 1100, 530},
        {16, 3, 6, true, 513, 512},    // a column of tiles one pixel wide
        {8, 4, 0, true, 700, 600},     // tiles stored as they are
        {16, 3, 0, true, 5, 3},        // smaller than one tile
        // The rows of tiles held (16 MiB) do not fit 8 MiB: strips instead.
        {16, 4, -1, true, 1024, 600, 8 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.BitDepth) + " bits, " + std::to_string(c.Channels) + " channels, level " +
                     std::to_string(c.Level) + (c.Georeferenced ? ", georeferenced " : ", ") +
                     std::to_string(c.Width) + " x " + std::to_string(c.Height));
        NormalImageInfo info{c.Width, c.Height, c.Channels, c.BitDepth};
        if (c.Georeferenced) info.Geo = SomePlace();
        const Bytes file = Encode(info, c.Level, true, c.Budget);
        EXPECT_EQ(Encode(info, c.Level, false, c.Budget), file);
        EXPECT_EQ(Encode(info, c.Level, true, c.Budget), file);
        const LibtiffView view = ReadWithLibtiff(folder, file);
        EXPECT_EQ(view.Pixels, ExpectedComponents(info));
        EXPECT_EQ(view.Tiled, c.Tiled);
        if (c.Tiled) {
            EXPECT_EQ(view.TileWidth, 512u);
            EXPECT_EQ(view.TileLength, 512u);
        }
        EXPECT_EQ(view.Compression, c.Level == 0 ? COMPRESSION_NONE : COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(view.Predictor, c.Level != 0 && c.BitDepth == 16 ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
    }
}

// The file libtiff writes itself from the same rows, in strips of the
// encoder's height, with TIFFWriteEncodedStrip and its own Deflate (which
// is libdeflate's in Debian's libtiff) at `level`.
Bytes WrittenByLibtiff(const TempFolder& folder, const NormalImageInfo& info, int level) {
    const std::string path = folder / "libtiff.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) {
        ADD_FAILURE() << "libtiff cannot write " << path;
        return {};
    }
    const std::uint32_t rowBytes = static_cast<std::uint32_t>(info.Width * info.Channels * (info.BitDepth / 8));
    const std::uint32_t rowsPerStrip = std::clamp<std::uint32_t>(64 * 1024 / rowBytes, 1, info.Height);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(info.Width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(info.Height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(info.BitDepth));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(info.Channels));
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, level == 0 ? COMPRESSION_NONE : COMPRESSION_ADOBE_DEFLATE);
    if (info.Channels == 4) {
        const std::uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, alpha);
    }
    if (level != 0 && info.BitDepth == 16) TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (level != 0) TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, level < 0 ? 1 : level);
    Bytes pixels = ExpectedComponents(info);
    for (std::uint32_t strip = 0, y = 0; y < static_cast<std::uint32_t>(info.Height); ++strip, y += rowsPerStrip) {
        const std::uint32_t rows = std::min(rowsPerStrip, info.Height - y);
        EXPECT_GE(TIFFWriteEncodedStrip(tiff, strip, pixels.data() + std::size_t{y} * rowBytes,
                                        static_cast<tmsize_t>(rows) * rowBytes), 0);
    }
    TIFFClose(tiff);
    return ReadFile(path);
}

// A texture's normal map (no georeferencing) is in strips compressed on
// every core, byte for byte the file libtiff writes on its own thread: the
// same strips, the same Deflate streams, the same directory.
TEST(TiffEncoder, StripsAreTheBytesLibtiffWritesItself) {
    TempFolder folder;
    const EncoderCase cases[] = {{8, 3, -1}, {8, 4, 0}, {8, 3, 5}, {8, 3, 6}, {8, 4, 9},
                                 {16, 3, -1}, {16, 3, 2}, {16, 4, 7}, {16, 4, 9}, {16, 4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(NameOf(c));
        const NormalImageInfo info{301, 700, c.Channels, c.BitDepth};
        EXPECT_TRUE(Encode(info, c.Level, true) == WrittenByLibtiff(folder, info, c.Level));
    }
}

// An output that keeps nothing: the encoder's own memory is what is held.
class DiscardedOutput : public ByteOutput {
public:
    void Write(const void*, std::int64_t) override {}
    bool Seekable() const override { return true; }
    void WriteAt(std::int64_t, const void*, std::int64_t) override {}
};

// The encoder holds a few pieces per thread, not the picture: 48 MiB of
// pixels in strips, and in tiles (a row of tiles gathering, about 12 MiB,
// and the one before it compressing), add little to what the process holds.
TEST(TiffEncoder, HoldsAFewPiecesNotThePicture) {
    const std::int64_t before = testing::ResidentBytes();
    if (before == 0) GTEST_SKIP() << "the system does not say how much memory the process holds";
    const std::int32_t width = 8192, height = 2048;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3, 0x80);
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiles" : "strips");
        NormalImageInfo info{width, height, 3, 8};
        if (tiled) info.Geo = SomePlace();
        DiscardedOutput output;
        const auto encoder = FormatNamed("TIFF")->CreateNormalMap(output, info, {});
        for (std::int32_t y = 0; y < height; ++y) encoder->WriteRow(row.data());
        encoder->Finish();
        EXPECT_LT(testing::ResidentBytes() - before, std::int64_t{(tiled ? 64 : 16)} << 20);
    }
}

TEST(TiffFormat, ClaimsByItsSignatures) {
    const auto format = FormatNamed("TIFF");
    ASSERT_NE(format, nullptr);
    const std::uint8_t heads[][4] = {{'I', 'I', 42, 0}, {'M', 'M', 0, 42}, {'I', 'I', 43, 0}, {'M', 'M', 0, 43}};
    for (const auto& head : heads) EXPECT_TRUE(format->ClaimsHeightMap(head, 4, ".png"));
    const std::uint8_t others[][4] = {{'I', 'I', 0, 42}, {'M', 'M', 42, 0}, {'B', 'M', 0, 0}, {0x89, 'P', 'N', 'G'}};
    for (const auto& head : others) EXPECT_FALSE(format->ClaimsHeightMap(head, 4, ".tif"));
}

}  // namespace
}  // namespace quilvane
