#include <quilvane/ScaleText.h>

#include <charconv>
#include <cstdint>
#include <system_error>

#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

float ScaleFromText(const std::string& text, const std::string& decimalSeparator) {
    const std::string& separator = decimalSeparator.empty() ? std::string(".") : decimalSeparator;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ') ++i;

    // Rebuild the number in the one form std::from_chars reads, whatever the
    // user's separator: [-]digits[.digits][e[-]digits].
    std::string number;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') number += '-';
        ++i;
    }
    int digits = 0;
    // Where the first nonzero digit stands relative to the point, to tell an
    // overflow from an underflow when from_chars reports a range error.
    std::int64_t magnitude = 0;
    bool seenNonzero = false;
    bool afterPoint = false;
    for (; i < n; ++i) {
        const char c = text[i];
        if (IsDigit(c)) {
            ++digits;
            if (c != '0') seenNonzero = true;
            if (!afterPoint && seenNonzero) ++magnitude;
            if (afterPoint && !seenNonzero) --magnitude;
            number += c;
        } else if (!afterPoint && text.compare(i, separator.size(), separator) == 0) {
            afterPoint = true;
            number += '.';
            i += separator.size() - 1;
        } else {
            break;
        }
    }
    if (digits == 0) RaiseInvalidFloat(text);
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        number += 'e';
        bool negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            if (negative) number += '-';
            ++i;
        }
        const std::size_t start = i;
        std::int64_t exponent = 0;
        for (; i < n && IsDigit(text[i]); ++i) {
            number += text[i];
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (i == start) RaiseInvalidFloat(text);
        magnitude += negative ? -exponent : exponent;
    }
    while (i < n && text[i] == ' ') ++i;
    if (i != n) RaiseInvalidFloat(text);

    float value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        if (seenNonzero && magnitude > 0) RaiseError(kFloatingPointOverflow);
        // Below half the smallest subnormal: rounds to zero, as any tiny
        // value stored in a float does.
        return number[0] == '-' ? -0.0f : 0.0f;
    }
    if (result.ec != std::errc() || result.ptr != number.data() + number.size()) RaiseInvalidFloat(text);
    return value;
}

}  // namespace quilvane
