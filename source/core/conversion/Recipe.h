// The recipe of a conversion: everything the kernel is told besides the
// heights themselves (axes, edges, the gradient kernel, which heights are
// missing, the ground distance between pixels, what alpha holds, and which
// sides beyond the picture the source gives), made in one place for the
// file conversion, the blocks and the whole buffers alike.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <quilvane/ImageFormats.h>
#include <quilvane/Terrain.h>

#include "NormalKernel.h"

namespace quilvane {

// Which heights a conversion takes as missing, and which float heights it
// refuses: one that is not finite is refused (the model would carry it into
// every neighbour's normal) unless the nodata marks it missing, NaN under a
// NaN value, an infinity under the same.
class MissingHeights {
public:
    MissingHeights() = default;
    explicit MissingHeights(const Nodata& value) : value_(value) {}

    // The missing heights of a height map whose header names `fileNodata`:
    // the file's own value where the terrain choices ask for it (none where
    // the file names none), else the choices' own.
    static MissingHeights Of(const TerrainChoices& terrain, const Nodata& fileNodata) {
        return MissingHeights(terrain.NodataFromFile ? fileNodata : terrain.Missing);
    }

    const Nodata& Value() const { return value_; }

    // Whether the float height `h` is refused.
    bool Refuses(float h) const { return !std::isfinite(h) && !value_.MarksNonFinite(h); }

    // The place among `count` float heights at `base`, `stride` bytes
    // apart, of the first that is refused; -1 where none is. The heights
    // need not be aligned.
    std::int64_t FirstRefused(const void* base, std::ptrdiff_t stride, std::int64_t count) const {
        const auto* at = static_cast<const std::uint8_t*>(base);
        for (std::int64_t i = 0; i < count; ++i) {
            float h;
            std::memcpy(&h, at + i * stride, sizeof h);
            if (Refuses(h)) return i;
        }
        return -1;
    }

    // Whether the heights of `type` can hold one that is refused: only
    // floats can.
    static bool Checked(SampleType type) { return type == SampleType::Float32; }

private:
    Nodata value_;
};

// The sides beyond the picture whose neighbours the source gives: forward's
// row above the top row and column right of the last (a mosaic's tile, a
// block's neighbours), or a kernel's halo rows and columns on any side.
struct GivenSides {
    bool RowAbove = false;
    bool ColumnRight = false;
    bool Before = false;  // stored rows before row 0
    bool After = false;   // stored rows after the last
    bool Left = false;
    bool Right = false;
};

// What a recipe is made of: the choices of the conversion, and what its
// heights, its source and its target settle.
struct RecipeParts {
    NormalAxes Axes = NormalAxes::Rows;
    EdgeMode Edges = EdgeMode::Wrap;
    GradientKernel Kernel = GradientKernel::Forward;
    MissingHeights Missing;
    PixelSpacing Spacing;
    AlphaContent Alpha = AlphaContent::Auto;
    // The heights are in their own units (floats, signed words, or asked
    // so): under AlphaContent::Auto their alpha is the mask of the present
    // heights rather than the height.
    bool OwnUnits = false;
    bool TopDown = false;   // rows reach the kernel from the top of the picture down
    bool RedFirst = false;  // entries red first (every format but the bitmap, and memory)
    bool Wide = false;      // 16-bit components
    GivenSides Given;
};

// The kernel's convention for `parts`.
inline NormalConvention RecipeOf(const RecipeParts& parts) {
    NormalConvention convention;
    convention.Axes = parts.Axes;
    convention.Edges = parts.Edges;
    convention.Kernel = parts.Kernel;
    convention.TopDown = parts.TopDown;
    convention.RedFirst = parts.RedFirst;
    convention.Wide = parts.Wide;
    convention.Missing = parts.Missing.Value();
    convention.Spacing = parts.Spacing;
    convention.AlphaMask = parts.Alpha == AlphaContent::Mask || (parts.Alpha == AlphaContent::Auto && parts.OwnUnits);
    convention.RowAboveGiven = parts.Given.RowAbove;
    convention.ColumnRightGiven = parts.Given.ColumnRight;
    convention.HaloBefore = parts.Given.Before;
    convention.HaloAfter = parts.Given.After;
    convention.HaloLeft = parts.Given.Left;
    convention.HaloRight = parts.Given.Right;
    return convention;
}

}  // namespace quilvane
