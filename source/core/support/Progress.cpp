// The progress gate every stage of a conversion reports through.
#include <quilvane/Progress.h>
#include <quilvane/QuilvaneError.h>

#include <chrono>
#include <exception>
#include <thread>

namespace quilvane {
namespace {
constexpr auto kInterval = std::chrono::milliseconds(50);
}  // namespace

bool ProgressGate::Step(ProgressStage stage, std::int64_t done, std::int64_t total) {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    if (!report_ || std::this_thread::get_id() != caller_) return true;
    const Clock::time_point now = Clock::now();
    // A new stage is told at once, so that a bar shows it; within a stage
    // every kInterval, and its end.
    const bool due = !reported_ || stage != lastStage_ || done >= total || now - last_ >= kInterval;
    if (!due) return true;
    last_ = now;
    lastStage_ = stage;
    reported_ = true;
    try {
        if (report_(ProgressStep{stage, done, total})) return true;
    } catch (...) {
        error_ = std::current_exception();
    }
    stopped_.store(true, std::memory_order_relaxed);
    return false;
}

void ProgressGate::Check(ProgressStage stage, std::int64_t done, std::int64_t total) {
    if (!Step(stage, done, total)) RaiseIfStopped();
}

void ProgressGate::RaiseIfStopped() const {
    if (!Stopped()) return;
    // Only the caller's thread writes error_, before it sets stopped_.
    if (error_ && std::this_thread::get_id() == caller_) std::rethrow_exception(error_);
    RaiseError(kConversionCancelled);
}

}  // namespace quilvane
