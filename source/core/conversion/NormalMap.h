// Normal-map generation: the normals of a height map and the normal-map file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ByteBuffer.h"
#include <quilvane/FileRules.h>
#include <quilvane/ImageFormats.h>
#include <quilvane/Layouts.h>
#include <quilvane/Progress.h>
#include <quilvane/ReadImageState.h>
#include <quilvane/WriteCommand.h>

#include "BitmapFormat.h"
#include "ImageFile.h"
#include "NormalKernel.h"
#include "ReadImage.h"

namespace quilvane {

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
    TerrainChoices Terrain = {};   // nodata, pixel size, units of the heights, RAW geometry
    const MosaicTile* Tile = nullptr;  // one tile of a mosaic: the heights beyond its edges
    MemoryBudget Memory = {};      // the most the conversion may hold at once
    // The gate the decoder and the encoder report through, made from
    // Progress by the conversion itself; callers leave it empty.
    ProgressGate* Gate = nullptr;
    GradientKernel Kernel = GradientKernel::Forward;  // how the height steps are taken
};

// The choices of a conversion as the write command's inputs give them.
ConversionChoices ChoicesOf(const WriteCommandInputs& inputs);

// The header of the height map `fileName` as a conversion reads it.
HeightImageInfo HeightMapInfoOf(const std::string& fileName, const ConversionChoices& choices);

// Converts the height map `image.HeightMapFileName` into `NormalMapFileName`.
// A bitmap (or a file no format claims) gives the bytes and messages of
// reading it whole and writing its normal map with the whole-buffer routines
// (WholeBuffers.h), but without holding either image in memory: bands of rows are read, computed
// and written on up to `choices.Threads` threads at once. A height map in a
// registered format (<quilvane/ImageFormats.h>) is decoded row by row; a
// normal map named with a registered format's extension is encoded row by
// row, else written as a bitmap. Leaves `image` as those routines would,
// or for another format with its dimensions and the bitmap headers of the
// output.
void ConvertHeightMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                      const ConversionChoices& choices);

// Reads the heights of the height map `fileName` row by row, as a
// conversion under `choices` delivers them to the kernel (packed samples of
// the returned info's Type), computing nothing: `row` gets each row's place
// from the top of the picture and its samples, valid during the call. Only
// for a format read through its decoder (every georeferenced one); the
// bitmap and packed samples raise "Height map is not georeferenced: ...".
// A mosaic's first pass reads its tiles' edges so.
HeightImageInfo ReadHeightRows(const std::string& fileName, const ConversionChoices& choices,
                               const std::function<void(std::int32_t pictureRow, const std::uint8_t* samples)>& row);

// The same into memory: the normal map's entries in picture order, 8-bit
// red, green, blue and the height as alpha, whatever `choices` says of the
// output's format and depth. The same reading, arithmetic and messages; no
// file is created. Leaves `image` as a conversion to a file would.
NormalPicture ConvertHeightMapToPicture(ReadImageState& image, float Scale, const ConversionChoices& choices);

// The same with the choices given one by one, as earlier callers do.
void ConvertHeightMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale, SampleLayout layout,
                      OutputFormat format, int threads = 0, NormalAxes axes = NormalAxes::Rows,
                      EdgeMode edges = EdgeMode::Wrap);

}  // namespace quilvane
