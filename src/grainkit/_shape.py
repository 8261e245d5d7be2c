"""Shape and size: surface area, sphericity and convexity per grain, and the sieve curve.

The shape columns of ``measure`` are computed from each grain's own crop (its box, and one
voxel of background around it). A crop gives exact integers only:

- the number of boundary crossings of the grain along each of the 13 lattice directions (a
  pair of neighbours along the direction, one in the grain and one not);
- the number of voxel centres inside the convex hull of the grain's voxel centres.

The floats (area, sphericity, convexity) are computed from those integers in one finish
step, so the in-memory route (crops on a thread pool) and the dask route (crops within the
chunk that holds the whole grain, or read from the grain's box) give the same bits.
"""

from __future__ import annotations

import itertools
import os
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from functools import lru_cache
from typing import TYPE_CHECKING, Any

import numpy as np

from ._blocks import BlockGraph, uint32_labels
from ._labels import as_labels, is_dask
from ._progress import stage
from ._table import Table

if TYPE_CHECKING:
    import dask.array as da

PROPERTIES = ("surface_area", "sphericity", "convexity")

#: The 13 lattice directions (dz, dy, dx), one of each pair +-d: the first nonzero one > 0.
DIRECTIONS = np.array(
    [d for d in itertools.product((-1, 0, 1), repeat=3) if d > (0, 0, 0)], np.int64
)


def check_properties(properties: Any, *, fn: str) -> tuple[str, ...]:
    """The names asked for, checked; a bare string is refused (it would read letter by letter)."""
    if isinstance(properties, str) or not isinstance(properties, (Sequence, set, frozenset)):
        raise TypeError(
            f"{fn}: properties must be a sequence of names such as ('surface_area',); "
            f"got {properties!r}"
        )
    names = tuple(properties)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"{fn}: properties must hold names (str); got {name!r}")
        if name not in PROPERTIES:
            raise ValueError(f"{fn}: properties may hold {', '.join(PROPERTIES)}; got {name!r}")
    return tuple(dict.fromkeys(names))


@lru_cache(maxsize=16)
def crofton_weights(spacing: tuple[float, float, float]) -> np.ndarray:
    """Area per crossing along each of ``DIRECTIONS``: ``2 g_k V / |d_k|`` (Cauchy-Crofton).

    Lines along ``d_k`` through every voxel centre have ``|d_k| / V`` lines per unit area
    across them (``V`` the voxel volume), so ``N_k V / |d_k|`` estimates the integral of the
    surface's ``|n . u_k|``, whose mean over all directions is half the area. The directions
    are averaged with weights ``g_k``, the share of the unit sphere nearer to ``+-u_k`` than
    to any other of the 26 physical directions (their spherical Voronoi cells).
    """
    from scipy.spatial import SphericalVoronoi

    s = np.array(spacing, np.float64)
    vectors = DIRECTIONS * s
    lengths = np.linalg.norm(vectors, axis=1)
    units = vectors / lengths[:, None]
    cells = SphericalVoronoi(np.concatenate([units, -units])).calculate_areas() / (4 * np.pi)
    share = cells[:13] + cells[13:]
    out = 2 * share * float(np.prod(s)) / lengths
    out.flags.writeable = False
    return out


def crossings(grain: np.ndarray) -> np.ndarray:
    """Boundary crossings of a bool crop along each direction, counting beyond its faces.

    Pairs ``(p, p + d)`` with at least one end inside the crop are counted, the outside
    reading False; so a crop with a margin of background gives the grain's count.
    """
    pad = np.pad(grain, 1)
    n = [m - 1 for m in pad.shape]
    out = np.empty(13, np.int64)
    for k, d in enumerate(DIRECTIONS):
        a, b = np.maximum(-d, 0), np.maximum(d, 0)
        first = pad[a[0] : a[0] + n[0], a[1] : a[1] + n[1], a[2] : a[2] + n[2]]
        second = pad[b[0] : b[0] + n[0], b[1] : b[1] + n[1], b[2] : b[2] + n[2]]
        out[k] = np.count_nonzero(first != second)
    return out


def hull_voxels(grain: np.ndarray) -> int:
    """Voxel centres inside (or on) the convex hull of the True voxels' centres of a crop.

    The hull of a set of rows is the hull of their end voxels, so two points per row along
    the last axis go to qhull; the voxels inside the hull are then counted row by row, each
    row's range along the last axis bounded by the facets. Axes along which the crop is one
    voxel thick are dropped first. -1 for a set whose centres lie in a line or plane that is
    not along the axes (no hull in its dimension).
    """
    keep = [a for a in range(grain.ndim) if grain.shape[a] > 1]
    g = grain.reshape([grain.shape[a] for a in keep]) if len(keep) < grain.ndim else grain
    if g.ndim == 0:
        return int(g)
    if g.ndim == 1:
        where = np.flatnonzero(g)
        return int(where[-1] - where[0] + 1)
    from scipy.spatial import ConvexHull, QhullError

    width = g.shape[-1]
    rows = g.reshape(-1, width)
    hit = np.flatnonzero(rows.any(axis=1))
    lo = rows[hit].argmax(axis=1)
    hi = width - 1 - rows[hit, ::-1].argmax(axis=1)
    lead = np.column_stack(np.unravel_index(hit, g.shape[:-1]))
    points = np.empty((2 * len(hit), g.ndim), np.float64)
    points[: len(hit), :-1] = points[len(hit) :, :-1] = lead
    points[: len(hit), -1], points[len(hit) :, -1] = lo, hi
    try:
        # Integer points give exact planes without merging facets, which halves the time.
        hull = ConvexHull(points, qhull_options="Q0")
    except (QhullError, ValueError):
        return -1
    eq = hull.equations  # normal . p + offset <= 0 inside
    tol = 1e-9 * max(g.shape)
    along = eq[:, -2]
    up, down = along > tol, along < -tol
    flat = ~(up | down)
    # Along the last axis a facet bounds x by a linear function of the leading coordinates.
    grid = np.stack(np.meshgrid(*(np.arange(n) for n in g.shape[:-1]), indexing="ij"), -1)
    lead_all = grid.reshape(-1, g.ndim - 1).astype(np.float64)
    total = 0
    block = max(1, (1 << 18) // max(1, len(eq)))
    coef_up = -eq[up][:, list(range(g.ndim - 1)) + [g.ndim]] / along[up, None]
    coef_down = -eq[down][:, list(range(g.ndim - 1)) + [g.ndim]] / along[down, None]
    for start in range(0, len(lead_all), block):
        part = np.column_stack(
            [lead_all[start : start + block], np.ones(min(block, len(lead_all) - start))]
        )
        upper = (part @ coef_up.T).min(axis=1, initial=np.inf)
        lower = (part @ coef_down.T).max(axis=1, initial=-np.inf)
        ok = np.all(part @ eq[flat][:, list(range(g.ndim - 1)) + [g.ndim]].T <= tol, axis=1)
        first = np.maximum(np.ceil(lower - tol), 0)
        last = np.minimum(np.floor(upper + tol), width - 1)
        total += int(np.sum(np.where(ok & (last >= first), last - first + 1, 0)))
    return total


def grain_counts(crop: np.ndarray, label: int) -> tuple[np.ndarray, int]:
    """The integers of one grain from a crop of the label volume that holds it whole."""
    grain = crop == label
    return crossings(grain), hull_voxels(grain)


def _crop_counts(
    lab: np.ndarray, labels: np.ndarray, boxes: np.ndarray, origin: Sequence[int]
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    o = np.asarray(origin, np.int64)
    cross = np.zeros((len(labels), 13), np.int64)
    hull = np.zeros(len(labels), np.int64)
    for i, (label, b) in enumerate(zip(labels.tolist(), boxes, strict=True)):
        lo, hi = b[0::2] - o, b[1::2] + 1 - o
        crop = lab[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]]
        cross[i], hull[i] = grain_counts(crop, label)
    return np.asarray(labels, np.uint32), cross, hull


def _merge_counts(*parts: tuple[np.ndarray, ...]) -> tuple[np.ndarray, ...]:
    if not parts:
        return np.zeros(0, np.uint32), np.zeros((0, 13), np.int64), np.zeros(0, np.int64)
    label, cross, hull = (np.concatenate(f) for f in zip(*parts, strict=True))
    order = np.argsort(label, kind="stable")
    return label[order], cross[order], hull[order]


def finish_shape(
    cross: np.ndarray,
    hull: np.ndarray,
    voxels: np.ndarray,
    volume: np.ndarray,
    spacing: tuple[float, float, float],
    names: tuple[str, ...],
) -> dict[str, np.ndarray]:
    """The shape columns from the per-grain integers (the only floats of the computation)."""
    w = crofton_weights(spacing)
    area = (cross.astype(np.float64) * w).sum(axis=1)
    out: dict[str, np.ndarray] = {}
    if "surface_area" in names:
        out["surface_area"] = area
    if "sphericity" in names:
        with np.errstate(divide="ignore", invalid="ignore"):
            out["sphericity"] = np.pi ** (1 / 3) * (6 * volume) ** (2 / 3) / area
    if "convexity" in names:
        conv = np.full(len(hull), np.nan)
        has = hull > 0
        conv[has] = voxels[has] / hull[has]
        out["convexity"] = conv
    return out


def shape_columns(
    labels: Any,
    label: np.ndarray,
    bbox: np.ndarray,
    volume: np.ndarray,
    *,
    spacing: tuple[float, float, float],
    names: tuple[str, ...],
    fn: str,
    threads: int = 0,
    verbose: bool = False,
) -> dict[str, np.ndarray]:
    """The shape columns ``names`` for the grains ``label`` with boxes ``bbox`` (voxel indices).

    In memory, crops of the volume (views) on a thread pool; on dask, grains whole in a chunk
    from that chunk, the others from their boxes.
    """
    label = np.asarray(label, np.uint32)
    bbox = np.asarray(bbox, np.int64).reshape(-1, 6)
    with stage(f"{fn}: shape of {len(label)} grains", verbose=verbose):
        if is_dask(labels):
            found, cross, hull = _dask_counts(uint32_labels(labels, fn), label, bbox)
        else:
            lab = as_labels(labels, fn=fn)
            n = max(1, threads or os.cpu_count() or 1)
            # Batches in label order, several per thread for balance (grains differ in size).
            parts = np.array_split(np.arange(len(label)), min(len(label), 8 * n) or 1)
            todo = [(label[p], bbox[p]) for p in parts]
            with ThreadPoolExecutor(n) as pool:
                done = list(pool.map(lambda t: _crop_counts(lab, t[0], t[1], (0, 0, 0)), todo))
            found, cross, hull = _merge_counts(*done)
    assert np.array_equal(found, label)
    voxels = np.asarray(np.round(volume / np.prod(spacing)), np.float64)
    return finish_shape(cross, hull, voxels, volume, spacing, names)


# -- the dask route ----------------------------------------------------------------------------


def _dask_counts(
    lab: da.Array, label: np.ndarray, bbox: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per-grain integers of a dask volume: a chunk task for the grains whole in it, and one
    task per other grain on its box (cut from the chunks it meets)."""
    g = BlockGraph(lab, "grain-shape")
    bounds = [np.concatenate(([0], np.cumsum(c))).astype(np.int64) for c in lab.chunks]
    first = np.stack([np.searchsorted(bounds[a], bbox[:, 2 * a], "right") - 1 for a in range(3)], 1)
    last = np.stack(
        [np.searchsorted(bounds[a], bbox[:, 2 * a + 1], "right") - 1 for a in range(3)], 1
    )
    whole = np.all(first == last, axis=1)
    by_chunk: dict[tuple[int, ...], np.ndarray] = {}
    if whole.any():
        rows = np.flatnonzero(whole)
        keys = [tuple(int(v) for v in first[r]) for r in rows]
        for idx in set(keys):
            by_chunk[idx] = rows[[k == idx for k in keys]]
    tasks = []
    for idx, rows in by_chunk.items():
        key = g._key("chunk")
        g.layer[key] = (_crop_counts, (lab.name, *idx), label[rows], bbox[rows], g.origins[idx])
        tasks.append(key)
    for r in np.flatnonzero(~whole):
        b = bbox[r]
        key = g._key("box")
        region = g.box(b[0::2].tolist(), (b[1::2] + 1).tolist())
        g.layer[key] = (_crop_counts, region, label[r : r + 1], bbox[r : r + 1], tuple(b[0::2]))
        tasks.append(key)
    return g.compute(g.reduce(tasks, _merge_counts))  # type: ignore[no-any-return]


# -- the sieve curve -----------------------------------------------------------------------


@dataclass(frozen=True)
class SizeDistribution:
    """A particle size distribution: the sieve curve and its characteristic diameters.

    Attributes
    ----------
    size : ndarray of float64
        The grain sizes, ascending (one per grain).
    passing : ndarray of float64
        Share of the total (volume or number, see ``by``) of the grains no larger than
        ``size``, in 0..1 (the cumulative percent passing divided by 100).
    by : str
        ``"volume"`` or ``"number"``.
    d10, d30, d50, d60 : float
        Sizes at which 10, 30, 50 and 60 % pass (the curve interpolated linearly; the
        smallest size where the first grain already passes more).
    cu : float
        Uniformity coefficient ``d60 / d10``.
    cc : float
        Coefficient of curvature ``d30**2 / (d10 * d60)``.
    """

    size: np.ndarray
    passing: np.ndarray
    by: str
    d10: float
    d30: float
    d50: float
    d60: float
    cu: float
    cc: float

    def to_table(self) -> Table:
        """The curve as a Table (``size``, ``passing``), e.g. for ``to_csv``."""
        return Table({"size": self.size, "passing": self.passing})

    def summary(self) -> dict[str, float]:
        """D10, D30, D50, D60, Cu and Cc by name."""
        return {
            "D10": self.d10, "D30": self.d30, "D50": self.d50, "D60": self.d60,
            "Cu": self.cu, "Cc": self.cc,
        }  # fmt: skip


def size_distribution(
    table: Any, *, by: str = "volume", size: str = "equivalent_diameter"
) -> SizeDistribution:
    """The particle size distribution as a sieve curve, with D10, D30, D50, D60, Cu and Cc.

    The grains are sorted by ``size`` (the equivalent diameter by default); the curve gives,
    at each grain's size, the share of the grains no larger (by volume, as a sieve weighs
    them, or by number): the cumulative passing.

    Parameters
    ----------
    table : Table or mapping of str to array
        One row per grain, e.g. from ``measure``; needs the ``size`` column, and ``volume``
        when ``by="volume"``. Leave out grains cut by the faces of the scan
        (``table[~table["on_face"]]``) for sizes of whole grains.
    by : {"volume", "number"}, optional
        Weigh each grain by its volume (a sieve curve, default) or count grains.
    size : str, optional
        The column of sizes, default ``"equivalent_diameter"`` (in the unit of the table's
        spacing).

    Returns
    -------
    SizeDistribution
        ``size`` and ``passing`` (the curve), ``d10``, ``d30``, ``d50``, ``d60``,
        ``cu = d60 / d10`` and ``cc = d30**2 / (d10 d60)``.

    Raises
    ------
    TypeError
        ``by`` or ``size`` is not a str.
    ValueError
        ``by`` is not "volume" or "number"; a column is missing; the table has no grain or a
        weight is negative or not finite.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> t = gk.measure(make_packing(48, 30, seed=1))
    >>> psd = gk.size_distribution(t)
    >>> bool(psd.d10 <= psd.d50 <= psd.d60), bool(psd.cu >= 1), float(psd.passing[-1])
    (True, True, 1.0)
    """
    fn = "size_distribution"
    for name, value in (("by", by), ("size", size)):
        if not isinstance(value, str):
            raise TypeError(f"{fn}: {name} must be a str; got {value!r}")
    if by not in ("volume", "number"):
        raise ValueError(f"{fn}: by must be 'volume' or 'number'; got {by!r}")
    needed = [size] + (["volume"] if by == "volume" else [])
    for name in needed:
        if name not in table:
            raise ValueError(f"{fn}: table needs a column {name!r}; it has {list(table)}")
    sizes = np.asarray(table[size], np.float64).reshape(-1)
    weights = (
        np.asarray(table["volume"], np.float64).reshape(-1)
        if by == "volume"
        else np.ones(len(sizes))
    )
    if len(sizes) == 0:
        raise ValueError(f"{fn}: table has no grain")
    if not (np.all(np.isfinite(weights)) and np.all(weights >= 0) and np.all(np.isfinite(sizes))):
        raise ValueError(f"{fn}: sizes and weights must be finite and weights >= 0")
    order = np.argsort(sizes, kind="stable")
    sizes, weights = sizes[order], weights[order]
    cum = np.cumsum(weights)
    passing = cum / cum[-1]
    d10, d30, d50, d60 = (float(np.interp(p, passing, sizes)) for p in (0.1, 0.3, 0.5, 0.6))
    with np.errstate(divide="ignore", invalid="ignore"):
        cu = float(np.float64(d60) / d10)
        cc = float(np.float64(d30) ** 2 / (d10 * d60))
    return SizeDistribution(sizes, passing, by, d10, d30, d50, d60, cu, cc)
