// Large buffers from the operating system. Platform-specific: MemoryPosix.cpp,
// MemoryWin32.cpp.
#pragma once

#include <cstddef>

namespace quilvane {

// Allocates `size` uninitialised bytes, or returns nullptr when the memory
// cannot be had. Large blocks are asked for in huge pages where the system
// offers them: faulting in a 48 MiB image page by page costs more than
// computing its normals.
void* AllocateLarge(std::size_t size) noexcept;

// Releases a block from AllocateLarge (nullptr is allowed).
void ReleaseLarge(void* block, std::size_t size) noexcept;

}  // namespace quilvane
