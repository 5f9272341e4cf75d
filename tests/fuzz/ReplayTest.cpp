// Replays the fuzz target over its seeds (corpus/) and over every input that
// once made it fail (regressions/), in every build, sanitizers included.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "TestFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

class FuzzInputs : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzInputs, PassTheChecks) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(QUILVANE_FUZZ_INPUTS) + "/" + GetParam()))
        if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
    if (GetParam() == "corpus") {
        ASSERT_FALSE(files.empty()) << "no seeds";
    }
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        const auto bytes = quilvane::testing::ReadFile(file.string());
        // An input that fails aborts the process: ctest shows the name above.
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, FuzzInputs, ::testing::Values("corpus", "regressions"));

}  // namespace
