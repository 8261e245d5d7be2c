"""grainkit on dask arrays: the same results as the in-memory calls, computed chunk by chunk.

The public functions of grainkit hand a ``dask.array.Array`` over to the function of the same
name here. Every chunk is read once per pass, on whatever scheduler is active (threads by
default, processes, or a ``distributed`` client); nothing holds the whole volume.

- Per-label measurements add exact integer sums per chunk (count, coordinate sums, second
  moments, boxes, in global coordinates) over the labels present in that chunk only, merged by
  label in a tree, then finished as the in-memory call finishes its kernel tables.
- Contacts read every chunk with a one-voxel halo and keep, per pair of labels, the smallest
  scan key ``8 * (C-order index of the voxel) + (neighbour order)``: the whole volume's scan
  meets the pairs in the order of their keys, which numbers them as ``labelContacts`` does.
- Grid operations (set Voronoi cells, label mappings, porosity maps) are lazy arrays built with
  ``map_blocks`` / ``map_overlap``; the correlation function adds per-chunk sums.

This module imports dask; grainkit imports it only when a dask array is passed.
"""

from __future__ import annotations

import itertools
from collections.abc import Callable, Sequence
from typing import Any

import dask
import dask.array as da
import numpy as np

from . import _chunksums
from ._labels import as_labels, check_label_dtype
from ._progress import stage

#: Partial tables merged per node of the reduction tree.
FAN_IN = 8


# -- helpers ----------------------------------------------------------------------------------


def _check_volume(array: Any, fn: str) -> None:
    if array.ndim != 3:
        raise ValueError(
            f"{fn}: labels must be a 3-D label volume (z, y, x); got shape {array.shape}"
        )


def uint32_labels(labels: da.Array, fn: str) -> da.Array:
    """The dask label volume as uint32 chunks (checked and converted per chunk, lazily)."""
    check_label_dtype(labels.dtype, fn=fn)
    _check_volume(labels, fn)
    if labels.dtype == np.uint32 and labels.dtype.isnative:
        return labels
    return labels.map_blocks(lambda b: as_labels(b, fn=fn), dtype=np.uint32)


def block_origins(chunks: Sequence[Sequence[int]]) -> dict[tuple[int, ...], tuple[int, ...]]:
    """Global index of the first voxel of every block, by block index."""
    starts = [np.concatenate(([0], np.cumsum(c)[:-1])).astype(int).tolist() for c in chunks]
    return {
        idx: tuple(starts[a][i] for a, i in enumerate(idx))
        for idx in itertools.product(*(range(len(c)) for c in chunks))
    }


def tree_reduce(parts: list[Any], merge: Callable[..., Any]) -> Any:
    """Merge delayed partial results ``FAN_IN`` at a time until one is left (still delayed)."""
    merge_d = dask.delayed(merge, pure=True)
    if not parts:
        return merge_d()
    while len(parts) > 1:
        parts = [merge_d(*parts[i : i + FAN_IN]) for i in range(0, len(parts), FAN_IN)]
    return parts[0]


def _group_first(keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Order that sorts ``keys`` (stable) and the start of each run of equal keys in it."""
    order = np.argsort(keys, kind="stable")
    sk = keys[order]
    starts = np.flatnonzero(np.concatenate(([True], sk[1:] != sk[:-1]))) if len(sk) else sk[:0]
    return order, starts.astype(np.intp)


# -- measure ----------------------------------------------------------------------------------

_SUM_FIELDS = ("label", "count", "first", "second", "box")


def _block_sums(block: np.ndarray, origin: tuple[int, int, int]) -> tuple[np.ndarray, ...]:
    return _chunksums.chunk_sums(np.ascontiguousarray(block), *origin)


def merge_sums(*parts: tuple[np.ndarray, ...]) -> tuple[np.ndarray, ...]:
    """Add per-label partial sums (label, count, first, second, box) by label, exactly."""
    if not parts:
        return (
            np.zeros(0, np.uint32),
            np.zeros(0, np.uint64),
            np.zeros((0, 3), np.uint64),
            np.zeros((0, 6), np.uint64),
            np.zeros((0, 6), np.int64),
        )
    if len(parts) == 1:
        return parts[0]
    label, count, first, second, box = (np.concatenate(f) for f in zip(*parts, strict=True))
    order, starts = _group_first(label)
    box = box[order]
    lo = np.minimum.reduceat(box[:, 0::2], starts, axis=0)
    hi = np.maximum.reduceat(box[:, 1::2], starts, axis=0)
    merged_box = np.empty((len(starts), 6), np.int64)
    merged_box[:, 0::2], merged_box[:, 1::2] = lo, hi
    return (
        label[order][starts],
        np.add.reduceat(count[order], starts),
        np.add.reduceat(first[order], starts, axis=0),
        np.add.reduceat(second[order], starts, axis=0),
        merged_box,
    )


def label_sums(labels: da.Array, *, fn: str = "measure") -> tuple[np.ndarray, ...]:
    """Exact per-label sums of a dask label volume: (label, count, first, second, box).

    ``first`` holds the sums of z, y, x; ``second`` those of zz, yy, xx, zy, zx, yx (global voxel
    indices, uint64); ``box`` the inclusive zmin, zmax, ymin, ymax, xmin, xmax. Labels sorted,
    background left out.
    """
    lab = uint32_labels(labels, fn)
    origins = block_origins(lab.chunks)
    blocks = lab.to_delayed()
    parts = [dask.delayed(_block_sums, pure=True)(blocks[idx], origins[idx]) for idx in origins]
    (result,) = dask.compute(tree_reduce(parts, merge_sums))
    return result


def measure(
    labels: da.Array, *, min_volume: int = 1, spacing: float = 1.0, verbose: bool = False
) -> Any:
    """``grainkit.measure`` of a dask label volume (see there), chunk by chunk."""
    from .measure import _check_min_volume, _check_spacing, finish_from_sums

    fn = "measure"
    spacing = _check_spacing(spacing, fn)
    min_volume = _check_min_volume(min_volume, fn)
    with stage(f"{fn}: per-chunk sums of {labels.npartitions} chunks", verbose=verbose):
        label, count, first, second, box = label_sums(labels, fn=fn)
    keep = count >= max(min_volume, 1)
    return finish_from_sums(
        label=label[keep],
        voxels=count[keep],
        sums=first[keep],
        products=second[keep],
        bbox=box[keep],
        spacing=spacing,
    )


# -- contacts ---------------------------------------------------------------------------------


def _haloed(lab: da.Array) -> da.Array:
    """Every chunk with one voxel of its neighbours on each side (zeros beyond the faces)."""
    return da.overlap.overlap(lab, depth={0: 1, 1: 1, 2: 1}, boundary={0: 0, 1: 0, 2: 0})


def _scan_range(
    origin: tuple[int, ...], size: tuple[int, ...], shape: tuple[int, ...]
) -> tuple[int, ...]:
    """Voxels of a haloed block that the whole volume's scan visits (the interior, 1..n-2)."""
    rng: list[int] = []
    for o, s, n in zip(origin, size, shape, strict=True):
        lo, hi = max(o, 1), min(o + s, n - 1)
        hi = max(hi, lo)
        rng += [lo - o + 1, hi - o + 1]  # block index = global - (origin - 1)
    return tuple(rng)


def _block_contacts(
    block: np.ndarray, origin: tuple[int, ...], size: tuple[int, ...], shape: tuple[int, ...]
) -> tuple[np.ndarray, ...]:
    block = np.ascontiguousarray(block)
    rng = _scan_range(origin, size, shape)
    pairs, keys = _chunksums.chunk_contacts(
        block, *rng, origin[0] - 1, origin[1] - 1, origin[2] - 1, shape[1], shape[2]
    )
    core = np.ascontiguousarray(block[1:-1, 1:-1, 1:-1])
    present = _chunksums.chunk_sums(core, 0, 0, 0)[0]
    return pairs, keys, present


def merge_contacts(*parts: tuple[np.ndarray, ...]) -> tuple[np.ndarray, ...]:
    """Keep, per pair, the smallest scan key; collect the labels present."""
    if not parts:
        return np.zeros((0, 2), np.uint32), np.zeros(0, np.int64), np.zeros(0, np.uint32)
    if len(parts) == 1:
        return parts[0]
    pairs, keys, present = (np.concatenate(f) for f in zip(*parts, strict=True))
    pk = (pairs[:, 0].astype(np.uint64) << np.uint64(32)) | pairs[:, 1].astype(np.uint64)
    order = np.lexsort((keys, pk))
    pk = pk[order]
    first = np.concatenate(([True], pk[1:] != pk[:-1])) if len(pk) else np.zeros(0, bool)
    keep = order[first]
    return pairs[keep], keys[keep], np.unique(present)


def contact_pairs(labels: da.Array, *, fn: str = "contacts") -> tuple[np.ndarray, ...]:
    """Pairs in scan order of first meeting, their scan keys, and the labels present.

    Returns ``(pairs, keys, present)``: ``pairs`` (C, 2) uint32, smaller label first, row
    ``k - 1`` the pair numbered ``k``; ``keys`` (C,) int64 increasing; ``present`` the sorted
    nonzero labels of the volume.
    """
    lab = uint32_labels(labels, fn)
    shape = lab.shape
    haloed = _haloed(lab).to_delayed()
    origins = block_origins(lab.chunks)
    parts = []
    for idx, origin in origins.items():
        size = tuple(lab.chunks[a][i] for a, i in enumerate(idx))
        parts.append(dask.delayed(_block_contacts, pure=True)(haloed[idx], origin, size, shape))
    (result,) = dask.compute(tree_reduce(parts, merge_contacts))
    pairs, keys, present = result
    order = np.argsort(keys, kind="stable")
    return pairs[order], keys[order], present


def _block_contact_volume(
    block: np.ndarray,
    pair_keys: np.ndarray,
    numbers: np.ndarray,
    shape: tuple[int, ...],
    chunks: tuple[tuple[int, ...], ...],
    block_info: dict | None = None,
) -> np.ndarray:
    idx = tuple(block_info[0]["chunk-location"])
    origin = tuple(int(sum(chunks[a][:i])) for a, i in enumerate(idx))
    size = tuple(chunks[a][i] for a, i in enumerate(idx))
    out = np.zeros(size, np.uint32)
    rng = _scan_range(origin, size, shape)
    partner = _chunksums.last_foreign(np.ascontiguousarray(block), *rng)
    if partner.size == 0:
        return out
    a = np.ascontiguousarray(block[rng[0] : rng[1], rng[2] : rng[3], rng[4] : rng[5]])
    lo = np.minimum(a, partner).astype(np.uint64)
    hi = np.maximum(a, partner).astype(np.uint64)
    key = (lo << np.uint64(32)) | hi
    pos = np.searchsorted(pair_keys, key)
    pos = np.minimum(pos, len(pair_keys) - 1) if len(pair_keys) else pos
    found = (partner != 0) & (pair_keys[pos] == key) if len(pair_keys) else partner != 0
    sub = out[tuple(slice(r0 - 1, r1 - 1) for r0, r1 in zip(rng[0::2], rng[1::2], strict=True))]
    sub[...] = np.where(found, numbers[pos] if len(pair_keys) else 0, 0)
    return out


def contact_volume(labels: da.Array, pairs: np.ndarray, *, fn: str = "contacts") -> da.Array:
    """Lazy per-voxel contact numbers: the contact with each voxel's last foreign neighbour.

    ``pairs`` is the (C, 2) table of ``contact_pairs`` (row ``k - 1`` is contact ``k``).
    """
    lab = uint32_labels(labels, fn)
    pk = (pairs[:, 0].astype(np.uint64) << np.uint64(32)) | pairs[:, 1].astype(np.uint64)
    order = np.argsort(pk)
    pair_keys = pk[order]
    numbers = (order + 1).astype(np.uint32)
    return _haloed(lab).map_blocks(
        _block_contact_volume,
        pair_keys,
        numbers,
        lab.shape,
        lab.chunks,
        chunks=lab.chunks,
        dtype=np.uint32,
        meta=np.zeros((0, 0, 0), np.uint32),
    )


def contacts(labels: da.Array, *, volume: bool = False, verbose: bool = False) -> Any:
    """``grainkit.contacts`` of a dask label volume (see there), chunk by chunk.

    The contact volume, when asked for, is a lazy dask array with the chunks of ``labels``.
    """
    from .contacts import Contacts

    fn = "contacts"
    with stage(f"{fn}: contacts of {labels.npartitions} chunks", verbose=verbose):
        pairs, _, present = contact_pairs(labels, fn=fn)
    coordination = coordination_of(pairs, present)
    vol = contact_volume(labels, pairs, fn=fn) if volume else None
    return Contacts(pairs=pairs, labels=present, coordination=coordination, volume=vol)


def coordination_of(pairs: np.ndarray, present: np.ndarray) -> np.ndarray:
    """Number of contacts of each label of ``present`` (sorted)."""
    ends = pairs.reshape(-1)
    pos = np.searchsorted(present, ends)
    return np.bincount(pos, minlength=len(present)).astype(np.int64)[: len(present)]


# -- label mapping ----------------------------------------------------------------------------

#: Largest lookup table (entries) built once and shipped with the graph; sparser label sets
#: are looked up by binary search per chunk.
_LUT_ROWS = 1 << 24


def _map_block(block: np.ndarray, lut: np.ndarray | None, keys: Any, new: Any) -> np.ndarray:
    from .mapping import _lookup_sorted, map_labels

    if lut is not None:
        return map_labels(block, lut)
    lab = as_labels(block, fn="map_labels")
    out = lab.copy()
    if len(keys):
        _lookup_sorted(lab, keys, new, out)
    return out


def _map_sorted(lab: da.Array, old: np.ndarray, new: np.ndarray) -> da.Array:
    """Lazy relabelling of the labels ``old`` (sorted, unique, nonzero) to ``new``."""
    if len(old) and int(old[-1]) + 1 <= _LUT_ROWS:
        lut = np.arange(int(old[-1]) + 1, dtype=np.uint32)
        lut[old] = new
        args: tuple[Any, ...] = (lut, None, None)
    elif len(old):
        args = (None, old.astype(np.uint32), new.astype(np.uint32))
    else:
        return lab
    return lab.map_blocks(_map_block, *args, dtype=np.uint32)


def map_labels(labels: da.Array, mapping: Any) -> da.Array:
    """``grainkit.map_labels`` of a dask label volume: a lazy uint32 array."""
    from .mapping import map_labels as map_in_memory

    fn = "map_labels"
    lab = uint32_labels(labels, fn)
    if not isinstance(mapping, dict):
        table = np.asarray(mapping)
        # Checked once here, exactly as the in-memory call checks it.
        map_in_memory(np.zeros((1, 1, 1), np.uint32), table)
        return lab.map_blocks(map_in_memory, table, dtype=np.uint32)
    map_in_memory(np.zeros((1, 1, 1), np.uint32), mapping)
    old = np.fromiter((int(k) for k in mapping), dtype=np.int64, count=len(mapping))
    new = np.array([int(mapping[k]) for k in mapping], dtype=np.int64).reshape(-1)
    order = np.argsort(old, kind="stable")
    old, new = old[order], new[order]
    keep = old != 0
    return _map_sorted(lab, old[keep], new[keep].astype(np.uint32))


def remove_small(
    labels: da.Array, *, min_volume: int, renumber: bool = True, return_labels: bool = False
) -> Any:
    """``grainkit.remove_small`` of a dask label volume: a lazy uint32 array (and the kept labels).

    The voxel counts are computed at once (one pass over the chunks); the volume stays lazy.
    """
    fn = "remove_small"
    lab = uint32_labels(labels, fn)
    label, count = label_sums(lab, fn=fn)[:2]
    kept = label[count >= int(min_volume)]
    new = np.zeros(len(label), np.uint32)
    new[count >= int(min_volume)] = np.arange(1, len(kept) + 1) if renumber else kept
    volume = _map_sorted(lab, label, new)
    return (volume, kept) if return_labels else volume


def renumber(labels: da.Array) -> tuple[da.Array, np.ndarray]:
    """``grainkit.renumber`` of a dask label volume: (lazy uint32 volume, old labels)."""
    return remove_small(labels, min_volume=1, renumber=True, return_labels=True)


def paint(labels: da.Array, values: Any, *, index: Any = None, fill: float = np.nan) -> da.Array:
    """``grainkit.paint`` of a dask label volume: a lazy float32 array."""
    from .mapping import paint as paint_in_memory

    lab = uint32_labels(labels, "paint")
    # Checked once here, exactly as the in-memory call checks them.
    paint_in_memory(np.zeros((1, 1, 1), np.uint32), values, index=index, fill=fill)
    vals = np.asarray(values).astype(np.float32)
    if index is not None:
        idx = as_labels(np.asarray(index).reshape(-1), fn="paint", name="index", ndim=1)
        if len(idx) and int(idx.max()) + 1 <= _LUT_ROWS:
            lut = np.full(int(idx.max()) + 1, fill, np.float32)
            lut[idx] = vals
            vals, index = lut, None
        else:
            index = idx
    return lab.map_blocks(
        lambda b: paint_in_memory(b, vals, index=index, fill=fill), dtype=np.float32
    )
