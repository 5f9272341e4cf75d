// WebP height maps as Pillow writes them, lossless and lossy, with and
// without alpha, decoded to the heights of the same pixels in a PNG in every
// channel; files cut short or failing to read; and WebP normal maps read back
// by Pillow and the WebP decoder, byte for byte, pixels of alpha 0 included.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quilvane/QuilvaneError.h>

#include "FormatTestSupport.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::ExpectOpenRefused;
using testing::MemoryInput;
using testing::MemoryOutput;
using testing::ResidentBytes;
using testing::WithBudget;

// Makes the fixtures in the folder argv[1]: each WebP beside a PNG of the
// pixels it holds (for a lossy file, the pixels Pillow decodes from it).
const char* const kMakeFixtures = R"PY(
import sys
import numpy as np
from PIL import Image

folder = sys.argv[1]
path = lambda name: folder + "/" + name
rng = np.random.default_rng(17)
H, W = 23, 37
rgb = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
alpha = rng.integers(0, 256, (H, W), dtype=np.uint8)
alpha[::3, ::2] = 0   # transparent pixels whose colour must survive
rgba = np.dstack([rgb, alpha])

def pair(name, image, **options):
    image.save(path(name + ".webp"), **options)
    Image.open(path(name + ".webp")).save(path(name + ".png"))

Image.fromarray(rgb, "RGB").save(path("lossless.webp"), lossless=True)
Image.fromarray(rgb, "RGB").save(path("lossless.png"))
Image.fromarray(rgba, "RGBA").save(path("lossless-alpha.webp"), lossless=True, exact=True)
Image.fromarray(rgba, "RGBA").save(path("lossless-alpha.png"))
# A grey picture is stored as RGB: its PNG is grey.
Image.fromarray(rgb[:, :, 1], "L").save(path("grey.webp"), lossless=True)
Image.fromarray(rgb[:, :, 1], "L").save(path("grey.png"))
pair("lossy", Image.fromarray(rgb, "RGB"), quality=70)
pair("lossy-alpha", Image.fromarray(rgba, "RGBA"), quality=70)
)PY";

// Reads back the WebP files given after the folder argv[1] with Pillow,
// writing `NAME.pil` beside each: its mode's letters, a newline, its pixels.
const char* const kReadBack = R"PY(
import sys
import numpy as np
from PIL import Image
for name in sys.argv[2:]:
    image = Image.open(sys.argv[1] + "/" + name)
    with open(sys.argv[1] + "/" + name + ".pil", "wb") as out:
        out.write(image.mode.encode() + b"\n" + np.asarray(image).tobytes())
)PY";

const std::string kPython = QUILVANE_PYTHON3;
const char* const kNeedsTools = "needs python3 with Pillow (built with WebP) and numpy";
const std::string kDamaged = "Height map is a damaged WebP file: ";

using testing::Decode;
using testing::TextBytes;

std::string ErrorOf(const ImageFormat& format, const Bytes& file, HeightChannel channel = HeightChannel::Default) {
    return testing::DecodingError(format, file, channel);
}

class WebpTest : public ::testing::Test {
protected:
    void SetUp() override {
        webp_ = testing::FormatNamed("WebP");
        png_ = testing::FormatNamed("PNG");
        ASSERT_NE(webp_, nullptr);
        ASSERT_NE(png_, nullptr);
    }

    static testing::ScriptFixtures& Fixtures() {
        static testing::ScriptFixtures fixtures(kPython,
                                                kPython + " -c 'import numpy; from PIL import features; "
                                                          "assert features.check(\"webp\")' 2>/dev/null",
                                                kMakeFixtures);
        return fixtures;
    }
    static bool HaveTools() { return Fixtures().HaveTools(); }
    static bool HaveFixtures() { return Fixtures().Made(); }
    static const testing::TempFolder& Folder() { return Fixtures().Folder(); }
    static Bytes Fixture(const std::string& name) { return Fixtures().Read(name); }

    std::shared_ptr<const ImageFormat> webp_;
    std::shared_ptr<const ImageFormat> png_;
};

const char* const kFixtures[] = {"lossless", "lossless-alpha", "grey", "lossy", "lossy-alpha"};

// Equal heights make equal normal maps: each WebP gives, in every channel,
// the heights of the same pixels in a PNG. A grey PNG's alpha is refused as
// the WebP's is (stored RGB, without alpha).
TEST_F(WebpTest, HeightsEqualThoseOfTheSamePixelsInAPng) {
    if (!HaveFixtures()) GTEST_SKIP() << kNeedsTools;
    const HeightChannel channels[] = {HeightChannel::Default, HeightChannel::Red, HeightChannel::Green,
                                      HeightChannel::Blue, HeightChannel::Alpha};
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        const Bytes webp = Fixture(std::string(name) + ".webp");
        const Bytes png = Fixture(std::string(name) + ".png");
        HeightImageInfo info;
        Decode(*webp_, webp, HeightChannel::Default, &info);
        EXPECT_EQ(info.Width, 37);
        EXPECT_EQ(info.Height, 23);
        EXPECT_EQ(info.Type, SampleType::UInt8);
        EXPECT_TRUE(info.TopDown);
        for (const HeightChannel channel : channels) {
            SCOPED_TRACE(static_cast<int>(channel));
            const std::string pngError = ErrorOf(*png_, png, channel);
            if (pngError == "(no error)")
                EXPECT_EQ(Decode(*webp_, webp, channel), Decode(*png_, png, channel));
            else
                EXPECT_EQ(ErrorOf(*webp_, webp, channel), pngError);
        }
    }
}

TEST_F(WebpTest, ClaimsByItsSignatureOnly) {
    using namespace std::string_literals;
    struct Head {
        std::string Bytes;
        bool Claimed;
    };
    for (const Head& head : {Head{"RIFF\x10\0\0\0WAVEfmt "s, false}, Head{"RIFX\x10\0\0\0WEBPVP8 "s, false}}) {
        const Bytes bytes(head.Bytes.begin(), head.Bytes.end());
        EXPECT_EQ(webp_->ClaimsHeightMap(bytes.data(), bytes.size(), ".webp"), head.Claimed) << head.Bytes.substr(8);
    }
}

// Every cut of a file, and a RIFF chunk claiming more than the file holds,
// is refused as damaged; every byte changed gives a picture or a clear
// error.
TEST_F(WebpTest, DamagedFilesAreRefusedCleanly) {
    if (!HaveFixtures()) GTEST_SKIP() << kNeedsTools;
    for (const char* name : {"lossless-alpha", "lossy", "lossy-alpha"}) {
        SCOPED_TRACE(name);
        const Bytes whole = Fixture(std::string(name) + ".webp");
        for (std::size_t keep = 0; keep < whole.size(); ++keep) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
            const std::string error = ErrorOf(*webp_, cut);
            EXPECT_EQ(error.rfind(kDamaged, 0), 0u) << "cut to " << keep << ": " << error;
        }
        for (std::size_t at = 0; at < whole.size(); ++at) {
            Bytes changed = whole;
            changed[at] ^= 0x5A;
            try {
                Decode(*webp_, changed, HeightChannel::Default);
            } catch (const QuilvaneError& error) {
                const std::string message = error.what();
                EXPECT_TRUE(message.rfind(kDamaged, 0) == 0 || message.rfind("Height map is a WebP file", 0) == 0 ||
                            message.rfind("Height map needs ", 0) == 0)
                    << "byte " << at << ": " << message;
            }
        }
    }
    Bytes longer = TextBytes("RIFF");
    for (const std::uint8_t b : {0x00, 0x00, 0x00, 0x3F}) longer.push_back(b);  // nearly 1 GiB
    for (const char c : std::string("WEBPVP8L")) longer.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(ErrorOf(*webp_, longer), kDamaged + "the file ends early");
    longer[7] = 0x41;  // past what is held to be decoded: still a header the file does not hold
    EXPECT_EQ(ErrorOf(*webp_, longer), kDamaged + "the file ends early");
    longer[4] = longer[5] = longer[6] = longer[7] = 0xFF;
    EXPECT_EQ(ErrorOf(*webp_, longer), kDamaged + "the file ends early");
}

// A picture of `channels` components, 300 x 5: a run of one colour, then
// every pixel different; with alpha, every third pixel transparent.
Bytes EncoderPicture(int channels, int width = 300, int height = 5) {
    Bytes pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                pixels.push_back(c == 3 ? static_cast<std::uint8_t>(x % 3 == 0 ? 0 : x + y)
                                        : static_cast<std::uint8_t>(x < 100 ? 40 * c + y : x * 7 + y * 31 + c * 50));
    return pixels;
}

void EncodeTo(ByteOutput& output, const ImageFormat& webp, const Bytes& pixels, int channels, int level,
              int width = 300, int height = 5) {
    auto encoder = webp.CreateNormalMap(output, {width, height, channels, 8}, EncoderSettings{level});
    for (int y = 0; y < height; ++y)
        encoder->WriteRow(pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width * channels));
    encoder->Finish();
}

// Pillow reads back exactly the pixels written, the colours of transparent
// pixels included (libwebp's `exact`), and so does the decoder, in every
// channel.
TEST_F(WebpTest, NormalMapsReadBackExactlyInPillowAndItsDecoder) {
    if (!HaveTools()) GTEST_SKIP() << kNeedsTools;
    EXPECT_TRUE(webp_->WritesNormalMaps());
    EXPECT_FALSE(webp_->WritesDepth16());
    std::vector<std::string> names;
    std::vector<Bytes> sources;
    for (const int channels : {3, 4})
        for (const int level : {-1, 0, 9}) {
            const std::string name = "out" + std::to_string(channels) + "_" + std::to_string(level + 1) + ".webp";
            SCOPED_TRACE(name);
            const Bytes pixels = EncoderPicture(channels);
            MemoryOutput output(false);
            EncodeTo(output, *webp_, pixels, channels, level);
            const HeightChannel colours[] = {HeightChannel::Red, HeightChannel::Green, HeightChannel::Blue,
                                             HeightChannel::Alpha};
            for (int c = 0; c < channels; ++c) {
                Bytes plane;
                for (std::size_t i = static_cast<std::size_t>(c); i < pixels.size(); i += channels)
                    plane.push_back(pixels[i]);
                EXPECT_EQ(Decode(*webp_, output.bytes, colours[c]), plane) << c;
            }
            testing::WriteFile(Folder() / name, output.bytes);
            names.push_back(name);
            const std::string mode = channels == 4 ? "RGBA\n" : "RGB\n";
            Bytes expected(mode.begin(), mode.end());
            expected.insert(expected.end(), pixels.begin(), pixels.end());
            sources.push_back(expected);
        }
    testing::WriteFile(Folder() / "read.py", TextBytes(kReadBack));
    std::string command = kPython + " " + Folder() / "read.py" + " " + Folder().path().string();
    for (const std::string& name : names) command += " " + name;
    testing::Make(command);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(Fixture(names[i] + ".pil"), sources[i]) << "Pillow, " << names[i];
}

TEST_F(WebpTest, EncoderRefusalsAreNamed) {
    const std::string prefix = "Normal map could not be written as WebP: ";
    auto errorOf = [&](const NormalImageInfo& info) { return testing::EncoderRefusal(*webp_, info); };
    EXPECT_EQ(errorOf({2, 2, 3, 16}), prefix + "only 8 bits per component are written");
    EXPECT_EQ(errorOf({16384, 2, 3, 8}), prefix + "width and height must be 1 to 16383");
    EXPECT_EQ(errorOf({2, 16384, 4, 8}), prefix + "width and height must be 1 to 16383");
    EXPECT_EQ(errorOf({16383, 1, 4, 8}), "(no error)");
}

// A lossless WebP of `width` x `height` whose five prefix codes each have a
// single symbol, so that its pixels (all black) take no bits at all: 28
// bytes for any size up to 16383 x 16383.
Bytes ZeroBitWebp(int width, int height) {
    std::vector<int> bits;
    const auto put = [&](int value, int count) {
        for (int i = 0; i < count; ++i) bits.push_back(value >> i & 1);
    };
    put(width - 1, 14);
    put(height - 1, 14);
    put(0, 1);  // no alpha
    put(0, 3);  // version 0
    put(0, 1);  // no transform
    put(0, 1);  // no colour cache
    put(0, 1);  // no meta prefix codes
    for (int code = 0; code < 5; ++code) put(0b0001, 4);  // simple code of one 1-bit symbol: 0
    Bytes data = {0x2F};
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t byte = 0;
        for (std::size_t j = 0; j < 8 && i + j < bits.size(); ++j) byte |= static_cast<std::uint8_t>(bits[i + j] << j);
        data.push_back(byte);
    }
    if (data.size() % 2 != 0) data.push_back(0);
    const auto le32 = [](Bytes& out, std::size_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    Bytes file = TextBytes("RIFF");
    le32(file, 12 + data.size());
    for (const char c : std::string("WEBPVP8L")) file.push_back(static_cast<std::uint8_t>(c));
    le32(file, data.size());
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// The 28-byte file declaring 16383 x 16383 pixels that cost nothing took
// 1.8 GB and 6 s to decode: its cost is known from its header, and it is
// refused at the default budget before anything the size of the picture is
// allocated or decoded. A picture whose cost is just within a budget
// decodes; one just past it is refused, naming both.
TEST_F(WebpTest, CostBeyondTheMemoryBudgetIsRefusedBeforeDecoding) {
    const Bytes bomb = ZeroBitWebp(16383, 16383);
    ASSERT_EQ(bomb.size(), 28u);
    const std::int64_t before = ResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    ExpectOpenRefused(*webp_, bomb, HeightReading{},
                      "Height map needs 1.8 GiB to decode; the limit is 1 GiB: --max-memory");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_LT(ResidentBytes() - before, std::int64_t{100} << 20);

    // 1000 x 1000 pixels: 7 bytes each (libwebp's ARGB and our RGB) and
    // libwebp's rows and tables, 7.9 MiB in all.
    const Bytes small = ZeroBitWebp(1000, 1000);
    MemoryInput within(small);
    auto decoder = webp_->OpenHeightMap(within, WithBudget(std::int64_t{8} << 20));
    EXPECT_EQ(testing::ReadAllRows(*decoder), Bytes(1000 * 1000, 0));
    ExpectOpenRefused(*webp_, small, WithBudget(std::int64_t{15} << 19),
                      "Height map needs 8 MiB to decode; the limit is 7.5 MiB: --max-memory");
}

// A noisy lossless WebP of `size` x `size` pixels written by the encoder:
// a few hundred kilobytes, decoded in several parts.
Bytes NoisyWebp(const ImageFormat& webp, int size) {
    Bytes pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 3);
    std::uint32_t seed = 7;
    for (std::uint8_t& b : pixels) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    MemoryOutput output;
    EncodeTo(output, webp, pixels, 3, 0, size, size);
    return output.bytes;
}

// A report that takes its time on the first call (so that the gate passes
// the next step on) and stops the conversion from its second call on; it
// keeps what it was told.
struct StoppingReport {
    std::vector<ProgressStep> Steps;
    ProgressReport Report() {
        return [this](const ProgressStep& step) {
            Steps.push_back(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            return Steps.size() < 2;
        };
    }
};

// A report that takes its time on its first calls, so that each of the
// steps after them reaches it.
struct SlowReport {
    std::vector<ProgressStep> Steps;
    ProgressReport Report() {
        return [this](const ProgressStep& step) {
            Steps.push_back(step);
            if (Steps.size() <= 5) std::this_thread::sleep_for(std::chrono::milliseconds(55));
            return true;
        };
    }
};

// Decoding reports its rows as it goes (ProgressStage::Reading, Done
// growing to the height), and stops with "Conversion cancelled" at the next
// part once the report says so; encoding reports libwebp's percent
// (Writing) and stops the same way through libwebp's progress hook.
TEST_F(WebpTest, DecodingAndEncodingReportProgressAndStop) {
    const Bytes file = NoisyWebp(*webp_, 512);
    ASSERT_GT(file.size(), std::size_t{600} << 10);  // three parts or more

    SlowReport slow;
    ProgressGate gate(slow.Report());
    MemoryInput input(file);
    webp_->OpenHeightMap(input, WithBudget(kDefaultMaxMemory, &gate));
    ASSERT_GE(slow.Steps.size(), 3u);
    for (std::size_t i = 0; i < slow.Steps.size(); ++i) {
        EXPECT_EQ(slow.Steps[i].Stage, ProgressStage::Reading);
        EXPECT_EQ(slow.Steps[i].Total, 512);
        if (i > 0) {
            EXPECT_GT(slow.Steps[i].Done, slow.Steps[i - 1].Done);
        }
    }
    EXPECT_EQ(slow.Steps.back().Done, 512);

    StoppingReport stopping;
    ProgressGate stopGate(stopping.Report());
    MemoryInput stopInput(file);
    try {
        webp_->OpenHeightMap(stopInput, WithBudget(kDefaultMaxMemory, &stopGate));
        ADD_FAILURE() << "decoded";
    } catch (const QuilvaneError& error) {
        EXPECT_STREQ(error.what(), kConversionCancelled);
    }
    ASSERT_EQ(stopping.Steps.size(), 2u);
    EXPECT_LT(stopping.Steps[1].Done, 512);

    // Encoding, at the slowest preset: libwebp reports its percent.
    Bytes pixels(512 * 512 * 3);
    std::uint32_t seed = 3;
    for (std::uint8_t& b : pixels) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 26);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "whole");
        SlowReport all;
        StoppingReport first;
        ProgressGate writeGate(stop ? first.Report() : all.Report());
        const std::vector<ProgressStep>& steps = stop ? first.Steps : all.Steps;
        MemoryOutput output;
        EncoderSettings settings{9};
        settings.Progress = &writeGate;
        auto encoder = webp_->CreateNormalMap(output, {512, 512, 3, 8}, settings);
        for (int y = 0; y < 512; ++y) encoder->WriteRow(pixels.data() + static_cast<std::size_t>(y) * 512 * 3);
        if (stop) {
            try {
                encoder->Finish();
                ADD_FAILURE() << "encoded";
            } catch (const QuilvaneError& error) {
                EXPECT_STREQ(error.what(), kConversionCancelled);
            }
            ASSERT_EQ(steps.size(), 2u);
            EXPECT_LT(steps[1].Done, 100);
        } else {
            encoder->Finish();
            ASSERT_GE(steps.size(), 3u);
            for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].Done, steps[i - 1].Done);
            EXPECT_LT(steps.front().Done, steps.back().Done);
            EXPECT_EQ(steps.back().Done, 100);
        }
        for (const ProgressStep& step : steps) EXPECT_EQ(step.Stage, ProgressStage::Writing);
    }
}

// An encoder that holds the picture says what it needs before it takes a
// row: 16383 x 16383 pixels at libwebp's slowest preset need 13 GiB.
TEST_F(WebpTest, EncodingBeyondTheMemoryBudgetIsRefusedWhenOpened) {
    MemoryOutput output;
    try {
        webp_->CreateNormalMap(output, {16383, 16383, 4, 8}, EncoderSettings{9});
        ADD_FAILURE() << "opened";
    } catch (const QuilvaneError& error) {
        EXPECT_STREQ(error.what(), "Normal map needs 13 GiB to encode; the limit is 1 GiB: --max-memory");
    }
}

}  // namespace
}  // namespace quilvane
