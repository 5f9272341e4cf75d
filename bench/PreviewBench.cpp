// The preview's frame while the light moves: sampling the visible part of a
// normal map and shading it, at 1024 × 1024 shown 1:1, in frames per second.
// The goal is 30 frames a second or more on 2 cores.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "PreviewShading.h"

namespace {

// A 1024² normal map of gentle waves, entries red, green, blue, height.
std::vector<std::uint8_t> WavyNormals(int side) {
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(side) * side * 4);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double nx = 0.4 * std::sin(x * 0.05), ny = 0.4 * std::cos(y * 0.03);
            const double nz = std::sqrt(1 - nx * nx - ny * ny);
            std::uint8_t* e = entries.data() + (static_cast<std::size_t>(y) * side + x) * 4;
            e[0] = static_cast<std::uint8_t>(std::lround((ny * 255 + 255) / 2));
            e[1] = static_cast<std::uint8_t>(std::lround((nx * 255 + 255) / 2));
            e[2] = static_cast<std::uint8_t>(std::lround((nz * 255 + 255) / 2));
            e[3] = static_cast<std::uint8_t>(x ^ y);
        }
    return entries;
}

// Arg: threads (0: one per hardware thread).
void PreviewFrame(benchmark::State& state) {
    constexpr int kSide = 1024;
    const int threads = static_cast<int>(state.range(0));
    const std::vector<std::uint8_t> entries = WavyNormals(kSide);
    std::vector<std::uint8_t> sampled(entries.size());
    std::vector<std::uint32_t> image(static_cast<std::size_t>(kSide) * kSide);
    double angle = 0;
    for (auto _ : state) {
        // The light circles as a drag would move it.
        angle += 0.1;
        const quilvane::PreviewLight light = quilvane::LightToward(0.7 * std::cos(angle), 0.7 * std::sin(angle));
        quilvane::SamplePicture(entries.data(), kSide, kSide, 1.0, 0, 0, kSide, kSide, sampled.data());
        quilvane::ShadeNormals(sampled.data(), kSide * 4, 4, kSide, kSide, light, image.data(), kSide, threads);
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(PreviewFrame)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
