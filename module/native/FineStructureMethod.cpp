// fine_structure(target, source, target_mask, matrix, x, y, qx, qy, s, step):
// the verdict's correlations of the two images' fine structure, on the
// sample points the caller chose.
#include "module/ArrayArguments.h"
#include "module/ErrorBoundary.h"
#include "module/InterpreterLock.h"
#include "module/native/NativeMethods.h"

#include "core/linalg/Matrix.h"
#include "core/verdict/FineStructure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>

namespace alignopt::module {

// Docstring for the module's method table; the limits it states are the checks below, so the step
// range here must move with maximumStep.
const char fineStructureDoc[] =
    "fine_structure(target, source, target_mask, matrix, x, y, qx, qy, s, step)\n"
    "    -> (plain, target_share, source_share, count)\n"
    "\n"
    "Differences across step pixels along x and along y from the target's sample points\n"
    "(x, y: whole pixel positions) and between the points matrix sends them to and their\n"
    "images (qx, qy: inside the source; s: the source linearly interpolated there), kept where\n"
    "both ends and their twins one pixel across lie inside both images and on target pixels\n"
    "whose target_mask (None, or one value per target pixel) is not 0. plain: the correlation\n"
    "of the target's differences with the source's; target_share: of the target's with their\n"
    "twins; source_share: the same at the source pixels nearest the mapped points; count: the\n"
    "differences kept. A correlation of a constant series is NaN.\n"
    "ValueError for images that are not two dimensional or empty, a mask of another shape,\n"
    "a matrix not of shape (2, 1), (2, 3) or (2, 4) or not finite, sample arrays that are not\n"
    "one dimensional of one length, samples off the images, a step below 1 or above 4096.\n";

namespace {

// Upper bound on step, checked after parsing; it keeps the narrowing to int32_t at the core call
// exact, and the doc string and the error text repeat its value.
constexpr long maximumStep = 4096;

// Keeps the converted array owned next to the view into it, so view.values stays valid for as long
// as the argument lives.
struct ImageArgument {
    OwnedRef array;
    ImageView view;
};

ImageArgument convertImage(PyObject* object, const char* name) {
    // The view is filled in only after the shape checks; a null conversion result is passed on as
    // the Python error already set.
    ImageArgument image{asDoubleArray(object), {}};
    if (!image.array) throw PythonErrorAlreadySet{};
    PyObject* a = image.array.get();
    // Refuses anything but a non-empty two-dimensional array within the size limit, before the
    // counts are narrowed to int32_t below.
    if (!isTwoDimensional(a) || rowCount(a) < 1 || columnCount(a) < 1 ||
        exceedsSizeLimit(rowCount(a), columnCount(a))) {
        throw ArgumentError(std::string(name) + " must be a two-dimensional, non-empty array");
    }
    // Row-major layout: the column count is the width (x) and the row count the height (y), so a
    // 3×5 array gives width 5 and height 3.
    image.view = {doubleData(a), static_cast<int32_t>(columnCount(a)), static_cast<int32_t>(rowCount(a))};
    return image;
}

// Copies the map into a core Matrix whose column count selects the shift, affine or bilinear form
// the core applies.
Matrix convertMatrix(PyObject* object) {
    const OwnedRef array = asDoubleArray(object);
    if (!array) throw PythonErrorAlreadySet{};
    PyObject* a = array.get();
    const bool shaped = isTwoDimensional(a) && rowCount(a) == 2 &&
                        (columnCount(a) == 1 || columnCount(a) == 3 || columnCount(a) == 4);
    if (!shaped) throw ArgumentError("matrix must have the shape (2, 1), (2, 3) or (2, 4)");
    Matrix matrix(2, static_cast<int32_t>(columnCount(a)));
    std::copy_n(doubleData(a), matrix.values.size(), matrix.values.begin());
    if (!std::all_of(matrix.values.begin(), matrix.values.end(), [](double v) { return std::isfinite(v); })) {
        throw ArgumentError("matrix holds NaN or infinity");
    }
    return matrix;
}

// The samples must name whole target pixels and source positions inside the
// source: the core reads the images there without further checks.
void checkSamples(const MappedSamples& samples, const ImageView& target, const ImageView& source) {
    // Whole pixels only: on a 5×4 target x may be 0, 1, ... 4 and y 0 ... 3, while x = 2.5 or x =
    // 5 is refused; NaN fails every comparison, so it is refused too.
    for (std::size_t i = 0; i < samples.x.size(); ++i) {
        const double x = samples.x[i];
        const double y = samples.y[i];
        const bool onTarget = x >= 0.0 && x <= target.width - 1 && y >= 0.0 && y <= target.height - 1 &&
                              x == std::floor(x) && y == std::floor(y);
        const bool inSource = samples.qx[i] >= 0.0 && samples.qx[i] <= source.width - 1 && samples.qy[i] >= 0.0 &&
                              samples.qy[i] <= source.height - 1;
        if (!onTarget || !inSource) {
            throw ArgumentError("the samples must lie on target pixels and map inside the source");
        }
    }
}

OwnedRef fineStructureOf(PyObject* args) {
    PyObject* targetObject = nullptr;
    PyObject* sourceObject = nullptr;
    PyObject* maskObject = nullptr;
    PyObject* matrixObject = nullptr;
    // Held in the order x, y, qx, qy, s, which is the field order of the MappedSamples built
    // below.
    std::array<PyObject*, 5> sampleObjects{};
    long step = 0;
    if (!PyArg_ParseTuple(args, "OOOOOOOOOl:fine_structure", &targetObject, &sourceObject, &maskObject,
                          &matrixObject, &sampleObjects[0], &sampleObjects[1], &sampleObjects[2],
                          &sampleObjects[3], &sampleObjects[4], &step)) {
        throw PythonErrorAlreadySet{};
    }
    // Checked on all eight array arguments before any of them is converted.
    refuseHugeArrays({targetObject, sourceObject, maskObject, sampleObjects[0], sampleObjects[1],
                      sampleObjects[2], sampleObjects[3], sampleObjects[4]});
    const ImageArgument target = convertImage(targetObject, "target");
    const ImageArgument source = convertImage(sourceObject, "source");
    // Stays empty unless a mask is given; the core treats an empty span as no mask.
    OwnedRef mask;
    std::span<const double> maskValues;
    if (maskObject != Py_None) {
        mask = asDoubleArray(maskObject);
        if (!mask) throw PythonErrorAlreadySet{};
        if (!isTwoDimensional(mask.get()) || rowCount(mask.get()) != target.view.height ||
            columnCount(mask.get()) != target.view.width) {
            throw ArgumentError("target_mask must have the target's shape");
        }
        // Length computed in size_t from the checked target shape, so the product cannot wrap in
        // int32_t.
        maskValues = {doubleData(mask.get()),
                      static_cast<std::size_t>(target.view.width) * static_cast<std::size_t>(target.view.height)};
    }
    const Matrix matrix = convertMatrix(matrixObject);
    std::array<OwnedRef, 5> sampleArrays;
    std::array<std::span<const double>, 5> spans;
    for (std::size_t k = 0; k < sampleArrays.size(); ++k) {
        sampleArrays[k] = asDoubleArray(sampleObjects[k]);
        if (!sampleArrays[k]) throw PythonErrorAlreadySet{};
        const ArrayObjectFields& fields = arrayFields(sampleArrays[k].get());
        // Every array is compared with the first one's length; for k = 0 this compares the first
        // array with itself.
        if (fields.nd != 1 || fields.dimensions[0] != arrayFields(sampleArrays[0].get()).dimensions[0]) {
            throw ArgumentError("x, y, qx, qy and s must be one-dimensional arrays of one length");
        }
        // The spans point into arrays owned by sampleArrays, which outlive the core call below.
        spans[k] = {doubleData(sampleArrays[k].get()), static_cast<std::size_t>(fields.dimensions[0])};
    }
    if (step < 1 || step > maximumStep) throw ArgumentError("step must be from 1 to 4096");
    const MappedSamples samples{spans[0], spans[1], spans[2], spans[3], spans[4]};
    // Must come before the core call: the core indexes the images at these positions without
    // bounds checks of its own.
    checkSamples(samples, target.view, source.view);

    FineStructure result;
    {
        // The interpreter lock is released only around the core, which works on native values
        // only; it is taken back when this scope closes, before the tuple is built.
        const InterpreterLockRelease unlocked;
        result = fineStructure(target.view, maskValues, source.view, matrix, samples, static_cast<int32_t>(step));
    }
    // "dddn": three Python floats (a NaN passes through unchanged) and the count as a Py_ssize_t.
    OwnedRef tuple = OwnedRef::fromNew(Py_BuildValue("dddn", result.plain, result.targetShare, result.sourceShare,
                                                     static_cast<Py_ssize_t>(result.count)));
    if (!tuple) throw PythonErrorAlreadySet{};
    return tuple;
}

} // namespace

PyObject* fineStructureMethod(PyObject*, PyObject* args) noexcept {
    // noexcept entry point: every exception from fineStructureOf is handed to guardedCall together
    // with the method's name.
    return guardedCall("fine_structure", [args] { return fineStructureOf(args); });
}

} // namespace alignopt::module
