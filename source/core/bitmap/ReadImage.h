// Height-map input: the bitmap headers and the pixel bytes of a height map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <quilvane/BitmapHeaders.h>
#include <quilvane/ImageFormats.h>
#include <quilvane/Layouts.h>
#include <quilvane/ReadImageState.h>

#include "ByteBuffer.h"
#include "ImageFile.h"

namespace quilvane {

// Where the height byte of a sample in the RGB layout lies in a buffer of
// pixel bytes: third after the reader's exchange (ReadImageRGB), first as
// stored in the file.
enum class RgbOrder { Exchanged, AsStored };

// Reads the height map `name` into `state` (its headers and dimensions)
// and returns every byte after the headers, as stored, in one buffer (null
// when there are none), read by two threads where it is large. On failure
// `state` keeps what was read before it and the file is closed.
ByteBuffer ReadHeightMapFile(const std::string& name, ReadImageState& state);

// Reads the headers of the height map `file` into `state` (PixelDataSize,
// FileHeader, InfoHeader, ImageWidth, ImageHeight): the steps every read
// starts with.
void ReadHeightMapHeaders(InputFile& file, ReadImageState& state);
void ReadHeightMapHeaders(RandomAccessInput& input, ReadImageState& state);

// Reads a file that can only be read once (a pipe) from where it stands to
// its end, refusing one longer than `budget` allows as it comes.
std::vector<std::uint8_t> ReadToEnd(InputFile& file, const MemoryBudget& budget = {});

// Reads `count` bytes of the height-map file from byte `offset` on, raising
// "Read beyond end of file" for bytes it does not have: the file itself, or
// the headers and the buffer of bytes after them that a reader returned.
using ReadBytes = std::function<void(std::int64_t offset, std::uint8_t* destination, std::int64_t count)>;

// How the pixels of a recognised bitmap give heights. AsSamples: the height
// byte of each sample lies in the file (see SampleGeometry). The others are
// decoded into a plane of one height byte per pixel (BitmapDecoder.h).
enum class PixelCoding : std::uint8_t {
    AsSamples,
    Indexed,     // 1, 4 or 8 bits per pixel, each an index
    RunLength8,  // indices of 8 bits in runs
    RunLength4,  // indices of 4 bits in runs
    BitFields,   // 16 or 32 bits per pixel, blue under a mask
};

// Where the height samples of a file whose headers `state` holds lie in it:
// the height byte of sample (x, y) is at file offset
// Offset + y × RowStride + x × PixelStride + ByteInSample (by default the
// first byte of a sample in the RGB layout, as stored), for x < Width and
// y < Rows in stored order.
//
// docs/faults.md ("Real bitmaps") has the table of what is recognised. In
// short: a file with "BM", a 12-, 40-, 108- or 124-byte info header, width
// > 0 and height ≠ 0 is a bitmap. Its samples lie in the file for 24 and
// 32 bits (blue in the byte stored first) in the RGB layout and for 8 bits
// in the one-byte layout: they are then read at bfOffBits, in rows padded
// to 4 bytes, |height| of them in stored order; such a 40-, 108- or 124-byte
// header file cut short, or with its pixels inside its headers, is read like
// any other file, as packed samples, as it always was. Indexed (1, 4, 8
// bits, and in the one-byte layout 1 and 4), run-length encoded, 16-bit and
// bit-field pixels are decoded instead (Coding); such a file that cannot
// hold its pixels is refused. Embedded JPEG or PNG images and other
// compressions are refused.
// Every other file is packed: samples one after the other from offset 54,
// width × height of them (none when either is 0 or less), whatever the
// header says.
//
// The channel: by default a bitmap's height is the blue (the first stored
// byte) of its pixels in the RGB layout, and its index or one byte per pixel
// in the one-byte layout, as above. A channel asked for by name is a channel
// of the bitmap's pixels in either layout, as in every other format: the
// byte stored third (red) or second (green) of a 24- or 32-bit pixel, the
// fourth of a 32-bit one (alpha), that channel's mask of a 16-bit or
// bit-field pixel, that component of an index's palette colour; alpha where
// the pixels have none (24 bits, palettes, 5-5-5, bit fields without an
// alpha mask) is refused with kNoAlphaChannel. Packed samples are stored
// blue, green, red in the RGB layout and are grey (every colour channel the
// one byte) in the one-byte layout; neither has alpha.
struct SampleGeometry {
    bool Bitmap = false;  // a recognised bitmap rather than packed samples
    std::int64_t Offset = kHeadersSize;
    std::int64_t RowStride = 0;  // bytes per stored row; 0 for run-length data
    int PixelStride = 1;
    std::int32_t Width = 0;  // no samples when Width or Rows is 0
    std::int32_t Rows = 0;
    bool TopDown = false;  // rows stored from the top of the picture down (a negative bitmap height)
    int ByteInSample = 0;  // the height's byte within a sample, below PixelStride: 0 blue, 1 green, 2 red, 3 alpha

    // For the decoded codings: the bits per pixel, the mask of the height's
    // channel in bit-field pixels (and in 24- and 32-bit pixels of the
    // 12-byte header), and the height of each index (its colour's blue, or
    // the component the channel names, in the RGB layout; the index itself
    // in the one-byte layout); an index at or after PaletteSize has no
    // colour.
    PixelCoding Coding = PixelCoding::AsSamples;
    int Bits = 0;
    std::uint32_t ChannelMask = 0;
    int PaletteSize = 0;
    std::array<std::uint8_t, 256> IndexHeight{};

    std::int64_t Samples() const { return std::int64_t{Width} * Rows; }
    bool Decoded() const { return Coding != PixelCoding::AsSamples; }
};
// `read` and `channel` as for LocateSamples.
SampleGeometry SampleGeometryOf(const ReadImageState& state, SampleLayout layout, const ReadBytes& read,
                                HeightChannel channel = HeightChannel::Default);

// The same from the headers and the pixel-data size (file length − 54);
// `read` gives the palette and the masks, which lie after the 40 bytes of
// info header held. Without it (for tests of the headers alone) no palette
// is read and 32-bit bit fields are taken as blue in the first byte.
// `channel` says which channel of a pixel is its height (see above).
// Raises the refusals above.
SampleGeometry LocateSamples(const BitmapFileHeader& FileHeader, const BitmapInfoHeader& InfoHeader,
                             std::int64_t PixelDataSize, SampleLayout layout, const ReadBytes& read = {},
                             HeightChannel channel = HeightChannel::Default);

// Reads the bytes of the file whose headers `state` holds and whose bytes
// after the headers are `data` (as ReadImageRGB, ReadImageB and
// ReadHeightMapFromMemory return them): the same bytes the file had where
// the pixels of a decoded bitmap, its palette and its masks lie.
ReadBytes ReaderOf(const ReadImageState& state, const ByteBuffer& data);

// Reads exactly what is asked of `input` (which outlives the reader), or
// raises "Read beyond end of file".
ReadBytes ReaderOf(RandomAccessInput& input);

// Whether a file of PixelDataSize + 54 bytes holds every sample of `g` whole
// (for a recognised bitmap, every row, padding included; run-length data is
// checked as it is decoded).
bool HoldsSamples(const SampleGeometry& g, std::int64_t PixelDataSize);

// Reads a height-map file held in memory (`size` bytes at `data`) into
// `state` and returns every byte after the headers as stored (RgbOrder::
// AsStored), through the same parsing steps as a file: the failures are those
// of a file of these bytes ("Read beyond end of file" when it is too short
// for its headers).
ByteBuffer ReadHeightMapFromMemory(ReadImageState& state, const std::uint8_t* data, std::size_t size);

}  // namespace quilvane
