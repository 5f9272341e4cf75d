// Figures and the one progress line the command line draws on a terminal,
// for a batch and for a single long conversion.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace quilvane {

// "512 B", "1.5 kB", "12.3 MB", "1.25 GB".
std::string FormatBytes(std::int64_t bytes);

// "m:ss" or "h:mm:ss", rounded to the second.
std::string FormatDuration(double seconds);

// A line on a terminal, redrawn in place; lines printed after Clear() go
// where it stood.
class ProgressLine {
public:
    explicit ProgressLine(std::ostream& stream) : stream_(stream) {}

    // Replaces the line shown with `line`.
    void Show(const std::string& line);

    // Wipes the line, leaving the cursor at its start.
    void Clear() { Show({}); }

private:
    std::ostream& stream_;
    std::size_t shown_ = 0;
};

}  // namespace quilvane
