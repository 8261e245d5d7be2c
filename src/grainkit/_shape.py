"""Shape and size: surface area, sphericity and convexity per grain, and the sieve curve.

The shape columns of ``measure`` are computed from each grain's own box, by the native
``_chunksums.shape_counts``, as exact integers only:

- the number of boundary crossings of the grain along each of the 13 lattice directions (a
  pair of neighbours along the direction, one in the grain and one not, the voxels beyond
  the box reading as not the grain);
- the number of voxel centres inside the convex hull of the grain's voxel centres, found
  with integer predicates (no tolerance).

The floats (area, sphericity, convexity) are computed from those integers in one finish
step, so the in-memory route (the boxes of the volume, read in place on native threads) and
the dask route (boxes within the chunk that holds the whole grain, or read on their own) give
the same bits.
"""

from __future__ import annotations

import itertools
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from functools import lru_cache
from typing import TYPE_CHECKING, Any

import numpy as np

from ._blocks import BlockGraph, group_first, uint32_labels
from ._chunksums import shape_counts
from ._labels import is_dask, native_labels
from ._progress import stage
from ._table import Table

if TYPE_CHECKING:
    import dask.array as da

#: The 13 lattice directions (dz, dy, dx), one of each pair +-d: the first nonzero one > 0
#: (the order of the columns of ``shape_counts``).
DIRECTIONS = np.array(
    [d for d in itertools.product((-1, 0, 1), repeat=3) if d > (0, 0, 0)], np.int64
)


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


def _crop_counts(
    lab: np.ndarray,
    labels: np.ndarray,
    boxes: np.ndarray,
    origin: Sequence[int],
    threads: int = 1,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The integers of the grains ``labels`` whose boxes (volume indices) lie whole in ``lab``,
    a block of the volume whose first voxel is ``origin``."""
    labels = np.ascontiguousarray(labels, np.uint32)
    local = np.ascontiguousarray(boxes, np.int64).reshape(-1, 6) - np.repeat(
        np.asarray(origin, np.int64), 2
    )
    if lab.ndim == 3 and lab.shape[2] > 1 and lab.strides[2] != lab.itemsize:
        lab = np.ascontiguousarray(lab)  # a chunk whose rows are not contiguous
    cross, hull = shape_counts(lab, labels, local, threads)
    return labels, cross, hull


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
    mask: Any = None,
    cut: np.ndarray | None = None,
    verbose: bool = False,
) -> dict[str, np.ndarray]:
    """The shape columns ``names`` for the grains ``label`` with boxes ``bbox`` (voxel indices).

    In memory, the grains' boxes of the volume on ``threads`` native threads (0: one per
    core); on dask, grains whole in a chunk from that chunk, the others from their boxes.
    With a (checked) ``mask``, only the voxels inside count: on dask the volume is masked
    lazily; in memory only the grains of ``cut`` (those the mask's boundary cuts, the only
    ones that may have voxels outside) are read from masked copies of their boxes.
    """
    from ._engine import masked_labels

    label = np.asarray(label, np.uint32)
    bbox = np.asarray(bbox, np.int64).reshape(-1, 6)
    with stage(f"{fn}: shape of {len(label)} grains", verbose=verbose):
        if is_dask(labels):
            lab_d = uint32_labels(labels, fn)
            if mask is not None:
                lab_d = masked_labels(lab_d, mask, fn=fn)
            found, cross, hull = _dask_counts(lab_d, label, bbox)
        else:
            lab = native_labels(labels, fn=fn)
            whole = np.ones(len(label), bool)
            if mask is not None:  # without ``cut``, every grain may have voxels outside
                whole = np.zeros(len(label), bool) if cut is None else ~np.isin(label, cut)
            found, cross, hull = _crop_counts(lab, label[whole], bbox[whole], (0, 0, 0), threads)
            if not whole.all():
                m = np.asarray(mask)
                parts = [(found, cross, hull)]
                for r in np.flatnonzero(~whole):
                    box = tuple(
                        slice(a, b + 1) for a, b in zip(bbox[r, 0::2], bbox[r, 1::2], strict=True)
                    )
                    crop = np.multiply(lab[box], m[box])
                    parts.append(
                        _crop_counts(
                            crop, label[r : r + 1], bbox[r : r + 1], tuple(bbox[r, 0::2].tolist())
                        )
                    )
                found, cross, hull = _merge_counts(*parts)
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
    tasks = []
    # The grains whole in a chunk, grouped by chunk with one sort (rows ascending in a group).
    rows = np.flatnonzero(whole)
    flat = np.ravel_multi_index(tuple(first[rows].T), tuple(len(c) for c in lab.chunks))
    order, starts = group_first(flat)
    for group in np.split(rows[order], starts[1:]) if len(rows) else []:
        idx = tuple(int(v) for v in first[group[0]])
        tasks.append(g.task(_crop_counts, g.chunk(idx), label[group], bbox[group], g.origins[idx]))
    for r in np.flatnonzero(~whole):
        b = bbox[r]
        region = g.box(b[0::2].tolist(), (b[1::2] + 1).tolist())
        tasks.append(
            g.task(_crop_counts, region, label[r : r + 1], bbox[r : r + 1], tuple(b[0::2]))
        )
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
    table: Any,
    *,
    by: str = "volume",
    size: str | None = None,
    exclude_cut: bool = False,
) -> SizeDistribution:
    """The particle size distribution as a sieve curve, with D10, D30, D50, D60, Cu and Cc.

    The grains are sorted by ``size`` (the equivalent diameter by default); the curve gives,
    at each grain's size, the share of the grains no larger (by volume, as a sieve weighs
    them, or by number): the cumulative passing.

    Parameters
    ----------
    table : Table or mapping of str to array
        One row per grain, e.g. from ``measure``; needs the ``size`` column, and ``volume``
        when ``by="volume"``.
    exclude_cut : bool, optional
        Leave out the grains cut by a face of the volume or by the boundary of the sample
        mask (the ``on_face`` column of ``measure``, which ``measure(..., mask=...)`` sets for
        the grains the mask cuts; see "The sample mask" in the conventions guide): the sizes
        of whole grains. Default False: every row.
    by : {"volume", "number"}, optional
        Weigh each grain by its volume (a sieve curve, default) or count grains.
    size : str, optional
        The column of sizes (in the unit of the table's spacing). Default: ``"grey_diameter"``
        when the table has it (``measure(labels, grey=...)``: the partial-volume size, which
        does not shrink with the scan's blur), weighed by ``grey_volume``; else
        ``"equivalent_diameter"``, weighed by ``volume``.

    Returns
    -------
    SizeDistribution
        ``size`` and ``passing`` (the curve), ``d10``, ``d30``, ``d50``, ``d60``,
        ``cu = d60 / d10`` and ``cc = d30**2 / (d10 d60)``.

    Raises
    ------
    TypeError
        ``by`` or ``size`` is not a str; ``exclude_cut`` not True or False; ``table`` is not a
        table; a column does not hold real numbers or ``on_face`` is not bool.
    ValueError
        ``by`` is not "volume" or "number"; a column is missing (``on_face`` with
        ``exclude_cut``) or not 1-D, or the columns differ in length; the table has no grain
        (none uncut with ``exclude_cut``); a size or a volume is negative or not finite (the
        message gives the first and its row); the volumes add up to 0.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> t = gk.measure(make_packing(48, 30, seed=1))
    >>> psd = gk.size_distribution(t)
    >>> bool(psd.d10 <= psd.d50 <= psd.d60), bool(psd.cu >= 1), float(psd.passing[-1])
    (True, True, 1.0)
    >>> whole = gk.size_distribution(t, exclude_cut=True)     # grains the faces do not cut
    >>> len(whole.size) == int((~t["on_face"]).sum())
    True
    """
    fn = "size_distribution"
    if size is None:
        grey = isinstance(table, Mapping) or callable(getattr(table, "keys", None))
        size = "grey_diameter" if grey and "grey_diameter" in table else "equivalent_diameter"
    # The partial-volume size goes with the partial-volume weight.
    weight = "grey_volume" if size == "grey_diameter" else "volume"
    for name, value in (("by", by), ("size", size)):
        if not isinstance(value, str):
            raise TypeError(f"{fn}: {name} must be a str; got {value!r}")
    if by not in ("volume", "number"):
        raise ValueError(f"{fn}: by must be 'volume' or 'number'; got {by!r}")
    if not isinstance(exclude_cut, (bool, np.bool_)):
        raise TypeError(f"{fn}: exclude_cut must be True or False; got {exclude_cut!r}")
    if not isinstance(table, Mapping) and not callable(getattr(table, "keys", None)):
        raise TypeError(
            f"{fn}: table must be a Table or a mapping of column names to arrays (one row per "
            f"grain); got {type(table).__name__}"
        )
    needed = [size] + ([weight] if by == "volume" else []) + (["on_face"] if exclude_cut else [])
    for name in needed:
        if name not in table:
            raise ValueError(f"{fn}: table needs a column {name!r}; it has {list(table)}")
    sizes = _column(table, size, fn=fn)
    keep = None
    if exclude_cut:
        cut = np.asarray(table["on_face"])
        if cut.dtype != np.bool_:
            raise TypeError(f"{fn}: column 'on_face' must be bool; got dtype {cut.dtype}")
        if cut.shape != sizes.shape:
            raise ValueError(
                f"{fn}: columns {size!r} and 'on_face' must have one value per grain; got "
                f"{len(sizes)} and {len(cut)} values"
            )
        keep = ~cut
        if len(sizes) and not keep.any():
            raise ValueError(
                f"{fn}: every grain of the table is cut (on_face) by a face of the volume or "
                "the sample mask: no whole grain to weigh"
            )
    if by == "volume":
        weights = _column(table, weight, fn=fn)
        if len(weights) != len(sizes):
            raise ValueError(
                f"{fn}: columns {size!r} and {weight!r} must have one value per grain; got "
                f"{len(sizes)} and {len(weights)} values"
            )
    else:
        weights = np.ones(len(sizes))
    if keep is not None:
        sizes, weights = sizes[keep], weights[keep]
    if len(sizes) == 0:
        raise ValueError(f"{fn}: table has no grain")
    # A negative or infinite size puts its weight at a size no grain has: D10 = -1, Cu < 1.
    _first_bad(sizes, ~(np.isfinite(sizes) & (sizes >= 0)), f"{fn}: {size} must be finite and >= 0")
    if by == "volume":
        bad = ~(np.isfinite(weights) & (weights >= 0))
        _first_bad(weights, bad, f"{fn}: volume must be finite and >= 0")
        if not weights.sum() > 0:
            raise ValueError(f"{fn}: the grains' volumes add up to 0: there is nothing to weigh")
    order = np.argsort(sizes, kind="stable")
    sizes, weights = sizes[order], weights[order]
    cum = np.cumsum(weights)
    passing = cum / cum[-1]
    d10, d30, d50, d60 = (float(np.interp(p, passing, sizes)) for p in (0.1, 0.3, 0.5, 0.6))
    with np.errstate(divide="ignore", invalid="ignore"):
        cu = float(np.float64(d60) / d10)
        cc = float(np.float64(d30) ** 2 / (d10 * d60))
    return SizeDistribution(sizes, passing, by, d10, d30, d50, d60, cu, cc)


def _column(table: Any, name: str, *, fn: str) -> np.ndarray:
    """One column as float64 values, one per grain: a 2-D column (say ``centroid``) or a
    column of text is refused rather than flattened or parsed."""
    values = np.asarray(table[name])
    if values.dtype.kind not in "iuf":
        raise TypeError(f"{fn}: column {name!r} must hold real numbers; got dtype {values.dtype}")
    if values.ndim != 1:
        raise ValueError(
            f"{fn}: column {name!r} must be 1-D, one value per grain; got shape {values.shape}"
        )
    return values.astype(np.float64, copy=False)


def _first_bad(values: np.ndarray, bad: np.ndarray, message: str) -> None:
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{message}; got {values[i]} at row {i}")
