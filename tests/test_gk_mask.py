"""The sample mask's shared rules: what a mask must be, and which grains its boundary cuts."""

from __future__ import annotations

import dask.array as da
import numpy as np
import pytest
from scipy import ndimage

from grainkit._engine import mask_pass
from grainkit._mask import check_mask
from grainkit.synthetic import make_packing


@pytest.fixture(scope="module")
def core():
    """A packing and a cylinder of the sample inside it, off the volume's centre."""
    labels = make_packing((30, 34, 38), 400, seed=1)
    _, y, x = np.ogrid[:30, :34, :38]
    mask = np.broadcast_to((y - 16) ** 2 + (x - 20) ** 2 < 13**2, labels.shape).copy()
    return labels, mask


def reference_cut(labels, mask):
    """Grains with a voxel outside the mask or beside one (6-neighbours, inside the volume)."""
    near = ndimage.binary_dilation(~mask, ndimage.generate_binary_structure(3, 1))
    found = np.unique(labels[near])
    return found[found != 0]


@pytest.mark.parametrize("chunks", [None, (7, 11, 13), (30, 5, 38)], ids=["numpy", "odd", "thin"])
def test_cut_grains_are_those_at_the_boundary(core, chunks):
    labels, mask = core
    expected = reference_cut(labels, mask)
    assert 0 < len(expected) < labels.max()  # some grains cut, some whole
    if chunks is None:
        got = mask_pass(labels, check_mask(mask, labels, fn="t"), fn="t", sums=False).cut
    else:
        lazy = da.from_array(labels, chunks=chunks)
        got = mask_pass(lazy, check_mask(mask, lazy, fn="t"), fn="t", sums=False).cut
    np.testing.assert_array_equal(got, expected)


def test_a_numpy_mask_follows_a_dask_volume_chunks(core):
    labels, mask = core
    lazy = da.from_array(labels, chunks=(7, 11, 13))
    for m in (mask, da.from_array(mask, chunks=(5, 5, 5))):
        checked = check_mask(m, lazy, fn="t")
        assert checked.chunks == lazy.chunks
        np.testing.assert_array_equal(checked.compute(), mask)


@pytest.mark.parametrize("lazy", [False, True], ids=["numpy", "dask"])
@pytest.mark.parametrize(
    "mask, error, text",
    [
        (np.ones((4, 4, 4), np.uint8), TypeError, "bool array"),
        ([[[True]]], TypeError, "bool array; got list"),
        (np.ones((4, 4, 5), bool), ValueError, r"shape of the volume \(4, 4, 4\)"),
        (np.zeros((4, 4, 4), bool), ValueError, "selects no voxel"),
    ],
    ids=["uint8", "list", "shape", "empty"],
)
def test_refusals_are_the_same_on_both_routes(lazy, mask, error, text):
    volume = np.zeros((4, 4, 4), np.uint32)
    with pytest.raises(error, match=text):
        check_mask(mask, da.from_array(volume) if lazy else volume, fn="t")


def test_a_dask_mask_for_a_numpy_volume_is_refused():
    with pytest.raises(TypeError, match="pass a NumPy mask"):
        check_mask(da.ones((4, 4, 4), dtype=bool), np.zeros((4, 4, 4), np.uint32), fn="t")
