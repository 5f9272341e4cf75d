#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "Memory.h"
#include <quilvane/MemoryBudget.h>

namespace quilvane {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void* AllocateLarge(std::size_t size) noexcept {
    if (size < kHugePage) return std::malloc(size == 0 ? 1 : size);
    // Aligned to a huge page and rounded up to whole huge pages, so that the
    // kernel can back all of it with them.
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    if (rounded < size) return nullptr;
    void* block = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
    // Advice only: where transparent huge pages are off, nothing changes.
    if (block) ::madvise(block, rounded, MADV_HUGEPAGE);
#endif
    return block;
}

void ReleaseLarge(void* block, std::size_t) noexcept { std::free(block); }

std::int64_t PhysicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? std::int64_t{pages} * pageSize : 0;
}

}  // namespace quilvane
