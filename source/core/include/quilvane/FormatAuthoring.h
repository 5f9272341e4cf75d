// What the implementation of an image format needs beyond what a front end
// sees in <quilvane/ImageFormats.h>: registering the format, and the checks
// and the step from stored rows to heights every decoder shares, so that each format refuses the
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
#include <quilvane/StoredSamples.h>  // the one step from stored rows to heights

namespace quilvane {

// Adds a format. Formats registered earlier are asked first; registering
// the same name again does nothing.
void RegisterImageFormat(std::shared_ptr<const ImageFormat> format);

// Refuses a file claiming rows wider than CurrentFormatLimits().RowPixels,
// before anything is allocated, as a `format` file of a kind that is not
// read: "rows wider than 1048576 pixels".
void CheckRowWidth(const std::string& format, std::int64_t width);

}  // namespace quilvane
