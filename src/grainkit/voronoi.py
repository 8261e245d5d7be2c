"""Set Voronoi cells: every pore voxel given to the grain whose surface is nearest."""

from __future__ import annotations

import math
import os
from functools import lru_cache
from typing import Any

import numpy as np

from ._labels import as_labels, is_dask
from ._progress import stage


def shell_table(reach: int) -> tuple[np.ndarray, np.ndarray]:
    """Integer offsets within a reach, grouped by length, as ``quarnel.setVoronoi`` reads them.

    Parameters
    ----------
    reach : int
        Largest offset length, in voxels.

    Returns
    -------
    offsets : ndarray of int32, shape (K, 3)
        Every integer displacement (dz, dy, dx) of length at most `reach`, sorted by length
        (ties in C order of (dz, dy, dx)).
    shell_index : ndarray of int32, shape (reach + 1,)
        ``shell_index[d]`` is the first row of `offsets` whose length is at least ``d``.
    """
    offsets, shell = _shell_table(int(reach))
    return offsets.copy(), shell.copy()


@lru_cache(maxsize=8)
def _shell_table(reach: int) -> tuple[np.ndarray, np.ndarray]:
    r = np.arange(-reach, reach + 1)
    offsets = np.stack(np.meshgrid(r, r, r, indexing="ij"), -1).reshape(-1, 3)
    length2 = (offsets**2).sum(1)
    keep = length2 <= reach * reach
    order = np.argsort(length2[keep], kind="stable")
    offsets, length2 = offsets[keep][order], length2[keep][order]
    shell = np.searchsorted(length2, np.arange(reach + 1) ** 2, side="left")
    offsets, shell = offsets.astype(np.int32), shell.astype(np.int32)
    offsets.flags.writeable = False
    shell.flags.writeable = False
    return offsets, shell


def distance_map(labels: Any, *, threads: int = 0) -> np.ndarray:
    """Distance from every voxel to the nearest labelled voxel (0 on labelled voxels), float32.

    Computed with the ``edt`` package (exact, multi-threaded); SciPy's exact transform when
    ``edt`` is not installed. Voxels are unit cubes; the volume's faces are not boundaries.
    A volume without any label has an infinite distance everywhere.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume, 0 is background.
    threads : int, optional
        Threads for ``edt``; 0 uses every core.

    Returns
    -------
    ndarray of float32, shape (nz, ny, nx)
    """
    if is_dask(labels):
        from . import chunked

        return chunked.distance_map(labels, threads=threads)  # type: ignore[attr-defined,no-any-return]
    return _distance(as_labels(labels, fn="distance_map"), threads)


def _distance(lab: np.ndarray, threads: int) -> np.ndarray:
    pore = lab == 0
    try:
        import edt
    except ImportError:
        edt = None
    if edt is not None:
        return np.ascontiguousarray(edt.edt(pore, parallel=threads or os.cpu_count() or 1))
    from scipy import ndimage

    if pore.all():
        return np.full(lab.shape, np.inf, np.float32)
    return ndimage.distance_transform_edt(pore).astype(np.float32)


def _blocks(shape: tuple[int, ...], reach: int) -> list[tuple[list[int], list[int]]]:
    """The regions (lo, hi per axis) that one setVoronoi call each fills, covering the volume.

    The kernel leaves ``reach`` layers along every face unwritten, so a region is filled by a
    call on its box grown by ``reach`` on every side, zero-padded where the box leaves the
    volume. The interior is one call on the volume itself (no copy); the margins are six slabs
    of ``reach`` layers, z first, then y and x between the z (and y) slabs, copied one at a
    time. One padded copy of the whole volume does everything instead when there is no
    interior (an extent of at most twice the reach) or when the slab boxes would hold more
    than twice its voxels (a reach close to the extents).
    """
    d = reach
    interior = [[d] * 3, [n - d for n in shape]]
    regions = [] if any(n <= 2 * d for n in shape) else [interior]
    for a in range(3):
        lo_side = min(d, shape[a])
        for w0, w1 in ((0, lo_side), (max(shape[a] - d, lo_side), shape[a])):
            if w0 >= w1:
                continue
            lo = [d if b < a else 0 for b in range(3)]
            hi = [shape[b] - d if b < a else shape[b] for b in range(3)]
            lo[a], hi[a] = w0, w1
            if all(a0 < a1 for a0, a1 in zip(lo, hi, strict=True)):
                regions.append([lo, hi])
    slab_voxels = sum(
        math.prod(a1 - a0 + 2 * d for a0, a1 in zip(lo, hi, strict=True))
        for lo, hi in regions
        if [lo, hi] != interior
    )
    if interior not in regions or slab_voxels > 2 * math.prod(n + 2 * d for n in shape):
        return [([0, 0, 0], list(shape))]
    return [(lo, hi) for lo, hi in regions]


def _padded_box(a: np.ndarray, lo: list[int], hi: list[int]) -> np.ndarray:
    """``a[lo:hi]`` with indices outside ``a`` reading 0: a new C-contiguous array."""
    out = np.zeros([a1 - a0 for a0, a1 in zip(lo, hi, strict=True)], a.dtype)
    src = tuple(slice(max(a0, 0), min(a1, n)) for a0, a1, n in zip(lo, hi, a.shape, strict=True))
    dst = tuple(slice(s.start - a0, s.stop - a0) for s, a0 in zip(src, lo, strict=True))
    out[dst] = a[src]
    return out


def set_voronoi(
    labels: Any,
    *,
    reach: int | None = None,
    distance_map: Any = None,
    out: np.ndarray | None = None,
    threads: int = 0,
    verbose: bool = False,
) -> np.ndarray:
    """Set Voronoi cells: every voxel takes the label of the grain whose surface is nearest.

    The whole volume is filled, faces included: ``quarnel.setVoronoi`` skips the `reach`
    layers next to every face, so those layers are filled by further calls on slabs of the
    volume zero-padded by the reach (six slabs three reaches thick; the padding stands for
    empty space beyond the faces, so cells end at the faces), one slab at a time, instead of
    one call on a whole padded copy. Each slab holds about ``3 * reach / n`` of the volume's
    labels and distances; at 256^3 with a reach of 8, 96 MiB are allocated at the peak (the
    64 MiB result included) against 294 MiB for the padded copy, in less time (0.8 s against
    1.2 s on two cores, ``bench/bench_gk_fields.py``).

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume, 0 is the space to share out. Any integer dtype (see ``as_labels``).
    reach : int, optional
        Voxels farther than ``reach - 1`` from every grain stay 0, and the search tables hold
        every offset up to ``reach``. Default: the largest distance in the map, rounded
        down, plus 1, so that every voxel gets a label (the complete tessellation).
    distance_map : array_like of float, shape (nz, ny, nx), optional
        Distance from every voxel to the nearest labelled voxel, 0 on labelled voxels (e.g.
        from ``distance_map``, computed with ``edt`` when not given). float64 maps are
        rounded to float32, the kernel's precision.
    out : ndarray of uint32, optional
        C-contiguous array of the volume's shape to fill instead of a new one (overwritten).
    threads : int, optional
        Threads for the distance map; 0 uses every core (the kernel uses OpenMP's default).
    verbose : bool, optional
        Print a progress line per stage.

    Returns
    -------
    ndarray of uint32, shape (nz, ny, nx)
        The cells: the grains keep their labels; every other voxel has the label of the
        nearest grain (ties go to a fixed offset order), or 0 beyond the reach.

    Raises
    ------
    TypeError
        `labels` is not an integer volume, `out` is not a uint32 ndarray, or `distance_map`
        is not a real array.
    ValueError
        A label is out of the uint32 range, a shape does not match, `reach` is negative or
        above 65535, or `out` is not writable and C-contiguous.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> labels = make_packing(48, 30, seed=1)
    >>> cells = gk.set_voronoi(labels)
    >>> bool((cells > 0).all()), bool((cells[labels > 0] == labels[labels > 0]).all())
    (True, True)
    """
    if is_dask(labels):
        from . import chunked

        return chunked.set_voronoi(  # type: ignore[attr-defined,no-any-return]
            labels, reach=reach, distance_map=distance_map, out=out, threads=threads,
            verbose=verbose,
        )  # fmt: skip
    import quarnel

    fn = "set_voronoi"
    lab = as_labels(labels, fn=fn)
    if out is not None:
        if not isinstance(out, np.ndarray) or out.dtype != np.uint32:
            raise TypeError(f"{fn}: out must be a uint32 ndarray; got {_describe(out)}")
        if out.shape != lab.shape or not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError(
                f"{fn}: out must be a writable C-contiguous array of shape {lab.shape}; "
                f"got shape {out.shape}"
            )
    if distance_map is None:
        with stage("distance map (edt)", verbose=verbose):
            dist = _distance(lab, threads)
    else:
        dist = np.asarray(distance_map)
        if dist.dtype.kind != "f":
            raise TypeError(f"{fn}: distance_map must be a float array; got dtype {dist.dtype}")
        if dist.shape != lab.shape:
            raise ValueError(
                f"{fn}: distance_map must have the shape of labels {lab.shape}; got {dist.shape}"
            )
        dist = np.ascontiguousarray(dist, dtype=np.float32)
    if reach is None:
        finite = dist[np.isfinite(dist)] if not np.isfinite(dist.max()) else dist
        reach = int(finite.max()) + 1 if finite.size else 0
    if isinstance(reach, bool) or not isinstance(reach, (int, np.integer)):
        raise TypeError(f"{fn}: reach must be an int; got {type(reach).__name__}")
    if not 0 <= reach <= 65535:
        raise ValueError(f"{fn}: reach must be in 0..65535; got {reach}")
    reach = int(reach)
    cells = np.zeros(lab.shape, np.uint32) if out is None else out
    if out is not None:
        cells.fill(0)
    offsets, shell = _shell_table(reach)
    with stage(f"set Voronoi cells (reach {reach})", verbose=verbose):
        for lo, hi in _blocks(lab.shape, reach):
            whole = lo == [reach] * 3 and hi == [n - reach for n in lab.shape]
            if whole:
                quarnel.setVoronoi(lab, dist, cells, offsets, shell)
                continue
            box_lo, box_hi = [v - reach for v in lo], [v + reach for v in hi]
            # The kernel runs one parallel region per plane along z: a slab thin along y or x
            # is turned so that its thin axis comes first (a few planes, not hundreds), with
            # the offsets' columns turned alike, so the rows and their tie order stay the same.
            extents = [a1 - a0 for a0, a1 in zip(lo, hi, strict=True)]
            thin = int(np.argmin(extents))
            perm = (thin, *[a for a in range(3) if a != thin])
            box_lab = _padded_box(lab, box_lo, box_hi).transpose(perm)
            box_dist = _padded_box(dist, box_lo, box_hi).transpose(perm)
            part = np.zeros(box_lab.shape, np.uint32)
            quarnel.setVoronoi(
                np.ascontiguousarray(box_lab),
                np.ascontiguousarray(box_dist),
                part,
                np.ascontiguousarray(offsets[:, perm]),
                shell,
            )
            inner = tuple(slice(reach, reach + extents[a]) for a in perm)
            region = tuple(slice(a0, a1) for a0, a1 in zip(lo, hi, strict=True))
            cells[region] = part[inner].transpose(np.argsort(perm))
    return cells


def cell_porosity(labels: Any, cells: Any) -> tuple[np.ndarray, np.ndarray]:
    """Porosity of every set Voronoi cell: the share of the cell that its grain does not fill.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        The grains.
    cells : array_like of int, shape (nz, ny, nx)
        Their cells, e.g. from ``set_voronoi(labels)``.

    Returns
    -------
    label : ndarray of uint32, shape (n,)
        The labels present in `labels`, ascending.
    porosity : ndarray of float64, shape (n,)
        ``1 - grain volume / cell volume`` for each.
    """
    if is_dask(labels) or is_dask(cells):
        from . import chunked

        return chunked.cell_porosity(labels, cells)  # type: ignore[attr-defined,no-any-return]
    import quarnel

    fn = "cell_porosity"
    lab = as_labels(labels, fn=fn)
    cel = as_labels(cells, fn=fn, name="cells")
    if cel.shape != lab.shape:
        raise ValueError(f"{fn}: cells must have the shape of labels {lab.shape}; got {cel.shape}")
    n = int(max(lab.max(initial=0), cel.max(initial=0))) + 1
    counts = []
    for vol in (lab, cel):
        boxes = np.zeros((n, 6), np.uint16)
        quarnel.boundingBoxes(vol, boxes)
        c = np.zeros(n, np.uint32)
        quarnel.volumes(vol, boxes, c)
        counts.append(c.astype(np.float64))
    present = np.flatnonzero(counts[0][1:]) + 1
    with np.errstate(divide="ignore", invalid="ignore"):
        porosity = 1.0 - counts[0][present] / counts[1][present]
    return present.astype(np.uint32), porosity


def _describe(x: Any) -> str:
    return f"dtype {x.dtype}" if isinstance(x, np.ndarray) else type(x).__name__
