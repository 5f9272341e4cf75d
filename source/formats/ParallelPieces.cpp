/*
 * Runs work on a bounded number of pieces and hands them over in the order submitted. Submit moves
 * a piece from taken_ to inFlight_, which owns it, and puts a bare pointer in queued_; a worker in
 * Run processes it and sets Done; Take and Finish deliver from the front and keep delivered pieces
 * in spare_. The lock guards what workers share (inFlight_, queued_, Done, stopping_), while
 * taken_, spare_ and submitted_ have no lock, so Take, Submit and Finish must be called from one
 * thread.
 */
#include "ParallelPieces.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <system_error>

namespace quilvane {

// A limit of 0 would keep Take looping for ever, as an empty inFlight_ already reaches it.
ParallelPieces::ParallelPieces(int threads, std::size_t limit, std::function<Work()> makeWork,
                               std::function<void(DeflatePiece&)> deliver)
    : limit_(std::max<std::size_t>(limit, 1)), makeWork_(std::move(makeWork)), deliver_(std::move(deliver)) {
    try {
        for (int i = 0; i < threads && threads >= 2; ++i) {
            Work work = makeWork_();
            try {
                threads_.emplace_back([this, work = std::move(work)] { Run(work); });
            } catch (const std::system_error&) {
                break;  // the system refused a thread: those started share the work
            }
        }
        if (threads_.empty()) inline_ = makeWork_();
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread ends the program.
        Stop();  // out of memory: the threads started end before the failure goes on
        throw;
    }
}

ParallelPieces::~ParallelPieces() { Stop(); }

void ParallelPieces::Stop() {
    {
        // Set under the lock, or a worker between its check and its wait would miss the wake-up.
        const std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        queued_.clear();
    }
    workReady_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void ParallelPieces::Run(const Work& work) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        workReady_.wait(guard, [this] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        // The reference stays valid after the unlock: inFlight_ owns the piece, and Deliver
        // removes none before Done.
        DeflatePiece& piece = *queued_.front();
        queued_.pop_front();
        guard.unlock();
        try {
            work(piece);
        } catch (...) {
            piece.Error = std::current_exception();
        }
        guard.lock();
        piece.Done = true;
        pieceDone_.notify_all();
    }
}

DeflatePiece& ParallelPieces::Take() {
    {
        std::unique_lock<std::mutex> guard(lock_);
        Deliver(guard, false);
        while (inFlight_.size() >= limit_) Deliver(guard, true);
    }
    std::unique_ptr<DeflatePiece> piece;
    if (spare_.empty()) {
        piece = std::make_unique<DeflatePiece>();
    } else {
        piece = std::move(spare_.back());
        spare_.pop_back();
    }
    piece->Out.clear();
    piece->Error = nullptr;
    piece->Done = false;
    taken_.push_back(std::move(piece));
    return *taken_.back();
}

void ParallelPieces::Submit(DeflatePiece& piece) {
    const auto it = std::find_if(taken_.begin(), taken_.end(), [&](const auto& p) { return p.get() == &piece; });
    if (it == taken_.end()) throw std::logic_error("a piece submitted that was not taken");
    std::unique_ptr<DeflatePiece> owned = std::move(*it);
    taken_.erase(it);
    // Numbered by submission, not by taking, and before a worker can see the piece, since the work
    // may read Index.
    owned->Index = submitted_++;
    if (threads_.empty()) {
        // No thread: compressed and delivered now, after those before it
        // (none are waiting, as each was delivered when submitted).
        try {
            inline_(*owned);
        } catch (...) {
            owned->Error = std::current_exception();
        }
        DeliverOne(std::move(owned));
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(lock_);
        queued_.push_back(owned.get());
        inFlight_.push_back(std::move(owned));
    }
    workReady_.notify_one();
}

void ParallelPieces::Finish() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!inFlight_.empty()) Deliver(guard, true);
}

// Delivers the finished pieces at the front of those in flight (waiting for
// the oldest first when `wait`). The lock is let go while a piece is
// written: the workers go on meanwhile.
void ParallelPieces::Deliver(std::unique_lock<std::mutex>& guard, bool wait) {
    if (wait && !inFlight_.empty()) pieceDone_.wait(guard, [this] { return inFlight_.front()->Done; });
    // With pieces 1 and 2 done but 0 still running, nothing goes out; once 0 is done, all three
    // follow.
    while (!inFlight_.empty() && inFlight_.front()->Done) {
        std::unique_ptr<DeflatePiece> piece = std::move(inFlight_.front());
        inFlight_.pop_front();
        guard.unlock();
        try {
            DeliverOne(std::move(piece));
        } catch (...) {
            guard.lock();
            throw;
        }
        guard.lock();
    }
}

void ParallelPieces::DeliverOne(std::unique_ptr<DeflatePiece> piece) {
    // A failed piece is neither delivered nor reused; its error leaves through Take, Submit or
    // Finish.
    if (piece->Error) std::rethrow_exception(piece->Error);
    deliver_(*piece);
    spare_.push_back(std::move(piece));
}

int DeflateThreads(std::int64_t pieces, int threads) {
    const auto most = threads > 0 ? std::int64_t{threads}
                                  : static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    // With 8 threads allowed, 100 pieces give 8, 3 give 3 and 0 give 1.
    return static_cast<int>(std::clamp<std::int64_t>(pieces, 1, most));
}

}  // namespace quilvane
