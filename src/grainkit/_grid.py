"""Grid results: a value for every voxel, each dask chunk computed from the chunk grown by a halo.

Distance maps, set Voronoi cells, local thickness and the contact volume are grid results. A
dask chunk is computed from the chunk grown by a halo (``halo_blocks``); the halo a distance map
needs, the largest distance from a voxel to the nearest grain, is found by ``largest_distance``,
which proves its answer (see there). ``distance_of`` and ``nearest_labels`` are the in-memory
transforms.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ._blocks import BlockGraph
from ._openmp import thread_count

if TYPE_CHECKING:
    import dask.array as da


# -- grid results over halos ------------------------------------------------------------------


def halo_blocks(
    lab: da.Array,
    name: str,
    func: Callable[..., np.ndarray],
    halo: int | Mapping[tuple[int, ...], int],
    dtype: Any,
    *,
    args: Callable[[BlockGraph, tuple[int, ...], tuple[int, ...], tuple[int, ...]], tuple] = (
        lambda g, idx, o, s: ()
    ),
    extra: list[Any] | None = None,
) -> da.Array:
    """A lazy array with the chunks of ``lab``: ``func(region, size, halo, *args)`` per chunk.

    ``region`` is the chunk grown by ``halo`` voxels on every side (zeros beyond the volume's
    faces); ``func`` returns the chunk's own voxels. ``halo`` is one for every chunk or a halo
    per chunk by block index (as ``proven_halos`` gives them). ``args(g, idx, origin, size)``
    gives the further task arguments of a chunk (tables made with ``g.constant``, other
    arrays' keys).
    """
    g = BlockGraph(lab, name, extra=extra or [])

    def task(idx: tuple[int, ...], o: tuple[int, ...], s: tuple[int, ...]) -> tuple:
        h = halo if isinstance(halo, int) else int(halo[idx])
        return (g.region(idx, h, h), s, h, *args(g, idx, o, s))

    return g.as_array(g.per_block(func, task), dtype)


#: Voxel sizes (dz, dy, dx) of cubic voxels of side 1.
UNIT = (1.0, 1.0, 1.0)


def distance_of(
    lab: np.ndarray, threads: int, spacing: tuple[float, float, float] = UNIT
) -> np.ndarray:
    """Exact distance from every voxel to the nearest nonzero voxel (float32, inf if none).

    grainkit's own transform (``grainkit._distance``) computes it: for every voxel its nearest
    nonzero voxel, then the float32 of the distance to it computed in double precision, as
    SciPy's ``distance_transform_edt`` gives it rounded to float32; OpenMP on ``threads`` (0:
    ``thread_count()``), the interpreter lock released. ``spacing`` gives the voxel sizes (dz,
    dy, dx) in which the distance is measured. The volume (any integer or bool dtype) is read
    in place when its rows are contiguous, else copied once. A volume longer than 65535 voxels
    along y or x is turned so that its longest axis comes first (SciPy computes it when two
    axes are that long).
    """
    from ._distance import (
        distance_map_uint8,
        distance_map_uint16,
        distance_map_uint32,
        distance_map_uint64,
    )

    a = _native_labels(np.asarray(lab))
    order = _native_axes(a.shape)
    if order is None:
        from scipy import ndimage

        pore = a == 0
        if pore.all():
            return np.full(a.shape, np.inf, np.float32)
        return ndimage.distance_transform_edt(pore, sampling=spacing).astype(np.float32)
    a = _rows_contiguous(a.transpose(order))
    out = np.empty(a.shape, np.float32)
    dz, dy, dx = (float(spacing[i]) for i in order)
    kernels: dict[str, Callable[..., None]] = {
        "uint8": distance_map_uint8,
        "uint16": distance_map_uint16,
        "uint32": distance_map_uint32,
        "uint64": distance_map_uint64,
    }
    kernel = kernels[a.dtype.name]
    kernel(a, out, dz, dy, dx, threads or thread_count())
    if order != (0, 1, 2):
        out = np.ascontiguousarray(out.transpose(np.argsort(order)))
    return out


def nearest_labels(lab: np.ndarray, out: np.ndarray, reach: float, threads: int) -> bool:
    """Fill ``out`` with the label of every voxel's nearest labelled voxel, cubic voxels.

    Of several nearest, the one of smallest flat (C-order) index gives its label. Voxels whose
    float32 distance (as ``distance_of`` gives it) is ``reach`` or more get 0; labelled voxels
    keep their label. ``lab``: uint32, rows contiguous; ``out``: uint32, C-contiguous, apart
    from ``lab``. False, with ``out`` untouched, when an extent along y or x exceeds the
    transform's 65535.
    """
    from ._distance import nearest_label

    if lab.ndim != 3 or max(lab.shape[1:], default=0) > _NATIVE_YX:
        return False
    nearest_label(lab, out, float(reach), threads or thread_count())
    return True


#: Largest extent along y and x that the native transform takes (a voxel's nearest in its
#: plane is packed into 16 bits per axis).
_NATIVE_YX = 65535


def _native_labels(a: np.ndarray) -> np.ndarray:
    """``a`` viewed as the native unsigned integer of its width (bool as uint8): the same zeros."""
    if a.dtype.kind not in "biu":
        raise TypeError(f"distance_of: labels must be an integer or bool volume; got {a.dtype}")
    return a.view(np.dtype(f"=u{a.dtype.itemsize}"))


def _native_axes(shape: tuple[int, ...]) -> tuple[int, int, int] | None:
    """The axis order in which the native transform takes ``shape``, or None if none does."""
    if max(shape[1:]) <= _NATIVE_YX:
        return (0, 1, 2)
    first = int(np.argmax(shape))
    rest = tuple(a for a in range(3) if a != first)
    if max(shape[a] for a in rest) > _NATIVE_YX:
        return None
    return (first, rest[0], rest[1])


def _rows_contiguous(a: np.ndarray) -> np.ndarray:
    """``a`` itself when the native transform reads it in place (rows contiguous), else a copy."""
    if a.shape[-1] <= 1 or a.strides[-1] == a.itemsize:
        return a
    return np.ascontiguousarray(a)


def block_distance(
    region: np.ndarray,
    size: tuple[int, ...],
    halo: int,
    threads: int = 1,
    spacing: tuple[float, float, float] = UNIT,
) -> Any:
    """The distance map of a region's core (``halo`` voxels in from every side)."""
    core = tuple(slice(halo, halo + s) for s in size)
    return np.ascontiguousarray(distance_of(region, threads, spacing)[core])


def _block_max_distance(
    region: np.ndarray,
    size: tuple[int, ...],
    halo: int,
    spacing: tuple[float, float, float] = UNIT,
    inside: np.ndarray | None = None,
) -> float:
    d = block_distance(region, size, halo, 1, spacing)
    finite = d[np.isfinite(d) if inside is None else np.isfinite(d) & inside]
    return float(finite.max()) if finite.size else -np.inf


def _max_of(*values: float) -> float:
    return max(values, default=-np.inf)


def largest_distance(
    lab: da.Array, spacing: tuple[float, float, float] = UNIT, mask: da.Array | None = None
) -> float:
    """The largest finite distance from a voxel to the nearest labelled voxel (-inf if none).

    With ``mask`` (a bool dask array of the chunks of ``lab``), over the voxels inside only: a
    sample in air does not make the halo span the air.

    One pass of the distance transform: every chunk's map is computed over the chunk grown by
    the halo that ``proven_halos`` proves enough for it, so each chunk's largest distance is
    the volume's there.
    """
    halos = proven_halos(lab, spacing, mask=mask)
    g = BlockGraph(lab, "largest-distance", extra=[] if mask is None else [mask])
    keys = g.per_block(
        _block_max_distance,
        lambda idx, o, s: (
            g.region(idx, halos[idx], halos[idx]),
            s,
            halos[idx],
            spacing,
            None if mask is None else (mask.name, *idx),
        ),
    )
    return float(g.compute(g.reduce(list(keys.values()), _max_of)))


# -- the halo each chunk needs ------------------------------------------------------------------

#: Most cells of the coarse occupancy grid of ``proven_halos`` (its map is float32: 512 MiB).
COARSE_CELLS = 1 << 27


def coarse_side(shape: Sequence[int]) -> int:
    """Side of the coarse cells: the smallest of at least 2 voxels that keeps the grid small."""
    b = 2
    while math.prod(-(-int(n) // b) for n in shape) > COARSE_CELLS:
        b += 1
    return b


def proven_halos(
    lab: da.Array, spacing: tuple[float, float, float] = UNIT, mask: da.Array | None = None
) -> dict[tuple[int, ...], int]:
    """A halo for every chunk (by block index) over which its distance map is the volume's.

    One read of the labels (and of ``mask``) marks the coarse cells of ``b`` voxels a side
    (``coarse_side``) that hold a label, and those that hold a voxel inside the mask. A voxel
    of cell ``c`` lies within ``D(c) + (b - 1) * |spacing|`` of a label, ``D(c)`` being the
    distance from ``c`` to the nearest marked cell on the coarse grid of voxel sizes
    ``b * spacing`` (its transform computed in memory, exactly): a bound ``U`` on every
    distance in the chunk, the largest over its cells (those inside the mask). A label more
    than ``h`` voxels away along any axis is farther than ``(h + 1) * min(spacing)``, so with
    ``h = floor(U / min(spacing))`` every label at the distance of a voxel's nearest, ties
    included, lies in the chunk grown by ``h``: its map there, and its nearest labels, are the
    volume's. A volume without a label gets halos of 0 (every distance is infinite), as do
    chunks wholly outside the mask; no halo exceeds the volume's largest extent, which makes
    the grown chunk hold the volume.
    """
    b = coarse_side(lab.shape)
    g = BlockGraph(lab, "coarse-cells", extra=[] if mask is None else [mask])
    keys = g.per_block(
        _coarse_cells,
        lambda idx, o, s: (g.chunk(idx), o, b, None if mask is None else g.chunk(idx, source=mask)),
    )
    parts = g.compute(g.task(list, list(keys.values())))
    grid = np.zeros([-(-int(n) // b) for n in lab.shape], np.uint8)
    for lo, cells in parts:
        box = tuple(slice(c, c + n) for c, n in zip(lo, cells.shape, strict=True))
        grid[box] |= cells
    del parts
    top = max(lab.shape, default=0)
    if not (grid & 1).any():
        return {idx: 0 for idx in g.origins}
    coarse = distance_of(grid & 1, 0, (b * spacing[0], b * spacing[1], b * spacing[2]))
    if mask is not None:
        coarse[(grid & 2) == 0] = -np.inf
    del grid
    slack = (b - 1) * math.sqrt(sum(float(v) ** 2 for v in spacing))
    unit = min(spacing)
    halos = {}
    for idx, origin in g.origins.items():
        box = tuple(
            slice(o // b, (o + n - 1) // b + 1) for o, n in zip(origin, g.size(idx), strict=True)
        )
        cells = coarse[box]
        far = float(cells.max()) if cells.size else -np.inf
        if far == -np.inf:
            halos[idx] = 0
            continue
        # The float32 map is within a few units in 1e7 of the coarse distance: a margin of 1e-6.
        bound = (far + slack) * (1 + 1e-6)
        halos[idx] = min(int(bound / unit), top)
    return halos


def _coarse_cells(
    chunk: np.ndarray, origin: tuple[int, ...], b: int, inside: np.ndarray | None
) -> tuple[tuple[int, ...], np.ndarray]:
    """The coarse cells that a chunk meets: bit 1 where one holds a label, bit 2 a voxel inside.

    Returns the first cell's index and the cells (uint8); a cell shared with a neighbour chunk
    is marked by each for its own voxels, and the marks are or-ed.
    """
    lo = tuple(o // b for o in origin)
    cells = _pooled(chunk != 0, origin, b)
    if inside is not None:
        cells |= _pooled(np.asarray(inside, bool), origin, b) << 1
    return lo, cells


def _pooled(marks: np.ndarray, origin: tuple[int, ...], b: int) -> np.ndarray:
    """Whether each coarse cell of side ``b`` holds a marked voxel of the block at ``origin``."""
    shift = [o % b for o in origin]
    if any(shift) or any(n % b for n in marks.shape):
        # Cells cut by the block's faces: the block placed in whole cells, unmarked around it.
        whole = np.zeros(
            [-(-(s + n) // b) * b for s, n in zip(shift, marks.shape, strict=True)], bool
        )
        whole[tuple(slice(s, s + n) for s, n in zip(shift, marks.shape, strict=True))] = marks
        marks = whole
    out = marks[::b, ::b, ::b].view(np.uint8).copy()
    for i, j, k in itertools.product(range(b), repeat=3):
        if i or j or k:
            out |= marks[i::b, j::b, k::b].view(np.uint8)
    return out
