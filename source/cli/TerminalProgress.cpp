/*
 * Turns byte counts and durations into short text, and redraws a progress line in place by
 * returning to its start and blanking what a longer line left behind.
 */
#include "TerminalProgress.h"

#include <cstdio>
#include <ostream>

namespace quilvane {

std::string FormatBytes(std::int64_t bytes) {
    char text[32];
    const double value = static_cast<double>(bytes);
    if (bytes < 1000)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else if (bytes < 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f kB", value / 1e3);
    else if (bytes < std::int64_t{1000} * 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
    else
        std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
    return text;
}

std::string FormatDuration(double seconds) {
    // Rounding comes before the split so that it carries: 59.6 seconds become 60 and show as
    // "1:00".
    const auto whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

void ProgressLine::Show(const std::string& line) {
    // Spaces over whatever is left of the longer line before.
    const std::size_t pad = shown_ > line.size() ? shown_ - line.size() : 0;
    stream_ << '\r' << line;
    if (pad > 0) stream_ << std::string(pad, ' ') << '\r' << line;
    stream_ << std::flush;
    shown_ = line.size();
}

}  // namespace quilvane
