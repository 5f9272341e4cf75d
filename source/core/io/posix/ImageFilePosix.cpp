// POSIX implementation of the file layer; its errors take their messages from
// SystemErrorPosix.cpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ImageFile.h"
#include "PathPosix.h"
#include <quilvane/QuilvaneError.h>
#include <quilvane/FileRules.h>
#include <quilvane/SystemError.h>

namespace quilvane {
namespace {

using posix::IsFolder;
using posix::ParentFolder;

// Raises the message for the errno value `error`, met by an operation on `path`.
[[noreturn]] void RaiseFileError(int error, const std::string& path) {
    RaiseSystemError(std::error_code(error, std::generic_category()), path);
}

using file_detail::RaiseNotRegular;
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

// Waits until the pipe `fd` (opened without waiting) has data or a writer
// that came and went; raises a clear message when none comes in time. A
// pipe that no program has opened for writing shows no event at all.
void AwaitWriter(int fd, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + file_detail::kPipeWriterWait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) RaiseFileError(errno, name);
    }
    file_detail::RaiseNoPipeWriter(name);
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

InputFile::InputFile(const std::string& name, const FileRules& rules) : impl_(std::make_unique<Impl>()) {
    impl_->name = name;
    if (name.empty()) RaiseError(kFileNotFound);
    const bool batch = rules.Batch;
    // Opening a pipe waits for a program to write to it; a batch must not wait
    // forever, so it opens without waiting and waits below for a while only.
    impl_->fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | (batch ? O_NONBLOCK : 0));
    if (impl_->fd < 0) RaiseFileError(errno, name);
    struct stat info;
    if (::fstat(impl_->fd, &info) != 0) RaiseFileError(errno, name);
    // Opening a folder for reading succeeds on POSIX; as a height map it is refused.
    if (S_ISDIR(info.st_mode)) RaiseError(kFileAccessDenied);
    if (batch) {
        if (S_ISFIFO(info.st_mode)) AwaitWriter(impl_->fd, name);
        const int flags = ::fcntl(impl_->fd, F_GETFL);
        if (flags < 0 || ::fcntl(impl_->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) RaiseFileError(errno, name);
    }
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

bool InputFile::Seekable() { return ::lseek(impl_->fd, 0, SEEK_CUR) >= 0; }

std::int64_t InputFile::ReadSome(void* destination, std::int64_t count) {
    return Uninterrupted(impl_->name, [&] {
        return ::read(impl_->fd, destination, static_cast<std::size_t>(std::min(count, file_detail::kMaxTransfer)));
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

// ---- Temporary files an ending signal removes ------------------------------

namespace {

// The temporary files being written now, for RemoveTemporaryFiles, which a
// signal handler calls: fixed slots that need no allocation or lock to
// read. Each holds the descriptor of the folder and the name in it, short
// whatever the folder's path.
struct TemporarySlot {
    std::atomic<int> state{0};  // kFree, kBusy (being filled or emptied), kLive
    int folder = -1;
    char name[40] = {};
};
constexpr int kFree = 0, kBusy = 1, kLive = 2;
constexpr int kSlots = 512;
TemporarySlot gTemporaries[kSlots];
std::atomic<bool> gEnding{false};  // set by RemoveTemporaryFiles: no new temporary file
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read from a signal handler");

// Records a temporary file about to be made; returns its slot, or -1 when
// every slot is taken (it is then only removed by its owner).
int RecordTemporary(int folder, const std::string& name) {
    if (name.size() >= sizeof TemporarySlot::name) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!gTemporaries[i].state.compare_exchange_strong(expected, kBusy)) continue;
        gTemporaries[i].folder = folder;
        std::memcpy(gTemporaries[i].name, name.c_str(), name.size() + 1);
        gTemporaries[i].state = kLive;
        return i;
    }
    return -1;
}

void ForgetTemporary(int slot) {
    if (slot < 0) return;
    int expected = kLive;
    // Once the program is ending the slot stays as it is: the handler may be
    // reading it on another thread.
    if (gTemporaries[slot].state.compare_exchange_strong(expected, kBusy) && !gEnding) gTemporaries[slot].state = kFree;
}

}  // namespace

void RemoveTemporaryFiles() noexcept {
    gEnding = true;
    for (TemporarySlot& slot : gTemporaries)
        if (slot.state.load() == kLive) ::unlinkat(slot.folder, slot.name, 0);
}

// ---- OutputFile -----------------------------------------------------------

struct OutputFile::Impl {
    std::string target;      // the file to replace, symbolic links resolved; for messages and direct writes
    int folder = -1;         // the target's folder, where the temporary file is made and renamed
    std::string targetName;  // the target's name in `folder`
    std::string temporary;   // its name in `folder`; empty when writing the target directly
    int slot = -1;           // its slot among the temporary files a signal removes
    int fd = -1;
    bool replacesExisting = false;
    struct stat existing {};

    ~Impl() {
        if (fd >= 0) CloseDescriptor(fd);
        if (!temporary.empty()) ::unlinkat(folder, temporary.c_str(), 0);
        ForgetTemporary(slot);
        if (folder >= 0) CloseDescriptor(folder);
    }
};

namespace {

std::string NameInFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

#ifdef O_PATH
// Only a place to make names in: no read permission on the folder needed.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Opens the folder of `file.target`, where its temporary file is made.
void OpenTargetFolder(OutputFile::Impl& file) {
    file.targetName = NameInFolder(file.target);
    file.folder = ::open(ParentFolder(file.target).c_str(), kFolderFlags);
    // A missing folder is reported as the missing folder of the target it is.
    if (file.folder < 0) RaiseFileError(errno == ENOENT ? ENOTDIR : errno, file.target);
}

// Creates a new, empty temporary file in the open folder of the target. It
// is reached through the folder's descriptor, so the temporary name adds
// nothing to the length of a path: a target whose path is near the
// system's limit works as well as a short one.
void CreateTemporary(OutputFile::Impl& file) {
    const std::string folder = ParentFolder(file.target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = file_detail::TemporaryFileName();
        // Recorded before it exists, so that a signal arriving as it is made
        // still finds it.
        const int slot = RecordTemporary(file.folder, name);
        if (gEnding) {
            ForgetTemporary(slot);
            RaiseError("Interrupted");
        }
        // 0666 lets the umask decide a new file's permissions, as for any
        // file the user creates.
        const int fd = ::openat(file.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file.temporary = name;
            file.slot = slot;
            file.fd = fd;
            return;
        }
        const int error = errno;
        ForgetTemporary(slot);
        if (error != EEXIST) RaiseFileError(error, folder + "/" + name);
    }
    RaiseIoError(EEXIST);
}

// Follows the chain of symbolic links that starts at `link`, one link at a
// time, to the name at its end, which is no link (or does not exist). A
// relative link is joined to the folder of the link that holds it, so the
// names stay relative where the links are: they work in a folder whose
// absolute path is longer than the system allows. Returns "" for a chain
// that loops or is too long, as the system counts them.
std::string LinkChainEnd(std::string link) {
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

// The file that writing `name` replaces.
struct Replaced {
    std::string path;          // the file to replace, or the link to write through
    bool throughLink = false;  // a link to something without a name of its own
};

// The file that writing `name` replaces: `name` itself, or for a symbolic
// link the file it points to, so that the link stays and its target gets the
// new bytes. A link is never replaced by the output itself.
Replaced ReplacedFile(const std::string& name) {
    struct stat link;
    if (::lstat(name.c_str(), &link) != 0) {
        if (errno != ENOENT) RaiseFileError(errno, name);
        if (!IsFolder(ParentFolder(name))) RaiseError(kInvalidFilename);
        return {name};
    }
    if (!S_ISLNK(link.st_mode)) return {name};
    if (char* resolved = ::realpath(name.c_str(), nullptr)) {
        std::string target = resolved;
        std::free(resolved);
        return {target};
    }
    // No absolute path to be had: the link leads to something without a
    // path of its own, or its absolute path is too long, or it dangles.
    const std::string end = LinkChainEnd(name);
    if (end.empty()) RaiseFileError(ELOOP, name);
    struct stat pointed;
    if (::stat(name.c_str(), &pointed) == 0) {
        struct stat atEnd;
        if (::stat(end.c_str(), &atEnd) == 0 && atEnd.st_dev == pointed.st_dev && atEnd.st_ino == pointed.st_ino)
            return {end};  // reached by a relative path, however long the absolute one
        // Too long a path even this way: say so rather than replace the link.
        if (errno != ENOENT) RaiseFileError(errno, end);
        // The pipe behind /dev/stdout, or a file deleted while open: reached
        // only through the link itself.
        return {name, true};
    }
    if (errno != ENOENT) RaiseFileError(errno, name);
    // A dangling link: the file it names is made like any new file, through
    // a temporary file beside it, so that a failure leaves no partial file
    // there.
    if (!IsFolder(ParentFolder(end))) RaiseError(kInvalidFilename);
    return {end};
}

// Refuses to replace an existing file that may not be written, even where
// its folder would allow it. Opening it (without truncating) asks the system
// itself, which knows about root, ACLs and read-only mounts.
void ProbeWritable(const std::string& path) {
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (probe < 0) RaiseFileError(errno, path);
    CloseDescriptor(probe);
}

// What a name that a batch does not write through is, in the user's words.
const char* KindOfFile(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Opens the folder of a batch's target `name`. Below the output folder the
// user named (`outputFolder`), the folders are the batch's own: each is
// opened in the one before without following a link, so a subfolder that is
// a symbolic link to a folder elsewhere fails as a link at the normal map's
// name does, and a link put there after the check is never followed either.
// The output folder itself, and the folder of a normal map next to its
// height map, are used as named.
void OpenBatchFolder(OutputFile::Impl& file, const std::string& name, const std::string& outputFolder) {
    file.target = name;
    file.targetName = NameInFolder(name);
    std::string base = outputFolder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string folder = ParentFolder(name);
    const std::string prefix = base == "/" ? base : base + "/";
    if (base.empty() || (folder != base && folder.compare(0, prefix.size(), prefix) != 0)) {
        OpenTargetFolder(file);
        return;
    }
    file.folder = ::open(base.c_str(), kFolderFlags);
    if (file.folder < 0) RaiseFileError(errno == ENOENT ? ENOTDIR : errno, name);
    std::string reached = base;
    const std::string below = folder == base ? std::string() : folder.substr(prefix.size());
    for (std::size_t at = 0; at < below.size();) {
        std::size_t end = below.find('/', at);
        if (end == std::string::npos) end = below.size();
        const std::string part = below.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        reached += (reached == "/" ? "" : "/") + part;
        // With O_PATH a link is opened as itself rather than refused: what
        // was opened is looked at either way.
        const int next = ::openat(file.folder, part.c_str(), kFolderFlags | O_NOFOLLOW);
        const int error = errno;
        struct stat info;
        const bool known = next >= 0 ? ::fstat(next, &info) == 0
                                     : ::fstatat(file.folder, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (next >= 0) {
            CloseDescriptor(file.folder);
            file.folder = next;
        }
        if (known && S_ISLNK(info.st_mode)) RaiseNotRegular(reached, "a symbolic link");
        if (next < 0) RaiseFileError(error == ENOENT ? ENOTDIR : error, name);
        if (!known || !S_ISDIR(info.st_mode)) RaiseFileError(ENOTDIR, name);
    }
}

// A batch's target: its name in the open folder when it is missing or a
// regular file; anything else at that name fails. The existing file is
// looked at through a descriptor opened without following a link or waiting
// for a pipe, so what is checked is what is replaced; the rename then
// replaces the name itself, never what a link put there meanwhile points to.
void PrepareBatchTarget(OutputFile::Impl& file) {
    const std::string& name = file.target;
    const char* inFolder = file.targetName.c_str();
    struct stat info;
    if (::fstatat(file.folder, inFolder, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) RaiseFileError(errno, name);
        return;
    }
    if (!S_ISREG(info.st_mode)) RaiseNotRegular(name, KindOfFile(info.st_mode));
    const int probe = ::openat(file.folder, inFolder, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (probe < 0) {
        if (errno == ELOOP) RaiseNotRegular(name, "a symbolic link");
        if (errno == ENXIO) RaiseNotRegular(name, "a pipe");
        RaiseFileError(errno, name);
    }
    const int statResult = ::fstat(probe, &info);
    const int error = errno;
    CloseDescriptor(probe);
    if (statResult != 0) RaiseFileError(error, name);
    if (!S_ISREG(info.st_mode)) RaiseNotRegular(name, KindOfFile(info.st_mode));
    file.replacesExisting = true;
    file.existing = info;
}

}  // namespace

OutputFile::OutputFile(const std::string& name, const FileRules& rules) : impl_(std::make_unique<Impl>()) {
    Impl& file = *impl_;
    if (name.empty()) RaiseError(kFileNotFound);
    if (rules.Batch) {
        OpenBatchFolder(file, name, rules.OutputFolder);
        PrepareBatchTarget(file);
        CreateTemporary(file);
        return;
    }
    const Replaced replaced = ReplacedFile(name);
    file.target = replaced.path;
    if (replaced.throughLink) {
        file.fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
        if (file.fd < 0) RaiseFileError(errno, name);
        struct stat info;
        // A file without a name starts empty, as the shell's > would leave it.
        if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(file.fd, 0) != 0)
            RaiseFileError(errno, name);
        return;
    }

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
    OpenTargetFolder(file);
    CreateTemporary(file);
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
        // Keep the replaced file's owner where we may, then its permission
        // bits: a change of owner clears the setuid and setgid bits, so the
        // mode must come after it to keep them.
        if (::fchown(file.fd, file.existing.st_uid, file.existing.st_gid) != 0) {
            // Only a privileged process may give a file away; others keep
            // ownership of what they write, as with any new file.
        }
        if (::fchmod(file.fd, file.existing.st_mode & 07777) != 0) RaiseFileError(errno, file.target);
    }
    const int fd = file.fd;
    file.fd = -1;
    // Some file systems report a failed write-back only here.
    if (const int error = CloseDescriptor(fd)) RaiseFileError(error, file.target);
    if (file.temporary.empty()) return;
    if (::renameat(file.folder, file.temporary.c_str(), file.folder, file.targetName.c_str()) != 0)
        RaiseFileError(errno, file.target);
    file.temporary.clear();
}

}  // namespace quilvane
