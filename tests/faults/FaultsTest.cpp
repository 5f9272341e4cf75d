// Faults of the system a conversion meets: a full disk, a target or folder
// that may not be written, a missing folder, too many open files, too little
// memory, odd names, a height map that changes while it is read. Each case
// checks the exact message and that nothing is lost: an existing normal map
// stays byte for byte as it was and no temporary file is left beside it.
// Cases that change limits, user or mounts run in a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <quilvane/QuilvaneError.h>
#include "TestFiles.h"
#include <quilvane/WriteCommand.h>

#include "NormalMap.h"
#include "WholeBuffers.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILVANE_ASAN 1
#endif
#endif

namespace quilvane {
namespace {

using testing::Bytes;
using testing::TempFolder;
namespace fs = std::filesystem;

// What a case reports when this machine cannot stage it.
constexpr const char* kSkip = "SKIP: ";

// A lopsided height map of `width` × `height` pixels, 24 bits, rows padded.
Bytes HeightMap(int width, int height) {
    Bytes heights;
    for (int i = 0; i < width * height; ++i) heights.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    Bytes file = testing::MakeHeightBitmap24(width, height, heights);
    return file;
}

// Converts and reports the message ("" on success), followed by what was
// lost: a changed normal map after a failure, a temporary file left in its
// folder. `squeeze(true)` and `squeeze(false)`, when given, impose and lift a
// limit around the conversion alone, so that the audit itself is not limited.
std::string ConvertAndAudit(const std::string& in, const std::string& out, const std::string& scale = "1",
                            const std::function<void(bool)>& squeeze = {}) {
    std::error_code ignored;
    const bool existed = fs::is_regular_file(out, ignored);
    const Bytes before = existed ? testing::ReadFile(out) : Bytes{};
    std::string report;
    if (squeeze) squeeze(true);
    try {
        WriteCommand({in, out, scale, SampleLayout::RGB, OutputFormat::RGB, "."});
    } catch (const QuilvaneError& e) {
        report = e.what();
    }
    if (squeeze) squeeze(false);
    if (!report.empty() && existed && testing::ReadFile(out) != before) report += " [normal map changed]";
    const fs::path folder = fs::path(out).parent_path();
    if (fs::is_directory(folder, ignored))
        for (const auto& entry : fs::directory_iterator(folder, ignored))
            if (entry.path().filename().string().rfind(".quilvane-", 0) == 0)
                report += " [left " + entry.path().filename().string() + "]";
    return report;
}

// Runs `body` in a child process and returns what it returned; a child that
// dies reports how.
std::string InChild(const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe(channel) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string report;
        try {
            report = body();
        } catch (const std::exception& e) {
            report = std::string("unexpected exception: ") + e.what();
        }
        const char* p = report.data();
        std::size_t left = report.size();
        while (left > 0) {
            const ssize_t put = ::write(channel[1], p, left);
            if (put <= 0) break;
            p += put;
            left -= static_cast<std::size_t>(put);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string report;
    char chunk[256];
    ssize_t got;
    while ((got = ::read(channel[0], chunk, sizeof chunk)) > 0) report.append(chunk, static_cast<std::size_t>(got));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return report + " [child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
    return report;
}

// A mount namespace of the child's own, so that its mounts vanish with it.
bool PrivateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Becomes the unprivileged user "nobody", for whom permission bits count.
bool BecomeNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

// The lowest descriptor number not in use.
int LowestFreeDescriptor() {
    int fd = 0;
    while (::fcntl(fd, F_GETFD) != -1) ++fd;
    return fd;
}

struct FaultCase {
    const char* Name;
    // Stages the fault in `folder` (holding height.bmp and an existing
    // normal.bmp) and returns ConvertAndAudit's report, or kSkip and why.
    std::string (*Provoke)(const TempFolder& folder);
    const char* Message;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ReportTheMessageAndLoseNothing) {
    TempFolder folder;
    testing::WriteFile(folder / "height.bmp", HeightMap(64, 48));
    testing::WriteFile(folder / "normal.bmp", {'o', 'l', 'd'});
    const std::string report = GetParam().Provoke(folder);
    if (report.rfind(kSkip, 0) == 0) GTEST_SKIP() << report.substr(std::string(kSkip).size());
    EXPECT_EQ(report, GetParam().Message);
    EXPECT_EQ(testing::ReadFile(folder / "normal.bmp"), (Bytes{'o', 'l', 'd'}));
}

// In a child process: mounts a tmpfs of two pages on `disk`, in a mount
// namespace of the child's own. Returns a skip report where this machine
// does not allow it, else "".
std::string MountTwoPageTmpfs(const std::string& disk) {
    if (!PrivateMounts()) return std::string(kSkip) + "no mount namespace here";
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8k") != 0) return std::string(kSkip) + "no tmpfs mount";
    return "";
}

std::string FullTmpfs(const TempFolder& f) {
    const std::string disk = f / "disk";
    fs::create_directory(disk);
    return InChild([&] {
        // Two pages: the old normal map takes one, the new one needs four.
        if (std::string skip = MountTwoPageTmpfs(disk); !skip.empty()) return skip;
        testing::WriteFile(disk + "/normal.bmp", {'o', 'l', 'd'});
        std::string report = ConvertAndAudit(f / "height.bmp", disk + "/normal.bmp");
        if (testing::ReadFile(disk + "/normal.bmp") != Bytes{'o', 'l', 'd'}) report += " [normal map on tmpfs changed]";
        return report;
    });
}

// A symbolic link to a file yet to be made, on a full disk: no partial file
// appears at the link's target.
std::string DanglingLinkOnFullTmpfs(const TempFolder& f) {
    const std::string disk = f / "disk";
    fs::create_directory(disk);
    return InChild([&] {
        if (std::string skip = MountTwoPageTmpfs(disk); !skip.empty()) return skip;
        fs::create_symlink(disk + "/new.bmp", f / "link.bmp");
        std::string report = ConvertAndAudit(f / "height.bmp", f / "link.bmp");
        if (fs::exists(disk + "/new.bmp")) report += " [partial file at the link's target]";
        for (const auto& entry : fs::directory_iterator(disk)) report += " [left " + entry.path().filename().string() + "]";
        return report;
    });
}

std::string FileSizeLimit(const TempFolder& f) {
    return InChild([&] {
        // Writing past the limit fails with EFBIG instead of killing the process.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return ConvertAndAudit(f / "height.bmp", f / "normal.bmp");
    });
}

std::string ReadOnlyMount(const TempFolder& f) {
    return InChild([&] {
        if (!PrivateMounts()) return std::string(kSkip) + "no mount namespace here";
        const std::string folder = f.path().string();
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return std::string(kSkip) + "no read-only bind mount";
        return ConvertAndAudit(f / "height.bmp", f / "normal.bmp");
    });
}

// As "nobody": a target without write permission in a folder anyone may write.
std::string ReadOnlyTarget(const TempFolder& f) {
    ::chmod(f.path().c_str(), 0777);
    ::chmod((f / "normal.bmp").c_str(), 0444);
    ::chmod((f / "height.bmp").c_str(), 0444);
    return InChild([&] {
        if (!BecomeNobody()) return std::string(kSkip) + "cannot become nobody";
        return ConvertAndAudit(f / "height.bmp", f / "normal.bmp");
    });
}

// As "nobody": a folder without write permission, the target itself writable.
// The temporary file cannot be made, and writing the target in place could
// leave it half written: refused.
std::string ReadOnlyFolder(const TempFolder& f) {
    ::chmod((f / "normal.bmp").c_str(), 0666);
    ::chmod((f / "height.bmp").c_str(), 0444);
    ::chmod(f.path().c_str(), 0555);
    return InChild([&] {
        if (!BecomeNobody()) return std::string(kSkip) + "cannot become nobody";
        return ConvertAndAudit(f / "height.bmp", f / "normal.bmp");
    });
}

// Converts with the descriptor limit at `spare` above the lowest free
// descriptor: 0 leaves none for the height map, 1 one for it and none for
// the normal map. Only the soft limit moves, so it can be lifted again.
std::string ConvertWithDescriptorsToSpare(const TempFolder& f, int spare) {
    return InChild([&] {
        // Failing conversions first, with descriptors to spare: the
        // sanitizers' type check opens files the first time it meets a type,
        // and would report the exception of the limited run as invalid. One
        // fails on the height map, one after reading it, on the normal map.
        ConvertAndAudit(f / "missing.bmp", f / "normal.bmp");
        ConvertAndAudit(f / "height.bmp", f / "missing/normal.bmp");
        rlimit original{};
        ::getrlimit(RLIMIT_NOFILE, &original);
        const rlim_t low = static_cast<rlim_t>(LowestFreeDescriptor() + spare);
        bool held = true;
        std::string report = ConvertAndAudit(f / "height.bmp", f / "normal.bmp", "1", [&](bool on) {
            rlimit l = original;
            l.rlim_cur = on ? low : original.rlim_cur;
            held &= ::setrlimit(RLIMIT_NOFILE, &l) == 0;
        });
        return held ? report : std::string(kSkip) + "no descriptor limit";
    });
}
std::string NoDescriptorForHeightMap(const TempFolder& f) { return ConvertWithDescriptorsToSpare(f, 0); }
std::string NoDescriptorForNormalMap(const TempFolder& f) { return ConvertWithDescriptorsToSpare(f, 1); }

std::string MissingFolderOfNormalMap(const TempFolder& f) { return ConvertAndAudit(f / "height.bmp", f / "none/n.bmp"); }
std::string MissingFolderOfHeightMap(const TempFolder& f) { return ConvertAndAudit(f / "none/h.bmp", f / "normal.bmp"); }
std::string EmptyHeightMapName(const TempFolder& f) { return ConvertAndAudit("", f / "normal.bmp"); }
std::string EmptyNormalMapName(const TempFolder& f) {
    // Run from the folder, so that a stray temporary file would show there.
    const fs::path here = fs::current_path();
    fs::current_path(f.path());
    std::string report = ConvertAndAudit("height.bmp", "");
    for (const auto& entry : fs::directory_iterator(f.path()))
        if (entry.path().filename().string().rfind(".quilvane-", 0) == 0) report += " [left a temporary file]";
    fs::current_path(here);
    return report;
}
std::string FolderAsHeightMap(const TempFolder& f) { return ConvertAndAudit(f.path().string(), f / "normal.bmp"); }
std::string FolderAsNormalMap(const TempFolder& f) {
    fs::create_directory(f / "sub");
    return ConvertAndAudit(f / "height.bmp", f / "sub");
}
// A component longer than the system's 255 bytes: the name is passed whole
// and refused by the system, never cut to fit.
std::string LongComponentNormalMap(const TempFolder& f) {
    return ConvertAndAudit(f / "height.bmp", f / (std::string(256, 'n') + ".bmp"));
}
std::string LongComponentHeightMap(const TempFolder& f) {
    return ConvertAndAudit(f / (std::string(256, 'h') + ".bmp"), f / "normal.bmp");
}
// A whole name longer than the system's 4095 bytes.
std::string OverlongNormalMapPath(const TempFolder& f) {
    std::string name = f.path().string();
    while (name.size() < 5000) name += "/" + std::string(200, 'd');
    return ConvertAndAudit(f / "height.bmp", name + "/n.bmp");
}
std::string ZeroScaleOverTheHeightMapItself(const TempFolder& f) {
    const Bytes before = testing::ReadFile(f / "height.bmp");
    std::string report = ConvertAndAudit(f / "height.bmp", f / "height.bmp", "0");
    if (testing::ReadFile(f / "height.bmp") != before) report += " [height map changed]";
    return report;
}

std::vector<FaultCase> Cases() {
    std::vector<FaultCase> cases = {
        {"FullTmpfs", FullTmpfs, "Disk full"},
        {"DanglingLinkOnFullTmpfs", DanglingLinkOnFullTmpfs, "Disk full"},
        {"FileSizeLimit", FileSizeLimit, "Disk full"},
        {"ReadOnlyMount", ReadOnlyMount, "File access denied"},
        {"ReadOnlyTarget", ReadOnlyTarget, "File access denied"},
        {"ReadOnlyFolder", ReadOnlyFolder, "File access denied"},
        {"NoDescriptorForHeightMap", NoDescriptorForHeightMap, "Too many open files"},
        {"NoDescriptorForNormalMap", NoDescriptorForNormalMap, "Too many open files"},
        {"MissingFolderOfNormalMap", MissingFolderOfNormalMap, "Invalid filename"},
        {"MissingFolderOfHeightMap", MissingFolderOfHeightMap, "Invalid filename"},
        {"EmptyHeightMapName", EmptyHeightMapName, "File not found"},
        {"EmptyNormalMapName", EmptyNormalMapName, "File not found"},
        {"FolderAsHeightMap", FolderAsHeightMap, "File access denied"},
        {"FolderAsNormalMap", FolderAsNormalMap, "File access denied"},
        {"LongComponentNormalMap", LongComponentNormalMap, "Invalid filename"},
        {"LongComponentHeightMap", LongComponentHeightMap, "Invalid filename"},
        {"OverlongNormalMapPath", OverlongNormalMapPath, "Invalid filename"},
        {"ZeroScaleOverTheHeightMapItself", ZeroScaleOverTheHeightMapItself, "Invalid floating point operation"},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(System, Faults, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Names longer than 259 characters work when the system takes them: they
// are passed whole, never cut.
TEST(Names, LongerThan259CharactersConvert) {
    TempFolder folder;
    std::string path = folder.path().string();
    while (path.size() < 300) {
        path += "/" + std::string(60, 'f');
        fs::create_directory(path);
    }
    testing::WriteFile(path + "/height.bmp", HeightMap(5, 3));
    const std::string out = path + "/" + std::string(200, 'n') + ".bmp";
    ASSERT_GT(out.size(), 259u);
    EXPECT_EQ(ConvertAndAudit(path + "/height.bmp", out), "");
    EXPECT_EQ(testing::ReadFile(out).size(), 54u + 3 * 5 * 3);
}

// A link to a file yet to be made: the file is made where the link points,
// through a relative link and a chain of two, and the links stay links.
TEST(Links, DanglingLinksGetTheirTargetMade) {
    TempFolder folder;
    testing::WriteFile(folder / "height.bmp", HeightMap(4, 2));
    fs::create_directory(folder / "maps");
    fs::create_symlink("maps/normal.bmp", folder / "second.bmp");
    fs::create_symlink(folder / "second.bmp", folder / "first.bmp");
    EXPECT_EQ(ConvertAndAudit(folder / "height.bmp", folder / "first.bmp"), "");
    EXPECT_EQ(testing::ReadFile(folder / "maps/normal.bmp").size(), 54u + 3 * 8);
    EXPECT_TRUE(fs::is_symlink(folder / "first.bmp"));
    EXPECT_TRUE(fs::is_symlink(folder / "second.bmp"));
    EXPECT_EQ(fs::directory_iterator(folder / "maps")->path().filename(), "normal.bmp");
}

// Targets whose path or name is near the system's limits: a path of up to
// 4095 bytes with a short name, and a name of 255 bytes. The temporary file
// must not make a legal target fail.
TEST(Names, TargetsNearTheLimitsConvert) {
    TempFolder folder;
    testing::WriteFile(folder / "height.bmp", HeightMap(5, 3));
    std::string deep = folder.path().string();
    while (deep.size() < 4095 - 6 - 201) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(4095 - 6 - deep.size() - 1, 'e');
    fs::create_directories(deep);
    for (const std::string& target : {deep + "/n.bmp", folder / (std::string(251, 'n') + ".bmp")}) {
        SCOPED_TRACE(target.size());
        EXPECT_EQ(ConvertAndAudit(folder / "height.bmp", target), "");
        EXPECT_EQ(testing::ReadFile(target).size(), 54u + 3 * 5 * 3);
    }
    EXPECT_EQ((deep + "/n.bmp").size(), 4095u);
}

// A link is never replaced by the output: written through to its target, or
// a clear failure. Each case stages a link in a child process (they change
// the working folder and the descriptors) and reports what went wrong.
TEST(Links, NeverReplacedByTheOutput) {
    struct Case {
        const char* Name;
        std::string (*Run)(const TempFolder& folder, const Bytes& expected);
    };
    const Case cases[] = {
        // In a folder whose absolute path is longer than the system allows:
        // reached by its relative name, the link leads to its target.
        {"in a folder past the path limit",
         [](const TempFolder& f, const Bytes& expected) {
             return InChild([&] {
                 int fd = ::open(f.path().c_str(), O_RDONLY | O_DIRECTORY);
                 for (int level = 0; level < 25 && fd >= 0; ++level) {
                     const std::string name(200, 'd');
                     ::mkdirat(fd, name.c_str(), 0755);
                     const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
                     ::close(fd);
                     fd = next;
                 }
                 if (fd < 0 || ::fchdir(fd) != 0) return std::string("cannot stage the deep folder");
                 testing::WriteFile("target.bmp", {'o', 'l', 'd'});
                 ::symlink("target.bmp", "link.bmp");
                 std::string report = ConvertAndAudit(f / "height.bmp", "link.bmp");
                 struct stat link;
                 if (::lstat("link.bmp", &link) != 0 || !S_ISLNK(link.st_mode)) report += " [link replaced]";
                 if (testing::ReadFile("target.bmp") != expected) report += " [target not written]";
                 return report;
             });
         }},
        // To a file with no path of its own (as /dev/stdout is when standard
        // output is a deleted file): written through the link.
        {"to a file without a path",
         [](const TempFolder& f, const Bytes& expected) {
             return InChild([&] {
                 const int fd = ::open((f / "gone.bmp").c_str(), O_RDWR | O_CREAT, 0644);
                 if (fd < 0 || ::write(fd, "old", 3) != 3 || ::unlink((f / "gone.bmp").c_str()) != 0)
                     return std::string("cannot stage the deleted file");
                 fs::create_symlink("/proc/self/fd/" + std::to_string(fd), f / "out.bmp");
                 std::string report = ConvertAndAudit(f / "height.bmp", f / "out.bmp");
                 if (!fs::is_symlink(f / "out.bmp")) report += " [link replaced]";
                 struct stat info;
                 Bytes written(expected.size() + 8);
                 const ssize_t got = ::pread(fd, written.data(), written.size(), 0);
                 written.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
                 if (::fstat(fd, &info) != 0 || written != expected) report += " [deleted file not written]";
                 return report;
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempFolder folder;
        testing::WriteFile(folder / "height.bmp", HeightMap(5, 3));
        EXPECT_EQ(ConvertAndAudit(folder / "height.bmp", folder / "expected.bmp"), "");
        EXPECT_EQ(c.Run(folder, testing::ReadFile(folder / "expected.bmp")), "");
        // Deeper than the temporary folder's removal can follow by path.
        std::system(("rm -rf '" + folder.path().string() + "'").c_str());
    }
}

// Replacing a file keeps its owner and then its mode, setuid and setgid
// bits included (a change of owner clears them, so the order matters).
TEST(Links, ReplacingKeepsOwnerAndSpecialModeBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
    TempFolder folder;
    testing::WriteFile(folder / "height.bmp", HeightMap(5, 3));
    testing::WriteFile(folder / "normal.bmp", {'o', 'l', 'd'});
    ASSERT_EQ(::chown((folder / "normal.bmp").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((folder / "normal.bmp").c_str(), 06755), 0);
    EXPECT_EQ(ConvertAndAudit(folder / "height.bmp", folder / "normal.bmp"), "");
    struct stat info;
    ASSERT_EQ(::stat((folder / "normal.bmp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 06755u);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_size, 54 + 3 * 5 * 3);
}

// Too little memory for the conversion, in a child with a low address-space
// limit: every allocation that fails ends in "Out of memory", never in a
// crash, whichever path runs out first.
TEST(Memory, TooLittleEndsInOutOfMemory) {
#ifdef QUILVANE_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#else
    TempFolder folder;
    testing::WriteFile(folder / "height.bmp", HeightMap(2048, 2048));  // 12 MiB
    testing::WriteFile(folder / "normal.bmp", {'o', 'l', 'd'});
    // With little room above what the process already uses, the 12 MiB
    // buffers of the four routines cannot be had.
    const std::string report = InChild([&] {
        std::ifstream status("/proc/self/status");
        std::string line;
        rlim_t used = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
        const rlimit limit{used + (8u << 20), used + (8u << 20)};
        ::setrlimit(RLIMIT_AS, &limit);
        std::string r;
        try {
            ReadImageState s;
            const ByteBuffer heights = ReadImageRGB(folder / "height.bmp", s.ImageWidth, s.ImageHeight, s.FileHeader,
                                                    s.InfoHeader, s.PixelDataSize);
            WriteNormalMapRGB(s, folder / "normal.bmp", 1, heights);
        } catch (const QuilvaneError& e) {
            r = e.what();
        }
        return r;
    });
    EXPECT_EQ(report, "Out of memory");
    EXPECT_EQ(testing::ReadFile(folder / "normal.bmp"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"height.bmp", "normal.bmp"}));
#endif
}

// The write command with the address space squeezed step by step: each run
// either converts or reports "Out of memory", and loses nothing.
TEST(Memory, WriteCommandUnderShrinkingLimits) {
#ifdef QUILVANE_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#else
    TempFolder folder;
    testing::WriteFile(folder / "height.bmp", HeightMap(2048, 2048));
    testing::WriteFile(folder / "normal.bmp", {'o', 'l', 'd'});
    std::set<std::string> seen;
    for (const unsigned mib : {64u, 16u, 4u, 1u, 0u}) {
        const std::string report = InChild([&] {
            std::ifstream status("/proc/self/status");
            std::string line;
            rlim_t used = 0;
            while (std::getline(status, line))
                if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
            const rlimit limit{used + (rlim_t{mib} << 20), used + (rlim_t{mib} << 20)};
            ::setrlimit(RLIMIT_AS, &limit);
            std::string r = ConvertAndAudit(folder / "height.bmp", folder / "probe.bmp");
            return r;
        });
        SCOPED_TRACE(std::to_string(mib) + " MiB to spare");
        std::printf("%3u MiB to spare: %s\n", mib, report.empty() ? "converted" : report.c_str());
        EXPECT_TRUE(report == "" || report == "Out of memory") << report;
        seen.insert(report);
        std::error_code ignored;
        fs::remove(folder / "probe.bmp", ignored);
    }
    EXPECT_TRUE(seen.count("Out of memory")) << "no limit was low enough";
    EXPECT_EQ(testing::ReadFile(folder / "normal.bmp"), (Bytes{'o', 'l', 'd'}));
#endif
}

// A height map that another program cuts short while a conversion reads it,
// at a moment drawn anew for each run: each conversion either gives exactly
// the normal map of the whole file (the cut came after its last read), or
// fails with a read or size message; an existing normal map is then intact
// and no temporary file is left. The file is written whole again only
// between conversions: a rewrite racing a read can hand that read a page the
// system has not filled yet, which no reader could tell from the file's own
// bytes. For the same reason the cut lands on a page boundary.
TEST(ChangingHeightMap, ConvertsWholeOrFailsCleanly) {
    TempFolder folder;
    const Bytes whole = HeightMap(1024, 512);  // 1.5 MiB
    testing::WriteFile(folder / "height.bmp", whole);
    ASSERT_EQ(ConvertAndAudit(folder / "height.bmp", folder / "reference.bmp"), "");
    const Bytes reference = testing::ReadFile(folder / "reference.bmp");
    const Bytes old = {'o', 'l', 'd'};

    std::map<std::string, int> outcomes;
    auto metTheChange = [&] { return outcomes.count("Read beyond end of file") + outcomes.count(kTooLittlePixelData) > 0; };
    auto converted = [&] { return outcomes.count("") > 0; };
    std::minstd_rand random(7);
    // At least 150 runs, more on a busy machine until both outcomes are seen.
    for (int i = 0; i < 150 || ((!metTheChange() || !converted()) && i < 3000); ++i) {
        testing::WriteFile(folder / "height.bmp", whole);
        testing::WriteFile(folder / "normal.bmp", old);
        // Mostly within the conversion (about a millisecond here), sometimes after it.
        const auto delay = std::chrono::microseconds(random() % 3000);
        std::thread cutter([&] {
            std::this_thread::sleep_for(delay);
            if (::truncate((folder / "height.bmp").c_str(), 4096) != 0) ADD_FAILURE() << "truncate failed";
        });
        const std::string report = ConvertAndAudit(folder / "height.bmp", folder / "normal.bmp");
        cutter.join();
        ++outcomes[report];
        if (report.empty()) {
            EXPECT_EQ(testing::ReadFile(folder / "normal.bmp"), reference) << "run " << i;
        } else {
            EXPECT_TRUE(report == "Read beyond end of file" || report == kTooLittlePixelData) << report;
            EXPECT_EQ(testing::ReadFile(folder / "normal.bmp"), old) << "run " << i;
        }
    }
    for (const auto& [report, count] : outcomes)
        std::printf("%4d × %s\n", count, report.empty() ? "converted" : report.c_str());
    EXPECT_TRUE(metTheChange()) << "no conversion met the change";
}

}  // namespace
}  // namespace quilvane
