// quilvane: converts height maps into normal maps from the command line.
// A thin front end over the write command: one file as the window converts
// it, printing what the window's error box would show, or many files at once
// (BatchConversion.h).
#include <CLI/CLI.hpp>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "BatchConversion.h"
#include <quilvane/QuilvaneError.h>
#include <quilvane/Version.h>
#include <quilvane/WriteCommand.h>

namespace {

constexpr const char* kDescription =
    "Turns a height map (an uncompressed bitmap) into a normal map.\n"
    "Each pixel's normal comes from the height steps to the next stored row and the\n"
    "next column: red follows the slope to the next stored row, green the slope to\n"
    "the next column (both with the sign flipped), blue points up. The edges wrap\n"
    "around, so a tiling height map gives a tiling normal map. A larger scale gives\n"
    "a flatter map; a negative scale flips red and green.";

constexpr const char* kFooter =
    "One file: exactly two operands and no batch option convert HEIGHTMAP into\n"
    "NORMALMAP, replacing it if it exists.\n"
    "\n"
    "Many files: any other number of operands, or any batch option, converts every\n"
    "operand: a file is taken whatever its extension, a folder gives its *.bmp\n"
    "files (and those of its subfolders with --recursive). Each normal map is\n"
    "written next to its height map, or into --output-dir (repeating the layout of\n"
    "the subfolders), named by the pattern, NAME being the height map's name\n"
    "without its extension. A file found in a folder that is the normal map of\n"
    "another height map of the same run is not converted, so running a batch again\n"
    "does not convert its own results. Add --batch to convert exactly two files.\n"
    "Files are converted several at a time; one failing file does not stop the\n"
    "others, and every failure is reported with the file's name. A progress line\n"
    "is shown when the standard error is a terminal; a summary ends the run.\n"
    "\n"
    "Exit status: 0 when every file was converted (or skipped with\n"
    "--no-overwrite), 1 when a conversion failed or the run was interrupted, 2 for\n"
    "a mistake on the command line. An existing normal map is never left damaged\n"
    "by a failure; an interrupted batch finishes the files in progress.\n"
    "\n"
    "Examples:\n"
    "  quilvane --scale 0.5 rock.bmp rock_normal.bmp\n"
    "  quilvane --recursive --output-dir normals --pattern NAME_n.bmp textures";

// Shows both forms of the command in the usage line.
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string name) const override {
        return "Usage: " + name + " [OPTIONS] HEIGHTMAP NORMALMAP\n       " + name +
               " [OPTIONS] [BATCH OPTIONS] INPUT...\n";
    }
};

// The user's decimal separator, from the regional settings of the environment.
char LocaleDecimalSeparator() {
    std::setlocale(LC_NUMERIC, "");
    const std::lconv* conventions = std::localeconv();
    const char separator = conventions && conventions->decimal_point && conventions->decimal_point[0]
                               ? conventions->decimal_point[0]
                               : '.';
    std::setlocale(LC_NUMERIC, "C");
    return separator;
}

// Set by the first interrupt of a batch: no new file is started, the files in
// progress finish, so no temporary file is left behind. A second interrupt
// ends the program at once.
std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int signal) {
    gInterrupted = true;
    std::signal(signal, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
    quilvane::WriteCommandInputs inputs;
    inputs.ScaleText = "1";
    std::string read = "rgb";
    std::string write = "rgb";
    std::vector<std::string> operands;
    quilvane::BatchOptions batch;
    quilvane::BatchDisplay display;
    bool batchFlag = false;

    CLI::App app{kDescription, "quilvane"};
    app.formatter(std::make_shared<UsageFormatter>());
    app.footer(kFooter);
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
    app.add_option("FILES", operands,
                   "HEIGHTMAP NORMALMAP for one file; height maps and folders of them for a batch")
        ->type_name("")
        ->required();

    const std::string batchGroup = "Batch options";
    std::vector<CLI::Option*> batchOptions = {
        app.add_flag("--batch", batchFlag, "Convert every operand, even when there are two")->group(batchGroup),
        app.add_flag("-r,--recursive", batch.Recursive, "Take the *.bmp of subfolders too")->group(batchGroup),
        app.add_option("-o,--output-dir", batch.OutputFolder,
                       "Write the normal maps into this folder (made if missing) instead of next to their height maps")
            ->group(batchGroup),
        app.add_option("-p,--pattern", batch.NamePattern,
                       "Name of each normal map; NAME stands for the height map's name without its extension")
            ->check(CLI::Validator([](std::string& text) { return quilvane::NamePatternProblem(text); }, "PATTERN"))
            ->capture_default_str()
            ->group(batchGroup),
        app.add_option("-j,--jobs", batch.Jobs, "Files converted at once (default: the number of cores)")
            ->check(CLI::PositiveNumber)
            ->group(batchGroup),
        app.add_flag("-n,--dry-run", display.DryRun, "List what would be written; convert nothing")
            ->group(batchGroup),
        app.add_flag("--no-overwrite", batch.NoOverwrite, "Skip height maps whose normal map exists")
            ->group(batchGroup),
        app.add_flag("-q,--quiet", display.Quiet, "No progress line and no summary; failures are still reported")
            ->group(batchGroup),
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    inputs.ReadLayout = read == "byte" ? quilvane::SampleLayout::OneByte : quilvane::SampleLayout::RGB;
    inputs.WriteFormat = write == "rgba" ? quilvane::OutputFormat::RGBA : quilvane::OutputFormat::RGB;
    // A point always works; the locale's own separator works too.
    const char separator = LocaleDecimalSeparator();
    inputs.DecimalSeparator =
        separator != '.' && inputs.ScaleText.find(separator) != std::string::npos ? separator : '.';

    bool batchMode = operands.size() != 2;
    for (const CLI::Option* option : batchOptions) batchMode = batchMode || option->count() > 0;
    if (batchMode) {
        batch.Inputs = operands;
        batch.Conversion = inputs;
        display.Progress = quilvane::StandardErrorIsTerminal();
        std::signal(SIGINT, OnInterrupt);
        std::signal(SIGTERM, OnInterrupt);
        return quilvane::BatchCommand(batch, display, std::cout, std::cerr, &gInterrupted);
    }

    inputs.HeightMapFileName = operands[0];
    inputs.NormalMapFileName = operands[1];
    try {
        quilvane::WriteCommand(inputs);
    } catch (const quilvane::QuilvaneError& e) {
        std::cerr << quilvane::MessageForDisplay(e.what()) << '\n';
        return 1;
    }
    return 0;
}
