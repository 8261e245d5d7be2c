"""segment / binarise / separate with a sample mask: the outside is neither pore nor solid, the
mask's boundary acts as a face of the volume, and both routes give the same labels."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
from skimage.segmentation import relabel_sequential

import grainkit as gk
from grainkit.synthetic import make_sand_scan

da = pytest.importorskip("dask.array")

SOIL = Path(__file__).resolve().parents[2] / "shared" / "data" / "soil_core_grey_100x500x500.tif"


def in_air(grey, radius, *, seed=0):
    """`grey` inside a cylinder along z, dark air around it; the cylinder's voxels."""
    _, y, x = np.ogrid[: grey.shape[0], : grey.shape[1], : grey.shape[2]]
    cy, cx = (grey.shape[1] - 1) / 2, (grey.shape[2] - 1) / 2
    inside = np.broadcast_to((y - cy) ** 2 + (x - cx) ** 2 <= radius**2, grey.shape)
    rng = np.random.default_rng(seed)
    air = np.clip(rng.normal(np.percentile(grey, 2), 6, grey.shape), 0, 255).astype(grey.dtype)
    return np.where(inside, grey, air), np.ascontiguousarray(inside)


@pytest.fixture(scope="module")
def scan():
    return make_sand_scan((40, 72, 72), mean_radius=7, snr=6, seed=3)


@pytest.fixture(scope="module")
def box():
    """A box-shaped mask: its boundary should act exactly as the faces of the cropped box."""
    m = np.zeros((40, 72, 72), bool)
    crop = (slice(3, 37), slice(10, 60), slice(5, 66))
    m[crop] = True
    return m, crop


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(denoise=None, threshold="otsu", valley=0),  # Otsu over the mask's voxels only
        dict(denoise=None, threshold=120.0, fill_holes=30),
        dict(denoise=None, h=1.5, solid="dark"),
    ],
)
def test_a_box_mask_is_the_crop(scan, box, kwargs):
    """Outside the box neither phase and no label; inside, the grains of the cropped scan:
    the threshold sees the box's voxels only and the box's walls neither erode nor split
    the grains they cut (the volume's faces do neither)."""
    m, crop = box
    got = gk.segment(scan.grey, mask=m, **kwargs)
    ref = gk.segment(scan.grey[crop], **kwargs)
    assert not got[~m].any()
    np.testing.assert_array_equal(relabel_sequential(got[crop])[0], ref)


def test_separate_with_a_box_mask_is_the_crop(scan, box):
    m, crop = box
    binary = scan.labels > 0  # the true solid runs past the box's walls
    got = gk.separate(binary, mask=m)
    assert not got[~m].any()
    np.testing.assert_array_equal(relabel_sequential(got[crop])[0], gk.separate(binary[crop]))


def test_phantom_in_air_keeps_its_porosity_and_wall_grains(scan):
    """Unmasked, Otsu splits the air from the rest; masked, the core keeps the porosity and
    the grains it has without the air, up to the wall."""
    core, inside = in_air(scan.grey, 33)
    otsu = dict(sigma=0.7, threshold="otsu", valley=0)  # the midpoint is less fooled by air
    plain = gk.segment(scan.grey, **otsu)
    masked = gk.segment(core, mask=inside, **otsu)
    assert not masked[~inside].any()
    pore = np.mean(plain[inside] == 0)
    assert np.mean(masked[inside] == 0) == pytest.approx(pore, abs=0.01)
    assert np.mean(gk.segment(core, **otsu)[inside] == 0) < pore - 0.05  # what the mask prevents
    # The filter does not carry the air's level into the wall: the solid of the outermost
    # two voxels is that of the scan without air.
    _, y, x = np.ogrid[:1, :72, :72]
    ring = np.broadcast_to((y - 35.5) ** 2 + (x - 35.5) ** 2 > 31**2, core.shape) & inside
    assert np.mean((masked > 0)[ring] == (plain > 0)[ring]) > 0.97


@pytest.mark.parametrize("chunks", [(20, 36, 36), (13, 30, 50)])
def test_dask_gives_the_in_memory_labels(scan, chunks):
    core, inside = in_air(scan.grey, 33)
    kw = dict(mask=inside, fill_holes=20)
    labels = gk.segment(core, **kw)
    for m in (inside, da.from_array(inside, chunks=chunks[::-1])):  # NumPy or other chunks
        lazy = gk.segment(da.from_array(core, chunks=chunks), mask=m, fill_holes=20, overlap=30)
        np.testing.assert_array_equal(lazy.compute(), labels)
    solid = gk.binarise(da.from_array(core, chunks=chunks), **kw).compute()
    np.testing.assert_array_equal(solid, gk.binarise(core, **kw))
    lazy = gk.separate(da.from_array(solid, chunks=chunks), mask=inside, overlap=30)
    np.testing.assert_array_equal(lazy.compute(), gk.separate(solid, mask=inside))


def test_otsu_reads_the_mask_only():
    """Noise inside the mask, two phases outside: the mask's voxels alone decide, so the
    scan shows no two phases."""
    rng = np.random.default_rng(1)
    grey = rng.normal(100, 5, (24, 24, 24)).astype(np.float32)
    grey[:, :, 12:] = 0
    grey[:, :, 18:] = 200
    inside = np.zeros(grey.shape, bool)
    inside[:, :, :12] = True
    with pytest.warns(UserWarning, match="no two phases"):
        gk.segment(grey, mask=inside)
    gk.segment(grey)  # the two phases outside make no warning without the mask


def test_verbose_prints_the_threshold(scan, capsys):
    gk.segment(scan.grey, mask=np.ones(scan.grey.shape, bool), verbose=True)
    assert "threshold" in capsys.readouterr().err


def call(name, grey, mask):
    if name == "separate":
        return gk.separate(grey > 100, mask=mask)
    return getattr(gk, name)(grey, mask=mask)


@pytest.mark.parametrize("name", ["segment", "binarise", "separate"])
@pytest.mark.parametrize("route", ["numpy", "dask"])
@pytest.mark.parametrize(
    "bad, error, text",
    [
        (np.ones((8, 8, 9), bool), ValueError, r"mask must have the shape .*\(8, 8, 8\)"),
        (np.ones((8, 8, 8), np.uint8), TypeError, "mask must be a bool array.*uint8"),
        (np.zeros((8, 8, 8), bool), ValueError, "mask selects no voxel"),
        ([[[True]]], TypeError, "mask must be a bool array; got list"),
    ],
)
def test_refusals(name, route, bad, error, text):
    grey = np.random.default_rng(0).integers(0, 255, (8, 8, 8)).astype(np.uint8)
    if route == "dask":
        grey = da.from_array(grey, chunks=4)
    with pytest.raises(error, match=f"{name}: {text}"):
        call(name, grey, bad)


@pytest.mark.parametrize("name", ["segment", "binarise", "separate"])
def test_dask_mask_for_numpy_scan_is_refused(name):
    grey = np.zeros((8, 8, 8), np.uint8)
    with pytest.raises(TypeError, match=f"{name}: mask is a dask array"):
        call(name, grey, da.ones((8, 8, 8), dtype=bool, chunks=4))


@pytest.mark.skipif(not SOIL.exists(), reason="the soil-core scan is not here")
def test_soil_core_in_a_cylinder_of_air():
    """The soil scan placed in air as a scanner delivers a core: with the fitted mask, the
    porosity inside the core is that of the same region segmented without the air."""
    import tifffile

    grey = tifffile.imread(SOIL)[:24]
    core, inside = in_air(grey, 230.0)
    mask = gk.sample_mask(core)
    assert mask.sum() > 0.97 * inside.sum() and not mask[~inside].any()
    without_air = np.mean(gk.segment(grey)[mask] == 0)
    labels = gk.segment(core, mask=mask)
    assert not labels[~mask].any()
    assert np.mean(labels[mask] == 0) == pytest.approx(without_air, abs=0.02)
    # Without the mask the air pulls the threshold down: the core looks denser than it is.
    assert np.mean(gk.segment(core)[mask] == 0) < without_air - 0.05
    crop = (slice(None), slice(0, 200), slice(0, 260))  # a piece of the wall, on dask
    lazy = gk.segment(da.from_array(core[crop], chunks=(12, 100, 130)), mask=mask[crop])
    np.testing.assert_array_equal(lazy.compute(), gk.segment(core[crop], mask=mask[crop]))
