#pragma once

// The mean and the spread of an image's usable pixels, in one pass over
// memory: what the registration scales an image by.

#include <cstddef>
#include <span>

namespace alignopt {

struct PixelStatistics {
    std::size_t count = 0; // usable pixels
    double sum = 0.0;      // their sum: not finite when a usable pixel is not
    double squares = 0.0;  // their squared deviations from the mean
};

// Over the pixels whose mask value is not 0 (every pixel when the mask is
// empty; otherwise one mask value per pixel). Blocks of a few thousand pixels
// are summed and then their squared deviations from their own mean taken
// while they are in the cache; the blocks combine exactly (a block adds its
// count times the square of its mean's distance from the overall mean).
PixelStatistics pixelStatistics(std::span<const double> pixels, std::span<const double> mask);

} // namespace alignopt
