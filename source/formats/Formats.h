// The formats of this library, each made by the file that implements it.
#pragma once

#include <memory>

#include <quilvane/ImageFormats.h>

namespace quilvane {

std::shared_ptr<const ImageFormat> MakePngFormat();   // PngFormat.cpp, libspng
std::shared_ptr<const ImageFormat> MakeTiffFormat();  // TiffFormat.cpp, libtiff
std::shared_ptr<const ImageFormat> MakeExrFormat();   // ExrFormat.cpp, OpenEXR
std::shared_ptr<const ImageFormat> MakeJpegFormat();  // JpegFormat.cpp, libjpeg-turbo
std::shared_ptr<const ImageFormat> MakePnmFormat();   // StbFormats.cpp, stb_image
std::shared_ptr<const ImageFormat> MakeTgaFormat();   // StbFormats.cpp, stb_image and stb_image_write
std::shared_ptr<const ImageFormat> MakeWebpFormat();  // WebpFormat.cpp, libwebp

}  // namespace quilvane
