// Measures the TGA encoder on a real normal map, uncompressed and run-length
// encoded: median time of 9 runs into memory, Mpixel/s and the file's size.
// Before timing, each file is decoded again and checked against the picture.
// The runs reuse the memory of the run before (mallopt below: glibc would
// otherwise hand some sizes fresh pages each time and not others, and a page
// fault costs much on this virtual machine), so the times are the encoder's
// own work; a single conversion pays the same first touch of its buffers
// whichever setting it uses.
//
// Usage: quilvane_tga_bench NORMALMAP.bmp (24- or 32-bit, as quilvane writes
// them; see bench/README.md, "TGA settings").
#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <quilvane/ImageFormats.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/RegisterFormats.h>

namespace {

using namespace quilvane;
using Bytes = std::vector<std::uint8_t>;

class MemoryOutput : public ByteOutput {
public:
    void Write(const void* data, std::int64_t count) override {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        Data.insert(Data.end(), bytes, bytes + count);
    }
    bool Seekable() const override { return false; }
    void WriteAt(std::int64_t, const void*, std::int64_t) override {}
    Bytes Data;
};

class MemoryInput : public RandomAccessInput {
public:
    explicit MemoryInput(const Bytes& bytes) : bytes_(bytes) {}
    std::int64_t Length() override { return static_cast<std::int64_t>(bytes_.size()); }
    std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override {
        if (offset >= Length()) return 0;
        const std::int64_t n = std::min(count, Length() - offset);
        std::memcpy(destination, bytes_.data() + offset, static_cast<std::size_t>(n));
        return n;
    }

private:
    const Bytes& bytes_;
};

// A picture, rows from the top, red first.
struct Picture {
    int Width = 0;
    int Height = 0;
    int Channels = 0;
    Bytes Pixels;
};

// Reads a packed bottom-up bitmap of 24 or 32 bits (BGR(A)) as quilvane writes them.
Picture ReadBitmap(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint32_t{file.at(at + i)} << (8 * i);
        return v;
    };
    Picture p;
    p.Width = static_cast<int>(le(18, 4));
    p.Height = static_cast<int>(le(22, 4));
    p.Channels = static_cast<int>(le(28, 2)) / 8;
    const std::size_t offset = le(10, 4);
    const std::size_t stride = (static_cast<std::size_t>(p.Width) * p.Channels + 3) / 4 * 4;
    for (int y = 0; y < p.Height; ++y) {
        const std::uint8_t* row = file.data() + offset + static_cast<std::size_t>(p.Height - 1 - y) * stride;
        for (int x = 0; x < p.Width; ++x, row += p.Channels) {
            p.Pixels.insert(p.Pixels.end(), {row[2], row[1], row[0]});
            if (p.Channels == 4) p.Pixels.push_back(row[3]);
        }
    }
    return p;
}

Bytes Encode(const ImageFormat& tga, const Picture& p, int level) {
    MemoryOutput output;
    output.Data.reserve(p.Pixels.size() + 4096);
    auto encoder = tga.CreateNormalMap(output, {p.Width, p.Height, p.Channels, 8}, EncoderSettings{level});
    const std::size_t rowBytes = static_cast<std::size_t>(p.Width) * p.Channels;
    for (int y = 0; y < p.Height; ++y) encoder->WriteRow(p.Pixels.data() + y * rowBytes);
    encoder->Finish();
    return std::move(output.Data);
}

// Whether `file` decodes to `p` in every channel.
bool DecodesTo(const ImageFormat& tga, const Bytes& file, const Picture& p) {
    const HeightChannel channels[] = {HeightChannel::Red, HeightChannel::Green, HeightChannel::Blue,
                                      HeightChannel::Alpha};
    for (int c = 0; c < p.Channels; ++c) {
        MemoryInput input(file);
        auto decoder = tga.OpenHeightMap(input, {SampleLayout::RGB, channels[c]});
        Bytes row(static_cast<std::size_t>(p.Width));
        for (int y = 0; y < p.Height; ++y) {
            decoder->ReadRow(row.data());
            for (int x = 0; x < p.Width; ++x)
                if (row[x] != p.Pixels[(static_cast<std::size_t>(y) * p.Width + x) * p.Channels + c]) return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s NORMALMAP.bmp\n", argv[0]);
        return 2;
    }
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    try {
        RegisterImageFormats();
        const auto tga = FormatOfNormalMap(".tga");
        if (!tga) throw QuilvaneError("no TGA format registered");
        const Picture picture = ReadBitmap(argv[1]);
        const double megapixels = static_cast<double>(picture.Width) * picture.Height / 1e6;
        std::printf("%d x %d, %d channels\n", picture.Width, picture.Height, picture.Channels);
        std::printf("| setting | ms (median of 9) | Mpixel/s | MiB | of uncompressed |\n|---|---:|---:|---:|---:|\n");
        std::size_t uncompressed = 0;
        for (const int level : {0, 9}) {
            const Bytes file = Encode(*tga, picture, level);
            if (!DecodesTo(*tga, file, picture)) throw QuilvaneError("the TGA does not decode to the picture");
            if (level == 0) uncompressed = file.size();
            std::vector<double> times;
            for (int run = 0; run < 9; ++run) {
                const auto start = std::chrono::steady_clock::now();
                const Bytes again = Encode(*tga, picture, level);
                times.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                if (again.size() != file.size()) throw QuilvaneError("runs differ");
            }
            std::nth_element(times.begin(), times.begin() + 4, times.end());
            std::printf("| %s | %.1f | %.0f | %.2f | %.3f |\n", level == 0 ? "uncompressed" : "run-length", times[4],
                        megapixels / (times[4] / 1e3), static_cast<double>(file.size()) / (1 << 20),
                        static_cast<double>(file.size()) / static_cast<double>(uncompressed));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
