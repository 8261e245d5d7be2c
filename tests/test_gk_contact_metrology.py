"""grainkit.contacts read at each contact: the grey-level check (confidence, min_confidence, the
rejected pairs), the local normals and areas against analytic phantoms with known contacts, the
same bits on NumPy, dask and any thread count, the refusals on both routes; and the phantoms
themselves against closed forms."""

from __future__ import annotations

import dask.array as da
import numpy as np
import pytest
from gk_scan import face_pairs

import grainkit as gk
from grainkit import _contact_metrology as metrology
from grainkit.synthetic import contact_packing, contact_pairs

pytest.importorskip("scipy")


def lens(r: float, d: float) -> float:
    """Volume where two balls of radius r with centres d apart overlap."""
    return np.pi * (4 * r + d) * (2 * r - d) ** 2 / 12 if d < 2 * r else 0.0


def angles(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return np.degrees(np.arccos(np.clip(np.abs(np.einsum("ij,ij->i", a, b)), 0, 1)))


def axis_angle(n: np.ndarray) -> np.ndarray:
    """Angle to the nearest image axis, degrees."""
    return np.degrees(np.arccos(np.clip(np.abs(n).max(axis=1), 0, 1)))


def stacked(*parts):
    """Phantoms side by side along z, padded with pore to one size, labels kept apart."""
    side = max(max(p.grey.shape[1:]) for p, _ in parts)
    greys, labels, top = [], [], 0
    for p, lab in parts:
        pad = [(0, 0)] + [(0, side - n) for n in p.grey.shape[1:]]
        greys.append(np.pad(p.grey, pad))
        labels.append(np.pad(np.where(lab > 0, lab + top, 0), pad).astype(np.uint32))
        top += int(lab.max())
    return np.concatenate(greys), np.concatenate(labels)


#: The segmentation the estimators' thresholds were read on: a fixed filter, Otsu, no cores.
ROUTE = dict(sigma=0.7, threshold="otsu", valley=0)


@pytest.fixture(scope="module")
def scans():
    """Pairs of spheres of radius 8 touching, overlapping by 1.5 voxels and 1.5 voxels apart,
    segmented, with the contacts of each estimator."""
    out = {}
    for gap in (-1.5, 0.0, 1.5):
        p = contact_pairs(27, radius=8, gap=gap, seed=5)
        labels = gk.segment(p.grey, **ROUTE)
        out[gap] = (p, labels)
    return out


def matched(p, labels, c):
    """Rows of ``c`` for the phantom's pairs (-1: not reported), with the sign that orients
    each row's normal from the pair's first body to its second."""
    t, f = p.labels.ravel(), labels.ravel()
    keep = t > 0
    best = {}
    for a in np.unique(t[keep]):
        vals, counts = np.unique(f[t == a], return_counts=True)
        counts[vals == 0] = 0
        best[int(a)] = int(vals[np.argmax(counts)])
    fa = np.array([best[int(a)] for a in p.pairs[:, 0]])
    fb = np.array([best[int(b)] for b in p.pairs[:, 1]])
    assert (fa != fb).all() and (fa > 0).all() and (fb > 0).all()
    keys = {tuple(r): i for i, r in enumerate(c.pairs.tolist())}
    rows = np.array([keys.get((min(a, b), max(a, b)), -1) for a, b in zip(fa, fb, strict=True)])
    return rows, np.where(fa < fb, 1.0, -1.0)


# -- the phantoms ------------------------------------------------------------------------------


@pytest.mark.parametrize("gap", [-2.0, 0.0, 1.0])
def test_pairs_phantom_solid_and_normal(gap):
    """Without blur or noise each cell's grey is the union's volume (two balls less their lens,
    by supersampling), and the two bodies' centroids lie along the true normal."""
    r = 6.0
    p = contact_pairs(8, radius=r, gap=gap, blur=0, snr=np.inf, seed=2)
    union = 2 * 4 / 3 * np.pi * r**3 - lens(r, 2 * r + gap)
    assert p.grey.sum() / 8 == pytest.approx(union, rel=0.005)
    if gap < 0:
        x = (2 * r + gap) / 2
        np.testing.assert_allclose(p.area, np.pi * (r * r - x * x))
    else:
        np.testing.assert_array_equal(p.area, 0)
    idx = np.indices(p.labels.shape).reshape(3, -1).T
    lab = p.labels.ravel()
    for (a, b), n in zip(p.pairs, p.normal, strict=True):
        branch = idx[lab == b].mean(0) - idx[lab == a].mean(0)
        assert angles(branch[None] / np.linalg.norm(branch), n[None])[0] < 0.5


@pytest.mark.parametrize("gap", [0.0, 2.0])
def test_spheroids_apart_by_the_gap(gap):
    """Spheroids placed along the normal: every voxel centre of one lies at least ``gap`` from
    every voxel centre of the other (each body stays on its side of its tangent plane), and
    the nearest are within a voxel diagonal of it."""
    from scipy import ndimage

    p = contact_pairs(8, radius=7, aspect=1.6, gap=gap, blur=0, snr=np.inf, seed=4)
    for a, b in p.pairs:
        distance = ndimage.distance_transform_edt(p.labels != a)
        nearest = distance[p.labels == b].min()
        assert gap <= nearest <= gap + np.sqrt(3), (a, nearest)


def test_packing_lists_contacts_and_near_misses():
    p = contact_packing(48, mean_radius=6, seed=3)
    assert p.touching.any() and (~p.touching).any()
    assert (p.gap < 2).all() and (p.area[p.touching] > 0).all()
    np.testing.assert_allclose(np.linalg.norm(p.normal, axis=1), 1)
    # Overlapping spheres share voxel faces in the true labels (but where a third sphere
    # covers their lens); pairs 1.5 voxels apart never do.
    faces = {tuple(r) for r in face_pairs(p.labels).tolist()}
    deep = p.gap < -0.5
    assert np.mean([tuple(r) in faces for r in p.pairs[deep].tolist()]) > 0.95
    assert not any(tuple(r) in faces for r in p.pairs[p.gap > 1.5].tolist())


@pytest.mark.parametrize(
    "kwargs",
    [dict(radius=1), dict(ratio=3.0), dict(aspect=1.5, gap=-1.0), dict(gap=-13.0), dict(snr=0)],
)
def test_phantoms_refuse(kwargs):
    with pytest.raises(ValueError, match="contact_pairs"):
        contact_pairs(2, **kwargs)


# -- detection with the grey levels ------------------------------------------------------------


def test_grey_keeps_contacts_and_drops_gaps(scans):
    """The labels make every pair touch; the scan keeps the overlapping and touching pairs and
    rejects those 1.5 voxels apart, which stay available in ``rejected``."""
    for gap, (p, labels) in scans.items():
        every = gk.contacts(labels)
        c = gk.contacts(labels, grey=p.grey)
        assert len(every) == len(p.pairs)
        rows, _ = matched(p, labels, every)
        assert (rows >= 0).all()
        assert len(c) + len(c.rejected) == len(every)
        if gap <= 0:
            assert len(c) == len(every) and len(c.rejected) == 0
            assert (c.geometry["confidence"] >= 0.5).all()
        else:
            assert len(c) == 0 and (c.rejected["confidence"] < 0.5).all()
            np.testing.assert_array_equal(
                np.stack([c.rejected["label_a"], c.rejected["label_b"]], 1), every.pairs
            )
            assert c.mean_coordination() == 0 and (c.coordination == 0).all()


@pytest.mark.parametrize(("gap", "most"), [(0.25, 0.35), (0.5, 0.05)])
def test_grey_drops_gaps_under_a_voxel(gap, most):
    """Gaps a fraction of a voxel wide, which a blur of one voxel fills with grey: the neck
    read across the contact plane rejects most of them."""
    p = contact_pairs(27, radius=10, gap=gap, seed=7)
    labels = gk.segment(p.grey, **ROUTE)
    every = gk.contacts(labels)
    assert len(every) == len(p.pairs)
    assert len(gk.contacts(labels, grey=p.grey)) <= most * len(p.pairs)


def test_grey_in_a_dense_packing():
    """In a packing, where neighbours crowd each contact and many pairs are a fraction of a
    voxel apart: the overlapping pairs are kept and few of the pairs more than a quarter voxel
    apart are taken for contacts (the labels make most of them touch)."""
    p = contact_packing(64, mean_radius=6, seed=3)
    labels = gk.segment(p.grey, **ROUTE)
    c = gk.contacts(labels, grey=p.grey)
    t, f = p.labels.ravel(), labels.ravel()
    key, counts = np.unique((t.astype(np.int64) << 32) | f, return_counts=True)
    counts[(key & 0xFFFFFFFF) == 0] = 0
    best = {}
    for k, n in zip(key.tolist(), counts.tolist(), strict=True):
        if n > best.get(k >> 32, (0, 0))[1]:
            best[k >> 32] = (k & 0xFFFFFFFF, n)
    found = {tuple(r) for r in c.pairs.tolist()}
    touch = gk.contacts(labels)
    touching = {tuple(r) for r in touch.pairs.tolist()}
    kept = {"overlap": [], "gap": []}
    for (a, b), gap in zip(p.pairs.tolist(), p.gap, strict=True):
        fa, fb = best.get(a, (0, 0))[0], best.get(b, (0, 0))[0]
        pair = (min(fa, fb), max(fa, fb))
        if fa == 0 or fb == 0 or fa == fb or pair not in touching:
            continue
        if gap < -0.25:
            kept["overlap"].append(pair in found)
        elif gap > 0.25:
            kept["gap"].append(pair in found)
    assert len(kept["overlap"]) > 100 and len(kept["gap"]) > 100
    assert np.mean(kept["overlap"]) >= 0.97
    assert np.mean(kept["gap"]) <= 0.2


def test_voxel_estimator_with_grey_keeps_its_geometry(scans):
    """The scan decides which pairs are contacts; with estimator="voxel" their geometry stays
    that of the voxel sums. Without a scan every confidence is 1 and nothing is rejected."""
    p, labels = scans[0.0]
    plain = gk.contacts(labels, estimator="voxel")
    c = gk.contacts(labels, grey=p.grey, estimator="voxel", min_confidence=0)
    np.testing.assert_array_equal(c.pairs, plain.pairs)
    for name in ("area", "centre", "normal", "branch"):
        np.testing.assert_array_equal(c.geometry[name], plain.geometry[name])
    assert plain.rejected is None and (plain.geometry["confidence"] == 1).all()
    assert c.geometry["confidence"].min() < 1


@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_grey_levels_inside_the_sample_mask(scans, route):
    """A bright container outside the sample (labels 0 there) would pass for pore; with the
    sample mask the grey levels, and so the contacts, are those of the sample alone."""
    p, labels = scans[0.0]
    n = p.grey.shape[0]
    grey = np.concatenate([p.grey, np.full((2 * n, *p.grey.shape[1:]), 1.0, np.float32)])
    lab = np.concatenate([labels, np.zeros((2 * n, *labels.shape[1:]), np.uint32)])
    inside = np.zeros(lab.shape, bool)
    inside[:n] = True
    ref = gk.contacts(labels, grey=p.grey, min_confidence=0)
    for a in (grey, lab, inside):
        a.flags.writeable = False  # as read from a memory-mapped .npy: only read
    if route == "dask":
        grey, lab, inside = (da.from_array(a, chunks=(60, 120, 120)) for a in (grey, lab, inside))
    c = gk.contacts(lab, grey=grey, mask=inside, min_confidence=0)
    np.testing.assert_array_equal(c.pairs, ref.pairs)
    np.testing.assert_allclose(c.geometry["confidence"], ref.geometry["confidence"], atol=0.02)
    fooled = gk.contacts(lab, grey=grey, min_confidence=0)
    assert np.abs(fooled.geometry["confidence"] - ref.geometry["confidence"]).max() > 0.1
    # The container passes for pore without the mask: the pore level reads half the contrast
    # or more too bright.
    plain = metrology.grey_levels(p.grey, labels, "contacts")
    wrong = metrology.grey_levels(np.asarray(grey), np.asarray(lab), "contacts")
    assert wrong.pore - plain.pore > 0.5 * (plain.grain - plain.pore)


def test_min_confidence_splits_the_pairs(scans):
    """One call with min_confidence=0 holds every pair; any threshold splits them by their
    confidence, the coordination and the contact volume counting the accepted ones only."""
    grey, lab = stacked(scans[0.0], scans[1.5])  # touching pairs above, gaps below
    every = gk.contacts(lab, grey=grey, min_confidence=0)
    conf = every.geometry["confidence"]
    assert len(every.rejected) == 0 and len(every) == 2 * 27
    assert 0 < (conf >= 0.99).sum() < (conf >= 0.5).sum() < len(every)
    for floor in (0.5, 0.99, 1.0):
        c = gk.contacts(lab, grey=grey, min_confidence=floor, volume=True)
        keep = conf >= floor
        np.testing.assert_array_equal(c.pairs, every.pairs[keep])
        for name in c.geometry:
            np.testing.assert_array_equal(c.geometry[name], every.geometry[name][keep])
        ends = np.bincount(c.pairs.ravel(), minlength=int(lab.max()) + 1)
        np.testing.assert_array_equal(c.coordination, ends[c.labels])
        # The contact volume numbers the accepted contacts; voxels of rejected pairs get 0.
        assert c.volume.max() == len(c)
        rejected_grains = np.setdiff1d(every.pairs[~keep], c.pairs)
        assert not c.volume[np.isin(lab, rejected_grains)].any()


@pytest.mark.parametrize(
    "convert",
    [
        lambda g: g,
        lambda g: np.clip(np.rint(g * 100 + 60), 0, 255).astype(np.uint8),
        lambda g: np.rint(g * 20000 + 9000).astype(np.uint16),
        lambda g: np.rint(g * -3000).astype(np.int16),  # dark solid
        lambda g: (1 - g).astype(np.float64),  # dark solid
    ],
    ids=["float32", "uint8", "uint16", "int16-dark", "float64-dark"],
)
def test_grey_of_any_dtype_and_polarity(scans, convert):
    """The solid fraction does not depend on the grey scale or on which phase is bright."""
    p, labels = scans[0.0]
    ref = gk.contacts(labels, grey=p.grey, min_confidence=0)
    c = gk.contacts(labels, grey=convert(p.grey), min_confidence=0)
    np.testing.assert_array_equal(c.pairs, ref.pairs)
    np.testing.assert_allclose(c.geometry["confidence"], ref.geometry["confidence"], atol=0.05)
    assert angles(c.geometry["normal"], ref.geometry["normal"]).max() < 0.5


# -- normals and areas against the truth -------------------------------------------------------


def test_normals_free_of_the_lattice(scans):
    """On touching and overlapping spheres in random directions the local normal is within a
    few degrees of the true one and does not lean toward the lattice diagonals; the voxel
    estimator leans by a degree or more."""
    for gap in (-1.5, 0.0):
        p, labels = scans[gap]
        errors, shifts = {}, {}
        for name, kw in (("voxel", dict(estimator="voxel")), ("local", {}), ("grey", {})):
            if name == "grey":
                kw = dict(grey=p.grey)
            c = gk.contacts(labels, **kw)
            rows, sign = matched(p, labels, c)
            n = c.geometry["normal"][rows] * sign[:, None]
            errors[name] = angles(n, p.normal)
            shifts[name] = np.mean(axis_angle(n) - axis_angle(p.normal))
        assert np.median(errors["local"]) < 2.5 and np.median(errors["grey"]) < 2.5
        assert np.percentile(errors["grey"], 90) < 5
        assert abs(shifts["local"]) < 1 and abs(shifts["grey"]) < 1
        # A control, the voxel estimator on the true labels: the lattice shows in it.
        c = gk.contacts(p.labels, estimator="voxel")
        rows, sign = matched(p, p.labels, c)
        n = c.geometry["normal"][rows] * sign[:, None]
        assert np.mean(axis_angle(n) - axis_angle(p.normal)) > 1


def test_areas_of_discs_and_points(scans):
    """Overlapping spheres meet on a disc of known area: the grey area is near it (radius 8:
    about 0.7 of it, the blur taking the disc's rim), the count of faces several times too
    large; at a point contact the grey area is near 0."""
    p, labels = scans[-1.5]
    true = p.area[0]
    grey = gk.contacts(labels, grey=p.grey).geometry["area"]
    faces = gk.contacts(labels, estimator="voxel").geometry["area"]
    local = gk.contacts(labels).geometry["area"]
    assert 0.6 < np.median(grey) / true < 1.3
    assert np.median(faces) > 2 * true
    assert (local < faces).all()
    p, labels = scans[0.0]
    point = gk.contacts(labels, grey=p.grey).geometry["area"]
    assert np.median(point) < 0.3 * np.median(
        gk.contacts(labels, estimator="voxel").geometry["area"]
    )


def test_grey_centre_on_the_continuous_part(scans):
    p, labels = scans[-1.5]
    c = gk.contacts(labels, grey=p.grey)
    plain = gk.contacts(labels)
    shift = np.linalg.norm(c.geometry["centre"] - plain.geometry["centre"], axis=1)
    assert np.median(shift) < 1.5  # voxels: the disc's centre, near the interface's


# -- one result on every route -----------------------------------------------------------------


@pytest.mark.parametrize("chunks", [(40, 23, 17), (7, 126, 126), (250, 6, 50)])
def test_dask_equals_numpy_with_grey(scans, chunks):
    grey, lab = stacked(scans[0.0], scans[1.5])
    a = gk.contacts(lab, grey=grey, spacing=(1.0, 0.5, 0.75), volume=True)
    b = gk.contacts(
        da.from_array(lab, chunks=chunks),
        grey=da.from_array(grey, chunks=chunks),
        spacing=(1.0, 0.5, 0.75),
        volume=True,
    )
    assert len(a) and len(a.rejected)
    np.testing.assert_array_equal(b.pairs, a.pairs)
    np.testing.assert_array_equal(b.coordination, a.coordination)
    for name in a.geometry:
        np.testing.assert_array_equal(b.geometry[name], a.geometry[name])
    for name in a.rejected:
        np.testing.assert_array_equal(b.rejected[name], a.rejected[name])
    np.testing.assert_array_equal(b.volume.compute(), a.volume)


def test_same_bits_on_any_thread_count(scans):
    p, labels = scans[-1.5]
    c = gk.contacts(labels)
    radius, reach = metrology.reach_of(
        c.pairs, c.labels, np.bincount(labels.ravel())[c.labels], (1.0, 1.0, 1.0)
    )
    args = (labels, p.grey, [0, 0, 0], list(labels.shape), [1.0, 1.0, 1.0], c.pairs,
            c.geometry["centre"], reach, radius, np.full(len(c), 0.9), 0.0, 1.0, 1.5, 0.1,
            0.25)  # fmt: skip
    one = metrology.contact_caps(*args, 1)
    for threads in (2, 5):
        np.testing.assert_array_equal(metrology.contact_caps(*args, threads), one)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16, np.int64, np.uint64])
@pytest.mark.parametrize("with_grey", [False, True])
def test_caps_of_any_label_dtype(scans, dtype, with_grey):
    """The caps read the labels in their own dtype and give the bits of the uint32 volume."""
    p, labels = scans[-1.5]
    c = gk.contacts(labels)
    radius, reach = metrology.reach_of(
        c.pairs, c.labels, np.bincount(labels.ravel())[c.labels], (1.0, 1.0, 1.0)
    )
    grey = p.grey if with_grey else None
    rest = ([0, 0, 0], list(labels.shape), [1.0, 1.0, 1.0], c.pairs, c.geometry["centre"],
            reach, radius, np.full(len(c), 0.9), 0.0, 1.0, 1.5, 0.1, 0.25, 2)  # fmt: skip
    ref = metrology.contact_caps(labels.astype(np.uint32), grey, *rest)
    got = metrology.contact_caps(labels.astype(dtype), grey, *rest)
    np.testing.assert_array_equal(got, ref)


def test_caps_of_wide_labels_do_not_wrap(scans):
    """A uint64 label 2**32 + a is not label a: its voxels count as neither grain."""
    p, labels = scans[-1.5]
    c = gk.contacts(labels)
    radius, reach = metrology.reach_of(
        c.pairs, c.labels, np.bincount(labels.ravel())[c.labels], (1.0, 1.0, 1.0)
    )
    rest = ([0, 0, 0], list(labels.shape), [1.0, 1.0, 1.0], c.pairs, c.geometry["centre"],
            reach, radius, np.full(len(c), 0.9), 0.0, 1.0, 1.5, 0.1, 0.25, 2)  # fmt: skip
    a = int(c.pairs[0, 0])
    wide = labels.astype(np.uint64)
    wide[labels == a] += np.uint64(2**32)
    cleared = np.where(labels == a, 0, labels).astype(np.uint32)
    got = metrology.contact_caps(wide, None, *rest)
    np.testing.assert_array_equal(got, metrology.contact_caps(cleared, None, *rest))
    assert got[0, metrology.NA] == 0 < metrology.contact_caps(labels, None, *rest)[0, metrology.NA]


def test_refine_reads_uint16_labels_in_place(scans):
    """The neighbourhood sums read a uint16 volume as it is: what they allocate is far below a
    uint32 copy of it."""
    import tracemalloc

    p, labels = scans[0.0]
    lab = labels.astype(np.uint16)
    c = gk.contacts(lab, estimator="voxel")
    voxels = np.bincount(lab.ravel())[c.labels]
    faces = np.ones((len(c), 3))
    tracemalloc.start()
    try:
        metrology.refine(
            lab, None, c.pairs, c.geometry, faces, c.labels, voxels,
            spacing=(1.0, 1.0, 1.0), estimator="local", fn="contacts",
        )  # fmt: skip
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < lab.size  # a uint32 copy takes 4 * lab.size bytes


def test_no_contacts_with_grey():
    lab = np.zeros((12, 12, 12), np.uint32)
    lab[2:8, 2:8, 2:8] = 1
    grey = (lab > 0).astype(np.float32)
    for labels, g in ((lab, grey), (da.from_array(lab, chunks=5), da.from_array(grey, chunks=5))):
        c = gk.contacts(labels, grey=g)
        assert len(c) == 0 and len(c.rejected) == 0 and c.geometry["confidence"].shape == (0,)


# -- refusals ----------------------------------------------------------------------------------


def grey_cases():
    rng = np.random.default_rng(0)
    good = rng.random((12, 12, 12)).astype(np.float32)
    nan, inf = good.copy(), good.copy()
    nan[11, 11, 11] = np.nan
    inf[0, 0, 0] = np.inf
    return [
        ("shape", good[:, :, :11], ValueError, "shape of labels"),
        ("complex", good.astype(np.complex64), TypeError, "grey levels"),
        ("bool", good > 0.5, TypeError, "grey levels"),
        ("text", np.full((12, 12, 12), "a"), TypeError, "grey levels"),
        ("nan", nan, ValueError, "NaN"),
        ("inf", inf, ValueError, "NaN or infinity"),
    ]


@pytest.mark.parametrize("name, grey, error, text", grey_cases(), ids=[c[0] for c in grey_cases()])
@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_refused_grey(name, grey, error, text, route):
    labels = np.zeros((12, 12, 12), np.uint32)
    labels[1:6, 1:11, 1:11], labels[6:11, 1:11, 1:11] = 1, 2
    if route == "dask":
        labels = da.from_array(labels, chunks=5)
        grey = da.from_array(grey, chunks=5)
    with pytest.raises(error, match=f"contacts: .*{text}"):
        gk.contacts(labels, grey=grey)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(min_confidence=1.5), ValueError, "min_confidence"),
        (dict(min_confidence=-0.1), ValueError, "min_confidence"),
        (dict(min_confidence="0.5"), TypeError, "min_confidence"),
        (dict(min_confidence=True), TypeError, "min_confidence"),
        (dict(estimator="plane"), ValueError, "estimator"),
        (dict(estimator=1), TypeError, "estimator"),
        (dict(connectivity="corner", grey="scan"), TypeError, "corner"),
        (dict(grey="mixed"), TypeError, "grey must be"),
    ],
    ids=["conf-high", "conf-neg", "conf-str", "conf-bool", "est-name", "est-int", "corner", "mix"],
)
@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_refused_arguments(kwargs, error, text, route):
    labels = np.zeros((12, 12, 12), np.uint32)
    labels[1:6, 1:11, 1:11], labels[6:11, 1:11, 1:11] = 1, 2
    grey = (labels > 0).astype(np.float32)
    if route == "dask":
        labels = da.from_array(labels, chunks=5)
    if kwargs.get("grey") == "scan":
        kwargs = {**kwargs, "grey": grey}
    elif kwargs.get("grey") == "mixed":  # a NumPy scan with dask labels, or the reverse
        kwargs = {"grey": grey if route == "dask" else da.from_array(grey, chunks=5)}
    with pytest.raises(error, match=f"contacts: .*{text}"):
        gk.contacts(labels, **kwargs)


@pytest.mark.filterwarnings("ignore::grainkit._labels.NotLabelsWarning")  # no pore: on purpose
def test_levels_need_deep_pore_and_grain():
    labels = np.ones((12, 12, 12), np.uint32)
    labels[:, :, 6:] = 2
    with pytest.raises(ValueError, match="contacts: grey: no pore voxel"):
        gk.contacts(labels, grey=np.ones(labels.shape, np.float32))
