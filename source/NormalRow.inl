// The body of a row kernel. Each NormalRow*.cpp includes it once, inside its
// own namespace and with its own instruction-set flags, so that one binary
// carries a version for each and picks the best at run time.
//
// Why float and double give the model's bytes (every value below is what the
// model stores, rounded to float where it rounds):
//
// * Heights: byte × k has at most 8 + 24 significant bits, so the extended
//   product is exact and rounding it once is what float multiplication does;
//   they come from the table in NormalScale. The same holds for A.z and B.z
//   (differences of two floats in [0, 1], exact in 64 bits, rounded once) and
//   for N.x, N.y (products of two floats: 48 bits, exact, rounded once).
// * L: the squares are exact in double, but the two sums and the root are
//   not, so the double result is within 2 ulps of the extended one. Both
//   round to the same float unless the double lies within 2 ulps of a float
//   rounding midpoint; those pixels, about 1 in 10⁴ at worst, take
//   ExactNormalLength. A subnormal L (a coarser grid) or a zero normal needs
//   N.z < 2⁻¹²⁴, that is a scale below about 1.1 × 10⁻¹⁷: such scales take
//   the careful path, pixel by pixel.
// * N/L: a quotient of two 24-bit numbers rounded to 64 bits and then to 24
//   is rounded as if once (64 ≥ 2 × 24 + 2), so float division is exact.
// * Encoding: see pixel::Encode.
//
// Nothing here may be contracted into fused multiply-adds or run with
// flush-to-zero: the build sets -ffp-contract=off and never -ffast-math.

#ifndef QUILVANE_ROW_NAMESPACE
#error "define QUILVANE_ROW_NAMESPACE before including NormalRow.inl"
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "NormalKernel.h"
#include "NormalPixel.h"

namespace quilvane::QUILVANE_ROW_NAMESPACE {
namespace {

constexpr int kBlock = 256;

// Computes n pixels from h0[0..n] (h0[n] being the column neighbour of the
// last) and hy[0..n-1] into the component bytes. For N.z ≥ 2⁻¹²⁴: no normal
// is zero and L is never subnormal.
void ComputeBlockFast(const NormalScale& scale, const float* h0, const float* hy, int n, std::uint8_t* ex,
                      std::uint8_t* ey, std::uint8_t* ez) {
    const float s = scale.s;
    const float Nz = scale.Nz;
    const double Nz2 = scale.Nz2;
    // Marked, not branched on, so that the loop vectorises.
    alignas(64) std::uint8_t nearMidpoint[kBlock];
    int marked = 0;
    for (int j = 0; j < n; ++j) {
        const float Nx = -((hy[j] - h0[j]) * s);
        const float Ny = -((h0[j + 1] - h0[j]) * s);
        const double Ld = std::sqrt((static_cast<double>(Nx) * Nx + static_cast<double>(Ny) * Ny) + Nz2);
        const float L = static_cast<float>(Ld);
        nearMidpoint[j] = pixel::NearFloatMidpoint(Ld);
        marked += nearMidpoint[j];
        ex[j] = pixel::Encode(Nx / L);
        ey[j] = pixel::Encode(Ny / L);
        ez[j] = pixel::Encode(Nz / L);
    }
    if (marked == 0) return;
    // Redo the marked pixels with the exact L. Height steps that form
    // Pythagorean-like triples put L exactly on a midpoint, so on noisy
    // height maps this is not as rare as the error bound suggests.
    for (int j = 0; j < n; ++j) {
        if (!nearMidpoint[j]) continue;
        const float Nx = -((hy[j] - h0[j]) * s);
        const float Ny = -((h0[j + 1] - h0[j]) * s);
        const float L = ExactNormalLength(Nx, Ny, Nz);
        ex[j] = pixel::Encode(Nx / L);
        ey[j] = pixel::Encode(Ny / L);
        ez[j] = pixel::Encode(Nz / L);
    }
}

// The same for scales so small that N.z < 2⁻¹²⁴, pixel by pixel. Returns
// false when some normal is the zero vector (0 / 0 in the model).
bool ComputeBlockCareful(const NormalScale& scale, const float* h0, const float* hy, int n, std::uint8_t* ex,
                         std::uint8_t* ey, std::uint8_t* ez) {
    bool ok = true;
    for (int j = 0; j < n; ++j) {
        const float Nx = -((hy[j] - h0[j]) * scale.s);
        const float Ny = -((h0[j + 1] - h0[j]) * scale.s);
        const float L = NormalLength(Nx, Ny, scale.Nz);
        if (L == 0.0f) {
            ok = false;
            continue;
        }
        ex[j] = pixel::Encode(Nx / L);
        ey[j] = pixel::Encode(Ny / L);
        ez[j] = pixel::Encode(scale.Nz / L);
    }
    return ok;
}

}  // namespace

bool ComputeNormalRow(const NormalScale& scale, const std::uint8_t* row, const std::uint8_t* nextRow,
                      int pixelStride, std::int32_t width, std::uint8_t* out, int outStride) {
    alignas(64) float h0[kBlock + 1];
    alignas(64) float hy[kBlock];
    alignas(64) std::uint8_t ex[kBlock], ey[kBlock], ez[kBlock];
    const std::ptrdiff_t ps = pixelStride;
    const bool careful = scale.Nz < 0x1p-124f;
    bool ok = true;
    for (std::int32_t x0 = 0; x0 < width; x0 += kBlock) {
        const int n = width - x0 < kBlock ? width - x0 : kBlock;
        const std::uint8_t* r = row + x0 * ps;
        const std::uint8_t* y = nextRow + x0 * ps;
        for (int j = 0; j < n; ++j) {
            h0[j] = scale.Height[r[j * ps]];
            hy[j] = scale.Height[y[j * ps]];
        }
        // The last column's neighbour is column 0 of the same row.
        h0[n] = scale.Height[x0 + n == width ? row[0] : r[n * ps]];
        if (careful)
            ok &= ComputeBlockCareful(scale, h0, hy, n, ex, ey, ez);
        else
            ComputeBlockFast(scale, h0, hy, n, ex, ey, ez);
        std::uint8_t* o = out + static_cast<std::ptrdiff_t>(x0) * outStride;
        if (outStride == 4) {
            for (int j = 0; j < n; ++j) {
                o[4 * j] = ez[j];
                o[4 * j + 1] = ey[j];
                o[4 * j + 2] = ex[j];
                o[4 * j + 3] = r[j * ps];
            }
        } else {
            for (int j = 0; j < n; ++j) {
                o[3 * j] = ez[j];
                o[3 * j + 1] = ey[j];
                o[3 * j + 2] = ex[j];
            }
        }
    }
    return ok;
}

}  // namespace quilvane::QUILVANE_ROW_NAMESPACE
