#include "BackgroundWrite.h"

#include <QMetaObject>
#include <string>
#include <utility>

#include <quilvane/QuilvaneError.h>

namespace quilvane {

TBackgroundWrite::TBackgroundWrite(const ConversionState& state, WriteCommandInputs inputs, QObject* context,
                                   std::function<void()> finished)
    : state_(state) {
    inputs.Progress = [this](std::int64_t done, std::int64_t total) {
        total_.store(total, std::memory_order_relaxed);
        done_.store(done, std::memory_order_relaxed);
        return !cancel_.load(std::memory_order_relaxed);
    };
    // The context outlives this object, whose destructor waits for the
    // thread, so the thread may post to it; Qt drops the posted call if the
    // context is destroyed before its event loop gets to it.
    thread_ = std::thread([this, inputs = std::move(inputs), context, finished = std::move(finished)] {
        try {
            WriteCommand(state_, inputs);
        } catch (...) {
            error_ = std::current_exception();
        }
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

double TBackgroundWrite::Fraction() const noexcept {
    const std::int64_t total = total_.load(std::memory_order_relaxed);
    const std::int64_t done = done_.load(std::memory_order_relaxed);
    return total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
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
