"""grainkit on dask arrays: chunk by chunk, the results of the in-memory calls.

The packing is of dense sand-like grains (diameter about 12 voxels) cut into chunks of 8 to 11
voxels with uneven last chunks, so that grains cross chunk borders along every axis. Every
comparison runs under the threaded scheduler and on a local cluster of two worker processes.
"""

from __future__ import annotations

import csv
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import grainkit as gk
from grainkit.synthetic import make_sand_packing

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

SHAPE = (30, 36, 40)
CHUNKS = (8, 11, 9)  # 30 = 3 * 8 + 6, 36 = 3 * 11 + 3, 40 = 4 * 9 + 4


@pytest.fixture(scope="module")
def packing() -> np.ndarray:
    labels = make_sand_packing(SHAPE, mean_radius=6, seed=2)
    # Grains of one voxel (no moments) at corners and inside, and labels far above the others.
    labels[0, 0, 0] = 70_000
    labels[20, 30, 35] = 4_000_000_000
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
    assert stored.chunks[0] == (8, 8, 8, 6)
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


def crowded() -> np.ndarray:
    """One flat grain touched corner to corner by 300 single-voxel grains above and 80 below."""
    labels = np.zeros((12, 33, 43), np.uint32)
    labels[5, 1:-1, 1:-1] = 1
    labels[6, 2:-1:2, 2:-1:2] = 1 + np.arange(15 * 20).reshape(15, 20) + 1
    labels[4, 3:-1:4, 3:-1:4] = 5000 + np.arange(8 * 10).reshape(8, 10)
    return labels


def test_contacts_equal_in_memory(packing, stored, scheduler):
    a = gk.contacts(packing, volume=True)
    b = gk.contacts(stored, volume=True)
    assert len(a) > 100
    np.testing.assert_array_equal(b.pairs, a.pairs)
    np.testing.assert_array_equal(b.labels, a.labels)
    np.testing.assert_array_equal(b.coordination, a.coordination)
    assert b.volume.chunks == stored.chunks
    np.testing.assert_array_equal(b.volume.compute(), a.volume)


@pytest.mark.parametrize("chunks", [(3, 7, 5), (12, 33, 43), (1, 1, 43)])
def test_contacts_crowded_grain_any_chunking(chunks):
    labels = crowded()
    a = gk.contacts(labels, volume=True)
    b = gk.contacts(chunked(labels, chunks), volume=True)
    assert a.coordination[0] > 300
    np.testing.assert_array_equal(b.pairs, a.pairs)
    np.testing.assert_array_equal(b.coordination, a.coordination)
    np.testing.assert_array_equal(b.volume.compute(), a.volume)


def test_set_voronoi_equals_in_memory(packing, stored, scheduler):
    dist = gk.distance_map(packing)
    lazy = [
        gk.set_voronoi(stored),
        gk.set_voronoi(stored, reach=2, distance_map=da.from_array(dist, chunks=10)),
    ]
    assert [v.chunks for v in lazy] == [stored.chunks] * 2
    got = dask.compute(*lazy)
    np.testing.assert_array_equal(got[0], gk.set_voronoi(packing))
    np.testing.assert_array_equal(got[1], gk.set_voronoi(packing, reach=2, distance_map=dist))


def test_distance_map_reach_and_cell_porosity(packing, stored):
    dist = gk.distance_map(packing)
    lazy = [gk.distance_map(stored), gk.set_voronoi(stored, reach=3)]
    got = dask.compute(*lazy)
    np.testing.assert_array_equal(got[0], dist)
    np.testing.assert_array_equal(got[1], gk.set_voronoi(packing, reach=3))
    t = gk.cell_porosity(stored, lazy[1])
    label, porosity = t["label"], t["porosity"]
    grains, grain_voxels = np.unique(packing[packing > 0], return_counts=True)
    cells, cell_voxels = np.unique(got[1], return_counts=True)
    np.testing.assert_array_equal(label, grains)
    np.testing.assert_array_equal(porosity, 1 - grain_voxels / cell_voxels[np.isin(cells, grains)])


@pytest.mark.parametrize("reach", [2, 3])
def test_chunk_distance_maps_agree_below_the_reach(packing, reach):
    """Why set_voronoi may compute each chunk's distance map on the chunk grown by the reach:
    that map is the volume's wherever the volume's is below the reach (the only voxels the
    kernel fills from it), and at least the reach elsewhere (the kernel leaves those)."""
    from grainkit._grid import distance_of as _distance

    whole = gk.distance_map(packing)
    lo, hi = np.array([9, 5, 14]), np.array([17, 16, 23])  # one chunk
    glo, ghi = np.maximum(lo - reach, 0), np.minimum(hi + reach, packing.shape)
    grown = _distance(np.ascontiguousarray(packing[tuple(map(slice, glo, ghi))]), 1)
    local = grown[tuple(map(slice, lo - glo, hi - glo))]
    want = whole[tuple(map(slice, lo, hi))]
    below = want < reach
    assert below.any() and (~below).any()
    np.testing.assert_array_equal(local[below], want[below])
    assert (local[~below] >= reach).all()


@pytest.mark.parametrize("step, max_distance", [(1, 5), (2, 8), (3, 4.5)])
def test_correlation_equals_in_memory(packing, step, max_distance):
    rng = np.random.default_rng(step)
    for field in (packing > 0, rng.random(packing.shape, dtype=np.float32)):
        d = chunked(field)
        dist_a, fft_a = gk.correlation(field, max_distance, grid_step=step, method="fft")
        direct_a = gk.correlation(field, max_distance, grid_step=step, method="direct")[1]
        dist_b, b = gk.correlation(d, max_distance, grid_step=step)
        np.testing.assert_array_equal(dist_b, dist_a)
        scale = float(np.mean(field.astype(np.float64) ** 2))
        np.testing.assert_allclose(b / scale, fft_a / scale, rtol=0, atol=1e-12)
        np.testing.assert_allclose(b / scale, direct_a / scale, rtol=0, atol=1e-8)


def test_correlation_distributed(packing, scheduler):
    d, want = gk.correlation(packing > 0, 6, method="fft")
    np.testing.assert_allclose(gk.correlation(chunked(packing > 0), 6)[1], want, atol=1e-12)


@pytest.mark.parametrize("name", ["v.zarr", "v.tif", "v.npy"])
def test_open_volume_is_lazy_and_write_zarr_round_trips(tmp_path, packing, name):
    gk.write_volume(tmp_path / name, packing)
    lazy = gk.open_volume(tmp_path / name, chunks=(8, 36, 40))
    assert gk._labels.is_dask(lazy) and lazy.chunks[0] == (8, 8, 8, 6)
    gk.write_zarr(gk.set_voronoi(lazy, reach=2), tmp_path / "cells.zarr")
    np.testing.assert_array_equal(
        gk.read_volume(tmp_path / "cells.zarr"), gk.set_voronoi(packing, reach=2)
    )


def read_rows(path):
    with open(path) as f:
        return list(csv.reader(f))


@pytest.mark.parametrize(
    "options", [["--chunks", "8"], ["--chunks", "9,11,13", "--scheduler", "processes"]]
)
def test_cli_chunked_equals_in_memory(tmp_path, packing, options):
    from grainkit.cli import main

    gk.write_volume(tmp_path / "v.tif", packing)
    for command in ("measure", "contacts"):
        common = [command, str(tmp_path / "v.tif"), "-q", "--overwrite", "-o"]
        assert main([*common, str(tmp_path / "a.csv")]) == 0
        assert main([*common, str(tmp_path / "b.csv"), *options]) == 0
        a, b = read_rows(tmp_path / "a.csv"), read_rows(tmp_path / "b.csv")
        assert a[0] == b[0]
        if command == "contacts":
            assert a == b
            continue
        header = a[0]
        a, b = np.array(a[1:], float), np.array(b[1:], float)
        exact = [i for i, n in enumerate(header) if n.split("_")[0] in ("label", "voxels", "bbox")]
        np.testing.assert_array_equal(b[:, exact], a[:, exact])
        # (an axis length near 0 is the square root of a difference of moments: 1e-3 there)
        np.testing.assert_allclose(b, a, rtol=1e-4, atol=1e-3)


MEMORY_SCRIPT = """
import json, sys
import numpy as np
import dask, dask.array as da
import grainkit as gk

mode, path, side = sys.argv[1], sys.argv[2], int(sys.argv[3])


def cells(block, block_info=None):
    (z0, _), (y0, _), (x0, _) = block_info[None]["array-location"]
    z, y, x = np.indices(block.shape)
    # grains of 24^3 voxels on a grid shifted by 5, numbered in C order
    return (((z + z0 + 5) // 24) * 10_000 + ((y + y0 + 5) // 24) * 100 + (x + x0 + 5) // 24 + 1
            ).astype(np.uint32)


def peak_kib():
    # VmHWM: getrusage's maxrss would carry the peak of the process that started this one
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


with dask.config.set(scheduler="threads", num_workers=2):
    if mode == "write":
        volume = da.zeros((side,) * 3, np.uint32, chunks=64).map_blocks(cells, dtype=np.uint32)
        gk.write_zarr(volume, path)
        sys.exit()
    labels = gk.open_volume(path)
    gk.measure(labels[:64, :64, :64])          # imports and a first small run
    before = peak_kib()
    table = gk.measure(labels)
    after = peak_kib()
print(json.dumps({"grains": len(table), "voxels": int(table["voxels"].sum()),
                  "growth_kib": after - before, "peak_kib": after}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads VmHWM (Linux)")
def test_measuring_a_zarr_volume_does_not_load_it(tmp_path):
    """A 256^3 uint32 volume (64 MiB) measured from zarr in 64^3 chunks, in a fresh process:
    its peak resident memory grows by less than a quarter of the volume's size (about an eighth
    here: two threads' chunks and their copies while reading, dask's bookkeeping)."""
    side = 256
    volume_kib = side**3 * 4 // 1024
    env = {**os.environ, "PYTHONPATH": str(Path(gk.__file__).parents[1])}
    script = textwrap.dedent(MEMORY_SCRIPT)
    path = str(tmp_path / "v.zarr")
    for mode in ("write", "measure"):
        out = subprocess.run(
            [sys.executable, "-c", script, mode, path, str(side)],
            capture_output=True,
            text=True,
            check=True,
            env=env,
        )
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["voxels"] == side**3
    assert result["grains"] == 11**3
    assert result["growth_kib"] < volume_kib / 4, result


@pytest.mark.parametrize(
    "options",
    [
        dict(pore_value=False),
        dict(),
        dict(pore_value=2),
        dict(mask=True),
        dict(pore_value=1, mask=True),
    ],
)
@pytest.mark.parametrize("half_width, step", [(3, None), (5, 4), (0, 3), (20, 50)])
def test_porosity_map_equals_in_memory(packing, options, half_width, step):
    image = (
        packing > 0
        if "pore_value" not in options or options["pore_value"] is False
        else (packing % 3).astype(np.uint8)
    )
    if options.get("mask"):
        options = {**options, "mask": np.random.default_rng(0).random(packing.shape) > 0.1}
    a, nodes_a = gk.porosity_map(image, half_width, step=step, **options)
    b, nodes_b = gk.porosity_map(chunked(image), half_width, step=step, **options)
    for na, nb in zip(nodes_a, nodes_b, strict=True):
        np.testing.assert_array_equal(nb, na)
    np.testing.assert_array_equal(b, a)


@pytest.mark.parametrize(
    "half_width, options, error",
    [(2.5, {}, TypeError), (3, {"step": 0.5}, TypeError), (-1, {}, ValueError)],
)
def test_porosity_map_refuses_what_the_in_memory_call_refuses(packing, half_width, options, error):
    image = packing > 0
    for data in (image, chunked(image)):
        with pytest.raises(error, match="porosity_map"):
            gk.porosity_map(data, half_width, **options)


def test_grain_mesh_reads_only_the_grain(packing):
    table = gk.measure(packing)
    for label in table["label"][table["voxels"] > 100][[0, 5, -1]]:
        want = gk.grain_mesh(packing, int(label))
        got = gk.grain_mesh(chunked(packing), int(label))
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    with pytest.raises(ValueError, match="label 99999 is not in labels"):
        gk.grain_mesh(chunked(packing), 99999)
