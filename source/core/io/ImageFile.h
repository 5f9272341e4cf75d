// The file layer of a conversion: reading the height map and replacing the
// normal map. Every failure raises the QuilvaneError the user sees; the
// mapping from the operating system's error numbers lives with each
// platform's implementation (ImageFilePosix.cpp, ImageFileWin32.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <quilvane/FileRules.h>
#include <quilvane/QuilvaneError.h>

namespace quilvane {

// A height-map file opened for reading only, closed when the object goes.
class InputFile {
public:
    // Opens an existing file. A folder named as the file is refused with
    // "File access denied". Under a batch's `rules` a pipe is waited for a
    // while only.
    InputFile(const std::string& name, const FileRules& rules);
    ~InputFile();
    InputFile(InputFile&&) noexcept;
    InputFile& operator=(InputFile&&) noexcept;

    // Returns the file's length in bytes.
    std::int64_t Length();

    // Whether the file can be read at any offset: false for a pipe or a
    // terminal, which can only be read once, in order, with ReadSome.
    bool Seekable();

    // Reads up to `count` bytes from where the last ReadSome stopped and
    // returns how many; 0 at the end of the file.
    std::int64_t ReadSome(void* destination, std::int64_t count);

    // Reads exactly `count` bytes from byte `offset` on; fewer raise "Read
    // beyond end of file". Several threads may read at once.
    void ReadAt(std::int64_t offset, void* destination, std::int64_t count);

    // Closes the file, reporting a failure of the close itself.
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The normal-map file being written. Bytes go to a temporary file in the
// target's folder, which replaces the target only on Commit(), keeping the
// old file's permissions. Until then the old file stays exactly as it was;
// an object destroyed without Commit() removes its temporary file. A target
// that is not a regular file (a device, a pipe) is written directly; so is a
// link to a file that has no name of its own (standard output redirected to
// a deleted file), which cannot be replaced. Under a batch's rules
// (FileRules::Batch) an existing name that is not a regular file fails.
class OutputFile {
public:
    // Prepares the replacement of `name` under `rules`, failing as creating
    // that file would: a missing folder, a folder or file that may not be
    // written.
    OutputFile(const std::string& name, const FileRules& rules);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes all `count` bytes; a short write raises "Disk full".
    void Write(const void* source, std::int64_t count);

    // Whether WriteAt works: true when writing a temporary file, false for
    // a device or a pipe written directly.
    bool Seekable() const;

    // Writes all `count` bytes at byte `offset` of the file, as Write does.
    // Several threads may write disjoint ranges at once.
    void WriteAt(std::int64_t offset, const void* source, std::int64_t count);

    // Closes the file and puts it in the target's place.
    void Commit();

    // Each platform's file layer defines it, with helpers of its own.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The pieces both platforms' file layers share.
namespace file_detail {

// The most bytes one read or write call is asked to move: Linux moves at
// most about 2 GiB per call, Windows 4 GiB - 1.
inline constexpr std::int64_t kMaxTransfer = std::int64_t{1} << 30;

// Moves all `count` bytes through `step(done, chunk)`, which moves up to
// `chunk` bytes beginning `done` bytes in and returns how many it moved (and
// raises the system's error itself). A step that moves nothing means the
// file ended or the disk is full: raises `shortMessage`.
template <typename Step>
void TransferAll(std::int64_t count, const char* shortMessage, Step&& step) {
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t moved = step(done, std::min(count - done, kMaxTransfer));
        if (moved <= 0) RaiseError(shortMessage);
        done += moved;
    }
}

// A fresh name for a temporary file beside a target: ".quilvane-", ten
// random letters and digits, ".tmp". Callers create it exclusively and take
// another name when it exists.
std::string TemporaryFileName();

// How long a batch waits for a program to write to a pipe named as a height
// map, and its message when none does.
inline constexpr std::chrono::seconds kPipeWriterWait{10};
[[noreturn]] void RaiseNoPipeWriter(const std::string& name);

// Refuses a batch's normal-map name that is `kind` ("a symbolic link", "a
// folder", ...) rather than a regular file (FileRules::Batch).
[[noreturn]] void RaiseNotRegular(const std::string& name, const char* kind);

}  // namespace file_detail

}  // namespace quilvane
