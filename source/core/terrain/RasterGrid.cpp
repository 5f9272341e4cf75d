// A GeoTIFF's grid and ground distances, from its tags as the file stores
// them. Nothing here trusts the tags' counts: every key is read within the
// arrays it points into, and a key that points outside them is skipped.
#include <quilvane/RasterGrid.h>

#include <cmath>
#include <cstddef>
#include <charconv>
#include <string>

#include <quilvane/QuilvaneError.h>
#include <optional>
#include <utility>

namespace quilvane {
namespace {

constexpr double kPi = 3.14159265358979323846;

// GeoKey ids and the tags a key's value may live in.
constexpr std::uint16_t kModelTypeKey = 1024;       // 1 projected, 2 geographic
constexpr std::uint16_t kRasterTypeKey = 1025;      // 1 pixel is area, 2 pixel is point
constexpr std::uint16_t kGeographicTypeKey = 2048;  // an EPSG geographic system
constexpr std::uint16_t kAngularUnitsKey = 2054;    // 9102 degree, 9101 radian
constexpr std::uint16_t kEllipsoidKey = 2056;       // an EPSG ellipsoid
constexpr std::uint16_t kSemiMajorKey = 2057;
constexpr std::uint16_t kSemiMinorKey = 2058;
constexpr std::uint16_t kInverseFlatteningKey = 2059;
constexpr std::uint16_t kDoubleParamsTag = 34736;

struct Ellipsoid {
    int Code;
    double SemiMajor, InverseFlattening;
};

// The ellipsoids of the common geographic systems (EPSG codes).
constexpr Ellipsoid kEllipsoids[] = {
    {7030, 6378137.0, 298.257223563},   // WGS 84
    {7019, 6378137.0, 298.257222101},   // GRS 1980
    {7043, 6378135.0, 298.26},          // WGS 72
    {7008, 6378206.4, 294.978698213898},  // Clarke 1866
    {7022, 6378388.0, 297.0},           // International 1924
    {7004, 6377397.155, 299.1528128},   // Bessel 1841
    {7035, 6371000.0, 0},               // a sphere of the mean radius
    {7047, 6370997.0, 0},               // GRS 1980 authalic sphere
};

// Geographic systems and their ellipsoids.
constexpr std::pair<int, int> kSystems[] = {
    {4326, 7030}, {4269, 7019}, {4258, 7019}, {4283, 7019}, {4322, 7043},
    {4267, 7008}, {4230, 7022}, {4314, 7004},
};

const Ellipsoid* EllipsoidOf(int code) {
    for (const Ellipsoid& e : kEllipsoids)
        if (e.Code == code) return &e;
    return nullptr;
}

// The GeoKey directory's keys, each read where it lies.
class GeoKeys {
public:
    explicit GeoKeys(const Georeferencing& geo) : geo_(geo) {}

    // A key stored in the directory itself (a short).
    std::optional<int> Short(std::uint16_t id) const {
        const std::uint16_t* entry = Find(id);
        if (!entry || entry[1] != 0) return std::nullopt;
        return entry[3];
    }

    // A key stored among the double parameters.
    std::optional<double> Double(std::uint16_t id) const {
        const std::uint16_t* entry = Find(id);
        if (!entry || entry[1] != kDoubleParamsTag || entry[2] < 1 || entry[3] >= geo_.GeoDoubles.size())
            return std::nullopt;
        return geo_.GeoDoubles[entry[3]];
    }

private:
    const std::uint16_t* Find(std::uint16_t id) const {
        const auto& keys = geo_.GeoKeys;
        if (keys.size() < 4) return nullptr;
        const std::size_t count = keys[3];
        for (std::size_t i = 0; i < count && 4 + 4 * i + 3 < keys.size(); ++i)
            if (keys[4 + 4 * i] == id) return &keys[4 + 4 * i];
        return nullptr;
    }

    const Georeferencing& geo_;
};

}  // namespace

RasterGrid GridOf(const Georeferencing& geo) {
    RasterGrid grid;
    const GeoKeys keys(geo);
    // The grid: scales and the first tiepoint, or else a transformation
    // without rotation. A file that has both is read as GDAL reads it, by
    // its scales, so that the two agree on its pixel size.
    const auto& m = geo.Transformation;
    if (geo.PixelScale.size() >= 2 && geo.Tiepoints.size() >= 6) {
        const auto& t = geo.Tiepoints;
        grid.Known = true;
        grid.StepX = geo.PixelScale[0];
        grid.StepY = -geo.PixelScale[1];
        grid.OriginX = t[3] - t[0] * grid.StepX;
        grid.OriginY = t[4] - t[1] * grid.StepY;
    } else if (m.size() >= 16) {
        if (m[1] == 0 && m[4] == 0) {
            grid.Known = true;
            grid.StepX = m[0];
            grid.StepY = m[5];
            grid.OriginX = m[3];
            grid.OriginY = m[7];
        } else {
            grid.Rotated = true;
        }
    }
    if (!(std::isfinite(grid.StepX) && std::isfinite(grid.StepY) && grid.StepX != 0 && grid.StepY != 0 &&
          std::isfinite(grid.OriginX) && std::isfinite(grid.OriginY)))
        grid.Known = false;
    // A grid of points names pixel centres: its corner is half a step back.
    if (grid.Known && keys.Short(kRasterTypeKey) == 2) {
        grid.OriginX -= grid.StepX / 2;
        grid.OriginY -= grid.StepY / 2;
    }

    grid.Geographic = keys.Short(kModelTypeKey) == 2;
    if (grid.Geographic && keys.Short(kAngularUnitsKey) == 9101) {  // radians
        grid.StepX *= 180 / kPi;
        grid.StepY *= 180 / kPi;
        grid.OriginX *= 180 / kPi;
        grid.OriginY *= 180 / kPi;
    }
    // The ellipsoid: given by its axes, by its code, or by the system's
    // code; WGS 84 where the file names none.
    if (const auto system = keys.Short(kGeographicTypeKey))
        for (const auto& [code, ellipsoid] : kSystems)
            if (code == *system) {
                grid.SemiMajor = EllipsoidOf(ellipsoid)->SemiMajor;
                grid.InverseFlattening = EllipsoidOf(ellipsoid)->InverseFlattening;
            }
    if (const auto code = keys.Short(kEllipsoidKey))
        if (const Ellipsoid* e = EllipsoidOf(*code)) {
            grid.SemiMajor = e->SemiMajor;
            grid.InverseFlattening = e->InverseFlattening;
        }
    // An inverse flattening of 0, or a semi-minor axis equal to the
    // semi-major one, is a sphere (GDAL writes +R=6371000 so).
    if (const auto a = keys.Double(kSemiMajorKey); a && *a > 0 && std::isfinite(*a)) {
        grid.SemiMajor = *a;
        if (const auto f = keys.Double(kInverseFlatteningKey); f && (*f == 0 || (*f > 1 && std::isfinite(*f))))
            grid.InverseFlattening = *f;
        else if (const auto b = keys.Double(kSemiMinorKey); b && *b > 0 && *b < *a)
            grid.InverseFlattening = *a / (*a - *b);
        else if (b && *b == *a)
            grid.InverseFlattening = 0;
    }

    for (const std::uint16_t key : geo.GeoKeys) grid.System += std::to_string(key) + ",";
    for (const double value : geo.GeoDoubles) grid.System += std::to_string(value) + ",";
    grid.System += geo.GeoAscii;
    return grid;
}

std::pair<double, double> GeographicPixelSize(double latitude, double stepX, double stepY, double a,
                                              double inverseFlattening) {
    // An inverse flattening of 0 stands for a sphere.
    const double f = inverseFlattening == 0 ? 0 : 1 / inverseFlattening;
    const double e2 = f * (2 - f);
    const double phi = latitude * (kPi / 180);
    const double sine = std::sin(phi);
    const double W = std::sqrt(1 - e2 * sine * sine);
    const double N = a / W;
    const double M = a * (1 - e2) / (W * W * W);
    return {N * std::cos(phi) * std::fabs(stepX) * (kPi / 180), M * std::fabs(stepY) * (kPi / 180)};
}

PixelSpacing SpacingOf(const RasterGrid& grid, std::int64_t firstRow) {
    PixelSpacing spacing;
    if (!grid.Geographic) {
        spacing.X = std::fabs(grid.StepX);
        spacing.Y = std::fabs(grid.StepY);
        return spacing;
    }
    spacing.PerRow = [grid, firstRow](std::int64_t row) {
        const double latitude = RowLatitude(grid, firstRow + row);
        // Past a pole the formula gives a negative distance, and so
        // normals pointing down: refused wherever a row is asked for.
        if (!(latitude >= -90 && latitude <= 90)) RaiseLatitudeOutside(latitude);
        return GeographicPixelSize(latitude, grid.StepX, grid.StepY, grid.SemiMajor, grid.InverseFlattening);
    };
    return spacing;
}

double RowLatitude(const RasterGrid& grid, std::int64_t row) {
    return grid.OriginY + (static_cast<double>(row) + 0.5) * grid.StepY;
}

void RaiseLatitudeOutside(double latitude) {
    char degrees[64];
    const auto end = std::to_chars(degrees, degrees + sizeof degrees, latitude).ptr;
    RaiseError("Height map has a row at latitude " + std::string(degrees, end) +
               "°, outside −90° to 90°: its georeferencing is not geographic degrees");
}

void CheckLatitudes(const RasterGrid& grid, std::int64_t firstRow, std::int64_t rows) {
    if (!grid.Geographic || rows <= 0) return;
    // Latitude is linear in the row: the first and the last row bound it.
    for (const std::int64_t row : {firstRow, firstRow + rows - 1}) {
        const double latitude = RowLatitude(grid, row);
        if (!(latitude >= -90 && latitude <= 90)) RaiseLatitudeOutside(latitude);
    }
}

}  // namespace quilvane
