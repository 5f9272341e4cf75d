// Measures the TIFF compressions a normal map could be written with, to
// choose the encoder's fast default (CompressionLevel -1): each writes a
// realistic 2048 x 2048 normal map into memory in strips as the encoder
// does, is read back and checked, then timed. Prints a Markdown table of
// size, encoding and decoding time; the last rows time the encoder itself.
//
// Usage: quilvane_tiff_settings [RUNS] (default 7; the median is shown).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tiffio.h>

#include "NormalKernel.h"
#include <quilvane/ImageFormats.h>
#include <quilvane/RegisterFormats.h>

namespace {

using namespace quilvane;

// Synthetic height fields become interleaved three-component normal maps, and each map goes to
// Measure, which runs it through a list of libtiff settings and then through the library's own
// encoder. Encode and Decode are a matched pair: libtiff reaches a MemoryFile through the
// callbacks below, so no disk time enters the figures, while the library's encoder writes to a
// MemoryOutput. The pixel buffers carry no dimensions of their own. They are taken to be kSize by
// kSize with unpadded rows, so a change of size has to go through this constant. It should stay a
// power of two, so that the halved noise periods divide it evenly and the pattern tiles.
constexpr int kSize = 2048;

// A height field like a stone or terrain texture: value noise in octaves
// from 512-pixel features down to `finest`-pixel grain, tiling.
std::vector<double> MakeHeightField(int finest) {
    std::vector<double> h(static_cast<std::size_t>(kSize) * kSize, 0.0);
    // The fixed seed gives the same field on each run, so tables from separate runs describe the
    // same picture.
    std::mt19937 random(7);
    double amplitude = 1.0;
    // With finest 4 this adds eight octaves, periods 512 down to 4, whose amplitudes fall from 1
    // to about 0.015. finest must lie between 1 and 512: at 0 the period would reach 0 and be
    // divided by, and above 512 the field would stay flat and leave no span to normalise by.
    for (int period = 512; period >= finest; period /= 2, amplitude *= 0.55) {
        const int cells = kSize / period;
        std::vector<double> lattice(static_cast<std::size_t>(cells) * cells);
        for (auto& v : lattice) v = std::uniform_real_distribution<double>(-1, 1)(random);
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const int cx = x / period, cy = y / period;
                double fx = double(x % period) / period, fy = double(y % period) / period;
                // Smoothstep easing, for example 0.25 becomes 0.15625. Its slope is zero at both
                // ends of a cell, so neighbouring cells meet without a crease that would show in
                // the normals.
                fx = fx * fx * (3 - 2 * fx), fy = fy * fy * (3 - 2 * fy);
                // The modulo makes the lattice periodic: with 4 cells, the right neighbour of cell
                // 3 is cell 0, which is what lets the field tile.
                const auto at = [&](int i, int j) { return lattice[std::size_t((j % cells) * cells + (i % cells))]; };
                const double top = at(cx, cy) + (at(cx + 1, cy) - at(cx, cy)) * fx;
                const double bottom = at(cx, cy + 1) + (at(cx + 1, cy + 1) - at(cx, cy + 1)) * fx;
                h[std::size_t(y) * kSize + x] += amplitude * (top + (bottom - top) * fy);
            }
    }
    const auto [low, high] = std::minmax_element(h.begin(), h.end());
    // Both values are copied out before the loop, because the loop overwrites the very elements
    // the two iterators point to.
    const double lo = *low, span = *high - *low;
    for (auto& v : h) v = (v - lo) / span;
    return h;
}

// The 8-bit normal map the kernel computes from the 8-bit heights, as red,
// green, blue.
std::vector<std::uint8_t> NormalMap8(const std::vector<double>& field) {
    std::vector<std::uint8_t> heights(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) heights[i] = static_cast<std::uint8_t>(std::lround(field[i] * 255));
    std::vector<std::uint8_t> bgr(field.size() * 3);
    const HeightPlane plane{heights.data(), kSize, 1, kSize, kSize, 1};
    ComputeNormalMap(plane, 10.0f, OutputFormat::RGB, bgr.data(), std::ptrdiff_t{kSize} * 3);
    // Exchanges the first and third byte of each pixel in place, since Encode tags the data as
    // RGB, which TIFF stores red first.
    for (std::size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
    return bgr;
}

// A 16-bit normal map of the 16-bit heights, by central differences.
std::vector<std::uint8_t> NormalMap16(const std::vector<double>& field) {
    std::vector<std::uint16_t> rgb(field.size() * 3);
    // Reads a height rounded to one of 65536 levels, so the normals show the stepping of real
    // 16-bit input. Adding kSize before the modulo keeps the index non-negative: x = -1 reads
    // column 2047.
    const auto h = [&](int x, int y) {
        return std::round(field[std::size_t((y + kSize) % kSize) * kSize + (x + kSize) % kSize] * 65535) / 65535;
    };
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const double dx = (h(x + 1, y) - h(x - 1, y)) * 128, dy = (h(x, y + 1) - h(x, y - 1)) * 128;
            const double n = std::sqrt(dx * dx + dy * dy + 1);
            const double v[3] = {-dx / n, -dy / n, 1 / n};
            // Maps -1..1 to 0..65535. A flat spot, normal (0, 0, 1), becomes 32768, 32768, 65535,
            // as lround takes 32767.5 away from zero.
            for (int c = 0; c < 3; ++c)
                rgb[(std::size_t(y) * kSize + x) * 3 + c] =
                    static_cast<std::uint16_t>(std::lround((v[c] * 0.5 + 0.5) * 65535));
        }
    std::vector<std::uint8_t> bytes(rgb.size() * 2);
    // Samples stay in the machine's byte order, which is how libtiff takes and returns 16-bit
    // data, so decoded bytes can be compared directly.
    std::memcpy(bytes.data(), rgb.data(), bytes.size());
    return bytes;
}

// A TIFF file in memory, for libtiff's client procedures.
struct MemoryFile {
    std::vector<std::uint8_t> Bytes;
    // One cursor shared by reading, writing and seeking. It may lie beyond the end: a read there
    // yields 0 bytes, and a write fills the gap with zeros.
    std::uint64_t Position = 0;
};

tmsize_t ReadMemory(thandle_t h, void* data, tmsize_t n) {
    auto& f = *static_cast<MemoryFile*>(h);
    // The inner min keeps the unsigned subtraction from wrapping when the cursor is past the end.
    // With 100 bytes, a request for 20 at position 90 gives 10, and at position 120 gives 0.
    const auto count = static_cast<tmsize_t>(
        std::min<std::uint64_t>(n, f.Bytes.size() - std::min<std::uint64_t>(f.Position, f.Bytes.size())));
    std::memcpy(data, f.Bytes.data() + f.Position, static_cast<std::size_t>(count));
    f.Position += static_cast<std::uint64_t>(count);
    return count;
}
tmsize_t WriteMemory(thandle_t h, void* data, tmsize_t n) {
    auto& f = *static_cast<MemoryFile*>(h);
    // Grows but never shrinks, so libtiff can go back and patch the header without losing what
    // follows it.
    if (f.Bytes.size() < f.Position + n) f.Bytes.resize(f.Position + n);
    std::memcpy(f.Bytes.data() + f.Position, data, static_cast<std::size_t>(n));
    f.Position += static_cast<std::uint64_t>(n);
    return n;
}
toff_t SeekMemory(thandle_t h, toff_t offset, int whence) {
    auto& f = *static_cast<MemoryFile*>(h);
    // A negative relative offset arrives as a huge unsigned number, and the sum wraps round to the
    // right position.
    f.Position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f.Position + offset : f.Bytes.size() + offset;
    return f.Position;
}
// Nothing to release: the bytes belong to the caller's MemoryFile and are still needed after
// TIFFClose.
int CloseMemory(thandle_t) { return 0; }
toff_t SizeOfMemory(thandle_t h) { return static_cast<MemoryFile*>(h)->Bytes.size(); }
// Returning 0 tells libtiff that the file cannot be mapped, so it reads through ReadMemory
// instead.
int MapNothing(thandle_t, void**, toff_t*) { return 0; }
void UnmapNothing(thandle_t, void*, toff_t) {}

TIFF* OpenMemory(MemoryFile& file, const char* mode) {
    // libtiff keeps the address of file as its handle, so the object must stay in place until
    // TIFFClose.
    return TIFFClientOpen("bench", mode, &file, ReadMemory, WriteMemory, SeekMemory, CloseMemory, SizeOfMemory,
                          MapNothing, UnmapNothing);
}

struct Setting {
    const char* Name;
    std::uint16_t Scheme;
    int Level;  // Deflate's or ZSTD's level
    bool Predictor;
    std::int64_t StripBytes = 64 * 1024;
};

// Writes the normal map with `setting` as the encoder does: strips of about
// StripBytes, each with TIFFWriteEncodedStrip.
MemoryFile Encode(const std::vector<std::uint8_t>& rgb, int bits, const Setting& setting) {
    MemoryFile file;
    TIFF* tiff = OpenMemory(file, "w");
    const std::int64_t rowBytes = std::int64_t{kSize} * 3 * bits / 8;
    // At 64 KiB an 8-bit row of 6144 bytes gives 10 rows a strip, and a 16-bit row of 12288 gives
    // 5. The lower bound matters for 8 KiB strips at 16 bits, where the division yields 0.
    const auto rowsPerStrip =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(setting.StripBytes / rowBytes, 1, kSize));
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kSize);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kSize);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    // Must precede the predictor and level tags: libtiff knows those only once the codec that
    // defines them is selected.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, setting.Scheme);
    if (setting.Predictor) TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (setting.Scheme == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, setting.Level);
    if (setting.Scheme == COMPRESSION_ZSTD) TIFFSetField(tiff, TIFFTAG_ZSTD_LEVEL, setting.Level);
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(rowBytes * rowsPerStrip));
    for (std::uint32_t y = 0, s = 0; y < kSize; y += rowsPerStrip, ++s) {
        // The last strip may be short: with 10 rows a strip, strip 204 holds the remaining 8.
        const std::uint32_t rows = std::min<std::uint32_t>(rowsPerStrip, kSize - y);
        // libtiff may alter the buffer it is given, for instance when differencing for the
        // predictor, so it gets a copy and rgb stays intact for the comparison.
        std::memcpy(strip.data(), rgb.data() + rowBytes * y, static_cast<std::size_t>(rowBytes * rows));
        if (TIFFWriteEncodedStrip(tiff, s, strip.data(), rowBytes * rows) < 0) std::abort();
    }
    // Closing writes the directory, so file is complete only after this call.
    TIFFClose(tiff);
    return file;
}

// Taken by value, so reading moves the cursor of a copy and leaves the caller's file as it was.
std::vector<std::uint8_t> Decode(MemoryFile file) {
    file.Position = 0;
    TIFF* tiff = OpenMemory(file, "r");
    std::vector<std::uint8_t> pixels;
    const tmsize_t stripSize = TIFFStripSize(tiff);
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(stripSize));
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
        const tmsize_t n = TIFFReadEncodedStrip(tiff, s, strip.data(), stripSize);
        if (n < 0) std::abort();
        // Appends the n bytes actually decoded, as the last strip can be shorter than stripSize.
        pixels.insert(pixels.end(), strip.begin(), strip.begin() + n);
    }
    TIFFClose(tiff);
    return pixels;
}

// Needs at least one run, which main ensures. For an even count it returns the upper of the two
// middle times, such as the third smallest of four.
template <typename Run>
double MedianMilliseconds(int runs, Run run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A byte output in memory, for the encoder itself.
class MemoryOutput : public ByteOutput {
public:
    // Appends at the current end, even after WriteAt has patched an earlier offset.
    void Write(const void* data, std::int64_t count) override { WriteAt(std::int64_t(bytes.size()), data, count); }
    bool Seekable() const override { return true; }
    void WriteAt(std::int64_t offset, const void* data, std::int64_t count) override {
        if (bytes.size() < std::size_t(offset + count)) bytes.resize(std::size_t(offset + count));
        std::memcpy(bytes.data() + offset, data, std::size_t(count));
    }
    std::vector<std::uint8_t> bytes;
};

void Measure(const char* picture, const std::vector<std::uint8_t>& rgb, int bits, int runs) {
    const double megabytes = double(rgb.size()) / (1 << 20);
    std::printf("\n%s (%.0f MiB raw)\n\n", picture, megabytes);
    std::printf(
        "| Compression | Size, %% of raw | Encode, ms | Encode, MiB/s | Decode, ms |\n|---|---:|---:|---:|---:|\n");
    // libtiff can be built without ZSTD; its rows are then left out.
    const bool zstd = TIFFIsCODECConfigured(COMPRESSION_ZSTD);
    const Setting settings[] = {
        {"none", COMPRESSION_NONE, 0, false},
        {"Deflate 1", COMPRESSION_ADOBE_DEFLATE, 1, false},
        {"Deflate 1 + predictor", COMPRESSION_ADOBE_DEFLATE, 1, true},
        {"Deflate 6", COMPRESSION_ADOBE_DEFLATE, 6, false},
        {"Deflate 6 + predictor", COMPRESSION_ADOBE_DEFLATE, 6, true},
        {"LZW", COMPRESSION_LZW, 0, false},
        {"LZW + predictor", COMPRESSION_LZW, 0, true},
        {"ZSTD 1", COMPRESSION_ZSTD, 1, false},
        {"ZSTD 1 + predictor", COMPRESSION_ZSTD, 1, true},
        {"ZSTD 9 + predictor", COMPRESSION_ZSTD, 9, true},
        {"Deflate 1 + predictor, 8 KiB strips", COMPRESSION_ADOBE_DEFLATE, 1, true, 8 * 1024},
        {"Deflate 1 + predictor, 1 MiB strips", COMPRESSION_ADOBE_DEFLATE, 1, true, 1024 * 1024},
    };
    for (const auto& setting : settings) {
        if (setting.Scheme == COMPRESSION_ZSTD && !zstd) continue;
        MemoryFile file = Encode(rgb, bits, setting);
        // A setting that does not reproduce the pixels gets a row saying so, and is not timed.
        if (Decode(file) != rgb) {
            std::printf("| %s | decodes to other pixels |\n", setting.Name);
            continue;
        }
        // Each run replaces file, so the decoding below times the output of the last one.
        const double encode = MedianMilliseconds(runs, [&] { file = Encode(rgb, bits, setting); });
        const double decode = MedianMilliseconds(runs, [&] { Decode(file); });
        std::printf("| %s | %.1f | %.1f | %.0f | %.1f |\n", setting.Name, 100.0 * file.Bytes.size() / rgb.size(),
                    encode, megabytes / encode * 1000, decode);
    }

    // The encoder itself, through the format's interface.
    RegisterImageFormats();
    const auto tiff = FormatOfNormalMap(".tif");
    for (const int level : {-1, 0, 6, 9}) {
        std::size_t size = 0;
        const double encode = MedianMilliseconds(runs, [&] {
            // A fresh output for each run, so growing its memory counts in the time. It is
            // declared before the encoder, which refers to it and is therefore destroyed first.
            MemoryOutput out;
            const auto encoder = tiff->CreateNormalMap(out, {kSize, kSize, 3, bits}, EncoderSettings{level});
            const std::size_t rowBytes = std::size_t{kSize} * 3 * bits / 8;
            for (int y = 0; y < kSize; ++y) encoder->WriteRow(rgb.data() + rowBytes * y);
            encoder->Finish();
            size = out.bytes.size();
        });
        // The decoding column stays empty, as these files are not read back here.
        std::printf("| encoder, CompressionLevel %d | %.1f | %.1f | %.0f | |\n", level, 100.0 * size / rgb.size(),
                    encode, megabytes / encode * 1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, which max raises to one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const auto field = MakeHeightField(4);
    Measure("2048 x 2048 normal map, 8-bit RGB (the kernel's, from 8-bit heights with grain down to 4 pixels)",
            NormalMap8(field), 8, runs);
    Measure("2048 x 2048 normal map, 16-bit RGB (from 16-bit heights with grain down to 4 pixels)", NormalMap16(field),
            16, runs);
    // Stopping at 32 leaves five octaves, a smoother picture to set against the grainy one at the
    // same depth.
    Measure("2048 x 2048 normal map, 16-bit RGB (from smooth 16-bit heights, features down to 32 pixels)",
            NormalMap16(MakeHeightField(32)), 16, runs);
}
