// Replays the in-memory fuzz targets (FuzzDecode.h) over their seeds and
// over every input that once made them fail, in every build, with what
// libFuzzer would report as a finding checked here too: the process's peak
// memory stays under the targets' -rss_limit_mb, and an input that once
// failed (a decompression bomb among them) is dealt with within seconds,
// as its refusal before the work should be.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BuiltFormats.h"
#include "FuzzDecode.h"
#include "TestFiles.h"

namespace {

using quilvane::fuzz::kDecodeFamilies;

// The longest an input of regressions/ may take (libFuzzer's -timeout in
// scripts/fuzz.sh is longer, for the sanitizers' pace on large pictures).
constexpr double kRegressionSeconds = 5;

// The process's peak memory since the last ResetPeakMemory, in MB, where
// the system keeps it (Linux: VmHWM, which clear_refs resets); nothing elsewhere.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::optional<std::int64_t> PeakMemoryMb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) / 1024;  // in kB
    return std::nullopt;
}

// The format a family's inputs are in (the stb family's PNM and TGA are
// built or left out together).
std::string FormatOfFamily(std::string_view family) {
    for (const auto& [name, format] : {std::pair{"png", "PNG"}, {"tiff", "TIFF"}, {"exr", "OpenEXR"},
                                       {"jpeg", "JPEG"}, {"webp", "WebP"}, {"stb", "PNM"}})
        if (family == name) return format;
    return std::string(family);
}

class DecodeInputs : public ::testing::TestWithParam<std::tuple<std::string_view, std::string>> {};

TEST_P(DecodeInputs, PassTheChecks) {
    const auto& [family, kind] = GetParam();
    QUILVANE_SKIP_WITHOUT_FORMAT(FormatOfFamily(family));
    const std::filesystem::path folder =
        std::filesystem::path(QUILVANE_FUZZ_INPUTS) / "decode" / std::string(family) / kind;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (kind == "corpus") {
        ASSERT_FALSE(files.empty()) << "no seeds in " << folder;
    }
    for (const auto& file : files) {
        const auto bytes = quilvane::testing::ReadFile(file.string());
        // An input that fails a check aborts the process: the name is printed first.
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        ResetPeakMemory();
        const auto start = std::chrono::steady_clock::now();
        quilvane::fuzz::DecodeInMemory(family, bytes.data(), bytes.size());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (const auto peak = PeakMemoryMb()) {
            EXPECT_LE(*peak, quilvane::fuzz::kFuzzRssLimitMb) << file << " took the process to " << *peak << " MB";
        }
        if (kind == "regressions") {
            EXPECT_LT(took.count(), kRegressionSeconds) << file << " took " << took.count() << " s";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, DecodeInputs,
                         ::testing::Combine(::testing::ValuesIn(kDecodeFamilies),
                                            ::testing::Values("corpus", "regressions")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

}  // namespace
