// Which float heights a block refuses and which it takes as missing, and
// the pixel a refusal names, wherever the height lies: in the block, in a
// given neighbour or halo on any side, or beyond a side that is not given
// (never read, so never refused).
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quilvane/NormalBlocks.h>
#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string NotFiniteAt(int column, int row) {
    return "Height map has a height that is not a finite number at column " + std::to_string(column) + ", row " +
           std::to_string(row) + " (counted from 0 at the top left)";
}

struct Case {
    const char* Name;
    GradientKernel Kernel;
    BlockHalo Halo;
    int X, Y;     // the odd height's place, counted from the block's top left
    float Value;  // put there
    Nodata Missing;
    std::string Message;  // empty: converted
};

TEST(MissingHeights, RefusesWhatIsNotFiniteNorMissingNamingWhereItLies) {
    // A 3 × 2 block in a chunk with two rows and columns all round (sobel5's
    // reach), its heights all different.
    constexpr int W = 3, H = 2, D = 2, CW = W + 2 * D;
    const BlockHalo all{D, true, true, true, true};
    const BlockHalo topAndRight{D, true, false, false, true};
    const BlockHalo none{D, false, false, false, false};
    const std::vector<Case> cases = {
        {"InTheBlock", GradientKernel::Sobel, all, 1, 0, kInf, {}, NotFiniteAt(1, 0)},
        {"NaNWithoutNodata", GradientKernel::Sobel, all, 2, 1, kNaN, {}, NotFiniteAt(2, 1)},
        {"LeftOfARow", GradientKernel::Sobel, all, -1, 1, -kInf, {}, NotFiniteAt(-1, 1)},
        {"RightOfARow", GradientKernel::Sobel, all, 3, 0, kInf, {}, NotFiniteAt(3, 0)},
        {"AboveTheRightCorner", GradientKernel::Sobel, all, 3, -1, kInf, {}, NotFiniteAt(3, -1)},
        {"BelowTheBlock", GradientKernel::Sobel, all, 0, 2, kInf, {}, NotFiniteAt(0, 2)},
        {"DeepInTheHalo", GradientKernel::Sobel5, all, -2, -2, kInf, {}, NotFiniteAt(-2, -2)},
        {"BeyondTheKernelsReach", GradientKernel::Sobel, all, -2, 0, kInf, {}, ""},
        {"OnASideNotGiven", GradientKernel::Sobel, none, -1, 0, kInf, {}, ""},
        {"NaNUnderANaNNodata", GradientKernel::Sobel, all, -1, 1, kNaN, Nodata::Of(kNaN), ""},
        {"ItsInfinityUnderAnInfiniteNodata", GradientKernel::Sobel, all, 1, 2, -kInf, Nodata::Of(-kInf), ""},
        {"TheOtherInfinity", GradientKernel::Sobel, all, 1, 2, kInf, Nodata::Of(-kInf), NotFiniteAt(1, 2)},
        {"NaNUnderAFiniteNodata", GradientKernel::Sobel, all, 0, 0, kNaN, Nodata::Of(0), NotFiniteAt(0, 0)},
        // Forward reads the row above and the column right alone, as given
        // neighbours.
        {"ForwardsRowAbove", GradientKernel::Forward, topAndRight, 2, -1, kInf, {}, NotFiniteAt(2, -1)},
        {"ForwardsColumnRight", GradientKernel::Forward, topAndRight, 3, 1, kNaN, {}, NotFiniteAt(3, 1)},
        {"ForwardsRowBelowIsNotRead", GradientKernel::Forward, all, 0, 2, kInf, {}, ""},
    };
    for (const Case& c : cases) {
        std::vector<float> chunk(static_cast<std::size_t>(CW) * (H + 2 * D));
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 7) * 0.25f;
        chunk[static_cast<std::size_t>(c.Y + D) * CW + static_cast<std::size_t>(c.X + D)] = c.Value;
        const HeightBlock block{&chunk[std::size_t{D} * CW + D], std::ptrdiff_t{CW} * 4, 4, W, H, BlockSamples::Float32};
        BlockOptions options;
        options.Kernel = c.Kernel;
        options.Missing = c.Missing;
        options.Write = OutputFormat::RGBA;
        std::vector<std::uint8_t> out(std::size_t{W} * H * 4);
        std::string message;
        try {
            NormalMapOfBlock(block, options, out.data(), std::ptrdiff_t{W} * 4, c.Halo);
        } catch (const QuilvaneError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.Message) << c.Name;
    }
}

}  // namespace
}  // namespace quilvane
