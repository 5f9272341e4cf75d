// Chooses the PNG encoder's fast default: encodes two 2048 x 2048 8-bit RGB
// normal maps (a smooth noise terrain and a rough surface) at zlib levels
// 0, 1, 2, 3, 6 and 9 under each filter choice, checks that every file
// decodes to the same pixels, and prints a table of encoding time, size and
// decoding time. Then times the format's own encoder at its default.
//
// Usage: quilvane_png_settings            the table (about ten minutes)
//        quilvane_png_settings --default  the format's own encoder only
//        quilvane_png_settings FILE       reads FILE's heights row by row through
//                                         the PNG decoder, for its rate and, under
//                                         /usr/bin/time -v, its peak memory
#include <fcntl.h>
#include <quilvane/ImageFormats.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/RegisterFormats.h>
#include <spng.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace quilvane;
using Clock = std::chrono::steady_clock;

constexpr int kSize = 2048;
constexpr int kRuns = 5;  // the fastest of these runs is reported

// Processor time of this thread, in seconds: the machine is shared, and
// time on the clock would count the other programs' turns too.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::uint32_t Hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    std::uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

float Lattice(int x, int y, std::uint32_t seed) {
    return static_cast<float>(Hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), seed)) / 4294967296.0f;
}

// Value noise of period 1 in lattice cells, smoothly interpolated.
float ValueNoise(float x, float y, std::uint32_t seed) {
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const float top = Lattice(x0, y0, seed) + (Lattice(x0 + 1, y0, seed) - Lattice(x0, y0, seed)) * sx;
    const float bottom = Lattice(x0, y0 + 1, seed) + (Lattice(x0 + 1, y0 + 1, seed) - Lattice(x0, y0 + 1, seed)) * sx;
    return top + (bottom - top) * sy;
}

// Heights in pixels: five octaves of noise from 512 pixels down to 32 (a
// smooth terrain); the rough surface adds octaves down to 2 pixels and a
// grain of its own on every pixel.
std::vector<float> MakeHeights(bool rough) {
    std::vector<float> h(static_cast<std::size_t>(kSize) * kSize);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            float sum = 0, amplitude = 60, period = 512;
            const int octaves = rough ? 9 : 5;
            for (int o = 0; o < octaves; ++o, amplitude *= 0.5f, period *= 0.5f)
                sum += amplitude * ValueNoise(static_cast<float>(x) / period, static_cast<float>(y) / period, o);
            if (rough) sum += 0.75f * Lattice(x, y, 99);
            h[static_cast<std::size_t>(y) * kSize + x] = sum;
        }
    return h;
}

// The normal map of the heights, as 8-bit RGB: (n + 1) / 2 * 255.
std::vector<std::uint8_t> MakeNormalMap(const std::vector<float>& h) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kSize) * kSize * 3);
    auto at = [&](int x, int y) {
        return h[static_cast<std::size_t>((y + kSize) % kSize) * kSize + (x + kSize) % kSize];
    };
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const float dx = (at(x + 1, y) - at(x - 1, y)) * 0.5f, dy = (at(x, y + 1) - at(x, y - 1)) * 0.5f;
            const float length = std::sqrt(dx * dx + dy * dy + 1);
            const float n[3] = {-dx / length, -dy / length, 1 / length};
            for (int c = 0; c < 3; ++c)
                rgb[(static_cast<std::size_t>(y) * kSize + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::lround((n[c] + 1) * 127.5f));
        }
    return rgb;
}

int AppendOutput(spng_ctx*, void* user, void* data, std::size_t length) {
    auto& out = *static_cast<std::vector<std::uint8_t>*>(user);
    out.insert(out.end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length);
    return 0;
}

struct Setting {
    const char* Filters;
    int FilterChoice;  // -1: libspng's own choice
    int Level;
    int Strategy = -1;  // -1: libspng's own choice (Z_FILTERED)
};

void Fail(const char* what, int error) {
    std::fprintf(stderr, "%s: %s\n", what, spng_strerror(error));
    std::exit(1);
}

// Encodes the picture row by row, as the format's encoder does.
std::vector<std::uint8_t> Encode(const std::vector<std::uint8_t>& rgb, const Setting& s) {
    std::vector<std::uint8_t> png;
    png.reserve(rgb.size() + rgb.size() / 8);
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_stream(ctx, AppendOutput, &png);
    spng_ihdr header{};
    header.width = header.height = kSize;
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &header);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, s.Level);
    if (s.FilterChoice >= 0) spng_set_option(ctx, SPNG_FILTER_CHOICE, s.FilterChoice);
    if (s.Strategy >= 0) spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, s.Strategy);
    int error = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE);
    if (error) Fail("encode", error);
    const std::size_t rowBytes = static_cast<std::size_t>(kSize) * 3;
    for (int y = 0; y < kSize; ++y) {
        error = spng_encode_row(ctx, rgb.data() + y * rowBytes, rowBytes);
        if (error && !(error == SPNG_EOI && y == kSize - 1)) Fail("encode row", error);
    }
    if ((error = spng_encode_chunks(ctx))) Fail("finish", error);
    spng_ctx_free(ctx);
    return png;
}

std::vector<std::uint8_t> Decode(const std::vector<std::uint8_t>& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size);
    std::vector<std::uint8_t> rgb(size);
    if (const int error = spng_decode_image(ctx, rgb.data(), size, SPNG_FMT_RGB8, 0)) Fail("decode", error);
    spng_ctx_free(ctx);
    return rgb;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A normal-map file in memory, for the format's encoder.
class MemoryOutput : public ByteOutput {
public:
    void Write(const void* data, std::int64_t count) override {
        Bytes.insert(Bytes.end(), static_cast<const std::uint8_t*>(data),
                     static_cast<const std::uint8_t*>(data) + count);
    }
    bool Seekable() const override { return false; }
    void WriteAt(std::int64_t, const void*, std::int64_t) override {}
    std::vector<std::uint8_t> Bytes;
};

std::shared_ptr<const ImageFormat> PngFormat() {
    RegisterImageFormats();
    for (const auto& format : RegisteredImageFormats())
        if (format->Name() == "PNG") return format;
    std::fprintf(stderr, "this build has no PNG format\n");
    std::exit(1);
}

// The format's own encoder at its default, through its interface.
void PrintDefault(const std::vector<std::uint8_t> (&pictures)[2]) {
    const char* names[] = {"terrain", "rough"};
    const double megapixels = double{kSize} * kSize / 1e6;
    const double rawBytes = double{kSize} * kSize * 3;
    const auto format = PngFormat();
    std::printf("The PNG encoder at CompressionLevel -1:");
    for (int p = 0; p < 2; ++p) {
        double encode = 1e9;
        std::size_t size = 0;
        for (int run = 0; run < kRuns; ++run) {
            MemoryOutput output;
            const double start = ThreadSeconds();
            const auto encoder = format->CreateNormalMap(output, {kSize, kSize, 3, 8}, {-1});
            for (int y = 0; y < kSize; ++y)
                encoder->WriteRow(pictures[p].data() + static_cast<std::size_t>(y) * kSize * 3);
            encoder->Finish();
            encode = std::min(encode, ThreadSeconds() - start);
            size = output.Bytes.size();
            if (Decode(output.Bytes) != pictures[p]) {
                std::fprintf(stderr, "the encoder's %s decodes to other pixels\n", names[p]);
                std::exit(1);
            }
        }
        std::printf(" %s %.0f ms (%.0f Mpixel/s), %.1f %%;", names[p], encode * 1e3, megapixels / encode,
                    100.0 * static_cast<double>(size) / rawBytes);
    }
    std::printf("\n");
}

// The table of settings, then the format's own encoder at its default (or
// only that, when `settingsToo` is false).
void PrintTable(bool settingsToo) {
    // libspng's default filters: none at level 0, else the best of all five
    // for each row; its default strategy: Z_FILTERED where rows are
    // filtered, else Z_DEFAULT_STRATEGY.
    const Setting settings[] = {
        {"none", SPNG_DISABLE_FILTERING, 0},
        {"none", SPNG_DISABLE_FILTERING, 1},
        {"sub", SPNG_FILTER_CHOICE_SUB, 1},
        {"up", SPNG_FILTER_CHOICE_UP, 1},
        {"paeth", SPNG_FILTER_CHOICE_PAETH, 1},
        {"libspng's default (all)", -1, 1},
        {"none, Z_RLE", SPNG_DISABLE_FILTERING, 1, Z_RLE},
        {"sub, Z_RLE", SPNG_FILTER_CHOICE_SUB, 1, Z_RLE},
        {"up, Z_RLE", SPNG_FILTER_CHOICE_UP, 1, Z_RLE},
        {"paeth, Z_RLE", SPNG_FILTER_CHOICE_PAETH, 1, Z_RLE},
        {"all, Z_RLE", -1, 1, Z_RLE},
        {"up, Z_HUFFMAN_ONLY", SPNG_FILTER_CHOICE_UP, 1, Z_HUFFMAN_ONLY},
        {"none", SPNG_DISABLE_FILTERING, 2},
        {"up", SPNG_FILTER_CHOICE_UP, 2},
        {"libspng's default (all)", -1, 2},
        {"none", SPNG_DISABLE_FILTERING, 3},
        {"up", SPNG_FILTER_CHOICE_UP, 3},
        {"libspng's default (all)", -1, 3},
        {"none", SPNG_DISABLE_FILTERING, 6},
        {"sub", SPNG_FILTER_CHOICE_SUB, 6},
        {"up", SPNG_FILTER_CHOICE_UP, 6},
        {"paeth", SPNG_FILTER_CHOICE_PAETH, 6},
        {"libspng's default (all)", -1, 6},
        {"none", SPNG_DISABLE_FILTERING, 9},
        {"up", SPNG_FILTER_CHOICE_UP, 9},
        {"libspng's default (all)", -1, 9},
    };
    const char* names[] = {"terrain", "rough"};
    std::vector<std::uint8_t> pictures[2];
    for (int p = 0; p < 2; ++p) pictures[p] = MakeNormalMap(MakeHeights(p == 1));
    if (!settingsToo) return PrintDefault(pictures);
    const double megapixels = double{kSize} * kSize / 1e6;
    const double rawBytes = double{kSize} * kSize * 3;

    std::printf(
        "| level | filters | terrain: encode ms | Mpixel/s | size %% | decode ms | rough: encode ms | Mpixel/s | "
        "size %% | decode ms |\n|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Setting& s : settings) {
        std::printf("| %d | %s", s.Level, s.Filters);
        for (int p = 0; p < 2; ++p) {
            double encode = 1e9, decode = 1e9;
            std::vector<std::uint8_t> png;
            for (int run = 0; run < kRuns; ++run) {
                const double start = ThreadSeconds();
                png = Encode(pictures[p], s);
                encode = std::min(encode, ThreadSeconds() - start);
            }
            for (int run = 0; run < kRuns; ++run) {
                const double start = ThreadSeconds();
                const auto back = Decode(png);
                decode = std::min(decode, ThreadSeconds() - start);
                if (back != pictures[p]) {
                    std::fprintf(stderr, "level %d, %s: %s decodes to other pixels\n", s.Level, s.Filters, names[p]);
                    std::exit(1);
                }
            }
            std::printf(" | %.0f | %.0f | %.1f | %.0f", encode * 1e3, megapixels / encode,
                        100.0 * static_cast<double>(png.size()) / rawBytes, decode * 1e3);
        }
        std::printf(" |\n");
        std::fflush(stdout);
    }
    std::printf("\n");
    PrintDefault(pictures);
}

// A height-map file read with pread.
class FileInput : public RandomAccessInput {
public:
    explicit FileInput(const char* path) : fd_(::open(path, O_RDONLY)) {
        if (fd_ < 0) RaiseError(kFileNotFound);
    }
    ~FileInput() override { ::close(fd_); }
    std::int64_t Length() override { return ::lseek(fd_, 0, SEEK_END); }
    std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override {
        const ssize_t got = ::pread(fd_, destination, static_cast<std::size_t>(count), offset);
        if (got < 0) RaiseIoError(errno);
        return got;
    }

private:
    int fd_;
};

int ReadHeights(const char* path) {
    try {
        FileInput input(path);
        const auto start = Clock::now();
        const auto decoder = PngFormat()->OpenHeightMap(input, {});
        const HeightImageInfo& info = decoder->Info();
        std::vector<std::uint32_t> row((static_cast<std::size_t>(info.Width) * SampleSize(info.Type) + 3) / 4);
        std::uint64_t sum = 0;
        for (std::int32_t y = 0; y < info.Height; ++y) {
            decoder->ReadRow(row.data());
            for (const std::uint32_t word : row) sum += word;
        }
        const double seconds = Seconds(Clock::now() - start);
        std::printf("%s: %d x %d, %d bytes a height, read in %.2f s (%.0f Mpixel/s); checksum %llu\n", path, info.Width,
                    info.Height, SampleSize(info.Type), seconds, double{1.0} * info.Width * info.Height / 1e6 / seconds,
                    static_cast<unsigned long long>(sum));
        return 0;
    } catch (const QuilvaneError& e) {
        std::fprintf(stderr, "%s: %s\n", path, e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string option = argc == 2 ? argv[1] : "";
    if (!option.empty() && option != "--default") return ReadHeights(argv[1]);
    PrintTable(option.empty());
    return 0;
}
