// One write command on a thread of its own, so that the window's thread keeps
// repainting and answering while a large height map is converted.
#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <quilvane/Progress.h>
#include <quilvane/WriteCommand.h>

namespace quilvane {

// What runs a write command: WriteCommand, or in tests a stand-in.
using WriteCommandRunner = std::function<void(ConversionState&, const WriteCommandInputs&)>;

class TBackgroundWrite {
public:
    // Starts `run` (WriteCommand when empty) on `inputs` at once, with a copy
    // of `state`. When it has ended, `finished` runs on `context`'s thread,
    // from its event loop (never if `context` is gone by then). `context`
    // must outlive this object.
    TBackgroundWrite(const ConversionState& state, WriteCommandInputs inputs, QObject* context,
                     std::function<void()> finished, WriteCommandRunner run = {});
    // Cancels the command and waits for its thread.
    ~TBackgroundWrite();

    TBackgroundWrite(const TBackgroundWrite&) = delete;
    TBackgroundWrite& operator=(const TBackgroundWrite&) = delete;

    // Asks the command to stop: its next progress report, at whatever stage,
    // answers false; it then fails with kConversionCancelled, leaving an
    // existing normal map as it was.
    void Cancel() noexcept;
    // Waits until the command has ended; after that State() and Error() hold.
    void Wait();
    // Waits at most `limit` for the command to end; true when it has.
    bool WaitFor(std::chrono::milliseconds limit);
    // Whether the command has ended (its thread may still be posting).
    bool Ended() const noexcept { return ended_.load(); }

    // The stage the conversion last reported (Computing before its first
    // report), and how far that stage has come, 0 to 1.
    ProgressStage Stage() const noexcept;
    double Fraction() const noexcept;
    // Whether any stage has reported yet.
    bool Reported() const noexcept { return reported_.load(std::memory_order_relaxed); }

    // The state the command left (see WriteCommand), and what it raised:
    // null when it succeeded. Valid after Wait().
    const ConversionState& State() const noexcept { return state_; }
    std::exception_ptr Error() const noexcept { return error_; }
    // Whether the command ended because it was cancelled.
    bool WasCancelled() const;

private:
    ConversionState state_;
    std::exception_ptr error_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> reported_{false};
    std::atomic<std::uint8_t> stage_{static_cast<std::uint8_t>(ProgressStage::Computing)};
    std::atomic<std::int64_t> done_{0};
    std::atomic<std::int64_t> total_{0};
    std::mutex endLock_;
    std::condition_variable endSignal_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// The stage's name as the window shows it beside its bars.
const char* StageText(ProgressStage stage);

}  // namespace quilvane
