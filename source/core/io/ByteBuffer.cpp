#include "ByteBuffer.h"

#include <limits>

#include "Memory.h"
#include <quilvane/QuilvaneError.h>

namespace quilvane {

ByteBuffer ByteBuffer::Allocate(std::int64_t size) {
    ByteBuffer buffer;
    if (size <= 0) return buffer;
    // On a 32-bit host a 64-bit size may not be addressable at all.
    if (static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max() / 2) RaiseError(kOutOfMemory);
    // Left uninitialised: no pass over memory that is about to be overwritten.
    const auto bytes = static_cast<std::size_t>(size);
    auto* block = static_cast<std::uint8_t*>(AllocateLarge(bytes));
    if (!block) RaiseError(kOutOfMemory);
    buffer.data_ = std::unique_ptr<std::uint8_t[], Releaser>(block, Releaser{bytes});
    buffer.size_ = bytes;
    return buffer;
}

void ByteBuffer::Releaser::operator()(std::uint8_t* block) const noexcept { ReleaseLarge(block, size); }

}  // namespace quilvane
