"""From a greyscale scan to grains: binarise, separate touching grains, label them.

The route of the field, each step a keyword of `segment`:

1. denoise (a Gaussian or a median filter);
2. binarise at Otsu's threshold of the denoised image (its histogram over the 0.1 % to 99.9 %
   quantiles of the grey levels, so that hot and dead voxels do not move it), or a given one;
   ``solid`` says whether grains are the bright or the dark phase;
3. clean: fill pore pockets and drop solid specks smaller than ``fill_holes`` voxels;
4. separate touching grains: the exact Euclidean distance map of the solid (with the shape of
   the voxel, in units of its smallest side) is split at its saddles (``grainkit._segcore``,
   native, all cores, the same labels for any number of threads): voxels
   climb to a maximum, and a maximum keeps a grain of its own only if it stands at least ``h``
   above the pass to a higher one, so the ridge of an elongated grain or a bump of a rough
   surface does not split a grain in two;
5. drop grains below ``min_volume`` voxels (they become pore).

A sample mask keeps the outside out of every step (no histogram, no solid, no label; its
boundary acts as a face of the volume for the distance map). ``phases=3`` finds an
intermediate phase between pore and grains and cuts only the grains. ``sigma="auto"``,
``threshold="midpoint"`` and ``valley`` take the filter's width, the threshold and the
grains' cores from the scan itself (`segment_parameters` reports them). `grey_volume_columns`
gives `measure` the grains' volumes from their grey levels, which the blur does not shrink.

On a dask array every step runs block by block on blocks grown by an overlap, each block
labelled once: its basins, the climbs that leave it and the passes across its faces, from a
distance map proven to be the whole volume's (a block grown further where the overlap does not
prove it); the joins at the passes, the sieve and the numbering are then those of the whole
volume, so the labels are the in-memory ones bit for bit, whatever the chunking, and the result
stays lazy (each block renumbered as it is computed). Otsu's range comes from exact quantiles
(histograms of integer digits of the grey levels, summed over blocks), so any chunking finds
the in-memory threshold.
"""

from __future__ import annotations

import numbers
import sys
import warnings
from typing import Any, NamedTuple

import numpy as np

from ._labels import check_min_volume, is_dask
from ._mask import check_mask
from ._progress import stage
from ._spacing import check_spacing

#: Denoising filters and the grains' phase.
DENOISE = ("gaussian", "median")
SOLID = ("bright", "dark")
#: Bins of the histogram Otsu's threshold is taken from (uint8 scans: one per grey level).
BINS = 256
#: Share of the voxels at each end of the grey levels that Otsu's histogram leaves out of its
#: range (they are counted in its end bins): hot and dead voxels do not stretch it.
TAIL = 0.001
#: Correlation of the grey levels of neighbouring voxels below which a scan holds noise and no
#: phases (see `binarise`).
STRUCTURE = 0.1
#: Overlap of the blocks of a dask array, in voxels, when not given.
OVERLAP = 24
#: sigma="auto" as _Options hold it until the scan has been read.
AUTO = -1.0
#: The grain-pore contrast over the noise that sigma="auto" asks of the denoised scan, and
#: the range it chooses in (voxels).
AUTO_SNR = 8.5
AUTO_RANGE = (0.4, 1.5)
#: Bins per grey-level range of the histograms that sigma="auto" reads contrast and noise from.
NOISE_BINS = 4096
#: The cores' share of the way from the threshold to the grains' level that `segment` takes
#: by default (two phases), and the Gaussian's width by default with the median filter.
VALLEY = 0.35
MEDIAN_SIGMA = 0.7


class _Options(NamedTuple):
    fn: str  # the public function, for the messages of errors raised in blocks
    solid: str
    denoise: str | None
    sigma: float
    threshold: Any  # "otsu", "midpoint", a number, or (low, high, split) for three phases
    fill_holes: int
    h: float  # in units of the smallest voxel side
    min_volume: int
    spacing: tuple[float, float, float]  # divided by its smallest component
    phases: int = 2
    valley: float = 0.0  # share of the way from the threshold to the grains' level
    core: float | None = None  # the cores' grey level, once the levels are known
    # The midpoint and the cores were not asked for but defaults: a scan too small to read
    # the phases' levels from falls back to Otsu's threshold and no cores.
    defaulted: bool = False


class Phases(NamedTuple):
    """The result of `binarise` and `segment` with ``phases=3``.

    ``grains`` is the grain phase (bool from `binarise`, the grains' labels from `segment`);
    ``intermediate`` the voxels of the intermediate phase (bool): a fine matrix, clay,
    organic matter or resin, neither pore nor grain, never part of a grain.
    """

    grains: Any
    intermediate: Any


def _check(
    fn: str,
    *,
    solid: Any = "bright",
    denoise: Any = "gaussian",
    sigma: Any = None,
    threshold: Any = None,
    fill_holes: Any = 0,
    h: Any = None,
    min_volume: Any = 0,
    spacing: Any = None,
    phases: Any = 2,
    valley: Any = 0.0,
) -> _Options:
    """The keywords of binarise / separate / segment, checked once for both routes. None
    stands for the default: sigma "auto" (the Gaussian, two phases) or MEDIAN_SIGMA,
    threshold "midpoint" (two phases) or "otsu" (three), valley VALLEY (two phases) or 0."""
    if solid not in SOLID:
        raise ValueError(f"{fn}: solid must be 'bright' or 'dark'; got {solid!r}")
    if denoise is not None and denoise not in DENOISE:
        raise ValueError(f"{fn}: denoise must be 'gaussian', 'median' or None; got {denoise!r}")
    two = phases == 2 or isinstance(phases, (bool, np.bool_))
    asked = (isinstance(threshold, str) and threshold == "midpoint") or (
        valley is not None and _real(valley) and valley > 0
    )
    defaulted = two and not asked
    if sigma is None:
        sigma = "auto" if denoise == "gaussian" and two else MEDIAN_SIGMA
    if threshold is None:
        threshold = "midpoint" if two else "otsu"
    if valley is None:
        valley = VALLEY if two else 0.0
    if isinstance(sigma, str) and sigma == "auto":
        if denoise != "gaussian":
            raise ValueError(f"{fn}: sigma='auto' chooses a Gaussian; got denoise={denoise!r}")
    elif not _real(sigma):
        raise TypeError(f"{fn}: sigma must be a number (voxels) or 'auto'; got {sigma!r}")
    elif not 0 <= float(sigma) <= 10:
        raise ValueError(f"{fn}: sigma must be in [0, 10] voxels; got {sigma}")
    if isinstance(phases, (bool, np.bool_)) or not isinstance(phases, numbers.Integral):
        raise TypeError(f"{fn}: phases must be 2 or 3 (an int); got {phases!r}")
    if phases not in (2, 3):
        raise ValueError(f"{fn}: phases must be 2 or 3; got {phases}")
    threshold = _check_threshold(threshold, int(phases), fn)
    if not _real(valley):
        raise TypeError(f"{fn}: valley must be a number in [0, 1); got {valley!r}")
    if not 0 <= float(valley) < 1:
        raise ValueError(f"{fn}: valley must be in [0, 1); got {valley}")
    if isinstance(fill_holes, (bool, np.bool_)) or not isinstance(fill_holes, numbers.Integral):
        raise TypeError(f"{fn}: fill_holes must be an int (voxels); got {fill_holes!r}")
    if fill_holes < 0:
        raise ValueError(f"{fn}: fill_holes must be >= 0 voxels; got {fill_holes}")
    if h is not None:
        if not _real(h):
            raise TypeError(f"{fn}: h must be a number (a length in units of spacing); got {h!r}")
        if not (np.isfinite(h) and h >= 0):
            raise ValueError(f"{fn}: h must be finite and >= 0; got {h}")
    min_volume = check_min_volume(min_volume, fn=fn)
    ratios, unit = _spacing(spacing, fn)
    return _Options(
        fn,
        solid,
        denoise,
        AUTO if isinstance(sigma, str) else float(sigma),
        threshold,
        int(fill_holes),
        0.5 if h is None else _in_voxels(float(h) / unit),
        min_volume,
        ratios,
        int(phases),
        float(valley),
        defaulted=defaulted,
    )


def _check_threshold(threshold: Any, phases: int, fn: str) -> Any:
    """ "otsu", a float (two phases) or an increasing pair of floats (three phases)."""
    if isinstance(threshold, str):
        if threshold not in ("otsu", "midpoint"):
            raise ValueError(
                f"{fn}: threshold must be 'otsu', 'midpoint' or a number; got {threshold!r}"
            )
        if threshold == "midpoint" and phases == 3:
            raise ValueError(f"{fn}: threshold='midpoint' is for two phases; got phases=3")
        return threshold
    if phases == 3:
        pair = isinstance(threshold, (tuple, list)) and len(threshold) in (2, 3)
        if not pair or not all(_real(v) for v in threshold):
            raise TypeError(
                f"{fn}: with phases=3, threshold must be 'otsu' or two numbers (low, high), "
                f"or three (low, high, split); got {threshold!r}"
            )
        lo, hi = float(threshold[0]), float(threshold[1])
        split = float(threshold[2]) if len(threshold) == 3 else (lo + hi) / 2
        if not (np.isfinite(lo) and np.isfinite(hi) and lo < hi and np.isfinite(split)):
            raise ValueError(
                f"{fn}: with phases=3, threshold must be finite numbers, low < high; "
                f"got {threshold!r}"
            )
        return (lo, hi, split)
    if not _real(threshold):
        raise TypeError(f"{fn}: threshold must be 'otsu' or a number; got {threshold!r}")
    if not np.isfinite(threshold):
        raise ValueError(f"{fn}: threshold must be finite; got {threshold}")
    return float(threshold)


def _given(o: _Options) -> Any:
    """The threshold given, as the steps take it: a float, or (low, high, pore-grain level)
    for three phases."""
    t = o.threshold
    return t if isinstance(t, tuple) else float(t)


def _fill_level(t: Any) -> float:
    """The grey level the outside of a mask takes before the filter: between pore and grain."""
    return float(t[2]) if isinstance(t, tuple) else float(t)


def _real(v: Any) -> bool:
    return isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_))


def _spacing(spacing: Any, fn: str) -> tuple[tuple[float, float, float], float]:
    """The voxel sides divided by the smallest one, and the smallest one.

    Only the shape of a voxel may change the grains, not the unit its size is given in: the
    distance map and every length are taken in units of the smallest side. The ratios are
    rounded to float32, the precision of the distance map, so that the last bit of a division
    (0.3 / 0.1 is not 300 / 100 in double) cannot move a tie; cubic voxels give ratios of
    exactly 1 and squared distances that are integers.
    """
    if spacing is None:
        return (1.0, 1.0, 1.0), 1.0
    sides = check_spacing(spacing, fn)
    unit = min(sides)
    if max(sides) / unit > 1e18:  # squared distances along the longest side overflow float32
        raise ValueError(
            f"{fn}: spacing must have sides within a factor 1e18 of each other; got {spacing!r}"
        )
    dz, dy, dx = (_in_voxels(s / unit) for s in sides)
    return (dz, dy, dx), unit


def _in_voxels(length: float) -> float:
    """A length in units of the smallest voxel side, at float32 precision (a longer one than
    float32 holds is longer than any distance of the map, and acts as such)."""
    return float(np.float32(min(length, float(np.finfo(np.float32).max))))


def _grey(grey: Any, fn: str) -> Any:
    """A 3-D real array of grey levels, as it is (NumPy or dask)."""
    a = grey if is_dask(grey) else np.asarray(grey)
    if a.dtype.kind not in "uif" or a.dtype == np.float16:
        raise TypeError(
            f"{fn}: grey must be an integer or float32/float64 image; got dtype {a.dtype}"
        )
    if a.ndim != 3:
        raise ValueError(f"{fn}: grey must be a 3-D image (z, y, x); got shape {a.shape}")
    return a


def _binary(binary: Any, fn: str) -> Any:
    a = binary if is_dask(binary) else np.asarray(binary)
    if a.dtype != np.bool_:
        raise TypeError(f"{fn}: binary must be a boolean image (True = solid); got {a.dtype}")
    if a.ndim != 3:
        raise ValueError(f"{fn}: binary must be a 3-D image (z, y, x); got shape {a.shape}")
    return a


# ----------------------------------------------------------------------------------------------
# The steps on one in-memory block


def _denoised(grey: np.ndarray, o: _Options) -> np.ndarray:
    """float32 denoised image (the input converted once when no filter is asked)."""
    from . import _segcore

    if o.denoise is None or o.sigma == 0:
        g = grey.astype(np.float32, copy=False)
        return g if g is not grey else g.copy()
    if o.denoise == "median":
        from scipy import ndimage

        size = 2 * int(np.ceil(o.sigma)) + 1
        return ndimage.median_filter(grey.astype(np.float32, copy=False), size=size, mode="nearest")
    out = np.empty(grey.shape, np.float32)
    src = np.ascontiguousarray(grey)
    # uint8 and uint16 scans are read as they are: no float copy of the input.
    if src.dtype == np.uint8:
        _segcore.gaussian_u8(src, out, o.sigma, _reach(o))
    elif src.dtype == np.uint16:
        _segcore.gaussian_u16(src, out, o.sigma, _reach(o))
    else:
        _segcore.gaussian_f32(src.astype(np.float32, copy=False), out, o.sigma, _reach(o))
    return out


def _reach(o: _Options) -> int:
    """How far the denoising filter reads, in voxels."""
    if o.denoise is None or o.sigma == 0:
        return 0
    return int(4.0 * o.sigma + 0.5) if o.denoise == "gaussian" else int(np.ceil(o.sigma))


def _nonfinite(fn: str) -> ValueError:
    return ValueError(
        f"{fn}: grey must hold finite grey levels; got NaN or infinite values (replace them "
        "first, e.g. with numpy.nan_to_num, or crop them away)"
    )


def _refuse_nonfinite(a: np.ndarray, fn: str) -> None:
    """NaN and inf refused: the minimum and maximum show either, with no temporary of the
    volume's size (a Gaussian spreads a NaN; a threshold reads it as pore)."""
    if a.dtype.kind == "f" and a.size and not (np.isfinite(a.min()) and np.isfinite(a.max())):
        raise _nonfinite(fn)


# Otsu's range: exact order statistics of the grey levels, from histograms of integer digits,
# so that the in-memory and the block-wise routes (any chunking) find the same values.


def _keys(a: np.ndarray) -> np.ndarray:
    """Unsigned integers in the order of the (finite) values: the sign bit of signed integers
    flipped; for floats, the bits of negative values inverted, of the others the sign set."""
    u = np.dtype(f"u{a.dtype.itemsize}")
    if a.dtype.kind == "u":
        return a
    top = u.type(1 << (8 * u.itemsize - 1))
    bits = a.view(u)
    if a.dtype.kind == "i":
        return bits ^ top
    return np.where(bits & top, ~bits, bits | top)


def _key_value(key: int, dtype: np.dtype) -> float:
    u = np.dtype(f"u{dtype.itemsize}")
    top = 1 << (8 * u.itemsize - 1)
    if dtype.kind == "u":
        bits = key
    elif dtype.kind == "i":
        bits = key ^ top
    else:
        bits = key ^ top if key & top else ~key & (2 * top - 1)
    return float(np.array(bits, u).view(dtype))


def _digit_width(dtype: np.dtype) -> int:
    return min(16, 8 * dtype.itemsize)


def _digit_counts(
    a: np.ndarray, shift: int, heads: list[int], mask: np.ndarray | None = None
) -> np.ndarray:
    """Per head (the key's bits above the digit), counts of the digit's values: (heads, 2**w),
    over the voxels of `mask` only when one is given. Slabs of a million voxels bound the
    temporaries."""
    a = np.asarray(a)
    width = _digit_width(a.dtype)
    top = shift + width < 8 * a.dtype.itemsize  # bits above the digit: select by head
    counts = np.zeros((len(heads), 1 << width), np.int64)
    step = max(1, (1 << 20) // max(1, a[0].size)) if a.size else 1
    for z0 in range(0, a.shape[0], step):
        k = _keys(a[z0 : z0 + step])
        k = k.ravel() if mask is None else k[np.asarray(mask[z0 : z0 + step])]
        digit = ((k >> shift) & ((1 << width) - 1)).astype(np.intp)
        if not top:
            counts[0] += np.bincount(digit, minlength=1 << width)
            continue
        head = k >> (shift + width)
        for j, h in enumerate(heads):
            counts[j] += np.bincount(digit[head == h], minlength=1 << width)
    return counts


def _order_statistics(count: Any, dtype: np.dtype, ranks: list[int]) -> list[float]:
    """The values of the given ranks (0 = smallest) in sorted order, exactly: one pass of
    ``count(shift, heads)`` (summed `_digit_counts`) per digit of the keys, high digit first."""
    bits, width = 8 * dtype.itemsize, _digit_width(dtype)
    head, rest = [0] * len(ranks), list(ranks)
    for shift in range(bits - width, -1, -width):
        heads = sorted(set(head))
        counts = count(shift, heads)
        for j in range(len(ranks)):
            cum = np.cumsum(counts[heads.index(head[j])])
            d = int(np.searchsorted(cum, rest[j], side="right"))
            rest[j] -= int(cum[d - 1]) if d else 0
            head[j] = (head[j] << width) | d
    return [_key_value(k, dtype) for k in head]


def _otsu_range(n: int, count: Any, dtype: np.dtype) -> tuple[float, float]:
    """The range of Otsu's histogram: from the TAIL-th to the (1 - TAIL)-th quantile of the
    grey levels (the values of ranks floor(TAIL (n - 1)) and ceil((1 - TAIL) (n - 1))); the
    full range when those are equal."""
    if n == 0:
        return 0.0, 1.0
    ranks = [0, int(np.floor(TAIL * (n - 1))), int(np.ceil((1 - TAIL) * (n - 1))), n - 1]
    least, lo, hi, most = _order_statistics(count, dtype, ranks)
    if not hi > lo:
        lo, hi = least, most
    return lo, hi


def _bins(lo: float, hi: float) -> np.ndarray:
    """The edges of the histogram of denoised values."""
    if not hi > lo:
        hi = lo + 1.0
    return np.linspace(lo, hi, BINS + 1)


def _histogram(g: np.ndarray, edges: np.ndarray) -> np.ndarray:
    """Counts of `g` in the bins; values outside the edges go to the end bins."""
    from . import _segcore

    counts = np.zeros(BINS, np.int64)
    _segcore.histogram(np.ascontiguousarray(g), counts, float(edges[0]), float(edges[-1]))
    return counts


def _otsu3(counts: np.ndarray, edges: np.ndarray) -> tuple[float, float, float]:
    """Otsu's two thresholds of a histogram (three classes; the pair of bin edges that
    maximises the between-class variance, the first in order of the lower edge on ties), and
    the level halfway between the means of the lower and the upper class."""
    centres = (edges[:-1] + edges[1:]) / 2
    c = counts.astype(np.float64)
    w = np.concatenate([[0.0], np.cumsum(c)])
    m = np.concatenate([[0.0], np.cumsum(c * centres)])
    n = len(c)
    i = np.arange(1, n - 1)[:, None]  # the lower class: bins [0, i)
    j = np.arange(2, n)[None, :]  # the middle: [i, j); the upper: [j, n)
    w0, w1, w2 = w[i], w[j] - w[i], w[n] - w[j]
    s0, s1, s2 = m[i], m[j] - m[i], m[n] - m[j]
    with np.errstate(divide="ignore", invalid="ignore"):
        between = np.where(w0 > 0, s0**2 / w0, 0) + np.where(w1 > 0, s1**2 / w1, 0)
        between = between + np.where(w2 > 0, s2**2 / w2, 0)
    between = np.where(j > i, between, -np.inf)
    a, b = np.unravel_index(int(np.argmax(between)), between.shape)
    lo, hi = int(i[a, 0]), int(j[0, b])
    mean0 = m[lo] / max(w[lo], 1.0)
    mean2 = (m[n] - m[hi]) / max(w[n] - w[hi], 1.0)
    return float(edges[lo]), float(edges[hi]), float((mean0 + mean2) / 2)


def _otsu(counts: np.ndarray, edges: np.ndarray) -> tuple[float, float]:
    """Otsu's threshold of a histogram, the bin edge that maximises the between-class
    variance, and the share of the counts in the smaller class."""
    centres = (edges[:-1] + edges[1:]) / 2
    total = float(counts.sum())
    w0 = np.cumsum(counts)[:-1].astype(np.float64)
    w1 = total - w0
    s0 = np.cumsum(counts * centres)[:-1]
    m0 = s0 / np.maximum(w0, 1)
    m1 = (np.sum(counts * centres) - s0) / np.maximum(w1, 1)
    between = w0 * w1 * (m0 - m1) ** 2
    k = int(np.argmax(between))
    return float(edges[1 + k]), float(min(w0[k], w1[k]) / max(total, 1.0))


def _pair_sums(grown: np.ndarray, inner: tuple[slice, ...], centre: float) -> np.ndarray:
    """Sums for the correlation of neighbouring grey levels over the core `inner` of a grown
    block: voxels, sum and sum of squares of the levels minus `centre`, and per axis the squared
    differences of the pairs whose first voxel is in the core and their number (the second may
    lie in the block's growth, so that blocks of any size add up to the volume's pairs).

    Slab by slab in float32 (dot products), about 1e-5 relative: enough for a warning, and the
    centre (within the levels' range) keeps the variance from cancelling on offset scans."""
    out = np.zeros(9)
    z = inner[0]
    step = max(1, (1 << 20) // max(1, grown[0].size)) if grown.size else 1

    def levels(a: np.ndarray) -> np.ndarray:
        return np.subtract(a, centre, dtype=np.float32)

    for z0 in range(z.start, z.stop, step):
        z1 = min(z.stop, z0 + step)
        ext = levels(grown[z0 : min(z1 + 1, grown.shape[0]), inner[1], inner[2]])
        core = ext[: z1 - z0]
        flat = core.ravel()
        out[0] += flat.size
        out[1] += flat.sum(dtype=np.float64)
        out[2] += float(np.dot(flat, flat))
        for ax in range(3):
            stop = inner[ax].stop + 1
            if ax and stop <= grown.shape[ax]:  # the neighbour plane beyond the core
                sl = [slice(z0, z1), inner[1], inner[2]]
                sl[ax] = slice(inner[ax].start, stop)
                part = levels(grown[tuple(sl)])
            else:
                part = ext if ax == 0 else core
            d = np.diff(part, axis=ax).ravel()
            out[3 + ax] += float(np.dot(d, d))
            out[6 + ax] += d.size
    return out


def _masked_pair_sums(
    grown: np.ndarray, inner: tuple[slice, ...], centre: float, inside: np.ndarray
) -> np.ndarray:
    """`_pair_sums` over the voxels of the sample only: a voxel counts if `inside` holds it,
    a pair if both of its voxels are inside (`inside` has the grown block's shape)."""
    out = np.zeros(9)
    z = inner[0]
    step = max(1, (1 << 20) // max(1, grown[0].size)) if grown.size else 1

    def levels(a: np.ndarray) -> np.ndarray:
        return np.subtract(a, centre, dtype=np.float32)

    for z0 in range(z.start, z.stop, step):
        z1 = min(z.stop, z0 + step)
        zs = slice(z0, min(z1 + 1, grown.shape[0]))
        ext, mext = levels(grown[zs, inner[1], inner[2]]), inside[zs, inner[1], inner[2]]
        core, mcore = ext[: z1 - z0], mext[: z1 - z0]
        flat = core[mcore]
        out[0] += flat.size
        out[1] += flat.sum(dtype=np.float64)
        out[2] += float(np.dot(flat, flat))
        for ax in range(3):
            stop = inner[ax].stop + 1
            if ax and stop <= grown.shape[ax]:
                sl = [slice(z0, z1), inner[1], inner[2]]
                sl[ax] = slice(inner[ax].start, stop)
                part, mpart = levels(grown[tuple(sl)]), inside[tuple(sl)]
            else:
                part, mpart = (ext, mext) if ax == 0 else (core, mcore)
            lo, hi = [slice(None)] * 3, [slice(None)] * 3
            lo[ax], hi[ax] = slice(None, -1), slice(1, None)
            d = np.diff(part, axis=ax)[mpart[tuple(lo)] & mpart[tuple(hi)]]
            out[3 + ax] += float(np.dot(d, d))
            out[6 + ax] += d.size
    return out


def _centre(edges: np.ndarray) -> float:
    return float(edges[0] + edges[-1]) / 2


def _correlation(sums: np.ndarray) -> float:
    """The correlation of the grey levels of face neighbours, 1 - E[(a - b)^2] / (2 var): 0
    for white noise, near 1 where phases of many voxels fill the scan; 0 for a constant scan."""
    n, s1, s2 = sums[:3]
    var = s2 / n - (s1 / n) ** 2 if n else 0.0
    pairs = sums[6:] > 0
    if not var > 0 or not pairs.any():
        return 0.0 if not var > 0 else 1.0
    return float(1 - np.mean(sums[3:6][pairs] / sums[6:][pairs]) / (2 * var))


def _threshold_block(g: np.ndarray, t: Any, o: _Options) -> np.ndarray:
    """Solid (the grains) where the denoised level passes `t`; NaN (outside the sample) is
    never solid. For three phases, `t` is (low, high, pore-grain level): see `_phases`."""
    if isinstance(t, tuple):
        return _phases(g, t, o)[0]
    return g >= np.float32(t) if o.solid == "bright" else g < np.float32(t)


def _phases(g: np.ndarray, t: tuple, o: _Options) -> tuple[np.ndarray, np.ndarray]:
    """Grains and intermediate phase of denoised levels, for three phases.

    Between low and high lies the intermediate phase, but also the surface of every grain
    that faces the pore, where the blur mixes grain and pore into the same middle levels: a
    shell one or two voxels thick. Four rules keep the shells out and the matrix whole,
    each local:

    1. a middle voxel whose 3 x 3 x 3 neighbourhood holds both a grain level and a pore level
       lies on a grain-pore surface (partial volume), not in a matrix;
    2. of the rest, the intermediate phase keeps only what an opening by the 18-neighbour
       ball (the 3 x 3 x 3 cube less its corners) keeps: pieces thicker than the shell;
    3. the matrix also fills gaps too narrow for the opening (between grains, or between a
       grain and the pore): from what the opening kept it reaches MATRIX_REACH (2) voxels
       (6-neighbours) into the middle voxels of rule 2 that hold no grain level in their 3 x
       3 x 3 neighbourhood with a pore level within two voxels (where the blur spreads a
       grain-pore surface wider);
    4. a matrix is an extended phase whose own surface the blur darkens towards the pore: it
       grows by one voxel (6-neighbours) into the middle levels and the pore's side of low
       down to half the way from low to the pore-grain level (low - (split - low) / 2).

    The voxels left go to the grains when their level is on the grains' side of the
    pore-grain level, else to neither (pore). On the soil phantoms (``bench/accuracy_phases
    .py``) rules 1 and 4 raised the matrix's recall and precision together (from 84 / 81 % to
    88 / 85 % at blur 1, SNR 6); rule 3 takes out of the grains matrix that narrow gaps
    hold (in a grain: 7.9 % of the matrix before, 6.7 % with it, at blur 1, SNR 6) and
    raises its recall to 90 %, at a precision of 81 % (from 85 %: narrow pore between
    grains looks the same); grains matched one to one: 306 against 304 of 515 (three seeds,
    128^3), from 7 fewer to 17 more at the other blurs, noise levels and matrix shares
    tried. What stays in the grains lies in the voxel next to them, where the blur of the
    narrowing gaps between grains brightens the matrix: cutting the blurred phantom without
    noise at the matrix-grain midpoint leaves 3.3 % of its matrix in grains. The rules read
    PHASE_REACH (6) voxels around each voxel; the faces of the volume erode nothing (and
    outside a mask, NaN, is neither a grain level nor a pore level and erodes nothing), so
    a block grown by PHASE_REACH voxels gives its core the whole volume's phases."""
    from scipy import ndimage

    lo, hi, mid = (np.float32(v) for v in t)
    bright = o.solid == "bright"
    grains = g >= hi if bright else g < lo
    middle = (g >= lo) & (g < hi)
    # NaN (outside a mask) is neither a grain level nor a pore level.
    near_high = _cube_dilated(g >= hi)
    near_low = _cube_dilated(g < lo)
    flat = middle & ~(near_high & near_low)
    nan = np.isnan(g) if g.dtype.kind == "f" else None
    ball = ndimage.generate_binary_structure(3, 2)
    # Outside a mask (NaN) erodes nothing either: the mask's wall acts as a face.
    core = flat if nan is None else flat | nan
    kept = ndimage.binary_dilation(ndimage.binary_erosion(core, ball, border_value=1), ball)
    kept &= flat
    # A grain level a voxel away and a pore level two away: a surface the blur spreads wider.
    near_grain, near_pore = (near_high, near_low) if bright else (near_low, near_high)
    near_grain &= _cube_dilated(near_pore)
    thin = flat & ~near_grain
    del near_high, near_low, near_grain, near_pore
    faces = ndimage.generate_binary_structure(3, 1)
    for _ in range(MATRIX_REACH):
        kept |= ndimage.binary_dilation(kept, faces) & thin
    reach = (mid - lo) / 2 if bright else (hi - mid) / 2
    band = (g >= lo - reach) & (g < hi) if bright else (g >= lo) & (g < hi + reach)
    kept = ndimage.binary_dilation(kept, faces)
    kept &= band
    grains |= middle & ~kept & ((g >= mid) if bright else (g < mid))
    return grains, kept


#: How far the thick matrix reaches into thin middle-grey pieces beside it (rule 3).
MATRIX_REACH = 2

#: How far the rules of `_phases` read around a voxel: the 3 x 3 x 3 neighbourhood, the
#: opening's erosion and dilation, the matrix's reach into thin pieces and its growth.
PHASE_REACH = 4 + MATRIX_REACH


def _cube_dilated(b: np.ndarray) -> np.ndarray:
    """`b` dilated by the 3 x 3 x 3 cube, one axis after the other (the faces of the volume
    add nothing), in place of a new array of `b`'s size."""
    for ax in range(b.ndim):
        lo, hi = [slice(None)] * b.ndim, [slice(None)] * b.ndim
        lo[ax], hi[ax] = slice(None, -1), slice(1, None)
        lo_, hi_ = tuple(lo), tuple(hi)
        up = b[hi_].copy()  # the neighbour above, before b changes
        b[hi_] |= b[lo_]
        b[lo_] |= up
    return b


def _filled(g: np.ndarray, inside: np.ndarray | None, level: float, o: _Options) -> np.ndarray:
    """The scan with the voxels outside the sample set to `level` before the filter: the
    air's (or the resin's) level would otherwise bleed into the sample's wall through the
    filter and move the wall's voxels across the threshold. The level is the threshold
    itself (once found: Otsu's histogram is taken with the middle of its range outside), so
    the outside pulls a wall voxel towards the threshold, never across it. A temporary of
    the scan's dtype, made only when a filter runs and there is a mask."""
    if inside is None or _reach(o) == 0:
        return g
    if g.dtype.kind in "ui":
        info = np.iinfo(g.dtype)
        value = g.dtype.type(min(max(round(level), info.min), info.max))
    else:
        value = g.dtype.type(level)
    return np.where(inside, g, value)


def _denoised_inside(g: np.ndarray, inside: np.ndarray | None, level: float, o: _Options) -> Any:
    """The denoised scan, NaN outside the sample (in no bin of a histogram, never solid)."""
    d = _denoised(_filled(g, inside, level, o), o)
    if inside is not None:
        np.copyto(d, np.float32(np.nan), where=~inside)
    return d


def _clean(
    b: np.ndarray,
    o: _Options,
    *,
    cut: tuple[bool, ...] = (False,) * 6,
    inside: np.ndarray | None = None,
) -> np.ndarray:
    """Fill pore pockets and drop solid specks below fill_holes voxels (6-connected pieces).
    Pieces touching a face flagged in `cut` (z lo, z hi, y lo, ...) are left alone: that face
    cuts a larger volume, so the block cannot tell their size. With a sample mask, pieces are
    taken inside it only (the outside is neither phase)."""
    if o.fill_holes <= 1:
        return b
    from scipy import ndimage

    for phase in (False, True):
        pieces, n = ndimage.label(b == phase if inside is None else (b == phase) & inside)
        if n == 0:
            continue
        sizes = np.bincount(pieces.ravel(), minlength=n + 1)
        flip = sizes < o.fill_holes
        flip[0] = False
        if any(cut):
            flip[_face_values(pieces, cut)] = False
        if flip.any():
            b[flip[pieces]] = not phase
    return b


def _face_values(a: np.ndarray, sides: tuple[bool, ...]) -> np.ndarray:
    faces = [np.take(a, (0, -1)[k % 2], axis=k // 2).ravel() for k in range(6) if sides[k]]
    return np.unique(np.concatenate(faces))


def _seeded_by_cores(
    dist2: np.ndarray,
    core: np.ndarray,
    outside: Any,
    o: _Options,
    shape: tuple[int, ...],
    scratch: np.ndarray | None = None,
) -> None:
    """The map `separate` climbs, with cores (`valley`): in place of the solid's distance map
    `dist2` (0 off the solid), the cores' own distance map on the cores, and below it, on the
    rest of the solid, the solid's distance map scaled into (0, 1e-6]. A core voxel lies at
    least the smallest voxel side (1) from the rest, so every core stands above the rest of
    the solid: the rest climbs to a core, a pass between cores through the rest is as good as
    at 0 (a core keeps its full height as its dynamic), and a dark line that cuts the cores
    apart splits the grains where the solid runs across it.

    The scale is a power of two, so that scaling keeps every distance and every tie between
    distances (it is exact in float32), found from the extents of the whole volume (`shape`)
    and not from its distances: a block of a dask array scales as the whole volume does.
    `scratch`: a float32 buffer of the volume's size for the cores' map (the labels' own
    memory, before they are written), else one is made; the solid is read from `dist2`."""
    from . import _segcore

    c = core if outside is None else core | outside
    d2c = np.empty(core.shape, np.float32) if scratch is None else scratch
    _segcore.distance_squared(np.ascontiguousarray(c).view(np.uint8), d2c, *o.spacing)
    del c
    # No squared distance in the volume exceeds its diagonal's: the volume without a pore
    # (float32's largest value everywhere) is clipped to it, all at one height.
    top = float(sum((n * s) ** 2 for n, s in zip(shape, o.spacing, strict=True)))
    exponent = int(np.ceil(np.log2((top + 1) * 1e6)))
    plane = max(1, int(np.prod(core.shape[1:])))
    step = max(1, (1 << 20) // plane)  # slabs: no temporary of the volume's size
    for z0 in range(0, core.shape[0], step):
        d, dc = dist2[z0 : z0 + step], d2c[z0 : z0 + step]
        rest = (d > 0) & ~core[z0 : z0 + step]
        np.minimum(d, np.float32(top), out=d, where=rest)
        np.ldexp(d, -exponent, out=d, where=rest)
        np.copyto(dc, d, where=rest)
        np.copyto(d, dc)


def _distance_map(
    held: list[np.ndarray],
    o: _Options,
    inside: np.ndarray | None,
    core: np.ndarray | None,
    shape: tuple[int, ...],
    probe: tuple[slice, ...] | None = None,
    scratch: np.ndarray | None = None,
) -> tuple[np.ndarray, float]:
    """The map `separate` climbs (float32 squared distances, 0 off the solid), and the largest
    squared distance of the solid over `probe` (-inf when not asked), before the cores'
    seeding, which only lowers it. The solid is taken out of `held` (a list of one), so that
    it is freed once its distance map is made (the caller holds no other reference).

    With a sample mask, the distance is taken to the pore inside the sample: the outside
    counts as solid there, so that the mask's boundary acts as a face of the volume does (a
    grain the wall cuts is neither eroded nor split by it), and is then set to 0, so that no
    voxel outside is labelled."""
    from . import _segcore

    b = held.pop()
    dist2 = np.empty(b.shape, np.float32)
    outside = None if inside is None else ~inside
    src = b if outside is None else b | outside
    _segcore.distance_squared(np.ascontiguousarray(src).view(np.uint8), dist2, *o.spacing)
    del src, b
    if outside is not None:
        np.copyto(dist2, np.float32(0), where=outside)
    top = -np.inf if probe is None or dist2[probe].size == 0 else float(dist2[probe].max())
    if core is not None:
        _seeded_by_cores(dist2, core, outside, o, shape, scratch)
        if outside is not None:
            np.copyto(dist2, np.float32(0), where=outside)
    return dist2, top


def _flood(
    b: list[np.ndarray],
    o: _Options,
    *,
    min_volume: int = 0,
    inside: np.ndarray | None = None,
    core: np.ndarray | None = None,
) -> np.ndarray:
    """Labels of the solid `b[0]`, split at the saddles of its distance map (native), grains
    below min_volume voxels dropped. The list is emptied once the map is made, so that the
    solid is freed before the labels are allocated; with cores, the labels' memory holds the
    cores' distance map until the labels are written.

    On cubic voxels without cores the squared distances are integers: below 2^16 they are
    held as uint16 (half of float32's memory, the same comparisons and the same labels)."""
    from . import _segcore

    shape = b[0].shape
    integers = core is None and o.spacing == (1.0, 1.0, 1.0)
    labels = None if core is None else np.empty(shape, np.uint32)
    scratch = None if labels is None else labels.view(np.float32)
    dist2, _ = _distance_map(b, o, inside, core, shape, scratch=scratch)
    del core, scratch
    if integers and dist2.size and float(dist2.max()) < 1 << 16:
        small = dist2.astype(np.uint16)
        del dist2
        labels = np.empty(small.shape, np.uint32)
        _segcore.separate_u16(small, labels, o.h, min_volume)
        return labels
    if labels is None:
        labels = np.empty(dist2.shape, np.uint32)
    _segcore.separate_spaced(dist2, labels, o.h, min_volume, *o.spacing)
    return labels


# ----------------------------------------------------------------------------------------------
# Public functions


def binarise(
    grey: Any,
    *,
    solid: str = "bright",
    denoise: str | None = "gaussian",
    sigma: float | str | None = None,
    threshold: float | str | None = None,
    fill_holes: int = 0,
    mask: Any = None,
    phases: int = 2,
    verbose: bool = False,
) -> Any:
    """The solid of a greyscale scan: denoise, threshold, clean.

    Parameters
    ----------
    grey : array_like or dask.array.Array, shape (nz, ny, nx)
        The scan: integer or float grey levels.
    solid : {"bright", "dark"}, optional
        Whether grains are brighter (the usual case: a mineral denser than air or water) or
        darker than the pore space.
    denoise : {"gaussian", "median"} or None, optional
        The filter applied before thresholding.
    sigma : float or "auto", optional
        The Gaussian's standard deviation in voxels; for "median", the window is a cube of side
        ``2 * ceil(sigma) + 1``. By default "auto" for the Gaussian with two phases, 0.7
        otherwise (the width used before the scan was read: it held on sand phantoms from a
        grain-pore contrast of three noise standard deviations up). "auto" (Gaussian
        only) reads the scan's contrast (between the medians of Otsu's two classes of its
        grey levels, inside the mask) and noise (from the median absolute difference of x
        neighbours) and takes the narrowest Gaussian after which the contrast stands 8.5
        times the noise, within [0.4, 1.5] voxels (see `grainkit._segment.sigma_for`);
        ``verbose=True`` prints it. The same on NumPy and dask.
    threshold : "otsu", "midpoint", float or (float, float), optional
        By default "midpoint" with two phases, "otsu" with three; a scan too small to read the
        phases' levels from (fewer than 64 voxels of each 3 voxels deep) falls back to Otsu's
        threshold when the midpoint was not asked for.
        Otsu's threshold of the denoised image's histogram, or a grey level: solid is
        ``denoised >= threshold`` ("bright") or ``< threshold`` ("dark"). The histogram has
        256 bins from the 0.1 % to the 99.9 % quantile of the input's grey levels (the values
        of ranks ``floor(0.001 (n - 1))`` and ``ceil(0.999 (n - 1))`` among the n voxels;
        min to max when those are equal); values outside are counted in the end bins, so a
        few hot or dead voxels do not stretch the range and move the threshold. The
        quantiles are exact, on NumPy and dask arrays alike. "midpoint": halfway between the
        mean grey levels of Otsu's pore and solid at least 3 voxels from the other phase
        (inside the mask), where the blur leaves each phase's own level: the surface where
        a voxel is half grain, half pore. Otsu's threshold follows the valley of the blurred
        histogram, which the partial-volume voxels of small pores move towards the grains;
        on sand and soil phantoms the midpoint keeps grains closer to their true voxels (up
        to 8 % more matched at an intersection over union of 0.8, see the segmentation
        guide). Two or three numbers ``(low, high[, split])`` with ``phases=3``.
    fill_holes : int, optional
        Pore pockets and solid specks (6-connected) of fewer voxels are flipped (0: none).
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside (e.g. from `sample_mask`; a dask array, or a NumPy one, for a
        dask scan). Voxels outside are neither pore nor solid: they are never solid, and
        neither Otsu's histogram nor its quantiles hold them. Before the filter they take
        the threshold's grey level (Otsu's histogram is taken with the middle of its range
        there, then the scan is filtered again), so that the filter does not carry the level
        of the air around a core into its wall: the outside pulls a wall voxel towards the
        threshold, never across it. See "The sample mask" in the conventions guide.
    phases : {2, 3}, optional
        2: pore and grains. 3: pore, an intermediate phase (a fine matrix, clay, organic
        matter, resin) and grains, in this order of grey level for bright grains (grains,
        intermediate, pore for ``solid="dark"``). Otsu's two thresholds (three classes) of
        the same histogram, or ``threshold=(low, high)``: the intermediate phase is
        ``low <= denoised < high``. The blur gives every grain surface facing the pore
        middle grey levels too (partial volume): a middle voxel that sees a grain level and
        a pore level in its 3 x 3 x 3 neighbourhood lies on such a surface, and of the rest
        only pieces that an opening by the 18-neighbour ball (the 3 x 3 x 3 cube less its
        corners) keeps (thicker than that shell) stay intermediate. From them the matrix
        reaches two voxels (6-neighbours) into thinner middle-grey pieces that hold no grain
        level in their 3 x 3 x 3 neighbourhood with a pore level within two voxels (matrix
        in the narrow gaps between grains), then grows by one voxel into the middle levels
        and towards the pore down to half the way from low to the split level, where the
        blur darkens its own surface. The voxels left go to the grains on the grains' side
        of the split level: halfway between the means of Otsu's lower and upper classes, or
        the third number given (halfway between low and high by default). On soil phantoms
        (blur 1, SNR 6, a matrix in 30 % of the pore) 95.0 % of the voxels land in their
        phase, the matrix at a recall of 90.9 % and a precision of 81.5 % (87.5 / 85.1 %
        without the reach into thin pieces; scikit-image's multi-Otsu on the same filter:
        85.8 %, 92.2 / 39.2 %); 6.3 % of the matrix lies in grains, all in the voxel next to
        a grain, where the blur of the narrowing gaps brightens it (the blur alone, without
        noise, puts 3.3 % there); see ``bench/accuracy_phases.py``. The rules read 6 voxels
        around each voxel (blocks of a dask scan grow by as much).
    verbose : bool, optional
        Print a progress line per step.

    Returns
    -------
    ndarray of bool, or a lazy dask array of bool; or Phases
        True for solid (False outside the mask). With ``phases=3``, ``Phases(grains,
        intermediate)``: two bool volumes, the grains and the intermediate phase.

    Raises
    ------
    TypeError
        `grey` is not a real-valued image; a parameter of the wrong type; `mask` is not a
        bool array, or is a dask array for a NumPy scan.
    ValueError
        `grey` is not 3-D or holds NaN or infinite values (on a dask array with a given
        `threshold`, when the blocks are computed); a parameter out of range; `mask` has
        another shape than `grey` or selects no voxel.

    Warns
    -----
    UserWarning
        With Otsu's threshold, when the scan shows no two phases, so that the solid found is
        noise: the grey levels of face neighbours correlate by less than 0.1 (white noise: 0;
        the phantoms of `grainkit.synthetic`, even at a contrast of two noise standard
        deviations and grains of radius 3: 0.14 and more; a real soil scan: 0.95), or
        Otsu's smaller class holds fewer than 0.1 % of the voxels (no more than the tails
        clipped into the end bins). The histogram alone cannot tell: a real scan with an
        intermediate phase may have no valley at all. Noise correlated over several voxels
        looks like small grains and is not flagged.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_sand_scan
    >>> scan = make_sand_scan(40, mean_radius=6, seed=1)
    >>> solid = gk.binarise(scan.grey)
    >>> bool(((solid == (scan.labels > 0)).mean() > 0.9))
    True
    """
    g, o, inside = _prepared(
        grey, mask, "binarise", verbose,
        solid=solid, denoise=denoise, sigma=sigma, threshold=threshold,
        fill_holes=fill_holes, phases=phases,
    )  # fmt: skip
    if is_dask(g):
        return _dask_binarise(g, o, inside, verbose=verbose)
    b, _, mid, _ = _solid(g, o, inside, verbose=verbose)
    return b if mid is None else Phases(b, mid)


def _global_threshold(d: np.ndarray, g: np.ndarray, o: _Options) -> float:
    """The threshold of a scan without a mask (`d` its denoised levels)."""
    if not isinstance(o.threshold, str):
        return _given(o)
    return _otsu_of(d, g, _edges(g, None), o, None, stacklevel=2)


def _edges(g: np.ndarray, inside: np.ndarray | None) -> np.ndarray:
    """The edges of Otsu's histogram, over the exact quantiles of the sample's grey levels."""

    def count(shift: int, heads: list[int]) -> np.ndarray:
        return _digit_counts(g, shift, heads, inside)

    n = g.size if inside is None else int(np.count_nonzero(inside))
    return _bins(*_otsu_range(n, count, g.dtype))


def _otsu_of(
    d: np.ndarray,
    g: np.ndarray,
    edges: np.ndarray,
    o: _Options,
    inside: np.ndarray | None,
    *,
    stacklevel: int,
) -> Any:
    """Otsu's threshold of the denoised levels `d` (NaN outside the sample: in no bin); for
    three phases (low, high, pore-grain level)."""
    full = (slice(0, g.shape[0]), slice(0, g.shape[1]), slice(0, g.shape[2]))
    centre = _centre(edges)
    sums = (
        _pair_sums(g, full, centre)
        if inside is None
        else _masked_pair_sums(g, full, centre, inside)
    )
    counts = _histogram(d, edges)
    t = _checked_otsu(counts, edges, sums, o.fn, stacklevel=stacklevel + 1)
    return _otsu3(counts, edges) if o.phases == 3 else t


def _solid(
    g: np.ndarray, o: _Options, inside: np.ndarray | None, *, verbose: bool
) -> tuple[np.ndarray, Any, np.ndarray | None, np.ndarray | None]:
    """The in-memory route to the solid: denoise, threshold, clean; the threshold; the
    intermediate phase (None for two phases); the grains' cores (None without `valley`).
    The public function calling this is three frames up from the warning of
    `_checked_otsu`."""
    d, t, o = _denoised_and_threshold(g, o, inside, verbose=verbose, stacklevel=4)
    if isinstance(t, tuple):
        b, mid = _phases(d, t, o)
    else:
        b, mid = _threshold_block(d, t, o), None
    core = None if o.core is None else b & _passes(d, o.core, o)
    del d
    with stage("cleaning", verbose=verbose and o.fill_holes > 1):
        b = _clean(b, o, inside=inside)
    if mid is not None:
        mid &= ~b
    if core is not None:
        core &= b
    return b, t, mid, core


def _denoised_and_threshold(
    g: np.ndarray, o: _Options, inside: Any, *, verbose: bool, stacklevel: int
) -> tuple[np.ndarray, Any, _Options]:
    """The denoised scan (NaN outside the mask), the threshold and `o` with the cores' level,
    in memory. `stacklevel`: frames from here up to the public function's caller."""
    _refuse_nonfinite(g, o.fn)
    edges = _edges(g, inside) if isinstance(o.threshold, str) else None
    level = _fill_level(_given(o)) if edges is None else _centre(edges)
    with stage("denoising", verbose=verbose and o.denoise is not None):
        d = _denoised_inside(g, inside, level, o)
    t = _given(o) if edges is None else _otsu_of(d, g, edges, o, inside, stacklevel=stacklevel)
    again = None
    if o.threshold == "midpoint" or o.valley > 0:
        # The phases' levels read the solid alone: the denoised scan is freed meanwhile and
        # filtered again (the same values), so that the two are never held together.
        solid = _threshold_block(d, t, o)
        del d
        whole = tuple(slice(0, n) for n in g.shape)
        sums = _pv_block(solid, g, inside, whole, None, 1)
        del solid
        t, o = _levels_or_otsu(sums, t, o)
        again = level
    if edges is not None and inside is not None and _reach(o) > 0:
        # Found, the threshold is the outside's level too: filtered again, as when given.
        again = _fill_level(t)
    if again is not None:
        d = None
        d = _denoised_inside(g, inside, again, o)
    return d, t, o


def _passes(d: np.ndarray, level: float, o: _Options) -> np.ndarray:
    """Voxels on the grains' side of a grey level."""
    return d >= np.float32(level) if o.solid == "bright" else d < np.float32(level)


def _with_levels(sums: np.ndarray, t: Any, o: _Options) -> tuple[Any, _Options]:
    """From the deep voxels' sums of Otsu's (or the given) phases: the midpoint threshold when
    asked, and the cores' level of `valley`: that share of the way from the grains' threshold
    to the grains' level."""
    hint = "give threshold= a grey level" if o.threshold == "midpoint" else "use valley=0"
    pore, grain = _levels_of(sums, o.fn, hint=hint)
    if o.threshold == "midpoint":
        t = (pore + grain) / 2
    if o.valley > 0:
        start = t if not isinstance(t, tuple) else (t[1] if o.solid == "bright" else t[0])
        o = o._replace(core=float(start + o.valley * (grain - start)))
    return t, o


def _levels_or_otsu(sums: np.ndarray, t: Any, o: _Options) -> tuple[Any, _Options]:
    """`_with_levels`; where the scan is too small to read the phases' levels from and the
    midpoint and the cores are the defaults (not asked for), `t` (Otsu's or the given
    threshold) and no cores instead, as with ``threshold="otsu", valley=0``."""
    try:
        return _with_levels(sums, t, o)
    except ValueError:
        if not o.defaulted:
            raise
        if o.threshold == "midpoint":
            o = o._replace(threshold="otsu")
        return t, o._replace(valley=0.0, core=None)


def _checked_otsu(
    counts: np.ndarray, edges: np.ndarray, sums: np.ndarray, fn: str, *, stacklevel: int
) -> float:
    """Otsu's threshold, with a warning when the scan shows no two phases."""
    t, minority = _otsu(counts, edges)
    rho = _correlation(sums)
    if rho < STRUCTURE or minority < TAIL:
        warnings.warn(
            f"{fn}: the scan shows no two phases: neighbouring voxels' grey levels correlate "
            f"by {rho:.2f} (noise: 0; below {STRUCTURE} the levels are noise), and Otsu's "
            f"smaller class holds {100 * minority:.3g} % of the voxels (below {100 * TAIL:g} "
            f"% it is a tail): the threshold {t:g} splits noise or a tail, and the grains "
            "found are not grains. Check that the scan holds grains and pore, or give "
            "threshold=",
            UserWarning,
            stacklevel=stacklevel + 1,
        )
    return t


def separate(
    binary: Any,
    *,
    h: float | None = None,
    min_volume: int = 27,
    spacing: Any = None,
    mask: Any = None,
    overlap: int | None = None,
    verbose: bool = False,
) -> Any:
    """Split a binary image of touching grains into labelled grains.

    The exact Euclidean distance map of the solid (to the nearest pore voxel, in units of
    `spacing`; the volume's faces are not pore) is split at its saddles, natively on all
    cores: every solid voxel climbs to the neighbour (of the 26 around it) where the distance
    rises most steeply, per unit of path (a corner neighbour's step is sqrt(3) long), until
    it reaches a maximum, its basin. Where two basins touch, the pass between them is the higher
    of the lower voxels of their touching pairs; passes are taken from the highest down, and
    the basin with the lower peak keeps a grain of its own only if its peak stands at least
    `h` above the pass (its dynamic), otherwise it joins the other. This is the seeded
    watershed of the distance map from its h-maxima.

    Order of ties: voxels are ordered by distance, then by lower flat (C-order) index, a strict
    order used for climbing, for passes and for peaks alike; passes at the same voxel are
    taken in the order of their pair of basins. The labels depend on nothing else: they are
    the same bits for any number of threads.

    Only the shape of the voxel matters, not the unit of `spacing`: distances are taken in
    units of the smallest voxel side (`spacing` divided by its smallest component, and `h`
    by the same, both rounded to float32), so ``spacing=s`` and ``spacing=1000 * s`` (with
    `h` scaled alike) give the same labels; cubic voxels give integer squared distances.

    Parameters
    ----------
    binary : array_like of bool or dask.array.Array, shape (nz, ny, nx)
        True for solid.
    h : float, optional
        The least dynamic of a grain's distance peak, in the unit of `spacing`; by default
        half the smallest voxel side. Larger values merge more (fewer, larger grains).
    min_volume : int, optional
        Grains of fewer voxels become pore.
    spacing : float or (dz, dy, dx), optional
        Voxel size (1 by default); `h` is in its unit. Its sides must lie within a factor
        1e18 of each other.
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside (a dask array, or a NumPy one, for a dask image). Voxels
        outside are never labelled, and the mask's boundary acts as a face of the volume:
        the distance map measures the distance to the pore inside the sample, so a grain
        that the sample's wall cuts is neither eroded nor split by the wall.
    overlap : int, optional
        For a dask array only: voxels by which blocks overlap their neighbours for the
        distance map (24 by default; `segment` adds the reach of its filter and of
        `fill_holes`). The labels do not depend on it: a block whose distances it does not
        prove exact (a grain wider than twice the overlap) is grown further and labelled
        again, so an overlap of about the largest grain's radius is the fastest.
    verbose : bool, optional
        Print a progress line per step.

    Returns
    -------
    ndarray of uint32, or a lazy dask array of uint32
        Labels ``1..N`` numbered in C order of each grain's first voxel, 0 for pore.

    Raises
    ------
    TypeError
        `binary` is not boolean; a parameter of the wrong type; `overlap` with a NumPy array.
    ValueError
        `binary` is not 3-D; a parameter out of range.

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> z, y, x = np.ogrid[:20, :20, :32]
    >>> two = ((z - 10) ** 2 + (y - 10) ** 2 + (x - 10) ** 2 < 49) | (
    ...     (z - 10) ** 2 + (y - 10) ** 2 + (x - 21) ** 2 < 49)
    >>> labels = gk.separate(two)
    >>> int(labels.max()), labels[10, 10, 10], labels[10, 10, 21]
    (2, np.uint32(1), np.uint32(2))
    """
    fn = "separate"
    b = _binary(binary, fn)
    o = _check(fn, h=h, min_volume=min_volume, spacing=spacing)
    inside = check_mask(mask, b, fn=fn, like_name="binary")
    if is_dask(b):
        return _dask_labels(b, o, _overlap(overlap, fn), inside, grey=False, verbose=verbose)
    _no_overlap(overlap, fn)
    with stage("separating grains", verbose=verbose):
        return _flood(
            [b if inside is None else b & inside], o, min_volume=o.min_volume, inside=inside
        )


def segment(
    grey: Any,
    *,
    solid: str = "bright",
    denoise: str | None = "gaussian",
    sigma: float | str | None = None,
    threshold: float | str | None = None,
    fill_holes: int = 0,
    h: float | None = None,
    min_volume: int = 27,
    spacing: Any = None,
    mask: Any = None,
    phases: int = 2,
    valley: float | None = None,
    overlap: int | None = None,
    verbose: bool = False,
) -> Any:
    """Label the grains of a greyscale scan: denoise, binarise, clean, separate, sieve.

    `binarise` followed by `separate`, with the keywords of both; see them for each step. By
    default the filter's width (``sigma="auto"``), the threshold (``"midpoint"``) and the
    grains' cores (``valley=0.35``) are read from the scan: on dense packings of sand, of
    spheres and of lobed, angular and mixed soil grains (blur 1, SNR 6) they matched 94 to
    100 % of the grains one to one, more than a fixed width and Otsu's threshold (90 to 99 %)
    and than the scikit-image route at its best of 12 settings (92 to 97 %); see the
    segmentation guide. ``sigma=0.7, threshold="otsu", valley=0`` gives the labels of the
    earlier defaults.

    Parameters
    ----------
    grey : array_like or dask.array.Array, shape (nz, ny, nx)
        The scan, integer or float grey levels.
    solid, denoise, sigma, threshold, fill_holes
        As in `binarise`.
    h, min_volume, spacing, overlap
        As in `separate`.
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside (e.g. from `sample_mask`). Voxels outside are neither pore
        nor solid: not in Otsu's histogram, never labelled; the mask's boundary acts as a
        face of the volume for the distance map (see `binarise` and `separate`).
    phases : {2, 3}, optional
        3: an intermediate phase between pore and grains (see `binarise`), never part of a
        grain; only the grain phase is cut into grains, and the intermediate phase counts
        as pore for the distance map.
    valley : float in [0, 1), optional
        Grains whose contact shows as a darker line (a thin gap the blur fills in part, or
        a grain boundary of another grey): the grains are seeded from their cores, the
        voxels past the threshold by this share of the way to the grains' level (the mean
        of the solid at least 3 voxels inside), and split at the saddles of the cores' own
        distance map; the rest of the solid climbs the solid's distance map to the core it
        reaches. A dark line that cuts the cores apart then splits two grains even where
        the solid runs across it. 0: the solid's distance map alone. By default 0.35 with
        two phases (0 with three), which on sand and soil phantoms matched the most grains
        (up to 5 % more than 0); on the real soil scan 0.5 leaves fewer grains holding two
        bright cores but splits lobed phantom grains. A scan too small to read the grains'
        level from (fewer than 64 voxels 3 voxels inside the grains and the pore) takes 0
        when valley was not given. See the segmentation guide.
    verbose : bool, optional
        Print a progress line per step (and the threshold found).

    Returns
    -------
    ndarray of uint32, or a lazy dask array of uint32; or Phases
        Labels ``1..N`` in C order of each grain's first voxel, 0 for pore. With
        ``phases=3``, ``Phases(grains, intermediate)``: the labels, and the intermediate
        phase as a bool volume (False in every grain).

    Raises
    ------
    TypeError
        `grey` is not a real-valued image; a parameter of the wrong type; `overlap` with a
        NumPy array; `mask` is not a bool array, or is a dask array for a NumPy scan.
    ValueError
        `grey` is not 3-D or holds NaN or infinite values; a parameter out of range; `mask`
        has another shape than `grey` or selects no voxel.

    Warns
    -----
    UserWarning
        With Otsu's threshold, when the scan shows no two phases (see `binarise`).

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_sand_scan, match_grains
    >>> scan = make_sand_scan(80, mean_radius=10, snr=6, seed=1)
    >>> labels = gk.segment(scan.grey)
    >>> labels.dtype, int(labels.max())
    (dtype('uint32'), 109)
    >>> match_grains(scan.labels, labels, interior=True)
    GrainMatch(n_true=33, n_found=109, matched=32, over=0, under=0)
    """
    fn = "segment"
    g, o, inside = _prepared(
        grey, mask, fn, verbose,
        solid=solid, denoise=denoise, sigma=sigma, threshold=threshold,
        fill_holes=fill_holes, h=h, min_volume=min_volume, spacing=spacing,
        phases=phases, valley=valley,
    )  # fmt: skip
    if is_dask(g):
        return _dask_labels(g, o, _overlap(overlap, fn), inside, grey=True, verbose=verbose)
    _no_overlap(overlap, fn)
    b, t, mid, core = _solid(g, o, inside, verbose=verbose)
    _say_threshold(t, o, inside, verbose)
    held = [b]
    del b
    with stage("separating grains", verbose=verbose):
        labels = _flood(held, o, min_volume=o.min_volume, inside=inside, core=core)
    return labels if mid is None else Phases(labels, mid)


def _say_threshold(t: Any, o: _Options, inside: Any, verbose: bool) -> None:
    if verbose:
        how = {"otsu": "Otsu", "midpoint": "midpoint of the phases' levels"}.get(
            o.threshold if isinstance(o.threshold, str) else "", "given"
        )
        where = "" if inside is None else " inside the mask"
        shown = f"{t:g}" if not isinstance(t, tuple) else f"{t[0]:g}, {t[1]:g}"
        print(f"{o.fn}: threshold {shown} ({how}{where})", file=sys.stderr, flush=True)


def _overlap(overlap: Any, fn: str) -> int:
    if overlap is None:
        return OVERLAP
    if isinstance(overlap, (bool, np.bool_)) or not isinstance(overlap, numbers.Integral):
        raise TypeError(f"{fn}: overlap must be an int (voxels); got {overlap!r}")
    if overlap < 1:
        raise ValueError(f"{fn}: overlap must be >= 1 voxel; got {overlap}")
    return int(overlap)


def _no_overlap(overlap: Any, fn: str) -> None:
    if overlap is not None:
        raise TypeError(
            f"{fn}: overlap applies to dask arrays (the blocks' overlap); a NumPy array is "
            "segmented whole: drop overlap="
        )


# ----------------------------------------------------------------------------------------------
# The dask route: blocks grown by an overlap, labels joined across block faces


class _Block(NamedTuple):
    pos: tuple[int, int, int]  # the block's place in the chunk grid
    core: tuple[slice, slice, slice]  # the block in the volume
    grown: tuple[slice, slice, slice]  # the block with its overlap, clipped to the volume
    shape: tuple[int, int, int]  # the volume's

    @property
    def inner(self) -> tuple[slice, slice, slice]:
        """The core within the grown block."""
        return tuple(  # type: ignore[return-value]
            slice(c.start - g.start, c.stop - g.start)
            for c, g in zip(self.core, self.grown, strict=True)
        )

    @property
    def cut(self) -> tuple[bool, ...]:
        """Which faces of the grown block (z lo, z hi, y lo, ...) lie inside the volume."""
        return tuple(
            f
            for g, n in zip(self.grown, self.shape, strict=True)
            for f in (g.start > 0, g.stop < n)
        )


def _blocks(chunks: tuple[tuple[int, ...], ...], shape: tuple[int, ...], depth: int) -> list:
    bounds = [np.concatenate([[0], np.cumsum(c)]).astype(int) for c in chunks]
    out = []
    for index in np.ndindex(*(len(c) for c in chunks)):
        core = tuple(slice(int(b[i]), int(b[i + 1])) for b, i in zip(bounds, index, strict=True))
        grown = tuple(
            slice(max(0, c.start - depth), min(n, c.stop + depth))
            for c, n in zip(core, shape, strict=True)
        )
        index3 = tuple(int(i) for i in index)
        out.append(_Block(index3, core, grown, tuple(shape)))  # type: ignore[arg-type]
    return out


def _dask_threshold(g: Any, o: _Options, verbose: bool) -> float | None:
    """The global threshold of a dask scan without a mask (None when one is given)."""
    t: float | None = _dask_levels(g, o, None, verbose)[0]
    return t


def _dask_levels(
    g: Any, o: _Options, inside: Any, verbose: bool, *, stacklevel: int = 4
) -> tuple[Any, float, _Options]:
    """The global threshold, the level the outside of the mask takes before the filter, and
    `o` with the cores' level (`valley`).

    Otsu's threshold is that of the histogram of the denoised blocks, summed, over the range
    of the exact quantiles of the sample's grey levels (the blocks' digit counts, summed);
    None when a threshold is given: the blocks then refuse NaN and inf as they are computed.
    """
    import dask

    if not isinstance(o.threshold, str):
        level = _fill_level(_given(o))
        if o.valley == 0:
            return None, level, o
        return None, level, _dask_deep(g, _given(o), o, inside, level, verbose)[1]
    with stage("histogram of the denoised scan", verbose=verbose):
        edges = _bins(*_dask_range(g, o, inside))
        level = _centre(edges)
        parts = [
            dask.delayed(_block_histogram)(
                g[blk.grown], blk.inner, edges, o, _grown(inside, blk), level
            )
            for blk in _blocks(g.chunks, g.shape, max(1, _reach(o)))
        ]
        done = dask.compute(*parts)
        counts = np.sum([c for c, _ in done], axis=0)
        sums = np.sum([s for _, s in done], axis=0)
    t: Any = _checked_otsu(counts, edges, sums, o.fn, stacklevel=stacklevel)
    if o.phases == 3:
        t = _otsu3(counts, edges)
    if o.threshold == "midpoint" or o.valley > 0:
        t, o = _dask_deep(g, t, o, inside, level, verbose)
    # Found, the threshold is the outside's level from here on, as when given.
    return t, _fill_level(t), o


def _dask_deep(
    g: Any, t: Any, o: _Options, inside: Any, level: float, verbose: bool
) -> tuple[Any, _Options]:
    """`_with_levels` from the deep voxels' sums of the blocks."""
    import dask

    with stage("the phases' levels", verbose=verbose):
        parts = [
            dask.delayed(_block_deep_sums)(g[b.grown], b.inner, t, o, _grown(inside, b), level)
            for b in _blocks(g.chunks, g.shape, _reach(o) + int(PV_DEEP) + 1)
        ]
        return _levels_or_otsu(np.sum(dask.compute(*parts), axis=0), t, o)


def _block_deep_sums(
    grown: np.ndarray, inner: tuple, t: Any, o: _Options, inside: Any, level: float
) -> np.ndarray:
    """The voxels and grey-level sums of Otsu's solid and pore PV_DEEP or more from the other
    phase, in the core of a block grown by the filter's reach and PV_DEEP + 1."""
    a = np.asarray(grown)
    m = None if inside is None else np.asarray(inside)
    solid = _threshold_block(_denoised_inside(a, m, level, o), t, o)
    return _pv_block(solid, a, m, inner, None, 1)


def _dask_range(g: Any, o: _Options, inside: Any) -> tuple[float, float]:
    """Otsu's range from the exact quantiles of the sample's grey levels (the blocks' digit
    counts, summed); the first digit's pass refuses NaN and inf."""
    import dask

    first = 8 * g.dtype.itemsize - _digit_width(g.dtype)
    pieces = list(g.to_delayed().ravel())
    masks = [None] * len(pieces) if inside is None else list(inside.to_delayed().ravel())

    def count(shift: int, heads: list[int]) -> np.ndarray:
        parts = [
            dask.delayed(_block_digit_counts)(p, shift, heads, o.fn, shift == first, m)
            for p, m in zip(pieces, masks, strict=True)
        ]
        return np.sum(dask.compute(*parts), axis=0)

    n = g.size if inside is None else int(inside.sum(dtype=np.int64).compute())
    return _otsu_range(n, count, g.dtype)


def _grown(inside: Any, blk: _Block) -> Any:
    return None if inside is None else inside[blk.grown]


def _block_digit_counts(
    a: np.ndarray, shift: int, heads: list[int], fn: str, check: bool, inside: Any = None
) -> np.ndarray:
    if check:
        _refuse_nonfinite(a, fn)
    return _digit_counts(a, shift, heads, None if inside is None else np.asarray(inside))


def _block_histogram(
    grown: np.ndarray, inner: tuple, edges: np.ndarray, o: _Options, inside: Any, level: float
) -> Any:
    """The block's histogram and pair sums. The block is grown by at least one voxel, for the
    pairs across its faces; the filter reads no further than its reach, so the denoised core
    is the whole volume's."""
    a = np.asarray(grown)
    m = None if inside is None else np.asarray(inside)
    counts = _histogram(_denoised_inside(a, m, level, o)[inner], edges)
    centre = _centre(edges)
    sums = _pair_sums(a, inner, centre) if m is None else _masked_pair_sums(a, inner, centre, m)
    return counts, sums


def _block_threshold(
    grown: np.ndarray, t: float | None, o: _Options, inside: Any = None, level: float = 0.0
) -> np.ndarray:
    """The solid of a grown block at the global threshold (`o.threshold` when t is None)."""
    a = np.asarray(grown)
    _refuse_nonfinite(a, o.fn)
    m = None if inside is None else np.asarray(inside)
    return _threshold_block(_denoised_inside(a, m, level, o), _given(o) if t is None else t, o)


def _dask_binarise(g: Any, o: _Options, inside: Any, *, verbose: bool) -> Any:
    import dask
    import dask.array as da

    t, level, o = _dask_levels(g, o, inside, verbose)
    blocks = _blocks(g.chunks, g.shape, _depth(o))
    parts = {
        blk.pos: da.from_delayed(
            dask.delayed(_block_binary)(g[blk.grown], blk, t, o, _grown(inside, blk), level),
            shape=tuple(s.stop - s.start for s in blk.core),
            dtype=bool,
        )
        for blk in blocks
    }
    solid = _assemble(parts, g.chunks)
    return solid if o.phases == 2 else Phases(solid, _dask_intermediate(g, o, inside, t, level))


def _depth(o: _Options) -> int:
    """How far the steps before the distance map read: the filter, the cleaning and, for three
    phases, the opening of the intermediate phase."""
    opening = PHASE_REACH if o.phases == 3 else 0
    return _reach(o) + (o.fill_holes if o.fill_holes > 1 else 0) + opening


def _dask_intermediate(g: Any, o: _Options, inside: Any, t: Any, level: float) -> Any:
    import dask
    import dask.array as da

    parts = {
        blk.pos: da.from_delayed(
            dask.delayed(_block_intermediate)(g[blk.grown], blk, t, o, _grown(inside, blk), level),
            shape=tuple(s.stop - s.start for s in blk.core),
            dtype=bool,
        )
        for blk in _blocks(g.chunks, g.shape, _depth(o))
    }
    return _assemble(parts, g.chunks)


def _block_intermediate(
    grown: np.ndarray, blk: _Block, t: Any, o: _Options, inside: Any, level: float
) -> np.ndarray:
    a = np.asarray(grown)
    _refuse_nonfinite(a, o.fn)
    m = None if inside is None else np.asarray(inside)
    b, mid = _phases(_denoised_inside(a, m, level, o), _given(o) if t is None else t, o)
    b = _clean(b, o, cut=blk.cut, inside=m)
    return np.ascontiguousarray((mid & ~b)[blk.inner])


def _block_binary(
    grown: np.ndarray, blk: _Block, t: float | None, o: _Options, inside: Any, level: float
) -> np.ndarray:
    m = None if inside is None else np.asarray(inside)
    b = _block_threshold(grown, t, o, m, level)
    return np.ascontiguousarray(_clean(b, o, cut=blk.cut, inside=m)[blk.inner])


def _assemble(parts: dict, chunks: tuple) -> Any:
    import dask.array as da

    n = [len(c) for c in chunks]
    return da.block(
        [[[parts[(i, j, k)] for k in range(n[2])] for j in range(n[1])] for i in range(n[0])]
    )


def _block_solid(
    grown: np.ndarray, blk: _Block, t: float | None, o: _Options, inside: Any, level: float
) -> tuple[np.ndarray, np.ndarray | None, np.ndarray | None]:
    """The solid of a grown block (from grey levels or a binary), its mask and its cores."""
    a = np.asarray(grown)
    m = None if inside is None else np.ascontiguousarray(inside)
    core = None
    if a.dtype != np.bool_:
        _refuse_nonfinite(a, o.fn)
        d = _denoised_inside(a, m, level, o)
        a = _threshold_block(d, _given(o) if t is None else t, o)
        if o.core is not None:
            core = a & _passes(d, o.core, o)
        del d
        a = _clean(a, o, cut=blk.cut, inside=m)
        if core is not None:
            core &= a
    elif m is not None:
        a = a & m
    return np.ascontiguousarray(a), m, core


def _exact_reach(blk: _Block, base: int) -> float:
    """How far (voxels) from the core's ring of neighbours the block's solid is the whole
    volume's: the overlap on the tightest cut side less `base`, the reach of the steps before
    the distance map (infinite when no side is cut)."""
    sides = [
        d
        for c, g, n in zip(blk.core, blk.grown, blk.shape, strict=True)
        for d, cut in ((c.start - g.start, g.start > 0), (g.stop - c.stop, g.stop < n))
        if cut
    ]
    return float(min(sides) - base) if sides else np.inf


def _block_basins(
    grown: np.ndarray,
    blk: _Block,
    t: float | None,
    o: _Options,
    inside: Any,
    level: float,
    base: int,
) -> tuple:
    """The basins of a block's core (`_segcore.block_basins`), or (None, the largest squared
    distance it found) when its distance map is not proven to be the whole volume's on the
    core and the ring of voxels around it.

    The block's map is the distance to the nearest pore within the block. Every voxel of the
    ring lies at least `_exact_reach` from any voxel whose solid the block may get wrong or
    cannot see; where its distance is below that, its nearest pore is one the block sees
    rightly, so the distance is the volume's (on cubic voxels, the same integers; with the
    cores of `valley`, their distance is below the solid's). The pointers of the climb and
    the passes read the map on the core and the ring only, so the block's tables are then
    those of the whole volume's basins, whatever the chunking."""
    from . import _segcore

    b, m, core = _block_solid(grown, blk, t, o, inside, level)
    ring = tuple(
        slice(max(0, i.start - 1), min(n, i.stop + 1))
        for i, n in zip(blk.inner, b.shape, strict=True)
    )
    held = [b]
    del b
    dist2, top = _distance_map(held, o, m, core, blk.shape, ring)
    del m, core
    if not top < _exact_reach(blk, base) ** 2:
        return (None, top)
    origin = [g.start for g in blk.grown]
    box = np.array(
        [[i.start for i in blk.inner], [i.stop for i in blk.inner], origin, list(blk.shape)],
        np.int64,
    )
    return _segcore.block_basins(dist2, box, np.array(o.spacing, np.float64))


def _dask_labels(a: Any, o: _Options, depth: int, inside: Any, *, grey: bool, verbose: bool) -> Any:
    """Labels of a dask array: the in-memory labels, whatever the chunking.

    Each block labels the basins of its core once (`_block_basins`), on the core grown by the
    overlap; a block whose distance map the overlap does not prove exact is labelled again on
    a block grown twice as far, until it is (at worst the whole volume). Climbs that leave a
    core, passes across block faces, the joins at the passes (from the highest down, in the
    in-memory order), the sieve and the numbering are then settled for the whole volume at
    once (`_join`), and each block's labels are renumbered lazily."""
    import dask

    t, level, o = _dask_levels(a, o, inside, verbose) if grey else (None, 0.0, o)
    if grey:
        _say_threshold(level if t is None else t, o, inside, verbose)
    # The steps before the distance map read this far; the cleaning's margin counted twice,
    # since it flips the pore's pockets and then the solid's specks.
    base = _depth(o) + (o.fill_holes if o.fill_holes > 1 else 0) if grey else 0
    chunks = a.chunks
    todo = _blocks(chunks, a.shape, base + depth + 1)
    done: dict[tuple[int, int, int], tuple] = {}
    halo = depth
    with stage(f"labelling {len(todo)} blocks", verbose=verbose):
        while todo:
            parts = dask.compute(
                *[
                    dask.delayed(_block_basins)(
                        a[blk.grown], blk, t, o, _grown(inside, blk), level, base
                    )
                    for blk in todo
                ]
            )
            short = [blk for blk, part in zip(todo, parts, strict=True) if part[0] is None]
            done.update((blk.pos, part) for blk, part in zip(todo, parts, strict=True))
            found = max((part[1] for part in parts if part[0] is None), default=0.0)
            halo = max(2 * halo, int(np.ceil(np.sqrt(min(found, 1e18)))) + 1)
            todo = [_blocks_at(blk, base + halo + 1) for blk in short]
    blocks = _blocks(chunks, a.shape, 0)
    with stage("joining grains across block faces", verbose=verbose):
        luts = _join(blocks, [done[blk.pos] for blk in blocks], o.h, o.min_volume)
    parts = {
        blk.pos: _lazy(_renumbered, done[blk.pos][0], lut, blk)
        for blk, lut in zip(blocks, luts, strict=True)
    }
    labels = _assemble(parts, chunks)
    if not grey or o.phases == 2:
        return labels
    return Phases(labels, _dask_intermediate(a, o, inside, t, level))


def _blocks_at(blk: _Block, depth: int) -> _Block:
    """The block grown by `depth` (clipped to the volume)."""
    grown = tuple(
        slice(max(0, c.start - depth), min(n, c.stop + depth))
        for c, n in zip(blk.core, blk.shape, strict=True)
    )
    return blk._replace(grown=grown)  # type: ignore[arg-type]


def _lazy(func: Any, labels: np.ndarray, lut: np.ndarray, blk: _Block) -> Any:
    import dask
    import dask.array as da

    small = labels.astype(np.uint16) if len(lut) <= 1 << 16 else labels
    return da.from_delayed(
        dask.delayed(func)(small, lut),
        shape=tuple(s.stop - s.start for s in blk.core),
        dtype=np.uint32,
    )


def _renumbered(labels: np.ndarray, lut: np.ndarray) -> np.ndarray:
    return lut[labels]


def _owner_lookup(blocks: list, parts: list, offsets: np.ndarray) -> Any:
    """A function from flat indices of solid voxels (in the whole volume) to their basins'
    numbers among all blocks' basins (block offset + local basin)."""
    shape = blocks[0].shape
    bounds = [
        np.array(sorted({s.start for s in (b.core[ax] for b in blocks)} | {shape[ax]}))
        for ax in range(3)
    ]
    where = {blk.pos: k for k, blk in enumerate(blocks)}

    def lookup(flat: np.ndarray) -> np.ndarray:
        zyx = np.unravel_index(flat.astype(np.int64), shape)
        pos = [np.searchsorted(bounds[ax], zyx[ax], "right") - 1 for ax in range(3)]
        out = np.empty(len(flat), np.int64)
        key = (pos[0] * len(bounds[1]) + pos[1]) * len(bounds[2]) + pos[2]
        for kk in np.unique(key):
            sel = np.flatnonzero(key == kk)
            p = (int(pos[0][sel[0]]), int(pos[1][sel[0]]), int(pos[2][sel[0]]))
            k = where[p]
            c = blocks[k].core
            local = parts[k][0][tuple(zyx[ax][sel] - c[ax].start for ax in range(3))]
            out[sel] = offsets[k] + local.astype(np.int64) - 1
        return out

    return lookup


def _join(blocks: list, parts: list, h: float, min_volume: int) -> list[np.ndarray]:
    """Per block, the lookup table from its local labels to the labels of the volume: the
    in-memory steps of `_segcore.separate` after the climb, on the blocks' tables."""
    from . import _segcore

    sizes = [len(p[1]) for p in parts]
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    total = int(offsets[-1])
    lookup = _owner_lookup(blocks, parts, offsets)
    end = np.concatenate([p[1] for p in parts]) if total else np.zeros(0, np.uint64)
    exits = np.concatenate([p[2] for p in parts]).astype(bool) if total else np.zeros(0, bool)
    peak = np.concatenate([p[3] for p in parts]) if total else np.zeros(0, np.float32)
    # Climbs that leave a core go on in the block that owns the voxel where they leave it.
    parent = np.arange(total, dtype=np.int64)
    if exits.any():
        parent[exits] = lookup(end[exits])
    while True:
        up = parent[parent]
        if np.array_equal(up, parent):
            break
        parent = up
    # The basins of the volume: their maxima, numbered in C order as in memory (the order of
    # ties between passes at the same voxel).
    peaks = np.flatnonzero(~exits)
    order = np.argsort(end[peaks], kind="stable")
    peaks = peaks[order]
    rank = np.zeros(total, np.int64)
    rank[peaks] = np.arange(len(peaks))
    basin = rank[parent]
    pairs, d2, at = [], [], []
    for k, p in enumerate(parts):
        (ip, id2, iat), (op, od2, oat) = p[6], p[7]
        if len(ip):
            pairs.append(basin[ip.astype(np.int64) + offsets[k]].reshape(-1, 2))
            d2.append(id2)
            at.append(iat)
        if len(op):
            a = basin[op[:, 0].astype(np.int64) + offsets[k]]
            b = basin[lookup(op[:, 1])]
            pairs.append(np.stack([a, b], axis=1))
            d2.append(od2)
            at.append(oat)
    e = np.concatenate(pairs).astype(np.uint64) if pairs else np.zeros((0, 2), np.uint64)
    ed2 = np.concatenate(d2) if d2 else np.zeros(0, np.float32)
    eat = np.concatenate(at) if at else np.zeros(0, np.uint64)
    root = _segcore.merge_basins(
        np.ascontiguousarray(peak[peaks]), np.ascontiguousarray(end[peaks]), e, ed2, eat, h
    )
    # Grains: one per root, numbered in C order of their first voxel, then sieved.
    grain = root[basin].astype(np.int64) if total else np.zeros(0, np.int64)
    counts = np.concatenate([p[4] for p in parts]) if total else np.zeros(0, np.uint64)
    firsts = np.concatenate([p[5] for p in parts]) if total else np.zeros(0, np.uint64)
    n = len(peaks)
    size = np.bincount(grain, weights=counts, minlength=n)
    first = np.full(n, np.iinfo(np.uint64).max, np.uint64)
    np.minimum.at(first, grain, firsts)
    keep = (size >= max(1, min_volume)) & (size > 0)
    order = np.argsort(first[keep], kind="stable")
    label = np.zeros(n, np.uint32)
    label[np.flatnonzero(keep)[order]] = np.arange(1, int(keep.sum()) + 1, dtype=np.uint32)
    final = label[grain]
    return [
        np.concatenate([[0], final[offsets[k] : offsets[k + 1]]]).astype(np.uint32)
        for k in range(len(blocks))
    ]


# ----------------------------------------------------------------------------------------------
# Grain volumes from the grey levels (partial volume)

#: Voxels beyond a grain's last voxel whose grey levels count in its partial volume: the blur
#: of a scan (one or two voxels) has faded by then.
PV_REACH = 3.0
#: Least distance (voxels) to the other phase of the voxels whose mean grey level is a phase's
#: level: three blur widths of a one-voxel blur.
PV_DEEP = 3.0
#: Least voxels of each phase at that depth for a level to be estimated.
PV_LEAST = 64


def check_levels(levels: Any, fn: str) -> tuple[float, ...] | None:
    """``levels`` as (pore, grain) or (pore, matrix, grain) grey levels, or None."""
    if levels is None:
        return None
    if (
        isinstance(levels, (str, bytes))
        or not hasattr(levels, "__len__")
        or len(levels) not in (2, 3)
    ):
        raise TypeError(
            f"{fn}: levels must be (pore, grain) or (pore, matrix, grain) grey levels; "
            f"got {levels!r}"
        )
    if not all(_real(v) for v in levels):
        raise TypeError(f"{fn}: levels must be two or three numbers; got {levels!r}")
    lv = tuple(float(v) for v in levels)
    pore, grain = lv[0], lv[-1]
    if (
        not all(np.isfinite(v) for v in lv)
        or pore == grain
        or (len(lv) == 3 and not (min(pore, grain) <= lv[1] <= max(pore, grain) and lv[1] != grain))
    ):
        raise ValueError(
            f"{fn}: levels must be different finite grey levels, a matrix's between the pore's "
            f"and the grains' (and not the grains'); got {levels!r}"
        )
    return lv


def _pv_block(
    lab: np.ndarray,
    grey: np.ndarray,
    inside: Any,
    inner: tuple[slice, ...],
    levels: tuple[float, ...] | None,
    n: int,
    background: Any = None,
) -> np.ndarray:
    """Sums over the core `inner` of a block grown by more than PV_REACH (or PV_DEEP; by
    PV_GROWN with a matrix).

    With `levels` None: (voxels, sum of grey) of the solid and of the pore at least PV_DEEP
    from the other phase, as a (2, 2) array. Otherwise: per label 0..n-1, the sum of the
    grain fraction (grey - background) / (grain - background) over the grain's voxels and the
    pore voxels within PV_REACH whose nearest grain voxel is the grain's, as float64 (n,).
    `levels` (pore, grain): the background is the pore's level; (pore, matrix, grain,
    split): each voxel's background is the level of the deep background voxel nearest to
    it (`_backgrounds`; `background`: `_deep_background` of the block, when known).
    """
    from . import _segcore
    from ._grid import nearest_labels

    m = None if inside is None else np.asarray(inside)
    if levels is None:
        out = np.zeros((2, 2))
        solid = np.ascontiguousarray(lab > 0)
        d2 = np.empty(lab.shape, np.float32)
        for k, phase in enumerate((solid, ~solid)):
            _segcore.distance_squared(phase.view(np.uint8), d2, 1.0, 1.0, 1.0)
            deep = (d2 >= np.float32(PV_DEEP**2))[inner]
            if m is not None:
                deep &= m[inner]
            out[k] = deep.sum(), grey[inner][deep].sum(dtype=np.float64)
        return out
    lab = np.ascontiguousarray(lab, np.uint32)
    near: np.ndarray = np.empty(lab.shape, np.uint32)
    if not nearest_labels(lab, near, PV_REACH + 0.5, 0):
        raise ValueError("grain volumes: a block longer than 65535 voxels along y or x")
    cells: np.ndarray = near[inner]
    pore, grain = levels[0], levels[1 if len(levels) == 2 else 2]
    base = None if len(levels) == 2 else _backgrounds(lab, grey, m, inner, levels, background)
    sums = np.zeros(n)
    g = grey[inner]
    step = max(1, (1 << 21) // max(1, cells[0].size)) if cells.size else 1
    for z0 in range(0, cells.shape[0], step):
        c = cells[z0 : z0 + step]
        v = np.asarray(g[z0 : z0 + step], np.float64)
        b = pore if base is None else base[z0 : z0 + step]
        f = (v - b) / (grain - b)
        keep = c > 0 if m is None else (c > 0) & m[inner][z0 : z0 + step]
        sums += np.bincount(c[keep], weights=f[keep], minlength=n)[:n]
    return sums


def grain_grey_volumes(
    labels: Any,
    ids: np.ndarray,
    grey: Any,
    *,
    levels: Any = None,
    mask: Any = None,
    fn: str = "grain_grey_volumes",
) -> tuple[np.ndarray, tuple[float, ...]]:
    """Each grain's volume in voxels from the grey levels, and the levels used: (pore, grain),
    or (pore, matrix, grain) where the pore holds a matrix of intermediate grey.

    A scan's blur spreads a grain's brightness over its surface: the voxels just outside it are
    a little bright, those just inside a little dark, and a threshold at any level moves the
    surface of a curved grain inwards (by about sigma^2 / r for a sphere of radius r blurred
    by sigma; its volume shrinks by about 3 sigma^2 / r^2). The grey levels keep the grain's
    volume: a voxel holding the share f = (grey - pore) / (grain - pore) of grain holds f
    voxels of it. A grain's grey volume is the sum of f over its voxels and over the pore
    voxels within PV_REACH (3) voxels whose nearest grain voxel is the grain's (ties to the
    voxel of smallest flat index), where the blur has carried its brightness; f is not
    clipped, so that the noise averages out rather than adding up. Voxels outside `mask` count
    in no grain.

    A matrix (clay, organic matter: the intermediate phase of ``segment(..., phases=3)``)
    against a grain mixes with it, not with the pore: there f = (grey - matrix) / (grain -
    matrix), so that a matrix voxel holds no grain and a grain's surface in the matrix holds
    its share. Each voxel takes the level of the background (pore or matrix) of the nearest
    voxel of the background at least PV_DEEP (3) voxels from every grain (within
    PV_BACKGROUND, 6, voxels; the pore's level where there is none).

    ``levels`` default to the mean grey level of the solid and of the pore at least PV_DEEP
    voxels from the other phase, where a blur of up to one voxel leaves the phase's own level.
    A background holding a matrix shows two peaks in the histogram of its deep voxels' grey
    levels averaged over 3 x 3 x 3 voxels: Otsu's split parts them, and each level is the mean
    over the bins of its peak at half its height or more (the voxels where pore and matrix
    mix lie in the tails, and would pull the means of whole classes towards each other: a
    level off by 1 % of the contrast moves a grain's grey volume by 2 to 4 % at radius 6).
    The matrix is taken when its level lies at least MATRIX_CONTRAST (a fifth) of the
    grain-pore contrast from the pore's (else the background is all pore, one level).
    (pore, grain) given: no matrix; (pore, matrix, grain): the background split halfway
    between the pore's and the matrix's levels. `grey` is the scan as acquired (a denoised
    copy holds the same volume, but more blur).
    """
    from ._labels import is_dask as _is_dask

    lv = check_levels(levels, fn)
    ids = np.asarray(ids, np.int64)
    n = int(ids.max()) + 1 if ids.size else 1
    depth = PV_GROWN
    if not _is_dask(labels):
        lab, g = np.asarray(labels), np.asarray(grey)
        whole = tuple(slice(0, s) for s in lab.shape)

        known: list = []  # the deep background, found once for both passes that read it

        def deep() -> Any:
            if not known:
                known.append(_deep_background(lab, g))
            return known[0]

        def run(level: Any) -> list:
            prepared = deep() if level is not None and len(level) == 4 else None
            return [_pv_block(lab, g, mask, whole, level, n, prepared)]

        def histogram(edges: np.ndarray) -> np.ndarray:
            return _background_counts(lab, g, mask, whole, edges, deep())

    else:
        import dask

        if not _is_dask(grey):
            raise TypeError(f"{fn}: grey must be a dask array for dask labels; got a NumPy array")
        g = grey.rechunk(labels.chunks) if grey.chunks != labels.chunks else grey
        blocks = _blocks(labels.chunks, labels.shape, depth)

        def run(level: Any) -> list:
            return list(
                dask.compute(
                    *[
                        dask.delayed(_pv_block)(
                            labels[b.grown], g[b.grown], _grown(mask, b), b.inner, level, n
                        )
                        for b in blocks
                    ]
                )
            )

        def histogram(edges: np.ndarray) -> np.ndarray:
            parts = [
                dask.delayed(_background_counts)(
                    labels[b.grown], g[b.grown], _grown(mask, b), b.inner, edges
                )
                for b in blocks
            ]
            return np.sum(dask.compute(*parts), axis=0)

    if lv is None:
        pore, grain = _levels_of(np.sum(run(None), axis=0), fn)
        lv = _matrix_levels(histogram(_background_edges(pore, grain)), pore, grain)
    used = lv if len(lv) < 4 else lv[:3]
    if len(lv) == 3:
        lv = (*lv, (lv[0] + lv[1]) / 2)
    sums = np.zeros(n)
    for part in run(lv):  # in block order: every chunking adds the same blocks' sums alike
        sums += part
    return sums[ids], used


def _levels_of(
    sums: np.ndarray, fn: str, *, hint: str = "give levels=(pore, grain)"
) -> tuple[float, float]:
    (ns, ss), (np_, sp) = sums
    if ns < PV_LEAST or np_ < PV_LEAST:
        raise ValueError(
            f"{fn}: too few voxels lie {PV_DEEP:g} voxels or more inside the grains "
            f"({int(ns)}) or inside the pore ({int(np_)}) to read the phases' grey levels "
            f"(at least {PV_LEAST} each): {hint}"
        )
    return float(sp / np_), float(ss / ns)


def grey_volume_columns(
    labels: Any,
    ids: np.ndarray,
    grey: Any,
    *,
    levels: Any,
    mask: Any,
    spacing: tuple[float, float, float],
    fn: str,
) -> dict[str, np.ndarray]:
    """The columns ``grey_volume`` and ``grey_diameter`` of `measure` (``mask`` checked)."""
    g = _grey(grey, fn)
    if tuple(g.shape) != tuple(labels.shape):
        raise ValueError(
            f"{fn}: grey must have the shape of labels {tuple(labels.shape)}; got {g.shape}"
        )
    if is_dask(labels) and not is_dask(g):
        import dask.array as da

        g = da.from_array(g, chunks=labels.chunks)
    elif is_dask(g) and not is_dask(labels):
        raise TypeError(
            f"{fn}: grey is a dask array but labels is a NumPy array: pass a NumPy scan (or "
            "dask labels)"
        )
    if not is_dask(g):
        _refuse_nonfinite(g, fn)
    voxels, _ = grain_grey_volumes(labels, ids, g, levels=levels, mask=mask, fn=fn)
    volume = voxels * float(np.prod(spacing))
    return {
        "grey_volume": volume,
        "grey_diameter": np.cbrt(6 * np.maximum(volume, 0) / np.pi),
    }


#: How far from a voxel the deep background voxel whose level it takes may lie (voxels).
PV_BACKGROUND = 6.0
#: Least distance of a matrix's level from the pore's, as a share of the grain-pore contrast,
#: for the background to hold a matrix: Otsu's split of a background of pore alone (noise)
#: gives class means a few % of the contrast apart.
MATRIX_CONTRAST = 0.2
#: Growth of the blocks of a dask volume for the grey volumes: the nearest deep background
#: voxel (PV_BACKGROUND + 0.5), its depth (PV_DEEP) and one voxel for the 3 x 3 x 3 mean.
PV_GROWN = int(np.ceil(PV_BACKGROUND + 0.5 + PV_DEEP)) + 1


def _deep_background(lab: np.ndarray, grey: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The voxels of a (grown) block at least PV_DEEP from every grain voxel, and the grey
    levels averaged over 3 x 3 x 3 voxels (the faces of the block repeat its last voxels),
    which split pore from matrix with a fifth of the noise."""
    from scipy import ndimage

    from . import _segcore

    d2 = np.empty(lab.shape, np.float32)
    _segcore.distance_squared(np.ascontiguousarray(lab == 0).view(np.uint8), d2, 1.0, 1.0, 1.0)
    deep = d2 >= np.float32(PV_DEEP**2)
    mean = ndimage.uniform_filter(np.asarray(grey, np.float32), 3, mode="nearest")
    return deep, mean


def _background_edges(pore: float, grain: float) -> np.ndarray:
    """Bins over the background's levels: from the whole grain-pore contrast past the pore's
    level (the mean of a background holding a matrix lies between the pore's and the
    matrix's, and the pore's peak must not fall into the end bin) to the grains' level."""
    c = grain - pore
    lo, hi = sorted((pore - c, grain))
    return np.linspace(lo, hi, BINS + 1)


def _background_counts(
    lab: np.ndarray,
    grey: np.ndarray,
    inside: Any,
    inner: tuple[slice, ...],
    edges: np.ndarray,
    background: Any = None,
) -> np.ndarray:
    """The histogram of the 3 x 3 x 3 means of the deep background in the core `inner` of a
    grown block, and the sums of their own grey levels per bin, as a (2, BINS) array."""
    deep, mean = _deep_background(np.asarray(lab), grey) if background is None else background
    sel = deep[inner] if inside is None else deep[inner] & np.asarray(inside)[inner]
    k = np.clip(np.searchsorted(edges, mean[inner][sel], side="right") - 1, 0, BINS - 1)
    raw = np.asarray(grey[inner], np.float64)[sel]
    return np.stack(
        [np.bincount(k, minlength=BINS).astype(np.float64), np.bincount(k, raw, minlength=BINS)]
    )


def _matrix_levels(hist: np.ndarray, pore: float, grain: float) -> tuple[float, ...]:
    """(pore, matrix, grain, split) from the deep background's histogram (`_background_counts`),
    or (pore, grain) when the background shows no matrix (see `grain_grey_volumes`)."""
    counts, sums = hist
    edges = _background_edges(pore, grain)
    split, _ = _otsu(counts, edges)
    low = int(np.searchsorted(edges, split)) - 1
    if counts[:low].sum() < PV_LEAST or counts[low:].sum() < PV_LEAST:
        return pore, grain
    m0, m1 = _peak_level(counts[:low], sums[:low]), _peak_level(counts[low:], sums[low:])
    p, mx = (m0, m1) if grain > pore else (m1, m0)
    if abs(mx - p) < MATRIX_CONTRAST * abs(grain - p):
        return pore, grain
    return float(p), float(mx), grain, float(split)


def _peak_level(counts: np.ndarray, sums: np.ndarray) -> float:
    """The mean grey level of the voxels in the bins around the highest bin that hold at least
    half its count: a phase's level, which the voxels of the background it shares with the
    other phase (partial volume, in the tails) do not pull."""
    top = int(np.argmax(counts))
    half = counts >= counts[top] / 2
    a = top - int(np.argmin(half[top::-1])) + 1 if not half[: top + 1].all() else 0
    b = top + int(np.argmin(half[top:])) if not half[top:].all() else len(counts)
    return float(sums[a:b].sum() / counts[a:b].sum())


def _backgrounds(
    lab: np.ndarray,
    grey: np.ndarray,
    inside: Any,
    inner: tuple[slice, ...],
    levels: tuple,
    background: Any = None,
) -> np.ndarray:
    """Each voxel's background level over the core `inner`: the matrix's where the nearest
    deep background voxel (within PV_BACKGROUND, inside the mask) is past `split`, else the
    pore's."""
    from ._grid import nearest_labels

    pore, matrix, grain, split = levels
    deep, mean = _deep_background(lab, grey) if background is None else background
    if inside is not None:
        deep = deep & np.asarray(inside)
    past = mean >= np.float32(split) if grain > pore else mean < np.float32(split)
    cls = np.where(deep, np.where(past, 2, 1), 0).astype(np.uint32)
    near = np.empty(cls.shape, np.uint32)
    if not nearest_labels(cls, near, PV_BACKGROUND + 0.5, 0):
        raise ValueError("grain volumes: a block longer than 65535 voxels along y or x")
    return np.where(near[inner] == 2, matrix, pore)


# ----------------------------------------------------------------------------------------------
# sigma="auto": the Gaussian's width from the scan's own contrast and noise


def _weights(sigma: float) -> np.ndarray:
    """The Gaussian's weights as the native filter takes them."""
    r = int(4.0 * sigma + 0.5)
    w = np.exp(-0.5 * np.arange(-r, r + 1) ** 2 / sigma**2)
    return w / w.sum()


def sigma_for(snr: float) -> float:
    """The narrowest Gaussian (in steps of 0.01 voxel, within AUTO_RANGE) after which the
    contrast stands AUTO_SNR (8.5) times the noise: white noise's standard deviation falls by
    ``(sum w**2) ** 1.5`` through a separable filter of weights ``w``. A wider filter only
    rounds the grains' contacts, which joins grains and moves small ones' surfaces; a
    narrower one leaves noise that splits the solid.

    Calibrated on sand and soil phantoms (blur 1) of grain-pore contrasts from 2.5 to 10
    noise standard deviations, whose scans show about 70 % of that contrast between the
    medians of their two classes (partial volume and blur in small pores): there the best
    fixed sigma went from 0.85 to 0.4, and the sigma chosen matched as many grains as the
    best fixed one to within one grain in ten cases of ten (see the segmentation guide).
    """
    for s in np.arange(round(AUTO_RANGE[0] * 100), round(AUTO_RANGE[1] * 100) + 1) / 100:
        if snr / float(np.sum(_weights(float(s)) ** 2)) ** 1.5 >= AUTO_SNR:
            return float(s)
    return AUTO_RANGE[1]


def _noise_counts(
    grown: np.ndarray, inner: tuple[slice, ...], lo: float, hi: float, inside: Any
) -> tuple[np.ndarray, np.ndarray]:
    """Histograms (NOISE_BINS over [lo, hi], and over [0, hi - lo]) of the grey levels of the
    core `inner` of a grown block, and of the absolute differences of the pairs of x
    neighbours whose first voxel lies in the core (the second may lie in the growth), over
    the sample's voxels and pairs."""
    from . import _segcore

    a = np.asarray(grown)
    m = None if inside is None else np.asarray(inside)
    hi = hi if hi > lo else lo + 1.0  # a scan of one grey level: its bins over [lo, lo + 1]
    levels = np.zeros(NOISE_BINS, np.int64)
    steps = np.zeros(NOISE_BINS, np.int64)
    x = inner[2]
    stop = min(x.stop + 1, a.shape[2])
    span = max(hi - lo, float(np.finfo(np.float32).tiny))
    z = inner[0]
    plane = max(1, (inner[1].stop - inner[1].start) * (stop - x.start))
    step = max(1, (1 << 20) // plane)  # slabs of a million voxels: few native calls
    for z0 in range(z.start, z.stop, step):
        slab = a[z0 : min(z.stop, z0 + step), inner[1], x.start : stop].astype(np.float32)
        core = slab[:, :, : x.stop - x.start]
        diff = np.abs(np.diff(slab, axis=2))
        if m is not None:
            ms = m[z0 : min(z.stop, z0 + step), inner[1], x.start : stop]
            core = core[ms[:, :, : x.stop - x.start]]
            diff = diff[ms[:, :, 1:] & ms[:, :, :-1]]
        _segcore.histogram(np.ascontiguousarray(core), levels, lo, hi)
        _segcore.histogram(np.ascontiguousarray(diff), steps, 0.0, span)
    return levels, steps


def _median_of(counts: np.ndarray, lo: float, hi: float, sel: slice = slice(None)) -> float:
    """The median of the values counted in the bins `sel` of a histogram over [lo, hi]."""
    width = (hi - lo) / len(counts)
    part = counts[sel].astype(np.float64)
    first = sel.start or 0
    cum = np.cumsum(part)
    if not cum.size or cum[-1] == 0:
        return lo + width * first
    k = int(np.searchsorted(cum, cum[-1] / 2))
    below = cum[k - 1] if k else 0.0
    frac = (cum[-1] / 2 - below) / max(part[k], 1.0)
    return lo + width * (first + k + frac)


def _prepared(
    grey: Any, mask: Any, fn: str, verbose: bool, **options: Any
) -> tuple[Any, _Options, Any]:
    """The scan, its options and its mask, checked in the order every entry takes them (the
    scan, the keywords, the mask), sigma="auto" resolved on the scan."""
    g = _grey(grey, fn)
    o = _check(fn, **options)
    inside = check_mask(mask, g, fn=fn, like_name="grey")
    return g, _auto_sigma(g, o, inside, verbose), inside


def _auto_sigma(g: Any, o: _Options, inside: Any, verbose: bool) -> _Options:
    """`o` with sigma chosen from the scan (sigma="auto"), on either route."""
    if o.sigma != AUTO:
        return o
    with stage("contrast and noise for sigma='auto'", verbose=verbose):
        if is_dask(g):
            import dask

            lo, hi = _dask_range(g, o, inside)
            parts = [
                dask.delayed(_noise_counts)(g[b.grown], b.inner, lo, hi, _grown(inside, b))
                for b in _blocks(g.chunks, g.shape, 1)
            ]
            done = dask.compute(*parts)
            levels = np.sum([a for a, _ in done], axis=0)
            steps = np.sum([b for _, b in done], axis=0)
        else:
            _refuse_nonfinite(g, o.fn)
            lo, hi = (float(v) for v in _edges(g, inside)[[0, -1]])
            whole = tuple(slice(0, n) for n in g.shape)
            levels, steps = _noise_counts(g, whole, lo, hi, inside)
    snr, sigma = _snr_and_sigma(levels, steps, lo, hi)
    if verbose:
        print(
            f"{o.fn}: sigma {sigma:g} (auto: contrast {snr:.3g} noise standard deviations)",
            file=sys.stderr,
            flush=True,
        )
    return o._replace(sigma=sigma)


def _snr_and_sigma(
    levels: np.ndarray, steps: np.ndarray, lo: float, hi: float
) -> tuple[float, float]:
    """The contrast over the noise, and the sigma for it. The contrast is the distance between
    the medians of Otsu's two classes of the grey levels; the noise's standard deviation is
    the median absolute difference of x neighbours over 0.6745 sqrt(2) (that of the
    difference of two independent normal values), which the few pairs across a surface do
    not move."""
    hi = hi if hi > lo else lo + 1.0
    edges = np.linspace(lo, hi, NOISE_BINS + 1)
    t = _otsu(levels, edges)[0]
    k = int(np.clip(np.searchsorted(edges, t) - 1, 1, NOISE_BINS - 1))
    contrast = abs(
        _median_of(levels, lo, hi, slice(k, None)) - _median_of(levels, lo, hi, slice(0, k))
    )
    noise = _median_of(steps, 0.0, hi - lo) / (0.6745 * np.sqrt(2))
    snr = contrast / noise if noise > 0 else np.inf
    return float(snr), sigma_for(snr)


def segment_parameters(
    grey: Any,
    *,
    solid: str = "bright",
    denoise: str | None = "gaussian",
    sigma: float | str | None = None,
    threshold: Any = None,
    phases: int = 2,
    valley: float | None = None,
    mask: Any = None,
    verbose: bool = False,
) -> dict[str, Any]:
    """The values `segment` (and `binarise`) take from the scan, to record or to print.

    Parameters
    ----------
    grey, solid, denoise, sigma, threshold, phases, valley, mask, verbose
        As in `segment`.

    Returns
    -------
    dict
        ``sigma``: the Gaussian's width used (the one chosen for ``sigma="auto"``);
        ``threshold``: the grey level (``(low, high, split)`` for three phases) the solid is cut at,
        Otsu's or the midpoint's as found, or the one given; ``core``: the cores' grey
        level with ``valley`` (None without). ``segment(grey, sigma=p["sigma"],
        threshold=p["threshold"], ...)`` gives the labels of the call that found them, up to
        the last bit of a float printed in a record (the threshold is a float64; the cut is
        taken in float32).

    Raises
    ------
    As `segment`.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit._segment import segment_parameters
    >>> from grainkit.synthetic import make_sand_scan
    >>> scan = make_sand_scan(48, mean_radius=6, seed=1)
    >>> p = segment_parameters(scan.grey, sigma="auto", threshold="midpoint")
    >>> sorted(p), 100 < p["threshold"] < 140
    (['core', 'sigma', 'threshold'], True)
    """
    g, o, inside = _prepared(
        grey, mask, "segment", verbose,
        solid=solid, denoise=denoise, sigma=sigma, threshold=threshold,
        phases=phases, valley=valley,
    )  # fmt: skip
    if is_dask(g):
        t, _, o = _dask_levels(g, o, inside, verbose)
        t = _given(o) if t is None else t
    else:
        _, t, o = _denoised_and_threshold(g, o, inside, verbose=verbose, stacklevel=3)
    shown = tuple(float(v) for v in t) if isinstance(t, tuple) else float(t)
    return {"sigma": float(o.sigma), "threshold": shown, "core": o.core}
