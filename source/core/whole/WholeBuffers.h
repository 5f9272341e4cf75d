// The whole-buffer routines: the reader that returns a height map's pixel
// bytes in one buffer (ReadImageRGB, ReadImageB) and the four generator
// routines that write the normal map of such a buffer. They keep the
// interface earlier versions had and run on the conversion's own steps (the
// sample geometry, the band loop); a conversion itself never holds a whole
// picture this way.
#pragma once

#include <cstdint>
#include <string>

#include <quilvane/BitmapHeaders.h>
#include <quilvane/Layouts.h>
#include <quilvane/ReadImageState.h>

#include "ByteBuffer.h"
#include "ReadImage.h"

namespace quilvane {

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

// Writes the normal map of `HeightData` to `NormalMapFileName`: the headers
// of `image` with the bit count (and the size fields) of the output, then one
// entry per sample, in rows padded to 4 bytes for a recognised bitmap (see
// SampleGeometry). `order` tells where the height byte of an RGB sample
// lies in `HeightData`. Returns the entries, owned by the caller. Checks that
// the buffer holds every sample before touching the file; any failure leaves
// an existing file of that name as it was.
ByteBuffer WriteNormalMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                          const ByteBuffer& HeightData, SampleLayout layout, OutputFormat format,
                          RgbOrder order = RgbOrder::Exchanged, int threads = 0);

// Computes the same normal-map file in memory, headers and entries, with the
// same checks and errors except those of writing a file. For tests and fuzzing.
ByteBuffer NormalMapFileInMemory(ReadImageState& image, float Scale, const ByteBuffer& HeightData, SampleLayout layout,
                                 OutputFormat format, RgbOrder order = RgbOrder::Exchanged, int threads = 0);

// The four generator routines, for buffers as ReadImageRGB and ReadImageB return them.
ByteBuffer WriteNormalMapRGBA(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                              const ByteBuffer& HeightData);
ByteBuffer WriteNormalMapRGB(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                             const ByteBuffer& HeightData);
ByteBuffer WriteNormalMapRGBAFromB(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                                   const ByteBuffer& HeightData);
ByteBuffer WriteNormalMapRGBFromB(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                                  const ByteBuffer& HeightData);

}  // namespace quilvane
