// The libFuzzer entry of one in-memory target: the family is
// QUILVANE_FUZZ_FAMILY, given by tests/fuzz/CMakeLists.txt.
#include <cstddef>
#include <cstdint>

#include "FuzzDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quilvane::fuzz::DecodeInMemory(QUILVANE_FUZZ_FAMILY, data, size);
    return 0;
}
