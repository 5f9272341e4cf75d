// The scale as the user types it.
#pragma once

#include <string>

namespace quilvane {

// Converts the scale text to a float: optional spaces around, an optional
// sign, digits with `decimalSeparator` between them, an optional exponent
// introduced by E or e. The whole text must be used; the value is correctly
// rounded to a 32-bit float. Raises "'%s' is not a valid floating point
// value" (with the text as typed) or "Floating point overflow". The
// separator may be several bytes long (UTF-8, as some locales' is); an
// empty one stands for the period.
float ScaleFromText(const std::string& text, const std::string& decimalSeparator);

inline float ScaleFromText(const std::string& text, char decimalSeparator) {
    return ScaleFromText(text, std::string(1, decimalSeparator));
}

}  // namespace quilvane
