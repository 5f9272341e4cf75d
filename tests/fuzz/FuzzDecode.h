// The in-memory fuzz targets, one per family of decoders: the fuzzer's bytes
// are a height map of the family's format, decoded from memory, converted
// and (where the format writes normal maps) encoded to memory and read back.
// Nothing touches the disk, so that a target runs thousands of inputs a
// second. Each family has a target quilvane_fuzz_decode_<family> (built by
// scripts/fuzz.sh) and its inputs in tests/fuzz/decode/<family>/: corpus/
// (its seeds) and regressions/ (inputs that once failed), which
// quilvane_fuzz_decode_replay_test replays in every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"

namespace quilvane::fuzz {

// The families, by the name of their folder and target.
inline constexpr std::string_view kDecodeFamilies[] = {"png", "tiff", "exr", "jpeg", "webp", "stb"};

// Decodes and converts one input as `family`'s target does; aborts on
// anything but a clear refusal (QuilvaneError) or a correct result.
void DecodeInMemory(std::string_view family, const std::uint8_t* data, std::size_t size);

}  // namespace quilvane::fuzz
