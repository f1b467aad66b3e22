#include "core/verdict/FineStructure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace alignopt {

namespace {

// Where the map sends (x, y); the order of the terms is the one every caller
// of the verdict uses, so that both see the same positions.
struct MapPoint {
    const Matrix& m;

    void operator()(double x, double y, double& qx, double& qy) const {
        if (m.columns == 1) {
            qx = x + m(0, 0);
            qy = y + m(1, 0);
            return;
        }
        qx = row(0, x, y);
        qy = row(1, x, y);
    }

    double row(int32_t r, double x, double y) const {
        double v = m(r, 1) * x;
        v += m(r, 2) * y;
        v += m(r, 0);
        if (m.columns == 4) v += m(r, 3) * (x * y);
        return v;
    }
};

// Linear interpolation at a position inside the image (so not negative:
// truncation is the floor).
double interpolate(const ImageView& image, double x, double y) {
    const int32_t w = image.width;
    const int32_t h = image.height;
    const int64_t x0 = w > 1 ? std::min<int64_t>(static_cast<int64_t>(x), w - 2) : 0;
    const int64_t y0 = h > 1 ? std::min<int64_t>(static_cast<int64_t>(y), h - 2) : 0;
    const double fx = w > 1 ? x - static_cast<double>(x0) : 0.0;
    const double fy = h > 1 ? y - static_cast<double>(y0) : 0.0;
    const int64_t right = w > 1 ? 1 : 0;
    const int64_t below = h > 1 ? w : 0;
    const double* at = image.values + y0 * w + x0;
    const double top = at[0] * (1.0 - fx) + at[right] * fx;
    const double bottom = at[below] * (1.0 - fx) + at[below + right] * fx;
    return top * (1.0 - fy) + bottom * fy;
}

// Sums in four interleaved lanes, added up in a fixed order: one chain of
// additions would wait on each one's latency.
constexpr std::size_t lanes = 4;

double mean(const std::vector<double>& values) {
    double sum[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= values.size(); i += lanes) {
        for (std::size_t k = 0; k < lanes; ++k) sum[k] += values[i + k];
    }
    for (; i < values.size(); ++i) sum[0] += values[i];
    return ((sum[0] + sum[1]) + (sum[2] + sum[3])) / static_cast<double>(values.size());
}

// Pearson's correlation; NaN when either series is constant.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const double ma = mean(a);
    const double mb = mean(b);
    double aa[lanes] = {};
    double bb[lanes] = {};
    double ab[lanes] = {};
    const auto add = [&](std::size_t i, std::size_t k) {
        const double u = a[i] - ma;
        const double v = b[i] - mb;
        aa[k] += u * u;
        bb[k] += v * v;
        ab[k] += u * v;
    };
    std::size_t i = 0;
    for (; i + lanes <= a.size(); i += lanes) {
        for (std::size_t k = 0; k < lanes; ++k) add(i + k, k);
    }
    for (; i < a.size(); ++i) add(i, 0);
    const double uu = (aa[0] + aa[1]) + (aa[2] + aa[3]);
    const double vv = (bb[0] + bb[1]) + (bb[2] + bb[3]);
    const double uv = (ab[0] + ab[1]) + (ab[2] + ab[3]);
    if (!(uu > 0.0 && vv > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    // Two roots, not the root of the product, which can underflow to 0 or
    // overflow; the clamp takes off what rounding adds beyond |1|.
    return std::clamp(uv / (std::sqrt(uu) * std::sqrt(vv)), -1.0, 1.0);
}

struct Series {
    std::vector<double> target, targetTwin, source, nearest, nearestTwin;

    explicit Series(std::size_t capacity) {
        for (std::vector<double>* s : {&target, &targetTwin, &source, &nearest, &nearestTwin}) s->reserve(capacity);
    }
};

// One direction of difference: the step (dx, dy) and one pixel across it
// (ex, ey), as offsets in the target's and the source's rows.
struct Direction {
    int32_t dx, dy, ex, ey;
    int64_t along, across, nearAlong, nearAcross;

    Direction(int32_t stepX, int32_t stepY, int64_t width, int64_t sourceWidth)
        : dx(stepX), dy(stepY), ex(stepY != 0 ? 1 : 0), ey(stepX != 0 ? 1 : 0), along(dy * width + dx),
          across(ey * width + ex), nearAlong(dy * sourceWidth + dx), nearAcross(ey * sourceWidth + ex) {}
};

// The differences of every sample along both directions, one sample at a
// time: the two share the rows they read while those are in the cache.
void collect(const ImageView& target, std::span<const double> mask, const ImageView& source, const MapPoint& map,
             const MappedSamples& samples, int32_t step, Series& series) {
    const int64_t w = target.width;
    const int64_t sw = source.width;
    const Direction directions[2] = {Direction(step, 0, w, sw), Direction(0, step, w, sw)};
    const auto usable = [&](int64_t at) { return mask.empty() || mask[static_cast<std::size_t>(at)] != 0.0; };
    const double* t = target.values;
    const double* s = source.values;
    for (std::size_t i = 0; i < samples.x.size(); ++i) {
        const int64_t xi = static_cast<int64_t>(samples.x[i]);
        const int64_t yi = static_cast<int64_t>(samples.y[i]);
        // Halves to even, as the nearest pixel is taken everywhere else;
        // nearbyint would save and restore the floating-point state each time.
        const int64_t ni = static_cast<int64_t>(std::rint(samples.qx[i]));
        const int64_t nj = static_cast<int64_t>(std::rint(samples.qy[i]));
        const int64_t at = yi * w + xi;
        const int64_t near = nj * sw + ni;
        for (const Direction& d : directions) {
            double fx = 0.0;
            double fy = 0.0;
            map(samples.x[i] + d.dx, samples.y[i] + d.dy, fx, fy);
            const bool inside = xi + d.dx + d.ex <= w - 1 && yi + d.dy + d.ey <= target.height - 1 && fx >= 0.0 &&
                                fx <= source.width - 1 && fy >= 0.0 && fy <= source.height - 1 &&
                                ni + d.dx + d.ex <= sw - 1 && nj + d.dy + d.ey <= source.height - 1;
            if (!inside || !(usable(at + d.along) && usable(at + d.across) && usable(at + d.along + d.across))) {
                continue;
            }
            series.target.push_back(t[at + d.along] - t[at]);
            series.targetTwin.push_back(t[at + d.along + d.across] - t[at + d.across]);
            series.source.push_back(interpolate(source, fx, fy) - samples.source[i]);
            series.nearest.push_back(s[near + d.nearAlong] - s[near]);
            series.nearestTwin.push_back(s[near + d.nearAlong + d.nearAcross] - s[near + d.nearAcross]);
        }
    }
}

} // namespace

FineStructure fineStructure(const ImageView& target, std::span<const double> targetMask, const ImageView& source,
                            const Matrix& matrix, const MappedSamples& samples, int32_t step) {
    Series series(2 * samples.x.size());
    const MapPoint map{matrix};
    collect(target, targetMask, source, map, samples, step, series);
    FineStructure out;
    out.count = series.target.size();
    if (out.count == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        out.plain = out.targetShare = out.sourceShare = nan;
        return out;
    }
    out.plain = correlation(series.target, series.source);
    out.targetShare = correlation(series.target, series.targetTwin);
    out.sourceShare = correlation(series.nearest, series.nearestTwin);
    return out;
}

} // namespace alignopt
