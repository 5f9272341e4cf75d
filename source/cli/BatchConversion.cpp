#include "BatchConversion.h"
#include "TerminalProgress.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string_view>
#include <system_error>

#include <quilvane/ImageFormats.h>
#include <quilvane/Mosaic.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/ScaleText.h>
#include <quilvane/FileRules.h>
#include <quilvane/SystemError.h>
#include <quilvane/WorkerThreads.h>

namespace quilvane {

namespace fs = std::filesystem;

std::optional<std::string> FailureOf(const std::function<void()>& action) {
    try {
        action();
        return std::nullopt;
    } catch (...) {
        return MessageOfException(std::current_exception());
    }
}

namespace {

constexpr const char* kNameToken = "NAME";
constexpr const char* kExtensionToken = "EXT";

// A height map found while planning, before its normal map is named.
struct Candidate {
    fs::path HeightMap;
    fs::path OutputSubfolder;  // below OutputFolder, repeating the layout of a scanned folder
    bool Named = false;        // named by the user rather than found in a folder
    std::string Failure;       // set for a folder that cannot be read
};

// An item of the plan while its clashes are looked for.
struct PlannedItem {
    BatchItem Item;
    bool Named = false;        // named by the user: fails, rather than being left out, when it clashes
    std::string HeightMapKey;  // FileKey of each file, worked out once; empty for a Fail item
    std::string NormalMapKey;
};

// Whether a folder's file is taken as a height map: one in a format of the
// table that folders are scanned for (JPEG and PNM files, more often
// photographs than heights, are converted when named but not picked up).
bool HasHeightMapExtension(const fs::path& path) {
    const std::vector<std::string> scanned = ScannedExtensions();
    const std::string extension = ExtensionOf(path.filename().string());
    return std::find(scanned.begin(), scanned.end(), extension) != scanned.end();
}

// What EXT stands for in the name of `heightMap`'s normal map: its own
// extension, in lower case, where a normal map is written in that format,
// else png where PNG is written, else bmp.
std::string NormalMapExtension(const fs::path& heightMap) {
    const std::string extension = ExtensionOf(heightMap.filename().string());
    if (FormatOfNormalMap(extension)) return extension.substr(1);
    return FormatOfNormalMap(".png") ? "png" : "bmp";
}

// The entries of `folder` sorted by name, or the message of why it cannot
// be read.
std::vector<fs::directory_entry> SortedEntries(const fs::path& folder, std::string& failure) {
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(*it);
    if (error) {
        failure = SystemErrorMessage(error, folder.string());
        return {};
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    return entries;
}

// Adds the height maps (HasHeightMapExtension) of `root` in name order, and with `recursive` those of its
// subfolders after each subfolder's place in that order. Linked folders are
// not entered, so a link cannot make the walk go round in circles or out of
// the tree it was given. Only regular files are taken: a pipe or a device
// named like a height map in a folder is passed over. The walk keeps its own list of the
// folders it is in rather than calling itself, so a tree thousands of
// levels deep needs no more stack than a flat one.
void ScanFolder(const fs::path& root, bool recursive, std::vector<Candidate>& found) {
    struct Level {
        std::vector<fs::directory_entry> Entries;
        std::size_t Next = 0;
    };
    std::vector<Level> levels;
    auto enter = [&](const fs::path& folder) {
        std::string failure;
        Level level{SortedEntries(folder, failure)};
        if (!failure.empty())
            found.push_back({folder, {}, false, failure});
        else
            levels.push_back(std::move(level));
    };
    enter(root);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.Next == level.Entries.size()) {
            levels.pop_back();
            continue;
        }
        const fs::directory_entry entry = level.Entries[level.Next++];
        std::error_code ignored;
        if (recursive && entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            enter(entry.path());  // `level` may move: not used after this
        } else if (HasHeightMapExtension(entry.path()) && entry.is_regular_file(ignored)) {
            fs::path below = entry.path().parent_path().lexically_relative(root);
            if (below == ".") below.clear();
            found.push_back({entry.path(), below, false, {}});
        }
    }
}

// The key under which two names of the same file compare equal, as far as
// the names tell (links of the existing part of the path resolved).
std::string FileKey(const fs::path& path) {
    std::error_code error;
    fs::path key = fs::weakly_canonical(path, error);
    if (error) key = fs::absolute(path, error).lexically_normal();
    return key.string();
}

// The pattern with NAME and EXT replaced, read once from left to right so
// that a height map's name holding either word stays as it is.
std::string ExpandPattern(const std::string& pattern, const std::string& name, const std::string& extension) {
    std::string expanded;
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern.compare(at, std::string_view(kNameToken).size(), kNameToken) == 0) {
            expanded += name;
            at += std::string_view(kNameToken).size();
        } else if (pattern.compare(at, std::string_view(kExtensionToken).size(), kExtensionToken) == 0) {
            expanded += extension;
            at += std::string_view(kExtensionToken).size();
        } else {
            expanded += pattern[at++];
        }
    }
    return expanded;
}

// The height maps the operands give, in order: a file as it is named, a
// folder by ScanFolder.
std::vector<Candidate> CollectCandidates(const BatchOptions& options) {
    std::vector<Candidate> candidates;
    for (const std::string& input : options.Inputs) {
        std::error_code error;
        const fs::path path(input);
        if (fs::is_directory(path, error))
            ScanFolder(path, options.Recursive, candidates);
        else
            // A missing or unreadable file fails in the conversion, with the
            // message a single conversion gives.
            candidates.push_back({path, {}, true, {}});
    }
    return candidates;
}

// Names the normal map of each candidate by the pattern, next to its height
// map or below OutputFolder. A height map met before under any of its names
// is left out, so that it is converted once.
std::vector<PlannedItem> NameNormalMaps(const std::vector<Candidate>& candidates, const BatchOptions& options) {
    std::vector<PlannedItem> planned;
    std::set<std::string> heightMaps;
    for (const Candidate& candidate : candidates) {
        PlannedItem next;
        next.Item.HeightMapFileName = candidate.HeightMap.string();
        next.Named = candidate.Named;
        if (!candidate.Failure.empty()) {
            next.Item.Action = BatchAction::Fail;
            next.Item.Message = candidate.Failure;
            planned.push_back(next);
            continue;
        }
        next.HeightMapKey = FileKey(candidate.HeightMap);
        if (!heightMaps.insert(next.HeightMapKey).second) continue;
        const fs::path folder = options.OutputFolder.empty() ? candidate.HeightMap.parent_path()
                                                             : fs::path(options.OutputFolder) / candidate.OutputSubfolder;
        const std::string name = ExpandPattern(options.NamePattern, candidate.HeightMap.stem().string(),
                                               NormalMapExtension(candidate.HeightMap));
        next.Item.NormalMapFileName = (folder / name).string();
        next.Item.OutputFolder = options.OutputFolder;
        next.NormalMapKey = FileKey(next.Item.NormalMapFileName);
        std::error_code error;
        const auto size = fs::file_size(candidate.HeightMap, error);
        next.Item.Bytes = error ? 0 : static_cast<std::int64_t>(size);
        planned.push_back(next);
    }
    return planned;
}

// Settles the files that two height maps of the batch would share; the
// first in order wins. A height map that another one's normal map would
// replace is left out when it was found in a folder (it is one of this
// batch's own results from an earlier run) and fails when it was named. A
// height map whose normal map an earlier one writes fails.
std::vector<BatchItem> FindClashes(const std::vector<PlannedItem>& planned) {
    // Whose normal map each file is.
    std::map<std::string, std::size_t> writers;
    for (std::size_t i = 0; i < planned.size(); ++i)
        if (planned[i].Item.Action != BatchAction::Fail) writers.emplace(planned[i].NormalMapKey, i);

    std::vector<BatchItem> items;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        BatchItem item = planned[i].Item;
        if (item.Action != BatchAction::Fail) {
            const auto replacedBy = writers.find(planned[i].HeightMapKey);
            if (replacedBy != writers.end() && replacedBy->second != i) {
                if (!planned[i].Named) continue;  // found in a folder: one of this batch's own results
                item.Action = BatchAction::Fail;
                item.Message = "Is also the normal map of " + planned[replacedBy->second].Item.HeightMapFileName;
            } else if (const std::size_t first = writers.at(planned[i].NormalMapKey); first != i) {
                item.Action = BatchAction::Fail;
                item.Message = "Its normal map " + item.NormalMapFileName + " is also that of " +
                               planned[first].Item.HeightMapFileName;
            }
        }
        items.push_back(item);
    }
    return items;
}

// Skips the height maps whose normal map exists, as anything at all (a
// dangling link included): NoOverwrite leaves every such name alone.
void SkipExistingNormalMaps(std::vector<BatchItem>& items) {
    for (BatchItem& item : items) {
        std::error_code error;
        if (item.Action == BatchAction::Convert && fs::exists(fs::symlink_status(item.NormalMapFileName, error)))
            item.Action = BatchAction::SkipExisting;
    }
}

// Makes the folder a normal map goes into, with the folders on the way: an
// output folder, or a subfolder repeating the input's layout below it. An
// existing one is used as it is. Below the output folder nothing is made
// through a symbolic link: making stops at the link, and writing the normal
// map then fails there (FileRules).
void MakeFolderFor(const BatchItem& item) {
    const fs::path folder = fs::path(item.NormalMapFileName).parent_path();
    std::error_code error;
    auto make = [&](const fs::path& path) {
        if (fs::is_directory(path, error)) return;
        fs::create_directories(path, error);
        if (error)
            RaiseError("Cannot create folder " + path.string() + ": " + SystemErrorMessage(error, path.string()));
    };
    if (folder.empty()) return;
    if (item.OutputFolder.empty()) {
        make(folder);
        return;
    }
    const fs::path base(item.OutputFolder);
    make(base);
    fs::path reached = base;
    for (const fs::path& part : folder.lexically_relative(base)) {
        if (part.empty() || part == ".") continue;
        reached /= part;
        const fs::file_status status = fs::symlink_status(reached, error);
        if (fs::is_symlink(status)) return;
        if (!fs::exists(status)) make(reached);
    }
}

// Converts one height map; returns nothing or the failure's message. Nothing
// may escape a converting thread.
std::optional<std::string> ConvertOne(const BatchItem& item, const WriteCommandInputs& conversion) {
    return FailureOf([&] {
        // A batch stays in what it was given: no writing through a link or
        // into a pipe or device at a normal map's name, no endless wait on a
        // pipe named as a height map.
        WriteCommandInputs inputs = conversion;  // a mosaic's tile keeps its edges here
        inputs.HeightMapFileName = item.HeightMapFileName;
        inputs.NormalMapFileName = item.NormalMapFileName;
        inputs.Rules.Batch = true;
        inputs.Rules.OutputFolder = item.OutputFolder;
        MakeFolderFor(item);
        WriteCommand(inputs);
    });
}

// One RunBatch: the converting threads take files from a shared counter and
// record what became of them, while the calling thread shows the progress.
class BatchRun {
public:
    BatchRun(const WriteCommandInputs& conversion, const BatchCallbacks& callbacks, const std::atomic<bool>* stop)
        : start_(std::chrono::steady_clock::now()), conversion_(conversion), callbacks_(callbacks), stop_(stop) {}

    // Takes the Convert items as the work; counts the others, reporting the
    // failures of the plan.
    void CollectWork(const std::vector<BatchItem>& items) {
        for (const BatchItem& item : items) {
            if (item.Action == BatchAction::Convert) {
                work_.push_back(&item);
                progress_.Bytes += item.Bytes;
            } else if (item.Action == BatchAction::SkipExisting) {
                ++result_.Skipped;
            } else {
                ++result_.Failed;
                if (callbacks_.Failed) callbacks_.Failed(item, item.Message);
            }
        }
        progress_.Files = static_cast<int>(work_.size());
    }

    // Converts the work, `jobs` files at a time (0: one per hardware thread),
    // fewer when there are not the descriptors for so many.
    BatchResult Convert(int jobs, bool mosaic) {
        const int hardware = HardwareThreads();
        jobs = std::clamp(jobs > 0 ? jobs : hardware, 1, std::max(1, progress_.Files));
        jobs = std::max(1, std::min(jobs, FreeDescriptors() / kDescriptorsPerConversion));
        // Each of several conversions at once gets its share of the cores;
        // every one of them would otherwise start a thread per core.
        conversion_.ConversionThreads = jobs > 1 ? std::max(1, hardware / jobs) : 0;

        if (mosaic) PlanMosaic(jobs);
        WorkerThreads pool(jobs, [this] { ConvertFiles(); });
        if (pool.Started() > 0)
            ShowProgressUntilDone(pool.Started());
        else
            ConvertFiles();  // not one thread to be had: the calling thread converts
        pool.Join();

        progress_.Seconds = Elapsed();
        if (callbacks_.Progress) callbacks_.Progress(progress_);
        result_.NotStarted = progress_.Files - progress_.FilesDone;
        result_.Seconds = progress_.Seconds;
        return result_;
    }

private:
    // Places the work's tiles on their grid (those that cannot be placed
    // fail at once), then reads, `jobs` tiles at a time, the edge pixels
    // that tiles take from their neighbours. The tiles then convert in any
    // order.
    void PlanMosaic(int jobs) {
        std::vector<std::string> names;
        for (const BatchItem* item : work_) names.push_back(item->HeightMapFileName);
        mosaic_.emplace(names, conversion_);
        for (std::size_t i = 0; i < work_.size(); ++i)
            if (!mosaic_->Problem(i).empty()) Record(*work_[i], mosaic_->Problem(i));
        std::atomic<std::size_t> next{0};
        const auto readEdges = [&] {
            for (std::size_t i = next++; i < work_.size() && !(stop_ && stop_->load()); i = next++)
                if (mosaic_->Problem(i).empty() && mosaic_->Supplies(i)) mosaic_->ReadEdges(i);
        };
        WorkerThreads pool(jobs, readEdges);
        if (pool.Started() == 0) readEdges();
        pool.Join();
    }

    // One converting thread: the next file until none is left or the run
    // is stopped.
    void ConvertFiles() {
        if (mosaic_)
            ConvertTiles();
        else
            ConvertInOrder();
        const std::lock_guard<std::mutex> guard(lock_);
        ++workersDone_;
        workerDone_.notify_all();
    }

    // The files as they come.
    void ConvertInOrder() {
        for (;;) {
            if (stop_ && stop_->load()) break;
            const std::size_t index = next_++;
            if (index >= work_.size()) break;
            Record(*work_[index], ConvertOne(*work_[index], conversion_));
        }
    }

    // The tiles of a mosaic that could be placed, each given the pixels
    // beyond its edges that the first pass read.
    void ConvertTiles() {
        for (;;) {
            if (stop_ && stop_->load()) break;
            const std::size_t index = next_++;
            if (index >= work_.size()) break;
            if (!mosaic_->Problem(index).empty()) continue;  // recorded when placed
            WriteCommandInputs inputs = conversion_;
            std::optional<std::string> failure = mosaic_->Prepare(index, inputs);
            if (!failure) failure = ConvertOne(*work_[index], inputs);
            mosaic_->Finished(index);
            Record(*work_[index], failure);
        }
    }

    void Record(const BatchItem& item, const std::optional<std::string>& failure) {
        const std::lock_guard<std::mutex> guard(lock_);
        ++progress_.FilesDone;
        progress_.BytesDone += item.Bytes;
        if (failure) {
            ++result_.Failed;
            if (callbacks_.Failed) callbacks_.Failed(item, *failure);
        } else {
            ++result_.Converted;
            result_.Bytes += item.Bytes;
        }
    }

    // Shows the progress about five times a second until `workers` threads
    // have run out of files.
    void ShowProgressUntilDone(int workers) {
        std::unique_lock<std::mutex> guard(lock_);
        while (workersDone_ < workers) {
            workerDone_.wait_for(guard, std::chrono::milliseconds(200));
            progress_.Seconds = Elapsed();
            if (callbacks_.Progress && workersDone_ < workers) callbacks_.Progress(progress_);
        }
    }

    double Elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    const std::chrono::steady_clock::time_point start_;
    WriteCommandInputs conversion_;  // with the threads of each conversion
    const BatchCallbacks& callbacks_;
    const std::atomic<bool>* stop_;
    std::vector<const BatchItem*> work_;
    std::atomic<std::size_t> next_{0};  // the next file of work_ to take
    std::optional<Mosaic> mosaic_;      // the work's tiles, for a mosaic
    std::mutex lock_;                   // guards what follows and the Failed callback
    std::condition_variable workerDone_;
    int workersDone_ = 0;
    BatchProgress progress_;
    BatchResult result_;
};

// The batch's progress line: files and bytes done, rate and time left.
void DrawProgress(ProgressLine& line, const BatchProgress& p) {
    // Appended piece by piece: "[" + std::to_string(...) trips a false
    // -Wrestrict warning in GCC 12.
    std::string text = "[";
    text += std::to_string(p.FilesDone);
    text += '/';
    text += std::to_string(p.Files);
    text += " files] ";
    text += FormatBytes(p.BytesDone) + " of " + FormatBytes(p.Bytes);
    if (p.BytesDone > 0 && p.Seconds > 0) {
        const double rate = static_cast<double>(p.BytesDone) / p.Seconds;
        text += ", " + FormatBytes(static_cast<std::int64_t>(rate)) + "/s, " +
                FormatDuration(static_cast<double>(p.Bytes - p.BytesDone) / rate) + " left";
    }
    line.Show(text);
}

std::string Count(int n, const char* what) { return std::to_string(n) + " " + what; }

void ReportFailure(std::ostream& errors, const BatchItem& item, const std::string& message) {
    errors << ForTerminal(item.HeightMapFileName) << ": " << ForTerminal(MessageForDisplay(message)) << '\n';
}

// A scale the conversion cannot take fails every file alike: said once,
// before any file is touched. Returns whether the scale can be taken.
bool CheckScale(const WriteCommandInputs& conversion, std::ostream& errors) {
    const std::optional<std::string> failure =
        FailureOf([&] { ScaleFromText(conversion.ScaleText, conversion.DecimalSeparator); });
    if (failure) errors << ForTerminal(MessageForDisplay(*failure)) << '\n';
    return !failure;
}

// Too few descriptors for a single conversion fail every file alike: said
// once. Returns whether one conversion at least can run.
bool CheckDescriptors(const std::vector<BatchItem>& items, std::ostream& errors) {
    const bool work = std::any_of(items.begin(), items.end(),
                                  [](const BatchItem& item) { return item.Action == BatchAction::Convert; });
    const int free = FreeDescriptors();
    if (!work || free >= kDescriptorsPerConversion) return true;
    errors << ForTerminal(MessageForDisplay(std::string(kTooManyOpenFiles) + ": a conversion needs " +
                                            std::to_string(kDescriptorsPerConversion) + " file descriptors and " +
                                            std::to_string(std::max(0, free)) + " are free; raise ulimit -n"))
           << '\n';
    return false;
}

// Lists what the batch would write and reports what would fail, converting
// nothing. Returns the exit status the run would have at best.
int DryRun(const std::vector<BatchItem>& items, bool quiet, std::ostream& out, std::ostream& errors) {
    int convert = 0, skip = 0, fail = 0;
    for (const BatchItem& item : items) {
        if (item.Action == BatchAction::Fail) {
            ReportFailure(errors, item, item.Message);
            ++fail;
            continue;
        }
        out << ForTerminal(item.HeightMapFileName) << " -> " << ForTerminal(item.NormalMapFileName);
        if (item.Action == BatchAction::SkipExisting) {
            out << " (exists, skipped)";
            ++skip;
        } else {
            ++convert;
        }
        out << '\n';
    }
    if (!quiet) {
        out << Count(convert, "to convert") << ", " << Count(fail, "failed");
        if (skip > 0) out << ", " << Count(skip, "skipped (normal map exists)");
        out << '\n';
    }
    return fail == 0 ? 0 : 1;
}

// Converts the plan, reporting each failure on `errors` as it comes; with
// `progress` the progress line is kept below them there, and wiped at the end.
BatchResult ConvertAll(const std::vector<BatchItem>& items, const BatchOptions& options, bool progress,
                       std::ostream& errors, const std::atomic<bool>* stop) {
    ProgressLine line(errors);
    BatchCallbacks callbacks;
    callbacks.Failed = [&](const BatchItem& item, const std::string& message) {
        if (progress) line.Clear();
        ReportFailure(errors, item, message);
    };
    if (progress) callbacks.Progress = [&line](const BatchProgress& p) { DrawProgress(line, p); };
    const BatchResult result = RunBatch(items, options.Conversion, options.Jobs, callbacks, stop, options.Mosaic);
    if (progress) {
        line.Clear();
        errors << '\r' << std::flush;
    }
    return result;
}

void ReportSummary(const BatchResult& result, bool interrupted, std::ostream& out) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", result.Seconds);
    out << Count(result.Converted, "converted") << ", " << Count(result.Failed, "failed");
    if (result.Skipped > 0) out << ", " << Count(result.Skipped, "skipped (normal map exists)");
    if (result.NotStarted > 0 || interrupted) out << ", " << Count(result.NotStarted, "not started (interrupted)");
    out << "; " << FormatBytes(result.Bytes) << " in " << seconds << '\n';
}

}  // namespace

std::string ForTerminal(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // C1 controls in UTF-8: U+0080 to U+009F, two bytes each.
        const bool c1 = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (byte >= 0x20 && byte != 0x7f && !c1) {
            shown += text[i];
            continue;
        }
        for (int n = c1 ? 2 : 1; n > 0; --n, ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            shown += "\\x";
            shown += kHex[b >> 4];
            shown += kHex[b & 15];
        }
        --i;
    }
    return shown;
}

std::string NamePatternProblem(const std::string& pattern) {
    if (pattern.find(kNameToken) == std::string::npos)
        return "The name pattern must contain NAME (the height map's name without its extension): " + pattern;
    if (pattern.find('/') != std::string::npos || pattern.find('\\') != std::string::npos)
        return "The name pattern names a file, not a folder (use --output-dir): " + pattern;
    return {};
}

std::vector<BatchItem> PlanBatch(const BatchOptions& options) {
    std::vector<BatchItem> items = FindClashes(NameNormalMaps(CollectCandidates(options), options));
    if (options.NoOverwrite) SkipExistingNormalMaps(items);
    return items;
}

BatchResult RunBatch(const std::vector<BatchItem>& items, const WriteCommandInputs& conversion, int jobs,
                     const BatchCallbacks& callbacks, const std::atomic<bool>* stop, bool mosaic) {
    BatchRun run(conversion, callbacks, stop);
    run.CollectWork(items);
    return run.Convert(jobs, mosaic);
}

int BatchCommand(const BatchOptions& options, const BatchDisplay& display, std::ostream& out, std::ostream& errors,
                 const std::atomic<bool>* stop) {
    if (!CheckScale(options.Conversion, errors)) return 1;
    const std::vector<BatchItem> items = PlanBatch(options);
    if (display.DryRun) return DryRun(items, display.Quiet, out, errors);
    if (!CheckDescriptors(items, errors)) return 1;
    const BatchResult result = ConvertAll(items, options, display.Progress && !display.Quiet, errors, stop);
    // An interrupt that came while the last files were converted still ends
    // the run as interrupted: never a success.
    const bool interrupted = stop && stop->load();
    if (!display.Quiet) ReportSummary(result, interrupted, out);
    return result.Failed == 0 && result.NotStarted == 0 && !interrupted ? 0 : 1;
}

}  // namespace quilvane
