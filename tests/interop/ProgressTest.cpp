// Progress and cancellation of a conversion: the reports rise to the total,
// and a report that stops the conversion leaves the old normal map as it was
// and no temporary file, for a bitmap, a PNG and a TIFF normal map.
#include <gtest/gtest.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/WriteCommand.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::TempFolder;

// A 1024 x 1024 one-byte height map of noise: several bands.
constexpr std::int32_t kSide = 1024;

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        Bytes heights(std::size_t{kSide} * kSide);
        std::uint32_t state = 7;
        for (auto& h : heights) h = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
        testing::WriteFile(heightMap, testing::MakeBitmap(kSide, kSide, 8, heights));
    }

    WriteCommandInputs Inputs(const std::string& normalMap) const {
        WriteCommandInputs inputs{heightMap, normalMap, "1", SampleLayout::OneByte, OutputFormat::RGB};
        return inputs;
    }

    TempFolder folder;
    const std::string heightMap = folder / "height.bmp";
};

TEST_F(ProgressTest, ReportsRiseToTheTotalFromTheCallingThread) {
    for (const char* name : {"normal.bmp", "normal.png", "normal.tif"}) {
        for (const int threads : {1, 2}) {
            WriteCommandInputs inputs = Inputs(folder / name);
            inputs.ConversionThreads = threads;
            std::vector<std::int64_t> reports;
            bool otherThread = false;
            const std::thread::id caller = std::this_thread::get_id();
            inputs.Progress = [&](std::int64_t done, std::int64_t total) {
                EXPECT_EQ(total, std::int64_t{kSide} * kSide);
                otherThread |= std::this_thread::get_id() != caller;
                reports.push_back(done);
                // Slow enough that the conversion reports more than once.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return true;
            };
            WriteCommand(inputs);
            ASSERT_GE(reports.size(), 2u) << name;
            EXPECT_FALSE(otherThread) << name;
            for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]) << name;
            EXPECT_LT(reports.front(), reports.back()) << name;
            EXPECT_EQ(reports.back(), std::int64_t{kSide} * kSide) << name;
        }
    }
}

// Stopped at the first report, before anything is written, or at the last,
// once every pixel is: the old file stays, nothing else is left.
TEST_F(ProgressTest, StoppingLeavesTheOldNormalMapAndNoTemporaryFile) {
    for (const char* name : {"normal.bmp", "normal.png", "normal.tif"}) {
        for (const bool first : {true, false}) {
            const Bytes old = {'o', 'l', 'd'};
            testing::WriteFile(folder / name, old);
            const std::vector<std::string> before = folder.Names();
            WriteCommandInputs inputs = Inputs(folder / name);
            int reports = 0;
            inputs.Progress = [&](std::int64_t done, std::int64_t total) {
                ++reports;
                if (first) return false;
                return done < total;  // stops at the very end, before the file is completed
            };
            try {
                WriteCommand(inputs);
                ADD_FAILURE() << name << ": not stopped";
            } catch (const QuilvaneError& e) {
                EXPECT_STREQ(e.what(), kConversionCancelled) << name;
            }
            EXPECT_GE(reports, 1) << name;
            if (first) {
                EXPECT_EQ(reports, 1) << name;
            }
            EXPECT_EQ(testing::ReadFile(folder / name), old) << name;
            EXPECT_EQ(folder.Names(), before) << name;
        }
    }
}

// A report that throws ends the conversion with its exception, cleanly.
TEST_F(ProgressTest, AReportThatThrowsEndsTheConversion) {
    testing::WriteFile(folder / "normal.png", {'o', 'l', 'd'});
    WriteCommandInputs inputs = Inputs(folder / "normal.png");
    inputs.Progress = [](std::int64_t, std::int64_t) -> bool { throw QuilvaneError("the caller's own"); };
    try {
        WriteCommand(inputs);
        ADD_FAILURE() << "not stopped";
    } catch (const QuilvaneError& e) {
        EXPECT_STREQ(e.what(), "the caller's own");
    }
    EXPECT_EQ(testing::ReadFile(folder / "normal.png"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"height.bmp", "normal.png"}));
}

}  // namespace
}  // namespace quilvane
