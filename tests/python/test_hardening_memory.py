"""Memory at the module boundary: exhaustion anywhere in a call, and calls
repeated many times on every path, good and bad."""

import gc
import os
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import _orvik_native
import alignopt

# Under AddressSanitizer the address space is the sanitizer's (a cap on it
# makes the runtime abort, not the allocation fail), and its quarantine holds
# freed memory back, so neither exhaustion nor resident size can be judged.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
not_sanitized = pytest.mark.skipif(SANITIZED, reason="address space and resident size belong to the sanitizer")


# --- exhaustion ----------------------------------------------------------------

EXHAUSTION = """
    import resource, numpy as np, alignopt, _orvik_native
    rng = np.random.default_rng(7)
    image = rng.random((384, 320))
    source = np.roll(image, (2, -3), axis=(0, 1))
    image32 = image.astype(np.float32)
    holed = source.copy()
    holed[40:90, 50:120] = np.nan
    mask = np.ones_like(image)
    mask[200:260, 10:80] = 0.0
    calls = {
        "options 3": lambda: _orvik_native.register(image, holed, 3, target_mask=mask,
                                                    initial=[[2.0, 1.0, 0.0], [-1.0, 0.0, 1.0]]),
        "options 8": lambda: _orvik_native.register(image, holed, 8, source_mask=mask),
        "register 2": lambda: alignopt._register(image, source, 2),
        "register 3": lambda: alignopt._register(image, source, 3),
        "register 4": lambda: alignopt._register(image, source, 4),
        "register 6": lambda: alignopt._register(image, source, 6),
        "register 8": lambda: alignopt._register(image, source, 8),
        "register float32": lambda: alignopt._register(image32, image32, 2),
        "transform (2,1)": lambda: alignopt._transform(image, [[0.5], [0.25]]),
        "transform (2,3)": lambda: alignopt._transform(image, [[0.5, 1.0, 0.01], [0.25, -0.01, 1.0]]),
        "transform (2,4)": lambda: alignopt._transform(image, [[0.5, 1.0, 0.0, 1e-4], [0.25, 0.0, 1.0, 0.0]]),
        "transform float32": lambda: alignopt._transform(image32, [[0.5], [0.25]]),
    }
    expected = {name: call() for name, call in calls.items()}
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)

    def used():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

    def same(a, b):
        if isinstance(a, tuple):
            return all(np.array_equal(x, y) for x, y in zip(a, b))
        return np.array_equal(a, b, equal_nan=True)

    # Caps from just above what the process holds to where every call fits,
    # so that the failing allocation lands at many different places.
    for name, call in calls.items():
        outcomes = []
        for extra in range(0, 24 << 20, 1 << 20):
            result = None
            resource.setrlimit(resource.RLIMIT_AS, (used() + extra, hard))
            try:
                result = call()
                outcome = "result"
            except MemoryError:
                outcome = "MemoryError"
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            if outcome == "result" and not same(result, expected[name]):
                outcome = "wrong result"
            outcomes.append(outcome)
        # Still usable, and still right, with the cap lifted.
        assert same(call(), expected[name])
        print(name, outcomes[0], "wrong result" in outcomes, outcomes[-1])

    # A size that cannot fit the core is refused before anything is allocated,
    # under a cap that leaves no room for any copy at all.
    view = np.broadcast_to(np.zeros(()), (2**16, 2**15))
    resource.setrlimit(resource.RLIMIT_AS, (used() + (1 << 20), hard))
    for call in (lambda: alignopt._register(view, view, 8), lambda: alignopt._transform(view, [[0.0], [0.0]])):
        try:
            call()
        except ValueError as error:
            print(error)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""


@not_sanitized
def test_exhaustion_anywhere_raises_memory_error_and_leaves_the_module_usable():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(EXHAUSTION)],
                            capture_output=True, text=True, timeout=1200)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    *calls, too_large_register, too_large_transform = lines
    assert len(calls) == 12, result.stdout
    for line in calls:
        # The tightest cap fails, unless the call fits in memory the process
        # already holds (a warp into its result array needs little more than
        # the coefficients); no cap gives a wrong answer; the widest fits.
        assert line.endswith((" MemoryError False result", " result False result")), line
    assert [too_large_register, too_large_transform] == ["Input arrays are too large"] * 2


# --- repetition ----------------------------------------------------------------

IMAGE = np.add.outer(np.arange(9.0), np.arange(11.0)) % 4
SOURCE = np.roll(IMAGE, 1, axis=0)
MATRICES = (np.array([[0.5], [0.25]]), np.array([[0.5, 1.0, 0.0], [0.25, 0.0, 1.0]]),
            np.array([[0.5, 1.0, 0.0, 0.01], [0.25, 0.0, 1.0, 0.0]]))


class Failing:
    def __array__(self, dtype=None):
        raise KeyError("conversion")


class BadIndex:
    def __index__(self):
        raise KeyError("index")


def register_calls(image, source, code, bad_index):
    """Every path of _register, each as (arguments, expected exception)."""
    nan = image.copy()
    nan[3, 4] = np.nan
    return [
        ((image, source, code), None),
        ((image[:1], source[:1], code), None),
        ((image, source), TypeError),
        ((image, source, 2.0), TypeError),
        ((image, source, bad_index), KeyError),
        ((image, source, 5), ValueError),
        ((image, source, 258), ValueError),
        ((Failing(), source, code), KeyError),
        ((image, Failing(), code), KeyError),
        ((image.astype(complex), source, code), TypeError),
        ((image[0], source, code), ValueError),
        ((image, source.T, code), ValueError),
        ((image[:0], source[:0], code), ValueError),
        ((nan, source, code), ValueError),
        ((np.broadcast_to(image[:1, :1], (2**16, 2**15)), source, code), ValueError),
        ((image.astype(np.int16), source.astype(np.float32), code), None),
    ]


def transform_calls(image, matrix):
    return [
        ((image, matrix), None),
        ((image.astype(np.uint8), matrix.tolist()), None),
        ((np.asfortranarray(image), matrix), None),
        ((image[:0], matrix), None),
        ((image,), TypeError),
        ((Failing(), matrix), KeyError),
        ((image, Failing()), KeyError),
        ((image, matrix.astype(complex)), TypeError),
        ((image, matrix[0]), ValueError),
        ((image, matrix.T), ValueError),
        ((np.broadcast_to(image[:1, :1], (2**16, 2**15)), matrix), ValueError),
    ]


def native_calls(image, source, code):
    """The option paths of _orvik_native.register, as register_calls."""
    nan = source.copy()
    nan[2:4, 3:6] = np.nan
    mask = np.ones_like(image)
    mask[5:, :4] = 0.0
    shift = [[0.5], [-0.5]]
    return [
        ((image, source, code), None),
        ((image, nan, code, mask, None, shift), None),
        ((image, source, code, None, mask > 0, [[0.5, 1.0, 0.0, 0.0], [-0.5, 0.0, 1.0, 0.0]]), None),
        ((image, source, code, mask[:2]), ValueError),
        ((image, source, code, None, np.zeros_like(image)), ValueError),
        ((image, source, code, None, None, [[np.nan], [0.0]]), ValueError),
        ((image, source, code, None, None, np.eye(3)), ValueError),
        ((image, source, code, Failing()), KeyError),
        ((image, source, code, None, None, Failing()), KeyError),
    ]


def fine_structure_calls(image, source):
    """The verdict's native correlations: good samples, a mask, and each kind of refusal."""
    y, x = np.mgrid[0:image.shape[0]:2, 0:image.shape[1]:2]
    x, y = x.ravel().astype(float), y.ravel().astype(float)
    shift = np.array([[0.5], [-0.25]])
    qx, qy = np.clip(x + 0.5, 0, source.shape[1] - 1), np.clip(y - 0.25, 0, source.shape[0] - 1)
    s = np.zeros_like(x)
    mask = np.ones_like(image)
    mask[2:5, 3:7] = 0.0
    good = (image, source, None, shift, x, y, qx, qy, s, 2)
    return [
        (good, None),
        ((image, source, mask, MATRICES[2], x, y, qx, qy, s, 1), None),
        ((image, source, mask[:2]) + good[3:], ValueError),
        ((image, source, None, np.eye(3)) + good[4:], ValueError),
        ((image, source, None, shift, x + 100) + good[5:], ValueError),
        ((image, source, None, shift, x[:-1]) + good[5:], ValueError),
        (good[:9] + (0,), ValueError),
        ((Failing(),) + good[1:], KeyError),
        (good[:4] + (Failing(),) + good[5:], KeyError),
    ]


METHODS = {"_register": alignopt._register, "_transform": alignopt._transform, "register": _orvik_native.register,
           "fine_structure": _orvik_native.fine_structure, "pixel_statistics": _orvik_native.pixel_statistics}


def every_call():
    calls = []
    for code in (2, 3, 4, 6, 8):
        calls += [("_register", args, error) for args, error in register_calls(IMAGE, SOURCE, code, BadIndex())]
        calls += [("register", args, error) for args, error in native_calls(IMAGE, SOURCE, code)]
    for matrix in MATRICES:
        calls += [("_transform", args, error) for args, error in transform_calls(IMAGE, matrix)]
    calls += [("fine_structure", args, error) for args, error in fine_structure_calls(IMAGE, SOURCE)]
    mask = (IMAGE > 1).astype(float)
    calls += [("pixel_statistics", args, error) for args, error in (
        ((IMAGE, None), None), ((IMAGE, mask), None), ((IMAGE > 1, mask > 0), None),
        ((IMAGE, mask[:2]), ValueError), ((IMAGE[0], None), ValueError), ((Failing(), None), KeyError),
        ((IMAGE, Failing()), KeyError))]
    return calls


def run(calls, repeats):
    for _ in range(repeats):
        for method, args, error in calls:
            try:
                result = METHODS[method](*args)
            except Exception as raised:  # noqa: BLE001 - the type is checked below
                assert error is not None and isinstance(raised, error), (method, raised)
                del raised
            else:
                assert error is None, (method, args)
                del result


def resident_size():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_ten_thousand_calls_per_method_leave_no_references_and_no_memory_behind():
    calls = every_call()
    per_method = {method: sum(1 for m, _, _ in calls if m == method) for method in METHODS}
    repeats = max(-(-10_000 // count) for count in per_method.values())
    # Everything the calls are handed, and the shared objects they might take
    # references to (the double dtype is handed to NumPy on every conversion).
    handed = [arg for _, args, _ in calls for arg in args if not isinstance(arg, int) and arg is not None]
    shared = [np.dtype(np.float64), None, alignopt._register, alignopt._transform, alignopt,
              _orvik_native.register, _orvik_native.fine_structure, _orvik_native.pixel_statistics,
              _orvik_native]

    run(calls, 20)  # warm up every cache the calls fill once
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in handed]
    shared_counts = [sys.getrefcount(obj) for obj in shared]
    tracemalloc.start()
    rss_before = resident_size()
    traced_before, _ = tracemalloc.get_traced_memory()

    run(calls, repeats)
    assert all(repeats * count >= 10_000 for count in per_method.values())

    gc.collect()
    traced_after, _ = tracemalloc.get_traced_memory()
    rss_after = resident_size()
    tracemalloc.stop()
    assert [sys.getrefcount(obj) for obj in handed] == counts
    # NumPy and the interpreter hold and drop a few references to these on
    # their own; one lost per call would be thousands.
    growth = [sys.getrefcount(obj) - count for obj, count in zip(shared, shared_counts)]
    assert all(abs(change) < 100 for change in growth), growth
    # Even 8 bytes lost per call would show as hundreds of kilobytes.
    assert traced_after - traced_before < 64 << 10
    if not SANITIZED:
        assert rss_after - rss_before < 4 << 20
