// quilvane: converts a height map into a normal map from the command line.
// A thin front end over the write command; it prints what the window's error
// box would show.
#include <CLI/CLI.hpp>

#include <clocale>
#include <cstdio>
#include <iostream>
#include <string>

#include "QuilvaneError.h"
#include "WriteCommand.h"

namespace {

// The command line is parsed into one WriteCommandInputs, the two layout words become enum values,
// and WriteCommand does the conversion. The scale stays text here; only the separator to read it
// with is worked out, after parsing, because it depends on what was typed. The exit code is 0 on
// success, 1 for a QuilvaneError and 2 for a bad command line.
constexpr const char* kDescription =
    "Turns a height map (an uncompressed bitmap) into a normal map.\n"
    "Each pixel's normal comes from the height steps to the next stored row and the\n"
    "next column: red follows the slope to the next stored row, green the slope to\n"
    "the next column (both with the sign flipped), blue points up. The edges wrap\n"
    "around, so a tiling height map gives a tiling normal map. A larger scale gives\n"
    "a flatter map; a negative scale flips red and green.";

// The user's decimal separator, from the regional settings of the environment.
char LocaleDecimalSeparator() {
    std::setlocale(LC_NUMERIC, "");
    const std::lconv* conventions = std::localeconv();
    const char separator = conventions && conventions->decimal_point && conventions->decimal_point[0]
                               ? conventions->decimal_point[0]
                               : '.';
    // Back to the C locale, so that number formatting elsewhere in the process keeps the point.
    // The separator is copied out first, since a later setlocale may overwrite what localeconv
    // returned.
    std::setlocale(LC_NUMERIC, "C");
    return separator;
}

}  // namespace

int main(int argc, char** argv) {
    quilvane::WriteCommandInputs inputs;
    inputs.ScaleText = "1";
    std::string read = "rgb";
    std::string write = "rgb";

    CLI::App app{kDescription, "quilvane"};
    app.set_version_flag("--version", QUILVANE_VERSION);
    app.add_option("--scale", inputs.ScaleText,
                   "Scale of the height steps (default 1); '.' or your locale's decimal separator")
        ->allow_extra_args(false);
    app.add_option("--read", read, "Height map layout: rgb (3 bytes per pixel, the first is the height) or byte")
        ->check(CLI::IsMember({"rgb", "byte"}))
        ->capture_default_str();
    app.add_option("--write", write, "Normal map format: rgb (24-bit) or rgba (32-bit, height in alpha)")
        ->check(CLI::IsMember({"rgb", "rgba"}))
        ->capture_default_str();
    app.add_option("HEIGHTMAP", inputs.HeightMapFileName, "Height map to read")->required();
    app.add_option("NORMALMAP", inputs.NormalMapFileName, "Normal map to write (replaced if it exists)")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // --help and --version arrive here. Success derives from ParseError, so it must be caught
        // first or both would return 2.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Prints the message; CLI11's own code is dropped in favour of 2, which keeps 1 for a
        // failed conversion.
        app.exit(e);
        return 2;
    }

    // IsMember has already refused other words, so whatever is not "byte" is "rgb".
    inputs.ReadLayout = read == "byte" ? quilvane::SampleLayout::OneByte : quilvane::SampleLayout::RGB;
    inputs.WriteFormat = write == "rgba" ? quilvane::OutputFormat::RGBA : quilvane::OutputFormat::RGB;
    // A point always works; the locale's own separator works too.
    const char separator = LocaleDecimalSeparator();
    // Under a comma locale "0,5" selects the comma, while "0.5" contains none and selects the
    // point.
    inputs.DecimalSeparator =
        separator != '.' && inputs.ScaleText.find(separator) != std::string::npos ? separator : '.';

    try {
        quilvane::WriteCommand(inputs);
    } catch (const quilvane::QuilvaneError& e) {
        std::cerr << quilvane::MessageForDisplay(e.what()) << '\n';
        return 1;
    }
    return 0;
}
