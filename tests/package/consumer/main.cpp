// Converts one height map through the installed library:
//   app HEIGHTMAP NORMALMAP SCALE rgb|byte rgb|rgba SEPARATOR
// in any format the installed Quilvane::formats reads and writes (by the
// files' names), though nothing here registers a format. Prints the library's
// version first; a failure prints its message and exits 1.
#include <quilvane/QuilvaneError.h>
#include <quilvane/Version.h>
#include <quilvane/WriteCommand.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: app HEIGHTMAP NORMALMAP SCALE rgb|byte rgb|rgba SEPARATOR\n");
        return 2;
    }
    std::printf("%s\n", quilvane::kVersion);
    quilvane::WriteCommandInputs inputs;
    inputs.HeightMapFileName = argv[1];
    inputs.NormalMapFileName = argv[2];
    inputs.ScaleText = argv[3];
    inputs.ReadLayout = std::string(argv[4]) == "byte" ? quilvane::SampleLayout::OneByte : quilvane::SampleLayout::RGB;
    inputs.WriteFormat = std::string(argv[5]) == "rgba" ? quilvane::OutputFormat::RGBA : quilvane::OutputFormat::RGB;
    inputs.DecimalSeparator = argv[6][0];
    try {
        quilvane::WriteCommand(inputs);
    } catch (const quilvane::QuilvaneError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
