#include "BatchConversion.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include <quilvane/WorkerThreads.h>
#include <quilvane/QuilvaneError.h>
#include <quilvane/ScaleText.h>

namespace quilvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNameToken = "NAME";

// A height map found while planning, before its normal map is named.
struct Candidate {
    fs::path HeightMap;
    fs::path OutputSubfolder;  // below OutputFolder, repeating the layout of a scanned folder
    bool Named = false;        // named by the user rather than found in a folder
    std::string Failure;       // set for a folder that cannot be read
};

bool HasBitmapExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return extension == ".bmp";
}

// The message for a folder that cannot be listed, in the words of a file failure.
std::string FolderFailure(const std::error_code& error) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
        error == std::errc::read_only_file_system)
        return kFileAccessDenied;
    if (error == std::errc::no_such_file_or_directory) return kFileNotFound;
    // A file where a folder of the path should be.
    if (error == std::errc::not_a_directory || error == std::errc::file_exists) return kInvalidFilename;
    if (error == std::errc::no_space_on_device) return kDiskFull;
    if (error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system)
        return kTooManyOpenFiles;
    return "I/O error " + std::to_string(error.value());
}

// Adds the *.bmp of `folder` in name order, and with `recursive` those of its
// subfolders after each subfolder's place in that order. Linked folders are
// not entered, so a link cannot make the walk go round in circles.
void ScanFolder(const fs::path& root, const fs::path& folder, bool recursive, std::vector<Candidate>& found) {
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(*it);
    if (error) {
        found.push_back({folder, {}, false, FolderFailure(error)});
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& entry : entries) {
        std::error_code ignored;
        if (recursive && entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            ScanFolder(root, entry.path(), true, found);
        } else if (HasBitmapExtension(entry.path()) && entry.is_regular_file(ignored)) {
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

std::string ReplaceAll(std::string text, const std::string& token, const std::string& by) {
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + by.size()))
        text.replace(at, token.size(), by);
    return text;
}

std::string FormatBytes(std::int64_t bytes) {
    char text[32];
    const double value = static_cast<double>(bytes);
    if (bytes < 1000)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else if (bytes < 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f kB", value / 1e3);
    else if (bytes < std::int64_t{1000} * 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
    else
        std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
    return text;
}

std::string FormatDuration(double seconds) {
    const auto whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

// Converts one height map; returns "" or the failure's message.
std::string ConvertOne(const BatchItem& item, const WriteCommandInputs& conversion) {
    try {
        WriteCommandInputs inputs = conversion;
        inputs.HeightMapFileName = item.HeightMapFileName;
        inputs.NormalMapFileName = item.NormalMapFileName;
        // An output folder (or a subfolder repeating the input's layout) is
        // made on the way; an existing one is used as it is.
        const fs::path folder = fs::path(item.NormalMapFileName).parent_path();
        std::error_code error;
        if (!folder.empty() && !fs::is_directory(folder, error)) {
            fs::create_directories(folder, error);
            if (error) return "Cannot create folder " + folder.string() + ": " + FolderFailure(error);
        }
        WriteCommand(inputs);
        return {};
    } catch (const QuilvaneError& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (const std::exception& e) {
        // Nothing may escape a converting thread.
        return e.what();
    }
}

}  // namespace

std::string NamePatternProblem(const std::string& pattern) {
    if (pattern.find(kNameToken) == std::string::npos)
        return "The name pattern must contain NAME (the height map's name without its extension): " + pattern;
    if (pattern.find('/') != std::string::npos || pattern.find('\\') != std::string::npos)
        return "The name pattern names a file, not a folder (use --output-dir): " + pattern;
    return {};
}

std::vector<BatchItem> PlanBatch(const BatchOptions& options) {
    std::vector<Candidate> candidates;
    for (const std::string& input : options.Inputs) {
        std::error_code error;
        const fs::path path(input);
        if (fs::is_directory(path, error))
            ScanFolder(path, path, options.Recursive, candidates);
        else
            // A missing or unreadable file fails in the conversion, with the
            // message a single conversion gives.
            candidates.push_back({path, {}, true, {}});
    }

    std::vector<BatchItem> items;
    std::vector<bool> named;
    std::set<std::string> inputKeys;
    for (const Candidate& candidate : candidates) {
        BatchItem item;
        item.HeightMapFileName = candidate.HeightMap.string();
        if (!candidate.Failure.empty()) {
            item.Action = BatchAction::Fail;
            item.Message = candidate.Failure;
            items.push_back(item);
            named.push_back(candidate.Named);
            continue;
        }
        if (!inputKeys.insert(FileKey(candidate.HeightMap)).second) continue;
        const fs::path folder = options.OutputFolder.empty() ? candidate.HeightMap.parent_path()
                                                             : fs::path(options.OutputFolder) / candidate.OutputSubfolder;
        const std::string name = ReplaceAll(options.NamePattern, kNameToken, candidate.HeightMap.stem().string());
        item.NormalMapFileName = (folder / name).string();
        std::error_code error;
        const auto size = fs::file_size(candidate.HeightMap, error);
        item.Bytes = error ? 0 : static_cast<std::int64_t>(size);
        items.push_back(item);
        named.push_back(candidate.Named);
    }

    // Whose normal map each file is, to find clashes.
    std::map<std::string, std::size_t> writers;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].Action != BatchAction::Fail) writers.emplace(FileKey(items[i].NormalMapFileName), i);

    std::vector<BatchItem> planned;
    for (std::size_t i = 0; i < items.size(); ++i) {
        BatchItem& item = items[i];
        if (item.Action == BatchAction::Fail) {
            planned.push_back(item);
            continue;
        }
        const auto replacedBy = writers.find(FileKey(item.HeightMapFileName));
        if (replacedBy != writers.end() && replacedBy->second != i) {
            // Found in a folder: one of this batch's own results, left alone.
            if (!named[i]) continue;
            item.Action = BatchAction::Fail;
            item.Message = "Is also the normal map of " + items[replacedBy->second].HeightMapFileName;
        } else if (const std::size_t first = writers.at(FileKey(item.NormalMapFileName)); first != i) {
            item.Action = BatchAction::Fail;
            item.Message = "Its normal map " + item.NormalMapFileName + " is also that of " +
                           items[first].HeightMapFileName;
        } else if (options.NoOverwrite) {
            std::error_code error;
            if (fs::exists(fs::symlink_status(item.NormalMapFileName, error))) item.Action = BatchAction::SkipExisting;
        }
        planned.push_back(item);
    }
    return planned;
}

BatchResult RunBatch(const std::vector<BatchItem>& items, const WriteCommandInputs& conversion, int jobs,
                     const BatchCallbacks& callbacks, const std::atomic<bool>* stop) {
    const auto start = std::chrono::steady_clock::now();
    BatchResult result;
    std::vector<const BatchItem*> work;
    BatchProgress progress;
    for (const BatchItem& item : items) {
        if (item.Action == BatchAction::Convert) {
            work.push_back(&item);
            progress.Bytes += item.Bytes;
        } else if (item.Action == BatchAction::SkipExisting) {
            ++result.Skipped;
        } else {
            ++result.Failed;
            if (callbacks.Failed) callbacks.Failed(item, item.Message);
        }
    }
    progress.Files = static_cast<int>(work.size());

    const int hardware = HardwareThreads();
    jobs = std::clamp(jobs > 0 ? jobs : hardware, 1, std::max(1, progress.Files));
    // Each of several conversions at once gets its share of the cores; the
    // kernel would otherwise start a thread per core for every one of them.
    WriteCommandInputs shared = conversion;
    shared.ConversionThreads = jobs > 1 ? std::max(1, hardware / jobs) : 0;

    std::mutex lock;  // guards progress, result and the Failed callback
    std::condition_variable finished;
    std::atomic<std::size_t> next{0};
    int running = 0;
    auto worker = [&] {
        for (;;) {
            if (stop && stop->load()) break;
            const std::size_t index = next++;
            if (index >= work.size()) break;
            const std::string message = ConvertOne(*work[index], shared);
            const std::lock_guard<std::mutex> guard(lock);
            ++progress.FilesDone;
            progress.BytesDone += work[index]->Bytes;
            if (message.empty()) {
                ++result.Converted;
                result.Bytes += work[index]->Bytes;
            } else {
                ++result.Failed;
                if (callbacks.Failed) callbacks.Failed(*work[index], message);
            }
        }
        const std::lock_guard<std::mutex> guard(lock);
        --running;
        finished.notify_all();
    };

    std::vector<std::thread> pool;
    running = jobs;
    for (int i = 0; i < jobs; ++i) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the ones that started share the work.
            const std::lock_guard<std::mutex> guard(lock);
            running -= jobs - i;
            break;
        }
    }
    if (pool.empty()) {
        running = 1;
        worker();
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        while (running > 0) {
            finished.wait_for(guard, std::chrono::milliseconds(200));
            progress.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (callbacks.Progress && running > 0) callbacks.Progress(progress);
        }
    }
    for (std::thread& thread : pool) thread.join();

    progress.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (callbacks.Progress) callbacks.Progress(progress);
    result.NotStarted = progress.Files - progress.FilesDone;
    result.Seconds = progress.Seconds;
    return result;
}

namespace {

// The progress line on a terminal, redrawn in place; failure lines go above it.
class ProgressLine {
public:
    explicit ProgressLine(std::ostream& stream) : stream_(stream) {}

    void Draw(const BatchProgress& p) {
        // Appended piece by piece: "[" + std::to_string(...) trips a false
        // -Wrestrict warning in GCC 12.
        std::string line = "[";
        line += std::to_string(p.FilesDone);
        line += '/';
        line += std::to_string(p.Files);
        line += " files] ";
        line += FormatBytes(p.BytesDone) + " of " + FormatBytes(p.Bytes);
        if (p.BytesDone > 0 && p.Seconds > 0) {
            const double rate = static_cast<double>(p.BytesDone) / p.Seconds;
            line += ", " + FormatBytes(static_cast<std::int64_t>(rate)) + "/s, " +
                    FormatDuration(static_cast<double>(p.Bytes - p.BytesDone) / rate) + " left";
        }
        Show(line);
    }

    void Clear() { Show({}); }

private:
    void Show(const std::string& line) {
        // Spaces over whatever is left of the longer line before.
        const std::size_t pad = shown_ > line.size() ? shown_ - line.size() : 0;
        stream_ << '\r' << line;
        if (pad > 0) stream_ << std::string(pad, ' ') << '\r' << line;
        stream_ << std::flush;
        shown_ = line.size();
    }

    std::ostream& stream_;
    std::size_t shown_ = 0;
};

std::string Count(int n, const char* what) { return std::to_string(n) + " " + what; }

}  // namespace

int BatchCommand(const BatchOptions& options, const BatchDisplay& display, std::ostream& out, std::ostream& errors,
                 const std::atomic<bool>* stop) {
    // A scale the conversion cannot take fails every file alike: said once,
    // before any file is touched.
    try {
        ScaleFromText(options.Conversion.ScaleText, options.Conversion.DecimalSeparator);
    } catch (const QuilvaneError& e) {
        errors << MessageForDisplay(e.what()) << '\n';
        return 1;
    }

    const std::vector<BatchItem> items = PlanBatch(options);
    auto reportFailure = [&errors](const BatchItem& item, const std::string& message) {
        errors << item.HeightMapFileName << ": " << MessageForDisplay(message) << '\n';
    };

    if (display.DryRun) {
        int convert = 0, skip = 0, fail = 0;
        for (const BatchItem& item : items) {
            if (item.Action == BatchAction::Fail) {
                reportFailure(item, item.Message);
                ++fail;
                continue;
            }
            out << item.HeightMapFileName << " -> " << item.NormalMapFileName;
            if (item.Action == BatchAction::SkipExisting) {
                out << " (exists, skipped)";
                ++skip;
            } else {
                ++convert;
            }
            out << '\n';
        }
        if (!display.Quiet) {
            out << Count(convert, "to convert") << ", " << Count(fail, "failed");
            if (skip > 0) out << ", " << Count(skip, "skipped (normal map exists)");
            out << '\n';
        }
        return fail == 0 ? 0 : 1;
    }

    ProgressLine line(errors);
    const bool progress = display.Progress && !display.Quiet;
    BatchCallbacks callbacks;
    callbacks.Failed = [&](const BatchItem& item, const std::string& message) {
        if (progress) line.Clear();
        reportFailure(item, message);
    };
    if (progress) callbacks.Progress = [&line](const BatchProgress& p) { line.Draw(p); };
    const BatchResult result = RunBatch(items, options.Conversion, options.Jobs, callbacks, stop);
    if (progress) {
        line.Clear();
        errors << '\r' << std::flush;
    }

    if (!display.Quiet) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f s", result.Seconds);
        out << Count(result.Converted, "converted") << ", " << Count(result.Failed, "failed");
        if (result.Skipped > 0) out << ", " << Count(result.Skipped, "skipped (normal map exists)");
        if (result.NotStarted > 0) out << ", " << Count(result.NotStarted, "not started (interrupted)");
        out << "; " << FormatBytes(result.Bytes) << " in " << seconds << '\n';
    }
    return result.Failed == 0 && result.NotStarted == 0 ? 0 : 1;
}

}  // namespace quilvane
