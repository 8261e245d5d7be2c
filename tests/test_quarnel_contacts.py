"""labelContacts against a straightforward reference that follows the same scan, on seeded random
volumes, its edge cases, and the checks that keep it inside its arrays.

The kernel finds candidate voxels eight at a time, meets each foreign label of a voxel once,
caches pair numbers, and writes contactVolume after its scan, from the values it kept or, beyond
those, from the finished table; the reference does none of this. The tables are narrow enough that
rows fill up, which is where the orders could part.
"""

from __future__ import annotations

import numpy as np
import pytest

import quarnel
from grainkit.synthetic import make_packing
from helpers import assert_refused

# (dz, dy, dx) of the eight diagonal neighbours, in the order they are examined
DIAGONALS = [(dz, dy, dx) for dz in (-1, 1) for dy in (-1, 1) for dx in (-1, 1)]
S32 = 0xDEADBEEF  # what the caller put in an output before the call


def ref_contacts(labels, volume, counts, table, pairs):
    """The scan as defined, voxel by voxel, on copies of the arrays; returns the four results."""
    volume, table, pairs = (a.copy() for a in (volume, table, pairs))
    counts = counts.astype(np.int64)
    slots = min(table.shape[1] // 2, 255)
    lab = labels.tolist()
    nz, ny, nx = labels.shape
    number = 1
    for z in range(1, nz - 1):
        for y in range(1, ny - 1):
            for x in range(1, nx - 1):
                a = lab[z][y][x]
                if a == 0:
                    continue
                for dz, dy, dx in DIAGONALS:
                    b = lab[z + dz][y + dy][x + dx]
                    if b == 0 or b == a:
                        continue
                    row = table[a]
                    found = [row[2 * s + 1] for s in range(counts[a]) if row[2 * s] == b]
                    if found:
                        e = found[0]
                    elif counts[a] < slots and counts[b] < slots:
                        for p, q in ((a, b), (b, a)):
                            table[p, 2 * counts[p] : 2 * counts[p] + 2] = (q, number)
                            counts[p] += 1
                        pairs[number] = (min(a, b), max(a, b))
                        e, number = number, number + 1
                    else:
                        e = 0
                    volume[z, y, x] = e
    return volume, counts.astype(np.uint8), table, pairs


def outputs(shape, L, W, pair_rows=None):
    """Caller's arrays filled with sentinels, except the counts, which start at zero."""
    slots = min(W // 2, 255)
    if pair_rows is None:
        pair_rows = L * slots // 2 + 1
    return (
        np.full(shape, S32, np.uint32),
        np.zeros(L, np.uint8),
        np.full((L, W), S32, np.uint32),
        np.full((pair_rows, 2), S32, np.uint32),
    )


def blobs(shape, seed, n_labels):
    """Coarse random blocks of labels (a quarter of them background) with noisy borders."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, n_labels, [-(-n // 3) for n in shape]).astype(np.uint32)
    coarse[rng.random(coarse.shape) < 0.25] = 0
    lab = coarse.repeat(3, 0).repeat(3, 1).repeat(3, 2)[: shape[0], : shape[1], : shape[2]]
    noise = rng.random(shape) < 0.1
    lab[noise] = rng.integers(0, n_labels, noise.sum())
    return np.ascontiguousarray(lab)


def run(labels, arrays):
    quarnel.labelContacts(labels, *arrays)
    return arrays


def assert_same(got, expected):
    for name, g, e in zip(("volume", "counts", "table", "pairs"), got, expected, strict=True):
        np.testing.assert_array_equal(g, e, err_msg=name)


@pytest.mark.parametrize(
    "shape, n_labels, W",
    [
        ((3, 3, 3), 4, 4),
        ((5, 6, 7), 6, 0),
        ((5, 6, 7), 6, 1),
        ((6, 7, 21), 5, 2),
        ((7, 9, 19), 12, 5),
        ((8, 10, 35), 30, 6),
        ((6, 8, 70), 40, 600),  # wider than 511 columns: 255 slots
        ((9, 12, 13), 300, 8),
    ],
)
def test_contacts_match_reference(shape, n_labels, W):
    seed = n_labels * 100 + W
    labels = blobs(shape, seed, n_labels)
    L = n_labels + 3  # rows beyond the largest label are never touched
    expected = ref_contacts(labels, *outputs(shape, L, W))
    assert_same(run(labels, outputs(shape, L, W)), expected)


def test_contacts_on_a_packing():
    labels = make_packing((40, 36, 45), 60, seed=2)
    labels[labels % 7 == 3] += 1  # neighbouring cells share labels: merged grains touch more
    L = int(labels.max()) + 1
    expected = ref_contacts(labels, *outputs(labels.shape, L, 12))
    assert expected[1].any()
    assert_same(run(labels, outputs(labels.shape, L, 12)), expected)


def test_contacts_where_flagged_voxels_outgrow_what_the_kernel_keeps():
    # The kernel keeps the values of at most interior / 8 flagged voxels during its scan and
    # looks the later ones up again in the finished table: separated grains in the lower planes,
    # noise, where most voxels have a foreign neighbour, above them.
    labels = make_packing((14, 24, 30), 20, seed=3)
    labels[7:] = blobs((7, 24, 30), 4, 25)
    L = int(labels.max()) + 1
    expected = ref_contacts(labels, *outputs(labels.shape, L, 10))
    interior = np.prod([n - 2 for n in labels.shape])
    assert (expected[0] != S32).sum() > interior // 8
    assert_same(run(labels, outputs(labels.shape, L, 10)), expected)


@pytest.mark.parametrize("W", [511, 512, 600])
def test_rows_hold_at_most_255_slots(W):
    # label 1 fills the plane z = 2; 684 labels of one voxel each sit on the plane z = 3 above it
    labels = np.zeros((5, 20, 40), np.uint32)
    labels[2, 1:-1, 1:-1] = 1
    labels[3, 1:-1, 1:-1] = np.arange(2, 2 + 18 * 38).reshape(18, 38)
    L = int(labels.max()) + 1
    expected = ref_contacts(labels, *outputs(labels.shape, L, W))
    assert expected[1][1] == 255
    assert_same(run(labels, outputs(labels.shape, L, W)), expected)


def single_voxels(shape, *placed):
    labels = np.zeros(shape, np.uint32)
    for label, at in placed:
        labels[at] = label
    return labels


@pytest.mark.parametrize(
    "placed",
    [
        [(1, (2, 2, 2)), (2, (2, 2, 3))],  # face neighbours
        [(1, (2, 2, 2)), (2, (2, 3, 3))],  # edge neighbours
        [(1, (0, 0, 0)), (2, (0, 1, 1)), (3, (5, 5, 5))],  # only on the faces: never centres
        [(4, (2, 2, 2)), (4, (3, 3, 3))],  # the same label
    ],
    ids=["face", "edge", "outer faces", "own label"],
)
def test_no_contact_leaves_everything_untouched(placed):
    labels = single_voxels((6, 6, 6), *placed)
    got = run(labels, outputs(labels.shape, 8, 4))
    assert_same(got, outputs(labels.shape, 8, 4))


def test_corner_contact():
    labels = single_voxels((6, 6, 6), (7, (2, 2, 2)), (4, (3, 3, 3)))
    volume, counts, table, pairs = run(labels, outputs(labels.shape, 8, 4))
    assert counts.tolist() == [0, 0, 0, 0, 1, 0, 0, 1]
    assert table[7, :2].tolist() == [4, 1] and table[4, :2].tolist() == [7, 1]
    assert pairs[1].tolist() == [4, 7] and (pairs[[0, 2, 3]] == S32).all()
    assert volume[2, 2, 2] == 1 and volume[3, 3, 3] == 1
    assert (np.delete(volume.ravel(), [2 * 36 + 2 * 6 + 2, 3 * 36 + 3 * 6 + 3]) == S32).all()


def test_numbers_follow_the_scan_and_the_last_foreign_neighbour_wins():
    # centre 1 at (2, 2, 2) sees 5 first (at -1, -1, -1) and 9 last (at +1, +1, +1)
    labels = single_voxels((5, 5, 5), (1, (2, 2, 2)), (5, (1, 1, 1)), (9, (3, 3, 3)))
    volume, counts, table, pairs = run(labels, outputs(labels.shape, 10, 6))
    assert pairs[1].tolist() == [1, 5] and pairs[2].tolist() == [1, 9]  # not by label value
    assert volume[2, 2, 2] == 2
    assert table[1, :4].tolist() == [5, 1, 9, 2]


def test_full_rows():
    labels = single_voxels((5, 5, 5), (1, (2, 2, 2)), (5, (1, 1, 1)), (9, (3, 3, 3)))
    # W = 2: one slot, so the contact with 9 is not recorded and the voxel's last neighbour gives 0
    volume, counts, table, pairs = run(labels, outputs(labels.shape, 10, 2, pair_rows=4))
    assert counts[[1, 5, 9]].tolist() == [1, 1, 0]
    assert table[1].tolist() == [5, 1] and (table[9] == S32).all()
    assert volume[[2, 1, 3], [2, 1, 3], [2, 1, 3]].tolist() == [0, 1, 0]
    assert pairs[1].tolist() == [1, 5] and (pairs[2:] == S32).all()
    # W = 5: two slots in columns 0 to 3, column 4 never written
    volume, counts, table, pairs = run(labels, outputs(labels.shape, 10, 5))
    assert table[1].tolist() == [5, 1, 9, 2, S32] and volume[2, 2, 2] == 2
    # W = 0 or 1: no slot, every voxel with a foreign diagonal neighbour gets 0
    for W in (0, 1):
        volume, counts, table, pairs = run(labels, outputs(labels.shape, 10, W))
        assert volume[2, 2, 2] == 0 and not counts.any() and (pairs == S32).all()


@pytest.mark.parametrize("shape", [(2, 6, 6), (6, 2, 6), (6, 6, 2), (1, 1, 1), (0, 4, 4)])
def test_no_interior_writes_nothing(shape):
    labels = np.random.default_rng(0).integers(0, 5, shape).astype(np.uint32)
    assert_same(run(labels, outputs(shape, 5, 4)), outputs(shape, 5, 4))


def test_labels_beyond_the_tables_are_refused_without_an_interior_too():
    labels = np.zeros((2, 6, 6), np.uint32)
    labels[1, 3, 4] = 5
    assert_refused(
        quarnel.labelContacts,
        [labels, *outputs(labels.shape, 5, 4)],
        ValueError,
        r"label 5 at \(1, 3, 4\)",
    )


def test_empty_tables_with_background():
    # No grain, no contact: background voxels are not written, the pair table stays as it was.
    got = run(np.zeros((4, 4, 4), np.uint32), outputs((4, 4, 4), 0, 0))
    assert_same(got, outputs((4, 4, 4), 0, 0))


# ------------------------------------------------------------------------------ refusals


@pytest.mark.parametrize("which", range(4))
@pytest.mark.parametrize(
    "spoil, error, pattern",
    [
        (lambda a: a.astype(np.int64), TypeError, "got int64"),
        (lambda a: a.tolist(), TypeError, "got list"),
        (lambda a: a.astype(">u4" if a.itemsize == 4 else np.int8), TypeError, "got (>u4|int8)"),
        (lambda a: np.asfortranarray(a) if a.ndim > 1 else a[::-1], ValueError, "non-contiguous"),
        (lambda a: np.lib.stride_tricks.as_strided(a, writeable=False), ValueError, "read-only"),
    ],
    ids=["int64", "list", "other-dtype", "non-contiguous", "read-only"],
)
def test_refuses_outputs_it_could_not_write(which, spoil, error, pattern):
    labels = blobs((6, 7, 8), 1, 6)
    arrays = list(outputs(labels.shape, 8, 4))
    arrays[which] = spoil(arrays[which])
    names = ["contactVolume", "contactCounts", "contactTable", "contactPairs"]
    assert_refused(
        quarnel.labelContacts,
        [labels, *arrays],
        error,
        rf"^labelContacts: {names[which]} must be a writable .*{pattern}",
    )


def test_refuses_shapes_that_would_leave_the_arrays():
    labels = blobs((6, 7, 8), 2, 6)
    good = outputs(labels.shape, 8, 4)
    cases = [
        (
            labels[0],
            good,
            r"labels must be a uint32 array of shape \(nz, ny, nx\); got shape \(7, 8\)",
        ),
        (labels, (good[0][:, :, :-1].copy(), *good[1:]), r"contactVolume must .* = \(6, 7, 8\)"),
        (labels, (good[0], good[1][:-1].copy(), *good[2:]), r"contactTable must .* as many rows"),
        (labels, (*good[:2], good[2].ravel(), good[3]), r"contactTable must .* shape \(L, W\)"),
        (labels, (*good[:3], good[3].reshape(-1, 1)), r"contactPairs must .* \(C \+ 1, 2\)"),
        (labels, (labels, *good[1:]), r"contactVolume must not share memory with labels"),
    ]
    for lab, arrays, pattern in cases:
        assert_refused(
            quarnel.labelContacts, [lab, *arrays], ValueError, r"^labelContacts: " + pattern
        )


def first_contacts_then(labels, fault, L=10, W=4, pair_rows=None):
    """labels with two contacts early in the scan and `fault` placed after them."""
    labels = labels.copy()
    labels[1, 1, 1], labels[2, 2, 2], labels[1, 3, 3] = 1, 2, 3
    for value, at in fault:
        labels[at] = value
    return labels, list(outputs(labels.shape, L, W, pair_rows))


@pytest.mark.parametrize(
    "fault, pair_rows, pattern",
    [
        (
            [(10, (4, 4, 4))],
            None,
            r"labels holds label 10 at \(4, 4, 4\), which is not below L = 10",
        ),
        ([(4, (3, 3, 3)), (99, (4, 4, 4))], None, r"labels holds label 99 at \(4, 4, 4\)"),
        ([(99, (0, 5, 5))], None, r"labels holds label 99 at \(0, 5, 5\)"),
        ([(99, (3, 0, 2))], None, r"labels holds label 99 at \(3, 0, 2\)"),
        ([(99, (3, 2, 19))], None, r"labels holds label 99 at \(3, 2, 19\)"),
        ([(4, (4, 4, 4)), (7, (5, 5, 5))], 3, r"contactPairs .* contact 3 \(labels 4 and 7\)"),
    ],
    ids=["label", "label met as a neighbour", "label on z face", "on y face", "on x face", "pairs"],
)
def test_refusals_found_during_the_scan_write_nothing(fault, pair_rows, pattern):
    labels, arrays = first_contacts_then(
        np.zeros((6, 6, 20), np.uint32), fault, pair_rows=pair_rows
    )
    assert_refused(
        quarnel.labelContacts, [labels, *arrays], ValueError, r"^labelContacts: " + pattern
    )
    # with room, the same volume goes through
    labels, arrays = first_contacts_then(np.zeros((6, 6, 20), np.uint32), fault, L=100)
    run(labels, arrays)
    assert arrays[1].sum() >= 4


def test_refuses_counts_beyond_the_slots():
    labels = blobs((6, 7, 8), 3, 6)
    arrays = list(outputs(labels.shape, 8, 5))
    arrays[1][3] = 3
    assert_refused(
        quarnel.labelContacts,
        [labels, *arrays],
        ValueError,
        r"^labelContacts: contactCounts\[3\] = 3 exceeds the 2 slots",
    )
