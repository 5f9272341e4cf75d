#include "PreviewShading.h"

#include <quilvane/WorkerThreads.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace quilvane {
namespace {

// The component each encoded value stands for: (2c − 255) / 255.
std::array<float, 256> DecodedComponents() {
    std::array<float, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = static_cast<float>(2 * c - 255) / 255.0f;
    return table;
}

// The surface's grey, a little short of white so that highlights show.
constexpr float kGrey = 235.0f;

// Rows a thread takes at a time: enough to keep handing out cheap.
constexpr int kRowsPerTask = 16;

}  // namespace

PreviewLight LightToward(double x, double y) {
    // Inside the unit circle the light stands above the point, scaled so
    // that the circle's edge, and everything beyond it, is the lowest the
    // light goes: flat ground then still gets a quarter of the direct light
    // and stays apart from the dark background around the picture.
    const double r = std::sqrt(x * x + y * y);
    const double reach = std::sqrt(1.0 - kLowestLight * kLowestLight) / std::max(1.0, r);
    PreviewLight light;
    light.X = static_cast<float>(x * reach);
    light.Y = static_cast<float>(y * reach);
    light.Z = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - (x * x + y * y) * reach * reach)));
    return light;
}

void ShadeNormals(const std::uint8_t* entries, std::ptrdiff_t rowStride, int entriesPerPixel, int width, int height,
                  const PreviewLight& light, std::uint32_t* out, std::ptrdiff_t outStride, int threads) {
    if (width <= 0 || height <= 0) return;
    static const std::array<float, 256> decoded = DecodedComponents();
    // The light's part of each component, folded into three tables, so a
    // pixel costs three lookups and two additions.
    std::array<float, 256> byGreen{}, byRed{}, byBlue{};
    const float direct = (1.0f - kPreviewAmbient) * kGrey;
    for (int c = 0; c < 256; ++c) {
        byGreen[c] = decoded[c] * light.X * direct;
        byRed[c] = decoded[c] * light.Y * direct;
        byBlue[c] = decoded[c] * light.Z * direct;
    }
    const float ambient = kPreviewAmbient * kGrey;
    std::atomic<int> next{0};
    auto work = [&] {
        for (int first; (first = next.fetch_add(kRowsPerTask)) < height;) {
            const int last = std::min(height, first + kRowsPerTask);
            for (int y = first; y < last; ++y) {
                const std::uint8_t* p = entries + y * rowStride;
                std::uint32_t* o = out + y * outStride;
                for (int x = 0; x < width; ++x, p += entriesPerPixel) {
                    const float lit = byGreen[p[1]] + byRed[p[0]] + byBlue[p[2]];
                    const auto v = static_cast<std::uint32_t>(ambient + std::max(0.0f, lit) + 0.5f);
                    o[x] = 0xFF000000u | v << 16 | v << 8 | v;
                }
            }
        }
    };
    if (threads <= 0) threads = HardwareThreads();
    // Small pictures are not worth a thread.
    const int extra = std::min(threads, std::max(1, height / (4 * kRowsPerTask))) - 1;
    WorkerThreads others(extra, work);
    work();
}

void SamplePicture(const std::uint8_t* entries, int width, int height, double zoom, double left, double top,
                   int viewWidth, int viewHeight, std::uint8_t* out) {
    if (width <= 0 || height <= 0 || viewWidth <= 0 || viewHeight <= 0) return;
    auto index = [zoom](double at, int count) {
        return std::clamp(static_cast<int>(std::floor((at + 0.5) / zoom)), 0, count - 1);
    };
    std::vector<int> columns(static_cast<std::size_t>(viewWidth));
    for (int i = 0; i < viewWidth; ++i) columns[i] = index(left + i, width);
    for (int j = 0; j < viewHeight; ++j) {
        const std::uint8_t* row = entries + static_cast<std::size_t>(index(top + j, height)) * width * 4;
        std::uint8_t* target = out + static_cast<std::size_t>(j) * viewWidth * 4;
        if (zoom == 1.0 && columns[0] + viewWidth <= width) {
            // 1:1, the common case of a large map: a row is one copy.
            std::memcpy(target, row + static_cast<std::size_t>(columns[0]) * 4,
                        static_cast<std::size_t>(viewWidth) * 4);
            continue;
        }
        for (int i = 0; i < viewWidth; ++i)
            std::memcpy(target + i * 4, row + static_cast<std::size_t>(columns[i]) * 4, 4);
    }
}

}  // namespace quilvane
