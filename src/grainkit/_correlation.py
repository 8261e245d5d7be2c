"""Radial correlation function of a field: rows chosen by distance, two routes to the same sums.

``computeCorrelationFunction`` takes a number of rows and picks its window radius itself; this
module maps a distance to those rows (``correlation_rows``) and reproduces the kernel's radius
search (``window``), so that the FFT route averages exactly the pairs that the direct route does:
the same centres (a sub-grid starting ``h`` voxels from every face, ``h`` the kernel's half
extents), both ends of every pair inside the field, and one mean per distinct distance.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import lru_cache
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from ._blocks import reduce_blocks
from ._labels import is_dask
from ._mask import check_mask
from ._openmp import thread_count
from ._progress import stage
from ._spacing import Spacing, check_spacing, isotropic

if TYPE_CHECKING:
    import dask.array as da

_FN = "correlation"

# Cost model of the two routes, calibrated on the 2-core machine of the benchmarks while it was
# shared with other work (medians of 3 runs at 128^3 to 256^3, distances 8 and 14, grid steps
# 1, 2, 4; bench_gk_fields.py prints the predictions beside the times): the direct sum does
# about _DIRECT_RATE pair products per second and thread (every lag up to the kernel's radius
# for every centre); the FFT route costs about _FFT_COST seconds per point of the padded
# transform and per log2 of its size and per transform (counted in `units`), with two workers.
_DIRECT_RATE = 0.65e9
_FFT_COST = 4.5e-9
_FFT_PARALLEL = 1.5  # speed-up of scipy.fft with two workers over one
_INVERSE_SHARE = 0.5  # the inverse, cropped after its first axis pass, as a share of a transform


@dataclass(frozen=True)
class Window:
    """What ``computeCorrelationFunction`` works on for a field shape and a row count.

    Attributes
    ----------
    radius : int
        The radius ``r`` where the kernel's search stops.
    half : tuple of int
        Half extents ``h_a = min(s_a - 1, r)``: centres lie ``h_a`` voxels from each face.
    distances : ndarray of float32
        The kernel's whole distance list at that radius (more entries than rows).
    """

    radius: int
    half: tuple[int, int, int]
    distances: np.ndarray


def _lengths(squared: np.ndarray) -> np.ndarray:
    """Distances as the kernel computes them: float32 of the double square root (the power 0.5).

    The square root goes through ``math.pow`` once per distinct squared length, so the values
    are bit for bit those of the C library call the kernel makes, not of a vectorised sqrt.
    """
    values, inverse = np.unique(squared, return_inverse=True)
    roots = np.array([math.pow(v, 0.5) for v in values.tolist()], np.float32)
    return roots[inverse].reshape(np.shape(squared))


def _octant_squares(half: tuple[int, int, int]) -> np.ndarray:
    z, y, x = (np.arange(k + 1, dtype=np.int64) ** 2 for k in half)
    return z[:, None, None] + y[None, :, None] + x[None, None, :]


@lru_cache(maxsize=64)
def _window(shape: tuple[int, int, int], n_rows: int) -> Window:
    limit = math.isqrt(sum((s - 1) ** 2 for s in shape))
    r = int(math.pow(n_rows, 0.5))
    while True:
        r += 1
        half = (min(shape[0] - 1, r), min(shape[1] - 1, r), min(shape[2] - 1, r))
        d = _lengths(_octant_squares(half))
        distances = np.unique(d[d <= np.float32(r)])
        if len(distances) > n_rows:
            distances.flags.writeable = False
            return Window(r, half, distances)
        if r > limit:
            raise ValueError(
                f"{_FN}: a field of shape {shape} has too few distinct distances for "
                f"more than {len(distances) - 1} rows of correlation; got {n_rows} rows"
            )


def window(shape: tuple[int, ...], n_rows: int) -> Window:
    """The radius, half extents and distance list that ``computeCorrelationFunction`` uses.

    Parameters
    ----------
    shape : tuple of 3 ints
        Shape of the field.
    n_rows : int
        Rows of correlation asked from the kernel.

    Returns
    -------
    Window
        The radius search as the kernel runs it: from ``floor(sqrt(n_rows)) + 1`` on, the first
        radius whose octant (components up to ``min(s_a - 1, r)``) holds more than ``n_rows``
        distinct lengths of at most ``r``.

    Raises
    ------
    ValueError
        The field cannot supply more than ``n_rows`` distinct distances.
    """
    return _window(tuple(int(s) for s in shape), int(n_rows))  # type: ignore[arg-type]


def correlation_rows(max_distance: float, *, shape: tuple[int, ...] | None = None) -> np.ndarray:
    """The distances of the rows of ``correlation(field, max_distance)``: one row per distance.

    Parameters
    ----------
    max_distance : float
        Largest distance, in voxels.
    shape : tuple of 3 ints, optional
        Shape of the field; the distances are those that its extents allow (a (1, Y, X) image
        has the distances of the plane only). Default: extents larger than ``max_distance``.

    Returns
    -------
    ndarray of float64
        Every distinct distance ``sqrt(dz**2 + dy**2 + dx**2) <= max_distance`` between voxels,
        ascending, starting with 0, as float32 values widened (the kernel's column 0). Its
        length is the row count: 55 rows up to 8 voxels, 1,336 rows up to 40.

    Examples
    --------
    >>> correlation_rows(2)
    array([0.        , 1.        , 1.41421354, 1.73205078, 2.        ])
    """
    d = float(max_distance)
    if not math.isfinite(d) or d < 0:
        raise ValueError(f"{_FN}: max_distance must be a finite number >= 0; got {max_distance}")
    k = math.floor(d)
    half = (k, k, k) if shape is None else tuple(min(int(s) - 1, k) for s in _shape3(shape))
    lengths = np.unique(_lengths(_octant_squares(half)))  # type: ignore[arg-type]
    return lengths[lengths <= np.float32(d)].astype(np.float64)


def _shape3(shape: tuple[int, ...]) -> tuple[int, int, int]:
    if len(shape) != 3 or min(shape) < 1:
        raise ValueError(f"{_FN}: field must have three axes of at least 1 voxel; got {shape}")
    return tuple(int(s) for s in shape)  # type: ignore[return-value]


def as_field32(field: Any, *, fn: str = _FN, name: str = "field") -> np.ndarray:
    """``field`` as C-contiguous float32, converted only when every value stays the same.

    bool, 8- and 16-bit integers and float16 convert exactly; wider integers and float64 are
    checked value by value and refused when a value would change (ValueError); complex and
    object arrays are refused (TypeError). float32 is used as it is (a strided view is made
    contiguous).
    """
    a = np.asarray(field)
    if a.dtype == np.float32:
        return np.ascontiguousarray(a)
    if a.dtype.kind not in "biuf" or a.dtype.itemsize > 8:
        raise TypeError(f"{fn}: {name} must be a real or boolean array; got dtype {a.dtype}")
    out = np.ascontiguousarray(a, dtype=np.float32)
    exact = a.dtype.kind == "b" or a.dtype.itemsize <= 2 or a.dtype == np.float16
    if not exact and a.size:
        changed = out != a
        if a.dtype.kind == "f":
            changed &= ~(np.isnan(out) & np.isnan(a))
        if changed.any():
            bad = a.flat[int(np.flatnonzero(changed)[0])]
            raise ValueError(
                f"{fn}: {name} of dtype {a.dtype} holds {bad!r}, which float32 cannot represent "
                f"exactly; convert it yourself (e.g. {name}.astype(np.float32)) if the rounding "
                "is acceptable"
            )
    return out


def centres(shape: tuple[int, int, int], half: tuple[int, ...], step: int) -> tuple[slice, ...]:
    """The kernel's centre grid as slices: ``h_a``, ``h_a + step``, ... below ``s_a - h_a``."""
    return tuple(slice(k, max(k, s - k), step) for s, k in zip(shape, half, strict=True))


def _lags(half: tuple[int, ...], distances: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Offsets (L, 3) within the box of half extents ``half`` whose length is a listed distance
    up to the last one, and the row of each."""
    k = [min(h, math.floor(float(distances[-1]))) for h in half]
    grids = np.meshgrid(*(np.arange(-a, a + 1) for a in k), indexing="ij")
    lags = np.stack([g.ravel() for g in grids], 1)
    d = _lengths((lags.astype(np.int64) ** 2).sum(1))
    keep = d <= distances[-1]
    return lags[keep], np.searchsorted(distances, d[keep])


def _n_centres(shape: tuple[int, int, int], half: tuple[int, ...], step: int) -> int:
    grid = centres(shape, half, step)
    return math.prod(len(range(*sl.indices(s))) for sl, s in zip(grid, shape, strict=True))


def pair_sums_direct(
    field: np.ndarray, n_rows: int, step: int, threads: int = 0
) -> tuple[np.ndarray, np.ndarray]:
    """Sums and counts of the products per row, by ``computeCorrelationFunction``.

    ``field`` is C-contiguous float32. The kernel returns means; the counts are exact
    (centres times lags at each distance), so the sums are the means times the counts.
    """
    means = _direct_means(field, n_rows, step, threads)
    counts = _row_counts(field.shape, _window(field.shape, n_rows), n_rows, step)
    return np.where(counts > 0, means * counts, 0.0), counts


def _direct_means(field: np.ndarray, n_rows: int, step: int, threads: int) -> np.ndarray:
    import sorvix

    out = np.zeros((n_rows, 2))
    sorvix.computeCorrelationFunction(field, out, step, threads)
    return out[:, 1]


def _row_counts(shape: tuple[int, int, int], w: Window, n_rows: int, step: int) -> np.ndarray:
    _, rows = _lags(w.half, w.distances[:n_rows])
    per_centre = np.bincount(rows, minlength=n_rows).astype(np.float64)
    return per_centre * _n_centres(shape, w.half, step)


def _fft_shape(shape: tuple[int, ...], step: int) -> list[int]:
    """Fast transform lengths of at least the field's extents, multiples of ``step``."""
    from scipy import fft

    return [step * fft.next_fast_len(-(-s // step), real=step == 1) for s in shape]


def pair_sums_fft(
    field: np.ndarray, n_rows: int, step: int, threads: int = 0
) -> tuple[np.ndarray, np.ndarray]:
    """Sums and counts of the products per row, by a float64 FFT cross-correlation.

    With ``c`` the field at the centres (the centre sub-grid moved to the origin, keeping its
    spacing), the sum over centres ``p`` of ``f(p) f(p + o)`` is the cross-correlation of ``c``
    and ``f`` at lag ``h + o``. Those lags lie in ``[0, 2h]`` and ``p + o`` stays inside the
    field, so no product wraps around the periodic transform: each axis is padded only to a
    fast FFT length, never doubled. With ``grid_step`` s > 1 the lengths are multiples of s, so
    the spectrum of ``c`` is the small spectrum of the centres alone, repeated s times along
    every axis; and only the lags needed are transformed back (axis by axis, cropping after
    each). Products of float32 values are exact in float64 while the kernel rounds each to
    float32: the two agree to about 1e-9 of the mean square (exactly for 0/1 fields), not bits.
    """
    w = _window(field.shape, n_rows)
    lags, rows = _lags(w.half, w.distances[:n_rows])
    return fft_sums(field, w.half, lags, rows, n_rows, step, threads)


def fft_sums(
    field: np.ndarray,
    half: tuple[int, ...],
    lags: np.ndarray,
    rows: np.ndarray,
    n_rows: int,
    step: int,
    threads: int = 0,
) -> tuple[np.ndarray, np.ndarray]:
    """Sums and counts per row of ``f(p) f(p + lag)`` over the centres ``p`` of the grid that
    starts ``half`` voxels from the faces (``pair_sums_fft`` for any table of lags)."""
    from scipy import fft

    shape = field.shape
    sl = centres(shape, half, step)  # type: ignore[arg-type]
    n_c = _n_centres(shape, half, step)  # type: ignore[arg-type]
    counts = np.bincount(rows, minlength=n_rows).astype(np.float64) * n_c
    if n_c == 0:
        return np.zeros(n_rows), counts
    workers = threads or thread_count()
    fshape = _fft_shape(shape, step)
    f64 = field.astype(np.float64)
    spectrum = fft.rfftn(f64, fshape, workers=workers)
    if step == 1:
        c_spec = fft.rfftn(f64[sl], fshape, workers=workers)
        del f64
        np.conjugate(c_spec, out=c_spec)
        spectrum *= c_spec
    else:
        m = [n // step for n in fshape]
        c_spec = fft.fftn(f64[sl], m, workers=workers)
        del f64
        tiled = np.conjugate(c_spec[:, :, np.arange(spectrum.shape[2]) % m[2]])
        spectrum.reshape(step, m[0], step, m[1], -1)[...] *= tiled[None, :, None, :, :]
        del tiled
    del c_spec
    reach = np.abs(lags).max(0) if len(lags) else np.zeros(3, int)
    lo = [int(k - d) for k, d in zip(half, reach, strict=True)]
    hi = [int(k + d + 1) for k, d in zip(half, reach, strict=True)]
    part = fft.ifft(spectrum, axis=0, workers=workers, overwrite_x=True)[lo[0] : hi[0]]
    del spectrum
    part = fft.ifft(part, axis=1, workers=workers, overwrite_x=True)[:, lo[1] : hi[1]]
    corr = fft.irfft(part, fshape[2], axis=2, workers=workers)[:, :, lo[2] : hi[2]]
    idx = lags + np.array(half) - np.array(lo)
    sums = np.bincount(rows, weights=corr[idx[:, 0], idx[:, 1], idx[:, 2]], minlength=n_rows)
    return sums, counts


def physical_rows(
    max_distance: float, shape: tuple[int, int, int], spacing: tuple[float, float, float]
) -> tuple[np.ndarray, tuple[int, ...], np.ndarray, np.ndarray]:
    """Rows for voxels of other shapes: (distances, half extents, lags, row of each lag).

    Every lag whose physical length is at most ``max_distance`` (within the field's extents),
    one row per distinct length (lengths equal to 12 digits are one row). Centres lie one
    voxel beyond the longest lag component from each face, as the kernel's window does.
    """
    k = [min(int(s) - 1, math.floor(max_distance / h)) for s, h in zip(shape, spacing, strict=True)]
    grids = np.meshgrid(*(np.arange(-a, a + 1) for a in k), indexing="ij")
    lags = np.stack([g.ravel() for g in grids], 1)
    length = np.sqrt(((lags * np.array(spacing)) ** 2).sum(1))
    keep = length <= max_distance * (1 + 1e-12)
    lags, length = lags[keep], np.round(length[keep], 12 - int(np.log10(max(max_distance, 1))))
    distances, rows = np.unique(length, return_inverse=True)
    half = tuple(min(int(s) - 1, a + 1) for s, a in zip(shape, k, strict=True))
    return distances, half, lags, rows.reshape(-1)


def _all_finite(f: np.ndarray) -> bool:
    """Whether every value is finite, checked plane by plane (no mask of the whole field)."""
    step = max(1, (1 << 22) // max(1, f[0].size)) if f.size else 1
    return all(bool(np.isfinite(f[z : z + step]).all()) for z in range(0, len(f), step))


#: The threads at which ``method="auto"`` compares the routes, whatever the threads used.
AUTO_THREADS = 2


def predicted_seconds(
    shape: tuple[int, ...], n_rows: int, step: int, threads: int = 0
) -> dict[str, float]:
    """The cost model behind ``method="auto"``: predicted seconds of each route."""
    shape = _shape3(shape)
    w = _window(shape, n_rows)
    hmax = max(w.half)
    k = [np.arange(-h, h + 1) ** 2 for h in w.half]
    n2 = k[0][:, None, None] + k[1][None, :, None] + k[2][None, None, :]
    kernel_lags = int((n2 <= hmax * hmax).sum())  # the kernel sums every lag up to hmax
    workers = threads or thread_count()
    direct = _n_centres(shape, w.half, step) * kernel_lags / (_DIRECT_RATE * workers)
    m = math.prod(_fft_shape(shape, step))
    fft_speedup = 1.0 if workers == 1 else _FFT_PARALLEL
    # transforms: the field's, the centres' (full at step 1, 1/step^3 of it otherwise) and the
    # inverse, whose first axis pass is the only one over the whole spectrum.
    units = 1.0 + (1.0 if step == 1 else step**-3) + _INVERSE_SHARE
    fft_time = _FFT_COST * units * m * math.log2(max(m, 2)) / fft_speedup
    return {"direct": direct, "fft": fft_time}


def correlation(
    field: Any,
    max_distance: float,
    *,
    grid_step: int = 1,
    method: Literal["auto", "direct", "fft"] = "auto",
    spacing: Spacing = 1.0,
    threads: int = 0,
    mask: Any = None,
    verbose: bool = False,
) -> tuple[np.ndarray, np.ndarray]:
    """Radial correlation function of a 3-D field: mean product of values at each distance.

    For every distinct distance ``d <= max_distance`` between voxels, the mean of
    ``f(p) * f(q)`` over the pairs at distance ``d``, ``p`` a centre of a sub-grid of step
    `grid_step` and ``q`` any voxel at distance ``d`` from it. Nothing is subtracted or
    normalised: for a 0/1 field (e.g. ``labels > 0``) the value at ``d`` is the two-point
    probability S2(d) that both ends are 1, and the value at 0 is the volume fraction.

    The centres are those of ``sorvix.computeCorrelationFunction``: its window radius ``r`` is
    the first one giving more distances than rows (``r = floor(max_distance) + 1`` on fields
    larger than the window), and the centres start ``min(s_a - 1, r)`` voxels from each face,
    so that every neighbour of every centre lies inside the field (no padding, no wrapping).

    Parameters
    ----------
    field : array_like, shape (nz, ny, nx)
        The field. float32 is used as it is; bool, integer and float64 fields are converted
        to float32 when no value changes (a 2-D image is passed as shape (1, ny, nx)).
    max_distance : float
        Largest distance, in the unit of ``spacing`` (voxels by default). The rows are
        ``correlation_rows(max_distance / spacing) * spacing`` for cubic voxels.
    grid_step : int, optional
        Spacing of the centres along every axis, in voxels (1: every voxel is a centre).
    method : {"auto", "direct", "fft"}, optional
        ``"direct"`` calls ``computeCorrelationFunction``; ``"fft"`` computes the same sums
        over the same centres with a float64 FFT cross-correlation (equal to about 1e-9 of the
        mean square; needs SciPy; refused for a field with a NaN or inf, which a transform
        spreads over every row); ``"auto"`` picks the route that a cost model calibrated
        on the reference machine predicts faster on two threads (``predicted_seconds``):
        FFT at small grid steps and large distances, direct at large grid steps and for fields
        with a NaN or inf. The choice depends on the field's shape, the rows and the grid step
        only, never on `threads` or the cores, so that the same call gives the same bits on
        every machine.
    spacing : float or (float, float, float), optional
        Voxel size, one number or ``(dz, dy, dx)``: distances are in its unit. With voxels of
        other shapes, the rows are the distinct physical lengths of the lags up to
        `max_distance` (``physical_rows``), the centres lie one voxel beyond the longest lag
        component from each face, and the sums are the FFT route's (the kernel counts
        lengths in voxels, so ``method="direct"`` is refused with TypeError).
    threads : int, optional
        Threads for the kernel and FFT workers; 0 uses ``OMP_NUM_THREADS``, else every CPU
        this process may run on.
    mask : array_like of bool, shape of `field`, optional
        The sample, True inside (a dask array for a dask field; see "The sample mask" in the
        conventions guide): only the pairs whose two voxels are inside count, and the value
        at each distance is the mean product over them, so the value at 0 is the volume
        fraction of the sample, not of the scan. Values outside are never read (they may be
        NaN). The centres and distances stay those of the grid; both routes sum the masked
        field's products and the mask's own (the pairs inside), and divide.
    verbose : bool, optional
        Print a progress line.

    Returns
    -------
    distances : ndarray of float64, shape (n,)
        The distances of the rows, ascending, ``distances[0] == 0``.
    values : ndarray of float64, shape (n,)
        The mean product at each distance (NaN where no pair exists, e.g. when the field is
        no larger than ``2 r`` along an axis).

    Raises
    ------
    TypeError
        `field` is complex or object; `grid_step` or `threads` is not an int;
        ``method="direct"`` with voxels of other shapes than cubes.
    ValueError
        `method` is not one of the three names; `field` is not 3-D, holds values float32
        cannot represent exactly, or is too small for the distances asked; `max_distance` is
        negative; `grid_step` is not in 1..65535; `threads` is negative; ``method="fft"`` on a
        field with a NaN or inf (inside the mask); `mask` of another shape or selecting no
        voxel. A `mask` that is not bool, or a dask mask for a NumPy field: TypeError.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> solid = make_packing(64, 20, seed=0) > 0
    >>> d, s2 = gk.correlation(solid, 10)        # S2 of the solid up to 10 voxels
    >>> len(d), bool(abs(s2[0] - solid[11:-11, 11:-11, 11:-11].mean()) < 1e-12)
    (86, True)
    """
    check_arguments(method, grid_step, threads)
    sp = check_spacing(spacing, _FN)
    if not isotropic(sp):
        _check_physical(method, max_distance)
    inside = check_mask(mask, field if is_dask(field) else np.asarray(field), fn=_FN,
                        like_name="field")  # fmt: skip
    if is_dask(field):
        return _dask_correlation(
            field, max_distance, grid_step=grid_step, method=method, spacing=sp,
            threads=threads, mask=inside, verbose=verbose,
        )  # fmt: skip
    if not isotropic(sp):
        return _physical_correlation(field, float(max_distance), sp, int(grid_step), threads,
                                     verbose, inside)  # fmt: skip
    if sp[0] != 1.0:
        d, v = correlation(field, float(max_distance) / sp[0], grid_step=grid_step,
                           method=method, threads=threads, mask=inside,
                           verbose=verbose)  # fmt: skip
        return d * sp[0], v
    method_asked = method
    floating = np.asarray(field).dtype.kind == "f"
    f = as_field32(field)
    pairs_inside = None
    if inside is not None:
        # Products with a voxel outside are 0 in the masked field; the pairs inside are the
        # mask's own products, over the same centres and lags.
        f = np.where(inside, f, np.float32(0))
        pairs_inside = np.asarray(inside, np.float32)
    shape = _shape3(f.shape)
    if max(shape) > 65535:
        raise ValueError(f"{_FN}: field extents must be at most 65535; got shape {shape}")
    distances = correlation_rows(max_distance, shape=shape)
    n_rows = len(distances)
    _window(shape, n_rows)  # refuses a field too small for the rows, whatever the route
    step = int(grid_step)
    if method == "auto":
        # The routes round differently, so the choice must not follow the threads: a result
        # would change with the machine (or with a cluster worker's one thread).
        cost = predicted_seconds(shape, n_rows, step, AUTO_THREADS)
        method = "fft" if cost["fft"] < cost["direct"] else "direct"
    # A NaN or inf (e.g. marking the outside of a sample) spreads over the whole transform,
    # even from a voxel that no pair reaches; the direct sum only touches the pairs.
    if method == "fft" and floating and not _all_finite(f):
        if method_asked == "fft":
            raise ValueError(
                f"{_FN}: method='fft' needs a field of finite values (a NaN or inf spreads "
                "over every row of the transform); use method='direct'"
            )
        method = "direct"
    with stage(f"correlation ({method}, {n_rows} rows, grid step {step})", verbose=verbose):
        if method == "direct":
            values = _direct_means(f, n_rows, step, int(threads))
            if pairs_inside is not None:
                # Both means divide by the same count of pairs per row, which cancels.
                with np.errstate(invalid="ignore", divide="ignore"):
                    values = values / _direct_means(pairs_inside, n_rows, step, int(threads))
        else:
            sums, counts = pair_sums_fft(f, n_rows, step, int(threads))
            if pairs_inside is not None:
                counts = np.rint(pair_sums_fft(pairs_inside, n_rows, step, int(threads))[0])
            with np.errstate(invalid="ignore", divide="ignore"):
                values = sums / counts
    return distances, values


def _check_physical(method: str, max_distance: float) -> None:
    if method == "direct":
        raise TypeError(
            f"{_FN}: method='direct' cannot take voxels of other shapes than cubes (the kernel "
            "counts distances in voxels); use method='fft' or 'auto'"
        )
    d = float(max_distance)
    if not math.isfinite(d) or d < 0:
        raise ValueError(f"{_FN}: max_distance must be a finite number >= 0; got {max_distance}")


def _physical_correlation(
    field: Any,
    max_distance: float,
    spacing: tuple[float, float, float],
    step: int,
    threads: int,
    verbose: bool,
    inside: np.ndarray | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    f = as_field32(field)
    if inside is not None:
        f = np.where(inside, f, np.float32(0))
    shape = _shape3(f.shape)
    if not _all_finite(f):
        raise ValueError(
            f"{_FN}: voxels of other shapes need a field of finite values (the FFT route "
            "spreads a NaN or inf over every row)"
        )
    distances, half, lags, rows = physical_rows(max_distance, shape, spacing)
    with stage(f"correlation (fft, {len(distances)} rows, grid step {step})", verbose=verbose):
        sums, counts = fft_sums(f, half, lags, rows, len(distances), step, int(threads))
        if inside is not None:
            counts = np.rint(
                fft_sums(
                    np.asarray(inside, np.float32), half, lags, rows, len(distances), step,
                    int(threads),
                )[0]
            )  # fmt: skip
    with np.errstate(invalid="ignore", divide="ignore"):
        return distances, sums / counts


def check_arguments(method: str, grid_step: int, threads: int) -> None:
    """Refuse a `method`, `grid_step` or `threads` that `correlation` cannot honour."""
    if method not in ("auto", "direct", "fft"):
        raise ValueError(f"{_FN}: method must be 'auto', 'direct' or 'fft'; got {method!r}")
    if isinstance(grid_step, bool) or not isinstance(grid_step, (int, np.integer)):
        raise TypeError(f"{_FN}: grid_step must be an int; got {type(grid_step).__name__}")
    if not 1 <= grid_step <= 65535:
        raise ValueError(f"{_FN}: grid_step must be in 1..65535; got {grid_step}")
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"{_FN}: threads must be an int; got {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"{_FN}: threads must be >= 0; got {threads}")


# -- correlation on dask --------------------------------------------------------------------


def _centre_slices(
    origin: tuple[int, ...],
    size: tuple[int, ...],
    shape: tuple[int, ...],
    half: tuple[int, ...],
    step: int,
    halo: int,
) -> tuple[slice, ...] | None:
    """The centres of the whole volume's grid that lie in a chunk, in its grown region."""
    out = []
    for o, s, n, h in zip(origin, size, shape, half, strict=True):
        lo, hi = max(o, h), min(o + s, n - h)
        first = h + -(-(lo - h) // step) * step
        if first >= hi:
            return None
        out.append(slice(first - o + halo, hi - o + halo, step))
    return tuple(out)


def _chunk_pair_sums(
    region: np.ndarray,
    origin: tuple[int, ...],
    size: tuple[int, ...],
    grown: tuple,
    *args: Any,
) -> np.ndarray:
    # The driver's halo is the same on every side (``halo`` among ``args``).
    return _block_pair_sums(region, origin, size, *args)


def _block_pair_sums(
    region: np.ndarray,
    origin: tuple[int, ...],
    size: tuple[int, ...],
    shape: tuple[int, ...],
    half: tuple[int, ...],
    step: int,
    halo: int,
    lags: np.ndarray,
    rows: np.ndarray,
    n_rows: int,
    workers: int,
) -> np.ndarray:
    """Per row, over the chunk's centres p and the lags of the row: (sum of f(p) f(p + lag),
    pairs whose product is NaN, +inf, -inf), and the chunk's own non-finite voxels (row 4)."""
    out = np.zeros((5, n_rows))
    f = as_field32(region).astype(np.float64)
    core = tuple(slice(halo, halo + s) for s in size)
    finite = np.isfinite(f)
    out[4, 0] = np.count_nonzero(~finite[core])
    sl = _centre_slices(origin, size, shape, half, step, halo)
    if sl is None:
        return out
    c = np.zeros_like(f)
    c[sl] = 1.0
    clean = np.where(finite, f, 0.0)
    out[0] = _lag_sums(c * clean, clean, lags, rows, n_rows, workers)
    if not finite.all():
        # A transform spreads a NaN or inf over everything; the pairs that meet one are
        # counted instead, from indicator fields (exact small integers), so that a row is NaN
        # or infinite exactly where a direct sum over its pairs would be.
        nan, pos_inf, neg_inf = np.isnan(f), f == np.inf, f == -np.inf
        zero, pos, neg = f == 0, finite & (f > 0), finite & (f < 0)
        inf = pos_inf | neg_inf

        def pairs(a: np.ndarray, b: np.ndarray) -> np.ndarray:
            return np.rint(_lag_sums(c * a, b.astype(np.float64), lags, rows, n_rows, workers))

        out[1] = pairs(nan, ~nan) + pairs(~nan, nan) + pairs(nan, nan)
        out[1] += pairs(inf, zero) + pairs(zero, inf)
        out[2] = pairs(pos_inf, pos | pos_inf) + pairs(neg_inf, neg | neg_inf)
        out[2] += pairs(pos, pos_inf) + pairs(neg, neg_inf)
        out[3] = pairs(pos_inf, neg | neg_inf) + pairs(neg_inf, pos | pos_inf)
        out[3] += pairs(pos, neg_inf) + pairs(neg, pos_inf)
    return out


def _lag_sums(
    centred: np.ndarray,
    f: np.ndarray,
    lags: np.ndarray,
    rows: np.ndarray,
    n_rows: int,
    workers: int,
) -> np.ndarray:
    """Sums over p of centred(p) f(p + lag), added per row, by a circular cross-correlation:
    a centre's neighbours (lag components within the halo) lie inside the region, so nothing
    wraps around."""
    from scipy import fft

    spectrum = fft.rfftn(f, workers=workers)
    spectrum *= np.conjugate(fft.rfftn(centred, workers=workers))
    corr = fft.irfftn(spectrum, f.shape, workers=workers)
    idx = lags % np.array(f.shape)
    return np.bincount(rows, weights=corr[idx[:, 0], idx[:, 1], idx[:, 2]], minlength=n_rows)


def _add(*parts: np.ndarray) -> np.ndarray:
    return np.sum(parts, axis=0)


def _dask_correlation(
    field: da.Array,
    max_distance: float,
    *,
    grid_step: int = 1,
    method: str = "auto",
    spacing: tuple[float, float, float] = (1.0, 1.0, 1.0),
    threads: int = 0,
    mask: Any = None,
    verbose: bool = False,
) -> tuple[np.ndarray, np.ndarray]:
    """``grainkit.correlation`` of a dask field: per-chunk sums over the same pairs, added.

    Each chunk sums, over the centres of the whole field's grid that it holds, the products
    with every lag of the rows (a float64 FFT cross-correlation of the chunk grown by the
    largest lag), so the sums are those of the in-memory call whatever the chunking; the
    counts are exact. Pairs that meet a NaN or inf are counted apart, so that such a value
    changes only the rows whose pairs reach it, as in the direct sum. ``threads`` sets the FFT
    workers of each chunk. The kernel's direct sum (``method="direct"``) needs the whole
    field in memory and is refused.
    """
    if method == "direct":
        raise TypeError(
            f"{_FN}: method='direct' is not taken with a dask field (the kernel reads the whole "
            "field); use method='auto' or 'fft', or compute the field into memory"
        )
    if field.dtype.kind not in "biuf":
        raise TypeError(f"{_FN}: field must be a real or boolean array; got dtype {field.dtype}")
    shape = _shape3(field.shape)
    if max(shape) > 65535:
        raise ValueError(f"{_FN}: field extents must be at most 65535; got shape {shape}")
    step = int(grid_step)
    if isotropic(spacing):
        distances = correlation_rows(float(max_distance) / spacing[0], shape=shape)
        n_rows = len(distances)
        w = _window(shape, n_rows)
        half: tuple[int, ...] = w.half
        lags, rows = _lags(w.half, w.distances[:n_rows])
        if spacing[0] != 1.0:
            distances = distances * spacing[0]
    else:
        distances, half, lags, rows = physical_rows(float(max_distance), shape, spacing)
        n_rows = len(distances)
    halo = int(np.abs(lags).max()) if len(lags) else 0

    def totals(source: da.Array) -> np.ndarray:
        result: np.ndarray = reduce_blocks(
            source,
            _chunk_pair_sums,
            _add,
            fn=_FN,
            before=halo,
            after=halo,
            labels=None,
            args=(shape, half, step, halo, lags, rows, n_rows, threads or 1),
            chunks_per_task=1,  # float sums, added in the tree of one task per chunk
            what="pair sums",
        )
        return result

    with stage(
        f"correlation ({n_rows} rows, {field.npartitions} chunks, grid step {step})",
        verbose=verbose,
    ):
        if mask is None:
            total = totals(field)
        else:
            lazy: Any = field
            total = totals(lazy.map_blocks(_masked_field, mask, dtype=np.float32))
            pairs_inside = np.rint(totals(mask.astype(np.float32))[0])
    if method == "fft" and total[4, 0] > 0:
        raise ValueError(
            f"{_FN}: method='fft' needs a field of finite values (a NaN or inf spreads "
            "over every row of the transform); use method='direct'"
        )
    counts = np.bincount(rows, minlength=n_rows).astype(np.float64) * _n_centres(
        shape,
        half,
        step,  # type: ignore[arg-type]
    )
    if mask is not None:
        counts = pairs_inside
    with np.errstate(invalid="ignore", divide="ignore"):
        values = total[0] / counts
    values[(total[2] > 0) & (total[3] == 0)] = np.inf
    values[(total[3] > 0) & (total[2] == 0)] = -np.inf
    values[(total[1] > 0) | ((total[2] > 0) & (total[3] > 0))] = np.nan
    return distances, values


def _masked_field(block: np.ndarray, inside: np.ndarray) -> np.ndarray:
    """A chunk of the field as float32 (refused where a value would change), 0 outside."""
    return np.where(inside, as_field32(block), np.float32(0))
