#include <quilvane/ScaleText.h>

#include <charconv>
#include <cstdint>
#include <system_error>

#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number being rebuilt in the one form std::from_chars reads, whatever
// the user's separator: [-]digits[.digits][e[-]digits].
struct RebuiltNumber {
    std::string Text;
    // Where the first nonzero digit stands relative to the point, to tell an
    // overflow from an underflow when from_chars reports a range error.
    std::int64_t Magnitude = 0;
    bool SeenNonzero = false;
};

// Moves `i` past the spaces at it.
void SkipSpaces(const std::string& text, std::size_t& i) {
    while (i < text.size() && text[i] == ' ') ++i;
}

// Takes an optional sign at `i`; only a minus is kept.
void TakeSign(const std::string& text, std::size_t& i, RebuiltNumber& number) {
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') number.Text += '-';
        ++i;
    }
}

// Takes the digits at `i`, with at most one `separator` among them (a
// point in the number rebuilt); returns how many digits there were.
int TakeDigits(const std::string& text, const std::string& separator, std::size_t& i, RebuiltNumber& number) {
    int digits = 0;
    bool afterPoint = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (IsDigit(c)) {
            ++digits;
            if (c != '0') number.SeenNonzero = true;
            if (!afterPoint && number.SeenNonzero) ++number.Magnitude;
            if (afterPoint && !number.SeenNonzero) --number.Magnitude;
            number.Text += c;
        } else if (!afterPoint && text.compare(i, separator.size(), separator) == 0) {
            afterPoint = true;
            number.Text += '.';
            i += separator.size() - 1;
        } else {
            break;
        }
    }
    return digits;
}

// Takes an exponent at `i` where there is one ("e" or "E", an optional
// sign, digits); refuses an "e" without digits.
void TakeExponent(const std::string& text, std::size_t& i, RebuiltNumber& number) {
    const std::size_t n = text.size();
    if (i >= n || (text[i] != 'e' && text[i] != 'E')) return;
    ++i;
    number.Text += 'e';
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        if (negative) number.Text += '-';
        ++i;
    }
    const std::size_t start = i;
    std::int64_t exponent = 0;
    for (; i < n && IsDigit(text[i]); ++i) {
        number.Text += text[i];
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (i == start) RaiseInvalidFloat(text);
    number.Magnitude += negative ? -exponent : exponent;
}

// The float of the number rebuilt from `text`: an overflow refused, an
// underflow zero.
float ToFloat(const RebuiltNumber& number, const std::string& text) {
    const std::string& rebuilt = number.Text;
    float value = 0;
    const auto result = std::from_chars(rebuilt.data(), rebuilt.data() + rebuilt.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        if (number.SeenNonzero && number.Magnitude > 0) RaiseError(kFloatingPointOverflow);
        // Below half the smallest subnormal: rounds to zero, as any tiny
        // value stored in a float does.
        return rebuilt[0] == '-' ? -0.0f : 0.0f;
    }
    if (result.ec != std::errc() || result.ptr != rebuilt.data() + rebuilt.size()) RaiseInvalidFloat(text);
    return value;
}

}  // namespace

float ScaleFromText(const std::string& text, const std::string& decimalSeparator) {
    const std::string& separator = decimalSeparator.empty() ? std::string(".") : decimalSeparator;
    std::size_t i = 0;
    RebuiltNumber number;
    SkipSpaces(text, i);
    TakeSign(text, i, number);
    if (TakeDigits(text, separator, i, number) == 0) RaiseInvalidFloat(text);
    TakeExponent(text, i, number);
    SkipSpaces(text, i);
    if (i != text.size()) RaiseInvalidFloat(text);
    return ToFloat(number, text);
}

}  // namespace quilvane
