/*
 * Extracts one height value per pixel from rows of stored pixels. ChooseHeightSampling works out
 * once, from the pixel format and the requested channel, which sample to take and whether it goes
 * through a table or is inverted; TakeHeights then applies that HeightSampling to a row without
 * looking at the format again. Samples of up to 8 bits come out as one byte, while 16- and 32-bit
 * samples keep their width.
 */
#include <quilvane/StoredSamples.h>

#include <cstring>

#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

// Also the position of a stored alpha sample, which follows the colour samples: 3 after RGB, 1
// after grey or an index.
int ColourSamples(StoredColours colours) { return colours == StoredColours::Rgb ? 3 : 1; }

// The colour sample of a pixel a channel other than alpha names.
int ColourSample(StoredColours colours, HeightChannel channel) {
    if (colours != StoredColours::Rgb) return 0;
    // Every channel but red and green, Default included, takes the third sample.
    return channel == HeightChannel::Red ? 0 : channel == HeightChannel::Green ? 1 : 2;
}

// Values of `bits` bits scaled to 0..255 by repeating their bits, as viewers
// show them (a multiple of 255, 85 or 17), inverted where asked.
void FillWidened(HeightSampling& sampling, bool invert) {
    // With 4 bits largest is 15, so 5 becomes 5 * 255 / 15 = 85, or 170 when inverted.
    const int largest = (1 << sampling.Bits) - 1;
    for (int v = 0; v <= largest; ++v)
        sampling.Table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>((invert ? largest - v : v) * 255 / largest);
    // At 8 bits without inversion the table maps each value to itself, so it is bypassed.
    sampling.Lookup = sampling.Bits < 8 || invert;
}

void FillFromPalette(HeightSampling& sampling, const StoredPixels& pixels, const HeightReading& reading) {
    sampling.Lookup = true;
    // Here the index itself is the height, and the palette is not consulted.
    if (reading.Channel == HeightChannel::Default && reading.Layout == SampleLayout::OneByte) {
        for (int i = 0; i < 256; ++i) sampling.Table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        return;
    }
    static const StoredPalette kNone;
    const StoredPalette& palette = pixels.Palette ? *pixels.Palette : kNone;
    if (reading.Channel == HeightChannel::Alpha) {
        sampling.Table = palette.Alpha;
        return;
    }
    // Rgb is passed, not Indexed, because a palette entry has three components; Indexed would
    // always select the first.
    const int component = ColourSample(StoredColours::Rgb, reading.Channel);
    for (int i = 0; i < palette.Size && i < 256; ++i)
        sampling.Table[static_cast<std::size_t>(i)] = palette.Colours[static_cast<std::size_t>(i)][component];
}

}  // namespace

// An even count leaves a last sample for alpha: 2 is grey with alpha, 4 is RGB with alpha.
StoredPixels InterleavedPixels(int samples, int bits) {
    StoredPixels pixels;
    pixels.Colours = samples <= 2 ? StoredColours::Grey : StoredColours::Rgb;
    pixels.Bits = bits;
    pixels.Samples = samples;
    return pixels;
}

HeightSampling ChooseHeightSampling(const StoredPixels& pixels, const HeightReading& reading) {
    HeightSampling sampling;
    sampling.Samples = pixels.Samples;
    sampling.Bits = pixels.Bits;
    const int colourSamples = ColourSamples(pixels.Colours);
    const bool indexed = pixels.Colours == StoredColours::Indexed;
    // Stays true for alpha taken from the palette, which still needs the table. It turns false
    // only for a stored alpha sample, which is neither an index nor subject to WhiteIsZero.
    bool colour = true;
    if (reading.Channel == HeightChannel::Alpha) {
        if (pixels.Samples > colourSamples) {
            sampling.Sample = colourSamples;
            colour = false;
        } else if (!(indexed && pixels.Palette && pixels.Palette->HasAlpha)) {
            RaiseError(kNoAlphaChannel);
        }
    } else {
        sampling.Sample = ColourSample(pixels.Colours, reading.Channel);
    }
    if (pixels.Bits <= 8) {
        if (indexed && colour)
            FillFromPalette(sampling, pixels, reading);
        else
            FillWidened(sampling, pixels.WhiteIsZero && colour);
    } else if (pixels.Bits == 16) {
        sampling.Invert = pixels.WhiteIsZero && colour;
    }
    return sampling;
}

// `first` and `step` count output elements, not bytes: with 16 bits, first 2 and step 3 write at
// byte offsets 4, 10, 16. The row must hold count * Samples samples.
void TakeHeights(const HeightSampling& s, const void* row, std::size_t count, void* heights, std::size_t first,
                 std::size_t step) {
    const auto* in = static_cast<const std::uint8_t*>(row);
    const auto samples = static_cast<std::size_t>(s.Samples);
    const auto sample = static_cast<std::size_t>(s.Sample);
    if (s.Bits == 32) {
        auto* out = static_cast<std::uint8_t*>(heights) + first * 4;
        for (std::size_t k = 0; k < count; ++k) std::memmove(out + k * step * 4, in + (k * samples + sample) * 4, 4);
        return;
    }
    if (s.Bits == 16) {
        auto* out = static_cast<std::uint8_t*>(heights) + first * 2;
        // Flipping all bits turns v into 65535 - v, in either byte order.
        const std::uint16_t flip = s.Invert ? 0xFFFF : 0;
        for (std::size_t k = 0; k < count; ++k) {
            std::uint16_t v;
            std::memcpy(&v, in + (k * samples + sample) * 2, 2);
            v = static_cast<std::uint16_t>(v ^ flip);
            std::memcpy(out + k * step * 2, &v, 2);
        }
        return;
    }
    auto* out = static_cast<std::uint8_t*>(heights) + first;
    if (s.Bits == 8) {
        const std::uint8_t* at = in + sample;
        if (s.Lookup)
            for (std::size_t k = 0; k < count; ++k) out[k * step] = s.Table[at[k * samples]];
        else
            for (std::size_t k = 0; k < count; ++k) out[k * step] = at[k * samples];
        return;
    }
    // 1, 2 and 4 bits, always looked up.
    const auto depth = static_cast<unsigned>(s.Bits);
    const unsigned mask = (1u << depth) - 1;
    for (std::size_t k = 0; k < count; ++k) {
        // Samples are packed from the high bits down and never straddle a byte, as 1, 2 and 4
        // divide 8. At depth 2 with one sample per pixel, pixel 5 starts at bit 10: byte 1,
        // shifted right by 8 - 2 - 2 = 4.
        const std::size_t bit = (k * samples + sample) * depth;
        out[k * step] = s.Table[(in[bit / 8] >> (8 - depth - bit % 8)) & mask];
    }
}

}  // namespace quilvane
