// Converts a raster in memory through the installed library's block API,
// whole and in blocks that are given their neighbours, and prints
// "blocks equal the whole" when the bytes agree for every convention.
#include <quilvane/NormalBlocks.h>
#include <quilvane/QuilvaneError.h>

#include <cstdint>
#include <cstdio>
#include <vector>

// Converts a generated 50 x 37 raster in one call and again in blocks of at most 16 x 16, then
// compares the two outputs byte for byte under three axis conventions. Both runs share the options
// and the output stride, so only the cutting differs. The first mismatch or library error ends the
// program with exit code 1.
int main() {
    constexpr int kWidth = 50, kHeight = 37, kCut = 16;
    std::vector<std::int16_t> heights(kWidth * kHeight);
    // Heights run from -300 to 312; -300, the missing value set below, falls at i = 0, 613, 1226
    // and 1839, so gaps are compared too.
    for (int i = 0; i < kWidth * kHeight; ++i) heights[i] = static_cast<std::int16_t>((i * 7919) % 613 - 300);
    for (const auto axes : {quilvane::NormalAxes::Rows, quilvane::NormalAxes::OpenGL, quilvane::NormalAxes::DirectX}) {
        quilvane::BlockOptions options;
        options.Axes = axes;
        options.Edges = quilvane::EdgeMode::Clamp;
        options.Scale = 10;
        options.Spacing.X = options.Spacing.Y = 30;
        options.Missing = quilvane::Nodata::Of(-300);
        const int entry = quilvane::BlockEntryBytes(options);
        const std::ptrdiff_t stride = std::ptrdiff_t{kWidth} * entry;
        std::vector<std::uint8_t> whole(stride * kHeight), blocks(stride * kHeight);
        try {
            const quilvane::HeightBlock all{heights.data(), kWidth * 2, 2, kWidth, kHeight,
                                            quilvane::BlockSamples::Int16};
            quilvane::NormalMapOfBlock(all, options, whole.data(), stride);
            for (int y0 = 0; y0 < kHeight; y0 += kCut)
                for (int x0 = 0; x0 < kWidth; x0 += kCut) {
                    // The last blocks are cut short: x0 = 48 leaves w = 2, and y0 = 32 leaves h =
                    // 5.
                    const int w = x0 + kCut < kWidth ? kCut : kWidth - x0;
                    const int h = y0 + kCut < kHeight ? kCut : kHeight - y0;
                    quilvane::BlockNeighbours beyond;
                    // Neighbours are given only at seams inside the raster; along its top and
                    // right edges there is no height to point at.
                    if (y0 > 0) beyond.RowAbove = &heights[(y0 - 1) * kWidth + x0], beyond.RowAboveStride = 2;
                    if (x0 + w < kWidth)
                        beyond.ColumnRight = &heights[y0 * kWidth + x0 + w], beyond.ColumnRightStride = kWidth * 2;
                    const quilvane::HeightBlock block{&heights[y0 * kWidth + x0], kWidth * 2, 2, w, h,
                                                      quilvane::BlockSamples::Int16};
                    // The full raster's stride puts each block in its final place: x0 = y0 = 16
                    // starts 16 rows down and 16 entries in.
                    quilvane::NormalMapOfBlock(block, options, blocks.data() + y0 * stride + x0 * entry, stride, beyond);
                }
        } catch (const quilvane::QuilvaneError& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        if (whole != blocks) {
            std::printf("blocks differ from the whole\n");
            return 1;
        }
    }
    std::printf("blocks equal the whole\n");
    return 0;
}
