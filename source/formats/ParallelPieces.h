// Pieces of a normal map (TIFF strips or tiles, runs of PNG rows) compressed
// on several threads and handed back in the order they were given.
//
// The encoder fills a piece, submits it and goes on with the next; worker
// threads compress the pieces submitted, and the encoder's own thread hands
// the finished ones, oldest first, to `deliver` (which writes them into the
// file), so the file is only ever touched from that thread. At most `limit`
// pieces are submitted and not yet delivered: taking a new piece beyond that
// waits for the oldest, so memory stays a few pieces per thread however
// large the picture.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quilvane {

// A piece of the file: the bytes to compress, and what they became.
struct DeflatePiece {
    std::vector<std::uint8_t> In;   // filled by the encoder; the work may change it (differencing)
    std::vector<std::uint8_t> Out;  // the compressed bytes
    std::int64_t Index = 0;         // its place among the pieces submitted, from 0
    std::uint32_t Check = 0;        // what the work says of the bytes it compressed (PNG: their Adler-32)
    std::int64_t Length = 0;        // and how many there were
    std::exception_ptr Error;       // what the work raised, raised when the piece is delivered
    bool Done = false;
};

class ParallelPieces {
public:
    // Compresses `piece.In` into `piece.Out`. Each thread makes its own
    // with `makeWork` (a compressor per thread).
    using Work = std::function<void(DeflatePiece&)>;

    // `threads` below 2 (or no thread starting) compresses each piece on the
    // calling thread as it is submitted.
    ParallelPieces(int threads, std::size_t limit, std::function<Work()> makeWork,
                   std::function<void(DeflatePiece&)> deliver);
    // Stops the threads; pieces not delivered are dropped (a failed file).
    ~ParallelPieces();
    ParallelPieces(const ParallelPieces&) = delete;
    ParallelPieces& operator=(const ParallelPieces&) = delete;

    // A piece to fill, its In as the last piece that used it left it (the
    // caller sizes it). Delivers finished pieces meanwhile, and waits while
    // `limit` are in flight.
    DeflatePiece& Take();
    // Queues a piece taken, to be compressed after those submitted before it.
    void Submit(DeflatePiece& piece);
    // Waits for every piece submitted and delivers it.
    void Finish();

    // Threads compressing (0 when the calling thread does).
    int Threads() const { return static_cast<int>(threads_.size()); }

private:
    void Run(const Work& work);
    void Stop();
    void Deliver(std::unique_lock<std::mutex>& guard, bool wait);
    void DeliverOne(std::unique_ptr<DeflatePiece> piece);

    std::size_t limit_;
    std::function<Work()> makeWork_;
    std::function<void(DeflatePiece&)> deliver_;
    Work inline_;  // the calling thread's, when no thread runs

    std::mutex lock_;
    std::condition_variable workReady_;  // a piece queued, or stopping
    std::condition_variable pieceDone_;
    std::deque<std::unique_ptr<DeflatePiece>> inFlight_;  // submitted, not delivered, in order
    std::deque<DeflatePiece*> queued_;                     // submitted, not yet compressed
    std::vector<std::unique_ptr<DeflatePiece>> spare_;     // delivered, to be taken again
    std::vector<std::unique_ptr<DeflatePiece>> taken_;     // taken, not yet submitted
    std::int64_t submitted_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The threads to compress `pieces` pieces with: `threads`, or one per
// hardware thread where that is 0 or less, no more than there are pieces.
int DeflateThreads(std::int64_t pieces, int threads = 0);

}  // namespace quilvane
