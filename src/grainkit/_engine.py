"""The engine: per-grain results as exact per-block sums, and grid results over halos.

Per-grain results are defined once, as three steps in the manner of ``dask.array.reduction``:

- *chunk*: a block of the volume and the global index of its first voxel in, a partial table
  out: exact integer sums keyed by label (counts, coordinate sums, second moments, boxes), in
  global coordinates (``grain_block_sums``);
- *combine*: partial tables merged by label (``merge_sums``); integer addition, minimum and
  maximum are associative, so any tree of merges gives the same bits;
- *finish*: the only step that divides floats or takes eigenvectors, in the capability module
  (``grainkit._measure.finish_sums``).

``grain_sums`` runs the same chunk and combine over z-slab views of a NumPy array on a thread
pool, or over the chunks of a dask array on the active scheduler: the two routes give the same
integers, and so bit-identical tables.

Grid results (distance maps, set Voronoi cells, the contact volume) are the other family: each
chunk of a dask array is computed from the chunk grown by a halo (``halo_blocks``). The halo
needed by a distance map, the largest distance from a voxel to the nearest grain, is found by
``largest_distance``, which proves its answer (see there).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from ._blocks import BlockGraph, group_first, slab_map, uint32_labels
from ._chunksums import chunk_sums, chunk_sums_masked
from ._labels import as_labels, is_dask
from ._openmp import thread_count
from ._progress import stage

if TYPE_CHECKING:
    import dask.array as da

#: Voxels per z-slab of a NumPy volume: large enough that a slab's partial table (one row per
#: grain it meets) is small beside it, small enough to keep both cores busy.
SLAB_VOXELS = 1 << 24


class GrainSums(NamedTuple):
    """Exact per-label sums of a label volume, labels sorted and 0 left out.

    ``first`` holds the sums of z, y, x and ``second`` those of zz, yy, xx, zy, zx, yx over the
    voxels (global voxel indices, uint64, exact up to 2**64); ``box`` the inclusive zmin, zmax,
    ymin, ymax, xmin, xmax (int64).
    """

    label: np.ndarray
    voxels: np.ndarray
    first: np.ndarray
    second: np.ndarray
    box: np.ndarray

    def take(self, keep: np.ndarray) -> GrainSums:
        return GrainSums(*(f[keep] for f in self))


def on_face(box: np.ndarray, shape: tuple[int, ...]) -> np.ndarray:
    """Whether each box (zmin, zmax, ymin, ymax, xmin, xmax) reaches a face of ``shape``."""
    last = np.array(shape, np.int64) - 1
    box = np.asarray(box, np.int64).reshape(-1, 6)
    return np.any(box[:, 0::2] <= 0, axis=1) | np.any(box[:, 1::2] >= last, axis=1)


def grain_block_sums(block: np.ndarray, origin: tuple[int, ...]) -> GrainSums:
    """The chunk step: per-label sums of one uint32 block whose first voxel is ``origin``."""
    return GrainSums(*chunk_sums(block, *(int(o) for o in origin)))


def merge_sums(*parts: GrainSums) -> GrainSums:
    """The combine step: per-label partial sums added by label, exactly."""
    if not parts:
        return GrainSums(
            np.zeros(0, np.uint32),
            np.zeros(0, np.uint64),
            np.zeros((0, 3), np.uint64),
            np.zeros((0, 6), np.uint64),
            np.zeros((0, 6), np.int64),
        )
    if len(parts) == 1:
        return GrainSums(*parts[0])
    label, count, first, second, box = (np.concatenate(f) for f in zip(*parts, strict=True))
    order, starts = group_first(label)
    box = box[order]
    merged_box = np.empty((len(starts), 6), np.int64)
    if len(starts):
        merged_box[:, 0::2] = np.minimum.reduceat(box[:, 0::2], starts, axis=0)
        merged_box[:, 1::2] = np.maximum.reduceat(box[:, 1::2], starts, axis=0)
        return GrainSums(
            label[order][starts],
            np.add.reduceat(count[order], starts),
            np.add.reduceat(first[order], starts, axis=0),
            np.add.reduceat(second[order], starts, axis=0),
            merged_box,
        )
    return merge_sums()


def grain_sums(labels: Any, *, fn: str, name: str = "labels", verbose: bool = False) -> GrainSums:
    """Exact per-label sums of a label volume, NumPy or dask (see ``GrainSums``).

    A NumPy volume is read in place (uint32, or int32 with the same bits; other integer dtypes
    are converted once) in z-slabs on a thread pool; a dask volume chunk by chunk on the active
    scheduler.
    """
    if is_dask(labels):
        lab = uint32_labels(labels, fn, name)
        with stage(f"{fn}: per-chunk sums of {lab.npartitions} chunks", verbose=verbose):
            g = BlockGraph(lab, "grain-sums")
            keys = g.per_block(_dask_block_sums, lambda idx, o, s: ((lab.name, *idx), o))
            return GrainSums(*g.compute(g.reduce(list(keys.values()), merge_sums)))
    arr = as_labels(labels, fn=fn, name=name)
    with stage(f"{fn}: per-slab sums of {arr.shape[0]} planes", verbose=verbose):
        return merge_sums(*slab_map(grain_block_sums, arr, voxels=SLAB_VOXELS))


def _dask_block_sums(block: np.ndarray, origin: tuple[int, ...]) -> GrainSums:
    # A module-level function, which workers unpickle by reference.
    return grain_block_sums(block, origin)


# -- grid results over halos ------------------------------------------------------------------

#: First halo tried when the largest distance must be found from the data.
FIRST_HALO = 8


def halo_blocks(
    lab: da.Array,
    name: str,
    func: Callable[..., np.ndarray],
    halo: int,
    dtype: Any,
    *,
    args: Callable[[BlockGraph, tuple[int, ...], tuple[int, ...], tuple[int, ...]], tuple] = (
        lambda g, idx, o, s: ()
    ),
    extra: list[Any] | None = None,
) -> da.Array:
    """A lazy array with the chunks of ``lab``: ``func(region, size, halo, *args)`` per chunk.

    ``region`` is the chunk grown by ``halo`` voxels on every side (zeros beyond the volume's
    faces); ``func`` returns the chunk's own voxels. ``args(g, idx, origin, size)`` gives the
    further task arguments of a chunk (tables made with ``g.constant``, other arrays' keys).
    """
    g = BlockGraph(lab, name, extra=extra or [])
    keys = g.per_block(
        func, lambda idx, o, s: (g.region(idx, halo, halo), s, halo, *args(g, idx, o, s))
    )
    return g.as_array(keys, dtype)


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

    A chunk's distance map computed over the chunk grown by a halo ``h`` equals the whole
    volume's wherever the grown chunk holds the voxel's nearest label, which it does wherever
    that distance is below ``h``; elsewhere it is larger than the volume's (or infinite). So
    when every chunk's largest finite distance is below ``h`` it is the volume's. Otherwise
    ``h`` doubles, until it spans the volume (a halo of the volume's largest extent makes every
    grown chunk hold the whole volume, so the last answer is exact in any case). With voxel
    sizes ``spacing``, a label at a distance below ``h * min(spacing)`` lies within ``h``
    voxels along every axis, so that is the bound compared.
    """
    halo = FIRST_HALO
    while True:
        g = BlockGraph(lab, "largest-distance", extra=[] if mask is None else [mask])
        keys = g.per_block(
            _block_max_distance,
            lambda idx, o, s, g=g, h=halo: (
                g.region(idx, h, h),
                s,
                h,
                spacing,
                None if mask is None else (mask.name, *idx),
            ),
        )
        top = g.compute(g.reduce(list(keys.values()), _max_of))
        if top < halo * min(spacing) or halo >= max(lab.shape):
            return float(top)
        halo *= 2


# -- the sample mask ----------------------------------------------------------------------------
#
# Voxels outside a mask hold no label. A NumPy volume is not copied to say so: each block is
# summed in place by the native masked sums (``chunk_sums_masked``), which read the mask of the
# block with a halo of one voxel where the volume goes on, and find in the same pass the grains
# that the mask's boundary cuts (the rule in ``grainkit._mask``) and whether a voxel outside
# holds a label.


class MaskPass(NamedTuple):
    """What one pass over a label volume and its mask finds.

    ``sums``: the grain sums of the voxels inside (None when not asked); ``cut``: sorted labels
    of the grains that the mask's boundary cuts; ``outside``: whether any voxel outside holds
    a label.
    """

    sums: GrainSums | None
    cut: np.ndarray
    outside: bool


class _MaskedPart(NamedTuple):
    sums: GrainSums
    cut: np.ndarray
    outside: bool


def masked_block_sums(
    block: np.ndarray, mask: np.ndarray, origin: tuple[int, ...], halo: tuple[int, ...]
) -> _MaskedPart:
    """The chunk step inside a mask: sums of the voxels of ``block`` inside, the labels cut
    and whether a voxel outside holds a label. ``mask`` (bool) covers the block and ``halo``
    (six 0 or 1: before and after along z, y, x) voxels beyond its faces."""
    m = mask.view(np.uint8)
    if m.shape[2] > 1 and m.strides[2] != 1:
        m = np.ascontiguousarray(m)  # a block's worth, one byte a voxel: rows must be contiguous
    *sums, cut, outside = chunk_sums_masked(block, m, *(int(o) for o in origin), *halo)
    return _MaskedPart(GrainSums(*sums), cut, bool(outside))


def _merge_masked(*parts: _MaskedPart) -> _MaskedPart:
    return _MaskedPart(
        merge_sums(*(p.sums for p in parts)),
        np.unique(np.concatenate([np.zeros(0, np.uint32), *(p.cut for p in parts)])),
        any(p.outside for p in parts),
    )


def _dask_masked_sums(block: np.ndarray, mask: np.ndarray, origin: tuple[int, ...]) -> _MaskedPart:
    # The mask's region holds a voxel beyond every face (inside beyond the volume's).
    return masked_block_sums(block, mask, origin, (1, 1, 1, 1, 1, 1))


def _masked_parts(labels: Any, mask: Any, *, fn: str, name: str, verbose: bool) -> _MaskedPart:
    """The merged masked sums of a NumPy volume (z-slabs on a thread pool, read in place) or a
    dask one (chunks on the active scheduler, each with its mask grown by one voxel)."""
    if is_dask(labels):
        lab = uint32_labels(labels, fn, name)
        with stage(f"{fn}: per-chunk sums inside the mask of {lab.npartitions} chunks",
                   verbose=verbose):  # fmt: skip
            g = BlockGraph(mask, "masked-sums", extra=[lab])
            keys = g.per_block(
                _dask_masked_sums,
                lambda idx, o, s: ((lab.name, *idx), g.region(idx, 1, 1, fill=True), o),
            )
            result: _MaskedPart = g.compute(g.reduce(list(keys.values()), _merge_masked))
            return result
    arr = as_labels(labels, fn=fn, name=name)
    m = np.asarray(mask)
    nz = arr.shape[0]

    def one(block: np.ndarray, origin: tuple[int, ...]) -> _MaskedPart:
        z0, z1 = origin[0], origin[0] + block.shape[0]
        # The planes next to the slab are read as its halo: the cut is the same for any slabs.
        lo, hi = int(z0 > 0), int(z1 < nz)
        return masked_block_sums(block, m[z0 - lo : z1 + hi], origin, (lo, hi, 0, 0, 0, 0))

    with stage(f"{fn}: per-slab sums inside the mask of {nz} planes", verbose=verbose):
        return _merge_masked(*slab_map(one, arr, voxels=SLAB_VOXELS))


def mask_pass(
    labels: Any, mask: Any, *, fn: str, sums: bool = True, name: str = "labels",
    verbose: bool = False,
) -> MaskPass:  # fmt: skip
    """Grain sums of the voxels inside ``mask`` and the grains its boundary cuts, in one pass.

    ``mask`` has been checked (``check_mask``). NumPy and dask volumes give the same integers,
    whatever the slabs or chunks.
    """
    part = _masked_parts(labels, mask, fn=fn, name=name, verbose=verbose)
    return MaskPass(part.sums if sums else None, part.cut.astype(np.uint32), part.outside)


def masked_labels(labels: Any, mask: Any, *, fn: str, name: str = "labels") -> Any:
    """The label volume with 0 outside ``mask``: lazy on dask; a new uint32 array otherwise,
    written slab by slab on a thread pool."""
    if is_dask(labels):
        lab = uint32_labels(labels, fn, name)
        lazy: Any = lab
        return lazy.map_blocks(_times, mask, dtype=np.uint32)
    arr = as_labels(labels, fn=fn, name=name)
    m = np.asarray(mask)
    out = np.empty(arr.shape, np.uint32)

    def one(block: np.ndarray, origin: tuple[int, ...]) -> None:
        z0, z1 = origin[0], origin[0] + block.shape[0]
        np.multiply(block, m[z0:z1], out=out[z0:z1])

    slab_map(one, arr, voxels=SLAB_VOXELS)
    return out


def _times(block: np.ndarray, inside: np.ndarray) -> np.ndarray:
    return np.multiply(block, inside, dtype=np.uint32)


def masked_sums(
    labels: Any, mask: Any, *, fn: str, name: str = "labels", verbose: bool = False
) -> GrainSums:
    """Exact per-label sums of the voxels inside ``mask`` (``grain_sums`` of the masked volume,
    without a copy of a NumPy one)."""
    return _masked_parts(labels, mask, fn=fn, name=name, verbose=verbose).sums
