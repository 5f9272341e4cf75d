#include "BackgroundWrite.h"

#include <QMetaObject>
#include <string>
#include <utility>

#include <quilvane/QuilvaneError.h>

namespace quilvane {

const char* StageText(ProgressStage stage) {
    switch (stage) {
        case ProgressStage::Reading:
            return "Чтение";
        case ProgressStage::Computing:
            return "Расчёт";
        case ProgressStage::Writing:
            return "Запись";
    }
    return "";
}

TBackgroundWrite::TBackgroundWrite(const ConversionState& state, WriteCommandInputs inputs, QObject* context,
                                   std::function<void()> finished, WriteCommandRunner run)
    : state_(state) {
    // Called on the command's thread, by whichever stage is at work; it only
    // stores what it is told and answers at once, so a cancel takes effect
    // at the stage's next report.
    inputs.Progress = [this](const ProgressStep& step) {
        stage_.store(static_cast<std::uint8_t>(step.Stage), std::memory_order_relaxed);
        total_.store(step.Total, std::memory_order_relaxed);
        done_.store(step.Done, std::memory_order_relaxed);
        reported_.store(true, std::memory_order_relaxed);
        return !cancel_.load(std::memory_order_relaxed);
    };
    if (!run) run = [](ConversionState& s, const WriteCommandInputs& i) { WriteCommand(s, i); };
    // The context outlives this object, whose destructor waits for the
    // thread, so the thread may post to it; Qt drops the posted call if the
    // context is destroyed before its event loop gets to it.
    thread_ = std::thread(
        [this, inputs = std::move(inputs), context, finished = std::move(finished), run = std::move(run)] {
            try {
                run(state_, inputs);
            } catch (...) {
                error_ = std::current_exception();
            }
            {
                const std::lock_guard<std::mutex> guard(endLock_);
                ended_.store(true);
            }
            endSignal_.notify_all();
            QMetaObject::invokeMethod(context, finished, Qt::QueuedConnection);
        });
}

TBackgroundWrite::~TBackgroundWrite() {
    Cancel();
    Wait();
}

void TBackgroundWrite::Cancel() noexcept { cancel_.store(true, std::memory_order_relaxed); }

void TBackgroundWrite::Wait() {
    if (thread_.joinable()) thread_.join();
}

bool TBackgroundWrite::WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(endLock_);
    if (!endSignal_.wait_for(guard, limit, [this] { return ended_.load(); })) return false;
    guard.unlock();
    // Only the posting of `finished` is left to the thread.
    Wait();
    return true;
}

ProgressStage TBackgroundWrite::Stage() const noexcept {
    return static_cast<ProgressStage>(stage_.load(std::memory_order_relaxed));
}

double TBackgroundWrite::Fraction() const noexcept {
    const std::int64_t total = total_.load(std::memory_order_relaxed);
    const std::int64_t done = done_.load(std::memory_order_relaxed);
    if (total <= 0) return 0.0;
    const double share = static_cast<double>(done) / static_cast<double>(total);
    return share < 0 ? 0.0 : share > 1 ? 1.0 : share;
}

bool TBackgroundWrite::WasCancelled() const {
    if (!error_ || !cancel_.load()) return false;
    try {
        std::rethrow_exception(error_);
    } catch (const QuilvaneError& e) {
        return std::string(e.what()) == kConversionCancelled;
    } catch (...) {
        return false;
    }
}

}  // namespace quilvane
