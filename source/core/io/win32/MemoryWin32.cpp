#include <windows.h>

#include <cstdlib>

#include "Memory.h"
#include <quilvane/MemoryBudget.h>

namespace quilvane {

// Large pages on Windows need a privilege users rarely hold; plain blocks.
void* AllocateLarge(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void ReleaseLarge(void* block, std::size_t) noexcept { std::free(block); }

std::int64_t PhysicalMemoryBytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? static_cast<std::int64_t>(status.ullTotalPhys) : 0;
}

}  // namespace quilvane
