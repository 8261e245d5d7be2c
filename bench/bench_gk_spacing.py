"""Time set_voronoi with voxels of other shapes against the same call with cubic voxels.

    python bench/bench_gk_spacing.py [--sizes 256] [--repeat 3]

The same seeded packing of grainkit.synthetic, ``gk.set_voronoi(labels)`` and
``gk.set_voronoi(labels, spacing=s)`` for a few voxel shapes, timed in turns in one process
(distance map included). The ratio column is the isotropic time over the anisotropic one:
above 1 / 1.2 = 0.83 meets the goal.
"""

from __future__ import annotations

import statistics
import time

from common import log, main_over_sizes, optional
from grainkit.synthetic import default_grains, make_packing

SHAPES = [(2.0, 1.0, 1.0), (1.0, 0.8, 0.8), (0.5, 1.0, 1.0)]


def bench_rows(repeat, sizes=(256,)):
    gk = optional("grainkit")
    rows = []
    for size in sizes:
        labels = make_packing((size,) * 3, default_grains(size), seed=0)
        workload = f"{size}^3, {int(labels.max())} grains"
        for spacing in SHAPES:
            log(f"[{size}^3] set_voronoi, cubic voxels and spacing={spacing}, in turns ...")
            iso, aniso = [], []
            for _ in range(repeat):
                t = time.perf_counter()
                gk.set_voronoi(labels)
                iso.append(time.perf_counter() - t)
                t = time.perf_counter()
                gk.set_voronoi(labels, spacing=spacing)
                aniso.append(time.perf_counter() - t)
            rows.append(
                (workload, f"set_voronoi spacing={spacing}", statistics.median(aniso),
                 "set_voronoi, cubic voxels", statistics.median(iso))
            )  # fmt: skip
    return rows


def main():
    main_over_sizes(__doc__, bench_rows, (256,))


if __name__ == "__main__":
    main()
