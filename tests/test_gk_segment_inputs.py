"""gk.segment / binarise / separate on awkward inputs: NaN and inf, hot and dead voxels, scans of
one phase, voxel sizes in any unit, and dask chunks of uneven sizes (some thinner than a grain),
each against a reference that does not share the code under test."""

from __future__ import annotations

import warnings
from pathlib import Path

import numpy as np
import pytest
from scipy import ndimage

import grainkit as gk
from grainkit import _segment
from grainkit.synthetic import make_sand_packing, make_sand_scan

da = pytest.importorskip("dask.array")

SOIL = Path(__file__).resolve().parents[2] / "shared" / "data" / "soil_core_grey_100x500x500.tif"
UNEVEN = ((7, 20, 13), (11, 4, 25, 6), (30, 5, 17))  # sizes differ along each axis


@pytest.fixture(scope="module")
def scan():
    return make_sand_scan((40, 46, 52), mean_radius=6, snr=6, seed=7)


def uneven(shape):
    """Chunks of three different sizes along each axis, one of them 4 voxels thin."""
    return tuple((n // 5, 4, n - n // 5 - 4) for n in shape)


def dask_or_numpy(a, route):
    return da.from_array(a, chunks=uneven(a.shape)) if route == "dask" else a


def computed(a):
    return a.compute() if hasattr(a, "compute") else a


# --- NaN and inf --------------------------------------------------------------------------------


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("threshold", ["otsu", 120.0])
@pytest.mark.parametrize("fn", [gk.binarise, gk.segment])
@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_nan_and_inf_are_refused_with_any_threshold(scan, bad, threshold, fn, route):
    grey = scan.grey.astype(np.float32)
    grey[30, 40, 50] = bad  # in the last chunk of the dask route
    with pytest.raises(ValueError, match=rf"{fn.__name__}: grey must hold finite grey levels"):
        computed(fn(dask_or_numpy(grey, route), threshold=threshold))


# --- Otsu's range -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dtype, low, high",
    [(np.uint8, 0, 255), (np.uint16, 0, 4095), (np.int16, -3000, 3000), (np.int32, -9, 2**30)]
    + [(np.float32, -2.5, 1e30), (np.float64, -1e300, 7.25)],
)
@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_otsu_range_is_the_exact_quantiles(dtype, low, high, route):
    rng = np.random.default_rng(3)
    grey = rng.normal(size=(9, 10, 11)) * (high - low) / 8 + (low + high) / 2
    grey = np.clip(grey, low, high).astype(dtype)
    grey[0, 0, :3] = (low, high, 0)  # the extremes: outside the quantiles
    values = np.sort(grey.ravel())
    n = values.size
    expect = values[int(np.floor(0.001 * (n - 1)))], values[int(np.ceil(0.999 * (n - 1)))]
    if route == "numpy":
        got = _segment._otsu_range(n, lambda s, h: _segment._digit_counts(grey, s, h), grey.dtype)
    else:
        lazy = da.from_array(grey, chunks=(4, 7, 3))
        pieces = lazy.to_delayed().ravel()

        def count(shift, heads):
            return sum(_segment._digit_counts(p.compute(), shift, heads) for p in pieces)

        got = _segment._otsu_range(n, count, grey.dtype)
    assert got == (float(expect[0]), float(expect[1]))


def test_hot_and_dead_voxels_do_not_move_otsu(scan):
    """A 12-bit-like scan with one saturated and one zero voxel: the same solid as without them,
    on both routes, where a histogram over min..max would move the threshold."""
    from skimage.filters import threshold_otsu

    clean = scan.grey.astype(np.uint16) * 16
    faulty = clean.copy()
    faulty[3, 4, 5], faulty[30, 20, 10] = 65535, 0
    otsu = dict(sigma=0.7, threshold="otsu")
    expect = gk.binarise(clean, **otsu)
    far = np.ones(clean.shape, bool)  # beyond the Gaussian's reach of the two voxels
    far[:7, 1:8, 2:9] = far[27:34, 17:24, 7:14] = False
    for route in ("numpy", "dask"):
        got = computed(gk.binarise(dask_or_numpy(faulty, route), **otsu))
        np.testing.assert_array_equal(got[far], expect[far])
    smooth = ndimage.gaussian_filter(faulty.astype(np.float32), 0.7, mode="nearest")
    stretched = smooth >= threshold_otsu(smooth, nbins=256)
    assert (stretched != expect).sum() > 100  # the fault the range avoids
    assert (expect == (scan.labels > 0)).mean() > 0.9


# --- scans of one phase -------------------------------------------------------------------------


def noise(level):
    rng = np.random.default_rng(5)
    return np.clip(level + 17 * rng.normal(size=(40, 40, 40)), 0, 255).astype(np.uint8)


@pytest.mark.parametrize(
    "grey, kwargs",
    [
        (noise(170), {}),  # all solid
        (noise(70), {"denoise": None}),  # all pore
        (np.full((20, 20, 20), 90, np.uint8), {}),  # flat
        (np.where(np.arange(8000).reshape(20, 20, 20) % 1999 == 0, 200, 60), {}),  # 4 specks
    ],
    ids=["solid-noise", "pore-noise", "flat", "specks"],
)
@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_a_scan_of_one_phase_warns(grey, kwargs, route):
    with pytest.warns(UserWarning, match="the scan shows no two phases"):
        computed(gk.segment(dask_or_numpy(grey, route), **kwargs))


@pytest.mark.parametrize(
    "kwargs",
    [
        {"snr": 2, "mean_radius": 3, "density": 0.66},  # the hardest phantom: still two phases
        {"snr": 6, "mean_radius": 9, "density": 0.3},
        {"snr": 6, "mean_radius": 5, "dtype": np.float32},
    ],
)
def test_two_phase_phantoms_do_not_warn(kwargs):
    grey = make_sand_scan(48, seed=1, **kwargs).grey
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        gk.binarise(grey)
        gk.binarise(da.from_array(grey, chunks=20))


@pytest.mark.skipif(not SOIL.exists(), reason="the real soil scan is not in ../shared/data")
def test_the_real_soil_scan_does_not_warn():
    """Its histogram has no valley (an intermediate matrix between pore and grains), yet it
    holds two phases of many voxels."""
    import tifffile

    grey = tifffile.imread(SOIL)[:, :250, :250]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        gk.binarise(grey)


# --- the unit of the voxel size -----------------------------------------------------------------


@pytest.mark.parametrize(
    "spacing, h", [(0.01, None), ((0.3, 0.1, 0.1), None), ((0.3, 0.1, 0.1), 0.3), (7e-3, 0.021)]
)
def test_the_unit_of_spacing_does_not_change_the_grains(scan, spacing, h):
    s = np.broadcast_to(np.asarray(spacing, float), 3)
    grey = scan.grey
    got = gk.segment(grey, spacing=spacing, h=h)
    for unit in (1000.0, 1 / s.min()):  # millimetres to micrometres; steps of the smallest side
        scaled = gk.segment(grey, spacing=tuple(unit * s), h=None if h is None else unit * h)
        np.testing.assert_array_equal(scaled, got)
    lazy = gk.segment(da.from_array(grey, chunks=24), spacing=spacing, h=h)
    np.testing.assert_array_equal(lazy.compute(), got)


# --- dask chunks of uneven sizes ----------------------------------------------------------------


def separated_balls(shape=(36, 40, 44), seed=0):
    """Balls of radius 2.5 to 5.5 on a jittered grid, none touching: the grains are the
    connected pieces, whatever the connectivity."""
    rng = np.random.default_rng(seed)
    z, y, x = np.ogrid[: shape[0], : shape[1], : shape[2]]
    out = np.zeros(shape, bool)
    for c in np.stack(np.meshgrid(*(np.arange(6, n - 5, 12) for n in shape)), -1).reshape(-1, 3):
        r = rng.uniform(2.5, 5.5)
        cz, cy, cx = c + rng.integers(-1, 2, 3)
        out |= (z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 <= r * r
    return out


@pytest.mark.parametrize("chunks", [uneven((36, 40, 44)), ((3, 30, 3), (4, 4, 32), (10, 3, 31))])
def test_dask_grains_across_uneven_chunks_are_the_connected_pieces(chunks):
    """Balls cut by faces of chunks thinner than the balls: SciPy's labelling of the pieces
    (numbered in C order of the first voxel, as separate numbers grains) is the answer."""
    solid = separated_balls()
    expect, n = ndimage.label(solid, np.ones((3, 3, 3)))
    got = gk.separate(da.from_array(solid, chunks=chunks), min_volume=0, overlap=12).compute()
    assert n == 27 and int(got.max()) == n
    np.testing.assert_array_equal(got, expect)
    grey = np.where(solid, 180, 60).astype(np.uint8)
    np.testing.assert_array_equal(
        gk.binarise(da.from_array(grey, chunks=chunks), fill_holes=8).compute(),
        gk.binarise(grey, fill_holes=8),
    )


def test_dask_join_pairs_each_label_with_one_across_a_face():
    """Touching grains of up to 23 voxels, an overlap of 8 and a chunk 4 thick: blocks see
    grains cut, and their views of a shared face disagree (one block's label covers voxels the
    other block gives to two grains). Only labels that hold the majority of each other's voxels
    on the face are one grain; joining on a majority of either merges two grains here."""
    solid = make_sand_packing((40, 46, 52), mean_radius=6, seed=1) > 0
    expect = gk.separate(solid)
    for chunks in [((9, 4, 27), (23, 23), (5, 40, 7)), ((7, 20, 13), (11, 25, 10), (30, 5, 17))]:
        lazy = da.from_array(solid, chunks=chunks)
        overlap = 8 if chunks[0][1] == 4 else 6
        np.testing.assert_array_equal(gk.separate(lazy, overlap=overlap).compute(), expect)


def test_dask_segment_across_uneven_chunks_is_the_in_memory_call(scan):
    expect = gk.segment(scan.grey)
    got = gk.segment(da.from_array(scan.grey, chunks=UNEVEN)).compute()
    np.testing.assert_array_equal(got, expect)
