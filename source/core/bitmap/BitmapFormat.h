// The core's own format, the bitmap, as the first entry of the table of
// formats, and the bitmap code the conversion and the whole-buffer routines
// (WholeBuffers.h) share: the headers of a normal map written as a bitmap,
// and the samples of a height map held in a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <quilvane/ImageFormats.h>
#include <quilvane/Layouts.h>
#include <quilvane/ReadImageState.h>

#include "ByteBuffer.h"
#include "ImageFile.h"
#include "NormalKernel.h"
#include "ReadImage.h"

namespace quilvane {

std::shared_ptr<const ImageFormat> TheBitmapFormat();

// Refuses pixel data that cannot hold every sample the headers describe,
// before anything is written: nothing is ever read past the data. A file
// that is not a bitmap (packed samples) is told which formats are
// recognised, and how.
void CheckPixelData(const ReadImageState& image, const SampleGeometry& g, std::int64_t PixelDataSize);

// The bitmap headers of a normal map of a `width` × `height` picture whose
// rows are written from the bottom up (or, with `topDown`, from the top
// down), set in `image`, with the geometry PrepareOutputHeader takes.
SampleGeometry BitmapOfPicture(ReadImageState& image, std::int32_t width, std::int32_t height, bool topDown);

// Sets `image`'s headers to those of a plain bitmap normal map of a `width`
// × `height` picture in `format` (a 40-byte info header, pixels at 54, rows
// padded to 4 bytes, from the bottom up or, with `topDown`, from the top
// down) and returns the bytes of a row.
std::ptrdiff_t BitmapHeadersOfPicture(ReadImageState& image, std::int32_t width, std::int32_t height, bool topDown,
                                      OutputFormat format);

// Sets the output's headers in `image` for the samples of `g` in `format`
// and returns the bytes per output row (see BitmapFormat.cpp).
std::ptrdiff_t PrepareOutputHeader(ReadImageState& image, const SampleGeometry& g, OutputFormat format);

// The samples of a buffer that holds the file from offset 54 on, checked to
// lie in it.
SampleGeometry GeometryOfBuffer(const ReadImageState& image, const ByteBuffer& HeightData, SampleLayout layout,
                                HeightChannel channel = HeightChannel::Default);

// The heights of `g` in such a buffer (`order` telling where the height
// byte of an RGB sample lies), or for a decoded bitmap in `decoded`.
HeightPlane PlaneInBuffer(const SampleGeometry& g, const ByteBuffer& HeightData, const ByteBuffer& decoded,
                          SampleLayout layout, RgbOrder order);

// The heights of a decoded bitmap in such a buffer; nothing for the others.
ByteBuffer DecodeBuffer(const ReadImageState& image, const SampleGeometry& g, const ByteBuffer& HeightData);

// Writes the two headers of `image` at the end of `file`.
void WriteHeaders(OutputFile& file, const ReadImageState& image);

}  // namespace quilvane
