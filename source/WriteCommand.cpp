#include "WriteCommand.h"

#include "ScaleText.h"

namespace quilvane {

void WriteCommand(ConversionState& state, const WriteCommandInputs& inputs) {
    state.Image.HeightMapFileName = inputs.HeightMapFileName;
    state.NormalMapFileName = inputs.NormalMapFileName;
    state.Scale = ScaleFromText(inputs.ScaleText, inputs.DecimalSeparator);

    // The buffer is released when it goes out of scope, on failure too. The
    // RGB layout is kept as stored: the generator takes the height from the
    // first byte of each sample, which is the byte the exchange would move
    // to the third. Nobody looks at the normals once they are in the file,
    // so they are not kept in memory.
    const ByteBuffer HeightData = ReadHeightMapAsStored(state.Image);
    WriteNormalMap(state.Image, state.NormalMapFileName, state.Scale, HeightData, inputs.ReadLayout,
                   inputs.WriteFormat, /*rgbHeightOffset=*/0, /*keepNormals=*/false);
}

void WriteCommand(const WriteCommandInputs& inputs) {
    ConversionState state;
    WriteCommand(state, inputs);
}

}  // namespace quilvane
