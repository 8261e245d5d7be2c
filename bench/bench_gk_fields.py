"""Time grainkit's field and surface functions against the kernels they wrap and the usual routes.

    python bench/bench_gk_fields.py [--size 256] [--distance 8] [--levels 8] [--repeat 3]
                                    [--threads 2] [--map-sizes 128,256,512] [--parts ...]

- ``gk.distance_map`` (exact) against ``edt.edt`` on the same threads, and ``gk.set_voronoi``
  (complete, faces included) against ``labels.max()``, one read of the labels, on dense
  sand-like packings (``grainkit.synthetic.make_sand_packing``, solid fraction about 0.64) of
  every ``--map-sizes`` side; each row gives our time per voxel, which stays the same from
  size to size when the cost is linear in the voxels, and two last rows how far the largest
  cost per voxel lies above the smallest. The map is checked against SciPy's
  ``distance_transform_edt`` rounded to float32 on the first 48 planes.
- ``gk.set_voronoi`` against ``skimage.segmentation.expand_labels`` at the same reach, at
  ``--size``; and, the distance map given, the kernel's slab calls that fill the faces against
  one call on a copy padded by the reach (time and peak of the temporary memory traced by
  ``tracemalloc``).
- ``gk.correlation(method="auto")`` against the faster of ``method="direct"`` and
  ``method="fft"`` at grid steps 1, 2 and 4 (a seeded smooth field, all rows up to
  ``--distance`` voxels); the kernel column names the route auto took and the cost model's
  predictions.
- ``gk.curvatures`` against the ``sorvix.computeCurvatures`` call it wraps (icosphere of
  ``--levels`` subdivisions: 655,362 vertices at 8).

The calls compared take turns in this process, after a warm-up round, and each keeps the fastest
of its runs (the rows say how many): on a machine shared with other work, load only ever adds
time, and the median of a few runs of one and the same code was seen to differ by 20 %.
set_voronoi with its map: median of ``--repeat`` runs; expand_labels: one run.
Ratio = alternative / ours.
"""

from __future__ import annotations

import argparse
import gc
import tracemalloc
from functools import partial

import numpy as np
from scipy import ndimage

from bench_correlation import smooth_field
from common import log, optional, report, timeit, warn_unless
from grainkit import correlation, correlation_rows, curvatures, distance_map, set_voronoi
from grainkit._correlation import predicted_seconds
from grainkit._voronoi import _shell_table
from grainkit.synthetic import icosphere, make_sand_packing


def padded_voronoi(labels, dist, reach):
    """The alternative to the slabs: one kernel call on a copy padded by the reach, cropped."""
    import quarnel

    pad = ((reach, reach),) * 3
    lab = np.pad(labels, pad)
    d = np.pad(dist, pad)
    out = np.zeros_like(lab)
    quarnel.setVoronoi(lab, d, out, *_shell_table(reach))
    return np.ascontiguousarray(out[reach:-reach, reach:-reach, reach:-reach])


def interleaved(calls, repeat, cold=()):
    """Fastest time of each call over ``repeat`` rounds in which the calls take turns (after a
    warm-up round, except for the calls named in ``cold``) in an order that flips every round,
    so that a change of load on a shared machine falls on all of them alike; and the last
    results."""
    times = {name: [] for name in calls}
    results = {}
    for round_ in range(repeat + 1):
        # the order flips every round: a call never always follows the same other one
        for name, fn in list(calls.items())[:: 1 if round_ % 2 else -1]:
            if round_ or name not in cold:
                t, results[name] = timeit(fn, 1)
            if round_:
                times[name].append(t)
    return {name: min(t) for name, t in times.items()}, results


def traced(fn):
    """Peak of the memory allocated while ``fn`` runs (NumPy reports to tracemalloc), in MiB."""
    gc.collect()
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak / 2**20


def edt_map(edt, labels, threads):
    return edt.edt(labels == 0, parallel=threads)


def bench_distance_map(sizes, repeat, threads):
    """distance_map against edt.edt, and set_voronoi against one read, at every size, on the
    same threads; the last rows give how far the cost per voxel strays from size to size."""
    edt = optional("edt")
    rows = []
    per_voxel = {"distance_map": {}, "set_voronoi": {}}
    for size in sizes:
        log(f"[distance_map, set_voronoi {size}^3] dense packing ...")
        labels = make_sand_packing(size, mean_radius=7, seed=0)
        top = labels[:48]
        want = ndimage.distance_transform_edt(top == 0).astype(np.float32)
        warn_unless(np.array_equal(distance_map(top), want), "distance_map != SciPy's, rounded")
        calls = {
            "ours": partial(distance_map, labels, threads=threads),
            "cells": partial(set_voronoi, labels, threads=threads),
            "max": labels.max,
        }
        if edt is not None:
            calls["edt"] = partial(edt_map, edt, labels, threads)
        # Small volumes take milliseconds, where one slice of other work shows: more rounds.
        rounds = max(repeat, round(repeat * (256 / size) ** 3))
        t, _ = interleaved(calls, rounds)
        ns = {k: t[k] / size**3 * 1e9 for k in t}
        per_voxel["distance_map"][size] = ns["ours"]
        per_voxel["set_voronoi"][size] = ns["cells"]
        workload = f"{size}^3 sand packing, {int(labels.max())} grains, {threads} threads"
        rows.append(
            (
                workload,
                f"gk.distance_map, exact ({ns['ours']:.2f} ns per voxel; fastest of {rounds})",
                t["ours"],
                "edt.edt (its pore mask made inside the timing)",
                t.get("edt", "edt not installed"),
            )
        )
        rows.append(
            (
                workload,
                f"gk.set_voronoi, complete ({ns['cells']:.2f} ns per voxel; "
                f"{t['cells'] / t['max']:.0f}x one read; fastest of {rounds})",
                t["cells"],
                "labels.max(), one read of the labels",
                t["max"],
            )
        )
        del labels
        gc.collect()
    for name, costs in per_voxel.items():
        if len(costs) < 2:
            continue
        lo, hi = min(costs, key=costs.get), max(costs, key=costs.get)
        spread = costs[hi] / costs[lo] - 1
        rows.append(
            (
                f"{min(costs)}^3 to {max(costs)}^3 sand packings, {threads} threads",
                f"gk.{name}: largest cost per voxel ({costs[hi]:.2f} ns at {hi}^3) "
                f"{100 * spread:.0f} % above the smallest",
                costs[hi] * 1e-9,
                f"smallest cost per voxel, at {lo}^3 (ns, as s per 1e9 voxels)",
                costs[lo] * 1e-9,
            )
        )
    return rows


def bench_voronoi(size, repeat, threads=2):
    rows = []
    log(f"[set_voronoi {size}^3] dense packing ...")
    labels = make_sand_packing(size, mean_radius=7, seed=0)
    dist = distance_map(labels)
    reach = int(dist.max()) + 1
    grains = int(labels.max())
    workload = f"{size}^3 sand packing, {grains} grains, reach {reach}, {threads} threads"
    log(f"[set_voronoi {size}^3] ours ...")
    t_ours, cells = timeit(lambda: set_voronoi(labels, threads=threads), repeat)
    segmentation = optional("skimage.segmentation")
    t_alt = "scikit-image not installed"
    if segmentation is not None:
        log(f"[set_voronoi {size}^3] expand_labels (one run) ...")
        t_alt, grown = timeit(lambda: segmentation.expand_labels(labels, distance=reach), 1)
        # both give each voxel a nearest grain; they may differ only where grains tie
        warn_unless((grown == cells).mean() > 0.98, "set_voronoi and expand_labels disagree")
        del grown
    rows.append(
        (
            workload,
            "gk.set_voronoi (exact nearest-grain transform)",
            t_ours,
            "skimage.segmentation.expand_labels",
            t_alt,
        )
    )
    log(f"[set_voronoi {size}^3] slabs against a padded copy ...")
    calls = {
        "slabs": lambda: set_voronoi(labels, distance_map=dist),
        "padded": lambda: padded_voronoi(labels, dist, reach),
    }
    t, res = interleaved(calls, repeat)
    t_slab, t_pad = t["slabs"], t["padded"]
    warn_unless(np.array_equal(res["slabs"], res["padded"]), "slabs and padded copy disagree")
    del res
    m_slab = traced(lambda: set_voronoi(labels, distance_map=dist))
    m_pad = traced(lambda: padded_voronoi(labels, dist, reach))
    rows.append(
        (
            workload,
            f"gk.set_voronoi given the map: faces by slabs ({m_slab:.0f} MiB allocated at peak; "
            f"fastest of {repeat})",
            t_slab,
            f"one call on a copy padded by the reach ({m_pad:.0f} MiB at peak)",
            t_pad,
        )
    )
    return rows


def bench_correlation(size, distance, repeat):
    rows = []
    log(f"[correlation {size}^3] field ...")
    field = smooth_field(size)
    n_rows = len(correlation_rows(distance))
    workload = f"{size}^3 float32 field, {n_rows} rows up to {distance} voxels"
    for step in (1, 2, 4):
        log(f"[correlation {size}^3] step {step}: the routes and auto in turn ...")
        calls = {
            m: partial(correlation, field, distance, grid_step=step, method=m)
            for m in ("direct", "fft", "auto")
        }
        # auto is one of the routes plus a decision of a millisecond: the times of the same
        # code differ only by the machine's load, so the short calls get more rounds; direct
        # at grid step 1, an order of magnitude slower than the FFT, gets `repeat` runs alone
        slow = {"direct": calls.pop("direct")} if step == 1 else {}
        times, values = interleaved(calls, 4 * repeat + 1)
        if slow:
            slow_times, slow_values = interleaved(slow, repeat, cold=("direct",))
            times["direct"], values["direct"] = slow_times["direct"], slow_values["direct"]
        scale = float(np.mean(field.astype(np.float64) ** 2))
        for m in ("fft", "auto"):
            ok = np.allclose(values[m][1], values["direct"][1], rtol=0, atol=1e-9 * scale)
            warn_unless(ok, f"correlation step {step}: {m} != direct")
        decision, _ = timeit(partial(predicted_seconds, field.shape, n_rows, step), 5)
        cost = predicted_seconds(field.shape, n_rows, step)
        took = min(cost, key=cost.get)
        faster = min(("direct", "fft"), key=times.get)
        kernel = (
            f"gk.correlation auto, grid step {step} (took {took}; predicted direct "
            f"{cost['direct']:.3g} s, fft {cost['fft']:.3g} s; decision {decision * 1e3:.2g} ms; "
            f"fastest of {4 * repeat + 1})"
        )
        rows.append(
            (workload, kernel, times["auto"], f"method={faster!r}, the faster", times[faster])
        )
        other = "fft" if faster == "direct" else "direct"
        rows.append((workload, kernel, times["auto"], f"method={other!r}", times[other]))
    return rows


def bench_curvatures(levels, repeat):
    import sorvix

    log(f"[curvatures icosphere {levels}] mesh ...")
    v, f = icosphere(levels, radius=50.0)
    workload = f"icosphere {levels}: {len(v):,} vertices, {len(f):,} triangles"
    rows = sorvix.computeCurvatures(f, v)
    warn_unless(np.array_equal(curvatures(v, f)[0], [r[0] for r in rows]), "curvatures != kernel")
    del rows
    # both calls drop their results inside the timing: the kernel's list of rows is released
    # as a caller's would be once read, our three arrays are small to release
    calls = {
        "ours": lambda: len(curvatures(v, f)),
        "kernel": lambda: len(sorvix.computeCurvatures(f, v)),
    }
    t, _ = interleaved(calls, 2 * repeat + 1)
    t_ours, t_kernel = t["ours"], t["kernel"]
    name = "sorvix.computeCurvatures (its list of rows made and released)"
    ours = f"gk.curvatures (three float64 arrays; fastest of {2 * repeat + 1})"
    return [(workload, ours, t_ours, name, t_kernel)]


PARTS = ("maps", "voronoi", "correlation", "curvatures")


def bench_rows(
    repeat, size=256, distance=8, levels=8, threads=2, map_sizes=(128, 256, 512), parts=PARTS
):
    rows = []
    if "maps" in parts:
        rows += bench_distance_map(map_sizes, repeat, threads)
        gc.collect()
    if "voronoi" in parts:
        rows += bench_voronoi(size, repeat, threads)
        gc.collect()
    if "correlation" in parts:
        rows += bench_correlation(size, distance, repeat)
        gc.collect()
    if "curvatures" in parts:
        rows += bench_curvatures(levels, repeat)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=256, help="cube side of the packing and field")
    ap.add_argument("--distance", type=float, default=8, help="correlation up to this distance")
    ap.add_argument("--levels", type=int, default=8, help="icosphere subdivisions")
    ap.add_argument("--repeat", type=int, default=3, help="runs per timing (median is kept)")
    ap.add_argument("--threads", type=int, default=2, help="threads of our calls and of edt")
    ap.add_argument(
        "--map-sizes",
        default="128,256,512",
        help="cube sides of the distance_map and set_voronoi rows (comma-separated)",
    )
    ap.add_argument(
        "--parts",
        default=",".join(PARTS),
        help=f"which rows to time (comma-separated, of {', '.join(PARTS)})",
    )
    args = ap.parse_args()
    sizes = tuple(int(v) for v in args.map_sizes.split(",") if v)
    parts = tuple(args.parts.split(","))
    rows = bench_rows(
        args.repeat, args.size, args.distance, args.levels, args.threads, sizes, parts
    )
    report(rows, args.repeat)


if __name__ == "__main__":
    main()
