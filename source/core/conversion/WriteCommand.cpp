#include <quilvane/WriteCommand.h>

#include <new>

#include <quilvane/QuilvaneError.h>

#include "NormalMap.h"
#include <quilvane/ScaleText.h>

namespace quilvane {

ConversionChoices ChoicesOf(const WriteCommandInputs& inputs) {
    ConversionChoices choices;
    choices.Layout = inputs.ReadLayout;
    choices.Format = inputs.WriteFormat;
    choices.Threads = inputs.ConversionThreads;
    choices.Axes = inputs.Axes;
    choices.Edges = inputs.Edges;
    choices.Kernel = inputs.Kernel;
    choices.Channel = inputs.Channel;
    choices.Depth = inputs.Depth;
    choices.CompressionLevel = inputs.CompressionLevel;
    choices.Progress = inputs.Progress;
    choices.Rules = inputs.Rules;
    choices.Terrain = inputs.Terrain;
    choices.Tile = inputs.Tile;
    choices.Memory = inputs.Memory;
    return choices;
}

void WriteCommand(ConversionState& state, const WriteCommandInputs& inputs) {
    state.Image.HeightMapFileName = inputs.HeightMapFileName;
    state.NormalMapFileName = inputs.NormalMapFileName;
    state.Scale = ScaleFromText(inputs.ScaleText, inputs.DecimalSeparator);

    // Reading the height map and writing the normal map in one streaming
    // pass: nobody looks at the two images once the file is written, so
    // neither is held in memory whole.
    try {
        ConvertHeightMap(state.Image, state.NormalMapFileName, state.Scale, ChoicesOf(inputs));
    } catch (const std::bad_alloc&) {
        // Containers that run out of memory say so in their own way.
        RaiseError(kOutOfMemory);
    }
}

void WriteCommand(const WriteCommandInputs& inputs) {
    ConversionState state;
    WriteCommand(state, inputs);
}

HeightImageInfo ReadHeightMapInfo(const WriteCommandInputs& inputs) {
    try {
        return HeightMapInfoOf(inputs.HeightMapFileName, ChoicesOf(inputs));
    } catch (const std::bad_alloc&) {
        RaiseError(kOutOfMemory);
    }
}

NormalPicture NormalMapInMemory(const WriteCommandInputs& inputs) {
    ReadImageState image;
    image.HeightMapFileName = inputs.HeightMapFileName;
    const float Scale = ScaleFromText(inputs.ScaleText, inputs.DecimalSeparator);
    try {
        return ConvertHeightMapToPicture(image, Scale, ChoicesOf(inputs));
    } catch (const std::bad_alloc&) {
        RaiseError(kOutOfMemory);
    }
}

}  // namespace quilvane
