"""Analyse a synthetic granular packing end to end and draw a summary figure.

    python -m grainkit.demo [--size 256] [--grains N] [--seed 0] [--out demo-output]

Builds a seeded packing of spherical grains of random radii
(``grainkit.synthetic.make_packing``), then runs every stage of the analysis with ``quarnel``
and ``sorvix``, each with a progress line and its
time: per-grain measurement, clean-up (``relabel``, ``labelToFloat``), contacts
(``labelContacts``), set Voronoi cells and their porosity (``setVoronoi``), a local porosity field
(``porosityFieldBinary``), the correlation function of the solid (``computeCorrelationFunction``),
the curvatures of one grain's surface (``computeCurvatures``) and a rasterised tetrahedral block
(``tetPixelLabel``). Prints a short report and writes ``<out>/summary.png``.

Every stage is a function taking and returning plain NumPy data, so tests can call them one by
one; ``run()`` chains them all.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import quarnel
import sorvix
from grainkit.synthetic import default_grains, make_packing
from grainkit.voronoi import shell_table

FIGURE_SIZE = (12.0, 8.0)  # inches
FIGURE_DPI = 100  # so summary.png is 1200 x 800 pixels


class Stage:
    """Prints one progress line per stage, with its wall time (kept in ``times``)."""

    times: dict[str, float] = {}

    def __init__(self, name: str, quiet: bool = False):
        self.name = name
        self.quiet = quiet

    def __enter__(self):
        if not self.quiet:
            print(f"  {self.name:<34}", end="", flush=True)
        self.t0 = time.perf_counter()
        return self

    def __exit__(self, *exc):
        dt = time.perf_counter() - self.t0
        Stage.times[self.name] = dt
        if exc[0] is None and not self.quiet:
            print(f"{dt:8.3f} s")


def elongation(moments: np.ndarray) -> np.ndarray:
    """Long-to-short axis ratio of the ellipsoid with the same principal moments.

    For moments l1 >= l2 >= l3 of a solid ellipsoid the squared semi-axes are proportional to
    l1 + l2 - l3 (longest), and l2 + l3 - l1 (shortest).
    """
    l1, l2, l3 = moments.T.astype(np.float64)
    longest = l1 + l2 - l3
    shortest = l2 + l3 - l1
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(shortest > 0, np.sqrt(longest / shortest), np.nan)


# ----------------------------------------------------------------------------------------------
# Stages


def measure(labels: np.ndarray) -> dict:
    """Bounding boxes, voxel counts, centres of mass, principal moments and axes of every label."""
    n = int(labels.max()) + 1
    boxes = np.zeros((n, 6), np.uint16)
    counts = np.zeros(n, np.uint32)
    centres = np.zeros((n, 3), np.float32)
    moments = np.zeros((n, 3), np.float32)
    axes = np.zeros((n, 3, 3), np.float32)
    quarnel.boundingBoxes(labels, boxes)
    quarnel.volumes(labels, boxes, counts)
    quarnel.centresOfMass(labels, boxes, centres, 1)
    quarnel.momentOfInertia(labels, boxes, centres, moments, axes)
    b = boxes.astype(np.int64)
    last = np.array(labels.shape) - 1
    cut = (b[:, 0::2] == 0).any(axis=1) | (b[:, 1::2] == last).any(axis=1)
    cut[0] = False
    return dict(boxes=boxes, counts=counts, centres=centres, moments=moments, axes=axes, cut=cut)


def clean_up(labels: np.ndarray, counts: np.ndarray, min_volume: int) -> dict:
    """Remove grains below ``min_volume`` voxels and renumber the rest 1..n (in place).

    Returns the label map used and a float32 volume holding each grain's volume (0 elsewhere).
    """
    keep = np.flatnonzero(counts >= max(1, min_volume))
    keep = keep[keep > 0]
    label_map = np.zeros(len(counts), np.uint32)
    label_map[keep] = np.arange(1, len(keep) + 1, dtype=np.uint32)
    quarnel.relabel(labels, label_map)
    new_counts = np.zeros(len(keep) + 1, np.uint32)
    new_counts[1:] = counts[keep]
    volume_field = np.zeros(labels.shape, np.float32)
    quarnel.labelToFloat(labels, new_counts.astype(np.float32), volume_field)
    return dict(
        label_map=label_map,
        removed=int((counts[1:] > 0).sum()) - len(keep),
        counts=new_counts,
        volume_field=volume_field,
    )


def contacts(labels: np.ndarray, slots: int = 32) -> dict:
    """Corner-to-corner contacts between labels: pairs and coordination number per label."""
    n = int(labels.max()) + 1
    volume = np.zeros(labels.shape, np.uint32)
    per_label = np.zeros(n, np.uint8)
    table = np.zeros((n, 2 * slots), np.uint32)
    pairs = np.zeros((n * slots // 2 + 1, 2), np.uint32)
    quarnel.labelContacts(labels, volume, per_label, table, pairs)
    n_contacts = int((pairs[1:, 0] > 0).sum())
    return dict(pairs=pairs[1 : n_contacts + 1].copy(), coordination=per_label, volume=volume)


def set_voronoi(labels: np.ndarray, reach: int | None = None) -> dict:
    """Set Voronoi cells of the grains, and the porosity of each cell.

    ``reach`` defaults to the largest pore distance plus one (capped so the volume keeps an
    interior). Cells are measured in the interior, the part of the volume the reach does not cut.
    """
    from scipy import ndimage

    dist = ndimage.distance_transform_edt(labels == 0).astype(np.float32)
    if reach is None:
        reach = int(np.ceil(dist.max())) + 1
    reach = max(1, min(reach, (min(labels.shape) - 1) // 3))
    offsets, shell = shell_table(reach)
    cells = np.zeros_like(labels)
    quarnel.setVoronoi(labels, dist, cells, offsets, shell)
    d = reach
    inner = (slice(d, -d),) * 3
    ci, li = cells[inner], labels[inner]
    n = int(labels.max()) + 1
    cell_voxels = np.bincount(ci.ravel(), minlength=n)
    solid_voxels = np.bincount(li.ravel(), minlength=n)
    with np.errstate(divide="ignore", invalid="ignore"):
        porosity = np.where(cell_voxels > 0, 1 - solid_voxels / cell_voxels, np.nan)
    porosity[0] = np.nan
    pore = li == 0
    reachable = pore & (dist[inner] < reach)
    covered = float((ci[reachable] > 0).mean()) if reachable.any() else 1.0
    return dict(
        cells=cells,
        reach=reach,
        porosity=porosity,
        cell_voxels=cell_voxels,
        covered=covered,
        pore_voxels=int(pore.sum()),
        unassigned=int((ci[pore] == 0).sum()),
    )


def porosity_field(labels: np.ndarray, step: int, half_width: int) -> dict:
    """Pore fraction in cubes of half width ``half_width`` centred on a grid of step ``step``."""
    image = (labels == 0).astype(np.uint8)
    axes = [np.arange(step // 2, n, step) for n in labels.shape]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), -1)
    nodes = grid.reshape(-1, 3).astype(np.int32)
    widths = np.full(len(nodes), half_width, np.int32)
    field = np.zeros(len(nodes), np.float32)
    sorvix.porosityFieldBinary(image, nodes, widths, field)
    return dict(nodes=nodes, field=field.reshape(grid.shape[:3]), step=step, half=half_width)


def correlation(labels: np.ndarray, n_rows: int = 50, grid_step: int = 4) -> np.ndarray:
    """Radial correlation function of the solid indicator: (n_rows, 2) of distance, S2."""
    solid = (labels > 0).astype(np.float32)
    out = np.zeros((n_rows, 2))
    sorvix.computeCorrelationFunction(solid, out, grid_step, 0)
    return out


def grain_curvatures(labels: np.ndarray, m: dict, label_map: np.ndarray | None = None) -> dict:
    """Curvatures of the marching-cubes surface of the largest grain not cut by a face.

    ``m`` is the measurement of the labels before clean-up; ``label_map`` (from ``clean_up``)
    gives the grain's number in ``labels`` when they have been renumbered since."""
    from scipy import ndimage
    from skimage.measure import marching_cubes

    counts = m["counts"].astype(np.int64).copy()
    counts[m["cut"]] = 0
    counts[0] = 0
    g = int(np.argmax(counts))
    new = int(label_map[g]) if label_map is not None else g
    z0, z1, y0, y1, x0, x1 = (int(v) for v in m["boxes"][g])
    pad = 3
    lo = np.maximum([z0 - pad, y0 - pad, x0 - pad], 0)
    hi = np.minimum([z1 + pad + 1, y1 + pad + 1, x1 + pad + 1], labels.shape)
    sub = labels[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]] == new
    smooth = ndimage.gaussian_filter(sub.astype(np.float32), 1.0)
    verts, faces, _, _ = marching_cubes(smooth, 0.5)
    curv = np.array(sorvix.computeCurvatures(faces, verts))
    radius = float(np.cbrt(3 * counts[g] / (4 * np.pi)))
    ok = np.isfinite(curv).all(axis=1) & (curv[:, 2] > 0)
    return dict(
        grain=new,
        radius=radius,
        vertices=len(verts),
        triangles=len(faces),
        H=curv[ok, 0],
        K=curv[ok, 1],
        A=curv[ok, 2],
    )


def tet_block(n_cubes: int = 4, side: int = 5, origin=(3, 4, 5)) -> dict:
    """A block of n_cubes^3 cubes of ``side`` voxels, each split into six tetrahedra sharing its
    main diagonal, rasterised with ``tetPixelLabel``; the block's closed grid has
    (n_cubes * side + 1)^3 points."""
    k = n_cubes + 1
    nodes = np.stack(np.meshgrid(*[np.arange(k)] * 3, indexing="ij"), -1).reshape(-1, 3)
    coords = (np.asarray(origin) + side * nodes).astype(np.float32)
    steps = np.eye(3, dtype=np.int64)
    perms = [(0, 1, 2), (0, 2, 1), (1, 0, 2), (1, 2, 0), (2, 0, 1), (2, 1, 0)]
    corner = np.stack(np.meshgrid(*[np.arange(n_cubes)] * 3, indexing="ij"), -1).reshape(-1, 3)
    tets = []
    for p in perms:
        v = [corner]
        for a in p:
            v.append(v[-1] + steps[a])
        tets.append(np.stack([(q[:, 0] * k + q[:, 1]) * k + q[:, 2] for q in v], 1))
    conn = np.concatenate(tets).astype(np.uint32)
    extent = n_cubes * side + 1
    shape = tuple(int(o) + extent + 3 for o in origin)
    volume = np.full(shape, 0xFFFFFFFF, np.uint32)
    quarnel.tetPixelLabel(volume, conn, coords, 0)
    return dict(
        volume=volume,
        tetrahedra=len(conn),
        nodes=len(coords),
        origin=tuple(origin),
        extent=extent,
        labelled=int((volume != 0xFFFFFFFF).sum()),
        expected=extent**3,
    )


# ----------------------------------------------------------------------------------------------
# Report and figure


def figure(res: dict, path: Path) -> Path:
    """Six panels: label slice, Voronoi slice, porosity field, S2, curvature, grain volumes."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels, cells = res["labels"], res["voronoi"]["cells"]
    z = labels.shape[0] // 2
    rng = np.random.default_rng(1)
    n = int(max(labels.max(), cells.max())) + 1
    colours = rng.random((n, 3)) * 0.8 + 0.2
    colours[0] = 0
    fig, ax = plt.subplots(2, 3, figsize=FIGURE_SIZE, dpi=FIGURE_DPI)
    ax[0, 0].imshow(colours[labels[z]], interpolation="nearest")
    ax[0, 0].set_title(f"labels, slice z = {z}")
    ax[0, 1].imshow(colours[cells[z]], interpolation="nearest")
    ax[0, 1].contour(labels[z] > 0, levels=[0.5], colors="k", linewidths=0.4)
    ax[0, 1].set_title(f"set Voronoi cells (reach {res['voronoi']['reach']})")
    pf = res["porosity_field"]
    k = pf["field"].shape[0] // 2
    im = ax[0, 2].imshow(pf["field"][k], vmin=0, vmax=1, cmap="viridis")
    fig.colorbar(im, ax=ax[0, 2], fraction=0.046)
    ax[0, 2].set_title(f"porosity field (window {2 * pf['half'] + 1}^3)")
    s2 = res["correlation"]
    ax[1, 0].plot(s2[:, 0], s2[:, 1], "o-", ms=3)
    ax[1, 0].axhline(res["solid_fraction"] ** 2, ls="--", c="gray", label="phi^2")
    ax[1, 0].set_xlabel("distance (voxels)")
    ax[1, 0].set_ylabel("S2 of the solid")
    ax[1, 0].legend()
    ax[1, 0].set_title("correlation function")
    c = res["curvatures"]
    h = np.abs(c["H"])
    ax[1, 1].hist(h[h < 4 / c["radius"]], bins=40)
    ax[1, 1].axvline(1 / c["radius"], c="r", label="1/r")
    ax[1, 1].set_xlabel("|mean curvature| (1/voxel)")
    ax[1, 1].legend()
    ax[1, 1].set_title(f"curvature of grain {c['grain']}")
    v = res["clean"]["counts"][1:]
    ax[1, 2].hist(v, bins=40)
    ax[1, 2].set_xlabel("grain volume (voxels)")
    ax[1, 2].set_title(f"{len(v)} grains")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=FIGURE_DPI)
    plt.close(fig)
    return path


def report(res: dict) -> str:
    """A short table of the analysis' results."""
    m, cl, co, vo, c, tb = (
        res[k] for k in ("measure", "clean", "contacts", "voronoi", "curvatures", "tet")
    )
    v = cl["counts"][1:].astype(np.int64)
    grains = len(v)
    radius = np.cbrt(3 * v / (4 * np.pi))
    keep = np.flatnonzero(cl["label_map"])
    whole = keep[~m["cut"][keep]]
    elong = elongation(m["moments"][whole])
    coord = co["coordination"][1:].astype(np.float64)
    vcoord = res["voronoi_contacts"]["coordination"][1:].astype(np.float64)
    pf = res["porosity_field"]["field"]
    lines = [
        f"{'grains (after clean-up)':<32}{grains}  ({cl['removed']} below "
        f"{res['min_volume']} voxels removed)",
        f"{'grains cut by the faces':<32}{int(m['cut'][keep].sum())}",
        f"{'solid fraction':<32}{res['solid_fraction']:.3f}",
        f"{'volume (voxels)':<32}min {v.min()}, median {int(np.median(v))}, max {v.max()}",
        f"{'equivalent radius (voxels)':<32}{radius.min():.2f} .. {radius.max():.2f}",
        f"{'elongation, whole grains':<32}median {np.nanmedian(elong):.3f}, "
        f"max {np.nanmax(elong):.3f}",
        f"{'contacts (corner to corner)':<32}{len(co['pairs'])}, mean coordination "
        f"{coord.mean():.2f}",
        f"{'Voronoi neighbours':<32}{len(res['voronoi_contacts']['pairs'])}, mean "
        f"{vcoord.mean():.2f} per cell",
        f"{'Voronoi cells':<32}reach {vo['reach']}, {100 * vo['covered']:.2f} % of reachable "
        f"pore covered",
        f"{'cell porosity':<32}median {np.nanmedian(vo['porosity']):.3f}, "
        f"range {np.nanmin(vo['porosity']):.3f} .. {np.nanmax(vo['porosity']):.3f}",
        f"{'porosity field':<32}{pf.size} nodes, mean {np.nanmean(pf):.3f}, "
        f"std {np.nanstd(pf):.3f}",
        f"{'S2(0), S2(r_max)':<32}{res['correlation'][0, 1]:.3f}, "
        f"{res['correlation'][-1, 1]:.3f} at r = {res['correlation'][-1, 0]:.2f} "
        f"(phi^2 = {res['solid_fraction'] ** 2:.3f})",
        f"{'grain curvature':<32}grain {c['grain']}, r = {c['radius']:.2f}: median |H| "
        f"{np.median(np.abs(c['H'])):.4f}, sqrt(median K) {np.sqrt(np.median(c['K'])):.4f}, "
        f"1/r {1 / c['radius']:.4f}",
        f"{'tetrahedral block':<32}{tb['tetrahedra']} tetrahedra, {tb['labelled']} voxels "
        f"labelled, {tb['expected']} expected",
    ]
    return "\n".join(lines)


def run(size=256, grains=None, seed=0, out="demo-output", quiet=False) -> dict:
    """Every stage in turn; returns all results (and writes ``<out>/summary.png``)."""
    n_grains = grains or default_grains(size)
    res: dict = {}
    if not quiet:
        print(f"Packing of {size}^3 voxels, about {n_grains} grains, seed {seed}")
    with Stage("building the packing", quiet):
        labels = make_packing(size, n_grains, seed=seed)
    res["raw_grains"] = int(labels.max())
    with Stage("measurement (boxes .. inertia)", quiet):
        res["measure"] = measure(labels)
    counts = res["measure"]["counts"]
    res["min_volume"] = max(1, int(0.25 * np.median(counts[1:][counts[1:] > 0])))
    with Stage("clean-up (relabel, labelToFloat)", quiet):
        res["clean"] = clean_up(labels, counts, res["min_volume"])
    res["labels"] = labels
    res["solid_fraction"] = float((labels > 0).mean())
    with Stage("contacts (labelContacts)", quiet):
        res["contacts"] = contacts(labels)
    with Stage("set Voronoi + cell porosity", quiet):
        res["voronoi"] = set_voronoi(labels)
    with Stage("Voronoi neighbours", quiet):
        res["voronoi_contacts"] = contacts(res["voronoi"]["cells"])
    with Stage("porosity field", quiet):
        step = max(4, size // 32)
        res["porosity_field"] = porosity_field(labels, step, step)
    with Stage("correlation function", quiet):
        res["correlation"] = correlation(labels, 50, 4 if size >= 128 else 2)
    with Stage("curvatures of one grain", quiet):
        res["curvatures"] = grain_curvatures(labels, res["measure"], res["clean"]["label_map"])
    with Stage("tetrahedral block (tetPixelLabel)", quiet):
        res["tet"] = tet_block()
    with Stage("figure", quiet):
        res["figure"] = figure(res, Path(out) / "summary.png")
    return res


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=256, help="cube side in voxels (default 256)")
    ap.add_argument("--grains", type=int, default=None, help="target number of grains")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", default="demo-output", help="directory for summary.png")
    args = ap.parse_args(argv)
    res = run(args.size, args.grains, args.seed, args.out)
    print()
    print(report(res))
    print()
    print(f"figure: {res['figure']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
