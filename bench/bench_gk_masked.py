"""Time the masked per-grain sums against the unmasked ones, and label dtypes read as they are.

    taskset -c 2,3 env OMP_NUM_THREADS=2 python bench/bench_gk_masked.py [--sizes 256 512]

Workloads are the seeded packings of ``grainkit.synthetic.make_packing`` (default grain
counts) with two sample masks: a cylinder along z of radius 0.45 of the side (a scanned
core) and a ball of radius 0.45 of the side. Rows:

- ``gk.measure(labels, mask=m)`` against ``gk.measure(labels)``, timed in turns so that a
  busy machine slows both alike; the goal is a ratio of at most 1.2 (a WARNING line above);
- the native chunk step alone, ``chunk_sums_masked`` of the whole volume against
  ``chunk_sums`` (one thread: the cost of reading the mask and finding the cut grains);
- ``chunk_sums`` of a uint16 and an int64 copy of the labels against the uint32 labels: the
  sums read any integer dtype in place, so a narrower dtype reads fewer bytes.

The masked table is checked against the table of the labels zeroed outside the mask.
"""

from __future__ import annotations

import gc
import statistics
import time

import numpy as np

from common import log, main_over_sizes, warn_unless
from grainkit import _chunksums
from grainkit.synthetic import default_grains, make_packing


def alternate(fn_a, fn_b, repeat):
    """Median times of ``fn_a`` and ``fn_b`` run in turns, and their last results."""
    times_a, times_b = [], []
    a = b = None
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        a = fn_a()
        times_a.append(time.perf_counter() - t)
        t = time.perf_counter()
        b = fn_b()
        times_b.append(time.perf_counter() - t)
    return statistics.median(times_a), statistics.median(times_b), a, b


def cylinder(shape, share=0.45):
    _, ny, nx = shape
    _, y, x = np.ogrid[: shape[0], :ny, :nx]
    r = share * min(ny, nx)
    inside = (y - (ny - 1) / 2) ** 2 + (x - (nx - 1) / 2) ** 2 <= r * r
    return np.broadcast_to(inside, shape).copy()


def ball(shape, share=0.45):
    z, y, x = np.ogrid[: shape[0], : shape[1], : shape[2]]
    r = share * min(shape)
    c = [(n - 1) / 2 for n in shape]
    return (z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2 <= r * r


def same_table(a, b):
    # on_face differs by design: the mask's wall is a face of the sample.
    return all(np.array_equal(a[k], b[k], equal_nan=True) for k in a.columns if k != "on_face")


def bench_rows(repeat, sizes):
    return [row for size in sizes for row in size_rows(size, repeat)]


def size_rows(size, repeat):
    import grainkit as gk

    rows = []
    labels = make_packing(size, default_grains(size))
    workload = f"packing {size}^3"
    for mask_name, make in (("cylinder", cylinder), ("ball", ball)):
        mask = make(labels.shape)
        log(f"[{size}^3] gk.measure(mask={mask_name}) and gk.measure in turns ...")
        t_mask, t_plain, masked, _ = alternate(
            lambda m=mask: gk.measure(labels, mask=m), lambda: gk.measure(labels), repeat
        )
        rows.append((workload, f"gk.measure(mask={mask_name})", t_mask, "gk.measure", t_plain))
        warn_unless(
            t_mask <= 1.2 * t_plain,
            f"{workload}: gk.measure(mask={mask_name}) took {t_mask / t_plain:.2f}x",
        )
        warn_unless(
            same_table(masked, gk.measure(labels * mask)),
            f"{workload}: gk.measure(mask={mask_name}) != gk.measure(labels * mask)",
        )
        m8 = mask.view(np.uint8)
        log(f"[{size}^3] chunk_sums_masked and chunk_sums of the whole volume ...")
        t_mask, t_plain, _, _ = alternate(
            lambda m8=m8: _chunksums.chunk_sums_masked(labels, m8, 0, 0, 0, 0, 0, 0, 0, 0, 0),
            lambda: _chunksums.chunk_sums(labels, 0, 0, 0),
            repeat,
        )
        rows.append((workload, f"chunk_sums_masked({mask_name})", t_mask, "chunk_sums", t_plain))
    for dtype in (np.uint16, np.int64):
        other = labels.astype(dtype)
        name = np.dtype(dtype).name
        log(f"[{size}^3] chunk_sums of {name} and of uint32 labels ...")
        try:
            _chunksums.chunk_sums(other[:1], 0, 0, 0)
        except TypeError:
            log(f"chunk_sums does not take {name} labels (an older build): skipped")
            continue
        t_other, t_u32, a, b = alternate(
            lambda o=other: _chunksums.chunk_sums(o, 0, 0, 0),
            lambda: _chunksums.chunk_sums(labels, 0, 0, 0),
            repeat,
        )
        rows.append((workload, f"chunk_sums({name})", t_other, "chunk_sums(uint32)", t_u32))
        warn_unless(
            all(np.array_equal(x, y) for x, y in zip(a, b, strict=True)),
            f"{workload}: chunk_sums({name}) != chunk_sums(uint32)",
        )
        del other
    return rows


if __name__ == "__main__":
    main_over_sizes(__doc__, bench_rows, (256, 512))
