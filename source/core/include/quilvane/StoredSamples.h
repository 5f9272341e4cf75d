// The one step from a decoded row, as a format's library stores it, to the
// heights a conversion reads: which sample is the height (the channel asked
// for), what each stored value gives (sub-byte samples widened by repeating
// their bits, white-is-zero grey inverted, a palette index or its colour),
// and the unpacking of samples below 8 bits. Every format's decoder describes
// its rows and hands them here, so that a channel or a depth means the same
// in every format.
#pragma once

#include <array>
#include <cstdint>

#include <quilvane/ImageFormats.h>

namespace quilvane {

// What a stored pixel's colour samples are.
enum class StoredColours : std::uint8_t { Grey, Rgb, Indexed };

// The colours of a palette's indices and, where the file gives any, their
// alpha. An index at or past Size is black and opaque.
struct StoredPalette {
    int Size = 0;
    std::array<std::array<std::uint8_t, 3>, 256> Colours{};  // red, green, blue
    bool HasAlpha = false;
    std::array<std::uint8_t, 256> Alpha{};  // 255 for the indices the file gives none
};

// How a decoder's rows store their pixels.
struct StoredPixels {
    StoredColours Colours = StoredColours::Grey;
    int Bits = 8;     // per sample: 1, 2, 4, 8, 16 (in the machine's byte order) or 32 (float)
    int Samples = 1;  // per pixel: the colour samples (1, or 3 for Rgb), then extra ones, the first being alpha
    bool WhiteIsZero = false;                // unsigned grey stored inverted (its alpha is not)
    const StoredPalette* Palette = nullptr;  // for Indexed
    // Grey integers in two's complement of 8, 16 or 32 bits (in the machine's
    // byte order), as elevation models store metres: then 32 bits is an
    // int32, not a float. Never with WhiteIsZero or a palette.
    bool Signed = false;
};

// The pixels of `samples` interleaved samples of `bits` each: grey, grey and
// alpha, red green blue, and alpha.
StoredPixels InterleavedPixels(int samples, int bits);

// Which sample of a stored pixel is its height, and what its values give.
//
// What a value gives, by HeightReading::Units (every case exact where the
// float holds the value, an int32 rounded to the nearest float):
//
//   samples          Auto                 Normalised            Values
//   unsigned 1-16    as stored (the core  as Auto               float(v)
//                    scales them by k or
//                    k16)
//   signed 8/16      float(v)             v + 128 (+ 32768) as  float(v)
//                                         an unsigned sample of
//                                         the same width
//   signed 32        float(v)             float((v + 2^31) /    float(v)
//                                         (2^32 − 1)), in double,
//                                         rounded once: 0 to 1
//   float            as stored            as stored             as stored
//
// For Values, v of an unsigned sample is the number the sample holds after
// the pick: below 8 bits not widened (a 4-bit sample is 0 to 15),
// white-is-zero grey inverted within its range, a palette's colour
// component or, in the one-byte layout, the index.
struct HeightSampling {
    int Sample = 0;       // the height's sample within a pixel
    int Samples = 1;      // samples per pixel in the rows handed over
    int Bits = 8;         // per sample, as StoredPixels says
    bool Invert = false;  // 16 bits: the height is 65535 − the value
    bool Lookup = false;  // 8 bits or fewer: the height is Table[value]
    std::array<std::uint8_t, 256> Table{};
    bool Signed = false;  // the values are two's complement (StoredPixels::Signed)
    bool Offset = false;  // signed, normalised: the sign bit flipped (offset binary)
    bool Values = false;  // the height is the float of the value (after Table or Invert)

    // The type of the heights TakeHeights gives.
    SampleType Heights() const {
        if (Values || Bits == 32) return SampleType::Float32;
        return Bits <= 8 ? SampleType::UInt8 : SampleType::UInt16;
    }

    // For a decoder that keeps the picked heights of a picture held whole, in
    // place in its buffer, before giving them out: Kept() picks each pixel's
    // value without widening it (never larger than the sample, so it runs
    // forward in place), and FromKept() then gives each kept value's height,
    // a row at a time. TakeHeights(FromKept(), TakeHeights(Kept(), row))
    // equals TakeHeights(*this, row).
    HeightSampling Kept() const;
    HeightSampling FromKept() const;
};

// Chooses the height's sample of `pixels` under `reading`. The channel: a
// grey or indexed pixel's every colour channel is its one sample; Red, Green
// and Blue (the default) of an RGB pixel its samples in that order; Alpha
// the first extra sample, or an indexed pixel's palette alpha, and where
// there is neither it raises kNoAlphaChannel. An indexed pixel's height is
// its index itself in the one-byte layout under the default channel, else
// that component of its palette colour.
HeightSampling ChooseHeightSampling(const StoredPixels& pixels, const HeightReading& reading);

// Writes the heights of the `count` stored pixels at `row` (samples below
// 8 bits packed from the high bit of each byte) to the places first,
// first + step, ... of `heights`, of the type sampling.Heights(). `heights`
// may be `row` itself where a height is no larger than a stored pixel (as
// under Kept()): each height is then written at or before the place it is
// read from.
void TakeHeights(const HeightSampling& sampling, const void* row, std::size_t count, void* heights,
                 std::size_t first = 0, std::size_t step = 1);

}  // namespace quilvane
