// quilvane_plane_check: the normals of raw heights in memory, for comparing
// builds for other processors and systems byte for byte where the formats
// library (and so 16-bit and float height maps) is not built.
// Usage: quilvane_plane_check HEIGHTS WIDTH HEIGHT SAMPLEBYTES SCALE AXES EDGES FORMAT DEPTH OUT [NODATA X,Y]
//   HEIGHTS: samples in rows from the top, 1 (byte), 2 (16-bit, little endian) or 4 (float) bytes each
//   AXES rows|opengl|directx, EDGES wrap|clamp, FORMAT rgb|rgba, DEPTH 8|16
//   NODATA: the missing heights' value, nan or none; X,Y: the pixel size
// Writes the entries (red first, 16-bit components little endian) to OUT, or
// prints the error and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <quilvane/QuilvaneError.h>

#include "NormalKernel.h"

int main(int argc, char** argv) {
    if (argc != 11 && argc != 13) {
        std::fprintf(stderr, "usage: %s HEIGHTS WIDTH HEIGHT SAMPLEBYTES SCALE AXES EDGES FORMAT DEPTH OUT [NODATA X,Y]\n",
                     argv[0]);
        return 2;
    }
    using namespace quilvane;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::uint8_t> heights((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HeightPlane plane;
    plane.Width = std::atoi(argv[2]);
    plane.Height = std::atoi(argv[3]);
    plane.SampleBytes = std::atoi(argv[4]);
    plane.PixelStride = plane.SampleBytes;
    plane.RowStride = std::ptrdiff_t{plane.Width} * plane.SampleBytes;
    if (heights.size() != static_cast<std::size_t>(plane.RowStride) * plane.Height) {
        std::fprintf(stderr, "%s holds %zu bytes, not width x height x sample bytes\n", argv[1], heights.size());
        return 2;
    }
    // Samples in the machine's order, as the kernel takes them (the files are little endian).
    std::vector<std::uint8_t> samples(heights.size());
    for (std::size_t i = 0; i < heights.size(); i += static_cast<std::size_t>(plane.SampleBytes))
        for (int b = 0; b < plane.SampleBytes; ++b) {
            const std::uint32_t one = 1;
            const bool little = *reinterpret_cast<const std::uint8_t*>(&one) == 1;
            samples[i + b] = heights[i + (little ? b : plane.SampleBytes - 1 - b)];
        }
    plane.Base = samples.data();
    const float scale = std::strtof(argv[5], nullptr);
    NormalConvention convention;
    convention.Axes = std::strcmp(argv[6], "opengl") == 0    ? NormalAxes::OpenGL
                      : std::strcmp(argv[6], "directx") == 0 ? NormalAxes::DirectX
                                                              : NormalAxes::Rows;
    convention.Edges = std::strcmp(argv[7], "clamp") == 0 ? EdgeMode::Clamp : EdgeMode::Wrap;
    convention.TopDown = true;
    convention.RedFirst = true;
    convention.Wide = std::atoi(argv[9]) == 16;
    if (argc == 13) {
        if (std::strcmp(argv[11], "none") != 0) convention.Missing = Nodata::Of(std::strtod(argv[11], nullptr));
        char* comma = nullptr;
        convention.Spacing.X = std::strtod(argv[12], &comma);
        convention.Spacing.Y = *comma == ',' ? std::strtod(comma + 1, nullptr) : convention.Spacing.X;
    }
    const OutputFormat format = std::strcmp(argv[8], "rgba") == 0 ? OutputFormat::RGBA : OutputFormat::RGB;
    const int entry = EntryBytes(format, convention);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(entry) * plane.Width * plane.Height);
    try {
        ComputeNormalMap(plane, scale, format, out.data(), std::ptrdiff_t{entry} * plane.Width, 0, convention);
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    if (convention.Wide) {
        for (std::size_t i = 0; i < out.size(); i += 2) {
            std::uint16_t word;
            std::memcpy(&word, &out[i], 2);
            out[i] = static_cast<std::uint8_t>(word & 0xFF);
            out[i + 1] = static_cast<std::uint8_t>(word >> 8);
        }
    }
    std::ofstream(argv[10], std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                    static_cast<std::streamsize>(out.size()));
    return 0;
}
