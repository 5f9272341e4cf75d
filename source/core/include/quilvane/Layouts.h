// The choices of a conversion: how the height map's pixels are read, what
// each entry of the normal map holds, which slope goes to which channel, and
// what an edge pixel takes as its missing neighbour.
#pragma once

#include <cstdint>

namespace quilvane {

// How the pixel bytes are read: three bytes per sample (the first stored
// byte being the height) or one byte per sample.
enum class SampleLayout { RGB, OneByte };

// What each output entry holds: 3 bytes (N.z, N.y, N.x as blue, green, red)
// or 4 (the same and the pixel's height byte as alpha).
enum class OutputFormat { RGB, RGBA };

inline int BytesPerEntry(OutputFormat format) { return format == OutputFormat::RGBA ? 4 : 3; }

// Which slope goes into which channel. Rows: red follows the slope toward
// the row above in the picture (the next stored row of a bottom-up bitmap),
// green the slope toward the next column. OpenGL: red
// the slope toward the right, green the slope toward the top of the
// picture, as OpenGL, Blender, Unity and Godot read normal maps. DirectX:
// the same with green toward the bottom, as DirectX and Unreal read them.
// Each takes a one-sided step to the neighbour in that direction and flips
// its sign, so a rise gives a value below 128.
enum class NormalAxes { Rows, OpenGL, DirectX };

// What a pixel on the edge takes as its missing neighbour: the pixel on the
// opposite edge (Wrap, for tiling textures) or itself (Clamp).
enum class EdgeMode { Wrap, Clamp };

// How the two height steps of a pixel (toward the row the axes call up and
// toward the next column) are taken. Forward: the one-sided difference to
// the neighbour, the plain model. The others: a weighted sum of the heights
// around the pixel divided by the number that makes a plane rising one
// height unit per pixel give exactly 1. Central: the two neighbours along
// the step, (up − down) / 2. Sobel, Scharr, Prewitt: 3 × 3, the difference
// of the rows (columns) on either side smoothed across with 1 2 1 (÷ 8),
// 3 10 3 (÷ 32) or 1 1 1 (÷ 6). Sobel5: 5 × 5, the derivative
// -1 -2 0 2 1 smoothed across with 1 4 6 4 1 (÷ 128).
enum class GradientKernel : std::uint8_t { Forward, Central, Sobel, Scharr, Prewitt, Sobel5 };

// The rows and columns a kernel reads on every side of a pixel: 1 for
// forward (the row above and the next column) and the 3 × 3 kernels, 2 for
// sobel5. A block, band or tile needs this many neighbours all round.
constexpr int KernelRadius(GradientKernel kernel) { return kernel == GradientKernel::Sobel5 ? 2 : 1; }

// The largest radius of any kernel.
inline constexpr int kMaxKernelRadius = 2;

}  // namespace quilvane
