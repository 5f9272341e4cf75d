// Height-map input: the bitmap headers and the pixel bytes of a height map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <quilvane/BitmapHeaders.h>
#include <quilvane/Layouts.h>
#include <quilvane/ReadImageState.h>

#include "ByteBuffer.h"
#include "ImageFile.h"

namespace quilvane {

// Where the height byte of a sample in the RGB layout lies in a buffer of
// pixel bytes: third after the reader's exchange (ReadImageRGB), first as
// stored in the file.
enum class RgbOrder { Exchanged, AsStored };

// Reads the height map `name` in the RGB layout: the headers and dimensions
// into the outputs, and all bytes after the headers into the returned buffer
// (null when there are none), with the first and third byte of every sample
// exchanged. The caller owns the buffer. On failure the outputs set so far
// keep their new values and the file is closed.
ByteBuffer ReadImageRGB(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                        BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize);

// The same in the one-byte layout: the buffer holds the bytes as stored.
ByteBuffer ReadImageB(const std::string& name, std::int32_t& ImageWidth, std::int32_t& ImageHeight,
                      BitmapFileHeader& FileHeader, BitmapInfoHeader& InfoHeader, std::int64_t& PixelDataSize);

// Opens the height map `state.HeightMapFileName` and reads its headers into
// `state` (PixelDataSize, FileHeader, InfoHeader, ImageWidth, ImageHeight):
// the steps every read starts with. Returns the open file.
InputFile OpenHeightMap(ReadImageState& state);

// Where the height samples of a file whose headers `state` holds lie in it:
// the height byte of sample (x, y) is at file offset
// Offset + y × RowStride + x × PixelStride (the first byte of a sample in the
// RGB layout, as stored), for x < Width and y < Rows in stored order.
//
// A recognised bitmap ("BM", a 40-, 108- or 124-byte info header, not
// compressed, 24 or 32 bits per pixel for the RGB layout, 8 for the one-byte
// layout, width > 0, height ≠ 0, its pixels after its headers and every row
// in the file, padding included) has its samples at bfOffBits, in rows padded to 4 bytes,
// |biHeight| of them. A 32-bit bitmap (BI_RGB or BI_BITFIELDS) is read in
// the RGB layout with four bytes per sample, the height being the byte stored
// first, as in 24 bits: blue with the standard masks every common writer
// uses; the masks themselves are not looked at.
// Every other file is packed: samples one after the other from offset 54,
// width × height of them (none when either is 0 or less), whatever the
// header says.
struct SampleGeometry {
    bool Bitmap = false;  // a recognised bitmap rather than packed samples
    std::int64_t Offset = kHeadersSize;
    std::int64_t RowStride = 0;
    int PixelStride = 1;
    std::int32_t Width = 0;  // no samples when Width or Rows is 0
    std::int32_t Rows = 0;
    bool TopDown = false;  // rows stored from the top of the picture down (a negative bitmap height)

    std::int64_t Samples() const { return std::int64_t{Width} * Rows; }
};
SampleGeometry SampleGeometryOf(const ReadImageState& state, SampleLayout layout);

// The same from the headers and the pixel-data size (file length − 54).
SampleGeometry LocateSamples(const BitmapFileHeader& FileHeader, const BitmapInfoHeader& InfoHeader,
                             std::int64_t PixelDataSize, SampleLayout layout);

// Whether a file of PixelDataSize + 54 bytes holds every sample of `g` whole.
bool HoldsSamples(const SampleGeometry& g, std::int64_t PixelDataSize);

// Reads a height-map file held in memory (`size` bytes at `data`) into
// `state` and returns every byte after the headers as stored (RgbOrder::
// AsStored), through the same parsing steps as a file: the failures are those
// of a file of these bytes ("Read beyond end of file" when it is too short
// for its headers).
ByteBuffer ReadHeightMapFromMemory(ReadImageState& state, const std::uint8_t* data, std::size_t size);

}  // namespace quilvane
