"""Every grain of one scan found in the next: its displacement and rotation between two scans.

Each grain is registered on its own: its grey levels in scan 0 (a shell of voxels on both sides
of its surface, where the grey levels carry its position; neighbours' voxels left out) are
matched onto scan 1 by a rigid motion, by inverse-compositional Gauss-Newton on interpolated
grey levels, first on both scans smoothed (a wide basin), then at full detail with robust
weights (voxels that a neighbour's own motion covers in scan 1 are given up). The start is a
whole-sample shift found by phase correlation, or the caller's guess.

Grains are independent. A NumPy call spreads them over a thread pool (SciPy's filters and
interpolation release the GIL); a dask call reads each grain's box with its margin, grains
grouped by chunk, and registers them in tasks where the data is. Each grain is computed by one
function from its boxes alone, with no threaded reduction inside, so the results are the same
bits on every thread count and on both routes.
"""

from __future__ import annotations

import math
import sys
import time
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any, NamedTuple

import numpy as np

from ._engine import grain_sums, on_face
from ._labels import check_labels, is_dask
from ._motion_phantom import rotation_matrices, rotation_vectors
from ._openmp import thread_count
from ._progress import stage
from ._spacing import Spacing, check_spacing
from ._table import Table

AXES = ("z", "y", "x")
SUFFIXES: dict[str, list[tuple[str, ...]]] = {"displacement": [AXES], "rotation": [AXES]}

#: Widest smoothing of the coarse stage (voxels): its basin holds per-grain motions of a few
#: voxels and rotations of 10 degrees or more of grains of radius 10.
COARSE_SIGMA = 2.0
#: Gaussian kernels end at this many standard deviations (the coarse stage's sooner: it only
#: needs a wide basin).
TRUNCATE = 3.0
COARSE_TRUNCATE = 2.0
#: Voxels of scan 1 smoothed for the fine stage beyond those the template covers at its start.
FINE_SLACK = 3
#: Tukey's biweight constant (95 % efficiency for Gaussian noise), in robust standard deviations.
TUKEY = 4.685
#: Fewest template voxels a grain needs for its six unknowns to be meaningful.
MIN_POINTS = 64
#: Largest side of the downsampled volumes of the global phase correlation, and of the
#: full-resolution block that refines it.
GLOBAL_SIDE = 96
REFINE_SIDE = 128
#: Grains per task of the thread pool and, on dask, a group's largest extent in chunks.
BATCH = 16


class Params(NamedTuple):
    margin: int
    smoothing: float
    search: int
    tolerance: float
    max_iterations: int
    max_residual: float
    spacing: tuple[float, float, float]


class Outcome(NamedTuple):
    displacement: np.ndarray  # (3,) spacing units
    rotation: np.ndarray  # (3,) degrees
    residual: float
    converged: bool
    iterations: int
    label1: int


def _check_grey(grey: Any, fn: str, name: str) -> None:
    dtype = np.dtype(getattr(grey, "dtype", np.asarray(grey).dtype))
    if dtype.kind not in "uif":
        raise TypeError(f"{fn}: {name} must be a real grey-level volume; got dtype {dtype}")
    if len(grey.shape) != 3:
        raise ValueError(f"{fn}: {name} must be a 3-D volume (z, y, x); got shape {grey.shape}")


def _check_same(shape: tuple[int, ...], other: Any, fn: str, name: str) -> None:
    if tuple(other.shape) != shape:
        raise ValueError(
            f"{fn}: {name} must have the shape of grey0 {shape}; got {tuple(other.shape)}"
        )


def _has_nan(grey: Any) -> Any:
    """Whether a float volume holds NaN or an infinity (a lazy answer on dask)."""
    if np.dtype(grey.dtype).kind != "f":
        return False
    if is_dask(grey):
        import dask.array as da

        return ~da.isfinite(grey).all()
    step = max(1, (1 << 22) // max(1, grey.shape[1] * grey.shape[2]))
    return any(not np.isfinite(grey[z : z + step]).all() for z in range(0, grey.shape[0], step))


def _check_int(value: Any, fn: str, name: str, low: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{fn}: {name} must be an int; got {value!r}")
    if int(value) < low:
        raise ValueError(f"{fn}: {name} must be >= {low}; got {value}")
    return int(value)


def _check_float(value: Any, fn: str, name: str, *, positive: bool) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, (int, float, np.integer, np.floating)
    ):
        raise TypeError(f"{fn}: {name} must be a real number; got {value!r}")
    v = float(value)
    if not math.isfinite(v) or v < 0 or (positive and v == 0):
        raise ValueError(
            f"{fn}: {name} must be finite and {'> 0' if positive else '>= 0'}; got {v}"
        )
    return v


# -- the rigid registration of one grain ------------------------------------------------------


def _skew_expm(v: np.ndarray) -> np.ndarray:
    """exp([v]x) for a rotation vector in (z, y, x) index order (cross products taken in it)."""
    return rotation_matrices(-v)[0]


def _apply(r: np.ndarray, rot: np.ndarray) -> np.ndarray:
    # Not ``r @ rot.T``: matrix products go to BLAS, whose threading may change the rounding
    # with the machine; einsum sums in its own loops.
    return np.einsum("nj,ij->ni", r, rot)


def _smooth(img: np.ndarray, sigma: float, truncate: float) -> np.ndarray:
    from scipy import ndimage

    if sigma <= 0:
        return img
    return ndimage.gaussian_filter(img, sigma, mode="nearest", truncate=truncate)


#: Row and column of the 21 entries of a symmetric 6 x 6 matrix on and above its diagonal.
_UPPER = np.triu_indices(6)


def _symmetric(upper: np.ndarray) -> np.ndarray:
    out = np.empty((6, 6))
    out[_UPPER] = upper
    out[_UPPER[1], _UPPER[0]] = upper
    return out


def _gradient(img: np.ndarray, idx: tuple[np.ndarray, ...]) -> np.ndarray:
    """Central differences at the voxels ``idx`` (one-sided at the box's faces), (n, 3)."""
    out = np.empty((len(idx[0]), 3))
    for a in range(3):
        up = np.minimum(idx[a] + 1, img.shape[a] - 1)
        down = np.maximum(idx[a] - 1, 0)
        hi = tuple(up if b == a else idx[b] for b in range(3))
        lo = tuple(down if b == a else idx[b] for b in range(3))
        out[:, a] = (img[hi] - img[lo]) / (up - down)
    return out


def _shell(own: np.ndarray, other: np.ndarray, margin: int) -> np.ndarray:
    """Voxels within ``margin`` of the grain's surface, on both sides, away from neighbours."""
    from scipy import ndimage

    near = ndimage.binary_dilation(own, iterations=margin)
    core = ndimage.binary_erosion(own, iterations=margin)
    # Voxels next to a neighbour carry its grey levels, and it moves on its own.
    return near & ~core & ~ndimage.binary_dilation(other, iterations=1)


def register_grain(
    grey0: np.ndarray,
    labels0: np.ndarray,
    mask: np.ndarray | None,
    grey1: np.ndarray,
    labels1: np.ndarray | None,
    origin0: np.ndarray,
    origin1: np.ndarray,
    label: int,
    centroid: np.ndarray,
    start: np.ndarray,
    params: Params,
) -> Outcome:
    """Register one grain: its boxes of both scans in, its motion out (voxel boxes, origins).

    ``centroid`` is in voxels, ``start`` in spacing units; the result in spacing units and
    degrees. The boxes are all that is read, so any route that cuts the same boxes gives the
    same bits.
    """
    from scipy import ndimage

    s = np.array(params.spacing)
    nan3 = np.full(3, np.nan)
    own = labels0 == label
    other = (labels0 != 0) & ~own
    pts = _shell(own, other, params.margin)
    if mask is not None:
        pts &= mask
    idx = np.nonzero(pts)
    if len(idx[0]) < MIN_POINTS:
        return Outcome(nan3, nan3, math.nan, False, 0, 0)
    c = centroid * s
    rel = (np.stack(idx, 1) + origin0) * s - c  # template voxels about the centroid, physical
    g0 = grey0.astype(np.float64)
    g1 = grey1.astype(np.float64)
    t = np.array(start, np.float64)
    rot = np.eye(3)
    reach = float(np.sqrt(np.max(np.sum((rel / s) ** 2, axis=1))))
    stopped, it, total = False, 0, 0
    e = w = tmpl = seen = np.zeros(0)
    stages = (
        (max(COARSE_SIGMA, params.smoothing), 10 * params.tolerance, False, 2),
        (params.smoothing, params.tolerance, True, 1),
    )
    top1 = np.array(g1.shape)
    for sigma, tol, robust, every in stages:
        # Smoothed scans vary slowly: every other template voxel is enough for the coarse stage,
        # and a shorter kernel.
        sub = tuple(i[::every] for i in idx)
        pos = rel[::every]
        truncate = TRUNCATE if robust else COARSE_TRUNCATE
        img0 = _smooth(g0, sigma, truncate)
        cut = np.zeros(3, np.int64)
        part = g1
        if robust:
            # The fine stage starts where the coarse one ended: scan 1 is smoothed only about
            # the template's voxels there.
            where = (c + t + _apply(pos, rot)) / s - origin1
            grow = int(math.ceil(truncate * sigma)) + FINE_SLACK
            cut = np.clip(np.floor(where.min(axis=0)).astype(np.int64) - grow, 0, top1 - 1)
            end = np.clip(np.ceil(where.max(axis=0)).astype(np.int64) + grow + 1, cut + 1, top1)
            part = g1[cut[0] : end[0], cut[1] : end[1], cut[2] : end[2]]
        img1 = _smooth(part, sigma, truncate)
        tmpl = img0[sub]
        grad = _gradient(img0, sub) / s
        sd = np.concatenate([grad, np.cross(pos, grad)], 1)
        # The 21 distinct products of the six columns: a weighted Hessian is then one sum.
        products = sd[:, _UPPER[0]] * sd[:, _UPPER[1]]
        hess = _symmetric(np.einsum("nk->k", products))
        w = np.ones(len(tmpl))
        stopped = False
        for it in range(1, params.max_iterations + 1):
            where = (c + t + _apply(pos, rot)) / s - origin1
            warped = ndimage.map_coordinates(img1, (where - cut).T, order=1, mode="nearest")
            e = warped - tmpl
            seen = ((where >= 0) & (where <= top1 - 1)).all(axis=1)
            if robust and it > 2:
                # Voxels far off the fit (a neighbour moved over them) get no weight.
                dev = np.abs(e - np.median(e))
                scale = TUKEY * 1.4826 * max(float(np.median(dev)), 1e-12)
                u = e / scale
                # Voxels carried out of the box read in scan 1 (out of its field of view)
                # carry no data either.
                w = np.where((np.abs(u) < 1) & seen, (1 - u * u) ** 2, 0.0)
                h = _symmetric(np.einsum("n,nk->k", w, products))
            else:
                h = hess
            try:
                step = np.linalg.solve(h, np.einsum("ni,n->i", sd, w * e))
            except np.linalg.LinAlgError:
                return Outcome(nan3, nan3, math.nan, False, total + it, 0)
            if not np.isfinite(step).all():
                return Outcome(nan3, nan3, math.nan, False, total + it, 0)
            turn = _skew_expm(step[3:])
            rot = rot @ turn.T
            t = t - _apply(step[None, :3], rot)[0]
            moved = max(
                float(np.max(np.abs(step[:3] / s))), float(np.max(np.abs(step[3:]))) * reach
            )
            if moved < tol:
                stopped = True
                break
        total += it
    dev = tmpl - np.average(tmpl, weights=w) if w.sum() > 0 else tmpl - tmpl.mean()
    residual = float(np.sum(w * e * e) / max(float(np.sum(w * dev * dev)), 1e-300))
    offset = np.abs(t - start) / s
    converged = bool(
        stopped
        and w.mean() >= 0.5
        and seen.mean() >= 0.5
        and offset.max() <= params.search
        and residual <= params.max_residual
    )
    label1 = 0
    if labels1 is not None:
        vox = np.stack(np.nonzero(own), 1) + origin0
        land = np.rint((c + t + _apply(vox * s - c, rot)) / s - origin1).astype(np.int64)
        inside = ((land >= 0) & (land < labels1.shape)).all(axis=1)
        hits = labels1[tuple(land[inside].T)]
        if hits.size:
            values, counts = np.unique(hits, return_counts=True)
            label1 = int(values[np.argmax(counts)])
    angle = np.rad2deg(rotation_vectors(rot[None])[0])
    return Outcome(t, angle, residual, converged, total, label1)


# -- boxes and the whole-sample shift ---------------------------------------------------------


def _boxes(
    bbox: np.ndarray, start_vox: np.ndarray, shape: tuple[int, ...], params: Params
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Per grain, the box read in scan 0 and the box read in scan 1 (lo inclusive, hi not)."""
    pad = params.margin + int(math.ceil(TRUNCATE * params.smoothing)) + 2
    top = np.array(shape, np.int64)
    lo0 = np.maximum(bbox[:, 0::2] - pad, 0)
    hi0 = np.minimum(bbox[:, 1::2] + 1 + pad, top)
    move = np.rint(start_vox).astype(np.int64)
    reach = pad + params.search
    lo1 = np.clip(bbox[:, 0::2] + move - reach, 0, top)
    hi1 = np.clip(bbox[:, 1::2] + 1 + move + reach, 0, top)
    # A grain carried out of scan 1 still gets a box of one voxel, at the nearest face.
    lo1 = np.minimum(lo1, top - 1)
    hi1 = np.maximum(hi1, lo1 + 1)
    return lo0, hi0, lo1, hi1


def _block_means(vol: Any, factor: int) -> Any:
    """Means over blocks of ``factor`` voxels per axis (the volume trimmed to whole blocks)."""
    n = [(k // factor) * factor for k in vol.shape]
    cut = vol[: n[0], : n[1], : n[2]]
    if is_dask(cut):
        import dask.array as da

        # coarsen wants chunks of whole blocks; the rechunked tasks read a chunk or two each.
        whole = tuple(
            tuple(factor * max(1, round(c / factor)) for c in cut.chunks[a][:1]) for a in range(3)
        )
        aligned = cut.rechunk({a: whole[a][0] for a in range(3)})
        return da.coarsen(np.mean, aligned.astype(np.float32), {0: factor, 1: factor, 2: factor})
    small = np.zeros([k // factor for k in n], np.float64)
    for z in range(factor):  # strided views: no copy of the volume
        for y in range(factor):
            for x in range(factor):
                small += cut[z::factor, y::factor, x::factor]
    return small / factor**3


def _phase_shift(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The integer shift ``d`` with ``b(x + d) ~ a(x)``, by windowed phase correlation.

    A Hann window takes the blocks' faces out: unwindowed, the jump at the faces of two
    blocks cut at the same place correlates best at no shift. The cross-power is whitened by
    the square root of its magnitude only, so that frequencies the blur has emptied (their
    phase mostly noise) weigh less.
    """
    window = np.ones(a.shape)
    for axis, n in enumerate(a.shape):
        shape = [1, 1, 1]
        shape[axis] = n
        window = window * np.hanning(n).reshape(shape)
    fa = np.fft.rfftn((a - a.mean()) * window)
    fb = np.fft.rfftn((b - b.mean()) * window)
    cross = fb * np.conj(fa)
    cross /= np.sqrt(np.maximum(np.abs(cross), 1e-12 * np.abs(cross).max() + 1e-300))
    corr = np.fft.irfftn(cross, s=a.shape, axes=(0, 1, 2))
    peak = np.array(np.unravel_index(int(np.argmax(corr)), corr.shape))
    size = np.array(a.shape)
    return np.where(peak > size // 2, peak - size, peak)


def global_shift(grey0: Any, grey1: Any, *, verbose: bool = False) -> np.ndarray:
    """The whole sample's shift from scan 0 to scan 1, whole voxels (z, y, x).

    Phase correlation of both scans averaged over blocks (at most ``GLOBAL_SIDE`` blocks per
    axis), then of a central block at full resolution, cut from scan 1 where the coarse shift
    puts it. Only whole voxels are kept: both routes find the same integers even where the
    block means round differently.
    """
    shape = np.array(grey0.shape)
    factor = max(1, int(math.ceil(shape.max() / GLOBAL_SIDE)))
    with stage("track: whole-sample shift", verbose=verbose):
        small0, small1 = _block_means(grey0, factor), _block_means(grey1, factor)
        if is_dask(small0):
            import dask

            small0, small1 = dask.compute(small0, small1)
        coarse = _phase_shift(np.asarray(small0, np.float64), np.asarray(small1, np.float64))
        coarse = coarse * factor
        side = np.minimum(shape, REFINE_SIDE)
        lo0 = (shape - side) // 2
        lo1 = np.clip(lo0 + coarse, 0, shape - side)
        b0 = grey0[tuple(slice(a, a + n) for a, n in zip(lo0, side, strict=True))]
        b1 = grey1[tuple(slice(a, a + n) for a, n in zip(lo1, side, strict=True))]
        if is_dask(b0):
            import dask

            b0, b1 = dask.compute(b0, b1)
        fine = _phase_shift(np.asarray(b0, np.float64), np.asarray(b1, np.float64))
    return (lo1 - lo0 + fine).astype(np.int64)


# -- the public call --------------------------------------------------------------------------


def track(
    grey0: Any,
    grey1: Any,
    labels0: Any,
    *,
    spacing: Spacing = 1.0,
    mask: Any = None,
    labels1: Any = None,
    guess: Any = None,
    margin: int = 3,
    smoothing: float = 0.8,
    search: int = 8,
    tolerance: float = 1e-3,
    max_iterations: int = 30,
    max_residual: float = 0.5,
    verbose: bool = False,
) -> Table:
    """Find every grain of scan 0 in scan 1: its displacement and rotation between the scans.

    Each grain of ``labels0`` is registered on its own. Its template is the grey levels of
    ``grey0`` within ``margin`` voxels of its surface, inside and out, without the voxels of
    other grains and those next to them. The rigid motion ``x1 = c0 + displacement + R (x0 -
    c0)`` (``c0`` the grain's centroid) that best maps the template onto ``grey1`` is found
    by inverse-compositional Gauss-Newton on trilinearly interpolated grey levels: first on
    both scans smoothed by a Gaussian of 2 voxels (a wide basin), then smoothed by
    ``smoothing`` only, with Tukey's robust weights, so that voxels a neighbour's own motion
    covers in scan 1 are given up. The start is ``guess`` or, without it, the whole sample's
    shift found by phase correlation (coarse, then at full resolution on a central block).

    Parameters
    ----------
    grey0, grey1 : array_like, shape (nz, ny, nx)
        The two scans, any real dtype, NumPy or dask arrays (not mixed); same shape.
    labels0 : array_like of int, shape of ``grey0``
        The grains of scan 0, 0 for the pore space; uint32 and int32 are read in place, other
        integer dtypes converted once (as ``measure`` does).
    spacing : float or (dz, dy, dx)
        Voxel size; displacements and ``guess`` are in its unit.
    mask : array_like of bool, shape of ``grey0``, optional
        Voxels of scan 0 that may be used (the sample, without the container); others are left
        out of every template.
    labels1 : array_like of int, shape of ``grey0``, optional
        The grains of scan 1: each grain's ``label1`` is the label that most of its voxels
        land on.
    guess : array_like, shape (3,) or (n, 3), optional
        A prior displacement, one for all grains or one per grain (rows in label order, as
        ``measure``'s), in ``spacing`` units. Without it the whole-sample shift is found first.
    margin : int
        Half width of the template's shell about the grain's surface, voxels.
    smoothing : float
        Gaussian applied to both scans before the final stage, voxels: it takes the noise
        above the frequencies the grain's edges hold (0 for none).
    search : int
        Largest distance from the start, in voxels per axis, at which a grain may be found;
        a grain found farther is reported as not converged.
    tolerance : float
        The iterations stop when a step moves no voxel of the template by more than this.
    max_iterations : int
        Iterations per stage at most.
    max_residual : float
        Largest ``residual`` of a converged grain. A grain matched where it is not leaves
        most of its template's variance unexplained (a residual near 1 or above); noise
        alone gives about twice the (smoothed) noise variance over the template's variance:
        0.02 on scans of an SNR of 6 with the default smoothing.
    verbose : bool
        Print a progress line per stage on standard error.

    Returns
    -------
    Table
        One row per grain of ``labels0``, sorted by label:

        - ``label`` (n,) uint32
        - ``displacement`` (n, 3) float64: of the centroid, ``spacing`` units (z, y, x)
        - ``rotation`` (n, 3) float64: rotation vector, degrees (z, y, x components, its
          direction the axis and its length the angle, right-handed in (x, y, z): ``(a, 0,
          0)`` turns x towards y by ``a`` about z)
        - ``residual`` (n,) float64: weighted squared misfit after registration over the
          template's weighted variance (0 for a perfect match; about twice the noise over
          the signal variance on noisy scans)
        - ``converged`` (n,) bool: the iterations settled, at least half the template kept
          its weight and lies in scan 1, the grain lies within ``search`` of the start and
          its residual is at most ``max_residual``
        - ``iterations`` (n,) int64: Gauss-Newton steps taken, both stages
        - ``on_face`` (n,) bool: the grain touches a face of scan 0 (``measure``'s): what is
          seen of a cut grain changes as it moves, and its motion is less certain
        - ``label1`` (n,) uint32, with ``labels1``: the grain of scan 1 it lands on (0 if
          none)

        A grain whose registration fails keeps its row, ``converged`` False; with too few
        template voxels (fewer than 64), or an unsolvable system, its motion is NaN.

    Raises
    ------
    TypeError
        A scan of a non-real dtype, labels not integers, or a parameter of the wrong type.
    ValueError
        Volumes of different shapes or not 3-D, NaN or infinity in a scan, a ``guess`` of
        the wrong shape or not finite, a parameter out of range.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit._motion_phantom import motion_phantom
    >>> ph = motion_phantom(64, attempts=300, seed=3)
    >>> t = track(ph.grey0, ph.grey1, ph.labels0, labels1=ph.labels1)
    >>> row = int(np.argmax(np.bincount(ph.labels0.ravel())[t["label"]]))   # the largest
    >>> lab = int(t["label"][row])
    >>> bool(t["converged"][row]), int(t["label1"][row]) == lab
    (True, True)
    """
    fn = "track"
    dask_in = [is_dask(a) for a in (grey0, grey1, labels0) + ((mask,) if mask is not None else ())]
    if labels1 is not None:
        dask_in.append(is_dask(labels1))
    if any(dask_in) and not all(dask_in):
        raise TypeError(f"{fn}: give every volume as a NumPy array or every one as a dask array")
    on_dask = all(dask_in)
    if not on_dask:
        grey0, grey1, labels0 = np.asarray(grey0), np.asarray(grey1), np.asarray(labels0)
        mask = None if mask is None else np.asarray(mask)
        labels1 = None if labels1 is None else np.asarray(labels1)
    _check_grey(grey0, fn, "grey0")
    _check_grey(grey1, fn, "grey1")
    shape = tuple(grey0.shape)
    _check_same(shape, grey1, fn, "grey1")
    check_labels(labels0, fn=fn, name="labels0")
    _check_same(shape, labels0, fn, "labels0")
    if labels1 is not None:
        check_labels(labels1, fn=fn, name="labels1")
        _check_same(shape, labels1, fn, "labels1")
    if mask is not None:
        if np.dtype(mask.dtype) != np.bool_:
            raise TypeError(f"{fn}: mask must be a bool volume; got dtype {mask.dtype}")
        _check_same(shape, mask, fn, "mask")
    sp = check_spacing(spacing, fn)
    params = Params(
        _check_int(margin, fn, "margin", 1),
        _check_float(smoothing, fn, "smoothing", positive=False),
        _check_int(search, fn, "search", 1),
        _check_float(tolerance, fn, "tolerance", positive=True),
        _check_int(max_iterations, fn, "max_iterations", 1),
        _check_float(max_residual, fn, "max_residual", positive=True),
        sp,
    )
    start = None
    if guess is not None:
        start = np.asarray(guess, dtype=np.float64)
        if start.shape != (3,) and (start.ndim != 2 or start.shape[1] != 3):
            raise ValueError(f"{fn}: guess must have shape (3,) or (n, 3); got {start.shape}")
        if not np.isfinite(start).all():
            raise ValueError(f"{fn}: guess must be finite")

    nan = [_has_nan(grey0), _has_nan(grey1)]
    if on_dask:
        import dask

        nan = list(dask.compute(*nan))
    for bad, name in zip(nan, ("grey0", "grey1"), strict=True):
        if bad:
            raise ValueError(f"{fn}: {name} holds NaN or infinite grey levels")

    sums = grain_sums(labels0, fn=fn, name="labels0", verbose=verbose)
    n = len(sums.label)
    centroid = sums.first / np.maximum(sums.voxels, 1)[:, None]
    if start is None:
        shift = global_shift(grey0, grey1, verbose=verbose).astype(np.float64)
        start = np.broadcast_to(shift * np.array(sp), (n, 3))
    elif start.ndim == 1:
        start = np.broadcast_to(start, (n, 3))
    elif len(start) != n:
        raise ValueError(f"{fn}: guess must have one row per grain ({n}); got {len(start)} rows")
    start_vox = start / np.array(sp)
    boxes = _boxes(sums.box, start_vox, shape, params)
    vols = (grey0, labels0, mask, grey1, labels1)
    with stage(f"{fn}: registering {n} grains", verbose=verbose):
        if on_dask:
            outcomes = _dask_route(vols, sums.label, centroid, start, boxes, params, verbose)
        else:
            outcomes = _numpy_route(vols, sums.label, centroid, start, boxes, params, verbose)
    cols: dict[str, Any] = {
        "label": sums.label.astype(np.uint32),
        "displacement": np.array([o.displacement for o in outcomes]).reshape(n, 3),
        "rotation": np.array([o.rotation for o in outcomes]).reshape(n, 3),
        "residual": np.array([o.residual for o in outcomes], np.float64),
        "converged": np.array([o.converged for o in outcomes], bool),
        "iterations": np.array([o.iterations for o in outcomes], np.int64),
        "on_face": on_face(sums.box, shape),
    }
    if labels1 is not None:
        cols["label1"] = np.array([o.label1 for o in outcomes], np.uint32)
    return Table(cols, suffixes=SUFFIXES)


def _cut(vol: Any, lo: np.ndarray, hi: np.ndarray) -> Any:
    return None if vol is None else vol[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]]


def _one(
    vols: Sequence[Any],
    origin: tuple[np.ndarray, np.ndarray],
    label: int,
    centroid: np.ndarray,
    start: np.ndarray,
    box: tuple[np.ndarray, ...],
    params: Params,
) -> Outcome:
    """One grain's boxes cut from volumes whose first voxel is at ``origin`` (scan 0, scan 1)."""
    g0, l0, m0, g1, l1 = vols
    lo0, hi0, lo1, hi1 = box
    a0, b0 = lo0 - origin[0], hi0 - origin[0]
    a1, b1 = lo1 - origin[1], hi1 - origin[1]
    return register_grain(
        _cut(g0, a0, b0),
        np.asarray(_cut(l0, a0, b0)),
        _cut(m0, a0, b0),
        _cut(g1, a1, b1),
        _cut(l1, a1, b1),
        lo0,
        lo1,
        label,
        centroid,
        start,
        params,
    )


def _numpy_route(
    vols: Sequence[Any],
    labels: np.ndarray,
    centroid: np.ndarray,
    start: np.ndarray,
    boxes: tuple[np.ndarray, ...],
    params: Params,
    verbose: bool,
) -> list[Outcome]:
    zero = (np.zeros(3, np.int64), np.zeros(3, np.int64))

    def batch(first: int) -> list[Outcome]:
        return [
            _one(
                vols,
                zero,
                int(labels[i]),
                centroid[i],
                start[i],
                tuple(b[i] for b in boxes),
                params,
            )  # fmt: skip
            for i in range(first, min(first + BATCH, len(labels)))
        ]

    firsts = list(range(0, len(labels), BATCH))
    threads = min(thread_count(), max(1, len(firsts)))
    parts: dict[int, list[Outcome]] = {}
    report = _Progress(len(labels), verbose)
    if threads == 1:
        for f in firsts:
            parts[f] = batch(f)
            report.add(len(parts[f]))
    else:
        with ThreadPoolExecutor(threads) as pool:
            futures = {pool.submit(batch, f): f for f in firsts}
            for done in as_completed(futures):
                parts[futures[done]] = done.result()
                report.add(len(parts[futures[done]]))
    report.close()
    return [o for f in firsts for o in parts[f]]


class _Progress:
    """``registered k of n grains`` lines on standard error, at most every two seconds."""

    def __init__(self, total: int, verbose: bool) -> None:
        self.total, self.verbose, self.done, self.printed = total, verbose, 0, False
        self.last = time.perf_counter()

    def add(self, k: int) -> None:
        self.done += k
        now = time.perf_counter()
        if self.verbose and now - self.last > 2.0:
            print(f"\n  registered {self.done} of {self.total} grains", end="", file=sys.stderr)
            self.last, self.printed = now, True

    def close(self) -> None:
        if self.printed:  # the stage's "done" goes on a line of its own
            print("\n ", end="", file=sys.stderr, flush=True)


def _group_task(
    g0: np.ndarray,
    l0: np.ndarray,
    m0: np.ndarray | None,
    g1: np.ndarray,
    l1: np.ndarray | None,
    origin0: np.ndarray,
    origin1: np.ndarray,
    labels: np.ndarray,
    centroid: np.ndarray,
    start: np.ndarray,
    boxes: tuple[np.ndarray, ...],
    params: Params,
) -> list[Outcome]:
    vols = (g0, l0, m0, g1, l1)
    return [
        _one(
            vols,
            (origin0, origin1),
            int(labels[i]),
            centroid[i],
            start[i],
            tuple(b[i] for b in boxes),
            params,
        )  # fmt: skip
        for i in range(len(labels))
    ]


def _dask_route(
    vols: Sequence[Any],
    labels: np.ndarray,
    centroid: np.ndarray,
    start: np.ndarray,
    boxes: tuple[np.ndarray, ...],
    params: Params,
    verbose: bool,
) -> list[Outcome]:
    """Grains grouped by the chunk that holds their box's first corner, one task per group.

    A group's task reads the union of its grains' boxes, in each scan: the chunks around it,
    no more; the tasks run on the active scheduler.
    """
    import dask

    lo0, hi0, lo1, hi1 = boxes
    chunks = vols[1].chunks
    starts = [np.concatenate(([0], np.cumsum(c)[:-1])) for c in chunks]
    cell = np.stack(
        [np.searchsorted(starts[a], lo0[:, a], side="right") - 1 for a in range(3)], 1
    ).astype(np.int64)
    counts = [len(c) for c in chunks]
    key = (cell[:, 0] * counts[1] + cell[:, 1]) * counts[2] + cell[:, 2]
    order = np.argsort(key, kind="stable")
    bounds = np.flatnonzero(np.diff(key[order])) + 1
    tasks = []
    groups = np.split(order, bounds) if len(order) else []
    for rows in groups:
        a0, b0 = lo0[rows].min(axis=0), hi0[rows].max(axis=0)
        a1, b1 = lo1[rows].min(axis=0), hi1[rows].max(axis=0)
        g0, l0, m0, g1, l1 = vols
        parts = (_cut(g0, a0, b0), _cut(l0, a0, b0), _cut(m0, a0, b0), _cut(g1, a1, b1),
                 _cut(l1, a1, b1))  # fmt: skip
        sub = tuple(b[rows] for b in boxes)
        tasks.append(
            dask.delayed(_group_task, pure=True)(
                *parts, a0, a1, labels[rows], centroid[rows], start[rows], sub, params
            )
        )
    if verbose:
        # Shown by the local schedulers; a distributed cluster has its own dashboard.
        from dask.diagnostics import ProgressBar

        with ProgressBar(dt=1.0, out=sys.stderr):
            results = dask.compute(*tasks)
    else:
        results = dask.compute(*tasks)
    out: list[Outcome | None] = [None] * len(labels)
    for rows, res in zip(groups, results, strict=True):
        for i, o in zip(rows, res, strict=True):
            out[i] = o
    return [o for o in out if o is not None]
