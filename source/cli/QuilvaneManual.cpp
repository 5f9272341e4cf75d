// quilvane-manual: writes quilvane's man page and bash completion into the
// folder it is given, at build time (source/cli/CMakeLists.txt).
#include <fstream>
#include <iostream>
#include <string>


#include "Manual.h"

namespace {

bool WriteText(const std::string& name, const std::string& text) {
    std::ofstream file(name, std::ios::binary);
    file << text;
    file.close();
    if (!file) std::cerr << "quilvane-manual: cannot write " << name << '\n';
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: quilvane-manual FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    const bool written = WriteText(folder + "/quilvane.1", quilvane::ManPage()) &&
                         WriteText(folder + "/quilvane.bash", quilvane::BashCompletion());
    return written ? 0 : 1;
}
