// TGA and PNM height maps as Pillow and ImageMagick write them (and a few
// built by hand where neither writes that kind), decoded to their exact
// values in every channel; headers that are not claimed, kinds not read,
// files cut short or too large; and TGA normal maps read back by Pillow,
// ImageMagick and the TGA decoder.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quilvane/QuilvaneError.h>

#include "BitmapDecoder.h"
#include "FormatTestSupport.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::ExpectOpenRefused;
using testing::MemoryInput;
using testing::MemoryOutput;
using testing::WithBudget;

// Makes the fixtures in the folder argv[1] with Pillow and ImageMagick
// (argv[2]). Beside them: `NAME.raw`, the pixels each kind must decode to
// (bytes, or 16-bit words in the machine's order), a pixel's components
// side by side.
const char* const kMakeFixtures = R"PY(
import struct, subprocess, sys
import numpy as np
from PIL import Image

folder, convert = sys.argv[1], sys.argv[2]
path = lambda name: folder + "/" + name
rng = np.random.default_rng(11)

def raw(name, pixels):
    with open(path(name + ".raw"), "wb") as out:
        out.write(np.ascontiguousarray(pixels).tobytes())

# Lopsided 7 x 5 pictures, every sample different from its neighbours.
W, H = 7, 5
grey = rng.integers(0, 256, (H, W), dtype=np.uint8)
colour = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
alpha = rng.integers(0, 256, (H, W), dtype=np.uint8)
grey16 = rng.integers(0, 65536, (H, W), dtype=np.uint16)
colour16 = rng.integers(0, 65536, (H, W, 3), dtype=np.uint16)

# PNM: Pillow, ImageMagick, and 16-bit colour by hand with comments.
Image.fromarray(grey, "L").save(path("pil8.pgm")); raw("pil8.pgm", grey)
Image.fromarray(grey16.astype(np.int32), "I").save(path("pil16.pgm")); raw("pil16.pgm", grey16)
Image.fromarray(colour, "RGB").save(path("pil8.ppm")); raw("pil8.ppm", colour)
with open(path("hand16.ppm"), "wb") as out:
    out.write(b"P6\n# by hand\n%d %d\n# a comment\n65535\n" % (W, H) + colour16.astype(">u2").tobytes())
raw("hand16.ppm", colour16)
subprocess.run([convert, path("hand16.ppm"), "-depth", "16", path("magick16.ppm")], check=True)
raw("magick16.ppm", colour16)
subprocess.run([convert, path("pil8.pgm"), path("magick8.pgm")], check=True); raw("magick8.pgm", grey)

# TGA: every kind Pillow writes, run-length encoded or not, from the bottom
# left or the top left; a colour-mapped one decodes to its palette colours.
pictures = {"L": grey, "LA": np.dstack([grey, alpha]), "RGB": colour, "RGBA": np.dstack([colour, alpha])}
for mode, pixels in pictures.items():
    raw("pil-" + mode, pixels)
palette = Image.fromarray(colour, "RGB").quantize(colors=12)
raw("pil-P", np.asarray(palette.convert("RGB")))
raw("pil-P-index", np.asarray(palette))
for mode in ["L", "LA", "RGB", "RGBA", "P"]:
    image = palette if mode == "P" else Image.fromarray(pictures[mode], mode)
    for rle in ["", "-rle"]:
        for top in ["", "-top"]:
            image.save(path("pil-%s%s%s.tga" % (mode, rle, top)), compression="tga_rle" if rle else None,
                       orientation=1 if top else -1)
Image.fromarray(grey, "L").save(path("grey.png")); Image.fromarray(colour, "RGB").save(path("colour.png"))
# ImageMagick 6 writes the rows top first under a header that says bottom
# left (and reads them back so): -orient TopLeft makes the header agree.
subprocess.run([convert, path("grey.png"), "-orient", "TopLeft", path("magick-grey.tga")], check=True)
raw("magick-grey.tga", grey)
subprocess.run([convert, path("colour.png"), "-orient", "TopLeft", "-compress", "RLE", path("magick-rle.tga")],
               check=True)
raw("magick-rle.tga", colour)
# 16-bit colour (5 bits a channel), which neither writes: each channel widened
# by repeating its bits, as bitmaps and ImageMagick widen them (Pillow gives
# 15 of the 32 values one lower).
words = rng.integers(0, 32768, (H, W), dtype=np.uint16)
with open(path("hand16.tga"), "wb") as out:
    out.write(struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, W, H, 16, 0x20) + words.astype("<u2").tobytes())
def widen(v):
    return ((v << 3) | (v >> 2)).astype(np.uint8)
raw("hand16.tga", np.dstack([widen(words >> 10 & 31), widen(words >> 5 & 31), widen(words & 31)]))
)PY";

// Reads back the TGA files given after the folder argv[1] with Pillow,
// writing `NAME.pil` beside each: its pixels as RGB or RGBA bytes.
const char* const kReadBack = R"PY(
import sys
import numpy as np
from PIL import Image
for name in sys.argv[2:]:
    with open(sys.argv[1] + "/" + name + ".pil", "wb") as out:
        out.write(np.asarray(Image.open(sys.argv[1] + "/" + name)).tobytes())
)PY";

const std::string kPython = QUILVANE_PYTHON3;
const std::string kConvert = QUILVANE_IMAGEMAGICK_CONVERT;

using testing::Decode;
using testing::TextBytes;

std::string ErrorOf(const ImageFormat& format, const Bytes& file, HeightChannel channel = HeightChannel::Default) {
    return testing::DecodingError(format, file, channel);
}

const char* const kNeedsTools = "needs python3 with Pillow and numpy, and ImageMagick";

class StbFormatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        pnm_ = testing::FormatNamed("PNM");
        tga_ = testing::FormatNamed("TGA");
        ASSERT_NE(pnm_, nullptr);
        ASSERT_NE(tga_, nullptr);
    }

    // The fixtures, made with Pillow and ImageMagick.
    static testing::ScriptFixtures& Fixtures() {
        static testing::ScriptFixtures fixtures(
            kPython, kConvert.empty() ? "false" : kPython + " -c 'import PIL, numpy'", kMakeFixtures, kConvert);
        return fixtures;
    }
    static bool HaveTools() { return Fixtures().HaveTools(); }
    static bool HaveFixtures() { return Fixtures().Made(); }
    static const testing::TempFolder& Folder() { return Fixtures().Folder(); }
    static Bytes Fixture(const std::string& name) { return Fixtures().Read(name); }

    std::shared_ptr<const ImageFormat> pnm_;
    std::shared_ptr<const ImageFormat> tga_;
};

// One component (`which`, of `components`) of each pixel, samples of
// `sampleBytes` bytes.
Bytes Plane(const Bytes& pixels, int components, int which, int sampleBytes = 1) {
    Bytes plane;
    const std::size_t pixel = static_cast<std::size_t>(components * sampleBytes);
    for (std::size_t i = static_cast<std::size_t>(which * sampleBytes); i < pixels.size(); i += pixel)
        plane.insert(plane.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i),
                     pixels.begin() + static_cast<std::ptrdiff_t>(i) + sampleBytes);
    return plane;
}

// Checks every channel of `file` against `expected`, pixels of
// `components` (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA).
void ExpectChannels(const ImageFormat& format, const Bytes& file, const Bytes& expected, int components,
                    int sampleBytes, std::int32_t width = 7, std::int32_t height = 5) {
    const bool grey = components <= 2;
    const bool alpha = components == 2 || components == 4;
    HeightImageInfo info;
    EXPECT_EQ(Decode(format, file, HeightChannel::Default, &info),
              Plane(expected, components, grey ? 0 : 2, sampleBytes));
    EXPECT_EQ(info.Width, width);
    EXPECT_EQ(info.Height, height);
    EXPECT_EQ(info.Type, sampleBytes == 2 ? SampleType::UInt16 : SampleType::UInt8);
    EXPECT_TRUE(info.TopDown);
    const HeightChannel colours[] = {HeightChannel::Red, HeightChannel::Green, HeightChannel::Blue};
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(Decode(format, file, colours[c]), Plane(expected, components, grey ? 0 : c, sampleBytes)) << c;
    if (alpha)
        EXPECT_EQ(Decode(format, file, HeightChannel::Alpha), Plane(expected, components, components - 1, sampleBytes));
    else
        EXPECT_EQ(ErrorOf(format, file, HeightChannel::Alpha), kNoAlphaChannel);
}

// --- PNM --------------------------------------------------------------------

TEST_F(StbFormatsTest, PnmKindsDecodeExactlyInEachChannel) {
    if (!HaveFixtures()) GTEST_SKIP() << kNeedsTools;
    struct Kind {
        const char* File;
        int Components;
        int SampleBytes;
    };
    const Kind kinds[] = {{"pil8.pgm", 1, 1},   {"pil16.pgm", 1, 2},    {"pil8.ppm", 3, 1},
                          {"hand16.ppm", 3, 2}, {"magick16.ppm", 3, 2}, {"magick8.pgm", 1, 1}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.File);
        ExpectChannels(*pnm_, Fixture(kind.File), Fixture(std::string(kind.File) + ".raw"), kind.Components,
                       kind.SampleBytes);
    }
}

TEST_F(StbFormatsTest, PnmClaimsBinaryGreyAndColourOnly) {
    struct Head {
        const char* Text;
        bool Claimed;
    };
    for (const Head& head :
         {Head{"P5\n7 5\n255\n", true}, Head{"P6 7 5 255 ", true}, Head{"P5\t7", true}, Head{"P3\n7 5\n255\n", false},
          Head{"P4\n7 5\n", false}, Head{"P7\nWIDTH 7", false}, Head{"P5x", false}, Head{"P5", false}}) {
        const Bytes bytes = TextBytes(head.Text);
        EXPECT_EQ(pnm_->ClaimsHeightMap(bytes.data(), bytes.size(), ".png"), head.Claimed) << head.Text;
    }
}

TEST_F(StbFormatsTest, PnmHeadersNotReadOrDamagedAreNamed) {
    const std::string unreadable = "Height map is a PNM file of a kind that is not read: ";
    const std::string damaged = "Height map is a damaged PNM file: ";
    // stb_image would hand over 0..maxval samples unscaled.
    struct Case {
        const char* Header;
        std::string Message;
    };
    const Case cases[] = {
        // stb_image would hand over 0..maxval samples unscaled.
        {"P5 2 1 100\n\x01\x64", unreadable + "maxval 100; only 255 and 65535 are read"},
        {"P5 2 1 1023\n\x01\x02\x03\xFF", unreadable + "maxval 1023; only 255 and 65535 are read"},
        {"P5 0 5 255\n", unreadable + "an image with no pixels"},
        {"P5 7 5 0\n", damaged + "maxval 0"},
        {"P5 7 5 65536\n", damaged + "maxval 65536"},
        {"P5 7 5 255x", damaged + "the header's maxval is not followed by whitespace"},
        {"P5 7 # no height\n", damaged + "the header has no height"},
        // Past the size held whole, however the numbers overflow, before any allocation.
        {"P5 100000 100000 255\n", kImageTooLarge},
        {"P6 99999999999999999999999 99999999999999999999 65535\n", kImageTooLarge},
        // Within that size, but one row of it more than a conversion holds a few of.
        {"P5 2000000 1 255\n", unreadable + "rows wider than 1048576 pixels"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorOf(*pnm_, TextBytes(c.Header)), c.Message) << c.Header;
}

TEST_F(StbFormatsTest, PnmCutShortIsDamaged) {
    if (!HaveFixtures()) GTEST_SKIP() << kNeedsTools;
    for (const char* name : {"pil8.pgm", "pil16.pgm", "hand16.ppm"}) {
        Bytes file = Fixture(name);
        file.pop_back();
        EXPECT_EQ(ErrorOf(*pnm_, file), "Height map is a damaged PNM file: the file ends early") << name;
    }
}

// --- TGA --------------------------------------------------------------------

TEST_F(StbFormatsTest, TgaKindsDecodeExactlyInEachChannel) {
    if (!HaveFixtures()) GTEST_SKIP() << kNeedsTools;
    struct Kind {
        const char* Picture;
        int Components;
    };
    // A colour-mapped TGA gives its palette colours in the RGB layout and its
    // indices in the one-byte layout; the others give the same in both.
    for (const Kind& kind : {Kind{"L", 1}, Kind{"LA", 2}, Kind{"RGB", 3}, Kind{"RGBA", 4}, Kind{"P", 3}})
        for (const char* rle : {"", "-rle"})
            for (const char* top : {"", "-top"}) {
                const std::string name = std::string("pil-") + kind.Picture + rle + top + ".tga";
                SCOPED_TRACE(name);
                const Bytes file = Fixture(name);
                const Bytes expected = Fixture(std::string("pil-") + kind.Picture + ".raw");
                ExpectChannels(*tga_, file, expected, kind.Components, 1);
                EXPECT_EQ(Decode(*tga_, file, HeightChannel::Default, nullptr, SampleLayout::OneByte),
                          kind.Picture == std::string("P")
                              ? Fixture("pil-P-index.raw")
                              : Decode(*tga_, file, HeightChannel::Default, nullptr, SampleLayout::RGB));
            }
    for (const Kind& kind : {Kind{"magick-grey.tga", 1}, Kind{"magick-rle.tga", 3}, Kind{"hand16.tga", 3}}) {
        SCOPED_TRACE(kind.Picture);
        ExpectChannels(*tga_, Fixture(kind.Picture), Fixture(std::string(kind.Picture) + ".raw"), kind.Components, 1);
    }
}

// A colour-mapped TGA of 16 x 8 pixels (top-left origin) whose pixel n has
// index n (of `indexBits`), over a map of `entries` entries of `entryBits`.
// Entry e's colour is e × 5 + 1 (15/16 bits: red, green and blue e, e + 7
// and e + 13, 5 bits each; 24 bits: blue, green, red e × 5 + 1, e × 3, e).
Bytes IndexedTga(int indexBits, int entries, int entryBits) {
    Bytes tga(18, 0);
    tga[1] = 1;
    tga[2] = 1;
    testing::PutLE(tga, 5, static_cast<std::uint32_t>(entries), 2);
    tga[7] = static_cast<std::uint8_t>(entryBits);
    tga[12] = 16;
    tga[14] = 8;
    tga[16] = static_cast<std::uint8_t>(indexBits);
    tga[17] = 0x20;
    for (int e = 0; e < entries; ++e) {
        if (entryBits == 24) {
            for (const int v : {e * 5 + 1, e * 3, e}) tga.push_back(static_cast<std::uint8_t>(v));
        } else {
            const int word = (e % 32) << 10 | ((e + 7) % 32) << 5 | (e + 13) % 32;
            tga.push_back(static_cast<std::uint8_t>(word));
            tga.push_back(static_cast<std::uint8_t>(word >> 8));
        }
    }
    for (int n = 0; n < 128; ++n) {
        tga.push_back(static_cast<std::uint8_t>(n));
        if (indexBits == 16) tga.push_back(0);
    }
    return tga;
}

// Under --read byte a colour-mapped TGA's height is its index, as for
// bitmaps, PNG and TIFF (the colour's blue was taken): any index, within the
// map or past it. The RGB layout, and any channel asked for, keep the
// colour; a map too long for its indices to fit a byte is refused.
TEST_F(StbFormatsTest, TgaIndicesAreTheHeightsOfTheOneByteLayout) {
    Bytes indices(128);
    for (int n = 0; n < 128; ++n) indices[n] = static_cast<std::uint8_t>(n);
    for (const int indexBits : {8, 16})
        for (const int entryBits : {24, 16}) {
            SCOPED_TRACE(::testing::Message() << indexBits << "-bit indices, " << entryBits << "-bit entries");
            const Bytes file = IndexedTga(indexBits, 256, entryBits);
            EXPECT_EQ(Decode(*tga_, file, HeightChannel::Default, nullptr, SampleLayout::OneByte), indices);
            const Bytes blue = Decode(*tga_, file, HeightChannel::Default, nullptr, SampleLayout::RGB);
            EXPECT_EQ(Decode(*tga_, file, HeightChannel::Blue, nullptr, SampleLayout::OneByte), blue);
            if (entryBits == 24) {
                EXPECT_EQ(blue[40], 40 * 5 + 1);
            }
        }
    // Indices past a map of 100 entries are indices all the same.
    EXPECT_EQ(Decode(*tga_, IndexedTga(8, 100, 24), HeightChannel::Default, nullptr, SampleLayout::OneByte), indices);
    ExpectOpenRefused(*tga_, IndexedTga(16, 300, 24), {SampleLayout::OneByte, HeightChannel::Default},
                      "Height map is a TGA file of a kind that is not read: a colour map of 300 "
                      "entries read by index, which is one byte");
}

// 16-bit colours (5 bits a channel), stored as pixels or as colour-map
// entries, are widened by repeating their bits, as the bitmap reader widens
// a 5-5-5 bitmap's (stb widens 15 of the 32 values one lower): every
// channel of every 5-bit value gives the bitmap's height.
TEST_F(StbFormatsTest, TgaFiveBitColoursWidenAsBitmapsDo) {
    const auto widened = [](int word, int shift) { return WidenedBlue(static_cast<std::uint32_t>(word) >> shift, 0x1F); };
    Bytes direct(18, 0);
    direct[2] = 2;
    direct[12] = 16;
    direct[14] = 8;
    direct[16] = 16;
    direct[17] = 0x20;
    std::vector<int> words;
    for (int n = 0; n < 128; ++n) {
        const int word = (n % 32) << 10 | ((n * 7) % 32) << 5 | (31 - n % 32);
        words.push_back(word);
        direct.push_back(static_cast<std::uint8_t>(word));
        direct.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    const HeightChannel channels[] = {HeightChannel::Red, HeightChannel::Green, HeightChannel::Blue};
    for (int c = 0; c < 3; ++c) {
        Bytes expected;
        for (const int word : words) expected.push_back(widened(word, 10 - 5 * c));
        EXPECT_EQ(Decode(*tga_, direct, channels[c]), expected) << c;
    }
    EXPECT_EQ(Decode(*tga_, direct), Decode(*tga_, direct, HeightChannel::Blue));
    // Colour-map entries of 16 bits: entry e's blue is (e + 13) % 32.
    Bytes mapped;
    for (int n = 0; n < 128; ++n) mapped.push_back(widened((n + 13) % 32, 0));
    EXPECT_EQ(Decode(*tga_, IndexedTga(8, 256, 16)), mapped);
}

// An 18-byte header: 24-bit colour, 7 x 5, bottom-left origin.
Bytes TgaHeader() {
    Bytes h(18, 0);
    h[2] = 2;
    h[12] = 7;
    h[14] = 5;
    h[16] = 24;
    return h;
}

// TGA has no signature: only a plausible header in a file named ".tga" is claimed.
TEST_F(StbFormatsTest, TgaClaimsPlausibleHeadersNamedTga) {
    const Bytes valid = TgaHeader();
    EXPECT_TRUE(tga_->ClaimsHeightMap(valid.data(), valid.size(), ".tga"));
    struct Change {
        std::size_t At;
        std::uint8_t Value;
    };
    const Change implausible[] = {
        {2, 0},   {2, 4},  {2, 32},  // image types 0 (no image), 4, 32
        {1, 2},                      // colour-map type
        {2, 1},                      // colour-mapped without a colour map
        {16, 12}, {16, 0},           // pixel depth
        {12, 0},  {14, 0},           // width, height (their high bytes are 0)
    };
    for (const Change& change : implausible) {
        Bytes h = valid;
        h[change.At] = change.Value;
        EXPECT_FALSE(tga_->ClaimsHeightMap(h.data(), h.size(), ".tga")) << change.At << " " << int{change.Value};
    }
    Bytes mapWithoutEntries = valid;
    mapWithoutEntries[1] = 1;
    mapWithoutEntries[2] = 1;
    mapWithoutEntries[7] = 24;  // 24-bit entries, but none
    mapWithoutEntries[16] = 8;
    EXPECT_FALSE(tga_->ClaimsHeightMap(mapWithoutEntries.data(), mapWithoutEntries.size(), ".tga"));
}

TEST_F(StbFormatsTest, TgaCutShortIsDamaged) {
    if (!HaveFixtures()) GTEST_SKIP() << kNeedsTools;
    // Pillow ends its TGA files with a 26-byte footer; the cuts reach into
    // the pixels (counted before decoding when not run-length encoded; stb
    // would read on, taking zeros, when they are) and into the colour map.
    constexpr std::size_t kFooter = 26;
    for (const char* name :
         {"pil-RGB.tga", "pil-L-top.tga", "pil-RGB-rle.tga", "pil-RGBA-rle-top.tga", "pil-P-rle.tga"}) {
        const Bytes whole = Fixture(name);
        for (std::size_t keep : {whole.size() - kFooter - 1, std::size_t{18} + (whole.size() - 18 - kFooter) / 2}) {
            const Bytes file(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
            EXPECT_EQ(ErrorOf(*tga_, file), "Height map is a damaged TGA file: the file ends early")
                << name << " cut to " << keep;
        }
    }
}

// A run-length packet holds at most 128 pixels, so a file too short for that
// many packets is refused before stb expands it (a few bytes claiming 65280
// x 2044 pixels once kept stb filling 400 MB of zeros). Exactly enough
// packets of one colour make the smallest whole file.
TEST_F(StbFormatsTest, TgaRunLengthTooShortForItsPixelsIsRefusedBeforeDecoding) {
    Bytes claimsLarge = TgaHeader();
    claimsLarge[2] = 10;
    claimsLarge[12] = 0x00, claimsLarge[13] = 0xFF;  // 65280
    claimsLarge[14] = 0xFC, claimsLarge[15] = 0x07;  // 2044
    for (int i = 0; i < 12; ++i) claimsLarge.push_back(0x9C);
    // Nothing past the header is read: a read there fails the input.
    testing::FailingInput headerOnly(claimsLarge, 18);
    EXPECT_THROW(
        try { tga_->OpenHeightMap(headerOnly, {}); } catch (const QuilvaneError& error) {
            EXPECT_STREQ(error.what(), "Height map is a damaged TGA file: the file ends early");
            throw;
        },
        QuilvaneError);

    Bytes packets = TgaHeader();
    packets[2] = 10;
    packets[12] = 130, packets[14] = 1;  // 130 x 1: a run of 128, a run of 2
    packets.resize(18 + 8);
    const std::uint8_t runs[8] = {0x80 | 127, 10, 20, 30, 0x80 | 1, 10, 20, 30};
    std::memcpy(packets.data() + 18, runs, sizeof runs);
    const Bytes cut(packets.begin(), packets.end() - 1);
    EXPECT_EQ(ErrorOf(*tga_, cut), "Height map is a damaged TGA file: the file ends early");
    EXPECT_EQ(Decode(*tga_, packets), Bytes(130, 10));  // stored blue, green, red: the blue
}

TEST_F(StbFormatsTest, TgaKindsNotReadAndTooLarge) {
    if (!HaveFixtures()) GTEST_SKIP() << kNeedsTools;
    const std::string unreadable = "Height map is a TGA file of a kind that is not read: ";
    Bytes mirrored = Fixture("pil-RGB.tga");
    mirrored[17] |= 0x10;
    EXPECT_EQ(ErrorOf(*tga_, mirrored), unreadable + "pixels stored right to left");
    Bytes offsetMap = Fixture("pil-P.tga");
    offsetMap[3] = 5;
    EXPECT_EQ(ErrorOf(*tga_, offsetMap), unreadable + "a colour map that starts at entry 5");
    Bytes greyOf24 = Fixture("pil-RGB.tga");
    greyOf24[2] = 3;
    EXPECT_EQ(ErrorOf(*tga_, greyOf24), "Height map is a damaged TGA file: a grey image of 24 bits per pixel");
    Bytes huge = TgaHeader();
    huge[12] = huge[13] = huge[14] = huge[15] = 0xFF;
    EXPECT_EQ(ErrorOf(*tga_, huge), kImageTooLarge);
}

// --- The TGA encoder --------------------------------------------------------

// A picture of `channels` components, 300 x 3 unless given: a run longer
// than a run-length packet holds, then every pixel different.
Bytes EncoderPicture(int channels, int width = 300, int height = 3) {
    Bytes pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                pixels.push_back(static_cast<std::uint8_t>(x < 150 ? 40 * c + y : x * 7 + y * 31 + c * 50));
    return pixels;
}

// Writes `pixels` as a TGA to `output`.
void EncodeTo(ByteOutput& output, const ImageFormat& tga, const Bytes& pixels, int channels, int level, int width = 300,
              int height = 3) {
    auto encoder = tga.CreateNormalMap(output, {width, height, channels, 8}, EncoderSettings{level});
    for (int y = 0; y < height; ++y)
        encoder->WriteRow(pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width * channels));
    encoder->Finish();
}

Bytes Encode(const ImageFormat& tga, const Bytes& pixels, int channels, int level, int width = 300, int height = 3) {
    MemoryOutput output(false);
    EncodeTo(output, tga, pixels, channels, level, width, height);
    return output.bytes;
}

TEST_F(StbFormatsTest, TgaNormalMapsReadBackInPillowImageMagickAndItsDecoder) {
    if (!HaveTools()) GTEST_SKIP() << kNeedsTools;
    EXPECT_TRUE(tga_->WritesNormalMaps());
    EXPECT_FALSE(tga_->WritesDepth16());
    std::vector<std::string> names;
    std::vector<Bytes> sources;
    for (int channels : {3, 4})
        for (int level : {-1, 0, 6}) {
            const std::string name = "out" + std::to_string(channels) + "_" + std::to_string(level + 1) + ".tga";
            SCOPED_TRACE(name);
            const Bytes pixels = EncoderPicture(channels);
            const Bytes tga = Encode(*tga_, pixels, channels, level);
            // Uncompressed unless a level asks for compression.
            EXPECT_EQ(tga[2], level > 0 ? 10 : 2);
            ExpectChannels(*tga_, tga, pixels, channels, 1, 300, 3);
            testing::WriteFile(Folder() / name, tga);
            const std::string rawName = Folder() / (name + ".magick");
            testing::Make(kConvert + " " + Folder() / name + (channels == 4 ? " rgba:" : " rgb:") + rawName);
            EXPECT_EQ(testing::ReadFile(rawName), pixels) << "ImageMagick";
            names.push_back(name);
            sources.push_back(pixels);
        }
    testing::WriteFile(Folder() / "read.py", TextBytes(kReadBack));
    std::string command = kPython + " " + Folder() / "read.py" + " " + Folder().path().string();
    for (const std::string& name : names) command += " " + name;
    testing::Make(command);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(Fixture(names[i] + ".pil"), sources[i]) << "Pillow, " << names[i];
}

// An output whose first write waits until Release(), so that an encoder can
// be held in the middle of writing.
class HeldOutput : public MemoryOutput {
public:
    void Write(const void* data, std::int64_t count) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            writing_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        MemoryOutput::Write(data, count);
    }
    void WaitUntilWriting() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return writing_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool writing_ = false;
    bool released_ = false;
};

// stb_image_write's run-length setting is one global variable: while an
// encoder writes with it, others wanting the same setting write alongside
// and one wanting the other waits (else it would change the setting under
// the first, whose file would then say one thing and hold another).
TEST_F(StbFormatsTest, TgaEncoderWantingTheOtherRunLengthSettingWaits) {
    // Large enough (1.2 MB) that the encoder writes to its output while
    // stb_image_write is still at work.
    const Bytes pixels = EncoderPicture(3, 1000, 400);
    const Bytes plain = Encode(*tga_, pixels, 3, 0, 1000, 400);
    const Bytes runLength = Encode(*tga_, pixels, 3, 9, 1000, 400);
    HeldOutput held;
    std::thread first([&] { EncodeTo(held, *tga_, pixels, 3, 0, 1000, 400); });
    held.WaitUntilWriting();
    EXPECT_EQ(Encode(*tga_, pixels, 3, 0, 1000, 400), plain);
    auto other = std::async(std::launch::async, [&] { return Encode(*tga_, pixels, 3, 9, 1000, 400); });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    held.Release();
    first.join();
    EXPECT_EQ(other.get(), runLength);
    EXPECT_EQ(held.bytes, plain);
}

TEST_F(StbFormatsTest, TgaEncoderRefusalsAreNamed) {
    const std::string prefix = "Normal map could not be written as TGA: ";
    auto errorOf = [&](const NormalImageInfo& info) { return testing::EncoderRefusal(*tga_, info); };
    EXPECT_EQ(errorOf({70000, 2, 3, 8}), prefix + "width and height must be 1 to 65535");
    EXPECT_EQ(errorOf({2, 65536, 4, 8}), prefix + "width and height must be 1 to 65535");
    EXPECT_EQ(errorOf({2, 2, 3, 16}), prefix + "only 8 bits per component are written");
}

// What opening and reading `file` whole with `reading` raises, or "".
std::string ReadingError(const ImageFormat& format, const Bytes& file, const HeightReading& reading) {
    try {
        MemoryInput input(file);
        auto decoder = format.OpenHeightMap(input, reading);
        testing::ReadAllRows(*decoder);
    } catch (const QuilvaneError& error) {
        return error.what();
    }
    return "";
}

// A binary PGM of `size` x `size` samples of `sampleBytes` bytes.
Bytes SquarePgm(int size, int sampleBytes) {
    Bytes file = TextBytes(("P5 " + std::to_string(size) + " " + std::to_string(size) +
                            (sampleBytes == 2 ? " 65535\n" : " 255\n"))
                               .c_str());
    for (int i = 0; i < size * size * sampleBytes; ++i) file.push_back(static_cast<std::uint8_t>(i * 7));
    return file;
}

// A run-length TGA of `size` x `size` pixels of 32 bits, each run packet
// 128 pixels of one colour: a few bytes that stb expands to 4 a pixel.
Bytes RunLengthTga(int size) {
    Bytes file(18, 0);
    file[2] = 10;
    file[12] = static_cast<std::uint8_t>(size);
    file[13] = static_cast<std::uint8_t>(size >> 8);
    file[14] = static_cast<std::uint8_t>(size);
    file[15] = static_cast<std::uint8_t>(size >> 8);
    file[16] = 32;
    file[17] = 0x28;  // top-left origin, 8 bits of alpha
    for (std::int64_t packet = 0; packet < std::int64_t{size} * size / 128; ++packet)
        file.insert(file.end(), {0xFF, 10, 20, 30, 40});
    return file;
}

// stb holds every sample of the picture while it decodes: that is refused
// past the budget before stb starts (a run-length TGA of 16 KB that
// expands to 4 MiB, a 16-bit PGM of 2 MiB); within it, the file decodes.
TEST_F(StbFormatsTest, PicturesBeyondTheMemoryBudgetAreRefusedBeforeDecoding) {
    const Bytes tga = RunLengthTga(1024);
    ASSERT_LT(tga.size(), 50000u);
    EXPECT_EQ(ReadingError(*tga_, tga, WithBudget(std::int64_t{4} << 20)),
              "Height map needs 5 MiB to decode; the limit is 4 MiB: --max-memory");
    EXPECT_EQ(ReadingError(*tga_, tga, WithBudget(std::int64_t{5} << 20)), "");
    const Bytes pgm = SquarePgm(1024, 2);
    EXPECT_EQ(ReadingError(*pnm_, pgm, WithBudget(std::int64_t{5} << 19)),
              "Height map needs 3 MiB to decode; the limit is 2.5 MiB: --max-memory");
    EXPECT_EQ(ReadingError(*pnm_, pgm, WithBudget(std::int64_t{3} << 20)), "");
}

// A report that stops the conversion from its second call on, after taking
// its time on the first (so that the gate passes the next step on); or,
// `stop` false, that takes its time on its first calls only.
struct TestReport {
    bool Stop = false;
    std::vector<ProgressStep> Steps;
    ProgressReport Report() {
        return [this](const ProgressStep& step) {
            Steps.push_back(step);
            if (Steps.size() <= 4) std::this_thread::sleep_for(std::chrono::milliseconds(55));
            return !Stop || Steps.size() < 2;
        };
    }
};

void ExpectGrowing(const std::vector<ProgressStep>& steps, ProgressStage stage) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].Stage, stage);
        if (i > 0) {
            EXPECT_GT(steps[i].Done, steps[i - 1].Done);
        }
    }
}

// stb's reads of the file report the decoding (ProgressStage::Reading) and
// end it, with "Conversion cancelled", once the report says so; the TGA
// encoder reports its writes (Writing) and stops the same way.
TEST_F(StbFormatsTest, DecodingAndEncodingReportProgressAndStop) {
    const Bytes pgm = SquarePgm(4096, 1);  // 16 MiB, read 1 MiB at a time
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "whole");
        TestReport report{stop, {}};
        ProgressGate gate(report.Report());
        EXPECT_EQ(ReadingError(*pnm_, pgm, WithBudget(kDefaultMaxMemory, &gate)), stop ? kConversionCancelled : "");
        ASSERT_GE(report.Steps.size(), stop ? 2u : 4u);
        ExpectGrowing(report.Steps, ProgressStage::Reading);
        if (stop) {
            EXPECT_EQ(report.Steps.size(), 2u);
        }
    }

    const int size = 1024;
    const Bytes row(size * 3, 77);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "encoder stopped" : "encoder whole");
        TestReport report{stop, {}};
        ProgressGate gate(report.Report());
        EncoderSettings settings;
        settings.Progress = &gate;
        MemoryOutput output;
        auto encoder = tga_->CreateNormalMap(output, {size, size, 3, 8}, settings);
        for (int y = 0; y < size; ++y) encoder->WriteRow(row.data());
        try {
            encoder->Finish();
            EXPECT_FALSE(stop) << "finished";
        } catch (const QuilvaneError& error) {
            EXPECT_TRUE(stop);
            EXPECT_STREQ(error.what(), kConversionCancelled);
        }
        ASSERT_GE(report.Steps.size(), stop ? 2u : 4u);
        ExpectGrowing(report.Steps, ProgressStage::Writing);
        if (stop) {
            EXPECT_EQ(report.Steps.size(), 2u);
            EXPECT_LT(output.bytes.size(), std::size_t{size} * size * 3);
        } else {
            EXPECT_EQ(report.Steps.back().Done, report.Steps.back().Total);
        }
    }
    MemoryOutput output;
    EncoderSettings small;
    small.Memory.Bytes = std::int64_t{3} << 20;
    try {
        tga_->CreateNormalMap(output, {size, size, 3, 8}, small);
        ADD_FAILURE() << "opened";
    } catch (const QuilvaneError& error) {
        EXPECT_STREQ(error.what(), "Normal map needs 4 MiB to encode; the limit is 3 MiB: --max-memory");
    }
}

}  // namespace
}  // namespace quilvane
