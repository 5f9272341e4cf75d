// Batch conversion with the quilvane command, run as a process: which files
// are written where, mixed good and bad height maps, clashes, no-overwrite,
// dry runs, exit statuses, the progress line on a terminal and an interrupt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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
using testing::SignalPending;
using testing::TempFolder;
using testing::WaitFor;

// Lopsided height maps of different sizes, so outputs cannot be mixed up.
const Bytes kHeights32 = {10, 60, 200, 90, 0, 255};
const Bytes kHeights23 = {7, 250, 33, 128, 64, 1};

class BatchTest : public ::testing::Test {
protected:
    // in/a.bmp, in/sub/b.bmp, in/sub/deeper/c.BMP and a file that is no
    // height map, in/notes.txt.
    void SetUp() override {
        fs::create_directories(folder.path() / "in/sub/deeper");
        Put("in/a.bmp", testing::MakeHeightBitmap24(3, 2, kHeights32));
        Put("in/sub/b.bmp", testing::MakeHeightBitmap24(2, 3, kHeights23));
        Put("in/sub/deeper/c.BMP", testing::MakeHeightBitmap24(6, 1, kHeights32));
        Put("in/notes.txt", {'h', 'i'});
    }

    void Put(const std::string& name, const Bytes& bytes) { testing::WriteFile(folder / name, bytes); }
    Bytes Get(const std::string& name) { return testing::ReadFile(folder / name); }

    // Runs quilvane in the test's folder.
    ProcessResult Quilvane(const std::vector<std::string>& arguments, bool terminal = false,
                           std::function<void(int)> whileRunning = {}) {
        testing::ProcessOptions options;
        options.WorkingFolder = folder.path().string();
        options.ErrorToTerminal = terminal;
        options.WhileRunning = std::move(whileRunning);
        return testing::RunProcess(QUILVANE_EXECUTABLE, arguments, options);
    }

    // What a single conversion with the default options writes for `name`.
    Bytes Expected(const std::string& name) {
        WriteCommand({folder / name, folder / "expected.out", "1", SampleLayout::RGB, OutputFormat::RGB, "."});
        const Bytes bytes = testing::ReadFile(folder / "expected.out");
        fs::remove(folder / "expected.out");
        return bytes;
    }

    // Every file below the folder, as relative names.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder.path()))
            if (entry.is_regular_file()) names.insert(entry.path().lexically_relative(folder.path()).string());
        return names;
    }

    TempFolder folder;
    const std::set<std::string> inputs = {"in/a.bmp", "in/sub/b.bmp", "in/sub/deeper/c.BMP", "in/notes.txt"};
};

struct LayoutCase {
    std::vector<std::string> Arguments;
    std::map<std::string, std::string> Written;  // normal map → its height map
};

// Names each case by its command line, in test output and in ctest.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.Arguments); }

class BatchLayoutTest : public BatchTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(BatchLayoutTest, WritesEachNormalMapWhereThePatternSays) {
    const LayoutCase& c = GetParam();
    std::map<std::string, Bytes> expected;  // before a height map may be replaced
    for (const auto& [normalMap, heightMap] : c.Written) expected[normalMap] = Expected(heightMap);
    const ProcessResult result = Quilvane(c.Arguments);
    ASSERT_EQ(result.ExitStatus, 0) << result.Errors;
    EXPECT_EQ(result.Errors, "");
    EXPECT_EQ(result.Output.rfind(std::to_string(c.Written.size()) + " converted, 0 failed; ", 0), 0u)
        << result.Output;
    std::set<std::string> files = inputs;
    for (const auto& [normalMap, bytes] : expected) {
        files.insert(normalMap);
        EXPECT_EQ(Get(normalMap), bytes) << normalMap;
    }
    EXPECT_EQ(Files(), files);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchLayoutTest,
    ::testing::Values(
        // One operand is a batch; a folder gives its *.bmp, not its subfolders'.
        LayoutCase{{"in"}, {{"in/a_normal.bmp", "in/a.bmp"}}},
        LayoutCase{{"--recursive", "in"},
                   {{"in/a_normal.bmp", "in/a.bmp"},
                    {"in/sub/b_normal.bmp", "in/sub/b.bmp"},
                    {"in/sub/deeper/c_normal.bmp", "in/sub/deeper/c.BMP"}}},
        // The output folder is made and repeats the layout below the folder named.
        LayoutCase{{"-r", "-o", "out/maps", "-p", "NAME.nrm.bmp", "in"},
                   {{"out/maps/a.nrm.bmp", "in/a.bmp"},
                    {"out/maps/sub/b.nrm.bmp", "in/sub/b.bmp"},
                    {"out/maps/sub/deeper/c.nrm.bmp", "in/sub/deeper/c.BMP"}}},
        LayoutCase{{"-r", "-o", "out", "in/sub"},
                   {{"out/b_normal.bmp", "in/sub/b.bmp"}, {"out/deeper/c_normal.bmp", "in/sub/deeper/c.BMP"}}},
        // Named files go straight into the output folder.
        LayoutCase{{"-o", "out", "in/a.bmp", "in/sub/b.bmp"},
                   {{"out/a_normal.bmp", "in/a.bmp"}, {"out/b_normal.bmp", "in/sub/b.bmp"}}},
        // Two operands with a batch option are two height maps.
        LayoutCase{{"--batch", "in/a.bmp", "in/sub/b.bmp"},
                   {{"in/a_normal.bmp", "in/a.bmp"}, {"in/sub/b_normal.bmp", "in/sub/b.bmp"}}},
        LayoutCase{{"--jobs", "1", "in/sub/b.bmp", "in/a.bmp"},
                   {{"in/a_normal.bmp", "in/a.bmp"}, {"in/sub/b_normal.bmp", "in/sub/b.bmp"}}},
        // A height map named twice, once through its folder, is converted once.
        LayoutCase{{"in/a.bmp", "in", "./in/a.bmp"}, {{"in/a_normal.bmp", "in/a.bmp"}}},
        // The height map itself as the normal map.
        LayoutCase{{"-p", "NAME.bmp", "in/a.bmp"}, {{"in/a.bmp", "in/a.bmp"}}}));

TEST_F(BatchTest, MixedGoodAndBadFilesEachReportedWhileTheOthersConvert) {
    Put("in/sub/short.bmp", Bytes(30, 'B'));                       // not even a header
    Put("in/sub/short_normal.bmp", {'k', 'e', 'e', 'p'});          // kept: its conversion fails
    Bytes truncated = testing::MakeHeightBitmap24(3, 2, kHeights32);
    truncated.pop_back();
    Put("in/sub/truncated.bmp", truncated);
    for (const std::string jobs : {"1", "4"}) {
        const ProcessResult result = Quilvane({"--jobs", jobs, "-r", "in", "missing.bmp"});
        EXPECT_EQ(result.ExitStatus, 1) << jobs;
        // Each failure on its own line, in any order (several run at once).
        std::multiset<std::string> lines;
        std::istringstream errors(result.Errors);
        for (std::string line; std::getline(errors, line);) lines.insert(line);
        EXPECT_EQ(lines, (std::multiset<std::string>{"in/sub/short.bmp: Read beyond end of file.",
                                                     "in/sub/truncated.bmp: Height map holds too little pixel "
                                                     "data for its width and height.",
                                                     "missing.bmp: File not found."}))
            << result.Errors;
        EXPECT_EQ(result.Output.rfind("3 converted, 3 failed; ", 0), 0u) << result.Output;
        EXPECT_EQ(Get("in/a_normal.bmp"), Expected("in/a.bmp"));
        EXPECT_EQ(Get("in/sub/b_normal.bmp"), Expected("in/sub/b.bmp"));
        EXPECT_EQ(Get("in/sub/deeper/c_normal.bmp"), Expected("in/sub/deeper/c.BMP"));
        EXPECT_EQ(Get("in/sub/short_normal.bmp"), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_FALSE(fs::exists(folder / "in/sub/truncated_normal.bmp"));
    }
    // No temporary file anywhere.
    for (const std::string& name : Files()) EXPECT_EQ(name.find(".quilvane-"), std::string::npos) << name;
}

TEST_F(BatchTest, RunningAgainDoesNotConvertItsOwnResults) {
    ASSERT_EQ(Quilvane({"-r", "in"}).ExitStatus, 0);
    const std::set<std::string> first = Files();
    const ProcessResult again = Quilvane({"-r", "in"});
    EXPECT_EQ(again.ExitStatus, 0) << again.Errors;
    EXPECT_EQ(again.Output.rfind("3 converted, 0 failed; ", 0), 0u) << again.Output;
    EXPECT_EQ(Files(), first);
}

TEST_F(BatchTest, ClashingNormalMapsFailAndTheFirstWins) {
    fs::create_directories(folder.path() / "other");
    Put("other/a.bmp", testing::MakeHeightBitmap24(2, 3, kHeights23));
    Put("in/b_normal.bmp", testing::MakeHeightBitmap24(2, 3, kHeights23));
    struct Case {
        std::vector<std::string> Arguments;
        std::string Errors;
        std::string Written, From;
    };
    for (const Case& c : {
             Case{{"-o", "out", "in/a.bmp", "other/a.bmp"},
                  "other/a.bmp: Its normal map out/a_normal.bmp is also that of in/a.bmp.\n", "out/a_normal.bmp",
                  "in/a.bmp"},
             // Named, so converted on purpose, but another's result would replace it.
             Case{{"in/sub/b.bmp", "in/b_normal.bmp", "-o", "in"},
                  "in/b_normal.bmp: Is also the normal map of in/sub/b.bmp.\n", "in/b_normal.bmp", "in/sub/b.bmp"},
             // The same named before the height map whose result would replace it.
             Case{{"in/b_normal.bmp", "in/sub/b.bmp", "-o", "in"},
                  "in/b_normal.bmp: Is also the normal map of in/sub/b.bmp.\n", "in/b_normal.bmp", "in/sub/b.bmp"},
         }) {
        const ProcessResult result = Quilvane(c.Arguments);
        EXPECT_EQ(result.ExitStatus, 1);
        EXPECT_EQ(result.Errors, c.Errors);
        EXPECT_EQ(result.Output.rfind("1 converted, 1 failed; ", 0), 0u) << result.Output;
        EXPECT_EQ(Get(c.Written), Expected(c.From));
    }
}

TEST_F(BatchTest, AnOutputFolderThatCannotBeMadeFailsEachFile) {
    const ProcessResult result = Quilvane({"-o", "in/notes.txt/maps", "in/a.bmp", "in/sub/b.bmp"});
    EXPECT_EQ(result.ExitStatus, 1);
    std::multiset<std::string> lines;
    std::istringstream errors(result.Errors);
    for (std::string line; std::getline(errors, line);) lines.insert(line);
    EXPECT_EQ(lines, (std::multiset<std::string>{
                         "in/a.bmp: Cannot create folder in/notes.txt/maps: Invalid filename.",
                         "in/sub/b.bmp: Cannot create folder in/notes.txt/maps: Invalid filename.",
                     }));
    EXPECT_EQ(Files(), inputs);
}

TEST_F(BatchTest, NoOverwriteSkipsExistingNormalMapsAndDryRunWritesNothing) {
    const Bytes old = {'o', 'l', 'd'};
    Put("in/a_normal.bmp", old);
    const std::set<std::string> before = Files();

    const ProcessResult dry = Quilvane({"--dry-run", "--no-overwrite", "-r", "in", "missing.bmp"});
    EXPECT_EQ(dry.ExitStatus, 0) << dry.Errors;
    EXPECT_EQ(dry.Output,
              "in/a.bmp -> in/a_normal.bmp (exists, skipped)\n"
              "in/sub/b.bmp -> in/sub/b_normal.bmp\n"
              "in/sub/deeper/c.BMP -> in/sub/deeper/c_normal.bmp\n"
              "missing.bmp -> missing_normal.bmp\n"
              "3 to convert, 0 failed, 1 skipped (normal map exists)\n");
    EXPECT_EQ(Files(), before);
    const ProcessResult dryOut = Quilvane({"-n", "-o", "out", "in/sub"});
    EXPECT_EQ(dryOut.Output, "in/sub/b.bmp -> out/b_normal.bmp\n1 to convert, 0 failed\n");
    EXPECT_FALSE(fs::exists(folder / "out"));

    const ProcessResult result = Quilvane({"--no-overwrite", "-r", "in"});
    EXPECT_EQ(result.ExitStatus, 0) << result.Errors;
    EXPECT_EQ(result.Output.rfind("2 converted, 0 failed, 1 skipped (normal map exists); ", 0), 0u)
        << result.Output;
    EXPECT_EQ(Get("in/a_normal.bmp"), old);
    EXPECT_EQ(Get("in/sub/b_normal.bmp"), Expected("in/sub/b.bmp"));
}

TEST_F(BatchTest, OptionsReachEveryFileAndABadScaleTouchesNothing) {
    const ProcessResult result = Quilvane({"--scale", "-2.5", "--write", "rgba", "-o", "out", "in"});
    ASSERT_EQ(result.ExitStatus, 0) << result.Errors;
    WriteCommand({folder / "in/a.bmp", folder / "expected.out", "-2.5", SampleLayout::RGB, OutputFormat::RGBA, "."});
    EXPECT_EQ(Get("out/a_normal.bmp"), Get("expected.out"));

    const std::set<std::string> before = Files();
    for (const std::string scale : {"2,5", "1e39"}) {
        const ProcessResult bad = Quilvane({"--scale", scale, "-r", "in"});
        EXPECT_EQ(bad.ExitStatus, 1);
        EXPECT_EQ(bad.Errors, scale == "1e39" ? "Floating point overflow.\n"
                                              : "'2,5' is not a valid floating point value.\n");
        EXPECT_EQ(bad.Output, "");
    }
    EXPECT_EQ(Files(), before);
}

TEST_F(BatchTest, ProgressOnlyOnATerminalAndNotWhenQuiet) {
    const ProcessResult plain = Quilvane({"-r", "in"});
    EXPECT_EQ(plain.Errors, "");
    const ProcessResult terminal = Quilvane({"-r", "in"}, true);
    EXPECT_EQ(terminal.ExitStatus, 0);
    EXPECT_NE(terminal.Errors.find("[3/3 files] "), std::string::npos) << terminal.Errors;
    const ProcessResult quiet = Quilvane({"-r", "-q", "in", "missing.bmp"}, true);
    EXPECT_EQ(quiet.ExitStatus, 1);
    // The pseudo-terminal turns each newline into a carriage return and newline.
    EXPECT_EQ(quiet.Errors, "missing.bmp: File not found.\r\n");
    EXPECT_EQ(quiet.Output, "");
}

TEST_F(BatchTest, AnInterruptFinishesTheFileInProgressAndStartsNoOther) {
    // One job; the second height map is a pipe, which holds the batch until
    // the test opens it, so the interrupt comes while files are still left.
    ASSERT_EQ(::mkfifo((folder / "in/pipe.bmp").c_str(), 0600), 0);
    const ProcessResult result =
        Quilvane({"-j", "1", "in/a.bmp", "in/pipe.bmp", "in/sub/b.bmp", "in/sub/deeper/c.BMP"}, false, [&](int child) {
            // The first file done: the batch (and its interrupt handler) is running.
            if (!WaitFor([&] { return fs::exists(folder / "in/a_normal.bmp"); })) {
                ADD_FAILURE() << "the first file was not converted";
                ::kill(child, SIGKILL);
                return;
            }
            ::kill(child, SIGINT);
            // Wait until a thread has taken the signal (its handler runs
            // then): on a busy machine the thread that takes it may run only
            // after the pipe is released, and the batch would go on meanwhile.
            WaitFor([&] { return !SignalPending(child, SIGINT); });
            // Let the pipe go if the batch got as far as opening it; it may
            // also have stopped before.
            WaitFor([&] {
                const int fd = ::open((folder / "in/pipe.bmp").c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                siginfo_t exited{};
                ::waitid(P_PID, static_cast<id_t>(child), &exited, WEXITED | WNOHANG | WNOWAIT);
                return fd >= 0 || exited.si_pid != 0;
            });
        });
    EXPECT_EQ(result.ExitStatus, 1) << result.Errors;
    EXPECT_NE(result.Output.find(" not started (interrupted); "), std::string::npos) << result.Output;
    EXPECT_EQ(Get("in/a_normal.bmp"), Expected("in/a.bmp"));
    EXPECT_FALSE(fs::exists(folder / "in/sub/b_normal.bmp"));
    EXPECT_FALSE(fs::exists(folder / "in/sub/deeper/c_normal.bmp"));
    for (const std::string& name : Files()) EXPECT_EQ(name.find(".quilvane-"), std::string::npos) << name;
}

}  // namespace
}  // namespace quilvane
