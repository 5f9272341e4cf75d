#include <quilvane/WorkerThreads.h>

#include <algorithm>
#include <system_error>

namespace quilvane {

WorkerThreads::WorkerThreads(int count, const std::function<void()>& work) {
    for (int t = 0; t < count; ++t) {
        try {
            threads_.emplace_back(work);
        } catch (const std::system_error&) {
            // No more threads to be had (a process or memory limit).
            break;
        }
    }
}

WorkerThreads::~WorkerThreads() { Join(); }

void WorkerThreads::Join() {
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

int HardwareThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace quilvane
