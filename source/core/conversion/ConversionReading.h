// What a format gives a conversion: the heights of a height map as a source
// of bands, and for a format written in place the sink that puts the bands
// where they lie in the normal-map file. A format read through its decoder
// needs nothing of its own here (the conversion's decoder reading serves
// it); a format that reads or writes bands itself (the bitmap) is also a
// ConversionFormat.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <quilvane/ImageFormats.h>
#include <quilvane/ReadImageState.h>

#include "ImageFile.h"
#include "NormalKernel.h"
#include "NormalMap.h"
#include "ReadImage.h"

namespace quilvane {

// The height-map file of a conversion: read at offsets, or (a pipe) read
// whole into Bytes and closed.
struct HeightMapInput {
    InputFile& File;
    bool Seekable;
    const std::vector<std::uint8_t>& Bytes;  // a pipe's bytes
    RandomAccessInput& Reader;               // the file or Bytes, as a decoder reads them
};

// Where a conversion's normals go, as far as the reading cares: the
// buffers it holds depend on it.
struct TargetKind {
    bool Picture = false;  // a picture in memory, from the top down
    bool InPlace = false;  // a file whose bands go where they lie (the bitmap)
};

// The heights of a height map as a conversion reads them: its header, the
// plane the band loop runs over, and the bands in stored order or from the
// top of the picture down.
class HeightMapReading {
public:
    virtual ~HeightMapReading() = default;

    // The header its terms are settled from (nodata, place, sample type);
    // null for a file that names none of them (a bitmap, packed samples),
    // whose terms are settled once the normal map's file is open.
    virtual const HeightImageInfo* Header() const = 0;

    // Checks the memory its buffers need for `target` and makes its
    // source ready to read: called once its terms are settled, before the
    // normal map's file is opened.
    virtual void Ready(const TargetKind& target) = 0;

    // The plane the band loop runs over, its rows in stored order.
    virtual HeightPlane Shape() const = 0;
    virtual bool TopDown() const = 0;

    // The heights in stored order, band by band.
    virtual HeightSource& Source() = 0;

    // Runs `run` with the heights from the top of the picture down, as an
    // encoder or a picture in memory takes them.
    virtual void FromTheTop(const std::function<void(HeightSource&)>& run) = 0;

    // The bitmap a normal map of it is written as in place (its headers set
    // in `image`), and whether the bands come in the opposite order to the
    // file's (`flip`) where the file takes them at any place (`seekable`).
    virtual SampleGeometry InPlaceBitmap(ReadImageState& image, bool seekable, bool& flip) = 0;

    // The samples whose bitmap headers `image` takes for a normal map in
    // another format (PrepareOutputHeader), so that the state describes a
    // bitmap of the output.
    virtual SampleGeometry EncodedBitmap(ReadImageState& image) = 0;

    // Whether a conversion into a picture in memory passes the writing
    // stage's last check of the progress gate, as a file's does.
    virtual bool PictureCompletes() const = 0;

    // Done with the file: a file read at offsets is closed, reporting a
    // failure of the close.
    virtual void Close() = 0;
};

// The bands of a normal map written in place, into its file.
class InPlaceWriting {
public:
    virtual ~InPlaceWriting() = default;
    virtual NormalSink& Sink() = 0;
    // The bytes of a row of entries in the file.
    virtual std::ptrdiff_t RowStride() const = 0;
    // After the last band: what an empty picture's file still needs.
    virtual void Finish() = 0;
};

// A format that reads height maps, or writes normal maps, for a
// conversion itself rather than through its decoder and encoder.
class ConversionFormat {
public:
    virtual ~ConversionFormat() = default;

    // Opens the height map `input` for a conversion under `choices` into
    // `target`, reading its headers into `image`: every check of the file
    // and of the memory its buffers need is made before anything is
    // written.
    virtual std::unique_ptr<HeightMapReading> OpenReading(const HeightMapInput& input, ReadImageState& image,
                                                          const ConversionChoices& choices,
                                                          const TargetKind& target) const = 0;

    // Opens the writing of bands of `format` entries of the bitmap `g`
    // into `file`, with the headers of `image` (set here for the output);
    // `flip`: the bands come in the opposite order to the file's.
    virtual std::unique_ptr<InPlaceWriting> OpenInPlace(OutputFile& file, ReadImageState& image,
                                                        const SampleGeometry& g, OutputFormat format,
                                                        bool flip) const = 0;
};

// The ConversionFormat side of `format`, or null where it has none.
inline const ConversionFormat* ConversionSideOf(const ImageFormat& format) {
    return dynamic_cast<const ConversionFormat*>(&format);
}

}  // namespace quilvane
