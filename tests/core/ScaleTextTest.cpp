// The scale as typed: what is accepted, how it is rounded, what is refused.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <string>

#include <quilvane/QuilvaneError.h>
#include <quilvane/ScaleText.h>

namespace quilvane {
namespace {

// One text that must convert. Separator is the decimal separator the text is read with, and Value
// is written as a float literal, so the compiler's own rounding of the decimal gives the expected
// result.
struct Accepted {
    std::string Text;
    char Separator;
    float Value;
};

class ScaleTextAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(ScaleTextAccepted, GivesTheCorrectlyRoundedFloat) {
    const Accepted& a = GetParam();
    const float got = ScaleFromText(a.Text, a.Separator);
    // Bits are compared because == holds 0.0f and -0.0f equal, which would let "-0" and "-1e-50"
    // lose their sign unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(a.Value)) << '"' << a.Text << '"';
}

// The long decimal lies just above 1 + 2^-24, halfway between 1 and the next float. A double would
// drop the final 1, land on the tie and round to 1.0f; one rounding gives 1.00000012f. 1e-45 is
// about 0.7 of the smallest subnormal 2^-149 and rounds up to it, while 1e-50 is below half of it.
INSTANTIATE_TEST_SUITE_P(
    ScaleText, ScaleTextAccepted,
    ::testing::Values(Accepted{"1", '.', 1.0f}, Accepted{"  -2.5  ", '.', -2.5f}, Accepted{"+0.5", '.', 0.5f},
                      Accepted{"0,5", ',', 0.5f}, Accepted{"1,5e3", ',', 1500.0f}, Accepted{".25", '.', 0.25f},
                      Accepted{"3.", '.', 3.0f}, Accepted{"1E-3", '.', 1e-3f}, Accepted{"2e+2", '.', 200.0f},
                      Accepted{"123.456", '.', 123.456f}, Accepted{"0.1", '.', 0.1f}, Accepted{"-0", '.', -0.0f},
                      // Rounded once from the decimal value, not through a double.
                      Accepted{"1.00000005960464477539062500001", '.', 1.00000012f},
                      Accepted{"3.4028235e38", '.', FLT_MAX},
                      // Too small for a float: rounds to zero (or a subnormal) like any stored value.
                      Accepted{"1e-50", '.', 0.0f}, Accepted{"-1e-50", '.', -0.0f},
                      Accepted{"1e-45", '.', 0x1p-149f}, Accepted{"0.000000000000000000000000000000000000000000001e45", '.', 1.0f}));

class ScaleTextRefused : public ::testing::TestWithParam<std::pair<std::string, char>> {};

TEST_P(ScaleTextRefused, QuotesTheTextAsTyped) {
    const auto& [text, separator] = GetParam();
    try {
        ScaleFromText(text, separator);
        // FAIL returns from the test body instead of throwing a QuilvaneError, so the handler
        // below sees only what ScaleFromText threw.
        FAIL() << "accepted \"" << text << '"';
    } catch (const QuilvaneError& e) {
        // The text must come back unchanged, blanks included: three spaces are quoted as three
        // spaces, not as the empty text left after trimming.
        EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid floating point value");
    }
}

// Blanks are accepted round a number but not inside it, and a tab does not count as a blank.
// "inf", "nan" and "0x10" are here because strtof would take them.
INSTANTIATE_TEST_SUITE_P(ScaleText, ScaleTextRefused,
                         ::testing::Values(std::pair<std::string, char>{"", '.'}, std::pair<std::string, char>{"   ", '.'},
                                           std::pair<std::string, char>{"0.5", ','},  // wrong separator
                                           std::pair<std::string, char>{"0,5", '.'},
                                           std::pair<std::string, char>{"1.2.3", '.'},
                                           std::pair<std::string, char>{"abc", '.'},
                                           std::pair<std::string, char>{"1e", '.'},
                                           std::pair<std::string, char>{"1e+", '.'},
                                           std::pair<std::string, char>{"--1", '.'},
                                           std::pair<std::string, char>{".", '.'},
                                           std::pair<std::string, char>{"inf", '.'},
                                           std::pair<std::string, char>{"nan", '.'},
                                           std::pair<std::string, char>{"0x10", '.'},
                                           std::pair<std::string, char>{"\t1", '.'},
                                           std::pair<std::string, char>{"1 2", '.'}));

TEST(ScaleText, TooLargeForAFloatOverflows) {
    // The last text is 3.40282357e38, just past the halfway point above FLT_MAX (about
    // 3.402823568e38), so it overflows where 3.4028235e38 still rounds down to FLT_MAX. The twenty
    // nines do not fit a signed 64-bit integer, so the exponent itself must not wrap round while
    // it is read.
    for (const char* text : {"3.5e38", "-1e39", "1e99999999999999999999", "340282357000000000000000000000000000000"}) {
        try {
            ScaleFromText(text, '.');
            FAIL() << "accepted " << text;
        } catch (const QuilvaneError& e) {
            EXPECT_STREQ(e.what(), "Floating point overflow") << text;
        }
    }
}

}  // namespace
}  // namespace quilvane
