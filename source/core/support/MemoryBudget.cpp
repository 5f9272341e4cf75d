// The memory budget's checks, texts and the sizes --max-memory takes.
#include <quilvane/MemoryBudget.h>
#include <quilvane/QuilvaneError.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quilvane {
namespace {

// `bytes` in the largest unit of 1024 that keeps it at 1 or more, with one
// decimal below 10 where it is not whole, rounded up or down.
std::string SizeText(std::int64_t bytes, bool up) {
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at EiB, the last entry of kUnits, so the index stays in range. 1536 bytes leave the
    // loop as 1.5 with unit 1.
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    const double places = value < 10 ? 10 : 1;
    // 1537 bytes are about 1.501 KiB: 1.6 KiB rounded up, 1.5 KiB rounded down.
    const double shown = (up ? std::ceil(value * places - 1e-9) : std::floor(value * places + 1e-9)) / places;
    char text[32];
    std::snprintf(text, sizeof text, shown == std::floor(shown) ? "%.0f %s" : "%.1f %s", shown, kUnits[unit]);
    return text;
}

}  // namespace

std::string MemorySizeText(std::int64_t bytes) { return SizeText(bytes, true); }

// The default is a floor: half the physical memory counts only where it is larger.
MemoryBudget MachineMemoryBudget() {
    return MemoryBudget{std::max(kDefaultMaxMemory, PhysicalMemoryBytes() / 2)};
}

void CheckMemoryNeed(const MemoryBudget& budget, std::int64_t need, const char* subject, const char* action) {
    if (budget.Allows(need)) return;
    // The need rounded up, the limit down, so that the two never read the
    // same; where they would, in bytes.
    std::string needText = SizeText(need, true), limitText = SizeText(budget.Bytes, false);
    // The 1e-9 slack in SizeText can hide a tiny excess: with a limit of 1 TiB and a need one byte
    // above it, both read "1 TiB".
    if (needText == limitText) {
        needText = std::to_string(need) + " bytes";
        limitText = std::to_string(budget.Bytes) + " bytes";
    }
    RaiseError(std::string(subject) + " needs " + needText + " to " + action + "; the limit is " + limitText +
               ": --max-memory");
}

std::optional<std::int64_t> ParseMemorySize(const std::string& text) {
    std::string t;
    // The cast to unsigned char matters, since std::tolower is undefined for negative values other
    // than EOF.
    for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Zero is a valid result here, distinct from the nullopt that refuses a text.
    if (t == "0" || t == "none" || t == "unlimited") return std::int64_t{0};
    std::size_t i = 0;
    double number = 0;
    bool digits = false;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
        number = number * 10 + (t[i++] - '0');
        digits = true;
    }
    // Digits on either side of the point are enough: ".5g" and "2." pass, "." alone does not.
    if (i < t.size() && t[i] == '.') {
        ++i;
        double place = 0.1;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
            number += (t[i++] - '0') * place;
            place /= 10;
            digits = true;
        }
    }
    if (!digits) return std::nullopt;
    std::string unit = t.substr(i);
    // Only one space is dropped; a second would be looked up as the unit and refused.
    if (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
    int power = 0;
    if (!unit.empty()) {
        const std::string letters = "kmgt";
        const auto at = letters.find(unit.front());
        if (at == std::string::npos) {
            if (unit != "b" && unit != "bytes") return std::nullopt;
        } else {
            // The place in `letters` gives the power of 1024: "m", "mb" and "mib" are all at 1, so
            // power 2.
            power = static_cast<int>(at) + 1;
            const std::string rest = unit.substr(1);
            if (!rest.empty() && rest != "b" && rest != "ib") return std::nullopt;
        }
    }
    const double bytes = std::round(number * std::pow(1024.0, power));
    // A size that rounds to 0, such as "0.4" or "0k", is refused rather than returned as the zero
    // of "unlimited". The upper bound keeps the cast below in range and also catches a digit
    // string so long that `number` became infinite.
    if (!(bytes >= 1) || bytes > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)) return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

}  // namespace quilvane
