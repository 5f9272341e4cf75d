// The texts that describe the command: its description, the notes after
// the options, and the help of each option from the table of options
// (<quilvane/Options.h>). `quilvane --help` shows them, and the man page
// made at build time carries the same words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quilvane {

// `text` broken into lines of at most `width` columns at its spaces, every
// line after the first indented by `indent` spaces.
std::string Wrapped(const std::string& text, std::size_t width = 79, std::size_t indent = 0);

// The usage lines' forms of the command, without the program's name.
inline constexpr const char* kUsageForms[] = {"[OPTIONS] HEIGHTMAP NORMALMAP", "[OPTIONS] [BATCH OPTIONS] INPUT..."};

// What the operands are.
inline constexpr const char* kOperandsHelp = "HEIGHTMAP NORMALMAP for one file; height maps and folders of them for a batch";

// What the command does, naming the formats of the table (the formats must
// be registered).
std::string CommandDescription();

// The notes after the options, paragraph by paragraph: the words of --axes
// and --edges from the table of options, the terrain options together, the
// two forms, what a batch takes and writes, the exit status and examples.
// Lines that start with two spaces are laid out as they stand.
std::vector<std::string> CommandNotes();

}  // namespace quilvane
