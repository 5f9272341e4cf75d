// The table of image formats: the bitmap, then the formats registered.
#include <quilvane/ImageFormats.h>
#include <quilvane/FormatAuthoring.h>

#include <algorithm>
#include <cstddef>
#include <mutex>

#include <quilvane/QuilvaneError.h>

#include "BitmapFormat.h"

namespace quilvane {
namespace {

struct Registry {
    std::mutex Lock;  // guards Formats and Suppliers
    std::vector<std::shared_ptr<const ImageFormat>> Formats{TheBitmapFormat()};
    std::vector<void (*)()> Suppliers;  // given, not called yet
    // Held while suppliers run, so that no other thread reads the table
    // half supplied.
    std::mutex Supplying;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// Whether this thread is calling suppliers: their own registrations must
// not wait for them.
thread_local bool tSupplying = false;

// Calls the suppliers not called yet, each once, in the order given.
void CallSuppliers(Registry& registry) {
    if (tSupplying) return;
    const std::lock_guard<std::mutex> supplying(registry.Supplying);
    std::vector<void (*)()> pending;
    {
        const std::lock_guard<std::mutex> guard(registry.Lock);
        pending.swap(registry.Suppliers);
    }
    struct Flag {
        Flag() { tSupplying = true; }
        ~Flag() { tSupplying = false; }
    } flag;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        try {
            pending[i]();
        } catch (...) {
            // Out of memory, say: this supplier and those after it are
            // called again at the next look (registering a name twice
            // does nothing), and the caller hears of the failure.
            const std::lock_guard<std::mutex> guard(registry.Lock);
            registry.Suppliers.insert(registry.Suppliers.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i),
                                      pending.end());
            throw;
        }
    }
}

}  // namespace

bool SupplyImageFormats(void (*supply)()) {
    Registry& registry = TheRegistry();
    const std::lock_guard<std::mutex> guard(registry.Lock);
    registry.Suppliers.push_back(supply);
    return true;
}

void RegisterImageFormat(std::shared_ptr<const ImageFormat> format) {
    Registry& registry = TheRegistry();
    // The supplied formats come first, as if they had been registered at start.
    CallSuppliers(registry);
    const std::lock_guard<std::mutex> guard(registry.Lock);
    const std::string name = format->Name();
    for (const auto& known : registry.Formats)
        if (known->Name() == name) return;
    registry.Formats.push_back(std::move(format));
}

std::vector<std::shared_ptr<const ImageFormat>> RegisteredImageFormats() {
    Registry& registry = TheRegistry();
    CallSuppliers(registry);
    const std::lock_guard<std::mutex> guard(registry.Lock);
    return registry.Formats;
}

std::shared_ptr<const ImageFormat> FormatOfHeightMap(const std::uint8_t* head, std::size_t size,
                                                     const std::string& extension) {
    // The bitmap is asked first: a file that starts "BM" is one whatever
    // its name.
    for (const auto& format : RegisteredImageFormats())
        if (format->ClaimsHeightMap(head, size, extension)) return format;
    return nullptr;
}

std::shared_ptr<const ImageFormat> FormatOfNormalMap(const std::string& extension) {
    for (const auto& format : RegisteredImageFormats()) {
        if (!format->WritesNormalMaps()) continue;
        const auto names = format->Extensions();
        if (std::find(names.begin(), names.end(), extension) != names.end()) return format;
    }
    return nullptr;
}

std::vector<std::string> ScannedExtensions() {
    std::vector<std::string> extensions;
    for (const auto& format : RegisteredImageFormats()) {
        if (!format->Traits().ScannedInFolders) continue;
        for (const std::string& extension : format->Extensions()) extensions.push_back(extension);
    }
    return extensions;
}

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
