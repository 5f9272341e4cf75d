// A contiguous run of bytes owned by whoever holds the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quilvane {

class ByteBuffer {
public:
    ByteBuffer() = default;

    // Allocates `size` bytes, left uninitialised (the caller fills every one).
    // A size of 0 or less gives a null buffer; a size the allocator cannot
    // satisfy raises "Out of memory".
    static ByteBuffer Allocate(std::int64_t size);

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    explicit operator bool() const { return data_ != nullptr; }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

private:
    struct Releaser {
        std::size_t size;
        void operator()(std::uint8_t* block) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Releaser> data_;
    std::size_t size_ = 0;
};

}  // namespace quilvane
