"""Shape columns of grainkit.measure and the sieve curve, against closed forms and SciPy."""

from __future__ import annotations

import numpy as np
import pytest
from scipy.spatial import ConvexHull, Delaunay, QhullError

import grainkit as gk
from grainkit._chunksums import shape_counts
from grainkit._shape import DIRECTIONS
from grainkit.synthetic import make_packing

SHAPE = ("surface_area", "sphericity", "convexity")


def ball(radius, spacing, rng):
    """Voxels of a ball of physical ``radius`` centred off the grid, with a margin."""
    sp = np.asarray(spacing)
    half = np.ceil((radius + 2) / sp).astype(int)
    centre = half * sp + rng.uniform(-0.5, 0.5, 3) * sp
    grids = np.meshgrid(*(np.arange(2 * h + 1) * s for h, s in zip(half, sp, strict=True)),
                        indexing="ij")  # fmt: skip
    r2 = sum((g - c) ** 2 for g, c in zip(grids, centre, strict=True))
    return (r2 <= radius**2).astype(np.uint32)


@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (1.5, 1.0, 1.0), (0.6, 0.8, 0.6)])
@pytest.mark.parametrize("radius_voxels", [5, 8, 13])
def test_ball_area_sphericity_convexity(spacing, radius_voxels):
    """Area within 3 % of the sphere of the same volume (balls of radius >= 5 voxels)."""
    rng = np.random.default_rng(radius_voxels)
    radius = radius_voxels * max(spacing)
    for _ in range(3):
        t = gk.measure(ball(radius, spacing, rng), spacing=spacing, properties=SHAPE)
        r = (3 * t["volume"][0] / (4 * np.pi)) ** (1 / 3)
        assert t["surface_area"][0] == pytest.approx(4 * np.pi * r * r, rel=0.03)
        assert t["sphericity"][0] == pytest.approx(1, abs=0.03)
        assert t["convexity"][0] == 1.0


def reference_crossings(grain):
    """Boundary crossings of a bool crop along each direction, the outside reading False."""
    pad = np.pad(grain, 1)
    n = [m - 1 for m in pad.shape]
    out = np.empty(13, np.int64)
    for k, d in enumerate(DIRECTIONS):
        a, b = np.maximum(-d, 0), np.maximum(d, 0)
        first = pad[a[0] : a[0] + n[0], a[1] : a[1] + n[1], a[2] : a[2] + n[2]]
        second = pad[b[0] : b[0] + n[0], b[1] : b[1] + n[1], b[2] : b[2] + n[2]]
        out[k] = np.count_nonzero(first != second)
    return out


def reference_hull(grain):
    """Brute force: every lattice point of the grain's box inside (or on) the hull of its
    centres, the axes along which it is one voxel thick dropped; -1 for no hull."""
    pts = np.argwhere(grain)
    if len(pts) == 0:
        return 0
    pts = pts - pts.min(axis=0)
    extent = pts.max(axis=0) + 1
    keep = extent > 1
    if keep.sum() == 0:
        return 1
    if keep.sum() == 1:
        return int(extent[keep][0])
    pts = pts[:, keep]
    box = np.argwhere(np.ones(extent[keep], bool))
    try:
        return int((Delaunay(pts).find_simplex(box, tol=1e-9) >= 0).sum())
    except QhullError:
        return -1


def native_counts(volume, label, box):
    """shape_counts of one grain of ``volume`` with the inclusive box (z0, z1, ..., x1)."""
    cross, hull = shape_counts(
        np.ascontiguousarray(volume, np.uint32),
        np.array([label], np.uint32),
        np.array([box], np.int64),
        1,
    )
    return cross[0], int(hull[0])


def ellipsoid(rng, shape):
    """A randomly oriented solid ellipsoid filling most of ``shape``."""
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    semi = rng.uniform(0.25, 0.5, 3) * min(shape)
    g = np.stack(np.meshgrid(*(np.arange(n) - (n - 1) / 2 for n in shape), indexing="ij"), -1)
    return (((g + rng.uniform(-0.5, 0.5, 3)) @ q / semi) ** 2).sum(-1) <= 1


def grain_of(kind, rng):
    """A seeded grain (bool array whose box is its own) of one kind."""
    shape = tuple(int(v) for v in rng.integers(5, 12, 3))
    if kind == "ball":
        return ball(float(rng.uniform(2, 5)), (1.0, 1.0, 1.0), rng).astype(bool)
    if kind == "ellipsoid":
        return ellipsoid(rng, shape)
    if kind == "blob":
        g = rng.random(shape) < rng.uniform(0.1, 0.6)
        g[tuple(int(rng.integers(0, s)) for s in shape)] = True
        return g
    if kind == "plate":  # one voxel thick along a random axis, concave outline
        g = rng.random(shape[:2]) < 0.5
        g[0, 0] = True
        return np.expand_dims(g, int(rng.integers(0, 3)))
    if kind == "slanted-plate":  # z + y = const: a plane not along the axes
        g = np.zeros((6, 6, shape[2]), bool)
        for z in range(6):
            g[z, 5 - z, rng.integers(0, shape[2], 3)] = True
        return g
    if kind == "line":
        g = np.zeros(shape[0], bool)
        g[[0, shape[0] - 1]] = True
        axis = int(rng.integers(0, 3))
        return g.reshape([shape[0] if a == axis else 1 for a in range(3)])
    if kind == "diagonal-line":
        n = shape[0]
        g = np.zeros((n, n, n), bool)
        g[np.arange(n), np.arange(n), rng.permutation(n) if rng.random() < 0.5 else 0] = True
        return g
    return np.ones((1, 1, 1), bool)  # "voxel"


KINDS = ["ball", "ellipsoid", "blob", "plate", "slanted-plate", "line", "diagonal-line", "voxel"]


@pytest.mark.parametrize("kind", KINDS)
def test_native_counts_against_brute_force(kind):
    """Each grain in a volume of other labels, by its own box, by a box with a margin of other
    labels and by a box that cuts it (what lies beyond the box is not the grain)."""
    rng = np.random.default_rng(KINDS.index(kind))
    for _ in range(4):
        grain = grain_of(kind, rng)
        grain = grain[
            np.ix_(*(np.flatnonzero(grain.any(axis=tuple({0, 1, 2} - {a}))) for a in range(3)))
        ]
        volume = rng.integers(2, 5, tuple(n + 4 for n in grain.shape)).astype(np.uint32)
        inner = tuple(slice(2, 2 + n) for n in grain.shape)
        volume[inner][grain] = 1
        own = [v for n in grain.shape for v in (2, 1 + n)]
        margin = [v for n in grain.shape for v in (1, 2 + n)]
        cut = [v for n in grain.shape for v in (2, 1 + max(1, n - 1))]
        for box in (own, margin, cut):
            crop = volume[box[0] : box[1] + 1, box[2] : box[3] + 1, box[4] : box[5] + 1] == 1
            cross, hull = native_counts(volume, 1, box)
            np.testing.assert_array_equal(cross, reference_crossings(crop))
            assert hull == reference_hull(crop), (kind, box)


@pytest.mark.parametrize(
    "grain, expected",
    [
        (np.ones((1, 1, 1), bool), 1),
        (np.array([[[1, 0, 0, 1]]], bool), 4),  # a line along x with a gap
        (np.array([[[1, 0, 1], [0, 1, 0]]], bool), 4),  # a plane one voxel thick: 2-D hull
        (np.eye(3, dtype=bool)[None], -1),  # a diagonal line in a plane: no 2-D hull
        (np.ones((3, 4, 5), bool), 60),
        (np.zeros((2, 2, 2), bool), 0),  # the label is not in its box
    ],
    ids=["voxel", "line", "flat", "diagonal", "box", "absent"],
)
def test_hull_degenerate(grain, expected):
    _, hull = native_counts(grain, 1, [v for n in grain.shape for v in (0, n - 1)])
    assert hull == expected


def test_native_counts_on_a_packing_and_its_threads():
    """Every grain of a packing against the references, on one thread and on several."""
    labels = make_packing(32, 20, seed=3)
    t = gk.measure(labels)
    cross, hull = shape_counts(labels, t["label"], t["bbox"], 1)
    again = shape_counts(labels, t["label"], t["bbox"], 0)
    np.testing.assert_array_equal(again[0], cross)
    np.testing.assert_array_equal(again[1], hull)
    for k, (lab, b) in enumerate(zip(t["label"], t["bbox"], strict=True)):
        crop = labels[b[0] : b[1] + 1, b[2] : b[3] + 1, b[4] : b[5] + 1] == lab
        np.testing.assert_array_equal(cross[k], reference_crossings(crop))
        assert hull[k] == reference_hull(crop)


def test_concave_grain_and_nan_for_no_hull():
    labels = np.zeros((12, 12, 12), np.uint32)
    labels[2:10, 2:10, 2:10] = 1
    labels[4:8, 4:8, 6:10] = 0  # a notch through one face: hull = the cube
    labels[1, 1, 1], labels[2, 2, 1] = 2, 2  # two voxels on a diagonal: no hull
    t = gk.measure(labels, properties=("convexity",))
    assert t["convexity"][0] == pytest.approx((512 - 64) / 512)
    assert np.isnan(t["convexity"][1])


@pytest.mark.parametrize("chunks", [(9, 11, 7), 40])
@pytest.mark.parametrize("spacing", [1.0, (2.0, 1.0, 0.5)])
def test_dask_route_gives_the_same_bits(chunks, spacing):
    da = pytest.importorskip("dask.array")
    labels = make_packing((40, 36, 44), 30, seed=4)
    t = gk.measure(labels, spacing=spacing, properties=SHAPE)
    d = gk.measure(da.from_array(labels, chunks=chunks), spacing=spacing, properties=SHAPE)
    for name in t:
        np.testing.assert_array_equal(d[name], t[name], err_msg=name)


def test_convexity_against_scipy_hull_volume():
    """The voxel count of the hull against qhull's volume of the same centres (Pick-like)."""
    labels = make_packing(48, 25, seed=7)
    t = gk.measure(labels, properties=("convexity",))
    for k in range(0, len(t), 5):
        lab, b = t["label"][k], t["bbox"][k]
        pts = np.argwhere(labels[b[0] : b[1] + 1, b[2] : b[3] + 1, b[4] : b[5] + 1] == lab)
        hull_count = t["voxels"][k] / t["convexity"][k]
        # The lattice points of a hull exceed its volume by about half its boundary layer.
        assert hull_count >= ConvexHull(pts).volume


def test_size_distribution_against_numpy():
    t = gk.measure(make_packing(48, 40, seed=2))
    psd = gk.size_distribution(t)
    order = np.argsort(t["equivalent_diameter"])
    passing = np.cumsum(t["volume"][order]) / t["volume"].sum()
    np.testing.assert_allclose(psd.passing, passing)
    np.testing.assert_array_equal(psd.size, t["equivalent_diameter"][order])
    for p, d in ((0.1, psd.d10), (0.3, psd.d30), (0.5, psd.d50), (0.6, psd.d60)):
        assert d == np.interp(p, passing, psd.size)
    assert psd.cu == psd.d60 / psd.d10 and psd.cc == psd.d30**2 / (psd.d10 * psd.d60)
    by_number = gk.size_distribution(t, by="number")
    np.testing.assert_allclose(by_number.passing, np.arange(1, len(t) + 1) / len(t))
    assert set(psd.summary()) == {"D10", "D30", "D50", "D60", "Cu", "Cc"}


def psd_table(d=(1.0, 2.0, 3.0), v=(1.0, 8.0, 27.0)):
    return {"equivalent_diameter": np.asarray(d), "volume": np.asarray(v)}


@pytest.mark.parametrize(
    "table, kwargs, error, match",
    [
        ({"volume": np.ones(2)}, {}, ValueError, "equivalent_diameter"),
        ({"equivalent_diameter": np.ones(2)}, {"by": "mass"}, ValueError, "by must be"),
        ({"equivalent_diameter": np.ones(2)}, {"by": 1}, TypeError, "by must be a str"),
        ({"equivalent_diameter": np.zeros(0), "volume": np.zeros(0)}, {}, ValueError, "no grain"),
        (psd_table(d=[1.0, -1.0, 2.0]), {}, ValueError, r"diameter must be .*got -1.0 at row 1"),
        (psd_table(d=[1.0, 2.0, np.nan]), {}, ValueError, r"got nan at row 2"),
        (psd_table(d=[np.inf, 2.0, 3.0]), {"by": "number"}, ValueError, r"got inf at row 0"),
        (psd_table(v=[1.0, -2.0, 3.0]), {}, ValueError, r"volume must be .*got -2.0 at row 1"),
        (psd_table(v=[1.0, 2.0, np.nan]), {}, ValueError, r"volume must be .*got nan at row 2"),
        (psd_table(v=[0.0, 0.0, 0.0]), {}, ValueError, "add up to 0"),
        (psd_table(d=np.ones((3, 2))), {}, ValueError, r"1-D.*shape \(3, 2\)"),
        (psd_table(d=np.float64(2.0)), {}, ValueError, r"1-D.*shape \(\)"),
        (psd_table(v=np.ones(4)), {}, ValueError, "3 and 4 values"),
        (psd_table(d=np.array(["1", "2", "3"])), {}, TypeError, "real numbers"),
        (np.ones(3), {}, TypeError, "table must be a Table"),
    ],
    ids=[
        "no-size",
        "bad-by",
        "by-type",
        "empty",
        "negative-size",
        "nan-size",
        "inf-size",
        "negative-volume",
        "nan-volume",
        "zero-volumes",
        "2-D",
        "scalar",
        "lengths",
        "text",
        "array",
    ],
)
def test_size_distribution_refusals(table, kwargs, error, match):
    with pytest.raises(error, match=match):
        gk.size_distribution(table, **kwargs)


def test_size_distribution_of_a_data_frame_and_zero_sizes():
    """A pandas frame is a table too; a size of 0 is a size (it passes first)."""
    pd = pytest.importorskip("pandas")
    t = {"equivalent_diameter": np.array([2.0, 0.0, 1.0]), "volume": np.array([1.0, 1.0, 2.0])}
    psd = gk.size_distribution(pd.DataFrame(t))
    np.testing.assert_array_equal(psd.size, [0.0, 1.0, 2.0])
    np.testing.assert_array_equal(psd.passing, [0.25, 0.75, 1.0])


def test_size_distribution_takes_the_partial_volume_sizes_when_the_table_has_them():
    """With ``grey_diameter`` and ``grey_volume`` (``measure(labels, grey=...)``) the default
    curve is theirs; a plain table, or ``size="equivalent_diameter"``, keeps the voxel counts."""
    plain = {"equivalent_diameter": np.array([1.0, 2.0, 3.0]), "volume": np.array([1.0, 1.0, 8.0])}
    grey = dict(plain, grey_diameter=np.array([2.0, 4.0, 6.0]), grey_volume=np.array([8.0, 1, 1]))
    default = gk.size_distribution(grey)
    np.testing.assert_array_equal(default.size, [2.0, 4.0, 6.0])
    np.testing.assert_allclose(default.passing, [0.8, 0.9, 1.0])
    voxels = gk.size_distribution(grey, size="equivalent_diameter")
    np.testing.assert_allclose(voxels.passing, gk.size_distribution(plain).passing)
    np.testing.assert_allclose(voxels.passing, [0.1, 0.2, 1.0])
