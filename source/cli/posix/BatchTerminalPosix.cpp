#include <unistd.h>

#include "BatchConversion.h"

namespace quilvane {

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace quilvane
