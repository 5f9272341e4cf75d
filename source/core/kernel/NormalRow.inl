// The body of a row kernel. Each NormalRow*.cpp includes it once, inside its
// own namespace and with its own instruction-set flags, so that one binary
// carries a version for each and picks the best at run time.
//
// Why float and double give the model's bytes (every value below is what the
// model stores, rounded to float where it rounds):
//
// * Heights: byte × k has at most 8 + 24 significant bits, so the extended
//   product is exact and rounding it once is what float multiplication does;
//   they are computed that way. The same holds for A.z and B.z
//   (differences of two floats in [0, 1], exact in 64 bits, rounded once) and
//   for N.x, N.y (products of two floats: 48 bits, exact, rounded once).
// * L: the squares are exact in double, but the two sums and the root are
//   not, so the double result is within 2 ulps of the extended one. Both
//   round to the same float unless the double lies within 2 ulps of a float
//   rounding midpoint; those pixels, about 1 in 10⁴ at worst, take
//   ExactNormalLength. A subnormal L (a coarser grid) or a zero normal needs
//   N.z < 2⁻¹²⁴, that is a scale below about 1.1 × 10⁻¹⁷: such scales take
//   the careful path, pixel by pixel.
// * Signs: N.x is -(A.z × s), or A.z × s where the convention keeps the row
//   slope's sign (DirectX); rounding is symmetric, so either is the model's
//   N.x or its exact negation, and so is N.x / L. Multiplying by ±1 is exact.
// * N/L: a quotient of two 24-bit numbers rounded to 64 bits and then to 24
//   is rounded as if once (64 ≥ 2 × 24 + 2), so float division is exact.
// * Encoding: see pixel::Encode.
//
// Nothing here may be contracted into fused multiply-adds or run with
// flush-to-zero: the build sets -ffp-contract=off and never -ffast-math.

#ifndef QUILVANE_ROW_NAMESPACE
#error "define QUILVANE_ROW_NAMESPACE before including NormalRow.inl"
#endif

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "KernelSlopes.h"
#include "NormalKernel.h"
#include "NormalPixel.h"

namespace quilvane::QUILVANE_ROW_NAMESPACE {
namespace {

constexpr int kBlock = 256;

// The encoded component of a normalised n: a byte, or with 16-bit output
// a word.
template <typename Component>
Component EncodeAs(float n) {
    if constexpr (sizeof(Component) == 1)
        return pixel::Encode(n);
    else
        return pixel::Encode16(n);
}

// Which heights are missing in a block: none, those equal to a value, or
// NaN ones.
enum class Missing { None, Value, NaN };

// All ones for a missing height, else zero: a compare, so that loops
// vectorise.
template <Missing kMissing>
std::uint32_t MissingMask(float height, float value) {
    if constexpr (kMissing == Missing::NaN)
        return -static_cast<std::uint32_t>(height != height);
    else
        return -static_cast<std::uint32_t>(height == value);
}

// Makes the n pixels' heights h0[0..n-1] (h0[n] the last one's column
// neighbour) and row neighbours hy into a0, hx and hy as the nodata rules
// take them: a missing neighbour becomes the pixel itself, a missing
// pixel's own three heights zero (its entry is overwritten later). Selected
// with masks on the heights' bits, so that the loop vectorises; comparing
// heights finds the missing samples, distinct samples having distinct
// heights. Marks the missing pixels with all ones in `missing`.
template <Missing kMissing>
void ApplyMissing(const float* h0, float* a0, float* hx, float* hy, int n, float value, std::uint32_t* missing) {
    for (int j = 0; j < n; ++j) {
        const std::uint32_t self = std::bit_cast<std::uint32_t>(h0[j]);
        const std::uint32_t next = std::bit_cast<std::uint32_t>(h0[j + 1]);
        const std::uint32_t above = std::bit_cast<std::uint32_t>(hy[j]);
        const std::uint32_t mSelf = MissingMask<kMissing>(h0[j], value);
        const std::uint32_t mNext = MissingMask<kMissing>(h0[j + 1], value);
        const std::uint32_t mAbove = MissingMask<kMissing>(hy[j], value);
        a0[j] = std::bit_cast<float>(self & ~mSelf);
        hx[j] = std::bit_cast<float>(((self & mNext) | (next & ~mNext)) & ~mSelf);
        hy[j] = std::bit_cast<float>(((self & mAbove) | (above & ~mAbove)) & ~mSelf);
        missing[j] = mSelf;
    }
}

// Computes n pixels from their heights h0[0..n-1], column neighbours
// hx[0..n-1] and row neighbours hy[0..n-1] into the encoded components. For
// N.z ≥ 2⁻¹²⁴: no normal is zero and L is never subnormal. Returns false when
// some pixel may overflow (only heights of any float value can: bytes and
// words keep every difference within 1); those pixels' components are then
// unspecified. With kSteps, h0 is not read: hy and hx are the steps A.z and
// B.z themselves (the gradient kernels'), as hy − 0 and hx − 0 are.
// The pointers are restrict: a byte component may alias anything as far as
// the compiler knows, and without the promise the checks for overlap it
// would have to make exceed what it versions a loop for, leaving the loop
// scalar (seven times slower).
template <typename Component, bool CheckOverflow, bool kSteps = false>
bool ComputeBlockFast(const NormalScale& scale, const float* __restrict h0, const float* __restrict hx,
                      const float* __restrict hy, int n, Component* __restrict ex, Component* __restrict ey,
                      Component* __restrict ez) {
    const float sA = scale.sA;
    const float sB = scale.sB;
    const float rowSign = scale.RowSign;
    const float Nz = scale.Nz;
    const double Nz2 = scale.Nz2;
    // Marked, not branched on, so that the loop vectorises.
    alignas(64) std::uint8_t nearMidpoint[kBlock];
    int marked = 0;
    // Counted like the marks: a bool or-ed over the loop kept it scalar.
    int overflows = 0;
    for (int j = 0; j < n; ++j) {
        const float Nx = ((kSteps ? hy[j] : hy[j] - h0[j]) * sB) * rowSign;
        const float Ny = -((kSteps ? hx[j] : hx[j] - h0[j]) * sA);
        const double Ld = std::sqrt((static_cast<double>(Nx) * Nx + static_cast<double>(Ny) * Ny) + Nz2);
        const float L = static_cast<float>(Ld);
        nearMidpoint[j] = pixel::NearFloatMidpoint(Ld);
        marked += nearMidpoint[j];
        // An overflow anywhere in the pixel (a difference, a product or L
        // itself beyond the float range) leaves L infinite.
        if constexpr (CheckOverflow) overflows += L == std::numeric_limits<float>::infinity();
        ex[j] = EncodeAs<Component>(Nx / L);
        ey[j] = EncodeAs<Component>(Ny / L);
        ez[j] = EncodeAs<Component>(Nz / L);
    }
    if (marked == 0) return overflows == 0;
    bool overflow = overflows != 0;
    // Redo the marked pixels with the exact L. Height steps that form
    // Pythagorean-like triples put L exactly on a midpoint, so on noisy
    // height maps this is not as rare as the error bound suggests.
    for (int j = 0; j < n; ++j) {
        if (!nearMidpoint[j]) continue;
        const float Nx = ((kSteps ? hy[j] : hy[j] - h0[j]) * sB) * rowSign;
        const float Ny = -((kSteps ? hx[j] : hx[j] - h0[j]) * sA);
        const float L = ExactNormalLength(Nx, Ny, Nz);
        if constexpr (CheckOverflow) overflow |= std::isinf(L);
        ex[j] = EncodeAs<Component>(Nx / L);
        ey[j] = EncodeAs<Component>(Ny / L);
        ez[j] = EncodeAs<Component>(Nz / L);
    }
    return !overflow;
}

// The same for scales so small that N.z < 2⁻¹²⁴, pixel by pixel. Returns
// false when some normal is the zero vector (0 / 0 in the model) or some
// pixel overflows.
template <typename Component>
bool ComputeBlockCareful(const NormalScale& scale, const float* h0, const float* hx, const float* hy,
                         const std::uint32_t* missing, int n, Component* ex, Component* ey, Component* ez) {
    bool ok = true;
    for (int j = 0; j < n; ++j) {
        const float Nx = ((hy[j] - h0[j]) * scale.sB) * scale.RowSign;
        const float Ny = -((hx[j] - h0[j]) * scale.sA);
        const float L = NormalLength(Nx, Ny, scale.Nz);
        // A missing pixel's entry is overwritten: it never fails.
        if (missing && missing[j]) continue;
        if (!(L > 0.0f) || std::isinf(L)) {
            ok = false;
            continue;
        }
        ex[j] = EncodeAs<Component>(Nx / L);
        ey[j] = EncodeAs<Component>(Ny / L);
        ez[j] = EncodeAs<Component>(scale.Nz / L);
    }
    return ok;
}

// Copies n height bytes found `stride` bytes apart to `out`, reading no
// more than `readable` bytes from `samples`. The three-byte layout is the
// common one: there a compiler's own vector code must stop a whole vector
// short of each end (it cannot know that the bytes between the samples are
// readable), so it left a quarter of every block to scalar code; this
// version stops at most sixteen samples short of the end of the row.
void GatherSamples(const std::uint8_t* samples, std::ptrdiff_t stride, int n, [[maybe_unused]] std::ptrdiff_t readable,
                   std::uint8_t* out) {
    int j = 0;
#if defined(__AVX2__)
    if (stride == 3) {
        // Sixteen samples from 48 bytes: the bytes of each 16-byte third
        // that are samples, moved to their place, the rest zeroed.
        const __m128i pick0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m128i pick1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
        const __m128i pick2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
        for (; j + 16 <= n && 3 * std::ptrdiff_t{j} + 48 <= readable; j += 16) {
            const auto* p = reinterpret_cast<const __m128i*>(samples + 3 * std::ptrdiff_t{j});
            const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(p), pick0),
                                                        _mm_shuffle_epi8(_mm_loadu_si128(p + 1), pick1)),
                                           _mm_shuffle_epi8(_mm_loadu_si128(p + 2), pick2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), v);
        }
    }
#endif
    for (; j < n; ++j) out[j] = samples[j * stride];
}

// Copies n wider samples found `stride` samples apart to `out`.
template <typename Sample>
void GatherSamples(const Sample* samples, std::ptrdiff_t stride, int n, std::ptrdiff_t, Sample* out) {
    for (int j = 0; j < n; ++j) out[j] = samples[j * stride];
}

// Heights of n samples: byte × k, computed rather than looked up so that
// the loop vectorises.
void ToHeights(const std::uint8_t* bytes, int n, float* heights) {
    const float k = std::bit_cast<float>(kHeightStepBits);
    for (int j = 0; j < n; ++j) heights[j] = static_cast<float>(bytes[j]) * k;
}

// Heights of n 16-bit samples: sample × k16. The product has at most 16 +
// 24 significant bits, so rounding it once, as float multiplication does,
// is what the model's extended product stored to a float gives.
void ToHeights(const std::uint16_t* words, int n, float* heights) {
    const float k16 = std::bit_cast<float>(kHeightStep16Bits);
    for (int j = 0; j < n; ++j) heights[j] = static_cast<float>(words[j]) * k16;
}

// Float heights are the samples themselves.
void ToHeights(const float* samples, int n, float* heights) {
    for (int j = 0; j < n; ++j) heights[j] = samples[j];
}

// The alpha of a sample at 8 bits: the height byte itself, or a 16-bit
// sample scaled to 8 bits, round(w / 257) (257 is odd, so there is no tie).
// At 16 bits: a byte × 257, or the word itself. A float height h is
// clamped to [0, 1] and becomes round(h × 255) or round(h × 65535), ties
// to even (the product is exact in double).
std::uint8_t AlphaOf(std::uint8_t byte, std::uint8_t) { return byte; }
std::uint8_t AlphaOf(std::uint16_t word, std::uint8_t) { return static_cast<std::uint8_t>((word + 128u) / 257u); }
std::uint16_t AlphaOf(std::uint8_t byte, std::uint16_t) { return static_cast<std::uint16_t>(byte * 257u); }
std::uint16_t AlphaOf(std::uint16_t word, std::uint16_t) { return word; }
template <typename Component>
Component AlphaOf(float height, Component) {
    constexpr Component kTop = sizeof(Component) == 1 ? 255 : 65535;
    // Clamped with masks on the height's bits, as Encode patches its band:
    // selects between values computed in floating point were turned into
    // branches, which kept the loop scalar. Heights of 1 and more (and +∞)
    // give kTop; 0 and below (-0, -∞) and NaN give 0.
    const auto bits = std::bit_cast<std::uint32_t>(height);
    const auto rounded =
        static_cast<Component>(std::bit_cast<std::uint64_t>(static_cast<double>(height) * kTop + pixel::kRoundingBias));
    const auto top = static_cast<Component>(-static_cast<int>(bits >= 0x3F800000u));
    const auto keep = static_cast<Component>(-static_cast<int>(bits - 1u < 0x7F800000u));
    return static_cast<Component>(((rounded & ~top) | (kTop & top)) & keep);
}

// Writes n entries of components to `out`, `entries` components apart
// (3 or 4), in the order the output format keeps them. Entries may lie at
// any byte (a bitmap's rows are padded to 4 bytes only), so a component is
// stored with memcpy, which the compiler turns into plain vector stores.
template <typename Component, typename Sample>
void StoreEntries(const NormalScale& scale, const Component* ex, const Component* ey, const Component* ez,
                  const Sample* samples, int n, std::uint8_t* out, int entries) {
    // ex holds the encoded slope toward the row neighbour, ey the one
    // toward the column neighbour: the convention says which is red.
    const Component* red = scale.HorizontalInRed ? ey : ex;
    const Component* green = scale.HorizontalInRed ? ex : ey;
    const Component* first = scale.RedFirst ? red : ez;
    const Component* third = scale.RedFirst ? ez : red;
    constexpr int kSize = sizeof(Component);
    auto put = [out](int index, Component value) { std::memcpy(out + kSize * index, &value, kSize); };
    if (entries == 4 && scale.AlphaMask) {
        constexpr Component kFull = sizeof(Component) == 1 ? 255 : 65535;
        for (int j = 0; j < n; ++j) {
            put(4 * j, first[j]);
            put(4 * j + 1, green[j]);
            put(4 * j + 2, third[j]);
            put(4 * j + 3, kFull);
        }
    } else if (entries == 4) {
        for (int j = 0; j < n; ++j) {
            put(4 * j, first[j]);
            put(4 * j + 1, green[j]);
            put(4 * j + 2, third[j]);
            put(4 * j + 3, AlphaOf(samples[j], Component{}));
        }
    } else {
        for (int j = 0; j < n; ++j) {
            put(3 * j, first[j]);
            put(3 * j + 1, green[j]);
            put(3 * j + 2, third[j]);
        }
    }
}

// Writes the flat normal, (encode(0), encode(0), encode(1)), and alpha 0
// over the entries of the n pixels that `missing` marks. Groups of eight
// without one are passed over with one test.
template <typename Component>
void FlattenMissing(const NormalScale& scale, const std::uint32_t* missing, int n, std::uint8_t* out, int outStride) {
    const Component level = EncodeAs<Component>(0.0f);
    const Component up = EncodeAs<Component>(1.0f);
    const int entries = outStride / static_cast<int>(sizeof(Component));
    const Component entry[4] = {scale.RedFirst ? level : up, level, scale.RedFirst ? up : level, 0};
    for (int j0 = 0; j0 < n; j0 += 8) {
        const int end = j0 + 8 < n ? j0 + 8 : n;
        std::uint32_t any = 0;
        for (int j = j0; j < end; ++j) any |= missing[j];
        if (!any) continue;
        for (int j = j0; j < end; ++j)
            if (missing[j]) std::memcpy(out + std::ptrdiff_t{j} * outStride, entry, sizeof(Component) * entries);
    }
}

// The components of one block of n pixels from their heights h0[0..n]
// (h0[n] the last one's column neighbour) and row neighbours hy, into
// `out`, missing heights (equal to `value`) as `kind` says. Returns false as
// the block functions do.
template <typename Component, typename Sample>
bool ComputeBlock(const NormalScale& scale, bool careful, const float* h0, float* hy, Missing kind, float value,
                  const Sample* samples, int n, std::uint8_t* out, int outStride) {
    alignas(64) Component ex[kBlock], ey[kBlock], ez[kBlock];
    alignas(64) float a0[kBlock], hx[kBlock];
    alignas(64) std::uint32_t missing[kBlock];
    constexpr bool kAnyFloat = sizeof(Sample) == 4;
    const float* own = h0;
    const float* next = h0 + 1;
    if (kind != Missing::None) {
        if (kind == Missing::NaN)
            ApplyMissing<Missing::NaN>(h0, a0, hx, hy, n, value, missing);
        else
            ApplyMissing<Missing::Value>(h0, a0, hx, hy, n, value, missing);
        own = a0;
        next = hx;
    }
    const bool ok = careful ? ComputeBlockCareful(scale, own, next, hy, kind != Missing::None ? missing : nullptr, n,
                                                  ex, ey, ez)
                            : ComputeBlockFast<Component, kAnyFloat>(scale, own, next, hy, n, ex, ey, ez);
    StoreEntries(scale, ex, ey, ez, samples, n, out, outStride / static_cast<int>(sizeof(Component)));
    if (kind != Missing::None) FlattenMissing<Component>(scale, missing, n, out, outStride);
    return ok;
}

// Whether any of n heights is missing: one pass that vectorises, so that a
// block without any runs the plain loop.
template <Missing kMissing>
bool AnyMissing(const float* heights, int n, float value) {
    std::uint32_t any = 0;
    for (int j = 0; j < n; ++j) any |= MissingMask<kMissing>(heights[j], value);
    return any != 0;
}

bool AnyMissing(Missing missing, const float* h0, const float* hy, int n, float value) {
    if (missing == Missing::NaN) return AnyMissing<Missing::NaN>(h0, n + 1, value) || AnyMissing<Missing::NaN>(hy, n, value);
    return AnyMissing<Missing::Value>(h0, n + 1, value) || AnyMissing<Missing::Value>(hy, n, value);
}

// The height a missing sample has, as ToHeights gives it; NaN where no
// sample of this type can be missing (or, under a NaN nodata, where NaN ones
// are).
template <typename Sample>
float MissingHeight(const NormalScale& scale) {
    float height = std::numeric_limits<float>::quiet_NaN();
    if constexpr (sizeof(Sample) == 4) {
        if (scale.MissingFloat) height = scale.MissingValue;
    } else {
        if (scale.MissingInteger && scale.MissingWord <= std::numeric_limits<Sample>::max()) {
            const auto sample = static_cast<Sample>(scale.MissingWord);
            ToHeights(&sample, 1, &height);
        }
    }
    return height;
}

// The row kernel for samples of every type.
template <typename Sample>
bool ComputeRow(const NormalScale& scale, const Sample* row, const Sample* nextRow, int pixelStride,
                std::int32_t width, std::uint8_t* out, int outStride, Sample lastNeighbour) {
    alignas(64) float h0[kBlock + 1];
    alignas(64) float hy[kBlock];
    alignas(64) Sample rowBytes[kBlock], nextBytes[kBlock];
    const std::ptrdiff_t ps = pixelStride;
    const bool careful = scale.Nz < 0x1p-124f;
    const Missing missing = !scale.AnyMissing ? Missing::None : scale.MissingNaN ? Missing::NaN : Missing::Value;
    const float value = MissingHeight<Sample>(scale);
    bool ok = true;
    for (std::int32_t x0 = 0; x0 < width; x0 += kBlock) {
        const int n = width - x0 < kBlock ? width - x0 : kBlock;
        const Sample* r = row + x0 * ps;
        const Sample* y = nextRow + x0 * ps;
        // The height samples of the block, side by side.
        const Sample* b0 = r;
        const Sample* by = y;
        if (ps != 1) {
            const std::ptrdiff_t readable = (std::ptrdiff_t{width} - x0 - 1) * ps + 1;
            GatherSamples(r, ps, n, readable, rowBytes);
            GatherSamples(y, ps, n, readable, nextBytes);
            b0 = rowBytes;
            by = nextBytes;
        }
        ToHeights(b0, n, h0);
        ToHeights(by, n, hy);
        // The last column's neighbour is the caller's.
        const Sample neighbour = x0 + n < width ? r[n * ps] : lastNeighbour;
        ToHeights(&neighbour, 1, h0 + n);
        std::uint8_t* o = out + static_cast<std::ptrdiff_t>(x0) * outStride;
        // Missing heights are few or many together: most blocks have none.
        const Missing here =
            missing != Missing::None && AnyMissing(missing, h0, hy, n, value) ? missing : Missing::None;
        ok &= scale.Wide ? ComputeBlock<std::uint16_t>(scale, careful, h0, hy, here, value, b0, n, o, outStride)
                         : ComputeBlock<std::uint8_t>(scale, careful, h0, hy, here, value, b0, n, o, outStride);
    }
    return ok;
}

// The components of n pixels from their height steps A.z and B.z (Az, Bz)
// as the gradient kernels give them; the rest as ComputeBlock.
template <typename Component, typename Sample>
bool ComputeSlopeBlock(const NormalScale& scale, bool careful, const float* Az, const float* Bz,
                       const std::uint32_t* missing, const Sample* samples, int n, std::uint8_t* out, int outStride) {
    // The careful path takes the steps as hy − h0 and hx − h0: with h0
    // zero those are A.z and B.z themselves, exactly.
    alignas(64) static constexpr float kZero[kBlock] = {};
    alignas(64) Component ex[kBlock], ey[kBlock], ez[kBlock];
    constexpr bool kAnyFloat = sizeof(Sample) == 4;
    const bool ok = careful ? ComputeBlockCareful(scale, kZero, Bz, Az, missing, n, ex, ey, ez)
                            : ComputeBlockFast<Component, kAnyFloat, true>(scale, nullptr, Bz, Az, n, ex, ey, ez);
    StoreEntries(scale, ex, ey, ez, samples, n, out, outStride / static_cast<int>(sizeof(Component)));
    if (missing) FlattenMissing<Component>(scale, missing, n, out, outStride);
    return ok;
}

#include "KernelSlopes.inl"

}  // namespace

bool ComputeKernelRow(GradientKernel kernel, const NormalScale& scale, const float* const* rows,
                      const std::uint8_t* const* missing, std::int32_t width, bool exact, const std::uint8_t* samples,
                      int pixelStride, std::uint8_t* out, int outStride, float* Az, float* Bz,
                      std::uint32_t* centreMissing) {
    return KernelRow(kernel, scale, rows, missing, width, exact, samples, pixelStride, out, outStride, Az, Bz,
                     centreMissing);
}

bool ComputeKernelRow16(GradientKernel kernel, const NormalScale& scale, const float* const* rows,
                        const std::uint8_t* const* missing, std::int32_t width, bool exact,
                        const std::uint16_t* samples, int pixelStride, std::uint8_t* out, int outStride, float* Az,
                        float* Bz, std::uint32_t* centreMissing) {
    return KernelRow(kernel, scale, rows, missing, width, exact, samples, pixelStride, out, outStride, Az, Bz,
                     centreMissing);
}

bool ComputeKernelRowFloat(GradientKernel kernel, const NormalScale& scale, const float* const* rows,
                           const std::uint8_t* const* missing, std::int32_t width, bool exact, const float* samples,
                           int pixelStride, std::uint8_t* out, int outStride, float* Az, float* Bz,
                           std::uint32_t* centreMissing) {
    return KernelRow(kernel, scale, rows, missing, width, exact, samples, pixelStride, out, outStride, Az, Bz,
                     centreMissing);
}

bool ComputeKernelRowOfSamples(GradientKernel kernel, const NormalScale& scale, const std::uint8_t* const* rows,
                               const float* edges, std::int32_t width, bool exact, std::uint8_t* out, int outStride,
                               float* Az, float* Bz) {
    return KernelRowOfSamples(kernel, scale, rows, edges, width, exact, out, outStride, Az, Bz);
}

bool ComputeKernelRowOfSamples16(GradientKernel kernel, const NormalScale& scale, const std::uint16_t* const* rows,
                                 const float* edges, std::int32_t width, bool exact, std::uint8_t* out, int outStride,
                                 float* Az, float* Bz) {
    return KernelRowOfSamples(kernel, scale, rows, edges, width, exact, out, outStride, Az, Bz);
}

bool ComputeKernelRowOfSamplesFloat(GradientKernel kernel, const NormalScale& scale, const float* const* rows,
                                    const float* edges, std::int32_t width, bool exact, std::uint8_t* out,
                                    int outStride, float* Az, float* Bz) {
    return KernelRowOfSamples(kernel, scale, rows, edges, width, exact, out, outStride, Az, Bz);
}

void ComputeKernelHeights(const std::uint8_t* samples, std::int32_t width, float* heights) {
    KernelHeightsOf(samples, width, heights);
}

void ComputeKernelHeights16(const std::uint16_t* samples, std::int32_t width, float* heights) {
    KernelHeightsOf(samples, width, heights);
}

void ComputeKernelHeightsFloat(const float* samples, std::int32_t width, float* heights) {
    KernelHeightsOf(samples, width, heights);
}

void ComputeKernelExponents(const float* heights, std::int64_t n, std::uint32_t& low, std::uint32_t& high) {
    KernelExponents(heights, n, low, high);
}

bool ComputeNormalRow(const NormalScale& scale, const std::uint8_t* row, const std::uint8_t* nextRow, int pixelStride,
                      std::int32_t width, std::uint8_t* out, int outStride, std::uint8_t lastNeighbour) {
    return ComputeRow(scale, row, nextRow, pixelStride, width, out, outStride, lastNeighbour);
}

bool ComputeNormalRow16(const NormalScale& scale, const std::uint16_t* row, const std::uint16_t* nextRow,
                        int pixelStride, std::int32_t width, std::uint8_t* out, int outStride,
                        std::uint16_t lastNeighbour) {
    return ComputeRow(scale, row, nextRow, pixelStride, width, out, outStride, lastNeighbour);
}

bool ComputeNormalRowFloat(const NormalScale& scale, const float* row, const float* nextRow, int pixelStride,
                           std::int32_t width, std::uint8_t* out, int outStride, float lastNeighbour) {
    return ComputeRow(scale, row, nextRow, pixelStride, width, out, outStride, lastNeighbour);
}

}  // namespace quilvane::QUILVANE_ROW_NAMESPACE
