"""grainkit on dask arrays: chunk by chunk, the results of the in-memory calls.

The packings are dense sand-like grains (diameter about 12 voxels) cut into chunks smaller than
a grain, with uneven last chunks, so that grains cross chunk borders along every axis. Every
comparison runs under the threaded scheduler and on a local cluster of two worker processes.
"""

from __future__ import annotations

import numpy as np
import pytest

import grainkit as gk
from grainkit.synthetic import make_sand_packing

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

SHAPE = (40, 48, 56)
CHUNKS = (9, 13, 11)  # 40 = 4 * 9 + 4, 48 = 3 * 13 + 9, 56 = 5 * 11 + 1


@pytest.fixture(scope="module")
def packing() -> np.ndarray:
    labels = make_sand_packing(SHAPE, mean_radius=6, seed=2)
    # Grains of one voxel (no moments) at corners and inside, and labels far above the others.
    labels[0, 0, 0] = 70_000
    labels[20, 30, 40] = 4_000_000_000
    labels[-1, -1, -1] = 4_000_000_001
    return labels


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as c:
        yield c


@pytest.fixture(params=["threads", "distributed"])
def scheduler(request):
    """Run the test body under the threaded scheduler, then under two worker processes."""
    if request.param == "threads":
        with dask.config.set(scheduler="threads"):
            yield "threads"
        return
    distributed = pytest.importorskip("distributed")
    with distributed.Client(request.getfixturevalue("cluster")) as client:
        with dask.config.set(scheduler=client):
            yield "distributed"


@pytest.fixture(scope="module")
def stored(packing, tmp_path_factory):
    """The packing in a zarr store of the test chunks, opened lazily (cheap to ship to workers)."""
    path = tmp_path_factory.mktemp("gk_dask") / "packing.zarr"
    gk.write_zarr(packing, path, chunks=CHUNKS)
    return gk.open_volume(path)


def chunked(labels: np.ndarray, chunks=CHUNKS):
    return da.from_array(labels, chunks=chunks)


def test_measure_equals_in_memory(packing, stored, scheduler):
    assert stored.chunks[0] == (9, 9, 9, 9, 4)
    a = gk.measure(packing)
    b = gk.measure(stored)
    assert list(a) == list(b)
    for name in ("label", "voxels", "bbox", "volume", "equivalent_diameter"):
        np.testing.assert_array_equal(b[name], a[name], err_msg=name)
    np.testing.assert_allclose(b["centroid"], a["centroid"], rtol=0, atol=1e-5)
    scale = a["moments"].max(axis=1, keepdims=True)
    scale[scale == 0] = 1
    np.testing.assert_allclose(b["moments"] / scale, a["moments"] / scale, rtol=0, atol=1e-5)
    # Axes up to sign, where the moments tell them apart.
    m = a["moments"]
    gaps = np.minimum(m[:, 0] - m[:, 1], m[:, 1] - m[:, 2]) / scale[:, 0]
    sep = gaps > 1e-3
    dots = np.abs(np.einsum("kij,kij->ki", a["axes"][sep], b["axes"][sep]))
    np.testing.assert_allclose(dots, 1, atol=1e-5)
    single = a["voxels"] == 1
    assert single.sum() == 3
    np.testing.assert_array_equal(b["axes"][single], 0)


@pytest.mark.parametrize(
    "dtype, chunks",
    [(np.int64, (40, 48, 56)), (np.int32, (1, 48, 56)), (np.uint16, (7, 5, 60))],
)
def test_measure_dtypes_and_chunkings(dtype, chunks):
    labels = make_sand_packing((24, 30, 36), mean_radius=5, seed=5).astype(dtype)
    a = gk.measure(labels, min_volume=20, spacing=0.5)
    b = gk.measure(chunked(labels, chunks), min_volume=20, spacing=0.5)
    np.testing.assert_array_equal(b["label"], a["label"])
    np.testing.assert_array_equal(b["bbox"], a["bbox"])
    np.testing.assert_allclose(b["centroid"], a["centroid"], atol=1e-5)
    np.testing.assert_allclose(b["moments"], a["moments"], rtol=1e-5)


def test_measure_refuses_what_in_memory_refuses():
    with pytest.raises(TypeError, match="measure: labels"):
        gk.measure(da.zeros((4, 4, 4), dtype=np.float32))
    with pytest.raises(ValueError, match="label -1"):
        gk.measure(da.from_array(-np.ones((4, 4, 4), np.int64), chunks=2))
    with pytest.raises(ValueError, match="3-D"):
        gk.measure(da.zeros((4, 4), dtype=np.uint32))


def test_label_mapping_equals_in_memory(packing, stored, scheduler):
    labels, d = packing, stored
    table = gk.measure(labels)
    mapping = {int(k): int(k) // 3 for k in table["label"][::2]}
    lut = np.arange(100, dtype=np.uint32)[::-1]
    paints = [
        dict(values=table["volume"], index=table["label"], fill=-1.0),
        dict(values=np.linspace(0, 1, 50)),
    ]
    small, kept = gk.remove_small(d, min_volume=200, return_labels=True)
    renumbered, old = gk.renumber(d)
    lazy = [
        small,
        gk.remove_small(d, min_volume=200, renumber=False),
        renumbered,
        gk.map_labels(d, mapping),
        gk.map_labels(d, lut),
        *(gk.paint(d, **args) for args in paints),
    ]
    assert [v.dtype for v in lazy] == [np.uint32] * 5 + [np.float32] * 2
    got = dask.compute(*lazy)
    small_a, kept_a = gk.remove_small(labels, min_volume=200, return_labels=True)
    renumbered_a, old_a = gk.renumber(labels)
    want = [
        small_a,
        gk.remove_small(labels, min_volume=200, renumber=False),
        renumbered_a,
        gk.map_labels(labels, mapping),
        gk.map_labels(labels, lut),
        *(gk.paint(labels, **args) for args in paints),
    ]
    np.testing.assert_array_equal(kept, kept_a)
    np.testing.assert_array_equal(old, old_a)
    for g, w in zip(got, want, strict=True):
        np.testing.assert_array_equal(g, w)
