// quilvane._quilvane: the Python binding of the conversion core. It feeds
// the keywords a call gives to the core's table of options (Options.h), as
// the command line's texts, reading only Python's own forms itself; it
// hands numpy's memory to NormalMapOfBlock as it lies (no copy, any strides
// and alignment: the core reads what it cannot read in place by memcpy)
// and runs the write command for files. The arithmetic is the core's alone.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <langinfo.h>
#include <locale.h>
#endif

#include <quilvane/ImageFormats.h>
#include <quilvane/MemoryBudget.h>
#include <quilvane/NormalBlocks.h>
#include <quilvane/Options.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/RasterGrid.h>
#include <quilvane/ScaleText.h>
#include <quilvane/WriteCommand.h>

namespace py = pybind11;

namespace {

using namespace quilvane;

// quilvane.Error, raised for every QuilvaneError with the message the
// command line prints; its subclasses FileError (also an OSError) and
// ConversionError (also a ValueError) for the messages ErrorClassOf names.
PyObject* gErrorType = nullptr;
PyObject* gFileErrorType = nullptr;
PyObject* gConversionErrorType = nullptr;

// "'x'" as Python shows a string.
std::string Shown(const py::handle& value) { return py::repr(value).cast<std::string>(); }

// A whole number (int, numpy's integers; not bool), or nothing.
std::optional<long long> WholeOf(const py::handle& value) {
    if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr())) return std::nullopt;
    const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!number) {
        // An array of more than one element, or of floats: no whole number.
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    return whole;
}

// A whole number's text, or nothing for anything that is not one.
std::optional<std::string> WholeText(const py::handle& value) {
    if (const auto whole = WholeOf(value)) return std::to_string(*whole);
    return std::nullopt;
}

// --- Memory ------------------------------------------------------------------

// max_memory: None (the function's default), a number of bytes, or a text
// as the command line's --max-memory takes it ("512M", "1.5 GiB", "none");
// 0 and "none" for no limit.
std::optional<MemoryBudget> BudgetOf(const py::object& maxMemory);

// A number that is not a bool: Python's and numpy's numbers, and a 0-d
// numpy array of one (what numpy's reductions and indexing of 0-d arrays
// give); not an array of more.
bool IsNumber(const py::handle& value) {
    if (py::isinstance<py::array>(value)) {
        const auto array = py::reinterpret_borrow<py::array>(value);
        const char kind = array.dtype().kind();
        return array.ndim() == 0 && (kind == 'i' || kind == 'u' || kind == 'f');
    }
    return !py::isinstance<py::bool_>(value) && !PySequence_Check(value.ptr()) && PyNumber_Check(value.ptr()) &&
           (py::hasattr(value, "__float__") || py::hasattr(value, "__index__"));
}

double NumberOf(const py::handle& value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

std::optional<MemoryBudget> BudgetOf(const py::object& maxMemory) {
    if (maxMemory.is_none()) return std::nullopt;
    const std::string problem =
        "max_memory must be None, a number of bytes, or a size such as '512M', '2G' or 'none', not ";
    if (py::isinstance<py::str>(maxMemory)) {
        if (const auto bytes = ParseMemorySize(maxMemory.cast<std::string>())) return MemoryBudget{*bytes};
        throw py::value_error(problem + Shown(maxMemory));
    }
    if (!IsNumber(maxMemory)) throw py::type_error(problem + Shown(maxMemory));
    if (const auto whole = WholeOf(maxMemory)) {
        if (*whole < 0) throw py::value_error(problem + Shown(maxMemory));
        return MemoryBudget{*whole};
    }
    // A float of whole bytes (2e9).
    const double bytes = NumberOf(maxMemory);
    if (!(bytes >= 0 && bytes <= 0x1p62) || bytes != std::floor(bytes)) throw py::value_error(problem + Shown(maxMemory));
    return MemoryBudget{static_cast<std::int64_t>(bytes)};
}

// --- Messages ----------------------------------------------------------------

// The core's messages name the command line's options where they tell what
// to give ("the limit is 1 GiB: --max-memory"); from Python they name the
// keyword that gives it. Whole phrases first, where the option's argument
// is written differently in Python, then the bare options.
std::string PythonMessage(std::string message) {
    static const std::pair<const char*, const char*> kPhrases[] = {
        {"--pixel-size X[,Y]", "pixel_size=X or (X, Y)"},
        {"--pixel-size auto", "pixel_size='auto'"},
        {"--raw WIDTHxHEIGHT[:u8|u16le|u16be|f32le]",
         "raw='WIDTHxHEIGHT[:u8|u16le|u16be|f32le]' or (width, height[, kind])"},
        {"--max-memory SIZE", "max_memory"},
    };
    std::vector<std::pair<std::string, std::string>> replacements(std::begin(kPhrases), std::end(kPhrases));
    for (const OptionRow& row : OptionTable())
        if (row.In(kPython)) replacements.emplace_back(row.LongFlag(), row.Keyword());
    auto partOfAWord = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    };
    for (const auto& [option, keyword] : replacements) {
        const std::string& from = option;
        for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at)) {
            const std::size_t end = at + from.size();
            // Only the option itself: not "--raws", not inside a longer word.
            if ((at > 0 && partOfAWord(message[at - 1])) || (end < message.size() && partOfAWord(message[end]))) {
                at = end;
                continue;
            }
            message.replace(at, from.size(), keyword);
            at += keyword.size();
        }
    }
    return message;
}

// The user's decimal separator, from the environment's regional settings as
// the command line takes it, without touching the process's own locale.
std::string EnvironmentDecimalSeparator() {
#if !defined(_WIN32)
    if (locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0))) {
        const char* point = nl_langinfo_l(RADIXCHAR, locale);
        std::string separator = point && point[0] ? point : ".";
        freelocale(locale);
        return separator;
    }
#endif
    return ".";
}

// The scale: a text read as the command line reads it (a point, or the
// locale's separator where the text uses it), or a number rounded to the
// nearest 32-bit float.
float ScaleOf(const py::object& scale) {
    if (py::isinstance<py::str>(scale)) {
        const auto text = scale.cast<std::string>();
        const std::string separator = EnvironmentDecimalSeparator();
        return ScaleFromText(text, separator != "." && text.find(separator) != std::string::npos ? separator : ".");
    }
    if (!IsNumber(scale)) throw py::type_error("scale must be a number or a text, not " + Shown(scale));
    const double value = NumberOf(scale);
    if (std::isnan(value)) throw py::value_error("scale must be a number, not nan");
    // From 2^128 - 2^103 on, the nearest float (ties to even) is infinite:
    // the overflow the command line reports for such a text.
    if (std::fabs(value) >= 0x1p128 - 0x1p103) RaiseError(kFloatingPointOverflow);
    return static_cast<float>(value);
}

double SpacingOf(const py::handle& value, const char* what) {
    if (!IsNumber(value)) throw py::type_error(std::string(what) + " must be a number, not " + Shown(value));
    const double spacing = NumberOf(value);
    if (!std::isfinite(spacing) || spacing <= 0)
        throw py::value_error(std::string(what) + " must be a finite number above 0, not " + Shown(value));
    return spacing;
}

// X and Y from a number (both) or a pair.
std::pair<double, double> SpacingPairOf(const py::handle& value, const char* what) {
    if (IsNumber(value)) {
        const double both = SpacingOf(value, what);
        return {both, both};
    }
    if (py::isinstance<py::sequence>(value) && !py::isinstance<py::str>(value) && py::len(value) == 2) {
        const auto pair = py::reinterpret_borrow<py::sequence>(value);
        return {SpacingOf(pair[0], what), SpacingOf(pair[1], what)};
    }
    throw py::type_error(std::string(what) + " must be a number or a pair (x, y), not " + Shown(value));
}

// The ground distance between pixels: None (1 and 1), a number, (x, y), or
// a function of the row (from the top) giving (x, y). The function is asked
// here for every row, while the interpreter is held, so that the core's
// threads never call into Python.
PixelSpacing SpacingFor(const py::object& pixelSize, std::int64_t rows) {
    PixelSpacing spacing;
    if (pixelSize.is_none()) return spacing;
    if (PyCallable_Check(pixelSize.ptr())) {
        auto table = std::make_shared<std::vector<std::pair<double, double>>>();
        table->reserve(static_cast<std::size_t>(rows));
        for (std::int64_t row = 0; row < rows; ++row)
            table->push_back(SpacingPairOf(pixelSize(row), "pixel_size(row)"));
        spacing.PerRow = [table](std::int64_t row) {
            const auto last = static_cast<std::int64_t>(table->size()) - 1;
            return (*table)[static_cast<std::size_t>(row < 0 ? 0 : row > last ? last : row)];
        };
        return spacing;
    }
    std::tie(spacing.X, spacing.Y) = SpacingPairOf(pixelSize, "pixel_size");
    return spacing;
}

// A number as the messages show it: the shortest text that reads back as
// the same double ("95.5", "-120.25").
std::string NumberText(double value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// --- Options -----------------------------------------------------------------

// The options of one call, as the table of options reads them (Options.h):
// each keyword given is turned into the command line's text and fed to its
// row's parser, so that Python and the command line cannot disagree. Only
// Python's own forms are read here: a number for a scale (rounded to the
// nearest 32-bit float), a nodata, a pixel size, a depth or a memory size, a
// pair for a pixel size, a tuple for a RAW shape, a function of the row for
// a pixel size.
struct CallOptions {
    ConversionOptions Options;
    py::object PixelSizeFunction = py::none();  // a callable pixel_size, or None
};

// The command line's text of `value` for `row`; nothing where Python has no
// such form (the row's message follows). Raises TypeError where the value's
// type is not one the keyword takes at all.
std::optional<std::string> OptionText(const OptionRow& row, const py::handle& value) {
    const std::string keyword = row.Keyword();
    auto refuseType = [&] { throw py::type_error(keyword + " must be " + row.PythonTakes() + ", not " + Shown(value)); };
    if (py::isinstance<py::str>(value)) {
        const auto text = value.cast<std::string>();
        for (const OptionWord& word : row.Words)
            if (word.Word == text && word.CommandLineOnly) return std::nullopt;
        return text;
    }
    if (row.IsFlag()) {
        if (py::isinstance<py::bool_>(value) && value.cast<bool>()) return std::string();
        return std::nullopt;
    }
    if (keyword == "scale") {
        if (!IsNumber(value)) throw py::type_error("scale must be a number or a text, not " + Shown(value));
        // Rounded to the nearest float here, then written so that the
        // table's reading gives that float back exactly.
        const float scale = ScaleOf(py::reinterpret_borrow<py::object>(value));
        return py::str(py::module_::import("numpy").attr("float32")(scale)).cast<std::string>();
    }
    if (keyword == "depth" || keyword == "threads" || keyword == "compression") return WholeText(value);
    if (keyword == "nodata") {
        if (!IsNumber(value)) refuseType();
        const double number = NumberOf(value);
        return std::isnan(number) ? std::string("nan") : NumberText(number);
    }
    if (keyword == "pixel_size") {
        const auto [x, y] = SpacingPairOf(value, "pixel_size");
        return NumberText(x) + "," + NumberText(y);
    }
    if (keyword == "max_memory") {
        if (!IsNumber(value)) refuseType();
        return std::to_string(BudgetOf(py::reinterpret_borrow<py::object>(value))->Bytes);
    }
    if (keyword == "raw") {
        if (!py::isinstance<py::tuple>(value) || (py::len(value) != 2 && py::len(value) != 3)) refuseType();
        const auto parts = py::reinterpret_borrow<py::tuple>(value);
        const auto width = WholeText(parts[0]), height = WholeText(parts[1]);
        if (!width || !height) return std::nullopt;
        return *width + "x" + *height + (parts.size() == 3 ? ":" + py::str(parts[2]).cast<std::string>() : "");
    }
    return std::nullopt;
}

// Reads the keywords `given` (only those a call gave) for the function
// `scope`, in the table's order.
CallOptions OptionsOf(const py::dict& given, OptionScope scope) {
    CallOptions call;
    call.Options.LocaleSeparator = EnvironmentDecimalSeparator();
    for (const auto& item : given) {
        const auto keyword = py::str(item.first).cast<std::string>();
        const OptionRow* row = FindOption(keyword);
        if (!row || row->Keyword() != keyword || !row->In(scope))
            throw py::type_error("got an unexpected keyword argument '" + keyword + "'");
        for (const std::string& other : row->Excludes)
            if (given.contains(FindOption(other)->Keyword()))
                throw py::value_error(keyword + " excludes " + FindOption(other)->Keyword());
    }
    for (const OptionRow& row : OptionTable()) {
        const std::string keyword = row.Keyword();
        if (!given.contains(keyword)) continue;
        const py::object value = given[keyword.c_str()];
        if (keyword == "pixel_size" && PyCallable_Check(value.ptr())) {
            call.PixelSizeFunction = value;
            continue;
        }
        const std::optional<std::string> text = OptionText(row, value);
        const std::string problem = text ? row.Parse(row, *text, call.Options) : "refused";
        if (!problem.empty()) throw py::value_error(keyword + " must be " + row.PythonTakes() + ", not " + Shown(value));
    }
    return call;
}

// What `resolve` gives quilvane.dask, which converts a raster block by block
// and must know what the options mean before it makes the graph: the scale
// as a float, where the missing heights come from, and whether the pixel
// size comes from the georeferencing (--true-slopes included).
py::dict Resolve(const py::dict& given, const std::string& function) {
    const OptionScope scope = function == "convert" ? kPythonConvert : function == "dask" ? kPythonDask : kPythonBlock;
    const CallOptions call = OptionsOf(given, scope);
    const ConversionOptions& options = call.Options;
    const WriteCommandInputs inputs = WriteCommandInputsOf(options);
    py::dict resolved;
    resolved["scale"] = static_cast<double>(ScaleFromText(inputs.ScaleText, inputs.DecimalSeparator));
    resolved["nodata"] = options.Nodata.Source == NodataSource::Own    ? py::object(py::none())
                         : options.Nodata.Source == NodataSource::None ? py::object(py::str("none"))
                                                                       : py::object(py::float_(options.Nodata.Value));
    resolved["pixel_size_auto"] = inputs.Terrain.PixelSizeAuto;
    return resolved;
}

// The table of options as Python sees it, for the docstrings and the tests.
py::list OptionRows() {
    py::list rows;
    for (const OptionRow& row : OptionTable()) {
        py::list words, scopes;
        for (const OptionWord& word : row.Words)
            words.append(py::make_tuple(word.Word, word.Help, word.CommandLineOnly));
        const std::pair<OptionScope, const char*> kScopes[] = {{kCommandLine, "command_line"},
                                                               {kPythonConvert, "convert"},
                                                               {kPythonBlock, "normal_map"},
                                                               {kPythonDask, "dask"}};
        for (const auto& [scope, name] : kScopes)
            if (row.In(scope)) scopes.append(name);
        py::list excludes;
        for (const std::string& other : row.Excludes) excludes.append(other);
        py::dict entry;
        entry["name"] = row.Name;
        entry["keyword"] = row.Keyword();
        entry["flag"] = row.LongFlag();
        entry["short"] = row.Short ? std::string("-") + row.Short : std::string();
        entry["group"] = row.Group;
        entry["value_name"] = row.ValueName;
        entry["words"] = words;
        entry["default"] = row.Default;
        entry["help"] = row.Help;
        entry["python"] = row.In(kPython) ? row.PythonTakes() : std::string();
        entry["scopes"] = scopes;
        entry["excludes"] = excludes;
        rows.append(entry);
    }
    return rows;
}

// --- Stopping on Ctrl-C ----------------------------------------------------

// A progress report that lets Ctrl-C stop a long conversion started from the
// main thread: it asks the interpreter for pending signals now and then. The
// conversion calls it in every stage (reading a picture held whole,
// computing, encoding), on the thread that started it, at least every 50 ms
// while a stage runs; once it returns false the conversion fails at
// whatever stage it is in, keeping an existing normal map and leaving no
// temporary file. Other threads (Dask's workers) get none: only the main
// thread sees signals, and taking the interpreter back there would only cost
// time.
class Interruption {
public:
    Interruption() {
        const py::module_ threading = py::module_::import("threading");
        active_ = threading.attr("current_thread")().is(threading.attr("main_thread")());
    }

    ProgressReport Report() {
        if (!active_) return {};
        return [this](const ProgressStep&) {
            if (interrupted_) return false;
            py::gil_scoped_acquire held;
            if (PyErr_CheckSignals() != 0) interrupted_ = true;
            return !interrupted_;
        };
    }

    // After the conversion: the signal's exception (KeyboardInterrupt, or
    // whatever the signal's handler raised) in place of "Conversion
    // cancelled", and also where the signal came too late to stop it.
    void RaiseIfInterrupted() const {
        if (interrupted_) throw py::error_already_set();
    }

private:
    bool active_ = false;
    bool interrupted_ = false;
};

// Runs `work` without the interpreter lock, with Ctrl-C as above.
template <typename Work>
void RunReleased(Interruption& interruption, Work&& work) {
    try {
        py::gil_scoped_release released;
        work();
    } catch (...) {
        interruption.RaiseIfInterrupted();
        throw;
    }
    // A signal seen as the last rows were done: raised all the same.
    interruption.RaiseIfInterrupted();
}

// --- Heights in memory -------------------------------------------------------

struct Heights {
    HeightBlock Block;
    py::array Array;  // keeps the memory alive while the core reads it
};

BlockSamples SamplesOf(const py::dtype& type) {
    const bool native = type.attr("isnative").cast<bool>();
    const char kind = type.kind();
    const auto size = type.itemsize();
    if (native) {
        if (kind == 'u' && size == 1) return BlockSamples::UInt8;
        if (kind == 'u' && size == 2) return BlockSamples::UInt16;
        if (kind == 'i' && size == 2) return BlockSamples::Int16;
        if (kind == 'f' && size == 4) return BlockSamples::Float32;
    }
    std::string message = "heights must be uint8, uint16, int16 or float32 in the machine's byte order, not " +
                          py::str(static_cast<const py::handle&>(type)).cast<std::string>() + "; nothing is converted implicitly";
    if (kind == 'f' || kind == 'i' || kind == 'u')
        message += native ? " (heights.astype(numpy.float32) gives float heights, which the core takes as they are)"
                          : " (heights.astype(heights.dtype.newbyteorder('=')) swaps the bytes)";
    throw py::type_error(message);
}

// Which sample of a pixel of `samples` (1 grey, 2 grey and alpha, 3 RGB,
// 4 RGBA) is its height, as the command line chooses it in a file.
py::ssize_t SampleIndex(py::ssize_t samples, HeightChannel channel) {
    const py::ssize_t colours = samples >= 3 ? 3 : 1;
    if (channel == HeightChannel::Alpha) {
        if (samples == colours) RaiseError(kNoAlphaChannel);
        return colours;
    }
    if (colours == 1) return 0;
    return channel == HeightChannel::Red ? 0 : channel == HeightChannel::Green ? 1 : 2;
}

std::int32_t SideOf(py::ssize_t size, const char* what) {
    if (size > std::numeric_limits<std::int32_t>::max())
        throw py::value_error(std::string("heights have too many ") + what + ": " + std::to_string(size));
    return static_cast<std::int32_t>(size);
}

Heights HeightsOf(const py::object& object, HeightChannel channel) {
    // ensure() turns buffers (memoryview, xarray's values) into arrays
    // without copying; anything else that is no array fails the type check.
    py::array array = py::array::ensure(object);
    if (!array) {
        PyErr_Clear();
        throw py::type_error("heights must be an array (numpy.ndarray or a buffer), not " +
                             py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
    }
    const BlockSamples samples = SamplesOf(array.dtype());
    if (array.ndim() != 2 && array.ndim() != 3)
        throw py::value_error("heights must have 2 dimensions (rows, columns) or 3 (rows, columns, channels), not " +
                              std::to_string(array.ndim()));
    auto* base = static_cast<const char*>(array.data());
    if (array.ndim() == 3) {
        const py::ssize_t samplesPerPixel = array.shape(2);
        if (samplesPerPixel < 1 || samplesPerPixel > 4)
            throw py::value_error("heights with channels must have 1 to 4 of them (grey, grey and alpha, RGB, RGBA), not " +
                                  std::to_string(samplesPerPixel));
        base += SampleIndex(samplesPerPixel, channel) * array.strides(2);
    } else if (channel == HeightChannel::Alpha) {
        RaiseError(kNoAlphaChannel);
    }
    Heights heights;
    heights.Array = array;
    heights.Block.Base = base;
    heights.Block.RowStride = array.strides(0);
    heights.Block.PixelStride = array.strides(1);
    heights.Block.Height = SideOf(array.shape(0), "rows");
    heights.Block.Width = SideOf(array.shape(1), "columns");
    heights.Block.Samples = samples;
    return heights;
}

// The neighbours beyond a block: a row of Width samples above it and a
// column of Height samples right of it, of the block's own type (dask
// passes them from the adjacent blocks).
struct Neighbours {
    BlockNeighbours Beyond;
    py::array RowAbove, ColumnRight;
};

const void* NeighbourOf(const py::object& object, const Heights& heights, std::int32_t length, const char* what,
                        std::ptrdiff_t& stride, py::array& keep) {
    if (object.is_none()) return nullptr;
    py::array array = py::array::ensure(object);
    if (!array) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be an array");
    }
    if (SamplesOf(array.dtype()) != heights.Block.Samples)
        throw py::type_error(std::string(what) + " must have the heights' type");
    if (array.ndim() != 1 || array.shape(0) != length)
        throw py::value_error(std::string(what) + " must be one-dimensional, of " + std::to_string(length) + " samples");
    stride = array.strides(0);
    keep = array;
    return array.data();
}

// --- The normal map ----------------------------------------------------------

// The output: `out` where given (checked), else a new array.
py::array OutputFor(const py::object& out, const Heights& heights, const BlockOptions& options) {
    const py::ssize_t rows = heights.Block.Height, columns = heights.Block.Width;
    const py::ssize_t components = BytesPerEntry(options.Write);
    const py::ssize_t size = options.Depth == 16 ? 2 : 1;
    const char* name = options.Depth == 16 ? "uint16" : "uint8";
    if (out.is_none()) {
        if (options.Depth == 16) return py::array_t<std::uint16_t>({rows, columns, components});
        return py::array_t<std::uint8_t>({rows, columns, components});
    }
    if (!py::isinstance<py::array>(out)) throw py::type_error("out must be a numpy array");
    auto array = py::reinterpret_borrow<py::array>(out);
    const py::dtype type = array.dtype();
    if (type.kind() != 'u' || type.itemsize() != size || !type.attr("isnative").cast<bool>())
        throw py::type_error(std::string("out must be ") + name + " for depth " + std::to_string(options.Depth) +
                             ", not " + py::str(static_cast<const py::handle&>(type)).cast<std::string>());
    if (array.ndim() != 3 || array.shape(0) != rows || array.shape(1) != columns || array.shape(2) != components)
        throw py::value_error("out must have the shape (" + std::to_string(rows) + ", " + std::to_string(columns) +
                              ", " + std::to_string(components) + "), not " +
                              py::str(py::tuple(array.attr("shape"))).cast<std::string>());
    if (!array.writeable()) throw py::value_error("out is read-only");
    if (rows > 0 && columns > 0) {
        const bool entriesPacked = array.strides(2) == size && array.strides(1) == components * size;
        if (!entriesPacked || array.strides(0) < columns * components * size ||
            reinterpret_cast<std::uintptr_t>(array.data()) % static_cast<std::uintptr_t>(size) != 0)
            throw py::value_error("out must hold each row's entries side by side (rows may be apart, going down), "
                                  "as a C-contiguous array or a slice of rows of one does");
        if (py::module_::import("numpy").attr("may_share_memory")(array, heights.Array).cast<bool>())
            throw py::value_error("out must not share memory with the heights");
    }
    return array;
}

// What normal_map allocates itself beyond the caller's arrays: the result
// unless `out` is given, and a table of two distances a row for a
// pixel_size function. The rows the core copies a band at a time are not
// counted: a few rows, whatever the size.
std::int64_t NormalMapNeed(const Heights& heights, const py::object& out, const ConversionOptions& options,
                           const py::object& pixelSizeFunction) {
    const std::int64_t rows = heights.Block.Height, columns = heights.Block.Width;
    std::int64_t need = 0;
    if (out.is_none()) need += rows * columns * BytesPerEntry(options.Write) * (options.Depth == 16 ? 2 : 1);
    if (!pixelSizeFunction.is_none()) need += rows * std::int64_t{sizeof(std::pair<double, double>)};
    return need;
}

// The block inside an array that holds `depth` rows and columns of its
// neighbours all round it.
void TakeHalo(Heights& heights, const py::object& halo, BlockHalo& given) {
    if (halo.is_none()) return;
    if (!py::isinstance<py::int_>(halo) || py::isinstance<py::bool_>(halo))
        throw py::type_error("halo must be None or a whole number of rows and columns");
    const long long depth = halo.cast<long long>();
    HeightBlock& block = heights.Block;
    if (depth < 0 || depth > kMaxKernelRadius || 2 * depth > block.Width || 2 * depth > block.Height)
        throw py::value_error("halo must be 0 to " + std::to_string(kMaxKernelRadius) +
                              " and leave a block inside the heights, not " + std::to_string(depth));
    const auto d = static_cast<std::int32_t>(depth);
    block.Base = static_cast<const std::uint8_t*>(block.Base) + d * block.RowStride + d * block.PixelStride;
    block.Width -= 2 * d;
    block.Height -= 2 * d;
    given = BlockHalo{d, true, true, true, true};
}

py::array NormalMap(const py::object& heightsObject, const py::dict& given, const py::object& out,
                    const py::object& rowAbove, const py::object& columnRight, const py::object& halo) {
    const CallOptions call = OptionsOf(given, kPythonBlock);
    Heights heights = HeightsOf(heightsObject, call.Options.Channel);
    BlockHalo around;
    if (!halo.is_none() && (!rowAbove.is_none() || !columnRight.is_none()))
        throw py::value_error("halo gives the neighbours all round: row_above and column_right go without it");
    TakeHalo(heights, halo, around);
    // No limit unless one is given: the caller already holds the heights,
    // and the result's size follows from their shape.
    const MemoryBudget budget{call.Options.MaxMemory.value_or(0)};
    CheckMemoryNeed(budget, NormalMapNeed(heights, out, call.Options, call.PixelSizeFunction), "Normal map", "hold");
    BlockOptions options = BlockOptionsOf(call.Options);
    if (!call.PixelSizeFunction.is_none()) options.Spacing = SpacingFor(call.PixelSizeFunction, heights.Block.Height);
    Neighbours neighbours;
    neighbours.Beyond.RowAbove = NeighbourOf(rowAbove, heights, heights.Block.Width, "row_above",
                                             neighbours.Beyond.RowAboveStride, neighbours.RowAbove);
    neighbours.Beyond.ColumnRight = NeighbourOf(columnRight, heights, heights.Block.Height, "column_right",
                                                neighbours.Beyond.ColumnRightStride, neighbours.ColumnRight);
    py::array result = OutputFor(out, heights, options);
    if (heights.Block.Width == 0 || heights.Block.Height == 0) return result;
    void* target = result.mutable_data();
    const std::ptrdiff_t rowStride = result.strides(0);
    Interruption interruption;
    options.Progress = interruption.Report();
    RunReleased(interruption, [&] {
        if (halo.is_none() && options.Kernel == GradientKernel::Forward)
            NormalMapOfBlock(heights.Block, options, target, rowStride, neighbours.Beyond);
        else if (neighbours.Beyond.RowAbove || neighbours.Beyond.ColumnRight)
            NormalMapOfBlock(heights.Block, options, target, rowStride, neighbours.Beyond);  // refused: forward's
        else
            NormalMapOfBlock(heights.Block, options, target, rowStride, around);
    });
    return result;
}

// A file name as the system takes it: str (encoded as Python encodes file
// names), bytes or a path-like object.
std::string FileNameOf(const py::object& name, const char* what) {
    py::object path;
    try {
        path = py::module_::import("os").attr("fsencode")(name);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
        throw py::type_error(std::string(what) + " must be a file name (str, bytes or a path), not " + Shown(name));
    }
    auto text = path.cast<std::string>();
    if (text.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " holds a NUL character");
    return text;
}

void Convert(const py::object& heightMap, const py::object& normalMap, const py::dict& given) {
    const CallOptions call = OptionsOf(given, kPythonConvert);
    if (!call.PixelSizeFunction.is_none())
        throw py::type_error("pixel_size must be a number, (x, y), 'X[,Y]' or 'auto' for a file, not " +
                             Shown(call.PixelSizeFunction));
    WriteCommandInputs inputs = WriteCommandInputsOf(call.Options);
    inputs.HeightMapFileName = FileNameOf(heightMap, "heightmap");
    inputs.NormalMapFileName = FileNameOf(normalMap, "normalmap");
    Interruption interruption;
    inputs.Progress = interruption.Report();
    RunReleased(interruption, [&] { WriteCommand(inputs); });
}

// --- GeoTIFF tiles -------------------------------------------------------------

// The bytes of a file in memory, as a decoder reads them.
class MemoryInput final : public RandomAccessInput {
public:
    MemoryInput(const std::uint8_t* data, std::int64_t size) : data_(data), size_(size) {}
    std::int64_t Length() override { return size_; }
    std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override {
        if (offset >= size_ || count <= 0) return 0;
        const std::int64_t n = std::min(count, size_ - offset);
        std::memcpy(destination, data_ + offset, static_cast<std::size_t>(n));
        return n;
    }

private:
    const std::uint8_t* data_;
    std::int64_t size_;
};

// The system's failure of a file operation as the core names it.
[[noreturn]] void RaiseFileFailure(int number) {
    switch (number) {
    case ENOENT: case ENOTDIR: RaiseError(kInvalidFilename);
    case EACCES: case EPERM: case EISDIR: case EROFS: RaiseError(kFileAccessDenied);
    case EMFILE: case ENFILE: RaiseError(kTooManyOpenFiles);
    case ENOSPC: RaiseError(kDiskFull);
    default: RaiseError(IoErrorMessage(number));
    }
}

// A new file the encoder writes, at any offset. The caller names a
// temporary file and puts it in its place once complete.
class TileOutput final : public ByteOutput {
public:
    explicit TileOutput(const std::string& name) {
        errno = 0;
        file_ = std::fopen(name.c_str(), "wb");
        if (!file_) RaiseFileFailure(errno);
    }
    ~TileOutput() override {
        if (file_) std::fclose(file_);
    }
    void Write(const void* data, std::int64_t count) override { WriteAt(end_, data, count); }
    bool Seekable() const override { return true; }
    void WriteAt(std::int64_t offset, const void* data, std::int64_t count) override {
        errno = 0;
#if defined(_WIN32)
        const int moved = _fseeki64(file_, offset, SEEK_SET);
#else
        const int moved = fseeko(file_, static_cast<off_t>(offset), SEEK_SET);
#endif
        if (moved != 0) RaiseFileFailure(errno);
        if (count > 0 && std::fwrite(data, 1, static_cast<std::size_t>(count), file_) != static_cast<std::size_t>(count))
            errno != 0 ? RaiseFileFailure(errno) : RaiseError(kDiskFull);
        end_ = std::max(end_, offset + count);
    }
    // Closes the file, reporting a failure of the last writes.
    void Close() {
        std::FILE* file = file_;
        file_ = nullptr;
        errno = 0;
        if (std::fclose(file) != 0) RaiseFileFailure(errno != 0 ? errno : EIO);
    }

private:
    std::FILE* file_ = nullptr;
    std::int64_t end_ = 0;
};

// Whether this build writes TIFF normal maps (a build may leave libtiff out).
bool WritesGeoTiff() { return FormatOfNormalMap(".tif") != nullptr; }

// Writes a normal map held in memory (rows, columns, 3 or 4 components of
// uint8 or uint16, C order) to the new file `path` as the command line writes
// a TIFF: its encoder (tiled 512² where georeferenced, Deflate on `threads`
// threads at `compression`, -1 for the fast default). The caller writes a
// temporary name and renames it once this returns. The georeferencing is
// taken as stored from `georeferencing`, the bytes of a GeoTIFF (GDAL makes
// one for any grid and coordinate system), so that the tile carries the tags
// GDAL would write.
void WriteGeoTiff(const py::object& path, const py::array& normals, const py::bytes& georeferencing, int compression,
                  int threads) {
    const std::string name = FileNameOf(path, "path");
    if (normals.ndim() != 3 || (normals.shape(2) != 3 && normals.shape(2) != 4))
        throw py::value_error("normals must be an array of (rows, columns, 3 or 4), not of shape " +
                              Shown(py::getattr(normals, "shape")));
    const py::dtype type = normals.dtype();
    const bool depth16 = type.is(py::dtype::of<std::uint16_t>());
    if (!depth16 && !type.is(py::dtype::of<std::uint8_t>()))
        throw py::type_error("normals must be of uint8 or uint16, not " + Shown(type));
    if (!(normals.flags() & py::array::c_style)) throw py::value_error("normals must be C-contiguous");
    if (compression < -1 || compression > 9) throw py::value_error("compression must be -1 (the fast default) or 0 to 9");
    if (threads < 0) throw py::value_error("threads must not be negative");
    const py::ssize_t rows = normals.shape(0), columns = normals.shape(1);
    NormalImageInfo info;
    info.Height = SideOf(rows, "normals");
    info.Width = SideOf(columns, "normals");
    info.Channels = static_cast<int>(normals.shape(2));
    info.BitDepth = depth16 ? 16 : 8;
    if (info.Width == 0 || info.Height == 0) throw py::value_error("normals must hold a pixel at least");
    const auto format = FormatOfNormalMap(".tif");
    if (!format) RaiseError("This build writes no TIFF normal maps");
    {
        const std::string bytes = georeferencing;  // a copy: a few hundred bytes
        MemoryInput input(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::int64_t>(bytes.size()));
        const std::size_t headSize = std::min(bytes.size(), kSignatureBytes);
        const auto source = FormatOfHeightMap(reinterpret_cast<const std::uint8_t*>(bytes.data()), headSize, ".tif");
        if (source != format) throw py::value_error("georeferencing must be the bytes of a GeoTIFF");
        info.Geo = source->OpenHeightMap(input, HeightReading{})->Info().Geo;
    }
    if (!info.Geo.Present()) throw py::value_error("georeferencing holds no georeferencing");
    EncoderSettings settings;
    settings.CompressionLevel = compression;
    settings.Threads = threads;
    const auto* pixels = static_cast<const std::uint8_t*>(normals.data());
    const std::int64_t rowBytes = std::int64_t{info.Width} * info.Channels * (info.BitDepth / 8);
    // Ctrl-C stops it from the main thread (a local call), leaving no file.
    Interruption interruption;
    ProgressGate gate(interruption.Report());
    settings.Progress = &gate;
    RunReleased(interruption, [&] {
        TileOutput output(name);
        {
            const auto encoder = format->CreateNormalMap(output, info, settings);
            for (std::int32_t y = 0; y < info.Height; ++y) {
                gate.Check(ProgressStage::Writing, y, info.Height);
                encoder->WriteRow(pixels + y * rowBytes);
            }
            encoder->Finish();
        }
        output.Close();
    });
}

// The ground distances of rows first_row to first_row + rows - 1 of a grid
// (steps in its units; degrees on the given ellipsoid where geographic), as
// the command line's --pixel-size auto takes them: an array (rows, 2) of X, Y.
// An inverse flattening of 0 (as PROJ gives a sphere's) or infinity is a
// sphere. A geographic row whose centre lies outside -90° to 90° is refused,
// the first from the top named, as the command line refuses it: its
// distances would mean nothing (a grid past a pole, metres or radians taken
// for degrees).
py::array_t<double> GridSpacing(double originY, double stepX, double stepY, bool geographic, double semiMajor,
                                double inverseFlattening, std::int64_t firstRow, std::int64_t rows) {
    if (rows < 0) throw py::value_error("rows must not be negative");
    if (geographic) {
        if (!(std::isfinite(semiMajor) && semiMajor > 0))
            throw py::value_error("the ellipsoid's semi-major axis must be a finite number above 0, not " +
                                  NumberText(semiMajor));
        if (inverseFlattening == 0 || inverseFlattening == std::numeric_limits<double>::infinity())
            inverseFlattening = std::numeric_limits<double>::infinity();  // flattening 1/inf = 0: a sphere
        else if (!(inverseFlattening > 1))
            throw py::value_error("the ellipsoid's inverse flattening must be above 1, or 0 for a sphere, not " +
                                  NumberText(inverseFlattening));
        for (std::int64_t row = 0; row < rows; ++row) {
            const double latitude = originY + (static_cast<double>(firstRow + row) + 0.5) * stepY;
            if (!(latitude >= -90 && latitude <= 90))
                RaiseError("Height map has a row at latitude " + NumberText(latitude) +
                           "\u00B0, outside \u221290\u00B0 to 90\u00B0: its georeferencing is not geographic degrees");
        }
    }
    RasterGrid grid;
    grid.Known = true;
    grid.Geographic = geographic;
    grid.OriginY = originY;
    grid.StepX = stepX;
    grid.StepY = stepY;
    grid.SemiMajor = semiMajor;
    grid.InverseFlattening = inverseFlattening;
    const PixelSpacing spacing = SpacingOf(grid, firstRow);
    py::array_t<double> table({static_cast<py::ssize_t>(rows), py::ssize_t{2}});
    auto cells = table.mutable_unchecked<2>();
    for (std::int64_t row = 0; row < rows; ++row) {
        const auto [x, y] = spacing.PerRow ? spacing.PerRow(row) : std::pair{spacing.X, spacing.Y};
        cells(row, 0) = x;
        cells(row, 1) = y;
    }
    return table;
}

// --- Errors ------------------------------------------------------------------

// The classes, written in Python: FileError takes OSError's layout (errno,
// strerror, filename) and ConversionError ValueError's, while str() of each
// stays the command line's message alone.
constexpr const char* kErrorClasses = R"(
class Error(Exception):
    """A conversion failed; the message is the one the command line prints."""

class FileError(Error, OSError):
    """A file could not be opened, read or written: an OSError with errno (None where no system
    error stands behind it), strerror (the command line's message) and filename."""

    def __str__(self):
        return str(self.strerror) if self.strerror is not None else Exception.__str__(self)

class ConversionError(Error, ValueError):
    """The conversion's arithmetic refused its numbers: a scale that is not a number, a division
    by zero, an overflow, a height that is not a finite number."""

for _class in (Error, FileError, ConversionError):
    _class.__module__ = "quilvane"
del _class
)";

void DefineErrors(py::module_& m) {
    const py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(kErrorClasses, scope);
    for (const char* name : {"Error", "FileError", "ConversionError"}) m.attr(name) = scope[name];
    // Held for the module's life (the module keeps them too).
    gErrorType = py::object(scope["Error"]).release().ptr();
    gFileErrorType = py::object(scope["FileError"]).release().ptr();
    gConversionErrorType = py::object(scope["ConversionError"]).release().ptr();
}

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The class of the core's message, and for a file error its errno (None
// where the message stands for no system error: a file that ends early).
struct ErrorClass {
    PyObject* Type = nullptr;
    std::optional<int> Errno;
};

ErrorClass ErrorClassOf(const std::string& message) {
    static const std::pair<const char*, int> kFileErrors[] = {
        {kFileNotFound, ENOENT}, {kInvalidFilename, ENOENT}, {kFileAccessDenied, EACCES},
        {kTooManyOpenFiles, EMFILE}, {kDiskFull, ENOSPC},
    };
    for (const auto& [text, number] : kFileErrors)
        if (message == text) return {gFileErrorType, number};
    if (message == kReadBeyondEndOfFile) return {gFileErrorType, std::nullopt};
    // "I/O error N": the system's own number N.
    const std::string ioError = IoErrorMessage(0).substr(0, IoErrorMessage(0).size() - 1);
    if (StartsWith(message, ioError) && message.size() > ioError.size()) {
        int number = 0;
        const char* end = message.data() + message.size();
        const auto [at, fault] = std::from_chars(message.data() + ioError.size(), end, number);
        if (fault == std::errc() && at == end) return {gFileErrorType, number};
    }
    if (message == kInvalidFloatingPointOperation || message == kFloatingPointDivisionByZero ||
        message == kFloatingPointOverflow || (StartsWith(message, "'") && EndsWith(message, "' is not a valid floating point value")) ||
        StartsWith(message, "Height map has a height that is not a finite number"))
        return {gConversionErrorType, std::nullopt};
    return {gErrorType, std::nullopt};
}

// Raises the Python error of a QuilvaneError: a FileError as OSError(errno,
// message), its filename set by convert, which knows the files.
void RaiseTranslated(const QuilvaneError& error) {
    const ErrorClass kind = ErrorClassOf(error.what());
    const std::string shown = MessageForDisplay(PythonMessage(error.what()));
    if (kind.Type == gFileErrorType) {
        const py::object number = kind.Errno ? py::object(py::int_(*kind.Errno)) : py::object(py::none());
        PyErr_SetObject(kind.Type, py::make_tuple(number, py::str(shown)).ptr());
    } else {
        PyErr_SetString(kind.Type, shown.c_str());
    }
}

}  // namespace

PYBIND11_MODULE(_quilvane, m) {
    m.doc() = "The conversion core of Quilvane Writer (use the package quilvane).";
    m.attr("__version__") = QUILVANE_VERSION_TEXT;

    DefineErrors(m);
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const QuilvaneError& e) {
            RaiseTranslated(e);
        }
    });


    using namespace pybind11::literals;
    // The package's functions pass the keywords a call gave (those that
    // differ from their defaults) as a dict, read by the table of options.
    m.def("normal_map", &NormalMap, "heights"_a, "options"_a, "out"_a = py::none(), "row_above"_a = py::none(),
          "column_right"_a = py::none(), "halo"_a = py::none());
    m.def("convert", &Convert, "heightmap"_a, "normalmap"_a, "options"_a);
    m.def("resolve", &Resolve, "options"_a, "function"_a);
    // Which sample of a pixel of `samples` is the height under the options'
    // channel, for quilvane.dask, which hands its blocks the heights alone.
    m.def("sample_index", [](py::ssize_t samples, const py::dict& given) {
        return SampleIndex(samples, OptionsOf(given, kPythonDask).Options.Channel);
    }, "samples"_a, "options"_a);
    m.def("options", &OptionRows);
    // For quilvane.dask.convert_tiles: each worker writes its tile with the
    // command line's TIFF encoder.
    m.def("writes_geotiff", &WritesGeoTiff);
    m.def("write_geotiff", &WriteGeoTiff, "path"_a, "normals"_a, "georeferencing"_a, "compression"_a = -1,
          "threads"_a = 1);
    m.def("grid_spacing", &GridSpacing, "origin_y"_a, "step_x"_a, "step_y"_a, "geographic"_a, "semi_major"_a,
          "inverse_flattening"_a, "first_row"_a, "rows"_a);
    // max_memory's check of a need, for quilvane.dask, which checks its
    // blocks when the graph is made.
    m.def("check_memory", [](const py::object& maxMemory, std::int64_t need, const std::string& subject,
                             const std::string& action) {
        CheckMemoryNeed(BudgetOf(maxMemory).value_or(MemoryBudget{0}), need, subject.c_str(), action.c_str());
    }, "max_memory"_a, "need"_a, "subject"_a, "action"_a);
}
