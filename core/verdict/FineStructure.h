#pragma once

// The fine structure two images share under a map: the differences of each
// across a few pixels, correlated between the images and with their own twins
// one pixel across (the same structure under independent noise).

#include "core/linalg/Matrix.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace alignopt {

// A row-major image of doubles, borrowed.
struct ImageView {
    const double* values = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

// Sample points of the target and what the map makes of them: positions
// (x, y) on target pixels, their images (qx, qy) inside the source, and the
// source's linear interpolation there. All five of one length.
struct MappedSamples {
    std::span<const double> x;
    std::span<const double> y;
    std::span<const double> qx;
    std::span<const double> qy;
    std::span<const double> source;
};

// Correlations over the differences across `step` pixels along x and along
// y, of every sample whose difference lies inside both images (and on usable
// target pixels, where a mask is given: nonzero keeps a pixel). NaN where a
// series is constant.
struct FineStructure {
    double plain = 0.0;       // target's differences with the source's between the mapped ends
    double targetShare = 0.0; // target's differences with their twins one pixel across
    double sourceShare = 0.0; // the same at the source pixels nearest the mapped points
    std::size_t count = 0;    // differences compared
};

// `matrix` maps target positions to source positions in the registration's
// layout: (2, 1) a shift, (2, 3) affine, (2, 4) bilinear. The samples must lie
// where they say (checked by the caller); `targetMask` is empty or one value
// per target pixel.
FineStructure fineStructure(const ImageView& target, std::span<const double> targetMask, const ImageView& source,
                            const Matrix& matrix, const MappedSamples& samples, int32_t step);

} // namespace alignopt
