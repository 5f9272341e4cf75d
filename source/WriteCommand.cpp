#include "WriteCommand.h"

#include "ScaleText.h"

namespace quilvane {

void WriteCommand(ConversionState& state, const WriteCommandInputs& inputs) {
    state.Image.HeightMapFileName = inputs.HeightMapFileName;
    state.NormalMapFileName = inputs.NormalMapFileName;
    state.Scale = ScaleFromText(inputs.ScaleText, inputs.DecimalSeparator);

    // Reading the height map and writing the normal map in one streaming
    // pass: nobody looks at the two images once the file is written, so
    // neither is held in memory whole.
    ConvertHeightMap(state.Image, state.NormalMapFileName, state.Scale, inputs.ReadLayout, inputs.WriteFormat);
}

void WriteCommand(const WriteCommandInputs& inputs) {
    ConversionState state;
    WriteCommand(state, inputs);
}

}  // namespace quilvane
