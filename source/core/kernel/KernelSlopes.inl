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
// those few pixels are marked and summed exactly (ExactKernelSum).
// The sums are separable: each row's smoothing and derivative across once,
// then the window's rows combined, as the kernel's weights factor. Float heights: the caller says whether the band's exponents
// lie close enough for the same argument (KernelExact.cpp); where they do
// not, each pixel takes ExactKernelSum.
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
void ExactSlopesAt(const double* const* rows, const std::uint8_t* const* missing, std::int32_t x, float& Az,
                   float& Bz) {
    using Weights = WindowWeights<K>;
    constexpr int R = Weights::R, T = Weights::T;
    float taps[25];
    const auto centre = static_cast<float>(rows[R][x]);
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < T; ++j) {
            const std::ptrdiff_t column = std::ptrdiff_t{x} + j - R;
            taps[i * T + j] = missing && missing[i][column] ? centre : static_cast<float>(rows[i][column]);
        }
    Az = ExactKernelSum(taps, Weights::A.data(), T * T, Weights::W.Normaliser);
    Bz = ExactKernelSum(taps, Weights::B.data(), T * T, Weights::W.Normaliser);
}

// The horizontal passes of kernel K over one row of heights (readable R
// columns beyond either end): the smoothing across, Σ S[j] × h(x + j − R),
// and the derivative along, Σ D[j] × h(x + j − R). Exact, as above.
template <GradientKernel K>
void KernelPassesOf(const double* __restrict row, std::int32_t width, double* __restrict smoothed,
                    double* __restrict derived) {
    constexpr KernelWeights W = WindowWeights<K>::W;
    constexpr int R = W.Radius, T = 2 * R + 1;
    for (std::int32_t x = 0; x < width; ++x) {
        double s = 0, d = 0;
        for (int c = 0; c < T; ++c) {
            const double h = row[std::ptrdiff_t{x} + c - R];
            if (W.Smoothing[c] != 0) s += W.Smoothing[c] * h;
            if (W.Derivative[c] != 0) d += W.Derivative[c] * h;
        }
        smoothed[x] = s;
        derived[x] = d;
    }
}

// A.z = Σ D[i] × smoothed[i], B.z = Σ S[i] × derived[i] over the window's
// rows (i: from R rows down to R rows up), divided by the normaliser; then
// the pixels the double sums cannot settle, from the heights themselves.
template <GradientKernel K>
void KernelCombineOf(const double* const* smoothed, const double* const* derived, const double* const* rows,
                     const std::uint8_t* const* missing, std::int32_t width, bool exact, float* __restrict Az,
                     float* __restrict Bz, std::uint32_t* centreMissing) {
    constexpr KernelWeights W = WindowWeights<K>::W;
    constexpr int R = W.Radius, T = 2 * R + 1;
    const double* s[T];
    const double* d[T];
    for (int i = 0; i < T; ++i) {
        s[i] = smoothed[i];
        d[i] = derived[i];
    }
    // A power of two but for prewitt, whose quotient by multiplying may be
    // two double ulps off the exact one: those near a float midpoint are
    // marked and summed exactly.
    constexpr double kInverse = 1.0 / W.Normaliser;
    alignas(64) std::uint8_t marks[256];
    alignas(64) double sums[2][256];  // prewitt's exact sums, for the marked pixels
    for (std::int32_t x0 = 0; x0 < width; x0 += 256) {
        const int n = width - x0 < 256 ? width - x0 : 256;
        int marked = 0;
        for (int j = 0; j < n; ++j) {
            const std::ptrdiff_t x = std::ptrdiff_t{x0} + j;
            double a = 0, b = 0;
            for (int i = 0; i < T; ++i) {
                if (W.Derivative[i] != 0) a += W.Derivative[i] * s[i][x];
                if (W.Smoothing[i] != 0) b += W.Smoothing[i] * d[i][x];
            }
            const double qa = a * kInverse, qb = b * kInverse;
            Az[x] = static_cast<float>(qa);
            Bz[x] = static_cast<float>(qb);
            if constexpr (W.Normaliser == 6) {
                sums[0][j] = a;
                sums[1][j] = b;
                // A sixth exactly on a midpoint (6q = S: q has 25 bits, so
                // 6q is exact) is a true tie, which the conversion settles
                // to even; only the others near one need the exact sum.
                const auto offA = static_cast<std::uint8_t>(qa * 6.0 != a);
                const auto offB = static_cast<std::uint8_t>(qb * 6.0 != b);
                marks[j] = static_cast<std::uint8_t>(
                    (NearFloatMidpointOrTiny(std::bit_cast<std::uint64_t>(qa)) & offA) |
                    (NearFloatMidpointOrTiny(std::bit_cast<std::uint64_t>(qb)) & offB));
                marked += marks[j];
            }
        }
        // Sums the short heights of bytes and words make often land a
        // sixth on or beside a midpoint: RoundSixth settles them from the
        // exact sum.
        if constexpr (W.Normaliser == 6) {
            if (marked != 0 && exact)
                for (int j = 0; j < n; ++j)
                    if (marks[j]) {
                        Az[x0 + j] = RoundSixth(sums[0][j]);
                        Bz[x0 + j] = RoundSixth(sums[1][j]);
                    }
        }
    }
    if (!exact)
        for (std::int32_t x = 0; x < width; ++x) ExactSlopesAt<K>(rows, nullptr, x, Az[x], Bz[x]);
    if (!missing) return;
    // Heights missing: a missing pixel is flat (its steps 0, its entry
    // overwritten); a pixel with a missing neighbour takes itself there.
    for (std::int32_t x = 0; x < width; ++x) {
        centreMissing[x] = missing[R][x] ? 0xFFFFFFFFu : 0u;
        if (missing[R][x]) {
            Az[x] = Bz[x] = 0;
            continue;
        }
        bool any = false;
        for (int i = 0; i < T; ++i)
            for (int c = 0; c < T; ++c) any |= missing[i][std::ptrdiff_t{x} + c - R] != 0;
        if (any) ExactSlopesAt<K>(rows, missing, x, Az[x], Bz[x]);
    }
}

void KernelPasses(GradientKernel kernel, const double* row, std::int32_t width, double* smoothed, double* derived) {
#define QUILVANE_CALL(K) KernelPassesOf<K>(row, width, smoothed, derived)
    switch (kernel) {
        case GradientKernel::Central: return QUILVANE_CALL(GradientKernel::Central);
        case GradientKernel::Sobel: return QUILVANE_CALL(GradientKernel::Sobel);
        case GradientKernel::Scharr: return QUILVANE_CALL(GradientKernel::Scharr);
        case GradientKernel::Prewitt: return QUILVANE_CALL(GradientKernel::Prewitt);
        case GradientKernel::Sobel5: return QUILVANE_CALL(GradientKernel::Sobel5);
        case GradientKernel::Forward: break;
    }
#undef QUILVANE_CALL
}

void KernelCombine(GradientKernel kernel, const double* const* smoothed, const double* const* derived,
                   const double* const* rows, const std::uint8_t* const* missing, std::int32_t width, bool exact,
                   float* Az, float* Bz, std::uint32_t* centreMissing) {
#define QUILVANE_CALL(K) KernelCombineOf<K>(smoothed, derived, rows, missing, width, exact, Az, Bz, centreMissing)
    switch (kernel) {
        case GradientKernel::Central: return QUILVANE_CALL(GradientKernel::Central);
        case GradientKernel::Sobel: return QUILVANE_CALL(GradientKernel::Sobel);
        case GradientKernel::Scharr: return QUILVANE_CALL(GradientKernel::Scharr);
        case GradientKernel::Prewitt: return QUILVANE_CALL(GradientKernel::Prewitt);
        case GradientKernel::Sobel5: return QUILVANE_CALL(GradientKernel::Sobel5);
        case GradientKernel::Forward: break;
    }
#undef QUILVANE_CALL
}

// The heights of `width` packed samples as doubles, as the row kernels take
// them (byte × k, word × k16 stored to a float; floats as they are).
template <typename Sample>
void KernelHeightsOf(const Sample* __restrict samples, std::int32_t width, double* __restrict heights) {
    alignas(64) float block[256];
    for (std::int32_t x0 = 0; x0 < width; x0 += 256) {
        const int n = width - x0 < 256 ? width - x0 : 256;
        ToHeights(samples + x0, n, block);
        for (int j = 0; j < n; ++j) heights[x0 + j] = block[j];
    }
}

// Widens `low` and `high` to the smallest and largest exponent field (at
// least 1) of the nonzero heights among n, masks rather than branches.
void KernelExponents(const double* __restrict heights, std::int64_t n, std::uint32_t& low, std::uint32_t& high) {
    std::uint32_t lo = low, hi = high;
    for (std::int64_t x = 0; x < n; ++x) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(heights[x])) & 0x7FFFFFFFu;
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
