// TIFF's Deflate on every core: pieces compressed with libdeflate into the
// zlib streams libtiff's own Deflate would write.
#pragma once

#include <functional>

#include "ParallelPieces.h"

namespace quilvane {

// libdeflate's level for a compression level as zlib counts it (1 to 9;
// above 9 as 9), as libtiff's own Deflate maps it: the same up to 5, one
// more from 6 on, where libdeflate needs it to be as small as zlib. The fast
// default (-1) is level 1. A strip compressed here is then byte for byte
// the one libtiff would write.
int LibdeflateLevel(int level);

// A Work that compresses each piece at libdeflate's `level` into a zlib
// stream (what TIFF's Deflate holds), after `prepare` has changed its bytes
// in place (horizontal differencing; none when empty).
std::function<ParallelPieces::Work()> ZlibWork(int level, std::function<void(DeflatePiece&)> prepare);

}  // namespace quilvane
