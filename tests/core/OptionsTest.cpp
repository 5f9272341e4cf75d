// The table of options: each parser's refusals word for word, what the
// parsed options make of the write command's inputs and a block's options
// (--true-slopes, --edges mosaic, the nodata choice, the scale's separator),
// and the rows' own consistency.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <quilvane/Options.h>
#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

// `options` after the table's parsers have read each (name, text) in turn.
ConversionOptions Parsed(const std::vector<std::pair<std::string, std::string>>& given,
                         const std::string& localeSeparator = ".") {
    ConversionOptions options;
    // Set before the loop, so the separator is in place for whatever the parsers and the later
    // conversions do with the text. The pairs are then read in order into this one object, so a
    // later entry can override an earlier one.
    options.LocaleSeparator = localeSeparator;
    for (const auto& [name, text] : given) {
        const OptionRow* row = FindOption(name);
        // An EXPECT and not an ASSERT, since gtest's ASSERT macros can't be used in a function
        // that returns a value. The failure is recorded and the test goes on, so the condition is
        // asked again below to keep a null row or parser from being used.
        EXPECT_TRUE(row && row->Parse) << name;
        if (row && row->Parse) {
            // A parser returns the text of its refusal and writes what it read into the options;
            // an empty text means the input was taken.
            EXPECT_EQ(row->Parse(*row, text, options), "") << name << ' ' << text;
        }
    }
    return options;
}

// One input that must be refused: the option's name as FindOption takes it, the text handed to its
// parser, and the whole message expected back, compared character for character.
struct Refused {
    std::string Name;
    std::string Text;
    std::string Problem;
};

class OptionRefusals : public ::testing::TestWithParam<Refused> {};

TEST_P(OptionRefusals, SayWhatTheOptionTakes) {
    const Refused& r = GetParam();
    const OptionRow* row = FindOption(r.Name);
    // Stops the case here on an unknown name, because the parser is called through this pointer
    // below.
    ASSERT_NE(row, nullptr);
    ConversionOptions options;
    EXPECT_EQ(row->Parse(*row, r.Text, options), r.Problem);
}

// Cases are named by their index because gtest allows only letters, digits and underscores in such
// names, which rules out "pixel-size" or an empty text. Counting starts at 0, so Case2 is depth
// with 0x10; a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionRefusals,
    ::testing::Values(
        Refused{"axes", "OpenGL", "OpenGL not in {rows,opengl,directx}"},
        Refused{"edges", "mirror", "mirror not in {wrap,clamp,mosaic}"},
        // Words, not numbers: "" is no 0 and 0x10 no 16.
        Refused{"depth", "0x10", "0x10 not in {8,16}"}, Refused{"depth", "", " not in {8,16}"},
        Refused{"compression", "10", "Value 10 not in range 0 to 9"},
        Refused{"compression", "-1", "Value -1 not in range 0 to 9"},
        Refused{"nodata", "-infinite", "The missing height must be a number, inf, -inf, nan or none, not -infinite"},
        Refused{"nodata", "1 ", "The missing height must be a number, inf, -inf, nan or none, not 1 "},
        Refused{"pixel-size", "0,1", "The pixel size must be auto, X or X,Y (positive numbers), not 0,1"},
        Refused{"pixel-size", "inf", "The pixel size must be auto, X or X,Y (positive numbers), not inf"},
        Refused{"raw", "10x", "A RAW height map's size must read WIDTHxHEIGHT, optionally followed by :u8, :u16le, "
                              ":u16be or :f32le, not 10x"},
        Refused{"raw", "10x10:u32", "A RAW height map's size must read WIDTHxHEIGHT, optionally followed by :u8, "
                                    ":u16le, :u16be or :f32le, not 10x10:u32"},
        Refused{"threads", "4097", "The threads must be a whole number from 0 (one per core) to 4096, not 4097"},
        Refused{"max-memory", "-1G",
                "The memory limit must be a size such as 512M, 2G or 1.5GiB (or unlimited), not -1G"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return "Case" + std::to_string(info.index); });

TEST(OptionsTest, TheWriteCommandsInputsFollowTheParsedOptions) {
    const WriteCommandInputs plain = WriteCommandInputsOf(ConversionOptions{});
    EXPECT_EQ(plain.ScaleText, "1");
    EXPECT_TRUE(plain.Terrain.NodataFromFile);
    EXPECT_EQ(plain.Memory.Bytes, kDefaultMaxMemory);

    // --true-slopes: scale 10 read with a point, the pixel size from the file.
    const WriteCommandInputs slopes = WriteCommandInputsOf(Parsed({{"true-slopes", ""}}, ","));
    EXPECT_EQ(slopes.ScaleText, "10");
    // The locale given is a comma, so a point here shows that the option's own scale text brings
    // its own separator along.
    EXPECT_EQ(slopes.DecimalSeparator, ".");
    EXPECT_TRUE(slopes.Terrain.PixelSizeAuto);

    // --edges mosaic: clamp for each tile.
    const ConversionOptions mosaic = Parsed({{"edges", "mosaic"}});
    // The mosaic choice is a flag beside the edge mode: the write inputs carry plain Clamp, and a
    // later edges word clears the flag again, as the last line of this group checks.
    EXPECT_TRUE(mosaic.Mosaic);
    EXPECT_EQ(WriteCommandInputsOf(mosaic).Edges, EdgeMode::Clamp);
    EXPECT_FALSE(Parsed({{"edges", "mosaic"}, {"edges", "wrap"}}).Mosaic);

    // All these options go through one set of options, and each is checked in the field it should
    // reach, so a parser that writes into another's field shows up.
    const WriteCommandInputs given =
        WriteCommandInputsOf(Parsed({{"read", "byte"}, {"write", "rgba"}, {"axes", "directx"}, {"channel", "alpha"},
                                     {"depth", "16"}, {"compression", "0"}, {"pixel-size", "2.5,0.5"},
                                     {"heights", "values"}, {"raw", "5x3:u8"}, {"alpha", "mask"},
                                     {"max-memory", "unlimited"}}));
    EXPECT_EQ(given.ReadLayout, SampleLayout::OneByte);
    EXPECT_EQ(given.WriteFormat, OutputFormat::RGBA);
    EXPECT_EQ(given.Axes, NormalAxes::DirectX);
    EXPECT_EQ(given.Channel, HeightChannel::Alpha);
    EXPECT_EQ(given.Depth, 16);
    EXPECT_EQ(given.CompressionLevel, 0);
    EXPECT_FALSE(given.Terrain.PixelSizeAuto);
    // Different numbers for X and Y, as for the raw width and height below, so a swap would fail.
    // Both are exact in binary, which lets them be compared with plain equality.
    EXPECT_EQ(given.Terrain.PixelX, 2.5);
    EXPECT_EQ(given.Terrain.PixelY, 0.5);
    EXPECT_EQ(given.Terrain.Units, HeightUnits::Values);
    EXPECT_EQ(given.Terrain.Raw.Width, 5);
    EXPECT_EQ(given.Terrain.Raw.Height, 3);
    EXPECT_EQ(given.Terrain.Raw.Samples, RawSamples::U8);
    EXPECT_EQ(given.Terrain.Alpha, AlphaContent::Mask);
    // Unlimited is stored as 0 bytes, so 0 stands for no limit and not for an empty budget.
    EXPECT_EQ(given.Memory.Bytes, 0);
}

TEST(OptionsTest, NodataIsTheSourcesOwnNoneOrAValue) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> Given;
        // Whether the source's own missing value is to be used. It is true only when no nodata
        // option was given; "none" turns it off without setting a value.
        bool FromFile;
        bool Set;
        // Compared only when Set is true; the zeros in the first two rows are never looked at.
        double Value;
    };
    const Case cases[] = {
        {{}, true, false, 0},
        {{{"nodata", "none"}}, false, false, 0},
        {{{"nodata", "-9999"}}, false, true, -9999},
        {{{"nodata", "-inf"}}, false, true, -HUGE_VAL},
        {{{"nodata", "nan"}}, false, true, NAN},
    };
    for (const Case& c : cases) {
        const ConversionOptions options = Parsed(c.Given);
        const WriteCommandInputs inputs = WriteCommandInputsOf(options);
        const BlockOptions block = BlockOptionsOf(options);
        const std::string what = c.Given.empty() ? "(none given)" : c.Given[0].second;
        EXPECT_EQ(inputs.Terrain.NodataFromFile, c.FromFile) << what;
        EXPECT_EQ(inputs.Terrain.Missing.Set, c.Set) << what;
        // Heights in memory name no missing value of their own.
        EXPECT_EQ(block.Missing.Set, c.Set) << what;
        if (c.Set) {
            // NaN is unequal even to itself, so both sides are first asked whether they are NaN,
            // and the values are compared only when the expected one is not. Minus infinity equals
            // itself and needs no such care.
            EXPECT_EQ(std::isnan(inputs.Terrain.Missing.Value), std::isnan(c.Value)) << what;
            if (!std::isnan(c.Value)) {
                EXPECT_EQ(inputs.Terrain.Missing.Value, c.Value) << what;
            }
            EXPECT_EQ(std::isnan(block.Missing.Value), std::isnan(c.Value)) << what;
        }
    }
}

TEST(OptionsTest, TheScaleTakesAPointOrTheLocalesSeparator) {
    // The scale as typed, the locale's separator, and the separator the conversion should settle
    // on. These are strings and not single characters because a separator can take several bytes.
    struct Case {
        std::string Text, Locale, Separator;
        float Scale;
    };
    // In the third row the locale has a comma but the text a point, and the point is chosen. The
    // last row's literal is split before the 5 because a hex escape takes in every hex digit that
    // follows, so the 5 would become part of it.
    const Case cases[] = {
        {"2.5", ".", ".", 2.5f},
        {"2,5", ",", ",", 2.5f},
        {"2.5", ",", ".", 2.5f},
        // Pashto's separator is two bytes of UTF-8.
        {"2\xd9\xab" "5", "\xd9\xab", "\xd9\xab", 2.5f},
    };
    for (const Case& c : cases) {
        const ConversionOptions options = Parsed({{"scale", c.Text}}, c.Locale);
        EXPECT_EQ(WriteCommandInputsOf(options).DecimalSeparator, c.Separator) << c.Text;
        EXPECT_EQ(BlockOptionsOf(options).Scale, c.Scale) << c.Text;
    }
    // Read when the conversion starts: the parser takes any text.
    const ConversionOptions comma = Parsed({{"scale", "2,5"}});
    // The text is kept as typed. With a point as the locale's separator "2,5" is no number, which
    // comes out only when the block's options are made.
    EXPECT_EQ(comma.ScaleText, "2,5");
    EXPECT_THROW(BlockOptionsOf(comma), QuilvaneError);
}

TEST(OptionsTest, HeightsInMemoryHaveNoGeoreferencingForAnAutomaticPixelSize) {
    // The first pair spells out its type so that the bare braces of the second can take the same
    // one.
    for (const auto& given : {std::pair<std::string, std::string>{"pixel-size", "auto"}, {"true-slopes", ""}}) {
        try {
            BlockOptionsOf(Parsed({given}));
            // Reached only when nothing was thrown; without it a missing refusal would pass
            // unnoticed.
            ADD_FAILURE() << given.first;
        } catch (const QuilvaneError& error) {
            EXPECT_STREQ(error.what(), kNoGeoreferencing);
        }
    }
}

TEST(OptionsTest, EachRowIsWholeAndNamedOnce) {
    std::set<std::string> names, shorts;
    for (const OptionRow& row : OptionTable()) {
        // insert gives false in second when the name is already in the set, which is how a
        // duplicate is found here, among the short letters and among the words.
        EXPECT_TRUE(names.insert(row.Name).second) << row.Name;
        if (row.Short) {
            EXPECT_TRUE(shorts.insert(std::string(1, row.Short)).second) << row.Name;
        }
        EXPECT_FALSE(row.Help.empty()) << row.Name;
        // Compares addresses, so the lookup must return the table's own row and not a copy.
        EXPECT_EQ(FindOption(row.Keyword()), &row) << row.Name;
        // Python feeds the parsers: a row Python has must have one.
        if (row.In(kPython)) {
            EXPECT_NE(row.Parse, nullptr) << row.Name;
        }
        for (const std::string& other : row.Excludes) EXPECT_NE(FindOption(other), nullptr) << row.Name;
        // The remaining checks concern rows with a fixed list of words; others end here.
        if (row.Words.empty()) continue;
        std::set<std::string> words;
        for (const OptionWord& word : row.Words) {
            EXPECT_TRUE(words.insert(word.Word).second) << row.Name << ' ' << word.Word;
            // Fresh options for each word, so that none is accepted merely because of what an
            // earlier one left behind.
            ConversionOptions options;
            EXPECT_EQ(row.Parse(row, word.Word, options), "") << row.Name << ' ' << word.Word;
        }
        if (!row.Default.empty()) {
            EXPECT_EQ(words.count(row.Default), 1u) << row.Name;
        }
    }
    // The lookup treats an underscore like a hyphen, but it does not complete a shortened name, as
    // the next line shows.
    EXPECT_EQ(FindOption("pixel_size"), FindOption("pixel-size"));
    EXPECT_EQ(FindOption("pixel"), nullptr);
}

TEST(OptionsTest, PythonsMessagesListTheWordsItTakes) {
    EXPECT_EQ(FindOption("axes")->PythonTakes(), "'rows', 'opengl' or 'directx'");
    // mosaic joins the tiles of a batch: the command line's alone.
    EXPECT_EQ(FindOption("edges")->PythonTakes(), "'wrap' or 'clamp'");
    EXPECT_EQ(FindOption("channel")->PythonTakes(), "None, 'red', 'green', 'blue' or 'alpha'");
    EXPECT_EQ(FindOption("alpha")->PythonTakes(), "None, 'height' or 'mask'");
    // The depths are words to the parser, yet they are listed without quotes here, as numbers are
    // written in Python.
    EXPECT_EQ(FindOption("depth")->PythonTakes(), "8 or 16");
}

}  // namespace
}  // namespace quilvane
