// The fuzz target of the formats library: a height map of any bytes in any
// registered format (the first byte picks the file's extension, since TGA and
// RAW are claimed by theirs; the rest is the file) is converted three ways
// that must agree byte for byte and error for error:
//   - the write command's conversion from a file to a bitmap file (rows
//     decoded as the bands need them, the picture held whole where the top
//     row needs the last, rows turned over for the bitmap);
//   - the same bands from the decoder over the bytes in memory, holding
//     nothing: the last row is found by a first pass of a second decoder;
//   - the format's decoder over the bytes in memory, every row decoded
//     first, and the kernel over the whole plane.
// Any other exception, a disagreement, a failed conversion that touched the
// old output or a temporary file left behind aborts. ReplayFormatsTest.cpp
// replays the seeds and the inputs that once failed in every build.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <quilvane/ImageFormats.h>
#include <quilvane/QuilvaneError.h>

#include "FuzzSupport.h"
#include <quilvane/WriteCommand.h>

#include "FormatStreams.h"
#include "NormalKernel.h"

namespace quilvane {
namespace {

using fuzz::Catch;
using fuzz::CheckNoTemporaryLeft;
using fuzz::Fail;
using fuzz::MemoryInput;
using fuzz::Outcome;
using fuzz::ReadWhole;

const char* const kExtensions[] = {".png", ".tif", ".exr", ".jpg", ".pgm", ".tga", ".r16"};

// The extension a first byte picks: below 0xF0 one of the first six, by its
// remainder (as the seeds were made before RAW was read); from 0xF0 on RAW's.
const char* FuzzExtension(std::uint8_t first) { return first >= 0xF0 ? ".r16" : kExtensions[first % 6]; }

// A folder of this process for its files, removed at exit.
const std::string& Folder() {
    static const std::string* folder = [] {
        const char* base = std::getenv("TMPDIR");
        auto* name = new std::string(std::string(base && *base ? base : "/tmp") + "/quilvane-fuzz-XXXXXX");
        if (!::mkdtemp(name->data())) Fail("no temporary folder");
        std::atexit([] {
            for (const char* extension : kExtensions) std::remove((*folder + "/in" + extension).c_str());
            std::remove((*folder + "/out.bmp").c_str());
            ::rmdir(folder->c_str());
        });
        return name;
    }();
    return *folder;
}

// The entries of a bitmap the write command wrote, rows from the top.
std::string EntriesOfBitmap(const std::string& file, int entry) {
    if (file.size() < 54) Fail("a bitmap of " + std::to_string(file.size()) + " bytes");
    auto le32 = [&](std::size_t at) {
        return static_cast<std::int32_t>(std::uint32_t(std::uint8_t(file[at])) | std::uint32_t(std::uint8_t(file[at + 1])) << 8 |
                                         std::uint32_t(std::uint8_t(file[at + 2])) << 16 |
                                         std::uint32_t(std::uint8_t(file[at + 3])) << 24);
    };
    const std::int64_t width = le32(18), height = std::abs(le32(22));
    const std::int64_t stride = (width * entry + 3) / 4 * 4;
    if (static_cast<std::int64_t>(file.size()) != 54 + stride * height) Fail("a bitmap of the wrong size");
    std::string entries;
    for (std::int64_t top = 0; top < height; ++top) {
        const std::int64_t y = le32(22) < 0 ? top : height - 1 - top;
        entries.append(file, static_cast<std::size_t>(54 + y * stride), static_cast<std::size_t>(width * entry));
    }
    return entries;
}

// The normal map's entries, rows from the top, in stored order.
std::string FromTheTop(std::string entries, const HeightImageInfo& info, int entry) {
    if (info.TopDown) return entries;
    std::string flipped;
    for (std::int32_t y = info.Height; y-- > 0;)
        flipped.append(entries, static_cast<std::size_t>(y) * entry * info.Width, std::size_t(entry) * info.Width);
    return flipped;
}

// The same normal map streamed from the decoder in memory, holding nothing:
// where the first row needs the last, a second decoder passes over the
// whole stream first (the write command holds pictures this small whole).
std::string StreamedInTwoPasses(const ImageFormat& format, const std::uint8_t* data, std::size_t size,
                                SampleLayout layout, OutputFormat output, float Scale) {
    MemoryInput input(data, size);
    HeightReading reading{layout, HeightChannel::Default};
    reading.Memory.Bytes = fuzz::kFuzzMemoryBudget;
    const auto decoder = format.OpenHeightMap(input, reading);
    const HeightImageInfo info = decoder->Info();
    if (std::int64_t{info.Width} * info.Height > (std::int64_t{1} << 22)) return "skipped";
    DecoderSource source(*decoder, [&] { return format.OpenHeightMap(input, reading); }, 0);
    NormalConvention convention;
    convention.TopDown = info.TopDown;
    convention.Missing = info.FileNodata;  // the file's missing heights, as the write command takes them
    const int entry = BytesPerEntry(output);
    const std::ptrdiff_t stride = std::ptrdiff_t{entry} * info.Width;
    std::string entries(static_cast<std::size_t>(stride) * info.Height, '\0');
    BufferSink sink(reinterpret_cast<std::uint8_t*>(entries.data()), stride, entry);
    ComputeNormalBands(source.Shape(), Scale, output, stride, source, sink, 2, convention);
    return FromTheTop(std::move(entries), info, entry);
}

// The same normal map with every row decoded first.
std::string DecodedWhole(const ImageFormat& format, const std::uint8_t* data, std::size_t size, SampleLayout layout,
                         OutputFormat output, float Scale) {
    MemoryInput input(data, size);
    HeightReading reading{layout, HeightChannel::Default};
    reading.Memory.Bytes = fuzz::kFuzzMemoryBudget;
    const auto decoder = format.OpenHeightMap(input, reading);
    const HeightImageInfo info = decoder->Info();
    const int sampleBytes = SampleSize(info.Type);
    const std::size_t rowBytes = static_cast<std::size_t>(info.Width) * sampleBytes;
    if (std::int64_t{info.Width} * info.Height > (std::int64_t{1} << 22)) return "skipped";
    std::vector<std::uint32_t> words((rowBytes * info.Height + 3) / 4);
    auto* heights = reinterpret_cast<std::uint8_t*>(words.data());
    for (std::int32_t y = 0; y < info.Height; ++y) {
        decoder->ReadRow(heights + y * rowBytes);
        if (info.Type != SampleType::Float32) continue;
        for (std::int32_t x = 0; x < info.Width; ++x) {
            float h;
            std::memcpy(&h, heights + y * rowBytes + std::size_t(x) * 4, 4);
            if (!std::isfinite(h) && !info.FileNodata.MarksNonFinite(h))
                RaiseNotFiniteHeight(x, info.TopDown ? y : info.Height - 1 - y);
        }
    }
    HeightPlane plane;
    plane.Base = heights;
    plane.Width = info.Width;
    plane.Height = info.Height;
    plane.SampleBytes = sampleBytes;
    plane.PixelStride = sampleBytes;
    plane.RowStride = static_cast<std::ptrdiff_t>(rowBytes);
    NormalConvention convention;
    convention.TopDown = info.TopDown;
    convention.Missing = info.FileNodata;
    const int entry = BytesPerEntry(output);
    std::string entries(static_cast<std::size_t>(entry) * info.Width * info.Height, '\0');
    ComputeNormalMap(plane, Scale, output, reinterpret_cast<std::uint8_t*>(entries.data()),
                     std::ptrdiff_t{entry} * info.Width, 1, convention);
    return FromTheTop(std::move(entries), info, entry);
}

}  // namespace
}  // namespace quilvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilvane;
    if (size < 1) return 0;
    const std::string extension = FuzzExtension(data[0]);
    ++data;
    --size;
    const std::string input = Folder() + "/in" + extension;
    const std::string output = Folder() + "/out.bmp";
    {
        std::ofstream file(input, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file) Fail("cannot write " + input);
    }
    const auto format = FormatOfHeightMap(data, std::min(size, kSignatureBytes), extension);
    // A bitmap, read at random where its samples lie (and, with a header of
    // no known size, as packed samples whose normal map keeps that header),
    // and a file no format claims are the other fuzz target's.
    if (!format || format->Traits().Reading == RowReading::AtRandom) {
        std::remove(input.c_str());
        return 0;
    }
    constexpr float kScale = 0.75f;
    for (const SampleLayout layout : {SampleLayout::RGB, SampleLayout::OneByte}) {
        for (const OutputFormat form : {OutputFormat::RGB, OutputFormat::RGBA}) {
            const Outcome whole = Catch([&] { return DecodedWhole(*format, data, size, layout, form, kScale); });
            if (whole.Bytes == "skipped") continue;
            const Outcome passes = Catch([&] { return StreamedInTwoPasses(*format, data, size, layout, form, kScale); });
            if (!(whole == passes))
                Fail(format->Name() + ": whole and two passes differ: '" + whole.Error + "' vs '" + passes.Error + "'");
            const std::string before = ReadWhole(output);
            const Outcome streamed = Catch([&] {
                WriteCommandInputs inputs{input, output, "0.75", layout, form, "."};
                inputs.Terrain.Alpha = AlphaContent::Height;  // as the kernel's convention above
                inputs.ConversionThreads = 2;
                inputs.Memory.Bytes = fuzz::kFuzzMemoryBudget;
                WriteCommand(inputs);
                return EntriesOfBitmap(ReadWhole(output), BytesPerEntry(form));
            });
            if (!(whole == streamed))
                Fail(format->Name() + ": whole and streamed differ: '" + whole.Error + "' " +
                     std::to_string(whole.Bytes.size()) + " bytes vs '" + streamed.Error + "' " +
                     std::to_string(streamed.Bytes.size()) + " bytes");
            if (!streamed.Error.empty() && ReadWhole(output) != before) Fail("a failed conversion changed the output");
            CheckNoTemporaryLeft(Folder());
        }
    }
    std::remove(input.c_str());
    return 0;
}
