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
