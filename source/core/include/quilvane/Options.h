// A conversion's options as one value, and the table that declares each
// option once: its name, words, default, help and the parser that turns the
// command line's text into the value. The command line builds its options,
// its help, the man page and the bash completion from the table; the Python
// module feeds its keywords to the same parsers. Nothing else turns an
// option's words into values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quilvane/ImageFormats.h>
#include <quilvane/Layouts.h>
#include <quilvane/NormalBlocks.h>
#include <quilvane/Terrain.h>
#include <quilvane/WriteCommand.h>

namespace quilvane {

// Where the missing heights come from: the source's own (a file's nodata,
// none for heights in memory), none at all, or a value.
enum class NodataSource : std::uint8_t { Own, None, Value };

struct NodataChoice {
    NodataSource Source = NodataSource::Own;
    double Value = 0;  // with Value: the missing height (NaN: the NaN samples; an infinity: that one)
};

// Everything a conversion is told besides its files, as the options say it.
struct ConversionOptions {
    // Reading the height map.
    SampleLayout Read = SampleLayout::RGB;
    HeightChannel Channel = HeightChannel::Default;
    HeightUnits Heights = HeightUnits::Auto;
    RawGeometry Raw = {};
    NodataChoice Nodata = {};

    // The recipe.
    std::string ScaleText = "1";
    std::string DecimalSeparator = ".";  // the one ScaleText is read with
    NormalAxes Axes = NormalAxes::Rows;
    EdgeMode Edges = EdgeMode::Wrap;
    GradientKernel Kernel = GradientKernel::Forward;  // how the height steps to the neighbours are taken
    bool Mosaic = false;         // --edges mosaic: tiles of a batch that join (clamp at the set's edges)
    bool PixelSizeAuto = false;  // the pixel size from the height map's georeferencing
    double PixelX = 1;           // otherwise these
    double PixelY = 1;
    bool TrueSlopes = false;     // scale 10 and the pixel size from the georeferencing

    // The normal map.
    OutputFormat Write = OutputFormat::RGB;
    int Depth = 8;
    int Compression = -1;  // -1: the fast default
    AlphaContent Alpha = AlphaContent::Auto;

    // Resources.
    int Threads = 0;                        // 0: one per hardware thread
    std::optional<std::int64_t> MaxMemory;  // bytes, 0 for no limit; nothing: the front end's default

    // In, before parsing: the decimal separator of the user's regional
    // settings (UTF-8), which --scale takes besides a point.
    std::string LocaleSeparator = ".";
};

// The front ends an option belongs to.
enum OptionScope : unsigned {
    kCommandLine = 1,    // quilvane
    kPythonConvert = 2,  // quilvane.convert
    kPythonBlock = 4,    // quilvane.normal_map
    kPythonDask = 8,     // quilvane.dask.normal_map
    kPython = kPythonConvert | kPythonBlock | kPythonDask,
    kEverywhere = kCommandLine | kPython,
};

// One value of a choice and what it does.
struct OptionWord {
    std::string Word;
    std::string Help;
    bool CommandLineOnly = false;  // a value Python does not take (--edges mosaic: batches only)
};

struct OptionRow;

// Turns the text of `row` (empty for a flag) into `options`; returns why
// the text is refused, or "" when it is taken.
using OptionParser = std::string (*)(const OptionRow& row, const std::string& text, ConversionOptions& options);

struct OptionRow {
    std::string Name;       // the command line's long name without "--"; Python's keyword with '_' for '-'
    char Short = 0;         // the command line's one-letter form, or 0
    std::string Group;      // the help's heading
    std::string ValueName;  // the help's name of the value ("SIZE", "auto|X[,Y]"); "" for a flag
    std::vector<OptionWord> Words;  // a choice's values, in the help's order
    std::string Default;    // the default as the help shows it; "" where it depends on the input
    std::string Help;
    std::string PythonForms;  // what Python takes, as its messages say ("None or a number")
    unsigned Scopes = kEverywhere;
    std::vector<std::string> Excludes;  // options that cannot be given with this one
    OptionParser Parse = nullptr;  // nothing for the command line's own options (the batch's)

    bool IsFlag() const { return ValueName.empty(); }
    bool In(OptionScope scope) const { return (Scopes & scope) != 0; }
    // "pixel_size"
    std::string Keyword() const;
    // "--pixel-size"
    std::string LongFlag() const { return "--" + Name; }
    // The words Python takes (or every word), as "'a', 'b' or 'c'".
    std::string ListedWords(bool python) const;
    // What Python takes, as its messages say: "None, 'height' or 'mask'".
    std::string PythonTakes() const;
};

// Every option, in the order of the help: the conversion's, then the
// command line's own (the batch's, --quiet).
const std::vector<OptionRow>& OptionTable();

// The row of `name` ("pixel-size") or keyword ("pixel_size"); nothing for
// any other.
const OptionRow* FindOption(const std::string& name);

// The write command's inputs for `options` (the file names left empty):
// --true-slopes, --edges mosaic and the nodata choice resolved here.
WriteCommandInputs WriteCommandInputsOf(const ConversionOptions& options);

// A block's options for `options`: the scale read from its text (raising
// the write command's messages), the source's own nodata meaning none. The
// pixel size comes from the georeferencing of a file only: refused here.
BlockOptions BlockOptionsOf(const ConversionOptions& options);

// "a, b and c" (or with `last` in place of "and"), as the help and the
// messages list words.
std::string Listed(const std::vector<std::string>& items, const char* last = "and");

// Reads a number as the options take it: all of `text`, finite; nothing
// otherwise.
std::optional<double> OptionNumber(const std::string& text);

}  // namespace quilvane
