"""grainkit.curvatures, grain_mesh and rasterise against the kernels, SciPy and closed forms."""

from __future__ import annotations

import numpy as np
import pytest

import sorvix
from grainkit import curvatures, grain_mesh, rasterise
from grainkit.synthetic import icosphere


def test_curvatures_are_the_kernel_rows_and_fit_a_sphere():
    v, f = icosphere(4, radius=7.0)
    mean, gaussian, area = curvatures(v, f)
    rows = np.array(sorvix.computeCurvatures(f, v))
    np.testing.assert_array_equal(np.stack([mean, gaussian, area], 1), rows)
    assert all(a.flags.c_contiguous and a.shape == (len(v),) for a in (mean, gaussian, area))
    np.testing.assert_allclose(mean, -1 / 7, rtol=0.02)  # outward faces: H < 0 on a sphere
    np.testing.assert_allclose(gaussian, 1 / 49, rtol=0.05)
    assert area.sum() == pytest.approx(4 * np.pi * 49, rel=0.005)
    # float32 vertices and int32 faces go in as they are; a reversed mesh flips H only
    m32, g32, a32 = curvatures(v.astype(np.float32), f[:, ::-1].astype(np.int32))
    np.testing.assert_allclose(m32, -mean, rtol=1e-4)  # float32 vertices: rounded positions
    np.testing.assert_allclose(g32, gaussian, rtol=1e-3)


def test_unused_vertex_gets_nan_inf_zero():
    v = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [5, 5, 5]]
    mean, gaussian, area = curvatures(v, [[0, 1, 2]])
    assert np.isnan(mean[3]) and gaussian[3] == np.inf and area[3] == 0


def ball(radius, shape=(40, 42, 44), centre=(19.3, 21.0, 22.6), label=5):
    z, y, x = np.indices(shape)
    d2 = (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2
    labels = np.where(d2 <= radius**2, label, 0).astype(np.int32)
    labels[0, 0, 0] = 9  # another grain, left alone
    return labels


def test_grain_mesh_of_a_ball_is_outward_and_curved_as_one():
    labels = ball(9.5)
    verts, faces = grain_mesh(labels, 5)
    assert verts.min(0).tolist() > [8, 10, 12] and verts.max(0).tolist() < [30, 32, 34]
    a, b, c = (verts[faces[:, k]].astype(np.float64) for k in range(3))
    volume = np.einsum("ij,ij->i", a, np.cross(b - a, c - a)).sum() / 6
    assert volume == pytest.approx(4 / 3 * np.pi * 9.5**3, rel=0.05)  # > 0: outward faces
    mean, gaussian, area = curvatures(verts, faces)
    assert np.median(mean) == pytest.approx(-1 / 9.5, rel=0.1)
    assert (gaussian * area).sum() == pytest.approx(4 * np.pi, rel=1e-6)  # Gauss-Bonnet
    with pytest.raises(ValueError, match="label 6 is not in labels"):
        grain_mesh(labels, 6)


def test_grain_mesh_finds_the_grain_slab_by_slab(monkeypatch):
    import tracemalloc

    import grainkit._blocks

    labels = ball(6.0, shape=(160, 80, 80), centre=(80.2, 40.0, 40.5))
    whole = grain_mesh(labels, 5)  # also imports SciPy and scikit-image before tracing
    monkeypatch.setattr(grainkit._blocks, "_SLAB_VOXELS", labels[0].size * 8)
    tracemalloc.start()
    try:
        sliced = grain_mesh(labels, 5)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    for a, b in zip(whole, sliced, strict=True):
        np.testing.assert_array_equal(a, b)
    assert peak < labels.size / 2  # no mask of the whole volume (one byte per voxel)


def test_rasterise_a_tetrahedron_exactly():
    nodes = [[0, 0, 0], [4, 0, 0], [0, 4, 0], [0, 0, 4]]
    vol = rasterise([[0, 1, 2, 3]], nodes, (6, 6, 6))
    z, y, x = np.indices(vol.shape)
    np.testing.assert_array_equal(vol, (z + y + x <= 4).astype(np.uint32))


def test_rasterise_a_delaunay_mesh_against_scipy():
    from scipy.spatial import ConvexHull, Delaunay

    rng = np.random.default_rng(3)
    nodes = rng.uniform(-2, 22, (40, 3))
    mesh = Delaunay(nodes)
    shape = (20, 21, 22)
    vol = rasterise(mesh.simplices, nodes, shape, threads=1)
    points = np.indices(shape).reshape(3, -1).T.astype(np.float64)
    simplex = mesh.find_simplex(points)
    inside = simplex >= 0
    # barycentric coordinates of each point in its simplex: away from faces, no rounding doubt
    t = mesh.transform[simplex[inside]]
    bary = np.einsum("ijk,ik->ij", t[:, :3], points[inside] - t[:, 3])
    bary = np.column_stack([bary, 1 - bary.sum(1)])
    clear = np.zeros(len(points), bool)
    clear[inside] = bary.min(1) > 1e-4
    flat = vol.ravel()
    np.testing.assert_array_equal(flat[clear], simplex[clear] + 1)
    hull = ConvexHull(nodes).equations  # normal . p + offset > 0 outside
    outside = (points @ hull[:, :3].T + hull[:, 3]).max(1) > 1e-4
    np.testing.assert_array_equal(flat[outside], 0)
    # per-tetrahedron values, 0 leaving a tetrahedron as background, into a given array
    values = rng.integers(0, 5, len(mesh.simplices)).astype(np.int64)
    out = np.full(shape, 77, np.uint32)
    assert rasterise(mesh.simplices, nodes, shape, labels=values, out=out, threads=1) is out
    want = np.where(vol > 0, np.concatenate([[0], values])[vol], 0)
    np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: curvatures(np.zeros((3, 3)), np.zeros((1, 3))), TypeError, "faces must be an"),
        (lambda: curvatures(np.zeros((3, 2)), [[0, 1, 2]]), ValueError, r"shape \(n, 3\)"),
        (lambda: curvatures(np.zeros((3, 3)), [[0, 1, 3]]), ValueError, "0..2; got 3"),
        (lambda: curvatures(np.zeros((3, 3)), [[0, -1, 2]]), ValueError, "got -1"),
        (lambda: rasterise([[0, 1, 2, 4]], np.zeros((4, 3)), (3, 3, 3)), ValueError, "0..3; got 4"),
        (lambda: rasterise([[0, -1, 2, 3]], np.zeros((4, 3)), (3, 3, 3)), ValueError, "got -1"),
        (lambda: rasterise([[0, 1, 2]], np.zeros((4, 3)), (3, 3, 3)), ValueError, r"\(n, 4\)"),
        (lambda: rasterise([[0.0, 1, 2, 3]], np.zeros((4, 3)), (3, 3, 3)), TypeError, "integer"),
        (lambda: rasterise([[0, 1, 2, 3]], np.zeros((4, 3)), (3, 3)), ValueError, "three extents"),
        (
            lambda: rasterise([[0, 1, 2, 3]], np.zeros((4, 3)), (3, 3, 3), labels=[1, 2]),
            ValueError,
            "one value per tetrahedron",
        ),
        (
            lambda: rasterise([[0, 1, 2, 3]], np.zeros((4, 3)), (3, 3, 3), out=np.zeros((3, 3, 3))),
            TypeError,
            "uint32",
        ),
        (lambda: grain_mesh(np.pad(np.ones((2, 2, 2), np.uint32), 2), 1), ValueError, "sigma"),
    ],
    ids=["faces-float", "vertices-2", "corner", "negative", "node", "node-negative", "tets-3",
         "tets-float", "shape", "labels", "out", "grain-smoothed-away"],
)  # fmt: skip
def test_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize(
    "vertices, faces, n",
    [([], [], 0), ([[0.0, 0, 0]], [], 1), (np.zeros((0, 3)), np.zeros((0, 3), np.int32), 0)],
    ids=["lists", "vertex-no-face", "arrays"],
)
def test_curvatures_of_meshes_without_triangles(vertices, faces, n):
    mean, gaussian, area = curvatures(vertices, faces)
    assert len(mean) == len(gaussian) == len(area) == n and not area.any()


@pytest.mark.parametrize("empty", [[], np.zeros(0, np.int64)], ids=["list", "array"])
def test_rasterise_without_tetrahedra(empty):
    tets = np.reshape(empty, (0, 4)) if isinstance(empty, np.ndarray) else empty
    vol = rasterise(
        tets, [] if isinstance(empty, list) else np.zeros((0, 3)), (2, 3, 4), labels=empty
    )
    assert vol.shape == (2, 3, 4) and not vol.any()


@pytest.mark.parametrize("spacing", [(2.0, 1.0, 1.0), (0.6, 0.8, 1.0)])
def test_grain_mesh_in_physical_units_on_anisotropic_voxels(spacing):
    """A ball of radius 12 sampled on voxels of other shapes: area and curvature of r = 12."""
    da = pytest.importorskip("dask.array")
    sp = np.array(spacing)
    n = np.ceil(32 / sp).astype(int)
    grids = np.meshgrid(*(np.arange(m) * s for m, s in zip(n, sp, strict=True)), indexing="ij")
    labels = (sum((g - 16.0) ** 2 for g in grids) <= 144).astype(np.uint32)
    v, f = grain_mesh(labels, 1, spacing=spacing)
    mean, gaussian, area = curvatures(v, f)
    assert area.sum() == pytest.approx(4 * np.pi * 144, rel=0.05)
    assert (mean * area).sum() / area.sum() == pytest.approx(-1 / 12, rel=0.05)
    np.testing.assert_allclose(v.mean(axis=0), 16.0, atol=0.1)
    lazy = grain_mesh(da.from_array(labels, chunks=(7, 9, 11)), 1, spacing=spacing)
    np.testing.assert_allclose(lazy[0], v, atol=1e-4)
    np.testing.assert_array_equal(lazy[1], f)
