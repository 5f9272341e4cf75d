// What the fuzz targets share: failing loudly, reading a file whole, a
// height map in memory and a normal map written to memory, the outcome of a
// conversion (its bytes or its message) and the check that no temporary
// file was left.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <quilvane/ImageFormats.h>
#include <quilvane/QuilvaneError.h>

namespace quilvane::fuzz {

// What a conversion of the in-memory targets (and of the formats target)
// may hold: 64 MiB, a picture of 4096 x 4096 pixels with its library's
// buffers beside it. Every decoder refuses a file that needs more before
// decoding, so these targets run with libFuzzer's -rss_limit_mb at
// kFuzzRssLimitMb (scripts/fuzz.sh), which a decoder passes only by taking
// some six times what it claimed (a header it misjudges, a bomb it lets
// through: a finding), while one that decodes the largest picture the budget
// allows stays well below it with the fuzzer's and the sanitizers' own
// memory (some 150 MB) beside it. A budget this small keeps the pace too:
// the fuzzer easily makes large pictures of a few bytes, and each costs its
// decoding.
inline constexpr std::int64_t kFuzzMemoryBudget = std::int64_t{64} << 20;
inline constexpr int kFuzzRssLimitMb = 512;

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fuzzer's bytes as a decoder reads a file, without copying them.
class MemoryInput : public RandomAccessInput {
public:
    MemoryInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::int64_t Length() override { return static_cast<std::int64_t>(size_); }
    std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override {
        if (offset < 0 || offset >= Length() || count <= 0) return 0;
        const std::int64_t n = std::min(count, Length() - offset);
        std::memcpy(destination, data_ + offset, static_cast<std::size_t>(n));
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// A normal map's file as an encoder writes it, kept in memory.
class MemoryOutput : public ByteOutput {
public:
    void Write(const void* data, std::int64_t count) override {
        WriteAt(static_cast<std::int64_t>(Bytes.size()), data, count);
    }
    bool Seekable() const override { return true; }
    void WriteAt(std::int64_t offset, const void* data, std::int64_t count) override {
        if (offset < 0 || count < 0)
            Fail("an encoder wrote at " + std::to_string(offset) + ", " + std::to_string(count) + " bytes");
        const auto end = static_cast<std::size_t>(offset + count);
        if (end > Bytes.size()) Bytes.resize(end);
        if (count > 0) std::memcpy(Bytes.data() + offset, data, static_cast<std::size_t>(count));
    }

    std::string Bytes;
};

// What a conversion gave: its bytes, or the error's message.
struct Outcome {
    std::string Bytes;
    std::string Error;
    bool operator==(const Outcome&) const = default;
};

template <typename Convert>
Outcome Catch(Convert convert) {
    Outcome o;
    try {
        o.Bytes = convert();
    } catch (const QuilvaneError& e) {
        o.Error = e.what();
    }
    return o;
}

inline void CheckNoTemporaryLeft(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) Fail("cannot list " + folder);
    while (const dirent* entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, ".quilvane-", 10) == 0) Fail(std::string("left behind: ") + entry->d_name);
    ::closedir(dir);
}

}  // namespace quilvane::fuzz
