"""The segmentation figure: boundaries over the scan, the intermediate phase and the outside of
the mask drawn exactly on their voxels of each section; refusals."""

from __future__ import annotations

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

import grainkit as gk  # noqa: E402
from grainkit.plot import INTERMEDIATE, OUTSIDE, segmentation  # noqa: E402
from grainkit.synthetic import make_soil_scan  # noqa: E402


@pytest.fixture(scope="module")
def soil():
    s = make_soil_scan(40, mean_radius=6, matrix=0.3, seed=1)
    return s, gk.segment(s.grey, phases=3)


def test_overlays_are_on_their_voxels(soil):
    s, found = soil
    mask = np.ones(s.grey.shape, bool)
    mask[:, :, :5] = False
    at = (10, 20, 30)
    fig = segmentation(s.grey, found, mask=mask, index=at, parameters={"threshold": (1.5, 2.0)})
    cuts = [(at[0], slice(None), slice(None)), (slice(None), at[1]), (Ellipsis, at[2])]
    for ax, cut in zip(fig.axes, cuts, strict=True):
        *_, tinted, dark = ax.images
        np.testing.assert_array_equal(tinted.get_array()[..., 3] > 0, found.intermediate[cut])
        assert np.allclose(tinted.get_array()[found.intermediate[cut]], INTERMEDIATE)
        np.testing.assert_array_equal(dark.get_array()[..., 3] > 0, ~mask[cut])
        assert np.allclose(dark.get_array()[~mask[cut]], OUTSIDE)
    assert "intermediate phase" in fig._suptitle.get_text()
    assert "threshold (1.5, 2)" in fig._suptitle.get_text()
    matplotlib.pyplot.close(fig)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(intermediate=np.zeros((40, 40, 40), np.uint8)), TypeError, "intermediate must be"),
        (dict(mask=np.ones((40, 40, 41), bool)), ValueError, "mask must have the shape"),
        (dict(parameters=[1]), TypeError, "parameters must be a mapping"),
    ],
)
def test_refusals(soil, kwargs, error, text):
    s, found = soil
    with pytest.raises(error, match=f"segmentation: {text}"):
        segmentation(s.grey, found.grains, **kwargs)
