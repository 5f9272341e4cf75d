// What reading a height map found: its name, headers and dimensions.
#pragma once

#include <cstdint>
#include <string>

#include <quilvane/BitmapHeaders.h>

namespace quilvane {

// Module state of the reader: what the last successful read found. The
// generator takes the dimensions and headers from here.
struct ReadImageState {
    std::string HeightMapFileName;
    std::int32_t ImageWidth = 0;
    std::int32_t ImageHeight = 0;
    BitmapFileHeader FileHeader;
    BitmapInfoHeader InfoHeader;
    std::int64_t PixelDataSize = 0;  // file length − 54
};

}  // namespace quilvane
