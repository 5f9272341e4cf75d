#include <quilvane/RegisterFormats.h>

#include <quilvane/FormatAuthoring.h>

#include "Formats.h"

namespace quilvane {

void RegisterImageFormats() {
#if defined(QUILVANE_WITH_FORMATS)
    // Formats with a signature first; TGA, claimed by its extension alone,
    // comes last so that a misnamed PNG is still read as a PNG.
    for (auto make : {MakePngFormat, MakeTiffFormat, MakeExrFormat, MakeJpegFormat, MakePnmFormat, MakeWebpFormat,
                      MakeTgaFormat})
        if (auto format = make()) RegisterImageFormat(std::move(format));
#endif
}

}  // namespace quilvane
