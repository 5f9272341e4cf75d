/*
 * Compresses one piece at a time into a complete zlib stream. The factory that ZlibWork returns
 * gives each caller a Work with its own compressor and scratch buffer, so workers share neither
 * and need no lock for them; LibdeflateLevel turns the level asked for into libdeflate's.
 */
#include "ParallelDeflate.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <libdeflate.h>

namespace quilvane {

int LibdeflateLevel(int level) {
    if (level < 0) return 1;
    // Level 0 is raised to 1 and so still compresses; 6 gives 7, and 12 is cut to 9 and gives 10.
    level = std::clamp(level, 1, 9);
    return level >= 6 ? level + 1 : level;
}

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

}  // namespace

std::function<ParallelPieces::Work()> ZlibWork(int level, std::function<void(DeflatePiece&)> prepare) {
    return [level, prepare = std::move(prepare)]() -> ParallelPieces::Work {
        // Each thread its own compressor, made when it first compresses.
        std::shared_ptr<libdeflate_compressor> compressor;
        std::shared_ptr<std::vector<std::uint8_t>> scratch = std::make_shared<std::vector<std::uint8_t>>();
        // std::function needs a copyable callable, hence shared pointers rather than unique ones.
        return [level, prepare, compressor, scratch](DeflatePiece& piece) mutable {
            if (!compressor) {
                compressor.reset(libdeflate_alloc_compressor(LibdeflateLevel(level)), CompressorFree());
                if (!compressor) throw std::bad_alloc();
            }
            if (prepare) prepare(piece);
            // Compressed into room for the worst case, then kept at its size.
            scratch->resize(libdeflate_zlib_compress_bound(compressor.get(), piece.In.size()));
            const std::size_t size =
                libdeflate_zlib_compress(compressor.get(), piece.In.data(), piece.In.size(), scratch->data(),
                                         scratch->size());
            if (size == 0) throw std::logic_error("libdeflate found its worst case too small");
            // Out gets only the bytes used, so the worst-case room is held per Work, not per
            // piece.
            piece.Out.assign(scratch->begin(), scratch->begin() + static_cast<std::ptrdiff_t>(size));
        };
    };
}

}  // namespace quilvane
