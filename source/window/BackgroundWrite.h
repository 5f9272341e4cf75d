// One write command on a thread of its own, so that the window's thread keeps
// repainting and answering while a large height map is converted.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

#include <quilvane/WriteCommand.h>

namespace quilvane {

class TBackgroundWrite {
public:
    // Starts the command on `inputs` at once, with a copy of `state`. When it
    // has ended, `finished` runs on `context`'s thread, from its event loop
    // (never if `context` is gone by then). `context` must outlive this object.
    TBackgroundWrite(const ConversionState& state, WriteCommandInputs inputs, QObject* context,
                     std::function<void()> finished);
    // Cancels the command and waits for its thread.
    ~TBackgroundWrite();

    TBackgroundWrite(const TBackgroundWrite&) = delete;
    TBackgroundWrite& operator=(const TBackgroundWrite&) = delete;

    // Asks the command to stop at its next progress report; it then fails
    // with kConversionCancelled, leaving an existing normal map as it was.
    void Cancel() noexcept;
    // Waits until the command has ended; after that State() and Error() hold.
    void Wait();

    // How far the conversion has come, 0 to 1 (0 before its first report).
    double Fraction() const noexcept;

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
    std::atomic<std::int64_t> done_{0};
    std::atomic<std::int64_t> total_{0};
    std::thread thread_;
};

}  // namespace quilvane
