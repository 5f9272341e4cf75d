// The write command from end to end on real files: outputs, messages, and
// that a failing conversion loses nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "NormalKernel.h"
#include "NormalMap.h"
#include <quilvane/QuilvaneError.h>
#include "ReferenceModel.h"
#include "TestFiles.h"
#include "WholeBuffers.h"
#include <quilvane/WriteCommand.h>

namespace quilvane {
namespace {

using testing::Bytes;
using testing::TempFolder;

// Runs one conversion and turns its outcome into a string: the text of a QuilvaneError, or "" when
// nothing was thrown. Tests therefore compare with "" for success. An exception of another type
// passes through and fails the calling test.
std::string Convert(const std::string& in, const std::string& out, const std::string& scale = "1",
                    SampleLayout layout = SampleLayout::RGB, OutputFormat format = OutputFormat::RGB,
                    char separator = '.', int threads = 0) {
    try {
        WriteCommand({in, out, scale, layout, format, std::string(1, separator), threads});
    } catch (const QuilvaneError& e) {
        return e.what();
    }
    return "";
}

// A lopsided 3 × 2 height map: every pixel a different height.
const Bytes kHeights = {10, 60, 200, 90, 0, 255};

class WriteCommandTest : public ::testing::Test {
protected:
    void SetUp() override { testing::WriteFile(heightMap, testing::MakeHeightBitmap24(3, 2, kHeights)); }
    // The two names below are built from folder in their initialisers, so folder has to stay
    // declared before them. SetUp runs after all three exist.
    TempFolder folder;
    const std::string heightMap = folder / "height.bmp";
    const std::string normalMap = folder / "normal.bmp";
};

TEST_F(WriteCommandTest, OutputsForEveryLayoutAndFormat) {
    // The same six heights as in heightMap, one byte per pixel, so both layouts must lead to the
    // same normals.
    const Bytes oneByte = testing::MakeBitmap(3, 2, 8, kHeights);
    testing::WriteFile(folder / "bytes.bmp", oneByte);
    struct Case {
        std::string Input;
        SampleLayout Layout;
        OutputFormat Format;
    };
    for (const Case& c :
         {Case{heightMap, SampleLayout::RGB, OutputFormat::RGB}, Case{heightMap, SampleLayout::RGB, OutputFormat::RGBA},
          Case{folder / "bytes.bmp", SampleLayout::OneByte, OutputFormat::RGB},
          Case{folder / "bytes.bmp", SampleLayout::OneByte, OutputFormat::RGBA}}) {
        ASSERT_EQ(Convert(c.Input, normalMap, "2.5", c.Layout, c.Format), "");
        const Bytes out = testing::ReadFile(normalMap);
        const int entry = c.Format == OutputFormat::RGBA ? 4 : 3;
        // Rows are packed here: three RGB pixels take 9 bytes and are not padded to 12. The file
        // is 54 + 3 * 6 = 72 bytes, or 54 + 4 * 6 = 78 with alpha.
        ASSERT_EQ(out.size(), 54u + entry * 6);
        const Bytes in = testing::ReadFile(c.Input);
        // Headers as read, with the bit count and the sizes of what was written.
        Bytes header(in.begin(), in.begin() + 54);
        // Offset 2 holds the file size, 28 the bits per pixel and 34 the size of the pixel data.
        // The other header bytes must come through from the height map unchanged, so a copy of its
        // header with these three replaced is the expected one.
        testing::PutLE(header, 2, static_cast<std::uint32_t>(out.size()), 4);
        testing::PutLE(header, 28, entry * 8, 2);
        testing::PutLE(header, 34, entry * 6, 4);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 54), header);
        for (int i = 0; i < 6; ++i) {
            const int x = i % 3, y = i / 3;
            // The neighbours are the pixel in the next row and the one in the next column, both
            // wrapping at the edge. For i = 5, x = 2 and y = 1, so iy = 0 * 3 + 2 = 2 (height 200)
            // and ix = 3 + 0 = 3 (height 90).
            const int iy = ((y + 1) % 2) * 3 + x, ix = y * 3 + (x + 1) % 3;
            const auto want = reference::ComputePixel(kHeights[i], kHeights[iy], kHeights[ix], 2.5f);
            const std::uint8_t* got = &out[54 + i * entry];
            EXPECT_EQ(got[0], want.Blue) << "at " << i;
            EXPECT_EQ(got[1], want.Green) << "at " << i;
            EXPECT_EQ(got[2], want.Red) << "at " << i;
            if (entry == 4) {
                // The fourth byte carries the pixel's own height through to the output.
                EXPECT_EQ(got[3], kHeights[i]) << "alpha at " << i;
            }
        }
    }
}

TEST_F(WriteCommandTest, RunsTwiceToTheSameBytesAndReplacesTheHeightMapItself) {
    ASSERT_EQ(Convert(heightMap, normalMap, "0,5", SampleLayout::RGB, OutputFormat::RGB, ','), "");
    const Bytes first = testing::ReadFile(normalMap);
    // This run finds a normal map already in place, so it checks replacing a file as well as
    // repeating the result.
    ASSERT_EQ(Convert(heightMap, normalMap, "0,5", SampleLayout::RGB, OutputFormat::RGB, ','), "");
    EXPECT_EQ(testing::ReadFile(normalMap), first);

    // Input and output are one file here. The result can equal the earlier one only if no height
    // is overwritten before it has been used.
    ASSERT_EQ(Convert(heightMap, heightMap, "0,5", SampleLayout::RGB, OutputFormat::RGB, ','), "");
    EXPECT_EQ(testing::ReadFile(heightMap), first);
    // The exact list of names also shows that none of the three runs left a temporary file.
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"height.bmp", "normal.bmp"}));
}

struct FailureCase {
    const char* Name;
    // A plain function pointer, so the lambdas in the table cannot capture. What they need arrives
    // as arguments: the folder and the two file names of the fixture.
    std::string (*Provoke)(const TempFolder&, const std::string& heightMap, const std::string& normalMap);
    const char* Message;
};

// Each case is a test of its own with a new fixture, so it starts from a fresh folder and height
// map and cannot see files from another case.
class WriteCommandFailures : public WriteCommandTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure leaves an existing normal map exactly as it was and no
// temporary file behind.
TEST_P(WriteCommandFailures, ReportTheMessageAndLoseNothing) {
    const Bytes precious = {'o', 'l', 'd'};
    testing::WriteFile(normalMap, precious);
    ::chmod(normalMap.c_str(), 0640);
    // Taken before the failure is provoked. A case that creates an input of its own must delete it
    // again, or the comparison of names at the end fails.
    const auto before = folder.Names();

    EXPECT_EQ(GetParam().Provoke(folder, heightMap, normalMap), GetParam().Message);

    EXPECT_EQ(testing::ReadFile(normalMap), precious);
    EXPECT_EQ(folder.Names(), before);
}

// The two overflow cases differ in where they overflow: 1e39 is beyond the largest float, about
// 3.4e38, while 3e20 fits but its square, 9e40, does not. Writing to /dev/full fails with "no
// space left", which gives the disk full message without filling a disk. The names become parts of
// test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    WriteCommand, WriteCommandFailures,
    ::testing::Values(
        FailureCase{"BadScale", [](auto&, auto& h, auto& n) { return Convert(h, n, "1.5x"); },
                    "'1.5x' is not a valid floating point value"},
        FailureCase{
            "WrongSeparator",
            [](auto&, auto& h, auto& n) { return Convert(h, n, "0.5", SampleLayout::RGB, OutputFormat::RGB, ','); },
            "'0.5' is not a valid floating point value"},
        FailureCase{"ScaleTooLarge", [](auto&, auto& h, auto& n) { return Convert(h, n, "1e39"); },
                    "Floating point overflow"},
        FailureCase{"SquareOfScaleTooLarge", [](auto&, auto& h, auto& n) { return Convert(h, n, "3e20"); },
                    "Floating point overflow"},
        FailureCase{"ZeroScale", [](auto&, auto& h, auto& n) { return Convert(h, n, "0"); },
                    "Invalid floating point operation"},
        FailureCase{"MissingHeightMap", [](auto& f, auto&, auto& n) { return Convert(f / "nothing.bmp", n); },
                    "File not found"},
        FailureCase{"EmptyHeightMapName", [](auto&, auto&, auto& n) { return Convert("", n); }, "File not found"},
        FailureCase{"MissingFolderOfHeightMap", [](auto& f, auto&, auto& n) { return Convert(f / "none/h.bmp", n); },
                    "Invalid filename"},
        FailureCase{"FolderAsHeightMap", [](auto& f, auto&, auto& n) { return Convert(f.path().string(), n); },
                    "File access denied"},
        FailureCase{"TruncatedHeightMap",
                    [](auto& f, auto&, auto& n) {
                        // Thirty bytes end inside the 54 bytes of headers, so reading fails before
                        // there are any pixels to look at.
                        testing::WriteFile(f / "cut.bmp", Bytes(30, 1));
                        const auto r = Convert(f / "cut.bmp", n);
                        // The message is held in r so that the extra file can go before the test
                        // compares the folder's names.
                        std::filesystem::remove(f / "cut.bmp");
                        return r;
                    },
                    "Read beyond end of file"},
        FailureCase{"TooLittlePixelData",
                    [](auto& f, auto&, auto& n) {
                        // A packed 3 × 2 image of 24 bits needs 3 * 2 * 3 = 18 bytes of pixels.
                        // With 17 the headers are complete and the data is short by a single byte.
                        testing::WriteFile(f / "few.bmp", testing::MakeBitmap(3, 2, 24, Bytes(17, 1)));
                        const auto r = Convert(f / "few.bmp", n);
                        std::filesystem::remove(f / "few.bmp");
                        return r;
                    },
                    kTooLittlePixelData},
        FailureCase{"MissingFolderOfNormalMap", [](auto& f, auto& h, auto&) { return Convert(h, f / "none/n.bmp"); },
                    "Invalid filename"},
        FailureCase{"FolderAsNormalMap", [](auto& f, auto& h, auto&) { return Convert(h, f.path().string()); },
                    "File access denied"},
        FailureCase{"FullDevice", [](auto&, auto& h, auto&) { return Convert(h, "/dev/full"); }, "Disk full"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(WriteCommandTest, ReplacingKeepsPermissionsAndFollowsSymbolicLinks) {
    // Three bytes cannot be mistaken for the 72 of a finished conversion, so the size check below
    // proves that the link's target was rewritten.
    testing::WriteFile(normalMap, {1, 2, 3});
    ::chmod(normalMap.c_str(), 0604);
    std::filesystem::create_symlink(normalMap, folder / "link.bmp");
    ASSERT_EQ(Convert(heightMap, folder / "link.bmp"), "");
    // The link must survive as a link; replacing the name itself would leave a regular file here
    // and the target untouched.
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.bmp"));
    EXPECT_EQ(testing::ReadFile(normalMap).size(), 54u + 18);
    struct stat info;
    ASSERT_EQ(::stat(normalMap.c_str(), &info), 0);
    // st_mode also holds the file type, which the mask removes. 0604 is a mode that newly created
    // files seldom get, so finding it means it was carried over.
    EXPECT_EQ(info.st_mode & 07777, 0604u);
}

// The file rules travel with the inputs: the same link is written through
// under the default rules and refused under a batch's, whose output folder
// is used as named while a link below it is not followed.
TEST_F(WriteCommandTest, FileRulesComeWithTheInputs) {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "victim");
    fs::create_directories(folder / "out");
    // out/sub leads to victim and outlink leads to out. One link thus lies below the output
    // folder, and the other is the output folder under a second name.
    fs::create_directory_symlink(folder / "victim", folder / "out/sub");
    fs::create_directory_symlink(folder / "out", folder / "outlink");
    fs::create_symlink(normalMap, folder / "link.bmp");
    const std::string refused = " is a symbolic link; a batch writes over regular files only";
    struct Case {
        const char* Name;
        // The first value turns the batch rules on, and the second names the output folder up to
        // which links are accepted.
        FileRules Rules;
        std::string Output;
        std::string Message;  // "" for success
        std::string Written;  // where the normal map lands; "" for nowhere
    };
    // The refusal names the link that was met, not the whole output path: for out/sub/n.bmp it is
    // out/sub. In the last case the link is the output folder itself, so it is followed and the
    // file lands in out/n.bmp.
    for (const Case& c : {
             Case{"one file, through a link", FileRules{}, folder / "link.bmp", "", normalMap},
             Case{"batch, a link at the name", FileRules{true, ""}, folder / "link.bmp", folder / "link.bmp" + refused, ""},
             Case{"batch, a link below the output folder", FileRules{true, folder / "out"}, folder / "out/sub/n.bmp",
                  folder / "out/sub" + refused, ""},
             Case{"batch, the output folder itself a link", FileRules{true, folder / "outlink"}, folder / "outlink/n.bmp", "",
                  folder / "out/n.bmp"},
         }) {
        SCOPED_TRACE(c.Name);
        // The first case overwrites normalMap through the link, so each round puts the three bytes
        // back; otherwise the check for an untouched file would fail in the later rounds.
        testing::WriteFile(normalMap, {1, 2, 3});
        // Clears any earlier result so that it cannot pass for this round's. Removing a file that
        // does not exist is not an error.
        fs::remove(folder / "out/n.bmp");
        WriteCommandInputs inputs;
        inputs.HeightMapFileName = heightMap;
        inputs.NormalMapFileName = c.Output;
        inputs.ScaleText = "1";
        inputs.Rules = c.Rules;
        std::string message;
        try {
            WriteCommand(inputs);
        } catch (const QuilvaneError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.Message);
        if (!c.Written.empty()) {
            EXPECT_EQ(testing::ReadFile(c.Written).size(), 54u + 18);
        }
        if (c.Written != normalMap) {
            EXPECT_EQ(testing::ReadFile(normalMap), Bytes({1, 2, 3}));
        }
        // Holds in every case, since victim can be reached only through out/sub, the link that
        // must not be followed.
        EXPECT_FALSE(fs::exists(folder / "victim/n.bmp"));
    }
}

// The height map needs to be readable only. For an ordinary user, opening it for writing as well
// would fail with this mode.
TEST_F(WriteCommandTest, ReadOnlyHeightMapConverts) {
    ::chmod(heightMap.c_str(), 0444);
    EXPECT_EQ(Convert(heightMap, normalMap), "");
}

TEST_F(WriteCommandTest, EmptyImageGivesHeaderOnlyOutputAtAnyScale) {
    // A width of 0 makes the image empty whatever its height, and the three bytes after the
    // headers belong to no pixel. They must not reach the output.
    testing::WriteFile(heightMap, testing::MakeBitmap(0, 7, 24, {1, 2, 3}));
    // The scale "0" is an error for an image with pixels, as the ZeroScale case shows. Here there
    // is no pixel to compute, so the conversion succeeds.
    ASSERT_EQ(Convert(heightMap, normalMap, "0"), "");
    const Bytes out = testing::ReadFile(normalMap);
    ASSERT_EQ(out.size(), 54u);
    // The low byte of the file size, which now counts the headers alone.
    EXPECT_EQ(out[2], 54);
    EXPECT_EQ(out[28], 24);
}

TEST_F(WriteCommandTest, TheStateDescribesTheLastConversion) {
    ConversionState state;
    // Blanks around the number are accepted: " 2 " gives 2.0. The thread count is left at its
    // default.
    WriteCommand(state, {heightMap, normalMap, " 2 ", SampleLayout::RGB, OutputFormat::RGBA, "."});
    EXPECT_EQ(state.Image.HeightMapFileName, heightMap);
    EXPECT_EQ(state.NormalMapFileName, normalMap);
    EXPECT_EQ(state.Scale, 2.0f);
    EXPECT_EQ(state.Image.ImageWidth, 3);
    // The height map has 24 bits per pixel, so 32 shows that the state's header describes the
    // output once the command has finished.
    EXPECT_EQ(state.Image.InfoHeader.biBitCount(), 32);
}

// The rule compares character codes with '.', which is 46. Letters, digits, the quote's neighbours
// in words and '/' (47) come after it and get a period; '-' (45), ')' (41) and '.' itself do not.
// An empty message stays empty.
TEST(QuilvaneError, PeriodIsAppendedWhenTheLastCharacterSortsAfterIt) {
    EXPECT_EQ(MessageForDisplay("File not found"), "File not found.");
    EXPECT_EQ(MessageForDisplay("I/O error 5"), "I/O error 5.");
    EXPECT_EQ(MessageForDisplay("'x' is not a valid floating point value"), "'x' is not a valid floating point value.");
    EXPECT_EQ(MessageForDisplay("Done."), "Done.");
    EXPECT_EQ(MessageForDisplay("(see above)"), "(see above)");
    EXPECT_EQ(MessageForDisplay("a-"), "a-");
    EXPECT_EQ(MessageForDisplay("a/"), "a/.");
    EXPECT_EQ(MessageForDisplay(""), "");
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

// The write command streams bands of rows on several threads; the routines
// that hold whole buffers compute the same file. A height map large enough
// for many bands, an odd width, noise so that every band differs.
TEST(WriteCommandStreaming, WritesTheSameBytesAsTheWholeBufferRoutines) {
    TempFolder folder;
    const std::int32_t W = 517, H = 1003;
    // A fixed seed makes the noise the same on each run, so a failure can be repeated.
    std::mt19937 random(5);
    Bytes heights(static_cast<std::size_t>(W) * H);
    for (auto& h : heights) h = static_cast<std::uint8_t>(random());
    testing::WriteFile(folder / "rgb.bmp", testing::MakeHeightBitmap24(W, H, heights));
    testing::WriteFile(folder / "byte.bmp", testing::MakeBitmap(W, H, 8, heights));

    for (const int threads : {1, 2, 3}) {
        for (const auto layout : {SampleLayout::RGB, SampleLayout::OneByte}) {
            for (const auto format : {OutputFormat::RGB, OutputFormat::RGBA}) {
                // The parentheses are needed because / binds more tightly than the conditional
                // operator.
                const std::string in = folder / (layout == SampleLayout::RGB ? "rgb.bmp" : "byte.bmp");
                ASSERT_EQ(Convert(in, folder / "streamed.bmp", "0.37", layout, format, '.', threads), "");
                ReadImageState image;
                image.HeightMapFileName = in;
                // The read routine also fills in the image's size and headers, which
                // WriteNormalMap takes next, so the read must come first.
                const ByteBuffer data = layout == SampleLayout::RGB
                                            ? ReadImageRGB(in, image.ImageWidth, image.ImageHeight, image.FileHeader,
                                                           image.InfoHeader, image.PixelDataSize)
                                            : ReadImageB(in, image.ImageWidth, image.ImageHeight, image.FileHeader,
                                                         image.InfoHeader, image.PixelDataSize);
                WriteNormalMap(image, folder / "whole.bmp", 0.37f, data, layout, format);
                EXPECT_EQ(testing::ReadFile(folder / "streamed.bmp"), testing::ReadFile(folder / "whole.bmp"))
                    << threads << " threads, layout " << static_cast<int>(layout) << ", format "
                    << static_cast<int>(format);
            }
        }
    }
}

TEST(WriteCommandStreaming, ZeroNormalInTheLastBandFailsAndLeavesNothing) {
    // A flat last row and a scale so small that s × s is 0: only the pixels
    // there have a zero normal; every other band converts.
    TempFolder folder;
    const std::int32_t W = 700, H = 900;
    Bytes heights(static_cast<std::size_t>(W) * H);
    // Neighbours differ by 7 along a row and by 700 * 7 + 1 = 4901 down a column, which is 37
    // modulo 256, so this pattern by itself has no flat spots.
    for (std::size_t i = 0; i < heights.size(); ++i) heights[i] = static_cast<std::uint8_t>(i * 7 + i / W);
    // The row after the last one wraps to row 0. Both rows must hold the same height, or the last
    // row's pixels would still have a slope towards row 0.
    for (std::int32_t x = 0; x < W; ++x) heights[static_cast<std::size_t>(H - 1) * W + x] = heights[x] = 9;
    testing::WriteFile(folder / "h.bmp", testing::MakeBitmap(W, H, 8, heights));
    testing::WriteFile(folder / "n.bmp", {'o', 'l', 'd'});
    // 1e-30 is a valid float, but its square, 1e-60, lies far below the smallest one and becomes
    // 0.
    EXPECT_EQ(Convert(folder / "h.bmp", folder / "n.bmp", "1e-30", SampleLayout::OneByte),
              "Invalid floating point operation");
    EXPECT_EQ(testing::ReadFile(folder / "n.bmp"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"h.bmp", "n.bmp"}));
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

// A link to something without a path of its own, like /dev/stdout on a
// pipe: written through the link, in order, as a device is.
TEST_F(WriteCommandTest, WritesThroughALinkToAPipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // On Linux this entry is a symbolic link whose target text, such as pipe:[123], is no usable
    // path. Only opening the link itself reaches the pipe.
    const std::string link = "/proc/self/fd/" + std::to_string(ends[1]);
    EXPECT_EQ(Convert(heightMap, link), "");
    ::close(ends[1]);
    ASSERT_EQ(Convert(heightMap, normalMap), "");
    const Bytes expected = testing::ReadFile(normalMap);
    // One byte more than expected, so that surplus output changes the size and is noticed.
    Bytes got(expected.size() + 1);
    const ssize_t count = ::read(ends[0], got.data(), got.size());  // small: fits the pipe whole
    ::close(ends[0]);
    // A failed read returns -1, which would turn into a huge size. It counts as no data instead,
    // and the comparison then fails.
    got.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

// Rows wider than a band may be are cut into pieces, each with the next
// column (or, at the end of the row, column 0 or itself) as the neighbour of
// its last column. Every byte equals the row kernel run over whole rows, for
// a file and for a pipe, under wrapped and clamped edges, on one thread and
// on several.
TEST(WriteCommandWideRows, PiecesOfRowsGiveTheBytesOfWholeRows) {
    TempFolder folder;
    const std::int32_t W = 200003, H = 3;  // a row's entries are more than two bands
    std::mt19937 random(8);
    Bytes heights(static_cast<std::size_t>(W) * H);
    for (auto& h : heights) h = static_cast<std::uint8_t>(random());
    // Rows in the file are padded to a multiple of four bytes: 200003 becomes 200004, with one
    // zero byte after each row.
    const std::int32_t stride = (W + 3) / 4 * 4;
    Bytes pixels(static_cast<std::size_t>(stride) * H, 0);
    for (std::int32_t y = 0; y < H; ++y) std::copy_n(heights.begin() + y * W, W, pixels.begin() + y * stride);
    testing::WriteFile(folder / "wide.bmp", testing::MakeBitmap(W, H, 8, pixels));

    // With the OpenGL axes the output rows are padded too: 200003 * 3 = 600009 bytes become
    // 600012. The three padding bytes must be zero, as they are in expected.
    const std::int32_t outStride = (W * 3 + 3) / 4 * 4;
    for (const EdgeMode edges : {EdgeMode::Wrap, EdgeMode::Clamp}) {
        const NormalConvention convention{NormalAxes::OpenGL, edges, false};
        const NormalScale scale(0.5f, convention);
        Bytes expected(54 + static_cast<std::size_t>(outStride) * H, 0);
        for (std::int32_t y = 0; y < H; ++y)
            ComputeNormalRow(scale, heights.data() + y * W, heights.data() + convention.RowNeighbour(y, H) * W, 1, W,
                             expected.data() + 54 + y * outStride, 3);
        for (const int threads : {1, 2}) {
            WriteCommandInputs inputs{folder / "wide.bmp", folder / "n.bmp", "0.5", SampleLayout::OneByte,
                                      OutputFormat::RGB, ".", threads, NormalAxes::OpenGL, edges};
            WriteCommand(inputs);
            Bytes got = testing::ReadFile(folder / "n.bmp");
            ASSERT_EQ(got.size(), expected.size());
            // The kernel computes pixels only, so the header is taken from the file just written.
            // The comparison with the pipe's output below relies on it being there.
            std::copy_n(got.begin(), 54, expected.begin());
            for (std::size_t i = 54; i < got.size(); ++i)
                ASSERT_EQ(got[i], expected[i]) << "at byte " << i << (edges == EdgeMode::Clamp ? ", clamped" : "")
                                               << ", " << threads << " threads";
        }
        // Through a pipe the pieces arrive in order.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        Bytes piped;
        // The output is about 1.8 million bytes, far more than a pipe holds by default, so it must
        // be drained while the command writes. Otherwise the command would wait forever.
        std::thread reader([&] {
            std::uint8_t chunk[65536];
            // read returns 0 only once the write end is closed, which is why that end is closed
            // before the join.
            for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) piped.insert(piped.end(), chunk, chunk + n);
        });
        WriteCommandInputs inputs{folder / "wide.bmp", "/proc/self/fd/" + std::to_string(ends[1]), "0.5",
                                  SampleLayout::OneByte, OutputFormat::RGB, ".", 0, NormalAxes::OpenGL, edges};
        WriteCommand(inputs);
        ::close(ends[1]);
        reader.join();
        ::close(ends[0]);
        EXPECT_TRUE(piped == expected) << "through a pipe" << (edges == EdgeMode::Clamp ? ", clamped" : "");
    }
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

// Converts what a thread writes into a pipe, named as the height map the way
// `producer | quilvane /dev/stdin out.bmp` names it; returns the message.
std::string ConvertFromPipe(const Bytes& heightMap, const std::string& out, SampleLayout layout,
                            NormalAxes axes = NormalAxes::Rows) {
    int ends[2];
    if (::pipe(ends) != 0) return "pipe failed";
    // Writing happens on a thread of its own because the height map may be larger than the pipe
    // holds. The lambda uses ends and heightMap by reference, so it must be joined before the
    // function returns.
    std::thread producer([&] {
        for (std::size_t at = 0; at < heightMap.size();) {
            const ssize_t put = ::write(ends[1], heightMap.data() + at, heightMap.size() - at);
            if (put <= 0) break;
            // A write to a pipe may take only part of the bytes; the loop goes on from where it
            // stopped.
            at += static_cast<std::size_t>(put);
        }
        ::close(ends[1]);
    });
    std::string message;
    try {
        WriteCommandInputs inputs{"/proc/self/fd/" + std::to_string(ends[0]), out, "0.7", layout, OutputFormat::RGBA};
        inputs.Axes = axes;
        WriteCommand(inputs);
    } catch (const QuilvaneError& e) {
        message = e.what();
    }
    ::close(ends[0]);
    producer.join();
    return message;
}

// A height map in a pipe is read in one pass and gives the bytes the same
// file gives; one cut short is taken as the file cut short is.
TEST(WriteCommandFromPipe, GivesTheBytesOfTheSameFile) {
    TempFolder folder;
    std::mt19937 random(4);
    Bytes heights(static_cast<std::size_t>(64) * 300);
    for (auto& h : heights) h = static_cast<std::uint8_t>(random());
    struct Case {
        Bytes File;
        SampleLayout Layout;
    };
    // The second image has a negative height, which in a bitmap means rows stored from top to
    // bottom. Its width of 64 makes rows whole multiples of four bytes in both layouts, so padded
    // and packed rows are the same.
    for (const Case& c : {Case{testing::MakeHeightBitmap24(64, 300, heights), SampleLayout::RGB},
                          Case{testing::MakeBitmap(64, -300, 8, heights), SampleLayout::OneByte}}) {
        testing::WriteFile(folder / "h.bmp", c.File);
        for (const NormalAxes axes : {NormalAxes::Rows, NormalAxes::OpenGL}) {
            // The file's result is the reference for the pipe, so both runs must use the same
            // scale, "0.7", and the same format as ConvertFromPipe.
            WriteCommandInputs inputs{folder / "h.bmp", folder / "want.bmp", "0.7", c.Layout, OutputFormat::RGBA};
            inputs.Axes = axes;
            WriteCommand(inputs);
            ASSERT_EQ(ConvertFromPipe(c.File, folder / "got.bmp", c.Layout, axes), "");
            EXPECT_EQ(testing::ReadFile(folder / "got.bmp"), testing::ReadFile(folder / "want.bmp"));
        }
        // A hundred bytes are less than one 192-byte row of the 24-bit image but more than one
        // 64-byte row of the other.
        const Bytes cut(c.File.begin(), c.File.end() - 100);
        testing::WriteFile(folder / "cut.bmp", cut);
        const std::string message = ConvertFromPipe(cut, folder / "cut-normal.bmp", c.Layout);
        // The test does not fix whether a cut image is accepted, only that pipe and file agree. On
        // success the outputs must match; on failure the pipe's run must not have created one.
        EXPECT_EQ(message, Convert(folder / "cut.bmp", folder / "cut-file.bmp", "0.7", c.Layout, OutputFormat::RGBA));
        if (message.empty())
            EXPECT_EQ(testing::ReadFile(folder / "cut-normal.bmp"), testing::ReadFile(folder / "cut-file.bmp"));
        else
            EXPECT_FALSE(std::filesystem::exists(folder / "cut-normal.bmp"));
    }
    // With nothing to write the producer closes the pipe at once, and the command meets the end
    // while reading the headers.
    EXPECT_EQ(ConvertFromPipe({}, folder / "empty.bmp", SampleLayout::RGB), "Read beyond end of file");
}

}  // namespace
}  // namespace quilvane
