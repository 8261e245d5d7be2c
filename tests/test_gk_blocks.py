"""The block driver: NumPy slabs and dask chunks give what a whole-array reference gives.

The reductions below are written against the driver's contract only (a block with the halo it
reports, its origin and size), and checked against NumPy on the whole padded volume: chunks
smaller than a grain and of uneven sizes, halos beyond the faces, an empty volume, several
levels of the merge tree and chunks grouped into tasks.
"""

from __future__ import annotations

import numpy as np
import pytest

from grainkit._blocks import FAN_IN, Aligned, reduce_blocks
from grainkit._engine import grain_sums
from grainkit.synthetic import make_sand_packing

da = pytest.importorskip("dask.array")

SHAPE = (23, 19, 17)


def _full(block: np.ndarray, halo: tuple[int, ...], fill: int) -> np.ndarray:
    """The block grown to one voxel on every side: what the halo does not hold is ``fill``."""
    pad = [(1 - halo[2 * a], 1 - halo[2 * a + 1]) for a in range(3)]
    return np.pad(block.astype(np.int64), pad, constant_values=fill)


def _neighbour_products(
    block: np.ndarray,
    weight: np.ndarray,
    origin: tuple[int, ...],
    size: tuple[int, ...],
    halo: tuple[tuple[int, ...], ...],
    scale: np.ndarray,
) -> np.ndarray:
    """Over the own voxels p: sum of v(p) v(p + (1, 1, 1)) w(p - (1, 1, 1)) and of v(p) times
    its C-order index in the volume (which checks the origin), times ``scale``."""
    v, w = _full(block, halo[0], 0), _full(weight, halo[1], 5)
    nz, ny, nx = size
    own = v[1 : 1 + nz, 1 : 1 + ny, 1 : 1 + nx]
    prod = own * v[2:, 2:, 2:] * w[:nz, :ny, :nx]
    z, y, x = np.meshgrid(
        *(np.arange(o, o + n) for o, n in zip(origin, size, strict=True)), indexing="ij"
    )
    index = (z * SHAPE[1] + y) * SHAPE[2] + x
    return np.array([prod.sum(), (own * index).sum()], np.int64) * scale


def _add(*parts: np.ndarray) -> np.ndarray:
    return np.sum([np.zeros(2, np.int64), *parts], axis=0)


def _reference(vol: np.ndarray, weight: np.ndarray) -> np.ndarray:
    v = np.pad(vol.astype(np.int64), 1)
    w = np.pad(weight.astype(np.int64), 1, constant_values=5)
    core = v[1:-1, 1:-1, 1:-1]
    prod = (core * v[2:, 2:, 2:] * w[:-2, :-2, :-2]).sum()
    return np.array([prod, (core.ravel() * np.arange(core.size)).sum()]) * 3


@pytest.fixture(scope="module")
def volumes():
    rng = np.random.default_rng(4)
    return rng.integers(0, 9, SHAPE, dtype=np.uint16), rng.integers(0, 4, SHAPE, dtype=np.uint8)


@pytest.mark.parametrize(
    "chunks, per_task",
    [
        (None, None),  # NumPy z-slabs, with their halo planes
        ((5, 4, 6), None),  # uneven chunks, thinner than the halo's reach across two chunks
        ((1, 19, 17), 3),  # one plane per chunk, grouped three to a task
        ((3, 2, 2), 1),  # more partials than FAN_IN**2: three levels of merges
    ],
)
def test_a_halo_reduction_matches_the_whole_volume(volumes, chunks, per_task):
    vol, weight = volumes
    src = vol if chunks is None else da.from_array(vol, chunks=chunks).map_blocks(np.copy)
    w = weight if chunks is None else da.from_array(weight, chunks=chunks)
    got = reduce_blocks(
        src,
        _neighbour_products,
        _add,
        fn="test",
        after=1,
        extra=[Aligned(w, 1, 0, 5)],
        args=(np.array([3], np.int64),),
        labels=None,
        slab_voxels=4 * SHAPE[1] * SHAPE[2],  # slabs of four planes
        threads=2,
        chunks_per_task=per_task,
    )
    assert np.array_equal(got, _reference(vol, weight))
    if chunks == (3, 2, 2):
        assert (
            np.prod([len(range(0, n, c)) for n, c in zip(SHAPE, chunks, strict=True)]) > FAN_IN**2
        )


def _grown_sum(block: np.ndarray, origin: tuple, size: tuple, halo: tuple, fill: int) -> np.ndarray:
    # On dask the halo is whole: filled beyond the faces.
    assert halo == ((2, 1) * 3,) and block.shape == tuple(n + 3 for n in size)
    return np.array([block.astype(np.int64).sum()])


def test_dask_fills_beyond_the_faces(volumes):
    vol, _ = volumes
    lazy = da.from_array(vol, chunks=(7, 5, 9))
    got = reduce_blocks(
        lazy,
        _grown_sum,
        lambda *p: np.sum([np.zeros(1, np.int64), *p], axis=0),
        fn="test",
        before=2,
        after=1,
        fill=7,
        args=(7,),
        labels=None,
    )
    padded = np.pad(vol.astype(np.int64), [(2, 1)] * 3, constant_values=7)
    starts = [range(0, n, c) for n, c in zip(SHAPE, (7, 5, 9), strict=True)]
    want = sum(
        padded[z : z + 10, y : y + 8, x : x + 12].sum()
        for z in starts[0]
        for y in starts[1]
        for x in starts[2]
    )
    assert int(got[0]) == want


@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_an_empty_volume_gives_the_empty_partial(route):
    empty = np.zeros((0, 6, 5), np.uint32)
    labels = empty if route == "numpy" else da.from_array(empty, chunks=(1, 3, 3))
    sums = grain_sums(labels, fn="test")
    assert len(sums.label) == 0 and sums.box.shape == (0, 6)


@pytest.mark.parametrize("chunks", [(7, 6, 5), (16, 16, 16), (2, 40, 40)])
def test_grain_sums_match_bincount(chunks):
    labels = make_sand_packing((30, 34, 38), mean_radius=4, seed=2)
    found = np.unique(labels)
    found = found[found != 0]
    counts = np.bincount(labels.ravel())[found]
    z = np.indices(labels.shape)[0].ravel()
    zsum = np.bincount(labels.ravel(), weights=z)[found]
    for lab in (labels, da.from_array(labels, chunks=chunks).map_blocks(np.copy)):
        sums = grain_sums(lab, fn="test")
        assert np.array_equal(sums.label, found)
        assert np.array_equal(sums.voxels, counts)
        assert np.array_equal(sums.first[:, 0], zsum.astype(np.uint64))
