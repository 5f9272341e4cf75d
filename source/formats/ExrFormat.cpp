// Placeholder: the Exr format is being written.
#include "Formats.h"

namespace quilvane {
std::shared_ptr<const ImageFormat> MakeExrFormat() { return nullptr; }
}  // namespace quilvane
