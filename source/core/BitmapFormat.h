// The core's own format, the bitmap, as the first entry of the table of
// formats.
#pragma once

#include <memory>

#include <quilvane/ImageFormats.h>

namespace quilvane {

std::shared_ptr<const ImageFormat> TheBitmapFormat();

}  // namespace quilvane
