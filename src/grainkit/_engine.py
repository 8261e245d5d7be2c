"""The engine: per-grain results as exact per-block sums, and grid results over halos.

Per-grain results are defined once, as three steps in the manner of ``dask.array.reduction``:

- *chunk*: a block of the volume and the global index of its first voxel in, a partial table
  out: exact integer sums keyed by label (counts, coordinate sums, second moments, boxes), in
  global coordinates (``grain_block_sums``);
- *combine*: partial tables merged by label (``merge_sums``); integer addition, minimum and
  maximum are associative, so any tree of merges gives the same bits;
- *finish*: the only step that divides floats or takes eigenvectors, in the capability module
  (``grainkit._measure.finish_sums``).

``grain_sums`` hands the chunk and combine steps to the block driver
(``grainkit._blocks.reduce_blocks``), which runs them over z-slab views of a NumPy array on a
thread pool, or over the chunks of a dask array on the active scheduler: the two routes give the
same integers, and so bit-identical tables.

Grid results (distance maps, set Voronoi cells, the contact volume) are the other family, in
``grainkit._grid``.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from ._blocks import SLAB_VOXELS, Aligned, group_first, reduce_blocks, slab_map, uint32_labels
from ._chunksums import chunk_sums, chunk_sums_masked
from ._labels import as_labels, is_dask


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
    result: GrainSums = reduce_blocks(
        labels,
        _chunk_sums,
        merge_sums,
        fn=fn,
        labels=name,
        any_dtype=True,
        what="sums",
        verbose=verbose,
    )
    return result


def _chunk_sums(
    block: np.ndarray, origin: tuple[int, ...], size: tuple[int, ...], halo: tuple
) -> GrainSums:
    # A module-level function, which workers unpickle by reference.
    return grain_block_sums(block, origin)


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


def _chunk_masked_sums(
    block: np.ndarray,
    mask: np.ndarray,
    origin: tuple[int, ...],
    size: tuple[int, ...],
    halo: tuple[tuple[int, ...], ...],
) -> _MaskedPart:
    # The mask's block holds the voxels beyond the faces that its halo says (on dask, a voxel
    # beyond every face, inside beyond the volume's; a NumPy slab, the planes next to it): the
    # cut is the same for any blocks.
    return masked_block_sums(block, mask, origin, halo[1])


def _masked_parts(labels: Any, mask: Any, *, fn: str, name: str, verbose: bool) -> _MaskedPart:
    """The merged masked sums of a NumPy volume (z-slabs on a thread pool, read in place) or a
    dask one (chunks on the active scheduler, each with its mask grown by one voxel)."""
    result: _MaskedPart = reduce_blocks(
        labels,
        _chunk_masked_sums,
        _merge_masked,
        fn=fn,
        labels=name,
        any_dtype=True,
        extra=[Aligned(mask, 1, 1, True)],
        what="sums inside the mask",
        verbose=verbose,
    )
    return result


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
