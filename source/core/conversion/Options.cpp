/*
 * Turns the text of conversion options into typed settings, driven by one table whose rows hold an
 * option's names, help, accepted words and, for the settings of a conversion itself, a parser. A
 * parser takes the row and the text, writes its part of ConversionOptions and returns an empty
 * string, or leaves the options as they were and returns a message. OptionTable builds the table
 * once, and FindOption and the row's own text methods serve both the command line and Python from
 * it. Once the options are parsed, WriteCommandInputsOf translates them for converting files and
 * BlockOptionsOf for heights that come without a file. Those two also settle the choices that
 * depend on each other, such as true slopes overriding the scale, so parsers need no fixed order
 * among different options.
 */
#include <quilvane/Options.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <quilvane/MemoryBudget.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/ScaleText.h>

namespace quilvane {

// Joins the items as a sentence would, with `last` before the final one: {"a", "b", "c"} with "or"
// gives "a, b or c", and two items give "a or b" without a comma. A single item comes back alone
// and an empty list gives an empty text.
std::string Listed(const std::vector<std::string>& items, const char* last) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? std::string(" ") + last + " " : ", ") + items[i];
    return text;
}

namespace {

// The index of `text` among the row's words, or -1 with `problem` set as
// the command line has always said it: "up not in {rows,opengl,directx}".
int WordIndex(const OptionRow& row, const std::string& text, std::string& problem) {
    // The list grows as words are passed over, so it is complete exactly when none matched. A
    // match returns early and leaves `problem` untouched, which ParseWord relies on to report
    // success as an empty text.
    std::string set;
    for (std::size_t i = 0; i < row.Words.size(); ++i) {
        if (row.Words[i].Word == text) return static_cast<int>(i);
        set += (i == 0 ? "" : ",") + row.Words[i].Word;
    }
    problem = text + " not in {" + set + "}";
    return -1;
}

// A whole number of at most nine digits from `least` to `most`.
std::optional<int> WholeNumber(const std::string& text, int least, int most) {
    // Nine digits at most keep the value, up to 999999999, within a 32-bit long and int, so strtol
    // cannot overflow. Allowing digits only also refuses signs, spaces and points, which strtol
    // would partly accept.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < least || value > most) return std::nullopt;
    return static_cast<int>(value);
}

// A missing height as --nodata takes it: a finite number, or an infinity
// (inf, -inf: GDAL writes -inf as the nodata of some float rasters).
std::optional<double> NodataValueOf(const std::string& text) {
    // OptionNumber refuses whatever is not finite, so the infinities have to be matched by their
    // exact words here. "nan" is refused too; ParseNodata handles it before calling this.
    if (const auto number = OptionNumber(text)) return number;
    if (text == "inf" || text == "+inf") return HUGE_VAL;
    if (text == "-inf") return -HUGE_VAL;
    return std::nullopt;
}

// X or X,Y: the ground distances between columns and between rows.
std::optional<std::pair<double, double>> PixelSizeOf(const std::string& text) {
    // Without a comma, substr(0, npos) takes the whole text and y copies x, so "30" means 30 by
    // 30, while "30,20" gives x = 30 and y = 20. An empty half, as in "30,", fails in
    // OptionNumber.
    const std::size_t comma = text.find(',');
    const auto x = OptionNumber(text.substr(0, comma));
    const auto y = comma == std::string::npos ? x : OptionNumber(text.substr(comma + 1));
    // Both results are tested before they are dereferenced, and a distance of zero or less is
    // refused like a text that is no number.
    if (!x || !y || *x <= 0 || *y <= 0) return std::nullopt;
    return std::pair{*x, *y};
}

// WIDTHxHEIGHT[:u8|u16le|u16be|f32le]
std::optional<RawGeometry> RawGeometryOf(const std::string& text) {
    // "1025x513:f32le" splits into the size "1025x513" and the kind "f32le". Without a colon the
    // whole text is the size and the samples are taken as u16le.
    const std::size_t colon = text.find(':');
    const std::string size = text.substr(0, colon);
    const std::string kind = colon == std::string::npos ? "u16le" : text.substr(colon + 1);
    const std::size_t x = size.find('x');
    auto whole = [](const std::string& digits) -> std::optional<std::int32_t> {
        // Ten digits are enough for the largest 32-bit value, 2147483647, and even 9999999999 fits
        // a long long, so stoll cannot throw. The range check after it then refuses zero and
        // whatever exceeds an int32.
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const long long value = std::stoll(digits);
        if (value < 1 || value > 0x7FFFFFFF) return std::nullopt;
        return static_cast<std::int32_t>(value);
    };
    // The test for a missing "x" matters because npos + 1 wraps to 0: both substr calls would then
    // return the whole text, and "1025" would pass as 1025 by 1025. A second "x" stays in the
    // height's part and fails there as a non-digit.
    const auto width = x == std::string::npos ? std::nullopt : whole(size.substr(0, x));
    const auto height = x == std::string::npos ? std::nullopt : whole(size.substr(x + 1));
    // The kind must match exactly, so an unknown one, or the empty one after a trailing colon,
    // gives nullopt and the whole geometry is refused. Wrapping the last value in std::optional
    // gives it a common type with nullopt, which the chain of conditions needs to compile.
    const std::optional<RawSamples> samples = kind == "u8"      ? RawSamples::U8
                                              : kind == "u16le" ? RawSamples::U16LE
                                              : kind == "u16be" ? RawSamples::U16BE
                                              : kind == "f32le" ? std::optional(RawSamples::F32LE)
                                                                : std::nullopt;
    if (!width || !height || !samples) return std::nullopt;
    return RawGeometry{*width, *height, *samples};
}

// --- The parsers, one per option --------------------------------------------

std::string ParseScale(const OptionRow&, const std::string& text, ConversionOptions& options) {
    // Read when the conversion starts, so that a scale that is no number
    // fails as the window's does: after the options, before any file.
    options.ScaleText = text;
    // A point always works; the locale's own separator works too, when the
    // text uses it.
    const std::string& locale = options.LocaleSeparator;
    // With a locale separator of ",", the text "1,5" selects "," while "1.5" and "1" select ".".
    // The separator is chosen from this very text, so it has to be stored together with ScaleText.
    options.DecimalSeparator = !locale.empty() && locale != "." && text.find(locale) != std::string::npos ? locale : ".";
    return {};
}

// Shared by the options that take one of a fixed set of words. `values` runs parallel to the row's
// Words: the index of the matched word picks the value, and nothing checks the array's length. A
// word added to, removed from or moved within a row therefore needs the same change in its
// parser's kValues. An unknown word leaves the field alone.
template <typename Value, Value ConversionOptions::*Field>
std::string ParseWord(const OptionRow& row, const std::string& text, ConversionOptions& options, const Value* values) {
    std::string problem;
    const int index = WordIndex(row, text, problem);
    if (index >= 0) options.*Field = values[index];
    return problem;
}

// kValues follows the row's "rgb", "byte", so "byte" has index 1 and selects
// SampleLayout::OneByte.
std::string ParseRead(const OptionRow& row, const std::string& text, ConversionOptions& options) {
    static const SampleLayout kValues[] = {SampleLayout::RGB, SampleLayout::OneByte};
    return ParseWord<SampleLayout, &ConversionOptions::Read>(row, text, options, kValues);
}

// The values stand in the order "rgb", "rgba" of the row in MakeTable.
std::string ParseWrite(const OptionRow& row, const std::string& text, ConversionOptions& options) {
    static const OutputFormat kValues[] = {OutputFormat::RGB, OutputFormat::RGBA};
    return ParseWord<OutputFormat, &ConversionOptions::Write>(row, text, options, kValues);
}

// The values stand in the order "rows", "opengl", "directx" of the row in MakeTable.
std::string ParseAxes(const OptionRow& row, const std::string& text, ConversionOptions& options) {
    static const NormalAxes kValues[] = {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX};
    return ParseWord<NormalAxes, &ConversionOptions::Axes>(row, text, options, kValues);
}

// Eight words map to six kernels: "horn" has index 6 and gives Sobel, "zevenbergen-thorne" has
// index 7 and gives Central. The options keep only the kernel, not which of its names was used.
std::string ParseKernel(const OptionRow& row, const std::string& text, ConversionOptions& options) {
    // In the order of the row's words: the six kernels, then the names GIS
    // users know two of them by.
    static const GradientKernel kValues[] = {GradientKernel::Forward, GradientKernel::Central,
                                             GradientKernel::Sobel,   GradientKernel::Scharr,
                                             GradientKernel::Prewitt, GradientKernel::Sobel5,
                                             GradientKernel::Sobel,   GradientKernel::Central};
    return ParseWord<GradientKernel, &ConversionOptions::Kernel>(row, text, options, kValues);
}

// One word sets two fields here: "mosaic" is stored as Clamp plus the Mosaic flag, since EdgeMode
// alone would not tell it from "clamp".
std::string ParseEdges(const OptionRow& row, const std::string& text, ConversionOptions& options) {
    // A mosaic's tiles take their outer neighbours from each other, and
    // themselves at the edge of the set.
    static const EdgeMode kValues[] = {EdgeMode::Wrap, EdgeMode::Clamp, EdgeMode::Clamp};
    std::string problem = ParseWord<EdgeMode, &ConversionOptions::Edges>(row, text, options, kValues);
    // The flag is assigned both ways, so a later "wrap" or "clamp" cancels an earlier "mosaic".
    // After an unknown word it keeps its value, as Edges does.
    if (problem.empty()) options.Mosaic = text == "mosaic";
    return problem;
}

// "default" is a word like the others at index 0, so asking for it explicitly undoes an earlier
// choice of channel.
std::string ParseChannel(const OptionRow& row, const std::string& text, ConversionOptions& options) {
    static const HeightChannel kValues[] = {HeightChannel::Default, HeightChannel::Red, HeightChannel::Green,
                                            HeightChannel::Blue, HeightChannel::Alpha};
    return ParseWord<HeightChannel, &ConversionOptions::Channel>(row, text, options, kValues);
}

// The field gets the number of bits, not the word's index: "16" has index 1 and stores 16.
std::string ParseDepth(const OptionRow& row, const std::string& text, ConversionOptions& options) {
    static const int kValues[] = {8, 16};
    return ParseWord<int, &ConversionOptions::Depth>(row, text, options, kValues);
}

// The values stand in the order "auto", "normalised", "values" of the row in MakeTable.
std::string ParseHeights(const OptionRow& row, const std::string& text, ConversionOptions& options) {
    static const HeightUnits kValues[] = {HeightUnits::Auto, HeightUnits::Normalised, HeightUnits::Values};
    return ParseWord<HeightUnits, &ConversionOptions::Heights>(row, text, options, kValues);
}

// Neither word means "decide by the kind of samples": that is what the option's absence stands
// for, so once one of them is given, no text returns to it.
std::string ParseAlpha(const OptionRow& row, const std::string& text, ConversionOptions& options) {
    static const AlphaContent kValues[] = {AlphaContent::Height, AlphaContent::Mask};
    return ParseWord<AlphaContent, &ConversionOptions::Alpha>(row, text, options, kValues);
}

// WholeNumber lets only 0 to 9 through, so a negative level such as "-1" cannot be asked for; the
// encoder's own default is had by leaving the option out.
std::string ParseCompression(const OptionRow&, const std::string& text, ConversionOptions& options) {
    const auto level = WholeNumber(text, 0, 9);
    if (!level) return "Value " + text + " not in range 0 to 9";
    options.Compression = *level;
    return {};
}

// Three outcomes are kept apart by the source: Value carries a height to treat as missing, None
// says that there is none, and an option not given leaves the field as it was.
std::string ParseNodata(const OptionRow&, const std::string& text, ConversionOptions& options) {
    if (text == "none") {
        // The 0 is only a filler: both functions at the end of the file read Value only when the
        // source is NodataSource::Value.
        options.Nodata = {NodataSource::None, 0};
    } else if (text == "nan") {
        // "nan" needs a branch of its own because NodataValueOf accepts finite numbers and the two
        // infinities only.
        options.Nodata = {NodataSource::Value, std::numeric_limits<double>::quiet_NaN()};
    } else if (const auto value = NodataValueOf(text)) {
        options.Nodata = {NodataSource::Value, *value};
    } else {
        return "The missing height must be a number, inf, -inf, nan or none, not " + text;
    }
    return {};
}

std::string ParsePixelSize(const OptionRow&, const std::string& text, ConversionOptions& options) {
    if (text == "auto") {
        // PixelX and PixelY keep whatever they held; only the flag records the choice.
        options.PixelSizeAuto = true;
        return {};
    }
    const auto size = PixelSizeOf(text);
    if (!size) return "The pixel size must be auto, X or X,Y (positive numbers), not " + text;
    // Clears an earlier "auto", so that of several pixel sizes the last one counts. Without this
    // the flag would still win over the numbers in WriteCommandInputsOf.
    options.PixelSizeAuto = false;
    std::tie(options.PixelX, options.PixelY) = *size;
    return {};
}

// A switch without a value, so the text is ignored. ScaleText and the pixel size are not
// overwritten here; WriteCommandInputsOf substitutes them, which makes the result the same whether
// the switch is parsed before or after other options.
std::string ParseTrueSlopes(const OptionRow&, const std::string&, ConversionOptions& options) {
    options.TrueSlopes = true;
    return {};
}

// The geometry is stored only when width, height and kind are all good, so a failed text never
// leaves half of a new size behind.
std::string ParseRaw(const OptionRow&, const std::string& text, ConversionOptions& options) {
    const auto raw = RawGeometryOf(text);
    if (!raw)
        return "A RAW height map's size must read WIDTHxHEIGHT, optionally followed by :u8, :u16le, :u16be or "
               ":f32le, not " +
               text;
    options.Raw = *raw;
    return {};
}

// Zero passes the range check on purpose, as the request for one thread per core; the number of
// cores is not looked up here.
std::string ParseThreads(const OptionRow&, const std::string& text, ConversionOptions& options) {
    const auto threads = WholeNumber(text, 0, 4096);
    if (!threads) return "The threads must be a whole number from 0 (one per core) to 4096, not " + text;
    options.Threads = *threads;
    return {};
}

// Stores a count of bytes. MaxMemory is tested before use in WriteCommandInputsOf, so an unset
// limit stays distinct from a given one.
std::string ParseMaxMemory(const OptionRow&, const std::string& text, ConversionOptions& options) {
    const auto bytes = ParseMemorySize(text);
    if (!bytes) return "The memory limit must be a size such as 512M, 2G or 1.5GiB (or unlimited), not " + text;
    options.MaxMemory = *bytes;
    return {};
}

// Each row names only the fields it has; the others keep their defaults on
// purpose, which GCC would otherwise warn of for every row.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
// Builds the rows in the order they are listed. Within a row the designated initializers must
// follow the order in which OptionRow declares its fields, as C++ requires, so a new field goes in
// its declared place rather than at the end. Where a row has Words, their order is tied to the
// kValues array of its parser.
std::vector<OptionRow> MakeTable() {
    const std::string terrain = "Terrain";
    const std::string batch = "Batch options";
    std::vector<OptionRow> rows;
    // Takes the row by value, so each braced list below builds a temporary that is then moved into
    // the vector.
    auto add = [&rows](OptionRow row) { rows.push_back(std::move(row)); };
    add({.Name = "scale",
         .ValueName = "TEXT",
         .Default = "1",
         .Help = "Scale of the height steps (default 1); '.' or your locale's decimal separator",
         .PythonForms = "a number or a text",
         .Parse = ParseScale});
    add({.Name = "read",
         .ValueName = "rgb|byte",
         .Words = {{"rgb", "3 bytes per pixel, the first is the height"}, {"byte", "1 byte per pixel"}},
         .Default = "rgb",
         .Help = "Height map layout: rgb (3 bytes per pixel, the first is the height) or byte",
         .Scopes = kCommandLine | kPythonConvert,
         .Parse = ParseRead});
    add({.Name = "write",
         .ValueName = "rgb|rgba",
         .Words = {{"rgb", "24-bit"}, {"rgba", "32-bit, the height (or the mask of present heights) in alpha"}},
         .Default = "rgb",
         .Help = "Normal map format: rgb (24-bit) or rgba (32-bit, height in alpha)",
         .Parse = ParseWrite});
    add({.Name = "axes",
         .ValueName = "rows|opengl|directx",
         .Words = {{"rows",
                    "red follows the slope to the row above in the picture, green the slope to the next column (the "
                    "default, as earlier versions wrote bottom-up bitmaps)"},
                   {"opengl",
                    "red: toward the right; green: toward the top of the picture (green up), as OpenGL, Blender, "
                    "Unity and Godot read normal maps"},
                   {"directx",
                    "red: toward the right; green: toward the bottom of the picture (green down), as DirectX and "
                    "Unreal read normal maps"}},
         .Default = "rows",
         .Help = "Slopes in red and green: rows, opengl (green up) or directx (green down); see below",
         .Parse = ParseAxes});
    // "mosaic" must stay the third word: ParseEdges maps index 2 to Clamp and then compares the
    // text with "mosaic" to set its flag.
    add({.Name = "edges",
         .ValueName = "wrap|clamp|mosaic",
         .Words = {{"wrap",
                    "the pixel on the opposite edge, so a tiling height map gives a tiling normal map (the default)"},
                   {"clamp", "the pixel itself, for single images: the border is not lit by the opposite side"},
                   {"mosaic",
                    "a batch of georeferenced tiles: each takes its neighbours from the tiles around it, so their "
                    "normal maps join as the whole raster's would (clamp at the edges of the set)",
                    true}},
         .Default = "wrap",
         .Help = "Neighbour of an edge pixel: wrap (tiling), clamp (single images) or mosaic (a batch of "
                 "georeferenced tiles that join; see Terrain below)",
         .Parse = ParseEdges});
    // The two GIS names stand last, after the six kernels, to match ParseKernel's array. ValueName
    // leaves them out, but WordIndex goes through all Words, so they are accepted and also appear
    // in the message for an unknown kernel.
    add({.Name = "kernel",
         .ValueName = "forward|central|sobel|scharr|prewitt|sobel5",
         .Words = {{"forward",
                    "the height steps to the row above and the next column (the default; the bytes of earlier "
                    "versions)"},
                   {"central", "central differences: the steps across the pixel, halved (Zevenbergen-Thorne)"},
                   {"sobel", "3 x 3 Sobel: central differences smoothed 1-2-1 across (Horn's method)"},
                   {"scharr", "3 x 3 Scharr: smoothed 3-10-3, the most even in direction"},
                   {"prewitt", "3 x 3 Prewitt: smoothed 1-1-1"},
                   {"sobel5", "5 x 5 Sobel: the smoothest, for noisy heights"},
                   {"horn", "the same as sobel"},
                   {"zevenbergen-thorne", "the same as central"}},
         .Default = "forward",
         .Help = "How each pixel's slopes are taken from its neighbours' heights: forward, central, sobel, "
                 "scharr, prewitt or sobel5 (horn is sobel, zevenbergen-thorne central); see below",
         .Parse = ParseKernel});
    // "default" is missing from ValueName though the command line accepts it. With no PythonForms,
    // PythonTakes builds the Python text from the words: "None, 'red', 'green', 'blue' or
    // 'alpha'".
    add({.Name = "channel",
         .ValueName = "red|green|blue|alpha",
         .Words = {{"default", "blue, as a bitmap's first byte; grey images their grey"},
                   {"red", ""},
                   {"green", ""},
                   {"blue", ""},
                   {"alpha", ""}},
         .Default = "default",
         .Help = "Which channel of a colour height map is the height: red, green, blue or alpha, in either --read "
                 "layout, bitmaps included (default: blue, as a bitmap's first byte; grey images their grey)",
         .Parse = ParseChannel});
    // The words consist of digits, so ListedWords shows them without quotes and PythonTakes gives
    // "8 or 16", as numbers.
    add({.Name = "depth",
         .ValueName = "8|16",
         .Words = {{"8", "8 bits per channel"}, {"16", "16 bits per channel, for PNG and TIFF normal maps"}},
         .Default = "8",
         .Help = "Bits per normal-map channel: 8, or 16 for PNG and TIFF normal maps",
         .Parse = ParseDepth});
    add({.Name = "compression",
         .ValueName = "0-9",
         .Help = "PNG and TIFF compression, 0 (none, fastest) to 9 (smallest); default: a fast setting",
         .PythonForms = "None (a fast default) or 0 to 9",
         .Scopes = kCommandLine | kPythonConvert,
         .Parse = ParseCompression});
    add({.Name = "nodata",
         .Group = terrain,
         .ValueName = "VALUE",
         .Help = "Height of missing pixels: a number, inf, -inf, nan or none (default: the file's own, GeoTIFF's "
                 "GDAL_NODATA)",
         .PythonForms = "None (the source's own), a number, 'inf', '-inf', 'nan' or 'none'",
         .Parse = ParseNodata});
    add({.Name = "pixel-size",
         .Group = terrain,
         .ValueName = "auto|X[,Y]",
         .Default = "1",
         .Help = "Ground distance between pixels, in the heights' unit: X[,Y], or auto to take it from the GeoTIFF "
                 "(metres per row for degrees); default 1",
         .PythonForms = "None (1), a number, (x, y), 'X[,Y]', 'auto' or a function of the row giving (x, y)",
         .Parse = ParsePixelSize});
    // Excludes the two options whose values it replaces: WriteCommandInputsOf takes scale 10 and
    // the automatic pixel size whatever ScaleText and PixelSizeAuto hold. The names are written as
    // in the Name fields of those rows, so renaming either row means changing them here too.
    add({.Name = "true-slopes",
         .Group = terrain,
         .Help = "The surface's own normals, heights and pixel sizes in one unit: --scale 10 --pixel-size auto",
         .PythonForms = "True or False",
         .Scopes = kCommandLine | kPythonConvert | kPythonDask,
         .Excludes = {"pixel-size", "scale"},
         .Parse = ParseTrueSlopes});
    add({.Name = "heights",
         .Group = terrain,
         .ValueName = "auto|normalised|values",
         .Words = {{"auto", "8- and 16-bit unsigned samples as fractions of their range, signed and floating point "
                            "as heights"},
                   {"normalised", "every sample as a fraction of its range"},
                   {"values", "every sample as a height"}},
         .Default = "auto",
         .Help = "What the samples are: auto (8- and 16-bit unsigned as fractions of their range, signed and "
                 "floating point as heights), normalised or values",
         .Scopes = kCommandLine | kPythonConvert,
         .Parse = ParseHeights});
    add({.Name = "raw",
         .Group = terrain,
         .ValueName = "WxH[:KIND]",
         .Help = "Shape of a .raw or .r16 height map: WIDTHxHEIGHT[:u8|u16le|u16be|f32le] (default: a square of "
                 "16-bit little-endian samples)",
         .PythonForms = "None, 'WIDTHxHEIGHT[:u8|u16le|u16be|f32le]' or (width, height[, kind])",
         .Scopes = kCommandLine | kPythonConvert,
         .Parse = ParseRaw});
    // Has no Default, because the choice then depends on the samples. PythonTakes therefore puts
    // None first: "None, 'height' or 'mask'".
    add({.Name = "alpha",
         .Group = terrain,
         .ValueName = "height|mask",
         .Words = {{"height", "the height, clamped to 0-1"},
                   {"mask", "full where the height is present, 0 where it is missing"}},
         .Help = "What an RGBA normal map's alpha holds: height (clamped to 0-1) or mask (full where the height is "
                 "present, 0 where it is missing); default: height for 8- and 16-bit samples, mask for heights in "
                 "their own units",
         .Parse = ParseAlpha});
    // The scope is Python's alone, so this row does not belong to the command line, whose "jobs"
    // counts files converted at once rather than the threads of one conversion.
    add({.Name = "threads",
         .ValueName = "N",
         .Default = "0",
         .Help = "Threads one conversion computes with; 0: one per core",
         .PythonForms = "a whole number from 0 (one per core) to 4096",
         .Scopes = kPython,
         .Parse = ParseThreads});
    add({.Name = "max-memory",
         .ValueName = "SIZE",
         .Help = "The most memory one conversion may take, e.g. 512M, 4G or unlimited (default 1G); a height map "
                 "that needs more is refused before it is decoded",
         .PythonForms = "None, a number of bytes, or a size such as '512M', '2G' or 'none'",
         .Parse = ParseMaxMemory});
    // From this row on no Parse is given: these switches and batch settings have no parser here
    // that would put them into ConversionOptions. Code that walks the table must handle such rows
    // by name and not call their Parse.
    add({.Name = "quiet",
         .Short = 'q',
         .Help = "No progress line (and for a batch no summary); failures are still reported",
         .Scopes = kCommandLine});
    add({.Name = "batch",
         .Group = batch,
         .Help = "Convert every operand, even when there are two",
         .Scopes = kCommandLine});
    add({.Name = "recursive",
         .Short = 'r',
         .Group = batch,
         .Help = "Take the height maps of subfolders too",
         .Scopes = kCommandLine});
    add({.Name = "output-dir",
         .Short = 'o',
         .Group = batch,
         .ValueName = "FOLDER",
         .Help = "Write the normal maps into this folder (made if missing) instead of next to their height maps",
         .Scopes = kCommandLine});
    add({.Name = "pattern",
         .Short = 'p',
         .Group = batch,
         .ValueName = "PATTERN",
         .Default = "NAME_normal.EXT",
         .Help = "Name of each normal map; NAME stands for the height map's name without its extension, EXT for "
                 "its extension (png where that format is not written)",
         .Scopes = kCommandLine});
    add({.Name = "jobs",
         .Short = 'j',
         .Group = batch,
         .ValueName = "N",
         .Help = "Files converted at once (default: the number of cores)",
         .Scopes = kCommandLine});
    add({.Name = "dry-run",
         .Short = 'n',
         .Group = batch,
         .Help = "List what would be written; convert nothing",
         .Scopes = kCommandLine});
    add({.Name = "no-overwrite",
         .Group = batch,
         .Help = "Skip height maps whose normal map exists",
         .Scopes = kCommandLine});
    return rows;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// Accepts a text only if all of it is one finite number.
std::optional<double> OptionNumber(const std::string& text) {
    // strtod skips leading white space, so " 5" would pass the end check below; it is refused
    // here, together with the empty text.
    if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // `end` stops at the first character strtod could not use, so "12abc" is refused instead of
    // read as 12. The finite check refuses "inf" and "nan", which strtod knows, and overflows such
    // as "1e999", which it returns as infinity.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Gives the name as a Python keyword argument, where a hyphen is not allowed: "max-memory" becomes
// "max_memory".
std::string OptionRow::Keyword() const {
    std::string keyword = Name;
    for (char& c : keyword)
        if (c == '-') c = '_';
    return keyword;
}

// Lists the words for a message or help text. For Python they are written as literals: the axes
// row gives "'rows', 'opengl' or 'directx'", while without `python` the same words come without
// quotes and none is left out.
std::string OptionRow::ListedWords(bool python) const {
    std::vector<std::string> words;
    for (const OptionWord& word : Words) {
        // Python's None stands for the channel's "default".
        if (python && (word.CommandLineOnly || word.Word == "default")) continue;
        // A word made of digits only is passed as a number in Python and so gets no quotes.
        const bool number = word.Word.find_first_not_of("0123456789") == std::string::npos;
        words.push_back(python && !number ? "'" + word.Word + "'" : word.Word);
    }
    return Listed(words, "or");
}

std::string OptionRow::PythonTakes() const {
    // A text written by hand wins, since values such as numbers, tuples or functions cannot be
    // derived from Words. The rows without one get their list built below, so "write" gives "'rgb'
    // or 'rgba'".
    if (!PythonForms.empty()) return PythonForms;
    // A choice without a default word of its own takes None for it.
    return (Default.empty() || Default == "default" ? "None, " : "") + ListedWords(true);
}

const std::vector<OptionRow>& OptionTable() {
    // Built on the first call, which C++ makes thread-safe for a local static, and constant
    // afterwards. References to the table and the row pointers from FindOption therefore stay
    // valid while the program runs.
    static const std::vector<OptionRow> kTable = MakeTable();
    return kTable;
}

// Matches the full name in either spelling, "max-memory" or "max_memory", but not the one-letter
// Short. An unknown name gives nullptr, which the caller has to test for.
const OptionRow* FindOption(const std::string& name) {
    for (const OptionRow& row : OptionTable())
        if (row.Name == name || row.Keyword() == name) return &row;
    return nullptr;
}

// Copies the options into the form a file conversion takes. The scale is passed on as text with
// its separator and is not read yet, so a scale that is no number raises nothing here.
WriteCommandInputs WriteCommandInputsOf(const ConversionOptions& options) {
    WriteCommandInputs inputs;
    // --true-slopes: scale 10 with the heights and the pixel size in one
    // unit, the pixel size from the georeferencing.
    inputs.ScaleText = options.TrueSlopes ? std::string("10") : options.ScaleText;
    // The separator is replaced together with the text: the "10" is this function's own and must
    // not be read with a separator chosen for the user's text.
    inputs.DecimalSeparator = options.TrueSlopes ? std::string(".") : options.DecimalSeparator;
    inputs.ReadLayout = options.Read;
    inputs.WriteFormat = options.Write;
    inputs.ConversionThreads = options.Threads;
    inputs.Axes = options.Axes;
    // A mosaic is a clamp at this level, whatever Edges holds, so the result does not depend on
    // ParseEdges having set both fields.
    inputs.Edges = options.Mosaic ? EdgeMode::Clamp : options.Edges;
    inputs.Kernel = options.Kernel;
    inputs.Channel = options.Channel;
    inputs.Depth = options.Depth;
    inputs.CompressionLevel = options.Compression;
    TerrainChoices& terrain = inputs.Terrain;
    // The three sources part here: Own lets the file's value apply, Value turns that off and sets
    // Missing, and None turns it off and leaves Missing at its default.
    terrain.NodataFromFile = options.Nodata.Source == NodataSource::Own;
    if (options.Nodata.Source == NodataSource::Value) terrain.Missing = Nodata::Of(options.Nodata.Value);
    // True slopes imply the automatic size even if PixelSizeAuto was never set. PixelX and PixelY
    // are copied below in either case.
    terrain.PixelSizeAuto = options.PixelSizeAuto || options.TrueSlopes;
    terrain.PixelX = options.PixelX;
    terrain.PixelY = options.PixelY;
    terrain.Units = options.Heights;
    terrain.Raw = options.Raw;
    terrain.Alpha = options.Alpha;
    // Without a given limit, Memory keeps the default that WriteCommandInputs starts with.
    if (options.MaxMemory) inputs.Memory.Bytes = *options.MaxMemory;
    return inputs;
}

// The counterpart of WriteCommandInputsOf for a block of heights. It carries no layout, channel,
// compression, RAW geometry or memory limit, so those options have no effect here.
BlockOptions BlockOptionsOf(const ConversionOptions& options) {
    // A block has no file to take a pixel size from, so both options that need one are refused
    // before anything else is read. This is also why the scale below needs no substitute for true
    // slopes, unlike in WriteCommandInputsOf.
    if (options.PixelSizeAuto || options.TrueSlopes) RaiseError(kNoGeoreferencing);
    BlockOptions block;
    // Here the scale text is turned into a number at once, so a bad scale shows in this call and
    // not when the computation starts.
    block.Scale = ScaleFromText(options.ScaleText, options.DecimalSeparator);
    block.Axes = options.Axes;
    block.Edges = options.Mosaic ? EdgeMode::Clamp : options.Edges;
    block.Kernel = options.Kernel;
    block.Write = options.Write;
    block.Alpha = options.Alpha;
    block.Depth = options.Depth;
    // Own and None come to the same for a block: with no file to ask, Missing keeps its default
    // unless a value was given.
    if (options.Nodata.Source == NodataSource::Value) block.Missing = Nodata::Of(options.Nodata.Value);
    block.Spacing.X = options.PixelX;
    block.Spacing.Y = options.PixelY;
    block.Threads = options.Threads;
    return block;
}

}  // namespace quilvane
