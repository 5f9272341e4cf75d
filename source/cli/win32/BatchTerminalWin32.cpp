#include <io.h>

#include <climits>
#include <cstdio>

#include "BatchConversion.h"

namespace quilvane {

bool StandardErrorIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

// Windows sets no small limit on the handles of a process.
int FreeDescriptors() { return INT_MAX; }

}  // namespace quilvane
