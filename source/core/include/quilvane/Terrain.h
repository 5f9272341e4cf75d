// What terrain rasters add to a height map: heights that are missing
// (nodata), the ground distance between pixels, heights in their own units,
// the raster's place on the earth, and the geometry of a RAW file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quilvane {

// Which heights are missing. A missing pixel gets the flat normal
// (encode(0), encode(0), encode(1)) and alpha 0; a present pixel whose
// neighbour is missing takes itself for that neighbour, as clamp does at an
// edge. Value is compared with the sample as stored (an 8- or 16-bit sample
// as its integer, any other as a float); a NaN Value makes NaN samples the
// missing ones, and an infinite one (GDAL writes -inf) the samples of that
// infinity.
struct Nodata {
    bool Set = false;
    double Value = 0;

    static Nodata None() { return {}; }
    static Nodata Of(double value) { return {true, value}; }

    // Whether a float height that is not finite is a missing one rather
    // than a fault: NaN under a NaN value, an infinity under the same.
    bool MarksNonFinite(float height) const {
        if (!Set) return false;
        if (Value != Value) return height != height;
        return static_cast<double>(height) == Value;
    }
};

// The ground distance between neighbouring pixels, in the heights' unit: X
// from a column to the next, Y from a row to the next. Where PerRow is set
// it gives both for each row of the picture (counted from the top), as a
// geographic raster's pixels narrow toward the poles; else X and Y hold for
// every row. 1 and 1 is the plain model.
struct PixelSpacing {
    double X = 1;
    double Y = 1;
    std::function<std::pair<double, double>(std::int64_t row)> PerRow;

    bool Plain() const { return !PerRow && X == 1 && Y == 1; }
};

// What the samples' values are: Auto takes unsigned 8- and 16-bit samples as
// fractions of their range (byte × k, word × k16) and signed integers and
// floats as heights in their own units; the others force one reading on
// every kind of sample.
enum class HeightUnits : std::uint8_t { Auto, Normalised, Values };

// How a RAW height map's samples are stored.
enum class RawSamples : std::uint8_t { U8, U16LE, U16BE, F32LE };

// The geometry of a RAW height map: Width 0 for the usual square of
// 16-bit little-endian samples whose side follows from the file's size.
struct RawGeometry {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    RawSamples Samples = RawSamples::U16LE;
};

// A raster's place on the earth as a GeoTIFF keeps it: the model tags and
// the GeoKey directory with its parameters, kept as stored so that a normal
// map can carry them unchanged.
struct Georeferencing {
    std::vector<double> PixelScale;        // ModelPixelScaleTag (33550): X, Y, Z
    std::vector<double> Tiepoints;         // ModelTiepointTag (33922): I, J, K, X, Y, Z, ...
    std::vector<double> Transformation;    // ModelTransformationTag (34264): 16 values, row by row
    std::vector<std::uint16_t> GeoKeys;    // GeoKeyDirectoryTag (34735)
    std::vector<double> GeoDoubles;        // GeoDoubleParamsTag (34736)
    std::string GeoAscii;                  // GeoAsciiParamsTag (34737)

    bool Present() const { return !PixelScale.empty() || !Tiepoints.empty() || !Transformation.empty(); }
};

// What the alpha of an RGBA normal map holds: the height clamped to 0-1
// (Height), or whether the height is there at all, full where it is and 0
// where it is missing (Mask). Auto: Height for samples that are fractions of
// their range, Mask for heights in their own units (metres), where a height
// clamped to 0-1 means nothing and would hide the ground at or below 0.
enum class AlphaContent : std::uint8_t { Auto, Height, Mask };

// What a conversion is told of a terrain raster, as --nodata, --pixel-size,
// --heights, --raw and --alpha say.
struct TerrainChoices {
    bool NodataFromFile = true;  // the file's own missing value, where it names one
    Nodata Missing = {};         // otherwise these
    bool PixelSizeAuto = false;  // X and Y from the file's georeferencing
    double PixelX = 1;           // otherwise these
    double PixelY = 1;
    HeightUnits Units = HeightUnits::Auto;
    RawGeometry Raw = {};
    AlphaContent Alpha = AlphaContent::Auto;
};

}  // namespace quilvane
