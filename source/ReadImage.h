// Height-map input: the bitmap headers and the pixel bytes of a height map.
#pragma once

#include <cstdint>
#include <string>

#include "BitmapHeaders.h"
#include "ByteBuffer.h"
#include "ImageFile.h"

namespace quilvane {

// How the pixel bytes are read: three bytes per sample (the first stored
// byte being the height) or one byte per sample.
enum class SampleLayout { RGB, OneByte };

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
// RGB layout, as stored).
struct SampleGeometry {
    std::int64_t Offset = kHeadersSize;
    std::int64_t RowStride = 0;
    int PixelStride = 1;
    std::int32_t Width = 0;  // no samples when Width or Rows is 0
    std::int32_t Rows = 0;
};
SampleGeometry SampleGeometryOf(const ReadImageState& state, SampleLayout layout);

// Reads the height map `state.HeightMapFileName` into `state`, leaving the
// bytes as stored (no exchange in the RGB layout: the height stays the first
// byte of each sample). The write command uses this to spare a pass.
ByteBuffer ReadHeightMapAsStored(ReadImageState& state);

}  // namespace quilvane
