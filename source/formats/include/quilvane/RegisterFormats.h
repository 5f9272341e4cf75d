// The formats library (Quilvane::formats): PNG, TIFF, OpenEXR, JPEG, WebP,
// TGA, binary PGM/PPM and RAW height maps, and PNG, TGA, TIFF and WebP normal
// maps, over well-kept libraries; a build may leave out any library's
// formats (docs/building.md).
#pragma once

namespace quilvane {

// Registers every format this build carries with the core's registry
// (<quilvane/ImageFormats.h>). A program that links the formats library need
// not call it: the formats are registered the first time the table is read.
// Calling it (again) does nothing more. A build without the libraries
// registers nothing, and then only bitmaps are read and written.
void RegisterImageFormats();

}  // namespace quilvane
