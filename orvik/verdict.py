"""How well a registered pair agrees: a normalised score, the flag, the intensity fit.

The score is the correlation, over the sample points valid in both images, of
the target's differences across STEP pixels (along x and along y) with the
source's differences between the mapped points: a zero-normalised
cross-correlation of the fine structure, in [-1, 1], blind to gain, offset and
smooth illumination. Plain intensities correlate highly even for a map that is
tens of pixels off when the scene is smooth; their differences do not.

Noise lowers the score of a right map too, so each image's own noise is
measured (`beyond_noise`: the score over the correlation its noise allows).
A smooth scene keeps a fair score for a map a few pixels off, so the map must
also be a local peak of the agreement (orvik/local_peak.py): in no region of
the overlap may a copy of the map moved by 2 or 4 pixels agree clearly better
(`rises`, z statistics per step; not measured where the score reaches
PEAK_SCORE, which no result off the peak did).

A result is "ok" when the overlap covers at least OVERLAP_LIMIT of the
target's usable samples, no rise exceeds its RISE_LIMITS, and one of: the score
reaches SCORE_LIMIT; the score beyond noise reaches NOISE_LIMIT with a plain
correlation of at least CORRELATION_LIMIT; the plain correlation reaches
SHARP_CORRELATION and the map's peak stands SHARP_LIMIT standard errors above
its neighbours (`sharpness`: a weak but right map on a noisy pair whose noise
cannot be measured). "suspect" otherwise.

The limits come from bench/verdict_data.py (results right below 0.5 px of
largest error over the seen area, wrong above 2 px), chosen on seed 7 and
checked on seed 8:

    seed   wrong flagged   right flagged
    7      99.0 % of 983   0.8 % of 1040
    8      98.3 % of 957   0.6 % of 1061

Most wrong results still passed are 2-4 px off on a scene with hardly any
structure finer than that (a cell culture enlarged 2.3 times, where even the
true map's agreement is flat within +-2 px), maps with a bilinear term right
over the overlap but far off beyond it, and maps pulled by an unmasked bright
disc.
"""

from dataclasses import dataclass

import numpy as np

from . import native
from .local_peak import STEPS, local_peak

SCORE_LIMIT = 0.7
NOISE_LIMIT = 0.98
CORRELATION_LIMIT = 0.3
OVERLAP_LIMIT = 0.05
RISE_LIMITS = (4.0, 2.5)  # per step of local_peak.STEPS: the largest gain (z) a moved map may show
SHARP_CORRELATION = 0.9   # the plain correlation and
SHARP_LIMIT = 3.0         # the peak height (z) that pass a weak but right noisy map
# A score this high is not reached off the peak (the highest of a result over 2 px off
# measured: 0.90), so the local peak test, half the verdict's cost, is not run above it.
PEAK_SCORE = 0.95


@dataclass
class Agreement:
    score: float
    overlap: float
    correlation: float = float("nan")  # of the plain intensities, planes removed
    gain: float = 1.0
    plane: tuple = (0.0, 0.0, 0.0)  # offset, x and y slopes, in target coordinates
    residual: float = float("nan")    # mean squared difference over the overlap's samples
    beyond_noise: float = float("nan")  # the score over what the images' own noise allows
    rises: tuple = (float("nan"),) * len(STEPS)  # how much better a moved map agrees, per step (z)
    sharpness: float = float("nan")  # the peak's height over its neighbours (z); NaN where not needed

    @property
    def off_peak(self):
        """Whether a moved copy of the map agrees clearly better somewhere: not a local peak."""
        return any(r > limit for r, limit in zip(self.rises, RISE_LIMITS))

    @property
    def agrees(self):
        """Whether the score, its noise or the peak's sharpness passes the map."""
        if self.score >= SCORE_LIMIT:
            return True
        weak_but_sharp = self.correlation >= SHARP_CORRELATION and self.sharpness >= SHARP_LIMIT
        return _noisy_but_right(self.beyond_noise, self.correlation) or weak_but_sharp

    @property
    def near_peak(self):
        """Whether the local peak test alone fails the map: it agrees, and
        covers enough, but a moved copy agrees better somewhere."""
        return self.overlap >= OVERLAP_LIMIT and self.off_peak and self.agrees

    @property
    def flag(self):
        if not self.overlap >= OVERLAP_LIMIT or self.off_peak:
            return "suspect"
        return "ok" if self.agrees else "suspect"

    @property
    def ok(self):
        return self.flag == "ok"


def _noisy_but_right(beyond_noise, correlation):
    return beyond_noise >= NOISE_LIMIT and correlation >= CORRELATION_LIMIT


def sample_overlap(target, source, matrix):
    """(x, y, values, qx, qy, inside): the target's sample points, their values,
    where `matrix` sends them, and which of those fall on usable source pixels."""
    x, y, t = target.samples()
    qx, qy = mapped(matrix, x, y)
    h, w = source.shape
    with np.errstate(invalid="ignore"):
        inside = (qx >= 0) & (qx <= w - 1) & (qy >= 0) & (qy <= h - 1)
    if source.valid is not None:
        near = np.flatnonzero(inside)
        keep = source.valid[np.rint(qy[near]).astype(np.intp), np.rint(qx[near]).astype(np.intp)]
        inside[near[~keep]] = False
    return x, y, t, qx, qy, inside


def agreement(target, source, matrix, local=True):
    """Agreement of two `Prepared` images under `matrix` (target -> source positions);
    `local=False` skips the local peak test (rises and sharpness NaN, the flag
    then the score's alone), for ranking candidates by score. It is skipped
    too where the score reaches PEAK_SCORE."""
    x, y, t, qx, qy, inside = sample_overlap(target, source, matrix)
    n = int(np.count_nonzero(inside))
    overlap = n / max(1, len(t))
    if n < 16:
        return Agreement(float("nan"), overlap)
    x, y, t, qx, qy = x[inside], y[inside], t[inside], qx[inside], qy[inside]
    s = bilinear(source.values, qx, qy)
    nearest = source.values.ravel()[np.rint(qy).astype(np.intp) * source.shape[1] + np.rint(qx).astype(np.intp)]
    difference = t - s
    residual = float(difference @ difference) / n
    del difference
    # Planes through the target's, the interpolated and the nearest source values,
    # from sums alone (normal equations), so nothing of the samples' size is kept.
    xm, ym = float(x.mean()), float(y.mean())
    xc, yc = x - xm, y - ym
    gram = np.array([[n, 0.0, 0.0], [0.0, xc @ xc, xc @ yc], [0.0, xc @ yc, yc @ yc]])
    moments = {k: np.array([v.sum(), xc @ v, yc @ v]) for k, v in (("t", t), ("s", s), ("n", nearest))}
    try:
        planes = {k: np.linalg.solve(gram, m) for k, m in moments.items()}
    except np.linalg.LinAlgError:  # the samples lie on a line: offsets only
        planes = {k: np.array([m[0] / n, 0.0, 0.0]) for k, m in moments.items()}

    def after_planes(u, v, ku, kv):
        # Sum of products of the two residuals: the plane of one is orthogonal to the residual of the other.
        return float(u @ v) - float(planes[ku] @ moments[kv])

    tt, ss = after_planes(t, t, "t", "t"), after_planes(s, s, "s", "s")
    if not (tt > 0 and ss > 0):
        return Agreement(float("nan"), overlap, residual=residual)
    correlation = after_planes(t, s, "t", "s") / np.sqrt(tt * ss)
    score, beyond_noise = _fine_structure(target, source, matrix, x, y, qx, qy, s)
    # Gain from the signal's spreads: the covariance of each image with itself
    # one pixel along (nearest pixels for the source, so no interpolation
    # smooths it) holds the structure and none of the pixel noise, which
    # differs between a bright frame and a bleached one.
    gain = _gain(target, source, x, y, qx, qy, planes, xm, ym)
    rises, sharpness = Agreement.rises, float("nan")
    if local and not score >= PEAK_SCORE:
        # The peak's height only decides where the score and its noise do not pass the result.
        sharp = not (score >= SCORE_LIMIT or _noisy_but_right(beyond_noise, correlation))
        rises, sharpness = local_peak(target, source, matrix, x, y, qx, qy, s, sharp)
    ct, cn = planes["t"], planes["n"]
    slope = ct[1:] - gain * cn[1:]
    offset = ct[0] - gain * cn[0] - slope[0] * xm - slope[1] * ym
    return Agreement(score, overlap, float(np.clip(correlation, -1.0, 1.0)), gain,
                     (float(offset), float(slope[0]), float(slope[1])), residual, beyond_noise, rises, sharpness)


def _gain(target, source, x, y, qx, qy, planes, xm, ym):
    h, w = target.shape
    sh, sw = source.shape
    xi, yi = x.astype(np.intp), y.astype(np.intp)
    ni, nj = np.rint(qx).astype(np.intp), np.rint(qy).astype(np.intp)
    keep = (xi + 1 <= w - 1) & (ni + 1 <= sw - 1)
    if target.valid is not None:
        near = np.flatnonzero(keep)
        keep[near[~target.valid[yi[near], xi[near] + 1]]] = False
    xi, yi, ni, nj = xi[keep], yi[keep], ni[keep], nj[keep]
    if xi.size < 16:
        return 1.0
    ct, cn = planes["t"], planes["n"]
    xs, ys = xi - xm, yi - ym
    at, near = yi * w + xi, nj * sw + ni
    flat_t, flat_s = target.values.ravel(), source.values.ravel()
    # Residuals from the planes fitted in target coordinates, at p and one pixel along.
    t0 = flat_t[at] - (ct[0] + ct[1] * xs + ct[2] * ys)
    t1 = flat_t[at + 1] - (ct[0] + ct[1] * (xs + 1) + ct[2] * ys)
    n0 = flat_s[near] - (cn[0] + cn[1] * xs + cn[2] * ys)
    n1 = flat_s[near + 1] - (cn[0] + cn[1] * xs + cn[2] * ys)
    signal_t = float(t0 @ t1) / t0.size
    signal_n = float(n0 @ n1) / n0.size
    if signal_t > 0 and signal_n > 0:
        return float(np.sqrt(signal_t / signal_n))
    tt, nn = float(t0 @ t0), float(n0 @ n0)
    return float(np.sqrt(tt / nn)) if tt > 0 and nn > 0 else 1.0


STEP = 2        # pixels between the two ends of a difference
RELIABLE = 0.05  # the least share of structure (not noise) in an image's differences that is normalised for


def _fine_structure(target, source, matrix, x, y, qx, qy, s):
    """Correlation of the differences over STEP pixels along x and along y of the
    target with those of the source between the mapped points, over the
    correlation noise allows: the fine structure only, blind to offsets and
    smooth illumination, and quick to fall once the map is off by a few pixels.

    Noise lowers the correlation of a right map too; how much is measured on
    each image alone, as the correlation of each difference with its twin one
    pixel across (the same structure, independent noise), and the correlation
    is divided by the geometric mean of the two. An image whose differences are
    mostly noise (a dark frame) keeps its plain correlation.
    """
    # Native: some sixty array operations on a few thousand points each cost
    # more than the registration of a small image leaves to spare.
    plain, t_share, n_share, count = native.fine_structure(target.values, source.values, target.mask, matrix,
                                                           x, y, qx, qy, s, STEP)
    if count < 16 or not np.isfinite(plain):
        return float("nan"), float("nan")
    if not min(t_share, n_share) >= RELIABLE:
        return float(plain), float(plain)
    return float(plain), float(np.clip(plain / np.sqrt(t_share * n_share), -1.0, 1.0))


def mapped(matrix, x, y):
    """Where `matrix` sends the points (x, y), as two arrays."""
    m = matrix
    if m.shape[1] == 1:
        return x + m[0, 0], y + m[1, 0]
    out = []
    for r in (0, 1):
        v = m[r, 1] * x
        v += m[r, 2] * y
        v += m[r, 0]
        if m.shape[1] == 4:
            v += m[r, 3] * (x * y)
        out.append(v)
    return out[0], out[1]


def bilinear(image, x, y):
    """Values of `image` at positions (x, y) inside it, linearly interpolated."""
    h, w = image.shape
    x0 = np.minimum(np.floor(x).astype(np.intp), w - 2) if w > 1 else np.zeros(len(x), np.intp)
    y0 = np.minimum(np.floor(y).astype(np.intp), h - 2) if h > 1 else np.zeros(len(y), np.intp)
    fx = x - x0 if w > 1 else np.zeros(len(x))
    fy = y - y0 if h > 1 else np.zeros(len(y))
    flat = image.ravel()
    at = y0 * w + x0
    right, below = (1 if w > 1 else 0), (w if h > 1 else 0)
    top = flat[at] * (1 - fx) + flat[at + right] * fx
    at += below
    bottom = flat[at] * (1 - fx) + flat[at + right] * fx
    return top * (1 - fy) + bottom * fy
