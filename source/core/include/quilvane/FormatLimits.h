// How much a height map's file may make the core and the formats hold: one
// record of every size limit, read where a decoder or encoder is opened, so
// that a file claiming a huge picture is refused before anything the size of
// the picture is allocated.
//
// The values are today's defaults; tests shrink them with ScopedFormatLimits
// to reach a limit with small files.
#pragma once

#include <cstdint>

namespace quilvane {

struct FormatLimits {
    // The widest rows a decoder hands over. A conversion holds a few rows of
    // heights at once however tall the picture is, and a decoder a row or a
    // block of its own, so the width alone bounds what a header can make
    // either allocate. CheckRowWidth refuses wider rows.
    std::int64_t RowPixels = std::int64_t{1} << 20;

    // Pixels held in memory at once where a format cannot hand over rows as
    // it decodes (or writes whole); larger pictures are refused with
    // kImageTooLarge before anything is allocated.
    std::int64_t WholeImagePixels = std::int64_t{1} << 28;

    // Bytes of heights a conversion holds whole rather than decode the file
    // twice to reach its last row first: 64 MiB, a 4096 x 4096 picture of
    // float heights, 8192 x 8192 of bytes.
    std::int64_t HeldHeightBytes = std::int64_t{64} << 20;

    // The most bytes one buffer of a format library may take (a TIFF
    // scanline, row of tiles or stored strip): a row of tiles of 2^28 pixels
    // of four bytes, 1 GiB.
    std::int64_t LibraryBufferBytes = std::int64_t{1} << 30;

    // The most one block of an OpenEXR file may unpack to over all its
    // channels: 256 MiB (the library holds it twice, and the chosen channel
    // as floats beside it).
    std::int64_t BlockBytes = std::int64_t{256} << 20;

    // What libjpeg may allocate for one picture: its largest, held as
    // coefficients (6 bytes a pixel of three components), and 64 MiB for its
    // row buffers and tables.
    std::int64_t LibraryMemoryBytes = 6 * (std::int64_t{1} << 28) + (std::int64_t{64} << 20);
};

// The limits in force, for the whole process.
FormatLimits CurrentFormatLimits();

// Puts `limits` in force for the lifetime of the object, then the ones
// before it again. For tests: set them while no conversion runs.
class ScopedFormatLimits {
public:
    explicit ScopedFormatLimits(const FormatLimits& limits);
    ~ScopedFormatLimits();
    ScopedFormatLimits(const ScopedFormatLimits&) = delete;
    ScopedFormatLimits& operator=(const ScopedFormatLimits&) = delete;

private:
    FormatLimits previous_;
};

}  // namespace quilvane
