// Measures the normal-map kernel in memory and the whole conversion through
// files, at 1024² and 4096², reporting Mpixel/s. After timing, the in-memory
// runs check their first row against the row kernel run on its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "NormalKernel.h"
#include "NormalRow.h"
#include <quilvane/WriteCommand.h>

namespace {

using namespace quilvane;

// A smooth, tiling height field with some noise, like a real height map.
std::vector<std::uint8_t> MakeHeights(int size, int stride) {
    std::vector<std::uint8_t> h(static_cast<std::size_t>(size) * size * stride);
    std::mt19937 random(3);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const int v = ((x * 7 + y * 3) & 255) / 2 + static_cast<int>(random() % 64);
            for (int c = 0; c < stride; ++c) h[(static_cast<std::size_t>(y) * size + x) * stride + c] = static_cast<std::uint8_t>(v + c);
        }
    return h;
}

void KernelInMemory(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const int stride = static_cast<int>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    const auto heights = MakeHeights(size, stride);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 3);
    const HeightPlane plane{heights.data(), static_cast<std::ptrdiff_t>(size) * stride, stride, size, size};
    for (auto _ : state) {
        ComputeNormalMap(plane, 1.0f, OutputFormat::RGB, out.data(), static_cast<std::ptrdiff_t>(size) * 3, threads);
        benchmark::DoNotOptimize(out.data());
    }
    // Verify a row against the row kernel run on its own.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(size) * 3);
    const NormalScale scale(1.0f);
    ComputeNormalRow(scale, heights.data(), heights.data() + static_cast<std::size_t>(size) * stride, stride, size,
                     row.data(), 3);
    if (!std::equal(row.begin(), row.end(), out.begin())) state.SkipWithError("output differs from the row kernel");
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(size) * size / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void WholeConversion(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const auto format = state.range(1) == 4 ? OutputFormat::RGBA : OutputFormat::RGB;
    const auto kernel = static_cast<GradientKernel>(state.range(2));
    const auto folder = std::filesystem::temp_directory_path() / "quilvane-bench";
    std::filesystem::create_directories(folder);
    const std::string in = (folder / "height.bmp").string(), out = (folder / "normal.bmp").string();
    {
        const auto pixels = MakeHeights(size, 3);
        std::vector<std::uint8_t> header(54, 0);
        auto put = [&](int at, std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i) header[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        header[0] = 'B', header[1] = 'M';
        put(2, static_cast<std::uint32_t>(54 + pixels.size()), 4), put(10, 54, 4), put(14, 40, 4);
        put(18, size, 4), put(22, size, 4), put(26, 1, 2), put(28, 24, 2);
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(header.data()), 54);
        file.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    }
    WriteCommandInputs inputs{in, out, "1", SampleLayout::RGB, format, "."};
    inputs.Kernel = kernel;
    for (auto _ : state) WriteCommand(inputs);
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(size) * size / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    std::filesystem::remove_all(folder);
}

}  // namespace

// One thread at 4096², one sample per pixel: 8-bit, 16-bit and float
// heights of the same picture (each byte widened to a word × 257, or taken as
// the float byte × k it stands for), with 8-bit or 16-bit components. After
// timing, the first row is checked against the portable row kernel, and the
// float heights, being the bytes' own heights, against the bytes' normals.
void KernelDepth(benchmark::State& state) {
    const int size = 4096;
    const int sampleBytes = static_cast<int>(state.range(0)) / 8;
    NormalConvention convention;
    convention.Wide = state.range(1) == 16;
    const int entry = EntryBytes(OutputFormat::RGB, convention);
    const auto bytes = MakeHeights(size, 1);
    std::vector<std::uint16_t> words(bytes.begin(), bytes.end());
    for (auto& w : words) w = static_cast<std::uint16_t>(w * 257);
    std::vector<float> floats(bytes.begin(), bytes.end());
    for (auto& f : floats) f *= std::bit_cast<float>(kHeightStepBits);
    const std::uint8_t* samples = sampleBytes == 1   ? bytes.data()
                                  : sampleBytes == 2 ? reinterpret_cast<const std::uint8_t*>(words.data())
                                                     : reinterpret_cast<const std::uint8_t*>(floats.data());
    HeightPlane plane{samples, static_cast<std::ptrdiff_t>(size) * sampleBytes, sampleBytes, size, size};
    plane.SampleBytes = sampleBytes;
    const std::ptrdiff_t outStride = static_cast<std::ptrdiff_t>(size) * entry;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * outStride);
    for (auto _ : state) {
        ComputeNormalMap(plane, 1.0f, OutputFormat::RGB, out.data(), outStride, 1, convention);
        benchmark::DoNotOptimize(out.data());
    }
    // Row 0 takes row 1 as its neighbour and column 0 after its last column.
    const NormalScale scale(1.0f, convention);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(outStride));
    if (sampleBytes == 1)
        generic::ComputeNormalRow(scale, bytes.data(), bytes.data() + size, 1, size, row.data(), entry, bytes[0]);
    else if (sampleBytes == 2)
        generic::ComputeNormalRow16(scale, words.data(), words.data() + size, 1, size, row.data(), entry, words[0]);
    else
        generic::ComputeNormalRowFloat(scale, floats.data(), floats.data() + size, 1, size, row.data(), entry,
                                       floats[0]);
    if (!std::equal(row.begin(), row.end(), out.begin())) state.SkipWithError("output differs from the row kernel");
    if (sampleBytes == 4) {
        std::vector<std::uint8_t> fromBytes(out.size());
        plane.Base = bytes.data();
        plane.RowStride = size;
        plane.PixelStride = plane.SampleBytes = 1;
        ComputeNormalMap(plane, 1.0f, OutputFormat::RGB, fromBytes.data(), outStride, 0, convention);
        if (fromBytes != out) state.SkipWithError("float heights give other normals than their bytes");
    }
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(size) * size / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// One thread at 4096², three bytes per sample, under each choice of axes
// (0 rows, 1 OpenGL, 2 DirectX) and edges (0 wrap, 1 clamp).
void KernelConvention(benchmark::State& state) {
    const int size = 4096, stride = 3;
    const auto heights = MakeHeights(size, stride);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 3);
    const HeightPlane plane{heights.data(), static_cast<std::ptrdiff_t>(size) * stride, stride, size, size};
    const NormalAxes axes[] = {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX};
    const NormalConvention convention{axes[state.range(0)], state.range(1) ? EdgeMode::Clamp : EdgeMode::Wrap, false};
    for (auto _ : state) {
        ComputeNormalMap(plane, 1.0f, OutputFormat::RGB, out.data(), static_cast<std::ptrdiff_t>(size) * 3, 1,
                         convention);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(size) * size / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// One thread at 4096², float heights in metres (a terrain): plainly (0),
// with a nodata value that no pixel has (1), with voids of 16 × 16 pixels
// over a tenth of the area (2), with a pixel size of 30 m (3), with per-row
// sizes of a geographic raster (4), with voids and per-row sizes together
// (5), and with the worst case of nodata, one pixel in 64 missing, spread
// so that every block of the kernel has some (6). The terrain rules' cost is
// the rate of 1 to 6 against 0.
void KernelTerrain(benchmark::State& state) {
    const int size = 4096;
    const int variant = static_cast<int>(state.range(0));
    const auto bytes = MakeHeights(size, 1);
    std::vector<float> heights(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) heights[i] = 100.0f + bytes[i] * 3.5f;
    if (variant == 2 || variant == 5)
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                if ((x / 16 * 7 + y / 16 * 3) % 10 == 0) heights[std::size_t(y) * size + x] = -9999.0f;
    if (variant == 6)
        for (std::size_t i = 0; i < heights.size(); i += 64) heights[i] = -9999.0f;
    HeightPlane plane{reinterpret_cast<const std::uint8_t*>(heights.data()), std::ptrdiff_t{size} * 4, 4, size, size};
    plane.SampleBytes = 4;
    NormalConvention convention;
    convention.TopDown = convention.RedFirst = true;
    if (variant == 1 || variant == 2 || variant == 5 || variant == 6) convention.Missing = Nodata::Of(-9999);
    if (variant == 3) convention.Spacing.X = convention.Spacing.Y = 30;
    if (variant == 4 || variant == 5)
        convention.Spacing.PerRow = [](std::int64_t row) {
            const double latitude = 47.0 - (row + 0.5) / 3600.0;
            return std::pair<double, double>{30.87 * std::cos(latitude * 3.14159265358979323846 / 180), 30.87};
        };
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 3);
    for (auto _ : state) {
        ComputeNormalMap(plane, 10.0f, OutputFormat::RGB, out.data(), std::ptrdiff_t{size} * 3, 1, convention);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(size) * size / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// One thread at 4096², one sample per pixel, 8-bit components: each
// gradient kernel (0 forward, 1 central, 2 sobel, 3 scharr, 4 prewitt, 5
// sobel5) on 8-bit, 16-bit and float heights of the same picture. Run with
// --benchmark_enable_random_interleaving and repetitions, so that forward and
// each kernel share the machine's ups and downs.
void KernelGradient(benchmark::State& state) {
    const int size = 4096;
    const int sampleBytes = static_cast<int>(state.range(0)) / 8;
    NormalConvention convention;
    convention.Kernel = static_cast<GradientKernel>(state.range(1));
    const auto bytes = MakeHeights(size, 1);
    std::vector<std::uint16_t> words(bytes.begin(), bytes.end());
    for (auto& w : words) w = static_cast<std::uint16_t>(w * 257);
    std::vector<float> floats(bytes.begin(), bytes.end());
    for (auto& f : floats) f = 100.0f + f * 3.5f;  // a terrain in metres
    const std::uint8_t* samples = sampleBytes == 1   ? bytes.data()
                                  : sampleBytes == 2 ? reinterpret_cast<const std::uint8_t*>(words.data())
                                                     : reinterpret_cast<const std::uint8_t*>(floats.data());
    HeightPlane plane{samples, static_cast<std::ptrdiff_t>(size) * sampleBytes, sampleBytes, size, size};
    plane.SampleBytes = sampleBytes;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 3);
    for (auto _ : state) {
        ComputeNormalMap(plane, sampleBytes == 4 ? 10.0f : 1.0f, OutputFormat::RGB, out.data(),
                         static_cast<std::ptrdiff_t>(size) * 3, 1, convention);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(size) * size / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// size, bytes per sample, threads (0 = all)
BENCHMARK(KernelInMemory)->Args({1024, 3, 1})->Args({1024, 3, 0})->Args({4096, 3, 1})->Args({4096, 3, 0})
    ->Args({4096, 1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
// bits per sample (32: float), bits per component
BENCHMARK(KernelDepth)->ArgsProduct({{8, 16, 32}, {8, 16}})->Unit(benchmark::kMillisecond)->UseRealTime();
// axes, edges
BENCHMARK(KernelConvention)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
// plain, nodata unused, voids, 30 m, geographic, voids and geographic, spread holes
BENCHMARK(KernelTerrain)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();
// bits per sample (32: float), kernel
BENCHMARK(KernelGradient)->ArgsProduct({{8, 16, 32}, {0, 1, 2, 3, 4, 5}})->Unit(benchmark::kMillisecond)->UseRealTime();
// size, output bytes per entry, kernel (0 forward, 2 sobel, 5 sobel5)
BENCHMARK(WholeConversion)->Args({1024, 3, 0})->Args({4096, 3, 0})->Args({4096, 4, 0})->Args({4096, 3, 2})
    ->Args({4096, 3, 5})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
