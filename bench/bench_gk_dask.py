"""grainkit on dask: chunked runs against the in-memory calls, and volumes larger than memory.

    python bench/bench_gk_dask.py [--repeat 3] [--quick]
    python bench/bench_gk_dask.py --scale 2048 --dir /path/with/space    (make bench-scale)
    python bench/bench_gk_dask.py --grid 1024 --dir /tmp/somewhere

Rows:
- ``gk.measure`` and ``gk.contacts`` of a 512^3 packing held in memory as a dask array (chunks
  of 128^3, threaded scheduler with 2 workers) against the in-memory call (the kernels run on
  one thread). The two are timed in turns.
- 512^3 and 1024^3 (4 GiB of uint32): a dense sand packing drawn chunk by chunk straight into
  zarr, then ``gk.measure`` of the zarr volume on dask in a fresh process (its wall time and peak
  resident memory), against ``gk.measure`` of the same volume loaded into memory.

``--memory N`` runs every dask call (measure, contacts, set_voronoi, distance_map, correlation,
porosity_map) on an N^3 zarr volume, each in a fresh process, and prints a Markdown table of
wall time and peak resident memory (the documentation's table comes from ``--memory 1024``).

``--grid N`` times ``gk.set_voronoi`` (with and without ``--reach``) and ``gk.distance_map`` of an
N^3 zarr volume, written to zarr, against their floor: one read of the labels and one write of a
volume of the result's dtype (a per-chunk cast), each in a fresh process; the ratio is the floor
over the call. Give ``--dir`` to keep the generated packing for later runs.

``--scale N`` is the scale demonstration: an N^3 dense packing (about a million grains at
2048^3) generated chunk by chunk into a zarr store under ``--dir``, then measured and its
contacts found on dask, each stage in its own process; it prints wall time, peak resident
memory and voxels per second per stage. ``--scheduler tcp://host:port`` runs the measuring
stages on a dask.distributed cluster instead (every worker must see ``--dir``).
"""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from common import log, timeit, warn_unless

CHUNK = 128
#: Mean grain radius of the sand packings on disk: about 1.03 million grains at 2048^3.
MEAN_RADIUS = 10.5


def alternate(fn_a, fn_b, repeat):
    """Median times of ``fn_a`` and ``fn_b`` run in turns, and their last results."""
    ta, tb = [], []
    a = b = None
    for _ in range(repeat):
        t, a = timeit(fn_a, 1)
        ta.append(t)
        t, b = timeit(fn_b, 1)
        tb.append(t)
    return float(np.median(ta)), float(np.median(tb)), a, b


def in_memory_rows(size, repeat):
    import dask
    import dask.array as da

    import grainkit as gk
    from grainkit.synthetic import default_grains, make_packing

    log(f"[{size}^3] packing in memory ...")
    labels = make_packing((size,) * 3, default_grains(size), seed=0)
    lazy = da.from_array(labels, chunks=CHUNK)
    workload = f"{size}^3, {int(labels.max())} grains, chunks {CHUNK}^3"
    rows = []
    with dask.config.set(scheduler="threads", num_workers=2):
        log(f"[{size}^3] gk.measure on dask (2 threads) and in memory, in turns ...")
        t_d, t_m, a, b = alternate(lambda: gk.measure(lazy), lambda: gk.measure(labels), repeat)
        warn_unless(
            np.array_equal(a["label"], b["label"]) and np.array_equal(a["bbox"], b["bbox"]),
            f"{workload}: gk.measure on dask != in memory",
        )
        rows.append((workload, "gk.measure, dask 2 threads", t_d, "gk.measure in memory", t_m))
        log(f"[{size}^3] gk.contacts on dask (2 threads) and in memory, in turns ...")
        t_d, t_m, a, b = alternate(lambda: gk.contacts(lazy), lambda: gk.contacts(labels), repeat)
        warn_unless(np.array_equal(a.pairs, b.pairs), f"{workload}: contacts differ")
        rows.append((workload, "gk.contacts, dask 2 threads", t_d, "gk.contacts in memory", t_m))
    return rows


# -- volumes on disk, each stage in a fresh process so that its peak memory is its own --------


def run_stage(*args, scheduler=None):
    """Run ``bench_gk_dask.py --stage ...`` in a new process; its JSON result."""
    cmd = [sys.executable, str(Path(__file__)), "--stage", *map(str, args)]
    if scheduler:
        cmd += ["--scheduler", scheduler]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(f"stage {args} failed:\n{out.stderr[-3000:]}")
    sys.stderr.write(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def peak_gib():
    """Peak resident memory of this process: VmHWM, which (unlike getrusage's maxrss, kept
    across exec on Linux) starts afresh in a new program."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 2**20
    raise RuntimeError("no VmHWM in /proc/self/status")


def stage(name, path, size, scheduler=None):
    """One stage of the disk workloads, in this process: prints a JSON line."""
    import dask

    import grainkit as gk

    if scheduler and "://" in scheduler:
        from distributed import Client

        client = Client(scheduler)
        config = dask.config.set(scheduler=client)
    else:
        config = dask.config.set(scheduler="threads", num_workers=2)
    result = {"stage": name}
    with config:
        t = time.perf_counter()
        if name == "generate":
            import dask.array as da

            from grainkit.synthetic import render_grains, sand_grains

            grains = sand_grains(size, mean_radius=MEAN_RADIUS)
            result["placement_s"] = time.perf_counter() - t

            def draw(block, block_info=None):
                loc = block_info[None]["array-location"]
                return render_grains(grains, block=tuple(slice(a, b) for a, b in loc))

            vol = da.zeros((size,) * 3, np.uint32, chunks=CHUNK).map_blocks(draw, dtype=np.uint32)
            gk.write_zarr(vol, path)
            result["grains_placed"] = len(grains.radii)
        elif name == "measure":
            table = gk.measure(gk.open_volume(path))
            result["grains"] = len(table)
        elif name == "contacts":
            found = gk.contacts(gk.open_volume(path))
            result["contacts"] = len(found)
            result["mean_coordination"] = float(found.coordination.mean())
        elif name.startswith("set_voronoi"):
            reach = int(name.split("=")[1]) if "=" in name else None
            cells = gk.set_voronoi(gk.open_volume(path), reach=reach)
            written(gk, cells, path, "cells")
        elif name == "distance_map":
            dist = gk.distance_map(gk.open_volume(path))
            written(gk, dist, path, "distance")
        elif name.startswith("floor-"):
            # The floor of a grid result: one read of the labels and one write of a volume of
            # the result's dtype (a per-chunk cast, no halo).
            dtype = np.dtype(name.split("-")[1])
            vol = gk.open_volume(path)
            written(gk, vol.map_blocks(lambda b: b.astype(dtype), dtype=dtype), path, "floor")
        elif name == "correlation":
            d, s2 = gk.correlation(gk.open_volume(path) > 0, 10, grid_step=4)
            result["rows"] = len(d)
        elif name == "porosity_map":
            phi, _ = gk.porosity_map(gk.open_volume(path) > 0, 20, pore_value=False)
            result["windows"] = int(phi.size)
        elif name == "measure-in-memory":
            labels = gk.read_volume(path)
            result["read_s"] = time.perf_counter() - t
            t = time.perf_counter()
            result["grains"] = len(gk.measure(labels))
        result["wall_s"] = time.perf_counter() - t
    for what in ("cells", "distance", "floor"):  # the written results are not kept
        shutil.rmtree(Path(path).with_suffix(f".{what}.zarr"), ignore_errors=True)
    result["peak_gib"] = peak_gib()
    result["voxels_per_s"] = size**3 / result["wall_s"]
    print(json.dumps(result))


def written(gk, array, path, what):
    """Write ``array`` to a zarr beside ``path``, replacing an earlier run's."""
    gk.write_zarr(array, Path(path).with_suffix(f".{what}.zarr"), overwrite=True)


def zarr_rows(size, workdir, check_peak=True):
    path = Path(workdir) / f"sand-{size}.zarr"
    workload = f"{size}^3 sand packing in zarr ({size**3 * 4 / 2**30:.0f} GiB as uint32)"
    if not path.exists():
        log(f"[{size}^3] drawing the packing chunk by chunk into {path} ...")
        gen = run_stage("generate", path, size)
        log(f"[{size}^3] generated in {gen['wall_s']:.0f} s, peak {gen['peak_gib']:.2f} GiB")
    log(f"[{size}^3] gk.measure on dask from zarr, in a fresh process ...")
    lazy = run_stage("measure", path, size)
    log(f"[{size}^3] gk.measure of the volume loaded into memory, in a fresh process ...")
    mem = run_stage("measure-in-memory", path, size)
    warn_unless(lazy["grains"] == mem["grains"], f"{workload}: grain counts differ")
    if check_peak:
        warn_unless(lazy["peak_gib"] <= 1.5, f"{workload}: peak {lazy['peak_gib']:.2f} GiB > 1.5")
    return [
        (
            f"{workload}, {lazy['grains']} grains",
            f"gk.measure from zarr, dask 2 threads (peak RSS {lazy['peak_gib']:.2f} GiB)",
            lazy["wall_s"],
            f"gk.measure in memory (volume loaded; peak RSS {mem['peak_gib']:.2f} GiB)",
            mem["wall_s"],
        )
    ]


#: The dask calls whose peak memory is listed in the documentation.
MEMORY_STAGES = (
    "measure",
    "contacts",
    "set_voronoi",
    "distance_map",
    "correlation",
    "porosity_map",
)


def memory(size, workdir, scheduler=None):
    """Wall time and peak resident memory of every dask call on an N^3 zarr volume."""
    path = Path(workdir) / f"sand-{size}.zarr"
    if not path.exists():
        log(f"[{size}^3] drawing the packing chunk by chunk into {path} ...")
        run_stage("generate", path, size)
    print("| call (from zarr, 128^3 chunks) | wall (s) | peak resident memory (GiB) |")
    print("|---|---|---|")
    for name in MEMORY_STAGES:
        log(f"[{size}^3] gk.{name} on dask, in a fresh process ...")
        r = run_stage(name, path, size, scheduler=scheduler)
        print(f"| gk.{name} | {r['wall_s']:.0f} | {r['peak_gib']:.2f} |", flush=True)


def grid_rows(size, workdir, reach):
    """set_voronoi (with and without ``reach``) and distance_map from zarr against their floor:
    one read of the labels and one write of a volume of the result's dtype, each in a fresh
    process, on the same stored packing (generated once, kept in ``workdir``)."""
    path = Path(workdir) / f"sand-{size}.zarr"
    if not path.exists():
        log(f"[{size}^3] drawing the packing chunk by chunk into {path} ...")
        run_stage("generate", path, size)
    workload = f"{size}^3 sand packing in zarr, {CHUNK}^3 chunks, dask 2 threads"
    floors = {}
    for dtype in ("uint32", "float32"):
        log(f"[{size}^3] floor: read, write {dtype} ...")
        floors[dtype] = run_stage(f"floor-{dtype}", path, size)
    rows = []
    for name, dtype in (
        ("set_voronoi", "uint32"),
        (f"set_voronoi={reach}", "uint32"),
        ("distance_map", "float32"),
    ):
        log(f"[{size}^3] gk.{name} ...")
        r = run_stage(name, path, size)
        floor = floors[dtype]
        call = name.replace("=", "(reach=") + ")" if "=" in name else name
        rows.append(
            (
                workload,
                f"gk.{call} written to zarr ({r['wall_s'] / floor['wall_s']:.1f}x the floor; "
                f"peak RSS {r['peak_gib']:.2f} GiB)",
                r["wall_s"],
                f"floor: one read of the labels, one write of {dtype} "
                f"(peak RSS {floor['peak_gib']:.2f} GiB)",
                floor["wall_s"],
            )
        )
    return rows


def bench_rows(repeat, quick=False, workdir=None):
    rows = in_memory_rows(256 if quick else 512, repeat)
    if not quick:
        with tempfile.TemporaryDirectory(dir=workdir) as tmp:
            rows += zarr_rows(512, workdir or tmp, check_peak=False)
            rows += zarr_rows(1024, workdir or tmp)
    return rows


def scale(size, workdir, scheduler=None):
    path = Path(workdir) / f"sand-{size}.zarr"
    if not path.exists():
        log(f"[{size}^3] drawing the packing chunk by chunk into {path} ...")
        r = run_stage("generate", path, size)
        print(
            f"generate {size}^3: {r['grains_placed']} grains placed in {r['placement_s']:.0f} s, "
            f"placed, drawn and written in {r['wall_s']:.0f} s, peak RSS {r['peak_gib']:.2f} GiB",
            flush=True,
        )
    for name in ("measure", "contacts"):
        log(f"[{size}^3] gk.{name} on dask ...")
        r = run_stage(name, path, size, scheduler=scheduler)
        what = (
            f"{r['grains']} grains"
            if name == "measure"
            else f"{r['contacts']} contacts (mean coordination {r['mean_coordination']:.2f})"
        )
        print(
            f"{name} {size}^3: {what}; wall {r['wall_s']:.0f} s, peak RSS {r['peak_gib']:.2f} GiB, "
            f"{r['voxels_per_s'] / 1e6:.0f} Mvoxel/s",
            flush=True,
        )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="256^3 in memory only")
    ap.add_argument("--scale", type=int, metavar="N", help="the N^3 scale demonstration")
    ap.add_argument("--memory", type=int, metavar="N", help="peak memory of every dask call at N^3")
    ap.add_argument(
        "--grid",
        type=int,
        metavar="N",
        help="set_voronoi and distance_map at N^3 against the floor",
    )
    ap.add_argument("--reach", type=int, default=10, help="the given reach of --grid's rows")
    ap.add_argument("--dir", help="where the zarr volumes go (default: a temporary directory)")
    ap.add_argument("--scheduler", help="threads (default) or a distributed address tcp://...")
    ap.add_argument("--stage", nargs=3, metavar=("NAME", "PATH", "SIZE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.stage:
        name, path, size = args.stage
        stage(name, path, int(size), args.scheduler)
    elif args.grid:
        from common import report

        workdir = args.dir or tempfile.mkdtemp(prefix="grainkit-grid-")
        report(grid_rows(args.grid, workdir, args.reach), 1)
    elif args.memory:
        workdir = args.dir or tempfile.mkdtemp(prefix="grainkit-memory-")
        memory(args.memory, workdir, args.scheduler)
    elif args.scale:
        workdir = args.dir or tempfile.mkdtemp(prefix="grainkit-scale-")
        scale(args.scale, workdir, args.scheduler)
    else:
        from common import report

        report(bench_rows(args.repeat, args.quick, args.dir), args.repeat)


if __name__ == "__main__":
    main()
