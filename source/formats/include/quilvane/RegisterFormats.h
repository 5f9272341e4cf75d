// The formats library: PNG, TIFF, OpenEXR, JPEG, TGA and binary PGM/PPM
// height maps, and PNG, TGA and TIFF normal maps, over well-kept libraries.
#pragma once

namespace quilvane {

// Registers every format this build carries with the core's registry
// (<quilvane/ImageFormats.h>). Call once at start, before any conversion;
// calling again does nothing. A build without the libraries registers
// nothing, and then only bitmaps are read and written.
void RegisterImageFormats();

}  // namespace quilvane
