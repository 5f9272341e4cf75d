// Normal-map generation: the normals of a height map and the normal-map file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ByteBuffer.h"
#include <quilvane/Layouts.h>
#include <quilvane/ReadImageState.h>

#include "ReadImage.h"

namespace quilvane {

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

// Converts the height map `image.HeightMapFileName` into `NormalMapFileName`
// with the bytes and messages of reading it whole and writing its normal map
// with the routines above, but without holding either image in memory: bands
// of rows are read, computed and written on up to `threads` threads at once
// (0: one per hardware thread). Leaves `image` as those routines would.
// `axes` and `edges` choose the channels and neighbours (those routines
// know only the defaults).
void ConvertHeightMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale, SampleLayout layout,
                      OutputFormat format, int threads = 0, NormalAxes axes = NormalAxes::Rows,
                      EdgeMode edges = EdgeMode::Wrap);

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
