// quilvane: converts height maps into normal maps from the command line.
// A thin front end over the write command: one file as the window converts
// it, printing what the window's error box would show, or many files at once
// (BatchConversion.h).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BatchConversion.h"
#include "ConsoleEndings.h"
#include "HelpTexts.h"
#include "TerminalProgress.h"
#include <quilvane/ImageFormats.h>
#include <quilvane/Options.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/SystemError.h>
#include <quilvane/Version.h>
#include <quilvane/WriteCommand.h>

namespace {

// Shows both forms of the command in the usage line.
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string name) const override {
        return "Usage: " + name + " " + quilvane::kUsageForms[0] + "\n       " + name + " " +
               quilvane::kUsageForms[1] + "\n";
    }
};

// What the command line says. CLI11 writes into these members as it parses,
// so the object must stay where it is while the app lives.
struct CommandLine {
    std::map<std::string, std::string> Texts;  // each option's text, by its name in the table
    std::map<std::string, bool> Flags;         // each flag, by its name
    std::map<std::string, CLI::Option*> Given;  // each option, by its name: given where its count is above 0
    std::vector<std::string> Operands;
    quilvane::ConversionOptions Conversion;
    quilvane::BatchOptions Batch;
    quilvane::BatchDisplay Display;
};

// Returns why `text` is no number of files at once, or "" when it is one.
std::string JobsProblem(std::string& text) {
    const bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::strtol(text.c_str(), nullptr, 10) >= 1) return {};
    return "The files converted at once must be a whole number, 1 or more (at most 999999999), not " + text;
}

// `text` as ForTerminal shows it, line by line: its own line breaks kept.
std::string LinesForTerminal(const std::string& text) {
    std::string shown;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        shown += quilvane::ForTerminal(text.substr(start, end - start));
        if (end == text.size()) break;
        shown += '\n';
        start = end + 1;
    }
    return shown;
}

// Why the text of one of the command line's own options (the batch's) is
// refused, or "" when it is taken.
std::string OwnOptionProblem(const std::string& name, std::string& text) {
    if (name == "pattern") return quilvane::NamePatternProblem(text);
    if (name == "jobs") return JobsProblem(text);
    return {};
}

// Every option of the table that the command line has: the conversion's,
// checked by their parsers as CLI11 reads them, and the batch's.
void AddOptions(CLI::App& app, CommandLine& line) {
    for (const quilvane::OptionRow& row : quilvane::OptionTable()) {
        if (!row.In(quilvane::kCommandLine)) continue;
        const std::string spelling = (row.Short ? std::string("-") + row.Short + "," : "") + row.LongFlag();
        CLI::Option* option = nullptr;
        if (row.IsFlag()) {
            option = app.add_flag(spelling, line.Flags[row.Name], row.Help);
        } else {
            option = app.add_option(spelling, line.Texts[row.Name], row.Help)->type_name(row.ValueName);
            const quilvane::OptionRow* checked = &row;
            option->check(CLI::Validator(
                [checked](std::string& text) {
                    if (!checked->Parse) return OwnOptionProblem(checked->Name, text);
                    quilvane::ConversionOptions scratch;
                    return checked->Parse(*checked, text, scratch);
                },
                ""));
            // Most helps name their default; the others show it after the value.
            if (!row.Default.empty() && row.Help.find("default") == std::string::npos) option->default_str(row.Default);
        }
        option->allow_extra_args(false);
        if (!row.Group.empty()) option->group(row.Group);
        line.Given[row.Name] = option;
    }
    for (const quilvane::OptionRow& row : quilvane::OptionTable())
        for (const std::string& other : row.Excludes)
            if (line.Given.count(row.Name) && line.Given.count(other)) line.Given[row.Name]->excludes(line.Given[other]);
    app.add_option("FILES", line.Operands, quilvane::kOperandsHelp)->type_name("")->required();
}

// The whole command as the help shows it, parsing into `line`.
void DescribeCommand(CLI::App& app, CommandLine& line) {
    app.formatter(std::make_shared<UsageFormatter>());
    // A mistake echoes what was typed: shown with its control characters
    // escaped, as every other message.
    app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
        return LinesForTerminal(CLI::FailureMessage::simple(failed, error));
    });
    std::string notes;
    for (const std::string& paragraph : quilvane::CommandNotes()) notes += (notes.empty() ? "" : "\n") + paragraph;
    app.footer(notes.substr(0, notes.size() - 1));
    app.set_version_flag("--version", QUILVANE_VERSION);
    AddOptions(app, line);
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

// The user's decimal separator, from the regional settings of the
// environment: the whole of it, which in some locales is several bytes of
// UTF-8 (Pashto's is U+066B). Only looked up: the numeric locale goes back
// to "C", so that the summary and the progress line print their figures with
// a point in every locale.
std::string LocaleDecimalSeparator() {
    std::setlocale(LC_NUMERIC, "");
    const std::lconv* conventions = std::localeconv();
    std::string separator = conventions && conventions->decimal_point && conventions->decimal_point[0]
                                ? conventions->decimal_point
                                : ".";
    std::setlocale(LC_NUMERIC, "C");
    return separator;
}

// What the options say, once CLI11 has taken them: the conversion's through
// the table's parsers, the batch's into its settings.
void TakeOptions(CommandLine& line) {
    quilvane::ConversionOptions& options = line.Conversion;
    options.LocaleSeparator = LocaleDecimalSeparator();
    for (const quilvane::OptionRow& row : quilvane::OptionTable()) {
        if (!row.In(quilvane::kCommandLine) || !row.Parse || line.Given.at(row.Name)->count() == 0) continue;
        // Checked already as CLI11 read it: no problem is left.
        row.Parse(row, line.Texts[row.Name], options);
    }
    quilvane::BatchOptions& batch = line.Batch;
    batch.Recursive = line.Flags["recursive"];
    batch.NoOverwrite = line.Flags["no-overwrite"];
    batch.OutputFolder = line.Texts["output-dir"];
    if (line.Given.at("pattern")->count() > 0) batch.NamePattern = line.Texts["pattern"];
    if (line.Given.at("jobs")->count() > 0) batch.Jobs = std::stoi(line.Texts["jobs"]);
    batch.Mosaic = options.Mosaic;
    line.Display.DryRun = line.Flags["dry-run"];
    line.Display.Quiet = line.Flags["quiet"];
}

// Exactly two operands convert one file into the other, unless a batch
// option asks for the batch form; any other number is a batch.
bool IsBatch(const CommandLine& line) {
    if (line.Operands.size() != 2) return true;
    for (const quilvane::OptionRow& row : quilvane::OptionTable())
        if (row.Group == "Batch options" && line.Given.at(row.Name)->count() > 0) return true;
    return false;
}

// Set by the first interrupt of a batch: no new file is started, the files in
// progress finish, so no temporary file is left behind (ConsoleEndings.h).
std::atomic<bool> gInterrupted{false};

// The one-file form's progress line on a terminal: nothing for a conversion
// that ends within a second; after that the stage and its share done (for
// the computing stage the pixels, the rate and the time left), wiped when
// the conversion ends, so that the terminal keeps what it would show without
// it.
class OneFileProgress {
public:
    explicit OneFileProgress(std::ostream& errors) : line_(errors) {}
    ~OneFileProgress() {
        if (shown_) line_.Clear();
    }

    void Report(const quilvane::ProgressStep& step) {
        const Clock::time_point now = Clock::now();
        if (step.Stage != stage_) {
            stage_ = step.Stage;
            stageStart_ = now;
        }
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const std::int64_t done = step.Done;
        const std::int64_t total = step.Total;
        // Redrawn five times a second at most, and the last figures always.
        if (seconds < 1.0 || total <= 0 || (done < total && now - drawn_ < std::chrono::milliseconds(200))) return;
        drawn_ = now;
        shown_ = true;
        std::string text = std::to_string(std::min(done, total) * 100 / total) + "%";
        if (step.Stage == quilvane::ProgressStage::Reading) {
            text = "Reading the height map: " + text;
        } else if (step.Stage == quilvane::ProgressStage::Writing) {
            text = "Writing the normal map: " + text;
        } else {
            text += " of " + Pixels(static_cast<double>(total));
            const double stageSeconds = std::chrono::duration<double>(now - stageStart_).count();
            if (done > 0 && stageSeconds > 0) {
                const double rate = static_cast<double>(done) / stageSeconds;
                text += ", " + Pixels(rate) + "/s, " +
                        quilvane::FormatDuration(static_cast<double>(total - done) / rate) + " left";
            }
        }
        line_.Show(text);
    }

private:
    using Clock = std::chrono::steady_clock;

    // "12.3 Mpx"
    static std::string Pixels(double pixels) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f Mpx", pixels / 1e6);
        return text;
    }

    quilvane::ProgressLine line_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point stageStart_ = start_;
    quilvane::ProgressStage stage_ = quilvane::ProgressStage::Computing;
    Clock::time_point drawn_;
    bool shown_ = false;
};

// The one-file form: prints what the window's error box would show.
int ConvertOneFile(quilvane::WriteCommandInputs inputs, const std::vector<std::string>& operands, bool progress) {
    inputs.HeightMapFileName = operands[0];
    inputs.NormalMapFileName = operands[1];
    std::optional<OneFileProgress> line;
    if (progress) {
        line.emplace(std::cerr);
        inputs.Progress = [&line](const quilvane::ProgressStep& step) {
            line->Report(step);
            return true;
        };
    }
    const std::optional<std::string> failure = quilvane::FailureOf([&] { quilvane::WriteCommand(inputs); });
    line.reset();
    if (failure) {
        std::cerr << quilvane::ForTerminal(quilvane::MessageForDisplay(*failure)) << '\n';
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
    return quilvane::BatchCommand(line.Batch, line.Display, std::cout, std::cerr, &gInterrupted);
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    CLI::App app{quilvane::CommandDescription(), "quilvane"};
    DescribeCommand(app, line);
    if (const std::optional<int> status = Parse(app, argc, argv)) return *status;
    TakeOptions(line);
    const quilvane::WriteCommandInputs conversion = quilvane::WriteCommandInputsOf(line.Conversion);
    if (line.Conversion.Mosaic && !IsBatch(line)) {
        std::cerr << "--edges mosaic joins the tiles of a batch: give the tiles as a batch (add --batch for two)\n";
        return 2;
    }
    // A tile left alone would give its neighbours no edges: they would be
    // converted as if it were not there.
    if (line.Conversion.Mosaic && line.Batch.NoOverwrite) {
        std::cerr << "--edges mosaic converts every tile, each giving its neighbours their edges: --no-overwrite "
                     "cannot leave some out\n";
        return 2;
    }
    quilvane::InstallEndingHandlers(IsBatch(line), gInterrupted);
    if (IsBatch(line)) return ConvertBatch(line, conversion);
    return ConvertOneFile(conversion, line.Operands, !line.Display.Quiet && quilvane::StandardErrorIsTerminal());
}
