"""grainkit.porosity_map against the window means computed with NumPy."""

from __future__ import annotations

import numpy as np
import pytest

from grainkit import porosity_map
from grainkit.synthetic import make_sand_packing


def reference(pore, half_width, axes, inside=None):
    """Pore fraction of the counted voxels in each clipped window, in float64."""
    inside = np.ones(pore.shape, bool) if inside is None else inside
    out = np.empty([len(a) for a in axes])
    for i, z in enumerate(axes[0]):
        for j, y in enumerate(axes[1]):
            for k, x in enumerate(axes[2]):
                box = tuple(slice(max(c - half_width, 0), c + half_width + 1) for c in (z, y, x))
                n = inside[box].sum()
                out[i, j, k] = (pore[box] & inside[box]).sum() / n if n else np.nan
    return out


SOLID = make_sand_packing((30, 34, 38), mean_radius=4, seed=6) > 0


@pytest.mark.parametrize(
    "binary, pore_value",
    [
        (~SOLID, True),  # bool pore image, viewed as uint8
        (SOLID, False),  # the solid image of a segmentation: pore is False
        (np.where(SOLID, 0, 255).astype(np.uint8), 255),  # a thresholded 8-bit image
        ((~SOLID).astype(np.uint8), 1),
    ],
    ids=["pore-bool", "solid-bool", "uint8-255", "uint8-01"],
)
@pytest.mark.parametrize("half_width, step", [(4, None), (3, 5), (0, 7), (20, None)])
def test_against_numpy(binary, pore_value, half_width, step):
    phi, axes = porosity_map(binary, half_width, step=step, pore_value=pore_value)
    stride = 2 * half_width + 1 if step is None else step
    for a, n in zip(axes, SOLID.shape, strict=True):
        assert a[0] == min(half_width, (n - 1) // 2) and np.all(np.diff(a) == stride)
        assert a[-1] < n <= a[-1] + stride
    assert phi.dtype == np.float32
    np.testing.assert_allclose(phi, reference(~SOLID, half_width, axes), rtol=1e-6)


def test_a_bool_image_is_the_solid():
    """``labels > 0`` gives the porosity, on both routes, as pore_value=False says it."""
    da = pytest.importorskip("dask.array")
    phi, axes = porosity_map(SOLID, 4)
    np.testing.assert_allclose(phi, reference(~SOLID, 4, axes), rtol=1e-6)
    np.testing.assert_array_equal(phi, porosity_map(SOLID, 4, pore_value=False)[0])
    np.testing.assert_array_equal(phi, porosity_map(da.from_array(SOLID, chunks=11), 4)[0])


def test_mask_leaves_voxels_out():
    inside = np.ones(SOLID.shape, bool)
    inside[:, :, :9] = False  # outside the sample: a whole column of windows is left out
    phi, axes = porosity_map(SOLID, 4, pore_value=0, mask=inside)
    np.testing.assert_allclose(phi, reference(~SOLID, 4, axes, inside), rtol=1e-6)
    assert np.isnan(phi[:, :, 0]).all() and not np.isnan(phi[:, :, 1:]).any()


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"binary": SOLID.astype(np.float32)}, TypeError, "bool or uint8"),
        ({"binary": SOLID[0]}, ValueError, "3-D"),
        ({"half_width": -1}, ValueError, "half_width"),
        ({"step": 0}, ValueError, "step"),
        ({"mask": np.ones((3, 3, 3), bool)}, ValueError, "shape of binary"),
        ({"mask": np.ones(SOLID.shape, np.uint8)}, TypeError, "mask must be a bool"),
        ({"half_width": 2.5}, TypeError, "half_width must be an int"),
        ({"step": 0.5}, TypeError, "step must be an int"),
        ({"pore_value": 1.5}, TypeError, "pore_value must be an int"),
        ({"binary": SOLID.astype(np.uint8) * 255, "pore_value": 1}, ValueError, "pore_value=1"),
        ({"binary": SOLID.astype(np.uint8)}, TypeError, "uint8 image needs pore_value"),
    ],
    ids=[
        "float",
        "2-D",
        "half-width",
        "step",
        "mask-shape",
        "mask-dtype",
        "half-width-float",
        "step-float",
        "pore-value-float",
        "0-255-image",
        "uint8-without-pore-value",
    ],
)
def test_refusals(kwargs, error, match):
    kwargs = {"binary": SOLID, "half_width": 2, **kwargs}
    with pytest.raises(error, match=match):
        porosity_map(kwargs.pop("binary"), kwargs.pop("half_width"), **kwargs)


def test_half_width_beyond_the_volume_is_the_whole_volume():
    phi, axes = porosity_map(SOLID, 2**40, pore_value=0)
    assert phi.shape == (1, 1, 1)
    np.testing.assert_allclose(phi.reshape(-1), [1 - SOLID.mean()], rtol=1e-6)
