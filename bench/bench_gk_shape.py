"""Time measure's shape columns against the same columns computed with scikit-image.

    python bench/bench_gk_shape.py [--sizes 256] [--repeat 1]

``gk.measure(labels, properties=("surface_area", "sphericity", "convexity"))`` against
``regionprops_table(labels, properties=("label", "area", "solidity"))`` plus, per grain,
``marching_cubes`` on the grain's padded crop and ``mesh_surface_area`` (sphericity from that
area), on the seeded packings of grainkit.synthetic. The two are run in the same process one
after the other. A WARNING line is printed when the areas differ by more than 8 % in the
median (the two estimators differ: marching cubes on voxels overestimates oblique faces) or
when the convexities disagree beyond the definitions' difference.
"""

from __future__ import annotations

import gc

import numpy as np

from common import log, main_over_sizes, optional, timeit, warn_unless
from grainkit.synthetic import default_grains, make_packing

COLUMNS = ("surface_area", "sphericity", "convexity")


def skimage_shape(labels, skm):
    props = skm.regionprops_table(labels, properties=("label", "area", "solidity", "bbox"))
    areas = np.empty(len(props["label"]))
    for i, lab in enumerate(props["label"]):
        lo = [props[f"bbox-{a}"][i] for a in range(3)]
        hi = [props[f"bbox-{a + 3}"][i] for a in range(3)]
        crop = labels[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]] == lab
        verts, faces, _, _ = skm.marching_cubes(np.pad(crop, 1).astype(np.float32), 0.5)
        areas[i] = skm.mesh_surface_area(verts, faces)
    sphericity = np.pi ** (1 / 3) * (6 * props["area"]) ** (2 / 3) / areas
    return props["label"], areas, sphericity, props["solidity"]


def bench_rows(repeat, sizes=(256,)):
    gk = optional("grainkit")
    skm = optional("skimage.measure")
    rows = []
    for size in sizes:
        labels = make_packing((size,) * 3, default_grains(size), seed=0)
        workload = f"{size}^3, {int(labels.max())} grains"
        log(f"[{size}^3] gk.measure with {', '.join(COLUMNS)} ...")
        t_gk, table = timeit(lambda labels=labels: gk.measure(labels, properties=COLUMNS), repeat)
        log(f"[{size}^3] gk.measure alone ...")
        t_plain, _ = timeit(lambda labels=labels: gk.measure(labels), repeat)
        rows.append((workload, "gk.measure + shape columns", t_gk, "gk.measure alone", t_plain))
        if skm is None:
            rows.append(
                (workload, "gk.measure + shape columns", t_gk, "scikit-image", "not installed")
            )
            continue
        log(f"[{size}^3] regionprops_table solidity + marching cubes per grain ...")
        t_sk, (lab, area, _, solidity) = timeit(lambda labels=labels: skimage_shape(labels, skm), 1)
        rows.append(
            (workload, "gk.measure + shape columns", t_gk,
             "regionprops solidity + marching_cubes/mesh_surface_area per grain", t_sk)
        )  # fmt: skip
        ok = np.array_equal(lab, table["label"])
        rel = np.median(np.abs(table["surface_area"] / area - 1)) if ok else np.inf
        warn_unless(rel < 0.08, f"{workload}: median area difference {rel:.3f}")
        gap = np.nanmedian(np.abs(table["convexity"] - solidity)) if ok else np.inf
        warn_unless(gap < 0.1, f"{workload}: median convexity - solidity {gap:.3f}")
        gc.collect()
    return rows


def main():
    main_over_sizes(__doc__, bench_rows, (256,))


if __name__ == "__main__":
    main()
