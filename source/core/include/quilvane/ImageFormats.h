// Image formats beyond the bitmap: how a height map in another format is
// read, row by row, and how a normal map is written in one.
//
// The core knows formats only through this interface; the formats library
// (Quilvane::formats, over libspng, libtiff, OpenEXR, libjpeg-turbo, libwebp
// and stb) implements it, and a program that links it finds its formats in
// the table the first time it reads it, without a call of its own. A program
// without it reads and writes bitmaps only. What only a format's
// implementation needs (adding a format to the registry, the checks every
// decoder makes) is in <quilvane/FormatAuthoring.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <quilvane/FormatLimits.h>
#include <quilvane/Layouts.h>
#include <quilvane/MemoryBudget.h>
#include <quilvane/Progress.h>
#include <quilvane/Terrain.h>

namespace quilvane {

// How a height is stored: an unsigned byte, an unsigned 16-bit word (in the
// machine's byte order once decoded) or a 32-bit float.
enum class SampleType : std::uint8_t { UInt8, UInt16, Float32 };

inline int SampleSize(SampleType type) {
    return type == SampleType::UInt8 ? 1 : type == SampleType::UInt16 ? 2 : 4;
}

// Which sample of a pixel is its height. Default: a grey image's grey, a
// colour image's blue (as the first stored byte of a 24-bit bitmap is its
// blue), an indexed image's index in the one-byte layout and its colour's
// blue in the RGB layout. Red, Green and Blue of a grey image are its grey;
// Alpha of an image without alpha is refused with kNoAlphaChannel.
enum class HeightChannel : std::uint8_t { Default, Red, Green, Blue, Alpha };

// What a decoder is asked to deliver.
struct HeightReading {
    SampleLayout Layout = SampleLayout::RGB;
    HeightChannel Channel = HeightChannel::Default;
    HeightUnits Units = HeightUnits::Auto;  // what the samples' values are
    RawGeometry Raw = {};                   // a RAW height map's shape and samples
    // What the conversion may hold at once. A decoder that holds a picture or
    // a buffer of its library computes that peak from the header and refuses
    // past the budget (CheckMemoryNeed) in OpenHeightMap, before decoding.
    MemoryBudget Memory = {};
    // Where a decoder that decodes the whole picture before its first row
    // tells how far it has come (ProgressStage::Reading) and learns that it
    // is to stop; nullptr: nobody asks.
    ProgressGate* Progress = nullptr;
};

// What a decoder found in the file's header.
struct HeightImageInfo {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    SampleType Type = SampleType::UInt8;  // of the heights ReadRow delivers
    bool TopDown = true;                  // rows come from the top of the picture down
    Nodata FileNodata = {};               // the missing heights the file names (GeoTIFF's GDAL_NODATA)
    Georeferencing Geo = {};              // the file's place on the earth, where it gives one
};

// The height-map file as a decoder sees it: any byte at any time, from a
// file or from memory. Several decoders may read the same input one after
// the other, never at once.
class RandomAccessInput {
public:
    virtual ~RandomAccessInput() = default;
    virtual std::int64_t Length() = 0;
    // Reads up to `count` bytes from `offset` on and returns how many: fewer
    // only at the end of the file, 0 at or past it. A failure of the system
    // raises its QuilvaneError.
    virtual std::int64_t ReadAt(std::int64_t offset, void* destination, std::int64_t count) = 0;
};

// One height map being decoded, a row at a time, in the order the file
// stores them. Every failure raises a QuilvaneError with a message of
// ImageFormats' own (RaiseDamagedImage, RaiseUnreadableImage, ...).
//
// The base counts the rows for every format: asking for a row past the last,
// or for a row ahead a decoder cannot give, is the caller's mistake and
// raises std::logic_error here, the same for every format. A format
// implements DecodeRow (and DecodeRowAhead where it holds all rows).
class HeightMapDecoder {
public:
    virtual ~HeightMapDecoder() = default;
    virtual const HeightImageInfo& Info() const = 0;
    // Decodes the next row and writes its Info().Width heights, each of
    // Info().Type, side by side to `heights` (suitably aligned).
    void ReadRow(void* heights);

    // Whether the decoder holds the whole picture whatever is read of it
    // (its library gives no row before it has decoded them all), or reads
    // any row where it lies (RAW), so that a row further on costs no second
    // decoding of the file.
    virtual bool HoldsAllRows() const { return false; }

    // Only where HoldsAllRows(): writes row `y` (counted as ReadRow counts
    // them, at or after the row it gives next) to `heights` as ReadRow
    // would, without changing which row ReadRow gives next.
    void ReadRowAhead(std::int32_t y, void* heights);

protected:
    // The row ReadRow gives next, from 0 for the first row the file stores.
    std::int32_t NextRow() const { return nextRow_; }
    // Decodes row NextRow(), which exists; ReadRow counts it once this returns.
    virtual void DecodeRow(void* heights) = 0;
    // Row `y`, from NextRow() to the last; called only where HoldsAllRows().
    virtual void DecodeRowAhead(std::int32_t y, void* heights);

private:
    std::int32_t nextRow_ = 0;
};

// The normal-map file as an encoder sees it.
class ByteOutput {
public:
    virtual ~ByteOutput() = default;
    // Writes all bytes at the end of what was written; raises on failure.
    virtual void Write(const void* data, std::int64_t count) = 0;
    // Whether WriteAt works (false for a pipe or a device).
    virtual bool Seekable() const = 0;
    // Writes all bytes at `offset`, overwriting or extending the file.
    virtual void WriteAt(std::int64_t offset, const void* data, std::int64_t count) = 0;
};

// The shape of a normal map an encoder writes.
struct NormalImageInfo {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    int Channels = 3;  // 3: red, green, blue; 4: and alpha
    int BitDepth = 8;  // 8 or 16 bits per component
    Georeferencing Geo = {};  // the height map's, for a format that keeps it (TIFF)
};

// The shapes of normal map a format writes (ImageFormat::EncoderLimits).
// Every normal map has 3 or 4 components of 8 or 16 bits and is at least one
// pixel wide and high; these narrow that.
struct NormalMapLimits {
    std::int32_t MaxWidth = 0x7FFFFFFF;
    std::int32_t MaxHeight = 0x7FFFFFFF;
    bool Depth16 = false;   // writes 16 bits per component besides 8
    bool HeldWhole = false; // holds the picture until Finish: at most FormatLimits' WholeImagePixels
};

// How hard an encoder compresses: -1 for the format's fast default, else
// 0 (none) to 9 (smallest), as zlib counts.
struct EncoderSettings {
    int CompressionLevel = -1;
    MemoryBudget Memory = {};        // checked when opened, against what the encoder will hold
    ProgressGate* Progress = nullptr; // ProgressStage::Writing where it works after the last row
    int Threads = 0;                  // threads an encoder may compress on (TIFF); 0: one per hardware thread
};

// One normal map being encoded, a row at a time from the top of the picture
// down. Failures raise a QuilvaneError.
//
// The base counts the rows for every format: a row past the last, or Finish
// before the last, is the caller's mistake and raises std::logic_error here,
// the same for every format. A format implements EncodeRow and Complete.
class NormalMapEncoder {
public:
    virtual ~NormalMapEncoder() = default;
    // Takes the next row: Width entries of Channels components, red first,
    // bytes or (BitDepth 16) 16-bit words in the machine's byte order.
    void WriteRow(const void* row);
    // Completes the file after the last row.
    void Finish();

protected:
    // Rows taken so far.
    std::int32_t RowsWritten() const { return written_; }
    // Encodes row RowsWritten(), which is within the picture.
    virtual void EncodeRow(const void* row) = 0;
    // Completes the file; every row has been encoded.
    virtual void Complete() = 0;

private:
    friend class ImageFormat;  // which sets the height
    std::int32_t height_ = 0;
    std::int32_t written_ = 0;
};

// How a format's height maps are read: row after row in the order the file
// stores them, through its decoder (InOrder), or any band of rows at any time
// from several threads at once, the core reading each sample where it lies
// in the file (AtRandom; the decoder is there for other callers).
enum class RowReading : std::uint8_t { InOrder, AtRandom };

// How its normal maps are written: not at all; row after row from the top of
// the picture through its encoder (InOrder); or each band of rows in its
// place in the file, from several threads at once, by the core itself, the
// height map's own headers kept where it is of this format too (InPlace; the
// encoder is there for other callers).
enum class RowWriting : std::uint8_t { None, InOrder, InPlace };

// How a height map is known to be in a format: by its first bytes, or, for a
// format without a signature, by its name's extension.
enum class Recognition : std::uint8_t { BySignature, ByExtension };

// What a format is and does: its entry in the one table of formats. The
// help, the window's file dialogs, the batch's folder scan and default names
// and the table in docs/formats.md show it; a conversion asks the format
// itself for its reading and writing.
struct FormatTraits {
    Recognition RecognisedBy = Recognition::BySignature;
    bool Reads16Bits = false;        // height maps of 16-bit samples
    bool ReadsFloat = false;         // height maps of floating-point samples
    bool ReadsAlpha = false;         // an alpha channel, for --channel alpha
    RowReading Reading = RowReading::InOrder;
    RowWriting Writing = RowWriting::None;
    bool ScannedInFolders = true;    // a batch takes its files out of the folders it is given
};

// A file format: whether it is the format of a height map, its decoder and,
// where it writes normal maps, its encoder.
class ImageFormat {
public:
    virtual ~ImageFormat() = default;

    // The name users know it by ("PNG"), used in messages.
    virtual std::string Name() const = 0;

    // Its file name extensions, lower case with the dot; the first is the
    // one a batch gives the normal maps it writes in this format.
    virtual std::vector<std::string> Extensions() const = 0;

    // Whether the height map whose first bytes are `head` (up to
    // kSignatureBytes, fewer for a shorter file) and whose name ends in
    // `extension` (lower case with the dot, or empty) is in this format.
    // Formats with a signature look at `head` only.
    virtual bool ClaimsHeightMap(const std::uint8_t* head, std::size_t size, const std::string& extension) const = 0;

    // Opens a decoder over `input`, reading the header. The input outlives
    // the decoder.
    virtual std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput& input,
                                                            const HeightReading& reading) const = 0;

    // Its entry in the table of formats.
    virtual FormatTraits Traits() const = 0;

    // Whether it writes normal maps, and at 16 bits per component (as its
    // NormalMapLimits say).
    bool WritesNormalMaps() const { return Traits().Writing != RowWriting::None; }
    bool WritesDepth16() const;

    // The normal maps it writes, where it writes them.
    virtual NormalMapLimits EncoderLimits() const { return {}; }

    // Opens an encoder writing `info`'s normal map to `output`, which
    // outlives the encoder. Only for formats that write normal maps. The
    // shape is checked here against EncoderLimits() for every format, and
    // refused with an encoder error before the format sees it.
    std::unique_ptr<NormalMapEncoder> CreateNormalMap(ByteOutput& output, const NormalImageInfo& info,
                                                      const EncoderSettings& settings) const;

protected:
    // The format's own encoder for a shape within its limits.
    virtual std::unique_ptr<NormalMapEncoder> OpenNormalMap(ByteOutput& output, const NormalImageInfo& info,
                                                            const EncoderSettings& settings) const;
};

// How many leading bytes of a file ClaimsHeightMap is shown.
inline constexpr std::size_t kSignatureBytes = 64;

// The table of formats: the core's own bitmap ("BMP") first, then those
// registered so far (FormatAuthoring.h), in order.
std::vector<std::shared_ptr<const ImageFormat>> RegisteredImageFormats();

// Has `supply` called once, before the table is next read or added to, to
// register formats (RegisterImageFormat): how a formats library linked into a
// program puts its formats in the table without a call of the program's own.
// Safe from a static initialiser (it only notes `supply`); suppliers are
// called in the order they were given, and one that throws is called again
// at the next look. Returns true, to initialise a flag.
bool SupplyImageFormats(void (*supply)());

// The format that claims a height map, or nullptr for a file no format
// claims, which is read as packed samples.
std::shared_ptr<const ImageFormat> FormatOfHeightMap(const std::uint8_t* head, std::size_t size,
                                                     const std::string& extension);

// The format that writes normal maps named with `extension`, or nullptr
// where none does (such a normal map is written as a bitmap).
std::shared_ptr<const ImageFormat> FormatOfNormalMap(const std::string& extension);

// The extensions of the formats a batch takes out of folders, in the
// table's order ({".bmp", ".png", ...}).
std::vector<std::string> ScannedExtensions();

// The extension of a file name, lower case with the dot ("" for none).
std::string ExtensionOf(const std::string& name);

}  // namespace quilvane
