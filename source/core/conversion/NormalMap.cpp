// The conversion of a height map into a normal map: one chain from the
// input through the format that claims it, the format's reading of its
// heights (its decoder, or its own conversion side: ConversionReading.h),
// the rows turned to come from the top where the target takes them so, the
// target (a file written in place or by an encoder, or a picture in
// memory), and the kernel's band loop.
#include "NormalMap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <quilvane/QuilvaneError.h>
#include <quilvane/RasterGrid.h>

#include "BitmapFormat.h"
#include "ConversionReading.h"
#include "FormatStreams.h"
#include "ImageFile.h"
#include "NormalKernel.h"
#include "Recipe.h"
#include "RingSource.h"

namespace quilvane {
namespace {

// The normal map's file and its format: a format written in place (the
// bitmap) takes bands of rows where they lie in the file, any other its
// encoder's rows from the top of the picture down. Or a picture in memory,
// which takes its rows the same way, and no file.
struct NormalTarget {
    std::shared_ptr<const ImageFormat> Format;
    NormalConvention Entries;          // the order and width of its components
    NormalPicture* Picture = nullptr;  // in memory instead of a file

    bool InPlace() const { return Format && Format->Traits().Writing == RowWriting::InPlace; }
};

// The file a conversion writes, or none for one into memory.
std::optional<OutputFile> OpenOutput(const NormalTarget& target, const std::string& NormalMapFileName,
                                     const FileRules& rules) {
    if (target.Picture) return std::nullopt;
    return std::optional<OutputFile>(std::in_place, NormalMapFileName, rules);
}

// Completes the file a conversion wrote, if it wrote one.
// A stop asked for up to here still keeps the old normal map: the gate is
// asked once more before the new one takes its place.
void Complete(std::optional<OutputFile>& file, const ConversionChoices& choices) {
    CheckStep(choices.Gate, ProgressStage::Writing, 1, 1);
    if (file) file->Commit();
}

// What the terrain choices and the height map's file settle for a
// conversion: which heights are missing, the ground distance between its
// pixels, the georeferencing its normal map carries, and for a mosaic's
// tile the heights beyond its edges.
struct HeightTerms {
    Nodata Missing;
    PixelSpacing Spacing;
    Georeferencing Geo;
    const MosaicTile* Tile = nullptr;
    bool OwnUnits = false;  // heights in their own units (RecipeParts)
};

// The terms of a conversion of a height map whose header is `info` (null
// for a bitmap or packed samples, which name no nodata and no place).
HeightTerms TermsOf(const ConversionChoices& choices, const HeightImageInfo* info) {
    const TerrainChoices& terrain = choices.Terrain;
    HeightTerms terms;
    terms.Missing = MissingHeights::Of(terrain, info ? info->FileNodata : Nodata{}).Value();
    if (info) terms.Geo = info->Geo;
    terms.Tile = choices.Tile;
    // Heights in their own units are delivered as floats (the samples
    // that are fractions of their range keep their type); a bitmap's are
    // bytes.
    terms.OwnUnits = terrain.Units == HeightUnits::Values ||
                     (terrain.Units == HeightUnits::Auto && info && info->Type == SampleType::Float32);
    if (terrain.PixelSizeAuto) {
        // A tile's latitudes are the mosaic's, so that every tile's rows
        // get the sizes the whole's rows get.
        const RasterGrid grid = choices.Tile ? choices.Tile->Grid : GridOf(terms.Geo);
        if (!grid.Known) RaiseError(grid.Rotated ? kRotatedGrid : kNoGeoreferencing);
        const std::int64_t firstRow = choices.Tile ? choices.Tile->FirstRow : 0;
        if (info) CheckLatitudes(grid, firstRow, info->Height);
        terms.Spacing = SpacingOf(grid, firstRow);
    } else {
        terms.Spacing.X = terrain.PixelX;
        terms.Spacing.Y = terrain.PixelY;
    }
    return terms;
}

// The band loop of every route. A mosaic's tile is given the heights beyond
// its edges: under forward the row above (laid out as the plane's rows are)
// and the column right (in stored order), which the kernel's
// GivenEdgesSource hands to the bands; under another kernel the ring all
// round, which RingSource widens the tile's rows with.
void RunBands(const HeightPlane& shape, float Scale, OutputFormat format, std::ptrdiff_t outRowStride,
              HeightSource& source, NormalSink& sink, const ConversionChoices& choices,
              const NormalConvention& convention, const HeightTerms& terms) {
    if (!terms.Tile) {
        ComputeNormalBands(shape, Scale, format, outRowStride, source, sink, choices.Threads, convention,
                           choices.Progress);
        return;
    }
    const MosaicTile& edges = *terms.Tile;
    if (convention.Kernel != GradientKernel::Forward) {
        // A kernel reads all round: the ring of the tile's neighbours,
        // unless every pixel of it is the tile's own (clamp).
        if (edges.Depth == 0) {
            ComputeNormalBands(shape, Scale, format, outRowStride, source, sink, choices.Threads, convention,
                               choices.Progress);
            return;
        }
        if (edges.Depth != KernelRadius(convention.Kernel))
            throw std::logic_error("a mosaic tile's ring is not as deep as its kernel reads");
        RingSource ring(source, shape, convention, edges);
        ComputeNormalBands(shape, Scale, format, outRowStride, ring, sink, choices.Threads, convention,
                           choices.Progress);
        return;
    }
    const std::size_t size = static_cast<std::size_t>(shape.SampleBytes);
    if ((!edges.RowAbove.empty() && edges.RowAbove.size() != size * static_cast<std::size_t>(shape.Width)) ||
        (!edges.ColumnRight.empty() && edges.ColumnRight.size() != size * static_cast<std::size_t>(shape.Height)))
        throw std::logic_error("a mosaic tile's neighbours do not fit it");
    std::vector<std::uint8_t> rowAbove, columnRight;
    if (!edges.RowAbove.empty()) {
        rowAbove.resize(static_cast<std::size_t>(shape.Width) * static_cast<std::size_t>(shape.PixelStride));
        for (std::int32_t x = 0; x < shape.Width; ++x)
            std::memcpy(rowAbove.data() + std::ptrdiff_t{x} * shape.PixelStride, edges.RowAbove.data() + x * size, size);
    }
    if (!edges.ColumnRight.empty()) {
        columnRight.resize(edges.ColumnRight.size());
        for (std::int32_t y = 0; y < shape.Height; ++y)
            std::memcpy(columnRight.data() + y * size,
                        edges.ColumnRight.data() + convention.PictureRow(y, shape.Height) * size, size);
    }
    GivenEdgesSource given(source, shape, rowAbove.empty() ? nullptr : rowAbove.data(),
                           columnRight.empty() ? nullptr : columnRight.data());
    ComputeNormalBands(shape, Scale, format, outRowStride, given, sink, choices.Threads, convention, choices.Progress);
}

NormalTarget TargetOf(const std::string& NormalMapFileName, const ConversionChoices& choices) {
    NormalTarget target;
    // A name no format writes gives a bitmap.
    target.Format = FormatOfNormalMap(ExtensionOf(NormalMapFileName));
    if (!target.Format) target.Format = TheBitmapFormat();
    if (choices.Depth == 16 && !target.Format->WritesDepth16()) RaiseError(kDepth16NotWritten);
    target.Entries.RedFirst = !target.InPlace();
    target.Entries.Wide = choices.Depth == 16;
    return target;
}

NormalConvention ConventionOf(const ConversionChoices& choices, const HeightTerms& terms, const NormalConvention& entries,
                              bool topDown) {
    RecipeParts recipe;
    recipe.Axes = choices.Axes;
    recipe.Edges = choices.Edges;
    recipe.Kernel = choices.Kernel;
    recipe.TopDown = topDown;
    recipe.RedFirst = entries.RedFirst;
    recipe.Wide = entries.Wide;
    recipe.Missing = MissingHeights(terms.Missing);
    recipe.Spacing = terms.Spacing;
    recipe.Alpha = choices.Terrain.Alpha;
    recipe.OwnUnits = terms.OwnUnits;
    recipe.Given.RowAbove = terms.Tile && !terms.Tile->RowAbove.empty();
    recipe.Given.ColumnRight = terms.Tile && !terms.Tile->ColumnRight.empty();
    // A tile under a kernel that reads all round has its ring on every side.
    const bool ring = terms.Tile && terms.Tile->Depth > 0 && choices.Kernel != GradientKernel::Forward;
    recipe.Given.Before = recipe.Given.After = recipe.Given.Left = recipe.Given.Right = ring;
    return RecipeOf(recipe);
}

// Runs the band loop from `source` (rows from the top down) into an
// encoder of `target`'s format writing `file`, then completes the file.
void EncodeNormals(const HeightPlane& shape, float Scale, const ConversionChoices& choices, const HeightTerms& terms,
                   const NormalTarget& target, HeightSource& source, OutputFile& file) {
    if (shape.Width <= 0 || shape.Height <= 0) RaiseEncoderError(target.Format->Name(), "the height map has no pixels");
    NormalImageInfo info;
    info.Width = shape.Width;
    info.Height = shape.Height;
    info.Channels = BytesPerEntry(choices.Format);
    info.BitDepth = choices.Depth;
    info.Geo = terms.Geo;
    EncoderSettings settings;
    settings.CompressionLevel = choices.CompressionLevel;
    settings.Memory = choices.Memory;
    settings.Progress = choices.Gate;
    settings.Threads = choices.Threads;
    FileOutput output(file);
    const std::unique_ptr<NormalMapEncoder> encoder = target.Format->CreateNormalMap(output, info, settings);
    const NormalConvention convention = ConventionOf(choices, terms, target.Entries, true);
    const int entry = EntryBytes(choices.Format, convention);
    EncoderSink sink(*encoder, shape.Width, entry);
    RunBands(shape, Scale, choices.Format, std::ptrdiff_t{shape.Width} * entry, source, sink, choices, convention,
             terms);
    // The encoder's own work after the last row (WebP encodes it all now)
    // reports the writing stage; a stop asked for meanwhile ends here.
    CheckStep(choices.Gate, ProgressStage::Writing, 0, 1);
    encoder->Finish();
    CheckStep(choices.Gate, ProgressStage::Writing, 1, 1);
}

// Runs the band loop from `source` (rows from the top down) into the
// picture in memory: red, green, blue and height, 8 bits each.
void ComputeIntoPicture(const HeightPlane& shape, float Scale, const ConversionChoices& choices,
                        const HeightTerms& terms, HeightSource& source, NormalPicture& picture) {
    picture.Width = std::max(shape.Width, 0);
    picture.Height = std::max(shape.Height, 0);
    const std::ptrdiff_t stride = std::ptrdiff_t{picture.Width} * 4;
    picture.Entries.assign(static_cast<std::size_t>(stride * picture.Height), 0);
    NormalConvention entries;
    entries.RedFirst = true;
    BufferSink sink(picture.Entries.data(), stride, 4);
    RunBands(shape, Scale, OutputFormat::RGBA, stride, source, sink, choices, ConventionOf(choices, terms, entries, true),
             terms);
}

// Runs the band loop from `source` (rows in the order `g.TopDown` says, or
// the opposite with `flip`) into the file of `target`'s format written in
// place, whose headers `image` holds.
void WriteInPlace(ReadImageState& image, const SampleGeometry& g, const HeightPlane& shape, float Scale,
                  const ConversionChoices& choices, const HeightTerms& terms, const NormalTarget& target,
                  HeightSource& source, OutputFile& file, bool flip) {
    const ConversionFormat* format = ConversionSideOf(*target.Format);
    if (!format) throw std::logic_error("a format written in place has no conversion side");
    const std::unique_ptr<InPlaceWriting> writing = format->OpenInPlace(file, image, g, choices.Format, flip);
    RunBands(shape, Scale, choices.Format, writing->RowStride(), source, writing->Sink(), choices,
             ConventionOf(choices, terms, target.Entries, g.TopDown != flip), terms);
    writing->Finish();
}

// What a decoder is asked to deliver under `choices`.
HeightReading ReadingOf(const ConversionChoices& choices) {
    return {choices.Layout, choices.Channel, choices.Terrain.Units, choices.Terrain.Raw, choices.Memory,
            choices.Gate};
}

// The bytes of heights a conversion holds whole rather than decode
// the file twice: FormatLimits' HeldHeightBytes, and no more than a quarter
// of the memory budget.
std::int64_t HeldBytes(const ConversionChoices& choices) {
    std::int64_t held = CurrentFormatLimits().HeldHeightBytes;
    if (choices.Memory.Bytes > 0) held = std::min(held, choices.Memory.Bytes / 4);
    return held;
}

// The heights of a height map in a registered format read through its
// decoder, in the order it delivers its rows (DecoderSource).
class DecodedReading final : public HeightMapReading {
public:
    DecodedReading(const ImageFormat& format, const HeightMapInput& input, ReadImageState& image,
                   const ConversionChoices& choices)
        : format_(format), input_(input), reading_(ReadingOf(choices)), choices_(choices),
          decoder_(format.OpenHeightMap(input.Reader, reading_)), info_(decoder_->Info()),
          missing_(MissingHeights::Of(choices.Terrain, info_.FileNodata).Value()) {
        image.ImageWidth = info_.Width;
        image.ImageHeight = info_.Height;
        image.PixelDataSize = input.Reader.Length() - kHeadersSize;
    }

    const HeightImageInfo* Header() const override { return &info_; }

    // Refuses, before any row is decoded, a conversion whose own buffers
    // exceed the memory budget: the picture held whole where its rows come
    // from the bottom up and go to an encoder or a picture, and the picture
    // in memory of a preview. (The decoder has checked its own buffers when
    // it was opened; an encoder checks its own when it is.)
    void Ready(const TargetKind& target) override {
        const std::int64_t pixels = std::int64_t{info_.Width} * info_.Height;
        std::int64_t need = 0;
        if (!info_.TopDown && !target.InPlace) need += pixels * SampleSize(info_.Type);
        if (target.Picture) need += pixels * 4;
        CheckMemoryNeed(choices_.Memory, need, "Height map", "convert");
        stream_.emplace(
            *decoder_, [this] { return format_.OpenHeightMap(input_.Reader, reading_); }, HeldBytes(choices_),
            missing_, choices_.Gate);
    }

    HeightPlane Shape() const override { return stream_->Shape(); }
    bool TopDown() const override { return info_.TopDown; }
    HeightSource& Source() override { return *stream_; }

    // The stream itself where the rows come from the top, else the picture
    // held whole and seen upside down: rows from the bottom up cannot
    // stream to an encoder, which takes them from the top.
    void FromTheTop(const std::function<void(HeightSource&)>& run) override {
        if (info_.TopDown) {
            run(*stream_);
            return;
        }
        const std::vector<std::uint8_t> heights = DecodeWhole(*decoder_, missing_, choices_.Gate);
        HeightPlane plane = stream_->Shape();
        plane.Base = heights.data();
        PlaneSource whole(plane);
        FlippedSource flipped(whole, plane.Height);
        run(flipped);
    }

    // A bitmap is written bottom-up as usual where the file takes rows at
    // any place, else (a pipe) in the order they come.
    SampleGeometry InPlaceBitmap(ReadImageState& image, bool seekable, bool& flip) override {
        flip = info_.TopDown && seekable;
        return BitmapOfPicture(image, info_.Width, info_.Height, info_.TopDown && !flip);
    }
    SampleGeometry EncodedBitmap(ReadImageState& image) override {
        return BitmapOfPicture(image, info_.Width, info_.Height, false);
    }

    bool PictureCompletes() const override { return false; }

    void Close() override {
        if (input_.Seekable) input_.File.Close();
    }

private:
    const ImageFormat& format_;
    HeightMapInput input_;
    HeightReading reading_;
    const ConversionChoices& choices_;
    std::unique_ptr<HeightMapDecoder> decoder_;
    HeightImageInfo info_;
    Nodata missing_;
    std::optional<DecoderSource> stream_;
};

// The format of the height map `fileName` whose first bytes are `head`. A
// RAW shape given (--raw) makes a file that no format knows by its
// signature RAW whatever its name: it was named as such, and read as packed
// samples it would only fail.
std::shared_ptr<const ImageFormat> FormatOf(const std::uint8_t* head, std::size_t headSize,
                                            const std::string& fileName, const ConversionChoices& choices) {
    auto format = FormatOfHeightMap(head, headSize, ExtensionOf(fileName));
    const bool claimedByContent = format && format->Traits().RecognisedBy == Recognition::BySignature;
    if (choices.Terrain.Raw.Width > 0 && !claimedByContent)
        for (const auto& candidate : RegisteredImageFormats())
            if (candidate->Name() == "RAW") return candidate;
    return format;
}

// Opens the height map of `format` (null: one no format claims, read as
// packed samples behind bitmap headers, as the bitmap's own code reads
// them) for a conversion: through the format's own conversion side where
// it has one, else through its decoder.
std::unique_ptr<HeightMapReading> OpenReading(const std::shared_ptr<const ImageFormat>& format,
                                              const HeightMapInput& input, ReadImageState& image,
                                              const ConversionChoices& choices, const TargetKind& target) {
    const ImageFormat& reader = format ? *format : *TheBitmapFormat();
    if (const ConversionFormat* own = ConversionSideOf(reader)) return own->OpenReading(input, image, choices, target);
    return std::make_unique<DecodedReading>(reader, input, image, choices);
}

// Converts the height map `image.HeightMapFileName` into `target`, the
// file `NormalMapFileName` or a picture in memory: the input, its format,
// the format's reading of it, the rows turned to come from the top where
// the target takes them so, the target, and the band loop.
void Convert(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
             const ConversionChoices& given, const NormalTarget& target) {
    // Decoders and encoders report their stages through one gate.
    ProgressGate gate(given.Progress);
    ConversionChoices choices = given;
    choices.Gate = &gate;
    InputFile input(image.HeightMapFileName, choices.Rules);
    // A pipe (`producer | quilvane /dev/stdin ...`) cannot be read at the
    // offsets a bitmap's bands or a decoder ask for: it is read in one pass,
    // whole.
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<RandomAccessInput> reader;
    const bool seekable = input.Seekable();
    if (seekable) {
        reader = std::make_unique<FileInput>(input);
    } else {
        bytes = ReadToEnd(input, choices.Memory);
        input.Close();
        reader = std::make_unique<BytesInput>(bytes);
    }

    std::uint8_t head[kSignatureBytes];
    const auto headSize = static_cast<std::size_t>(reader->ReadAt(0, head, sizeof head));
    const auto format = FormatOf(head, headSize, image.HeightMapFileName, choices);
    TargetKind kind;
    kind.Picture = target.Picture != nullptr;
    kind.InPlace = target.InPlace();
    const std::unique_ptr<HeightMapReading> reading =
        OpenReading(format, HeightMapInput{input, seekable, bytes, *reader}, image, choices, kind);

    // A header settles the terms before the normal map's file is opened; a
    // bitmap, which names no nodata and no place, once it is open.
    std::optional<HeightTerms> terms;
    if (reading->Header()) terms = TermsOf(choices, reading->Header());
    reading->Ready(kind);
    std::optional<OutputFile> file = OpenOutput(target, NormalMapFileName, choices.Rules);
    if (!terms) terms = TermsOf(choices, nullptr);
    const HeightPlane shape = reading->Shape();

    if (target.Picture) {
        reading->FromTheTop([&](HeightSource& source) {
            ComputeIntoPicture(shape, Scale, choices, *terms, source, *target.Picture);
        });
        reading->Close();
        if (reading->PictureCompletes()) Complete(file, choices);
        return;
    }
    if (target.InPlace()) {
        bool flip = false;
        const SampleGeometry g = reading->InPlaceBitmap(image, file->Seekable(), flip);
        WriteInPlace(image, g, shape, Scale, choices, *terms, target, reading->Source(), *file, flip);
    } else {
        // The state's headers describe a bitmap of the output.
        PrepareOutputHeader(image, reading->EncodedBitmap(image), choices.Format);
        reading->FromTheTop([&](HeightSource& source) {
            EncodeNormals(shape, Scale, choices, *terms, target, source, *file);
        });
    }
    reading->Close();
    Complete(file, choices);
}

// A height map opened to look at: a file read at offsets or a pipe read
// whole, and the format that claims it (none for a bitmap or packed
// samples).
struct HeightMapFile {
    HeightMapFile(const std::string& fileName, const ConversionChoices& choices) : Input(fileName, choices.Rules) {
        if (Input.Seekable()) {
            Reader = std::make_unique<FileInput>(Input);
        } else {
            Bytes = ReadToEnd(Input, choices.Memory);
            Reader = std::make_unique<BytesInput>(Bytes);
        }
        std::uint8_t head[kSignatureBytes];
        const auto headSize = static_cast<std::size_t>(Reader->ReadAt(0, head, sizeof head));
        Format = FormatOf(head, headSize, fileName, choices);
    }

    // Whether its format's decoder reads it (rather than the format's own
    // conversion side, as the bitmap's and packed samples' are read).
    bool Decoded() const { return Format && !ConversionSideOf(*Format); }

    InputFile Input;
    std::vector<std::uint8_t> Bytes;
    std::unique_ptr<RandomAccessInput> Reader;
    std::shared_ptr<const ImageFormat> Format;
};

}  // namespace

HeightImageInfo HeightMapInfoOf(const std::string& fileName, const ConversionChoices& choices) {
    HeightMapFile file(fileName, choices);
    if (file.Decoded()) return file.Format->OpenHeightMap(*file.Reader, ReadingOf(choices))->Info();
    InputFile& input = file.Input;
    const std::vector<std::uint8_t>& bytes = file.Bytes;
    // A bitmap, or packed samples: bytes of heights, bottom-up unless the
    // header says otherwise.
    ReadImageState image;
    image.HeightMapFileName = fileName;
    if (!bytes.empty() || !input.Seekable()) {
        ReadHeightMapFromMemory(image, bytes.data(), bytes.size());
    } else {
        ReadHeightMapHeaders(input, image);
    }
    HeightImageInfo info;
    info.Width = image.ImageWidth;
    info.Height = image.ImageHeight < 0 ? -image.ImageHeight : image.ImageHeight;
    info.TopDown = image.ImageHeight < 0;
    info.Type = SampleType::UInt8;
    return info;
}

HeightImageInfo ReadHeightRows(const std::string& fileName, const ConversionChoices& choices,
                               const std::function<void(std::int32_t pictureRow, const std::uint8_t* samples)>& row) {
    HeightMapFile file(fileName, choices);
    if (!file.Decoded()) RaiseError(kNotGeoreferencedTile);
    const std::unique_ptr<HeightMapDecoder> decoder = file.Format->OpenHeightMap(*file.Reader, ReadingOf(choices));
    const HeightImageInfo info = decoder->Info();
    const Nodata missing = MissingHeights::Of(choices.Terrain, info.FileNodata).Value();
    ForEachDecodedRow(*decoder, missing, [&](std::int32_t y, const std::uint8_t* samples) {
        row(info.TopDown ? y : info.Height - 1 - y, samples);
    });
    return info;
}

void ConvertHeightMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale,
                      const ConversionChoices& choices) {
    Convert(image, NormalMapFileName, Scale, choices, TargetOf(NormalMapFileName, choices));
}

NormalPicture ConvertHeightMapToPicture(ReadImageState& image, float Scale, const ConversionChoices& choices) {
    NormalPicture picture;
    NormalTarget target;
    target.Picture = &picture;
    ConversionChoices picked = choices;
    picked.Format = OutputFormat::RGBA;
    picked.Depth = 8;
    Convert(image, {}, Scale, picked, target);
    return picture;
}

void ConvertHeightMap(ReadImageState& image, const std::string& NormalMapFileName, float Scale, SampleLayout layout,
                      OutputFormat format, int threads, NormalAxes axes, EdgeMode edges) {
    ConversionChoices choices;
    choices.Layout = layout;
    choices.Format = format;
    choices.Threads = threads;
    choices.Axes = axes;
    choices.Edges = edges;
    ConvertHeightMap(image, NormalMapFileName, Scale, choices);
}

}  // namespace quilvane
