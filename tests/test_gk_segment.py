"""gk.segment / binarise / separate: against the true grains of greyscale phantoms, against
scikit-image and SciPy doing the same steps, on NumPy and dask alike, and the refusals."""

from __future__ import annotations

import numpy as np
import pytest

import grainkit as gk
from grainkit import _segcore
from grainkit.synthetic import make_sand_packing, make_sand_scan, match_grains

da = pytest.importorskip("dask.array")


@pytest.fixture(scope="module")
def scan():
    return make_sand_scan((72, 80, 88), mean_radius=9, snr=6, seed=4)


@pytest.fixture(scope="module")
def labels(scan):
    return gk.segment(scan.grey)


def test_finds_the_true_grains(scan, labels):
    assert labels.dtype == np.uint32 and labels.shape == scan.grey.shape
    # Grains 18 voxels across, blurred over two: surfaces move by a fraction of a voxel, which
    # costs small grains much of their IoU (bench/bench_gk_segment.py scores IoU >= 0.8 at
    # 256^3); splits and mergers are what this checks.
    inner = match_grains(scan.labels, labels, interior=True, iou=0.6)
    assert inner.n_true > 30
    assert inner.share >= 0.95 and inner.over + inner.under <= 1
    # Numbered 1..N in C order of their first voxel.
    ids, first = np.unique(labels.ravel(), return_index=True)
    assert ids.tolist() == list(range(int(labels.max()) + 1))
    assert np.all(np.diff(first[1:]) > 0)


def test_agrees_with_scikit_image_doing_the_same_steps(scan):
    """Gaussian, Otsu, distance map, h-maxima markers and a seeded watershed, by SciPy and
    scikit-image: the same grains up to voxels on the watershed lines (the route asked for
    by its keywords: the defaults read the width and the threshold from the scan and seed
    the grains from their cores)."""
    from scipy import ndimage
    from skimage import filters, morphology, segmentation

    smooth = ndimage.gaussian_filter(scan.grey.astype(np.float32), 0.7, mode="nearest")
    solid = smooth >= filters.threshold_otsu(smooth)
    route = dict(sigma=0.7, threshold="otsu")
    assert (solid == gk.binarise(scan.grey, **route)).mean() > 0.995  # Otsu over other bins
    labels = gk.segment(scan.grey, valley=0, **route)
    dist = ndimage.distance_transform_edt(solid)
    markers = ndimage.label(morphology.h_maxima(dist, 0.5), np.ones((3, 3, 3)))[0]
    ref = segmentation.watershed(-dist, markers, mask=solid)
    ref[(np.bincount(ref.ravel()) < 27)[ref]] = 0
    same = match_grains(ref, labels, iou=0.75)
    assert same.share > 0.95 and same.over + same.under <= 2


def test_native_steps_match_scipy_and_edt():
    import edt
    from scipy import ndimage

    rng = np.random.default_rng(0)
    grey = rng.integers(0, 256, (19, 23, 29)).astype(np.uint8)
    for src, kernel in ((grey, _segcore.gaussian_u8), (grey.astype(np.float32), None)):
        out = np.empty(grey.shape, np.float32)
        (kernel or _segcore.gaussian_f32)(src, out, 1.3, 5)
        ref = ndimage.gaussian_filter(src.astype(np.float64), 1.3, mode="nearest", truncate=4)
        np.testing.assert_allclose(out, ref, rtol=0, atol=1e-3)
    solid = make_sand_packing((30, 34, 38), mean_radius=6, seed=2) > 0
    for spacing in [(1.0, 1.0, 1.0), (2.0, 1.0, 0.5)]:
        dist2 = np.empty(solid.shape, np.float32)
        _segcore.distance_squared(solid.view(np.uint8), dist2, *spacing)
        ref = edt.edtsq(solid, anisotropy=spacing, black_border=False)
        np.testing.assert_allclose(dist2, ref, rtol=1e-6)
    counts = np.zeros(7, np.int64)
    values = rng.normal(size=1000).astype(np.float32)
    _segcore.histogram(values, counts, -1.0, 1.0)
    inside = np.histogram(values, 7, (-1.0, 1.0))[0]
    assert counts.sum() == 1000 and np.array_equal(counts[1:-1], inside[1:-1])


def balls(centres, radii, shape=(24, 24, 40)):
    z, y, x = np.ogrid[: shape[0], : shape[1], : shape[2]]
    out = np.zeros(shape, bool)
    for (cz, cy, cx), r in zip(centres, radii, strict=True):
        out |= (z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 <= r * r
    return out


@pytest.mark.parametrize(
    "binary, kwargs, grains",
    [
        (balls([(12, 12, 13), (12, 12, 25)], [7, 7]), {}, 2),  # a neck: two grains
        (balls([(12, 12, 13), (12, 12, 25)], [7, 7]), {"h": 5.0}, 1),  # h above the neck's dip
        (balls([(12, 12, 10), (12, 12, 20), (12, 12, 30)], [7, 5, 7]), {}, 3),
        (balls([(12, 12, 12), (12, 12, 30)], [8, 1.5]), {}, 2),  # a speck is a grain ...
        (balls([(12, 12, 12), (12, 12, 30)], [8, 1.5]), {"min_volume": 20}, 1),  # ... or not
        (np.zeros((5, 6, 7), bool), {}, 0),
        (np.ones((5, 6, 7), bool), {}, 1),  # no pore at all: one grain
    ],
    ids=["neck", "neck-large-h", "three", "speck", "speck-sieved", "empty", "full"],
)
def test_separate_cases(binary, kwargs, grains):
    labels = gk.separate(binary, **{"min_volume": 0, **kwargs})
    assert int(labels.max()) == grains
    if "min_volume" not in kwargs:  # every solid voxel in a grain
        np.testing.assert_array_equal(labels > 0, binary)


@pytest.mark.parametrize("pits", [0.0, 0.1])
def test_an_elongated_grain_stays_whole(pits):
    """A ridge of nearly equal distances along the grain, and bumps where its surface is
    pitted: maxima a fraction of a voxel above their saddles, not grains."""
    import edt

    z, y, x = np.ogrid[:24, :24, :64]
    rod = ((z - 12) / 6.5) ** 2 + ((y - 12) / 6.5) ** 2 + ((x - 32) / 22) ** 2 <= 1
    surface = edt.edt(rod) <= 1.5
    rough = rod & ~(surface & (np.random.default_rng(1).random(rod.shape) < pits))
    assert int(gk.separate(rough).max()) == 1


def test_perfect_binary_and_spacing(scan):
    """On the true solid, nearly every interior grain is found; a uniform spacing changes
    nothing (h follows it), an anisotropic one is honoured."""
    solid = scan.labels > 0
    found = gk.separate(solid)
    assert match_grains(scan.labels, found, interior=True).share >= 0.97
    np.testing.assert_array_equal(gk.separate(solid, spacing=0.25), found)
    # The phantom seen with every other z plane: voxels twice as deep.
    half = scan.labels[::2]
    coarse = gk.separate(half > 0, spacing=(2.0, 1.0, 1.0))
    assert match_grains(half, coarse, interior=True, iou=0.7).share >= 0.9


def test_options_of_binarise(scan):
    grey = scan.grey
    bright = gk.binarise(grey)
    np.testing.assert_array_equal(gk.binarise(255 - grey, solid="dark"), bright)
    np.testing.assert_array_equal(gk.segment(255 - grey, solid="dark"), gk.segment(grey))
    smooth = np.empty(grey.shape, np.float32)
    _segcore.gaussian_u8(grey, smooth, 0.7, 3)
    np.testing.assert_array_equal(gk.binarise(grey, sigma=0.7, threshold=115), smooth >= 115)
    assert np.array_equal(gk.binarise(grey, denoise=None, threshold=120), grey >= 120)
    median = gk.binarise(grey, denoise="median", sigma=1)
    assert (median == (scan.labels > 0)).mean() > 0.9
    # fill_holes: pockets and specks below the size flipped, as SciPy's labelling finds them.
    from scipy import ndimage

    solid = scan.labels > 0
    holed = solid.copy()
    holed[tuple(np.argwhere(solid)[::997].T)] = False  # one-voxel pockets, some in grains
    expect = holed.copy()
    for phase in (False, True):
        pieces, n = ndimage.label(holed == phase)
        small = np.bincount(pieces.ravel(), minlength=n + 1) < 5
        small[0] = False
        expect[small[pieces]] = not phase
    raw = holed.astype(np.uint8) * 200  # a clean grey image of it
    cleaned = gk.binarise(raw, denoise=None, threshold=100, fill_holes=5)
    np.testing.assert_array_equal(cleaned, expect)
    assert (cleaned != holed).sum() > 100


@pytest.fixture(scope="module")
def small():
    return make_sand_scan((40, 46, 52), mean_radius=6, snr=6, seed=7)


@pytest.mark.parametrize(
    "chunks, overlap",
    [((14, 30, 20), 16), (24, 14)],
    ids=["odd-chunks", "cubes"],
)
def test_dask_route_gives_the_in_memory_result(small, chunks, overlap):
    scan, labels = small, gk.segment(small.grey)
    lazy = da.from_array(scan.grey, chunks=chunks)
    out = gk.segment(lazy, overlap=overlap)
    assert isinstance(out, da.Array) and out.chunks == lazy.chunks and out.dtype == np.uint32
    got = out.compute()
    same = match_grains(labels, got, iou=1.0)  # grains of identical voxels
    assert same.share >= 0.98 and same.n_found == same.n_true
    assert (got == labels).mean() > 0.999
    np.testing.assert_array_equal(gk.binarise(lazy).compute(), gk.binarise(scan.grey))
    binary = da.from_array(scan.labels > 0, chunks=chunks)
    direct = gk.separate(scan.labels > 0)
    assert (gk.separate(binary, overlap=overlap).compute() == direct).mean() > 0.999


def test_dask_fill_holes_and_threshold(small):
    scan = small
    lazy = da.from_array(scan.grey, chunks=24)
    for kwargs in ({"fill_holes": 30}, {"threshold": 110.0, "sigma": 1.0}):
        np.testing.assert_array_equal(
            gk.binarise(lazy, **kwargs).compute(), gk.binarise(scan.grey, **kwargs)
        )


GREY = np.zeros((6, 7, 8), np.uint8)
BINARY = GREY > 0


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda a: gk.segment(a.astype(bool)), TypeError, "grey must be an integer or float"),
        (lambda a: gk.segment(a[0]), ValueError, "3-D image"),
        (lambda a: gk.segment(a, solid="grey"), ValueError, "solid must be 'bright' or 'dark'"),
        (lambda a: gk.segment(a, denoise="mean"), ValueError, "denoise must be"),
        (lambda a: gk.segment(a, sigma="1"), TypeError, "sigma must be a number"),
        (lambda a: gk.segment(a, sigma=-1), ValueError, "sigma must be in"),
        (lambda a: gk.segment(a, threshold="mean"), ValueError, "threshold must be 'otsu'"),
        (lambda a: gk.segment(a, threshold=[1]), TypeError, "threshold must be 'otsu'"),
        (lambda a: gk.segment(a, h=-1), ValueError, "h must be finite and >= 0"),
        (lambda a: gk.segment(a, min_volume=2.5), TypeError, "min_volume must be an int"),
        (lambda a: gk.segment(a, spacing=(1, 1)), ValueError, "spacing must be one number or"),
        (lambda a: gk.segment(a, spacing=0), ValueError, "spacing must hold finite numbers > 0"),
        (lambda a: gk.segment(a, fill_holes=1.5), TypeError, "fill_holes must be an int"),
        (lambda a: gk.binarise(a, fill_holes=-1), ValueError, "fill_holes must be >= 0"),
        (lambda a: gk.segment(a * np.float32(np.nan)), ValueError, "NaN or infinite values"),
        (lambda a: gk.separate(a), TypeError, "binary must be a boolean image"),
        (lambda a: gk.separate(a > 0, h="1"), TypeError, "h must be a number"),
    ],
)
@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_refusals_are_the_same_on_both_routes(call, error, text, route):
    grey = GREY if route == "numpy" else da.from_array(GREY, chunks=4)
    with pytest.raises(error, match=text):
        call(grey)


def test_overlap_is_for_dask_only():
    with pytest.raises(TypeError, match="overlap applies to dask arrays"):
        gk.segment(GREY, overlap=8)
    with pytest.raises(TypeError, match="overlap applies to dask arrays"):
        gk.separate(BINARY, overlap=8)
    with pytest.raises(ValueError, match="overlap must be >= 1"):
        gk.segment(da.from_array(GREY, chunks=4), overlap=0)


@pytest.mark.parametrize("label", [0, -1])
@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_grain_mesh_refuses_the_background(label, route):
    labels = make_sand_packing(24, mean_radius=5, seed=1)
    if route == "dask":
        labels = da.from_array(labels, chunks=12)
    with pytest.raises(ValueError, match="0 is the pore space"):
        gk.grain_mesh(labels, label)
