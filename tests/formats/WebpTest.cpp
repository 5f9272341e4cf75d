// WebP height maps as Pillow writes them, lossless and lossy, with and
// without alpha, decoded to the heights of the same pixels in a PNG in every
// channel; files cut short or failing to read; and WebP normal maps read back
// by Pillow and the WebP decoder, byte for byte, pixels of alpha 0 included.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quilvane/QuilvaneError.h>

#include "FormatTestSupport.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::MemoryInput;
using testing::MemoryOutput;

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
                            message == kImageTooLarge)
                    << "byte " << at << ": " << message;
            }
        }
    }
    Bytes longer = TextBytes("RIFF");
    for (const std::uint8_t b : {0x00, 0x00, 0x00, 0x3F}) longer.push_back(b);  // nearly 1 GiB
    for (const char c : std::string("WEBPVP8L")) longer.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(ErrorOf(*webp_, longer), kDamaged + "the file ends early");
    longer[7] = 0x41;  // past what is held to be decoded
    EXPECT_EQ(ErrorOf(*webp_, longer), kImageTooLarge);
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

}  // namespace
}  // namespace quilvane
