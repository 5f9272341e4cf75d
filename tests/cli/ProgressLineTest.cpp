// The one-file form's progress line: shown on a terminal for a conversion
// that runs longer than a second, wiped at its end; never on a pipe or with
// --quiet, so that scripts see exactly what they saw before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "RunProcess.h"
#include "TestFiles.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::TempFolder;

// A pipe at `input` whose writer hands over the bitmap `heightMap`'s headers
// and palette (1078 bytes) at once and the rest after 1.2 s, so that a
// conversion runs longer than the second after which its line is shown.
std::thread SlowPipe(const std::string& input, const Bytes& heightMap) {
    EXPECT_EQ(::mkfifo(input.c_str(), 0600), 0);
    return std::thread([input, &heightMap] {
        std::ofstream pipe(input, std::ios::binary);
        pipe.write(reinterpret_cast<const char*>(heightMap.data()), 1078);
        pipe.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        pipe.write(reinterpret_cast<const char*>(heightMap.data()) + 1078,
                   static_cast<std::streamsize>(heightMap.size() - 1078));
    });
}

TEST(OneFileProgress, OnATerminalOnlyAndOnlyWhenItTakesAWhile) {
    TempFolder folder;
    const Bytes heightMap = testing::MakeBitmap(256, 256, 8, Bytes(256 * 256, 90));
    struct Case {
        const char* What;
        bool Terminal;
        bool Quiet;
        bool Slow;  // the height map comes through a pipe, its pixels after 1.2 s
        bool Shown;
    };
    for (const Case& c :
         {Case{"terminal, slow", true, false, true, true}, Case{"terminal, fast", true, false, false, false},
          Case{"terminal, slow, --quiet", true, true, true, false}, Case{"pipe, slow", false, false, true, false}}) {
        const std::string input = folder / "height.bmp";
        std::remove(input.c_str());
        std::thread writer;
        if (c.Slow) {
            writer = SlowPipe(input, heightMap);
        } else {
            testing::WriteFile(input, heightMap);
        }
        testing::ProcessOptions options;
        options.ErrorToTerminal = c.Terminal;
        std::vector<std::string> arguments = {"--read", "byte", input, folder / "normal.bmp"};
        if (c.Quiet) arguments.insert(arguments.begin(), "-q");
        const testing::ProcessResult result = testing::RunProcess(QUILVANE_EXECUTABLE, arguments, options);
        if (writer.joinable()) writer.join();
        EXPECT_EQ(result.ExitStatus, 0) << c.What << ": " << result.Errors;
        EXPECT_EQ(result.Output, "") << c.What;
        if (c.Shown) {
            EXPECT_NE(result.Errors.find("100% of 0.1 Mpx"), std::string::npos) << c.What << ": " << result.Errors;
            // Wiped: the last thing on the line is the cursor at its start.
            EXPECT_EQ(result.Errors.back(), '\r') << c.What;
        } else {
            EXPECT_EQ(result.Errors, "") << c.What;
        }
        EXPECT_EQ(testing::ReadFile(folder / "normal.bmp").size(), 54u + 256 * 256 * 3) << c.What;
    }
}

// An encoder that works after the last row (WebP encodes the whole picture
// then) shows that stage on the line. The height map comes through a slow
// pipe, so that the line is shown at all.
TEST(OneFileProgress, NamesTheWritingStage) {
    TempFolder folder;
    constexpr int kSide = 256;
    Bytes noise(kSide * kSide);
    std::uint32_t state = 12345;
    for (auto& byte : noise) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    const Bytes heightMap = testing::MakeBitmap(kSide, kSide, 8, noise);
    const std::string input = folder / "height.bmp";
    std::thread writer = SlowPipe(input, heightMap);
    testing::ProcessOptions options;
    options.ErrorToTerminal = true;
    const testing::ProcessResult result =
        testing::RunProcess(QUILVANE_EXECUTABLE, {"--read", "byte", input, folder / "normal.webp"}, options);
    writer.join();
    EXPECT_EQ(result.ExitStatus, 0) << result.Errors;
    EXPECT_NE(result.Errors.find("Writing the normal map: 100%"), std::string::npos) << result.Errors;
}

}  // namespace
}  // namespace quilvane
