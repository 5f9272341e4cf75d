// quilvane: converts height maps into normal maps from the command line.
// A thin front end over the write command: one file as the window converts
// it, printing what the window's error box would show, or many files at once
// (BatchConversion.h).
#include <CLI/CLI.hpp>

#include <atomic>
#include <clocale>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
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

// What the command line says. CLI11 writes into these members as it parses,
// so the object must stay where it is while the app lives.
struct CommandLine {
    std::string Scale = "1";
    std::string Read = "rgb";
    std::string Write = "rgb";
    std::vector<std::string> Operands;
    quilvane::BatchOptions Batch;
    quilvane::BatchDisplay Display;
    bool BatchFlag = false;
    std::vector<const CLI::Option*> BatchOptions;  // any of them given asks for the batch form
};

// The options of every conversion, one file or many.
void AddConversionOptions(CLI::App& app, CommandLine& line) {
    app.add_option("--scale", line.Scale,
                   "Scale of the height steps (default 1); '.' or your locale's decimal separator")
        ->allow_extra_args(false);
    app.add_option("--read", line.Read, "Height map layout: rgb (3 bytes per pixel, the first is the height) or byte")
        ->check(CLI::IsMember({"rgb", "byte"}))
        ->capture_default_str();
    app.add_option("--write", line.Write, "Normal map format: rgb (24-bit) or rgba (32-bit, height in alpha)")
        ->check(CLI::IsMember({"rgb", "rgba"}))
        ->capture_default_str();
    app.add_option("FILES", line.Operands,
                   "HEIGHTMAP NORMALMAP for one file; height maps and folders of them for a batch")
        ->type_name("")
        ->required();
}

// The options that only a batch has, in a group of their own in the help.
void AddBatchOptions(CLI::App& app, CommandLine& line) {
    const std::string group = "Batch options";
    line.BatchOptions = {
        app.add_flag("--batch", line.BatchFlag, "Convert every operand, even when there are two")->group(group),
        app.add_flag("-r,--recursive", line.Batch.Recursive, "Take the *.bmp of subfolders too")->group(group),
        app.add_option("-o,--output-dir", line.Batch.OutputFolder,
                       "Write the normal maps into this folder (made if missing) instead of next to their height maps")
            ->group(group),
        app.add_option("-p,--pattern", line.Batch.NamePattern,
                       "Name of each normal map; NAME stands for the height map's name without its extension")
            ->check(CLI::Validator([](std::string& text) { return quilvane::NamePatternProblem(text); }, "PATTERN"))
            ->capture_default_str()
            ->group(group),
        app.add_option("-j,--jobs", line.Batch.Jobs, "Files converted at once (default: the number of cores)")
            ->check(CLI::PositiveNumber)
            ->group(group),
        app.add_flag("-n,--dry-run", line.Display.DryRun, "List what would be written; convert nothing")->group(group),
        app.add_flag("--no-overwrite", line.Batch.NoOverwrite, "Skip height maps whose normal map exists")
            ->group(group),
        app.add_flag("-q,--quiet", line.Display.Quiet, "No progress line and no summary; failures are still reported")
            ->group(group),
    };
}

// The whole command as the help shows it, parsing into `line`.
void DescribeCommand(CLI::App& app, CommandLine& line) {
    app.formatter(std::make_shared<UsageFormatter>());
    app.footer(kFooter);
    app.set_version_flag("--version", QUILVANE_VERSION);
    AddConversionOptions(app, line);
    AddBatchOptions(app, line);
}

// Parses the command line. Returns the exit status when the run ends here:
// 0 after the help or the version, 2 for a mistake (CLI11 has printed both).
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    return std::nullopt;
}

// The user's decimal separator, from the regional settings of the environment.
// Only looked up: the numeric locale goes back to "C", so that the summary
// and the progress line print their figures with a point in every locale.
char LocaleDecimalSeparator() {
    std::setlocale(LC_NUMERIC, "");
    const std::lconv* conventions = std::localeconv();
    const char separator = conventions && conventions->decimal_point && conventions->decimal_point[0]
                               ? conventions->decimal_point[0]
                               : '.';
    std::setlocale(LC_NUMERIC, "C");
    return separator;
}

// The separator `scaleText` is read with: a point always works; the
// locale's own separator works too, when the text uses it.
char ScaleSeparator(const std::string& scaleText) {
    const char separator = LocaleDecimalSeparator();
    return separator != '.' && scaleText.find(separator) != std::string::npos ? separator : '.';
}

// The inputs of every conversion of this run, without file names.
quilvane::WriteCommandInputs ConversionInputs(const CommandLine& line) {
    quilvane::WriteCommandInputs inputs;
    inputs.ScaleText = line.Scale;
    inputs.ReadLayout = line.Read == "byte" ? quilvane::SampleLayout::OneByte : quilvane::SampleLayout::RGB;
    inputs.WriteFormat = line.Write == "rgba" ? quilvane::OutputFormat::RGBA : quilvane::OutputFormat::RGB;
    inputs.DecimalSeparator = ScaleSeparator(inputs.ScaleText);
    return inputs;
}

// Exactly two operands convert one file into the other, unless a batch
// option asks for the batch form; any other number is a batch.
bool IsBatch(const CommandLine& line) {
    if (line.Operands.size() != 2) return true;
    for (const CLI::Option* option : line.BatchOptions)
        if (option->count() > 0) return true;
    return false;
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

// Only a batch stops gently, between files; a single conversion keeps the
// default and ends at once.
void InstallInterruptHandlers() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

// The one-file form: prints what the window's error box would show.
int ConvertOneFile(quilvane::WriteCommandInputs inputs, const std::vector<std::string>& operands) {
    inputs.HeightMapFileName = operands[0];
    inputs.NormalMapFileName = operands[1];
    if (const std::optional<std::string> failure = quilvane::FailureOf([&] { quilvane::WriteCommand(inputs); })) {
        std::cerr << quilvane::MessageForDisplay(*failure) << '\n';
        return 1;
    }
    return 0;
}

// The batch form: every operand, failures and the summary as BatchCommand
// reports them.
int ConvertBatch(CommandLine& line, const quilvane::WriteCommandInputs& conversion) {
    line.Batch.Inputs = line.Operands;
    line.Batch.Conversion = conversion;
    line.Display.Progress = quilvane::StandardErrorIsTerminal();
    InstallInterruptHandlers();
    return quilvane::BatchCommand(line.Batch, line.Display, std::cout, std::cerr, &gInterrupted);
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    CLI::App app{kDescription, "quilvane"};
    DescribeCommand(app, line);
    if (const std::optional<int> status = Parse(app, argc, argv)) return *status;
    const quilvane::WriteCommandInputs conversion = ConversionInputs(line);
    return IsBatch(line) ? ConvertBatch(line, conversion) : ConvertOneFile(conversion, line.Operands);
}
