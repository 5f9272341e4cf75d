#include <cstdlib>

#include "Memory.h"

namespace quilvane {

// Large pages on Windows need a privilege users rarely hold; plain blocks.
void* AllocateLarge(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void ReleaseLarge(void* block, std::size_t) noexcept { std::free(block); }

}  // namespace quilvane
