"""Hostile, seeded argument sets for the functions of grainkit._contactsums."""

from __future__ import annotations

import importlib
import importlib.util

import numpy as np
from hostile_args import CALLS, SEED, checked_call, hostile_int, mangle
from test_hostile_chunksums import draw_block, draw_mask, masked_reference, origin

# `make sanitize-test` builds the module beside quarnel and sorvix, as a top-level module;
# against an ordinary build the installed one is tested.
if importlib.util.find_spec("_contactsums") is not None:
    contactsums = importlib.import_module("_contactsums")
else:
    from grainkit import _contactsums as contactsums


def own_extents(rng, block):
    """The block's extents or one less (a halo), sometimes more, negative or not an int."""
    shape = getattr(block, "shape", (3, 3, 3))
    out = []
    for axis in range(3):
        n = int(shape[axis]) if axis < len(shape) else 1
        out.append(hostile_int(rng, [n, n, max(n - 1, 0), n + 1]))
    return out


def test_contact_sums_and_volume_sums():
    """Blocks read in place through any strides: refused with a ValueError or TypeError, or
    summed so that the own voxels' count is the grain sums' total, and a whole volume in slabs
    on threads gives the integers of one block."""
    rng = np.random.default_rng(401 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        block = draw_block(rng)
        own = own_extents(rng, block)
        geometry = bool(rng.random() < 0.7)
        args = [block, *own, origin(rng), origin(rng), origin(rng), geometry]
        ok = checked_call(contactsums.contact_sums, "contact_sums", args, read_only=(0,))
        if ok:
            (pairs, counts, mid, vec), grains = contactsums.contact_sums(*args)
            oz, oy, ox = (int(n) for n in own)
            volume = np.asarray(block)[:oz, :oy, :ox]
            assert grains[1].sum() == np.count_nonzero(volume)
            assert len(mid) == (len(pairs) if geometry else 0)
        planes, threads = hostile_int(rng, [1, 2, 3, 0]), hostile_int(rng, [0, 1, 2, 3])
        args = [block, geometry, planes, threads]
        if checked_call(
            contactsums.volume_contact_sums, "volume_contact_sums", args, read_only=(0,)
        ):
            shape = np.shape(block)
            whole = contactsums.contact_sums(block, *shape, 0, 0, 0, geometry)
            slabs = contactsums.volume_contact_sums(*args)
            for got, want in zip(sum(slabs, ()), sum(whole, ()), strict=True):
                np.testing.assert_array_equal(got, want)
        succeeded += ok
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded


def test_contact_sums_masked_and_volume_sums_masked():
    """Blocks and masks of any dtype, shape, halo and layout: refused with a ValueError or
    TypeError, or summed as the block with 0 outside the mask is, with the labels cut as NumPy
    finds them; a whole volume in slabs on threads gives the same, and its copy with 0 outside
    when asked and a label lies outside."""
    rng = np.random.default_rng(402 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        block = draw_block(rng)
        own = own_extents(rng, block)
        halo = [int(rng.integers(0, 2)) for _ in range(6)]
        mask = draw_mask(rng, block, halo)
        if rng.random() < 0.05:
            halo[int(rng.integers(0, 6))] = hostile_int(rng, [2, -1, 0, 1])
        geometry = bool(rng.random() < 0.7)
        args = [block, mask, *own, origin(rng), origin(rng), origin(rng), geometry, *halo]
        ok = checked_call(
            contactsums.contact_sums_masked, "contact_sums_masked", args, read_only=(0, 1)
        )
        if ok:
            sums, cut, outside = contactsums.contact_sums_masked(*args)
            m = np.asarray(mask)[
                tuple(slice(halo[2 * a], halo[2 * a] + np.shape(block)[a]) for a in range(3))
            ]
            zeroed = np.asarray(block, np.uint32) * (m != 0)
            want = contactsums.contact_sums(zeroed, *args[2:9])
            for got, ref in zip(sum(sums, ()), sum(want, ()), strict=True):
                np.testing.assert_array_equal(got, ref)
            ref_labels, ref_count, ref_cut = masked_reference(block, mask, halo, own)
            np.testing.assert_array_equal(cut, ref_cut)
            mine = np.asarray(block)[tuple(slice(0, int(n)) for n in own)]
            assert outside == bool(np.count_nonzero(mine) > ref_count)
        succeeded += ok
        whole = draw_mask(rng, block, [0] * 6)
        planes, threads = hostile_int(rng, [1, 2, 3, 0]), hostile_int(rng, [0, 1, 2, 3])
        copy = bool(rng.random() < 0.5)
        args = [block, whole, geometry, planes, threads, copy]
        if checked_call(
            contactsums.volume_contact_sums_masked,
            "volume_contact_sums_masked",
            args,
            read_only=(0, 1),
        ):
            shape = np.shape(block)
            one = contactsums.contact_sums_masked(
                block, whole, *shape, 0, 0, 0, geometry, 0, 0, 0, 0, 0, 0
            )
            sums, cut, outside, zeroed = contactsums.volume_contact_sums_masked(*args)
            for got, ref in zip(sum(sums, ()), sum(one[0], ()), strict=True):
                np.testing.assert_array_equal(got, ref)
            np.testing.assert_array_equal(cut, one[1])
            assert outside == one[2]
            if copy and outside:
                want = np.asarray(block, np.uint32) * (np.asarray(whole) != 0)
                np.testing.assert_array_equal(zeroed, want)
            else:
                assert zeroed.shape == (0, 0, 0)
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded


def draw_tables(rng):
    """Pair tables (each sorted by pair, sometimes not), their sums and bounds."""
    sizes = [int(rng.integers(0, 5)) for _ in range(int(rng.integers(0, 4)))]
    pairs, bounds = [], [0]
    for n in sizes:
        lo = rng.integers(1, 6, n)
        keys = np.unique(np.stack([lo, lo + rng.integers(1, 4, n)], 1), axis=0)
        if len(keys) > 1 and rng.random() < 0.1:
            keys = keys[::-1]
        pairs.append(keys)
        bounds.append(bounds[-1] + len(keys))
    pairs = np.concatenate(pairs or [np.zeros((0, 2))]).astype(np.uint32)
    m = len(pairs)
    counts = rng.integers(0, 9, (m, 5)).astype(np.uint64)
    geometry = rng.random() < 0.7
    mid = rng.integers(0, 99, (m if geometry else 0, 3)).astype(np.uint64)
    vec = rng.integers(-9, 9, (m if geometry else 0, 3)).astype(np.int64)
    return pairs, counts, mid, vec, np.array(bounds, np.int64)


def reference_merge(pairs, counts, mid, vec):
    keys, inverse = np.unique(pairs, axis=0, return_inverse=True)
    inverse = inverse.reshape(-1)

    def add(a):
        out = np.zeros((len(keys), a.shape[1]), a.dtype)
        np.add.at(out, inverse, a)
        return out

    return keys, add(counts), add(mid) if len(mid) else mid, add(vec) if len(vec) else vec


def test_merge_pair_sums():
    """Tables of pairs, sorted or not, with mangled arrays and bounds: refused with a
    ValueError or TypeError, or merged as NumPy merges them."""
    rng = np.random.default_rng(402 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        pairs, counts, mid, vec, bounds = draw_tables(rng)
        if rng.random() < 0.1 and len(bounds) > 1:
            bounds[int(rng.integers(0, len(bounds)))] += int(rng.choice([-1, 1, 100]))
        args = [mangle(a, rng, 0.15) for a in (pairs, counts, mid, vec, bounds)]
        ok = checked_call(contactsums.merge_pair_sums, "merge_pair_sums", args, read_only=range(5))
        if ok and all(
            isinstance(a, np.ndarray) and a.dtype == b.dtype
            for a, b in zip(args, (pairs, counts, mid, vec, bounds), strict=True)
        ):
            got = contactsums.merge_pair_sums(*args)
            covered = slice(0, int(np.asarray(args[4])[-1]))
            want = reference_merge(
                *(np.asarray(a)[covered] if len(a) else np.asarray(a) for a in args[:4])
            )
            for g, w in zip(got, want, strict=True):
                np.testing.assert_array_equal(g, w)
        succeeded += ok
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded


def test_finish_pairs():
    """Merged sums with grains that may miss a label of a pair, mangled arrays, connectivity and
    spacing: refused with a ValueError or TypeError, or finished with one row per kept pair."""
    rng = np.random.default_rng(403 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        pairs, counts, mid, vec, _ = draw_tables(rng)
        pairs, counts, mid, vec = reference_merge(pairs, counts, mid, vec)
        if len(pairs) and rng.random() < 0.9:
            mid = rng.integers(0, 99, (len(pairs), 3)).astype(np.uint64)
            vec = rng.integers(-9, 9, (len(pairs), 3)).astype(np.int64)
        label = np.unique(pairs).astype(np.uint32)
        if len(label) and rng.random() < 0.1:
            label = label[1:]
        voxels = rng.integers(1, 50, len(label)).astype(np.uint64)
        first = rng.integers(0, 500, (len(label), 3)).astype(np.uint64)
        conn = int(rng.choice([6, 18, 26, 26, 7, -1]))
        spacing = [float(rng.choice([1.0, 1.0, 0.5, 1e-300, np.inf, -1.0])) for _ in range(3)]
        args = [mangle(a, rng, 0.1) for a in (pairs, counts, mid, vec, label, voxels, first)]
        args += [conn, *spacing]
        if checked_call(contactsums.finish_pairs, "finish_pairs", args, read_only=range(7)):
            kept, area, centre, normal, branch, length = contactsums.finish_pairs(*args)
            c = len(kept)
            assert area.shape == (c,) and length.shape == (c,)
            assert centre.shape == normal.shape == branch.shape == (c, 3)
            succeeded += 1
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded
