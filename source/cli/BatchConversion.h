// Batch conversion: many height maps in one run of the command line, several
// at a time. Every file goes through the same write command as a single
// conversion, so the bytes, the messages and the safe replacement of an
// existing normal map are the same; one failing file does not stop the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <quilvane/WriteCommand.h>

namespace quilvane {

// NAME stands for the height map's file name without its extension, EXT for
// its extension where the normal map can be written in that format (bmp,
// png, tga, tif, tiff), else png: the normal map keeps the height map's
// format where it can.
inline constexpr const char* kDefaultNamePattern = "NAME_normal.EXT";

struct BatchOptions {
    std::vector<std::string> Inputs;  // height-map files and folders, as given
    bool Recursive = false;           // take the height maps of subfolders too
    std::string OutputFolder;         // empty: each normal map next to its height map
    std::string NamePattern = kDefaultNamePattern;
    int Jobs = 0;                     // conversions at once; 0: one per hardware thread
    bool NoOverwrite = false;         // leave existing normal maps alone, skipping their height maps
    bool Mosaic = false;              // the height maps are georeferenced tiles of one raster (Mosaic.h)
    WriteCommandInputs Conversion;    // scale, layout, format, separator; the names are not used
};

enum class BatchAction { Convert, SkipExisting, Fail };

// One height map of a batch and what becomes of it.
struct BatchItem {
    std::string HeightMapFileName;
    std::string NormalMapFileName;
    std::string OutputFolder;  // the -o folder it goes below (its subfolders are not followed as links), or ""
    std::int64_t Bytes = 0;  // the height map's size when planned, for the progress display
    BatchAction Action = BatchAction::Convert;
    std::string Message;     // why it fails (Fail), as the user sees it
};

// Returns `text` as it may be printed on a terminal: control characters
// (C0, DEL and C1) shown as \xNN, so that a name or a scale text cannot move
// the cursor, recolour or retitle the terminal, or fake a line of output.
// Names and messages carry the raw text; it is escaped where it is printed.
std::string ForTerminal(const std::string& text);

// The descriptors one conversion holds at once: the height map, the normal
// map's folder and its temporary file.
inline constexpr int kDescriptorsPerConversion = 3;

// How many more files the process may open now (its limit less the ones
// open); a large number where the limit is high or unknown.
int FreeDescriptors();

// Returns why `pattern` cannot name normal maps, or "" when it can: it must
// contain NAME (or every height map would write the same file) and no folder.
std::string NamePatternProblem(const std::string& pattern);

// Lists the height maps of a batch in order and the normal map of each.
// Files are taken as given, whatever their extension; folders give their
// *.bmp files (any case), sorted by name, and with Recursive those of their
// subfolders, whose layout is repeated under OutputFolder. Nothing is written.
// A height map named twice is converted once. A *.bmp found in a folder that
// is another height map's normal map in this batch is left out, so running
// the same batch again does not convert its own results. Items that cannot
// be converted are kept with Action Fail and their message: a folder that
// cannot be read, two height maps that would write the same normal map, a
// named height map that another one's normal map would replace.
std::vector<BatchItem> PlanBatch(const BatchOptions& options);

struct BatchProgress {
    int FilesDone = 0;
    int Files = 0;
    std::int64_t BytesDone = 0;
    std::int64_t Bytes = 0;
    double Seconds = 0;
};

struct BatchResult {
    int Converted = 0;
    int Skipped = 0;     // normal map exists (NoOverwrite)
    int Failed = 0;      // failed items of the plan included
    int NotStarted = 0;  // left when stopped
    std::int64_t Bytes = 0;
    double Seconds = 0;
};

struct BatchCallbacks {
    // A height map failed; `message` is the error's text without the period
    // rule applied. Called one at a time: from the calling thread for the
    // failures of the plan, then from the converting threads.
    std::function<void(const BatchItem&, const std::string& message)> Failed;
    // Called about five times a second from the calling thread while files
    // are converted, and once at the end.
    std::function<void(const BatchProgress&)> Progress;
};

// Converts the Convert items of `items`, at most `jobs` at a time (0: one
// per hardware thread). With several at once each conversion gets a share
// of the cores instead of all of them. Once `stop` turns true no new file is
// started; the files in progress finish.
// With `mosaic` the files are tiles of one raster: each is converted once
// the tiles it takes edges from are (Mosaic.h), with clamp at the edges of
// the set.
BatchResult RunBatch(const std::vector<BatchItem>& items, const WriteCommandInputs& conversion, int jobs,
                     const BatchCallbacks& callbacks, const std::atomic<bool>* stop = nullptr, bool mosaic = false);

struct BatchDisplay {
    bool DryRun = false;    // list what would be written, convert nothing
    bool Quiet = false;     // no progress and no summary; failures are still reported
    bool Progress = false;  // draw a progress line on `errors` (a terminal)
};

// The batch form of the command line, start to end: checks the scale, plans,
// converts (or lists, for a dry run), reports every failing file on `errors`
// and the summary on `out`. Returns the exit status: 0 when every height map
// was converted or skipped, 1 otherwise.
int BatchCommand(const BatchOptions& options, const BatchDisplay& display, std::ostream& out, std::ostream& errors,
                 const std::atomic<bool>* stop = nullptr);

// Runs `action`; returns nothing when it succeeds, or the message of the
// exception that ended it, before the period rule (MessageForDisplay). The one
// place where this front end turns an exception into words: a failed
// allocation says "Out of memory" whoever made it, and nothing escapes.
std::optional<std::string> FailureOf(const std::function<void()>& action);

// Whether the standard error stream is a terminal (BatchTerminal*.cpp).
bool StandardErrorIsTerminal();

}  // namespace quilvane
