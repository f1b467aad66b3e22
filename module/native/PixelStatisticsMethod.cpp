// pixel_statistics(image, mask): count, sum and squared deviations of an
// image's usable pixels, for the scale the registration takes it in.
#include "module/ArrayArguments.h"
#include "module/ErrorBoundary.h"
#include "module/InterpreterLock.h"
#include "module/native/NativeMethods.h"

#include "core/image/PixelStatistics.h"

#include <cstddef>
#include <span>

namespace alignopt::module {

// Docstring for the module's method table, stating the same shape checks that statisticsOf makes.
const char pixelStatisticsDoc[] =
    "pixel_statistics(image, mask) -> (count, sum, squares)\n"
    "\n"
    "Over the pixels of a two-dimensional image whose mask (None, or an array of the image's\n"
    "shape) is not 0: their number, their sum (not finite when one of them is not) and the sum of\n"
    "their squared deviations from their mean (0.0 for no pixel).\n"
    "ValueError for an image that is not two dimensional or a mask of another shape.\n";

namespace {

OwnedRef statisticsOf(PyObject* args) {
    PyObject* imageObject = nullptr;
    PyObject* maskObject = nullptr;
    // Both arguments are positional and required; the mask is passed as None when there is none.
    if (!PyArg_ParseTuple(args, "OO:pixel_statistics", &imageObject, &maskObject)) throw PythonErrorAlreadySet{};
    refuseHugeArrays({imageObject, maskObject});
    const OwnedRef image = asDoubleArray(imageObject);
    if (!image) throw PythonErrorAlreadySet{};
    // Only the dimension count is checked here: an empty image is accepted and yields a count of
    // 0.
    if (!isTwoDimensional(image.get())) throw ArgumentError("image must be two dimensional");
    // Pixel count as a size_t product of rows and columns; the mask span reuses it once its shape
    // is checked equal.
    const std::size_t count =
        static_cast<std::size_t>(rowCount(image.get())) * static_cast<std::size_t>(columnCount(image.get()));
    OwnedRef mask;
    std::span<const double> maskValues;
    if (maskObject != Py_None) {
        mask = asDoubleArray(maskObject);
        if (!mask) throw PythonErrorAlreadySet{};
        if (!isTwoDimensional(mask.get()) || rowCount(mask.get()) != rowCount(image.get()) ||
            columnCount(mask.get()) != columnCount(image.get())) {
            throw ArgumentError("mask must have the image's shape");
        }
        maskValues = {doubleData(mask.get()), count};
    }
    PixelStatistics result;
    {
        // Lock released for the core call only; both spans point into arrays that this frame owns.
        const InterpreterLockRelease unlocked;
        result = pixelStatistics({doubleData(image.get()), count}, maskValues);
    }
    // "ndd": the count as a Py_ssize_t, then the sum and the squares as floats.
    OwnedRef tuple = OwnedRef::fromNew(
        Py_BuildValue("ndd", static_cast<Py_ssize_t>(result.count), result.sum, result.squares));
    if (!tuple) throw PythonErrorAlreadySet{};
    return tuple;
}

} // namespace

PyObject* pixelStatisticsMethod(PyObject*, PyObject* args) noexcept {
    // Exceptions from statisticsOf go to guardedCall under the name pixel_statistics.
    return guardedCall("pixel_statistics", [args] { return statisticsOf(args); });
}

} // namespace alignopt::module
