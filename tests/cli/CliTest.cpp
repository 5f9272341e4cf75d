// The one-file form of the quilvane command, run as a process: help, version
// and usage errors, every option against the core called here, the messages
// on standard error with their period, and the locale's decimal comma.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BuiltFormats.h"
#include "RunProcess.h"
#include "TestFiles.h"
#include <quilvane/Version.h>
#include <quilvane/WriteCommand.h>

namespace quilvane {
namespace {

using testing::Bytes;
using testing::ProcessResult;
using testing::TempFolder;

ProcessResult Quilvane(const std::vector<std::string>& arguments, const testing::ProcessOptions& options = {}) {
    return testing::RunProcess(QUILVANE_EXECUTABLE, arguments, options);
}

// A lopsided 3 × 2 height map: every pixel a different height, so a swapped
// axis, a wrong wrap-around neighbour or a swapped channel changes bytes.
const Bytes kHeights = {10, 60, 200, 90, 0, 255};

struct UsageCase {
    std::vector<std::string> Arguments;
    int ExitStatus;
    std::vector<std::string> Output;  // each expected in standard output
    std::string Errors;  // expected in standard error
};

// Names each case by its command line, in test output and in ctest.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.Arguments); }

class CliUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsageTest, ExitStatusAndText) {
    const UsageCase& c = GetParam();
    const ProcessResult result = Quilvane(c.Arguments);
    EXPECT_EQ(result.ExitStatus, c.ExitStatus) << result.Errors;
    for (const std::string& text : c.Output) EXPECT_NE(result.Output.find(text), std::string::npos) << text;
    EXPECT_NE(result.Errors.find(c.Errors), std::string::npos) << result.Errors;
    if (c.ExitStatus == 2) {
        EXPECT_EQ(result.Output, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsageTest,
    ::testing::Values(
        // Both forms, the axis convention and the batch options.
        UsageCase{{"--help"},
                   0,
                   {"Usage: quilvane [OPTIONS] HEIGHTMAP NORMALMAP\n       quilvane [OPTIONS] [BATCH OPTIONS] INPUT...",
                    "red follows the slope to the row above in the picture", "--output-dir", "--no-overwrite", "Exit status"},
                   ""},
        UsageCase{{"--version"}, 0, {std::string(quilvane::kVersion) + "\n"}, ""},
        UsageCase{{}, 2, {}, "FILES is required"},
        UsageCase{{"--read", "rgba", "h.bmp", "n.bmp"}, 2, {}, "--read"},
        UsageCase{{"--write", "byte", "h.bmp", "n.bmp"}, 2, {}, "--write"},
        UsageCase{{"--colour", "h.bmp", "n.bmp"}, 2, {}, "--colour"},
        UsageCase{{"--scale"}, 2, {}, "--scale"},
        UsageCase{{"--jobs", "0", "h.bmp"}, 2, {}, "--jobs"},
        // The allowed range in words, not as a pair of floating-point limits.
        UsageCase{{"--jobs", "0", "h.bmp"}, 2, {}, "must be a whole number, 1 or more (at most 999999999), not 0\n"},
        UsageCase{{"-j", "-3", "h.bmp"}, 2, {}, "must be a whole number, 1 or more"},
        // The conventions, each with the engines that read it, and the edges.
        UsageCase{{"--help"},
                   0,
                   {"--axes", "--edges", "green up), as OpenGL, Blender, Unity and Godot read normal maps",
                    "(green down), as DirectX and Unreal read normal maps", "  wrap     the pixel on the opposite edge",
                    "  clamp    the pixel itself", "exists as a\nsymbolic link, a pipe, a device or a folder fails"},
                   ""},
        // The depth is one of two words: not a number that CLI11 would read
        // "" as 0 or 0x10 as 16.
        UsageCase{{"--depth", "", "h.bmp", "n.bmp"}, 2, {}, "--depth"},
        UsageCase{{"--depth", "0x10", "h.bmp", "n.bmp"}, 2, {}, "--depth"},
        UsageCase{{"--depth", "016", "h.bmp", "n.bmp"}, 2, {}, "--depth"},
        UsageCase{{"--depth", "32", "h.bmp", "n.bmp"}, 2, {}, "--depth"},
        UsageCase{{"--axes", "up", "h.bmp", "n.bmp"}, 2, {}, "--axes"},
        UsageCase{{"--axes", "OpenGL", "h.bmp", "n.bmp"}, 2, {}, "--axes"},
        UsageCase{{"--edges", "mirror", "--batch", "h.bmp"}, 2, {}, "--edges"},
        // What was typed is echoed with its control characters escaped.
        UsageCase{{"--read", "\x1b[2J", "h.bmp", "n.bmp"}, 2, {}, "\\x1b[2J"},
        UsageCase{{"--pattern", "normal.bmp", "h.bmp"}, 2, {}, "The name pattern must contain NAME"},
        UsageCase{{"--pattern", "maps/NAME.bmp", "h.bmp"}, 2, {}, "names a file, not a folder"},
        UsageCase{{"--max-memory", "lots", "h.bmp", "n.bmp"}, 2, {}, "The memory limit must be a size such as 512M"},
        UsageCase{{"--max-memory", "-1G", "h.bmp", "n.bmp"}, 2, {}, "--max-memory"},
        UsageCase{{"--alpha", "opacity", "h.bmp", "n.bmp"}, 2, {}, "--alpha"},
        UsageCase{{"--nodata", "-infinite", "h.bmp", "n.bmp"}, 2, {}, "a number, inf, -inf, nan or none"},
        // The table of options' parsers and exclusions, as the command line reports them.
        UsageCase{{"--compression", "10", "h.png", "n.png"}, 2, {},
                  "--compression: Value 10 not in range 0 to 9\n"},
        UsageCase{{"--true-slopes", "--pixel-size", "2", "h.tif", "n.tif"}, 2, {}, "excludes"},
        UsageCase{{"--help"}, 0, {"--axes rows|opengl|directx=rows", "-p,--pattern PATTERN=NAME_normal.EXT",
                                  "  mosaic   a batch of georeferenced tiles"}, ""}));

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::WriteFile(rgb, testing::MakeHeightBitmap24(3, 2, kHeights));
        testing::WriteFile(oneByte, testing::MakeBitmap(3, 2, 8, kHeights));
    }

    // The normal map the core writes for the same inputs, called in this process.
    Bytes Expected(const WriteCommandInputs& inputs) {
        WriteCommandInputs copy = inputs;
        copy.NormalMapFileName = folder / "expected.bmp";
        WriteCommand(copy);
        return testing::ReadFile(copy.NormalMapFileName);
    }

    TempFolder folder;
    const std::string rgb = folder / "height.bmp";
    const std::string oneByte = folder / "bytes.bmp";
    const std::string normalMap = folder / "normal.bmp";
};

TEST_F(CliTest, EveryOptionWritesTheCoresBytes) {
    struct Case {
        std::vector<std::string> Options;
        WriteCommandInputs Inputs;
        std::size_t Length;
    };
    const std::vector<Case> cases = {
        // The defaults: scale 1, RGB read, RGB write.
        {{}, {rgb, "", "1", SampleLayout::RGB, OutputFormat::RGB}, 54 + 3 * 6},
        {{"--scale", "-1"}, {rgb, "", "-1", SampleLayout::RGB, OutputFormat::RGB}, 54 + 3 * 6},
        {{"--write", "rgba", "--scale", "0.5"}, {rgb, "", "0.5", SampleLayout::RGB, OutputFormat::RGBA}, 54 + 4 * 6},
        {{"--read", "byte"}, {oneByte, "", "1", SampleLayout::OneByte, OutputFormat::RGB}, 54 + 3 * 6},
        {{"--read", "byte", "--write", "rgba", "--scale", "1e-3"},
         {oneByte, "", "1e-3", SampleLayout::OneByte, OutputFormat::RGBA},
         54 + 4 * 6},
        // Spaces around the number are part of the accepted text.
        {{"--scale", " 2.5E1 "}, {rgb, "", "25", SampleLayout::RGB, OutputFormat::RGB}, 54 + 3 * 6},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.Options;
        arguments.push_back(c.Inputs.HeightMapFileName);
        arguments.push_back(normalMap);
        const ProcessResult result = Quilvane(arguments);
        ASSERT_EQ(result.ExitStatus, 0) << result.Errors;
        EXPECT_EQ(result.Output + result.Errors, "");
        const Bytes written = testing::ReadFile(normalMap);
        EXPECT_EQ(written.size(), c.Length);
        EXPECT_EQ(written, Expected(c.Inputs)) << ::testing::PrintToString(c.Options);
    }
}

TEST_F(CliTest, AxesAndEdgesReachTheConversionInBothForms) {
    for (const auto& [axesText, axes] : std::vector<std::pair<std::string, NormalAxes>>{
             {"rows", NormalAxes::Rows}, {"opengl", NormalAxes::OpenGL}, {"directx", NormalAxes::DirectX}}) {
        for (const auto& [edgesText, edges] :
             std::vector<std::pair<std::string, EdgeMode>>{{"wrap", EdgeMode::Wrap}, {"clamp", EdgeMode::Clamp}}) {
            SCOPED_TRACE(axesText + " " + edgesText);
            WriteCommandInputs inputs{rgb, "", "1", SampleLayout::RGB, OutputFormat::RGB};
            inputs.Axes = axes;
            inputs.Edges = edges;
            const Bytes expected = Expected(inputs);
            const ProcessResult one = Quilvane({"--axes", axesText, "--edges", edgesText, rgb, normalMap});
            ASSERT_EQ(one.ExitStatus, 0) << one.Errors;
            EXPECT_EQ(testing::ReadFile(normalMap), expected);
            const ProcessResult batch =
                Quilvane({"--axes", axesText, "--edges", edgesText, "-q", "-p", "NAME_batch.bmp", rgb});
            ASSERT_EQ(batch.ExitStatus, 0) << batch.Errors;
            EXPECT_EQ(testing::ReadFile(folder / "height_batch.bmp"), expected);
        }
    }
}

// A 3 × 2 bitmap of 24 or 32 bits, rows padded to 4 bytes, whose pixels
// (stored order) have these blue, green, red and alpha bytes.
Bytes ColourBitmap(int bits, const Bytes& blue, const Bytes& green, const Bytes& red, const Bytes& alpha = {}) {
    Bytes pixels;
    for (std::size_t y = 0; y < 2; ++y) {
        for (std::size_t i = y * 3; i < y * 3 + 3; ++i) {
            pixels.insert(pixels.end(), {blue[i], green[i], red[i]});
            if (bits == 32) pixels.push_back(alpha[i]);
        }
        pixels.resize((pixels.size() + 3) / 4 * 4, 0);
    }
    return testing::MakeBitmap(3, 2, bits, pixels);
}

// --channel picks that channel of a bitmap's pixels in both layouts and both
// forms: the normal map of the same picture with that channel in blue.
TEST_F(CliTest, ChannelPicksThatColourOfABitmap) {
    const Bytes blue = kHeights, green = {33, 1, 250, 128, 77, 19}, red = {200, 150, 5, 64, 99, 240},
                alpha = {0, 255, 31, 180, 90, 12};
    testing::WriteFile(folder / "colour24.bmp", ColourBitmap(24, blue, green, red));
    testing::WriteFile(folder / "colour32.bmp", ColourBitmap(32, blue, green, red, alpha));
    // The same picture with the channel asked for in blue, read by default.
    auto normalOf = [&](const Bytes& heights) {
        testing::WriteFile(folder / "reference.bmp", ColourBitmap(24, heights, alpha, blue));
        const ProcessResult result = Quilvane({folder / "reference.bmp", folder / "reference_normal.bmp"});
        EXPECT_EQ(result.ExitStatus, 0) << result.Errors;
        return testing::ReadFile(folder / "reference_normal.bmp");
    };
    const Bytes old = {'o', 'l', 'd'};
    struct Case {
        std::vector<std::string> Options;
        std::string Input;
        Bytes Heights;       // the channel's bytes; empty for a failure
        std::string Errors;  // for a failure
    };
    const std::vector<Case> cases = {
        {{}, "colour24.bmp", blue, ""},
        {{"--channel", "blue"}, "colour24.bmp", blue, ""},
        {{"--channel", "green"}, "colour24.bmp", green, ""},
        {{"--channel", "red"}, "colour24.bmp", red, ""},
        {{"--channel", "red", "--read", "byte"}, "colour24.bmp", red, ""},
        {{"--channel", "alpha"}, "colour24.bmp", {}, "Height map has no alpha channel.\n"},
        {{"--channel", "alpha", "--read", "byte"}, "colour24.bmp", {}, "Height map has no alpha channel.\n"},
        {{}, "colour32.bmp", blue, ""},
        {{"--channel", "red"}, "colour32.bmp", red, ""},
        {{"--channel", "alpha"}, "colour32.bmp", alpha, ""},
        {{"--channel", "alpha", "--read", "byte"}, "colour32.bmp", alpha, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Options) + " " + c.Input);
        const Bytes expected = c.Heights.empty() ? old : normalOf(c.Heights);
        std::vector<std::string> one = c.Options;
        one.insert(one.end(), {folder / c.Input, normalMap});
        testing::WriteFile(normalMap, old);
        const ProcessResult result = Quilvane(one);
        EXPECT_EQ(result.ExitStatus, c.Heights.empty() ? 1 : 0) << result.Errors;
        EXPECT_EQ(result.Errors, c.Errors);
        EXPECT_EQ(testing::ReadFile(normalMap), expected);

        std::vector<std::string> batch = c.Options;
        batch.insert(batch.end(), {"--batch", "-q", "-p", "NAME_batch.bmp", folder / c.Input});
        const std::string batchNormal = folder / (c.Input.substr(0, c.Input.size() - 4) + "_batch.bmp");
        std::filesystem::remove(batchNormal);
        const ProcessResult inBatch = Quilvane(batch);
        EXPECT_EQ(inBatch.ExitStatus, c.Heights.empty() ? 1 : 0) << inBatch.Errors;
        if (c.Heights.empty())
            EXPECT_EQ(inBatch.Errors, folder / c.Input + ": " + c.Errors);
        else
            EXPECT_EQ(testing::ReadFile(batchNormal), expected);
    }
}

#if QUILVANE_TEST_WITH_FORMATS
// A TGA whose name does not end in .tga (read from a pipe, or misnamed) is
// claimed by no format and read as packed samples, too few for the width
// and height its bytes give: the message says which formats are recognised,
// and how. A bitmap cut short keeps the message as it was.
TEST_F(CliTest, AnUnrecognisedShortInputNamesTheRecognisedFormats) {
    QUILVANE_SKIP_WITHOUT_FORMAT("TGA");
    // A 16 × 16 grey TGA: 18 bytes of header, then the pixels.
    Bytes tga = {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 16, 0, 8, 0};
    for (int i = 0; i < 256; ++i) tga.push_back(static_cast<std::uint8_t>(i));
    testing::WriteFile(folder / "grey.tga", tga);
    testing::WriteFile(folder / "grey.dat", tga);
    // Rows of 12 bytes want 24, packed samples 18: 17 are too few for either.
    testing::WriteFile(folder / "cut.bmp", testing::MakeBitmap(3, 2, 24, Bytes(17, 7)));
    // The formats known by their content; in a build without some, the others in the table's order.
    std::string byContent = "bitmaps, PNG, TIFF, OpenEXR, JPEG, PNM and WebP";
    if (!testing::AllFormatsBuilt()) {
        std::vector<std::string> names = {"bitmaps"};
        for (const std::string& name : testing::BuiltFormatNames())
            if (name != "BMP" && name != "TGA" && name != "RAW") names.push_back(name);
        byContent = names.front();
        for (std::size_t i = 1; i < names.size(); ++i) byContent += (i + 1 < names.size() ? ", " : " and ") + names[i];
    }
    const std::string unrecognised =
        "Height map holds too little pixel data for its width and height. It was read as packed samples, being in "
        "none of the formats recognised: " + byContent + " by their content, and TGA "
        "by a name ending in .tga and RAW by a name ending in .r16 or .raw.\n";
    const std::string pipe = folder / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    struct Case {
        std::string Input;
        int ExitStatus;
        std::string Errors;
    };
    for (const Case& c :
         {Case{folder / "grey.tga", 0, ""}, Case{folder / "grey.dat", 1, unrecognised}, Case{pipe, 1, unrecognised},
          Case{folder / "cut.bmp", 1, "Height map holds too little pixel data for its width and height.\n"}}) {
        SCOPED_TRACE(c.Input);
        // `cat grey.tga | quilvane /dev/stdin ...`: the pipe is fed by a thread.
        std::thread producer;
        if (c.Input == pipe)
            producer = std::thread([&] {
                const int fd = ::open(pipe.c_str(), O_WRONLY);
                if (fd < 0) return;
                if (::write(fd, tga.data(), tga.size()) != static_cast<ssize_t>(tga.size())) ADD_FAILURE() << "write";
                ::close(fd);
            });
        const ProcessResult result = Quilvane({c.Input, normalMap});
        if (producer.joinable()) {
            // Lets the producer go should the program not have opened the pipe.
            const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
            producer.join();
            if (fd >= 0) ::close(fd);
        }
        EXPECT_EQ(result.ExitStatus, c.ExitStatus);
        EXPECT_EQ(result.Errors, c.Errors);
    }
}
#endif

TEST_F(CliTest, ControlCharactersInNamesAndScalesAreShownEscaped) {
    struct Case {
        std::vector<std::string> Arguments;
        std::string Output, Errors;
    };
    const std::string odd = folder / "odd\x1b]0;title\x07.bmp";
    testing::WriteFile(odd, Bytes(20, 'B'));
    const std::string shown = folder / "odd\\x1b]0;title\\x07.bmp";
    const std::string shownNormal = folder / "odd\\x1b]0;title\\x07_normal.bmp";
    for (const Case& c : {
             Case{{"--scale", "\x1b[2J1", rgb, normalMap}, "", "'\\x1b[2J1' is not a valid floating point value.\n"},
             Case{{"--scale", "1\xc2\x9b", "--batch", rgb}, "", "'1\\xc2\\x9b' is not a valid floating point value.\n"},
             Case{{"--batch", "-q", odd}, "", shown + ": Read beyond end of file.\n"},
             Case{{"-n", "-q", odd}, shown + " -> " + shownNormal + "\n", ""},
         }) {
        const ProcessResult result = Quilvane(c.Arguments);
        EXPECT_EQ(result.Output, c.Output) << ::testing::PrintToString(c.Arguments);
        EXPECT_EQ(result.Errors, c.Errors) << ::testing::PrintToString(c.Arguments);
    }
}

// A run-length bitmap of 16000 x 16000 pixels in 1,082 bytes: decoded whole
// it needs 244 MiB, which the budget refuses before anything is decoded;
// with room enough it converts.
TEST_F(CliTest, TheMemoryBudgetRefusesBeforeDecoding) {
    Bytes payload(1024, 0);           // the palette
    payload.insert(payload.end(), {0, 1});  // end of bitmap: every pixel index 0
    Bytes bomb = testing::MakeBitmap(16000, 16000, 8, payload);
    testing::PutLE(bomb, 10, 54 + 1024, 4);  // pixels after the palette
    testing::PutLE(bomb, 30, 1, 4);          // BI_RLE8
    testing::PutLE(bomb, 34, 2, 4);
    testing::WriteFile(folder / "bomb.bmp", bomb);
    testing::WriteFile(normalMap, Bytes{1, 2, 3});
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult refused = Quilvane({"--max-memory", "64M", folder / "bomb.bmp", normalMap});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(refused.ExitStatus, 1);
    EXPECT_EQ(refused.Errors, "Height map needs 245 MiB to decode; the limit is 64 MiB: --max-memory.\n");
    EXPECT_EQ(testing::ReadFile(normalMap), (Bytes{1, 2, 3}));
    // The same file through a pipe is refused as it is read past the budget.
    const ProcessResult piped = testing::RunProcess(
        "/bin/sh", {"-c", "cat \"$0\" | \"$1\" --max-memory 1K /dev/stdin \"$2\"", folder / "bomb.bmp",
                    QUILVANE_EXECUTABLE, normalMap});
    EXPECT_NE(piped.Errors.find("to read from a pipe; the limit is 1 KiB: --max-memory"), std::string::npos)
        << piped.Errors;
}

TEST_F(CliTest, AWorkedPixel) {
    // Pixel (0, 0) at scale 1: height 10, next column 60, next stored row 90.
    // s = 0.1; N = (-0.1 × 80/255, -0.1 × 50/255, 0.01), normalised
    // (-0.8186, -0.5116, 0.2609): blue 161, green 62, red 23.
    ASSERT_EQ(Quilvane({rgb, normalMap}).ExitStatus, 0);
    const Bytes written = testing::ReadFile(normalMap);
    EXPECT_EQ((Bytes{written[54], written[55], written[56]}), (Bytes{161, 62, 23}));
}

TEST_F(CliTest, FailuresPrintTheMessageWithItsPeriodAndLeaveTheNormalMap) {
    struct Case {
        std::vector<std::string> Arguments;
        std::string Errors;
    };
    const Bytes old = {'o', 'l', 'd'};
    const std::vector<Case> cases = {
        {{folder / "missing.bmp", normalMap}, "File not found.\n"},
        {{rgb, folder / "no-such-folder/normal.bmp"}, "Invalid filename.\n"},
        // The text exactly as typed, spaces and all.
        {{"--scale", " 1,5x", rgb, normalMap}, "' 1,5x' is not a valid floating point value.\n"},
        {{"--scale", "", rgb, normalMap}, "'' is not a valid floating point value.\n"},
        // Too large for a float, and a float whose square is.
        {{"--scale", "1e39", rgb, normalMap}, "Floating point overflow.\n"},
        {{"--scale", "1e21", rgb, normalMap}, "Floating point overflow.\n"},
        {{"--scale", "0", rgb, normalMap}, "Invalid floating point operation.\n"},
        {{rgb + "x", normalMap}, "File not found.\n"},
    };
    for (const Case& c : cases) {
        testing::WriteFile(normalMap, old);
        const ProcessResult result = Quilvane(c.Arguments);
        EXPECT_EQ(result.ExitStatus, 1) << ::testing::PrintToString(c.Arguments);
        EXPECT_EQ(result.Errors, c.Errors);
        EXPECT_EQ(result.Output, "");
        EXPECT_EQ(testing::ReadFile(normalMap), old) << ::testing::PrintToString(c.Arguments);
    }
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"bytes.bmp", "height.bmp", "normal.bmp"}));
}

// A locale whose decimal separator is a comma, made in `folder` for the
// child alone (the machine may have none). Returns false when it cannot be.
bool MakeCommaLocale(const TempFolder& folder) {
    const std::string command = "localedef -i de_DE -f UTF-8 '" + folder.path().string() +
                                "/de_DE.UTF-8' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 || std::filesystem::exists(folder.path() / "de_DE.UTF-8/LC_NUMERIC");
}

TEST_F(CliTest, ScaleTakesTheLocalesCommaAndAlwaysAPoint) {
    TempFolder locales;
    if (!MakeCommaLocale(locales)) GTEST_SKIP() << "localedef cannot make de_DE.UTF-8 here";
    testing::ProcessOptions german;
    german.Locale = {{"LOCPATH", locales.path().string()}, {"LC_ALL", "de_DE.UTF-8"}};
    const Bytes expected = Expected({rgb, "", "0.5", SampleLayout::RGB, OutputFormat::RGB});

    for (const std::string scale : {"0,5", "0.5", "5e-1", "5,0E-1"}) {
        std::filesystem::remove(normalMap);
        const ProcessResult result = Quilvane({"--scale", scale, rgb, normalMap}, german);
        EXPECT_EQ(result.ExitStatus, 0) << scale << ": " << result.Errors;
        EXPECT_EQ(testing::ReadFile(normalMap), expected) << scale;
    }
    // Where the separator is a point, a comma is not a number.
    testing::ProcessOptions plain;
    plain.Locale = {{"LC_ALL", "C"}};
    const ProcessResult c = Quilvane({"--scale", "0,5", rgb, normalMap}, plain);
    EXPECT_EQ(c.ExitStatus, 1);
    EXPECT_EQ(c.Errors, "'0,5' is not a valid floating point value.\n");
}

TEST_F(CliTest, ScaleTakesASeparatorOfSeveralBytes) {
    // Pashto's decimal separator is U+066B, two bytes of UTF-8.
    TempFolder locales;
    const std::string command =
        "localedef -i ps_AF -f UTF-8 '" + locales.path().string() + "/ps_AF.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(locales.path() / "ps_AF.UTF-8/LC_NUMERIC"))
        GTEST_SKIP() << "localedef cannot make ps_AF.UTF-8 here";
    testing::ProcessOptions pashto;
    pashto.Locale = {{"LOCPATH", locales.path().string()}, {"LC_ALL", "ps_AF.UTF-8"}};
    const Bytes expected = Expected({rgb, "", "0.5", SampleLayout::RGB, OutputFormat::RGB});
    for (const std::string scale : {"0\xd9\xab" "5", "0.5"}) {
        std::filesystem::remove(normalMap);
        const ProcessResult result = Quilvane({"--scale", scale, rgb, normalMap}, pashto);
        EXPECT_EQ(result.ExitStatus, 0) << scale << ": " << result.Errors;
        EXPECT_EQ(testing::ReadFile(normalMap), expected) << scale;
        const ProcessResult batch = Quilvane({"--scale", scale, "-q", "-p", "NAME_batch.bmp", rgb}, pashto);
        EXPECT_EQ(batch.ExitStatus, 0) << scale << ": " << batch.Errors;
        EXPECT_EQ(testing::ReadFile(folder / "height_batch.bmp"), expected) << scale;
    }
}

}  // namespace
}  // namespace quilvane
