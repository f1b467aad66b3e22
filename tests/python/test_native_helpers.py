"""The native helpers of the pair path against the same sums in NumPy, and
their argument checks: every refused call a ValueError, never a read off an
image."""

import numpy as np
import pytest

import _orvik_native
import orvik_support  # noqa: F401  (puts the package on sys.path)
from orvik.verdict import bilinear, mapped

MAPS = {
    "shift": np.array([[3.25], [-1.5]]),
    "affine": np.array([[4.0, 0.98, 0.05], [-2.0, -0.04, 1.01]]),
    "bilinear": np.array([[4.0, 1.0, 0.02, 1e-4], [-2.0, 0.01, 0.99, -2e-4]]),
}


def reference(target, source, mask, matrix, x, y, qx, qy, s, step):
    """The correlations as array operations, series along x then along y."""
    h, w = target.shape
    sh, sw = source.shape
    valid = None if mask is None else mask != 0
    xi, yi = x.astype(np.intp), y.astype(np.intp)
    ni, nj = np.rint(qx).astype(np.intp), np.rint(qy).astype(np.intp)
    parts = {k: [] for k in ("t", "t twin", "s", "n", "n twin")}
    for dx, dy in ((step, 0), (0, step)):
        ex, ey = int(dy != 0), int(dx != 0)
        fx, fy = mapped(matrix, x + dx, y + dy)
        keep = ((xi + dx + ex <= w - 1) & (yi + dy + ey <= h - 1) & (fx >= 0) & (fx <= sw - 1) & (fy >= 0)
                & (fy <= sh - 1) & (ni + dx + ex <= sw - 1) & (nj + dy + ey <= sh - 1))
        if valid is not None:
            near = np.flatnonzero(keep)
            usable = (valid[yi[near] + dy, xi[near] + dx] & valid[yi[near] + ey, xi[near] + ex]
                      & valid[yi[near] + dy + ey, xi[near] + dx + ex])
            keep[near[~usable]] = False
        a, b, c, d = yi[keep], xi[keep], nj[keep], ni[keep]
        parts["t"].append(target[a + dy, b + dx] - target[a, b])
        parts["t twin"].append(target[a + dy + ey, b + dx + ex] - target[a + ey, b + ex])
        parts["s"].append(bilinear(source, fx[keep], fy[keep]) - s[keep])
        parts["n"].append(source[c + dy, d + dx] - source[c, d])
        parts["n twin"].append(source[c + dy + ey, d + dx + ex] - source[c + ey, d + ex])
    v = {k: np.concatenate(p) for k, p in parts.items()}
    return (np.corrcoef(v["t"], v["s"])[0, 1], np.corrcoef(v["t"], v["t twin"])[0, 1],
            np.corrcoef(v["n"], v["n twin"])[0, 1], v["t"].size)


def samples(target, source, matrix, stride=5):
    y, x = np.mgrid[2:target.shape[0]:stride, 2:target.shape[1]:stride]
    x, y = x.ravel().astype(float), y.ravel().astype(float)
    qx, qy = mapped(matrix, x, y)
    inside = (qx >= 0) & (qx <= source.shape[1] - 1) & (qy >= 0) & (qy <= source.shape[0] - 1)
    x, y, qx, qy = x[inside], y[inside], qx[inside], qy[inside]
    return x, y, qx, qy, bilinear(source, qx, qy)


@pytest.fixture(scope="module")
def images():
    rng = np.random.default_rng(11)
    smooth = np.cumsum(np.cumsum(rng.normal(size=(70, 90)), axis=0), axis=1)
    target = smooth + rng.normal(0, 2.0, smooth.shape)
    source = np.roll(smooth, (2, -3), axis=(0, 1))[:64, :80] + rng.normal(0, 2.0, (64, 80))
    mask = (rng.random(target.shape) > 0.1).astype(float)
    return target, source, mask


@pytest.mark.parametrize("name", MAPS)
@pytest.mark.parametrize("masked", [False, True])
@pytest.mark.parametrize("step", [1, 2, 4])
def test_the_correlations_are_those_of_the_array_reference(images, name, masked, step):
    target, source, mask = images
    matrix = MAPS[name]
    points = samples(target, source, matrix)
    m = mask if masked else None
    got = _orvik_native.fine_structure(target, source, m, matrix, *points, step)
    expected = reference(target, source, m, matrix, *points, step)
    assert got[3] == expected[3] > 100
    np.testing.assert_allclose(got[:3], expected[:3], rtol=0, atol=1e-12)


def test_constant_differences_and_no_samples_give_nan(images):
    target, source, _ = images
    flat = np.full_like(source, 5.0)
    points = samples(target, flat, MAPS["shift"])
    plain, target_share, source_share, count = _orvik_native.fine_structure(target, flat, None, MAPS["shift"],
                                                                           *points, 2)
    assert count > 0 and np.isnan(plain) and np.isnan(source_share) and np.isfinite(target_share)
    empty = np.zeros(0)
    result = _orvik_native.fine_structure(target, source, None, MAPS["shift"], *(empty,) * 5, 2)
    assert result[3] == 0 and all(np.isnan(result[:3]))


def test_refused_arguments(images):
    target, source, mask = images
    matrix = MAPS["affine"]
    x, y, qx, qy, s = samples(target, source, matrix)
    good = [target, source, None, matrix, x, y, qx, qy, s, 2]

    def call(**changes):
        args = list(good)
        names = ["target", "source", "mask", "matrix", "x", "y", "qx", "qy", "s", "step"]
        for key, value in changes.items():
            args[names.index(key)] = value
        return _orvik_native.fine_structure(*args)

    off = x.copy()
    off[3] = target.shape[1]
    between = y.copy()
    between[0] += 0.5
    beyond = qy.copy()
    beyond[-1] = source.shape[0] - 1 + 1e-9
    cases = [
        (dict(target=target[0]), "target must be a two-dimensional, non-empty array"),
        (dict(source=source[:0]), "source must be a two-dimensional, non-empty array"),
        (dict(mask=mask[:5]), "target_mask must have the target's shape"),
        (dict(matrix=np.eye(3)), "matrix must have the shape (2, 1), (2, 3) or (2, 4)"),
        (dict(matrix=np.array([[np.nan], [0.0]])), "matrix holds NaN or infinity"),
        (dict(y=y[:-1]), "x, y, qx, qy and s must be one-dimensional arrays of one length"),
        (dict(s=s[None]), "x, y, qx, qy and s must be one-dimensional arrays of one length"),
        (dict(x=off), "the samples must lie on target pixels and map inside the source"),
        (dict(y=between), "the samples must lie on target pixels and map inside the source"),
        (dict(qy=beyond), "the samples must lie on target pixels and map inside the source"),
        (dict(qx=np.full_like(qx, np.nan)), "the samples must lie on target pixels and map inside the source"),
        (dict(step=0), "step must be from 1 to 4096"),
        (dict(step=4097), "step must be from 1 to 4096"),
    ]
    for changes, message in cases:
        with pytest.raises(ValueError) as raised:
            call(**changes)
        assert str(raised.value) == message, changes
    with pytest.raises(TypeError):
        call(step=2.0)


@pytest.mark.parametrize("dtype", [np.float64, np.uint16, bool])
def test_pixel_statistics_are_numpys(dtype):
    rng = np.random.default_rng(5)
    image = (rng.random((37, 301)) * 4000).astype(dtype)
    mask = (rng.random(image.shape) > 0.3).astype(float)
    for m, kept in ((None, image.ravel().astype(float)), (mask, image[mask != 0].astype(float))):
        count, total, squares = _orvik_native.pixel_statistics(image, m)
        assert count == kept.size
        assert total == pytest.approx(kept.sum(), rel=1e-13)
        assert squares == pytest.approx(((kept - kept.mean()) ** 2).sum(), rel=1e-11)
    assert _orvik_native.pixel_statistics(image, np.zeros(image.shape)) == (0, 0.0, 0.0)


def test_pixel_statistics_refuse_what_they_cannot_read():
    image = np.ones((4, 5))
    for args, message in (((image[0], None), "image must be two dimensional"),
                          ((image, np.ones((5, 4))), "mask must have the image's shape"),
                          ((image, np.ones(20)), "mask must have the image's shape")):
        with pytest.raises(ValueError, match=message):
            _orvik_native.pixel_statistics(*args)
    with pytest.raises(TypeError):
        _orvik_native.pixel_statistics(image)


@pytest.mark.parametrize("scale", [1e-150, 1e150])
def test_correlations_do_not_depend_on_the_images_scale(images, scale):
    # Sums of squares of tiny differences multiply to below the smallest double, of huge ones beyond the largest.
    target, source, _ = images
    matrix = MAPS["affine"]
    x, y, qx, qy, s = samples(target, source, matrix)
    plain = _orvik_native.fine_structure(target, source, None, matrix, x, y, qx, qy, s, 2)
    scaled = _orvik_native.fine_structure(target * scale, source * scale, None, matrix, x, y, qx, qy, s * scale, 2)
    np.testing.assert_allclose(scaled[:3], plain[:3], rtol=1e-12)


def test_a_refinement_goes_on_where_its_search_ran_out_of_trials():
    from scipy import ndimage

    from orvik import native

    base = ndimage.gaussian_filter(np.random.default_rng(0).normal(size=(120, 120)), 3) * 50
    outcomes = set()
    for seed in range(6):
        rng = np.random.default_rng(seed)
        target = base[10:106, 10:106] + rng.normal(0, 1.5, (96, 96))
        source = ndimage.shift(base, rng.uniform(-3, 3, 2), order=3)[10:106, 10:106] + rng.normal(0, 1.5, (96, 96))
        first = _orvik_native.register(target, source, 3)
        refined = native.refine(target, source, 3)
        outcomes.add(first[5])
        if first[5]:
            assert refined[3] < first[3]
            np.testing.assert_array_equal(refined[1], first[1])
        else:
            assert refined[3] == first[3] and refined[0].tobytes() == first[0].tobytes()
    assert outcomes == {True, False}
