// The PNG format: every colour type and bit depth as Pillow and ImageMagick
// write it, interlaced and not; the channels; damaged and hostile files; and
// normal maps read back by Pillow and ImageMagick.
#include <gtest/gtest.h>
#include <quilvane/QuilvaneError.h>

#include <array>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FormatTestSupport.h"

namespace quilvane {
namespace {

using testing::Bytes;
using testing::FormatNamed;
using testing::Make;
using testing::MemoryInput;
using testing::MemoryOutput;
using testing::ReadAllRows;
using testing::ReadFile;
using testing::TempFolder;
using testing::WithBudget;
using testing::WriteFile;

const std::string kPython = QUILVANE_PYTHON3;

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

const ImageFormat& Png() {
    static const auto format = FormatNamed("PNG");
    if (!format) throw std::runtime_error("no PNG format is registered");
    return *format;
}

// The message of the QuilvaneError that opening `png` and reading all its
// rows raises, or "" when it reads through.
std::string ErrorOf(const Bytes& png, HeightReading reading = {}) {
    try {
        MemoryInput input(png);
        const auto decoder = Png().OpenHeightMap(input, reading);
        ReadAllRows(*decoder);
    } catch (const QuilvaneError& e) {
        return e.what();
    }
    return "";
}

std::string Damaged(const std::string& detail) { return "Height map is a damaged PNG file: " + detail; }

// ---------------------------------------------------------------------------
// Every kind of PNG the decoder reads.

// The samples of the test pictures: pixel `i` (counted from the top left),
// sample `c`, `bits` bits, from an integer hash, so that even 1-bit samples
// follow no pattern. The fixture script computes the same.
std::uint32_t Value(std::int64_t i, int c, int bits) {
    std::uint32_t x = static_cast<std::uint32_t>(i * 4 + c) * 2654435761u + 1234u;
    x ^= x >> 15;
    x *= 2246822507u;
    x ^= x >> 13;
    return x >> (32 - bits);
}

// Colours in the palette of an indexed picture of `depth` bits; the
// transparency table, where there is one, covers all but the last.
int PaletteSize(int depth) { return depth == 1 ? 2 : depth == 2 ? 3 : depth == 4 ? 11 : 200; }

// Writes the picture of a kind twice: as Pillow writes it (ImageMagick where
// Pillow cannot: 2- and 4-bit grey, 16-bit colour, 16-bit grey with alpha),
// and interlaced, with numpy and zlib, unfiltered.
constexpr const char* kFixtureScript = R"PY(
import struct, subprocess, sys, zlib
import numpy as np
from PIL import Image

colour_type, depth, transparency = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == '1'
width, height, plain, interlaced = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7]
i = np.arange(width * height, dtype=np.uint64).reshape(height, width)  # wraps as uint32_t does

def value(i, c, bits):  # Value() in PngTest.cpp
    x = ((i * 4 + c) * 2654435761 + 1234) & 0xFFFFFFFF
    x ^= x >> 15
    x = (x * 2246822507) & 0xFFFFFFFF
    x ^= x >> 13
    return x >> (32 - bits)

samples_per_pixel = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
chunks = []
if colour_type == 3:
    n = {1: 2, 2: 3, 4: 11, 8: 200}[depth]
    samples = (value(i, 0, depth) % n)[..., None]
    palette = bytes(value(e, 1 + c, 8) for e in range(n) for c in range(3))
    chunks.append((b'PLTE', palette))
    alpha = bytes(value(e, 4, 8) for e in range(n - 1)) if transparency else None
    if alpha is not None:
        chunks.append((b'tRNS', alpha))
    image = Image.fromarray(samples[..., 0].astype(np.uint8), 'P')
    image.putpalette(palette)
    options = {'bits': depth}
    if alpha is not None:
        options['transparency'] = alpha
    image.save(plain, **options)
else:
    samples = np.stack([value(i, c, depth) for c in range(samples_per_pixel)], -1)
    mode = {(0, 8): 'L', (4, 8): 'LA', (2, 8): 'RGB', (6, 8): 'RGBA'}.get((colour_type, depth))
    if (colour_type, depth) == (0, 1):
        Image.fromarray(samples[..., 0].astype(bool)).save(plain)
    elif (colour_type, depth) == (0, 16):
        Image.fromarray(samples[..., 0].astype(np.uint16)).save(plain)  # mode I;16
    elif mode is not None:
        Image.fromarray(samples.astype(np.uint8).squeeze(), mode).save(plain)
    else:
        tupltype = {0: b'GRAYSCALE', 4: b'GRAYSCALE_ALPHA', 2: b'RGB', 6: b'RGB_ALPHA'}[colour_type]
        with open(plain + '.pam', 'wb') as f:
            f.write(b'P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n'
                    % (width, height, samples_per_pixel, (1 << depth) - 1, tupltype))
            f.write(samples.astype('>u2' if depth == 16 else np.uint8).tobytes())
        subprocess.run(['convert', plain + '.pam', '-define', 'png:bit-depth=%d' % depth,
                        '-define', 'png:color-type=%d' % colour_type, plain], check=True)

def pack(row):
    if depth == 16:
        return row.astype('>u2').tobytes()
    if depth == 8:
        return row.astype(np.uint8).tobytes()
    bits = np.unpackbits(row.astype(np.uint8)[:, None], axis=1)[:, 8 - depth:]
    return np.packbits(bits.reshape(-1)).tobytes()

raw = b''
for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)):
    for row in samples[y0::dy, x0::dx]:
        if row.size:
            raw += b'\0' + pack(row.reshape(-1))

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

with open(interlaced, 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, depth, colour_type, 0, 0, 1)))
    for kind, data in chunks:
        f.write(chunk(kind, data))
    f.write(chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
)PY";

struct Kind {
    const char* Name;
    int ColourType;  // as IHDR stores it: 0 grey, 2 RGB, 3 indexed, 4 grey and alpha, 6 RGBA
    int Depth;
    bool Transparency = false;  // indexed: with a transparency table
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.Name; }

const Kind kKinds[] = {
    {"Grey1", 0, 1},          {"Grey2", 0, 2},           {"Grey4", 0, 4},          {"Grey8", 0, 8},
    {"Grey16", 0, 16},        {"GreyAlpha8", 4, 8},      {"GreyAlpha16", 4, 16},   {"Rgb8", 2, 8},
    {"Rgb16", 2, 16},         {"Rgba8", 6, 8},           {"Rgba16", 6, 16},        {"Palette1", 3, 1, false},
    {"Palette2", 3, 2, true}, {"Palette4", 3, 4, false}, {"Palette8", 3, 8, true},
};

struct Request {
    const char* Name;
    SampleLayout Layout;
    HeightChannel Channel;
};

const Request kRequests[] = {
    {"default", SampleLayout::RGB, HeightChannel::Default},
    {"default in the one-byte layout", SampleLayout::OneByte, HeightChannel::Default},
    {"red", SampleLayout::RGB, HeightChannel::Red},
    {"green", SampleLayout::RGB, HeightChannel::Green},
    {"blue", SampleLayout::RGB, HeightChannel::Blue},
    {"alpha", SampleLayout::RGB, HeightChannel::Alpha},
};

// The height of pixel `i` as readers show the picture, worked out from the
// values the fixture was made of; nothing where the image has no alpha.
std::optional<std::uint32_t> ExpectedHeight(const Kind& kind, const Request& request, std::int64_t i) {
    const int d = kind.Depth;
    const HeightChannel channel = request.Channel;
    switch (kind.ColourType) {
        case 0:
        case 4: {
            if (channel == HeightChannel::Alpha)
                return kind.ColourType == 4 ? std::optional(Value(i, 1, d)) : std::nullopt;
            const std::uint32_t grey = Value(i, 0, d);
            return d < 8 ? grey * 255 / ((1u << d) - 1) : grey;  // 1, 2, 4 bits: bits repeated
        }
        case 3: {
            const int n = PaletteSize(d);
            const std::int64_t index = Value(i, 0, d) % n;
            if (channel == HeightChannel::Default && request.Layout == SampleLayout::OneByte)
                return static_cast<std::uint32_t>(index);
            if (channel == HeightChannel::Alpha) {
                if (!kind.Transparency) return std::nullopt;
                return index < n - 1 ? Value(index, 4, 8) : 255;
            }
            const int c = channel == HeightChannel::Red ? 0 : channel == HeightChannel::Green ? 1 : 2;
            return Value(index, 1 + c, 8);
        }
        default: {
            if (channel == HeightChannel::Alpha)
                return kind.ColourType == 6 ? std::optional(Value(i, 3, d)) : std::nullopt;
            const int c = channel == HeightChannel::Red ? 0 : channel == HeightChannel::Green ? 1 : 2;
            return Value(i, c, d);
        }
    }
}

// 13 x 11: an odd width leaves bits over in the last byte of a packed row,
// and every interlace pass holds pixels.
constexpr int kWidth = 13;
constexpr int kHeight = 11;

class PngKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(PngKinds, DeliversEachChannelAsReadersShowIt) {
    const Kind& kind = GetParam();
    TempFolder folder;
    const std::string script = folder / "fixture.py", plain = folder / "plain.png", laced = folder / "laced.png";
    WriteFile(script, Bytes(kFixtureScript, kFixtureScript + std::strlen(kFixtureScript)));
    Make(Quote(kPython) + " " + Quote(script) + " " + std::to_string(kind.ColourType) + " " +
         std::to_string(kind.Depth) + " " + (kind.Transparency ? "1" : "0") + " " + std::to_string(kWidth) + " " +
         std::to_string(kHeight) + " " + Quote(plain) + " " + Quote(laced));
    // ImageMagick sees the same picture in both files.
    Make("compare -metric AE " + Quote(plain) + " " + Quote(laced) + " null: 2>/dev/null");

    for (const auto& [path, interlace] : {std::pair{plain, 0}, std::pair{laced, 1}}) {
        const Bytes png = ReadFile(path);
        ASSERT_GT(png.size(), 29u);
        // The fixture is of the kind it claims (IHDR: depth, colour type, interlace).
        ASSERT_EQ(png[24], kind.Depth) << path;
        ASSERT_EQ(png[25], kind.ColourType) << path;
        ASSERT_EQ(png[28], interlace) << path;
        ASSERT_TRUE(Png().ClaimsHeightMap(png.data(), png.size(), ""));

        for (const Request& request : kRequests) {
            SCOPED_TRACE(std::string(request.Name) + (interlace ? ", interlaced" : ""));
            const HeightReading reading{request.Layout, request.Channel};
            if (!ExpectedHeight(kind, request, 0)) {
                EXPECT_EQ(ErrorOf(png, reading), kNoAlphaChannel);
                continue;
            }
            MemoryInput input(png);
            const auto decoder = Png().OpenHeightMap(input, reading);
            const HeightImageInfo& info = decoder->Info();
            EXPECT_EQ(info.Width, kWidth);
            EXPECT_EQ(info.Height, kHeight);
            EXPECT_TRUE(info.TopDown);
            ASSERT_EQ(info.Type, kind.Depth == 16 ? SampleType::UInt16 : SampleType::UInt8);
            const Bytes rows = ReadAllRows(*decoder);
            for (std::int64_t i = 0; i < kWidth * kHeight; ++i) {
                std::uint32_t got = rows[i];
                if (info.Type == SampleType::UInt16) {
                    std::uint16_t word;
                    std::memcpy(&word, &rows[i * 2], 2);
                    got = word;
                }
                ASSERT_EQ(got, *ExpectedHeight(kind, request, i)) << "at x: " << i % kWidth << " y: " << i / kWidth;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Png, PngKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.Name); });

// A grey or RGB image with a transparent colour (tRNS) has no alpha channel
// of its own: only an indexed image's transparency table gives one.
TEST(Png, TransparentColourIsNoAlphaChannel) {
    TempFolder folder;
    for (const char* mode : {"L", "RGB"}) {
        const std::string path = folder / (std::string(mode) + ".png");
        Make(Quote(kPython) +
             " -c 'import sys; from PIL import Image; im = Image.new(sys.argv[1], (3, 2)); "
             "im.save(sys.argv[2], transparency=(0 if sys.argv[1] == \"L\" else (0, 0, 0)))' " +
             mode + " " + Quote(path));
        const Bytes png = ReadFile(path);
        ASSERT_NE(std::string(png.begin(), png.end()).find("tRNS"), std::string::npos) << mode;
        EXPECT_EQ(ErrorOf(png, {SampleLayout::RGB, HeightChannel::Alpha}), kNoAlphaChannel) << mode;
        EXPECT_EQ(ErrorOf(png, {SampleLayout::RGB, HeightChannel::Blue}), "") << mode;
    }
}

// ---------------------------------------------------------------------------
// Damaged and hostile files.

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void PutBE(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

void AddChunk(Bytes& png, const char* type, const Bytes& data) {
    PutBE(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    PutBE(png, Crc32(&png[start], png.size() - start));
}

// A PNG of the given header whose chunks after it are `idat` as image data
// and an end marker.
Bytes MakePng(std::uint32_t width, std::uint32_t height, int depth, int colourType, int interlace,
              const Bytes& idat = {0x78, 0x9C, 0x03, 0x00}) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    PutBE(header, width);
    PutBE(header, height);
    header.insert(header.end(), {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colourType), 0, 0,
                                 static_cast<std::uint8_t>(interlace)});
    AddChunk(png, "IHDR", header);
    AddChunk(png, "IDAT", idat);
    AddChunk(png, "IEND", {});
    return png;
}

// Where the data of the first chunk of `type` starts.
std::size_t ChunkData(const Bytes& png, const char* type) {
    const std::size_t at = std::string(png.begin(), png.end()).find(type);
    EXPECT_NE(at, std::string::npos) << type;
    return at + 4;
}

// The length of the chunk whose data starts at `data`.
std::uint32_t ChunkLength(const Bytes& png, std::size_t data) {
    return std::uint32_t{png[data - 8]} << 24 | png[data - 7] << 16 | png[data - 6] << 8 | png[data - 5];
}

void FixCrc(Bytes& png, std::size_t data) {
    const std::uint32_t length = ChunkLength(png, data);
    const std::uint32_t crc = Crc32(&png[data - 4], length + 4);
    for (int k = 0; k < 4; ++k) png[data + length + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
}

// A grey picture of noise, 64 x 64, as Pillow writes it: its image data
// does not compress to a few bytes, and comes in chunks of 1 KiB.
Bytes NoisePng(const TempFolder& folder) {
    const std::string path = folder / "noise.png";
    Make(Quote(kPython) +
         " -c 'import sys, numpy as np; from PIL import Image, ImageFile; ImageFile.MAXBLOCK = 1024; "
         "Image.fromarray(np.random.default_rng(5).integers(0, 256, (64, 64), np.uint8)).save(sys.argv[1])' " +
         Quote(path));
    return ReadFile(path);
}

TEST(Png, DamagedFilesAreRefusedAsSuch) {
    TempFolder folder;
    const Bytes good = NoisePng(folder);
    ASSERT_EQ(ErrorOf(good), "");
    const std::size_t idat = ChunkData(good, "IDAT");

    struct Case {
        const char* Name;
        Bytes Png;
        std::string Message;
    };
    std::vector<Case> cases;
    cases.push_back({"cut in the header", Bytes(good.begin(), good.begin() + 20),
                     Damaged("the file ends before its image data does")});
    cases.push_back({"cut in the image data", Bytes(good.begin(), good.begin() + static_cast<long>(idat + 2000)),
                     Damaged("the file ends before its image data does")});
    Bytes headerCrc = good;
    headerCrc[29] ^= 1;
    cases.push_back({"header's checksum", headerCrc, Damaged("a chunk's checksum (CRC) does not match its contents")});
    Bytes dataCrc = good;
    ASSERT_EQ(ChunkLength(good, idat), 1024u);
    dataCrc[idat + 1024] ^= 0x10;  // the checksum of the first of several chunks of image data
    cases.push_back(
        {"image data's checksum", dataCrc, Damaged("a chunk's checksum (CRC) does not match its contents")});
    Bytes stream = good;
    stream[idat] ^= 0xFF;  // the zlib header, with the chunk's checksum made to match
    FixCrc(stream, idat);
    cases.push_back({"compressed data", stream, Damaged("its compressed image data is corrupt")});
    cases.push_back({"zero width", MakePng(0, 5, 8, 0, 0), Damaged("invalid image width")});
    cases.push_back({"indexed without a palette", MakePng(5, 5, 8, 3, 0), Damaged("missing PLTE for indexed image")});
    cases.push_back({"no image data", MakePng(5, 5, 8, 0, 0, {}), Damaged("the file ends before its image data does")});

    for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.Png), c.Message) << c.Name;
}

// Headers that claim more than the file can hold, or more than is decoded,
// are refused from the header, before anything of the picture's size is
// allocated (the sanitizer build would catch a huge allocation).
TEST(Png, OversizedHeadersAreRefusedBeforeAllocating) {
    EXPECT_EQ(ErrorOf(MakePng(1000000, 1000000, 8, 2, 0)),
              Damaged("the file is too short to hold 1000000 x 1000000 pixels"));
    EXPECT_EQ(ErrorOf(MakePng(1000000, 1000000, 16, 6, 1)),
              Damaged("the file is too short to hold 1000000 x 1000000 pixels"));
    EXPECT_EQ(ErrorOf(MakePng(1u << 21, 1, 8, 0, 0)),
              "Height map is a PNG file of a kind that is not read: rows wider than 1048576 pixels");
    EXPECT_EQ(ErrorOf(MakePng(0x80000000u, 1, 8, 0, 0)), Damaged("invalid image width"));

    // 20000 x 20000 with enough bytes behind it to be possible: interlaced, it
    // would have to be held whole; not interlaced, it streams, and its image
    // data (three rows of zeros, stored uncompressed) ends early.
    Bytes threeRows = {0x78, 0x01, 0x00, 0x63, 0xEA, 0x9C, 0x15};  // a stored block of 60003 bytes, not the last
    threeRows.resize(threeRows.size() + 3 * 20001);
    for (const int interlace : {1, 0}) {
        Bytes png = MakePng(20000, 20000, 8, 0, interlace, threeRows);
        png.resize(png.size() + 400000);
        MemoryInput input(png);
        if (interlace) {
            try {
                Png().OpenHeightMap(input, {});
                ADD_FAILURE() << "an interlaced 20000 x 20000 image was opened";
            } catch (const QuilvaneError& e) {
                EXPECT_STREQ(e.what(), kImageTooLarge);
            }
            continue;
        }
        const auto decoder = Png().OpenHeightMap(input, {});
        EXPECT_EQ(decoder->Info().Width, 20000);
        EXPECT_EQ(decoder->Info().Height, 20000);
        std::vector<std::uint8_t> row(20000, 1);
        int rowsRead = 0;
        try {
            for (; rowsRead < 4; ++rowsRead) {
                decoder->ReadRow(row.data());
                ASSERT_EQ(row, std::vector<std::uint8_t>(20000, 0));
            }
            ADD_FAILURE() << "a fourth row was read from image data of three";
        } catch (const QuilvaneError& e) {
            EXPECT_EQ(std::string(e.what()), Damaged("the file ends before its image data does"));
        }
        // libspng reads ahead into the next row, so the last one may be lost.
        EXPECT_GE(rowsRead, 2);
    }
}

// Metadata is not used, but libspng keeps it while it reads: a text chunk
// of 1 MiB is read past, one that inflates to 20 MiB is refused before it
// is allocated.
TEST(Png, OversizedMetadataIsRefused) {
    TempFolder folder;
    for (const int mebibytes : {1, 20}) {
        const std::string path = folder / "text.png";
        Make(Quote(kPython) +
             " -c 'import sys; from PIL import Image, PngImagePlugin; info = PngImagePlugin.PngInfo(); "
             "info.add_text(\"Comment\", \"y\" * (int(sys.argv[2]) << 20), zip=True); "
             "Image.new(\"L\", (3, 2)).save(sys.argv[1], pnginfo=info)' " +
             Quote(path) + " " + std::to_string(mebibytes));
        EXPECT_EQ(ErrorOf(ReadFile(path)),
                  mebibytes == 1 ? ""
                                 : "Height map is a PNG file of a kind that is not read: more metadata (text, colour "
                                   "profile, Exif) than is read: 16 MiB in one compressed chunk, 64 MiB in all");
    }
}

// ---------------------------------------------------------------------------
// Normal maps.

struct EncoderCase {
    int Channels;
    int BitDepth;
    int Level;
    int Width = 7, Height = 5;  // wide enough for the fast default's pieces of rows to be several
};

std::string NameOf(const EncoderCase& c);
void PrintTo(const EncoderCase& c, std::ostream* out) { *out << NameOf(c); }

std::string NameOf(const EncoderCase& c) {
    return (c.Channels == 3 ? std::string("Rgb") : std::string("Rgba")) + std::to_string(c.BitDepth) + "Level" +
           (c.Level < 0 ? std::string("Default") : std::to_string(c.Level)) +
           (c.Width > 7 ? "Width" + std::to_string(c.Width) : std::string());
}

class PngEncoding : public ::testing::TestWithParam<EncoderCase> {};

// Components of a normal map, red first, every one different, as the
// encoder takes them (16-bit: words in the machine's order).
std::vector<std::uint16_t> NormalComponents(const EncoderCase& c, int width, int height) {
    std::vector<std::uint16_t> values;
    for (int i = 0; i < width * height * c.Channels; ++i)
        values.push_back(static_cast<std::uint16_t>(Value(i, 0, c.BitDepth)));
    return values;
}

TEST_P(PngEncoding, PillowAndImageMagickReadTheComponentsBack) {
    const EncoderCase& c = GetParam();
    const int kW = c.Width, kH = c.Height;
    const auto values = NormalComponents(c, kW, kH);
    auto encode = [&](int threads) {
        MemoryOutput output(false);
        EncoderSettings settings;
        settings.CompressionLevel = c.Level;
        settings.Threads = threads;
        const auto encoder = Png().CreateNormalMap(output, {kW, kH, c.Channels, c.BitDepth}, settings);
        const std::size_t rowValues = static_cast<std::size_t>(kW) * c.Channels;
        for (int y = 0; y < kH; ++y) {
            if (c.BitDepth == 16) {
                encoder->WriteRow(values.data() + y * rowValues);
            } else {
                const Bytes row(values.begin() + static_cast<long>(y * rowValues),
                                values.begin() + static_cast<long>((y + 1) * rowValues));
                encoder->WriteRow(row.data());
            }
        }
        encoder->Finish();
        return output.bytes;
    };
    const auto bytes = encode(3);
    // The file does not depend on the threads that compressed it.
    ASSERT_EQ(bytes, encode(1));
    TempFolder folder;
    const std::string path = folder / "normal.png";
    WriteFile(path, bytes);

    // identify: size, depth and colour type as written.
    const std::string described = folder / "identify.txt";
    Make("identify -format '%w %h %[png:IHDR.bit_depth] %[png:IHDR.color-type-orig]' " + Quote(path) + " > " +
         Quote(described));
    const Bytes text = ReadFile(described);
    EXPECT_EQ(std::string(text.begin(), text.end()), std::to_string(kW) + " " + std::to_string(kH) + " " +
                                                         std::to_string(c.BitDepth) + " " +
                                                         (c.Channels == 3 ? "2" : "6"));

    // ImageMagick: every component exactly, 16-bit as little-endian words.
    const std::string raw = folder / "magick.raw";
    Make("convert " + Quote(path) + " -depth " + std::to_string(c.BitDepth) + " -endian LSB " +
         (c.Channels == 3 ? "rgb:" : "rgba:") + Quote(raw));
    const Bytes magick = ReadFile(raw);
    ASSERT_EQ(magick.size(), values.size() * (c.BitDepth / 8));
    for (std::size_t k = 0; k < values.size(); ++k) {
        const unsigned got = c.BitDepth == 16 ? magick[2 * k] | magick[2 * k + 1] << 8 : magick[k];
        ASSERT_EQ(got, values[k]) << "ImageMagick, component " << k;
    }

    // Pillow: the same, or for 16 bits the high byte, which is all it keeps
    // of 16-bit colour.
    const std::string pillowRaw = folder / "pillow.raw";
    Make(Quote(kPython) +
         " -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
         "assert im.mode == sys.argv[3], im.mode; open(sys.argv[2], \"wb\").write(im.tobytes())' " +
         Quote(path) + " " + Quote(pillowRaw) + " " + (c.Channels == 3 ? "RGB" : "RGBA"));
    const Bytes pillow = ReadFile(pillowRaw);
    ASSERT_EQ(pillow.size(), values.size());
    for (std::size_t k = 0; k < values.size(); ++k)
        ASSERT_EQ(pillow[k], c.BitDepth == 16 ? values[k] >> 8 : values[k]) << "Pillow, component " << k;
}

INSTANTIATE_TEST_SUITE_P(Png, PngEncoding,
                         ::testing::Values(EncoderCase{3, 8, -1}, EncoderCase{4, 8, -1}, EncoderCase{3, 16, -1},
                                           EncoderCase{4, 16, -1}, EncoderCase{3, 8, 0}, EncoderCase{4, 16, 9},
                                           // The fast default's stream in 3 pieces of rows.
                                           EncoderCase{3, 8, -1, 16000, 50}, EncoderCase{4, 16, -1, 16000, 20}),
                         [](const auto& info) { return NameOf(info.param); });

TEST(Png, EncoderRefusesWhatNoPngHolds) {
    MemoryOutput output;
    auto refusal = [&](const NormalImageInfo& info, int level) {
        try {
            Png().CreateNormalMap(output, info, {level});
        } catch (const QuilvaneError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(refusal({4, 4, 2, 8}, -1),
              "Normal map could not be written as PNG: no PNG holds 4 x 4 pixels of 2 components of 8 bits");
    EXPECT_EQ(refusal({4, 4, 3, 12}, -1),
              "Normal map could not be written as PNG: no PNG holds 4 x 4 pixels of 3 components of 12 bits");
    EXPECT_EQ(refusal({4, 4, 3, 8}, 10),
              "Normal map could not be written as PNG: compression level 10 is not between 0 and 9");
    EXPECT_TRUE(Png().WritesNormalMaps());
    EXPECT_TRUE(Png().WritesDepth16());
}

// A zlib stream holding `raw` in stored blocks (no compression).
Bytes StoredZlib(const Bytes& raw) {
    Bytes out = {0x78, 0x01};
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        out.push_back(at + n == raw.size() ? 1 : 0);
        out.insert(out.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
        out.insert(out.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < raw.size());
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBE(out, b << 16 | a);
    return out;
}

// An interlaced grey PNG of `size` x `size` pixels of `depth` bits (8 or
// 16), unfiltered and stored uncompressed: the pixel at x, y is x + y (its
// low byte, in each byte of a 16-bit sample).
Bytes InterlacedPng(std::uint32_t size, int depth) {
    const std::uint32_t firstColumn[] = {0, 4, 0, 2, 0, 1, 0}, columnStep[] = {8, 8, 4, 4, 2, 2, 1};
    const std::uint32_t firstRow[] = {0, 0, 4, 0, 2, 0, 1}, rowStep[] = {8, 8, 8, 4, 4, 2, 2};
    Bytes raw;
    for (int pass = 0; pass < 7; ++pass) {
        if (size <= firstColumn[pass] || size <= firstRow[pass]) continue;
        for (std::uint32_t y = firstRow[pass]; y < size; y += rowStep[pass]) {
            raw.push_back(0);  // no filter
            for (std::uint32_t x = firstColumn[pass]; x < size; x += columnStep[pass])
                for (int byte = 0; byte < depth / 8; ++byte) raw.push_back(static_cast<std::uint8_t>(x + y));
        }
    }
    return MakePng(size, size, depth, 0, 1, StoredZlib(raw));
}

// An interlaced picture is held whole as heights, one sample a pixel (here
// 2 bytes), beside libspng's rows: what that costs is refused past the
// budget when the file is opened, before any of it is decoded. The same
// picture not interlaced streams, whatever the budget.
TEST(Png, InterlacedPicturesBeyondTheMemoryBudgetAreRefusedWhenOpened) {
    const Bytes png = InterlacedPng(1024, 16);
    Bytes expected;
    for (std::uint32_t y = 0; y < 1024; ++y)
        for (std::uint32_t x = 0; x < 1024; ++x) {
            const auto v = static_cast<std::uint16_t>((x + y) & 0xFF) * 0x101;
            expected.insert(expected.end(), reinterpret_cast<const std::uint8_t*>(&v),
                            reinterpret_cast<const std::uint8_t*>(&v) + 2);
        }
    MemoryInput within(png);
    auto decoder = Png().OpenHeightMap(within, WithBudget(std::int64_t{7} << 19));
    EXPECT_EQ(ReadAllRows(*decoder), expected);
    EXPECT_EQ(ErrorOf(png, WithBudget(std::int64_t{3} << 20)),
              "Height map needs 3.1 MiB to decode; the limit is 3 MiB: --max-memory");
    EXPECT_EQ(ErrorOf(NoisePng(TempFolder()), WithBudget(1)), "");  // not interlaced: nothing held
}

// Reading an interlaced picture's passes reports them scanline by scanline
// (ProgressStage::Reading, Done growing to Total) and stops, with
// "Conversion cancelled", once the report says so.
TEST(Png, InterlacedPassesReportProgressAndStop) {
    const Bytes png = InterlacedPng(512, 8);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "whole");
        std::vector<ProgressStep> steps;
        ProgressGate gate([&](const ProgressStep& step) {
            steps.push_back(step);
            if (steps.size() <= 4) std::this_thread::sleep_for(std::chrono::milliseconds(55));
            return !stop || steps.size() < 2;
        });
        const std::string error = ErrorOf(png, WithBudget(kDefaultMaxMemory, &gate));
        EXPECT_EQ(error, stop ? kConversionCancelled : "");
        ASSERT_GE(steps.size(), stop ? 2u : 4u);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i].Stage, ProgressStage::Reading);
            if (i > 0) {
                EXPECT_GT(steps[i].Done, steps[i - 1].Done);
            }
        }
        if (stop) {
            EXPECT_EQ(steps.size(), 2u);
            EXPECT_LT(steps.back().Done, steps.back().Total);
        } else {
            EXPECT_EQ(steps.back().Done, steps.back().Total);
        }
    }
}

}  // namespace
}  // namespace quilvane
