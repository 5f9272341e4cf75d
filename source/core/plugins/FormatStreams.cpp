#include "FormatStreams.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <quilvane/QuilvaneError.h>

#include "Recipe.h"

namespace quilvane {
namespace {

// Refuses a row of float heights with one that is not finite and not
// missing (MissingHeights), naming the pixel in the picture, counted from
// the top left.
void CheckFinite(const HeightImageInfo& info, const std::uint8_t* row, std::int32_t y, const Nodata& missing) {
    if (!MissingHeights::Checked(info.Type)) return;
    const std::int64_t x = MissingHeights(missing).FirstRefused(row, sizeof(float), info.Width);
    if (x >= 0) RaiseNotFiniteHeight(x, info.TopDown ? y : info.Height - 1 - y);
}

std::ptrdiff_t RowBytesOf(const HeightImageInfo& info) {
    return static_cast<std::ptrdiff_t>(info.Width) * SampleSize(info.Type);
}

}  // namespace

std::int64_t FileInput::ReadAt(std::int64_t offset, void* destination, std::int64_t count) {
    const std::int64_t n = std::min(count, length_ - offset);
    if (offset < 0 || n <= 0) return 0;
    file_.ReadAt(offset, destination, n);
    return n;
}

std::int64_t BytesInput::ReadAt(std::int64_t offset, void* destination, std::int64_t count) {
    const std::int64_t n = std::min(count, Length() - offset);
    if (offset < 0 || n <= 0) return 0;
    std::memcpy(destination, bytes_.data() + offset, static_cast<std::size_t>(n));
    return n;
}

DecoderSource::DecoderSource(HeightMapDecoder& decoder, Reopen reopen, std::int64_t heldBytes, const Nodata& missing,
                             ProgressGate* gate)
    : decoder_(decoder),
      reopen_(std::move(reopen)),
      info_(decoder.Info()),
      rowBytes_(RowBytesOf(info_)),
      heldBytes_(heldBytes),
      missing_(missing),
      gate_(gate) {}

HeightPlane DecoderSource::Shape() const {
    HeightPlane plane;
    plane.Width = info_.Width;
    plane.Height = info_.Height;
    plane.SampleBytes = SampleSize(info_.Type);
    plane.PixelStride = plane.SampleBytes;
    plane.RowStride = rowBytes_;
    return plane;
}

void DecoderSource::DecodeThrough(std::int32_t row) {
    for (; decoded_ <= row; ++decoded_) {
        window_.resize(static_cast<std::size_t>((decoded_ + 1 - first_) * rowBytes_));
        std::uint8_t* bytes = At(decoded_);
        decoder_.ReadRow(bytes);
        CheckFinite(info_, bytes, decoded_, missing_);
        if (decoded_ < kMaxKernelRadius) head_.insert(head_.end(), bytes, bytes + rowBytes_);
    }
}

const std::uint8_t* DecoderSource::LastRows(std::int32_t count) {
    const std::int32_t last = info_.Height - 1;
    const std::int32_t from = last + 1 - count;
    if (holdingAll_) return At(from);
    if (tailRows_ >= count) return tail_.data() + (tailRows_ - count) * rowBytes_;
    tail_.resize(static_cast<std::size_t>(count * rowBytes_));
    tailRows_ = count;
    if (decoder_.HoldsAllRows()) {
        // The decoder has the rows already. Float heights are checked in
        // reading order up to them, so that the first one not finite is named.
        std::vector<std::uint8_t> scratch(static_cast<std::size_t>(rowBytes_));
        for (std::int32_t y = info_.Type == SampleType::Float32 ? std::min(decoded_, from) : from; y <= last; ++y) {
            std::uint8_t* into = y >= from ? tail_.data() + (y - from) * rowBytes_ : scratch.data();
            decoder_.ReadRowAhead(y, into);
            CheckFinite(info_, into, y, missing_);
        }
        return tail_.data();
    }
    if (std::int64_t{rowBytes_} * info_.Height <= heldBytes_) {
        // Small enough to hold: decode the rest now and keep every row. The
        // room is taken at once, so that the window is not copied as it grows.
        holdingAll_ = true;
        window_.reserve(static_cast<std::size_t>((last + 1 - first_) * rowBytes_));
        while (decoded_ <= last) {
            CheckStep(gate_, ProgressStage::Reading, decoded_, last + 1);
            DecodeThrough(std::min(decoded_ + 63, last));
        }
        return At(from);
    }
    // Only the whole stream leads to the last rows: a second decoder runs
    // through it first, keeping those rows alone.
    const std::unique_ptr<HeightMapDecoder> pass = reopen_();
    const HeightImageInfo& info = pass->Info();
    if (info.Width != info_.Width || info.Height != info_.Height || info.Type != info_.Type)
        RaiseError(kReadBeyondEndOfFile);  // the file changed under us
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(rowBytes_));
    for (std::int32_t y = 0; y <= last; ++y) {
        CheckStep(gate_, ProgressStage::Reading, y, last + 1);
        std::uint8_t* into = y >= from ? tail_.data() + (y - from) * rowBytes_ : scratch.data();
        pass->ReadRow(into);
        CheckFinite(info_, into, y, missing_);
    }
    return tail_.data();
}

BandRows DecoderSource::Rows(const Band& band, std::int32_t outside) {
    // Bands come in order: keep the row before this band, drop the rest
    // (unless every row is held), and decode through the row after it.
    const std::int32_t keep = std::max(band.First - 1, 0);
    if (!holdingAll_ && keep > first_) {
        const std::int32_t drop = std::min(keep, decoded_) - first_;
        window_.erase(window_.begin(), window_.begin() + drop * rowBytes_);
        first_ += drop;
    }
    DecodeThrough(std::min(band.Last, info_.Height - 1));

    // The row outside first: finding the last row may decode every row into
    // the window, which moves it.
    const std::uint8_t* outsideRow = nullptr;
    if (outside >= 0)
        outsideRow = outside >= first_ && outside < decoded_ ? At(outside)
                     : outside == 0                          ? head_.data()
                                                             : LastRow();
    const std::ptrdiff_t x0 = std::ptrdiff_t{band.X0} * SampleSize(info_.Type);
    BandRows rows;
    rows.Rows = At(band.First) + x0;
    rows.RowStride = rowBytes_;
    if (outsideRow) rows.Outside = outsideRow + x0;
    rows.ColumnZero = SampleBits(At(band.First), SampleSize(info_.Type));
    return rows;
}

BandRows DecoderSource::KernelRows(const Band& band, const std::int32_t* outside, int count) {
    // Bands come in order: keep the rows a kernel reads before this band,
    // drop the rest (unless every row is held), and decode through the
    // rows it reads after it.
    const std::int32_t keep = std::max(band.First - kMaxKernelRadius, 0);
    if (!holdingAll_ && keep > first_) {
        const std::int32_t drop = std::min(keep, decoded_) - first_;
        window_.erase(window_.begin(), window_.begin() + drop * rowBytes_);
        first_ += drop;
    }
    DecodeThrough(std::min(band.Last - 1 + kMaxKernelRadius, info_.Height - 1));

    // The last rows first: finding them may decode every row into the
    // window, which moves it.
    std::int32_t tail = 0;
    for (int i = 0; i < count; ++i)
        if (!(outside[i] >= first_ && outside[i] < decoded_) && outside[i] >= kMaxKernelRadius)
            tail = std::max(tail, info_.Height - outside[i]);
    const std::uint8_t* last = tail > 0 ? LastRows(tail) : nullptr;
    BandRows rows;
    for (int i = 0; i < count; ++i) {
        const std::int32_t y = outside[i];
        rows.Halo[i] = y >= first_ && y < decoded_ ? At(y)
                       : y < kMaxKernelRadius     ? head_.data() + y * rowBytes_
                                                  : last + (y - (info_.Height - tail)) * rowBytes_;
    }
    rows.Rows = At(band.First);
    rows.RowStride = rowBytes_;
    return rows;
}

std::vector<std::uint8_t> DecodeWhole(HeightMapDecoder& decoder, const Nodata& missing, ProgressGate* gate) {
    const HeightImageInfo& info = decoder.Info();
    if (std::int64_t{info.Width} * info.Height > CurrentFormatLimits().WholeImagePixels) RaiseError(kImageTooLarge);
    const std::ptrdiff_t rowBytes = RowBytesOf(info);
    std::vector<std::uint8_t> heights(static_cast<std::size_t>(rowBytes * info.Height));
    for (std::int32_t y = 0; y < info.Height; ++y) {
        CheckStep(gate, ProgressStage::Reading, y, info.Height);
        decoder.ReadRow(heights.data() + y * rowBytes);
        CheckFinite(info, heights.data() + y * rowBytes, y, missing);
    }
    return heights;
}

void ForEachDecodedRow(HeightMapDecoder& decoder, const Nodata& missing,
                       const std::function<void(std::int32_t y, const std::uint8_t* samples)>& row) {
    const HeightImageInfo& info = decoder.Info();
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(RowBytesOf(info)));
    for (std::int32_t y = 0; y < info.Height; ++y) {
        decoder.ReadRow(samples.data());
        CheckFinite(info, samples.data(), y, missing);
        row(y, samples.data());
    }
}

BandRows FlippedSource::Rows(const Band& band, std::int32_t outside) {
    const Band inner{height_ - band.Last, height_ - band.First, band.X0, band.X1};
    BandRows rows = inner_.Rows(inner, outside >= 0 ? height_ - 1 - outside : -1);
    // The band's first row is the inner band's last; a row cut in pieces is
    // a band of one row, so its column zero is the same row's.
    rows.Rows += (band.Last - band.First - 1) * rows.RowStride;
    rows.RowStride = -rows.RowStride;
    return rows;
}

BandRows FlippedSource::KernelRows(const Band& band, const std::int32_t* outside, int count) {
    const Band inner{height_ - band.Last, height_ - band.First, band.X0, band.X1};
    std::int32_t flipped[2 * kMaxKernelRadius];
    for (int i = 0; i < count; ++i) flipped[i] = height_ - 1 - outside[i];
    BandRows rows = inner_.KernelRows(inner, flipped, count);
    rows.Rows += (band.Last - band.First - 1) * rows.RowStride;
    rows.RowStride = -rows.RowStride;
    return rows;
}

void EncoderSink::Write(const Band& band, const std::uint8_t* rows, std::ptrdiff_t rowStride) {
    const bool whole = band.X0 == 0 && band.X1 == width_;
    for (std::int32_t y = band.First; y < band.Last; ++y) {
        const std::uint8_t* entries = rows + (y - band.First) * rowStride;
        if (whole) {
            encoder_.WriteRow(entries);
            continue;
        }
        row_.resize(static_cast<std::size_t>(width_) * entry_);
        std::memcpy(row_.data() + std::ptrdiff_t{band.X0} * entry_, entries,
                    static_cast<std::size_t>(band.X1 - band.X0) * entry_);
        if (band.X1 == width_) encoder_.WriteRow(row_.data());
    }
}

}  // namespace quilvane
