// quilvane_block_bench: the block API's rate from C++, the yardstick of
// quilvane.normal_map from Python (bench/python/bench_python.py). Reads raw
// machine-order uint16 heights, converts them with NormalMapOfBlock as the
// Python module does (8-bit RGB, wrap, rows), and prints the median time of
// the runs and a checksum of the output, so that both sides can be seen to
// compute the same bytes.
//
// Usage: quilvane_block_bench HEIGHTS.raw WIDTH HEIGHT THREADS RUNS
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <quilvane/NormalBlocks.h>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HEIGHTS.raw WIDTH HEIGHT THREADS RUNS\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), threads = std::atoi(argv[4]);
    const int runs = std::max(1, std::atoi(argv[5]));
    std::vector<std::uint16_t> heights(static_cast<std::size_t>(width) * height);
    std::ifstream file(argv[1], std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(heights.data()), static_cast<std::streamsize>(heights.size() * 2))) {
        std::fprintf(stderr, "cannot read %d x %d heights from %s\n", width, height, argv[1]);
        return 1;
    }
    quilvane::HeightBlock block;
    block.Base = heights.data();
    block.RowStride = std::ptrdiff_t{width} * 2;
    block.PixelStride = 2;
    block.Width = width;
    block.Height = height;
    block.Samples = quilvane::BlockSamples::UInt16;
    quilvane::BlockOptions options;
    options.Threads = threads;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        quilvane::NormalMapOfBlock(block, options, out.data(), std::ptrdiff_t{width} * 3);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    // The sum of byte × (its index + 1), modulo 2^64: numpy computes the same.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < out.size(); ++i) sum += std::uint64_t{out[i]} * (i + 1);
    std::printf("%.6f %016llx\n", seconds[seconds.size() / 2], static_cast<unsigned long long>(sum));
    return 0;
}
