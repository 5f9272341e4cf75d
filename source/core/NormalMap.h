// Normal-map generation: the normals of a height map and the normal-map file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ByteBuffer.h"
#include <quilvane/FileRules.h>
#include <quilvane/ImageFormats.h>
#include <quilvane/Layouts.h>
#include <quilvane/Progress.h>
#include <quilvane/ReadImageState.h>
#include <quilvane/WriteCommand.h>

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

// What a conversion is asked for besides its files and scale.
struct ConversionChoices {
    SampleLayout Layout = SampleLayout::RGB;
    OutputFormat Format = OutputFormat::RGB;
    int Threads = 0;  // 0: one per hardware thread
    NormalAxes Axes = NormalAxes::Rows;
    EdgeMode Edges = EdgeMode::Wrap;
    HeightChannel Channel = HeightChannel::Default;
    int Depth = 8;              // bits per component of the normal map: 8, or 16 for PNG and TIFF
    int CompressionLevel = -1;  // the encoder's, -1 for its default
    ProgressReport Progress = {};  // told how far the band loop has come; empty: nothing told
    FileRules Rules = {};          // how the height map and the normal map are opened
};

// Converts the height map `image.HeightMapFileName` into `NormalMapFileName`.
// A bitmap (or a file no format claims) gives the bytes and messages of
// reading it whole and writing its normal map with the routines above, but
// without holding either image in memory: bands of rows are read, computed
// and written on up to `choices.Threads` threads at once. A height map in a
// registered format (<quilvane/ImageFormats.h>) is decoded row by row; a
// normal map named with a registered format's extension is encoded row by
// row, else written as a bitmap. Leaves `image` as those routines would,
// or for another format with its dimensions and the bitmap headers of the
// output.
void ConvertHeightMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                      const ConversionChoices& choices);

// The same into memory: the normal map's entries in picture order, 8-bit
// red, green, blue and the height as alpha, whatever `choices` says of the
// output's format and depth. The same reading, arithmetic and messages; no
// file is created. Leaves `image` as a conversion to a file would.
NormalPicture ConvertHeightMapToPicture(ReadImageState& image, float Scale, const ConversionChoices& choices);

// The same with the choices given one by one, as earlier callers do.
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
