"""The dense sand packing: density, contacts, determinism, and blocks equal to slices of the
whole volume, checked with plain NumPy and SciPy."""

from __future__ import annotations

import numpy as np
import pytest
from gk_scan import face_pairs, uncut

from grainkit import synthetic
from grainkit.synthetic import make_sand_packing, render_grains, sand_grains

pytest.importorskip("scipy")

SHAPE = (70, 81, 96)  # more than one 64-plane slab along z; no two sides equal


@pytest.fixture(scope="module")
def packing():
    return make_sand_packing(SHAPE, mean_radius=6, seed=3)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(mean_radius=6),
        dict(mean_radius=5, polydispersity=0.0, elongation=0.0),
        dict(mean_radius=7, polydispersity=0.4, elongation=0.25),
        dict(n_grains=150),
    ],
)
def test_dense_touching_grains(kwargs):
    labels = make_sand_packing(SHAPE, seed=1, **kwargs)
    assert labels.dtype == np.uint32 and labels.shape == SHAPE
    assert 0.55 <= (labels > 0).mean() <= 0.75
    pairs = face_pairs(labels)
    inner = uncut(labels)
    degree = np.bincount(pairs.ravel(), minlength=int(labels.max()) + 1)
    assert len(inner) > 20
    assert degree[inner].mean() > 4
    assert (degree[inner] == 0).mean() < 0.05  # rattlers are few


def test_each_grain_is_one_piece_of_about_its_size(packing):
    from scipy import ndimage

    grains = sand_grains(SHAPE, mean_radius=6, seed=3)
    inner = uncut(packing)
    volumes = np.bincount(packing.ravel())
    boxes = ndimage.find_objects(packing)
    for k in inner:  # a face may cut a grain's voxelised sliver in two
        assert ndimage.label(packing[boxes[k - 1]] == k)[1] == 1, f"grain {k} in pieces"
    # Interior grains keep most of their ellipsoid: overlaps are necks, not mergers.
    ellipsoid = 4 / 3 * np.pi * grains.radii[inner - 1] ** 3
    ratio = volumes[inner] / ellipsoid
    assert 0.75 < np.median(ratio) < 1.05
    assert ratio.min() > 0.3


def test_labels_are_unique_and_shuffled(packing):
    present = np.unique(packing)[1:]
    n = len(sand_grains(SHAPE, mean_radius=6, seed=3).radii)
    assert present.max() == n and len(present) >= 0.97 * n
    # No spatial order: label numbers are uncorrelated with the grains' z positions.
    z = np.array([np.argwhere(packing == k)[:, 0].mean() for k in present[:60]])
    assert abs(np.corrcoef(z, present[:60])[0, 1]) < 0.5


def test_seeded(packing):
    assert np.array_equal(packing, make_sand_packing(SHAPE, mean_radius=6, seed=3))
    other = make_sand_packing(SHAPE, mean_radius=6, seed=4)
    assert (other != packing).mean() > 0.3


@pytest.mark.parametrize(
    "block",
    [
        np.s_[:, :, :],
        np.s_[0:1, :, :],
        np.s_[10:40, 5:77, 30:96],
        np.s_[60:70, 80:81, 0:13],
        np.s_[-20:, :-3, 40:41],
        np.s_[30:30, :, :],
    ],
)
def test_block_is_the_slice_of_the_whole(packing, block, monkeypatch):
    monkeypatch.setattr(synthetic, "_SLAB", 7)  # slabs inside the block, crossing grains
    part = make_sand_packing(SHAPE, mean_radius=6, seed=3, block=block)
    assert part.shape == packing[block].shape
    assert np.array_equal(part, packing[block])


def test_grain_count_follows_n_grains():
    shape = (64, 64, 64)
    grains = sand_grains(shape, n_grains=200, seed=0)
    centred = ((grains.centres >= -0.5) & (grains.centres < np.array(shape) - 0.5)).all(1)
    assert 0.85 * 200 < centred.sum() < 1.15 * 200


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(), ValueError, "exactly one of mean_radius and n_grains"),
        (dict(mean_radius=5, n_grains=10), ValueError, "exactly one"),
        (dict(mean_radius=0.5), ValueError, "mean_radius"),
        (dict(n_grains=0), ValueError, "n_grains"),
        (dict(mean_radius=5, polydispersity=-0.1), ValueError, "polydispersity"),
        (dict(mean_radius=5, density=0.95), ValueError, "density"),
        (dict(mean_radius=5, block=np.s_[::2, :, :]), ValueError, "step 1"),
        (dict(mean_radius=5, block=np.s_[:, :]), ValueError, "three slices"),
        (dict(mean_radius=5, block=(0, slice(None), slice(None))), TypeError, "three slices"),
    ],
)
def test_refusals(kwargs, error, match):
    with pytest.raises(error, match=match):
        make_sand_packing((20, 20, 20), **kwargs)


def test_render_grains_refuses_a_too_narrow_dtype():
    grains = sand_grains((40, 40, 40), mean_radius=2, seed=0)
    assert len(grains.radii) > 255
    with pytest.raises(ValueError, match="uint8"):
        render_grains(grains, dtype=np.uint8)
