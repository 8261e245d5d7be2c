"""Set Voronoi cells: every pore voxel given to the grain whose surface is nearest."""

from __future__ import annotations

import math
from functools import lru_cache
from typing import TYPE_CHECKING, Any

import numpy as np

import quarnel

from ._blocks import BlockGraph, uint32_labels
from ._engine import grain_sums, masked_labels, masked_sums
from ._grid import (
    UNIT,
    block_distance,
    distance_of,
    halo_blocks,
    largest_distance,
    nearest_labels,
    proven_halos,
)
from ._labels import Volume, as_labels, check_labels, is_dask, warn_if_not_labels
from ._mask import check_mask
from ._progress import stage
from ._spacing import Spacing, check_spacing, isotropic
from ._table import Table

if TYPE_CHECKING:
    import dask.array as da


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

    Raises
    ------
    TypeError
        `reach` is not an int.
    ValueError
        `reach` is negative or above 65535.
    """
    offsets, shell = _shell_table(_check_reach(reach, "shell_table"))
    return offsets.copy(), shell.copy()


#: Threads beyond this many count as this many: the native transform starts no larger team,
#: and no result depends on the count.
_MAX_THREADS = 1024


def _check_threads(threads: Any, fn: str) -> int:
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"{fn}: threads must be an int; got {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"{fn}: threads must be >= 0 (0: every core); got {threads}")
    return min(int(threads), _MAX_THREADS)


def _check_reach(reach: Any, fn: str) -> int:
    if isinstance(reach, (bool, np.bool_)) or not isinstance(reach, (int, np.integer)):
        raise TypeError(f"{fn}: reach must be an int; got {type(reach).__name__}")
    if not 0 <= reach <= 65535:
        raise ValueError(f"{fn}: reach must be in 0..65535; got {reach}")
    return int(reach)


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


#: Overlap of the shells of the physical-length tables, in units of the finest voxel size:
#: far above the float32 rounding of a distance map (about 1e-7 of the distance) and small
#: beside a shell (rows tried per voxel grow by about twice this share).
_SHELL_OVERLAP = 1e-3
_SHELL_OVERLAP_REL = 1e-5


@lru_cache(maxsize=8)
def _physical_shell_table(
    reach: int, scale: tuple[float, float, float]
) -> tuple[np.ndarray, np.ndarray]:
    """An offset table for distances measured with voxel sizes ``scale`` (the finest one 1).

    The kernel tries, for a voxel at distance ``g``, the rows from ``shell[floor(g)]`` to
    ``shell[floor(g) + 1]``, both included. Here shell ``d`` lists every offset whose physical
    length lies in ``[d - e, d + 1 + e)``, sorted by length (ties in C order), so that a map
    rounded by less than ``e`` either way still finds its nearest offset, which the integer
    lengths of ``shell_table`` need not fear; offsets of the overlaps are listed twice, once
    in each shell, which changes no result (the first hit in a shell is its shortest).
    """
    rel = np.array(scale)
    top = reach + 1.0
    r = [np.arange(-int(top / f), int(top / f) + 1) for f in rel]
    offsets = np.stack(np.meshgrid(*r, indexing="ij"), -1).reshape(-1, 3)
    length = np.sqrt(((offsets * rel) ** 2).sum(1))
    order = np.argsort(length, kind="stable")
    offsets, length = offsets[order], length[order]
    parts, shell = [], [0]
    for d in range(reach):
        e = _SHELL_OVERLAP + _SHELL_OVERLAP_REL * d
        lo, hi = np.searchsorted(length, [d - e, d + 1 + e], side="left")
        parts.append(offsets[lo:hi])
        shell.append(shell[-1] + hi - lo)
    parts.append(parts[-1][-1:] if parts else np.zeros((1, 3), np.int64))
    table = np.ascontiguousarray(np.concatenate(parts), np.int32)
    index = np.array(shell, np.int32)
    table.flags.writeable = False
    index.flags.writeable = False
    return table, index


def _kernel_scale(spacing: tuple[float, float, float]) -> tuple[float, float, float]:
    """Voxel sizes in units of the finest one: the kernel's distances are counted in it."""
    u = min(spacing)
    return (spacing[0] / u, spacing[1] / u, spacing[2] / u)


def distance_map(
    labels: Any, *, spacing: Spacing = 1.0, threads: int = 0, mask: Any = None
) -> Volume:
    """Distance from every voxel to the nearest labelled voxel (0 on labelled voxels), float32.

    Exact: the float32 of the distance to each voxel's nearest labelled voxel computed in
    double precision, as SciPy's ``distance_transform_edt`` gives it rounded to float32, in
    time linear in the voxels. The volume's faces are not boundaries. A volume without any
    label has an infinite distance everywhere.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume, 0 is background.
    spacing : float or (float, float, float), optional
        Voxel size, one number or ``(dz, dy, dx)``: distances are in its unit (default 1:
        voxels).
    threads : int, optional
        Threads; 0 uses every core (``OMP_NUM_THREADS`` when set). The result does not
        depend on it.
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside (a dask array for a dask volume). Labels outside it do not
        count, the distance inside is to the nearest labelled voxel inside, in a straight
        line, and voxels outside get NaN (they are neither pore nor solid; see "The sample
        mask" in the conventions guide). The labels are copied with 0 outside (lazily on
        dask).

    Returns
    -------
    ndarray of float32, shape (nz, ny, nx)

    Raises
    ------
    TypeError
        ``labels`` is not an integer volume; ``mask`` is not bool, or is a dask array for a
        NumPy volume; ``threads`` is not an int.
    ValueError
        ``labels`` is not 3-D, a label is out of the uint32 range; ``mask`` has another shape
        or selects no voxel; ``threads`` is negative.

    Warns
    -----
    NotLabelsWarning
        ``labels`` looks like a greyscale scan, not labels: neighbours along x share a
        value in under half of the places of its first planes (a dask volume: of its
        first chunk); or a NumPy volume has no background voxel (label 0).

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> labels = np.zeros((5, 5, 5), np.uint32)
    >>> labels[2, 2, 2] = 1
    >>> d = gk.distance_map(labels, spacing=(2.0, 1.0, 1.0))
    >>> float(d[0, 2, 2]), float(d[2, 2, 0])
    (4.0, 2.0)
    """
    sp = check_spacing(spacing, "distance_map")
    threads = _check_threads(threads, "distance_map")
    if is_dask(labels):
        return _dask_distance_map(labels, spacing=sp, threads=threads, mask=mask)
    lab = as_labels(labels, fn="distance_map")
    inside = check_mask(mask, lab, fn="distance_map", like_name="labels")
    warn_if_not_labels(lab, fn="distance_map")
    if inside is None:
        return distance_of(lab, threads, sp)
    dist = distance_of(masked_labels(lab, inside, fn="distance_map"), threads, sp)
    np.copyto(dist, np.float32(np.nan), where=~inside)
    return dist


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
    spacing: Spacing = 1.0,
    out: np.ndarray | None = None,
    threads: int = 0,
    mask: Any = None,
    verbose: bool = False,
) -> Volume:
    """Set Voronoi cells: every voxel takes the label of the grain whose surface is nearest.

    With cubic voxels and no ``distance_map`` given, an exact nearest-voxel transform finds
    every voxel's nearest grain voxel in time linear in the voxels, whatever the reach (at
    256^3, 0.2 s on two cores; ``bench/bench_gk_fields.py``): of several grain voxels at the
    same distance, the one of smallest flat (C-order) index gives its label, which is the grain
    that the kernel's offset order below finds first.

    Otherwise (voxels of other shapes, or a map given) ``quarnel.setVoronoi`` searches shells
    of offsets around each voxel. The whole volume is filled, faces included: the kernel skips
    the `reach` layers next to every face, so those layers are filled by further calls on
    slabs of the volume zero-padded by the reach (six slabs three reaches thick; the padding
    stands for empty space beyond the faces, so cells end at the faces), one slab at a time,
    instead of one call on a whole padded copy. Each slab holds about ``3 * reach / n`` of the
    volume's labels and distances; at 256^3 with a reach of 8, 96 MiB are allocated at the
    peak (the 64 MiB result included) against 294 MiB for the padded copy, in less time (0.8 s
    against 1.2 s on two cores, ``bench/bench_gk_fields.py``).

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume, 0 is the space to share out. Any integer dtype (see ``as_labels``).
    reach : int, optional
        Voxels at a distance of ``reach`` or more from every grain stay 0 (those nearer are
        filled), and the search tables hold every offset up to ``reach``. Counted in voxels
        of the finest axis (in voxels for cubic voxels). Default: the largest distance in
        the map, rounded down, plus 1, so that every voxel gets a label (the complete
        tessellation).
    distance_map : array_like of float, shape (nz, ny, nx), optional
        Distance from every voxel to the nearest labelled voxel, 0 on labelled voxels, in
        the unit of ``spacing`` (e.g. from ``distance_map(labels, spacing=spacing)``,
        computed when not given). float64 maps are rounded to float32, the kernel's
        precision.
    spacing : float or (float, float, float), optional
        Voxel size, one number or ``(dz, dy, dx)``. With voxels of other shapes than cubes,
        "nearest" is measured in physical space: the map is anisotropic and the kernel reads
        a table of offsets sorted by physical length (see Notes). One number changes
        nothing but the unit of ``distance_map``.
    out : ndarray of uint32, optional
        C-contiguous array of the volume's shape to fill instead of a new one (overwritten).
    threads : int, optional
        Threads of the transform and of the distance map; 0 uses every core
        (``OMP_NUM_THREADS`` when set; the kernel uses OpenMP's default). The cells do not
        depend on it.
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside (a dask array for a dask volume; see "The sample mask" in
        the conventions guide). Only the grains' voxels inside count and the cells stop at
        the mask's boundary: every voxel outside gets 0. A voxel inside takes the grain whose
        voxels inside are nearest in a straight line; in a convex sample (a cylinder, a box)
        every such line stays inside, so the cells are those grown inside the sample. The
        default reach is the largest distance inside the mask (the air round a core does not
        widen the search), and a given ``distance_map`` is read inside the mask only. The
        labels are copied with 0 outside (lazily on dask).
    verbose : bool, optional
        Print a progress line per stage.

    Returns
    -------
    ndarray of uint32, shape (nz, ny, nx)
        The cells: the grains keep their labels; every other voxel has the label of the
        nearest grain (ties go to a fixed offset order), or 0 beyond the reach (and outside
        the mask).

    Raises
    ------
    TypeError
        `labels` is not an integer volume, `out` is not a uint32 ndarray, or `distance_map`
        is not a real array; `mask` is not bool, or is a dask array for a NumPy volume;
        `threads` is not an int.
    ValueError
        A label is out of the uint32 range, a shape does not match, `reach` is negative or
        above 65535, or `out` is not writable and C-contiguous or shares memory with `labels`;
        `mask` selects no voxel; `threads` is negative.

    Warns
    -----
    NotLabelsWarning
        ``labels`` looks like a greyscale scan, not labels: neighbours along x share a
        value in under half of the places of its first planes (a dask volume: of its
        first chunk); or a NumPy volume has no background voxel (label 0).

    Notes
    -----
    ``quarnel.setVoronoi`` takes distances as a count of shells of unit width and tries, for
    a voxel at distance ``g``, the offsets of shells ``floor(g)`` and the first of the next.
    With voxels of other shapes, distances are counted in the finest voxel size, and every
    offset of physical length ``[d - e, d + 1 + e)`` goes into shell ``d`` (``e`` = 0.001
    plus 1e-5 per shell, far above the float32 rounding of the map), sorted by physical
    length; so the nearest grain is found exactly as for cubic voxels, ties between grains
    at the same physical distance going to a fixed offset order. The shells are thinner in
    the coarse axes, so the call costs about what the isotropic one does.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> labels = make_packing(48, 30, seed=1)
    >>> cells = gk.set_voronoi(labels)
    >>> bool((cells > 0).all()), bool((cells[labels > 0] == labels[labels > 0]).all())
    (True, True)
    >>> cells = gk.set_voronoi(labels, spacing=(2.0, 1.0, 1.0))   # z voxels twice as long
    """
    fn = "set_voronoi"
    sp = check_spacing(spacing, fn)
    threads = _check_threads(threads, fn)
    if is_dask(labels):
        return _dask_set_voronoi(
            labels, reach=reach, distance_map=distance_map, spacing=sp, out=out,
            threads=threads, mask=mask, verbose=verbose,
        )  # fmt: skip
    import quarnel

    lab = as_labels(labels, fn=fn)
    if out is not None:
        if not isinstance(out, np.ndarray) or out.dtype != np.uint32:
            raise TypeError(f"{fn}: out must be a uint32 ndarray; got {_describe(out)}")
        if out.shape != lab.shape or not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError(
                f"{fn}: out must be a writable C-contiguous array of shape {lab.shape}; "
                f"got shape {out.shape}"
            )
        if np.shares_memory(out, lab):
            raise ValueError(f"{fn}: out must not share memory with labels (it is cleared first)")
    inside = check_mask(mask, lab, fn=fn, like_name="labels")
    warn_if_not_labels(lab, fn=fn)
    if inside is not None:
        lab = masked_labels(lab, inside, fn=fn)
    scale = _kernel_scale(sp)
    # Distances go to the kernel in voxels of the finest axis. A map given in other units is
    # divided, and rounding may then move a whole distance below its shell: the tables of
    # physical lengths, whose shells overlap, take it.
    physical = not isotropic(sp) or (distance_map is not None and sp != UNIT)
    if distance_map is None and isotropic(sp):
        # Cubic voxels: every voxel's nearest grain voxel in linear time, ties to the smallest
        # flat index, which is the grain the kernel's offset order finds first.
        limit = np.inf if reach is None else _check_reach(reach, fn)
        cells = np.empty(lab.shape, np.uint32) if out is None else out
        with stage("set Voronoi cells (exact nearest-grain transform)", verbose=verbose):
            if nearest_labels(lab, cells, limit, threads):
                if inside is not None:
                    np.copyto(cells, np.uint32(0), where=~inside)
                return cells
    if distance_map is None:
        with stage("distance map", verbose=verbose):
            dist = distance_of(lab, threads, scale)
    else:
        dist = np.asarray(distance_map)
        if dist.dtype.kind != "f":
            raise TypeError(f"{fn}: distance_map must be a float array; got dtype {dist.dtype}")
        if dist.shape != lab.shape:
            raise ValueError(
                f"{fn}: distance_map must have the shape of labels {lab.shape}; got {dist.shape}"
            )
        dist = np.ascontiguousarray(dist, dtype=np.float32)
        if sp != UNIT:
            dist = dist / np.float32(min(sp))
        if inside is not None:
            dist = np.where(inside, dist, np.float32(np.inf))
    if inside is not None and distance_map is None:
        # The kernel skips a voxel at an infinite distance: those outside stay 0, and the
        # default reach is the largest distance inside.
        np.copyto(dist, np.float32(np.inf), where=~inside)
    if reach is None and dist.size == 0:
        reach = 0
    if reach is None:
        finite = dist[np.isfinite(dist)] if not np.isfinite(dist.max()) else dist
        reach = int(finite.max()) + 1 if finite.size else 0
    reach = _check_reach(reach, fn)
    cells = np.zeros(lab.shape, np.uint32) if out is None else out
    if out is not None:
        cells.fill(0)
    if cells.size == 0:
        return cells
    offsets, shell = _tables(reach, scale, physical)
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


def cell_porosity(labels: Any, cells: Any, *, mask: Any = None, verbose: bool = False) -> Table:
    """Porosity of every set Voronoi cell: the share of the cell that its grain does not fill.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        The grains (NumPy or dask).
    cells : array_like of int, shape (nz, ny, nx)
        Their cells, e.g. from ``set_voronoi(labels)`` (NumPy or dask).
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside (a dask array for dask volumes): only the voxels inside
        count, in the grains and in the cells, so a porosity is pore voxels over sample voxels
        of the cell (see "The sample mask" in the conventions guide). Neither volume is
        copied.
    verbose : bool
        Print a progress line per stage on standard error.

    Returns
    -------
    Table
        One row per label present in `labels`, ascending: ``label`` (uint32), ``voxels`` and
        ``cell_voxels`` (int64) and ``porosity`` (float64), ``1 - voxels / cell_voxels``; NaN
        for a grain without a cell voxel (`cells` from other labels).

    Raises
    ------
    TypeError
        `labels` or `cells` is not an integer volume; `mask` is not bool, or is a dask array
        for a NumPy volume.
    ValueError
        A label is out of range, a volume is not 3-D or the shapes differ; `mask` has another
        shape or selects no voxel.

    Warns
    -----
    NotLabelsWarning
        ``labels`` or ``cells`` looks like a greyscale scan, not labels: neighbours along x
        share a value in under half of the places of its first planes (a dask volume: of its
        first chunk); or a NumPy ``labels`` has no background voxel (label 0).

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> labels = make_packing(32, n_grains=10, seed=2)
    >>> t = gk.cell_porosity(labels, gk.set_voronoi(labels))
    >>> bool(((t["porosity"] >= 0) & (t["porosity"] < 1)).all())
    True
    """
    fn = "cell_porosity"
    check_labels(labels, fn=fn)
    check_labels(cells, fn=fn, name="cells")
    if tuple(cells.shape) != tuple(labels.shape):
        raise ValueError(
            f"{fn}: cells must have the shape of labels {tuple(labels.shape)}; "
            f"got {tuple(cells.shape)}"
        )
    warn_if_not_labels(labels, fn=fn)
    # Set Voronoi cells fill the whole volume: no background is expected of them.
    warn_if_not_labels(cells, fn=fn, name="cells", background=False)
    inside = check_mask(mask, labels, fn=fn, like_name="labels")
    if inside is None:
        grain = grain_sums(labels, fn=fn, verbose=verbose)
        cell = grain_sums(cells, fn=fn, name="cells", verbose=verbose)
    else:
        # Each volume reads the mask on its own route (and, on dask, with its own chunks).
        cell_inside = check_mask(mask, cells, fn=fn, like_name="cells")
        grain = masked_sums(labels, inside, fn=fn, verbose=verbose)
        cell = masked_sums(cells, cell_inside, fn=fn, name="cells", verbose=verbose)
    voxels = grain.voxels.astype(np.int64)
    cell_voxels = np.zeros(len(grain.label), np.int64)
    if len(cell.label):
        pos = np.minimum(np.searchsorted(cell.label, grain.label), len(cell.label) - 1)
        found = cell.label[pos] == grain.label
        cell_voxels[found] = cell.voxels[pos[found]]
    porosity = np.full(len(voxels), np.nan)
    has = cell_voxels > 0
    porosity[has] = 1.0 - voxels[has] / cell_voxels[has]
    return Table(
        {
            "label": grain.label.astype(np.uint32),
            "voxels": voxels,
            "cell_voxels": cell_voxels,
            "porosity": porosity,
        }
    )


def _tables(
    reach: int, scale: tuple[float, float, float], physical: bool
) -> tuple[np.ndarray, np.ndarray]:
    if physical and reach > 0:
        return _physical_shell_table(reach, scale)
    return _shell_table(reach)


def _describe(x: Any) -> str:
    return f"dtype {x.dtype}" if isinstance(x, np.ndarray) else type(x).__name__


# -- set Voronoi cells and the distance map on dask -----------------------------------------


def _dask_distance_map(
    labels: da.Array,
    *,
    spacing: tuple[float, float, float] = UNIT,
    threads: int = 0,
    mask: Any = None,
) -> da.Array:
    """``distance_map`` of a dask label volume: a lazy float32 array, exact everywhere.

    Every chunk's map is computed over the chunk grown by the halo that ``proven_halos``
    proves enough for it (one read of the labels first), so that each voxel's nearest label
    lies in its grown chunk.
    """
    lab = uint32_labels(labels, "distance_map")
    inside = check_mask(mask, lab, fn="distance_map", like_name="labels")
    warn_if_not_labels(labels, fn="distance_map")
    if inside is not None:
        lab = masked_labels(lab, inside, fn="distance_map")
    dist = halo_blocks(
        lab, "distance-map", block_distance, proven_halos(lab, spacing, mask=inside), np.float32,
        args=lambda g, idx, o, s: (threads or 1, spacing),
    )  # fmt: skip
    if inside is None:
        return dist
    lazy: Any = dist
    return lazy.map_blocks(_nan_outside, inside, dtype=np.float32)


def _nan_outside(dist: np.ndarray, inside: np.ndarray) -> np.ndarray:
    return np.where(inside, dist, np.float32(np.nan))


def _block_voronoi(
    region: np.ndarray,
    dist: np.ndarray | None,
    size: tuple[int, ...],
    reach: int,
    offsets: np.ndarray,
    shell: np.ndarray,
    scale: tuple[float, float, float] = UNIT,
    inside: np.ndarray | None = None,
) -> np.ndarray:
    core = tuple(slice(reach, reach + s) for s in size)
    if dist is None and scale == UNIT:
        grown = np.empty(region.shape, np.uint32)
        if nearest_labels(region, grown, reach, 1):
            cells = np.ascontiguousarray(grown[core])
            if inside is not None:
                np.copyto(cells, np.uint32(0), where=~inside)
            return cells
    if dist is None:
        # The chunk's own map over the chunk grown by the reach: equal to the volume's map
        # wherever it is below the reach, the only voxels the kernel fills from it.
        full = distance_of(region, 1, scale)
    else:
        # The kernel reads the map only at the voxels it fills, the chunk's own.
        full = np.zeros(region.shape, np.float32)
        full[core] = dist
    if inside is not None:
        # The kernel skips a voxel at an infinite distance: those outside the mask stay 0.
        full[core] = np.where(inside, full[core], np.float32(np.inf))
    cells = np.zeros(region.shape, np.uint32)
    quarnel.setVoronoi(region, full, cells, offsets, shell)
    return np.ascontiguousarray(cells[core])


def _zero_outside(cells: np.ndarray, inside: np.ndarray) -> np.ndarray:
    return np.where(inside, cells, np.uint32(0))


def _block_cells(region: np.ndarray, size: tuple[int, ...], halo: int) -> np.ndarray:
    """Every voxel of the chunk given its nearest grain (no reach), the region's own nearest."""
    core = tuple(slice(halo, halo + s) for s in size)
    grown = np.empty(region.shape, np.uint32)
    # A chunk given whole (a halo of 0) may be a broadcast view, which the transform refuses.
    region = region if region.strides[-1] == 4 else np.ascontiguousarray(region)
    if nearest_labels(region, grown, np.inf, 1):
        cells = np.ascontiguousarray(grown[core])
    else:
        # Planes too long for the transform: the shell search, on the region padded by one
        # layer (the kernel skips as many layers as its reach, which exceeds the halo by one).
        padded = np.pad(region, 1)
        full = distance_of(padded, 1)
        grown = np.zeros(padded.shape, np.uint32)
        quarnel.setVoronoi(padded, full, grown, *_shell_table(halo + 1))
        cells = np.ascontiguousarray(grown[tuple(slice(halo + 1, halo + 1 + s) for s in size)])
    return cells


def _dask_set_voronoi(
    labels: da.Array,
    *,
    reach: int | None = None,
    distance_map: Any = None,
    spacing: tuple[float, float, float] = UNIT,
    out: Any = None,
    threads: int = 0,
    mask: Any = None,
    verbose: bool = False,
) -> da.Array:
    """``grainkit.set_voronoi`` of a dask label volume: a lazy uint32 array of the cells.

    Every chunk is grown by the reach (zeros beyond the faces, as the in-memory call pads),
    and ``setVoronoi`` fills the chunk's own voxels from it: each reads labels within the
    reach only. Without ``reach``, with cubic voxels and no map given, every voxel takes its
    nearest grain, each chunk from the chunk grown by the halo that ``proven_halos`` proves
    enough for it; otherwise the largest distance is found first (see ``largest_distance``),
    as the in-memory call takes it from its map.
    """
    import dask.array as da

    fn = "set_voronoi"
    if out is not None:
        raise TypeError(
            f"{fn}: out= is not taken with a dask volume (the result is lazy); got "
            f"{_describe(out)}; write the result with grainkit.write_zarr"
        )
    lab = uint32_labels(labels, fn)
    inside = check_mask(mask, lab, fn=fn, like_name="labels")
    warn_if_not_labels(labels, fn=fn)
    if inside is not None:
        lab = masked_labels(lab, inside, fn=fn)
    dist = None
    if distance_map is not None:
        dist = distance_map if is_dask(distance_map) else da.from_array(distance_map)
        if dist.dtype.kind != "f":
            raise TypeError(f"{fn}: distance_map must be a float array; got dtype {dist.dtype}")
        if dist.shape != lab.shape:
            raise ValueError(
                f"{fn}: distance_map must have the shape of labels {lab.shape}; got {dist.shape}"
            )
        dist = dist.astype(np.float32).rechunk(lab.chunks)
        if spacing != UNIT:
            dist = dist / np.float32(min(spacing))
    scale = _kernel_scale(spacing)
    physical = not isotropic(spacing) or (distance_map is not None and spacing != UNIT)
    if reach is None and dist is None and isotropic(spacing):
        # The complete tessellation: every voxel takes its nearest grain, each chunk from the
        # chunk grown by the halo proven enough for it.
        with stage(f"{fn}: the halo of every chunk", verbose=verbose):
            halos = proven_halos(lab, UNIT, mask=inside)
        cells = halo_blocks(lab, "set-voronoi", _block_cells, halos, np.uint32)
        if inside is None:
            return cells
        lazy: Any = cells
        return lazy.map_blocks(_zero_outside, inside, dtype=np.uint32)
    if reach is None:
        with stage(f"{fn}: largest distance", verbose=verbose):
            if dist is None:
                top = largest_distance(lab, scale, mask=inside)
            else:
                seen = da.isfinite(dist) if inside is None else da.isfinite(dist) & inside
                finite = da.where(seen, dist, -np.inf)
                top = float(finite.max().compute())
        reach = int(top) + 1 if np.isfinite(top) else 0
    if isinstance(reach, bool) or not isinstance(reach, (int, np.integer)):
        raise TypeError(f"{fn}: reach must be an int; got {type(reach).__name__}")
    if not 0 <= reach <= 65535:
        raise ValueError(f"{fn}: reach must be in 0..65535; got {reach}")
    reach = int(reach)
    offsets, shell = _tables(reach, scale, physical)
    extra = ([] if dist is None else [dist]) + ([] if inside is None else [inside])
    g = BlockGraph(lab, "set-voronoi", extra=extra)
    tables = g.constant(offsets), g.constant(shell)

    def args(idx: tuple[int, ...], o: tuple[int, ...], s: tuple[int, ...]) -> tuple:
        d = None if dist is None else (dist.name, *idx)
        m = None if inside is None else (inside.name, *idx)
        return (g.region(idx, reach, reach), d, s, reach, *tables, scale, m)

    keys = g.per_block(_block_voronoi, args)
    return g.as_array(keys, np.uint32)
