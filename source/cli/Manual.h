// The man page and the bash completion of quilvane, made from the table of
// options (<quilvane/Options.h>) and the help's texts at build time, so that
// they always name the options the program has.
#pragma once

#include <string>

namespace quilvane {

// quilvane.1 in roff (man(7)): the usage, the description, every option of
// the command line with its values and default, and the help's notes.
std::string ManPage();

// A bash completion script: the options, the words of each choice, folders
// for --output-dir, files for the operands.
std::string BashCompletion();

}  // namespace quilvane
