// The two choices of a conversion: how the height map's pixels are read and
// what each entry of the normal map holds.
#pragma once

namespace quilvane {

// How the pixel bytes are read: three bytes per sample (the first stored
// byte being the height) or one byte per sample.
enum class SampleLayout { RGB, OneByte };

// What each output entry holds: 3 bytes (N.z, N.y, N.x as blue, green, red)
// or 4 (the same and the pixel's height byte as alpha).
enum class OutputFormat { RGB, RGBA };

inline int BytesPerEntry(OutputFormat format) { return format == OutputFormat::RGBA ? 4 : 3; }

}  // namespace quilvane
