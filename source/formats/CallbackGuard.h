// Carries an exception across a C library's frames. The formats' libraries
// call back into our code (to read the height map, to write the normal map),
// and no exception may unwind through their C code: a callback runs its work
// through Run, which keeps what it throws and returns the library's failure
// code instead; once the library's call has returned with its failure, the
// caller raises the kept exception unchanged with RethrowIfFailed.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace quilvane {

class CallbackGuard {
public:
    // Runs `work` and returns what it returns (true for work that returns
    // nothing); if it throws, keeps the exception (the first one, should a
    // library call back again after a failure) and returns `failed`.
    template <typename Result, typename Work>
    Result Run(Result failed, Work&& work) noexcept {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
                work();
                return Result{true};
            } else {
                return work();
            }
        } catch (...) {
            if (!failure_) failure_ = std::current_exception();
            return failed;
        }
    }

    // Whether a callback failed since the last Clear.
    bool Failed() const noexcept { return static_cast<bool>(failure_); }

    // Raises the kept exception as it was thrown, if any.
    void RethrowIfFailed() const {
        if (failure_) std::rethrow_exception(failure_);
    }

    void Clear() noexcept { failure_ = nullptr; }

private:
    std::exception_ptr failure_;
};

}  // namespace quilvane
