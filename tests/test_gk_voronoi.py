"""grainkit.set_voronoi: the whole volume, faces included, against exact nearest-label references.

Reference: SciPy's exact EDT of each grain gives the squared distance from every voxel to every
grain. A cell is right when its grain is at the smallest of those distances; where one grain
alone is nearest (no tie), it must also be the grain that the EDT indices of all grains point to.
"""

from __future__ import annotations

import numpy as np
import pytest
from scipy import ndimage

from grainkit import cell_porosity, distance_map, set_voronoi, shell_table
from grainkit._voronoi import _blocks
from grainkit.synthetic import make_packing, make_sand_packing


def nearest_reference(labels, cells):
    """(squared distance to the cell's grain, smallest squared distance, number of grains at it).

    Each grain's EDT is taken in its box grown by the largest pore distance R and one voxel:
    beyond that box the grain is farther than R from every voxel, so never among the nearest.
    """
    reach = int(np.ceil(ndimage.distance_transform_edt(labels == 0).max())) + 1
    best = np.full(labels.shape, np.inf)
    ties = np.zeros(labels.shape, np.int32)
    chosen = np.full(labels.shape, np.inf)
    for grain, box in enumerate(ndimage.find_objects(labels), start=1):
        if box is None:
            continue
        box = tuple(
            slice(max(b.start - reach, 0), min(b.stop + reach, n))
            for b, n in zip(box, labels.shape, strict=True)
        )
        d2 = np.rint(ndimage.distance_transform_edt(labels[box] != grain) ** 2)
        b, t = best[box], ties[box]  # views: writes land in best and ties
        t[d2 == b] += 1
        t[d2 < b] = 1
        np.minimum(b, d2, out=b)
        mine = cells[box] == grain
        chosen[box][mine] = d2[mine]
    return chosen, best, ties


def packings():
    return {
        "sand, slabs": make_sand_packing(48, mean_radius=4.5, seed=1),  # reach 4: six slabs
        "sand, thin": make_sand_packing((7, 40, 44), mean_radius=4, seed=2),  # 7 <= 2 * reach
        "lattice, padded": make_packing((30, 33, 36), 12, seed=3),  # large reach: one box
    }


@pytest.mark.parametrize("name", list(packings()))
def test_cells_hold_the_nearest_grain_up_to_the_faces(name):
    labels = packings()[name]
    cells = set_voronoi(labels)
    chosen, best, ties = nearest_reference(labels, cells)
    np.testing.assert_array_equal(chosen, best)  # every voxel, faces included
    _, (iz, iy, ix) = ndimage.distance_transform_edt(labels == 0, return_indices=True)
    single = ties == 1
    np.testing.assert_array_equal(cells[single], labels[iz, iy, ix][single])
    reach = int(np.sqrt(best.max())) + 1
    uses_slabs = len(_blocks(labels.shape, reach)) > 1
    assert uses_slabs == (name == "sand, slabs")


def test_reach_limits_the_growth_and_a_given_map_is_used():
    labels = make_packing((30, 33, 36), 12, seed=3)
    full = set_voronoi(labels)
    dist = distance_map(labels)
    cut = set_voronoi(labels.astype(np.int64), reach=3, distance_map=dist.astype(np.float64))
    np.testing.assert_array_equal(cut, np.where(dist < 3, full, 0))
    out = np.full(labels.shape, 7, np.uint32)
    assert set_voronoi(labels, reach=3, out=out) is out
    np.testing.assert_array_equal(out, cut)


def test_distance_map_without_edt_falls_back_to_scipy(monkeypatch):
    labels = make_sand_packing(32, mean_radius=4, seed=4)
    want = distance_map(labels)
    np.testing.assert_allclose(want, ndimage.distance_transform_edt(labels == 0), rtol=1e-7)
    monkeypatch.setitem(__import__("sys").modules, "edt", None)
    np.testing.assert_array_equal(distance_map(labels), want)


@pytest.mark.parametrize("shape", [(5, 6, 7), (1, 1, 9)])
def test_volume_without_grains_stays_empty(shape):
    assert not set_voronoi(np.zeros(shape, np.uint16)).any()


def test_cell_porosity_against_numpy():
    labels = make_sand_packing(40, mean_radius=4.5, seed=5)
    cells = set_voronoi(labels)
    t = cell_porosity(labels, cells)
    label, porosity = t["label"], t["porosity"]
    grains = np.bincount(labels.ravel())
    cell = np.bincount(cells.ravel(), minlength=len(grains))
    present = np.flatnonzero(grains[1:]) + 1
    np.testing.assert_array_equal(label, present)
    np.testing.assert_allclose(porosity, 1 - grains[present] / cell[present], rtol=1e-15)
    assert 0.2 < np.median(porosity) < 0.5


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"labels": np.ones((8, 8, 8), np.float32)}, TypeError, "integer label volume"),
        ({"labels": -np.ones((8, 8, 8), np.int32)}, ValueError, "got label -1"),
        ({"distance_map": np.zeros((8, 8, 7), np.float32)}, ValueError, "shape of labels"),
        ({"distance_map": np.zeros((8, 8, 8), np.int32)}, TypeError, "float array"),
        ({"reach": -1}, ValueError, "reach"),
        ({"reach": 2.5}, TypeError, "reach"),
        ({"out": np.zeros((8, 8, 8), np.int32)}, TypeError, "uint32"),
        ({"out": np.zeros((8, 8, 8), np.uint32)[:, :, ::-1]}, ValueError, "C-contiguous"),
    ],
    ids=["float", "negative", "map-shape", "map-dtype", "reach", "reach-type", "out", "strided"],
)
def test_refusals(kwargs, error, match):
    labels = kwargs.pop("labels", np.eye(8, dtype=np.uint32)[None].repeat(8, 0))
    with pytest.raises(error, match=match):
        set_voronoi(labels, **kwargs)


@pytest.mark.parametrize("reach, error", [(-1, ValueError), (2.5, TypeError), (70000, ValueError)])
def test_shell_table_refuses_what_set_voronoi_refuses(reach, error):
    with pytest.raises(error, match="shell_table: reach"):
        shell_table(reach)


# -- voxels of other shapes -------------------------------------------------------------------


@pytest.mark.parametrize("spacing", [(2.0, 1.0, 1.0), (0.5, 1.3, 0.7), (0.3, 0.3, 0.3)])
def test_anisotropic_cells_are_nearest_in_physical_space(spacing):
    """Each voxel's grain is at the smallest physical distance (SciPy's EDT with sampling)."""
    da = pytest.importorskip("dask.array")
    labels = make_packing((30, 34, 40), 18, seed=3)
    cells = set_voronoi(labels, spacing=spacing)
    assert (cells > 0).all()
    nearest = ndimage.distance_transform_edt(labels == 0, sampling=spacing)
    for grain in np.unique(labels)[1:]:
        own = cells == grain
        d = ndimage.distance_transform_edt(labels != grain, sampling=spacing)
        np.testing.assert_allclose(d[own], nearest[own], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(distance_map(labels, spacing=spacing), nearest, rtol=1e-6)
    # The same cells from a physical map given by the caller, and on dask chunks.
    given = set_voronoi(labels, spacing=spacing, distance_map=nearest)
    np.testing.assert_array_equal(given, cells)
    lazy = set_voronoi(da.from_array(labels, chunks=(11, 17, 13)), spacing=spacing)
    np.testing.assert_array_equal(lazy.compute(), cells)
    dmap = distance_map(da.from_array(labels, chunks=(11, 17, 13)), spacing=spacing)
    np.testing.assert_array_equal(dmap.compute(), distance_map(labels, spacing=spacing))


@pytest.mark.parametrize(
    "spacing, error", [((1, 1), ValueError), (-1.0, ValueError), ("2", TypeError)]
)
def test_spacing_refused(spacing, error):
    labels = make_packing(16, 3, seed=1)
    for fn in (set_voronoi, distance_map):
        with pytest.raises(error, match=f"{fn.__name__}: spacing"):
            fn(labels, spacing=spacing)
