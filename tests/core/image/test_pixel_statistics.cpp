#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "core/image/PixelStatistics.h"

namespace alignopt {
namespace {

// Two passes in long double over the kept pixels.
PixelStatistics reference(const std::vector<double>& pixels, const std::vector<double>& mask) {
    PixelStatistics out;
    long double sum = 0.0L;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (mask.empty() || mask[i] != 0.0) {
            ++out.count;
            sum += pixels[i];
        }
    }
    out.sum = static_cast<double>(sum);
    if (out.count == 0) return out;
    const long double mean = sum / out.count;
    long double squares = 0.0L;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (mask.empty() || mask[i] != 0.0) squares += (pixels[i] - mean) * (pixels[i] - mean);
    }
    out.squares = static_cast<double>(squares);
    return out;
}

TEST(PixelStatistics, MatchesTwoPassesAcrossBlocksMasksAndOffsets) {
    std::mt19937_64 random(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    struct Case {
        std::size_t size;
        double offset;
        double spread;
        double keptShare; // 1: no mask
    };
    // Sizes around the block of 4096 pixels; an offset 10^8 spreads large,
    // where one pass of squares would cancel to nothing.
    const Case cases[] = {{1, 0.0, 1.0, 1.0},       {4095, 5.0, 2.0, 1.0},  {4096, 0.0, 1.0, 1.0},
                          {4097, -3.0, 0.5, 1.0},   {50000, 1e8, 1e-3, 1.0}, {50000, 100.0, 30.0, 0.7},
                          {9000, 0.0, 1.0, 0.001}};
    for (const Case& c : cases) {
        std::vector<double> pixels(c.size);
        for (double& p : pixels) p = c.offset + c.spread * noise(random);
        std::vector<double> mask;
        if (c.keptShare < 1.0) {
            std::uniform_real_distribution<double> share(0.0, 1.0);
            mask.resize(c.size);
            for (double& m : mask) m = share(random) < c.keptShare ? 2.5 : 0.0;
        }
        const PixelStatistics got = pixelStatistics(pixels, mask);
        const PixelStatistics expected = reference(pixels, mask);
        EXPECT_EQ(got.count, expected.count) << c.size;
        EXPECT_NEAR(got.sum, expected.sum, 1e-14 * std::fabs(c.offset) * c.size + 1e-9) << c.size;
        // Each block's mean is off by the rounding of its sum, which the
        // combination carries in proportion to the offset; squares about an
        // unshifted mean would lose everything to it.
        const double rounding = 1e-15 * static_cast<double>(c.size) * c.spread * std::fabs(c.offset);
        EXPECT_NEAR(got.squares, expected.squares, 1e-11 * expected.squares + rounding) << c.size;
    }
}

TEST(PixelStatistics, NothingKeptAndNonFinitePixels) {
    const std::vector<double> pixels = {1.0, 2.0, std::numeric_limits<double>::quiet_NaN(), 4.0};
    const PixelStatistics none = pixelStatistics(pixels, std::vector<double>(4, 0.0));
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.sum, 0.0);
    EXPECT_EQ(none.squares, 0.0);
    EXPECT_TRUE(std::isnan(pixelStatistics(pixels, {}).sum));
    // A masked NaN is not read into the sums.
    const std::vector<double> mask = {1.0, 1.0, 0.0, 1.0};
    const PixelStatistics kept = pixelStatistics(pixels, mask);
    EXPECT_EQ(kept.count, 3u);
    EXPECT_EQ(kept.sum, 7.0);
    EXPECT_NEAR(kept.squares, 14.0 / 3.0, 1e-15);
}

} // namespace
} // namespace alignopt
