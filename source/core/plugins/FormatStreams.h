// The band loop's sources and sinks over the formats of <quilvane/ImageFormats.h>:
// heights from a decoder, normals to an encoder, and the adapters that let a
// format's library read the height-map file and write the normal-map file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <quilvane/ImageFormats.h>

#include "ImageFile.h"
#include "NormalKernel.h"

namespace quilvane {

// The height-map file as a decoder reads it.
class FileInput : public RandomAccessInput {
public:
    explicit FileInput(InputFile& file) : file_(file), length_(file.Length()) {}
    std::int64_t Length() override { return length_; }
    std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override;

private:
    InputFile& file_;
    std::int64_t length_;
};

// A height-map file read whole into memory (from a pipe).
class BytesInput : public RandomAccessInput {
public:
    explicit BytesInput(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::int64_t Length() override { return static_cast<std::int64_t>(bytes_.size()); }
    std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) override;

private:
    const std::vector<std::uint8_t>& bytes_;
};

// The normal-map file as an encoder writes it.
class FileOutput : public ByteOutput {
public:
    explicit FileOutput(OutputFile& file) : file_(file) {}
    void Write(const void* data, std::int64_t count) override { file_.Write(data, count); }
    bool Seekable() const override { return file_.Seekable(); }
    void WriteAt(std::int64_t offset, const void* data, std::int64_t count) override {
        file_.WriteAt(offset, data, count);
    }

private:
    OutputFile& file_;
};

// Heights from a decoder, in the order it delivers its rows. Each band
// comes with the row before it and the row after it where they exist, so
// that either row neighbour is at hand; the first row is kept for the
// wrap-around of the last. The last row, which the first row takes as its
// neighbour when the rows run from the top down, is at the end of the
// stream: when the first band asks for it, a decoder that holds all rows
// anyway gives it at once (HoldsAllRows: nothing is held here or decoded
// twice); otherwise a picture of at most `heldBytes` of heights (by default
// FormatLimits' HeldHeightBytes) is decoded
// to its end at once and held whole, and a larger one is run through by a
// second decoder (`reopen`) first, keeping that row alone. Holding trades
// memory for the time of decoding the file twice.
// Float heights that are not finite are refused, naming the first one in
// reading order; those `missing` marks (NaN, or an infinity) are let
// through.
class DecoderSource : public HeightSource {
public:
    using Reopen = std::function<std::unique_ptr<HeightMapDecoder>()>;
    DecoderSource(HeightMapDecoder& decoder, Reopen reopen,
                  std::int64_t heldBytes = CurrentFormatLimits().HeldHeightBytes, const Nodata& missing = {},
                  ProgressGate* gate = nullptr);

    BandRows Rows(const Band& band, std::int32_t outside) override;
    // The same for a gradient kernel: the rows within kMaxKernelRadius of a
    // band are kept or decoded; the first rows are kept for the wrap-around
    // of the last, and the last ones are found as LastRow finds the last.
    BandRows KernelRows(const Band& band, const std::int32_t* outside, int count) override;
    bool InOrder() const override { return true; }

    // The plane the band loop runs over: its shape and sample size.
    HeightPlane Shape() const;

private:
    void DecodeThrough(std::int32_t row);  // until `row` is decoded
    std::uint8_t* At(std::int32_t y) { return window_.data() + (y - first_) * rowBytes_; }
    const std::uint8_t* LastRow() { return LastRows(1); }
    // The last `count` rows (at most kMaxKernelRadius), one after the
    // other: returns row Height − count.
    const std::uint8_t* LastRows(std::int32_t count);

    HeightMapDecoder& decoder_;
    Reopen reopen_;
    HeightImageInfo info_;
    std::ptrdiff_t rowBytes_;
    std::int64_t heldBytes_;
    Nodata missing_;
    ProgressGate* gate_;  // told of the rows decoded before the first band can start
    bool holdingAll_ = false;           // every row decoded and kept
    std::vector<std::uint8_t> window_;  // rows [first_, decoded_)
    std::int32_t first_ = 0, decoded_ = 0;
    std::vector<std::uint8_t> head_;  // the first rows, up to kMaxKernelRadius of them
    std::vector<std::uint8_t> tail_;  // the last tailRows_ rows, where found apart from the window
    std::int32_t tailRows_ = 0;
};

// Every row of a decoder in memory, for the few cases that need the picture
// whole (rows from the bottom up going to an encoder). Refuses more than
// FormatLimits' WholeImagePixels. Non-finite heights pass where `missing`
// marks them.
// `gate`, where given, is told the rows decoded (ProgressStage::Reading) and
// may stop it.
std::vector<std::uint8_t> DecodeWhole(HeightMapDecoder& decoder, const Nodata& missing = {},
                                      ProgressGate* gate = nullptr);

// Every row of a decoder in turn, handed to `row` with its stored index
// (from the top for a top-down picture) and then dropped: the heights of a
// picture read once without holding it. The same checks as DecodeWhole but
// no limit on the picture's size.
void ForEachDecodedRow(HeightMapDecoder& decoder, const Nodata& missing,
                       const std::function<void(std::int32_t y, const std::uint8_t* samples)>& row);

// A source seen upside down: band rows [a, b) are the inner source's rows
// [H − b, H − a) in reverse, so that rows stored from the bottom up reach
// the band loop from the top down.
class FlippedSource : public HeightSource {
public:
    FlippedSource(HeightSource& inner, std::int32_t height) : inner_(inner), height_(height) {}
    BandRows Rows(const Band& band, std::int32_t outside) override;
    BandRows KernelRows(const Band& band, const std::int32_t* outside, int count) override;
    bool InOrder() const override { return inner_.InOrder(); }

private:
    HeightSource& inner_;
    std::int32_t height_;
};

// Normals to an encoder, row by row from the top of the picture down. Rows
// cut in pieces are put together before they go.
class EncoderSink : public NormalSink {
public:
    EncoderSink(NormalMapEncoder& encoder, std::int32_t width, int entryBytes)
        : encoder_(encoder), width_(width), entry_(entryBytes) {}
    void Write(const Band& band, const std::uint8_t* rows, std::ptrdiff_t rowStride) override;
    bool InOrder() const override { return true; }

private:
    NormalMapEncoder& encoder_;
    std::int32_t width_;
    int entry_;
    std::vector<std::uint8_t> row_;
};

}  // namespace quilvane
