// JPEG height maps: every kind the format reads, made by Pillow and
// ImageMagick, must decode to the very values Pillow decodes them to (both
// over libjpeg-turbo, with the same default settings); files cut short,
// damaged, of a kind not read or too large give their messages.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quilvane/QuilvaneError.h>

#include "FormatTestSupport.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::ExpectOpenRefused;
using testing::MemoryInput;
using testing::ResidentBytes;
using testing::WithBudget;

// Makes the fixtures in the folder argv[1] with Pillow and ImageMagick
// (argv[2]), and beside each `name` the file `name.raw`: the pixels as
// Pillow decodes them, 1 (grey) or 3 (RGB) bytes each.
const char* const kMakeFixtures = R"PY(
import subprocess, sys
import numpy as np
from PIL import Image

folder, convert = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(7)

def picture(width, height, channels):
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x * 7 + y * 3 + 60 * c + rng.integers(0, 40, (height, width))) % 256 for c in range(channels)]
    return np.stack(planes, axis=2).astype(np.uint8)

grey = Image.fromarray(picture(37, 23, 1)[:, :, 0], "L")
colour = Image.fromarray(picture(37, 23, 3), "RGB")
grey.save(folder + "/source-grey.png")
colour.save(folder + "/source-colour.png")
grey.save(folder + "/grey.jpg", quality=90)
colour.save(folder + "/colour420.jpg", quality=90)
colour.save(folder + "/colour444.jpg", quality=90, subsampling=0)
colour.save(folder + "/progressive.jpg", quality=90, progressive=True)
grey.save(folder + "/progressive-grey.jpg", quality=90, progressive=True)
Image.new("CMYK", (5, 4), (10, 20, 30, 40)).save(folder + "/cmyk.jpg")
# Larger than the decoder reads at a time (64 KiB), to fail in the middle.
noise = Image.fromarray(rng.integers(0, 256, (400, 400, 3), dtype=np.uint8), "RGB")
noise.save(folder + "/large.jpg", quality=95)
noise.save(folder + "/large-progressive.jpg", quality=95, progressive=True)
for args, name in [(["source-colour.png", "-quality", "80"], "magick.jpg"),
                   (["source-colour.png", "-interlace", "Plane"], "magick-progressive.jpg"),
                   (["source-grey.png", "-quality", "85"], "magick-grey.jpg")]:
    subprocess.run([convert] + [folder + "/" + args[0]] + args[1:] + [folder + "/" + name], check=True)
for name in ["grey.jpg", "colour420.jpg", "colour444.jpg", "progressive.jpg", "progressive-grey.jpg",
             "magick.jpg", "magick-progressive.jpg", "magick-grey.jpg"]:
    with open(folder + "/" + name + ".raw", "wb") as out:
        out.write(np.asarray(Image.open(folder + "/" + name)).tobytes())
)PY";

class JpegTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TempFolder();
        const std::string python = QUILVANE_PYTHON3;
        const std::string convert = QUILVANE_IMAGEMAGICK_CONVERT;
        if (python.empty() || convert.empty() || std::system((python + " -c 'import PIL, numpy'").c_str()) != 0) return;
        testing::WriteFile(*folder_ / "make.py", Bytes(kMakeFixtures, kMakeFixtures + std::strlen(kMakeFixtures)));
        made_ =
            std::system(
                (python + " " + *folder_ / "make.py" + " " + folder_->path().string() + " " + convert).c_str()) == 0;
    }
    static void TearDownTestSuite() { delete folder_; }

    void SetUp() override {
        if (!made_) GTEST_SKIP() << "needs python3 with Pillow and numpy, and ImageMagick";
        format_ = testing::FormatNamed("JPEG");
        ASSERT_NE(format_, nullptr);
    }

    static Bytes Fixture(const std::string& name) { return testing::ReadFile(*folder_ / name); }

    // Every row of `file`, reading `channel`.
    Bytes Decode(const Bytes& file, HeightChannel channel = HeightChannel::Default,
                 HeightImageInfo* info = nullptr) const {
        MemoryInput input(file);
        auto decoder = format_->OpenHeightMap(input, {SampleLayout::RGB, channel});
        if (info) *info = decoder->Info();
        return testing::ReadAllRows(*decoder);
    }

    // The message of the error that opening and reading `file` whole raises.
    std::string ErrorOf(const Bytes& file, HeightChannel channel = HeightChannel::Default) const {
        try {
            Decode(file, channel);
        } catch (const QuilvaneError& error) {
            return error.what();
        }
        return "(no error)";
    }

    static testing::TempFolder* folder_;
    static bool made_;
    std::shared_ptr<const ImageFormat> format_;
};

testing::TempFolder* JpegTest::folder_ = nullptr;
bool JpegTest::made_ = false;

const std::string kEndsEarly = "Height map is a damaged JPEG file: the file ends early";

// One component of each pixel of Pillow's decoding.
Bytes Plane(const Bytes& pixels, int channels, int which) {
    Bytes plane;
    for (std::size_t i = static_cast<std::size_t>(which); i < pixels.size(); i += static_cast<std::size_t>(channels))
        plane.push_back(pixels[i]);
    return plane;
}

TEST_F(JpegTest, EveryKindDecodesToPillowsValuesInEachChannel) {
    struct Kind {
        const char* File;
        int Channels;
    };
    const Kind kinds[] = {{"grey.jpg", 1},        {"colour420.jpg", 3},         {"colour444.jpg", 3},
                          {"progressive.jpg", 3}, {"progressive-grey.jpg", 1},  {"magick.jpg", 3},
                          {"magick-grey.jpg", 1}, {"magick-progressive.jpg", 3}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.File);
        const Bytes file = Fixture(kind.File);
        const Bytes pillow = Fixture(std::string(kind.File) + ".raw");
        HeightImageInfo info;
        // Default: a grey image's grey, a colour image's blue.
        EXPECT_EQ(Decode(file, HeightChannel::Default, &info), Plane(pillow, kind.Channels, kind.Channels - 1));
        EXPECT_EQ(info.Width, 37);
        EXPECT_EQ(info.Height, 23);
        EXPECT_EQ(info.Type, SampleType::UInt8);
        EXPECT_TRUE(info.TopDown);
        const HeightChannel colours[] = {HeightChannel::Red, HeightChannel::Green, HeightChannel::Blue};
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(Decode(file, colours[c]), Plane(pillow, kind.Channels, kind.Channels == 1 ? 0 : c)) << c;
        EXPECT_EQ(ErrorOf(file, HeightChannel::Alpha), kNoAlphaChannel);
    }
}

// The start-of-image marker must be followed by another marker.
TEST_F(JpegTest, ClaimsByItsWholeSignature) {
    const std::uint8_t notJpeg[] = {0xFF, 0xD8, 0x00, 0x89, 'P', 'N', 'G'};
    EXPECT_FALSE(format_->ClaimsHeightMap(notJpeg, sizeof notJpeg, ".jpg"));
}

// libjpeg fills what a cut file lacks with grey and only warns; that must be
// a damaged file, wherever the cut falls, in one scan or many.
TEST_F(JpegTest, FileCutShortIsDamaged) {
    for (const char* name : {"colour420.jpg", "grey.jpg", "progressive.jpg", "magick-progressive.jpg"}) {
        const Bytes whole = Fixture(name);
        for (int percent : {20, 50, 80, 95}) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(percent) + "%");
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * percent / 100));
            EXPECT_EQ(ErrorOf(cut), kEndsEarly);
        }
    }
}

// A single-scan file that lacks nothing but its end-of-image marker has all
// its pixels; a multi-scan one may have lost whole scans.
TEST_F(JpegTest, MissingEndMarkerCostsOnlyMultiScanFiles) {
    Bytes baseline = Fixture("colour420.jpg");
    const Bytes expected = Decode(baseline);
    baseline.resize(baseline.size() - 2);
    EXPECT_EQ(Decode(baseline), expected);
    Bytes progressive = Fixture("progressive.jpg");
    progressive.resize(progressive.size() - 2);
    EXPECT_EQ(ErrorOf(progressive), kEndsEarly);
}

TEST_F(JpegTest, KindsNotReadAndDamagedHeadersAreNamed) {
    EXPECT_EQ(ErrorOf(Fixture("cmyk.jpg")), "Height map is a JPEG file of a kind that is not read: a CMYK image");
    // A header damaged after the signature: libjpeg's own words follow.
    Bytes damaged = Fixture("colour420.jpg");
    for (std::size_t i = 4; i < 40; ++i) damaged[i] = 0x5A;
    EXPECT_EQ(ErrorOf(damaged).rfind("Height map is a damaged JPEG file: ", 0), 0u) << ErrorOf(damaged);
    EXPECT_EQ(ErrorOf(Bytes{0xFF, 0xD8, 0xFF}), kEndsEarly);
}

// Sets the height and width in the first frame header of `jpeg`.
void SetSize(Bytes& jpeg, std::uint8_t frameMarker, int width, int height) {
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == frameMarker) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return;
        }
    FAIL() << "no frame header";
}

// A multi-scan image is decoded whole: past FormatLimits' WholeImagePixels it is
// refused before anything is allocated. A single-scan one streams, so the
// same size opens (and then its data, made for a small picture, runs out at
// its end-of-image marker in the first rows).
TEST_F(JpegTest, OnlyMultiScanImagesAreHeldWhole) {
    Bytes progressive = Fixture("progressive.jpg");
    SetSize(progressive, 0xC2, 60000, 60000);
    ExpectOpenRefused(*format_, progressive, HeightReading{}, kImageTooLarge);

    Bytes baseline = Fixture("colour420.jpg");
    SetSize(baseline, 0xC0, 60000, 60000);
    MemoryInput baselineInput(baseline);
    auto decoder = format_->OpenHeightMap(baselineInput, {});
    EXPECT_EQ(decoder->Info().Width, 60000);
    EXPECT_EQ(decoder->Info().Height, 60000);
    EXPECT_EQ(ErrorOf(baseline), "Height map is a damaged JPEG file: its data ends before its last pixel");
}

// The scans of `jpeg`: where each start-of-scan marker begins and where its
// entropy-coded data ends (at the next marker that is not a restart).
std::vector<std::pair<std::size_t, std::size_t>> Scans(const Bytes& jpeg) {
    std::vector<std::pair<std::size_t, std::size_t>> scans;
    for (std::size_t i = 2; i + 3 < jpeg.size();) {
        if (jpeg[i] != 0xFF) return scans;
        const std::size_t length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        if (jpeg[i + 1] != 0xDA) {
            i += 2 + length;
            continue;
        }
        std::size_t end = i + 2 + length;
        while (end + 1 < jpeg.size() &&
               !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7)))
            ++end;
        scans.emplace_back(i, end);
        i = end;
    }
    return scans;
}

// `jpeg` (progressive) with its first scan of AC coefficients repeated until
// it has `total` scans: each repetition sends the same coefficients again,
// which libjpeg takes with a warning, so the picture stays the same.
Bytes WithScans(const Bytes& jpeg, int total) {
    const auto scans = Scans(jpeg);
    const auto ac = std::find_if(scans.begin(), scans.end(), [&](const auto& scan) {
        const std::size_t components = jpeg[scan.first + 4];
        const std::size_t spectral = scan.first + 5 + 2 * components;
        return jpeg[spectral] > 0 && (jpeg[spectral + 2] >> 4) == 0;  // Ss > 0, Ah = 0
    });
    if (ac == scans.end()) return {};
    // Right after the scan itself, before any scan refines what it sent.
    const auto end = jpeg.begin() + static_cast<std::ptrdiff_t>(ac->second);
    Bytes out(jpeg.begin(), end);
    for (int n = static_cast<int>(scans.size()); n < total; ++n)
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(ac->first), end);
    out.insert(out.end(), end, jpeg.end());
    return out;
}

// A progressive file of many scans, each of which libjpeg works through over
// the whole picture, is refused as damaged past 500 scans when it is opened
// (a multi-scan file is read whole then), reading no scan past the 501st.
TEST_F(JpegTest, EndlessScansAreRefusedPast500) {
    for (const char* name : {"progressive-grey.jpg", "progressive.jpg"}) {
        SCOPED_TRACE(name);
        const Bytes file = Fixture(name);
        ASSERT_GT(Scans(file).size(), 2u);
        const Bytes expected = Decode(file);
        EXPECT_EQ(Decode(WithScans(file, 500)), expected);
        for (const int scans : {501, 5000}) {
            const Bytes endless = WithScans(file, scans);
            ASSERT_EQ(Scans(endless).size(), static_cast<std::size_t>(scans));
            MemoryInput input(endless);
            try {
                format_->OpenHeightMap(input, {});
                ADD_FAILURE() << scans << " scans opened";
            } catch (const QuilvaneError& error) {
                EXPECT_STREQ(error.what(), "Height map is a damaged JPEG file: more than 500 scans");
            }
        }
    }
}

// `jpeg` claiming to be `width` × `height` pixels: its frame header says so.
Bytes WithSize(Bytes jpeg, int width, int height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xC2) continue;  // the progressive frame header
        jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
        jpeg[i + 6] = static_cast<std::uint8_t>(height);
        jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
        jpeg[i + 8] = static_cast<std::uint8_t>(width);
        return jpeg;
    }
    return {};
}

// A large picture may have fewer scans, so that 500 of them cannot cost
// seconds: scans × pixels stay within 2^32 (256 scans at 4096 x 4096),
// though every picture may have 32.
TEST_F(JpegTest, LargePicturesMayHaveFewerScans) {
    const Bytes file = Fixture("progressive-grey.jpg");
    const Bytes large = WithSize(file, 4096, 4096);
    ASSERT_FALSE(large.empty());
    MemoryInput input(WithScans(large, 257));
    try {
        format_->OpenHeightMap(input, {});
        ADD_FAILURE() << "257 scans opened";
    } catch (const QuilvaneError& error) {
        EXPECT_STREQ(error.what(), "Height map is a damaged JPEG file: more than 256 scans");
    }
}

using testing::FailingInput;

// The failure passes through libjpeg unchanged, whether it comes while
// reading rows (single scan) or while opening (multi-scan, read whole).
TEST_F(JpegTest, InputFailurePassesThrough) {
    for (const char* name : {"large.jpg", "large-progressive.jpg"}) {
        SCOPED_TRACE(name);
        const Bytes file = Fixture(name);
        FailingInput input(file, static_cast<std::int64_t>(file.size() / 2));
        try {
            auto decoder = format_->OpenHeightMap(input, {});
            testing::ReadAllRows(*decoder);
            ADD_FAILURE() << "read";
        } catch (const QuilvaneError& error) {
            EXPECT_EQ(error.what(), IoErrorMessage(5));
        }
    }
}

// A progressive JPEG of `size` x `size` pixels of `components` components
// (sampled alike) that has no DC scan, only one scan of AC coefficients per
// component, each a few end-of-band runs (of 16384 blocks) covering every
// block: about 1.6 KB for 16384 x 16384 pixels of three components, which
// libjpeg holds as 1.5 GiB of coefficients.
Bytes AcOnlyJpeg(int size, int components) {
    Bytes out = {0xFF, 0xD8};
    const auto segment = [&](std::uint8_t marker, const Bytes& body) {
        const std::size_t length = body.size() + 2;
        out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
        out.insert(out.end(), body.begin(), body.end());
    };
    Bytes quantisation(65, 1);
    quantisation[0] = 0;  // table 0, 8-bit values
    segment(0xDB, quantisation);
    const auto high = static_cast<std::uint8_t>(size >> 8), low = static_cast<std::uint8_t>(size);
    Bytes frame = {8, high, low, high, low, static_cast<std::uint8_t>(components)};
    for (int c = 1; c <= components; ++c) frame.insert(frame.end(), {static_cast<std::uint8_t>(c), 0x11, 0});
    segment(0xC2, frame);
    Bytes table(18, 0);  // AC table 0: one code of one bit, for symbol 0xE0 (a run of 2^14 + 14 bits of blocks)
    table[0] = 0x10;
    table[1] = 1;
    table[17] = 0xE0;
    segment(0xC4, table);
    const std::int64_t blocks = std::int64_t{(size + 7) / 8} * ((size + 7) / 8);
    for (int c = 1; c <= components; ++c) {
        segment(0xDA, {1, static_cast<std::uint8_t>(c), 0x00, 1, 63, 0});
        // Each run: the code's 0 bit and 14 extra bits of 0, 16384 blocks.
        const std::int64_t runs = (blocks + 16383) / 16384;
        out.insert(out.end(), static_cast<std::size_t>((runs * 15 + 7) / 8), 0);
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// The 1.6 KB progressive file of 16384 x 16384 colour pixels took 1.84 GB
// and 11 s: what a multi-scan image holds is known from its frame header
// and refused past the budget before any scan is decoded. One within a
// budget decodes; one just past it is refused.
TEST_F(JpegTest, MultiScanCostBeyondTheMemoryBudgetIsRefusedBeforeDecoding) {
    const Bytes bomb = AcOnlyJpeg(16384, 3);
    ASSERT_LT(bomb.size(), 2000u);
    const std::int64_t before = ResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    ExpectOpenRefused(*format_, bomb, HeightReading{},
                      "Height map needs 1.8 GiB to decode; the limit is 1 GiB: --max-memory");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_LT(ResidentBytes() - before, std::int64_t{100} << 20);

    // 1024 x 1024 grey: 2 bytes a pixel of coefficients, 1 of heights, and
    // libjpeg's rows and tables: 4 MiB.
    const Bytes grey = AcOnlyJpeg(1024, 1);
    MemoryInput within(grey);
    auto decoder = format_->OpenHeightMap(within, WithBudget(std::int64_t{41} << 17));
    EXPECT_EQ(testing::ReadAllRows(*decoder), Bytes(1024 * 1024, 128));
    ExpectOpenRefused(*format_, grey, WithBudget(std::int64_t{4} << 20),
                      "Height map needs 4.1 MiB to decode; the limit is 4 MiB: --max-memory");
}

// Scans are counted from their markers before any is decoded: 5000 scans
// of a picture that allows 32 are refused at once.
TEST_F(JpegTest, ScansAreCountedBeforeAnyIsDecoded) {
    const Bytes file = WithSize(Fixture("progressive-grey.jpg"), 8192, 8192);
    ASSERT_FALSE(file.empty());
    const Bytes endless = WithScans(file, 5000);
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t before = ResidentBytes();
    ExpectOpenRefused(*format_, endless, HeightReading{}, "Height map is a damaged JPEG file: more than 64 scans");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_LT(ResidentBytes() - before, std::int64_t{100} << 20);
}

// While a multi-scan image is decoded whole, libjpeg's progress monitor
// reports it (ProgressStage::Reading, the share done growing) and stops it,
// with "Conversion cancelled", once the report says so.
TEST_F(JpegTest, DecodingScansReportsProgressAndStops) {
    const Bytes file = AcOnlyJpeg(2048, 3);
    std::vector<ProgressStep> steps;
    ProgressGate gate([&](const ProgressStep& step) {
        steps.push_back(step);
        if (steps.size() <= 4) std::this_thread::sleep_for(std::chrono::milliseconds(55));
        return true;
    });
    MemoryInput input(file);
    auto decoder = format_->OpenHeightMap(input, WithBudget(kDefaultMaxMemory, &gate));
    std::vector<std::uint8_t> row(2048);
    decoder->ReadRowAhead(2047, row.data());
    ASSERT_GE(steps.size(), 4u);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].Stage, ProgressStage::Reading);
        if (i > 0) {
            EXPECT_GT(steps[i].Done, steps[i - 1].Done);
            EXPECT_EQ(steps[i].Total, steps[0].Total);
        }
    }

    std::vector<ProgressStep> stopped;
    ProgressGate stopGate([&](const ProgressStep& step) {
        stopped.push_back(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return stopped.size() < 2;
    });
    ExpectOpenRefused(*format_, file, WithBudget(kDefaultMaxMemory, &stopGate), kConversionCancelled);
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_LT(stopped[1].Done, stopped[1].Total);
}

}  // namespace
}  // namespace quilvane
