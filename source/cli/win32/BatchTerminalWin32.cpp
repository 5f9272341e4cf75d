#include <io.h>

#include <cstdio>

#include "BatchConversion.h"

namespace quilvane {

bool StandardErrorIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

}  // namespace quilvane
