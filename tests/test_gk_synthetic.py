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


# --- greyscale phantoms and the scorer ---------------------------------------------------------


@pytest.fixture(scope="module")
def grey_scan():
    return synthetic.make_sand_scan(SHAPE, mean_radius=6, snr=6, seed=3)


def test_scan_levels_noise_and_partial_volume(grey_scan, packing):
    from scipy import ndimage

    grey, labels = grey_scan
    np.testing.assert_array_equal(labels, packing)  # the same packing, seeded alike
    assert grey.dtype == np.uint8 and grey.shape == SHAPE
    # Far from any surface: the two levels, and noise of contrast / snr.
    deep_pore = ndimage.distance_transform_edt(labels == 0) > 3
    deep_grain = ndimage.distance_transform_edt(labels > 0) > 3
    assert abs(np.mean(grey[deep_pore]) - 70) < 1 and abs(np.mean(grey[deep_grain]) - 170) < 1
    assert np.std(grey[deep_grain].astype(float)) == pytest.approx(100 / 6, rel=0.05)
    # Without noise or blur, a surface voxel is as grey as the share of it inside a grain:
    # voxels whose centre is inside are at least half solid, give or take a sub-voxel.
    grains = sand_grains(SHAPE, mean_radius=6, seed=3)
    clean = synthetic.render_scan(grains, snr=np.inf, blur=0, dtype=np.float32)
    assert set(np.unique(np.round(clean * 27)).astype(int)) <= set(range(28))
    assert np.mean((clean > 0.5) == (labels > 0)) > 0.99
    assert 0.05 < np.mean((clean > 0) & (clean < 1)) < 0.4


@pytest.mark.parametrize(
    "dtype, levels", [(np.uint16, (70 * 256, 170 * 256)), (np.float32, (0, 1))]
)
def test_scan_dtypes(dtype, levels):
    grains = sand_grains((20, 24, 28), mean_radius=5, seed=1)
    clean = synthetic.render_scan(grains, snr=np.inf, blur=0, dtype=dtype)
    assert clean.dtype == dtype
    assert clean.min() == levels[0] and clean.max() == levels[1]
    noisy = synthetic.render_scan(grains, snr=2, seed=5, dtype=dtype)
    np.testing.assert_array_equal(noisy, synthetic.render_scan(grains, snr=2, seed=5, dtype=dtype))


def brute_match(true, found, iou):
    """Grain by grain with Python sets: the scorer's definitions, spelled out."""
    t_ids = [int(k) for k in np.unique(true) if k]
    f_ids = [int(k) for k in np.unique(found) if k]
    tv = {k: set(np.flatnonzero(true.ravel() == k)) for k in t_ids}
    fv = {k: set(np.flatnonzero(found.ravel() == k)) for k in f_ids}
    matched = sum(any(len(tv[t] & fv[f]) >= iou * len(tv[t] | fv[f]) for f in f_ids) for t in t_ids)
    over = sum(sum(2 * len(tv[t] & fv[f]) > len(fv[f]) for f in f_ids) > 1 for t in t_ids)
    under = sum(sum(2 * len(tv[t] & fv[f]) > len(tv[t]) for t in t_ids) > 1 for f in f_ids)
    return len(t_ids), len(f_ids), matched, over, under


@pytest.mark.parametrize("iou", [0.8, 0.95])
def test_match_grains_against_sets(iou):
    true = make_sand_packing((18, 20, 22), mean_radius=4, seed=2)
    rng = np.random.default_rng(0)
    found = true.copy()
    found[true == 3] = 0  # a lost grain
    found[true == 5] = 4  # two merged
    half = (true == 6) & (np.arange(22) < 11)  # one split in two
    found[half] = 1000
    found[rng.random(true.shape) < 0.03] = 0  # boundary noise
    found[(true == 0) & (rng.random(true.shape) < 0.01)] = 2000  # specks
    assert tuple(synthetic.match_grains(true, found, iou=iou)) == brute_match(true, found, iou)


def test_match_grains_interior_and_refusals():
    true = make_sand_packing((18, 20, 22), mean_radius=4, seed=2)
    faces = np.unique(
        np.concatenate([np.take(true, k, axis=a).ravel() for a in range(3) for k in (0, -1)])
    )
    inner = synthetic.match_grains(true, true, interior=True)
    assert inner.n_true == len(np.setdiff1d(np.unique(true), faces)) == inner.matched
    with pytest.raises(ValueError, match="same shape"):
        synthetic.match_grains(true, true[1:])
    with pytest.raises(ValueError, match=r"iou must be in \(0.5, 1\]"):
        synthetic.match_grains(true, true, iou=0.5)
    with pytest.raises(TypeError, match="found must be an integer label volume"):
        synthetic.match_grains(true, true > 0)
