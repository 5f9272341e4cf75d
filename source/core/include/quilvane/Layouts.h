// The choices of a conversion: how the height map's pixels are read, what
// each entry of the normal map holds, which slope goes to which channel, and
// what an edge pixel takes as its missing neighbour.
#pragma once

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

}  // namespace quilvane
