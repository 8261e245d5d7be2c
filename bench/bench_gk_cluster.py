"""grainkit on a distributed cluster against the threaded scheduler, in one process.

    taskset -c 0,1 python bench/bench_gk_cluster.py [--sizes 384 512] [--repeat 3] [--dir DIR]
    flock /tmp/gk-big.lock taskset -c 0,1 python bench/bench_gk_cluster.py --sizes 1024

A dense sand packing of each size is drawn chunk by chunk into zarr (128^3 chunks, kept under
``--dir`` when given). ``gk.measure`` and ``gk.contacts`` of the zarr volume then run in turns on
the threaded scheduler (2 threads) and on a ``distributed.LocalCluster`` of 2 worker processes
of 1 thread each, started once; the table gives the median times and, as its ratio column,
cluster time / threaded time (1.0: the cluster costs nothing more; 2.0: it takes twice as
long). The results of the two schedulers are checked to be equal. Pin the process
(``taskset``): the workers inherit its cores. ``--profile`` also prints the tasks and the
pickled size of each graph that the calls compute. A 1024^3 volume needs about 4 GiB while it
is drawn: on a shared machine, run it under a lock as above.
"""

from __future__ import annotations

import argparse
import pickle
import tempfile
import time
from pathlib import Path

import numpy as np

from common import log, report, warn_unless

CHUNK = 128
MEAN_RADIUS = 10.5
BIG = 768  # volumes from this side on take the shared lock (see the module docstring)


def draw(path: Path, size: int) -> None:
    import dask
    import dask.array as da

    import grainkit as gk
    from grainkit.synthetic import render_grains, sand_grains

    grains = sand_grains(size, mean_radius=MEAN_RADIUS)

    def block(_: np.ndarray, block_info: dict) -> np.ndarray:
        loc = block_info[None]["array-location"]
        return render_grains(grains, block=tuple(slice(a, b) for a, b in loc))

    vol = da.zeros((size,) * 3, np.uint32, chunks=CHUNK).map_blocks(block, dtype=np.uint32)
    with dask.config.set(scheduler="threads", num_workers=2):
        gk.write_zarr(vol, path)


CALLS = {
    "measure": lambda gk, lab: gk.measure(lab),
    "contacts": lambda gk, lab: gk.contacts(lab),
}


def same(name: str, a, b) -> bool:
    if name == "measure":
        return all(np.array_equal(a[c], b[c], equal_nan=True) for c in a)
    return np.array_equal(a.pairs, b.pairs) and all(
        np.array_equal(a.geometry[c], b.geometry[c], equal_nan=True) for c in a.geometry
    )


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def rows_for(size: int, path: Path, client, repeat: int) -> list[tuple]:
    import dask

    import grainkit as gk

    rows = []
    for name, call in CALLS.items():
        lab = gk.open_volume(path)
        threads, cluster = [], []
        a = b = None
        for _ in range(repeat):
            with dask.config.set(scheduler="threads", num_workers=2):
                t, a = timed(lambda: call(gk, lab))  # noqa: B023
            threads.append(t)
            with dask.config.set(scheduler=client):
                t, b = timed(lambda: call(gk, lab))  # noqa: B023
            cluster.append(t)
        warn_unless(same(name, a, b), f"{size}^3: gk.{name} differs between the schedulers")
        rows.append(
            (
                f"{size}^3 sand in zarr, {CHUNK}^3 chunks",
                f"gk.{name}, threaded scheduler (2 threads)",
                float(np.median(threads)),
                f"gk.{name}, LocalCluster (2 processes x 1 thread)",
                float(np.median(cluster)),
            )
        )
    return rows


def profile(path: Path) -> None:
    """Tasks, graph size and partial-table bytes of the graphs that measure and contacts build."""
    import dask

    import grainkit as gk

    seen: list = []

    def record(dsk, keys, **kwargs):
        seen.append(dict(dsk.__dask_graph__()))
        return dask.threaded.get(dsk, keys, **kwargs)

    lab = gk.open_volume(path)
    for name, call in CALLS.items():
        seen.clear()
        with dask.config.set(scheduler=record):
            call(gk, lab)
        for graph in seen:
            nbytes = len(pickle.dumps(graph, protocol=5))
            log(f"{name}: a graph of {len(graph)} tasks, {nbytes / 1e6:.2f} MB pickled")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[384, 512])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", help="where the zarr volumes go (default: a temporary directory)")
    ap.add_argument("--profile", action="store_true", help="print task counts and graph sizes")
    args = ap.parse_args()
    if any(s >= BIG for s in args.sizes):
        log(f"volumes of {BIG}^3 and more: run this under `flock /tmp/gk-big.lock`")
    import distributed

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        workdir = Path(args.dir or tmp)
        paths = {}
        for size in args.sizes:
            paths[size] = workdir / f"cluster-sand-{size}.zarr"
            if not paths[size].exists():
                log(f"[{size}^3] drawing the packing into {paths[size]} ...")
                draw(paths[size], size)
            if args.profile:
                profile(paths[size])
        rows = []
        with (
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            client.wait_for_workers(2)
            for size in args.sizes:
                log(f"[{size}^3] measure and contacts, threads and cluster in turns ...")
                rows += rows_for(size, paths[size], client, args.repeat)
    report(rows, args.repeat)


if __name__ == "__main__":
    main()
