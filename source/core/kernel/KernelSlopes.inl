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
// float rounds the exact value once. Dividing by 6 (prewitt) is rounded in
// double first; that second rounding matters only where the double quotient
// lands exactly on a float midpoint, which is marked and settled by
// RoundSixth. Float heights: the caller says whether the band's exponents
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

template <GradientKernel K>
void KernelSlopesOf(const double* const* rows, const std::uint8_t* const* missing, std::int32_t width, bool exact,
                    float* __restrict Az, float* __restrict Bz, std::uint32_t* centreMissing) {
    using Weights = WindowWeights<K>;
    constexpr KernelWeights W = Weights::W;
    constexpr int R = Weights::R, T = Weights::T;
    const double* r[T];
    for (int i = 0; i < T; ++i) r[i] = rows[i];
    constexpr double kInverse = 1.0 / W.Normaliser;  // a power of two but for prewitt
    alignas(64) std::uint8_t marks[256];
    for (std::int32_t x0 = 0; x0 < width; x0 += 256) {
        const int n = width - x0 < 256 ? width - x0 : 256;
        int marked = 0;
        for (int j = 0; j < n; ++j) {
            const std::ptrdiff_t x = std::ptrdiff_t{x0} + j;
            double a = 0, b = 0;
            for (int i = 0; i < T; ++i) {
                double smoothed = 0, derived = 0;
                for (int c = 0; c < T; ++c) {
                    const double h = r[i][x + c - R];
                    if (W.Smoothing[c] != 0) smoothed += W.Smoothing[c] * h;
                    if (W.Derivative[c] != 0) derived += W.Derivative[c] * h;
                }
                if (W.Derivative[i] != 0) a += W.Derivative[i] * smoothed;
                if (W.Smoothing[i] != 0) b += W.Smoothing[i] * derived;
            }
            if constexpr (W.Normaliser == 6) {
                const double qa = a / 6.0, qb = b / 6.0;
                Az[x] = static_cast<float>(qa);
                Bz[x] = static_cast<float>(qb);
                marks[j] = static_cast<std::uint8_t>(MaybeFloatMidpoint(std::bit_cast<std::uint64_t>(qa)) |
                                                     MaybeFloatMidpoint(std::bit_cast<std::uint64_t>(qb)));
                marked += marks[j];
            } else {
                Az[x] = static_cast<float>(a * kInverse);
                Bz[x] = static_cast<float>(b * kInverse);
            }
        }
        if constexpr (W.Normaliser == 6) {
            if (marked != 0 && exact)
                for (int j = 0; j < n; ++j)
                    if (marks[j]) ExactSlopesAt<K>(rows, nullptr, x0 + j, Az[x0 + j], Bz[x0 + j]);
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

// A.z and B.z of `width` pixels of a row under `kernel` (not forward):
// `rows[i]` holds the heights of the row i − radius steps up, as doubles,
// readable `radius` columns beyond either end; `missing[i]`, where given,
// marks their missing heights, and `centreMissing` then receives all ones
// for each missing pixel. `exact`: the double sums are exact (always for
// bytes and words).
void KernelSlopes(GradientKernel kernel, const double* const* rows, const std::uint8_t* const* missing,
                  std::int32_t width, bool exact, float* Az, float* Bz, std::uint32_t* centreMissing) {
    switch (kernel) {
        case GradientKernel::Central:
            return KernelSlopesOf<GradientKernel::Central>(rows, missing, width, exact, Az, Bz, centreMissing);
        case GradientKernel::Sobel:
            return KernelSlopesOf<GradientKernel::Sobel>(rows, missing, width, exact, Az, Bz, centreMissing);
        case GradientKernel::Scharr:
            return KernelSlopesOf<GradientKernel::Scharr>(rows, missing, width, exact, Az, Bz, centreMissing);
        case GradientKernel::Prewitt:
            return KernelSlopesOf<GradientKernel::Prewitt>(rows, missing, width, exact, Az, Bz, centreMissing);
        case GradientKernel::Sobel5:
            return KernelSlopesOf<GradientKernel::Sobel5>(rows, missing, width, exact, Az, Bz, centreMissing);
        case GradientKernel::Forward: break;
    }
}
