"""Time quarnel's setVoronoi and tetPixelLabel against the usual SciPy/scikit-image routes.

    python bench/bench_growth.py [--sizes 128 256] [--repeat 5]

For every cube side:
- setVoronoi grows a seeded packing of spherical grains (examples/packing.py) by D = 8 voxels,
  against skimage.segmentation.expand_labels(labels, distance=8), alone (distance map given) and
  with the distance map computed by scipy.ndimage.distance_transform_edt or the edt package;
- tetPixelLabel rasterises the Delaunay tessellation of 3,900 seeded random nodes (about 25,000
  tetrahedra) on the grid of that side, with 1 and 2 threads, against
  scipy.spatial.Delaunay.find_simplex on the same grid points; the rates are grid voxels per
  second.

Every time is the median of ``--repeat`` runs in this process. Our results are compared with the
alternatives' and a WARNING line is printed when they disagree beyond ties. The result is one
plain-text table that is also valid Markdown.
"""

from __future__ import annotations

import gc

import numpy as np

from common import built, log, main_over_sizes, optional, timeit, warn_unless
from grainkit import shell_table
from grainkit.synthetic import default_grains, make_packing

REACH = 8
TET_NODES = 3900  # about 25,000 tetrahedra in the Delaunay tessellation


def seconds(fn, repeat):
    """Median time alone: the timed closures keep the results they need themselves."""
    return timeit(fn, repeat)[0]


def bench_voronoi(size, repeat, q, mods):
    ndimage, segmentation, edt = mods["ndimage"], mods["segmentation"], mods["edt"]
    log(f"[{size}^3] packing ...")
    labels = make_packing((size,) * 3, default_grains(size), seed=0)
    workload = f"{size}^3 packing, {int(labels.max())} grains, D = {REACH}"
    offsets, shell = shell_table(REACH)
    out = np.zeros_like(labels)
    pore = labels == 0

    def kernel(dist):
        q.setVoronoi(labels, dist, out, offsets, shell)

    ours = {}
    dist = None
    if q is not None and (ndimage is not None or edt is not None):
        dist = (
            edt.edt(pore, parallel=0)
            if edt is not None
            else ndimage.distance_transform_edt(pore).astype(np.float32)
        )
        log(f"[{size}^3] setVoronoi ...")
        ours["kernel"] = seconds(lambda: kernel(dist), repeat)
        if ndimage is not None:
            ours["ndimage"] = seconds(
                lambda: kernel(ndimage.distance_transform_edt(pore).astype(np.float32)), repeat
            )
        if edt is not None:
            ours["edt"] = seconds(lambda: kernel(edt.edt(pore, parallel=0)), repeat)

    name = f"expand_labels(distance={REACH})"
    if segmentation is None:
        alt = "not installed"
    else:
        log(f"[{size}^3] {name} ...")
        expanded = {}
        alt = seconds(lambda: expanded.update(x=segmentation.expand_labels(labels, REACH)), repeat)
        if dist is not None:
            check_voronoi(labels, dist, out, expanded["x"], workload)

    rows = [
        (workload, "setVoronoi (distance map given)", ours.get("kernel"), name, alt),
        (workload, "setVoronoi + ndimage EDT", ours.get("ndimage"), name, alt),
        (workload, "setVoronoi + edt package (all cores)", ours.get("edt"), name, alt),
    ]
    if dist is None:
        rows = [(w, k, None, n, a) for w, k, _, n, a in rows]
    return rows


def check_voronoi(labels, dist, ours, expanded, workload):
    """Away from the margin, voxels nearer than D to a grain should mostly get the same grain:
    the two differ only where several grains are at the same distance."""
    inner = (slice(REACH, -REACH),) * 3
    near = (dist[inner] < REACH) & (labels[inner] == 0)
    same = np.mean(ours[inner][near] == expanded[inner][near])
    log(f"[{workload}] setVoronoi agrees with expand_labels on {100 * same:.2f}% of pore voxels")
    warn_unless(same > 0.97, f"{workload}: setVoronoi != expand_labels on {100 * (1 - same):.1f}%")


def bench_tetra(size, repeat, q, mods):
    spatial = mods["spatial"]
    if spatial is None:
        return [(f"{size}^3 grid", "tetPixelLabel", None, "find_simplex", "scipy not installed")]
    rng = np.random.default_rng(0)
    nodes = (rng.random((TET_NODES, 3)) * (size - 1)).astype(np.float32)
    tri = spatial.Delaunay(nodes.astype(np.float64))
    conn = tri.simplices.astype(np.uint32)
    voxels = size**3
    workload = f"{size}^3 grid, {len(conn):,} tetrahedra"
    labels = np.full((size,) * 3, 0xFFFFFFFF, np.uint32)

    def rate(t):
        return f"{voxels / t / 1e6:.0f} Mvoxel/s" if isinstance(t, float) else "-"

    ours = {}
    if q is not None:
        for threads in (1, 2):
            log(f"[{size}^3] tetPixelLabel, {threads} thread(s) ...")
            ours[threads] = seconds(
                lambda t=threads: q.tetPixelLabel(labels, conn, nodes, t), repeat
            )

    log(f"[{size}^3] find_simplex ...")
    points = np.indices((size,) * 3, dtype=np.float64).reshape(3, -1).T
    found = {}
    alt = seconds(lambda: found.update(s=tri.find_simplex(points)), repeat)
    points = None  # 24 bytes per voxel, freed before the next grid
    if q is not None:
        labels.fill(0xFFFFFFFF)
        q.tetPixelLabel(labels, conn, nodes, 1)
        s = found["s"]
        inside = s >= 0
        same = np.mean(labels.ravel()[inside] == s[inside])
        log(f"[{workload}] tetPixelLabel agrees with find_simplex on {100 * same:.2f}% of voxels")
        warn_unless(same > 0.99, f"{workload}: tetPixelLabel != find_simplex")
        warn_unless(
            (labels.ravel()[~inside] == 0xFFFFFFFF).mean() > 0.99,
            f"{workload}: tetPixelLabel writes outside the tessellation",
        )
    alt_name = f"Delaunay.find_simplex ({rate(alt)})"
    return [
        (
            workload,
            f"tetPixelLabel, {t} thread{'s' * (t > 1)} ({rate(ours.get(t))})",
            ours.get(t),
            alt_name,
            alt,
        )
        for t in (1, 2)
    ]


def bench_rows(repeat, sizes=(128, 256)):
    q = built("quarnel", "setVoronoi")
    mods = {
        "ndimage": optional("scipy.ndimage"),
        "spatial": optional("scipy.spatial"),
        "segmentation": optional("skimage.segmentation"),
        "edt": optional("edt"),
    }
    rows = []
    for size in sizes:
        if q is not None or mods["segmentation"] is not None:
            rows += bench_voronoi(size, repeat, q, mods)
        gc.collect()
    for size in sizes:
        rows += bench_tetra(size, repeat, q, mods)
        gc.collect()
    return rows


def main():
    main_over_sizes(__doc__, bench_rows, (128, 256))


if __name__ == "__main__":
    main()
