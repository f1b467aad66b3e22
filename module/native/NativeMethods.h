#pragma once

#include "module/OwnedRef.h"

namespace alignopt::module {

// register(target, source, code, target_mask=None, source_mask=None,
//          initial=None) -> (matrix, target_landmarks, source_landmarks,
//          error, pixels, exhausted)
PyObject* registerWithOptionsMethod(PyObject* self, PyObject* args, PyObject* keywords) noexcept;

extern const char registerWithOptionsDoc[];

// fine_structure(target, source, target_mask, matrix, x, y, qx, qy, s, step)
//          -> (plain, target_share, source_share, count)
PyObject* fineStructureMethod(PyObject* self, PyObject* args) noexcept;

extern const char fineStructureDoc[];

// pixel_statistics(image, mask) -> (count, sum, squares)
PyObject* pixelStatisticsMethod(PyObject* self, PyObject* args) noexcept;

extern const char pixelStatisticsDoc[];

} // namespace alignopt::module
