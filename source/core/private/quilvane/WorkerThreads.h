// Threads that share one piece of work.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace quilvane {

// Starts up to `count` threads, each running `work`, and joins them when it
// goes. A thread the system refuses is no failure: fewer threads start, and
// `work` must be written so that the ones running (or the caller, when none
// did) share what is left, typically by taking items from a shared counter.
class WorkerThreads {
public:
    WorkerThreads(int count, const std::function<void()>& work);
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // How many threads are running the work.
    int Started() const { return static_cast<int>(threads_.size()); }

    // Waits for every thread to finish.
    void Join();

private:
    std::vector<std::thread> threads_;
};

// The number of hardware threads, at least 1.
int HardwareThreads();

}  // namespace quilvane
