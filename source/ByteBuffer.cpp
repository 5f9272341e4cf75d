#include "ByteBuffer.h"

#include <limits>
#include <new>

#include "QuilvaneError.h"

namespace quilvane {

ByteBuffer ByteBuffer::Allocate(std::int64_t size) {
    ByteBuffer buffer;
    if (size <= 0) return buffer;
    // On a 32-bit host a 64-bit size may not be addressable at all.
    if (static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max() / 2)
        RaiseError(kOutOfMemory);
    // new[] without "()" leaves the bytes uninitialised: no pass over memory
    // that is about to be overwritten.
    buffer.data_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]);
    if (!buffer.data_) RaiseError(kOutOfMemory);
    buffer.size_ = static_cast<std::size_t>(size);
    return buffer;
}

}  // namespace quilvane
