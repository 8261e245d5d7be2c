"""grainkit.contacts against voxel scans in NumPy, crowded grains included: the pairs of each
connectivity, their geometry, the contact volume, dask against NumPy, and the fabric tensor."""

from __future__ import annotations

import functools
import itertools

import dask.array as da
import numpy as np
import pytest
from gk_data import watershed_packing

import grainkit as gk
from grainkit.synthetic import make_sand_packing

# The older rule: labelContacts' neighbourhood and scan-order numbering.
corner = functools.partial(gk.contacts, connectivity="corner")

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
    c = corner(labels, volume=True)
    assert_matches_reference(labels, c)
    np.testing.assert_array_equal(labels, before)


def test_crowded_plate_keeps_every_partner():
    labels = crowded_plate()
    c = corner(labels)
    plate = labels[2, 0, 0]
    assert c.coordination[c.labels == plate][0] == 2 * 38**2
    assert len(c.partners(plate)) == 2 * 38**2
    assert c.volume is None


def test_random_volumes(random_labels):
    assert_matches_reference(random_labels, corner(random_labels, volume=True))


def test_coordination_aligned_with_measure():
    labels = watershed_packing()
    c, t = gk.contacts(labels), gk.measure(labels)
    np.testing.assert_array_equal(c.labels, t["label"])
    assert len(c.coordination) == len(t)


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint16])
def test_integer_dtypes_and_huge_labels(dtype):
    labels = crowded_plate(12)
    expect = corner(labels, volume=True)
    got = corner(labels.astype(dtype), volume=True)
    np.testing.assert_array_equal(got.pairs, expect.pairs)
    np.testing.assert_array_equal(got.volume, expect.volume)
    # Label numbers near 2**32: compact tables, the original numbers in the result.
    big = labels.astype(np.int64) * 10_000_000
    got = corner(big if dtype == np.int64 else big.astype(np.uint32), volume=True)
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


def test_thin_volumes_have_no_corner_contacts():
    c = corner(np.arange(1, 19, dtype=np.uint32).reshape(2, 3, 3), volume=True)
    assert len(c) == 0 and np.all(c.coordination == 0) and not c.volume.any()


def test_tables():
    c = corner(watershed_packing())
    pairs = c.to_table()
    assert len(pairs) == len(c) and list(pairs) == ["contact", "label_a", "label_b"]
    np.testing.assert_array_equal(pairs["contact"], np.arange(1, len(c) + 1))
    per_label = c.coordination_table()
    np.testing.assert_array_equal(per_label["coordination"], c.coordination)
    assert "contacts between" in repr(c)


# -- connectivity 6, 18, 26 ------------------------------------------------------------------

# Half of the 26-neighbourhood: each voxel pair is met once, from its first voxel in C order.
HALF = [d for d in itertools.product((-1, 0, 1), repeat=3) if d > (0, 0, 0)]
# Offsets of each connectivity: at most this many nonzero components.
REACH = {6: 1, 18: 2, 26: 3}
# Columns of the reference counts that each connectivity takes: faces normal to z, y, x, edges.
COLUMNS = {6: 3, 18: 4, 26: 5}


def reference_sums(labels):
    """Per label pair touching in the 26-neighbourhood, by a plain scan: pairs (sorted), voxel
    pairs across faces normal to z, y and x, edges and corners, sums of p + q, sums of q - p
    from the lower label."""
    lab = np.asarray(labels).astype(np.int64)
    n = lab.shape
    keys, kinds, mids, vecs = [np.zeros(0, np.int64)], [np.zeros(0, int)], [], []
    for d in HALF:
        a = lab[tuple(slice(max(0, -e), n[i] - max(0, e)) for i, e in enumerate(d))]
        b = lab[tuple(slice(max(0, e), n[i] - max(0, -e)) for i, e in enumerate(d))]
        hit = (a != b) & (a > 0) & (b > 0)
        a, b, d = a[hit], b[hit], np.array(d)
        p = np.stack(np.nonzero(hit), 1) + np.maximum(0, -d)
        keys.append(np.minimum(a, b) << 32 | np.maximum(a, b))
        steps = int(np.abs(d).sum())
        kinds.append(np.full(len(a), int(np.flatnonzero(d)[0]) if steps == 1 else steps + 1))
        mids.append(2 * p + d)
        vecs.append(np.where((a < b)[:, None], d, -d))
    key, kind = np.concatenate(keys), np.concatenate(kinds)
    pairs, inverse = np.unique(key, return_inverse=True)
    counts = np.zeros((len(pairs), 5), np.int64)
    np.add.at(counts, (inverse, kind), 1)
    mid, vec = np.zeros((len(pairs), 3), np.int64), np.zeros((len(pairs), 3), np.int64)
    np.add.at(mid, inverse, np.concatenate(mids + [np.zeros((0, 3), int)]))
    np.add.at(vec, inverse, np.concatenate(vecs + [np.zeros((0, 3), int)]))
    return np.stack([pairs >> 32, pairs & 0xFFFFFFFF], 1), counts, mid, vec


def reference_pairs(labels, connectivity):
    pairs, counts, _, _ = reference_sums(labels)
    return pairs[counts[:, : COLUMNS[connectivity]].sum(1) > 0]


def edge_cases():
    """Seeded random labels (grains one voxel thick) in volumes so thin that every contact
    lies on a face, an edge or a corner of the volume."""
    rng = np.random.default_rng(7)
    shapes = [(1, 1, 9), (1, 4, 5), (2, 2, 2), (3, 1, 7), (2, 3, 4), (1, 1, 1)]
    return [rng.integers(0, 6, s).astype(np.uint32) for s in shapes]


CASES = {
    "packing": watershed_packing,
    "sand": lambda: make_sand_packing((30, 37, 41), mean_radius=4, seed=2),
    "plate-2888": crowded_plate,
    "phases": phases_and_noise,
    "thin": edge_cases,
}


@pytest.mark.parametrize("connectivity", [6, 18, 26])
@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_pairs_equal_a_voxel_scan(make, connectivity):
    volumes = make()
    for labels in volumes if isinstance(volumes, list) else [volumes]:
        c = gk.contacts(labels, connectivity=connectivity)
        np.testing.assert_array_equal(c.pairs, reference_pairs(labels, connectivity))
        present = np.unique(labels)
        present = present[present != 0]
        np.testing.assert_array_equal(c.labels, present)
        ends = c.pairs.ravel()
        np.testing.assert_array_equal(c.coordination, [(ends == a).sum() for a in present])


def test_crowded_plate_at_26():
    labels = crowded_plate()
    c = gk.contacts(labels)
    plate = labels[2, 0, 0]
    # 38^2 grains above and below, face to face, and the plate's own neighbours.
    assert c.coordination[c.labels == plate][0] == 2 * 38**2


@pytest.mark.parametrize("spacing", [1.0, 0.25, (2.0, 1.0, 0.5)])
def test_geometry_from_the_voxel_pairs(spacing):
    labels = make_sand_packing((30, 37, 41), mean_radius=4, seed=2)
    pairs, counts, mid, vec = reference_sums(labels)
    c = gk.contacts(labels, spacing=spacing, estimator="voxel")  # the voxel sums' geometry
    g = c.geometry
    s = np.broadcast_to(np.asarray(spacing, np.float64), 3)
    np.testing.assert_array_equal(c.pairs, pairs)
    faces = np.array([s[1] * s[2], s[0] * s[2], s[0] * s[1]])
    np.testing.assert_allclose(g["area"], counts[:, :3] @ faces, rtol=1e-15)
    np.testing.assert_allclose(g["centre"], mid / (2 * counts.sum(1))[:, None] * s)
    physical = vec / s  # see contacts: the offsets' second moment is 18 diag(spacing**2)
    np.testing.assert_allclose(g["normal"], physical / np.linalg.norm(physical, axis=1)[:, None])
    t = gk.measure(labels, spacing=spacing)
    row = np.searchsorted(t["label"], c.pairs)
    branch = t["centroid"][row[:, 1]] - t["centroid"][row[:, 0]]
    np.testing.assert_array_equal(g["branch"], branch)
    np.testing.assert_allclose(g["branch_length"], np.linalg.norm(branch, axis=1))
    table = c.to_table()
    assert table.flat_names()[:7] == ["contact", "label_a", "label_b", "area"] + [
        f"centre_{a}" for a in "zyx"
    ]


def test_areas_equal_cc3d():
    cc3d = pytest.importorskip("cc3d")
    labels = make_sand_packing((40, 44, 48), mean_radius=5, seed=4)
    found = cc3d.contacts(labels, connectivity=6, surface_area=True)
    c = gk.contacts(labels, connectivity=6, estimator="voxel")  # areas as counts of faces
    keys = sorted(found)
    np.testing.assert_array_equal(c.pairs, np.array(keys).reshape(-1, 2))
    np.testing.assert_array_equal(c.geometry["area"], [found[k] for k in keys])
    for conn in (18, 26):
        assert {tuple(p) for p in gk.contacts(labels, connectivity=conn).pairs.tolist()} == set(
            cc3d.contacts(labels, connectivity=conn)
        )


@pytest.mark.parametrize("estimator, degrees", [("voxel", 2), ("local", 3.5)])
@pytest.mark.parametrize("spacing", [1.0, (1.0, 0.75, 0.5)])
def test_normals_of_planes(spacing, estimator, degrees):
    """Two half-spaces in a ball of radius 8 meet on a disc through its centre: the normal from
    the lower label to the higher is the plane's, within a few degrees, at 24 random
    orientations, with cubic voxels and with voxels of three different sides. The voxel
    estimator's area counts the faces of the staircase; the local one is the disc's, pi 8^2
    (a little less: the voxels' centres lie within the ball)."""
    rng = np.random.default_rng(11)
    s = np.broadcast_to(np.asarray(spacing, np.float64), 3)
    shape = tuple(int(round(20 / d)) for d in s)  # 20 units along each axis
    r = (np.stack(np.indices(shape), -1) - (np.array(shape) - 1) / 2) * s
    for _ in range(24):
        n = rng.normal(size=3)
        n /= np.linalg.norm(n)
        x = r + rng.uniform(-0.5, 0.5, 3) * s
        labels = np.where((x**2).sum(-1) <= 64, np.where(x @ n < 0, 3, 8), 0).astype(np.uint32)
        c = gk.contacts(labels, spacing=spacing, estimator=estimator)
        assert c.pairs.tolist() == [[3, 8]]
        if estimator == "voxel":
            faces = c.geometry["area"][0] / max(s[1] * s[2], s[0] * s[2], s[0] * s[1])
            assert faces >= 200  # at least
        else:
            assert 0.9 < c.geometry["area"][0] / (np.pi * 64) < 1
        angle = np.degrees(np.arccos(min(1.0, c.geometry["normal"][0] @ n)))
        assert angle < degrees, angle


def contact_volume_reference(labels, pairs, connectivity):
    lab = np.pad(np.asarray(labels).astype(np.int64), 1)
    keys = pairs[:, 0].astype(np.int64) << 32 | pairs[:, 1]
    core = lab[1:-1, 1:-1, 1:-1]
    best = np.full(core.shape, np.iinfo(np.int64).max)
    for d in itertools.product((-1, 0, 1), repeat=3):
        if not 0 < np.abs(d).sum() <= REACH[connectivity]:
            continue
        nb = lab[tuple(slice(1 + k, k + 1 + m) for k, m in zip(d, core.shape, strict=True))]
        hit = (core != 0) & (nb != 0) & (nb != core)
        key = np.minimum(core, nb)[hit] << 32 | np.maximum(core, nb)[hit]
        best[hit] = np.minimum(best[hit], np.searchsorted(keys, key) + 1)
    return np.where(best == np.iinfo(np.int64).max, 0, best)


@pytest.mark.parametrize("connectivity", [6, 26])
def test_contact_volume_across_slabs(monkeypatch, connectivity):
    from grainkit import _contacts

    labels = make_sand_packing((23, 30, 26), mean_radius=4, seed=5)
    whole = gk.contacts(labels, connectivity=connectivity, volume=True)
    monkeypatch.setattr(_contacts, "SLAB_VOXELS", 3000)  # slabs of one to four planes
    sliced = gk.contacts(labels, connectivity=connectivity, volume=True)
    np.testing.assert_array_equal(sliced.pairs, whole.pairs)
    for name in whole.geometry:
        np.testing.assert_array_equal(sliced.geometry[name], whole.geometry[name])
    expect = contact_volume_reference(labels, whole.pairs, connectivity)
    np.testing.assert_array_equal(whole.volume, expect)
    np.testing.assert_array_equal(sliced.volume, expect)


@pytest.mark.parametrize("planes, threads", [(1, 2), (4, 1), (7, 2), (23, 0)])
def test_volume_sums_in_any_slabs_equal_one_block(planes, threads):
    from grainkit import _contactsums

    labels = make_sand_packing((23, 30, 26), mean_radius=4, seed=7).astype(np.uint32)
    whole = _contactsums.contact_sums(labels, *labels.shape, 0, 0, 0, True)
    slabs = _contactsums.volume_contact_sums(labels, True, planes, threads)
    for got, want in zip(sum(slabs, ()), sum(whole, ()), strict=True):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("chunks", [(5, 7, 6), (23, 30, 26), (1, 30, 4)])
def test_dask_equals_numpy(chunks):
    labels = make_sand_packing((23, 30, 26), mean_radius=5, seed=6)
    labels[labels == labels[0, 0, 0]] = 0  # a background voxel on the volume's corner
    a = gk.contacts(labels, spacing=0.5, volume=True)
    b = gk.contacts(da.from_array(labels, chunks=chunks), spacing=0.5, volume=True)
    for name in ("pairs", "labels", "coordination", "on_face"):
        np.testing.assert_array_equal(getattr(b, name), getattr(a, name))
    for name in a.geometry:
        np.testing.assert_array_equal(b.geometry[name], a.geometry[name])
    assert b.volume.chunks == da.from_array(labels, chunks=chunks).chunks
    np.testing.assert_array_equal(b.volume.compute(), a.volume)


@pytest.mark.parametrize("connectivity", [26, "corner"])
def test_coordination_without_cut_grains(connectivity):
    labels = make_sand_packing((30, 37, 41), mean_radius=4, seed=2)
    c = gk.contacts(labels, connectivity=connectivity)
    t = gk.measure(labels)
    np.testing.assert_array_equal(c.on_face, t["on_face"])
    inner = c.coordination_table(exclude_cut=True)
    np.testing.assert_array_equal(inner["label"], t["label"][~t["on_face"]])
    assert c.mean_coordination(exclude_cut=True) == inner["coordination"].mean()
    assert len(c.coordination_table()) == len(t)
    both = c.between_uncut()
    assert np.isin(c.pairs[both], inner["label"]).all()
    assert not np.isin(c.pairs[~both], inner["label"]).all(axis=1).any()


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(connectivity=4), ValueError, "6, 18, 26 or 'corner'"),
        (dict(connectivity="face"), ValueError, "6, 18, 26 or 'corner'"),
        (dict(connectivity=6.0), TypeError, "connectivity"),
        (dict(connectivity=True), TypeError, "connectivity"),
        (dict(spacing=0), ValueError, "spacing"),
        (dict(spacing="1"), TypeError, "spacing"),
        (dict(connectivity="corner", spacing=2.0), TypeError, "corner"),
    ],
    ids=["conn-4", "conn-face", "conn-float", "conn-bool", "spacing-0", "spacing-str", "corner"],
)
@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_refused_arguments(kwargs, error, text, route):
    labels = make_sand_packing(12, mean_radius=3, seed=1)
    if route == "dask":
        labels = da.from_array(labels, chunks=5)
    with pytest.raises(error, match=text):
        gk.contacts(labels, **kwargs)


# -- fabric ------------------------------------------------------------------------------------


def around(axis, a, count, rng):
    """Unit vectors with density 1 + a/2 (3 (n . axis)^2 - 1), by rejection."""
    out = []
    while sum(len(o) for o in out) < count:
        n = rng.normal(size=(count, 3))
        n /= np.linalg.norm(n, axis=1, keepdims=True)
        density = 1 + a / 2 * (3 * (n @ axis) ** 2 - 1)
        out.append(n[rng.random(count) * (1 + a) < density])
    return np.concatenate(out)[:count]


def test_fabric_isotropic_and_about_an_axis():
    rng = np.random.default_rng(3)
    f = gk.fabric(rng.normal(size=(40000, 3)) * rng.uniform(0.5, 2, (40000, 1)))
    np.testing.assert_allclose(f.eigenvalues, 1 / 3, atol=0.01)
    assert f.anisotropy < 0.05 and f.count == 40000
    axis = np.array([0.48, 0.6, 0.64])
    for a in (0.5, 1.5):
        f = gk.fabric(around(axis, a, 40000, rng) * rng.choice([-1, 1], (40000, 1)))
        expect = [1 / 3 + 2 * a / 15, 1 / 3 - a / 15, 1 / 3 - a / 15]
        np.testing.assert_allclose(f.eigenvalues, expect, atol=0.01)
        assert abs(f.eigenvectors[0] @ axis) > 0.999
        assert f.anisotropy == pytest.approx(a, abs=0.05)
        np.testing.assert_allclose(f.eigenvectors @ f.eigenvectors.T, np.eye(3), atol=1e-12)
    # Weights count as repeats.
    v = rng.normal(size=(50, 3))
    w = rng.integers(1, 4, 50)
    np.testing.assert_allclose(
        gk.fabric(v, weights=w).tensor, gk.fabric(np.repeat(v, w, axis=0)).tensor, atol=1e-14
    )


def test_fabric_of_contacts_and_axes():
    labels = make_sand_packing((30, 37, 41), mean_radius=4, seed=2)
    c = gk.contacts(labels)
    keep = c.between_uncut()
    for name in ("normal", "branch"):
        f = gk.fabric(c.geometry[name][keep], weights=c.geometry["area"][keep] + 1)
        assert f.tensor.trace() == pytest.approx(1) and f.anisotropy < 1
    t = gk.measure(labels)
    f = gk.fabric(t["axes"][t["voxels"] > 1, 0])
    assert f.eigenvalues.sum() == pytest.approx(1)


@pytest.mark.parametrize(
    "vectors, kwargs, error",
    [
        (np.zeros((0, 3)), {}, ValueError),
        (np.ones((4, 2)), {}, ValueError),
        (np.array([[1.0, 0, 0], [0, 0, 0]]), {}, ValueError),
        (np.array([[1.0, 0, np.nan]]), {}, ValueError),
        (np.array([["a", "b", "c"]]), {}, TypeError),
        (np.ones((3, 3)), dict(weights=[1, 2]), ValueError),
        (np.ones((3, 3)), dict(weights=[1, -1, 1]), ValueError),
        (np.ones((3, 3)), dict(weights=["a", "b", "c"]), TypeError),
    ],
    ids=["empty", "2-d", "zero", "nan", "text", "weights-short", "weights-neg", "weights-text"],
)
def test_fabric_refuses(vectors, kwargs, error):
    with pytest.raises(error, match="fabric"):
        gk.fabric(vectors, **kwargs)
