"""measure(labels, grey=...): grain volumes from the grey levels, which the blur does not shrink,
against analytic spheres and a SciPy reference of the same sum; the same on dask."""

from __future__ import annotations

import numpy as np
import pytest

import grainkit as gk

da = pytest.importorskip("dask.array")

PORE, GRAIN = 70.0, 170.0


def spheres(radius, *, count=3, blur=1.0, snr=6.0, seed=0, sub=4):
    """Spheres apart on a lattice (random sub-voxel centres), partial volume from sub^3
    samples per voxel, a Gaussian blur and noise; the scan and the centres."""
    from scipy import ndimage

    rng = np.random.default_rng(seed)
    pitch = int(np.ceil(2 * radius + 9))
    n = pitch * count
    frac = np.zeros((n, n, n), np.float32)
    s = (np.arange(sub) + 0.5) / sub - 0.5
    half = int(np.ceil(radius)) + 1
    m = 2 * half + 1
    centres = []
    for idx in np.ndindex(count, count, count):
        c = (np.array(idx) + 0.5) * pitch + rng.uniform(-0.5, 0.5, 3)
        centres.append(c)
        lo = np.floor(c).astype(int) - half
        z, y, x = (((lo[a] + np.arange(m))[:, None] + s).ravel() - c[a] for a in range(3))
        ball = z[:, None, None] ** 2 + y[None, :, None] ** 2 + x[None, None, :] ** 2 <= radius**2
        frac[lo[0] : lo[0] + m, lo[1] : lo[1] + m, lo[2] : lo[2] + m] += ball.reshape(
            m, sub, m, sub, m, sub
        ).mean(axis=(1, 3, 5))
    grey = ndimage.gaussian_filter(PORE + (GRAIN - PORE) * frac, blur, mode="nearest")
    grey += rng.normal(0, (GRAIN - PORE) / snr, grey.shape).astype(np.float32)
    return grey, np.round(centres).astype(int)


@pytest.mark.parametrize("radius", [6, 9])
def test_grey_volume_of_blurred_spheres_is_the_sphere_volume(radius):
    grey, centres = spheres(radius, seed=radius)
    labels = gk.segment(grey)
    t = gk.measure(labels, grey=grey, spacing=0.5)
    assert sorted(labels[tuple(centres.T)].tolist()) == t["label"].tolist()  # one per sphere
    truth = 4 / 3 * np.pi * (0.5 * radius) ** 3
    assert np.mean(t["grey_volume"]) == pytest.approx(truth, rel=0.01)
    assert np.all(np.abs(t["grey_volume"] / truth - 1) < 0.04)
    np.testing.assert_allclose(t["grey_diameter"], np.cbrt(6 * t["grey_volume"] / np.pi))
    # The levels found are the phantom's: giving them changes little.
    given = gk.measure(labels, grey=grey, spacing=0.5, levels=(PORE, GRAIN))
    np.testing.assert_allclose(given["grey_volume"], t["grey_volume"], rtol=0.01)


def reference(labels, grey, levels, mask):
    """The same sum by SciPy: the nearest labelled voxel of each voxel (grains apart, so no
    ties between grains), voxels within 3.5 of it, inside the mask."""
    from scipy import ndimage

    dist, idx = ndimage.distance_transform_edt(labels == 0, return_indices=True)
    near = labels[tuple(idx)]
    keep = (dist < 3.5) & mask
    f = (grey.astype(np.float64) - levels[0]) / (levels[1] - levels[0])
    return np.bincount(near[keep], weights=f[keep], minlength=labels.max() + 1)


@pytest.fixture(scope="module")
def case():
    grey, _ = spheres(5, count=2, seed=1)
    labels = gk.segment(grey)
    mask = np.ones(grey.shape, bool)
    mask[:, :, :14] = False  # cuts the first column of spheres
    return grey, labels, mask


@pytest.mark.parametrize("masked", [False, True])
def test_grey_volume_is_the_partial_volume_sum(case, masked):
    grey, labels, mask = case
    mask = mask if masked else np.ones(grey.shape, bool)
    t = gk.measure(labels, grey=grey, levels=(PORE, GRAIN), mask=mask if masked else None)
    ref = reference(labels, grey, (PORE, GRAIN), mask)
    np.testing.assert_allclose(t["grey_volume"], ref[t["label"]], rtol=1e-9)


@pytest.mark.parametrize("chunks", [(20, 20, 20), (13, 26, 40)])
@pytest.mark.parametrize("masked", [False, True])
def test_dask_gives_the_in_memory_volumes(case, chunks, masked):
    grey, labels, mask = case
    mask = mask if masked else None
    t = gk.measure(labels, grey=grey, mask=mask)
    lazy = da.from_array(labels, chunks=chunks)
    for g in (grey, da.from_array(grey, chunks=chunks[::-1])):  # NumPy, or other chunks
        d = gk.measure(lazy, grey=g, mask=mask)
        np.testing.assert_array_equal(d["label"], t["label"])
        np.testing.assert_allclose(d["grey_volume"], t["grey_volume"], rtol=1e-12)


@pytest.mark.parametrize(
    "grey, kwargs, error, text",
    [
        (np.zeros((8, 8, 9)), {}, ValueError, r"grey must have the shape of labels"),
        (np.zeros((8, 8, 8), bool), {}, TypeError, "grey must be an integer or float"),
        (None, {"levels": (1.0,)}, TypeError, r"levels must be \(pore, grain\)"),
        (None, {"levels": (1.0, 1.0)}, ValueError, "levels must be different finite grey levels"),
        (
            None,
            {"levels": (1.0, 3.0, 2.0)},
            ValueError,
            "levels must .*a matrix's between the pore's",
        ),
        (
            None,
            {"levels": (1.0, 2.0, 2.0, 3.0)},
            TypeError,
            r"levels must be .* or \(pore, matrix, grain\)",
        ),
        (None, {"levels": ("a", 1.0)}, TypeError, "levels must be two or three numbers"),
        (None, {}, ValueError, r"too few voxels .* give levels="),
    ],
)
def test_refusals(grey, kwargs, error, text):
    labels = np.zeros((8, 8, 8), np.uint32)
    labels[2:6, 2:6, 2:6] = 1
    g = np.full((8, 8, 8), 10.0) if grey is None else grey
    with pytest.raises(error, match=f"measure: {text}"):
        gk.measure(labels, grey=g, **kwargs)


def test_dask_grey_for_numpy_labels_is_refused():
    labels = np.ones((8, 8, 8), np.uint32)
    with pytest.raises(TypeError, match="measure: grey is a dask array"):
        gk.measure(labels, grey=da.zeros((8, 8, 8), chunks=4), levels=(0, 1))


def spheres_in_matrix(radius=6, *, count=2, seed=4):
    """The lattice of `spheres`, half of it (x < the middle, between two columns of spheres)
    in a matrix of grey level 120 instead of pore: the grey levels and the true volume."""
    from scipy import ndimage

    frac_grey, centres = spheres(radius, count=count, blur=0.0, snr=np.inf, seed=seed)
    frac = (frac_grey - PORE) / (GRAIN - PORE)
    background = np.full(frac.shape, PORE)
    background[:, :, : frac.shape[2] // 2] = MATRIX
    grey = ndimage.gaussian_filter(background * (1 - frac) + GRAIN * frac, 1.0, mode="nearest")
    rng = np.random.default_rng(seed)
    grey += rng.normal(0, (GRAIN - PORE) / 6, grey.shape)
    return grey, centres, 4 / 3 * np.pi * radius**3


MATRIX = 120.0


@pytest.fixture(scope="module")
def in_matrix():
    grey, centres, truth = spheres_in_matrix()
    labels = gk.segment(grey, phases=3).grains
    return grey, centres, truth, labels


def test_grey_volume_beside_a_matrix_is_the_sphere_volume(in_matrix):
    """A matrix against a grain holds no grain: the spheres in the matrix and in the pore
    keep their volume, where the pore's level alone counts the matrix as part grain."""
    from grainkit._segment import grain_grey_volumes

    grey, centres, truth, labels = in_matrix
    t = gk.measure(labels, grey=grey)
    assert sorted(labels[tuple(centres.T)].tolist()) == t["label"].tolist()
    np.testing.assert_allclose(t["grey_volume"] / truth, 1, atol=0.04)
    _, levels = grain_grey_volumes(labels, t["label"], grey)
    np.testing.assert_allclose(levels, (PORE, MATRIX, GRAIN), atol=3)
    # The levels given: the same volumes; the pore's level alone: the matrix counts as grain.
    given = gk.measure(labels, grey=grey, levels=(PORE, MATRIX, GRAIN))
    np.testing.assert_allclose(given["grey_volume"], t["grey_volume"], rtol=0.02)
    two = gk.measure(labels, grey=grey, levels=(PORE, GRAIN))
    in_clay = t["centroid"][:, 2] < grey.shape[2] / 2
    assert np.all(two["grey_volume"][in_clay] / truth > 1.15)


def test_background_of_pore_alone_keeps_two_levels(case):
    from grainkit._segment import grain_grey_volumes

    grey, labels, _ = case
    ids = np.arange(1, labels.max() + 1)
    _, levels = grain_grey_volumes(labels, ids, grey)
    assert len(levels) == 2


@pytest.mark.parametrize("chunks", [(20, 20, 20), (13, 26, 40)])
@pytest.mark.parametrize("masked", [False, True])
def test_dask_gives_the_in_memory_volumes_beside_a_matrix(in_matrix, chunks, masked):
    grey, _, _, labels = in_matrix
    mask = None
    if masked:
        mask = np.ones(grey.shape, bool)
        mask[:, :9] = False  # cuts a row of spheres, in the matrix and in the pore
    t = gk.measure(labels, grey=grey, mask=mask)
    d = gk.measure(da.from_array(labels, chunks=chunks), grey=grey, mask=mask)
    np.testing.assert_array_equal(d["label"], t["label"])
    np.testing.assert_allclose(d["grey_volume"], t["grey_volume"], rtol=1e-12)
