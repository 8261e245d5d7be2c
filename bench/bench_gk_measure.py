"""Time grainkit.measure and grainkit.contacts against the kernel calls, one read of the volume
and scikit-image.

    python bench/bench_gk_measure.py [--sizes 256 768] [--repeat 5]

Workloads are the seeded packings of grainkit.synthetic (default grain counts). The wrapper
rows compare a whole ``gk.measure`` call (largest label, tables, four kernels, the table of
columns) with the four kernel calls on tables allocated for them, and with ``labels.max()``,
one read of the volume at the speed of memory (``gk.contacts`` with one
``labelContacts`` call of 32 slots); the two are timed alternately, run after run, so that a
busy machine slows both alike. ``regionprops_table`` computes the same columns (label, area,
bbox, centroid, inertia_tensor_eigvals) and is skipped above 256^3. A WARNING line is printed
when the results disagree.

The mask rows time ``gk.measure(labels, mask=core)`` against ``gk.measure(labels)`` in turns,
``core`` a cylinder along z of radius 0.45 of the side (the sample of a scanned core): once
with labels that run past the cylinder's wall, once with labels that are 0 outside it (as
``segment(..., mask=core)`` gives them). The goal is a ratio of at most 1.2; a WARNING line is
printed above it or when the masked table differs from the table of the labels zeroed outside.
"""

from __future__ import annotations

import gc
import statistics
import time

import numpy as np

from bench_measure import SLOW_ABOVE
from common import built, log, main_over_sizes, optional, timeit, warn_unless
from grainkit.synthetic import default_grains, make_packing

RP_COLUMNS = ("label", "area", "bbox", "centroid", "inertia_tensor_eigvals")


def alternate(fn_a, fn_b, repeat):
    """Median times of ``fn_a`` and ``fn_b`` run in turns, and their last results."""
    times_a, times_b = [], []
    for _ in range(repeat):
        t = time.perf_counter()
        a = fn_a()
        times_a.append(time.perf_counter() - t)
        t = time.perf_counter()
        b = fn_b()
        times_b.append(time.perf_counter() - t)
    return statistics.median(times_a), statistics.median(times_b), a, b


def four_kernels(q, labels, L):
    boxes = np.zeros((L, 6), np.uint16)
    counts = np.zeros(L, np.uint32)
    centres = np.zeros((L, 3), np.float32)
    moments = np.zeros((L, 3), np.float32)
    axes = np.zeros((L, 3, 3), np.float32)
    q.boundingBoxes(labels, boxes)
    q.volumes(labels, boxes, counts)
    q.centresOfMass(labels, boxes, centres, 1)
    q.momentOfInertia(labels, boxes, centres, moments, axes)
    return counts, centres, moments


def one_contact_scan(q, labels, L, slots=32):
    cvol = np.zeros(labels.shape, np.uint32)
    counts = np.zeros(L, np.uint8)
    table = np.zeros((L, 2 * slots), np.uint32)
    pairs = np.zeros((L * slots // 2 + 1, 2), np.uint32)
    q.labelContacts(labels, cvol, counts, table, pairs)
    return pairs[1 : int(counts.sum(dtype=np.int64)) // 2 + 1], counts.max()


def core_mask(shape, share=0.45):
    """A cylinder along z, True inside: the sample of a scanned core."""
    _, ny, nx = shape
    _, y, x = np.ogrid[: shape[0], :ny, :nx]
    r = share * min(ny, nx)
    inside = (y - (ny - 1) / 2) ** 2 + (x - (nx - 1) / 2) ** 2 <= r * r
    return np.broadcast_to(inside, shape).copy()


def mask_rows(size, workload, labels, repeat, name, call):
    """Rows timing ``call(labels, mask)`` against ``call(labels, None)`` in turns, for labels
    that run past the mask's wall and for labels that are 0 outside it."""
    mask = core_mask(labels.shape)
    rows = []
    for case, lab in (("labels past the wall", labels), ("labels 0 outside", labels * mask)):
        log(f"[{size}^3] {name}(mask=core) and {name}, {case}, in turns ...")
        t_mask, t_plain, masked, _ = alternate(
            lambda lab=lab: call(lab, mask), lambda lab=lab: call(lab, None), repeat
        )
        rows.append((f"{workload}, {case}", f"{name}(mask=core)", t_mask, f"{name}", t_plain))
        warn_unless(
            t_mask <= 1.2 * t_plain,
            f"{workload}, {case}: {name}(mask=core) took {t_mask / t_plain:.2f}x the unmasked call",
        )
        reference = call(labels * mask, None)
        warn_unless(
            _same_result(masked, reference), f"{workload}, {case}: {name}(mask=core) != {name}"
            " of the labels zeroed outside",
        )  # fmt: skip
    return rows


def _same_result(a, b):
    if hasattr(a, "pairs"):  # Contacts
        return np.array_equal(a.pairs, b.pairs) and np.array_equal(a.labels, b.labels)
    return all(np.array_equal(a[k], b[k], equal_nan=True) for k in a.columns if k != "on_face")


def bench_workload(size, repeat, gk, q, skm):
    log(f"[{size}^3] generating packing ...")
    labels = make_packing((size,) * 3, default_grains(size), seed=0)
    L = int(labels.max()) + 1
    workload = f"{size}^3, {L - 1} grains"
    rows = []

    log(f"[{size}^3] gk.measure and the four kernels, in turns ...")
    t_gk, t_k, table, (counts, centres, moments) = alternate(
        lambda: gk.measure(labels), lambda: four_kernels(q, labels, L), repeat
    )
    rows.append((workload, "gk.measure", t_gk, "boundingBoxes+volumes+centresOfMass+moI", t_k))
    ids = table["label"]
    # The kernels work in float32; measure divides exact integer sums in float64.
    ok = np.array_equal(table["voxels"], counts[ids]) and np.allclose(
        table["moments"], moments[ids], rtol=1e-4, atol=1e-3 * float(moments.max())
    )
    warn_unless(ok, f"{workload}: gk.measure != the kernels' tables")

    log(f"[{size}^3] gk.measure and one read of the volume (labels.max()), in turns ...")
    t_gk2, t_max, _, _ = alternate(lambda: gk.measure(labels), labels.max, repeat)
    rows.append((workload, "gk.measure", t_gk2, "labels.max() (one read of the volume)", t_max))
    rows += mask_rows(
        size, workload, labels, repeat, "gk.measure", lambda a, m: gk.measure(a, mask=m)
    )

    if skm is None:
        rows.append((workload, "gk.measure", t_gk, "regionprops_table", "not installed"))
    elif size > SLOW_ABOVE:
        rows.append((workload, "gk.measure", t_gk, "regionprops_table", "skipped"))
    else:
        log(f"[{size}^3] regionprops_table ...")
        t_rp, props = timeit(lambda: skm.regionprops_table(labels, properties=RP_COLUMNS), repeat)
        rows.append((workload, "gk.measure", t_gk, "regionprops_table (same columns)", t_rp))
        ok = np.array_equal(props["label"], ids) and np.allclose(
            props["centroid-0"], table["centroid"][:, 0], rtol=1e-15, atol=0
        )
        warn_unless(ok, f"{workload}: gk.measure != regionprops_table")

    log(f"[{size}^3] gk.contacts and one labelContacts scan, in turns ...")
    t_gc, t_lc, found, (pairs, fullest) = alternate(
        lambda: gk.contacts(labels, connectivity="corner"),
        lambda: one_contact_scan(q, labels, L),
        repeat,
    )
    rows.append((workload, "gk.contacts", t_gc, "labelContacts (32 slots)", t_lc))
    warn_unless(
        fullest < 32, f"{workload}: a row of 32 slots filled; the ratio is not like for like"
    )
    warn_unless(np.array_equal(found.pairs, pairs), f"{workload}: gk.contacts != labelContacts")
    return rows


def bench_rows(repeat, sizes=(256, 768)):
    gk = optional("grainkit")
    q = built("quarnel", "boundingBoxes")
    if gk is None or q is None:
        return [(f"{s}^3", "gk.measure", None, "-", "quarnel not built") for s in sizes]
    skm = optional("skimage.measure")
    rows = []
    for size in sizes:
        rows += bench_workload(size, repeat, gk, q, skm)
        gc.collect()
    return rows


def main():
    main_over_sizes(__doc__, bench_rows, (256, 768))


if __name__ == "__main__":
    main()
