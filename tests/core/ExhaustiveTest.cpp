// Compares the production row kernel with the literal extended-precision
// model on every (h0, hy, hx) byte triple, for a table of scales.
// Slow (tens of seconds): labelled so the quick run can skip it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

}  // namespace
}  // namespace quilvane
