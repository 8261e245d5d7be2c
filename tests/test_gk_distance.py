"""The exact distance map and nearest-label transform (grainkit._distance) and their routes.

References: SciPy's ``distance_transform_edt`` (float64, rounded to float32) for the distances;
a brute force over every pair of voxels for the nearest labels, whose tie rule (of several
nearest grain voxels, the one of smallest flat index) is also the rule of ``quarnel.setVoronoi``,
run here on a padded copy as the second, independent reference for ``set_voronoi``.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import ndimage

import grainkit as gk
import quarnel
from grainkit import _distance
from grainkit._grid import distance_of, nearest_labels
from grainkit._voronoi import _shell_table
from grainkit.synthetic import make_packing, make_sand_packing

SPACINGS = [(1.0, 1.0, 1.0), (2.0, 1.0, 1.0), (0.5, 1.3, 0.7), (0.3, 0.3, 0.3), (1.0, 1.0, 3.0)]


def random_labels(shape, share, seed, top=40):
    rng = np.random.default_rng(seed)
    labels = rng.integers(1, top, shape).astype(np.uint32)
    labels[rng.random(shape) >= share] = 0
    return labels


def scipy_map(labels, spacing):
    return ndimage.distance_transform_edt(labels == 0, sampling=spacing).astype(np.float32)


def brute_nearest(labels, reach=np.inf):
    """Per voxel: the label of the nearest grain voxel of smallest flat index, 0 at a float32
    distance of ``reach`` or more (grain voxels keep theirs)."""
    grid = np.indices(labels.shape).reshape(3, -1).T
    grains = np.argwhere(labels)  # C order: by flat index
    d2 = ((grid[:, None, :] - grains[None, :, :]) ** 2).sum(-1)
    first = np.argmin(d2, axis=1)  # the first of equal minima
    cells = labels[tuple(grains[first].T)]
    d = np.sqrt(d2[np.arange(len(grid)), first].astype(np.float64)).astype(np.float32)
    cells[(d >= reach) & (d > 0)] = 0
    return cells.reshape(labels.shape)


def kernel_cells(labels, reach):
    """quarnel.setVoronoi on a copy padded by the reach, with SciPy's map: the cells as the
    shell search finds them."""
    pad = ((reach, reach),) * 3
    lab = np.pad(labels, pad)
    dist = ndimage.distance_transform_edt(lab == 0).astype(np.float32)
    out = np.zeros_like(lab)
    quarnel.setVoronoi(lab, dist, out, *_shell_table(reach))
    return out[reach:-reach, reach:-reach, reach:-reach]


# -- the distance map -------------------------------------------------------------------------


@pytest.mark.parametrize("spacing", SPACINGS)
@pytest.mark.parametrize(
    "shape, share",
    [
        ((23, 17, 29), 0.002),  # a few far grains: long parabola envelopes
        ((23, 17, 29), 0.05),
        ((16, 40, 8), 0.6),  # dense: most lines split into short runs between grains
        ((1, 1, 37), 0.1),
        ((37, 1, 1), 0.1),
        ((1, 37, 1), 0.1),
        ((2, 3, 1), 0.3),
    ],
)
def test_distance_is_scipys_rounded_to_float32(shape, share, spacing):
    labels = random_labels(shape, share, seed=sum(shape))
    if not labels.any():
        labels.flat[len(labels.flat) // 2] = 1
    np.testing.assert_array_equal(distance_of(labels, 2, spacing), scipy_map(labels, spacing))


def wide_planes():
    """Planes of over 768 KiB of features, which the x pass takes strip by strip: sparse grains,
    rows and a band of columns without any, so that the nearest feature of many voxels lies
    several strips away along x."""
    labels = random_labels((3, 480, 430), 0.0004, seed=5)
    labels[:, 7:12] = 0
    labels[:, :, 90:260] = 0
    labels[1, :, :200] = 0
    return labels


@pytest.mark.parametrize("spacing", SPACINGS[:3])
def test_wide_planes_distance_is_scipys(spacing):
    labels = wide_planes()
    np.testing.assert_array_equal(distance_of(labels, 2, spacing), scipy_map(labels, spacing))


@pytest.mark.parametrize("reach", [np.inf, 30.0])
def test_wide_planes_nearest_label_against_brute_force(reach):
    labels = wide_planes()
    out = np.zeros_like(labels)
    assert nearest_labels(labels, out, reach, 2)
    grains = np.argwhere(labels)  # C order: by flat index
    at = np.random.default_rng(0).integers(0, labels.shape, (400, 3))
    d2 = ((at[:, None, :] - grains[None, :, :]) ** 2).sum(-1)
    first = np.argmin(d2, axis=1)  # the first of equal minima
    want = labels[tuple(grains[first].T)]
    d = np.sqrt(d2[np.arange(len(at)), first].astype(np.float64)).astype(np.float32)
    want[(d >= reach) & (d > 0)] = 0
    np.testing.assert_array_equal(out[tuple(at.T)], want)


@pytest.mark.parametrize("shape", [(0, 4, 5), (4, 0, 5), (3, 4, 0)])
def test_empty_volume(shape):
    out = distance_of(np.zeros(shape, np.uint32), 0)
    assert out.shape == shape and out.dtype == np.float32


@pytest.mark.parametrize("spacing", SPACINGS[:2])
def test_volume_without_and_full_of_labels(spacing):
    assert np.isposinf(distance_of(np.zeros((5, 6, 7), np.uint16), 0, spacing)).all()
    assert not distance_of(np.ones((5, 6, 7), np.int64), 0, spacing).any()


@pytest.mark.parametrize(
    "dtype", [np.bool_, np.uint8, np.int8, np.uint16, np.int16, np.int32, np.uint64, np.int64]
)
def test_every_integer_dtype_gives_the_same_map(dtype):
    labels = random_labels((9, 10, 11), 0.1, seed=3, top=3).astype(dtype)
    labels[labels == 2] = -1 if np.dtype(dtype).kind == "i" else 2
    want = scipy_map(labels, (1.0, 1.0, 1.0))
    np.testing.assert_array_equal(distance_of(labels, 1), want)
    swapped = labels.astype(labels.dtype.newbyteorder(">"))
    np.testing.assert_array_equal(distance_of(swapped, 1), want)


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[::2, 1:, :-1],  # planes and rows strided: read in place
        lambda a: a[::-1],  # planes in reverse: read in place
        lambda a: a[:, :, ::-2],  # x strided: copied once
        lambda a: np.asfortranarray(a),
    ],
    ids=["zy-strided", "z-reversed", "x-strided", "fortran"],
)
def test_views_give_the_map_of_their_values(view):
    labels = view(random_labels((14, 12, 16), 0.05, seed=4))
    np.testing.assert_array_equal(distance_of(labels, 2), scipy_map(labels, (1.0, 1.0, 1.0)))


def test_a_view_is_read_in_place():
    """The binding refuses rows that are not contiguous: distance_of copies those only."""
    labels = random_labels((4, 5, 12), 0.1, seed=5)
    out = np.empty((4, 5, 6), np.float32)
    with pytest.raises(ValueError, match="distance_map_uint32: labels .* rows are contiguous"):
        _distance.distance_map_uint32(labels[:, :, ::2], out, 1.0, 1.0, 1.0, 1)
    view = labels[::2, ::-1]
    out = np.empty(view.shape, np.float32)
    _distance.distance_map_uint32(view, out, 1.0, 1.0, 1.0, 1)
    np.testing.assert_array_equal(out, scipy_map(view, (1.0, 1.0, 1.0)))


def test_long_x_axis_is_turned_first():
    """Along y and x features are packed in 16 bits: a longer x axis is taken as z."""
    labels = np.zeros((2, 1, 70_001), np.uint8)
    labels[0, 0, ::9_000] = 1
    labels[1, 0, 69_999] = 1
    spacing = (1.5, 1.0, 1.0)
    np.testing.assert_array_equal(distance_of(labels, 2, spacing), scipy_map(labels, spacing))


@pytest.mark.parametrize("spacing", SPACINGS[:3])
def test_same_bits_for_any_thread_count(spacing):
    labels = make_sand_packing(40, mean_radius=4, seed=6)
    maps = [distance_of(labels, t, spacing) for t in (1, 2, 3, 7)]
    for m in maps[1:]:
        np.testing.assert_array_equal(m, maps[0])
    cells = []
    for t in (1, 2, 3, 7):
        out = np.empty(labels.shape, np.uint32)
        assert nearest_labels(labels, out, np.inf, t)
        cells.append(out)
    for c in cells[1:]:
        np.testing.assert_array_equal(c, cells[0])


HASH_LEVEL = r"""
import hashlib, json
import numpy as np
from grainkit import _distance
from grainkit._grid import distance_of, nearest_labels
from grainkit.synthetic import make_sand_packing

dense = make_sand_packing(40, mean_radius=4, seed=12)  # small keys: the window search
sparse = np.zeros((30, 33, 35), np.uint32)  # far grains: the envelopes
sparse[::9, ::11, ::7] = np.arange(1, 4 * 3 * 5 + 1, dtype=np.uint32).reshape(4, 3, 5)
h = hashlib.sha256()
for lab in (dense, sparse):
    for spacing in ((1.0, 1.0, 1.0), (0.5, 1.3, 0.7)):
        h.update(distance_of(lab, 2, spacing).tobytes())
    cells = np.empty(lab.shape, np.uint32)
    for reach in (np.inf, 3.0):
        nearest_labels(lab, cells, reach, 2)
        h.update(cells.tobytes())
print(json.dumps([_distance._simd_level, h.hexdigest()]))
"""


def test_same_bits_at_every_vector_level():
    """Each GRAINKIT_SIMD level in a fresh interpreter (the level is read at import)."""
    digests = {}
    for level in ("scalar", "sse2", "avx2", "avx512", ""):
        env = {**os.environ, "GRAINKIT_SIMD": level}
        run = subprocess.run(
            [sys.executable, "-c", HASH_LEVEL], env=env, capture_output=True, text=True, check=True
        )
        chosen, digest = json.loads(run.stdout)
        assert level in ("", chosen) or chosen in ("scalar", "sse2", "avx2")  # capped by the CPU
        digests[level or "default"] = digest
    assert len(set(digests.values())) == 1, digests


@pytest.mark.parametrize("fn", [gk.distance_map, gk.set_voronoi], ids=lambda f: f.__name__)
def test_threads_checked_by_the_public_calls(fn):
    labels = make_packing(12, 3, seed=1)
    for threads, error in ((-1, ValueError), (1.5, TypeError), (True, TypeError)):
        with pytest.raises(error, match=f"{fn.__name__}: threads"):
            fn(labels, threads=threads)
    np.testing.assert_array_equal(fn(labels, threads=10**6), fn(labels, threads=1))


def test_distance_map_is_the_native_map_on_numpy_and_dask():
    da = pytest.importorskip("dask.array")
    labels = make_packing((30, 26, 34), 10, seed=7)
    spacing = (0.5, 1.3, 0.7)
    want = scipy_map(labels, spacing)
    np.testing.assert_array_equal(gk.distance_map(labels, spacing=spacing), want)
    lazy = gk.distance_map(da.from_array(labels, chunks=(11, 9, 13)), spacing=spacing)
    np.testing.assert_array_equal(lazy.compute(), want)


# -- nearest labels and set_voronoi -----------------------------------------------------------


@pytest.mark.parametrize("reach", [np.inf, 0.0, 1.0, 2.0, 2.5])
@pytest.mark.parametrize(
    "shape, share, top",
    [
        ((9, 8, 11), 0.02, 5),  # far apart: many voxels halfway between two grains
        ((9, 8, 11), 0.3, 3),
        ((1, 6, 13), 0.1, 4),
        ((12, 1, 1), 0.2, 9),
    ],
)
def test_nearest_label_against_brute_force(shape, share, top, reach):
    labels = random_labels(shape, share, seed=sum(shape) + top, top=top)
    if not labels.any():
        labels.flat[0] = 1
    out = np.full(shape, 99, np.uint32)
    assert nearest_labels(labels, out, reach, 2)
    np.testing.assert_array_equal(out, brute_nearest(labels, reach))


def test_nearest_label_of_an_empty_volume_is_zero():
    out = np.full((3, 4, 5), 9, np.uint32)
    assert nearest_labels(np.zeros((3, 4, 5), np.uint32), out, np.inf, 1)
    assert not out.any()


def test_nearest_label_leaves_long_planes_to_the_kernel():
    labels = np.zeros((1, 1, 65_536), np.uint32)
    out = np.full(labels.shape, 5, np.uint32)
    assert not nearest_labels(labels, out, np.inf, 1)
    assert (out == 5).all()


def point_lattice():
    """Single-voxel grains 6 voxels apart: every voxel halfway between two of them is a tie."""
    labels = np.zeros((13, 13, 13), np.uint32)
    labels[::6, ::6, ::6] = np.arange(1, 28, dtype=np.uint32).reshape(3, 3, 3)
    return labels


@pytest.mark.parametrize(
    "labels",
    [
        make_sand_packing(36, mean_radius=4, seed=8),
        make_packing((24, 30, 27), 9, seed=9),
        point_lattice(),
    ],
    ids=["sand", "lattice", "ties"],
)
def test_set_voronoi_is_the_shell_search_ties_included(labels):
    dist = gk.distance_map(labels)
    top = int(dist.max()) + 1
    np.testing.assert_array_equal(gk.set_voronoi(labels), kernel_cells(labels, top))
    # The kernel's own route (a map given) agrees, and so does a cut reach.
    np.testing.assert_array_equal(
        gk.set_voronoi(labels, distance_map=dist), kernel_cells(labels, top)
    )
    cut = max(top // 2, 1)
    np.testing.assert_array_equal(gk.set_voronoi(labels, reach=cut), kernel_cells(labels, cut))


def test_set_voronoi_on_dask_chunks_is_the_in_memory_one():
    da = pytest.importorskip("dask.array")
    labels = make_sand_packing(30, mean_radius=3.5, seed=10)
    want = gk.set_voronoi(labels)
    lazy = gk.set_voronoi(da.from_array(labels, chunks=(7, 11, 13)))
    np.testing.assert_array_equal(lazy.compute(), want)
    np.testing.assert_array_equal(
        gk.set_voronoi(da.from_array(labels, chunks=(7, 11, 13)), reach=2).compute(),
        gk.set_voronoi(labels, reach=2),
    )


# -- dask: each chunk grown by the halo proven for it -----------------------------------------


def hollow_packing():
    """Sand grains everywhere but in a hollow of 20 voxels a side near one corner, so that the
    chunks in and round it need halos several times those of the rest."""
    labels = make_sand_packing((40, 34, 38), mean_radius=3, seed=11)
    labels[2:22, 12:32, 1:21] = 0
    return labels


def cylinder(shape):
    _, y, x = np.ogrid[: shape[0], : shape[1], : shape[2]]
    c = (shape[1] - 1) / 2, (shape[2] - 1) / 2
    return np.broadcast_to((y - c[0]) ** 2 + (x - c[1]) ** 2 <= 16.0**2, shape)


@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (2.0, 1.0, 1.3)])
@pytest.mark.parametrize("masked", [False, True])
def test_per_chunk_halos_give_the_in_memory_results(spacing, masked):
    da = pytest.importorskip("dask.array")
    from grainkit._grid import largest_distance, proven_halos

    labels = hollow_packing()
    mask = cylinder(labels.shape) if masked else None
    chunks = (9, 7, 11)  # uneven last chunks along every axis
    lazy = da.from_array(labels, chunks=chunks)
    lazy_mask = None if mask is None else da.from_array(np.ascontiguousarray(mask), chunks=chunks)
    halos = proven_halos(lazy, spacing, mask=lazy_mask)
    assert max(halos.values()) >= 2 * np.median(list(halos.values())) > 0

    want = gk.distance_map(labels, spacing=spacing, mask=mask)
    if mask is None:
        np.testing.assert_array_equal(want, scipy_map(labels, spacing))
    got = gk.distance_map(lazy, spacing=spacing, mask=lazy_mask).compute()
    np.testing.assert_array_equal(got, want)
    inside = lazy if mask is None else da.from_array(np.where(mask, labels, 0), chunks=chunks)
    assert largest_distance(inside, spacing, mask=lazy_mask) == np.nanmax(want)
    cells = gk.set_voronoi(lazy, spacing=spacing, mask=lazy_mask).compute()
    np.testing.assert_array_equal(cells, gk.set_voronoi(labels, spacing=spacing, mask=mask))


def test_per_chunk_halos_without_labels_or_in_one_chunk():
    da = pytest.importorskip("dask.array")
    empty = da.zeros((12, 10, 9), dtype=np.uint32, chunks=5)
    assert np.isinf(gk.distance_map(empty).compute()).all()
    assert not gk.set_voronoi(empty).compute().any()
    labels = np.zeros((12, 10, 9), np.uint32)
    labels[11, 9, 8] = 3  # one voxel in the last chunk: every other chunk's halo spans the volume
    got = gk.distance_map(da.from_array(labels, chunks=5)).compute()
    np.testing.assert_array_equal(got, scipy_map(labels, (1.0, 1.0, 1.0)))
    assert (gk.set_voronoi(da.from_array(labels, chunks=5)).compute() == 3).all()
