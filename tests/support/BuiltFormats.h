// Which formats this build carries and which it left out when it was
// configured (QUILVANE_WITH_*, source/formats/CMakeLists.txt), for the tests
// that need a format to skip with the reason. Taken from the configure step,
// not from the table of formats: a format that was built but is missing from
// the table fails its tests instead of skipping them.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BuiltFormatsList.h"  // made in the build folder by tests/CMakeLists.txt

namespace quilvane::testing {

// The names of the formats the build carries, the bitmap first, in the
// order the table holds them ({"BMP", "PNG", ...}).
inline std::vector<std::string> BuiltFormatNames() {
    std::vector<std::string> names;
    std::istringstream in(QUILVANE_FORMATS_BUILT);
    for (std::string name; in >> name;) names.push_back(name);
    return names;
}

// Whether the build carries every format (it left none out).
inline bool AllFormatsBuilt() { return std::string(QUILVANE_FORMATS_LEFT_OUT).empty(); }

// Why the format of this name ("WebP", as the table names it) was left out
// of the build ("QUILVANE_WITH_WEBP=OFF", "libwebp not found by pkg-config"), or "" where
// it was built. QUILVANE_FORMATS_LEFT_OUT holds "name=reason|name=reason".
inline std::string FormatLeftOut(const std::string& name) {
    const std::string all = QUILVANE_FORMATS_LEFT_OUT;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('|', at);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(at, end - at);
        const std::size_t equals = entry.find('=');
        if (entry.substr(0, equals) == name) return entry.substr(equals + 1);
        at = end + 1;
    }
    return {};
}

// Why the format a file of this name is in by its extension was left out
// of the build, or "" where it was built (or the name is no format's).
inline std::string FormatLeftOutForFile(const std::string& fileName) {
    static const std::pair<const char*, const char*> kFormats[] = {
        {".png", "PNG"},  {".tif", "TIFF"},  {".tiff", "TIFF"}, {".exr", "OpenEXR"}, {".jpg", "JPEG"},
        {".jpeg", "JPEG"}, {".pgm", "PNM"},  {".ppm", "PNM"},   {".pnm", "PNM"},     {".webp", "WebP"},
        {".tga", "TGA"},  {".raw", "RAW"},   {".r16", "RAW"}};
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return {};
    std::string extension = fileName.substr(dot);
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [known, name] : kFormats)
        if (extension == known) return FormatLeftOut(name);
    return {};
}

}  // namespace quilvane::testing

// Skips the running GoogleTest test where the build left format `name` out.
#define QUILVANE_SKIP_WITHOUT_FORMAT(name)                                                          \
    do {                                                                                            \
        const std::string quilvaneWhy = ::quilvane::testing::FormatLeftOut(name);                   \
        if (!quilvaneWhy.empty()) GTEST_SKIP() << (name) << " is left out of this build (" << quilvaneWhy << ")"; \
    } while (false)
