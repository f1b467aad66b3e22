"""The one door to the native code: the registration with options, the verdict's
fine structure, the pixel statistics images are scaled by.

`_orvik_native` is a private extension built beside `alignopt` on the same
core, so that `alignopt`'s own surface stays exactly as it is.
"""


# Times a refinement goes on at full resolution, from where its search ran
# out of trials: on noisy images (a bleached frame under photon noise) the
# full-resolution search can stop a few hundredths of a pixel short, and goes
# on to the minimum from there. A search that ended by its own precision is
# left as it is.
CONTINUATIONS = 2


def refine(target, source, code, target_mask=None, source_mask=None, initial=None, levels=None):
    """(matrix, target_landmarks, source_landmarks, error) of the local refinement.

    Images are C-ordered float64 arrays with only finite values; masks are
    image-shaped (0 leaves a pixel out) or None; `initial` is a matrix of the
    family's shape (target position -> source position) or None for the
    identity; `levels` None (every pyramid level) or the most levels to visit,
    full resolution included. `error` is the optimiser's last accepted mean
    squared difference. While the full-resolution search runs out of trials,
    it goes on from its result (CONTINUATIONS times at most), each taken only
    when it lowers the error.
    """
    import _orvik_native  # at first use: the package imports without the built modules (the sample job)

    matrix, target_landmarks, source_landmarks, error, _, exhausted = _orvik_native.register(
        target, source, code, target_mask, source_mask, initial, levels)
    for _ in range(CONTINUATIONS):
        if not exhausted:
            break
        further = _orvik_native.register(target, source, code, target_mask, source_mask, matrix, 1)
        if not further[3] < error:
            break
        # A start places the family's own target landmarks, the first refinement's.
        matrix, source_landmarks, error, exhausted = further[0], further[2], further[3], further[5]
    return matrix, target_landmarks, source_landmarks, float(error)


def fine_structure(target, source, target_mask, matrix, x, y, qx, qy, s, step):
    """(plain, target_share, source_share, count): the verdict's correlations of
    the differences across `step` pixels (see `_orvik_native.fine_structure`)."""
    import _orvik_native

    return _orvik_native.fine_structure(target, source, target_mask, matrix, x, y, qx, qy, s, step)


def pixel_statistics(image, mask):
    """(count, sum, squared deviations from the mean) of the pixels of a
    C-ordered float64 image where `mask` (None or float64 of its shape) is not 0."""
    import _orvik_native

    return _orvik_native.pixel_statistics(image, mask)
