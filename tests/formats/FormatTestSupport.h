// What the format tests share: an input and an output in memory, fixtures
// made by other tools, and a decoder's rows read whole.
#pragma once

#include <gtest/gtest.h>
#include <quilvane/ImageFormats.h>
#include <quilvane/QuilvaneError.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TestFiles.h"

namespace quilvane::testing {

// A height-map file held in memory.
class MemoryInput : public RandomAccessInput {
public:
    explicit MemoryInput(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::int64_t Length() override { return static_cast<std::int64_t>(bytes_.size()); }
    std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override {
        if (offset >= Length()) return 0;
        const std::int64_t n = std::min(count, Length() - offset);
        std::memcpy(destination, bytes_.data() + offset, static_cast<std::size_t>(n));
        return n;
    }

private:
    Bytes bytes_;
};

// A height-map file whose reading fails from byte `failAt` on, as a file on
// a failing disk: a read reaching it raises "I/O error 5".
class FailingInput : public MemoryInput {
public:
    FailingInput(Bytes bytes, std::int64_t failAt) : MemoryInput(std::move(bytes)), failAt_(failAt) {}
    std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override {
        if (offset + count > failAt_) RaiseIoError(5);
        return MemoryInput::ReadAt(offset, destination, count);
    }

private:
    std::int64_t failAt_;
};

// A normal-map file written to memory.
class MemoryOutput : public ByteOutput {
public:
    explicit MemoryOutput(bool seekable = true) : seekable_(seekable) {}
    void Write(const void* data, std::int64_t count) override { WriteAt(position_, data, count); }
    bool Seekable() const override { return seekable_; }
    void WriteAt(std::int64_t offset, const void* data, std::int64_t count) override {
        if (bytes.size() < static_cast<std::size_t>(offset + count)) bytes.resize(static_cast<std::size_t>(offset + count));
        std::memcpy(bytes.data() + offset, data, static_cast<std::size_t>(count));
        position_ = std::max(position_, offset + count);
    }
    Bytes bytes;

private:
    bool seekable_;
    std::int64_t position_ = 0;
};

// The message of opening `format`'s encoder for `info`, or "(no error)".
inline std::string EncoderRefusal(const ImageFormat& format, const NormalImageInfo& info) {
    MemoryOutput output;
    try {
        format.CreateNormalMap(output, info, {});
    } catch (const QuilvaneError& error) {
        return error.what();
    }
    return "(no error)";
}

// Runs a shell command that makes a fixture; fails the test when it fails.
inline void Make(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The registered format of a name ("PNG").
inline std::shared_ptr<const ImageFormat> FormatNamed(const std::string& name) {
    for (const auto& format : RegisteredImageFormats())
        if (format->Name() == name) return format;
    return nullptr;
}

// Every row a decoder gives, as bytes, rows one after the other.
inline Bytes ReadAllRows(HeightMapDecoder& decoder) {
    const HeightImageInfo& info = decoder.Info();
    const std::size_t rowBytes = static_cast<std::size_t>(info.Width) * SampleSize(info.Type);
    std::vector<std::uint32_t> row((rowBytes + 3) / 4 + 1);
    Bytes all;
    for (std::int32_t y = 0; y < info.Height; ++y) {
        decoder.ReadRow(row.data());
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(row.data());
        all.insert(all.end(), bytes, bytes + rowBytes);
    }
    return all;
}

inline Bytes TextBytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Expects opening `file` as `format` under `reading` to be refused with
// `message` (before a row is read).
inline void ExpectOpenRefused(const ImageFormat& format, const Bytes& file, const HeightReading& reading,
                              const std::string& message) {
    MemoryInput input(file);
    try {
        format.OpenHeightMap(input, reading);
        ADD_FAILURE() << "opened, where refused with: " << message;
    } catch (const QuilvaneError& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// A reading under a memory budget of `bytes`, reporting to `gate`.
inline HeightReading WithBudget(std::int64_t bytes, ProgressGate* gate = nullptr) {
    HeightReading reading;
    reading.Memory.Bytes = bytes;
    reading.Progress = gate;
    return reading;
}

// The memory the process holds now (its resident set), in bytes; 0 where
// the system does not say.
inline std::int64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// The heights of every row of `file` read by `format`, and its header's
// facts in `info` where asked.
inline Bytes Decode(const ImageFormat& format, const Bytes& file, HeightChannel channel = HeightChannel::Default,
                    HeightImageInfo* info = nullptr, SampleLayout layout = SampleLayout::RGB) {
    MemoryInput input(file);
    auto decoder = format.OpenHeightMap(input, {layout, channel});
    if (info) *info = decoder->Info();
    return ReadAllRows(*decoder);
}

// The message of the error that opening and reading `file` whole raises,
// or "(no error)".
inline std::string DecodingError(const ImageFormat& format, const Bytes& file,
                                 HeightChannel channel = HeightChannel::Default) {
    try {
        Decode(format, file, channel);
    } catch (const QuilvaneError& error) {
        return error.what();
    }
    return "(no error)";
}

// The fixtures of a test program that a Python script makes once, in a
// folder of its own, on first use (tests that need none run without the
// tools): `toolsCheck`, a shell command, succeeds where the tools are there;
// the script runs as `python script FOLDER extraArguments`.
class ScriptFixtures {
public:
    ScriptFixtures(std::string python, std::string toolsCheck, const char* script, std::string extraArguments = {})
        : python_(std::move(python)), toolsCheck_(std::move(toolsCheck)), script_(script),
          extra_(std::move(extraArguments)) {}

    bool HaveTools() {
        if (!tools_) tools_ = !python_.empty() && std::system(toolsCheck_.c_str()) == 0;
        return *tools_;
    }

    // Makes the fixtures once; false when they could not be made.
    bool Made() {
        if (!made_) {
            made_ = HaveTools() && [this] {
                WriteFile(folder_ / "make.py", TextBytes(script_));
                const std::string command = python_ + " " + folder_ / "make.py" + " " + folder_.path().string() +
                                            (extra_.empty() ? "" : " " + extra_);
                return std::system(command.c_str()) == 0;
            }();
        }
        return *made_;
    }

    const TempFolder& Folder() const { return folder_; }
    Bytes Read(const std::string& name) const { return ReadFile(folder_ / name); }

private:
    std::string python_, toolsCheck_;
    const char* script_;
    std::string extra_;
    TempFolder folder_;
    std::optional<bool> tools_, made_;
};

}  // namespace quilvane::testing
