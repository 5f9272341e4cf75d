// Compares the production row kernels with the literal extended-precision
// model on every (h0, hy, hx) byte triple, for a table of scales, and on 10⁸
// random 16-bit triples.
// Slow (tens of seconds): labelled so the quick run can skip it.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NormalKernel.h"
#include "NormalRow.h"
#include "ReferenceModel.h"

namespace quilvane {
namespace {

// A de Bruijn sequence of order 2 over the bytes: read cyclically, every
// ordered pair (a, b) appears exactly once as neighbours.
std::vector<std::uint8_t> EveryBytePair() {
    std::vector<std::uint8_t> sequence;
    std::vector<int> a(3, 0);
    const int k = 256, n = 2;
    // Fredricksen–Kessler–Maiorana: concatenated Lyndon words.
    auto db = [&](auto&& self, int t, int p) -> void {
        if (t > n) {
            if (n % p == 0)
                for (int j = 1; j <= p; ++j) sequence.push_back(static_cast<std::uint8_t>(a[j]));
        } else {
            a[t] = a[t - p];
            self(self, t + 1, p);
            for (int j = a[t - p] + 1; j < k; ++j) {
                a[t] = j;
                self(self, t + 1, t);
            }
        }
    };
    db(db, 1, 1);
    return sequence;
}

// Returns a description of the first mismatch at `Scale`, or "".
std::string CompareAllTriples(float Scale, const std::vector<std::uint8_t>& row, int outStride) {
    const NormalScale scale(Scale);
    const auto width = static_cast<std::int32_t>(row.size());
    std::vector<std::uint8_t> next(row.size()), out(row.size() * outStride);
    for (int v = 0; v < 256; ++v) {
        // Column neighbours come from the cyclic pairs; the row neighbour
        // differs from the pixel by v, so all 256 values of v cover every triple.
        for (std::size_t x = 0; x < row.size(); ++x) next[x] = static_cast<std::uint8_t>(row[x] + v);
        bool expectOk = true;
        std::vector<reference::Pixel> expected(row.size());
        for (std::int32_t x = 0; x < width; ++x) {
            expected[x] = reference::ComputePixel(row[x], next[x], row[(x + 1) % width], Scale);
            if (expected[x].Overflow != scale.Overflow)
                return "overflow flag differs at scale " + std::to_string(Scale);
            expectOk &= !expected[x].Invalid;
        }
        if (scale.Overflow) return "";
        // Every row kernel this processor can run, not only the one in use.
        for (const RowKernel& kernel : SupportedRowKernels()) {
            // The last column's neighbour is column 0, as in a whole row.
            const bool ok = kernel.Function(scale, row.data(), next.data(), 1, width, out.data(), outStride, row[0]);
            if (ok != expectOk)
                return std::string(kernel.Name) + ": zero-normal report differs for v=" + std::to_string(v);
            for (std::int32_t x = 0; x < width; ++x) {
                const auto& want = expected[x];
                if (want.Invalid) continue;
                const std::uint8_t* got = &out[static_cast<std::size_t>(x) * outStride];
                if (got[0] != want.Blue || got[1] != want.Green || got[2] != want.Red ||
                    (outStride == 4 && got[3] != row[x])) {
                    char text[200];
                    std::snprintf(text, sizeof text, "%s: scale %.9g h0 %d hy %d hx %d: got %d %d %d, want %d %d %d",
                                  kernel.Name, Scale, row[x], next[x], row[(x + 1) % width], got[0], got[1], got[2],
                                  want.Blue, want.Green, want.Red);
                    return text;
                }
            }
        }
    }
    return "";
}

TEST(Exhaustive, EveryHeightTripleMatchesTheModel) {
    if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    const std::vector<float> scales = {
        1.0f, -1.0f,  0.5f,  10.0f, 1e-3f, 1e-9f, 1e-20f,  1e10f, 1e17f, 1.5e19f, 123.456f, -123.456f, 0.1f,
        7.0f, 255.0f, 1e-5f, 1e5f,  1e15f, 3e16f, 1.8e20f, 2e20f, 0.0f,  1e-23f,  1e-40f,   -3.3e-7f,  65535.0f,
    };
    const std::vector<std::uint8_t> row = EveryBytePair();
    ASSERT_EQ(row.size(), 65536u);

    std::vector<std::string> failures(scales.size());
    std::atomic<std::size_t> nextScale{0};
    auto worker = [&] {
        for (std::size_t i; (i = nextScale++) < scales.size();)
            failures[i] = CompareAllTriples(scales[i], row, i % 2 == 0 ? 3 : 4);
    };
    std::vector<std::thread> threads;
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < count; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < scales.size(); ++i) EXPECT_EQ(failures[i], "") << "scale " << scales[i];
}

// 16-bit samples: every row kernel against the literal model on 10⁸ random
// triples over a table of scales, half of them with neighbours close to the
// pixel (flat regions and steep ones alike). About one triple in 10⁴ has a
// double L near a float rounding midpoint, where the fast path hands over
// to the exact fallback; the test counts them to show they were met.
TEST(Exhaustive, Random16BitTriplesMatchTheModel) {
    if (!reference::kAvailable) GTEST_SKIP() << "long double is not the 80-bit format here";
    // k16 is the float nearest to 1/65535, derived here independently.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(reference::Store(1.0L / 65535)), kHeightStep16Bits);
    const std::vector<float> scales = {1.0f, -0.37f, 1e-3f, 1e3f, 1e-19f, 65535.0f};
    constexpr std::int32_t kWidth = 1 << 16;
    constexpr int kRowsPerScale = 1526;  // × 6 scales × 65536 pixels > 10⁸
    std::atomic<int> nextRow{0};
    std::atomic<long> nearMidpoint{0};
    std::vector<std::string> failures(scales.size() * kRowsPerScale);
    auto worker = [&] {
        std::vector<std::uint16_t> row(kWidth), next(kWidth);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * 4);
        std::vector<reference::Pixel> expected(kWidth);
        for (int task; (task = nextRow++) < static_cast<int>(failures.size());) {
            const float Scale = scales[task / kRowsPerScale];
            const NormalScale scale(Scale);
            std::mt19937_64 random(static_cast<std::uint64_t>(task));
            const bool close = task % 2 == 1;
            for (std::int32_t x = 0; x < kWidth; ++x) {
                row[x] = static_cast<std::uint16_t>(random());
                next[x] = close ? static_cast<std::uint16_t>(row[x] + static_cast<int>(random() % 65) - 32)
                                : static_cast<std::uint16_t>(random());
            }
            if (close)  // column neighbours close too
                for (std::int32_t x = 1; x < kWidth; ++x)
                    row[x] = static_cast<std::uint16_t>(row[x - 1] + static_cast<int>(random() % 65) - 32);
            bool expectOk = true;
            for (std::int32_t x = 0; x < kWidth; ++x) {
                const std::uint16_t right = row[(x + 1) % kWidth];
                expected[x] = reference::ComputePixel16(row[x], next[x], right, Scale);
                expectOk &= !expected[x].Invalid;
                const float k16 = std::bit_cast<float>(kHeightStep16Bits);
                const float h0 = static_cast<float>(row[x]) * k16;
                const float Nx = -((static_cast<float>(next[x]) * k16 - h0) * scale.s);
                const float Ny = -((static_cast<float>(right) * k16 - h0) * scale.s);
                if (NormalLength(Nx, Ny, scale.Nz) != static_cast<float>(std::sqrt(
                                                          (static_cast<double>(Nx) * Nx + static_cast<double>(Ny) * Ny) +
                                                          static_cast<double>(scale.Nz) * scale.Nz)))
                    ++nearMidpoint;
            }
            const int outStride = task % 3 == 0 ? 4 : 3;
            for (const RowKernel& kernel : SupportedRowKernels()) {
                const bool ok = kernel.Function16(scale, row.data(), next.data(), 1, kWidth, out.data(), outStride,
                                                  row[0]);
                if (ok != expectOk) {
                    failures[task] = std::string(kernel.Name) + ": zero-normal report differs";
                    break;
                }
                for (std::int32_t x = 0; x < kWidth && failures[task].empty(); ++x) {
                    const auto& want = expected[x];
                    if (want.Invalid) continue;
                    const std::uint8_t* got = &out[static_cast<std::size_t>(x) * outStride];
                    if (got[0] != want.Blue || got[1] != want.Green || got[2] != want.Red ||
                        (outStride == 4 && got[3] != (row[x] + 128) / 257)) {
                        char text[200];
                        std::snprintf(text, sizeof text,
                                      "%s: scale %.9g h0 %d hy %d hx %d: got %d %d %d, want %d %d %d", kernel.Name,
                                      Scale, row[x], next[x], row[(x + 1) % kWidth], got[0], got[1], got[2],
                                      want.Blue, want.Green, want.Red);
                        failures[task] = text;
                    }
                }
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < count; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");
    // Pixels whose double L rounds differently from the exact one: the
    // fallback decided them.
    EXPECT_GT(nearMidpoint.load(), 0);
    std::printf("16-bit triples whose L needed the exact fallback: %ld\n", nearMidpoint.load());
}

}  // namespace
}  // namespace quilvane
