// quilvane: converts height maps into normal maps from the command line.
// A thin front end over the write command: one file as the window converts
// it, printing what the window's error box would show, or many files at once
// (BatchConversion.h).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BatchConversion.h"
#include "ConsoleEndings.h"
#include "TerminalProgress.h"
#include <quilvane/ImageFormats.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/RegisterFormats.h>
#include <quilvane/SystemError.h>
#include <quilvane/Version.h>
#include <quilvane/WriteCommand.h>

namespace {

// "a, b and c" (or with `last` in place of "and").
std::string Listed(const std::vector<std::string>& items, const char* last = "and") {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? std::string(" ") + last + " " : ", ") + items[i];
    return text;
}

// `text` broken into lines of at most 79 columns at its spaces.
std::string Wrapped(const std::string& text) {
    std::string lines;
    std::size_t column = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::size_t length = end - start;
        if (column > 0 && column + 1 + length > 79) {
            lines += '\n';
            column = 0;
        } else if (column > 0) {
            lines += ' ';
            ++column;
        }
        lines.append(text, start, length);
        column += length;
        start = end + 1;
    }
    return lines;
}

// The formats of the table, as the help names them: those read, and those
// written.
std::string Description() {
    std::vector<std::string> read;
    std::vector<std::string> written;
    bool sixteen = false, floats = false;
    for (const auto& format : quilvane::RegisteredImageFormats()) {
        read.push_back(format->Name());
        if (format->WritesNormalMaps()) written.push_back(format->Name());
        sixteen = sixteen || format->Traits().Reads16Bits;
        floats = floats || format->Traits().ReadsFloat;
    }
    const std::string depths = std::string(sixteen ? "8 or 16 bits" : "8 bits") + (floats ? " or floating point" : "");
    return Wrapped("Turns a height map (" + Listed(read, "or") + "; " + depths + ") into a normal map (" +
                   Listed(written, "or") + ", by its extension).") +
           "\n" +
           "Each pixel's normal comes from the height steps to its neighbours: two slopes\n"
           "in red and green (--axes says which), blue points up. A larger scale gives a\n"
           "flatter map; a negative scale flips red and green.";
}

// The files a batch takes out of folders, and the extensions its normal maps
// keep, from the table.
std::string ManyFiles() {
    std::vector<std::string> scanned;
    for (const std::string& extension : quilvane::ScannedExtensions()) scanned.push_back("*" + extension);
    std::string kept;
    for (const auto& format : quilvane::RegisteredImageFormats())
        if (format->WritesNormalMaps())
            for (const std::string& extension : format->Extensions())
                kept += (kept.empty() ? "" : ", ") + extension.substr(1);
    return Wrapped(
               "Many files: any other number of operands, or any batch option, converts every operand: a file is "
               "taken whatever its extension, a folder gives its " +
               Listed(scanned) +
               " files (and those of its subfolders with --recursive). Each normal map is written next to its "
               "height map, or into --output-dir (repeating the layout of the subfolders), named by the pattern, "
               "NAME being the height map's name without its extension and EXT its extension where the normal map "
               "can keep that format (" +
               kept +
               "), else png. A file found in a folder that is the normal map of another height map of the same run "
               "is not converted, so running a batch again does not convert its own results. Add --batch to "
               "convert exactly two files.") +
           "\n";
}

constexpr const char* kFooterAxes =
    "Axes (--axes): which slope goes into red and green, each with its sign flipped\n"
    "(a rise gives a value below 128):\n"
    "  rows     red follows the slope to the row above in the picture, green the\n"
    "           slope to the next column (the default, as earlier versions wrote\n"
    "           bottom-up bitmaps)\n"
    "  opengl   red: toward the right; green: toward the top of the picture\n"
    "           (green up), as OpenGL, Blender, Unity and Godot read normal maps\n"
    "  directx  red: toward the right; green: toward the bottom of the picture\n"
    "           (green down), as DirectX and Unreal read normal maps\n"
    "\n"
    "Edges (--edges): the neighbour a pixel on the edge takes where it has none:\n"
    "  wrap     the pixel on the opposite edge, so a tiling height map gives a\n"
    "           tiling normal map (the default)\n"
    "  clamp    the pixel itself, for single images: the border is not lit by\n"
    "           the opposite side\n"
    "\n"
    "Terrain: heights in metres (or any unit) with --pixel-size auto take each\n"
    "GeoTIFF's pixel size; --scale 10 --pixel-size auto (or --true-slopes) gives\n"
    "the true surface normal where heights and pixels share a unit. Missing\n"
    "pixels (--nodata) get a flat normal and alpha 0; their neighbours take\n"
    "themselves in their place. --edges mosaic converts a batch of georeferenced\n"
    "tiles so that their normal maps join as the whole raster's would.\n"
    "\n"
    "One file: exactly two operands and no batch option convert HEIGHTMAP into\n"
    "NORMALMAP, replacing it if it exists.\n"
    "\n";

constexpr const char* kFooterBatch =
    "A batch writes only regular files: a normal map's name that exists as a\n"
    "symbolic link, a pipe, a device or a folder fails (the one-file form writes\n"
    "through a link to its target). A subfolder below --output-dir that is a\n"
    "symbolic link is not written through either. A pipe named as a height map\n"
    "is waited for 10 seconds at most; pipes and devices in folders are passed\n"
    "over.\n"
    "Files are converted several at a time; one failing file does not stop the\n"
    "others, and every failure is reported with the file's name. A progress line\n"
    "is shown when the standard error is a terminal; a summary ends the run.\n"
    "\n"
    "Exit status: 0 when every file was converted (or skipped with\n"
    "--no-overwrite), 1 when a conversion failed or the run was interrupted, 2 for\n"
    "a mistake on the command line; ended by a signal, the status says so. An\n"
    "existing normal map is never left damaged by a failure, and no temporary\n"
    "file is left behind. A first Ctrl-C lets a batch finish the files in\n"
    "progress; a second one, SIGTERM, SIGHUP or SIGQUIT end it at once.\n"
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
    std::string Axes = "rows";
    std::string Edges = "wrap";
    std::string Channel = "default";
    std::string Depth = "8";
    int Compression = -1;
    std::string Nodata;     // "": the file's own
    std::string PixelSize;  // "": 1 and 1
    std::string Heights = "auto";
    std::string Raw;        // "": the usual square of 16-bit samples
    bool TrueSlopes = false;
    std::string Alpha;      // "": by the heights' units
    std::string MaxMemory;  // "": the default budget
    std::vector<std::string> Operands;
    quilvane::BatchOptions Batch;
    quilvane::BatchDisplay Display;
    bool BatchFlag = false;
    std::vector<const CLI::Option*> BatchOptions;  // any of them given asks for the batch form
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

// `text` as a finite number, all of it; nothing where it is not one.
std::optional<double> NumberOf(const std::string& text) {
    if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A missing height as --nodata takes it: a finite number, or an infinity
// (inf, -inf: GDAL writes -inf as the nodata of some float rasters).
std::optional<double> NodataValueOf(const std::string& text) {
    if (const auto number = NumberOf(text)) return number;
    if (text == "inf" || text == "+inf") return HUGE_VAL;
    if (text == "-inf") return -HUGE_VAL;
    return std::nullopt;
}

std::string NodataProblem(const std::string& text) {
    if (text == "none" || text == "nan" || NodataValueOf(text)) return {};
    return "The missing height must be a number, inf, -inf, nan or none, not " + text;
}

std::string MaxMemoryProblem(const std::string& text) {
    if (quilvane::ParseMemorySize(text)) return {};
    return "The memory limit must be a size such as 512M, 2G or 1.5GiB (or unlimited), not " + text;
}

// X or X,Y: the ground distances between columns and between rows.
std::optional<std::pair<double, double>> PixelSizeOf(const std::string& text) {
    const std::size_t comma = text.find(',');
    const auto x = NumberOf(text.substr(0, comma));
    const auto y = comma == std::string::npos ? x : NumberOf(text.substr(comma + 1));
    if (!x || !y || *x <= 0 || *y <= 0) return std::nullopt;
    return std::pair{*x, *y};
}

std::string PixelSizeProblem(const std::string& text) {
    if (text == "auto" || PixelSizeOf(text)) return {};
    return "The pixel size must be auto, X or X,Y (positive numbers), not " + text;
}

// WIDTHxHEIGHT[:u8|u16le|u16be|f32le]
std::optional<quilvane::RawGeometry> RawGeometryOf(const std::string& text) {
    const std::size_t colon = text.find(':');
    const std::string size = text.substr(0, colon);
    const std::string kind = colon == std::string::npos ? "u16le" : text.substr(colon + 1);
    const std::size_t x = size.find('x');
    auto whole = [](const std::string& digits) -> std::optional<std::int32_t> {
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const long long value = std::stoll(digits);
        if (value < 1 || value > 0x7FFFFFFF) return std::nullopt;
        return static_cast<std::int32_t>(value);
    };
    const auto width = x == std::string::npos ? std::nullopt : whole(size.substr(0, x));
    const auto height = x == std::string::npos ? std::nullopt : whole(size.substr(x + 1));
    using quilvane::RawSamples;
    const std::optional<RawSamples> samples = kind == "u8"      ? RawSamples::U8
                                              : kind == "u16le" ? RawSamples::U16LE
                                              : kind == "u16be" ? RawSamples::U16BE
                                              : kind == "f32le" ? std::optional(RawSamples::F32LE)
                                                                : std::nullopt;
    if (!width || !height || !samples) return std::nullopt;
    return quilvane::RawGeometry{*width, *height, *samples};
}

std::string RawProblem(const std::string& text) {
    if (RawGeometryOf(text)) return {};
    return "A RAW height map's size must read WIDTHxHEIGHT, optionally followed by :u8, :u16le, :u16be or :f32le, "
           "not " +
           text;
}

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
    app.add_option("--axes", line.Axes,
                   "Slopes in red and green: rows, opengl (green up) or directx (green down); see below")
        ->check(CLI::IsMember({"rows", "opengl", "directx"}))
        ->capture_default_str();
    app.add_option("--edges", line.Edges,
                   "Neighbour of an edge pixel: wrap (tiling), clamp (single images) or mosaic (a batch of "
                   "georeferenced tiles that join; see Terrain below)")
        ->check(CLI::IsMember({"wrap", "clamp", "mosaic"}))
        ->capture_default_str();
    app.add_option("--channel", line.Channel,
                   "Which channel of a colour height map is the height: red, green, blue or alpha, in either "
                   "--read layout, bitmaps included (default: blue, as a bitmap's first byte; grey images their grey)")
        ->check(CLI::IsMember({"default", "red", "green", "blue", "alpha"}));
    app.add_option("--depth", line.Depth, "Bits per normal-map channel: 8, or 16 for PNG and TIFF normal maps")
        // Taken as text: read as a number, "" passed as 0 and 0x10 as 16.
        ->check(CLI::IsMember({"8", "16"}))
        ->capture_default_str();
    app.add_option("--compression", line.Compression,
                   "PNG and TIFF compression, 0 (none, fastest) to 9 (smallest); default: a fast setting")
        ->check(CLI::Range(0, 9));
    const std::string terrain = "Terrain";
    app.add_option("--nodata", line.Nodata,
                   "Height of missing pixels: a number, inf, -inf, nan or none (default: the file's own, GeoTIFF's "
                   "GDAL_NODATA)")
        ->check(CLI::Validator(NodataProblem, "VALUE"))
        ->group(terrain);
    auto* pixelSize = app.add_option("--pixel-size", line.PixelSize,
                                     "Ground distance between pixels, in the heights' unit: X[,Y], or auto to take it "
                                     "from the GeoTIFF (metres per row for degrees); default 1")
                          ->check(CLI::Validator(PixelSizeProblem, "auto|X[,Y]"))
                          ->group(terrain);
    app.add_flag("--true-slopes", line.TrueSlopes,
                 "The surface's own normals, heights and pixel sizes in one unit: --scale 10 --pixel-size auto")
        ->excludes(pixelSize)
        ->excludes("--scale")
        ->group(terrain);
    app.add_option("--heights", line.Heights,
                   "What the samples are: auto (8- and 16-bit unsigned as fractions of their range, signed and "
                   "floating point as heights), normalised or values")
        ->check(CLI::IsMember({"auto", "normalised", "values"}))
        ->capture_default_str()
        ->group(terrain);
    app.add_option("--raw", line.Raw,
                   "Shape of a .raw or .r16 height map: WIDTHxHEIGHT[:u8|u16le|u16be|f32le] (default: a square of "
                   "16-bit little-endian samples)")
        ->check(CLI::Validator(RawProblem, "WxH[:KIND]"))
        ->group(terrain);
    app.add_option("--alpha", line.Alpha,
                   "What an RGBA normal map's alpha holds: height (clamped to 0-1) or mask (full where the height "
                   "is present, 0 where it is missing); default: height for 8- and 16-bit samples, mask for "
                   "heights in their own units")
        ->check(CLI::IsMember({"height", "mask"}))
        ->group(terrain);
    app.add_option("--max-memory", line.MaxMemory,
                   "The most memory one conversion may take, e.g. 512M, 4G or unlimited (default 1G); a height map "
                   "that needs more is refused before it is decoded")
        ->check(CLI::Validator(MaxMemoryProblem, "SIZE"));
    app.add_flag("-q,--quiet", line.Display.Quiet,
                 "No progress line (and for a batch no summary); failures are still reported");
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
        app.add_flag("-r,--recursive", line.Batch.Recursive, "Take the height maps of subfolders too")->group(group),
        app.add_option("-o,--output-dir", line.Batch.OutputFolder,
                       "Write the normal maps into this folder (made if missing) instead of next to their height maps")
            ->group(group),
        app.add_option("-p,--pattern", line.Batch.NamePattern,
                       "Name of each normal map; NAME stands for the height map's name without its extension, "
                       "EXT for its extension (png where that format is not written)")
            ->check(CLI::Validator([](std::string& text) { return quilvane::NamePatternProblem(text); }, "PATTERN"))
            ->capture_default_str()
            ->group(group),
        app.add_option("-j,--jobs", line.Batch.Jobs, "Files converted at once (default: the number of cores)")
            ->check(CLI::Validator(JobsProblem, "N"))
            ->group(group),
        app.add_flag("-n,--dry-run", line.Display.DryRun, "List what would be written; convert nothing")->group(group),
        app.add_flag("--no-overwrite", line.Batch.NoOverwrite, "Skip height maps whose normal map exists")
            ->group(group),
    };
}

// The whole command as the help shows it, parsing into `line`.
void DescribeCommand(CLI::App& app, CommandLine& line) {
    app.formatter(std::make_shared<UsageFormatter>());
    // A mistake echoes what was typed: shown with its control characters
    // escaped, as every other message.
    app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
        return LinesForTerminal(CLI::FailureMessage::simple(failed, error));
    });
    app.footer(kFooterAxes + ManyFiles() + kFooterBatch);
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

// The separator `scaleText` is read with: a point always works; the
// locale's own separator works too, when the text uses it.
std::string ScaleSeparator(const std::string& scaleText) {
    const std::string separator = LocaleDecimalSeparator();
    return separator != "." && scaleText.find(separator) != std::string::npos ? separator : ".";
}

// The inputs of every conversion of this run, without file names.
quilvane::WriteCommandInputs ConversionInputs(const CommandLine& line) {
    quilvane::WriteCommandInputs inputs;
    inputs.ScaleText = line.Scale;
    inputs.ReadLayout = line.Read == "byte" ? quilvane::SampleLayout::OneByte : quilvane::SampleLayout::RGB;
    inputs.WriteFormat = line.Write == "rgba" ? quilvane::OutputFormat::RGBA : quilvane::OutputFormat::RGB;
    inputs.DecimalSeparator = ScaleSeparator(inputs.ScaleText);
    inputs.Axes = line.Axes == "opengl"    ? quilvane::NormalAxes::OpenGL
                  : line.Axes == "directx" ? quilvane::NormalAxes::DirectX
                                           : quilvane::NormalAxes::Rows;
    inputs.Edges = line.Edges == "clamp" ? quilvane::EdgeMode::Clamp : quilvane::EdgeMode::Wrap;
    using quilvane::HeightChannel;
    inputs.Channel = line.Channel == "red"     ? HeightChannel::Red
                     : line.Channel == "green" ? HeightChannel::Green
                     : line.Channel == "blue"  ? HeightChannel::Blue
                     : line.Channel == "alpha" ? HeightChannel::Alpha
                                               : HeightChannel::Default;
    inputs.Depth = line.Depth == "16" ? 16 : 8;
    inputs.CompressionLevel = line.Compression;
    // A mosaic's tiles take their outer neighbours from each other, and
    // themselves at the edge of the set.
    if (line.Edges == "mosaic") inputs.Edges = quilvane::EdgeMode::Clamp;
    quilvane::TerrainChoices& terrain = inputs.Terrain;
    if (!line.Nodata.empty()) {
        terrain.NodataFromFile = false;
        if (line.Nodata == "nan")
            terrain.Missing = quilvane::Nodata::Of(std::numeric_limits<double>::quiet_NaN());
        else if (line.Nodata != "none")
            terrain.Missing = quilvane::Nodata::Of(*NodataValueOf(line.Nodata));
    }
    if (line.TrueSlopes) {
        inputs.ScaleText = "10";
        inputs.DecimalSeparator = ".";
    }
    terrain.PixelSizeAuto = line.PixelSize == "auto" || line.TrueSlopes;
    if (const auto size = PixelSizeOf(line.PixelSize)) std::tie(terrain.PixelX, terrain.PixelY) = *size;
    terrain.Units = line.Heights == "normalised" ? quilvane::HeightUnits::Normalised
                    : line.Heights == "values"   ? quilvane::HeightUnits::Values
                                                 : quilvane::HeightUnits::Auto;
    if (const auto raw = RawGeometryOf(line.Raw)) terrain.Raw = *raw;
    terrain.Alpha = line.Alpha == "height" ? quilvane::AlphaContent::Height
                    : line.Alpha == "mask" ? quilvane::AlphaContent::Mask
                                           : quilvane::AlphaContent::Auto;
    if (!line.MaxMemory.empty()) inputs.Memory.Bytes = *quilvane::ParseMemorySize(line.MaxMemory);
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
    line.Batch.Mosaic = line.Edges == "mosaic";
    line.Display.Progress = quilvane::StandardErrorIsTerminal();
    return quilvane::BatchCommand(line.Batch, line.Display, std::cout, std::cerr, &gInterrupted);
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    // The help names the formats of the table.
    quilvane::RegisterImageFormats();
    CLI::App app{Description(), "quilvane"};
    DescribeCommand(app, line);
    if (const std::optional<int> status = Parse(app, argc, argv)) return *status;
    const quilvane::WriteCommandInputs conversion = ConversionInputs(line);
    if (line.Edges == "mosaic" && !IsBatch(line)) {
        std::cerr << "--edges mosaic joins the tiles of a batch: give the tiles as a batch (add --batch for two)\n";
        return 2;
    }
    // A tile left alone would give its neighbours no edges: they would be
    // converted as if it were not there.
    if (line.Edges == "mosaic" && line.Batch.NoOverwrite) {
        std::cerr << "--edges mosaic converts every tile, each giving its neighbours their edges: --no-overwrite "
                     "cannot leave some out\n";
        return 2;
    }
    quilvane::InstallEndingHandlers(IsBatch(line), gInterrupted);
    if (IsBatch(line)) return ConvertBatch(line, conversion);
    return ConvertOneFile(conversion, line.Operands, !line.Display.Quiet && quilvane::StandardErrorIsTerminal());
}
