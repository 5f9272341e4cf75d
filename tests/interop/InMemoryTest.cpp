// The normal map in memory (NormalMapInMemory), as a preview takes it: the
// same entries as the write command's RGBA bitmap of the same inputs, in
// picture order and red first, for bitmaps stored either way, both layouts,
// every convention and a 16-bit PNG; the same messages; no file written.
#include <gtest/gtest.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/WriteCommand.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestFiles.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::TempFolder;

// The RGBA bitmap the write command writes for `inputs` as a picture:
// rows from the top, entries red, green, blue, alpha.
Bytes WrittenPicture(const TempFolder& folder, WriteCommandInputs inputs, std::int32_t& width, std::int32_t& height) {
    inputs.NormalMapFileName = folder / "written.bmp";
    inputs.WriteFormat = OutputFormat::RGBA;
    WriteCommand(inputs);
    const Bytes file = testing::ReadFile(inputs.NormalMapFileName);
    auto at = [&file](std::size_t offset) {
        return static_cast<std::int32_t>(file[offset] | file[offset + 1] << 8 | file[offset + 2] << 16 |
                                         static_cast<std::uint32_t>(file[offset + 3]) << 24);
    };
    width = at(18);
    const std::int32_t stored = at(22);
    height = stored < 0 ? -stored : stored;
    Bytes picture;
    for (std::int32_t y = 0; y < height; ++y) {
        const std::int32_t row = stored < 0 ? y : height - 1 - y;
        const std::size_t start = 54 + static_cast<std::size_t>(row) * width * 4;
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint8_t* e = file.data() + start + static_cast<std::size_t>(x) * 4;
            picture.insert(picture.end(), {e[2], e[1], e[0], e[3]});
        }
    }
    return picture;
}

TEST(NormalMapInMemory, TheWriteCommandsEntriesInPictureOrder) {
    TempFolder folder;
    // 8 wide: rows of 24 bytes need no padding, so the top-down bitmap is
    // read as one (a packed file of negative height has no samples).
    Bytes heights(8 * 5);
    for (std::size_t i = 0; i < heights.size(); ++i) heights[i] = static_cast<std::uint8_t>(i * 37 % 251);
    testing::WriteFile(folder / "up.bmp", testing::MakeHeightBitmap24(8, 5, heights));
    testing::WriteFile(folder / "down.bmp", testing::MakeHeightBitmap24(8, -5, heights));
    testing::WriteFile(folder / "bytes.bmp", testing::MakeBitmap(8, 5, 8, heights));
    // A 16-bit grey PNG made by the write command's own encoder: the normal
    // map of a 16-bit-per-channel PNG read back as heights.
    WriteCommandInputs make{folder / "up.bmp", folder / "wide.png", "1", SampleLayout::RGB, OutputFormat::RGB};
    make.Depth = 16;
    WriteCommand(make);

    struct Case {
        const char* Name;
        SampleLayout Layout;
    };
    for (const Case& c : {Case{"up.bmp", SampleLayout::RGB}, Case{"down.bmp", SampleLayout::RGB},
                          Case{"bytes.bmp", SampleLayout::OneByte}, Case{"wide.png", SampleLayout::RGB}}) {
        for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::OpenGL, NormalAxes::DirectX}) {
            for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp}) {
                WriteCommandInputs inputs{folder / c.Name, "", "0.7", c.Layout, OutputFormat::RGB};
                inputs.Axes = axes;
                inputs.Edges = edges;
                std::int32_t width = 0, height = 0;
                const Bytes expected = WrittenPicture(folder, inputs, width, height);
                const NormalPicture picture = NormalMapInMemory(inputs);
                EXPECT_EQ(picture.Width, width) << c.Name;
                EXPECT_EQ(picture.Height, height) << c.Name;
                EXPECT_EQ(picture.Entries, expected)
                    << c.Name << ", axes " << static_cast<int>(axes) << ", edges " << static_cast<int>(edges);
            }
        }
    }
}

TEST(NormalMapInMemory, FailsAsTheWriteCommandWouldAndWritesNothing) {
    TempFolder folder;
    testing::WriteFile(folder / "h.bmp", testing::MakeBitmap(4, 3, 8, Bytes(12, 40)));
    struct Case {
        std::string HeightMap, Scale, Message;
    };
    for (const Case& c :
         {Case{folder / "h.bmp", "0", kInvalidFloatingPointOperation}, Case{folder / "missing.bmp", "1", kFileNotFound},
          Case{folder / "h.bmp", "x", "'x' is not a valid floating point value"}}) {
        WriteCommandInputs inputs{c.HeightMap, folder / "n.png", c.Scale, SampleLayout::OneByte, OutputFormat::RGB};
        try {
            NormalMapInMemory(inputs);
            ADD_FAILURE() << c.Message;
        } catch (const QuilvaneError& e) {
            EXPECT_EQ(e.what(), c.Message);
        }
    }
    // A scale that works computes without a file, whatever name is given.
    WriteCommandInputs inputs{folder / "h.bmp", folder / "no/such/folder/n.png", "1", SampleLayout::OneByte,
                              OutputFormat::RGB};
    const NormalPicture picture = NormalMapInMemory(inputs);
    EXPECT_EQ(picture.Entries.size(), 4u * 4 * 3);
    EXPECT_EQ((Bytes(picture.Entries.begin(), picture.Entries.begin() + 4)), (Bytes{128, 128, 255, 40}));
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"h.bmp"}));
}

}  // namespace
}  // namespace quilvane
