// Win32 implementation of the file layer; its errors take their messages from
// SystemErrorWin32.cpp. Names are UTF-8 and reach the
// system as UTF-16, so every name a user can type works.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mutex>
#include <unordered_map>

#include "ImageFile.h"
#include <quilvane/QuilvaneError.h>
#include <quilvane/FileRules.h>
#include <quilvane/SystemError.h>

namespace quilvane {
namespace {

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0) RaiseError(kInvalidFilename);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

// Raises the message for the Windows error `error`.
[[noreturn]] void RaiseFileError(DWORD error) {
    RaiseSystemError(std::error_code(static_cast<int>(error), std::system_category()), {});
}

[[noreturn]] void RaiseLastError() { RaiseFileError(::GetLastError()); }

// Files are opened so that other processes may read and write them meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

using file_detail::TransferAll;

// Returns the bytes one ReadFile or WriteFile call moved; raises the
// system's error when the call fails.
template <typename Call>
std::int64_t Moved(Call&& call) {
    DWORD moved = 0;
    if (!call(&moved)) RaiseLastError();
    return moved;
}

OVERLAPPED At(std::int64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return position;
}

std::wstring ParentFolder(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return L".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// ---- InputFile ------------------------------------------------------------

struct InputFile::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Impl() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

namespace {

// Waits until the pipe `handle` has data or its writer has gone; raises a
// clear message when neither happens in time. Opening a named pipe that no
// program serves fails at once, but one whose program never writes would
// hold a read for ever.
void AwaitWriter(HANDLE handle, const std::string& name) {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(file_detail::kPipeWriterWait).count());
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
            // The writer came and went: the end of the file, for ReadSome to meet.
            if (::GetLastError() == ERROR_BROKEN_PIPE) return;
            RaiseLastError();
        }
        if (available > 0) return;
        if (::GetTickCount64() >= deadline) file_detail::RaiseNoPipeWriter(name);
        ::Sleep(20);
    }
}

}  // namespace

InputFile::InputFile(const std::string& name, const FileRules& rules) : impl_(std::make_unique<Impl>()) {
    if (name.empty()) RaiseError(kFileNotFound);
    impl_->handle = ::CreateFileW(Wide(name).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->handle == INVALID_HANDLE_VALUE) RaiseLastError();
    if (rules.Batch && ::GetFileType(impl_->handle) == FILE_TYPE_PIPE) AwaitWriter(impl_->handle, name);
}

InputFile::~InputFile() = default;
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

std::int64_t InputFile::Length() {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(impl_->handle, &size)) RaiseLastError();
    return size.QuadPart;
}

void InputFile::ReadAt(std::int64_t offset, void* destination, std::int64_t count) {
    auto* out = static_cast<unsigned char*>(destination);
    TransferAll(count, kReadBeyondEndOfFile, [&](std::int64_t done, std::int64_t chunk) {
        OVERLAPPED position = At(offset + done);
        DWORD got = 0;
        if (!::ReadFile(impl_->handle, out + done, static_cast<DWORD>(chunk), &got, &position)) {
            // Reading at the end of the file: fewer bytes than asked for.
            if (::GetLastError() == ERROR_HANDLE_EOF) return std::int64_t{0};
            RaiseLastError();
        }
        return std::int64_t{got};
    });
}

bool InputFile::Seekable() { return ::GetFileType(impl_->handle) == FILE_TYPE_DISK; }

std::int64_t InputFile::ReadSome(void* destination, std::int64_t count) {
    DWORD got = 0;
    if (!::ReadFile(impl_->handle, destination, static_cast<DWORD>(std::min(count, file_detail::kMaxTransfer)), &got,
                    nullptr)) {
        // The writing end of a pipe closed: the end of the file.
        if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
        RaiseLastError();
    }
    return got;
}

void InputFile::Close() {
    const HANDLE handle = impl_->handle;
    impl_->handle = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(handle)) RaiseLastError();
}

// ---- Temporary files an ending removes -------------------------------------

namespace {

// The temporary files being written now, for RemoveTemporaryFiles, which the
// command line's console control handler calls on a thread of its own: each
// by the object writing it, with its full name. An entry stays until its
// object goes, so a file renamed into place meanwhile is only looked for in
// vain.
std::mutex gTemporariesLock;
std::unordered_map<const void*, std::wstring> gTemporaries;
bool gEnding = false;  // set by RemoveTemporaryFiles: no new temporary file

void ForgetTemporary(const void* owner) {
    const std::lock_guard<std::mutex> lock(gTemporariesLock);
    gTemporaries.erase(owner);
}

}  // namespace

void RemoveTemporaryFiles() noexcept {
    const std::lock_guard<std::mutex> lock(gTemporariesLock);
    gEnding = true;
    // A file still open (it is opened with FILE_SHARE_DELETE) is deleted once
    // its last handle closes, at the latest as the process ends.
    for (const auto& [owner, name] : gTemporaries) ::DeleteFileW(name.c_str());
}

// ---- OutputFile -----------------------------------------------------------

struct OutputFile::Impl {
    std::wstring target;
    std::wstring temporary;  // empty when writing the target directly
    HANDLE handle = INVALID_HANDLE_VALUE;

    ~Impl() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
        if (!temporary.empty()) ::DeleteFileW(temporary.c_str());
        ForgetTemporary(this);
    }
};

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The folder part of a UTF-8 path, without its last separator ("" for none).
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// Whether the existing `path` is a reparse point: a symbolic link, a
// junction, a mount point. GetFileAttributesW does not follow one.
bool IsReparsePoint(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Below the output folder the user named, the folders on the way to a
// batch's normal map are the batch's own: one that is a link fails as a
// link at the normal map's name does. The output folder itself, and the
// folder of a normal map next to its height map, are used as named. Windows
// cannot open a name inside a folder already opened, so this is a check
// before the writing, not a guarantee through it.
void CheckBatchFolders(const std::string& name, std::string base) {
    while (base.size() > 1 && IsSeparator(base.back())) base.pop_back();
    const std::string folder = FolderOf(name);
    if (base.empty() || folder.size() <= base.size() || folder.compare(0, base.size(), base) != 0 ||
        !IsSeparator(folder[base.size()]))
        return;
    for (std::size_t at = base.size() + 1; at <= folder.size(); ++at) {
        if (at < folder.size() && !IsSeparator(folder[at])) continue;
        const std::string reached = folder.substr(0, at);
        if (IsReparsePoint(reached)) file_detail::RaiseNotRegular(reached, "a symbolic link");
    }
}

// A batch's target: missing, or a regular file that may be written; a link,
// a folder, a device or a pipe at that name fails, saying what it is.
void CheckBatchTarget(const std::string& name, const std::wstring& target) {
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (::GetLastError() != ERROR_FILE_NOT_FOUND) RaiseLastError();
        return;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) file_detail::RaiseNotRegular(name, "a symbolic link");
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) file_detail::RaiseNotRegular(name, "a folder");
    // Opened as itself, never through a link put there since.
    const HANDLE probe = ::CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) RaiseLastError();
    const DWORD type = ::GetFileType(probe);
    ::CloseHandle(probe);
    if (type == FILE_TYPE_PIPE) file_detail::RaiseNotRegular(name, "a pipe");
    if (type == FILE_TYPE_CHAR) file_detail::RaiseNotRegular(name, "a device");
    if (type != FILE_TYPE_DISK) file_detail::RaiseNotRegular(name, "not a regular file");
}

}  // namespace

OutputFile::OutputFile(const std::string& name, const FileRules& rules) : impl_(std::make_unique<Impl>()) {
    Impl& file = *impl_;
    if (name.empty()) RaiseError(kFileNotFound);
    file.target = Wide(name);

    if (rules.Batch) {
        CheckBatchFolders(name, rules.OutputFolder);
        CheckBatchTarget(name, file.target);
    }
    const DWORD attributes = ::GetFileAttributesW(file.target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) RaiseError(kFileAccessDenied);
        // An existing file that may not be written is not replaced. Opening
        // it for writing (without truncating) asks the system itself.
        const HANDLE probe = ::CreateFileW(file.target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) RaiseLastError();
        const DWORD type = ::GetFileType(probe);
        if (type != FILE_TYPE_DISK) {
            // A device or a pipe: written directly.
            file.handle = probe;
            return;
        }
        ::CloseHandle(probe);
    } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
        RaiseLastError();
    }

    const std::wstring folder = ParentFolder(file.target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring temporary = folder + L"\\" + Wide(file_detail::TemporaryFileName());
        DWORD error = 0;
        {
            // Made and recorded in one step, so that an ending meanwhile
            // finds it; none is made once the program is ending.
            const std::lock_guard<std::mutex> lock(gTemporariesLock);
            if (gEnding) RaiseError("Interrupted");
            file.handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file.handle != INVALID_HANDLE_VALUE) {
                file.temporary = temporary;
                gTemporaries[&file] = temporary;
                return;
            }
            error = ::GetLastError();
        }
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) RaiseFileError(error);
    }
    RaiseFileError(ERROR_FILE_EXISTS);
}

OutputFile::~OutputFile() = default;

void OutputFile::Write(const void* source, std::int64_t count) {
    const auto* in = static_cast<const unsigned char*>(source);
    TransferAll(count, kDiskFull, [&](std::int64_t done, std::int64_t chunk) {
        return Moved([&](DWORD* put) {
            return ::WriteFile(impl_->handle, in + done, static_cast<DWORD>(chunk), put, nullptr);
        });
    });
}

bool OutputFile::Seekable() const { return !impl_->temporary.empty(); }

void OutputFile::WriteAt(std::int64_t offset, const void* source, std::int64_t count) {
    const auto* in = static_cast<const unsigned char*>(source);
    TransferAll(count, kDiskFull, [&](std::int64_t done, std::int64_t chunk) {
        OVERLAPPED position = At(offset + done);
        return Moved([&](DWORD* put) {
            return ::WriteFile(impl_->handle, in + done, static_cast<DWORD>(chunk), put, &position);
        });
    });
}

void OutputFile::Commit() {
    Impl& file = *impl_;
    const HANDLE handle = file.handle;
    file.handle = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(handle)) RaiseLastError();
    if (file.temporary.empty()) return;
    // ReplaceFile swaps the new file in and keeps the replaced one's
    // attributes and permissions; it needs an existing target, so a new one
    // is moved into place instead.
    if (::GetFileAttributesW(file.target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (!::ReplaceFileW(file.target.c_str(), file.temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                            nullptr, nullptr))
            RaiseLastError();
    } else if (!::MoveFileExW(file.temporary.c_str(), file.target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        RaiseLastError();
    }
    file.temporary.clear();
}

}  // namespace quilvane
