"""Contacts between grains: every pair of labels that touch, numbered once, never dropped."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

import quarnel

from . import _chunksums
from ._blocks import BlockGraph, label_boxes, uint32_labels
from ._labels import as_labels, is_dask
from ._progress import stage
from ._table import Table

if TYPE_CHECKING:
    import dask.array as da

# Partner slots per label in the first scan: more than the grains of a packing have. Rows that
# fill are the only ones that may have lost a contact; the scan is then redone with wider rows.
FIRST_SLOTS = 32
MAX_SLOTS = 255  # what a row of quarnel.labelContacts can hold
# Slots per row once crowded grains are split into blocks (see _split_scan).
SPLIT_SLOTS = 64
FIRST_BLOCK = 16

# The diagonal neighbours in the order labelContacts visits them.
DIAGONALS = [(dz, dy, dx) for dz in (-1, 1) for dy in (-1, 1) for dx in (-1, 1)]


@dataclass(frozen=True, eq=False)
class Contacts:
    """The contact network of a label volume.

    Attributes
    ----------
    pairs : ndarray of uint32, shape (C, 2)
        ``pairs[k - 1]`` holds the two labels of contact ``k``, smaller first. Contacts are
        numbered in the order the scan first meets them (voxels in C order, then neighbours
        in the order ``quarnel.labelContacts`` visits them).
    labels : ndarray of uint32, shape (n,)
        Every label present, sorted (the ``label`` column of ``measure``).
    coordination : ndarray of int64, shape (n,)
        Number of grains that ``labels[i]`` touches.
    volume : ndarray of uint32, shape (nz, ny, nx), or None
        Per voxel, the number of the contact with its last touching neighbour (0 where none),
        when asked for.
    """

    pairs: np.ndarray
    labels: np.ndarray
    coordination: np.ndarray
    volume: np.ndarray | None = None

    @classmethod
    def from_pairs(cls, pairs: Any, labels: Any, volume: np.ndarray | None = None) -> Contacts:
        """Contacts from numbered pairs (row k - 1 = contact k) and the labels present."""
        pairs = np.asarray(pairs, np.uint32).reshape(-1, 2)
        labels = np.asarray(labels, np.uint32).reshape(-1)
        ends = np.sort(pairs.reshape(-1))
        coordination = np.searchsorted(ends, labels, "right") - np.searchsorted(ends, labels)
        return cls(pairs, labels, coordination.astype(np.int64), volume)

    def __len__(self) -> int:
        return len(self.pairs)

    def partners(self, label: int) -> np.ndarray:
        """The labels that ``label`` touches, sorted."""
        hit = self.pairs == label
        return np.sort(self.pairs[:, ::-1][hit])

    def to_table(self) -> Table:
        """One row per contact: ``contact`` (1..C), ``label_a`` < ``label_b``."""
        return Table(
            {
                "contact": np.arange(1, len(self.pairs) + 1, dtype=np.int64),
                "label_a": self.pairs[:, 0],
                "label_b": self.pairs[:, 1],
            }
        )

    def coordination_table(self) -> Table:
        """One row per label: ``label``, ``coordination``."""
        return Table({"label": self.labels, "coordination": self.coordination})

    def __repr__(self) -> str:
        n = len(self.labels)
        mean = float(self.coordination.mean()) if n else 0.0
        vol = "" if self.volume is None else f", volume {self.volume.shape}"
        return (
            f"Contacts({len(self.pairs)} contacts between {n} labels, "
            f"mean coordination {mean:.2f}{vol})"
        )


def contacts(labels: Any, *, volume: bool = False, verbose: bool = False) -> Contacts:
    """Find every pair of grains that touch corner to corner, and number the contacts.

    Two voxels touch when they differ by exactly 1 in all three indices, the neighbourhood of
    ``quarnel.labelContacts``; grains meeting only across a face or an edge have no contact,
    and voxels on the outer faces of the volume are only seen as neighbours.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume, 0 = background, any integer dtype (see ``measure``).
    volume : bool
        Also return the per-voxel contact volume.
    verbose : bool
        Print a progress line per stage on standard error.

    Returns
    -------
    Contacts
        ``pairs`` (C, 2), ``labels`` and ``coordination`` (aligned with ``measure``'s rows)
        and ``volume`` when asked.

    Raises
    ------
    TypeError
        ``labels`` is not an integer volume.
    ValueError
        A label is negative or above 2**32 - 1; ``labels`` is not 3-D.

    Notes
    -----
    No contact is dropped, whatever the coordination. The kernel keeps a row of partner slots
    per label; the first scan gives each 32, and when a row fills (the only case in which a
    contact can be lost) the scan is redone with 255. Grains with 255 partners or more (a
    matrix phase, a container wall) are then split into blocks of at most 16 voxels a side in
    a copy of the volume, so that no row fills, and the pairs are merged back in the order
    of first meeting. That last route costs one copy of the volume. The kernel always writes a
    uint32 contact volume, so ``contacts`` needs that much memory even without ``volume``.

    Examples
    --------
    >>> c = gk.contacts(labels)
    >>> c.pairs[:3]                     # the first three contacts met
    >>> np.bincount(c.coordination)     # coordination distribution
    """
    fn = "contacts"
    if is_dask(labels):
        return _dask_contacts(labels, volume=volume, verbose=verbose)
    lab = as_labels(labels, fn=fn)
    owned = isinstance(labels, np.ndarray) and not np.shares_memory(labels, lab)
    row_bytes = 12 + 1 + 8 * FIRST_SLOTS + 4
    with stage(f"{fn}: labels present", verbose=verbose):
        work, boxes, present, original = label_boxes(labels, lab, row_bytes, fn=fn, verbose=verbose)
    owned = owned or original is not None
    rows = len(boxes)
    present = np.flatnonzero(present).astype(np.uint32)
    pairs, cvol = _scan(work, rows, boxes, owned=owned, fn=fn, verbose=verbose)
    if original is not None:
        pairs, present = original[pairs], original[present]
    return Contacts.from_pairs(pairs, present, cvol if volume else None)


def _kernel(lab: np.ndarray, rows: int, slots: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """One labelContacts scan: (filled slots per label, numbered pairs, contact volume)."""
    cvol = np.zeros(lab.shape, np.uint32)
    counts = np.zeros(rows, np.uint8)
    table = np.zeros((rows, 2 * slots), np.uint32)
    pairs = np.zeros((rows * slots // 2 + 1, 2), np.uint32)
    quarnel.labelContacts(lab, cvol, counts, table, pairs)
    n = int(counts.sum(dtype=np.int64)) // 2  # every contact fills one slot in each of two rows
    return counts, pairs[1 : n + 1].copy(), cvol  # not a view that keeps the whole table


def _scan(
    lab: np.ndarray, rows: int, boxes: np.ndarray, *, owned: bool, fn: str, verbose: bool
) -> tuple[np.ndarray, np.ndarray]:
    slots = FIRST_SLOTS
    while True:
        with stage(f"{fn}: scanning ({slots} partner slots per label)", verbose=verbose):
            counts, pairs, cvol = _kernel(lab, rows, slots)
        # A row that never filled never refused a pair: with no full row, nothing was lost.
        if not np.any(counts >= slots):
            return pairs, cvol
        if slots == MAX_SLOTS:
            break
        slots = MAX_SLOTS
    crowded = np.flatnonzero(counts >= slots)
    with stage(f"{fn}: {len(crowded)} labels with 255+ partners: splitting", verbose=verbose):
        return _split_scan(lab, rows, boxes, crowded, owned=owned)


def _split_scan(
    lab: np.ndarray, rows: int, boxes: np.ndarray, crowded: np.ndarray, *, owned: bool
) -> tuple[np.ndarray, np.ndarray]:
    """Scan a copy in which crowded labels are cut into blocks with new ids, and merge back.

    The copy keeps every voxel where it was, so the scan meets the same voxel pairs in the same
    order: the first meeting of (a, b) is the first meeting of any (block of a, block of b).
    Mapping blocks back to their label, dropping pairs within one label and keeping each pair
    at its first number gives the contacts in their order. A block of side s touches at most
    (s + 2)^3 - 1 labels, so halving the blocks of a row that still fills ends with free slots
    in every row (side 2: at most 63 partners in 64 slots).
    """
    work = lab if owned else lab.copy()
    parent = np.arange(rows, dtype=np.uint32)  # id in the split volume -> label id
    lo = boxes[:, 0::2].astype(np.int64)  # box of every id, [lo, hi)
    hi = boxes[:, 1::2].astype(np.int64) + 1
    side = np.full(rows, FIRST_BLOCK, np.int64)
    todo = crowded
    split: set[int] = set()
    while len(todo):
        parts, lows, highs, sides = [parent], [lo], [hi], [side]
        for r in todo:
            s = int(side[r])
            sl = tuple(slice(a, b) for a, b in zip(lo[r], hi[r], strict=True))
            region = work[sl]
            idx = np.nonzero(region == r)
            grid = tuple(-(-n // s) for n in region.shape)
            blocks, which = np.unique(
                np.ravel_multi_index(tuple(i // s for i in idx), grid), return_inverse=True
            )
            first = sum(len(p) for p in parts)
            if first + len(blocks) > np.iinfo(np.uint32).max:
                raise MemoryError("contacts: too many blocks for uint32 ids")
            region[idx] = (first + which).astype(np.uint32)
            parts.append(np.full(len(blocks), parent[r], np.uint32))
            corner = np.stack(np.unravel_index(blocks, grid), 1) * s + lo[r]
            lows.append(corner)
            highs.append(np.minimum(corner + s, hi[r]))
            sides.append(np.full(len(blocks), max(1, s // 2), np.int64))
            split.add(int(parent[r]))
        parent = np.concatenate(parts)
        lo, hi, side = np.concatenate(lows), np.concatenate(highs), np.concatenate(sides)
        counts, pairs, cvol = _kernel(work, len(parent), SPLIT_SLOTS)
        todo = np.flatnonzero(counts >= SPLIT_SLOTS)
    return _merge(work, parent, pairs, cvol, sorted(split), boxes)


def _merge(
    work: np.ndarray,
    parent: np.ndarray,
    pairs: np.ndarray,
    cvol: np.ndarray,
    split: list[int],
    boxes: np.ndarray,
) -> tuple[np.ndarray, np.ndarray]:
    """Pairs of blocks -> pairs of labels in first-meeting order; the contact volume to match."""
    p = np.sort(parent[pairs], axis=1)
    between = np.flatnonzero(p[:, 0] != p[:, 1])
    key = (p[between, 0].astype(np.uint64) << np.uint64(32)) | p[between, 1]
    keys, first = np.unique(key, return_index=True)
    order = np.argsort(first)
    rank = np.empty(len(keys), np.uint32)
    rank[order] = np.arange(1, len(keys) + 1, dtype=np.uint32)
    number = np.zeros(len(pairs) + 1, np.uint32)  # block contact number -> contact number
    number[1 + between] = rank[np.searchsorted(keys, key)]
    np.take(number, cvol, out=cvol)
    # A voxel of a split label may have had a block of its own label as last neighbour: its
    # entry is recomputed from the labels, voxel by voxel, in the kernel's neighbour order.
    shape = np.array(work.shape)
    for a in split:
        g0 = np.maximum(boxes[a, 0::2].astype(np.int64) - 1, 0)
        g1 = np.minimum(boxes[a, 1::2].astype(np.int64) + 2, shape)
        crop = tuple(slice(x, y) for x, y in zip(g0, g1, strict=True))
        o = parent[work[crop]]
        inner = tuple(slice(1, n - 1) for n in o.shape)
        mine = o[inner] == a
        last = np.zeros(mine.shape, np.uint32)
        for d in DIAGONALS:
            nb = o[tuple(slice(1 + k, n - 1 + k) for k, n in zip(d, o.shape, strict=True))]
            hit = mine & (nb != 0) & (nb != a)
            other = nb[hit].astype(np.uint64)
            lo_, hi_ = np.minimum(other, a), np.maximum(other, a)
            last[hit] = rank[np.searchsorted(keys, (lo_ << np.uint64(32)) | hi_)]
        cvol[crop][inner][mine] = last[mine]
    return p[between][first[order]], cvol


# -- contacts on dask -----------------------------------------------------------------------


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


def _dask_contacts(labels: da.Array, *, volume: bool = False, verbose: bool = False) -> Any:
    """``grainkit.contacts`` of a dask label volume (see there), chunk by chunk.

    The contact volume, when asked for, is a lazy dask array with the chunks of ``labels``.
    """
    fn = "contacts"
    with stage(f"{fn}: contacts of {labels.npartitions} chunks", verbose=verbose):
        pairs, _, present = contact_pairs(labels, fn=fn)
    vol = contact_volume(labels, pairs, fn=fn) if volume else None
    return Contacts.from_pairs(pairs, present, vol)
