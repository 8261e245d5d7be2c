"""binarise / segment with three phases: Otsu's two thresholds against scikit-image, the grey
matrix of a soil phantom found as the intermediate phase and kept out of the grains, the
grains no worse than two phases find without the matrix, the same on dask."""

from __future__ import annotations

import numpy as np
import pytest

import grainkit as gk
from grainkit import _segment
from grainkit.synthetic import make_soil_scan, match_grains

#: The filter and threshold that three phases take by default, for two.
OLD = dict(sigma=0.7, threshold="otsu", valley=0)

da = pytest.importorskip("dask.array")


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_two_thresholds_are_scikit_image_multiotsu(seed):
    from skimage.filters import threshold_multiotsu

    rng = np.random.default_rng(seed)
    values = np.concatenate(
        [rng.normal(m, s, n) for m, s, n in ((60, 8, 5000), (120, 10, 2000), (170, 9, 6000))]
    )
    edges = np.linspace(values.min(), values.max(), 257)
    counts = np.histogram(values, edges)[0]
    centres = (edges[:-1] + edges[1:]) / 2
    lo, hi, mid = _segment._otsu3(counts, edges)
    ref = threshold_multiotsu(hist=(counts, centres), classes=3)
    # scikit-image gives the last centre of each lower class; an edge here is the next one.
    assert (lo, hi) == tuple(edges[np.searchsorted(centres, ref) + 1])
    below, above = values[values < lo], values[values >= hi]
    assert mid == pytest.approx((below.mean() + above.mean()) / 2, abs=1.0)  # binned means


@pytest.fixture(scope="module")
def soil():
    return make_soil_scan(80, mean_radius=8, matrix=0.3, seed=2)


@pytest.fixture(scope="module")
def found(soil):
    return gk.segment(soil.grey, phases=3)


def test_matrix_is_the_intermediate_phase_and_in_no_grain(soil, found):
    from scipy import ndimage

    assert found.intermediate.dtype == bool and not (found.intermediate & (found.grains > 0)).any()
    # Matrix voxels two voxels or more from pore and grains: the blur leaves their level.
    deep = ndimage.binary_erosion(soil.matrix, iterations=2, border_value=1)
    assert found.intermediate[deep].mean() >= 0.9
    assert (found.grains[deep] > 0).mean() <= 0.001
    # All of it: what a grain holds lies in the voxel next to it, where the blur of the
    # narrowing gaps between grains brightens the matrix past the matrix-grain midpoint.
    assert found.intermediate[soil.matrix].mean() >= 0.85
    assert (found.grains[soil.matrix] > 0).mean() <= 0.085
    # Pore-facing grain surfaces (middle grey from the blur) are mostly not matrix.
    assert found.intermediate[~soil.matrix].mean() <= 0.03


def test_voxels_in_their_true_phase(soil, found):
    """Against the phantom's phases (grain, matrix where it fills half a voxel, pore): the
    voxels right, and each phase's recall and precision (the matrix's surface, where the
    blur mixes it with grains and pore, is what it loses)."""
    truth = np.where(soil.labels > 0, 2, np.where(soil.matrix, 1, 0))
    got = np.where(found.grains > 0, 2, np.where(found.intermediate, 1, 0))
    assert (got == truth).mean() >= 0.935
    for k, least in ((0, 0.87), (1, 0.8), (2, 0.95)):
        hit = ((got == k) & (truth == k)).sum()
        assert hit / (truth == k).sum() >= least and hit / (got == k).sum() >= least, k


def blurred_slab(width, level, *, blur=1.5, snr=20.0, seed=0):
    """Grain (170) on z < 12, a slab of `level` `width` voxels thick above it, pore (70)
    beyond; a Gaussian blur and noise; and the slab."""
    from scipy import ndimage

    z = np.arange(40)[:, None, None]
    ideal = np.where(z < 12, 170.0, np.where(z < 12 + width, level, 70.0))
    grey = ndimage.gaussian_filter(np.broadcast_to(ideal, (40, 24, 24)), blur, mode="nearest")
    grey = grey + np.random.default_rng(seed).normal(0, 100 / snr, grey.shape)
    return grey.astype(np.float32), (z >= 12) & (z < 12 + width)


@pytest.mark.parametrize("blur", [1.0, 1.5])
def test_a_grain_surface_is_no_matrix_and_a_matrix_layer_is(blur):
    """A flat grain-pore surface blurred over 3 to 5 voxels of middle levels holds no
    intermediate phase; a layer of matrix 5 voxels thick between grain and pore is found
    whole, and nothing beyond the voxel next to it. (From a blur of 2 voxels the surface's
    middle levels reach past the 3 x 3 x 3 neighbourhood and show as matrix.)"""
    bare, _ = blurred_slab(0, 120.0, blur=blur)
    t = (95.0, 145.0, 120.0)  # halfway between the phases' levels
    assert not gk.binarise(bare, phases=3, threshold=t).intermediate.any()
    clay, _ = blurred_slab(5, 120.0, blur=blur)
    got = gk.binarise(clay, phases=3, threshold=t).intermediate
    assert got[12:17].all() and not got[:11].any() and not got[19:].any()


@pytest.mark.parametrize("blur", [1.0, 1.5])
def test_a_matrix_layer_ends_where_it_ends(blur):
    """A matrix layer 5 voxels thick on a grain, over half of it: beyond its edge the bare
    grain-pore surface's middle levels are no matrix (the matrix's reach into thin pieces
    does not crawl along the surface), a few voxels past the edge as much as far away."""
    from scipy import ndimage

    z, x = np.arange(40)[:, None, None], np.arange(48)[None, None, :]
    clay = (z >= 12) & (z < 17) & (x < 20)
    ideal = np.broadcast_to(np.where(z < 12, 170.0, np.where(clay, 120.0, 70.0)), (40, 24, 48))
    grey = ndimage.gaussian_filter(ideal, blur, mode="nearest")
    grey = grey + np.random.default_rng(0).normal(0, 5.0, grey.shape)
    got = gk.binarise(grey.astype(np.float32), phases=3, threshold=(95.0, 145.0, 120.0))
    assert got.intermediate[12:17, :, :19].all()
    assert not got.intermediate[..., 26:].any()
    assert not got.intermediate[:11].any() and not got.intermediate[19:].any()


def test_grains_as_two_phases_find_them_without_the_matrix(soil, found):
    """The matrix would join grains as solid, or leave them as pore: three phases find the
    grains as two phases find them on the same packing with no matrix."""
    clean = make_soil_scan(80, mean_radius=8, matrix=0.0, seed=2)
    np.testing.assert_array_equal(clean.labels, soil.labels)  # the same grains
    three = match_grains(soil.labels, found.grains, interior=True)
    # The two-phase route of the same filter and threshold as three phases take by default.
    two = match_grains(clean.labels, gk.segment(clean.grey, **OLD), interior=True)
    assert three.matched >= two.matched - 2 and three.under <= two.under + 1
    one = match_grains(soil.labels, gk.segment(soil.grey, **OLD), interior=True)
    assert three.matched > one.matched


def test_binarise_and_dark_grains(soil, found):
    solid = gk.binarise(soil.grey, phases=3)
    np.testing.assert_array_equal(solid.intermediate, found.intermediate)
    every = gk.segment(soil.grey, phases=3, min_volume=0).grains
    np.testing.assert_array_equal(solid.grains, every > 0)
    dark = gk.binarise(255 - soil.grey, phases=3, solid="dark")
    # Reversed levels: the same phases, up to voxels on a threshold's bin edge.
    assert (dark.grains != solid.grains).mean() < 1e-3
    assert (dark.intermediate != solid.intermediate).mean() < 1e-3


def test_given_thresholds():
    """Without a filter the rules read the scan's own levels: a scan of little noise (the
    surface rule takes noise past both thresholds in a 3 x 3 x 3 neighbourhood for a
    surface)."""
    soil = make_soil_scan(48, mean_radius=7, matrix=0.3, snr=40, seed=3)
    got = gk.binarise(soil.grey, phases=3, threshold=(105.0, 145.0), denoise=None)
    g = soil.grey
    assert got.grains[g >= 145].all() and not got.grains[g < 105].any()
    # The matrix grows by a voxel towards the pore, down to half the way to the split (125).
    assert not got.intermediate[(g < 95) | (g >= 145)].any()
    assert got.intermediate[(g >= 105) & (g < 145)].any() and got.intermediate[g < 105].any()


@pytest.mark.parametrize("chunks", [(40, 40, 40), (27, 50, 33)])
def test_dask_gives_the_in_memory_phases(soil, found, chunks):
    lazy = gk.segment(da.from_array(soil.grey, chunks=chunks), phases=3, overlap=30)
    np.testing.assert_array_equal(lazy.grains.compute(), found.grains)
    np.testing.assert_array_equal(lazy.intermediate.compute(), found.intermediate)
    solid = gk.binarise(da.from_array(soil.grey, chunks=chunks), phases=3, fill_holes=20)
    ref = gk.binarise(soil.grey, phases=3, fill_holes=20)
    np.testing.assert_array_equal(solid.grains.compute(), ref.grains)
    np.testing.assert_array_equal(solid.intermediate.compute(), ref.intermediate)


@pytest.fixture(scope="module")
def quiet():
    """A soil phantom of moderate noise, to be read without a filter: the rules alone then
    set the blocks' overlap, and the noise gives their longest chains (a thin piece reached
    from the matrix two voxels away, then grown) near many block faces."""
    return make_soil_scan(64, mean_radius=7, matrix=0.3, snr=10, seed=3).grey


@pytest.mark.parametrize("chunks", [(16, 16, 16), (20, 21, 22)])
@pytest.mark.parametrize("masked", [False, True])
def test_dask_blocks_overlap_by_what_the_rules_read(quiet, chunks, masked):
    """The surface test, the opening, the reach into thin pieces and the growth read 6
    voxels around a voxel (5 left voxels near block faces wrong on these chunks). Outside a
    mask (NaN) is neither a grain level nor a pore level and erodes nothing, across block
    faces as at the mask's wall."""
    _, y, x = np.ogrid[:64, :64, :64]
    mask = np.broadcast_to((y - 32) ** 2 + (x - 30) ** 2 < 27**2, quiet.shape).copy()
    mask = mask if masked else None
    ref = gk.binarise(quiet, phases=3, denoise=None, mask=mask)
    assert ref.intermediate.mean() > 0.05
    if masked:
        assert not (ref.intermediate | ref.grains)[~mask].any()
    lazy = gk.binarise(
        da.from_array(quiet, chunks=chunks),
        phases=3,
        denoise=None,
        mask=None if mask is None else da.from_array(mask, chunks=chunks),
    )
    np.testing.assert_array_equal(lazy.grains.compute(), ref.grains)
    np.testing.assert_array_equal(lazy.intermediate.compute(), ref.intermediate)


@pytest.mark.parametrize("route", ["numpy", "dask"])
@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(phases=4), ValueError, "phases must be 2 or 3; got 4"),
        (dict(phases="3"), TypeError, "phases must be 2 or 3 .*got '3'"),
        (dict(phases=True), TypeError, "phases must be 2 or 3"),
        (dict(phases=3, threshold=120.0), TypeError, r"two numbers \(low, high\)"),
        (dict(phases=3, threshold=(150, 120)), ValueError, "low < high"),
        (dict(phases=3, threshold=(100, 120, 130, 1)), TypeError, "or three"),
        (dict(phases=3, threshold=(np.nan, 120)), ValueError, "low < high"),
        (dict(threshold=(100, 120)), TypeError, "threshold must be 'otsu' or a number"),
    ],
)
def test_refusals(kwargs, error, text, route):
    grey = np.zeros((8, 8, 8), np.uint8)
    if route == "dask":
        grey = da.from_array(grey, chunks=4)
    for fn in (gk.binarise, gk.segment):
        with pytest.raises(error, match=f"{fn.__name__}: .*{text}"):
            fn(grey, **kwargs)
