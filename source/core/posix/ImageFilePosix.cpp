// POSIX implementation of the file layer; its errors take their messages from
// SystemErrorPosix.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ImageFile.h"
#include <quilvane/QuilvaneError.h>
#include <quilvane/SystemError.h>

namespace quilvane {
namespace {

std::string ParentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Raises the message for the errno value `error`, met by an operation on `path`.
[[noreturn]] void RaiseFileError(int error, const std::string& path) {
    RaiseSystemError(std::error_code(error, std::generic_category()), path);
}

using file_detail::TransferAll;

// Runs a read or write call until it is not interrupted by a signal; raises
// the message for any other failure, met by an operation on `path`.
template <typename Call>
std::int64_t Uninterrupted(const std::string& path, Call&& call) {
    for (;;) {
        const ssize_t moved = call();
        if (moved >= 0) return moved;
        if (errno != EINTR) RaiseFileError(errno, path);
    }
}

// Closes `fd` and returns 0, or the errno of a failed close for callers
// that report it (a close may be the first to see a failed write-back).
int CloseDescriptor(int fd) {
    // After EINTR the descriptor is already released on Linux; retrying
    // could close a descriptor another thread has just opened.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace

// ---- InputFile ------------------------------------------------------------

struct InputFile::Impl {
    std::string name;
    int fd = -1;
    ~Impl() {
        if (fd >= 0) CloseDescriptor(fd);
    }
};

InputFile::InputFile(const std::string& name) : impl_(std::make_unique<Impl>()) {
    impl_->name = name;
    if (name.empty()) RaiseError(kFileNotFound);
    impl_->fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (impl_->fd < 0) RaiseFileError(errno, name);
    struct stat info;
    if (::fstat(impl_->fd, &info) != 0) RaiseFileError(errno, name);
    // Opening a folder for reading succeeds on POSIX; as a height map it is refused.
    if (S_ISDIR(info.st_mode)) RaiseError(kFileAccessDenied);
}

InputFile::~InputFile() = default;
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

std::int64_t InputFile::Length() {
    struct stat info;
    if (::fstat(impl_->fd, &info) != 0) RaiseFileError(errno, impl_->name);
    if (S_ISREG(info.st_mode)) return info.st_size;
    // Devices report no size in stat; a pipe cannot tell its length at all.
    const off_t end = ::lseek(impl_->fd, 0, SEEK_END);
    if (end < 0) RaiseFileError(errno, impl_->name);
    if (::lseek(impl_->fd, 0, SEEK_SET) < 0) RaiseFileError(errno, impl_->name);
    return end;
}

void InputFile::ReadAt(std::int64_t offset, void* destination, std::int64_t count) {
    auto* out = static_cast<unsigned char*>(destination);
    TransferAll(count, kReadBeyondEndOfFile, [&](std::int64_t done, std::int64_t chunk) {
        return Uninterrupted(impl_->name, [&] {
            return ::pread(impl_->fd, out + done, static_cast<std::size_t>(chunk), static_cast<off_t>(offset + done));
        });
    });
}

void InputFile::Close() {
    const int fd = impl_->fd;
    impl_->fd = -1;
    if (const int error = CloseDescriptor(fd)) RaiseFileError(error, impl_->name);
}

// ---- OutputFile -----------------------------------------------------------

namespace {

// Asks the system to start writing to disk each 8 MiB of the file that a
// write of [start, end) completes, without waiting. ext4 sends a file that
// is renamed over another to the disk at the rename at the latest (so that
// a crash soon after cannot leave an empty file where the old one stood),
// and where freed blocks are discarded, freeing the old file's blocks then
// waits behind that writing. Begun while the conversion still computes,
// most of it is done by the time the file is renamed. Only a hint: a
// failure here shows again where it matters, in a write, the close or the
// rename.
void StartWriteback([[maybe_unused]] int fd, [[maybe_unused]] std::int64_t start, [[maybe_unused]] std::int64_t end) {
#if defined(__linux__)
    constexpr std::int64_t kChunk = std::int64_t{8} << 20;
    if (end / kChunk != start / kChunk)
        ::sync_file_range(fd, static_cast<off_t>(end / kChunk * kChunk - kChunk), kChunk, SYNC_FILE_RANGE_WRITE);
#endif
}

}  // namespace

struct OutputFile::Impl {
    std::string target;     // the file to replace, symbolic links resolved
    std::string temporary;  // empty when writing the target directly
    int fd = -1;
    bool replacesExisting = false;
    struct stat existing {};

    ~Impl() {
        if (fd >= 0) CloseDescriptor(fd);
        if (!temporary.empty()) ::unlink(temporary.c_str());
    }
};

namespace {

// Creates a new, empty temporary file in `folder` and returns its descriptor.
int CreateTemporary(const std::string& folder, std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = folder + "/" + file_detail::TemporaryFileName();
        // 0666 lets the umask decide a new file's permissions, as for any
        // file the user creates.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            path = name;
            return fd;
        }
        if (errno != EEXIST) {
            const int error = errno;
            // A missing folder shows as ENOENT on the temporary name; report it
            // as the missing folder of the target it is.
            RaiseFileError(error == ENOENT ? ENOTDIR : error, name);
        }
    }
    RaiseIoError(EEXIST);
}

// Follows the chain of symbolic links that starts at `link` to the name at
// its end, which does not exist. Returns "" for a chain that loops or is
// too long, as the system counts them.
std::string DanglingLinkTarget(std::string link) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info;
        if (::lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return link;
        std::string next(PATH_MAX, '\0');
        const ssize_t length = ::readlink(link.c_str(), next.data(), next.size());
        if (length < 0) return link;
        next.resize(static_cast<std::size_t>(length));
        link = next.front() == '/' ? next : ParentFolder(link) + "/" + next;
    }
    return {};
}

}  // namespace

namespace {

// The file that writing `name` replaces: `name` itself, or for a symbolic
// link the file it points to, so that the link stays and its target gets the
// new bytes.
std::string ReplacedFile(const std::string& name) {
    struct stat link;
    if (::lstat(name.c_str(), &link) != 0) {
        if (errno != ENOENT) RaiseFileError(errno, name);
        if (!IsFolder(ParentFolder(name))) RaiseError(kInvalidFilename);
        return name;
    }
    if (!S_ISLNK(link.st_mode)) return name;
    if (char* resolved = ::realpath(name.c_str(), nullptr)) {
        std::string target = resolved;
        std::free(resolved);
        return target;
    }
    struct stat pointed;
    // It points to something without a path of its own, such as the pipe
    // behind /dev/stdout: reached through the link itself.
    if (::stat(name.c_str(), &pointed) == 0) return name;
    // A dangling link: the file it names is made like any new file, through
    // a temporary file beside it, so that a failure leaves no partial file
    // there.
    std::string target = DanglingLinkTarget(name);
    if (target.empty()) RaiseFileError(ELOOP, name);
    if (!IsFolder(ParentFolder(target))) RaiseError(kInvalidFilename);
    return target;
}

// Refuses to replace an existing file that may not be written, even where
// its folder would allow it. Opening it (without truncating) asks the system
// itself, which knows about root, ACLs and read-only mounts.
void ProbeWritable(const std::string& path) {
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (probe < 0) RaiseFileError(errno, path);
    CloseDescriptor(probe);
}

}  // namespace

OutputFile::OutputFile(const std::string& name) : impl_(std::make_unique<Impl>()) {
    Impl& file = *impl_;
    if (name.empty()) RaiseError(kFileNotFound);
    file.target = ReplacedFile(name);

    struct stat info;
    if (::stat(file.target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) RaiseError(kFileAccessDenied);
        if (!S_ISREG(info.st_mode)) {
            // Devices and pipes cannot be replaced by renaming; write to them.
            file.fd = ::open(file.target.c_str(), O_WRONLY | O_CLOEXEC);
            if (file.fd < 0) RaiseFileError(errno, file.target);
            return;
        }
        ProbeWritable(file.target);
        file.replacesExisting = true;
        file.existing = info;
    } else if (errno != ENOENT) {
        RaiseFileError(errno, file.target);
    }
    file.fd = CreateTemporary(ParentFolder(file.target), file.temporary);
}

OutputFile::~OutputFile() = default;

void OutputFile::Write(const void* source, std::int64_t count) {
    const auto* in = static_cast<const unsigned char*>(source);
    TransferAll(count, kDiskFull, [&](std::int64_t done, std::int64_t chunk) {
        return Uninterrupted(impl_->target,
                             [&] { return ::write(impl_->fd, in + done, static_cast<std::size_t>(chunk)); });
    });
}

bool OutputFile::Seekable() const { return !impl_->temporary.empty(); }

void OutputFile::WriteAt(std::int64_t offset, const void* source, std::int64_t count) {
    const auto* in = static_cast<const unsigned char*>(source);
    TransferAll(count, kDiskFull, [&](std::int64_t done, std::int64_t chunk) {
        return Uninterrupted(impl_->target, [&] {
            return ::pwrite(impl_->fd, in + done, static_cast<std::size_t>(chunk), static_cast<off_t>(offset + done));
        });
    });
    StartWriteback(impl_->fd, offset, offset + count);
}

void OutputFile::Commit() {
    Impl& file = *impl_;
    if (!file.temporary.empty() && file.replacesExisting) {
        // Keep the replaced file's permission bits and, where we may, its owner.
        if (::fchmod(file.fd, file.existing.st_mode & 07777) != 0) RaiseFileError(errno, file.target);
        if (::fchown(file.fd, file.existing.st_uid, file.existing.st_gid) != 0) {
            // Only a privileged process may give a file away; others keep
            // ownership of what they write, as with any new file.
        }
    }
    const int fd = file.fd;
    file.fd = -1;
    // Some file systems report a failed write-back only here.
    if (const int error = CloseDescriptor(fd)) RaiseFileError(error, file.target);
    if (file.temporary.empty()) return;
    if (::rename(file.temporary.c_str(), file.target.c_str()) != 0) RaiseFileError(errno, file.target);
    file.temporary.clear();
}

}  // namespace quilvane
