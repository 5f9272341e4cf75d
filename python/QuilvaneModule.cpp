// quilvane._quilvane: the Python binding of the conversion core. It turns
// Python's arguments into the core's choices (the command line's words),
// hands numpy's memory to NormalMapOfBlock as it lies (no copy, any strides
// and alignment: the core reads what it cannot read in place by memcpy)
// and runs the write command for files. The arithmetic is the core's alone.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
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

#include <quilvane/MemoryBudget.h>
#include <quilvane/NormalBlocks.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/RasterGrid.h>
#include <quilvane/RegisterFormats.h>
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

// --- The command line's words -------------------------------------------

// A word argument's text; anything else (None, a number) is refused in one
// line, as a wrong word is, rather than by pybind11's list of signatures.
std::string WordOf(const py::handle& value, const std::string& problem) {
    if (!py::isinstance<py::str>(value)) throw py::value_error(problem + Shown(value));
    return value.cast<std::string>();
}

NormalAxes AxesOf(const py::handle& value) {
    const std::string problem = "axes must be 'rows', 'opengl' or 'directx', not ";
    const std::string word = WordOf(value, problem);
    if (word == "rows") return NormalAxes::Rows;
    if (word == "opengl") return NormalAxes::OpenGL;
    if (word == "directx") return NormalAxes::DirectX;
    throw py::value_error(problem + Shown(value));
}

EdgeMode EdgesOf(const py::handle& value) {
    const std::string problem = "edges must be 'wrap' or 'clamp', not ";
    const std::string word = WordOf(value, problem);
    if (word == "wrap") return EdgeMode::Wrap;
    if (word == "clamp") return EdgeMode::Clamp;
    throw py::value_error(problem + Shown(value));
}

OutputFormat WriteOf(const py::handle& value) {
    const std::string problem = "write must be 'rgb' or 'rgba', not ";
    const std::string word = WordOf(value, problem);
    if (word == "rgb") return OutputFormat::RGB;
    if (word == "rgba") return OutputFormat::RGBA;
    throw py::value_error(problem + Shown(value));
}

SampleLayout ReadOf(const py::handle& value) {
    const std::string problem = "read must be 'rgb' or 'byte', not ";
    const std::string word = WordOf(value, problem);
    if (word == "rgb") return SampleLayout::RGB;
    if (word == "byte") return SampleLayout::OneByte;
    throw py::value_error(problem + Shown(value));
}

HeightUnits UnitsOf(const py::handle& value) {
    const std::string problem = "heights must be 'auto', 'normalised' or 'values', not ";
    const std::string word = WordOf(value, problem);
    if (word == "auto") return HeightUnits::Auto;
    if (word == "normalised") return HeightUnits::Normalised;
    if (word == "values") return HeightUnits::Values;
    throw py::value_error(problem + Shown(value));
}

// What an RGBA normal map's alpha holds: None (by the heights' units),
// 'height' or 'mask', as --alpha.
AlphaContent AlphaOf(const py::handle& value) {
    if (value.is_none()) return AlphaContent::Auto;
    const std::string problem = "alpha must be None, 'height' or 'mask', not ";
    const std::string word = WordOf(value, problem);
    if (word == "height") return AlphaContent::Height;
    if (word == "mask") return AlphaContent::Mask;
    throw py::value_error(problem + Shown(value));
}

// A RAW height map's shape: None (a square of 16-bit little-endian samples),
// the command line's "WIDTHxHEIGHT[:u8|u16le|u16be|f32le]" or a tuple
// (width, height[, kind]).
RawGeometry RawOf(const py::object& raw) {
    if (raw.is_none()) return {};
    const std::string problem = "raw must be None, 'WIDTHxHEIGHT[:u8|u16le|u16be|f32le]' or (width, height[, kind]), not ";
    py::tuple parts;
    if (py::isinstance<py::str>(raw)) {
        auto text = raw.cast<std::string>();
        const std::size_t colon = text.find(':'), x = text.find('x');
        if (x == std::string::npos || (colon != std::string::npos && colon < x)) throw py::value_error(problem + Shown(raw));
        auto whole = [&](const std::string& digits) {
            if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
                throw py::value_error(problem + Shown(raw));
            return py::int_(std::stoll(digits));
        };
        const std::string size = text.substr(0, colon);
        parts = py::make_tuple(whole(size.substr(0, x)), whole(size.substr(x + 1)),
                               colon == std::string::npos ? std::string("u16le") : text.substr(colon + 1));
    } else if (py::isinstance<py::tuple>(raw) && (py::len(raw) == 2 || py::len(raw) == 3)) {
        parts = py::reinterpret_borrow<py::tuple>(raw);
    } else {
        throw py::type_error(problem + Shown(raw));
    }
    RawGeometry geometry;
    for (int i = 0; i < 2; ++i) {
        const auto side = WholeOf(parts[i]);
        if (!side || *side < 1 || *side > 0x7FFFFFFF) throw py::value_error(problem + Shown(raw));
        (i == 0 ? geometry.Width : geometry.Height) = static_cast<std::int32_t>(*side);
    }
    const std::string kind = py::len(parts) == 3 ? py::str(parts[2]).cast<std::string>() : "u16le";
    if (kind == "u8") geometry.Samples = RawSamples::U8;
    else if (kind == "u16le") geometry.Samples = RawSamples::U16LE;
    else if (kind == "u16be") geometry.Samples = RawSamples::U16BE;
    else if (kind == "f32le") geometry.Samples = RawSamples::F32LE;
    else throw py::value_error(problem + Shown(raw));
    return geometry;
}

HeightChannel ChannelOf(const py::object& channel) {
    if (channel.is_none()) return HeightChannel::Default;
    if (py::isinstance<py::str>(channel)) {
        const auto word = channel.cast<std::string>();
        if (word == "default") return HeightChannel::Default;
        if (word == "red") return HeightChannel::Red;
        if (word == "green") return HeightChannel::Green;
        if (word == "blue") return HeightChannel::Blue;
        if (word == "alpha") return HeightChannel::Alpha;
    }
    throw py::value_error("channel must be None, 'red', 'green', 'blue' or 'alpha', not " + Shown(channel));
}

// 8 or 16, as a number or as the command line's text.
int DepthOf(const py::object& depth) {
    if (py::isinstance<py::str>(depth)) {
        const auto text = depth.cast<std::string>();
        if (text == "8") return 8;
        if (text == "16") return 16;
    } else if (const auto bits = WholeOf(depth); bits && (*bits == 8 || *bits == 16)) {
        return static_cast<int>(*bits);
    }
    throw py::value_error("depth must be 8 or 16, not " + Shown(depth));
}

int ThreadsOf(const py::object& threads) {
    if (const auto count = WholeOf(threads); count && *count >= 0 && *count <= 4096) return static_cast<int>(*count);
    throw py::value_error("threads must be a whole number from 0 (one per core) to 4096, not " + Shown(threads));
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
        {"--max-memory", "max_memory"},
        {"--pixel-size", "pixel_size"},
        {"--true-slopes", "pixel_size='auto'"},
        {"--raw", "raw"},
        {"--nodata", "nodata"},
        {"--heights", "heights"},
        {"--channel", "channel"},
        {"--scale", "scale"},
        {"--depth", "depth"},
        {"--write", "write"},
        {"--read", "read"},
        {"--axes", "axes"},
        {"--edges", "edges"},
        {"--compression", "compression"},
        {"--threads", "threads"},
    };
    auto partOfAWord = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    };
    for (const auto& [option, keyword] : kPhrases) {
        const std::string from = option;
        for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at)) {
            const std::size_t end = at + from.size();
            // Only the option itself: not "--raws", not inside a longer word.
            if ((at > 0 && partOfAWord(message[at - 1])) || (end < message.size() && partOfAWord(message[end]))) {
                at = end;
                continue;
            }
            message.replace(at, from.size(), keyword);
            at += std::char_traits<char>::length(keyword);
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

Nodata NodataOf(const py::object& nodata) {
    if (nodata.is_none()) return Nodata::None();
    if (!IsNumber(nodata)) throw py::type_error("nodata must be None or a number, not " + Shown(nodata));
    return Nodata::Of(NumberOf(nodata));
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

BlockOptions BlockOptionsOf(const py::object& scale, const py::object& axes, const py::object& edges,
                            const py::object& depth, const py::object& write, const py::object& nodata,
                            const py::object& pixelSize, const py::object& threads, std::int64_t rows) {
    BlockOptions options;
    options.Scale = ScaleOf(scale);
    options.Axes = AxesOf(axes);
    options.Edges = EdgesOf(edges);
    options.Depth = DepthOf(depth);
    options.Write = WriteOf(write);
    options.Missing = NodataOf(nodata);
    options.Threads = ThreadsOf(threads);
    options.Spacing = SpacingFor(pixelSize, rows);
    return options;
}

// What normal_map allocates itself beyond the caller's arrays: the result
// unless `out` is given, and a table of two distances a row for a
// pixel_size function. The rows the core copies a band at a time are not
// counted: a few rows, whatever the size.
std::int64_t NormalMapNeed(const Heights& heights, const py::object& out, const py::object& depth,
                           const py::object& write, const py::object& pixelSize) {
    const std::int64_t rows = heights.Block.Height, columns = heights.Block.Width;
    std::int64_t need = 0;
    if (out.is_none()) need += rows * columns * BytesPerEntry(WriteOf(write)) * (DepthOf(depth) == 16 ? 2 : 1);
    if (PyCallable_Check(pixelSize.ptr())) need += rows * std::int64_t{sizeof(std::pair<double, double>)};
    return need;
}

py::array NormalMap(const py::object& heightsObject, const py::object& scale, const py::object& axes,
                    const py::object& edges, const py::object& depth, const py::object& write,
                    const py::object& channel, const py::object& nodata, const py::object& pixelSize,
                    const py::object& threads, const py::object& out, const py::object& rowAbove,
                    const py::object& columnRight, const py::object& maxMemory, const py::object& alpha) {
    const Heights heights = HeightsOf(heightsObject, ChannelOf(channel));
    // No limit unless one is given: the caller already holds the heights,
    // and the result's size follows from their shape.
    const MemoryBudget budget = BudgetOf(maxMemory).value_or(MemoryBudget{0});
    CheckMemoryNeed(budget, NormalMapNeed(heights, out, depth, write, pixelSize), "Normal map", "hold");
    BlockOptions options =
        BlockOptionsOf(scale, axes, edges, depth, write, nodata, pixelSize, threads, heights.Block.Height);
    options.Alpha = AlphaOf(alpha);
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
    RunReleased(interruption, [&] { NormalMapOfBlock(heights.Block, options, target, rowStride, neighbours.Beyond); });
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

void Convert(const py::object& heightMap, const py::object& normalMap, const py::object& scale,
             const py::object& read, const py::object& write, const py::object& axes, const py::object& edges,
             const py::object& channel, const py::object& depth, const py::object& compression,
             const py::object& nodata, const py::object& pixelSize, const py::object& heights,
             const py::object& raw, const py::object& threads, const py::object& maxMemory,
             const py::object& alpha) {
    WriteCommandInputs inputs;
    inputs.Terrain.Alpha = AlphaOf(alpha);
    inputs.HeightMapFileName = FileNameOf(heightMap, "heightmap");
    inputs.NormalMapFileName = FileNameOf(normalMap, "normalmap");
    if (py::isinstance<py::str>(scale)) {
        inputs.ScaleText = scale.cast<std::string>();
        const std::string separator = EnvironmentDecimalSeparator();
        inputs.DecimalSeparator =
            separator != "." && inputs.ScaleText.find(separator) != std::string::npos ? separator : ".";
    } else {
        // A number: rounded to the nearest float here, then written so that
        // the command's reading gives that float back exactly.
        const float value = ScaleOf(scale);
        inputs.ScaleText = py::str(py::module_::import("numpy").attr("float32")(value)).cast<std::string>();
        inputs.DecimalSeparator = ".";
    }
    inputs.ReadLayout = ReadOf(read);
    inputs.WriteFormat = WriteOf(write);
    inputs.Axes = AxesOf(axes);
    inputs.Edges = EdgesOf(edges);
    inputs.Channel = ChannelOf(channel);
    inputs.Depth = DepthOf(depth);
    if (!compression.is_none()) {
        const auto level = WholeOf(compression);
        if (!level || *level < 0 || *level > 9)
            throw py::value_error("compression must be None (a fast default) or 0 to 9, not " + Shown(compression));
        inputs.CompressionLevel = static_cast<int>(*level);
    }
    inputs.ConversionThreads = ThreadsOf(threads);
    // The file's own missing value unless nodata names one ("none": no
    // missing heights at all).
    if (py::isinstance<py::str>(nodata) && nodata.cast<std::string>() == "none") {
        inputs.Terrain.NodataFromFile = false;
    } else if (!nodata.is_none()) {
        inputs.Terrain.NodataFromFile = false;
        inputs.Terrain.Missing = NodataOf(nodata);
    }
    if (py::isinstance<py::str>(pixelSize) && pixelSize.cast<std::string>() == "auto") {
        inputs.Terrain.PixelSizeAuto = true;
    } else if (!pixelSize.is_none()) {
        std::tie(inputs.Terrain.PixelX, inputs.Terrain.PixelY) = SpacingPairOf(pixelSize, "pixel_size");
    }
    inputs.Terrain.Units = UnitsOf(heights);
    inputs.Terrain.Raw = RawOf(raw);
    // None: the command line's default budget.
    if (const auto budget = BudgetOf(maxMemory)) inputs.Memory = *budget;
    Interruption interruption;
    inputs.Progress = interruption.Report();
    RunReleased(interruption, [&] { WriteCommand(inputs); });
}

// A number as the messages show it: the shortest text that reads back as
// the same double ("95.5", "-120.25").
std::string NumberText(double value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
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

    RegisterImageFormats();

    using namespace pybind11::literals;
    m.def("normal_map", &NormalMap, "heights"_a, py::kw_only(), "scale"_a = 1, "axes"_a = py::str("rows"),
          "edges"_a = py::str("wrap"), "depth"_a = 8, "write"_a = py::str("rgb"), "channel"_a = py::none(), "nodata"_a = py::none(),
          "pixel_size"_a = py::none(), "threads"_a = 0, "out"_a = py::none(), "row_above"_a = py::none(),
          "column_right"_a = py::none(), "max_memory"_a = py::none(), "alpha"_a = py::none());
    // The scale as normal_map takes it, as a float (quilvane.dask parses it once).
    m.def("scale_of", [](const py::object& scale) { return static_cast<double>(ScaleOf(scale)); }, "scale"_a);
    m.def("grid_spacing", &GridSpacing, "origin_y"_a, "step_x"_a, "step_y"_a, "geographic"_a, "semi_major"_a,
          "inverse_flattening"_a, "first_row"_a, "rows"_a);
    m.def("convert", &Convert, "heightmap"_a, "normalmap"_a, py::kw_only(), "scale"_a = "1", "read"_a = py::str("rgb"),
          "write"_a = py::str("rgb"), "axes"_a = py::str("rows"), "edges"_a = py::str("wrap"), "channel"_a = py::none(),
          "depth"_a = 8, "compression"_a = py::none(), "nodata"_a = py::none(), "pixel_size"_a = py::none(),
          "heights"_a = py::str("auto"),
          "raw"_a = py::none(), "threads"_a = 0, "max_memory"_a = py::none(), "alpha"_a = py::none());
    // max_memory's budget in bytes (0: none), and its check of a need, for
    // quilvane.dask, which checks its blocks when the graph is made.
    m.def("memory_budget", [](const py::object& maxMemory) { return BudgetOf(maxMemory).value_or(MemoryBudget{0}).Bytes; },
          "max_memory"_a);
    m.def("check_memory", [](const py::object& maxMemory, std::int64_t need, const std::string& subject,
                             const std::string& action) {
        CheckMemoryNeed(BudgetOf(maxMemory).value_or(MemoryBudget{0}), need, subject.c_str(), action.c_str());
    }, "max_memory"_a, "need"_a, "subject"_a, "action"_a);
}
