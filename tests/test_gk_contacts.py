"""grainkit.contacts against a voxel scan in NumPy, crowded grains included."""

from __future__ import annotations

import numpy as np
import pytest
from gk_data import watershed_packing

import grainkit as gk

# labelContacts' neighbourhood: the eight diagonal neighbours, in the order it visits them.
DIAGONALS = [(dz, dy, dx) for dz in (-1, 1) for dy in (-1, 1) for dx in (-1, 1)]


def reference(labels):
    """Pairs numbered by first meeting (interior voxels in C order, then the eight diagonal
    neighbours in order) and, per voxel, the number of the pair with its last foreign one."""
    lab = np.asarray(labels).astype(np.int64)
    cvol = np.zeros(lab.shape, np.int64)
    if min(lab.shape) < 3:
        return np.zeros((0, 2), np.int64), cvol
    inner = tuple(slice(1, n - 1) for n in lab.shape)
    centre = lab[inner]
    flat = np.arange(lab.size).reshape(lab.shape)[inner]
    hits = []
    for o, d in enumerate(DIAGONALS):
        nb = lab[tuple(slice(1 + k, n - 1 + k) for k, n in zip(d, lab.shape, strict=True))]
        hit = (centre != 0) & (nb != 0) & (nb != centre)
        a, b = np.minimum(centre, nb)[hit], np.maximum(centre, nb)[hit]
        hits.append((hit, flat[hit] * 8 + o, a, b))
    when = np.concatenate([h[1] for h in hits])
    key = np.concatenate([h[2] << 32 | h[3] for h in hits])
    keys, inverse = np.unique(key, return_inverse=True)
    first = np.full(len(keys), np.iinfo(np.int64).max)
    np.minimum.at(first, inverse, when)
    order = np.argsort(first)
    number = np.empty(len(keys), np.int64)
    number[order] = np.arange(1, len(keys) + 1)
    inner_vol = cvol[inner]
    for hit, _, a, b in hits:  # later neighbours overwrite earlier ones: the last one stays
        inner_vol[hit] = number[np.searchsorted(keys, a << 32 | b)]
    pairs = np.stack([keys[order] >> 32, keys[order] & 0xFFFFFFFF], 1)
    return pairs, cvol


def crowded_plate(n=40, seed=0):
    """A plate one voxel thick touching (n - 2)^2 * 2 single-voxel grains: > 300 partners."""
    rng = np.random.default_rng(seed)
    labels = np.zeros((5, n, n), np.int64)
    labels[2] = 1
    labels[1, 1:-1, 1:-1] = 1 + np.arange(1, (n - 2) ** 2 + 1).reshape(n - 2, n - 2)
    labels[3, 1:-1, 1:-1] = labels[1, 1:-1, 1:-1] + (n - 2) ** 2
    perm = np.concatenate([[0], 1 + rng.permutation(labels.max())])
    return perm[labels].astype(np.uint32)


def packing_with_matrix():
    """The watershed packing with its pore space as one more label touching every grain."""
    labels = watershed_packing().astype(np.uint32)
    return np.where(labels == 0, labels.max() + 1, labels).astype(np.uint32)


def phases_and_noise(n=20, seed=0):
    """Two phases filling most of the volume around single-voxel grains: both phases touch
    thousands of grains and blocks of them keep filling their rows as they are split."""
    rng = np.random.default_rng(seed)
    u = rng.random((n, n, n))
    single = 3 + np.arange(n**3).reshape(n, n, n)
    labels = np.where(u < 0.4, 1, np.where(u < 0.6, 2, np.where(u < 0.7, 0, single)))
    perm = np.concatenate([[0], 1 + rng.permutation(labels.max())])
    return perm[labels].astype(np.uint32)


def assert_matches_reference(labels, c):
    pairs, cvol = reference(labels)
    np.testing.assert_array_equal(c.pairs, pairs)
    assert c.pairs.dtype == np.uint32 and c.pairs.shape == (len(pairs), 2)
    if c.volume is not None:
        np.testing.assert_array_equal(c.volume, cvol)
    present = np.unique(np.asarray(labels))
    present = present[present != 0]
    np.testing.assert_array_equal(c.labels, present)
    ends = np.concatenate([pairs[:, 0], pairs[:, 1]])
    np.testing.assert_array_equal(c.coordination, [(ends == a).sum() for a in present])


@pytest.mark.parametrize(
    "make",
    [
        watershed_packing,
        packing_with_matrix,
        crowded_plate,
        lambda: crowded_plate(12),  # 200 partners: the wider rows suffice
        lambda: crowded_plate(7),  # 50 partners: a first row of 32 slots fills
        phases_and_noise,
    ],
    ids=["packing", "matrix", "plate-2888", "plate-200", "plate-50", "phases"],
)
def test_matches_voxel_scan(make):
    labels = make()
    before = labels.copy()
    c = gk.contacts(labels, volume=True)
    assert_matches_reference(labels, c)
    np.testing.assert_array_equal(labels, before)


def test_crowded_plate_keeps_every_partner():
    labels = crowded_plate()
    c = gk.contacts(labels)
    plate = labels[2, 0, 0]
    assert c.coordination[c.labels == plate][0] == 2 * 38**2
    assert len(c.partners(plate)) == 2 * 38**2
    assert c.volume is None


def test_random_volumes(random_labels):
    assert_matches_reference(random_labels, gk.contacts(random_labels, volume=True))


def test_coordination_aligned_with_measure():
    labels = watershed_packing()
    c, t = gk.contacts(labels), gk.measure(labels)
    np.testing.assert_array_equal(c.labels, t["label"])
    assert len(c.coordination) == len(t)


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint16])
def test_integer_dtypes_and_huge_labels(dtype):
    labels = crowded_plate(12)
    expect = gk.contacts(labels, volume=True)
    got = gk.contacts(labels.astype(dtype), volume=True)
    np.testing.assert_array_equal(got.pairs, expect.pairs)
    np.testing.assert_array_equal(got.volume, expect.volume)
    # Label numbers near 2**32: compact tables, the original numbers in the result.
    big = labels.astype(np.int64) * 10_000_000
    got = gk.contacts(big if dtype == np.int64 else big.astype(np.uint32), volume=True)
    np.testing.assert_array_equal(got.pairs, expect.pairs.astype(np.int64) * 10_000_000)
    np.testing.assert_array_equal(got.volume, expect.volume)


@pytest.mark.parametrize(
    "labels, error",
    [
        (np.ones((4, 4, 4), np.float32), TypeError),
        (np.ones((4, 4, 4), bool), TypeError),
        (-np.ones((4, 4, 4), np.int16), ValueError),
        (np.ones((4, 4), np.uint32), ValueError),
    ],
)
def test_refused_volumes(labels, error):
    with pytest.raises(error, match="contacts"):
        gk.contacts(labels)


def test_thin_volumes_have_no_contacts():
    c = gk.contacts(np.arange(1, 19, dtype=np.uint32).reshape(2, 3, 3), volume=True)
    assert len(c) == 0 and np.all(c.coordination == 0) and not c.volume.any()


def test_tables():
    c = gk.contacts(watershed_packing())
    pairs = c.to_table()
    assert len(pairs) == len(c) and list(pairs) == ["contact", "label_a", "label_b"]
    np.testing.assert_array_equal(pairs["contact"], np.arange(1, len(c) + 1))
    per_label = c.coordination_table()
    np.testing.assert_array_equal(per_label["coordination"], c.coordination)
    assert "contacts between" in repr(c)
