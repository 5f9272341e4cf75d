// A literal implementation of the normal-map arithmetic model, for tests:
// every operation in 80-bit extended precision (long double on x86 with
// GCC or Clang), each stored value rounded to float, traps as flags. Where
// long double is not the 80-bit format the model cannot be followed
// literally, and the tests that need it skip themselves.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace quilvane::reference {

inline constexpr bool kAvailable = LDBL_MANT_DIG == 64;

struct Pixel {
    bool Overflow = false;  // "Floating point overflow"
    bool Invalid = false;   // "Invalid floating point operation"
    std::uint8_t Blue = 0, Green = 0, Red = 0;  // encoded N.z, N.y, N.x
};

using Extended = long double;

// Stores an extended value into a float, as the model does at each step.
inline float Store(Extended v) {
    volatile float f = static_cast<float>(v);
    return f;
}

inline float ScaleS(float Scale) {
    // 0.1L is the extended value nearest to 0.1: significand 0xCCCCCCCCCCCCCCCD.
    return Store(0.1L * static_cast<Extended>(Scale));
}

inline std::uint8_t Encode(float n) {
    const Extended t = (static_cast<Extended>(n) * 255 + 255) / 2;
    const auto rounded = static_cast<long long>(std::nearbyintl(t));  // ties to even
    return static_cast<std::uint8_t>(rounded & 0xFF);
}

// One pixel from its height byte and those of its row and column neighbours.
inline Pixel ComputePixel(std::uint8_t h0Byte, std::uint8_t hyByte, std::uint8_t hxByte, float Scale) {
    Pixel p;
    const float k = std::bit_cast<float>(0x3B808081u);
    const float h0 = Store(static_cast<Extended>(h0Byte) * k);
    const float hy = Store(static_cast<Extended>(hyByte) * k);
    const float hx = Store(static_cast<Extended>(hxByte) * k);
    const float s = ScaleS(Scale);
    // Tangents A = (s, 0, hy − h0), B = (0, s, hx − h0).
    const Extended Ax = s, Ay = 0, Az = Store(static_cast<Extended>(hy) - h0);
    const Extended Bx = 0, By = s, Bz = Store(static_cast<Extended>(hx) - h0);
    const float Nx = Store(Ay * Bz - Az * By);
    const float Ny = Store(Az * Bx - Ax * Bz);
    const Extended nz = Ax * By - Ay * Bx;
    if (std::fabs(nz) > FLT_MAX && std::isinf(static_cast<float>(nz))) {
        p.Overflow = true;
        return p;
    }
    const float Nz = Store(nz);
    const Extended sum = (static_cast<Extended>(Nx) * Nx + static_cast<Extended>(Ny) * Ny) +
                         static_cast<Extended>(Nz) * Nz;
    const float L = Store(std::sqrt(sum));
    if (L == 0) {  // 0 / 0
        p.Invalid = true;
        return p;
    }
    p.Red = Encode(Store(static_cast<Extended>(Nx) / L));
    p.Green = Encode(Store(static_cast<Extended>(Ny) / L));
    p.Blue = Encode(Store(static_cast<Extended>(Nz) / L));
    return p;
}

// L as the model stores it, from the three stored components of N.
inline float Length(float Nx, float Ny, float Nz) {
    const Extended sum = (static_cast<Extended>(Nx) * Nx + static_cast<Extended>(Ny) * Ny) +
                         static_cast<Extended>(Nz) * Nz;
    return Store(std::sqrt(sum));
}

}  // namespace quilvane::reference
