// The one table of formats, and the documented table made from it
// (docs/formats.md): a format added, renamed or given a new extension or
// depth shows in the documentation, or this fails. This program never calls
// RegisterImageFormats(): linking the formats library fills the table.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <quilvane/ImageFormats.h>
#include <quilvane/WriteCommand.h>

#include "BuiltFormats.h"
#include "FormatTestSupport.h"

namespace quilvane {
namespace {

// The cells of a Markdown table's row, trimmed.
std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line.substr(1));
    std::string cell;
    while (std::getline(in, cell, '|')) {
        const auto first = cell.find_first_not_of(' ');
        const auto last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// The rows of docs/formats.md's table of formats, header and rule left out.
std::vector<std::vector<std::string>> DocumentedFormatRows() {
    std::ifstream doc(QUILVANE_FORMATS_DOC);
    EXPECT_TRUE(doc.is_open()) << QUILVANE_FORMATS_DOC;
    std::vector<std::vector<std::string>> rows;
    bool inTable = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("| Format | Extensions |", 0) == 0) {
            inTable = true;
            std::getline(doc, line);  // the rule under the header
            continue;
        }
        if (!inTable) continue;
        if (line.empty() || line[0] != '|') break;
        rows.push_back(Cells(line));
    }
    return rows;
}

// The formats are there at the first look, in the order of their lines in
// source/formats/CMakeLists.txt, though nothing registered them: for every
// one of several threads that look first at once (ctest runs each test in a
// process of its own, so this is the table's first use).
TEST(FormatTable, HoldsTheBuildsFormatsWithoutACall) {
    constexpr int kThreads = 6;
    std::vector<std::vector<std::string>> seen(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (--waiting; waiting > 0;) std::this_thread::yield();
            for (const auto& format : RegisteredImageFormats()) seen[t].push_back(format->Name());
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], testing::BuiltFormatNames()) << "thread " << t;
}

TEST(FormatTable, TheBitmapComesFirstAndIsReadAndWrittenWhereItsBytesLie) {
    const auto formats = RegisteredImageFormats();
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats.front()->Name(), "BMP");
    const FormatTraits traits = formats.front()->Traits();
    EXPECT_EQ(traits.Reading, RowReading::AtRandom);
    EXPECT_EQ(traits.Writing, RowWriting::InPlace);
    const std::uint8_t head[] = {'B', 'M', 0, 0};
    // "BM" is a bitmap whatever the name says, even a name another format claims.
    EXPECT_EQ(FormatOfHeightMap(head, sizeof head, ".tga"), formats.front());
    EXPECT_EQ(FormatOfNormalMap(".bmp"), formats.front());
    EXPECT_EQ(FormatOfNormalMap(".txt"), nullptr);
    // Only the bitmap takes bands of rows at any place; the rest stream.
    for (std::size_t i = 1; i < formats.size(); ++i) {
        EXPECT_EQ(formats[i]->Traits().Reading, RowReading::InOrder) << formats[i]->Name();
        EXPECT_NE(formats[i]->Traits().Writing, RowWriting::InPlace) << formats[i]->Name();
    }
}

// The bitmap's encoder, fed the rows of a normal map, writes the file the
// conversion writes for the same picture from a PNG height map: bottom-up
// where it can seek, top-down (negative height) to a pipe; its decoder reads
// the heights back out of the alpha it wrote.
TEST(FormatTable, TheBitmapsEncoderAndDecoderAgreeWithTheConversion) {
    QUILVANE_SKIP_WITHOUT_FORMAT("PNG");
    testing::TempFolder folder;
    constexpr std::int32_t kW = 5, kH = 3;  // rows of 20 bytes: no padding in RGBA, 16 padded in RGB
    testing::MemoryOutput png;
    {
        const auto encoder = testing::FormatNamed("PNG")->CreateNormalMap(png, {kW, kH, 3, 8}, {});
        for (std::int32_t y = 0; y < kH; ++y) {
            std::vector<std::uint8_t> row(std::size_t{kW} * 3);
            for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>((i / 3 * 53 + y * 91) % 256);
            encoder->WriteRow(row.data());
        }
        encoder->Finish();
    }
    testing::WriteFile(folder / "h.png", png.bytes);
    for (const OutputFormat components : {OutputFormat::RGB, OutputFormat::RGBA}) {
        const int channels = BytesPerEntry(components);
        SCOPED_TRACE(channels);
        WriteCommandInputs inputs{folder / "h.png", folder / "n.bmp", "0.4", SampleLayout::RGB, components};
        inputs.Axes = NormalAxes::OpenGL;
        WriteCommand(inputs);
        const NormalPicture picture = NormalMapInMemory(inputs);
        for (const bool seekable : {true, false}) {
            testing::MemoryOutput bitmap(seekable);
            const auto bmp = RegisteredImageFormats().front();
            const auto encoder = bmp->CreateNormalMap(bitmap, {kW, kH, channels, 8}, {});
            for (std::int32_t y = 0; y < kH; ++y) {
                std::vector<std::uint8_t> row(std::size_t{kW} * channels);
                for (std::size_t i = 0; i < row.size(); ++i)
                    row[i] = picture.Entries[(std::size_t{kW} * y + i / channels) * 4 + i % channels];
                encoder->WriteRow(row.data());
            }
            encoder->Finish();
            if (seekable) {
                EXPECT_EQ(bitmap.bytes, testing::ReadFile(folder / "n.bmp"));
            } else {
                EXPECT_EQ(static_cast<std::int32_t>(bitmap.bytes[22] | bitmap.bytes[23] << 8 | bitmap.bytes[24] << 16 |
                                                    bitmap.bytes[25] << 24),
                          -kH);
            }
            if (channels != 4) continue;
            testing::MemoryInput input(bitmap.bytes);
            const auto decoder = bmp->OpenHeightMap(input, {SampleLayout::RGB, HeightChannel::Alpha});
            EXPECT_EQ(decoder->Info().TopDown, !seekable);
            for (std::int32_t stored = 0; stored < kH; ++stored) {
                std::uint8_t heights[kW];
                decoder->ReadRow(heights);
                const std::int32_t y = seekable ? kH - 1 - stored : stored;
                for (std::int32_t x = 0; x < kW; ++x)
                    EXPECT_EQ(heights[x], picture.Entries[(std::size_t{kW} * y + x) * 4 + 3]) << x << "," << y;
            }
        }
    }
}

TEST(FormatTable, TheDocumentationShowsEveryFormatAsTheTableHasIt) {
    const auto formats = RegisteredImageFormats();
    // The rows of the formats this build carries.
    auto rows = DocumentedFormatRows();
    std::erase_if(rows, [](const auto& row) { return !row.empty() && !testing::FormatLeftOut(row[0]).empty(); });
    ASSERT_EQ(rows.size(), formats.size()) << "docs/formats.md's table of formats has a row per format, in its order";
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const ImageFormat& format = *formats[i];
        SCOPED_TRACE(format.Name());
        ASSERT_GE(rows[i].size(), 4u);
        EXPECT_EQ(rows[i][0], format.Name());
        std::string extensions;
        for (const std::string& extension : format.Extensions())
            extensions += (extensions.empty() ? "`" : " `") + extension + "`";
        EXPECT_EQ(rows[i][1], extensions);
        const std::string& read = rows[i][2];
        const std::string& written = rows[i][3];
        if (format.Traits().Reads16Bits) {
            EXPECT_NE(read.find("16"), std::string::npos) << read;
        }
        if (format.Traits().ReadsFloat) {
            EXPECT_NE(read.find("float"), std::string::npos) << read;
        }
        EXPECT_EQ(written == "–", !format.WritesNormalMaps()) << written;
        EXPECT_EQ(written.find("16-bit") != std::string::npos, format.WritesDepth16()) << written;
    }
}

}  // namespace
}  // namespace quilvane
