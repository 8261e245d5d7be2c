"""Time grainkit's field and surface functions against the kernels they wrap and the usual routes.

    python bench/bench_gk_fields.py [--size 256] [--distance 8] [--levels 8] [--repeat 3]

- ``gk.set_voronoi`` (its edt distance map included, the whole volume filled, faces included)
  against ``skimage.segmentation.expand_labels`` at the same reach, on a dense sand-like packing
  (``grainkit.synthetic.make_sand_packing``, solid fraction about 0.64); and the slab calls that
  fill the faces against one call on a copy padded by the reach (time and peak of the
  temporary memory traced by ``tracemalloc``, the distance map given to both).
- ``gk.correlation(method="auto")`` against the faster of ``method="direct"`` and
  ``method="fft"`` at grid steps 1, 2 and 4 (a seeded smooth field, all rows up to
  ``--distance`` voxels); the kernel column names the route auto took and the cost model's
  predictions.
- ``gk.curvatures`` against the ``sorvix.computeCurvatures`` call it wraps (icosphere of
  ``--levels`` subdivisions: 655,362 vertices at 8).

Every time is the median of ``--repeat`` runs in this process; ratio = alternative / ours.
"""

from __future__ import annotations

import argparse
import gc
import tracemalloc
from functools import partial

import numpy as np

from bench_correlation import smooth_field
from common import log, optional, report, timeit, warn_unless
from grainkit import correlation, correlation_rows, curvatures, set_voronoi
from grainkit.correlation import predicted_seconds
from grainkit.synthetic import icosphere, make_sand_packing
from grainkit.voronoi import _shell_table, distance_map


def padded_voronoi(labels, dist, reach):
    """The alternative to the slabs: one kernel call on a copy padded by the reach, cropped."""
    import quarnel

    pad = ((reach, reach),) * 3
    lab = np.pad(labels, pad)
    d = np.pad(dist, pad)
    out = np.zeros_like(lab)
    quarnel.setVoronoi(lab, d, out, *_shell_table(reach))
    return np.ascontiguousarray(out[reach:-reach, reach:-reach, reach:-reach])


def traced(fn):
    """Peak of the memory allocated while ``fn`` runs (NumPy reports to tracemalloc), in MiB."""
    gc.collect()
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak / 2**20


def bench_voronoi(size, repeat):
    rows = []
    log(f"[set_voronoi {size}^3] dense packing ...")
    labels = make_sand_packing(size, mean_radius=7, seed=0)
    dist = distance_map(labels)
    reach = int(dist.max()) + 1
    grains = int(labels.max())
    workload = f"{size}^3 sand packing, {grains} grains, reach {reach}"
    log(f"[set_voronoi {size}^3] ours ...")
    t_ours, cells = timeit(lambda: set_voronoi(labels), repeat)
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
            "gk.set_voronoi, edt distance map included",
            t_ours,
            "skimage.segmentation.expand_labels",
            t_alt,
        )
    )
    log(f"[set_voronoi {size}^3] slabs against a padded copy ...")
    t_slab, a = timeit(lambda: set_voronoi(labels, distance_map=dist), repeat)
    t_pad, b = timeit(lambda: padded_voronoi(labels, dist, reach), repeat)
    warn_unless(np.array_equal(a, b), "slabs and padded copy disagree")
    del a, b
    m_slab = traced(lambda: set_voronoi(labels, distance_map=dist))
    m_pad = traced(lambda: padded_voronoi(labels, dist, reach))
    rows.append(
        (
            workload,
            f"gk.set_voronoi given the map: faces by slabs ({m_slab:.0f} MiB allocated at peak)",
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
        times = {}
        for method in ("direct", "fft", "auto"):
            log(f"[correlation {size}^3] step {step}, {method} ...")
            call = partial(correlation, field, distance, grid_step=step, method=method)
            times[method], values = timeit(call, repeat)
            if method == "direct":
                reference = values[1]
            else:
                scale = float(np.mean(field.astype(np.float64) ** 2))
                ok = np.allclose(values[1], reference, rtol=0, atol=1e-9 * scale)
                warn_unless(ok, f"correlation step {step}: {method} != direct")
        cost = predicted_seconds(field.shape, n_rows, step)
        took = min(cost, key=cost.get)
        faster = min(("direct", "fft"), key=times.get)
        kernel = (
            f"gk.correlation auto, grid step {step} (took {took}; predicted direct "
            f"{cost['direct']:.3g} s, fft {cost['fft']:.3g} s)"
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
    t_ours, (mean, _, _) = timeit(lambda: curvatures(v, f), repeat)
    t_kernel, rows = timeit(lambda: sorvix.computeCurvatures(f, v), repeat)
    warn_unless(np.array_equal(mean, [r[0] for r in rows]), "curvatures != kernel rows")
    name = "sorvix.computeCurvatures (list of rows, not converted)"
    return [(workload, "gk.curvatures (three float64 arrays)", t_ours, name, t_kernel)]


def bench_rows(repeat, size=256, distance=8, levels=8):
    rows = bench_voronoi(size, repeat)
    gc.collect()
    rows += bench_correlation(size, distance, repeat)
    gc.collect()
    rows += bench_curvatures(levels, repeat)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=256, help="cube side of the packing and field")
    ap.add_argument("--distance", type=float, default=8, help="correlation up to this distance")
    ap.add_argument("--levels", type=int, default=8, help="icosphere subdivisions")
    ap.add_argument("--repeat", type=int, default=3, help="runs per timing (median is kept)")
    args = ap.parse_args()
    report(bench_rows(args.repeat, args.size, args.distance, args.levels), args.repeat)


if __name__ == "__main__":
    main()
