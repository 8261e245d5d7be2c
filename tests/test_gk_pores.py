"""The pore space: local thickness, the pore network, permeability and formation factor."""

from __future__ import annotations

from pathlib import Path

import dask.array as da
import numpy as np
import pytest
from scipy import ndimage

from grainkit._pores import local_thickness, pore_size_distribution

BEREA = Path(__file__).resolve().parents[2] / "shared" / "data" / "berea_200.npz"


def blobs(shape: tuple[int, int, int], seed: int, sigma: float = 1.5) -> np.ndarray:
    """A random pore space of smooth blobs, about half the volume."""
    rng = np.random.default_rng(seed)
    return ndimage.gaussian_filter(rng.random(shape), sigma) > 0.5


def brute_thickness(space: np.ndarray, spacing: tuple[float, float, float]) -> np.ndarray:
    """The definition itself: every pore voxel's ball (radius: its distance to the nearest voxel
    outside ``space``, from all of them) painted on every voxel it covers."""
    s = np.asarray(spacing)
    grid = np.indices(space.shape).reshape(3, -1).T
    outside = grid[~space.reshape(-1)]
    inside = grid[space.reshape(-1)]
    r2 = np.array([(((outside - c) * s) ** 2).sum(1).min() for c in inside])
    cubic = len(set(spacing)) == 1 or all(float(v / min(s)) ** 2 % 1 == 0 for v in s)
    best = np.zeros(len(grid))
    for c, v in zip(inside, r2, strict=True):
        d = (((grid - c) * s) ** 2).sum(1)
        cover = d < (v if cubic else v * (1 - 1e-6))  # ties left out, as documented
        best[cover] = np.maximum(best[cover], v)
    return (2 * np.sqrt(best)).reshape(space.shape)


def tube(radius: int, length: int = 6) -> tuple[np.ndarray, int]:
    n = 2 * radius + 8
    c = n // 2
    _, y, x = np.ogrid[:length, :n, :n]
    return np.broadcast_to((y - c) ** 2 + (x - c) ** 2 < radius**2, (length, n, n)), c


# -- local thickness ------------------------------------------------------------------------


@pytest.mark.parametrize("radius", [5, 8, 13, 21, 30])
def test_thickness_of_a_cylinder_is_its_diameter(radius: int) -> None:
    pore, c = tube(radius)
    t = local_thickness(pore)
    # Every voxel of the disc lies in the ball centred on the axis (radius >= R): 2R exactly
    # on the axis, and 2R over the whole cross-section when the axis is on voxel centres.
    assert t[:, c, c] == pytest.approx(2 * radius)
    assert np.all(t[pore] == t[0, c, c])
    assert np.all(t[~pore] == 0)


def test_thickness_of_a_sphere_is_that_of_its_centre_ball() -> None:
    z, y, x = np.ogrid[:31, :31, :31]
    sphere = (z - 15) ** 2 + (y - 15) ** 2 + (x - 15) ** 2 < 12**2
    t = local_thickness(sphere, spacing=0.5)
    # The centre's ball: its nearest solid voxel, the smallest integer >= 144 that is a sum
    # of three squares, found by brute force.
    r2 = min(a * a + b * b + c * c for a in range(14) for b in range(14) for c in range(14)
             if a * a + b * b + c * c >= 144)  # fmt: skip
    assert np.all(t[sphere] == np.float32(2 * np.sqrt(r2) * 0.5))


@pytest.mark.parametrize(
    "spacing", [(1.0, 1.0, 1.0), (2.0, 1.0, 1.0), (1.3, 0.7, 1.0), (0.25, 0.5, 0.5)]
)
def test_thickness_equals_the_definition(spacing: tuple[float, float, float]) -> None:
    pore = blobs((12, 13, 14), seed=3)
    # A solid shell: the reference's nearest solid is then always inside the volume.
    pore[[0, -1]] = pore[:, [0, -1]] = pore[:, :, [0, -1]] = False
    ref = brute_thickness(pore, spacing)
    got = local_thickness(pore, spacing=spacing)
    np.testing.assert_allclose(got, ref, rtol=2e-7)


def test_thickness_with_a_mask_treats_outside_as_wall() -> None:
    pore = np.ones((8, 30, 30), bool)
    pore[0, 0, 0] = False  # one solid voxel, far from the mask
    _, y, x = np.ogrid[:8, :30, :30]
    mask = np.broadcast_to((y - 15) ** 2 + (x - 15) ** 2 < 9**2, pore.shape)
    t = local_thickness(pore, mask=mask)
    np.testing.assert_array_equal(t, local_thickness(pore & mask))
    assert t[4, 15, 15] == 18 and np.all(t[~mask] == 0)


@pytest.mark.parametrize(
    "chunks, spacing",
    [((64, 64, 64), 1.0), ((50, 73, 200), 1.0), ((17, 40, 33), (2.0, 1.0, 1.5))],
)
def test_thickness_on_dask_is_identical(chunks: tuple[int, ...], spacing) -> None:
    pore = blobs((60, 70, 80), seed=5, sigma=3.0)
    mask = np.ones(pore.shape, bool)
    mask[:, :5] = False
    want = local_thickness(pore, spacing=spacing, mask=mask)
    lazy = local_thickness(da.from_array(pore, chunks=chunks), spacing=spacing, mask=mask)
    assert isinstance(lazy, da.Array) and lazy.chunks == da.from_array(pore, chunks=chunks).chunks
    np.testing.assert_array_equal(lazy.compute(), want)


@pytest.mark.parametrize("wrap", [np.asarray, lambda a: da.from_array(a, chunks=4)])
@pytest.mark.parametrize(
    "pore, kwargs, error, text",
    [
        (np.zeros((6, 6, 6), np.uint8), {}, TypeError, "boolean"),
        (np.zeros((6, 6), bool), {}, ValueError, "3-D"),
        (np.zeros((6, 6, 6), bool), {}, ValueError, "no pore"),
        (np.ones((6, 6, 6), bool), {}, ValueError, "no solid"),
        (np.eye(6, dtype=bool)[None].repeat(6, 0), {"mask": np.ones((6, 6, 5), bool)},
         ValueError, "shape"),
        (np.eye(6, dtype=bool)[None].repeat(6, 0), {"mask": np.zeros((6, 6, 6), bool)},
         ValueError, "no pore voxel inside mask"),
        (np.eye(6, dtype=bool)[None].repeat(6, 0), {"spacing": 0.0}, ValueError, "spacing"),
    ],
)  # fmt: skip
def test_thickness_refusals(wrap, pore, kwargs, error, text) -> None:
    with pytest.raises(error, match=text):
        out = local_thickness(wrap(pore), **kwargs)
        out.compute() if isinstance(out, da.Array) else None


def test_pore_size_distribution_by_volume() -> None:
    pore = blobs((30, 30, 30), seed=2, sigma=2.0)
    t = local_thickness(pore, spacing=0.1)
    values = np.sort(t[t > 0])
    psd = pore_size_distribution(t)
    # passing at each distinct thickness: the share of the pore voxels no thicker
    np.testing.assert_array_equal(psd.size, np.unique(values))
    np.testing.assert_allclose(psd.passing, [np.mean(values <= v) for v in psd.size])
    assert psd.by == "volume" and psd.size[0] <= psd.d50 <= psd.size[-1]
    lazy = pore_size_distribution(da.from_array(t, chunks=11))
    np.testing.assert_array_equal(lazy.passing, psd.passing)
    with pytest.raises(ValueError, match="no pore"):
        pore_size_distribution(np.zeros((3, 3, 3)))
    with pytest.raises(TypeError, match="float"):
        pore_size_distribution(np.zeros((3, 3, 3), np.uint8))
