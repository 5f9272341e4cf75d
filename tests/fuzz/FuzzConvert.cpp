// The fuzz target: a height-map file of any bytes is read and converted in
// every layout and format, three ways that must agree byte for byte and
// error for error:
//   - in memory: ReadHeightMapFromMemory and NormalMapFileInMemory;
//   - through the four routines' path: ReadImageRGB / ReadImageB on a file;
//   - the write command's streaming conversion from that file to a file.
// Any other exception, a disagreement, or a temporary file left behind
// aborts. The same function replays the seeds and every input that once
// failed (ReplayTest.cpp).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "NormalMap.h"
#include <quilvane/QuilvaneError.h>

#include "FuzzSupport.h"
#include "ReadImage.h"
#include "WholeBuffers.h"

namespace quilvane {
namespace {

using fuzz::Catch;
using fuzz::CheckNoTemporaryLeft;
using fuzz::Fail;
using fuzz::Outcome;
using fuzz::ReadWhole;

// A folder of this process for the files of the file paths, removed at exit
// (the name is never freed: exit handlers run after statics are destroyed).
const std::string& Folder() {
    static const std::string* folder = [] {
        const char* base = std::getenv("TMPDIR");
        auto* name = new std::string(std::string(base && *base ? base : "/tmp") + "/quilvane-fuzz-XXXXXX");
        if (!::mkdtemp(name->data())) Fail("no temporary folder");
        std::atexit([] {
            std::remove((*folder + "/in.bmp").c_str());
            std::remove((*folder + "/out.bmp").c_str());
            ::rmdir(folder->c_str());
        });
        return name;
    }();
    return *folder;
}

std::string ToString(const ByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void Check(const Outcome& a, const Outcome& b, const char* what, SampleLayout layout, OutputFormat format) {
    if (a == b) return;
    Fail(std::string(what) + " differ (layout " + (layout == SampleLayout::RGB ? "RGB" : "byte") + ", format " +
         (format == OutputFormat::RGB ? "RGB" : "RGBA") + "): '" + a.Error + "' " + std::to_string(a.Bytes.size()) +
         " bytes vs '" + b.Error + "' " + std::to_string(b.Bytes.size()) + " bytes");
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

// A run-length bitmap of a few bytes can describe up to kMaxDecodedPixels
// pixels (its end mark leaves them all at index 0), whose normal map takes
// gigabytes written three ways: more than a fuzzing run has time for. Such
// inputs are skipped above a million pixels; the unit tests cover the limit.
bool HugeRunLengthBitmap(const std::uint8_t* data, std::size_t size) {
    if (size < 54 || data[0] != 'B' || data[1] != 'M') return false;
    auto le32 = [&](std::size_t at) {
        return std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 | std::uint32_t{data[at + 2]} << 16 |
               std::uint32_t{data[at + 3]} << 24;
    };
    const std::uint32_t compression = le32(30);
    if (le32(14) == 12 || (compression != 1 && compression != 2)) return false;
    const std::int64_t width = static_cast<std::int32_t>(le32(18));
    const std::int64_t height = static_cast<std::int32_t>(le32(22));
    return width * (height < 0 ? -height : height) > (std::int64_t{1} << 20);
}

}  // namespace
}  // namespace quilvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilvane;
    if (HugeRunLengthBitmap(data, size)) return 0;
    constexpr float kScale = 0.75f;
    const std::string input = Folder() + "/in.bmp";
    const std::string output = Folder() + "/out.bmp";
    {
        std::ofstream file(input, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file) Fail("cannot write " + input);
    }

    for (const SampleLayout layout : {SampleLayout::RGB, SampleLayout::OneByte}) {
        for (const OutputFormat format : {OutputFormat::RGB, OutputFormat::RGBA}) {
            const Outcome memory = Catch([&] {
                ReadImageState state;
                const ByteBuffer heights = ReadHeightMapFromMemory(state, data, size);
                return ToString(NormalMapFileInMemory(state, kScale, heights, layout, format, RgbOrder::AsStored, /*threads=*/1));
            });
            const Outcome routines = Catch([&] {
                ReadImageState s;
                const ByteBuffer heights =
                    layout == SampleLayout::RGB
                        ? ReadImageRGB(input, s.ImageWidth, s.ImageHeight, s.FileHeader, s.InfoHeader, s.PixelDataSize)
                        : ReadImageB(input, s.ImageWidth, s.ImageHeight, s.FileHeader, s.InfoHeader, s.PixelDataSize);
                return ToString(NormalMapFileInMemory(s, kScale, heights, layout, format, RgbOrder::Exchanged, 1));
            });
            Check(memory, routines, "in memory and the routines", layout, format);

            // A stale output from the last round must be replaced or kept whole.
            const std::string before = ReadWhole(output);
            const Outcome streamed = Catch([&] {
                ReadImageState state;
                state.HeightMapFileName = input;
                ConvertHeightMap(state, output, kScale, layout, format, /*threads=*/1);
                return ReadWhole(output);
            });
            Check(memory, streamed, "in memory and streamed", layout, format);
            if (!streamed.Error.empty() && ReadWhole(output) != before) Fail("a failed conversion changed the output");
            CheckNoTemporaryLeft(Folder());
        }
    }
    return 0;
}
