"""Time sorvix's curvatures and porosity field against libigl and the usual NumPy/SciPy routes.

    python bench/bench_sorvix.py [--levels 8] [--size 256] [--repeat 5]

Workloads: an icosphere subdivided ``--levels`` times (655,362 vertices at 8), given to
computeCurvatures as NumPy arrays and as nested lists; and a seeded ``--size``^3 uint8 pore image
with nodes on a grid of spacing 11 and half width 5 for porosityFieldBinary. Every time is the
median of ``--repeat`` runs in this process; sorvix's kernels run on the calling thread. Results
are cross-checked against the alternatives, and a WARNING line is printed when they disagree.
The result is one plain-text table that is also valid Markdown.
"""

from __future__ import annotations

import argparse

import numpy as np

from common import built, log, optional, report, timeit, warn_unless
from grainkit.synthetic import icosphere

# ------------------------------------------------------------------------------ curvatures


def igl_curvatures(igl, v, f):
    """The same discrete operators with libigl: |H|, K and the mixed (Voronoi) area per vertex.

    The mean-curvature normal is -M^-1 L V with the cotangent Laplacian L (whose length is twice
    the mean curvature); K is the angle deficit divided by the mixed area.
    """
    L = igl.cotmatrix(v, f)
    M = igl.massmatrix(v, f, igl.MASSMATRIX_TYPE_VORONOI)
    deficit = igl.gaussian_curvature(v, f)
    area = M.diagonal()
    hn = -(L @ v) / area[:, None]
    return 0.5 * np.linalg.norm(hn, axis=1), deficit / area, area


def bench_curvatures(levels, repeat, sorvix, igl):
    log(f"[icosphere {levels}] building mesh ...")
    v, f = icosphere(levels)
    workload = f"icosphere x{levels}, {len(v):,} vertices"
    name = "libigl cotmatrix+massmatrix+gaussian_curvature"
    rows = []
    t_alt = "not installed"
    ref = None
    if igl is not None:
        log(f"[icosphere {levels}] libigl ...")
        t_alt, ref = timeit(lambda: igl_curvatures(igl, v, f), repeat)
    if sorvix is None:
        return [(workload, "computeCurvatures", None, name, t_alt)]

    log(f"[icosphere {levels}] computeCurvatures, NumPy input ...")
    t_np, out = timeit(lambda: sorvix.computeCurvatures(f, v), repeat)
    f_list, v_list = f.tolist(), v.tolist()
    log(f"[icosphere {levels}] computeCurvatures, list input ...")
    t_list, out_list = timeit(lambda: sorvix.computeCurvatures(f_list, v_list), repeat)
    rows.append((workload, "computeCurvatures, NumPy input", t_np, name, t_alt))
    rows.append((workload, "computeCurvatures, list input", t_list, name, t_alt))
    rows.append((workload, "list conversion (list run - NumPy run)", t_list - t_np, "-", "-"))

    out = np.array(out)
    warn_unless(np.array_equal(out, np.array(out_list)), "list and NumPy input disagree")
    warn_unless(np.allclose(out[:, 0], -1.0, atol=1e-3), "H on the unit sphere is not -1")
    if ref is not None:
        h, k, area = ref
        ok = np.allclose(-out[:, 0], h, rtol=1e-6) and np.allclose(out[:, 2], area, rtol=1e-9)
        warn_unless(ok and np.allclose(out[:, 1], k, rtol=1e-6), "curvatures != libigl")
    return rows


# -------------------------------------------------------------------------------- porosity


def pore_image(size, seed=0):
    """Pores (100) and solid (0) from thresholded smooth noise; 255 outside a cylinder."""
    rng = np.random.default_rng(seed)
    coarse = rng.random((size // 8 + 2,) * 3, dtype=np.float32)
    smooth = coarse.repeat(8, 0).repeat(8, 1).repeat(8, 2)[:size, :size, :size]
    image = np.where(smooth + 0.3 * rng.random((size,) * 3, dtype=np.float32) > 0.8, 100, 0)
    image = image.astype(np.uint8)
    y, x = np.ogrid[:size, :size]
    outside = (y - size / 2) ** 2 + (x - size / 2) ** 2 > (0.48 * size) ** 2
    image[:, outside] = 255
    return image


def counted(image):
    """The values that the means add up and the mask of voxels that they count."""
    mask = image != 255
    return np.where(mask, np.minimum(image, 100), 0), mask


def sat_route(image, nodes, g):
    """Summed-area tables of the counted values and of the mask (numpy.cumsum), eight reads per
    node and table. Sums fit in int32 for images of up to 2^31 / 100 voxels."""
    values, mask = counted(image)
    shape = np.array(image.shape)

    def table(a):
        s = np.zeros(tuple(shape + 1), np.int32)
        inner = s[1:, 1:, 1:]
        np.cumsum(a, axis=0, dtype=np.int32, out=inner)
        np.cumsum(inner, axis=1, out=inner)
        np.cumsum(inner, axis=2, out=inner)
        return s

    lo = np.clip(nodes - g[:, None], 0, shape)
    hi = np.clip(nodes + g[:, None] + 1, lo, shape)
    (z0, y0, x0), (z1, y1, x1) = lo.T, hi.T

    def box(s):
        return (
            s[z1, y1, x1] - s[z0, y1, x1] - s[z1, y0, x1] - s[z1, y1, x0]
            + s[z0, y0, x1] + s[z0, y1, x0] + s[z1, y0, x0] - s[z0, y0, x0]
        )  # fmt: skip

    with np.errstate(invalid="ignore"):
        return box(table(values)).astype(np.float32) / box(table(mask)).astype(np.float32)


def uniform_filter_route(ndimage, image, nodes, half_width):
    """Box means of the counted values and of the mask (zero outside), read at the nodes."""
    values, mask = counted(image)
    size = 2 * half_width + 1
    sums = ndimage.uniform_filter(values.astype(np.float32), size, mode="constant")
    counts = ndimage.uniform_filter(mask.astype(np.float32), size, mode="constant")
    z, y, x = nodes.T
    with np.errstate(invalid="ignore"):
        return sums[z, y, x] / counts[z, y, x]


def bench_porosity(size, repeat, sorvix, ndimage):
    log(f"[{size}^3] building pore image ...")
    image = pore_image(size)
    axis = np.arange(0, size, 11)
    nodes = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), -1).reshape(-1, 3)
    nodes = nodes.astype(np.int32)
    g = np.full(len(nodes), 5, np.int32)
    workload = f"{size}^3 uint8, {len(nodes):,} nodes, half width 5"
    kernel = "porosityFieldBinary"
    porosity = np.zeros(len(nodes), np.float32)
    t_ours = None
    if sorvix is not None:
        log(f"[{size}^3] porosityFieldBinary ...")
        t_ours, _ = timeit(lambda: sorvix.porosityFieldBinary(image, nodes, g, porosity), repeat)
    log(f"[{size}^3] summed-area tables ...")
    t_sat, sat = timeit(lambda: sat_route(image, nodes, g), repeat)
    rows = [(workload, kernel, t_ours, "summed-area tables (numpy.cumsum)", t_sat)]
    if ndimage is None:
        rows.append((workload, kernel, t_ours, "ndimage.uniform_filter", "not installed"))
    else:
        log(f"[{size}^3] uniform_filter ...")
        t_uf, uf = timeit(lambda: uniform_filter_route(ndimage, image, nodes, 5), repeat)
        rows.append((workload, kernel, t_ours, "ndimage.uniform_filter", t_uf))
        if sorvix is not None:
            ok = np.allclose(porosity, uf, rtol=1e-4, atol=1e-3, equal_nan=True)
            warn_unless(ok, "porosityFieldBinary != uniform_filter route")
    if sorvix is not None:
        ok = np.array_equal(porosity, sat, equal_nan=True)
        warn_unless(ok, "porosityFieldBinary != summed-area-table route")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--levels", type=int, default=8, help="icosphere subdivisions")
    ap.add_argument("--size", type=int, default=256, help="cube side of the pore image")
    ap.add_argument("--repeat", type=int, default=5, help="runs per timing (median is kept)")
    args = ap.parse_args()

    print_rows = bench_rows(args.repeat, args.levels, args.size)
    report(print_rows, args.repeat)


def bench_rows(repeat, levels=8, size=256):
    sorvix = built("sorvix", "computeCurvatures")
    rows = bench_curvatures(levels, repeat, sorvix, optional("igl"))
    return rows + bench_porosity(size, repeat, sorvix, optional("scipy.ndimage"))


if __name__ == "__main__":
    main()
