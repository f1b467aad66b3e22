/*
 * Computes the count, sum and sum of squared deviations of the pixels a mask keeps, a block at a
 * time. Each block of up to 4096 pixels is compacted to its kept pixels when there is a mask.
 * blockOf reduces each block to its count, its sum and its squared deviations about its own mean.
 * pixelStatistics then merges the blocks around the overall mean.
 */
#include "core/image/PixelStatistics.h"

#include <algorithm>
#include <vector>

namespace alignopt {

namespace {

// Pixels per block; one block's worth of pixels is both summed and squared.
constexpr std::size_t blockSize = 4096;
constexpr std::size_t lanes = 4;

struct Block {
    std::size_t count;
    double sum;
    double squares;
};

// Sums in four interleaved lanes, added up in a fixed order: one chain of
// additions would wait on each one's latency.
double laneSum(const double* values, std::size_t count) {
    double sum[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (std::size_t k = 0; k < lanes; ++k) sum[k] += values[i + k];
    // The 0 to 3 leftover values all go into lane 0.
    for (; i < count; ++i) sum[0] += values[i];
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

double laneSquares(const double* values, std::size_t count, double mean) {
    double sum[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        for (std::size_t k = 0; k < lanes; ++k) {
            const double d = values[i + k] - mean;
            sum[k] += d * d;
        }
    }
    for (; i < count; ++i) {
        const double d = values[i] - mean;
        sum[0] += d * d;
    }
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

Block blockOf(const double* values, std::size_t count) {
    const double sum = laneSum(values, count);
    // count is never 0 here; both callers pass only non-empty blocks.
    return {count, sum, laneSquares(values, count, sum / static_cast<double>(count))};
}

} // namespace

PixelStatistics pixelStatistics(std::span<const double> pixels, std::span<const double> mask) {
    std::vector<Block> blocks;
    // One block per full 4096 pixels, plus one for a partial tail.
    blocks.reserve(pixels.size() / blockSize + 1);
    std::vector<double> kept;
    // One block-sized buffer, reused by every block.
    if (!mask.empty()) kept.resize(blockSize);
    for (std::size_t start = 0; start < pixels.size(); start += blockSize) {
        const std::size_t end = std::min(pixels.size(), start + blockSize);
        if (mask.empty()) {
            blocks.push_back(blockOf(pixels.data() + start, end - start));
            continue;
        }
        std::size_t n = 0;
        for (std::size_t i = start; i < end; ++i) {
            // Each pixel is written, but n only advances past a kept one, so a left-out pixel is
            // overwritten by the next.
            kept[n] = pixels[i];
            n += mask[i] != 0.0 ? 1 : 0;
        }
        // A block with no kept pixel adds nothing.
        if (n > 0) blocks.push_back(blockOf(kept.data(), n));
    }
    PixelStatistics out;
    for (const Block& b : blocks) {
        out.count += b.count;
        out.sum += b.sum;
    }
    // Every pixel masked out, or no pixels at all: all three fields stay 0.
    if (out.count == 0) return out;
    const double mean = out.sum / static_cast<double>(out.count);
    for (const Block& b : blocks) {
        // Example: blocks {1,3} and {5} have mean 3; the first adds 2 + 2*(2-3)^2 = 4 and the
        // second adds 0 + 1*(5-3)^2 = 4, giving 8, as summed directly.
        const double offset = b.sum / static_cast<double>(b.count) - mean;
        out.squares += b.squares + static_cast<double>(b.count) * (offset * offset);
    }
    return out;
}

} // namespace alignopt
