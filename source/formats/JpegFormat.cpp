// Placeholder: the Jpeg format is being written.
#include "Formats.h"

namespace quilvane {
std::shared_ptr<const ImageFormat> MakeJpegFormat() { return nullptr; }
}  // namespace quilvane
