"""One call, three routes: every public function on a NumPy array, on a dask array cut into
uneven chunks smaller than a grain (threaded scheduler), and on a two-process ``distributed``
cluster. Each case gives equal results on all three, or the same exception type and message.

The cases hold the disagreements the routes once had (a -inf cell porosity on dask where NumPy
gives NaN, a truncated ``min_volume``, a 0/255 image read as all solid, a NaN that no pair
reaches spreading over every correlation row, a Mapping refused) and the faults that survived
the older tests (a grain without a cell, the contact volume on the last voxels of an axis, a
distance map of sparse grains, whose chunks need a halo found in more than one try).
"""

from __future__ import annotations

import types
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import grainkit as gk
from grainkit.synthetic import make_sand_packing

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

SHAPE = (26, 30, 33)
# Uneven, and smaller than a grain (diameter about 10): every grain crosses chunk faces.
CHUNKS = ((7, 5, 9, 5), (8, 8, 6, 8), (10, 4, 10, 9))


def _packing() -> np.ndarray:
    labels = make_sand_packing(SHAPE, mean_radius=5, seed=4)
    labels[0, 0, 0] = 90_000  # one voxel in a corner, a label far above the others
    labels[-1, -1, -1] = 4_000_000_000
    return labels


PACKING = _packing()


def _sparse() -> np.ndarray:
    """Three small grains far apart: distances up to about 20 voxels, beyond a first halo of 8."""
    labels = np.zeros(SHAPE, np.uint32)
    labels[1:3, 1:3, 1:3] = 5
    labels[24, 28, 31] = 9
    labels[12, 2, 30] = 2
    return labels


def _without_cell() -> tuple[np.ndarray, np.ndarray]:
    labels = np.zeros(SHAPE, np.uint32)
    labels[3, 4, 5], labels[20, 21, 22] = 3, 5
    return labels, np.full(SHAPE, 5, np.uint32)  # grain 3 has no cell voxel


def _nan_field() -> np.ndarray:
    field = (PACKING > 0).astype(np.float32)
    field[0, 0, 0] = np.nan  # a corner: no pair of the grid within 4 reaches it
    return field


def _non_finite_field() -> np.ndarray:
    field = (PACKING > 0).astype(np.float32) - 0.5
    field[13, 15, 16] = np.nan  # reached by some rows of the step-3 grid, not by others
    field[9, 20, 11] = np.inf
    field[17, 8, 23] = -np.inf
    return field


def _image_0_255() -> np.ndarray:
    return np.where(PACKING > 0, 0, 255).astype(np.uint8)


# (id, function of the volume and the other arrays, the arrays). Arrays are passed to the
# function as NumPy or as dask arrays, according to the route.
Case = tuple[str, Callable[..., Any], tuple[np.ndarray, ...]]
P = (PACKING,)
CASES: list[Case] = [
    ("measure", lambda a: gk.measure(a), P),
    ("measure-options", lambda a: gk.measure(a, min_volume=30, spacing=0.25), P),
    ("measure-float-min-volume", lambda a: gk.measure(a, min_volume=2.5), P),
    ("measure-bad-spacing", lambda a: gk.measure(a, spacing=-1.0), P),
    ("measure-float-labels", lambda a: gk.measure(a), (PACKING.astype(np.float32),)),
    ("measure-2d", lambda a: gk.measure(a), (PACKING[0],)),
    ("measure-negative", lambda a: gk.measure(a), (np.where(PACKING == 7, -3, PACKING),)),
    ("measure-shape", lambda a: gk.measure(a, properties=("surface_area", "convexity")), P),
    ("measure-anisotropic", lambda a: gk.measure(a, spacing=(2.0, 1.0, 0.5)), P),
    ("contacts-corner", lambda a: gk.contacts(a, connectivity="corner", volume=True), P),
    ("contacts", lambda a: gk.contacts(a, volume=True), P),
    ("contacts-faces", lambda a: gk.contacts(a, connectivity=6, spacing=0.5), P),
    ("contacts-bad-connectivity", lambda a: gk.contacts(a, connectivity=8), P),
    ("contacts-anisotropic", lambda a: gk.contacts(a, spacing=(2.0, 1.0, 1.0)), P),
    ("distance-map-anisotropic", lambda a: gk.distance_map(a, spacing=(2.0, 1.0, 1.0)), P),
    ("cell-porosity", lambda a, c: gk.cell_porosity(a, c), (PACKING, gk.set_voronoi(PACKING))),
    ("cell-porosity-no-cell", lambda a, c: gk.cell_porosity(a, c), _without_cell()),
    ("cell-porosity-shapes", lambda a, c: gk.cell_porosity(a, c), (PACKING, PACKING[1:])),
    ("set-voronoi", lambda a: gk.set_voronoi(a, reach=4), P),
    ("set-voronoi-bad-reach", lambda a: gk.set_voronoi(a, reach=2.0), P),
    ("distance-map-sparse", lambda a: gk.distance_map(a), (_sparse(),)),
    ("set-voronoi-sparse", lambda a: gk.set_voronoi(a), (_sparse(),)),
    ("remove-small", lambda a: gk.remove_small(a, min_volume=40, return_labels=True), P),
    ("remove-small-float", lambda a: gk.remove_small(a, min_volume=2.5), P),
    ("renumber", lambda a: gk.renumber(a), P),
    ("map-labels-table", lambda a: gk.map_labels(a, np.arange(60, dtype=np.uint32)[::-1]), P),
    ("map-labels-mapping", lambda a: gk.map_labels(a, types.MappingProxyType({3: 8, 8: 0})), P),
    ("map-labels-negative", lambda a: gk.map_labels(a, {3: -1}), P),
    ("paint", lambda a: gk.paint(a, np.arange(5.0), index=np.array([1, 2, 3, 5, 8])), P),
    ("paint-bad-values", lambda a: gk.paint(a, np.array(["a"])), P),
    ("grain-mesh", lambda a: gk.grain_mesh(a, int(PACKING[13, 15, 16])), P),
    ("grain-mesh-absent", lambda a: gk.grain_mesh(a, 12345), P),
    ("correlation", lambda f: gk.correlation(f, 4), (PACKING > 0,)),
    ("correlation-grid", lambda f: gk.correlation(f, 3, grid_step=2), (PACKING > 0,)),
    ("correlation-nan-unreached", lambda f: gk.correlation(f, 4, grid_step=3), (_nan_field(),)),
    ("correlation-non-finite", lambda f: gk.correlation(f, 4, grid_step=3), (_non_finite_field(),)),
    ("correlation-fft-nan", lambda f: gk.correlation(f, 4, method="fft"), (_nan_field(),)),
    ("correlation-bad-method", lambda f: gk.correlation(f, 4, method="fast"), (PACKING > 0,)),
    ("porosity-map", lambda b: gk.porosity_map(b, 3, step=4), (PACKING > 0,)),
    ("porosity-map-0-255", lambda b: gk.porosity_map(b, 3), (_image_0_255(),)),
    ("porosity-map-0-255-pore", lambda b: gk.porosity_map(b, 3, pore_value=255), (_image_0_255(),)),
    ("porosity-map-pores", lambda b: gk.porosity_map(b, 3, pore_value=True), (PACKING == 0,)),
    ("porosity-map-float", lambda b: gk.porosity_map(b, 3), (PACKING.astype(np.float64),)),
]


def _outcome(func: Callable[..., Any], arrays: tuple[Any, ...]) -> Any:
    try:
        result = func(*arrays)
        (result,) = dask.compute(result)  # lazy results (dask arrays, tuples of them) computed
        return ("result", result)
    except Exception as e:  # noqa: BLE001  (any exception is compared, type and message)
        return ("raised", type(e), str(e))


def _assert_same(a: Any, b: Any, path: str = "") -> None:
    if isinstance(a, gk.Table):
        assert isinstance(b, gk.Table), path
        assert list(a) == list(b), path
        for name in a:
            _assert_same(a[name], b[name], f"{path}[{name!r}]")
    elif isinstance(a, gk.Contacts):
        for name in ("pairs", "labels", "coordination", "on_face", "volume", "geometry"):
            _assert_same(getattr(a, name), getattr(b, name), f"{path}.{name}")
    elif isinstance(a, (tuple, list)):
        assert len(a) == len(b), path
        for i, (x, y) in enumerate(zip(a, b, strict=True)):
            _assert_same(x, y, f"{path}[{i}]")
    elif a is None:
        assert b is None, path
    else:
        a, b = np.asarray(a), np.asarray(b)
        assert a.dtype == b.dtype and a.shape == b.shape, (path, a.dtype, b.dtype)
        if a.dtype.kind == "f":
            # The correlation's routes add the same products in other orders (a transform per
            # chunk against the kernel's direct sums): equal to about 1e-9 of the mean square.
            np.testing.assert_allclose(b, a, rtol=1e-9, atol=1e-9, err_msg=path)
        else:
            np.testing.assert_array_equal(b, a, err_msg=path)


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as c:
        yield c


@pytest.fixture(params=["threads", "distributed"])
def scheduler(request):
    if request.param == "threads":
        with dask.config.set(scheduler="threads"):
            yield
        return
    distributed = pytest.importorskip("distributed")
    with distributed.Client(request.getfixturevalue("cluster")) as client:
        with dask.config.set(scheduler=client):
            yield


def _lazy(a: np.ndarray) -> Any:
    chunks = tuple(c if sum(c) == n else n for c, n in zip(CHUNKS, a.shape, strict=False))
    return da.from_array(a, chunks=chunks[: a.ndim] if a.ndim == 3 else a.shape)


@pytest.mark.parametrize("name, func, arrays", CASES, ids=[c[0] for c in CASES])
def test_numpy_and_dask_agree(name, func, arrays, scheduler):
    want = _outcome(func, arrays)
    got = _outcome(func, tuple(_lazy(a) for a in arrays))
    assert got[0] == want[0], (got, want)
    if want[0] == "raised":
        assert got[1:] == want[1:]
    else:
        _assert_same(want[1], got[1], name)


# Parameters that a lazy result cannot honour: refused on dask (TypeError), honoured in memory.
REFUSED = [
    ("set_voronoi-out", lambda a: gk.set_voronoi(a, out=np.zeros(a.shape, np.uint32))),
    ("renumber-out", lambda a: gk.renumber(a, out=np.zeros(a.shape, np.uint32))),
    ("renumber-inplace", lambda a: gk.renumber(a, inplace=True)),
    ("remove_small-out", lambda a: gk.remove_small(a, min_volume=3, out=np.zeros(a.shape, "u4"))),
    ("map_labels-inplace", lambda a: gk.map_labels(a, {1: 2}, inplace=True)),
    ("paint-out", lambda a: gk.paint(a, [1.0], out=np.zeros(a.shape, np.float32))),
    ("correlation-direct", lambda a: gk.correlation(a > 0, 3, method="direct")),
]


@pytest.mark.parametrize("name, func", REFUSED, ids=[r[0] for r in REFUSED])
def test_dask_refuses_what_it_cannot_honour(name, func):
    func(PACKING.copy())
    with pytest.raises(TypeError, match=r"not taken with a dask|dask"):
        func(_lazy(PACKING))


# Label volumes of every integer dtype give the results of the same labels in uint32, on both
# routes: the labels of this packing fit in a uint8.
SMALL = make_sand_packing(SHAPE, mean_radius=5, seed=4)
assert SMALL.max() < 256
LABEL_DTYPES = ["uint8", "uint16", "uint32", "uint64", "int32", "int64"]
INSIDE = np.zeros(SHAPE, bool)
INSIDE[2:-3, 1:, 4:-2] = True
LABEL_CALLS: list[tuple[str, Callable[..., Any]]] = [
    ("measure", lambda a: gk.measure(a, spacing=(2.0, 1.0, 0.5))),
    ("measure-shape", lambda a: gk.measure(a, properties=("surface_area", "convexity"))),
    ("measure-mask", lambda a, m: gk.measure(a, mask=m)),
    ("contacts", lambda a: gk.contacts(a, volume=True)),
    ("contacts-mask", lambda a, m: gk.contacts(a, mask=m)),
    ("set-voronoi", lambda a: gk.set_voronoi(a, reach=4)),
    ("set-voronoi-mask", lambda a, m: gk.set_voronoi(a, mask=m)),
    ("distance-map", lambda a: gk.distance_map(a)),
    ("remove-small", lambda a: gk.remove_small(a, min_volume=40, return_labels=True)),
    ("renumber", lambda a: gk.renumber(a)),
]


@pytest.mark.parametrize("dtype", LABEL_DTYPES)
@pytest.mark.parametrize("name, func", LABEL_CALLS, ids=[c[0] for c in LABEL_CALLS])
@pytest.mark.parametrize("lazy", [False, True], ids=["numpy", "dask"])
def test_label_dtypes_agree(name, func, dtype, lazy):
    args = (SMALL, INSIDE)[: func.__code__.co_argcount]
    want = _outcome(func, args)
    labels = SMALL.astype(dtype)
    given = (labels, INSIDE)[: len(args)]
    got = _outcome(func, tuple(_lazy(a) for a in given) if lazy else given)
    assert got[0] == want[0] == "result", (got, want)
    _assert_same(want[1], got[1], f"{name}-{dtype}")
