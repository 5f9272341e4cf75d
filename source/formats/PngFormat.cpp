// Placeholder: the Png format is being written.
#include "Formats.h"

namespace quilvane {
std::shared_ptr<const ImageFormat> MakePngFormat() { return nullptr; }
}  // namespace quilvane
