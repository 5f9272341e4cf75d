// Writes a small GeoTIFF height map, as a surveying program would hand one
// over: 16-bit grey heights in one uncompressed strip, placed on UTM zone 33N
// by a pixel scale and a tiepoint. Standard C++ only, so that the file is no
// product of the library that reads it.
//   write_geotiff FILE
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes;

void Put16(std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::uint32_t v) {
    Put16(static_cast<std::uint16_t>(v));
    Put16(static_cast<std::uint16_t>(v >> 16));
}
void PutDouble(double d) {
    std::uint64_t v;
    static_assert(sizeof v == sizeof d);
    std::memcpy(&v, &d, sizeof v);
    Put32(static_cast<std::uint32_t>(v));
    Put32(static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_geotiff FILE\n");
        return 2;
    }
    // Lopsided, with a different height at every pixel: a swap of rows and
    // columns or a flip shows in the normal map.
    constexpr std::uint16_t kWidth = 7, kHeight = 5;
    const double scale[] = {30, 30, 0};
    const double tiepoint[] = {0, 0, 0, 500000, 5200000, 0};
    // Version 1.1.0, three keys: projected model, pixel is area, EPSG 32633.
    const std::uint16_t keys[] = {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633};
    constexpr std::uint16_t kEntries = 14;
    const std::uint32_t scaleAt = 8 + 2 + kEntries * 12 + 4;
    const std::uint32_t tiepointAt = scaleAt + sizeof scale;
    const std::uint32_t keysAt = tiepointAt + sizeof tiepoint;
    const std::uint32_t pixelsAt = keysAt + sizeof keys;
    const std::uint32_t pixelBytes = kWidth * kHeight * 2;

    bytes = {'I', 'I'};
    Put16(42);
    Put32(8);
    Put16(kEntries);
    // tag, type (3 short, 4 long, 12 double), count, value or offset; by tag.
    auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        Put16(tag);
        Put16(type);
        Put32(count);
        Put32(value);  // a short lies in the first two bytes, little-endian
    };
    entry(256, 3, 1, kWidth);
    entry(257, 3, 1, kHeight);
    entry(258, 3, 1, 16);       // bits per sample
    entry(259, 3, 1, 1);        // no compression
    entry(262, 3, 1, 1);        // black is zero
    entry(273, 4, 1, pixelsAt);  // the strip
    entry(277, 3, 1, 1);        // samples per pixel
    entry(278, 3, 1, kHeight);  // rows per strip
    entry(279, 4, 1, pixelBytes);
    entry(284, 3, 1, 1);        // chunky
    entry(339, 3, 1, 1);        // unsigned integers
    entry(33550, 12, 3, scaleAt);
    entry(33922, 12, 6, tiepointAt);
    entry(34735, 3, sizeof keys / 2, keysAt);
    Put32(0);  // no further directory
    for (double d : scale) PutDouble(d);
    for (double d : tiepoint) PutDouble(d);
    for (std::uint16_t k : keys) Put16(k);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) Put16(static_cast<std::uint16_t>(1200 + (x * 37 + y * 101) % 409));

    std::FILE* file = std::fopen(argv[1], "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
