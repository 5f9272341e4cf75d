// What the implementation of an image format needs beyond what a front end
// sees in <quilvane/ImageFormats.h>: registering the format, and the checks
// and choices every decoder makes alike, so that each format refuses the
// same files with the same messages.
//
// A front end names formats and asks the registry (ImageFormats.h); a format
// library (quilvane_formats) includes this header besides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <quilvane/FormatLimits.h>
#include <quilvane/ImageFormats.h>

namespace quilvane {

// Adds a format. Formats registered earlier are asked first; registering
// the same name again does nothing.
void RegisterImageFormat(std::shared_ptr<const ImageFormat> format);

// Which sample of a decoded pixel of `samples` samples (1: grey, 2: grey and
// alpha, 3: red, green, blue, 4: and alpha) holds the height under
// `channel`. Raises kNoAlphaChannel for Alpha where the pixel has none.
int SampleOfChannel(int samples, HeightChannel channel);

// Refuses a file claiming rows wider than CurrentFormatLimits().RowPixels,
// before anything is allocated, as a `format` file of a kind that is not
// read: "rows wider than 1048576 pixels".
void CheckRowWidth(const std::string& format, std::int64_t width);

}  // namespace quilvane
