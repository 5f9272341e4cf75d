#include <quilvane/RegisterFormats.h>

#include <quilvane/FormatAuthoring.h>

#include "Formats.h"

namespace quilvane {

void RegisterImageFormats() {
#if defined(QUILVANE_WITH_FORMATS)
    // In the order of the formats' lines in CMakeLists.txt.
    for (auto make : {QUILVANE_FORMAT_MAKERS})
        if (auto format = make()) RegisterImageFormat(std::move(format));
#endif
}

}  // namespace quilvane

// Hands RegisterImageFormats to the core when the program starts, to be
// called the first time the table of formats is read: a program that links
// Quilvane::formats finds its formats without calling anything. Nothing else
// refers to this object, so in a static library the linker would leave it
// out; Quilvane::formats' link options name this flag (-u, /INCLUDE) to keep
// it (source/formats/CMakeLists.txt).
extern "C" const bool quilvane_formats_supplied = quilvane::SupplyImageFormats(&quilvane::RegisterImageFormats);
