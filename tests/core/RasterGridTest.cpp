// A GeoTIFF's grid from its tags, and the ground distances of its pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <quilvane/RasterGrid.h>

namespace quilvane {
namespace {

// GeoKeys as GDAL writes a geographic WGS 84 raster, and a projected one.
Georeferencing Geographic() {
    Georeferencing geo;
    geo.PixelScale = {1.0 / 3600, 1.0 / 3600, 0};
    geo.Tiepoints = {0, 0, 0, 8.0, 47.0, 0};
    geo.GeoKeys = {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326};
    return geo;
}

TEST(RasterGrid, ReadsScaleAndTiepointOrATransformation) {
    const RasterGrid grid = GridOf(Geographic());
    ASSERT_TRUE(grid.Known);
    EXPECT_TRUE(grid.Geographic);
    EXPECT_EQ(grid.OriginX, 8.0);
    EXPECT_EQ(grid.OriginY, 47.0);
    EXPECT_EQ(grid.StepY, -1.0 / 3600);

    Georeferencing projected;
    projected.Transformation = {30, 0, 0, 500000, 0, -30, 0, 5200000, 0, 0, 0, 0, 0, 0, 0, 1};
    const RasterGrid utm = GridOf(projected);
    ASSERT_TRUE(utm.Known);
    EXPECT_FALSE(utm.Geographic);
    EXPECT_EQ(utm.OriginY, 5200000);
    const PixelSpacing spacing = SpacingOf(utm);
    EXPECT_EQ(spacing.X, 30);
    EXPECT_EQ(spacing.Y, 30);
    EXPECT_FALSE(spacing.PerRow);

    // A rotated grid has no pixel size of its own, and is said to be rotated.
    projected.Transformation[1] = 0.5;
    EXPECT_FALSE(GridOf(projected).Known);
    EXPECT_TRUE(GridOf(projected).Rotated);
    // A file with both a transformation and scales is read by its scales,
    // as GDAL reads it, so that the two agree on its pixel size.
    Georeferencing both = Geographic();
    both.Transformation = {2, 0, 0, 9, 0, -2, 0, 48, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(GridOf(both).StepX, 1.0 / 3600);
    EXPECT_EQ(GridOf(both).OriginY, 47.0);
    // A tiepoint naming a pixel centre (PixelIsPoint) puts the corner half a
    // step back.
    Georeferencing point = Geographic();
    point.GeoKeys[11] = 2;
    EXPECT_DOUBLE_EQ(GridOf(point).OriginY, 47.0 + 0.5 / 3600);
}

TEST(RasterGrid, GeographicPixelSizesFollowTheEllipsoid) {
    // One degree on WGS 84 from the radii of curvature: a·π/180 of
    // longitude and a(1 − e²)·π/180 of latitude at the equator; 55800.00 m
    // and 111412.29 m at 60°, as tables of a degree's length give them.
    const double a = 6378137, f = 298.257223563;
    auto [x0, y0] = GeographicPixelSize(0, 1, 1, a, f);
    EXPECT_NEAR(x0, 111319.4908, 1e-4);
    EXPECT_NEAR(y0, 110574.2758, 1e-4);
    auto [x60, y60] = GeographicPixelSize(60, 1, -1, a, f);
    EXPECT_NEAR(x60, 55800.0016, 1e-4);
    EXPECT_NEAR(y60, 111412.2875, 1e-4);

    // Each row's latitude is its centre's; the first row of a tile counts
    // on from the mosaic's top.
    const RasterGrid grid = GridOf(Geographic());
    const PixelSpacing spacing = SpacingOf(grid);
    ASSERT_TRUE(spacing.PerRow);
    const auto row10 = spacing.PerRow(10);
    EXPECT_EQ(row10, GeographicPixelSize(47.0 - 10.5 / 3600, grid.StepX, grid.StepY, a, f));
    EXPECT_EQ(SpacingOf(grid, 4).PerRow(6), row10);
}

TEST(RasterGrid, TheFilesEllipsoidIsUsedWhereItNamesOne) {
    Georeferencing geo = Geographic();
    geo.GeoKeys[15] = 4267;  // NAD27, on Clarke 1866
    EXPECT_EQ(GridOf(geo).SemiMajor, 6378206.4);
    geo.GeoKeys[15] = 32767;  // user-defined, with the axes as parameters
    geo.GeoKeys[3] = 5;
    geo.GeoKeys.insert(geo.GeoKeys.end(), {2057, 34736, 1, 0, 2059, 34736, 1, 1});
    geo.GeoDoubles = {6378000, 300};
    const RasterGrid grid = GridOf(geo);
    EXPECT_EQ(grid.SemiMajor, 6378000);
    EXPECT_EQ(grid.InverseFlattening, 300);
}

TEST(RasterGrid, HostileTagsAreReadWithinTheirArrays) {
    Georeferencing geo = Geographic();
    geo.GeoKeys[3] = 60000;                                           // more keys than stored
    geo.GeoKeys.insert(geo.GeoKeys.end(), {2057, 34736, 1, 999});  // a parameter past the end
    const RasterGrid grid = GridOf(geo);
    EXPECT_TRUE(grid.Known);
    EXPECT_EQ(grid.SemiMajor, 6378137);
    for (const double bad : {0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        Georeferencing broken = Geographic();
        broken.PixelScale[0] = bad;
        EXPECT_FALSE(GridOf(broken).Known) << bad;
    }
    EXPECT_FALSE(GridOf(Georeferencing{}).Known);
}

// A sphere is named by an inverse flattening of 0 (GDAL's +R=6371000) or
// equal axes; its pixel sizes have no flattening at all.
TEST(RasterGrid, ASphereIsASphere) {
    for (const auto& [keys, doubles] : std::vector<std::pair<std::vector<std::uint16_t>, std::vector<double>>>{
             {{1, 1, 0, 3, 1024, 0, 1, 2, 2057, 34736, 1, 0, 2059, 34736, 1, 1}, {6371000, 0}},
             {{1, 1, 0, 3, 1024, 0, 1, 2, 2057, 34736, 1, 0, 2058, 34736, 1, 1}, {6371000, 6371000}},
         }) {
        Georeferencing geo = Geographic();
        geo.GeoKeys = keys;
        geo.GeoDoubles = doubles;
        const RasterGrid grid = GridOf(geo);
        EXPECT_EQ(grid.SemiMajor, 6371000);
        EXPECT_EQ(grid.InverseFlattening, 0);
        const auto [x, y] = GeographicPixelSize(60, 1, -1, grid.SemiMajor, grid.InverseFlattening);
        const double degree = 6371000 * 3.14159265358979323846 / 180;
        EXPECT_NEAR(x, degree * std::cos(60 * 3.14159265358979323846 / 180), 1e-6);
        EXPECT_NEAR(y, degree, 1e-6);
    }
}

// Rows past a pole (metres or radians read as degrees) are refused before
// the work and wherever a row's size is asked for, naming the latitude.
TEST(RasterGrid, LatitudesPastAPoleAreRefused) {
    Georeferencing geo = Geographic();
    geo.PixelScale = {0.5, 0.5, 0};
    geo.Tiepoints = {0, 0, 0, 8.0, 90.5, 0};
    const RasterGrid grid = GridOf(geo);
    try {
        CheckLatitudes(grid, 0, 10);
        FAIL() << "not refused";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Height map has a row at latitude 90.25°, outside −90° to 90°: its georeferencing is "
                               "not geographic degrees");
    }
    EXPECT_THROW(SpacingOf(grid).PerRow(0), std::exception);
    // A grid that stays within the poles passes, up to its last row.
    Georeferencing inside = Geographic();
    EXPECT_NO_THROW(CheckLatitudes(GridOf(inside), 0, 3600 * 137));
    EXPECT_THROW(CheckLatitudes(GridOf(inside), 0, 3600 * 138), std::exception);
}

}  // namespace
}  // namespace quilvane
