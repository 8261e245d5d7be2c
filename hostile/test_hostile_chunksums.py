"""Hostile, seeded argument sets for the functions of grainkit._chunksums."""

from __future__ import annotations

import importlib
import importlib.util
import itertools

import numpy as np
from hostile_args import CALLS, HUGE_INTS, SEED, checked_call, hostile_int, mangle, odd_shape

# `make sanitize-test` builds the module beside quarnel and sorvix, as a top-level module;
# against an ordinary build the installed one is tested.
if importlib.util.find_spec("_chunksums") is not None:
    chunksums = importlib.import_module("_chunksums")
else:
    from grainkit import _chunksums as chunksums

BIG_LABELS = np.array([1, 2, 3, 65535, 65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF], np.uint32)


def draw_block(rng):
    """A uint32 block, sometimes a view of a larger volume (strided along z and y, flipped along
    z), sometimes mangled (dtype, byte order, layout, a list, rank)."""
    shape = odd_shape(rng, tuple(int(rng.choice([0, 1, 2, 3, 4, 6, 9])) for _ in range(3)))
    labels = BIG_LABELS[rng.integers(0, len(BIG_LABELS), shape)]
    labels[rng.random(shape) < 0.4] = 0
    r = rng.random()
    if r < 0.15 and labels.ndim == 3:
        big = np.zeros(
            (labels.shape[0] * 2 + 1, labels.shape[1] + 3, labels.shape[2] + 2), np.uint32
        )
        view = big[1::2, 2 : 2 + labels.shape[1], 1 : 1 + labels.shape[2]]
        view[...] = labels
        return view[::-1] if rng.random() < 0.5 else view
    return mangle(labels, rng, 0.4)


def draw_range(rng, block):
    """Six ints z0, z1, y0, y1, x0, x1: mostly inside the block with a margin, sometimes empty,
    reaching the faces, reversed, huge or not ints."""
    shape = getattr(block, "shape", (3, 3, 3))
    out = []
    for axis in range(3):
        n = int(shape[axis]) if axis < len(shape) else 1
        lo = hostile_int(rng, [1, 1, 0, 2])
        hi = hostile_int(rng, [n - 1, n - 1, n, max(n - 2, 0), 1])
        out += [lo, hi]
    return out


def origin(rng):
    return hostile_int(rng, [0, 0, 3, 1000, 2**31])


def test_chunk_sums_and_labels():
    rng = np.random.default_rng(301 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        block = draw_block(rng)
        args = [block, origin(rng), origin(rng), origin(rng)]
        ok = checked_call(chunksums.chunk_sums, "chunk_sums", args, read_only=(0,))
        found = checked_call(chunksums.chunk_labels, "chunk_labels", [block], read_only=(0,))
        if ok or found:
            # Read in place through any strides, the labels are those of the block.
            want = np.unique(np.asarray(block, np.uint32))
            want = want[want != 0]
            if found:
                assert np.array_equal(chunksums.chunk_labels(block), want)
            if ok:
                labels, count, first, second, box = chunksums.chunk_sums(*args)
                assert np.array_equal(labels, want)
                assert count.sum() == np.count_nonzero(np.asarray(block))
        succeeded += ok
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def test_chunk_contacts_and_last_foreign():
    rng = np.random.default_rng(302 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        block = draw_block(rng)
        rng6 = draw_range(rng, block)
        place = [origin(rng), origin(rng), origin(rng)]
        rows = [hostile_int(rng, [20, 20, 9, 1, 0]), hostile_int(rng, [20, 20, 9, 1, 0])]
        if rng.random() < 0.05:
            place[int(rng.integers(0, 3))] = int(rng.choice(HUGE_INTS[3:]))
        args = [block, *rng6, *place, *rows]
        succeeded += checked_call(chunksums.chunk_contacts, "chunk_contacts", args, read_only=(0,))
        ok = checked_call(chunksums.last_foreign, "last_foreign", [block, *rng6], read_only=(0,))
        if ok:
            z0, z1, y0, y1, x0, x1 = (int(v) for v in rng6)
            out = chunksums.last_foreign(block, *rng6)
            assert out.shape == (z1 - z0, y1 - y0, x1 - x0) and out.dtype == np.uint32
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded


def test_symmetric_eigen():
    """Matrices of any dtype, shape and layout: refused with a ValueError or TypeError, or
    decomposed as numpy.linalg.eigh decomposes them (non-finite entries included)."""
    rng = np.random.default_rng(303 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        n = int(rng.choice([0, 1, 2, 5]))
        shape = odd_shape(rng, (n, 3, 3)) if rng.random() < 0.3 else (n, 3, 3)
        a = rng.normal(size=shape)
        if a.ndim == 3 and a.shape[1:] == (3, 3):
            a = a + a.transpose(0, 2, 1)
            if n and rng.random() < 0.1:
                a[0, 0, 0] = rng.choice([np.nan, np.inf])
        args = [mangle(a, rng, 0.3)]
        ok = checked_call(chunksums.symmetric_eigen, "symmetric_eigen", args, read_only=(0,))
        given = np.asarray(args[0], np.float64) if ok else a
        if ok and np.isfinite(given).all():
            values, vectors = chunksums.symmetric_eigen(*args)
            # The lower triangle is read, as by eigh (a cast may have broken the symmetry).
            scale = max(1.0, float(np.abs(given).max(initial=0)))
            np.testing.assert_allclose(values, np.linalg.eigvalsh(given), atol=1e-12 * scale)
        succeeded += ok
    assert succeeded > CALLS // 50, succeeded


def reference_crossings(grain):
    """Crossings of a bool crop along the 13 directions of shape_counts, the outside False."""
    pad = np.pad(grain, 1)
    n = [m - 1 for m in pad.shape]
    out = []
    for d in DIRECTIONS:
        a, b = np.maximum(-d, 0), np.maximum(d, 0)
        first = pad[a[0] : a[0] + n[0], a[1] : a[1] + n[1], a[2] : a[2] + n[2]]
        second = pad[b[0] : b[0] + n[0], b[1] : b[1] + n[1], b[2] : b[2] + n[2]]
        out.append(np.count_nonzero(first != second))
    return out


DIRECTIONS = np.array(
    [d for d in itertools.product((-1, 0, 1), repeat=3) if d > (0, 0, 0)], np.int64
)


def test_shape_counts():
    """Blocks read in place through any strides, boxes in, across and out of the block (labels
    absent from theirs among them), mangled labels, boxes and threads: refused with a
    ValueError or TypeError, or counted as the NumPy reference counts the crossings, with a
    hull of 0 exactly for an absent label and otherwise -1 or at least the grain's voxels."""
    rng = np.random.default_rng(304 + SEED)
    succeeded = 0
    for _ in range(CALLS // 2):
        block = draw_block(rng)
        shape = getattr(block, "shape", (3, 3, 3))
        n = int(rng.choice([0, 1, 2, 5]))
        boxes = np.zeros((n, 6), np.int64)
        for k in range(n):
            for axis in range(3):
                m = int(shape[axis]) if axis < len(shape) else 1
                lo = int(rng.integers(0, max(m, 1)))
                hi = int(rng.integers(lo, max(m, 1)))
                if rng.random() < 0.05:  # reversed, negative or past the block
                    lo, hi = (hi + 1, lo) if rng.random() < 0.5 else (lo - 1, hi + 1)
                if rng.random() < 0.01:
                    hi = int(rng.choice(HUGE_INTS[4:9]))
                boxes[k, 2 * axis : 2 * axis + 2] = lo, hi
        labels = BIG_LABELS[rng.integers(0, len(BIG_LABELS), n)]
        args = [block, mangle(labels, rng, 0.2), mangle(boxes, rng, 0.2)]
        args.append(hostile_int(rng, [0, 1, 2, 3]))
        ok = checked_call(chunksums.shape_counts, "shape_counts", args, read_only=(0, 1, 2))
        if ok:
            cross, hull = chunksums.shape_counts(*args)
            volume = np.asarray(block)
            assert cross.shape == (n, 13) and hull.shape == (n,)
            for k in range(n):
                b = boxes[k]
                grain = volume[b[0] : b[1] + 1, b[2] : b[3] + 1, b[4] : b[5] + 1] == labels[k]
                assert list(cross[k]) == reference_crossings(grain)
                voxels = int(grain.sum())
                assert (hull[k] == 0) == (voxels == 0) and (hull[k] == -1 or hull[k] >= voxels)
        succeeded += ok
    assert CALLS // 100 < succeeded < CALLS // 2 - CALLS // 100, succeeded


def masked_reference(block, mask, halo, own=None):
    """Labels inside, labelled voxels inside and the cut labels of a block (of its voxels
    [:oz, :oy, :ox] for own extents), from NumPy: the mask's core and its halo (missing halo:
    inside)."""
    lab = np.asarray(block, np.uint32)
    pad = [(1 - halo[2 * a], 1 - halo[2 * a + 1]) for a in range(3)]
    m = np.pad(np.asarray(mask) != 0, pad, constant_values=True)
    core = m[1:-1, 1:-1, 1:-1]
    near = ~core
    for a in range(3):
        for step in (-1, 1):
            near |= ~np.roll(m, step, axis=a)[1:-1, 1:-1, 1:-1]
    if own is not None:
        keep = tuple(slice(0, int(n)) for n in own)
        lab, core, near = lab[keep], core[keep], near[keep]
    inside = lab[core]
    cut = np.unique(lab[near])
    return np.unique(inside[inside != 0]), np.count_nonzero(inside), cut[cut != 0]


def draw_mask(rng, block, halo):
    """A uint8 mask of the block's shape and halo (values 0, 1, 2, 255), sometimes a view of a
    larger one, flipped, bool, of a wrong shape, or mangled."""
    shape = getattr(block, "shape", (2, 2, 2))
    if len(shape) != 3:
        shape = (2, 2, 2)
    full = tuple(int(shape[a]) + int(halo[2 * a]) + int(halo[2 * a + 1]) for a in range(3))
    if rng.random() < 0.05:
        full = (full[0], full[1] + 1, full[2])
    values = np.array([0, 1, 1, 1, 2, 255], np.uint8)
    mask = values[rng.integers(0, len(values), full)]
    r = rng.random()
    if r < 0.15:
        big = np.zeros((2 * full[0] + 1, full[1] + 2, full[2] + 3), np.uint8)
        view = big[1::2, 1 : 1 + full[1], 2 : 2 + full[2]]
        view[...] = mask
        return view[::-1] if rng.random() < 0.5 else view
    if r < 0.2:
        return mask != 0  # bool: refused, the entry reads uint8
    return mangle(mask, rng, 0.2)


def test_chunk_sums_masked():
    rng = np.random.default_rng(303 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        block = draw_block(rng)
        halo = [int(rng.integers(0, 2)) for _ in range(6)]
        mask = draw_mask(rng, block, halo)
        if rng.random() < 0.05:
            halo[int(rng.integers(0, 6))] = hostile_int(rng, [2, -1, 0, 1])
        args = [block, mask, origin(rng), origin(rng), origin(rng), *halo]
        ok = checked_call(chunksums.chunk_sums_masked, "chunk_sums_masked", args, read_only=(0, 1))
        if ok:
            labels, count, first, second, box, cut, outside = chunksums.chunk_sums_masked(*args)
            want_labels, want_count, want_cut = masked_reference(block, mask, halo)
            assert np.array_equal(labels, want_labels)
            assert count.sum() == want_count
            assert np.array_equal(cut, want_cut)
            assert outside == bool(np.count_nonzero(np.asarray(block)) > want_count)
        succeeded += ok
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded


def test_chunk_sums_masked_reads_a_mask_that_shares_the_labels_memory():
    # Both are only read: a mask over the labels' own bytes gives what a copy of it gives.
    rng = np.random.default_rng(304 + SEED)
    labels = BIG_LABELS[rng.integers(0, len(BIG_LABELS), (3, 5, 8))]
    labels[rng.random(labels.shape) < 0.4] = 0
    mask = labels.view(np.uint8)[:, :, ::4]  # strided along x: refused
    halo = (0,) * 6
    try:
        chunksums.chunk_sums_masked(labels, mask, 0, 0, 0, *halo)
    except ValueError as e:
        assert "chunk_sums_masked" in str(e) and "contiguous" in str(e)
    else:
        raise AssertionError("a mask with strided rows was read")
    shared = labels.view(np.uint8).reshape(3, 5, 32)[:, :, 8:16]
    got = chunksums.chunk_sums_masked(labels, shared, 0, 0, 0, *halo)
    want = chunksums.chunk_sums_masked(labels, shared.copy(), 0, 0, 0, *halo)
    for a, b in zip(got, want, strict=True):
        assert np.array_equal(a, b)
