// Placeholder: TGA and PNM are being written.
#include "Formats.h"

namespace quilvane {
std::shared_ptr<const ImageFormat> MakePnmFormat() { return nullptr; }
std::shared_ptr<const ImageFormat> MakeTgaFormat() { return nullptr; }
}  // namespace quilvane
