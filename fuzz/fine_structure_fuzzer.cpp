// fineStructure on two fuzzed images of independent sizes (1 ... 64 per
// side), a fuzzed mask, a fuzzed matrix of every shape (raw bit patterns
// included) and fuzzed samples, kept where the caller's contract puts them
// (whole target pixels, positions inside the source): no fault, no abort,
// correlations in [-1, 1] or NaN, and no more differences than two a sample.

#include "fuzz/FuzzInput.h"

#include "core/linalg/Matrix.h"
#include "core/verdict/FineStructure.h"

#include <cmath>
#include <vector>

namespace {

bool correlationOrNan(double value) { return std::isnan(value) || (value >= -1.0 - 1e-12 && value <= 1.0 + 1e-12); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const int32_t width = input.side();
    const int32_t height = input.side();
    const int32_t sourceWidth = input.side();
    const int32_t sourceHeight = input.side();
    const std::vector<double> target = input.pixels(width, height);
    const std::vector<double> source = input.pixels(sourceWidth, sourceHeight);
    std::vector<double> mask;
    if (input.byte() % 2 == 1) {
        mask.assign(target.size(), 1.0);
        for (double& v : mask) v = input.byte() % 4 == 0 ? 0.0 : 1.0;
    }
    const uint8_t shape = input.byte() % 3;
    alignopt::Matrix matrix(2, shape == 0 ? 1 : shape == 1 ? 3 : 4);
    const bool raw = input.byte() % 2 == 1;
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < matrix.columns; ++c)
            matrix(r, c) = raw ? input.rawDouble()
                               : (c == r + 1 ? 1.0 : 0.0) + (static_cast<int>(input.byte()) - 128) / 16.0;
    const int32_t step = 1 + input.byte() % 8;

    std::vector<double> x, y, qx, qy, s;
    const int count = input.byte();
    for (int i = 0; i < count; ++i) {
        const double px = input.byte() % width;
        const double py = input.byte() % height;
        const double mx = (input.byte() / 255.0) * (sourceWidth - 1);
        const double my = (input.byte() / 255.0) * (sourceHeight - 1);
        x.push_back(px);
        y.push_back(py);
        qx.push_back(mx);
        qy.push_back(my);
        s.push_back(input.rawDouble());
    }
    const alignopt::MappedSamples samples{x, y, qx, qy, s};
    const alignopt::FineStructure result =
        alignopt::fineStructure({target.data(), width, height}, mask, {source.data(), sourceWidth, sourceHeight},
                                matrix, samples, step);
    FUZZ_REQUIRE(result.count <= 2 * x.size());
    FUZZ_REQUIRE(correlationOrNan(result.plain));
    FUZZ_REQUIRE(correlationOrNan(result.targetShare));
    FUZZ_REQUIRE(correlationOrNan(result.sourceShare));
    return 0;
}
