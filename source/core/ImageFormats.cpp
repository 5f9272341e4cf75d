// The registry of image formats beyond the bitmap.
#include <quilvane/ImageFormats.h>
#include <quilvane/FormatAuthoring.h>

#include <algorithm>
#include <mutex>

#include <quilvane/QuilvaneError.h>

namespace quilvane {
namespace {

struct Registry {
    std::mutex Lock;
    std::vector<std::shared_ptr<const ImageFormat>> Formats;
};

// Built on the first call, so formats can be registered even while other files' statics are still
// being initialised.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

void RegisterImageFormat(std::shared_ptr<const ImageFormat> format) {
    Registry& registry = TheRegistry();
    const std::lock_guard<std::mutex> guard(registry.Lock);
    const std::string name = format->Name();
    // The first format of a name stays and a later one is dropped silently. Name() runs under the
    // lock here, so it must not call back into the registry.
    for (const auto& known : registry.Formats)
        if (known->Name() == name) return;
    registry.Formats.push_back(std::move(format));
}

// Returns a copy, so callers can run the formats' own code without holding the lock; the shared
// pointers keep the entries alive.
std::vector<std::shared_ptr<const ImageFormat>> RegisteredImageFormats() {
    Registry& registry = TheRegistry();
    const std::lock_guard<std::mutex> guard(registry.Lock);
    return registry.Formats;
}

std::shared_ptr<const ImageFormat> FormatOfHeightMap(const std::uint8_t* head, std::size_t size,
                                                     const std::string& extension) {
    // A bitmap is the core's own, whatever its name.
    if (size >= 2 && head[0] == 'B' && head[1] == 'M') return nullptr;
    // Where several formats claim the same bytes, the one registered first wins.
    for (const auto& format : RegisteredImageFormats())
        if (format->ClaimsHeightMap(head, size, extension)) return format;
    return nullptr;
}

// The extension is compared exactly, so it must come with its dot and in the case the formats
// list, as ExtensionOf gives it in lower case.
std::shared_ptr<const ImageFormat> FormatOfNormalMap(const std::string& extension) {
    for (const auto& format : RegisteredImageFormats()) {
        if (!format->WritesNormalMaps()) continue;
        const auto names = format->Extensions();
        if (std::find(names.begin(), names.end(), extension) != names.end()) return format;
    }
    return nullptr;
}

// Alpha is the last sample of two or four: index 1 or 3. One or three samples have none, and
// asking for it raises an error.
int SampleOfChannel(int samples, HeightChannel channel) {
    const bool alpha = samples == 2 || samples == 4;
    if (channel == HeightChannel::Alpha) {
        if (!alpha) RaiseError(kNoAlphaChannel);
        return samples - 1;
    }
    if (samples <= 2) return 0;  // grey: every colour channel is the grey
    switch (channel) {
        case HeightChannel::Red:
            return 0;
        case HeightChannel::Green:
            return 1;
        default:
            return 2;  // Default and Blue: blue, as a bitmap's first stored byte
    }
}

// "maps/Rock.BMP" gives ".bmp"; "maps.v2/rock" gives nothing, as its last dot belongs to a folder.
std::string ExtensionOf(const std::string& name) {
    const auto slash = name.find_last_of("/\\");
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string extension = name.substr(dot);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

}  // namespace quilvane
