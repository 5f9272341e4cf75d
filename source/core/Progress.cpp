// The progress gate every stage of a conversion reports through, and the
// memory budget's checks and texts.
#include <quilvane/MemoryBudget.h>
#include <quilvane/Progress.h>
#include <quilvane/QuilvaneError.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quilvane {

namespace {
constexpr auto kInterval = std::chrono::milliseconds(50);
}  // namespace

// Returns true to go on and false once the run is stopped. Threads other than the caller's never
// reach report_: they only poll stopped_, so last_, lastStage_ and reported_ are touched by one
// thread and need no lock.
bool ProgressGate::Step(ProgressStage stage, std::int64_t done, std::int64_t total) {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    if (!report_ || std::this_thread::get_id() != caller_) return true;
    const Clock::time_point now = Clock::now();
    // A new stage is told at once, so that a bar shows it; within a stage
    // every kInterval, and its end.
    const bool due = !reported_ || stage != lastStage_ || done >= total || now - last_ >= kInterval;
    if (!due) return true;
    last_ = now;
    lastStage_ = stage;
    reported_ = true;
    try {
        if (report_(ProgressStep{stage, done, total})) return true;
    } catch (...) {
        // The exception is kept rather than let through, so a throwing callback stops the other
        // threads just as a false return does; RaiseIfStopped rethrows it.
        error_ = std::current_exception();
    }
    stopped_.store(true, std::memory_order_relaxed);
    return false;
}

void ProgressGate::Check(ProgressStage stage, std::int64_t done, std::int64_t total) {
    if (!Step(stage, done, total)) RaiseIfStopped();
}

void ProgressGate::RaiseIfStopped() const {
    if (!Stopped()) return;
    // Only the caller's thread writes error_, before it sets stopped_.
    if (error_ && std::this_thread::get_id() == caller_) std::rethrow_exception(error_);
    // A plain cancel ends here, and so does a thread other than the caller's after the callback
    // threw, without reading error_.
    RaiseError(kConversionCancelled);
}

// Below 10 units one decimal is kept, above that none, both rounded up: 1536 bytes give "1.5 KiB",
// 10445 bytes (10.2 KiB) give "11 KiB".
std::string MemorySizeText(std::int64_t bytes) {
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (value < 10 && value != std::floor(value)) {
        // One decimal, rounded up so that a need is never shown below the limit it passed.
        const double tenths = std::ceil(value * 10 - 1e-9) / 10;
        // Rounding can reach a whole number: 1.95 becomes 2.0 and is shown as "2".
        if (tenths == std::floor(tenths))
            std::snprintf(text, sizeof text, "%.0f %s", tenths, kUnits[unit]);
        else
            std::snprintf(text, sizeof text, "%.1f %s", tenths, kUnits[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.0f %s", std::ceil(value - 1e-9), kUnits[unit]);
    }
    return text;
}

void CheckMemoryNeed(const MemoryBudget& budget, std::int64_t need, const char* subject, const char* action) {
    if (budget.Allows(need)) return;
    RaiseError(std::string(subject) + " needs " + MemorySizeText(need) + " to " + action + "; the limit is " +
               MemorySizeText(budget.Bytes) + ": --max-memory");
}

// Returns the size in bytes, 0 for no limit, or nothing for text it can't read. "1.5 GiB" gives
// number 1.5 and power 3, so 1610612736.
std::optional<std::int64_t> ParseMemorySize(const std::string& text) {
    std::string t;
    for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "0" || t == "none" || t == "unlimited") return std::int64_t{0};
    std::size_t i = 0;
    double number = 0;
    bool digits = false;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
        number = number * 10 + (t[i++] - '0');
        digits = true;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        double place = 0.1;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
            number += (t[i++] - '0') * place;
            place /= 10;
            digits = true;
        }
    }
    // ".5g" and "5.g" pass, since one digit on either side of the point is enough; "." alone does
    // not.
    if (!digits) return std::nullopt;
    std::string unit = t.substr(i);
    // Only one space may precede the unit; a second one fails the letter search below and is
    // refused.
    if (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
    int power = 0;
    if (!unit.empty()) {
        const std::string letters = "kmgt";
        const auto at = letters.find(unit.front());
        if (at == std::string::npos) {
            if (unit != "b" && unit != "bytes") return std::nullopt;
        } else {
            power = static_cast<int>(at) + 1;
            const std::string rest = unit.substr(1);
            if (!rest.empty() && rest != "b" && rest != "ib") return std::nullopt;
        }
    }
    const double bytes = std::round(number * std::pow(1024.0, power));
    // A size that rounds to 0, such as "0.0" or "0.2b", is refused instead of turning into the 0
    // that means unlimited. The upper bound keeps the cast below in range.
    if (!(bytes >= 1) || bytes > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)) return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

}  // namespace quilvane
