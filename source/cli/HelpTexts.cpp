/*
 * Builds the prose of the help at run time: the opening description and the notes after the
 * options. Format names and extensions come from the registered image formats and the words of
 * choices from the option table, so those parts follow the tables; the rest is fixed text with its
 * line breaks set by hand. CommandNotes puts WordLines and ManyFiles among its fixed paragraphs,
 * and these two and CommandDescription lay out their variable parts with Wrapped. CommandNotes
 * reads the formats too, so they must be registered before it is called as well.
 */
#include "HelpTexts.h"

#include <quilvane/ImageFormats.h>
#include <quilvane/Options.h>

namespace quilvane {
namespace {

// The words of a choice, one line each: "  wrap     the pixel on the ...",
// wrapped beside the word.
std::string WordLines(const std::string& name) {
    std::string lines;
    // `name` must be an option of the table: what FindOption returns is dereferenced at once.
    for (const OptionWord& word : FindOption(name)->Words) {
        // A word too long for its column takes a line of its own.
        std::string line = "  " + word.Word;
        // Two spaces and a word of up to 8 letters make 10 columns, which leaves at least one
        // space before the help at column 11.
        if (line.size() > 10) {
            lines += line + "\n";
            line.clear();
        }
        // For a word that took its own line this gives 11 spaces, so its help starts on the line
        // below, in the same column as the others.
        line.resize(11, ' ');
        lines += Wrapped(line + word.Help, 76, 11) + "\n";
    }
    return lines;
}

// The files a batch takes out of folders, and the extensions its normal maps
// keep, from the table of formats.
std::string ManyFiles() {
    std::vector<std::string> scanned;
    for (const std::string& extension : ScannedExtensions()) scanned.push_back("*" + extension);
    std::string kept;
    // Only formats that can write a normal map count here. substr(1) takes off the dot, so ".bmp"
    // is listed as "bmp".
    for (const auto& format : RegisteredImageFormats())
        if (format->WritesNormalMaps())
            for (const std::string& extension : format->Extensions())
                kept += (kept.empty() ? "" : ", ") + extension.substr(1);
    return Wrapped(
        "Many files: any other number of operands, or any batch option, converts every operand: a file is taken "
        "whatever its extension, a folder gives its " +
        Listed(scanned) +
        " files (and those of its subfolders with --recursive). Each normal map is written next to its height map, "
        "or into --output-dir (repeating the layout of the subfolders), named by the pattern, NAME being the height "
        "map's name without its extension and EXT its extension where the normal map can keep that format (" +
        kept +
        "), else png. A file found in a folder that is the normal map of another height map of the same run is not "
        "converted, so running a batch again does not convert its own results. Add --batch to convert exactly two "
        "files.");
}

}  // namespace

// Goes through the text word by word, `column` counting the characters on the current line, and
// writes the gap before a word only once it knows whether the word fits. Only spaces separate
// words: a line break inside `text` would count as a letter and leave the column running, so
// callers pass one paragraph at a time.
std::string Wrapped(const std::string& text, std::size_t width, std::size_t indent) {
    std::string lines;
    std::size_t column = 0;
    std::size_t start = 0;
    // Spaces at the start (an indented first line) are kept as they stand.
    while (start < text.size() && text[start] == ' ') {
        lines += ' ';
        ++column;
        ++start;
    }
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::size_t length = end - start;
        // A line may fill `width` exactly: with width 76 and column 70, a word of 5 letters still
        // fits and one of 6 moves down. A word longer than the width is not cut, and the first
        // word stays where it is even when it is too long.
        if (!first && column + 1 + length > width) {
            lines += '\n' + std::string(indent, ' ');
            column = indent;
        } else if (!first) {
            lines += ' ';
            ++column;
        }
        // A word that ends in spaces (the column of a word list) keeps them.
        while (end < text.size() && text[end] == ' ' && end + 1 < text.size() && text[end + 1] == ' ') ++end;
        // In "  wrap     the" the word keeps 4 of its 5 spaces; the fifth is the separator that
        // the next pass writes back, so the help begins at column 11.
        lines.append(text, start, end - start);
        column += end - start;
        first = false;
        start = end + 1;
    }
    return lines;
}

std::string CommandDescription() {
    std::vector<std::string> read;
    std::vector<std::string> written;
    // One format that reads 16 bits or floating point is enough for the description to name that
    // depth.
    bool sixteen = false, floats = false;
    for (const auto& format : RegisteredImageFormats()) {
        read.push_back(format->Name());
        if (format->WritesNormalMaps()) written.push_back(format->Name());
        sixteen = sixteen || format->Traits().Reads16Bits;
        floats = floats || format->Traits().ReadsFloat;
    }
    const std::string depths = std::string(sixteen ? "8 or 16 bits" : "8 bits") + (floats ? " or floating point" : "");
    // Only this sentence grows with the table of formats, so only it is wrapped; the lines after
    // it are broken by hand.
    return Wrapped("Turns a height map (" + Listed(read, "or") + "; " + depths + ") into a normal map (" +
                   Listed(written, "or") + ", by its extension).") +
           "\n" +
           "Each pixel's normal comes from the height steps to its neighbours: two slopes\n"
           "in red and green (--axes says which), blue points up. A larger scale gives a\n"
           "flatter map; a negative scale flips red and green.";
}

// Each element is one note ending in a line break, which the help counts on: it joins the notes
// with one more break, for a blank line between them, and cuts the last. Running text must not
// start with two spaces, or the man page sets it as a list. The commas part the notes: without
// one, neighbouring literals would merge into a single note.
std::vector<std::string> CommandNotes() {
    return {
        "Axes (--axes): which slope goes into red and green, each with its sign flipped\n"
        "(a rise gives a value below 128):\n" +
            WordLines("axes"),
        "Edges (--edges): the neighbour a pixel on the edge takes where it has none:\n" + WordLines("edges"),
        "Kernels (--kernel): the height steps that give each pixel's two slopes, each\n"
        "divided so that a plane rising one unit a pixel gives 1, rounded once:\n" +
            WordLines("kernel"),
        "Terrain: heights in metres (or any unit) with --pixel-size auto take each\n"
        "GeoTIFF's pixel size; --scale 10 --pixel-size auto (or --true-slopes) gives\n"
        "the true surface normal where heights and pixels share a unit. Missing\n"
        "pixels (--nodata) get a flat normal and alpha 0; their neighbours take\n"
        "themselves in their place. --edges mosaic converts a batch of georeferenced\n"
        "tiles so that their normal maps join as the whole raster's would.\n",
        "One file: exactly two operands and no batch option convert HEIGHTMAP into\n"
        "NORMALMAP, replacing it if it exists.\n",
        ManyFiles() + "\n",
        "A batch writes only regular files: a normal map's name that exists as a\n"
        "symbolic link, a pipe, a device or a folder fails (the one-file form writes\n"
        "through a link to its target). A subfolder below --output-dir that is a\n"
        "symbolic link is not written through either. A pipe named as a height map\n"
        "is waited for 10 seconds at most; pipes and devices in folders are passed\n"
        "over.\n"
        "Files are converted several at a time; one failing file does not stop the\n"
        "others, and every failure is reported with the file's name. A progress line\n"
        "is shown when the standard error is a terminal; a summary ends the run.\n",
        "Exit status: 0 when every file was converted (or skipped with\n"
        "--no-overwrite), 1 when a conversion failed or the run was interrupted, 2 for\n"
        "a mistake on the command line; ended by a signal, the status says so. An\n"
        "existing normal map is never left damaged by a failure, and no temporary\n"
        "file is left behind. A first Ctrl-C lets a batch finish the files in\n"
        "progress; a second one, SIGTERM, SIGHUP or SIGQUIT end it at once.\n",
        "Examples:\n"
        "  quilvane --scale 0.5 rock.bmp rock_normal.bmp\n"
        "  quilvane --recursive --output-dir normals --pattern NAME_n.bmp textures\n",
    };
}

}  // namespace quilvane
