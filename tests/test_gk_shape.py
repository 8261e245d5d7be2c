"""Shape columns of grainkit.measure and the sieve curve, against closed forms and SciPy."""

from __future__ import annotations

import numpy as np
import pytest
from scipy.spatial import ConvexHull, Delaunay, QhullError

import grainkit as gk
from grainkit._shape import hull_voxels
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


def lattice_points_in_hull(grain):
    """Brute force: every voxel centre of the box inside the hull of the grain's centres."""
    pts = np.argwhere(grain)
    box = np.argwhere(np.ones(grain.shape, bool))
    try:
        return int((Delaunay(pts).find_simplex(box, tol=1e-9) >= 0).sum())
    except QhullError:
        return None


@pytest.mark.parametrize("seed", range(6))
def test_hull_voxels_against_delaunay(seed):
    rng = np.random.default_rng(seed)
    shape = tuple(rng.integers(3, 9, 3))
    grain = rng.random(shape) < rng.uniform(0.1, 0.6)
    grain[tuple(rng.integers(0, s) for s in shape)] = True
    expected = lattice_points_in_hull(grain)
    if expected is not None:
        assert hull_voxels(grain) == expected


@pytest.mark.parametrize(
    "grain, expected",
    [
        (np.ones((1, 1, 1), bool), 1),
        (np.array([[[1, 0, 0, 1]]], bool), 4),  # a line along x with a gap
        (np.array([[[1, 0, 1], [0, 1, 0]]], bool), 4),  # a plane one voxel thick: 2-D hull
        (np.eye(3, dtype=bool)[None], -1),  # a diagonal line in a plane: no 2-D hull
        (np.ones((3, 4, 5), bool), 60),
    ],
    ids=["voxel", "line", "flat", "diagonal", "box"],
)
def test_hull_voxels_degenerate(grain, expected):
    assert hull_voxels(grain) == expected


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


@pytest.mark.parametrize(
    "table, kwargs, error, match",
    [
        ({"volume": np.ones(2)}, {}, ValueError, "equivalent_diameter"),
        ({"equivalent_diameter": np.ones(2)}, {"by": "mass"}, ValueError, "by must be"),
        ({"equivalent_diameter": np.ones(2)}, {"by": 1}, TypeError, "by must be a str"),
        ({"equivalent_diameter": np.zeros(0), "volume": np.zeros(0)}, {}, ValueError, "no grain"),
    ],
    ids=["no-size", "bad-by", "by-type", "empty"],
)
def test_size_distribution_refusals(table, kwargs, error, match):
    with pytest.raises(error, match=match):
        gk.size_distribution(table, **kwargs)
