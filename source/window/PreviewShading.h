// How the preview lights a normal map, in software: Lambert's cosine law
// with a little ambient light, on a light grey surface. Plain C++ over
// buffers (no Qt), so that the benchmark measures it alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilvane {

// A unit vector toward the light, in the picture's axes: x to the right,
// y up the picture, z out of the screen toward the viewer.
struct PreviewLight {
    float X = -0.45f, Y = 0.55f, Z = 0.70f;  // from the upper left, as pictures are usually lit
};

// The share of light that reaches every pixel whatever its normal, so that
// slopes facing away from the light stay visible.
inline constexpr float kPreviewAmbient = 0.15f;

// The lowest the light goes: the z of its direction at the horizon.
inline constexpr double kLowestLight = 0.25;

// The light toward a point of the view, (x, y) from its centre with y up,
// both in [-1, 1] at the view's edges: above the point inside the unit
// circle, down to kLowestLight at its edge and beyond, toward the point.
PreviewLight LightToward(double x, double y);

// Shades `width` × `height` 8-bit entries of `entriesPerPixel` (3 or 4)
// components red, green, blue (alpha ignored), rows from the top of the
// picture `rowStride` bytes apart, as the window writes them: green holds
// the slope toward the next column (x), red the one toward the row above (y),
// blue points up, each component c encoding (2c − 255) / 255. Each pixel
// becomes 0xFFRRGGBB in `out`, rows `outStride` pixels apart:
// grey × (ambient + (1 − ambient) × max(0, n · light)). Rows are shared
// among up to `threads` threads (0: one per hardware thread).
void ShadeNormals(const std::uint8_t* entries, std::ptrdiff_t rowStride, int entriesPerPixel, int width, int height,
                  const PreviewLight& light, std::uint32_t* out, std::ptrdiff_t outStride, int threads = 0);

// Samples a `width` × `height` picture of 4-byte entries (rows from the top,
// packed) for a view of `viewWidth` × `viewHeight` pixels: view pixel (i, j)
// shows the entry under its centre, picture pixel
// floor((left + i + 0.5) / zoom), floor((top + j + 0.5) / zoom), clamped to
// the picture; `left` and `top` place the view's corner in zoomed picture
// pixels. The entries go to `out`, packed, 4 bytes each.
void SamplePicture(const std::uint8_t* entries, int width, int height, double zoom, double left, double top,
                   int viewWidth, int viewHeight, std::uint8_t* out);

}  // namespace quilvane
