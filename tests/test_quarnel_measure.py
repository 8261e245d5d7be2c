"""The measuring kernels of quarnel (boxes, counts, centres, inertia) against plain NumPy
references on seeded random volumes, their edge cases, and the checks that stop a call from
reading or writing outside an array.

volumes, centresOfMass and momentOfInertia either scan each box or make one pass over the whole
volume, depending on how much of it the boxes cover; the references do neither, so both ways are
held to the same results. The box tables used include non-tight, overlapping and sparse ones.
"""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

import quarnel
from helpers import assert_refused

S16 = 4321  # sentinels: what the caller put in an output before the call
S32 = 0xDEADBEEF
SF = np.float32(-7.25)
GARBAGE_ROW = (0, 65535, 0, 65535, 0, 65535)  # reaches far outside any test volume
UNSCANNED_ROW = (1, 0, 65535, 65535, 65535, 0)  # zmin > zmax: no voxel is visited


# ------------------------------------------------------------------------------ references


def ref_boxes(labels, L):
    """Bounding-box table with L rows; absent labels (and row 0) hold the initial row.

    Labels of L or more are left out, which boundingBoxes refuses but other tables may hold.
    """
    nz, ny, nx = labels.shape
    out = np.tile(np.array([nz - 1, 0, ny - 1, 0, nx - 1, 0], np.int64), (L, 1))
    flat = labels.ravel().astype(np.int64)
    keep = (flat != 0) & (flat < L)
    idx = np.indices(labels.shape).reshape(3, -1)[:, keep]
    for a in range(3):
        np.minimum.at(out[:, 2 * a], flat[keep], idx[a])
        np.maximum.at(out[:, 2 * a + 1], flat[keep], idx[a])
    return out


def label_voxels(labels, box, r):
    """(z, y, x) indices of the voxels equal to r inside the inclusive box."""
    z0, z1, y0, y1, x0, x1 = (int(v) for v in box)
    z, y, x = np.nonzero(labels[z0 : z1 + 1, y0 : y1 + 1, x0 : x1 + 1] == r)
    return z + z0, y + y0, x + x0


def ref_counts(labels, boxes):
    return np.array([len(label_voxels(labels, b, r)[0]) for r, b in enumerate(boxes)])


def ref_centres(labels, boxes, min_volume):
    out = np.zeros((len(boxes), 3), np.float32)
    for r, box in enumerate(boxes):
        zyx = label_voxels(labels, box, r)
        n = len(zyx[0])
        if n >= min_volume:
            out[r] = [float(c.sum()) / n if n else np.nan for c in zyx]
    return out


def ref_tensor(labels, box, r, centre):
    """Inertia tensor about `centre` (float32), offsets taken in float32 as the kernel does."""
    zyx = label_voxels(labels, box, r)
    dz, dy, dx = ((c.astype(np.float32) - centre[a]).astype(np.float64) for a, c in enumerate(zyx))
    r2 = (dz * dz + dy * dy) + dx * dx
    izy, izx, iyx = -np.sum(dz * dy), -np.sum(dz * dx), -np.sum(dy * dx)
    return np.array(
        [
            [np.sum(r2 - dz * dz), izy, izx],
            [izy, np.sum(r2 - dy * dy), iyx],
            [izx, iyx, np.sum(r2 - dx * dx)],
        ]
    )


def assert_principal_axes(values, vectors, tensor):
    """values largest first, rows of `vectors` the matching unit axes of `tensor`."""
    if not tensor.any():
        assert (values == 0).all() and (vectors == 0).all()
        return
    lam, basis = np.linalg.eigh(tensor)
    lam, basis = lam[::-1], basis[:, ::-1]
    scale = np.abs(lam).max()
    np.testing.assert_allclose(values, lam, rtol=0, atol=1e-5 * scale)
    axes = vectors.reshape(3, 3).astype(np.float64)
    np.testing.assert_allclose(axes @ axes.T, np.eye(3), atol=1e-5)
    np.testing.assert_allclose(tensor @ axes.T, axes.T * values, atol=1e-5 * scale)
    for k in range(3):
        gap = min(abs(lam[k] - lam[j]) for j in range(3) if j != k)
        if gap > 1e-3 * scale:
            assert abs(axes[k] @ basis[:, k]) == pytest.approx(1, abs=1e-5)


# ------------------------------------------------------------------------------- box tables

BOX_KINDS = ["tight", "jittered", "wide", "sparse", "truncated"]


def make_boxes(kind, labels, rng):
    """(boxes, L) for a kind of table; every scanned row lies inside the volume.

    tight: as boundingBoxes writes it, two absent labels at the end. truncated: the same for
    only half the labels, so larger labels occur in the volume. jittered: tight rows with every
    bound moved by up to one voxel (some become empty, some absent labels get a box). wide:
    large overlapping boxes, so the boxes cover more than a quarter of the volume. sparse: rows
    that visit nothing but for at most two short runs, so they cover less than a quarter.
    """
    shape = labels.shape
    L = int(labels.max()) + 3
    if kind == "truncated":
        L = max(2, L // 2)
    boxes = ref_boxes(labels, L)
    if kind == "jittered":
        top = np.repeat(np.array(shape) - 1, 2)
        boxes = np.clip(boxes + rng.integers(-1, 2, boxes.shape), 0, top)
    elif kind == "wide":
        for a, n in enumerate(shape):
            boxes[:, 2 * a] = rng.integers(0, n // 4 + 1, L)
            boxes[:, 2 * a + 1] = rng.integers(n - 1 - n // 4, n, L)
    elif kind == "sparse":
        boxes[:] = UNSCANNED_ROW
        budget = labels.size // 4 - 1
        present = np.unique(labels[(labels > 0) & (labels < L)])
        for r in rng.permutation(present)[:2]:
            hits = np.argwhere(labels == r)
            z, y, x = hits[rng.integers(len(hits))]
            length = int(rng.integers(1, min(budget, shape[2] - x) + 1)) if budget > 0 else 0
            if length:
                boxes[r] = (z, z, y, y, x, x + length - 1)
                budget -= length
    return boxes.astype(np.uint16), L


def covered_voxels(boxes, rows):
    """Voxels in the boxes of `rows` that are scanned (all three ranges non-empty)."""
    b = boxes[rows].astype(np.int64)
    ext = b[:, 1::2] - b[:, 0::2] + 1
    return int(np.prod(ext[(ext > 0).all(axis=1)], axis=1).sum())


def assert_regime(kind, boxes, rows, labels):
    """Makes sure the wide and sparse tables reach the scan they are meant for."""
    covered = covered_voxels(boxes, rows)
    if kind == "wide":
        assert covered >= labels.size // 4
    elif kind == "sparse":
        assert covered < labels.size // 4


# ------------------------------------------------------------------ kernels vs references


def test_bounding_boxes_match_reference(random_labels):
    L = int(random_labels.max()) + 3
    boxes = np.full((L, 6), S16, np.uint16)
    quarnel.boundingBoxes(random_labels, boxes)
    assert (boxes[0] == S16).all()
    np.testing.assert_array_equal(boxes[1:], ref_boxes(random_labels, L)[1:])


@pytest.mark.parametrize("min_volume", [0, 3])
@pytest.mark.parametrize("kind", BOX_KINDS)
def test_volumes_and_centres_match_reference(random_labels, kind, min_volume):
    labels = random_labels
    boxes, L = make_boxes(kind, labels, np.random.default_rng(labels.size))
    boxes[0] = GARBAGE_ROW  # row 0 is never visited, so it may hold anything
    assert_regime(kind, boxes, slice(1, L), labels)
    counts = np.full(L + 2, S32, np.uint32)  # longer than L: the extra entries stay
    centres = np.full((L + 2, 3), SF, np.float32)
    quarnel.volumes(labels, boxes, counts)
    quarnel.centresOfMass(labels, boxes, centres, min_volume)

    assert counts[0] == S32 and (counts[L:] == S32).all()
    np.testing.assert_array_equal(counts[1:L], ref_counts(labels, boxes)[1:])
    assert (centres[0] == SF).all() and (centres[L:] == SF).all()
    np.testing.assert_array_equal(centres[1:L], ref_centres(labels, boxes, min_volume)[1:])


@pytest.mark.parametrize("kind", BOX_KINDS)
def test_moment_of_inertia_matches_reference(random_labels, kind):
    labels = random_labels
    rng = np.random.default_rng(labels.size + 17)
    boxes, L = make_boxes(kind, labels, rng)
    if kind == "sparse":
        boxes[0] = UNSCANNED_ROW
    else:  # row 0 measures the background inside its box
        lo = [int(rng.integers(0, n)) for n in labels.shape]
        boxes[0] = [v for a, n in enumerate(labels.shape) for v in (lo[a], rng.integers(lo[a], n))]
    # Measure about the true centres, moved off the coordinate planes where needed (thin
    # volumes), then put a zero coordinate into a few rows, which must be skipped.
    centres = ref_centres(labels, boxes, 1)
    on_plane = centres == 0
    centres[on_plane] = rng.uniform(0.1, 0.9, int(on_plane.sum()))
    skipped = rng.choice(L, size=max(1, L // 5), replace=False)
    centres[skipped, rng.integers(0, 3, len(skipped))] = 0.0
    for r in skipped:
        if r != 0:
            boxes[r] = GARBAGE_ROW  # a skipped row is not scanned, so it may hold anything
    measured = np.flatnonzero((centres != 0).all(axis=1))
    assert_regime(kind, boxes, measured, labels)

    values = np.full((L, 3), SF, np.float32)
    vectors = np.full((L, 9), SF, np.float32)
    quarnel.momentOfInertia(labels, boxes, centres, values, vectors)

    for r in range(L):
        if r in measured:
            tensor = ref_tensor(labels, boxes[r], r, centres[r])
            assert_principal_axes(values[r], vectors[r], tensor)
        else:
            assert (values[r] == SF).all() and (vectors[r] == SF).all()


def test_packing_through_the_pipeline():
    packing = pytest.importorskip("packing")
    labels = packing.make_packing((24, 20, 28), 40, seed=5)
    L = int(labels.max()) + 1
    boxes = np.zeros((L, 6), np.uint16)
    counts = np.zeros(L, np.uint32)
    centres = np.zeros((L, 3), np.float32)
    values = np.zeros((L, 3), np.float32)
    vectors = np.zeros((L, 3, 3), np.float32)
    quarnel.boundingBoxes(labels, boxes)
    quarnel.volumes(labels, boxes, counts)
    quarnel.centresOfMass(labels, boxes, centres, 1)
    quarnel.momentOfInertia(labels, boxes, centres, values, vectors)

    np.testing.assert_array_equal(boxes[1:], ref_boxes(labels, L)[1:])
    np.testing.assert_array_equal(counts[1:], np.bincount(labels.ravel(), minlength=L)[1:])
    np.testing.assert_array_equal(centres[1:], ref_centres(labels, boxes, 1)[1:])
    for r in range(1, L):
        if (centres[r] != 0).all():
            tensor = ref_tensor(labels, boxes[r], r, centres[r])
            assert_principal_axes(values[r], vectors[r], tensor)


# ------------------------------------------------------------------------------ edge cases


def run_pipeline(labels, L, min_volume=1):
    """All four kernels on sentinel-filled outputs; returns the outputs."""
    boxes = np.full((L, 6), S16, np.uint16)
    counts = np.full(L, S32, np.uint32)
    centres = np.full((L, 3), SF, np.float32)
    values = np.full((L, 3), SF, np.float32)
    vectors = np.full((L, 9), SF, np.float32)
    quarnel.boundingBoxes(labels, boxes)
    quarnel.volumes(labels, boxes, counts)
    quarnel.centresOfMass(labels, boxes, centres, min_volume)
    skip_row_zero = centres.copy()
    skip_row_zero[:1] = 0.0
    quarnel.momentOfInertia(labels, boxes, skip_row_zero, values, vectors)
    return boxes, counts, centres, values, vectors


def test_single_voxel_label_through_the_pipeline():
    labels = np.zeros((4, 8, 9), np.uint32)
    labels[2, 5, 7] = 3
    boxes, counts, centres, values, vectors = run_pipeline(labels, 5)
    assert (boxes[0] == S16).all()
    np.testing.assert_array_equal(boxes[3], [2, 2, 5, 5, 7, 7])
    np.testing.assert_array_equal(boxes[[1, 2, 4]], [[3, 0, 7, 0, 8, 0]] * 3)
    np.testing.assert_array_equal(counts, [S32, 0, 0, 1, 0])
    np.testing.assert_array_equal(centres[1:], [[0, 0, 0], [0, 0, 0], [2, 5, 7], [0, 0, 0]])
    # only label 3 has a centre off the coordinate planes; one voxel has no moment
    np.testing.assert_array_equal(values[3], [0, 0, 0])
    np.testing.assert_array_equal(vectors[3], [0] * 9)
    assert (values[[0, 1, 2, 4]] == SF).all() and (vectors[[0, 1, 2, 4]] == SF).all()


@pytest.mark.parametrize(
    "shape, voxels, row",
    [
        ((1, 1, 1), [], [0, 0, 0, 0, 0, 0]),
        ((4, 8, 9), [(0, 0, 0), (3, 7, 8)], [0, 3, 0, 7, 0, 8]),
        ((6, 1, 5), [(4, 0, 1), (2, 0, 3), (5, 0, 2)], [2, 5, 0, 0, 1, 3]),
    ],
    ids=["absent in 1x1x1", "opposite corners", "scattered"],
)
def test_bounding_box_rows(shape, voxels, row):
    labels = np.zeros(shape, np.uint32)
    for v in voxels:
        labels[v] = 1
    boxes = np.full((2, 6), S16, np.uint16)
    quarnel.boundingBoxes(labels, boxes)
    np.testing.assert_array_equal(boxes, [[S16] * 6, row])


@pytest.mark.parametrize(
    "min_volume, single, absent",
    [
        (1, [2, 5, 7], [0, 0, 0]),
        (2, [0, 0, 0], [0, 0, 0]),
        (0, [2, 5, 7], [np.nan] * 3),
        (-5, [2, 5, 7], [np.nan] * 3),
    ],
)
def test_centre_min_volume(min_volume, single, absent):
    labels = np.zeros((4, 8, 9), np.uint32)
    labels[2, 5, 7] = 1
    labels[0, 0, 0:2] = 3
    boxes, counts, centres, *_ = run_pipeline(labels, 4, min_volume)
    np.testing.assert_array_equal(counts[1:], [1, 0, 2])  # counts ignore min_volume
    np.testing.assert_array_equal(centres[1:], [single, absent, [0, 0, 0.5]])


@pytest.mark.parametrize(
    "voxels, centre, values, vectors",
    [
        ([(2, 5, 7), (2, 5, 8)], (2, 5, 7.5), (0.5, 0.5, 0), (1, 0, 0, 0, 1, 0, 0, 0, 1)),
        ([(z, 1, 1) for z in (1, 2, 3, 4)], (2.5, 1, 1), (5, 5, 0), (0, 0, 1, 0, 1, 0, 1, 0, 0)),
    ],
    ids=["x pair", "z line"],
)
def test_inertia_of_small_labels(voxels, centre, values, vectors):
    labels = np.full((6, 8, 10), 2, np.uint32)  # the box also holds voxels of another label
    for v in voxels:
        labels[v] = 1
    boxes = np.array([UNSCANNED_ROW, ref_boxes(labels, 2)[1]], np.uint16)
    centres = np.array([[0, 0, 0], centre], np.float32)
    got_values = np.full((2, 3), SF, np.float32)
    got_vectors = np.full((2, 3, 3), SF, np.float32)
    quarnel.momentOfInertia(labels, boxes, centres, got_values, got_vectors)
    np.testing.assert_allclose(got_values[1], values, atol=1e-6)
    np.testing.assert_allclose(got_vectors[1].ravel(), vectors, atol=1e-6)
    assert (got_values[0] == SF).all() and (got_vectors[0] == SF).all()


def test_inertia_skip_rule_and_row_zero():
    """A zero coordinate skips a row (NaN does not); a measured row 0 measures background."""
    labels = np.ones((4, 4, 5), np.uint32)
    labels[:, :, 0] = 2  # label 2 lies in the plane x = 0
    labels[1, 1, 1:3] = 0  # two background voxels at (1, 1, 1) and (1, 1, 2)
    L = 4
    boxes = np.zeros((L, 6), np.uint16)
    quarnel.boundingBoxes(labels, boxes)
    boxes[0] = (1, 2, 1, 1, 1, 3)
    centres = np.zeros((L, 3), np.float32)
    quarnel.centresOfMass(labels, boxes, centres, 0)  # label 3 is absent: NaN centre
    centres[0] = (1, 1, 1.5)
    assert centres[2, 2] == 0 and np.isnan(centres[3]).all()

    values = np.full((L, 3), SF, np.float32)
    vectors = np.full((L, 9), SF, np.float32)
    quarnel.momentOfInertia(labels, boxes, centres, values, vectors)
    np.testing.assert_allclose(values[0], [0.5, 0.5, 0], atol=1e-6)
    np.testing.assert_allclose(vectors[0], [1, 0, 0, 0, 1, 0, 0, 0, 1], atol=1e-6)
    assert_principal_axes(values[1], vectors[1], ref_tensor(labels, boxes[1], 1, centres[1]))
    assert (values[2] == SF).all() and (vectors[2] == SF).all()
    assert (values[3] == 0).all() and (vectors[3] == 0).all()


def test_eigen_vectors_as_l_by_3_by_3(make_labels):
    labels = make_labels((6, 7, 9), 4)
    L = int(labels.max()) + 1
    boxes = np.zeros((L, 6), np.uint16)
    centres = np.zeros((L, 3), np.float32)
    quarnel.boundingBoxes(labels, boxes)
    quarnel.centresOfMass(labels, boxes, centres, 1)
    flat, cube = np.zeros((L, 9), np.float32), np.zeros((L, 3, 3), np.float32)
    quarnel.momentOfInertia(labels, boxes, centres, np.zeros((L, 3), np.float32), flat)
    quarnel.momentOfInertia(labels, boxes, centres, np.zeros((L, 3), np.float32), cube)
    assert flat.any()
    np.testing.assert_array_equal(cube.reshape(L, 9), flat)


@pytest.mark.parametrize("L", [0, 1, 3])
@pytest.mark.parametrize("shape", [(1, 1, 1), (3, 4, 5)])
def test_background_only_and_tiny_tables(shape, L):
    labels = np.zeros(shape, np.uint32)
    boxes, counts, centres, values, vectors = run_pipeline(labels, L, 0)
    nz, ny, nx = shape
    assert (boxes[:1] == S16).all() and (counts[:1] == S32).all() and (centres[:1] == SF).all()
    assert (boxes[1:] == [nz - 1, 0, ny - 1, 0, nx - 1, 0]).all()
    assert (counts[1:] == 0).all() and np.isnan(centres[1:]).all()
    # NaN centres are measured; nothing lies in their boxes
    assert (values[1:] == 0).all() and (vectors[1:] == 0).all()


def test_labels_at_or_above_table_size_are_not_counted():
    labels = np.zeros((3, 4, 9), np.uint32)
    labels[1, 1, 1:8] = [1, 2, 3, 4, 2**31, 2**32 - 1, 2]
    boxes = np.array([GARBAGE_ROW, [0, 2, 0, 3, 0, 8], [1, 1, 1, 1, 0, 8]], np.uint16)
    counts = np.full(3, S32, np.uint32)
    centres = np.full((3, 3), SF, np.float32)
    quarnel.volumes(labels, boxes, counts)
    quarnel.centresOfMass(labels, boxes, centres, 1)
    np.testing.assert_array_equal(counts, [S32, 1, 2])
    np.testing.assert_array_equal(centres[1:], [[1, 1, 1], [1, 1, 4.5]])


def test_extent_of_65536():
    labels = np.zeros((1, 1, 65536), np.uint32)
    labels[0, 0, [0, 65535]] = 1
    labels[0, 0, 65535 - 3 : 65535] = 2
    boxes, counts, centres, *_ = run_pipeline(labels, 4)
    np.testing.assert_array_equal(
        boxes[1:], [[0, 0, 0, 0, 0, 65535], [0, 0, 0, 0, 65532, 65534], [0, 0, 0, 0, 65535, 0]]
    )
    np.testing.assert_array_equal(counts[1:], [2, 3, 0])
    np.testing.assert_array_equal(centres[1:], [[0, 0, 32767.5], [0, 0, 65533], [0, 0, 0]])


@pytest.mark.parametrize("shape", [(1, 1, 65536), (65536, 1, 1), (2, 3, 4099)], ids=str)
def test_long_rows_and_large_sums(shape):
    """Runs of every length over long axes; sums too large for float32 before the division."""
    rng = np.random.default_rng(sum(shape))
    size = int(np.prod(shape))
    lengths = rng.geometric(0.02, size)
    values = rng.integers(0, 5, size)
    labels = np.repeat(values, lengths)[:size].astype(np.uint32).reshape(shape)
    boxes, counts, centres, *_ = run_pipeline(labels, 6, 0)
    np.testing.assert_array_equal(boxes[1:], ref_boxes(labels, 6)[1:])
    np.testing.assert_array_equal(counts[1:], np.bincount(labels.ravel(), minlength=6)[1:])
    np.testing.assert_array_equal(centres[1:], ref_centres(labels, boxes, 0)[1:])


# ------------------------------------------------------------------- calls that are refused


@pytest.fixture
def small():
    """A 4x5x6 volume with labels 1..4 and its tables (L = 5), centres off the planes."""
    labels = np.zeros((4, 5, 6), np.uint32)
    labels[0:2, 0:3, 0:4] = 1
    labels[1:4, 2:5, 3:6] = 2
    labels[3, 0, 0] = 3
    labels[2, 4, 5] = 4
    boxes = ref_boxes(labels, 5).astype(np.uint16)
    centres = ref_centres(labels, boxes, 1) + np.float32(0.5)
    return labels, boxes, centres


def kernel_args(name, labels, boxes, centres):
    """Arguments for `name`, outputs filled with sentinels and sized by len(boxes)."""
    L = len(boxes)
    return {
        "boundingBoxes": [labels, np.full((L, 6), S16, np.uint16)],
        "volumes": [labels, boxes, np.full(L, S32, np.uint32)],
        "centresOfMass": [labels, boxes, np.full((L, 3), SF, np.float32), 1],
        "momentOfInertia": [
            labels,
            boxes,
            centres,
            np.full((L, 3), SF, np.float32),
            np.full((L, 9), SF, np.float32),
        ],
    }[name]


ALL = ["boundingBoxes", "volumes", "centresOfMass", "momentOfInertia"]
READERS = ALL[1:]
SHAPE_ERRORS = [
    # (functions, parameter, argument index, replacement from (args, L))
    (ALL, "labels", 0, lambda a, L: a[0][0]),
    (ALL, "labels", 0, lambda a, L: a[0][None]),
    (ALL, "labels", 0, lambda a, L: a[0].ravel()),
    (ALL, "labels", 0, lambda a, L: 1),
    (READERS, "boxes", 1, lambda a, L: a[1].ravel()),
    (READERS, "boxes", 1, lambda a, L: a[1][None]),
    (READERS, "boxes", 1, lambda a, L: np.zeros((L + 1, 5), np.uint16)),
    (READERS, "boxes", 1, lambda a, L: np.zeros((L, 7), np.uint16)),
    (["boundingBoxes"], "boxes", 1, lambda a, L: np.full(6 * L, S16, np.uint16)),
    (["boundingBoxes"], "boxes", 1, lambda a, L: np.full((L, 6, 1), S16, np.uint16)),
    (["boundingBoxes"], "boxes", 1, lambda a, L: np.full((L + 1, 5), S16, np.uint16)),
    (["boundingBoxes"], "boxes", 1, lambda a, L: np.full((L, 7), S16, np.uint16)),
    (["volumes"], "voxelCounts", 2, lambda a, L: a[2][:-1].copy()),
    (["centresOfMass"], "centres", 2, lambda a, L: a[2][:-1].copy()),
    (["centresOfMass"], "centres", 2, lambda a, L: np.full((L, 2), SF, np.float32)),
    (["momentOfInertia"], "centres", 2, lambda a, L: a[2][:-1]),
    (["momentOfInertia"], "eigenValues", 3, lambda a, L: a[3][:-1].copy()),
    (["momentOfInertia"], "eigenValues", 3, lambda a, L: np.full(3 * L - 1, SF, np.float32)),
    (["momentOfInertia"], "eigenVectors", 4, lambda a, L: a[4][:-1].copy()),
    (["momentOfInertia"], "eigenVectors", 4, lambda a, L: np.full((L, 8), SF, np.float32)),
    (["momentOfInertia"], "eigenVectors", 4, lambda a, L: np.full((L - 1, 3, 3), SF, np.float32)),
]


@pytest.mark.parametrize(
    "name, param, index, replace",
    [
        pytest.param(name, param, index, replace, id=f"{name}-{param}-{k}")
        for k, (names, param, index, replace) in enumerate(SHAPE_ERRORS)
        for name in names
    ],
)
def test_wrong_shape_raises_value_error(small, name, param, index, replace):
    args = kernel_args(name, *small)
    args[index] = replace(args, len(small[1]))
    assert_refused(getattr(quarnel, name), args, ValueError, param)


@pytest.mark.parametrize(
    "where", [(0, 0, 0), (2, 3, 1), (3, 4, 5)], ids=["first voxel", "middle", "last voxel"]
)
@pytest.mark.parametrize("bad", [5, 6, 2**32 - 1])
def test_bounding_boxes_refuse_label_not_below_table_size(small, where, bad):
    labels = small[0].copy()
    labels[where] = bad
    assert_refused(
        quarnel.boundingBoxes, kernel_args("boundingBoxes", labels, *small[1:]), ValueError, "label"
    )


@pytest.mark.parametrize("L", [0, 1])
def test_bounding_boxes_refuse_any_label_with_tiny_table(small, L):
    args = [small[0], np.full((L, 6), S16, np.uint16)]
    assert_refused(quarnel.boundingBoxes, args, ValueError, "label")


@pytest.mark.parametrize("shape", [(65537, 1, 1), (1, 65537, 1), (1, 1, 65537)])
def test_bounding_boxes_refuse_extent_above_65536(shape):
    labels = np.zeros(shape, np.uint32)
    assert_refused(
        quarnel.boundingBoxes, [labels, np.full((2, 6), S16, np.uint16)], ValueError, "labels"
    )


OUTSIDE_ROWS = [
    (0, 4, 0, 4, 0, 5),  # zmax = nz
    (0, 3, 2, 5, 0, 5),  # ymax = ny
    (0, 3, 0, 4, 3, 6),  # xmax = nx
    (4, 9, 0, 4, 0, 5),  # whole z range outside
    (0, 65535, 0, 65535, 0, 65535),
]


@pytest.mark.parametrize("row", OUTSIDE_ROWS, ids=str)
@pytest.mark.parametrize("name", READERS)
@pytest.mark.parametrize("r", [1, 4])
def test_scanned_box_row_outside_volume_raises(small, name, row, r):
    labels, boxes, centres = small
    boxes = boxes.copy()
    boxes[r] = row
    assert_refused(
        getattr(quarnel, name), kernel_args(name, labels, boxes, centres), ValueError, "boxes"
    )


@pytest.mark.parametrize("row", OUTSIDE_ROWS, ids=str)
def test_measured_row_zero_outside_volume_raises(small, row):
    labels, boxes, centres = small
    boxes = boxes.copy()
    boxes[0] = row
    assert_refused(
        quarnel.momentOfInertia,
        kernel_args("momentOfInertia", labels, boxes, centres),
        ValueError,
        "boxes",
    )


@pytest.mark.parametrize("name", READERS)
def test_rows_never_scanned_may_hold_anything(small, name):
    labels, boxes, centres = small
    expected = kernel_args(name, labels, boxes, centres)
    getattr(quarnel, name)(*expected)

    boxes = boxes.copy()
    centres = centres.copy()
    boxes[3] = (9, 0, 0, 65535, 0, 65535)  # label 3: z range empty, the rest far outside
    boxes[4] = (0, 65535, 3, 2, 0, 65535)  # label 4: y range empty
    if name == "momentOfInertia":
        boxes[0] = GARBAGE_ROW  # row 0 skipped: zero centre coordinate
        centres[0, 1] = 0.0
        boxes[2] = GARBAGE_ROW  # a measured label's row may be garbage once it is skipped
        centres[2, 2] = 0.0
    else:
        boxes[0] = GARBAGE_ROW  # row 0 is never visited
    args = kernel_args(name, labels, boxes, centres)
    getattr(quarnel, name)(*args)

    out = {"volumes": [2], "centresOfMass": [2], "momentOfInertia": [3, 4]}[name]
    for i in out:
        want = expected[i].copy()
        # labels 3 and 4 are found nowhere: count 0, centre below min volume 1, zero tensor
        want[[3, 4]] = 0
        if name == "momentOfInertia":
            want[[0, 2]] = SF  # skipped now
        np.testing.assert_array_equal(args[i], want)


WIDE_ROW_SCRIPT = """
import sys
import numpy as np
import quarnel

name = sys.argv[1]
labels = np.zeros((1, 2, 70001), np.uint32)
labels[:, :, ::3] = 1
boxes = np.array([[0, 0, 0, 0, 0, 0], [0, 0, 0, 1, 0, 65535]], np.uint16)
centres = np.array([[0, 0, 0], [0.5, 0.5, 30000.5]], np.float32)


def run(vol):
    if name == "volumes":
        outs = [np.zeros(2, np.uint32)]
        quarnel.volumes(vol, boxes, *outs)
    elif name == "centresOfMass":
        outs = [np.zeros((2, 3), np.float32)]
        quarnel.centresOfMass(vol, boxes, *outs, 1)
    else:
        outs = [np.zeros((2, 3), np.float32), np.zeros((2, 9), np.float32)]
        quarnel.momentOfInertia(vol, boxes, centres, *outs)
    return outs


expected = run(np.ascontiguousarray(labels[:, :, :65536]))
try:
    got = run(labels)
except ValueError:
    print("refused")
else:
    print("same" if all(np.array_equal(g, e) for g, e in zip(got, expected)) else "different")
"""


@pytest.mark.parametrize("name", READERS)
def test_row_longer_than_65536_is_refused_or_measured(name):
    """Boxes cannot reach past x = 65535, but the volume may be wider: the call must either
    refuse it or measure the boxes as on the first 65536 columns. Run in a child process, so
    that a crash fails this test only."""
    proc = subprocess.run(
        [sys.executable, "-c", WIDE_ROW_SCRIPT, name], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, f"child exited with {proc.returncode}: {proc.stderr[-2000:]}"
    assert proc.stdout.strip() in ("refused", "same")
