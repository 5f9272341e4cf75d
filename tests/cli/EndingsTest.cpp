// The quilvane command run as a process where a run can go wrong from
// outside: a batch over a folder someone else prepared (links, pipes,
// devices and folders at the normal maps' names, a pipe as a height map, a
// very deep tree), every signal that can end a run, and the limits of
// `ulimit` (file size, open files, stack). Each case checks that nothing is
// written outside what the batch was given, that no temporary file is left
// and that the exit status tells what happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "RunProcess.h"
#include "TestFiles.h"
#include <quilvane/WriteCommand.h>

namespace quilvane {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ProcessResult;
using testing::Exited;
using testing::SignalPending;
using testing::TempFolder;
using testing::WaitFor;

const Bytes kHeights = {10, 60, 200, 90, 0, 255};
const Bytes kKeep = {'k', 'e', 'e', 'p'};

// The temporary files left anywhere below `folder`.
std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> left;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->path().filename().string().rfind(".quilvane-", 0) == 0) left.push_back(it->path().string());
    return left;
}

// Whether a temporary file exists directly in `folder` now.
bool TemporaryIn(const fs::path& folder) {
    std::error_code ignored;
    for (auto it = fs::directory_iterator(folder, ignored); it != fs::directory_iterator(); it.increment(ignored))
        if (it->path().filename().string().rfind(".quilvane-", 0) == 0) return true;
    return false;
}

std::multiset<std::string> Lines(const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

class EndingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder.path() / "in");
        fs::create_directories(folder.path() / "victim");
        Put("in/a.bmp", testing::MakeHeightBitmap24(3, 2, kHeights));
        Put("in/ok.bmp", testing::MakeHeightBitmap24(3, 2, kHeights));
        Put("victim/keep.txt", kKeep);
    }

    void Put(const std::string& name, const Bytes& bytes) { testing::WriteFile(folder / name, bytes); }
    Bytes Get(const std::string& name) { return testing::ReadFile(folder / name); }

    // Runs quilvane in the test's folder; killed (and the test failed) when
    // it has not ended after `seconds`.
    ProcessResult Quilvane(const std::vector<std::string>& arguments, int seconds = 30) {
        return Run(QUILVANE_EXECUTABLE, arguments, seconds);
    }

    // Runs quilvane through the shell after `limits` (ulimit commands), with
    // only the standard descriptors open, as from a terminal.
    ProcessResult Limited(const std::string& limits, const std::vector<std::string>& arguments) {
        const std::string closeInherited = "for i in $(seq 3 63); do eval \"exec $i>&-\"; done; ";
        std::vector<std::string> shell = {"-c", closeInherited + limits + "; exec \"$0\" \"$@\"", QUILVANE_EXECUTABLE};
        shell.insert(shell.end(), arguments.begin(), arguments.end());
        return Run("/bin/bash", shell, 60);  // bash: descriptors above 9 can be closed
    }

    ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments, int seconds,
                      std::function<void(int)> whileRunning = {}) {
        testing::ProcessOptions options;
        options.WorkingFolder = folder.path().string();
        options.WhileRunning = [&](int child) {
            if (whileRunning) whileRunning(child);
            if (!WaitFor([&] { return Exited(child); }, seconds)) {
                ADD_FAILURE() << "still running after " << seconds << " s: " << ::testing::PrintToString(arguments);
                ::kill(child, SIGKILL);
            }
        };
        return testing::RunProcess(program, arguments, options);
    }

    // A height map large enough that its conversion lasts a while.
    void PutLarge(const std::string& name) {
        const int side = 3000;
        Bytes heights(static_cast<std::size_t>(side) * side);
        for (std::size_t i = 0; i < heights.size(); ++i) heights[i] = static_cast<std::uint8_t>(i * 37 % 251);
        Put(name, testing::MakeHeightBitmap24(side, side, heights));
    }

    // What a single conversion with the default options writes for `name`.
    Bytes Expected(const std::string& name) {
        WriteCommand({folder / name, folder / "expected.out", "1", SampleLayout::RGB, OutputFormat::RGB, "."});
        const Bytes bytes = testing::ReadFile(folder / "expected.out");
        fs::remove(folder / "expected.out");
        return bytes;
    }

    TempFolder folder;
};

// ---- A batch never writes outside what it was given -----------------------

struct NotRegularCase {
    const char* Kind;
    std::function<bool(const fs::path& name)> Make;  // makes it at `name`; false when this machine cannot
    const char* Message;
};

TEST_F(EndingsTest, ABatchDoesNotWriteThroughANormalMapNameThatIsNoRegularFile) {
    const std::vector<NotRegularCase> cases = {
        {"a link to a file outside",
         [](const fs::path& n) { return ::symlink("../victim/keep.txt", n.c_str()) == 0; }, "a symbolic link"},
        {"a dangling link", [](const fs::path& n) { return ::symlink("../victim/new.txt", n.c_str()) == 0; },
         "a symbolic link"},
        {"a link to a folder", [](const fs::path& n) { return ::symlink("../victim", n.c_str()) == 0; },
         "a symbolic link"},
        {"a pipe", [](const fs::path& n) { return ::mkfifo(n.c_str(), 0600) == 0; }, "a pipe"},
        {"a folder", [](const fs::path& n) { return fs::create_directory(n); }, "a folder"},
        {"a device", [](const fs::path& n) { return ::mknod(n.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         "a device"},
    };
    for (const NotRegularCase& c : cases) {
        SCOPED_TRACE(c.Kind);
        const fs::path name = folder.path() / "in/a_normal.bmp";
        fs::remove_all(name);
        fs::remove(folder.path() / "in/ok_normal.bmp");
        if (!c.Make(name)) {
            std::cout << "cannot make " << c.Kind << " here\n";
            continue;
        }
        const auto before = fs::symlink_status(name).type();
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"-r", "in"}, std::vector<std::string>{"-j", "1", "in/a.bmp", "in/ok.bmp"}}) {
            const ProcessResult result = Quilvane(arguments);
            EXPECT_EQ(result.ExitStatus, 1) << result.Errors;
            EXPECT_EQ(result.Errors,
                      std::string("in/a.bmp: in/a_normal.bmp is ") + c.Message +
                          "; a batch writes over regular files only.\n");
            EXPECT_EQ(result.Output.rfind("1 converted, 1 failed; ", 0), 0u) << result.Output;
            // The others go on; nothing changed outside.
            EXPECT_EQ(Get("in/ok_normal.bmp"), Expected("in/ok.bmp"));
            EXPECT_EQ(fs::symlink_status(name).type(), before);
            EXPECT_EQ(Get("victim/keep.txt"), kKeep);
            EXPECT_FALSE(fs::exists(folder.path() / "victim/new.txt"));
            EXPECT_EQ(Leftovers(folder.path()), std::vector<std::string>{});
        }
    }
    // The one-file form, where the user names the target, writes through the link.
    fs::remove_all(folder.path() / "in/a_normal.bmp");
    fs::create_symlink("../victim/keep.txt", folder.path() / "in/a_normal.bmp");
    const ProcessResult one = Quilvane({"in/a.bmp", "in/a_normal.bmp"});
    EXPECT_EQ(one.ExitStatus, 0) << one.Errors;
    EXPECT_TRUE(fs::is_symlink(folder.path() / "in/a_normal.bmp"));
    EXPECT_EQ(Get("victim/keep.txt"), Expected("in/a.bmp"));
}

// With -o, the subfolders a batch repeats below the output folder are its
// own: one that is already there as a link to a folder elsewhere is not
// written through (nor are folders made through it); its files fail as a
// link at a normal map's name does, and the others go on. The output folder
// itself, which the user names, is used as named, a link included.
TEST_F(EndingsTest, ABatchDoesNotWriteThroughALinkedFolderInsideItsOutputFolder) {
    fs::create_directories(folder.path() / "in/sub/deeper");
    Put("in/sub/b.bmp", testing::MakeHeightBitmap24(3, 2, kHeights));
    Put("in/sub/deeper/c.bmp", testing::MakeHeightBitmap24(3, 2, kHeights));
    struct Case {
        const char* Kind;
        const char* Link;    // made in out/
        const char* Target;  // what it points to
        std::multiset<std::string> Errors;
        int Converted;
    };
    const std::string refused = " is a symbolic link; a batch writes over regular files only.";
    const std::vector<Case> cases = {
        {"a link to a folder outside", "sub", "../victim",
         {"in/sub/b.bmp: out/sub" + refused, "in/sub/deeper/c.bmp: out/sub" + refused}, 2},
        {"a dangling link", "sub", "../victim/new", {"in/sub/b.bmp: out/sub" + refused,
         "in/sub/deeper/c.bmp: out/sub" + refused}, 2},
        {"a link one level further down", "sub/deeper", "../../victim",
         {"in/sub/deeper/c.bmp: out/sub/deeper" + refused}, 3},
    };
    for (const Case& c : cases) {
        for (const std::string output : {"out", "out/"}) {
            SCOPED_TRACE(std::string(c.Kind) + ", -o " + output);
            fs::remove_all(folder.path() / "out");
            const fs::path link = folder.path() / "out" / c.Link;
            fs::create_directories(link.parent_path());
            fs::create_symlink(c.Target, link);
            const ProcessResult result = Quilvane({"-r", "-j", "1", "-o", output, "in"});
            EXPECT_EQ(result.ExitStatus, 1) << result.Errors;
            EXPECT_EQ(Lines(result.Errors), c.Errors) << result.Errors;
            EXPECT_EQ(result.Output.rfind(std::to_string(c.Converted) + " converted, " +
                                              std::to_string(c.Errors.size()) + " failed; ",
                                          0),
                      0u)
                << result.Output;
            // The others go on; the link stays; nothing is made or changed outside.
            EXPECT_EQ(Get("out/a_normal.bmp"), Expected("in/a.bmp"));
            EXPECT_EQ(Get("out/ok_normal.bmp"), Expected("in/ok.bmp"));
            EXPECT_TRUE(fs::is_symlink(link));
            std::vector<std::string> victim;
            for (const auto& entry : fs::directory_iterator(folder.path() / "victim"))
                victim.push_back(entry.path().filename().string());
            EXPECT_EQ(victim, std::vector<std::string>{"keep.txt"});
            EXPECT_EQ(Get("victim/keep.txt"), kKeep);
            EXPECT_EQ(Leftovers(folder.path()), std::vector<std::string>{});
        }
    }
    // An output folder that is itself a link, named by the user, is written through.
    fs::remove_all(folder.path() / "out");
    fs::create_directories(folder.path() / "elsewhere");
    fs::create_directory_symlink("elsewhere", folder.path() / "out");
    const ProcessResult named = Quilvane({"-r", "-q", "-o", "out", "in"});
    EXPECT_EQ(named.ExitStatus, 0) << named.Errors;
    EXPECT_EQ(Get("elsewhere/sub/deeper/c_normal.bmp"), Expected("in/sub/deeper/c.bmp"));
}

TEST_F(EndingsTest, APipeAsAHeightMapDoesNotHoldABatchForever) {
    // Named in a batch with no program writing to it: fails after a while.
    ASSERT_EQ(::mkfifo((folder / "in/pipe.bmp").c_str(), 0600), 0);
    const ProcessResult named = Quilvane({"--batch", "in/pipe.bmp", "in/a.bmp"});
    EXPECT_EQ(named.ExitStatus, 1);
    EXPECT_EQ(named.Errors, "in/pipe.bmp: No program writes to the pipe in/pipe.bmp.\n");
    EXPECT_EQ(Get("in/a_normal.bmp"), Expected("in/a.bmp"));
    // Found in a folder it is no height map at all.
    fs::remove(folder.path() / "in/a_normal.bmp");
    const ProcessResult found = Quilvane({"in"}, 5);
    EXPECT_EQ(found.ExitStatus, 0) << found.Errors;
    EXPECT_EQ(found.Output.rfind("2 converted, 0 failed; ", 0), 0u) << found.Output;
}

// ---- Every way a run can end leaves nothing behind ------------------------

struct SignalCase {
    std::vector<std::string> Arguments;
    std::vector<int> Signals;  // sent one after the other while the temporary file exists
    int EndingSignal;          // the signal the run ends by; 0: it exits with status 1
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.Arguments) << " " << ::testing::PrintToString(c.Signals);
}

class EndingsSignalTest : public EndingsTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(EndingsSignalTest, EndsWithoutATemporaryFileAndNeverAsSuccess) {
    const SignalCase& c = GetParam();
    PutLarge("in/large.bmp");
    Put("in/large_normal.bmp", kKeep);
    bool caught = false;
    const ProcessResult result = Run(QUILVANE_EXECUTABLE, c.Arguments, 60, [&](int child) {
        // Each signal is sent while the conversion writes its temporary
        // file, the next as soon as the one before has been taken (two
        // pending at once would count as one).
        caught = WaitFor([&] { return TemporaryIn(folder.path() / "in") || Exited(child); });
        for (int signal : c.Signals) {
            caught = caught && TemporaryIn(folder.path() / "in");
            if (!caught) break;
            ::kill(child, signal);
            WaitFor([&] { return !SignalPending(child, signal) || Exited(child); });
        }
    });
    if (!caught) GTEST_SKIP() << "the conversion ended before every signal could be sent";
    EXPECT_EQ(result.Signal, c.EndingSignal) << result.Errors;
    EXPECT_EQ(result.ExitStatus, c.EndingSignal ? -1 : 1) << result.Errors;
    EXPECT_EQ(Leftovers(folder.path()), std::vector<std::string>{});
    const Bytes after = Get("in/large_normal.bmp");
    // Either as it was or, for a batch that finished the file, whole.
    if (after != kKeep) {
        EXPECT_EQ(after, Expected("in/large.bmp"));
    }
    if (!c.EndingSignal) {
        EXPECT_NE(result.Output.find("(interrupted)"), std::string::npos) << result.Output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndingsSignalTest,
    ::testing::Values(
        // The one-file form ends at once, by the signal, on each of them.
        SignalCase{{"in/large.bmp", "in/large_normal.bmp"}, {SIGINT}, SIGINT},
        SignalCase{{"in/large.bmp", "in/large_normal.bmp"}, {SIGTERM}, SIGTERM},
        SignalCase{{"in/large.bmp", "in/large_normal.bmp"}, {SIGHUP}, SIGHUP},
        SignalCase{{"in/large.bmp", "in/large_normal.bmp"}, {SIGQUIT}, SIGQUIT},
        // A batch: SIGTERM, SIGHUP or a second Ctrl-C end it at once.
        SignalCase{{"--batch", "in/large.bmp"}, {SIGTERM}, SIGTERM},
        SignalCase{{"--batch", "in/large.bmp"}, {SIGHUP}, SIGHUP},
        SignalCase{{"--batch", "in/large.bmp"}, {SIGINT, SIGINT}, SIGINT},
        // A first Ctrl-C finishes the only file, and the run is still interrupted.
        SignalCase{{"--batch", "in/large.bmp"}, {SIGINT}, 0}));

TEST_F(EndingsTest, AFileSizeLimitEndsInDiskFullWithNothingLeft) {
    PutLarge("in/large.bmp");
    Put("in/large_normal.bmp", kKeep);
    const ProcessResult one = Limited("ulimit -f 64", {"in/large.bmp", "in/large_normal.bmp"});
    EXPECT_EQ(one.Signal, 0);
    EXPECT_EQ(one.ExitStatus, 1);
    EXPECT_EQ(one.Errors, "Disk full.\n");
    const ProcessResult batch = Limited("ulimit -f 64", {"--batch", "in/large.bmp", "in/a.bmp"});
    EXPECT_EQ(batch.Signal, 0);
    EXPECT_EQ(batch.ExitStatus, 1);
    EXPECT_EQ(batch.Errors, "in/large.bmp: Disk full.\n");
    EXPECT_EQ(Get("in/a_normal.bmp"), Expected("in/a.bmp"));
    EXPECT_EQ(Get("in/large_normal.bmp"), kKeep);
    EXPECT_EQ(Leftovers(folder.path()), std::vector<std::string>{});
}

// ---- Limits of the descriptors and the stack ------------------------------

TEST_F(EndingsTest, AFewDescriptorsLowerTheConcurrencyOrAreSaidOnce) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own (a pipe to test
    // whether memory is readable when it checks a type), so a limit this low
    // makes it report errors that are not the program's.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    for (int i = 0; i < 12; ++i) Put("in/many" + std::to_string(i) + ".bmp", testing::MakeHeightBitmap24(3, 2, kHeights));
    const ProcessResult few = Limited("ulimit -n 6", {"-j", "4", "in"});
    EXPECT_EQ(few.ExitStatus, 0) << few.Errors;
    EXPECT_EQ(few.Errors, "");
    EXPECT_EQ(few.Output.rfind("14 converted, 0 failed; ", 0), 0u) << few.Output;
    for (int i = 0; i < 12; ++i) EXPECT_EQ(Get("in/many" + std::to_string(i) + "_normal.bmp"), Expected("in/a.bmp"));

    // Too few for one conversion (the program itself loads with fewer).
    const ProcessResult none = Limited("ulimit -n 5", {"-j", "4", "in/a.bmp", "in/ok.bmp"});
    EXPECT_EQ(none.ExitStatus, 1);
    EXPECT_EQ(none.Errors,
              "Too many open files: a conversion needs 3 file descriptors and 2 are free; raise ulimit -n.\n");
}

// Makes `levels` nested folders named `name` below `top`, through
// descriptors (the path may grow past the system's limit); returns the
// relative path of the `keepAt`-th.
std::string NestFolders(const fs::path& top, const std::string& name, int levels, int keepAt) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    std::string path = top.filename().string(), kept;
    for (int level = 1; level <= levels && fd >= 0; ++level) {
        ::mkdirat(fd, name.c_str(), 0755);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        path += "/" + name;
        if (level == keepAt) kept = path;
    }
    if (fd >= 0) ::close(fd);
    return kept;
}

TEST_F(EndingsTest, ADeepTreeIsWalkedOnASmallStackAndATooLongFolderPathIsAnInvalidName) {
    // 1900 levels: the path stays within the system's limit, and the walk
    // goes all the way down.
    fs::create_directories(folder.path() / "deep");
    const std::string bottom = NestFolders(folder.path() / "deep", "d", 1900, 1900);
    Put(bottom + "/x.bmp", testing::MakeHeightBitmap24(3, 2, kHeights));
    const ProcessResult deep = Limited("ulimit -s 256", {"-r", "deep"});
    EXPECT_EQ(deep.Signal, 0);
    EXPECT_EQ(deep.ExitStatus, 0) << deep.Errors.substr(0, 200);
    EXPECT_EQ(Get(bottom + "/x_normal.bmp"), Expected("in/a.bmp"));

    // Longer names: the folders past the limit fail as the one-file form
    // names such a path, once, and the rest converts.
    fs::create_directories(folder.path() / "long");
    const std::string middle = NestFolders(folder.path() / "long", "dd", 1900, 100);
    Put(middle + "/y.bmp", testing::MakeHeightBitmap24(3, 2, kHeights));
    const ProcessResult tooLong = Limited("ulimit -s 256", {"-r", "long"});
    EXPECT_EQ(tooLong.Signal, 0);
    EXPECT_EQ(tooLong.ExitStatus, 1);
    const std::multiset<std::string> lines = Lines(tooLong.Errors);
    ASSERT_EQ(lines.size(), 1u) << tooLong.Errors.substr(0, 200);
    const std::string& line = *lines.begin();
    EXPECT_EQ(line.substr(line.size() - 19), ": Invalid filename.") << line.substr(line.size() - 100);
    EXPECT_EQ(Get(middle + "/y_normal.bmp"), Expected("in/a.bmp"));
    // The temporary folder's own removal walks paths; rm manages deep trees.
    std::system(("rm -rf '" + (folder / "long") + "' '" + (folder / "deep") + "'").c_str());
}

}  // namespace
}  // namespace quilvane
