// The PNG round trip with libspng alone, as the baseline against which
// bench/formats-compare.sh times `quilvane IN.png OUT.png`: decodes a PNG
// height map row by row and encodes an RGB PNG of the same width and
// height, with the decoder's and the encoder's own libspng and zlib
// settings (source/formats/PngFormat.cpp), to a file.
//
// Decoding: progressive (spng_decode_row), SPNG_FMT_PNG, one row buffer;
// the height is the first sample of each pixel (grey, or red).
// Encoding: progressive, SPNG_FMT_PNG, truecolour of 8 or 16 bits, zlib
// level 1, the 'up' filter on every row, strategy Z_RLE; libspng's own
// chunk size, as the encoder leaves it.
//
// What is encoded: the time of Z_RLE and Huffman coding depends on the
// bytes, so the rows should compress as a normal map does. Grey copied
// into red, green and blue would not: after the 'up' filter it leaves the
// slope itself, repeated three times, where a normal map leaves the change
// of slope. So each pixel gets the first-order part of its normal instead,
// the slopes between its neighbours in the row and in the column, and blue
// the second-order part, scaled as quilvane's default scale tilts these
// files' normals (one 8-bit unit of height between the two neighbours of a
// pixel moves red or green by about 4 of 255). A few integer operations a
// sample, with no square root or division; bench/formats-compare.sh prints
// the sizes of both files so that the likeness can be checked.
//
// Usage: quilvane_png_roundtrip IN.png OUT.png [--depth 8|16]
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(int error, const char* what) {
    if (error == 0) return;
    std::fprintf(stderr, "quilvane_png_roundtrip: %s: %s\n", what, spng_strerror(error));
    std::exit(1);
}

// As the PNG decoder counts them; written again here, since the baseline
// uses none of the formats library's code.
int SamplesPerPixel(int colorType) {
    switch (colorType) {
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR:
            return 3;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
            return 4;
        default:
            return 1;
    }
}

// The first sample of each pixel of a decoded row, in 16-bit units (a byte
// × 257), as the slopes are measured.
void TakeHeights(const std::uint8_t* row, const spng_ihdr& header, std::vector<std::int32_t>& heights) {
    const std::size_t samples = static_cast<std::size_t>(SamplesPerPixel(header.color_type));
    if (header.bit_depth == 16) {
        for (std::size_t x = 0; x < heights.size(); ++x) {
            std::uint16_t h;  // the machine's byte order under SPNG_FMT_PNG
            std::memcpy(&h, row + x * samples * 2, 2);
            heights[x] = h;
        }
    } else {
        for (std::size_t x = 0; x < heights.size(); ++x) heights[x] = row[x * samples] * 257;
    }
}

// One row of the encoded picture from the heights of the rows above, here
// and below, from the steps sx and sy between a pixel's two neighbours in
// the row and in the column: at 16 bits red 32768 − 4 sx, green 32768 −
// 4 sy and blue 65535 − (sx² + sy²) / 4096, at 8 bits about 1/257 of that,
// clamped; the picture's edges take the pixel itself as their neighbour.
// Integers and shifts, so that the loop vectorises, and a copy for AVX2 and
// one for AVX-512 chosen at run time, as the kernel's are: the transform
// should cost little beside libspng (float clamps compiled to branches
// here, and with SSE2 alone it took 8 % of the time, now 1 to 3 %).
#if defined(__x86_64__) && defined(__GNUC__)
#define VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define VECTOR_CLONES
#endif
template <typename Component>
VECTOR_CLONES void MakeRow(const std::int32_t* above, const std::int32_t* here, const std::int32_t* below,
                           std::size_t width, Component* __restrict out) {
    constexpr bool kWide = sizeof(Component) == 2;
    static constexpr std::int32_t kTop = kWide ? 65535 : 255, kHalf = kWide ? 32768 : 128;
    auto put = [](std::int32_t v) { return static_cast<Component>(std::min(std::max(v, 0), kTop)); };
    auto pixel = [&](std::size_t x, std::int32_t left, std::int32_t right) {
        const std::int32_t sx = right - left, sy = below[x] - above[x];
        // A quarter of each step squared: no overflow of 32 bits.
        const std::int32_t square = (sx >> 2) * (sx >> 2) + (sy >> 2) * (sy >> 2);
        if constexpr (kWide) {
            out[3 * x] = put(kHalf - 4 * sx);
            out[3 * x + 1] = put(kHalf - 4 * sy);
            out[3 * x + 2] = put(kTop - (square >> 8));
        } else {
            out[3 * x] = put(kHalf - (sx >> 6));
            out[3 * x + 1] = put(kHalf - (sy >> 6));
            out[3 * x + 2] = put(kTop - (square >> 16));
        }
    };
    pixel(0, here[0], here[width > 1 ? 1 : 0]);
    for (std::size_t x = 1; x + 1 < width; ++x) pixel(x, here[x - 1], here[x + 1]);
    if (width > 1) pixel(width - 1, here[width - 2], here[width - 1]);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    int depth = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--depth" && i + 1 < argc)
            depth = std::atoi(argv[++i]);
        else
            files.push_back(arg);
    }
    if (files.size() != 2 || (depth != 8 && depth != 16)) {
        std::fprintf(stderr, "usage: quilvane_png_roundtrip IN.png OUT.png [--depth 8|16]\n");
        return 2;
    }
    FILE* in = std::fopen(files[0].c_str(), "rb");
    if (!in) {
        std::perror(files[0].c_str());
        return 1;
    }
    FILE* out = std::fopen(files[1].c_str(), "wb");
    if (!out) {
        std::perror(files[1].c_str());
        return 1;
    }

    spng_ctx* decoder = spng_ctx_new(0);
    Check(spng_set_png_file(decoder, in), "input");
    spng_ihdr header{};
    Check(spng_get_ihdr(decoder, &header), "header");
    if (header.color_type == SPNG_COLOR_TYPE_INDEXED || header.bit_depth < 8 ||
        header.interlace_method != SPNG_INTERLACE_NONE) {
        std::fprintf(stderr, "quilvane_png_roundtrip: only non-interlaced grey or colour of 8 or 16 bits\n");
        return 1;
    }
    Check(spng_decode_image(decoder, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE), "decode");
    std::size_t imageBytes = 0;
    Check(spng_decoded_image_size(decoder, SPNG_FMT_PNG, &imageBytes), "decoded size");
    const std::size_t rowBytes = imageBytes / header.height;
    std::vector<std::uint64_t> row(rowBytes / 8 + 1);  // aligned for 16-bit samples

    spng_ctx* encoder = spng_ctx_new(SPNG_CTX_ENCODER);
    Check(spng_set_png_file(encoder, out), "output");
    spng_ihdr outHeader{};
    outHeader.width = header.width;
    outHeader.height = header.height;
    outHeader.bit_depth = static_cast<std::uint8_t>(depth);
    outHeader.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    Check(spng_set_ihdr(encoder, &outHeader), "output header");
    // The PNG encoder's default (PngFormat.cpp: kFastLevel, kFastFilters,
    // kFastStrategy).
    Check(spng_set_option(encoder, SPNG_IMG_COMPRESSION_LEVEL, 1), "level");
    Check(spng_set_option(encoder, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP), "filter");
    Check(spng_set_option(encoder, SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE), "strategy");
    Check(spng_encode_image(encoder, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE), "encode");

    const std::size_t outRowBytes = std::size_t{header.width} * 3 * (depth / 8);
    std::vector<std::uint64_t> outRow(outRowBytes / 8 + 1);
    // Row y is encoded once row y + 1 is decoded: three rows of heights.
    std::vector<std::int32_t> above(header.width), here(header.width), below(header.width);
    auto encode = [&](const std::vector<std::int32_t>& next, std::uint32_t y) {
        if (depth == 16)
            MakeRow(above.data(), here.data(), next.data(), above.size(),
                    reinterpret_cast<std::uint16_t*>(outRow.data()));
        else
            MakeRow(above.data(), here.data(), next.data(), above.size(),
                    reinterpret_cast<std::uint8_t*>(outRow.data()));
        const int encoded = spng_encode_row(encoder, outRow.data(), outRowBytes);
        // The last row reports the end of the image.
        Check(encoded == SPNG_EOI && y + 1 == header.height ? 0 : encoded, "encode row");
    };
    for (std::uint32_t y = 0; y < header.height; ++y) {
        const int decoded = spng_decode_row(decoder, row.data(), rowBytes);
        // The last row reports the end of the image along with its pixels.
        Check(decoded == SPNG_EOI && y + 1 == header.height ? 0 : decoded, "decode row");
        TakeHeights(reinterpret_cast<const std::uint8_t*>(row.data()), header, below);
        if (y == 0) {
            above = here = below;
            continue;
        }
        encode(below, y - 1);
        std::swap(above, here);  // the old `above` is overwritten next
        std::swap(here, below);
    }
    encode(here, header.height - 1);
    // Ends the image data and writes the end-of-file chunk.
    Check(spng_encode_chunks(encoder), "finish");
    spng_ctx_free(encoder);
    spng_ctx_free(decoder);
    std::fclose(in);
    if (std::fclose(out) != 0) {
        std::perror(files[1].c_str());
        return 1;
    }
    return 0;
}
