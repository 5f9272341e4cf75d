// The height steps of the gradient kernels for one row, included by
// NormalRow.inl inside each instruction set's namespace, so that the sums
// vectorise for each.
//
// Why the double sums are exact: a height of a byte is byte × k stored to
// a float, in [0, 1] and a multiple of 2⁻³¹ (k's last place); a 16-bit
// sample's is a multiple of 2⁻⁴⁰. A kernel's weights add up to at most 96 in
// magnitude (sobel5), so every partial sum is a multiple of 2⁻⁴⁰ below 2⁷:
// 47 bits, which a double holds exactly, whatever the order of the terms.
// Dividing by 2, 8, 32 or 128 is exact too, so converting the quotient to a
// float rounds the exact value once. Prewitt's sixth is taken by multiplying
// with the double nearest 1/6, within two double ulps of the exact one: it
// rounds to the same float unless a float midpoint lies that close, and
// those few pixels are marked and divided exactly (RoundSixth).
// The sums are separable, as the kernel's weights factor, and fused with
// the rest of the pixel: a block of a row at a time, the smoothing and the
// derivative down each column of the window once, then across, then the
// tail of forward, all while the block is in the first-level cache. Float
// heights: the caller says whether the band's exponents lie close enough
// for the same argument (KernelExact.cpp); where they do not, each pixel
// takes ExactKernelSum.
// (KernelSlopes.h is included at the top of NormalRow.inl.)

// The tap weights of kernel W for A.z and for B.z, row by row (i) and
// column by column (j) of the (2R + 1)² window.
template <GradientKernel K>
struct WindowWeights {
    static constexpr KernelWeights W = WeightsOf(K);
    static constexpr int R = W.Radius;
    static constexpr int T = 2 * R + 1;
    static constexpr std::array<int, 25> A = [] {
        std::array<int, 25> a{};
        for (int i = 0; i < T; ++i)
            for (int j = 0; j < T; ++j) a[i * T + j] = W.Derivative[i] * W.Smoothing[j];
        return a;
    }();
    static constexpr std::array<int, 25> B = [] {
        std::array<int, 25> b{};
        for (int i = 0; i < T; ++i)
            for (int j = 0; j < T; ++j) b[i * T + j] = W.Smoothing[i] * W.Derivative[j];
        return b;
    }();
};

// A.z and B.z of pixel x exactly, from its window, where heights are
// missing or the double sums may not be exact: a missing neighbour takes
// the pixel's own height.
template <GradientKernel K>
void ExactSlopesAt(const float* const* rows, const std::uint8_t* const* missing, std::int32_t x, float& Az,
                   float& Bz) {
    using Weights = WindowWeights<K>;
    constexpr int R = Weights::R, T = Weights::T;
    float taps[25];
    const float centre = rows[R][x];
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < T; ++j) {
            const std::ptrdiff_t column = std::ptrdiff_t{x} + j - R;
            taps[i * T + j] = missing && missing[i][column] ? centre : rows[i][column];
        }
    Az = ExactKernelSum(taps, Weights::A.data(), T * T, Weights::W.Normaliser);
    Bz = ExactKernelSum(taps, Weights::B.data(), T * T, Weights::W.Normaliser);
}

// Σ w[t] × value(t) over the taps t of kernel K (w its derivative or its
// smoothing), in double: the taps of positive weight are added first, those
// of negative weight then subtracted, so that the sum starts from a term
// (no 0 + term), a weight ±1 takes no product and one of 0 no tap. Unrolled
// at compile time.
template <GradientKernel K, bool kDerivative, int t = 0, bool kStarted = false, bool kNegatives = false,
          typename Value>
[[gnu::always_inline]] inline double TapSum(const Value& value, double sum = 0.0) {
    constexpr KernelWeights W = WeightsOf(K);
    constexpr int T = 2 * W.Radius + 1;
    if constexpr (t == T) {
        if constexpr (!kNegatives)
            return TapSum<K, kDerivative, 0, kStarted, true>(value, sum);
        else
            return sum;
    } else {
        constexpr int w = kDerivative ? W.Derivative[t] : W.Smoothing[t];
        if constexpr (kNegatives ? w >= 0 : w <= 0) {
            return TapSum<K, kDerivative, t + 1, kStarted, kNegatives>(value, sum);
        } else {
            constexpr int m = w < 0 ? -w : w;
            const double v = value(t);
            const double term = m == 1 ? v : static_cast<double>(m) * v;
            double next;
            if constexpr (!kStarted)
                next = kNegatives ? -term : term;  // every kernel has a positive weight: not reached
            else
                next = kNegatives ? sum - term : sum + term;
            return TapSum<K, kDerivative, t + 1, true, kNegatives>(value, next);
        }
    }
}

// The n pixels of one block of a row under kernel K (not forward), from the
// window's rows of heights (index i: the row i − R steps toward the row the
// axes call up, each readable R columns beyond the block's ends) to the
// encoded entries, while the block is in the first-level cache: the sums
// down the window's columns (smoothing and derivative), then across them
// into A.z and B.z (Az, Bz), the pixels the double sums cannot settle from
// the heights themselves, and the per-pixel tail of forward. `missing`, where
// given, marks the rows' missing heights with nonzero bytes; then
// `centreMissing` receives all ones for each missing pixel. Returns false as
// the block functions do.
// The rows may also be the samples themselves (Row, a byte or a word, as
// Sample), each widened to its height here, as ToHeights does: then nothing
// is missing and the sums are exact.
template <GradientKernel K, typename Component, typename Sample, typename Row = float>
bool KernelBlockOf(const NormalScale& scale, bool careful, const Row* const* rows,
                   const std::uint8_t* const* missing, bool exact, const Sample* samples, int n, std::uint8_t* out,
                   int outStride, float* __restrict Az, float* __restrict Bz, std::uint32_t* __restrict centreMissing) {
    constexpr KernelWeights W = WindowWeights<K>::W;
    constexpr int R = W.Radius, T = 2 * R + 1;
    constexpr bool kHeights = sizeof(Row) == sizeof(float);  // rows of float heights
    // Down the columns -R .. n + R - 1 of the block.
    alignas(64) double smoothedDown[kBlock + 2 * kMaxKernelRadius];
    alignas(64) double derivedDown[kBlock + 2 * kMaxKernelRadius];
    const Row* column[T];
    for (int i = 0; i < T; ++i) column[i] = rows[i] - R;
    for (int c = 0; c < n + 2 * R; ++c) {
        auto height = [&](int i) {
            if constexpr (kHeights)
                return static_cast<double>(column[i][c]);
            else if constexpr (sizeof(Row) == 1)
                return static_cast<double>(static_cast<float>(column[i][c]) * std::bit_cast<float>(kHeightStepBits));
            else
                return static_cast<double>(static_cast<float>(column[i][c]) * std::bit_cast<float>(kHeightStep16Bits));
        };
        smoothedDown[c] = TapSum<K, false>(height);
        derivedDown[c] = TapSum<K, true>(height);
    }
    // Across: A.z smooths the derivatives down, B.z derives the smoothed
    // columns; divided by the normaliser. A power of two but for prewitt,
    // whose quotient S × (1/6)ᵈ needs a look only for float heights.
    // (1/6)ᵈ is 1/6 × (1 − 2⁻⁵⁴), so where the exact sixth q is a double the
    // product rounds to q itself, and the float conversion rounds q once.
    // For bytes and words that is all: S is a multiple of 2⁻⁴⁰ below 6, and
    // where q is not a double, S/2⁻⁴⁰ is not a multiple of 3, so q lies at
    // least a third of 2⁻⁴¹ (or of the float grid's half step, where finer)
    // from every float midpoint, far beyond the product's error. A float
    // sum may carry 53 bits: there a quotient near a midpoint is marked and
    // divided exactly.
    constexpr double kInverse = 1.0 / W.Normaliser;
    constexpr bool kSixth = W.Normaliser == 6 && sizeof(Sample) == 4;
    // Whether a quotient may need RoundSixth: its low 29 bits within a few
    // ulps of a float midpoint (0x0FFFFFFC to 0x1000000B, a little more
    // than the product's error needs), or nonzero below 2⁻¹²⁵, where the
    // float grid is coarser. Only whether any in the block does is kept, so
    // that the loop stays plain vector arithmetic; those blocks are looked
    // at again.
    auto mark = [](double q) {
        const auto bits = std::bit_cast<std::uint64_t>(q);
        const bool near = ((bits + 4) & 0x1FFFFFF0ull) == 0x10000000ull;
        const bool tiny = (bits << 1) - 2 < (0x3820000000000000ull << 1) - 2;
        return static_cast<std::uint64_t>(near) | static_cast<std::uint64_t>(tiny);
    };
    std::uint64_t marked = 0;
    for (int j = 0; j < n; ++j) {
        const double a = TapSum<K, false>([&](int t) { return derivedDown[j + t]; });
        const double b = TapSum<K, true>([&](int t) { return smoothedDown[j + t]; });
        const double qa = a * kInverse, qb = b * kInverse;
        Az[j] = static_cast<float>(qa);
        Bz[j] = static_cast<float>(qb);
        if constexpr (kSixth) marked |= mark(qa) | mark(qb);
    }
    // RoundSixth settles the marked ones from the exact sums, summed again
    // (a quotient exactly on a midpoint, a true tie, comes out the same).
    if constexpr (kSixth) {
        if (marked != 0 && exact)
            for (int j = 0; j < n; ++j) {
                const double a = TapSum<K, false>([&](int t) { return derivedDown[j + t]; });
                const double b = TapSum<K, true>([&](int t) { return smoothedDown[j + t]; });
                if (mark(a * kInverse)) Az[j] = RoundSixth(a);
                if (mark(b * kInverse)) Bz[j] = RoundSixth(b);
            }
    }
    if constexpr (kHeights) {
    if (!exact)
        for (int j = 0; j < n; ++j) ExactSlopesAt<K>(rows, nullptr, j, Az[j], Bz[j]);
    if (missing) {
        // A missing pixel is flat (its steps 0, its entry overwritten); a
        // pixel with a missing neighbour takes itself there.
        for (int j = 0; j < n; ++j) {
            centreMissing[j] = missing[R][j] ? 0xFFFFFFFFu : 0u;
            if (missing[R][j]) {
                Az[j] = Bz[j] = 0;
                continue;
            }
            bool any = false;
            for (int i = 0; i < T; ++i)
                for (int c = -R; c <= R; ++c) any |= missing[i][j + c] != 0;
            if (any) ExactSlopesAt<K>(rows, missing, j, Az[j], Bz[j]);
        }
    }
    }
    return ComputeSlopeBlock<Component>(scale, careful, Az, Bz, missing ? centreMissing : nullptr, samples, n, out,
                                        outStride);
}

// A row under kernel K, block by block (KernelBlockOf): `rows` and
// `missing` as there, for the whole row; the samples (for alpha)
// `pixelStride` samples apart. Where Az, Bz and centreMissing are given, the
// row's steps and missing pixels are left there too (to find a failing
// pixel).
template <GradientKernel K, typename Sample>
bool KernelRowOf(const NormalScale& scale, const float* const* rows, const std::uint8_t* const* missing,
                 std::int32_t width, bool exact, const Sample* samples, int pixelStride, std::uint8_t* out,
                 int outStride, float* Az, float* Bz, std::uint32_t* centreMissing) {
    constexpr int T = 2 * WeightsOf(K).Radius + 1;
    alignas(64) float blockAz[kBlock], blockBz[kBlock];
    alignas(64) std::uint32_t blockMissing[kBlock];
    alignas(64) Sample gathered[kBlock];
    const std::ptrdiff_t ps = pixelStride;
    const bool careful = scale.Nz < 0x1p-124f;
    bool ok = true;
    for (std::int32_t x0 = 0; x0 < width; x0 += kBlock) {
        const int n = width - x0 < kBlock ? width - x0 : kBlock;
        const float* r[T];
        const std::uint8_t* m[T];
        for (int i = 0; i < T; ++i) {
            r[i] = rows[i] + x0;
            m[i] = missing ? missing[i] + x0 : nullptr;
        }
        const Sample* s = samples + x0 * ps;
        if (ps != 1) {
            GatherSamples(s, ps, n, (std::ptrdiff_t{width} - x0 - 1) * ps + 1, gathered);
            s = gathered;
        }
        float* a = Az ? Az + x0 : blockAz;
        float* b = Bz ? Bz + x0 : blockBz;
        std::uint32_t* c = centreMissing ? centreMissing + x0 : blockMissing;
        std::uint8_t* o = out + static_cast<std::ptrdiff_t>(x0) * outStride;
        ok &= scale.Wide ? KernelBlockOf<K, std::uint16_t>(scale, careful, r, missing ? m : nullptr, exact, s, n, o,
                                                          outStride, a, b, c)
                         : KernelBlockOf<K, std::uint8_t>(scale, careful, r, missing ? m : nullptr, exact, s, n, o,
                                                         outStride, a, b, c);
    }
    return ok;
}

// A row under kernel K read straight from its samples, one sample per
// pixel and none missing: each block's window is read where it lies, or,
// at the row's ends, widened to heights in the first-level cache with the R
// columns beyond either end of the row from `edges` (row i's left R
// columns, then its right R, at edges + 2R × i); then as KernelBlockOf.
// `sampleRows[i]`: the window's rows as there, column 0 of each.
template <GradientKernel K, typename Sample>
bool KernelRowOfSamplesOf(const NormalScale& scale, const Sample* const* sampleRows, const float* edges,
                          std::int32_t width, bool exact, std::uint8_t* out, int outStride, float* Az, float* Bz) {
    constexpr int R = WeightsOf(K).Radius, T = 2 * R + 1;
    alignas(64) float heights[T][kBlock + 2 * kMaxKernelRadius];
    alignas(64) float blockAz[kBlock], blockBz[kBlock];
    const bool careful = scale.Nz < 0x1p-124f;
    bool ok = true;
    for (std::int32_t x0 = 0; x0 < width; x0 += kBlock) {
        const int n = width - x0 < kBlock ? width - x0 : kBlock;
        float* a = Az ? Az + x0 : blockAz;
        float* b = Bz ? Bz + x0 : blockBz;
        const Sample* s = sampleRows[R] + x0;
        std::uint8_t* o = out + static_cast<std::ptrdiff_t>(x0) * outStride;
        // A block whose window lies inside the row reads the samples where
        // they are.
        if (x0 - R >= 0 && x0 + n + R <= width) {
            const Sample* r[T];
            for (int i = 0; i < T; ++i) r[i] = sampleRows[i] + x0;
            ok &= scale.Wide ? KernelBlockOf<K, std::uint16_t>(scale, careful, r, nullptr, exact, s, n, o, outStride,
                                                              a, b, nullptr)
                             : KernelBlockOf<K, std::uint8_t>(scale, careful, r, nullptr, exact, s, n, o, outStride,
                                                             a, b, nullptr);
            continue;
        }
        // Columns [x0 − R, x0 + n + R): those inside the row from its
        // samples, the rest from the edges.
        const std::int32_t first = x0 - R < 0 ? 0 : x0 - R;
        const std::int32_t end = x0 + n + R > width ? width : x0 + n + R;
        const float* r[T];
        for (int i = 0; i < T; ++i) {
            float* h = heights[i] - (x0 - R);  // h[c]: column c
            ToHeights(sampleRows[i] + first, end - first, h + first);
            for (std::int32_t c = x0 - R; c < 0; ++c) h[c] = edges[2 * R * i + (c + R)];
            for (std::int32_t c = width; c < x0 + n + R; ++c) h[c] = edges[2 * R * i + R + (c - width)];
            r[i] = heights[i] + R;
        }
        ok &= scale.Wide ? KernelBlockOf<K, std::uint16_t>(scale, careful, r, nullptr, exact, s, n, o, outStride, a, b,
                                                          nullptr)
                         : KernelBlockOf<K, std::uint8_t>(scale, careful, r, nullptr, exact, s, n, o, outStride, a, b,
                                                         nullptr);
    }
    return ok;
}

template <typename Sample>
bool KernelRowOfSamples(GradientKernel kernel, const NormalScale& scale, const Sample* const* sampleRows,
                        const float* edges, std::int32_t width, bool exact, std::uint8_t* out, int outStride,
                        float* Az, float* Bz) {
#define QUILVANE_CALL(K) KernelRowOfSamplesOf<K>(scale, sampleRows, edges, width, exact, out, outStride, Az, Bz)
    switch (kernel) {
        case GradientKernel::Central: return QUILVANE_CALL(GradientKernel::Central);
        case GradientKernel::Sobel: return QUILVANE_CALL(GradientKernel::Sobel);
        case GradientKernel::Scharr: return QUILVANE_CALL(GradientKernel::Scharr);
        case GradientKernel::Prewitt: return QUILVANE_CALL(GradientKernel::Prewitt);
        case GradientKernel::Sobel5: return QUILVANE_CALL(GradientKernel::Sobel5);
        case GradientKernel::Forward: break;
    }
#undef QUILVANE_CALL
    return true;
}

template <typename Sample>
bool KernelRow(GradientKernel kernel, const NormalScale& scale, const float* const* rows,
               const std::uint8_t* const* missing, std::int32_t width, bool exact, const Sample* samples,
               int pixelStride, std::uint8_t* out, int outStride, float* Az, float* Bz, std::uint32_t* centreMissing) {
#define QUILVANE_CALL(K)                                                                                            \
    KernelRowOf<K>(scale, rows, missing, width, exact, samples, pixelStride, out, outStride, Az, Bz, centreMissing)
    switch (kernel) {
        case GradientKernel::Central: return QUILVANE_CALL(GradientKernel::Central);
        case GradientKernel::Sobel: return QUILVANE_CALL(GradientKernel::Sobel);
        case GradientKernel::Scharr: return QUILVANE_CALL(GradientKernel::Scharr);
        case GradientKernel::Prewitt: return QUILVANE_CALL(GradientKernel::Prewitt);
        case GradientKernel::Sobel5: return QUILVANE_CALL(GradientKernel::Sobel5);
        case GradientKernel::Forward: break;
    }
#undef QUILVANE_CALL
    return true;
}

// The heights of `width` packed samples, as the row kernels take them
// (byte × k, word × k16 stored to a float; floats as they are).
template <typename Sample>
void KernelHeightsOf(const Sample* __restrict samples, std::int32_t width, float* __restrict heights) {
    for (std::int32_t x0 = 0; x0 < width; x0 += kBlock) {
        const int n = width - x0 < kBlock ? width - x0 : kBlock;
        ToHeights(samples + x0, n, heights + x0);
    }
}

// Widens `low` and `high` to the smallest and largest exponent field (at
// least 1) of the nonzero heights among n, masks rather than branches.
void KernelExponents(const float* __restrict heights, std::int64_t n, std::uint32_t& low, std::uint32_t& high) {
    std::uint32_t lo = low, hi = high;
    for (std::int64_t x = 0; x < n; ++x) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(heights[x]) & 0x7FFFFFFFu;
        const std::uint32_t field = bits >> 23;
        const std::uint32_t exponent = field > 1 ? field : 1;
        const std::uint32_t zero = bits == 0 ? 0xFFFFFFFFu : 0u;
        const std::uint32_t forLow = exponent | (zero & 0xFFu);
        const std::uint32_t forHigh = exponent & ~zero;
        lo = forLow < lo ? forLow : lo;
        hi = forHigh > hi ? forHigh : hi;
    }
    low = lo;
    high = hi;
}
