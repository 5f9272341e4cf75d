// The two bitmap header records, held as the raw little-endian bytes of the
// file on every host. Only the fields the program interprets have accessors.
// For a file with a larger info header (108 or 124 bytes) the record holds
// its first 40 bytes, which have the same fields; for one with the 12-byte
// header of OS/2 bitmaps, those 12 bytes (read with the bc accessors) and
// the 28 after them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quilvane {

namespace detail {
inline std::uint32_t LoadLE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint16_t LoadLE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline void StoreLE16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
}  // namespace detail

// BITMAPFILEHEADER: the 14 bytes at file offset 0.
struct BitmapFileHeader {
    static constexpr std::size_t kSize = 14;
    std::array<std::uint8_t, kSize> Bytes{};

    // "BM", as the bytes 'B', 'M' read little-endian.
    static constexpr std::uint16_t kBitmapSignature = 0x4D42;

    std::uint16_t bfType() const { return detail::LoadLE16(&Bytes[0]); }
    std::uint32_t bfSize() const { return detail::LoadLE32(&Bytes[2]); }
    void SetBfSize(std::uint32_t v) { detail::StoreLE32(&Bytes[2], v); }
    std::uint32_t bfOffBits() const { return detail::LoadLE32(&Bytes[10]); }
    void SetBfOffBits(std::uint32_t v) { detail::StoreLE32(&Bytes[10], v); }
};

// BITMAPINFOHEADER: the 40 bytes at file offset 14.
struct BitmapInfoHeader {
    static constexpr std::size_t kSize = 40;
    std::array<std::uint8_t, kSize> Bytes{};

    // biCompression values.
    static constexpr std::uint32_t kRgb = 0;        // BI_RGB
    static constexpr std::uint32_t kRle8 = 1;       // BI_RLE8: runs of 8-bit indices
    static constexpr std::uint32_t kRle4 = 2;       // BI_RLE4: runs of 4-bit indices
    static constexpr std::uint32_t kBitFields = 3;  // BI_BITFIELDS: channel masks follow the 40 bytes
    static constexpr std::uint32_t kJpeg = 4;       // BI_JPEG: a JPEG image inside
    static constexpr std::uint32_t kPng = 5;        // BI_PNG: a PNG image inside

    // biSize of the 12-byte OS/2 header (BITMAPCOREHEADER): 16-bit
    // dimensions, bottom-up rows, no compression, 3-byte palette entries.
    static constexpr std::uint32_t kCoreSize = 12;
    std::int32_t bcWidth() const { return detail::LoadLE16(&Bytes[4]); }
    std::int32_t bcHeight() const { return detail::LoadLE16(&Bytes[6]); }
    std::uint16_t bcBitCount() const { return detail::LoadLE16(&Bytes[10]); }

    std::uint32_t biSize() const { return detail::LoadLE32(&Bytes[0]); }
    void SetBiSize(std::uint32_t v) { detail::StoreLE32(&Bytes[0], v); }
    std::int32_t biWidth() const { return static_cast<std::int32_t>(detail::LoadLE32(&Bytes[4])); }
    void SetBiWidth(std::int32_t v) { detail::StoreLE32(&Bytes[4], static_cast<std::uint32_t>(v)); }
    std::int32_t biHeight() const { return static_cast<std::int32_t>(detail::LoadLE32(&Bytes[8])); }
    void SetBiHeight(std::int32_t v) { detail::StoreLE32(&Bytes[8], static_cast<std::uint32_t>(v)); }
    void SetBiPlanes(std::uint16_t v) { detail::StoreLE16(&Bytes[12], v); }
    std::uint16_t biBitCount() const { return detail::LoadLE16(&Bytes[14]); }
    void SetBiBitCount(std::uint16_t v) { detail::StoreLE16(&Bytes[14], v); }
    std::uint32_t biCompression() const { return detail::LoadLE32(&Bytes[16]); }
    void SetBiCompression(std::uint32_t v) { detail::StoreLE32(&Bytes[16], v); }
    std::uint32_t biSizeImage() const { return detail::LoadLE32(&Bytes[20]); }
    void SetBiSizeImage(std::uint32_t v) { detail::StoreLE32(&Bytes[20], v); }
    std::uint32_t biClrUsed() const { return detail::LoadLE32(&Bytes[32]); }
    void SetBiClrUsed(std::uint32_t v) { detail::StoreLE32(&Bytes[32], v); }
    std::uint32_t biClrImportant() const { return detail::LoadLE32(&Bytes[36]); }
    void SetBiClrImportant(std::uint32_t v) { detail::StoreLE32(&Bytes[36], v); }
};

// Offset of the pixel data in the packed model: right after both headers.
inline constexpr std::int64_t kHeadersSize = BitmapFileHeader::kSize + BitmapInfoHeader::kSize;

}  // namespace quilvane
