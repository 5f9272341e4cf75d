// Where a georeferenced raster's pixels lie, read from its GeoTIFF tags: the
// grid its pixel sizes and a mosaic's tiles are found by, and the ground
// distance between its pixels.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <quilvane/Terrain.h>

namespace quilvane {

// A raster's grid: the corner of pixel (0, 0) and the step from a pixel to
// the next column and the next row, in the coordinate system's units
// (degrees for a geographic one; the row step is negative for the usual
// north-up raster), and its coordinate system.
struct RasterGrid {
    bool Known = false;       // the file gives a grid without rotation
    bool Rotated = false;     // the file gives a grid, but rotated or sheared (not Known)
    bool Geographic = false;  // longitude and latitude in degrees
    double OriginX = 0, OriginY = 0;
    double StepX = 0, StepY = 0;
    double SemiMajor = 6378137.0;             // of the ellipsoid, metres
    double InverseFlattening = 298.257223563; // WGS 84 unless the file names another; 0: a sphere
    std::string System;  // the GeoKeys and their parameters, for telling systems apart
};

// The grid of `geo`: from ModelPixelScale and a tiepoint, or else (as GDAL
// reads a file that has both) from a ModelTransformation without rotation
// or shear. Known is false where the tags give neither, or a rotated grid
// (Rotated); keys it cannot read are skipped.
RasterGrid GridOf(const Georeferencing& geo);

// The ground distance between neighbouring pixels of `grid`, in the heights'
// unit as the file's coordinate system gives it: the steps themselves for a
// projected raster; for a geographic one, metres for each row from the
// row's centre latitude on the grid's ellipsoid. `firstRow` is the grid row
// of the picture's row 0 (a tile's place in a mosaic). A row whose latitude
// lies outside -90 to 90 degrees is refused when asked for.
PixelSpacing SpacingOf(const RasterGrid& grid, std::int64_t firstRow = 0);

// The latitude of the centre of grid row `row` (degrees, for a geographic
// grid).
double RowLatitude(const RasterGrid& grid, std::int64_t row);

// Refuses a geographic grid whose rows [firstRow, firstRow + rows) reach
// past a pole, before any is converted, naming the first such row's
// latitude: "Height map has a row at latitude 90.25°, outside −90° to 90°:
// its georeferencing is not geographic degrees" (such a grid's numbers are
// metres or radians read as degrees, or it runs past a pole).
void CheckLatitudes(const RasterGrid& grid, std::int64_t firstRow, std::int64_t rows);
[[noreturn]] void RaiseLatitudeOutside(double latitude);

// The metres from a pixel to the next column (X) and to the next row (Y)
// at geodetic latitude `latitude` (degrees) for steps of `stepX` and
// `stepY` degrees, on the ellipsoid of semi-major axis `a` and inverse
// flattening `inverseFlattening`: X = N cos φ Δλ, Y = M Δφ with
// N = a / W, M = a (1 − e²) / W³, W = √(1 − e² sin² φ), e² = f (2 − f).
std::pair<double, double> GeographicPixelSize(double latitude, double stepX, double stepY, double a,
                                              double inverseFlattening);

}  // namespace quilvane
