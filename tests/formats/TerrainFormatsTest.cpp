// Terrain rasters as GIS tools and terrain tools write them, made while the
// tests run by tests/support/make_terrain_fixtures.py with GDAL and numpy:
// GeoTIFFs (projected and geographic float32 with a nodata hole, an int16
// elevation model, int8 and int32, tiles cut from one raster, tiled and
// stripped) decoded to the heights numpy gave GDAL, with their nodata and
// georeferencing; TIFF normal maps carrying that georeferencing, read back by
// gdalinfo; GeoTIFF tags that break their rules; and RAW height maps of each
// sample kind, and the sizes that do not fit.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <quilvane/FormatLimits.h>
#include <quilvane/QuilvaneError.h>

#include "FormatTestSupport.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::ExpectOpenRefused;
using testing::FormatNamed;
using testing::MemoryInput;
using testing::MemoryOutput;
using testing::ReadAllRows;
using testing::ReadFile;
using testing::ScriptFixtures;
using testing::TempFolder;
using testing::WriteFile;

const std::string kPython = QUILVANE_PYTHON3;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture script, and the fixtures of one of its makers, made once per
// test program. GDAL and numpy are in the test packages: their absence fails
// the tests rather than skipping them.
const char* Script() {
    static const std::string script = ReadText(QUILVANE_TERRAIN_FIXTURES);
    return script.c_str();
}

ScriptFixtures& Fixtures(const std::string& maker) {
    static std::vector<std::pair<std::string, std::unique_ptr<ScriptFixtures>>> made;
    for (auto& [name, fixtures] : made)
        if (name == maker) return *fixtures;
    made.emplace_back(maker, std::make_unique<ScriptFixtures>(
                                 kPython, kPython + " -c 'import osgeo.gdal, numpy' 2>/dev/null", Script(), maker));
    return *made.back().second;
}

#define NEED_FIXTURES(maker)                                                                    \
    ScriptFixtures& fixtures = Fixtures(maker);                                                 \
    ASSERT_TRUE(fixtures.HaveTools()) << "needs /usr/bin/python3 with python3-gdal and numpy"; \
    ASSERT_TRUE(fixtures.Made()) << "make_terrain_fixtures.py failed"

// Little-endian floats or int32s of a file numpy wrote.
template <typename T>
std::vector<T> NumbersOf(const Bytes& bytes) {
    std::vector<T> numbers(bytes.size() / 4);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::uint32_t v = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                                std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
        std::memcpy(&numbers[i], &v, 4);
    }
    return numbers;
}

// The heights a decoder gives, as doubles (the heights' own values).
std::vector<double> HeightsOf(const Bytes& rows, SampleType type) {
    std::vector<double> out;
    for (std::size_t at = 0; at < rows.size(); at += SampleSize(type)) {
        if (type == SampleType::UInt8) {
            out.push_back(rows[at]);
        } else if (type == SampleType::UInt16) {
            std::uint16_t v;
            std::memcpy(&v, &rows[at], 2);
            out.push_back(v);
        } else {
            float v;
            std::memcpy(&v, &rows[at], 4);
            out.push_back(v);
        }
    }
    return out;
}

// Equal as heights: NaN equals NaN, every other value exactly.
void ExpectSameHeights(const std::vector<double>& got, const std::vector<double>& expected, int width) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(expected[i]) && std::isnan(got[i])) continue;
        ASSERT_EQ(got[i], expected[i]) << "at x " << i % width << ", y " << i / width;
    }
}

struct Decoded {
    HeightImageInfo Info;
    std::vector<double> Heights;
};

Decoded DecodeFile(const std::string& path, const HeightReading& reading = {}) {
    const Bytes head = ReadFile(path);
    MemoryInput input(head);
    const auto format = FormatOfHeightMap(head.data(), std::min(head.size(), kSignatureBytes), ExtensionOf(path));
    if (!format) throw std::runtime_error("no format claims " + path);
    const auto decoder = format->OpenHeightMap(input, reading);
    Decoded decoded{decoder->Info(), {}};
    decoded.Heights = HeightsOf(ReadAllRows(*decoder), decoded.Info.Type);
    return decoded;
}

// The value of GeoKey `key` held in the directory itself, or -1.
int GeoKeyValue(const Georeferencing& geo, std::uint16_t key) {
    for (std::size_t k = 4; k + 3 < geo.GeoKeys.size(); k += 4)
        if (geo.GeoKeys[k] == key && geo.GeoKeys[k + 1] == 0) return geo.GeoKeys[k + 3];
    return -1;
}

constexpr std::uint16_t kGeographicType = 2048, kProjectedType = 3072;

// ---------------------------------------------------------------------------
// GeoTIFFs GDAL wrote

struct GeoTiffCase {
    const char* Maker;
    const char* File;
    int Width, Height;
    SampleType Type;
    bool HasNodata;
    double Nodata;                 // NaN for a NaN nodata
    std::vector<double> Scale;     // ModelPixelScale
    std::vector<double> Tiepoint;  // ModelTiepoint
    std::uint16_t CrsKey;          // the GeoKey naming the coordinate system ...
    int Epsg;                      // ... and its EPSG code
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const GeoTiffCase kGeoTiffs[] = {
    {"projected_float32", "projected_float32.tif", 64, 48, SampleType::Float32, true, -9999, {30, 30, 0},
     {0, 0, 0, 500000, 5000000, 0}, kProjectedType, 32633},
    {"geographic_float32", "geographic_float32.tif", 40, 30, SampleType::Float32, true, kNaN,
     {1.0 / 3600, 1.0 / 3600, 0}, {0, 0, 0, 10, 46, 0}, kGeographicType, 4326},
    {"int16_dem", "int16_dem.tif", 33, 17, SampleType::Float32, true, -32768, {90, 90, 0},
     {0, 0, 0, 300000, 4000000, 0}, kProjectedType, 32633},
    {"int_kinds", "int8.tif", 5, 3, SampleType::Float32, false, 0, {1, 1, 0}, {0, 0, 0, 0, 3, 0}, kProjectedType,
     32633},
    {"int_kinds", "int32.tif", 5, 3, SampleType::Float32, false, 0, {1, 1, 0}, {0, 0, 0, 0, 3, 0}, kProjectedType,
     32633},
};

class GeoTiffs : public ::testing::TestWithParam<GeoTiffCase> {};

// The heights are the values numpy gave GDAL (int16, int8 and int32 as the
// float of the value, NaN and -9999 kept where the hole is); the nodata is
// the tag's; the georeferencing is the tags GDAL wrote: its scale and
// tiepoint, and a GeoKey directory naming the EPSG code it was given.
TEST_P(GeoTiffs, GiveHeightsNodataAndGeoreferencingAsWritten) {
    const GeoTiffCase& c = GetParam();
    NEED_FIXTURES(c.Maker);
    const std::string path = fixtures.Folder() / c.File;
    const Decoded decoded = DecodeFile(path);
    EXPECT_EQ(decoded.Info.Width, c.Width);
    EXPECT_EQ(decoded.Info.Height, c.Height);
    ASSERT_EQ(decoded.Info.Type, c.Type);
    EXPECT_TRUE(decoded.Info.TopDown);

    const std::string stem = std::string(c.File).substr(0, std::strlen(c.File) - 4);
    std::vector<double> expected;
    for (const float h : NumbersOf<float>(fixtures.Read(stem + ".heights.f32"))) expected.push_back(h);
    ExpectSameHeights(decoded.Heights, expected, c.Width);
    if (stem == "int8" || stem == "int32") {
        // Exactly the float of each value, int32's rounded to the nearest.
        std::vector<double> values;
        for (const std::int32_t v : NumbersOf<std::int32_t>(fixtures.Read(stem + ".values.i32")))
            values.push_back(static_cast<float>(v));
        ExpectSameHeights(decoded.Heights, values, c.Width);
    }

    EXPECT_EQ(decoded.Info.FileNodata.Set, c.HasNodata);
    if (c.HasNodata && std::isnan(c.Nodata)) {
        EXPECT_TRUE(std::isnan(decoded.Info.FileNodata.Value));
    } else if (c.HasNodata) {
        EXPECT_EQ(decoded.Info.FileNodata.Value, c.Nodata);
    }

    const Georeferencing& geo = decoded.Info.Geo;
    EXPECT_TRUE(geo.Present());
    EXPECT_EQ(geo.PixelScale, c.Scale);
    EXPECT_EQ(geo.Tiepoints, c.Tiepoint);
    EXPECT_TRUE(geo.Transformation.empty());
    ASSERT_GE(geo.GeoKeys.size(), 4u);
    EXPECT_EQ(geo.GeoKeys[0], 1);
    EXPECT_EQ(geo.GeoKeys.size(), 4u + 4u * geo.GeoKeys[3]);
    EXPECT_EQ(GeoKeyValue(geo, c.CrsKey), c.Epsg);
}

INSTANTIATE_TEST_SUITE_P(Gdal, GeoTiffs, ::testing::ValuesIn(kGeoTiffs), [](const auto& info) {
    std::string name = info.param.File;
    return name.substr(0, name.size() - 4);
});

// How the int16 elevation model's heights read under each choice of units:
// values are the metres; normalised is the offset binary of the same width
// as a 16-bit sample.
TEST(GeoTiffUnits, Int16ReadsAsMetresOrOffsetBinary) {
    NEED_FIXTURES("int16_dem");
    const std::string path = fixtures.Folder() / "int16_dem.tif";
    const std::vector<float> metres = NumbersOf<float>(fixtures.Read("int16_dem.heights.f32"));
    for (const HeightUnits units : {HeightUnits::Auto, HeightUnits::Values}) {
        const Decoded decoded = DecodeFile(path, {SampleLayout::RGB, HeightChannel::Default, units});
        ASSERT_EQ(decoded.Info.Type, SampleType::Float32);
        ExpectSameHeights(decoded.Heights, std::vector<double>(metres.begin(), metres.end()), 33);
    }
    const Decoded normalised = DecodeFile(path, {SampleLayout::RGB, HeightChannel::Default, HeightUnits::Normalised});
    ASSERT_EQ(normalised.Info.Type, SampleType::UInt16);
    std::vector<double> offset;
    for (const float m : metres) offset.push_back(m + 32768);
    ExpectSameHeights(normalised.Heights, offset, 33);
    EXPECT_EQ(normalised.Heights[0], 0);      // -32768
    EXPECT_EQ(normalised.Heights[1], 65535);  // 32767
    EXPECT_EQ(normalised.Heights[2], 32767);  // -1
}

// Tiles cut from one raster with gdal_translate -srcwin, internally tiled
// (16 x 16 blocks, the edge ones partly outside the picture) and stripped:
// each gives its window of the whole raster, and its tiepoint lies where that
// window begins.
TEST(GeoTiffTiles, EachTileIsItsWindowOfTheWhole) {
    NEED_FIXTURES("tiles");
    const Decoded whole = DecodeFile(fixtures.Folder() / "mosaic_whole.tif");
    ASSERT_EQ(whole.Info.Width, 60);
    ASSERT_EQ(whole.Info.Height, 45);
    for (const char* folder : {"tiles_stripped", "tiles_tiled"})
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) {
                const std::string name = std::string(folder) + "/tile_" + std::to_string(j) + "_" + std::to_string(i) + ".tif";
                SCOPED_TRACE(name);
                const Decoded tile = DecodeFile(fixtures.Folder() / name);
                const int x0 = 60 * i / 3, y0 = 45 * j / 3;
                ASSERT_EQ(tile.Info.Width, 60 * (i + 1) / 3 - x0);
                ASSERT_EQ(tile.Info.Height, 45 * (j + 1) / 3 - y0);
                std::vector<double> window;
                for (int y = 0; y < tile.Info.Height; ++y)
                    for (int x = 0; x < tile.Info.Width; ++x)
                        window.push_back(whole.Heights[static_cast<std::size_t>((y0 + y) * 60 + x0 + x)]);
                ExpectSameHeights(tile.Heights, window, tile.Info.Width);
                EXPECT_EQ(tile.Info.Geo.PixelScale, whole.Info.Geo.PixelScale);
                EXPECT_EQ(tile.Info.Geo.Tiepoints,
                          (std::vector<double>{0, 0, 0, 600000.0 + 10 * x0, 5100000.0 - 10 * y0, 0}));
                EXPECT_EQ(tile.Info.Geo.GeoKeys, whole.Info.Geo.GeoKeys);
            }
}

// ---------------------------------------------------------------------------
// Normal maps that keep the georeferencing, read back by GDAL

// What GDAL sees of a file (make_terrain_fixtures.py describe): its
// geoTransform, its coordinate system's WKT, band 1's nodata, the last
// band's colour interpretation and band 1's mask flags, a line each.
std::vector<std::string> Describe(const std::string& path) {
    const std::string out = path + ".described";
    const std::string command = kPython + " " + std::string(QUILVANE_TERRAIN_FIXTURES) + " describe '" + path +
                                "' > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::string> lines;
    std::istringstream text(ReadText(out));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    lines.resize(5);
    return lines;
}

// Writes a normal map of `width` x `height` through the TIFF encoder with
// `geo`, `channels` components of `bits` bits.
void WriteNormalMap(const std::string& path, std::int32_t width, std::int32_t height, int channels, int bits,
                    const Georeferencing& geo) {
    NormalImageInfo info{width, height, channels, bits};
    info.Geo = geo;
    MemoryOutput output;
    const auto encoder = FormatNamed("TIFF")->CreateNormalMap(output, info, {});
    std::vector<std::uint16_t> row(static_cast<std::size_t>(width) * channels, 0x8080);
    for (std::int32_t y = 0; y < height; ++y) encoder->WriteRow(row.data());
    encoder->Finish();
    WriteFile(path, output.bytes);
}

// gdalinfo shows the same origin, pixel size and coordinate system for the
// normal map as for its height map, whatever its depth and channels; with
// alpha, the fourth band is alpha and the others are masked by it.
TEST(GeoreferencedNormalMaps, GdalSeesTheHeightMapsPlace) {
    for (const char* maker : {"projected_float32", "geographic_float32", "int16_dem"}) {
        NEED_FIXTURES(maker);
        const std::string source = fixtures.Folder() / (std::string(maker) + ".tif");
        const Decoded decoded = DecodeFile(source);
        const std::vector<std::string> expected = Describe(source);
        ASSERT_NE(expected[0], "null");
        ASSERT_FALSE(expected[1].empty());
        for (const int channels : {3, 4})
            for (const int bits : {8, 16}) {
                SCOPED_TRACE(std::string(maker) + ", " + std::to_string(channels) + " channels of " +
                             std::to_string(bits) + " bits");
                const std::string normal = fixtures.Folder() / "normal.tif";
                WriteNormalMap(normal, decoded.Info.Width, decoded.Info.Height, channels, bits, decoded.Info.Geo);
                const std::vector<std::string> got = Describe(normal);
                EXPECT_EQ(got[0], expected[0]);  // origin and pixel size
                EXPECT_EQ(got[1], expected[1]);  // coordinate system
                EXPECT_EQ(got[3], channels == 4 ? "Alpha" : "Blue");
                if (channels == 4) {
                    EXPECT_NE(got[4].find("ALPHA"), std::string::npos) << got[4];
                }
                // And the decoder reads back the very tags written.
                const Decoded back = DecodeFile(normal);
                EXPECT_EQ(back.Info.Geo.PixelScale, decoded.Info.Geo.PixelScale);
                EXPECT_EQ(back.Info.Geo.Tiepoints, decoded.Info.Geo.Tiepoints);
                EXPECT_EQ(back.Info.Geo.GeoKeys, decoded.Info.Geo.GeoKeys);
                EXPECT_EQ(back.Info.Geo.GeoDoubles, decoded.Info.Geo.GeoDoubles);
                EXPECT_EQ(back.Info.Geo.GeoAscii, decoded.Info.Geo.GeoAscii);
            }
    }
}

// What GDAL makes of a tiled normal map: its block size and compression as
// gdalinfo shows them, whether its pixels are those written, and whether
// gdal_translate -of COG makes a cloud-optimised GeoTIFF of it with
// overviews, a line each.
const char* kGdalTilesScript = R"PY(
import json, subprocess, sys
import numpy as np
from osgeo import gdal
gdal.UseExceptions()
path, width, height, channels, bits = sys.argv[1], *map(int, sys.argv[2:6])
info = json.loads(subprocess.run(["gdalinfo", "-json", path], check=True, capture_output=True, text=True).stdout)
print(info["bands"][0]["block"], info["metadata"]["IMAGE_STRUCTURE"].get("COMPRESSION"))
y, x = np.mgrid[0:height, 0:width]
mask = 0xFF if bits == 8 else 0xFFFF
expected = np.dstack([(x * 13 + y * 71 + c * 97 + 5) & mask for c in range(channels)])
data = gdal.Open(path).ReadAsArray()
print(data.shape == (channels, height, width) and bool((data == np.moveaxis(expected, 2, 0)).all()))
cog = path[:-4] + "_cog.tif"
subprocess.run(["gdal_translate", "-q", "-of", "COG", path, cog], check=True)
out = gdal.Open(cog)
print(out.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"), out.GetRasterBand(1).GetOverviewCount() > 0,
      bool((out.ReadAsArray() == data).all()), out.GetGeoTransform() == gdal.Open(path).GetGeoTransform())
)PY";

// A georeferenced normal map is written in 512² tiles compressed on every
// core: gdalinfo shows the tiles and Deflate, GDAL reads the pixels given,
// and gdal_translate -of COG makes a cloud-optimised GeoTIFF with overviews
// of it, at each depth, with and without alpha.
TEST(GeoreferencedNormalMaps, AreTiledAsGdalAndCogsExpect) {
    NEED_FIXTURES("projected_float32");
    const Georeferencing geo = DecodeFile(fixtures.Folder() / "projected_float32.tif").Info.Geo;
    const std::string script = fixtures.Folder() / "tiles.py";
    WriteFile(script, Bytes(kGdalTilesScript, kGdalTilesScript + std::strlen(kGdalTilesScript)));
    const std::int32_t width = 1100, height = 530;  // 3 × 2 tiles, the last column and row cut
    for (const auto& [channels, bits] : {std::pair{3, 8}, std::pair{4, 16}}) {
        SCOPED_TRACE(std::to_string(channels) + " channels of " + std::to_string(bits) + " bits");
        NormalImageInfo info{width, height, channels, bits};
        info.Geo = geo;
        MemoryOutput output;
        const auto encoder = FormatNamed("TIFF")->CreateNormalMap(output, info, {});
        const int mask = bits == 8 ? 0xFF : 0xFFFF;
        std::vector<std::uint8_t> row8(static_cast<std::size_t>(width) * channels);
        std::vector<std::uint16_t> row16(row8.size());
        for (std::int32_t y = 0; y < height; ++y) {
            for (std::int32_t x = 0; x < width; ++x)
                for (int c = 0; c < channels; ++c) {
                    const int v = (x * 13 + y * 71 + c * 97 + 5) & mask;
                    row8[static_cast<std::size_t>(x) * channels + c] = static_cast<std::uint8_t>(v);
                    row16[static_cast<std::size_t>(x) * channels + c] = static_cast<std::uint16_t>(v);
                }
            encoder->WriteRow(bits == 8 ? static_cast<const void*>(row8.data()) : row16.data());
        }
        encoder->Finish();
        const std::string normal = fixtures.Folder() / "tiled_normal.tif";
        WriteFile(normal, output.bytes);
        const std::string seen = normal + ".seen";
        const std::string command = kPython + " '" + script + "' '" + normal + "' " + std::to_string(width) + " " +
                                    std::to_string(height) + " " + std::to_string(channels) + " " +
                                    std::to_string(bits) + " > '" + seen + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(ReadText(seen), "[512, 512] DEFLATE\nTrue\nCOG True True True\n");
    }
}

// A ModelTransformation (rather than scale and tiepoint) is carried too, and
// a normal map of a height map without georeferencing has none.
TEST(GeoreferencedNormalMaps, TransformationCarriedAndNothingAddedWithoutOne) {
    NEED_FIXTURES("projected_float32");
    Georeferencing geo = DecodeFile(fixtures.Folder() / "projected_float32.tif").Info.Geo;
    geo.PixelScale.clear();
    geo.Tiepoints.clear();
    geo.Transformation = {2, 0, 0, 100, 0, -3, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::string normal = fixtures.Folder() / "transformed.tif";
    WriteNormalMap(normal, 6, 4, 3, 8, geo);
    EXPECT_EQ(Describe(normal)[0], "[100.0, 2.0, 0.0, 200.0, 0.0, -3.0]");
    EXPECT_EQ(DecodeFile(normal).Info.Geo.Transformation, geo.Transformation);

    const std::string plain = fixtures.Folder() / "plain.tif";
    WriteNormalMap(plain, 6, 4, 3, 8, {});
    const Decoded back = DecodeFile(plain);
    EXPECT_FALSE(back.Info.Geo.Present());
    EXPECT_TRUE(back.Info.Geo.GeoKeys.empty());
    EXPECT_FALSE(back.Info.FileNodata.Set);
}

// ---------------------------------------------------------------------------
// GeoTIFF tags that break their rules, written with libtiff

constexpr ttag_t kPixelScaleTag = 33550, kTiepointTag = 33922, kTransformationTag = 34264, kGeoKeysTag = 34735,
                 kGeoDoublesTag = 34736, kNodataTag = 42113;

// One tag to write, of any type and count.
struct RawTag {
    ttag_t Tag;
    TIFFDataType Type;
    std::vector<double> Doubles = {};       // for TIFF_DOUBLE
    std::vector<std::uint16_t> Shorts = {};  // for TIFF_SHORT
    std::string Text = {};                  // for TIFF_ASCII
};

// A 2 x 2 grey 8-bit TIFF with `tags`.
Bytes TiffWithTags(const TempFolder& folder, const std::vector<RawTag>& tags) {
    const std::string path = folder / "tags.tif";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    std::vector<TIFFFieldInfo> fields;
    static char name[] = "test tag";
    for (const RawTag& tag : tags)
        fields.push_back({tag.Tag, TIFF_VARIABLE2, TIFF_VARIABLE2, tag.Type, FIELD_CUSTOM, 1,
                          static_cast<unsigned char>(tag.Type == TIFF_ASCII ? 0 : 1), name});
    EXPECT_EQ(TIFFMergeFieldInfo(tiff, fields.data(), static_cast<std::uint32_t>(fields.size())), 0);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
    for (const RawTag& tag : tags) {
        if (tag.Type == TIFF_DOUBLE)
            EXPECT_TRUE(TIFFSetField(tiff, tag.Tag, static_cast<std::uint32_t>(tag.Doubles.size()), tag.Doubles.data()));
        else if (tag.Type == TIFF_SHORT)
            EXPECT_TRUE(TIFFSetField(tiff, tag.Tag, static_cast<std::uint32_t>(tag.Shorts.size()), tag.Shorts.data()));
        else
            EXPECT_TRUE(TIFFSetField(tiff, tag.Tag, tag.Text.c_str()));
    }
    std::uint8_t pixels[4] = {1, 2, 3, 4};
    EXPECT_GT(TIFFWriteEncodedStrip(tiff, 0, pixels, 4), 0);
    TIFFClose(tiff);
    return ReadFile(path);
}

// Sets the count of tag `tag`'s entry in a little-endian classic TIFF's
// first directory.
void SetEntryCount(Bytes& file, std::uint16_t tag, std::uint32_t count) {
    const std::uint32_t directory = file[4] | file[5] << 8 | file[6] << 16 | std::uint32_t{file[7]} << 24;
    const int entries = file[directory] | file[directory + 1] << 8;
    for (int e = 0; e < entries; ++e) {
        const std::size_t at = directory + 2 + 12 * static_cast<std::size_t>(e);
        if ((file[at] | file[at + 1] << 8) == tag) {
            testing::PutLE(file, at + 4, count, 4);
            return;
        }
    }
    ADD_FAILURE() << "no tag " << tag;
}

std::string ErrorOf(const Bytes& file) {
    try {
        MemoryInput input(file);
        ReadAllRows(*FormatNamed("TIFF")->OpenHeightMap(input, {}));
    } catch (const QuilvaneError& error) {
        return error.what();
    }
    return "(no error)";
}

const std::vector<std::uint16_t> kGoodKeys = {1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32633};
const std::string kBadGeo = "Height map is a damaged TIFF file: its georeferencing is inconsistent: ";

struct BadTagCase {
    const char* Name;
    std::vector<RawTag> Tags;
    std::string Message;
};

const BadTagCase kBadTags[] = {
    {"ScaleOfTwo", {{kPixelScaleTag, TIFF_DOUBLE, {1, 1}}}, kBadGeo + "ModelPixelScale has 2 values"},
    {"ScaleOfShorts", {{kPixelScaleTag, TIFF_SHORT, {}, {1, 1, 0}}}, kBadGeo + "ModelPixelScale is not of doubles"},
    {"TiepointOfSeven", {{kTiepointTag, TIFF_DOUBLE, {0, 0, 0, 1, 2, 3, 4}}}, kBadGeo + "ModelTiepoint has 7 values"},
    {"TransformationOfFifteen", {{kTransformationTag, TIFF_DOUBLE, std::vector<double>(15, 1.0)}},
     kBadGeo + "ModelTransformation has 15 values"},
    {"ScaleNotFinite", {{kPixelScaleTag, TIFF_DOUBLE, {1, kNaN, 0}}}, kBadGeo + "ModelPixelScale is not finite"},
    {"KeysOfAnotherVersion", {{kGeoKeysTag, TIFF_SHORT, {}, {2, 1, 0, 0}}},
     kBadGeo + "the GeoKey directory is not of version 1"},
    {"KeysCountedWrong", {{kGeoKeysTag, TIFF_SHORT, {}, {1, 1, 0, 5, 1024, 0, 1, 1}}},
     kBadGeo + "the GeoKey directory holds 8 shorts for 5 keys"},
    {"KeysWithoutHeader", {{kGeoKeysTag, TIFF_SHORT, {}, {1, 1}}}, kBadGeo + "the GeoKey directory has no header"},
    {"KeyPastTheDoubles",
     {{kGeoKeysTag, TIFF_SHORT, {}, {1, 1, 0, 1, 2057, kGeoDoublesTag, 1, 3}}, {kGeoDoublesTag, TIFF_DOUBLE, {6378137}}},
     kBadGeo + "GeoKey 2057 points outside its values"},
    {"KeyInTheDirectoryPastItsEnd", {{kGeoKeysTag, TIFF_SHORT, {}, {1, 1, 0, 1, 1024, kGeoKeysTag, 4, 6}}},
     kBadGeo + "GeoKey 1024 points outside its values"},
    {"KeyOfAnUnknownTag", {{kGeoKeysTag, TIFF_SHORT, {}, {1, 1, 0, 1, 1024, 33550, 1, 0}}},
     kBadGeo + "GeoKey 1024 points outside its values"},
    {"KeyOfCountTwoInline", {{kGeoKeysTag, TIFF_SHORT, {}, {1, 1, 0, 1, 1024, 0, 2, 1}}},
     kBadGeo + "GeoKey 1024 points outside its values"},
    {"NodataNotANumber", {{kNodataTag, TIFF_ASCII, {}, {}, "none"}},
     kBadGeo + "its GDAL_NODATA tag 'none' is not a number"},
    {"NodataWithText", {{kNodataTag, TIFF_ASCII, {}, {}, "12 m"}}, kBadGeo + "its GDAL_NODATA tag '12 m' is not a number"},
    {"NodataEmpty", {{kNodataTag, TIFF_ASCII, {}, {}, " "}}, kBadGeo + "its GDAL_NODATA tag is empty"},
    {"NodataOfDoubles", {{kNodataTag, TIFF_DOUBLE, {-9999}}}, kBadGeo + "GDAL_NODATA is not text"},
};

class BadGeoTags : public ::testing::TestWithParam<BadTagCase> {};

// Refused as damaged, saying what is wrong: a normal map never goes without
// georeferencing unsaid, and no key is followed outside the values it names.
TEST_P(BadGeoTags, AreRefusedAsDamaged) {
    TempFolder folder;
    EXPECT_EQ(ErrorOf(TiffWithTags(folder, GetParam().Tags)), GetParam().Message);
}

INSTANTIATE_TEST_SUITE_P(Tags, BadGeoTags, ::testing::ValuesIn(kBadTags),
                         [](const auto& info) { return std::string(info.param.Name); });

// The sound tags these cases break are read; counts that claim more values
// than the file holds (libtiff reads a tag's values whole) fail cleanly,
// whichever tag claims them.
TEST(GeoTags, SoundTagsReadAndHugeCountsFailCleanly) {
    TempFolder folder;
    const std::vector<RawTag> sound = {{kPixelScaleTag, TIFF_DOUBLE, {2, 3, 0}},
                                       {kTiepointTag, TIFF_DOUBLE, {0, 0, 0, 10, 20, 0}},
                                       {kGeoKeysTag, TIFF_SHORT, {}, kGoodKeys},
                                       {kNodataTag, TIFF_ASCII, {}, {}, "-9999"}};
    const Bytes file = TiffWithTags(folder, sound);
    MemoryInput input(file);
    const auto decoder = FormatNamed("TIFF")->OpenHeightMap(input, {});
    EXPECT_EQ(decoder->Info().Geo.PixelScale, (std::vector<double>{2, 3, 0}));
    EXPECT_EQ(decoder->Info().Geo.GeoKeys, kGoodKeys);
    EXPECT_EQ(decoder->Info().FileNodata.Value, -9999);
    EXPECT_EQ(ReadAllRows(*decoder), (Bytes{1, 2, 3, 4}));

    for (const std::uint16_t tag : {kPixelScaleTag, kTiepointTag, kGeoKeysTag, kNodataTag})
        for (const std::uint32_t count : {std::uint32_t{1} << 30, 0xFFFFFFFFu, std::uint32_t{7}}) {
            SCOPED_TRACE("tag " + std::to_string(tag) + " of " + std::to_string(count) + " values");
            Bytes patched = file;
            SetEntryCount(patched, tag, count);
            const std::string error = ErrorOf(patched);
            // libtiff drops a tag whose values lie past the file's end; one
            // of a wrong count within it is refused here.
            EXPECT_TRUE(error == "(no error)" || error.rfind("Height map is a damaged TIFF file: ", 0) == 0) << error;
        }
}

// GDAL's nodata texts, as its writers print them.
TEST(GeoTags, NodataTextsReadAsTheirNumbers) {
    TempFolder folder;
    const std::pair<const char*, double> texts[] = {
        {"-9999", -9999},
        {"nan", kNaN},
        {"NaN", kNaN},
        {"-3.4028234663852886e+38", -3.4028234663852886e+38},
        {"0", 0},
        {" 12.5\n", 12.5},
        {"+7", 7},
        {"1e999", std::numeric_limits<double>::infinity()},
        {"-inf", -std::numeric_limits<double>::infinity()},
    };
    for (const auto& [text, value] : texts) {
        SCOPED_TRACE(text);
        MemoryInput input(TiffWithTags(folder, {{kNodataTag, TIFF_ASCII, {}, {}, text}}));
        const auto decoder = FormatNamed("TIFF")->OpenHeightMap(input, {});
        ASSERT_TRUE(decoder->Info().FileNodata.Set);
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(decoder->Info().FileNodata.Value));
        } else {
            EXPECT_EQ(decoder->Info().FileNodata.Value, value);
        }
        EXPECT_FALSE(decoder->Info().Geo.Present());
    }
}

// ---------------------------------------------------------------------------
// RAW height maps numpy wrote

HeightReading RawReading(std::int32_t width, std::int32_t height, RawSamples samples,
                         HeightUnits units = HeightUnits::Auto) {
    HeightReading reading;
    reading.Units = units;
    reading.Raw = {width, height, samples};
    return reading;
}

// The default: a square of 16-bit little-endian samples, its side from the
// file's size, normalised as a 16-bit PNG grey is, or values where asked.
TEST(RawHeightMaps, TheDefaultIsASquareOfLittleEndianWords) {
    NEED_FIXTURES("raw_files");
    const std::string path = fixtures.Folder() / "square.r16";
    const std::vector<float> values = NumbersOf<float>(fixtures.Read("square.values.f32"));
    const std::vector<double> expected(values.begin(), values.end());
    const Decoded decoded = DecodeFile(path);
    EXPECT_EQ(decoded.Info.Width, 32);
    EXPECT_EQ(decoded.Info.Height, 32);
    EXPECT_EQ(decoded.Info.Type, SampleType::UInt16);
    EXPECT_TRUE(decoded.Info.TopDown);
    EXPECT_FALSE(decoded.Info.FileNodata.Set);
    EXPECT_FALSE(decoded.Info.Geo.Present());
    ExpectSameHeights(decoded.Heights, expected, 32);

    const Decoded asValues = DecodeFile(path, RawReading(0, 0, RawSamples::U16LE, HeightUnits::Values));
    EXPECT_EQ(asValues.Info.Type, SampleType::Float32);
    ExpectSameHeights(asValues.Heights, expected, 32);
    // Named .raw, the same file reads the same.
    WriteFile(fixtures.Folder() / "square.raw", ReadFile(path));
    ExpectSameHeights(DecodeFile(fixtures.Folder() / "square.raw").Heights, expected, 32);
}

// Under wrapped edges the top row's neighbour is the last row: a RAW file
// gives it from where it lies, in one read, not after every row before it.
TEST(RawHeightMaps, TheLastRowIsReadWhereItLies) {
    class Counting : public testing::MemoryInput {
    public:
        using MemoryInput::MemoryInput;
        std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override {
            ++Reads;
            return MemoryInput::ReadAt(offset, destination, count);
        }
        int Reads = 0;
    };
    Bytes words(2 * 64 * 64);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint8_t>(i * 7);
    Counting input(words);
    const auto decoder = FormatNamed("RAW")->OpenHeightMap(input, {});
    ASSERT_TRUE(decoder->HoldsAllRows());
    std::vector<std::uint16_t> last(64), first(64);
    decoder->ReadRowAhead(63, last.data());
    EXPECT_EQ(input.Reads, 1);
    decoder->ReadRow(first.data());  // and the rows in order still start at the first
    EXPECT_EQ(first[1], words[2] | words[3] << 8);
    EXPECT_EQ(last[0], words[2 * 64 * 63] | words[2 * 64 * 63 + 1] << 8);
}

struct RawKind {
    const char* File;
    RawSamples Samples;
    HeightUnits Units;
    SampleType Type;
};

// Each kind of sample, in the shape given, under the units asked: the
// numbers numpy stored (8- and 16-bit as stored under Auto and Normalised,
// as floats under Values; floats always as they are).
TEST(RawHeightMaps, EachSampleKindInTheShapeGiven) {
    NEED_FIXTURES("raw_files");
    const RawKind kinds[] = {
        {"u8", RawSamples::U8, HeightUnits::Auto, SampleType::UInt8},
        {"u8", RawSamples::U8, HeightUnits::Values, SampleType::Float32},
        {"u16le", RawSamples::U16LE, HeightUnits::Auto, SampleType::UInt16},
        {"u16le", RawSamples::U16LE, HeightUnits::Normalised, SampleType::UInt16},
        {"u16be", RawSamples::U16BE, HeightUnits::Auto, SampleType::UInt16},
        {"u16be", RawSamples::U16BE, HeightUnits::Values, SampleType::Float32},
        {"f32le", RawSamples::F32LE, HeightUnits::Auto, SampleType::Float32},
        {"f32le", RawSamples::F32LE, HeightUnits::Normalised, SampleType::Float32},
    };
    for (const RawKind& kind : kinds) {
        SCOPED_TRACE(std::string(kind.File) + " units " + std::to_string(static_cast<int>(kind.Units)));
        const std::vector<float> values = NumbersOf<float>(fixtures.Read(std::string(kind.File) + ".values.f32"));
        const Decoded decoded =
            DecodeFile(fixtures.Folder() / (std::string(kind.File) + ".raw"), RawReading(5, 3, kind.Samples, kind.Units));
        EXPECT_EQ(decoded.Info.Width, 5);
        EXPECT_EQ(decoded.Info.Height, 3);
        EXPECT_EQ(decoded.Info.Type, kind.Type);
        ExpectSameHeights(decoded.Heights, std::vector<double>(values.begin(), values.end()), 5);
    }
}

// Sizes that do not fit are refused, saying what was expected and how to
// give the shape; so are shapes that cannot be, and rows beyond the limit.
TEST(RawHeightMaps, SizesThatDoNotFitAreRefusedSayingWhatWasExpected) {
    const std::string damaged = "Height map is a damaged RAW file: ";
    const std::string how = "; give its shape with --raw WIDTHxHEIGHT[:u8|u16le|u16be|f32le]";
    struct Case {
        std::size_t Bytes;
        HeightReading Reading;
        std::string Message;
    };
    const Case cases[] = {
        {1000, {}, damaged + "its 1000 bytes are not a square of 16-bit little-endian samples (2 x side x side bytes: "
                             "22 x 22 takes 968 bytes, 23 x 23 takes 1058 bytes)" + how},
        {1, {}, damaged + "its 1 byte are not a square of 16-bit little-endian samples (2 x side x side bytes: "
                          "1 x 1 takes 2 bytes)" + how},
        {16, {}, damaged + "its 16 bytes are not a square of 16-bit little-endian samples (2 x side x side bytes: "
                           "2 x 2 takes 8 bytes, 3 x 3 takes 18 bytes)" + how},
        {29, RawReading(5, 3, RawSamples::U16LE), damaged + "its 29 bytes are not 5 x 3 samples of u16le, which take 30 bytes"},
        {31, RawReading(5, 3, RawSamples::U16BE), damaged + "its 31 bytes are not 5 x 3 samples of u16be, which take 30 bytes"},
        {14, RawReading(5, 3, RawSamples::U8), damaged + "its 14 bytes are not 5 x 3 samples of u8, which take 15 bytes"},
        {30, RawReading(5, 3, RawSamples::F32LE), damaged + "its 30 bytes are not 5 x 3 samples of f32le, which take 60 bytes"},
        {30, RawReading(0, 3, RawSamples::U16LE),
         "Height map is a RAW file of a kind that is not read: a width or height of 0 or less (0 x 3)"},
        {30, RawReading(5, -3, RawSamples::U16LE),
         "Height map is a RAW file of a kind that is not read: a width or height of 0 or less (5 x -3)"},
        {30, RawReading(2000000, 1, RawSamples::U8),
         "Height map is a RAW file of a kind that is not read: rows wider than 1048576 pixels"},
    };
    const auto raw = FormatNamed("RAW");
    ASSERT_NE(raw, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Bytes) + " bytes");
        MemoryInput input(Bytes(c.Bytes, 7));
        try {
            raw->OpenHeightMap(input, c.Reading);
            ADD_FAILURE() << "opened";
        } catch (const QuilvaneError& error) {
            EXPECT_EQ(std::string(error.what()), c.Message);
        }
    }
    // A square too wide for the limit in force is refused as rows too wide.
    FormatLimits narrow;
    narrow.RowPixels = 31;
    const ScopedFormatLimits scope(narrow);
    ExpectOpenRefused(*raw, Bytes(2 * 32 * 32, 0), HeightReading{},
                      "Height map is a RAW file of a kind that is not read: rows wider than 31 pixels");
}

// A file that shrinks while it is read (another program truncating it)
// fails as damaged at the row that is gone, and nothing is read past it.
TEST(RawHeightMaps, AFileCutWhileReadFailsAsDamaged) {
    class ShrinkingInput : public MemoryInput {
    public:
        using MemoryInput::MemoryInput;
        std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override {
            if (offset >= 8) return 0;
            return MemoryInput::ReadAt(offset, destination, std::min<std::int64_t>(count, 8 - offset));
        }
    };
    ShrinkingInput input(Bytes(2 * 4 * 4, 1));
    const auto decoder = FormatNamed("RAW")->OpenHeightMap(input, {});
    std::uint16_t row[4];
    decoder->ReadRow(row);
    EXPECT_EQ(row[0], 0x0101);
    try {
        decoder->ReadRow(row);
        ADD_FAILURE() << "read";
    } catch (const QuilvaneError& error) {
        EXPECT_STREQ(error.what(), "Height map is a damaged RAW file: the file ends early");
    }
}

}  // namespace
}  // namespace quilvane
