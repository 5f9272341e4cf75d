#include "ImageFile.h"

#include <random>
#include <thread>

namespace quilvane::file_detail {

std::string TemporaryFileName() {
    // Seeded once per thread from the system's entropy and the thread's
    // identity, so that threads and processes starting at once differ.
    thread_local std::mt19937_64 random{std::random_device{}() ^
                                        std::hash<std::thread::id>{}(std::this_thread::get_id())};
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".quilvane-";
    std::uint64_t bits = random();
    for (int i = 0; i < 10; ++i, bits /= 36) name += kDigits[bits % 36];
    return name + ".tmp";
}

void RaiseNoPipeWriter(const std::string& name) { RaiseError("No program writes to the pipe " + name); }

void RaiseNotRegular(const std::string& name, const char* kind) {
    RaiseError(name + " is " + kind + "; a batch writes over regular files only");
}

}  // namespace quilvane::file_detail
