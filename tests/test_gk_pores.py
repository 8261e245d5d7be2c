"""The pore space: local thickness, the pore network, permeability and formation factor."""

from __future__ import annotations

from pathlib import Path

import dask.array as da
import numpy as np
import pytest
from scipy import ndimage

from grainkit._pores import (
    FACES,
    _distance2,
    formation_factor,
    local_thickness,
    permeability,
    pore_network,
    pore_size_distribution,
    tortuosity,
    voxel_units,
)

BEREA = Path(__file__).resolve().parents[2] / "shared" / "data" / "berea_200.npz"


def blobs(shape: tuple[int, int, int], seed: int, sigma: float = 1.5) -> np.ndarray:
    """A random pore space of smooth blobs, about half the volume."""
    rng = np.random.default_rng(seed)
    return ndimage.gaussian_filter(rng.random(shape), sigma) > 0.5


def brute_thickness(space: np.ndarray, spacing: tuple[float, float, float]) -> np.ndarray:
    """The definition itself: every pore voxel's ball (radius: its distance to the nearest voxel
    outside ``space``, from all of them) painted on every voxel it covers."""
    s = np.asarray(spacing)
    grid = np.indices(space.shape).reshape(3, -1).T
    outside = grid[~space.reshape(-1)]
    inside = grid[space.reshape(-1)]
    r2 = np.array([(((outside - c) * s) ** 2).sum(1).min() for c in inside])
    cubic = len(set(spacing)) == 1 or all(float(v / min(s)) ** 2 % 1 == 0 for v in s)
    best = np.zeros(len(grid))
    for c, v in zip(inside, r2, strict=True):
        d = (((grid - c) * s) ** 2).sum(1)
        cover = d < (v if cubic else v * (1 - 1e-6))  # ties left out, as documented
        best[cover] = np.maximum(best[cover], v)
    return (2 * np.sqrt(best)).reshape(space.shape)


def tube(radius: int, length: int = 6) -> tuple[np.ndarray, int]:
    n = 2 * radius + 8
    c = n // 2
    _, y, x = np.ogrid[:length, :n, :n]
    return np.broadcast_to((y - c) ** 2 + (x - c) ** 2 < radius**2, (length, n, n)), c


# -- local thickness ------------------------------------------------------------------------


@pytest.mark.parametrize("radius", [5, 8, 13, 21, 30])
def test_thickness_of_a_cylinder_is_its_diameter(radius: int) -> None:
    pore, c = tube(radius)
    t = local_thickness(pore)
    # Every voxel of the disc lies in the ball centred on the axis (radius >= R): 2R exactly
    # on the axis, and 2R over the whole cross-section when the axis is on voxel centres.
    assert t[:, c, c] == pytest.approx(2 * radius)
    assert np.all(t[pore] == t[0, c, c])
    assert np.all(t[~pore] == 0)


def test_thickness_of_a_sphere_is_that_of_its_centre_ball() -> None:
    z, y, x = np.ogrid[:31, :31, :31]
    sphere = (z - 15) ** 2 + (y - 15) ** 2 + (x - 15) ** 2 < 12**2
    t = local_thickness(sphere, spacing=0.5)
    # The centre's ball: its nearest solid voxel, the smallest integer >= 144 that is a sum
    # of three squares, found by brute force.
    r2 = min(a * a + b * b + c * c for a in range(14) for b in range(14) for c in range(14)
             if a * a + b * b + c * c >= 144)  # fmt: skip
    assert np.all(t[sphere] == np.float32(2 * np.sqrt(r2) * 0.5))


@pytest.mark.parametrize(
    "spacing, shell",
    [
        ((1.0, 1.0, 1.0), True),
        ((2.0, 1.0, 1.0), True),
        ((1.3, 0.7, 1.0), True),
        ((0.25, 0.5, 0.5), True),
        # pores cut by the faces: balls centred on the faces, neighbours beyond them
        ((1.0, 1.0, 1.0), False),
        ((1.0, 2.0, 1.0), False),
        ((1.3, 0.7, 1.0), False),
    ],
)
def test_thickness_equals_the_definition(spacing: tuple[float, float, float], shell: bool) -> None:
    pore = blobs((12, 13, 14), seed=3)
    if shell:  # a solid shell: every pore voxel's nearest solid lies in its own volume
        pore[[0, -1]] = pore[:, [0, -1]] = pore[:, :, [0, -1]] = False
    ref = brute_thickness(pore, spacing)
    got = local_thickness(pore, spacing=spacing)
    np.testing.assert_allclose(got, ref, rtol=2e-7)


def scipy_squared(pore: np.ndarray, sides: tuple[float, float, float]) -> np.ndarray:
    """Squared distance to the nearest solid voxel, from SciPy's nearest voxel (exact sums)."""
    near = ndimage.distance_transform_edt(
        pore, sampling=sides, return_distances=False, return_indices=True
    )
    step = (near - np.indices(pore.shape)) * np.asarray(sides)[:, None, None, None]
    return (step**2).sum(0)


@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (2.0, 1.0, 3.0), (1.3, 0.7, 1.0)])
@pytest.mark.parametrize("solid", [False, True])
def test_squared_distance_is_scipys(spacing: tuple[float, float, float], solid: bool) -> None:
    pore = blobs((9, 20, 23), seed=4)
    sides, _ = voxel_units(spacing)
    image = ~pore if solid else pore
    ref = scipy_squared(pore, sides)
    got = _distance2(image, sides, 0, solid=solid)
    np.testing.assert_allclose(got, ref, rtol=1e-6)
    if spacing != (1.3, 0.7, 1.0):  # integer squared sides: exact
        np.testing.assert_array_equal(got, ref)
    # a view strided along z and y (read in place), and one strided along x
    np.testing.assert_array_equal(
        _distance2(image[::2, 3:], sides, 0, solid=solid),
        _distance2(image[::2, 3:].copy(), sides, 0, solid=solid),
    )
    np.testing.assert_allclose(_distance2(image[:, :, ::2], sides, 0, solid=solid),
                               scipy_squared(pore[:, :, ::2], sides), rtol=1e-6)  # fmt: skip


def test_thickness_reads_a_memory_mapped_scan(tmp_path: Path) -> None:
    pore = blobs((12, 13, 14), seed=6)
    np.save(tmp_path / "pore.npy", pore)
    scan = np.load(tmp_path / "pore.npy", mmap_mode="r")
    assert not scan.flags.writeable
    np.testing.assert_allclose(local_thickness(scan), brute_thickness(pore, (1.0,) * 3), rtol=2e-7)


def test_thickness_of_balls_beyond_the_tables() -> None:
    # A slab 140 voxels thick: squared radii up to 70^2, past the integer tables (4096).
    pore = np.zeros((144, 3, 5), bool)
    pore[2:142] = True
    t = local_thickness(pore)
    # The widest ball, of squared radius 70^2, is centred on planes 71 and 72 and covers the
    # voxels within 70 of them: planes 2 .. 141, all of the slab.
    np.testing.assert_array_equal(t[2:142], 140)
    assert np.all(t[[0, 1, 142, 143]] == 0)


def test_thickness_with_a_mask_treats_outside_as_wall() -> None:
    pore = np.ones((8, 30, 30), bool)
    pore[0, 0, 0] = False  # one solid voxel, far from the mask
    _, y, x = np.ogrid[:8, :30, :30]
    mask = np.broadcast_to((y - 15) ** 2 + (x - 15) ** 2 < 9**2, pore.shape)
    t = local_thickness(pore, mask=mask)
    np.testing.assert_array_equal(t, local_thickness(pore & mask))
    assert t[4, 15, 15] == 18 and np.all(t[~mask] == 0)


@pytest.mark.parametrize(
    "chunks, spacing",
    [((64, 64, 64), 1.0), ((50, 73, 200), 1.0), ((17, 40, 33), (2.0, 1.0, 1.5))],
)
def test_thickness_on_dask_is_identical(chunks: tuple[int, ...], spacing) -> None:
    pore = blobs((60, 70, 80), seed=5, sigma=3.0)
    mask = np.ones(pore.shape, bool)
    mask[:, :5] = False
    want = local_thickness(pore, spacing=spacing, mask=mask)
    lazy = local_thickness(da.from_array(pore, chunks=chunks), spacing=spacing, mask=mask)
    assert isinstance(lazy, da.Array) and lazy.chunks == da.from_array(pore, chunks=chunks).chunks
    np.testing.assert_array_equal(lazy.compute(), want)


@pytest.mark.parametrize("wrap", [np.asarray, lambda a: da.from_array(a, chunks=4)])
@pytest.mark.parametrize(
    "pore, kwargs, error, text",
    [
        (np.zeros((6, 6, 6), np.uint8), {}, TypeError, "boolean"),
        (np.zeros((6, 6), bool), {}, ValueError, "3-D"),
        (np.zeros((6, 6, 6), bool), {}, ValueError, "no pore"),
        (np.ones((6, 6, 6), bool), {}, ValueError, "no solid"),
        (np.eye(6, dtype=bool)[None].repeat(6, 0), {"mask": np.ones((6, 6, 5), bool)},
         ValueError, "shape"),
        (np.eye(6, dtype=bool)[None].repeat(6, 0), {"mask": np.zeros((6, 6, 6), bool)},
         ValueError, "no pore voxel inside mask"),
        (np.eye(6, dtype=bool)[None].repeat(6, 0), {"spacing": 0.0}, ValueError, "spacing"),
    ],
)  # fmt: skip
def test_thickness_refusals(wrap, pore, kwargs, error, text) -> None:
    with pytest.raises(error, match=text):
        out = local_thickness(wrap(pore), **kwargs)
        out.compute() if isinstance(out, da.Array) else None


def test_pore_size_distribution_by_volume() -> None:
    pore = blobs((30, 30, 30), seed=2, sigma=2.0)
    t = local_thickness(pore, spacing=0.1)
    values = np.sort(t[t > 0])
    psd = pore_size_distribution(t)
    # passing at each distinct thickness: the share of the pore voxels no thicker
    np.testing.assert_array_equal(psd.size, np.unique(values))
    np.testing.assert_allclose(psd.passing, [np.mean(values <= v) for v in psd.size])
    assert psd.by == "volume" and psd.size[0] <= psd.d50 <= psd.size[-1]
    lazy = pore_size_distribution(da.from_array(t, chunks=11))
    np.testing.assert_array_equal(lazy.passing, psd.passing)
    with pytest.raises(ValueError, match="no pore"):
        pore_size_distribution(np.zeros((3, 3, 3)))
    with pytest.raises(TypeError, match="float"):
        pore_size_distribution(np.zeros((3, 3, 3), np.uint8))


# -- the pore network ---------------------------------------------------------------------------


def dumbbell() -> tuple[np.ndarray, dict]:
    """Two spherical pores of radius 10 joined by a tube of radius 3 along x."""
    z, y, x = np.ogrid[:24, :24, :48]
    r2 = (z - 12) ** 2 + (y - 12) ** 2
    pore = (
        (r2 + (x - 12) ** 2 < 100) | (r2 + (x - 35) ** 2 < 100) | ((r2 < 9) & (x > 12) & (x < 36))
    )
    return np.asarray(pore), {"R": 10, "r": 3}


def face_pairs(regions: np.ndarray) -> set[tuple[int, int]]:
    """Pairs of labels that share a voxel face, by plain shifted comparisons."""
    out = set()
    for axis in range(3):
        a = np.moveaxis(regions, axis, 0)
        lo, hi = a[:-1].ravel(), a[1:].ravel()
        hit = (lo != hi) & (lo > 0) & (hi > 0)
        out |= {
            (min(u, v), max(u, v)) for u, v in zip(lo[hit].tolist(), hi[hit].tolist(), strict=True)
        }
    return out


def test_network_of_a_dumbbell() -> None:
    pore, size = dumbbell()
    net = pore_network(pore, spacing=0.5)
    assert len(net.pores) == 2 and net.throats["pores"].tolist() == [[1, 2]]
    p, t = net.pores, net.throats
    np.testing.assert_allclose(p["inscribed_diameter"], 2 * size["R"] * 0.5, atol=0.5)
    assert t["inscribed_diameter"][0] == pytest.approx(2 * size["r"] * 0.5, abs=0.5)
    # The wall of each sphere: its area less the tube's mouth, within the estimate's few %.
    wall = 4 * np.pi * (size["R"] * 0.5) ** 2 - np.pi * (size["r"] * 0.5) ** 2
    np.testing.assert_allclose(p["surface_area"], wall, rtol=0.08)
    assert np.all(t["length"] == pytest.approx(np.linalg.norm(np.diff(p["centroid"], axis=0))))
    assert t["conduit_lengths"].sum() >= t["length"][0] - 1e-9
    np.testing.assert_array_equal(p["faces"], False)


def test_network_partitions_the_pore_space() -> None:
    pore = blobs((40, 44, 48), seed=7, sigma=2.5)
    mask = np.ones(pore.shape, bool)
    mask[:, :, :6] = False
    net = pore_network(pore, mask=mask, spacing=(1.0, 0.5, 0.5))
    r, p = net.regions, net.pores
    np.testing.assert_array_equal(r > 0, pore & mask)  # every pore voxel in exactly one pore
    n = len(p)
    np.testing.assert_array_equal(np.unique(r), np.arange(n + 1))
    for k in range(1, n + 1):  # each pore is one connected piece
        assert ndimage.label(r == k, structure=np.ones((3, 3, 3)))[1] == 1
    assert {tuple(q) for q in net.throats["pores"].tolist()} == face_pairs(r)
    counts = np.bincount(r.ravel())[1:]
    np.testing.assert_allclose(p["volume"], counts * 0.25)
    com = np.array(ndimage.center_of_mass(r > 0, r, np.arange(1, n + 1))) * [1.0, 0.5, 0.5]
    np.testing.assert_allclose(p["centroid"], com, atol=1e-9)
    for f, name in enumerate(FACES):
        axis, high = divmod(f, 2)
        face = np.take(r, -1 if high else 0, axis=axis)
        np.testing.assert_array_equal(p["faces"][:, f], np.isin(p["label"], face), err_msg=name)
    rim = mask & ~ndimage.binary_erosion(mask, border_value=1)
    np.testing.assert_array_equal(p["on_mask_edge"], np.isin(p["label"], r[rim]))
    area = np.zeros(len(net.throats))
    for axis, face_area in enumerate((0.25, 0.5, 0.5)):
        a = np.moveaxis(r, axis, 0)
        lo, hi = a[:-1], a[1:]
        hit = (lo != hi) & (lo > 0) & (hi > 0)
        keys = np.minimum(lo, hi)[hit] * (n + 1) + np.maximum(lo, hi)[hit]
        rows = np.searchsorted(
            net.throats["pores"][:, 0] * (n + 1) + net.throats["pores"][:, 1], keys
        )
        np.add.at(area, rows, face_area)
    np.testing.assert_allclose(net.throats["area"], area)


def test_throat_perimeter_is_the_outline_of_its_faces() -> None:
    # Two slabs of pore joined through a square hole of 5 x 7 voxels in a wall normal to z.
    pore = np.ones((20, 16, 16), bool)
    pore[10] = False
    pore[10, 4:9, 3:10] = True
    net = pore_network(pore, spacing=(1.0, 2.0, 3.0))
    hole = [i for i, (a, b) in enumerate(net.throats["pores"].tolist())]
    assert len(net.pores) >= 2 and len(hole) >= 1
    # The outline of the hole: 2 sides of 7 voxels along x (3 each), 2 of 5 along y (2 each).
    assert net.throats["perimeter"].sum() == pytest.approx(2 * 7 * 3 + 2 * 5 * 2)


def test_throat_cross_section_is_the_section_normal_to_the_pores() -> None:
    # two balls joined by a tube of radius 4; along x the interface is a flat disc, along the
    # diagonal of (y, x) a staircase whose faces overcount the section by up to sqrt(2)
    z, y, x = np.ogrid[:24, :64, :64]
    along = {
        "x": ((16, 16), (16, 48), (z - 12) ** 2 + (y - 16) ** 2),
        "diagonal": ((16, 16), (48, 48), (z - 12) ** 2 + (y - x) ** 2 / 2),
    }
    for name, (a, b, off_axis) in along.items():
        pore = (z - 12) ** 2 + (y - a[0]) ** 2 + (x - a[1]) ** 2 < 100
        pore |= (z - 12) ** 2 + (y - b[0]) ** 2 + (x - b[1]) ** 2 < 100
        pore |= (off_axis < 16) & (y + x > sum(a)) & (y + x < sum(b))
        t = pore_network(pore).throats
        assert len(t) == 1, name
        if name == "x":
            assert t["cross_section"][0] == t["area"][0]
        else:
            assert t["area"][0] > 1.25 * t["cross_section"][0]
            assert t["cross_section"][0] == pytest.approx(np.pi * 16, rel=0.2)


def test_network_on_dask_is_the_same() -> None:
    pore = blobs((40, 44, 48), seed=8, sigma=2.5)
    want = pore_network(pore)
    got = pore_network(da.from_array(pore, chunks=(13, 20, 48)))
    np.testing.assert_array_equal(got.regions, want.regions)
    for name in want.throats:
        np.testing.assert_array_equal(got.throats[name], want.throats[name])


def test_network_writes_vtk_and_openpnm(tmp_path: Path) -> None:
    net = pore_network(dumbbell()[0])
    path = tmp_path / "net.vtk"
    net.to_vtk(path)
    text = path.read_text().splitlines()
    assert "POINTS 2 double" in text and "LINES 1 3" in text and "2 0 1" in text
    op = pytest.importorskip("openpnm")
    pn = net.to_openpnm()
    assert isinstance(pn, op.network.Network) and (pn.Np, pn.Nt) == (2, 1)
    np.testing.assert_array_equal(pn["throat.conns"], [[0, 1]])
    np.testing.assert_allclose(pn["pore.volume"], net.pores["volume"])


@pytest.mark.parametrize("wrap", [np.asarray, lambda a: da.from_array(a, chunks=4)])
@pytest.mark.parametrize(
    "pore, error, text",
    [
        (np.zeros((6, 6, 6), np.int32), TypeError, "boolean"),
        (np.zeros((6, 6, 6), bool), ValueError, "no pore"),
        (np.ones((6, 6, 6), bool), ValueError, "no solid"),
    ],
)
def test_network_refusals(wrap, pore, error, text) -> None:
    with pytest.raises(error, match=text):
        pore_network(wrap(pore))


# -- transport -------------------------------------------------------------------------------


def bundle(radius: int, axis: int = 0) -> tuple[np.ndarray, float]:
    """Four straight tubes of ``radius`` along ``axis``; their Poiseuille permeability."""
    n, length = 4 * radius + 4, 3 * radius
    _, y, x = np.ogrid[:length, :n, :n]
    pore = np.zeros((length, n, n), bool)
    for cy in (n // 4, 3 * n // 4):
        for cx in (n // 4, 3 * n // 4):
            pore |= (y - cy) ** 2 + (x - cx) ** 2 < radius**2
    pore = np.moveaxis(pore, 0, axis)
    return np.ascontiguousarray(pore), 4 * np.pi * radius**4 / 8 / n**2


@pytest.mark.parametrize("radius, axis", [(8, 0), (12, 1), (8, 2)])
def test_tube_bundle_permeability_and_formation_factor(radius: int, axis: int) -> None:
    pytest.importorskip("openpnm")
    pore, poiseuille = bundle(radius, axis)
    spacing = 2e-6
    net = pore_network(pore, spacing=spacing)
    k = permeability(network=net, axis=axis)
    assert k.value / spacing**2 == pytest.approx(poiseuille, rel=0.1)
    f = formation_factor(network=net, axis=axis)
    assert f.value == pytest.approx(1 / pore.mean(), rel=1e-6)
    assert tortuosity(network=net, axis=axis).value == pytest.approx(1.0, rel=1e-6)
    assert (k.pores, k.trimmed, k.trimmed_volume) == (4, 0, 0.0)


# Exact Stokes conductances (viscosity 1, per unit length) of straight ducts, Boussinesq's
# solutions: circle of radius r, square of side a, equilateral triangle of side s.
DUCTS = [
    ("circle", lambda r: (np.pi * r**2, 2 * np.pi * r, np.pi * r**4 / 8)),
    ("square", lambda a: (a * a, 4 * a, 0.0351443 * a**4)),
    ("triangle", lambda s: (np.sqrt(3) / 4 * s * s, 3 * s, np.sqrt(3) * s**4 / 320)),
]


@pytest.mark.parametrize("name, duct", DUCTS, ids=[d[0] for d in DUCTS])
@pytest.mark.parametrize("size", [1.0, 7.5])
def test_duct_conductance_is_exact_for_the_ideal_shapes(name, duct, size: float) -> None:
    from grainkit._pores import duct_conductance

    area, length, exact = duct(size)
    staircase = length * 4 / np.pi  # the mean outline of voxel edges over such a curve
    assert duct_conductance(np.array([area]), np.array([staircase]))[0] == pytest.approx(
        exact, rel=2e-4
    )


def test_frustum_conductance_matches_poiseuille_along_a_cone() -> None:
    from scipy.integrate import quad

    from grainkit._pores import _taper

    r_body, r_end, length = 5.0, 2.0, 9.0

    def radius(x: float) -> float:
        return r_body + (r_end - r_body) * x / length

    resistance = quad(lambda x: 8 / (np.pi * radius(x) ** 4), 0, length)[0]
    got = _taper(np.pi * r_end**4 / 8, np.array(r_end), np.array(r_body), np.array(length))
    assert float(got) == pytest.approx(1 / resistance, rel=1e-9)
    straight = _taper(np.pi * 2.0**4 / 8, np.array(2.0), np.array(2.0), np.array(length))
    assert float(straight) == pytest.approx(np.pi * 2.0**4 / 8 / length, rel=1e-12)


@pytest.mark.xfail(
    strict=True,
    reason="the shape-factor model has no slit: a cross-section of shape factor near 0 is "
    "given the triangle's or the square's k, two to three times the slit's b^3 W / 12",
)
@pytest.mark.parametrize("gap", [4, 10])
def test_slit_permeability_is_that_of_parallel_plates(gap: int) -> None:
    pytest.importorskip("openpnm")
    pore = np.zeros((40, gap + 4, 40), bool)
    pore[:, 2 : 2 + gap, :] = True
    k = permeability(pore, axis=0)
    assert k.value == pytest.approx(gap**2 / 12 * pore.mean(), rel=0.1)


def test_transport_trims_isolated_pores_and_refuses_without_a_path() -> None:
    pytest.importorskip("openpnm")
    pore, _ = bundle(8)
    z, y, x = np.ogrid[: pore.shape[0], : pore.shape[1], : pore.shape[2]]
    pore = pore | ((z - 12) ** 2 + (y - 18) ** 2 + (x - 18) ** 2 < 16)  # a closed vug between
    k = permeability(pore, axis=0)
    assert (k.pores, k.trimmed) == (4, 1) and 0 < k.trimmed_volume < 0.1
    closed = pore.copy()
    closed[10] = False
    for wrap in (np.asarray, lambda a: da.from_array(a, chunks=10)):
        with pytest.raises(ValueError, match="no percolating path along axis 0"):
            formation_factor(wrap(closed), axis=0)
    with pytest.raises(ValueError, match="axis"):
        permeability(pore, axis=3)
    with pytest.raises(TypeError, match="not both"):
        permeability(pore, network=pore_network(pore))


@pytest.mark.skipif(not BEREA.exists(), reason="shared data berea_200.npz not present")
def test_berea_network_partitions_its_pore_space() -> None:
    im = np.load(BEREA)["im"][:100, :100, :100]
    net = pore_network(im)
    np.testing.assert_array_equal(net.regions > 0, im)
    assert {tuple(q) for q in net.throats["pores"].tolist()} == face_pairs(net.regions)
    assert np.all(
        net.throats["inscribed_diameter"]
        <= net.pores["inscribed_diameter"][net.throats["pores"] - 1].min(axis=1) + 1e-6
    )


def test_pores_job_writes_its_folder(tmp_path: Path) -> None:
    pytest.importorskip("openpnm")
    from grainkit._pores import pores_job

    pore, _ = bundle(8)
    np.save(tmp_path / "tubes.npy", pore)
    out = pores_job(tmp_path / "tubes.npy", tmp_path / "out", axes=(0, 1))
    names = {p.name for p in (tmp_path / "out").iterdir()}
    assert names == {"pores.csv", "throats.csv", "network.vtk", "pore_sizes.csv", "transport.csv"}
    lines = (tmp_path / "out" / "transport.csv").read_text().splitlines()
    assert lines[2].startswith("1,nan") and "no percolating path" in lines[2]
    assert out["transport"][0][2] == pytest.approx(1 / pore.mean())
    read = []
    pores_job(
        tmp_path / "tubes.npy",
        tmp_path / "again",
        axes=(0,),
        reader=lambda path: read.append(path) or np.load(path),
    )
    assert read == [tmp_path / "tubes.npy"]


def test_outputs_are_refused_before_any_work(tmp_path: Path) -> None:
    from grainkit._pores import pores_job

    pore, _ = bundle(8)
    np.save(tmp_path / "tubes.npy", pore)
    (tmp_path / "out").mkdir()
    mine = tmp_path / "out" / "pores.csv"
    mine.write_text("my own table\n")
    with pytest.raises(FileExistsError, match="pores.csv"):
        pores_job(tmp_path / "tubes.npy", tmp_path / "out")
    assert mine.read_text() == "my own table\n"
    assert {p.name for p in (tmp_path / "out").iterdir()} == {"pores.csv"}
    net = pore_network(pore)
    vtk = tmp_path / "net.vtk"
    vtk.mkdir()
    with pytest.raises(ValueError, match="folder"):
        net.to_vtk(vtk, overwrite=True)


def test_pores_command(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("openpnm")
    from grainkit.cli import main

    pore, _ = bundle(8)
    np.save(tmp_path / "tubes.npy", pore)
    out = str(tmp_path / "out")
    assert main(["pores", str(tmp_path / "tubes.npy"), "-o", out, "--axes", "0", "-q"]) == 0
    before = (tmp_path / "out" / "transport.csv").read_bytes()
    assert main(["pores", str(tmp_path / "tubes.npy"), "-o", out, "-q"]) == 1
    assert "pass --overwrite" in capsys.readouterr().err
    assert (tmp_path / "out" / "transport.csv").read_bytes() == before
    with pytest.raises(SystemExit):
        main(["pores", str(tmp_path / "tubes.npy"), "-o", out, "--axes", "3"])
