"""grainkit on dask arrays: the same results as the in-memory calls, computed chunk by chunk.

The public functions of grainkit hand a ``dask.array.Array`` over to the function of the same
name here. Every chunk is read once per pass, on whatever scheduler is active (threads by
default, processes, or a ``distributed`` client); nothing holds the whole volume.

- Per-label measurements add exact integer sums per chunk (count, coordinate sums, second
  moments, boxes, in global coordinates) over the labels present in that chunk only, merged by
  label in a tree, then finished as the in-memory call finishes its kernel tables.
- Contacts read every chunk with the two voxels after it and keep, per pair of labels, the
  smallest scan key ``8 * (C-order index of the voxel) + (neighbour order)``: the whole
  volume's scan meets the pairs in the order of their keys, which numbers them as
  ``labelContacts`` does.
- Grid operations (set Voronoi cells, distance maps, the contact volume, label mappings) are
  lazy arrays, each chunk computed from the chunk grown by the halo it needs; the correlation
  function and the porosity map add exact per-chunk sums.

Graphs are built by hand (``BlockGraph``): one task per chunk, halo slabs cut from the
neighbours in tasks of their own, and tree reductions, at a few microseconds per chunk.

This module imports dask; grainkit imports it only when a dask array is passed.
"""

from __future__ import annotations

import itertools
import math
import operator
import uuid
from collections.abc import Callable, Sequence
from typing import Any

import dask
import dask.array as da
import numpy as np
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _chunksums
from ._labels import as_labels, check_label_dtype, is_dask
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


class BlockGraph:
    """A hand-built task graph over the chunks of one dask array.

    Tasks are plain tuples in one graph layer that depends on the array: one task per chunk
    (``per_block``), reductions over them (``reduce``), and the results taken back as a dask
    array (``as_array``) or computed (``compute``) on the active scheduler. Building the graph
    directly keeps the cost per chunk a few microseconds, however many chunks there are.
    """

    def __init__(self, array: da.Array, name: str, *, extra: Sequence[da.Array] = ()) -> None:
        self.array = array
        self.extra = list(extra)  # further arrays whose chunk keys the tasks read
        # A fresh name per graph: two calls on the same array with other parameters (another
        # reach) must never share task keys when computed together.
        self.name = f"{name}-{uuid.uuid4().hex}"
        self.layer: dict[Any, Any] = {}
        self.chunks = array.chunks
        self.origins = block_origins(array.chunks)
        self._bounds = [np.concatenate(([0], np.cumsum(c))).astype(int) for c in array.chunks]
        self._count = 0
        self._cuts: dict[tuple[int, ...], list[tuple[slice, ...]]] = {}

    def _key(self, tag: str) -> tuple[str, str, int]:
        self._count += 1
        return (self.name, tag, self._count)

    def size(self, idx: tuple[int, ...]) -> tuple[int, ...]:
        return tuple(self.chunks[a][i] for a, i in enumerate(idx))

    def region(self, idx: tuple[int, ...], before: int, after: int, fill: Any = 0) -> Any:
        """A task argument for chunk ``idx`` grown by ``before`` / ``after`` voxels per axis.

        The region ``[o - before, o + s + after)`` of the volume, ``fill`` beyond its faces. A
        neighbour contributes only the slab that is needed, cut in a task of its own, so a
        worker receives the chunk and thin slabs (also from chunks thinner than the halo).
        """
        src = self.array.name
        if before == 0 and after == 0:
            return (src, *idx)
        lo = [int(self._bounds[a][i]) - before for a, i in enumerate(idx)]
        hi = [int(self._bounds[a][i + 1]) + after for a, i in enumerate(idx)]
        return self._assembled(lo, hi, fill, own=idx)

    def box(self, lo: Sequence[int], hi: Sequence[int], fill: Any = 0) -> Any:
        """A task argument for the box ``[lo, hi)`` of the volume, ``fill`` beyond its faces.

        Every piece is copied out of its chunk by that chunk's one cutting task (see
        ``_cut_tasks``), so no task that waits for a box keeps a whole chunk in memory.
        """
        return self._assembled(list(lo), list(hi), fill, own=None)

    def _assembled(self, lo: list[int], hi: list[int], fill: Any, own: Any) -> Any:
        src = self.array.name
        axes, pads = [], []
        for a in range(len(lo)):
            b = self._bounds[a]
            clo, chi = max(lo[a], 0), min(hi[a], int(b[-1]))
            first = int(np.searchsorted(b, clo, "right")) - 1
            last = int(np.searchsorted(b, chi, "left")) - 1
            axes.append(
                [
                    (j, slice(int(max(clo, b[j]) - b[j]), int(min(chi, b[j + 1]) - b[j])))
                    for j in range(first, last + 1)
                ]
            )
            pads.append((clo - lo[a], hi[a] - chi))

        def piece(parts: tuple[tuple[int, slice], ...]) -> list:
            # [chunk, slices]. A box's pieces are all copies from their chunk's cutting task; a
            # region's neighbour slab that is thin is cut in a task of its own, so that only the
            # slab travels to the worker; most of a chunk travels whole and is cut on arrival.
            j = tuple(p[0] for p in parts)
            sl = tuple(p[1] for p in parts)
            if own is None:
                return [self._cut(j, sl), None]
            n = self.size(j)
            if all(s.start == 0 and s.stop == m for s, m in zip(sl, n, strict=True)):
                return [(src, *j), None]
            if 2 * math.prod(s.stop - s.start for s in sl) > math.prod(n):
                return [(src, *j), sl]
            key = self._key("cut")
            self.layer[key] = (operator.getitem, (src, *j), sl)
            return [key, None]

        nested = [[[piece((pz, py, px)) for px in axes[2]] for py in axes[1]] for pz in axes[0]]
        key = self._key("region")
        self.layer[key] = (_assemble, nested, tuple(pads), fill)
        return key

    def per_block(self, func: Callable[..., Any], args: Callable[..., tuple]) -> dict:
        """Key of ``func(*args(idx, origin, size))`` for every chunk, by block index."""
        keys = {}
        for idx, origin in self.origins.items():
            key = (self.name, *idx)
            self.layer[key] = (func, *args(idx, origin, self.size(idx)))
            keys[idx] = key
        return keys

    def constant(self, value: Any) -> Any:
        """A task holding ``value``, for tables that every chunk reads (one copy in the graph)."""
        key = self._key("const")
        self.layer[key] = value
        return key

    def reduce(self, keys: list[Any], merge: Callable[..., Any]) -> Any:
        """Merge the results of ``keys`` ``FAN_IN`` at a time, in a tree; the root's key."""
        if not keys:
            key = self._key("merge")
            self.layer[key] = (merge,)
            return key
        while len(keys) > 1:
            level = []
            for i in range(0, len(keys), FAN_IN):
                key = self._key("merge")
                self.layer[key] = (merge, *keys[i : i + FAN_IN])
                level.append(key)
            keys = level
        return keys[0]

    def _cut(self, j: tuple[int, ...], sl: tuple[slice, ...]) -> Any:
        """A task argument for a copy of ``chunk j[sl]``, cut with chunk ``j``'s other pieces."""
        cuts = self._cuts.setdefault(j, [])
        cuts.append(sl)
        return (operator.getitem, (self.name, "cuts", *j), len(cuts) - 1)

    def _cut_tasks(self) -> None:
        """One task per chunk that copies out all the pieces that boxes take from it.

        Its only input is the chunk, so a scheduler runs it as soon as the chunk is read, and
        the chunk can be freed at once; only the copies wait for the boxes that need them.
        """
        for j, cuts in self._cuts.items():
            self.layer[(self.name, "cuts", *j)] = (_copies, (self.array.name, *j), tuple(cuts))

    def _graph(self) -> HighLevelGraph:
        self._cut_tasks()
        return HighLevelGraph.from_collections(
            self.name, self.layer, dependencies=[self.array, *self.extra]
        )

    def compute(self, key: Any) -> Any:
        """Compute one task's result on the active scheduler."""
        (result,) = dask.compute(Delayed(key, self._graph(), layer=self.name))
        return result

    def as_array(self, keys: dict, dtype: Any) -> da.Array:
        """The per-chunk results of ``per_block`` (chunks as the source's) as a dask array."""
        assert all(k == (self.name, *idx) for idx, k in keys.items())
        return da.Array(
            self._graph(),
            self.name,
            self.chunks,
            dtype=dtype,
            meta=np.empty((0,) * len(self.chunks), dtype),
        )


def _copies(chunk: np.ndarray, cuts: tuple[tuple[slice, ...], ...]) -> list[np.ndarray]:
    """``chunk[sl].copy()`` for each ``sl`` of ``cuts`` (a view would keep the whole chunk)."""
    return [chunk[sl].copy() for sl in cuts]


def _assemble(nested: list, pads: tuple[tuple[int, int], ...], fill: Any) -> np.ndarray:
    """One C-contiguous region from its pieces ([array, slices] in z, y, x order) and pads."""
    pieces = [[[a if sl is None else a[sl] for a, sl in row] for row in plane] for plane in nested]
    if len(pieces) == 1 and len(pieces[0]) == 1 and len(pieces[0][0]) == 1:
        if all(p == (0, 0) for p in pads):
            return np.ascontiguousarray(pieces[0][0][0])
    first = pieces[0][0][0]
    inner = (
        sum(p[0][0].shape[0] for p in pieces),
        sum(r[0].shape[1] for r in pieces[0]),
        sum(a.shape[2] for a in pieces[0][0]),
    )
    shape = tuple(n + lo + hi for n, (lo, hi) in zip(inner, pads, strict=True))
    out = np.empty(shape, first.dtype)
    if any(p != (0, 0) for p in pads):
        out.fill(fill)
    z = pads[0][0]
    for plane in pieces:
        y = pads[1][0]
        for row in plane:
            x = pads[2][0]
            for a in row:
                out[z : z + a.shape[0], y : y + a.shape[1], x : x + a.shape[2]] = a
                x += a.shape[2]
            y += row[0].shape[1]
        z += plane[0][0].shape[0]
    return out


def _group_first(keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Order that sorts ``keys`` (stable) and the start of each run of equal keys in it."""
    order = np.argsort(keys, kind="stable")
    sk = keys[order]
    starts = np.flatnonzero(np.concatenate(([True], sk[1:] != sk[:-1]))) if len(sk) else sk[:0]
    return order, starts.astype(np.intp)


# -- measure ----------------------------------------------------------------------------------


def _block_sums(block: np.ndarray, origin: tuple[int, ...]) -> tuple[np.ndarray, ...]:
    # A Python function around the native one, which workers cannot unpickle by reference.
    return _chunksums.chunk_sums(block, *origin)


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
    g = BlockGraph(lab, "label-sums")
    keys = g.per_block(_block_sums, lambda idx, o, s: (g.region(idx, 0, 0), o))
    return g.compute(g.reduce(list(keys.values()), merge_sums))


def measure(
    labels: da.Array, *, min_volume: int = 1, spacing: float = 1.0, verbose: bool = False
) -> Any:
    """``grainkit.measure`` of a dask label volume (see there), chunk by chunk."""
    from ._labels import check_min_volume
    from .measure import _check_spacing, finish_from_sums

    fn = "measure"
    spacing = _check_spacing(spacing, fn)
    min_volume = check_min_volume(min_volume, fn=fn)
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


def _scan_range(
    region: tuple[int, ...], lo: tuple[int, ...], hi: tuple[int, ...], shape: tuple[int, ...]
) -> tuple[int, ...]:
    """Where, in a region starting at ``region``, the scan of voxels ``lo`` to ``hi`` (global,
    half-open) visits the whole volume's interior ``1 .. n - 2``: (z0, z1, y0, y1, x0, x1)."""
    rng: list[int] = []
    for r, a, b, n in zip(region, lo, hi, shape, strict=True):
        first, last = max(a, 1), min(b, n - 1)
        rng += [first - r, max(last, first) - r]
    return tuple(rng)


def _inner_contacts(
    chunk: np.ndarray, origin: tuple[int, ...], size: tuple[int, ...], shape: tuple[int, ...]
) -> tuple[np.ndarray, ...]:
    """Contacts at the voxels whose neighbours are all in the chunk, and the labels present."""
    hi = tuple(o + s - 1 for o, s in zip(origin, size, strict=True))
    rng = _scan_range(origin, tuple(o + 1 for o in origin), hi, shape)
    pairs, keys = _chunksums.chunk_contacts(chunk, *rng, *origin, shape[1], shape[2])
    return pairs, keys, _chunksums.chunk_labels(chunk)


def _seam_contacts(shape: tuple[int, ...], *boxes: list) -> tuple[np.ndarray, ...]:
    """Contacts at the voxels of each [box, first voxel of the box, scan range]."""
    pairs, keys = [np.zeros((0, 2), np.uint32)], [np.zeros(0, np.int64)]
    for box, start, rng in boxes:
        p, k = _chunksums.chunk_contacts(box, *rng, *start, shape[1], shape[2])
        pairs.append(p)
        keys.append(k)
    return np.concatenate(pairs), np.concatenate(keys), np.zeros(0, np.uint32)


def _seams(
    g: BlockGraph, origin: tuple[int, ...], size: tuple[int, ...], shape: tuple[int, ...]
) -> list[tuple]:
    """The boxes of the voxels that a chunk scans but whose neighbours are not all in it.

    A chunk at ``o`` of size ``s`` scans the voxels ``[o - 1, o + s - 1)`` on each axis: those
    of ``[o + 1, o + s - 1)`` on every axis read only the chunk (``_inner_contacts``); the others
    lie in the bands ``[o - 1, o + 1)`` before its faces, split so that each voxel is in one
    box: the z band; then the y band of the inner z; then the x band of the inner z and y.
    """
    band = [(o - 1, min(o + 1, o + s - 1)) for o, s in zip(origin, size, strict=True)]
    inner = [(o + 1, o + s - 1) for o, s in zip(origin, size, strict=True)]
    whole = [(o - 1, o + s - 1) for o, s in zip(origin, size, strict=True)]
    boxes = []
    for scan in (
        [band[0], whole[1], whole[2]],
        [inner[0], band[1], whole[2]],
        [inner[0], inner[1], band[2]],
    ):
        start = tuple(a - 1 for a, _ in scan)
        rng = _scan_range(start, *zip(*scan, strict=True), shape)
        if any(r0 >= r1 for r0, r1 in zip(rng[0::2], rng[1::2], strict=True)):
            continue
        box = g.box(start, [b + 1 for _, b in scan])
        boxes.append((box, start, rng))
    return boxes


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
    g = BlockGraph(lab, "contact-pairs")
    # Each chunk is scanned inside on its own, and near its faces from thin copied boxes: a
    # chunk is then freed as soon as it has been scanned and cut, whatever order the scheduler
    # reads chunks in. A region of the chunk and a halo from its neighbours kept every chunk
    # read until its neighbours had been read too: a layer of chunks or more at once (4.8 GiB
    # at 2048^3 in 128^3 chunks).
    inner = g.per_block(_inner_contacts, lambda idx, o, s: ((lab.name, *idx), o, s, lab.shape))
    parts = list(inner.values())
    for idx, o in g.origins.items():
        boxes = _seams(g, o, g.size(idx), lab.shape)
        if boxes:
            key = g._key("seams")
            g.layer[key] = (_seam_contacts, lab.shape, *[list(b) for b in boxes])
            parts.append(key)
    result = g.compute(g.reduce(parts, merge_contacts))
    pairs, keys, present = result
    order = np.argsort(keys, kind="stable")
    return pairs[order], keys[order], present


def _block_contact_volume(
    region: np.ndarray,
    origin: tuple[int, ...],
    size: tuple[int, ...],
    shape: tuple[int, ...],
    pair_keys: np.ndarray,
    numbers: np.ndarray,
) -> np.ndarray:
    out = np.zeros(size, np.uint32)
    hi = tuple(o + s for o, s in zip(origin, size, strict=True))
    rng = _scan_range(tuple(o - 1 for o in origin), origin, hi, shape)
    partner = _chunksums.last_foreign(region, *rng)
    if partner.size == 0 or len(pair_keys) == 0:
        return out
    a = region[rng[0] : rng[1], rng[2] : rng[3], rng[4] : rng[5]]
    key = (np.minimum(a, partner).astype(np.uint64) << np.uint64(32)) | np.maximum(
        a, partner
    ).astype(np.uint64)
    pos = np.minimum(np.searchsorted(pair_keys, key), len(pair_keys) - 1)
    found = (partner != 0) & (pair_keys[pos] == key)
    core = tuple(slice(r0 - 1, r1 - 1) for r0, r1 in zip(rng[0::2], rng[1::2], strict=True))
    out[core] = np.where(found, numbers[pos], 0)
    return out


def contact_volume(labels: da.Array, pairs: np.ndarray, *, fn: str = "contacts") -> da.Array:
    """Lazy per-voxel contact numbers: the contact with each voxel's last foreign neighbour.

    ``pairs`` is the (C, 2) table of ``contact_pairs`` (row ``k - 1`` is contact ``k``).
    """
    lab = uint32_labels(labels, fn)
    pk = (pairs[:, 0].astype(np.uint64) << np.uint64(32)) | pairs[:, 1].astype(np.uint64)
    order = np.argsort(pk)
    pair_keys, numbers = pk[order], (order + 1).astype(np.uint32)
    g = BlockGraph(lab, "contact-volume")
    tables = g.constant(pair_keys), g.constant(numbers)
    keys = g.per_block(
        _block_contact_volume, lambda idx, o, s: (g.region(idx, 1, 1), o, s, lab.shape, *tables)
    )
    return g.as_array(keys, np.uint32)


def contacts(labels: da.Array, *, volume: bool = False, verbose: bool = False) -> Any:
    """``grainkit.contacts`` of a dask label volume (see there), chunk by chunk.

    The contact volume, when asked for, is a lazy dask array with the chunks of ``labels``.
    """
    from .contacts import Contacts

    fn = "contacts"
    with stage(f"{fn}: contacts of {labels.npartitions} chunks", verbose=verbose):
        pairs, _, present = contact_pairs(labels, fn=fn)
    vol = contact_volume(labels, pairs, fn=fn) if volume else None
    return Contacts.from_pairs(pairs, present, vol)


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


# -- set Voronoi cells and the distance map ---------------------------------------------------

#: First halo tried when the reach (or the largest distance) must be found from the data.
_FIRST_HALO = 8


def _block_distance(
    region: np.ndarray, size: tuple[int, ...], halo: int, threads: int
) -> np.ndarray:
    from .voronoi import _distance

    core = tuple(slice(halo, halo + s) for s in size)
    return np.ascontiguousarray(_distance(region, threads)[core])


def _block_max_distance(region: np.ndarray, size: tuple[int, ...], halo: int) -> float:
    d = _block_distance(region, size, halo, 1)
    finite = d[np.isfinite(d)]
    return float(finite.max()) if finite.size else -np.inf


def largest_distance(lab: da.Array) -> float:
    """The largest finite distance from a voxel to the nearest labelled voxel (-inf if none).

    Each chunk's distance map is computed over the chunk grown by a halo ``h``: it equals the
    whole volume's wherever that is below ``h`` (the nearest label then lies within the grown
    chunk) and is never smaller. So when every chunk's largest finite distance is below ``h``,
    it is the volume's; otherwise ``h`` doubles, up to the volume's extent.
    """
    halo = _FIRST_HALO
    while True:
        g = BlockGraph(lab, "largest-distance")
        keys = g.per_block(
            _block_max_distance, lambda idx, o, s, g=g, h=halo: (g.region(idx, h, h), s, h)
        )
        top = g.compute(g.reduce(list(keys.values()), _max_of))
        if top < halo or halo >= max(lab.shape):
            return top
        halo *= 2


def _max_of(*values: float) -> float:
    return max(values, default=-np.inf)


def distance_map(labels: da.Array, *, threads: int = 0) -> da.Array:
    """``grainkit.distance_map`` of a dask label volume: a lazy float32 array, exact everywhere.

    The largest distance is found first (one or a few passes), then every chunk's map is
    computed over the chunk grown by it, so that each voxel's nearest label lies in its grown
    chunk.
    """
    lab = uint32_labels(labels, "distance_map")
    top = largest_distance(lab)
    halo = min(int(top) + 1 if np.isfinite(top) else 0, max(lab.shape))
    g = BlockGraph(lab, "distance-map")
    keys = g.per_block(
        _block_distance, lambda idx, o, s: (g.region(idx, halo, halo), s, halo, threads or 1)
    )
    return g.as_array(keys, np.float32)


def _block_voronoi(
    region: np.ndarray,
    dist: np.ndarray | None,
    size: tuple[int, ...],
    reach: int,
    offsets: np.ndarray,
    shell: np.ndarray,
) -> np.ndarray:
    import quarnel

    from .voronoi import _distance

    core = tuple(slice(reach, reach + s) for s in size)
    if dist is None:
        # The chunk's own map over the chunk grown by the reach: equal to the volume's map
        # wherever it is below the reach, the only voxels the kernel fills from it.
        full = _distance(region, 1)
    else:
        # The kernel reads the map only at the voxels it fills, the chunk's own.
        full = np.zeros(region.shape, np.float32)
        full[core] = dist
    cells = np.zeros(region.shape, np.uint32)
    quarnel.setVoronoi(region, full, cells, offsets, shell)
    return np.ascontiguousarray(cells[core])


def set_voronoi(
    labels: da.Array,
    *,
    reach: int | None = None,
    distance_map: Any = None,
    out: Any = None,
    threads: int = 0,
    verbose: bool = False,
) -> da.Array:
    """``grainkit.set_voronoi`` of a dask label volume: a lazy uint32 array of the cells.

    Every chunk is grown by the reach (zeros beyond the faces, as the in-memory call pads),
    and ``setVoronoi`` fills the chunk's own voxels from it: each reads labels within the
    reach only. Without ``reach``, the largest distance is found first (see
    ``largest_distance``), as the in-memory call takes it from its map.
    """
    from .voronoi import _describe, _shell_table

    fn = "set_voronoi"
    if out is not None:
        raise TypeError(
            f"{fn}: out= is not taken with a dask volume (the result is lazy); got "
            f"{_describe(out)}; write the result with grainkit.write_zarr"
        )
    lab = uint32_labels(labels, fn)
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
    if reach is None:
        with stage(f"{fn}: largest distance", verbose=verbose):
            if dist is None:
                top = largest_distance(lab)
            else:
                finite = da.where(da.isfinite(dist), dist, -np.inf)
                top = float(finite.max().compute())
        reach = int(top) + 1 if np.isfinite(top) else 0
    if isinstance(reach, bool) or not isinstance(reach, (int, np.integer)):
        raise TypeError(f"{fn}: reach must be an int; got {type(reach).__name__}")
    if not 0 <= reach <= 65535:
        raise ValueError(f"{fn}: reach must be in 0..65535; got {reach}")
    reach = int(reach)
    offsets, shell = _shell_table(reach)
    g = BlockGraph(lab, "set-voronoi", extra=[] if dist is None else [dist])
    tables = g.constant(offsets), g.constant(shell)

    def args(idx: tuple[int, ...], o: tuple[int, ...], s: tuple[int, ...]) -> tuple:
        d = None if dist is None else (dist.name, *idx)
        return (g.region(idx, reach, reach), d, s, reach, *tables)

    keys = g.per_block(_block_voronoi, args)
    return g.as_array(keys, np.uint32)


def cell_porosity(labels: Any, cells: Any) -> tuple[np.ndarray, np.ndarray]:
    """``grainkit.cell_porosity`` with dask volumes: grain and cell voxel counts by chunks."""
    fn = "cell_porosity"
    lab = uint32_labels(labels if is_dask(labels) else da.from_array(labels), fn)
    cel = uint32_labels(cells if is_dask(cells) else da.from_array(cells), fn)
    if cel.shape != lab.shape:
        raise ValueError(f"{fn}: cells must have the shape of labels {lab.shape}; got {cel.shape}")
    grain, grain_count = label_sums(lab, fn=fn)[:2]
    cell, cell_count = label_sums(cel, fn=fn)[:2]
    pos = np.minimum(np.searchsorted(cell, grain), max(len(cell) - 1, 0))
    found = cell[pos] == grain if len(cell) else np.zeros(len(grain), bool)
    cell_voxels = np.where(found, cell_count[pos] if len(cell) else 0, 0).astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        porosity = 1.0 - grain_count.astype(np.float64) / cell_voxels
    return grain.astype(np.uint32), porosity


# -- correlation ------------------------------------------------------------------------------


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
) -> np.ndarray:
    """Sums over the chunk's centres p of f(p) f(p + lag), added per row (float64)."""
    from scipy import fft

    from .correlation import as_field32

    sl = _centre_slices(origin, size, shape, half, step, halo)
    if sl is None:
        return np.zeros(n_rows)
    f = as_field32(region).astype(np.float64)
    c = np.zeros_like(f)
    c[sl] = f[sl]
    # Circular cross-correlation over the grown region: a centre's neighbours (p + lag, lag
    # components within the halo) lie inside the region, so nothing wraps around.
    spectrum = fft.rfftn(f)
    spectrum *= np.conjugate(fft.rfftn(c))
    corr = fft.irfftn(spectrum, f.shape)
    idx = lags % np.array(f.shape)
    return np.bincount(rows, weights=corr[idx[:, 0], idx[:, 1], idx[:, 2]], minlength=n_rows)


def _add(*parts: np.ndarray) -> np.ndarray:
    return np.sum(parts, axis=0)


def correlation(
    field: da.Array,
    max_distance: float,
    *,
    grid_step: int = 1,
    method: str = "auto",
    threads: int = 0,
    verbose: bool = False,
) -> tuple[np.ndarray, np.ndarray]:
    """``grainkit.correlation`` of a dask field: per-chunk sums over the same pairs, added.

    Each chunk sums, over the centres of the whole field's grid that it holds, the products
    with every lag of the rows (a float64 FFT cross-correlation of the chunk grown by the
    largest lag), so the sums are those of the in-memory call whatever the chunking; the
    counts are exact. ``method`` is checked but the per-chunk route is always the FFT one.
    """
    from .correlation import (
        _FN,
        _lags,
        _row_counts,
        _shape3,
        _window,
        check_arguments,
        correlation_rows,
    )

    check_arguments(method, grid_step, threads)
    if field.dtype.kind not in "biuf":
        raise TypeError(f"{_FN}: field must be a real or boolean array; got dtype {field.dtype}")
    shape = _shape3(field.shape)
    distances = correlation_rows(max_distance, shape=shape)
    n_rows = len(distances)
    w = _window(shape, n_rows)
    step = int(grid_step)
    lags, rows = _lags(w.half, w.distances[:n_rows])
    halo = int(np.abs(lags).max()) if len(lags) else 0
    g = BlockGraph(field, "correlation")
    tables = g.constant(lags), g.constant(rows)
    keys = g.per_block(
        _block_pair_sums,
        lambda idx, o, s: (
            (g.region(idx, halo, halo), o, s, shape, w.half, step, halo) + tables + (n_rows,)
        ),
    )
    with stage(
        f"correlation ({n_rows} rows, {field.npartitions} chunks, grid step {step})",
        verbose=verbose,
    ):
        sums = g.compute(g.reduce(list(keys.values()), _add))
    counts = _row_counts(shape, w, n_rows, step)
    with np.errstate(invalid="ignore", divide="ignore"):
        values = np.asarray(sums) / counts
    return distances, values


# -- one grain's surface, porosity map --------------------------------------------------------


def grain_mesh(
    labels: da.Array, label: int, *, step_size: int = 1, sigma: float = 1.0
) -> tuple[np.ndarray, np.ndarray]:
    """``grainkit.grain_mesh`` of a dask label volume: the grain's box is found by chunks (one
    pass), then only that box is read and meshed in memory."""
    from .surfaces import grain_mesh as mesh_in_memory

    lab = uint32_labels(labels, "grain_mesh")
    found, _, _, _, box = label_sums(lab, fn="grain_mesh")
    pos = int(np.searchsorted(found, label))
    if pos == len(found) or found[pos] != label:
        raise ValueError(f"grain_mesh: label {label} is not in labels")
    b = box[pos]
    crop = lab[b[0] : b[1] + 1, b[2] : b[3] + 1, b[4] : b[5] + 1].compute()
    vertices, faces = mesh_in_memory(crop, label, step_size=step_size, sigma=sigma)
    vertices += np.array(b[0::2], np.float32)
    return vertices, faces


def _block_window_sums(
    block: np.ndarray, origin: tuple[int, ...], axes: tuple[np.ndarray, ...], half: int, code: Any
) -> tuple[np.ndarray, ...]:
    """Per node whose window meets the chunk: (node index ranges, pore and counted voxel sums)."""
    pore_value, masked = code
    img = block[0] if masked else block
    counted = block[1].astype(bool) if masked else None
    pore = (img == pore_value) if counted is None else (img == pore_value) & counted
    tables = [pore] if counted is None else [pore, counted]
    ranges, bounds = [], []
    for a, (o, nodes) in enumerate(zip(origin, axes, strict=True)):
        s = img.shape[a]
        lo = np.clip(nodes - half - o, 0, s)
        hi = np.clip(nodes + half + 1 - o, 0, s)
        hit = np.flatnonzero(hi > lo)
        ranges.append((int(hit[0]), int(hit[-1]) + 1) if len(hit) else (0, 0))
        bounds.append((lo[hit], hi[hit]))
    if any(r[0] == r[1] for r in ranges):
        return tuple(ranges), None
    sums = []
    for t in tables:
        # Summed-volume table with a zero plane before each axis: any box sum in 8 lookups.
        c = np.zeros(tuple(n + 1 for n in t.shape), np.int64)
        c[1:, 1:, 1:] = t.cumsum(0, dtype=np.int64).cumsum(1).cumsum(2)
        (z0, z1), (y0, y1), (x0, x1) = bounds
        z0, z1 = z0[:, None, None], z1[:, None, None]
        y0, y1 = y0[None, :, None], y1[None, :, None]
        total = (
            c[z1, y1, x1] - c[z0, y1, x1] - c[z1, y0, x1] - c[z1, y1, x0]
            + c[z0, y0, x1] + c[z0, y1, x0] + c[z1, y0, x0] - c[z0, y0, x0]
        )  # fmt: skip
        sums.append(total)
    if counted is None:
        sizes = [(hi - lo) for lo, hi in bounds]
        sums.append(sizes[0][:, None, None] * sizes[1][None, :, None] * sizes[2][None, None, :])
    return tuple(ranges), tuple(sums)


def _add_windows(shape: tuple[int, ...]) -> Callable[..., np.ndarray]:
    def add(*parts: tuple) -> np.ndarray:
        total = np.zeros((2, *shape), np.int64)
        for ranges, sums in parts:
            if sums is None:
                continue
            if isinstance(ranges, np.ndarray):  # an already added total
                total += sums
                continue
            sl = tuple(slice(a, b) for a, b in ranges)
            total[0][sl] += sums[0]
            total[1][sl] += sums[1]
        return (np.zeros(0), total)

    return add


def porosity_map(
    binary: da.Array,
    half_width: int,
    *,
    step: int | None = None,
    pore_value: int | bool = 1,
    mask: Any = None,
    verbose: bool = False,
) -> tuple[np.ndarray, tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """``grainkit.porosity_map`` of a dask volume: per-chunk integer window sums, added.

    Each window's pore and counted voxels are exact integers summed over the chunks it meets,
    then divided as the kernel divides (``float32(sum) / float32(count)``): the same map.
    """
    from .porosity import check_arguments, node_grid

    fn = "porosity_map"
    half_width, step = check_arguments(binary, half_width, step, pore_value)
    source = binary
    if mask is not None:
        m = mask if is_dask(mask) else da.from_array(np.asarray(mask), chunks=binary.chunks)
        if m.dtype != np.bool_:
            raise TypeError(f"{fn}: mask must be a bool array; got dtype {m.dtype}")
        if m.shape != binary.shape:
            raise ValueError(
                f"{fn}: mask must have the shape of binary {binary.shape}; got {m.shape}"
            )
        source = da.stack([binary.astype(np.uint8), m.astype(np.uint8).rechunk(binary.chunks)])
        source = source.rechunk((2, *binary.chunks))
    axes = node_grid(binary.shape, half_width, step)
    shape = tuple(len(a) for a in axes)
    value = np.uint8(int(pore_value)) if binary.dtype == np.uint8 else bool(pore_value)
    code = (value, mask is not None)
    g = BlockGraph(source, "porosity-map")
    keys = {}
    for idx, origin in block_origins(binary.chunks).items():
        key = (g.name, *idx)
        src_key = (source.name, 0, *idx) if mask is not None else (source.name, *idx)
        g.layer[key] = (_block_window_sums, src_key, origin, axes, half_width, code)
        keys[idx] = key
    with stage(f"porosity map ({int(np.prod(shape))} windows)", verbose=verbose):
        _, total = g.compute(g.reduce(list(keys.values()), _add_windows(shape)))
    with np.errstate(invalid="ignore", divide="ignore"):
        porosity = total[0].astype(np.float32) / total[1].astype(np.float32)
    return porosity, axes
