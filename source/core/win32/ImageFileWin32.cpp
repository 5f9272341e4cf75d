// Win32 implementation of the file layer; its errors take their messages from
// SystemErrorWin32.cpp. Names are UTF-8 and reach the
// system as UTF-16, so every name a user can type works.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <random>

#include "ImageFile.h"
#include <quilvane/QuilvaneError.h>
#include <quilvane/SystemError.h>

namespace quilvane {
namespace {

// Converts in two calls, the first only measuring the length. The byte count is passed explicitly,
// so no terminating null is counted in, and empty text returns early because the system call
// rejects a length of 0.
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

// ReadFile and WriteFile move at most 4 GiB - 1 per call.
constexpr std::int64_t kMaxTransfer = std::int64_t{1} << 30;

// Splits the offset into two 32-bit halves: 5 GiB, 0x140000000, becomes OffsetHigh 1 and Offset
// 0x40000000.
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

InputFile::InputFile(const std::string& name) : impl_(std::make_unique<Impl>()) {
    if (name.empty()) RaiseError(kFileNotFound);
    impl_->handle = ::CreateFileW(Wide(name).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->handle == INVALID_HANDLE_VALUE) RaiseLastError();
}

// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it. A
// moved-from file holds no Impl and may only be assigned to or destroyed.
InputFile::~InputFile() = default;
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

std::int64_t InputFile::Length() {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(impl_->handle, &size)) RaiseLastError();
    return size.QuadPart;
}

// Each turn gives its own offset, so a read does not depend on the file position. Short reads are
// continued: 2.5 GiB takes at least three calls, of at most 1 GiB each.
void InputFile::ReadAt(std::int64_t offset, void* destination, std::int64_t count) {
    auto* out = static_cast<unsigned char*>(destination);
    while (count > 0) {
        DWORD got = 0;
        OVERLAPPED position = At(offset);
        const auto chunk = static_cast<DWORD>(count < kMaxTransfer ? count : kMaxTransfer);
        if (!::ReadFile(impl_->handle, out, chunk, &got, &position)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) RaiseError(kReadBeyondEndOfFile);
            RaiseLastError();
        }
        // The end can also show as a successful call that moved nothing; without this check the
        // loop would never finish.
        if (got == 0) RaiseError(kReadBeyondEndOfFile);
        out += got;
        offset += got;
        count -= got;
    }
}

void InputFile::Close() {
    const HANDLE handle = impl_->handle;
    // Cleared before the call, so that the destructor does not close the handle a second time if
    // CloseHandle fails and the error is raised.
    impl_->handle = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(handle)) RaiseLastError();
}

// ---- OutputFile -----------------------------------------------------------

struct OutputFile::Impl {
    std::wstring target;
    std::wstring temporary;  // empty when writing the target directly
    HANDLE handle = INVALID_HANDLE_VALUE;

    // The handle is closed first, because the temporary is opened without FILE_SHARE_DELETE and
    // cannot be deleted while open. A temporary still named here was not committed.
    ~Impl() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
        if (!temporary.empty()) ::DeleteFileW(temporary.c_str());
    }
};

// Ends in one of two states: `temporary` empty with the handle on a device or pipe, or `temporary`
// naming a new file beside the target. Seekable, Commit and the destructor tell them apart by that
// string.
OutputFile::OutputFile(const std::string& name) : impl_(std::make_unique<Impl>()) {
    Impl& file = *impl_;
    if (name.empty()) RaiseError(kFileNotFound);
    file.target = Wide(name);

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
        // Only ERROR_FILE_NOT_FOUND means that the name is free in a folder that exists. A missing
        // folder gives ERROR_PATH_NOT_FOUND and is raised here, before a temporary is tried.
        RaiseLastError();
    }

    static thread_local std::mt19937_64 random{std::random_device{}()};
    // The temporary goes into the target's own folder so that the replace or move in Commit stays
    // within one volume.
    const std::wstring folder = ParentFolder(file.target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring temporary = folder + L"\\.quilvane-";
        std::uint64_t bits = random();
        // Ten base-36 digits, lowest first: a value of 71 would give "z100000000".
        for (int i = 0; i < 10; ++i, bits /= 36) temporary += L"0123456789abcdefghijklmnopqrstuvwxyz"[bits % 36];
        temporary += L".tmp";
        // CREATE_NEW fails on an existing name, so no other file is ever opened here; only that
        // failure is tried again, with another name.
        file.handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file.handle != INVALID_HANDLE_VALUE) {
            file.temporary = temporary;
            return;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) RaiseFileError(error);
    }
    RaiseFileError(ERROR_FILE_EXISTS);
}

OutputFile::~OutputFile() = default;

void OutputFile::Write(const void* source, std::int64_t count) {
    const auto* in = static_cast<const unsigned char*>(source);
    while (count > 0) {
        DWORD put = 0;
        const auto chunk = static_cast<DWORD>(count < kMaxTransfer ? count : kMaxTransfer);
        if (!::WriteFile(impl_->handle, in, chunk, &put, nullptr)) RaiseLastError();
        if (put == 0) RaiseError(kDiskFull);
        in += put;
        count -= put;
    }
}

// False for a device or pipe, and after a successful Commit as well, which clears the name.
bool OutputFile::Seekable() const { return !impl_->temporary.empty(); }

void OutputFile::WriteAt(std::int64_t offset, const void* source, std::int64_t count) {
    const auto* in = static_cast<const unsigned char*>(source);
    while (count > 0) {
        DWORD put = 0;
        // On a synchronous handle like this one the write also moves the file position, so a later
        // Write goes on from the end of this block, not from where the last Write stopped.
        OVERLAPPED position = At(offset);
        const auto chunk = static_cast<DWORD>(count < kMaxTransfer ? count : kMaxTransfer);
        if (!::WriteFile(impl_->handle, in, chunk, &put, &position)) RaiseLastError();
        if (put == 0) RaiseError(kDiskFull);
        in += put;
        offset += put;
        count -= put;
    }
}

// Closing comes before renaming, since the open handle does not share deletion. If a step fails,
// `temporary` is still set and the destructor tries to remove that file.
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
