"""Time the surfaces of every grain from one pass against one ``grain_mesh`` call per grain.

    python bench/bench_gk_export.py [--sizes 256] [--repeat 1]

``grain_meshes(labels)`` (one pass for the boxes, then marching cubes per box on a pool of
threads: what ``grainkit export`` runs) against ``[gk.grain_mesh(labels, l) for l in labels]``,
on the seeded packings of grainkit.synthetic, in the same process one after the other. The
loop is timed on every grain. A WARNING line is printed when the two differ in a single vertex
or triangle, or when the ratio is below 10.
"""

from __future__ import annotations

import gc
import warnings

import numpy as np

from common import log, main_over_sizes, optional, timeit, warn_unless
from grainkit.synthetic import default_grains, make_packing


def one_by_one(gk, labels, found):
    """What a user writes today: a call per grain, those too small to mesh skipped."""
    out = []
    for lab in found:
        try:
            out.append(gk.grain_mesh(labels, int(lab)))
        except ValueError:
            continue
    return out


def bench_rows(repeat, sizes=(256,)):
    gk = optional("grainkit")
    from grainkit._surfaces import grain_meshes

    rows = []
    for size in sizes:
        labels = make_packing((size,) * 3, default_grains(size), seed=0)
        found = np.unique(labels)
        found = found[found > 0]
        workload = f"{size}^3, {len(found)} grains"
        log(f"[{size}^3] grain_meshes ...")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # the grains too small to mesh
            t_all, meshes = timeit(lambda labels=labels: grain_meshes(labels), repeat)
        log(f"[{size}^3] grain_mesh per grain ({len(found)} calls) ...")
        t_loop, loop = timeit(lambda labels=labels, found=found: one_by_one(gk, labels, found), 1)
        rows.append((workload, "grain_meshes (one pass)", t_all, "grain_mesh per grain", t_loop))
        same = len(meshes) == len(loop) and all(
            np.array_equal(v, v0) and np.array_equal(f, f0)
            for (_, v, f), (v0, f0) in zip(meshes, loop, strict=True)
        )
        warn_unless(same, f"{workload}: grain_meshes differs from grain_mesh")
        warn_unless(t_loop / t_all >= 10, f"{workload}: only {t_loop / t_all:.1f}x faster")
        log(f"[{size}^3] ratio {t_loop / t_all:.1f}")
        gc.collect()
    return rows


def main():
    main_over_sizes(__doc__, bench_rows, (256,))


if __name__ == "__main__":
    main()
