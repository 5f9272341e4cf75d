// Placeholder: the Tiff format is being written.
#include "Formats.h"

namespace quilvane {
std::shared_ptr<const ImageFormat> MakeTiffFormat() { return nullptr; }
}  // namespace quilvane
