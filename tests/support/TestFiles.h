// Small helpers for tests that work with files: a temporary folder, whole-file
// reads and writes, and bitmaps built in code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quilvane::testing {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary folder, removed with its contents.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quilvane-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

    // The names in the folder, to check that no temporary file was left.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void PutLE(Bytes& b, std::size_t at, std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A bitmap in the packed model: 54 header bytes (BITMAPINFOHEADER) followed
// by `pixels` as given.
inline Bytes MakeBitmap(std::int32_t width, std::int32_t height, int bitCount, const Bytes& pixels) {
    Bytes b(54 + pixels.size(), 0);
    std::copy(pixels.begin(), pixels.end(), b.begin() + 54);
    b[0] = 'B';
    b[1] = 'M';
    PutLE(b, 2, static_cast<std::uint32_t>(54 + pixels.size()), 4);
    PutLE(b, 10, 54, 4);
    PutLE(b, 14, 40, 4);
    PutLE(b, 18, static_cast<std::uint32_t>(width), 4);
    PutLE(b, 22, static_cast<std::uint32_t>(height), 4);
    PutLE(b, 26, 1, 2);
    PutLE(b, 28, static_cast<std::uint32_t>(bitCount), 2);
    PutLE(b, 34, static_cast<std::uint32_t>(pixels.size()), 4);
    PutLE(b, 38, 2835, 4);
    PutLE(b, 42, 2835, 4);
    return b;
}

// A 24-bit packed bitmap whose samples have the given heights (the first
// byte of each triple) and other, distinct bytes in green and red.
inline Bytes MakeHeightBitmap24(std::int32_t width, std::int32_t height, const Bytes& heights) {
    Bytes pixels;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        pixels.push_back(heights[i]);
        pixels.push_back(static_cast<std::uint8_t>(0x40 + i));
        pixels.push_back(static_cast<std::uint8_t>(0xA0 - i));
    }
    return MakeBitmap(width, height, 24, pixels);
}

}  // namespace quilvane::testing
