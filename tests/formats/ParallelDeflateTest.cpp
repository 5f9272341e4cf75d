// Pieces compressed on several threads (ParallelPieces, which the TIFF
// encoder writes its strips and tiles through): delivered in the order
// given whatever thread finishes first, never more in flight than the limit,
// a failure raised in order, and the zlib streams libdeflate makes inflate
// to the bytes given.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ParallelDeflate.h"

namespace quilvane {
namespace {

// The bytes of piece `index`: `size` of them, some runs, some noise.
std::vector<std::uint8_t> PieceBytes(std::int64_t index, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = static_cast<std::uint32_t>(index) * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(index) : static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& stream, std::size_t size) {
    std::vector<std::uint8_t> out(size + 1);
    uLongf length = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(out.data(), &length, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    out.resize(length);
    return out;
}

struct PiecesCase {
    int Threads;
    std::size_t Limit;
    int Level;
    std::int64_t Pieces;
    std::size_t Size;  // bytes of each piece (the last one of each three is shorter)
};

class Pieces : public ::testing::TestWithParam<PiecesCase> {};

// Every piece comes back in order and inflates to what was given (after
// `prepare`, which here adds one to each byte as the differencing would
// change them); no more pieces than the limit (and the one filling) exist.
TEST_P(Pieces, ComeBackInOrderAndBounded) {
    const PiecesCase c = GetParam();
    std::vector<std::int64_t> order;
    std::set<const DeflatePiece*> seen;
    const auto prepare = [](DeflatePiece& piece) {
        for (auto& b : piece.In) ++b;
        // Uneven work, so that later pieces often finish first.
        if (piece.Index % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    };
    ParallelPieces pieces(c.Threads, c.Limit, ZlibWork(c.Level, prepare), [&](DeflatePiece& piece) {
        std::vector<std::uint8_t> expected = PieceBytes(piece.Index, piece.Index % 3 == 2 ? c.Size / 3 : c.Size);
        for (auto& b : expected) ++b;
        EXPECT_EQ(Inflate(piece.Out, expected.size()), expected) << "piece " << piece.Index;
        order.push_back(piece.Index);
    });
    EXPECT_EQ(pieces.Threads(), c.Threads >= 2 ? c.Threads : 0);
    for (std::int64_t i = 0; i < c.Pieces; ++i) {
        DeflatePiece& piece = pieces.Take();
        seen.insert(&piece);
        piece.In = PieceBytes(i, i % 3 == 2 ? c.Size / 3 : c.Size);
        pieces.Submit(piece);
    }
    pieces.Finish();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(c.Pieces));
    for (std::int64_t i = 0; i < c.Pieces; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_LE(seen.size(), c.Limit + 1);
}

const PiecesCase kPiecesCases[] = {
    {1, 4, -1, 20, 3000},   // on the calling thread
    {2, 8, -1, 60, 5000},   // the encoder's on two cores
    {2, 1, 1, 30, 2000},    // one in flight at a time
    {7, 3, 9, 50, 4000},    // more threads than the limit
    {4, 16, 6, 9, 70000},   // fewer pieces than room
    {3, 5, 1, 12, 1},       // pieces of one byte
};

INSTANTIATE_TEST_SUITE_P(Threads, Pieces, ::testing::ValuesIn(kPiecesCases), [](const auto& info) {
    return std::to_string(info.param.Threads) + "threads_" + std::to_string(info.index);
});

// A piece whose work fails raises its error when its turn comes, after the
// pieces before it were delivered, and not before; the pieces after it
// are dropped when the pool goes, without waiting for more to be delivered.
TEST(Pieces, AFailureIsRaisedInItsTurn) {
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<std::int64_t> delivered;
        const auto failAtFive = [](DeflatePiece& piece) {
            if (piece.Index == 5) throw std::runtime_error("piece five");
        };
        try {
            ParallelPieces pieces(threads, 4, ZlibWork(1, failAtFive),
                                  [&](DeflatePiece& piece) { delivered.push_back(piece.Index); });
            for (int i = 0; i < 40; ++i) {
                DeflatePiece& piece = pieces.Take();
                piece.In.assign(100, static_cast<std::uint8_t>(i));
                pieces.Submit(piece);
            }
            pieces.Finish();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "piece five");
        }
        EXPECT_EQ(delivered, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    }
}

// A failure while a piece is written (a full disk) stops the encoder; the
// pool then goes with pieces still queued and threads busy, and ends.
TEST(Pieces, GoCleanlyWhenWritingFails) {
    std::atomic<int> compressed{0};
    const auto count = [&](DeflatePiece&) { ++compressed; };
    try {
        ParallelPieces pieces(2, 6, ZlibWork(1, count), [](DeflatePiece& piece) {
            if (piece.Index == 2) throw std::runtime_error("disk full");
        });
        for (int i = 0; i < 1000; ++i) {
            DeflatePiece& piece = pieces.Take();
            piece.In.assign(50000, static_cast<std::uint8_t>(i));
            pieces.Submit(piece);
        }
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "disk full");
    }
    EXPECT_LT(compressed.load(), 20);  // the limit held: the rest were never taken
}

}  // namespace
}  // namespace quilvane
