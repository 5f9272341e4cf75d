// How far a conversion has come, and how a caller stops it.
#pragma once

#include <atomic>
#include <exception>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace quilvane {

// The stages of a conversion, in the order they come. Reading: a height map
// that must be decoded whole before its first row (an interlaced PNG, a
// WebP, a bottom-up picture going to an encoder) is being decoded.
// Computing: the normals are computed, the rows read and written as they
// go. Writing: an encoder that holds the picture (WebP) or finishes the
// file after the last row is at work.
enum class ProgressStage : std::uint8_t { Reading, Computing, Writing };

// What a stage reports: `Done` of `Total` units of its own (pixels, rows,
// bytes: only their ratio means anything).
struct ProgressStep {
    ProgressStage Stage = ProgressStage::Computing;
    std::int64_t Done = 0;
    std::int64_t Total = 0;
};

// Told how far a conversion has come. Called by the thread that runs the
// conversion: once as each stage starts, then at most about twenty times a
// second while it runs, and once with Done == Total as the computing stage
// ends. Returning false stops the conversion at whatever stage it is in:
// it fails with kConversionCancelled and, like any failure, leaves an
// existing normal map as it was and no temporary file.
//
// Either a function of a ProgressStep, or, as earlier callers give it, of
// (done, total): that one is told the computing stage alone, its pixels done
// of all of them.
class ProgressReport {
public:
    ProgressReport() = default;
    ProgressReport(std::nullptr_t) {}

    template <typename F>
        requires std::is_invocable_r_v<bool, F&, const ProgressStep&>
    ProgressReport(F report) : report_(std::move(report)) {}

    template <typename F>
        requires(!std::is_invocable_r_v<bool, F&, const ProgressStep&> &&
                 std::is_invocable_r_v<bool, F&, std::int64_t, std::int64_t>)
    ProgressReport(F report)
        : report_([report = std::move(report)](const ProgressStep& step) mutable {
              return step.Stage != ProgressStage::Computing || static_cast<bool>(report(step.Done, step.Total));
          }) {}

    explicit operator bool() const { return static_cast<bool>(report_); }
    bool operator()(const ProgressStep& step) const { return report_(step); }
    // As the computing stage reports.
    bool operator()(std::int64_t done, std::int64_t total) const {
        return report_(ProgressStep{ProgressStage::Computing, done, total});
    }

private:
    std::function<bool(const ProgressStep&)> report_;
};

// A conversion's report as the stages that do not compute (decoders and
// encoders) reach it: any thread may tell it how far it has come and ask
// whether to stop; the caller's report is called only on the thread that
// made the gate, and at most every 50 ms. Once the report returned false
// (or threw: that error is kept for the conversion to raise), Stopped() is
// true on every thread.
class ProgressGate {
public:
    explicit ProgressGate(ProgressReport report)
        : report_(std::move(report)), caller_(std::this_thread::get_id()) {}
    ProgressGate(const ProgressGate&) = delete;
    ProgressGate& operator=(const ProgressGate&) = delete;

    // Tells that `done` of `total` units of `stage` are done, and returns
    // false when the conversion is to stop. Cheap enough to call per row.
    bool Step(ProgressStage stage, std::int64_t done, std::int64_t total);

    // The same, raising QuilvaneError(kConversionCancelled) (or the error
    // the report threw) where Step would return false. Not for code called
    // back by a C library: those check Step and unwind their own way.
    void Check(ProgressStage stage, std::int64_t done, std::int64_t total);

    bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }
    // Raises what stopped the conversion; nothing when it was not stopped.
    void RaiseIfStopped() const;

    const ProgressReport& Report() const { return report_; }

private:
    using Clock = std::chrono::steady_clock;
    ProgressReport report_;
    std::thread::id caller_;
    Clock::time_point last_{};
    ProgressStage lastStage_ = ProgressStage::Computing;
    bool reported_ = false;
    std::atomic<bool> stopped_{false};
    std::exception_ptr error_;
};

// A gate for the decoders and encoders that may be given none: every call
// passes.
inline bool StepOf(ProgressGate* gate, ProgressStage stage, std::int64_t done, std::int64_t total) {
    return gate == nullptr || gate->Step(stage, done, total);
}
inline void CheckStep(ProgressGate* gate, ProgressStage stage, std::int64_t done, std::int64_t total) {
    if (gate != nullptr) gate->Check(stage, done, total);
}

}  // namespace quilvane
