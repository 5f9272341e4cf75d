/*
 * Makes names for temporary files and keeps, for each thread, whether batch rules hold and which
 * output folder goes with them. A BatchFileRules object sets that pair for its lifetime, and the
 * two accessors show it only to code on the same thread.
 */
#include "ImageFile.h"

#include <quilvane/FileRules.h>
#include <quilvane/SystemError.h>

#include <random>
#include <thread>
#include <utility>

namespace quilvane::file_detail {

std::string TemporaryFileName() {
    // Seeded once per thread from the system's entropy and the thread's
    // identity, so that threads and processes starting at once differ.
    thread_local std::mt19937_64 random{std::random_device{}() ^
                                        std::hash<std::thread::id>{}(std::this_thread::get_id())};
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".quilvane-";
    std::uint64_t bits = random();
    // Base-36 digits, lowest first: bits of 37 would give "11" followed by eight zeros.
    for (int i = 0; i < 10; ++i, bits /= 36) name += kDigits[bits % 36];
    return name + ".tmp";
}

namespace {
thread_local bool tBatchRules = false;
thread_local std::string tBatchOutputFolder;
}  // namespace

bool BatchRulesOnThisThread() { return tBatchRules; }
const std::string& BatchOutputFolder() { return tBatchOutputFolder; }

}  // namespace quilvane::file_detail

namespace quilvane {

// Saves the values it replaces, so scopes can nest; they must end in reverse order, on the thread
// that began them.
BatchFileRules::BatchFileRules(std::string outputFolder)
    : previous_(file_detail::tBatchRules), previousFolder_(std::move(file_detail::tBatchOutputFolder)) {
    file_detail::tBatchRules = true;
    file_detail::tBatchOutputFolder = std::move(outputFolder);
}
BatchFileRules::~BatchFileRules() {
    file_detail::tBatchRules = previous_;
    file_detail::tBatchOutputFolder = std::move(previousFolder_);
}

}  // namespace quilvane
