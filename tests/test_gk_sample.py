"""The sample in a scan: cylinders fitted to cores in air, against the cylinder that drew them."""

from __future__ import annotations

from pathlib import Path

import dask.array as da
import numpy as np
import pytest
from scipy import ndimage

import grainkit as gk
from grainkit._sample import fit_cylinder

SOIL = Path(__file__).resolve().parents[2] / "shared" / "data" / "soil_core_grey_100x500x500.tif"


def core_in_air(shape, radius, centre, slope, *, seed=0, noise=10.0):
    """A granular core (bright grains, dark pores, blurred) inside a cylinder of dark air.

    The cylinder's wall is drawn with partial volume (4 x 4 samples per voxel in y and x), the
    air has the pores' grey level, and the whole scan carries Gaussian noise.
    """
    rng = np.random.default_rng(seed)
    nz, ny, nx = shape
    grains = ndimage.gaussian_filter((rng.random(shape) < 0.55).astype(np.float32), 1.5)
    material = np.where(grains > 0.5, 200.0, 40.0)
    off = (np.arange(4) + 0.5) / 4 - 0.5
    z, y, x = np.ogrid[:nz, :ny, :nx]
    cy, cx = centre[0] + slope[0] * z, centre[1] + slope[1] * z
    frac = (
        sum(
            ((y + oy - cy) ** 2 + (x + ox - cx) ** 2 <= radius**2).astype(np.float32)
            for oy in off
            for ox in off
        )
        / 16
    )
    grey = frac * material + (1 - frac) * 40.0 + rng.normal(0, noise, shape)
    return ndimage.gaussian_filter(grey, 0.7).astype(np.float32)


CASES = {
    "upright": ((48, 64, 64), 22.0, (31.5, 32.2), (0.0, 0.0)),
    "off centre": ((40, 70, 60), 18.5, (36.2, 27.9), (0.0, 0.0)),
    "leaning": ((64, 72, 72), 25.0, (30.0, 37.0), (0.06, -0.04)),
    "thin slab": ((10, 50, 50), 15.0, (24.5, 24.5), (0.0, 0.0)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_cylinder_radius_and_axis_within_a_voxel(case):
    shape, radius, centre, slope = CASES[case]
    cyl = fit_cylinder(core_in_air(shape, radius, centre, slope))
    assert abs(cyl.radius - radius) <= 1.0
    for z in (0, shape[0] - 1):
        true = np.array(centre) + np.array(slope) * z
        assert np.hypot(*(np.array(cyl.axis_at(z)) - true)) <= 1.0


def test_mask_is_the_fitted_cylinder_less_the_margin_on_any_chunking():
    shape, radius, centre, slope = CASES["leaning"]
    grey = core_in_air(shape, radius, centre, slope)
    mask = gk.sample_mask(grey, margin=2.0)
    cyl = fit_cylinder(grey)
    z, y, x = np.ogrid[: shape[0], : shape[1], : shape[2]]
    cy, cx = cyl.axis_at(z)
    np.testing.assert_array_equal(mask, (y - cy) ** 2 + (x - cx) ** 2 <= (cyl.radius - 2) ** 2)
    for chunks in [(17, 30, 25), (64, 72, 9)]:
        lazy = gk.sample_mask(da.from_array(grey, chunks=chunks), margin=2.0)
        assert lazy.chunks == da.from_array(grey, chunks=chunks).chunks
        np.testing.assert_array_equal(lazy.compute(), mask)


def test_largest_region_is_the_core():
    shape, radius, centre, slope = CASES["upright"]
    grey = core_in_air(shape, radius, centre, slope)
    mask = gk.sample_mask(grey, shape="largest", margin=0)
    z, y, x = np.ogrid[: shape[0], : shape[1], : shape[2]]
    d = np.broadcast_to(np.hypot(y - centre[0], x - centre[1]), shape)
    assert not mask[d > radius + 1.5].any()  # nothing of the air
    assert mask[d < radius - 3].mean() > 0.99  # the core's pores included


@pytest.mark.parametrize(
    "grey, kwargs, error, text",
    [
        (np.zeros((4, 4), np.uint8), {}, ValueError, "3-D"),
        (np.zeros((4, 4, 4), complex), {}, TypeError, "real grey levels"),
        (np.zeros((4, 4, 4), np.uint8), {"shape": "cube"}, ValueError, "shape must be one of"),
        (np.zeros((4, 4, 4), np.uint8), {"margin": -1}, ValueError, "margin must be finite"),
        (np.zeros((4, 4, 4), np.uint8), {"margin": "1"}, TypeError, "margin must be a number"),
        (np.zeros((4, 4, 4), np.uint8), {"solid": "white"}, ValueError, "solid must be"),
        (np.full((4, 4, 4), np.nan, np.float32), {}, ValueError, "NaN"),
        (np.zeros((4, 4, 4), np.uint8), {"shape": "largest"}, ValueError, "no sample found"),
        (da.zeros((4, 4, 4), np.uint8), {"shape": "largest"}, TypeError, "NumPy array"),
    ],
    ids=["2-D", "complex", "shape", "margin<0", "margin str", "solid", "NaN", "flat", "dask"],
)
def test_refusals(grey, kwargs, error, text):
    with pytest.raises(error, match=text):
        gk.sample_mask(grey, **kwargs)


@pytest.mark.skipif(not SOIL.exists(), reason="the soil-core scan is not here")
def test_soil_core_placed_in_a_cylinder_of_air():
    import tifffile

    grey = tifffile.imread(SOIL)[:32]
    rng = np.random.default_rng(0)
    z, y, x = np.ogrid[: grey.shape[0], : grey.shape[1], : grey.shape[2]]
    inside = (y - 250.0) ** 2 + (x - 247.0) ** 2 <= 230.0**2
    air = np.clip(rng.normal(np.percentile(grey, 2), 6, grey.shape), 0, 255).astype(np.uint8)
    cyl = fit_cylinder(np.where(inside, grey, air))
    assert abs(cyl.radius - 230) <= 1.0
    assert np.hypot(cyl.centre_y - 250, cyl.centre_x - 247) <= 1.0
