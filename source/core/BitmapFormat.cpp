// The bitmap as an entry of the table of formats. A conversion reads and
// writes bitmaps itself, band by band where the samples lie (its traits say
// so); the decoder and encoder here serve every other caller of the table
// with the same reading: the same samples, channels, palettes and messages.
#include "BitmapFormat.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <quilvane/BitmapHeaders.h>
#include <quilvane/QuilvaneError.h>

#include "BitmapDecoder.h"
#include "ByteBuffer.h"
#include "NormalMap.h"
#include "ReadImage.h"

namespace quilvane {
namespace {

// The heights of a bitmap (or of packed samples behind bitmap headers), a
// row at a time in stored order. Coded pixels (palettes, runs, bit fields)
// are decoded whole when it opens, as a conversion decodes them.
class BitmapHeightDecoder final : public HeightMapDecoder {
public:
    BitmapHeightDecoder(RandomAccessInput& input, const HeightReading& reading) : read_(ReaderOf(input)) {
        ReadImageState state;
        ReadHeightMapHeaders(input, state);
        g_ = SampleGeometryOf(state, reading.Layout, read_, reading.Channel);
        if (!HoldsSamples(g_, state.PixelDataSize)) RaiseError(kTooLittlePixelData);
        if (g_.Decoded()) decoded_ = DecodeHeights(g_, read_, state.PixelDataSize + kHeadersSize);
        info_.Width = g_.Samples() > 0 ? g_.Width : 0;
        info_.Height = g_.Samples() > 0 ? g_.Rows : 0;
        info_.Type = SampleType::UInt8;
        info_.TopDown = g_.TopDown;
    }

    const HeightImageInfo& Info() const override { return info_; }
    bool HoldsAllRows() const override { return g_.Decoded(); }

protected:
    void DecodeRow(void* heights) override { Row(NextRow(), static_cast<std::uint8_t*>(heights)); }
    void DecodeRowAhead(std::int32_t y, void* heights) override { Row(y, static_cast<std::uint8_t*>(heights)); }

private:
    void Row(std::int32_t y, std::uint8_t* heights) {
        const std::size_t width = static_cast<std::size_t>(info_.Width);
        if (g_.Decoded()) {
            std::memcpy(heights, decoded_.data() + width * static_cast<std::size_t>(y), width);
            return;
        }
        // The row's bytes from its first height byte to its last.
        row_.resize((width - 1) * static_cast<std::size_t>(g_.PixelStride) + 1);
        read_(g_.Offset + y * g_.RowStride + g_.ByteInSample, row_.data(), static_cast<std::int64_t>(row_.size()));
        for (std::size_t x = 0; x < width; ++x) heights[x] = row_[x * static_cast<std::size_t>(g_.PixelStride)];
    }

    ReadBytes read_;  // exactly, from the input
    SampleGeometry g_;
    ByteBuffer decoded_;
    std::vector<std::uint8_t> row_;
    HeightImageInfo info_;
};

// A plain bitmap of 24- or 32-bit pixels, the headers a conversion gives a
// normal map of a picture in another format. Rows go to their places from
// the bottom of the file up where the output takes bytes at any place, else
// in the order they come under a negative height.
class BitmapEncoder final : public NormalMapEncoder {
public:
    BitmapEncoder(ByteOutput& output, const NormalImageInfo& info)
        : output_(output), info_(info), bottomUp_(output.Seekable()) {
        ReadImageState image;
        rowBytes_ = BitmapHeadersOfPicture(image, info.Width, info.Height, !bottomUp_,
                                           info.Channels == 4 ? OutputFormat::RGBA : OutputFormat::RGB);
        row_.assign(static_cast<std::size_t>(rowBytes_), 0);
        output_.Write(image.FileHeader.Bytes.data(), BitmapFileHeader::kSize);
        output_.Write(image.InfoHeader.Bytes.data(), BitmapInfoHeader::kSize);
    }

protected:
    void EncodeRow(const void* row) override {
        // Red first in, blue first in the file.
        const auto* in = static_cast<const std::uint8_t*>(row);
        const int channels = info_.Channels;
        for (std::int32_t x = 0; x < info_.Width; ++x) {
            const std::uint8_t* pixel = in + std::ptrdiff_t{x} * channels;
            std::uint8_t* out = row_.data() + std::ptrdiff_t{x} * channels;
            out[0] = pixel[2];
            out[1] = pixel[1];
            out[2] = pixel[0];
            if (channels == 4) out[3] = pixel[3];
        }
        if (bottomUp_) {
            const std::int64_t place = info_.Height - 1 - RowsWritten();
            output_.WriteAt(kHeadersSize + place * rowBytes_, row_.data(), rowBytes_);
        } else {
            output_.Write(row_.data(), rowBytes_);
        }
    }

    void Complete() override {}

private:
    ByteOutput& output_;
    NormalImageInfo info_;
    bool bottomUp_;
    std::int64_t rowBytes_ = 0;
    std::vector<std::uint8_t> row_;
};

class BitmapFormat final : public ImageFormat {
public:
    std::string Name() const override { return "BMP"; }
    std::vector<std::string> Extensions() const override { return {".bmp"}; }

    FormatTraits Traits() const override {
        FormatTraits traits;
        traits.ReadsAlpha = true;  // of 32-bit and bit-field pixels
        traits.Reading = RowReading::AtRandom;
        traits.Writing = RowWriting::InPlace;
        return traits;
    }

    bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string&) const override {
        return size >= 2 && head[0] == 'B' && head[1] == 'M';
    }

    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                    const HeightReading& reading) const override {
        return std::make_unique<BitmapHeightDecoder>(input, reading);
    }

protected:
    std::unique_ptr<NormalMapEncoder> OpenNormalMap(ByteOutput& output, const NormalImageInfo& info,
                                                    const EncoderSettings&) const override {
        return std::make_unique<BitmapEncoder>(output, info);
    }
};

}  // namespace

std::shared_ptr<const ImageFormat> TheBitmapFormat() {
    static const std::shared_ptr<const ImageFormat> format = std::make_shared<BitmapFormat>();
    return format;
}

}  // namespace quilvane
