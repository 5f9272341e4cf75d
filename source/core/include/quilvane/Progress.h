// How far a conversion has come, and how a caller stops it.
#pragma once

#include <cstdint>
#include <functional>

namespace quilvane {

// Told the pixels of the normal map computed and passed on so far (`done`)
// of all of them (`total`). Called by the thread that runs the conversion:
// once as the first rows are read, then at most about twenty times a second
// while the pixels are computed, and once more with done == total when the
// last of them is (before the file is completed). Returning false stops the
// conversion: it fails with kConversionCancelled and, like any failure,
// leaves an existing normal map as it was and no temporary file. Decoding a
// height map that must be read whole before its first row reports nothing.
using ProgressReport = std::function<bool(std::int64_t done, std::int64_t total)>;

}  // namespace quilvane
