/*
 * Turns rows of stored pixels, whatever their bit depth, sign, palette or interleaving, into
 * heights. ChooseHeightSampling settles the questions of channel, palette, inversion and units
 * once, and records the answers in a HeightSampling; TakeHeights then applies that to each row
 * without seeing the palette or the reading again. The work can also be done in two passes: Kept()
 * describes a first pass that picks out the samples and keeps their bits, and FromKept() a second
 * that gives those bits their sign and units.
 */
#include <quilvane/StoredSamples.h>

#include <cstring>

#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

int ColourSamples(StoredColours colours) { return colours == StoredColours::Rgb ? 3 : 1; }

// The colour sample of a pixel a channel other than alpha names.
int ColourSample(StoredColours colours, HeightChannel channel) {
    if (colours != StoredColours::Rgb) return 0;
    // Default, like Blue, ends at sample 2 here.
    return channel == HeightChannel::Red ? 0 : channel == HeightChannel::Green ? 1 : 2;
}

// Values of `bits` bits scaled to 0..255 by repeating their bits, as viewers
// show them (a multiple of 255, 85 or 17), inverted where asked; or, for
// heights in their own units (`widen` false), kept in their own range.
void FillWidened(HeightSampling& sampling, bool invert, bool widen) {
    // For 4 bits `largest` is 15, so a stored 5 becomes 5 * 255 / 15 = 85, or 170 when inverted
    // first (15 − 5 = 10); unwidened it stays 5.
    const int largest = (1 << sampling.Bits) - 1;
    for (int v = 0; v <= largest; ++v) {
        const int value = invert ? largest - v : v;
        sampling.Table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(widen ? value * 255 / largest : value);
    }
    // At 8 bits without inversion the table maps each value to itself, so TakeHeights may skip it.
    sampling.Lookup = sampling.Bits < 8 || invert;
}

// The height of a signed 32-bit value read normalised: its offset binary
// (v + 2^31, 0 to 2^32 − 1) as a fraction of 2^32 − 1, in double (exact:
// both fit in its 53 bits) and rounded once to the nearest float.
float NormalisedInt32(std::int32_t v) {
    return static_cast<float>((static_cast<double>(v) + 2147483648.0) / 4294967295.0);
}

void FillFromPalette(HeightSampling& sampling, const StoredPixels& pixels, const HeightReading& reading) {
    sampling.Lookup = true;
    // The palette indices themselves are the heights, and are not widened: index 5 of a 4-bit
    // picture stays 5.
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
    // Palette entries have three components although the pixel stores one index, hence Rgb here:
    // with Indexed, ColourSample would answer 0 for every channel.
    const int component = ColourSample(StoredColours::Rgb, reading.Channel);
    // Indices from palette.Size up keep what the table held before.
    for (int i = 0; i < palette.Size && i < 256; ++i)
        sampling.Table[static_cast<std::size_t>(i)] = palette.Colours[static_cast<std::size_t>(i)][component];
}

}  // namespace

// One or two samples make a grey pixel, three or more an RGB one. A sample beyond the colours is
// what ChooseHeightSampling takes as alpha: sample 1 of 2, or sample 3 of 4.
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
    // Whether the sample read is a colour or index, and so subject to the palette or to
    // WhiteIsZero. It turns false for a stored alpha sample, but stays true for alpha held in the
    // palette, which is still found by looking up the index.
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
    if (pixels.Signed) {
        // Two's complement: heights in their own units, unless read normalised.
        sampling.Signed = true;
        // Offset and Values exclude each other, so the signed branches of TakeHeights never meet a
        // value whose top bit was already flipped. Returning here also leaves palette, widening
        // and WhiteIsZero out of signed samples.
        sampling.Offset = reading.Units == HeightUnits::Normalised;
        sampling.Values = !sampling.Offset;
        return sampling;
    }
    // Unsigned integers are values only where asked; floats always are.
    sampling.Values = reading.Units == HeightUnits::Values && pixels.Bits != 32;
    if (pixels.Bits <= 8) {
        if (indexed && colour)
            FillFromPalette(sampling, pixels, reading);
        else
            FillWidened(sampling, pixels.WhiteIsZero && colour, !sampling.Values);
    } else if (pixels.Bits == 16) {
        sampling.Invert = pixels.WhiteIsZero && colour;
    }
    return sampling;
}

// The first pass: with these three flags off, TakeHeights writes samples at their stored width (a
// byte below 8 bits) instead of widening them to floats.
HeightSampling HeightSampling::Kept() const {
    HeightSampling kept = *this;
    kept.Signed = kept.Offset = kept.Values = false;  // the value's bits as they are, after Table or Invert
    return kept;
}

// The second pass, over the output of the first. Table, Invert and the sample position are not
// carried over, since Kept() has already applied them and a second inversion would undo the first.
HeightSampling HeightSampling::FromKept() const {
    HeightSampling from;
    from.Bits = Bits < 8 ? 8 : Bits;  // Kept() gives samples below 8 bits a byte each
    from.Signed = Signed;
    from.Offset = Offset;
    from.Values = Values;
    return from;
}

// Pixel k goes to slot first + k * step of `heights`, counted in heights, not bytes. A slot is 4
// bytes for 32-bit samples or Values, 2 for other 16-bit samples and 1 for the rest. Multi-byte
// samples are copied bytewise, so neither buffer needs alignment.
void TakeHeights(const HeightSampling& s, const void* row, std::size_t count, void* heights, std::size_t first,
                 std::size_t step) {
    const auto* in = static_cast<const std::uint8_t*>(row);
    const auto samples = static_cast<std::size_t>(s.Samples);
    const auto sample = static_cast<std::size_t>(s.Sample);
    // Heights given as floats: `value(k)` is the k-th pixel's value.
    const auto floats = [&](auto value) {
        auto* out = static_cast<std::uint8_t*>(heights) + first * 4;
        for (std::size_t k = 0; k < count; ++k) {
            const float h = value(k);
            std::memcpy(out + k * step * 4, &h, 4);
        }
    };
    if (s.Bits == 32) {
        // Floats, or signed integers in the first pass of Kept(): the bits are copied unchanged,
        // so NaN and infinities come through.
        if (!s.Signed) {
            auto* out = static_cast<std::uint8_t*>(heights) + first * 4;
            for (std::size_t k = 0; k < count; ++k)
                std::memmove(out + k * step * 4, in + (k * samples + sample) * 4, 4);
            return;
        }
        const auto int32 = [&](std::size_t k) {
            std::int32_t v;
            std::memcpy(&v, in + (k * samples + sample) * 4, 4);
            return v;
        };
        if (s.Offset)
            floats([&](std::size_t k) { return NormalisedInt32(int32(k)); });
        else
            floats([&](std::size_t k) { return static_cast<float>(int32(k)); });
        return;
    }
    if (s.Bits == 16) {
        // XOR with 0xFFFF gives 65535 − v. XOR with 0x8000 turns two's complement into offset
        // binary, keeping the order: −32768 becomes 0, −1 becomes 32767 and 0 becomes 32768.
        const std::uint16_t flip = s.Invert ? 0xFFFF : s.Offset ? 0x8000 : 0;
        const auto word = [&](std::size_t k) {
            std::uint16_t v;
            std::memcpy(&v, in + (k * samples + sample) * 2, 2);
            return static_cast<std::uint16_t>(v ^ flip);
        };
        if (s.Values) {
            if (s.Signed)
                floats([&](std::size_t k) { return static_cast<float>(static_cast<std::int16_t>(word(k))); });
            else
                floats([&](std::size_t k) { return static_cast<float>(word(k)); });
            return;
        }
        auto* out = static_cast<std::uint8_t*>(heights) + first * 2;
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint16_t v = word(k);
            std::memcpy(out + k * step * 2, &v, 2);
        }
        return;
    }
    if (s.Bits == 8) {
        const std::uint8_t* at = in + sample;
        if (s.Values) {
            if (s.Signed)
                floats([&](std::size_t k) { return static_cast<float>(static_cast<std::int8_t>(at[k * samples])); });
            else if (s.Lookup)
                floats([&](std::size_t k) { return static_cast<float>(s.Table[at[k * samples]]); });
            else
                floats([&](std::size_t k) { return static_cast<float>(at[k * samples]); });
            return;
        }
        auto* out = static_cast<std::uint8_t*>(heights) + first;
        // The 8-bit form of the same shift: −128 becomes 0 and 0 becomes 128.
        if (s.Offset)
            for (std::size_t k = 0; k < count; ++k) out[k * step] = static_cast<std::uint8_t>(at[k * samples] ^ 0x80);
        else if (s.Lookup)
            for (std::size_t k = 0; k < count; ++k) out[k * step] = s.Table[at[k * samples]];
        else
            for (std::size_t k = 0; k < count; ++k) out[k * step] = at[k * samples];
        return;
    }
    // 1, 2 and 4 bits, always looked up.
    const auto depth = static_cast<unsigned>(s.Bits);
    const unsigned mask = (1u << depth) - 1;
    const auto looked = [&](std::size_t k) {
        // Samples are packed from the high bit of each byte down. For 2-bit grey, pixel 5 starts
        // at bit 10: byte 1, shifted right by 8 − 2 − 2 = 4, then masked with 3. Depths of 1, 2
        // and 4 divide 8, so no sample straddles two bytes.
        const std::size_t bit = (k * samples + sample) * depth;
        return s.Table[(in[bit / 8] >> (8 - depth - bit % 8)) & mask];
    };
    if (s.Values) {
        floats([&](std::size_t k) { return static_cast<float>(looked(k)); });
        return;
    }
    auto* out = static_cast<std::uint8_t*>(heights) + first;
    for (std::size_t k = 0; k < count; ++k) out[k * step] = looked(k);
}

}  // namespace quilvane
