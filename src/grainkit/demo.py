"""Segment a dense sand-like packing and analyse it end to end, with grainkit and its command line.

    python -m grainkit.demo [--size 256] [--radius 8] [--seed 0] [--out demo-output]

1. Builds a dense packing of touching, polydisperse, slightly elongated grains
   (``grainkit.synthetic.make_sand_packing``) and keeps its binary image, as a tomogram
   thresholded into solid and pore would give it; the true labels are kept aside.
2. Segments the binary image the way practitioners do: Euclidean distance transform (``edt``),
   one marker per peak of the distance map (``skimage.feature.peak_local_max``, peaks at least
   half a grain radius apart), watershed of the inverted distance map (``skimage``), grain
   fragments removed (``gk.remove_small``); scores it against the true labels.
3. Writes the labels as a TIFF file and measures them with the command line:
   ``grainkit measure labels.tif -o grains.csv`` and ``grainkit contacts labels.tif -o
   contacts.csv``.
4. From those tables: grain sizes, the coordination number of every grain, and the fabric
   tensor of the contact normals (unit normals of the faces two touching grains share).
5. With ``grainkit`` in Python: set Voronoi cells and the porosity of each cell
   (``gk.set_voronoi``), the two-point correlation S2 of the solid (``gk.correlation``), a
   local porosity map (``gk.porosity_map``), and the curvatures of one grain's surface
   (``gk.grain_mesh``, marching cubes of the smoothed grain, then ``gk.curvatures``).
6. Prints a short report and writes ``<out>/summary.png`` beside the TIFF and the CSV files.

Every stage is a function on plain NumPy data, so tests can check them one by one; ``run()``
chains them all and returns every result.
"""

from __future__ import annotations

import argparse
import csv
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_packing

FIGURE_SIZE = (16.0, 8.5)  # inches
FIGURE_DPI = 100  # so summary.png is 1600 x 850 pixels


class Stage:
    """Prints one progress line per stage, with its wall time (kept in ``times``)."""

    def __init__(self, times: dict[str, float], name: str, quiet: bool = False):
        self.times, self.name, self.quiet = times, name, quiet

    def __enter__(self) -> Stage:
        if not self.quiet:
            print(f"  {self.name:<44}", end="", flush=True)
        self.t0 = time.perf_counter()
        return self

    def __exit__(self, *exc: Any) -> None:
        dt = time.perf_counter() - self.t0
        self.times[self.name] = dt
        if not self.quiet:
            print(f"{dt:7.2f} s" if exc[0] is None else "failed", flush=True)


# ----------------------------------------------------------------------------------------------
# Stages


def segment(binary: np.ndarray, radius: float) -> dict:
    """Distance transform, peaks and watershed: the labels of the grains of a binary image.

    Peaks closer than half a grain radius are merged (``min_distance``), and a peak must lie a
    third of a radius deep (``threshold_abs``), so the ridges of an elongated grain's distance
    map and the slivers cut by the faces do not each become a grain. Fragments below a tenth
    of a mean grain's volume are removed and the rest numbered 1..n.
    """
    import edt
    from skimage.feature import peak_local_max
    from skimage.segmentation import watershed

    distance = edt.edt(binary, parallel=2)
    peaks = peak_local_max(
        distance,
        min_distance=max(1, round(radius / 2)),
        threshold_abs=radius / 3,
        exclude_border=False,
    )
    markers = np.zeros(binary.shape, np.int32)
    markers[tuple(peaks.T)] = np.arange(1, len(peaks) + 1, dtype=np.int32)
    flooded = watershed(-distance, markers, mask=binary)
    min_volume = max(1, int(0.1 * 4 / 3 * np.pi * radius**3))
    labels = gk.remove_small(flooded, min_volume=min_volume)
    return dict(labels=labels, distance=distance, peaks=len(peaks), min_volume=min_volume)


def score(labels: np.ndarray, truth: np.ndarray, min_volume: int) -> dict:
    """Grains found against the true grains, and how many match one to one.

    A true grain is matched when one segmented grain shares more than half of their union with
    it (intersection over union > 0.5, which no other grain can then reach). True grains below
    ``min_volume`` voxels (slivers cut by the faces) are left out of the count, as the
    segmentation removes such fragments.
    """
    solid = truth > 0
    n_true = int(truth.max()) + 1
    keys = labels[solid].astype(np.int64) * n_true + truth[solid]
    overlap = np.bincount(keys)
    k = np.flatnonzero(overlap)
    seg, tru, shared = k // n_true, k % n_true, overlap[k]
    v_seg = np.bincount(labels.ravel())
    v_true = np.bincount(truth.ravel(), minlength=n_true)
    iou = shared / (v_seg[seg] + v_true[tru] - shared)
    good = (iou > 0.5) & (seg > 0)
    counted = np.flatnonzero(v_true >= min_volume)
    counted = counted[counted > 0]
    return dict(
        true_grains=len(counted),
        found=int(labels.max()),
        matched=int(np.isin(tru[good], counted).sum()),
        median_iou=float(np.median(iou[good])) if good.any() else float("nan"),
    )


def command(args: list[str]) -> str:
    """Run ``grainkit ARGS`` (the console script) as a separate process, as a user would from a
    shell, and return the command line; a failure raises with the command's own message."""
    cmd = [sys.executable, "-m", "grainkit.cli", *args, "--quiet"]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"grainkit {' '.join(args)} failed:\n{done.stderr.strip()}")
    return "grainkit " + " ".join(args)


def read_csv(path: Path) -> dict[str, np.ndarray]:
    """A CSV file with a header line, as one NumPy column per name."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    names, body = rows[0], np.array(rows[1:], dtype=float).reshape(-1, len(rows[0]))
    return {name: body[:, i] for i, name in enumerate(names)}


def cut_by_faces(lo: np.ndarray, hi: np.ndarray, shape: tuple[int, ...]) -> np.ndarray:
    """Which grains, given the first and last voxel of their boxes (n, 3), reach a face."""
    return (lo == 0).any(1) | (hi == np.array(shape) - 1).any(1)


def grains_from_table(table: dict[str, np.ndarray], shape: tuple[int, ...]) -> dict:
    """Labels, centroids and sizes from ``grains.csv``, and which grains a face cuts."""
    label = table["label"].astype(np.int64)
    centroid = np.stack([table[f"centroid_{a}"] for a in "zyx"], 1)
    lo = np.stack([table[f"bbox_{a}min"] for a in "zyx"], 1)
    hi = np.stack([table[f"bbox_{a}max"] for a in "zyx"], 1)
    cut = cut_by_faces(lo, hi, shape)
    return dict(
        label=label,
        centroid=centroid,
        voxels=table["voxels"].astype(np.int64),
        diameter=table["equivalent_diameter"],
        elongation=table["elongation"],
        lo=lo.astype(np.int64),
        hi=hi.astype(np.int64),
        cut=cut,
    )


def coordination(table: dict[str, np.ndarray], grains: dict) -> dict:
    """Contacts per grain (``coordination.csv``), and their distribution over the grains no
    face cuts (a cut grain has lost its neighbours beyond the face)."""
    if not np.array_equal(table["label"], grains["label"]):
        raise RuntimeError("coordination.csv and grains.csv list different grains")
    degree = table["coordination"].astype(np.int64)
    inner = degree[~grains["cut"]]
    return dict(degree=degree, inner=inner, mean=float(inner.mean()), histogram=np.bincount(inner))


def fabric(pairs: np.ndarray, normals: np.ndarray, area: np.ndarray, grains: dict) -> dict:
    """Fabric tensor of the contact normals, F = <n n^T>, over contacts between uncut grains
    that share at least one voxel face.

    ``n`` is the unit normal of the contact (``grainkit contacts``' normal columns); the trace
    of F is 1 and its eigenvalues are 1/3 each for an isotropic fabric. Grains that meet only
    along a voxel edge or at a corner are left out: their few voxel pairs give normals along
    the lattice's diagonals, which no grain contact has.
    """
    row = np.full(int(grains["label"].max()) + 1, -1)
    row[grains["label"]] = np.arange(len(grains["label"]))
    a, b = row[pairs[:, 0]], row[pairs[:, 1]]
    both = (a >= 0) & (b >= 0)
    both[both] &= ~grains["cut"][a[both]] & ~grains["cut"][b[both]]
    keep = both & (area > 0) & np.isfinite(normals).all(axis=1)
    fb = gk.fabric(normals[keep])
    return dict(
        normals=normals[keep],
        tensor=fb.tensor,
        eigenvalues=fb.eigenvalues,
        eigenvectors=fb.eigenvectors,
        anisotropy=fb.anisotropy,
    )


def voronoi_porosity(labels: np.ndarray, grains: dict) -> dict:
    """Set Voronoi cells of the grains and each cell's porosity, 1 - grain / cell volume.

    Cells of grains cut by a face are cut too, so only the other cells are reported."""
    cells = gk.set_voronoi(labels)
    table = gk.cell_porosity(labels, cells)
    label, porosity = table["label"], table["porosity"]
    if not np.array_equal(label, grains["label"]):
        raise RuntimeError("cell_porosity and grains.csv list different grains")
    return dict(
        cells=cells,
        porosity=porosity[~grains["cut"]],
        unassigned=int(np.count_nonzero(cells == 0)),
    )


def two_point(binary: np.ndarray, max_distance: float) -> dict:
    """S2 of the solid up to ``max_distance``, its limit phi^2 and where it gets there.

    phi is S2(0): the solid fraction of the centres that S2 is computed over (they keep a
    margin from the faces), so that S2 starts at phi and tends to phi^2 of the same voxels.
    """
    distances, values = gk.correlation(binary, max_distance)
    phi = float(values[0])
    # Correlation length: the first distance at which S2 has come within 5 % of the way from
    # phi down to phi^2 (grains are correlated over about one diameter).
    level = phi**2 + 0.05 * (phi - phi**2)
    below = np.flatnonzero(values <= level)
    length = float(distances[below[0]]) if len(below) else float("nan")
    return dict(distances=distances, values=values, phi=phi, length=length)


def porosity_map(binary: np.ndarray, radius: float) -> dict:
    """Pore fraction in cubes about two grain diameters wide, on a grid of step one radius."""
    half = max(1, round(2 * radius))
    step = max(1, round(radius))
    field, nodes = gk.porosity_map(binary, half, step=step, pore_value=False)
    return dict(field=field, nodes=nodes, half_width=half, step=step)


def grain_curvature(labels: np.ndarray, grains: dict) -> dict:
    """Curvatures of the surface of a typical grain (uncut, of median volume).

    ``gk.grain_mesh`` smooths the grain's mask a little before marching cubes, as practitioners
    do, so that the voxel staircase does not dominate the curvatures; its faces point outwards,
    so the mean curvature is negative where the grain is convex, and ``convexity`` (minus the
    mean curvature) about 1/r on a ball of radius r. Gauss-Bonnet gives a check: the integral of
    the Gaussian curvature over a closed surface of genus 0 is 4 pi.
    """
    inner = np.flatnonzero(~grains["cut"])
    voxels = grains["voxels"][inner]
    row = inner[np.argmin(np.abs(voxels - np.median(voxels)))]
    g = int(grains["label"][row])
    vertices, faces = gk.grain_mesh(labels, g)
    mean, gaussian, area = gk.curvatures(vertices, faces)
    radius = float(np.cbrt(3 * grains["voxels"][row] / (4 * np.pi)))
    ok = np.isfinite(mean) & np.isfinite(gaussian) & (area > 0)
    return dict(
        grain=g,
        radius=radius,
        vertices=vertices,
        faces=faces,
        convexity=-mean,
        gaussian=gaussian,
        area=area,
        median_convexity=float(np.median(-mean[ok])),
        total_gaussian=float((gaussian[ok] * area[ok]).sum()),
    )


# ----------------------------------------------------------------------------------------------
# Figure and report


def figure(res: dict, path: Path) -> Path:
    """Eight panels: a slice of the labels, of the set Voronoi cells coloured by porosity and of
    the porosity map; grain sizes, coordination, contact normals, S2 and one grain's curvature."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    labels, cells = res["labels"], res["voronoi"]["cells"]
    z = labels.shape[0] // 2
    # The slices show the central 128 x 128 voxels at most, so that single grains read.
    yx = tuple(
        slice(max(0, (n - 128) // 2), max(0, (n - 128) // 2) + 128) for n in labels.shape[1:]
    )
    lab_z, cells_z, binary_z = labels[z][yx], cells[z][yx], res["binary"][z][yx]
    where = f"slice z = {z}" + (
        f", central {lab_z.shape[0]}²" if lab_z.shape != labels.shape[1:] else ""
    )
    rng = np.random.default_rng(1)
    colours = rng.random((int(max(labels.max(), cells.max())) + 1, 3)) * 0.75 + 0.25
    colours[0] = 0
    fig = plt.figure(figsize=FIGURE_SIZE, dpi=FIGURE_DPI)
    grid = fig.add_gridspec(2, 4)

    ax = fig.add_subplot(grid[0, 0])
    rgb = colours[lab_z]
    rgb[binary_z & (lab_z == 0)] = 1  # removed fragments in white
    ax.imshow(rgb, interpolation="nearest")
    sc = res["score"]
    ax.set_title(
        f"watershed labels, {where}\n{sc['found']} grains, "
        f"{100 * sc['matched'] / sc['true_grains']:.1f} % of the true ones matched",
        fontsize=11,
    )
    ax.set_axis_off()

    ax = fig.add_subplot(grid[0, 1])
    vo = res["voronoi"]
    cell_porosity = np.full(len(colours), np.nan)
    cell_porosity[res["grains"]["label"][~res["grains"]["cut"]]] = vo["porosity"]
    shown = np.ma.masked_invalid(cell_porosity[cells_z])
    cmap = plt.get_cmap("viridis").with_extremes(bad="0.85")
    lo_p, hi_p = np.percentile(vo["porosity"], [2, 98])
    im = ax.imshow(shown, cmap=cmap, vmin=lo_p, vmax=hi_p, interpolation="nearest")
    ax.contour(lab_z > 0, levels=[0.5], colors="w", linewidths=0.6)
    fig.colorbar(im, ax=ax, fraction=0.046, pad=0.03)
    ax.set_title(
        "set Voronoi cells coloured by porosity\n(grains outlined; grey: cut by a face)",
        fontsize=11,
    )
    ax.set_axis_off()

    ax = fig.add_subplot(grid[0, 2])
    pm = res["porosity_map"]
    field = pm["field"]
    zn, yn, xn = pm["nodes"]
    k = int(np.argmin(np.abs(zn - z)))
    extent = (xn[0] - 0.5, xn[-1] + 0.5, yn[-1] + 0.5, yn[0] - 0.5)
    lo_f, hi_f = np.nanpercentile(field, [1, 99])
    im = ax.imshow(field[k], vmin=lo_f, vmax=hi_f, cmap="cividis", extent=extent)
    fig.colorbar(im, ax=ax, fraction=0.046, pad=0.03)
    ax.set_title(
        f"local porosity at z = {zn[k]}, windows {2 * pm['half_width'] + 1}³\n"
        f"mean {np.nanmean(field):.3f}, std {np.nanstd(field):.3f}",
        fontsize=11,
    )
    ax.set_axis_off()

    ax = fig.add_subplot(grid[0, 3])
    d = res["grains"]["diameter"][~res["grains"]["cut"]]
    dt = res["true_diameters"]
    bins = np.linspace(0, max(d.max(), dt.max()) * 1.05, 30).tolist()
    ax.hist(dt, bins=bins, histtype="step", lw=2, color="0.5", label="true grains")
    ax.hist(d, bins=bins, alpha=0.7, label="segmented")
    ax.set_xlabel("equivalent diameter (voxels)")
    ax.set_ylabel("grains (uncut)")
    ax.legend(frameon=False, fontsize=9)
    ax.set_title("grain size distribution", fontsize=11)

    ax = fig.add_subplot(grid[1, 0])
    co = res["coordination"]
    h = co["histogram"]
    ax.bar(np.arange(len(h)), h, width=0.85)
    ax.axvline(co["mean"], color="r", lw=1.5, label=f"mean {co['mean']:.2f}")
    ax.set_xticks(np.arange(0, len(h), 2))
    ax.set_xlabel("contacts per grain")
    ax.set_ylabel("grains (uncut)")
    ax.legend(frameon=False, fontsize=9)
    ax.set_title("coordination number", fontsize=11)

    ax = fig.add_subplot(grid[1, 1], projection="polar")
    fb = res["fabric"]
    n = fb["normals"]
    theta = np.arctan2(n[:, 0], n[:, 2])  # angle from x towards z, in the z-x plane
    theta = np.concatenate([theta, theta + np.pi]) % (2 * np.pi)
    weight = np.tile(np.hypot(n[:, 0], n[:, 2]), 2)
    counts, edges = np.histogram(theta, bins=36, range=(0, 2 * np.pi), weights=weight)
    ax.bar(
        edges[:-1],
        counts / counts.mean(),
        width=edges[1] - edges[0],
        align="edge",
        edgecolor="w",
        lw=0.5,
    )
    ax.set_yticklabels([])
    ax.set_xticks(np.radians([0, 90, 180, 270]), ["+x", "+z", "-x", "-z"])
    ev = fb["eigenvalues"]
    ax.set_title(
        f"contact normals, z-x plane\nfabric eigenvalues {ev[0]:.3f} {ev[1]:.3f} {ev[2]:.3f}",
        fontsize=11,
    )

    ax = fig.add_subplot(grid[1, 2])
    s2 = res["s2"]
    ax.plot(s2["distances"], s2["values"], "-", lw=2, label="S2(r)")
    ax.axhline(s2["phi"], ls=":", c="0.4", label=f"phi = {s2['phi']:.3f}")
    ax.axhline(s2["phi"] ** 2, ls="--", c="0.4", label=f"phi² = {s2['phi'] ** 2:.3f}")
    ax.axvline(2 * res["radius"], ls="-", c="0.8", lw=4, zorder=0, label="mean diameter")
    ax.set_xlabel("r (voxels)")
    ax.set_ylabel("S2 of the solid")
    ax.legend(frameon=False, fontsize=9)
    ax.set_title("two-point correlation of the solid", fontsize=11)

    ax = fig.add_subplot(grid[1, 3], projection="3d")
    c = res["curvature"]
    v, f = c["vertices"], c["faces"]
    hf = c["convexity"][f].mean(axis=1) * c["radius"]
    hf = np.nan_to_num(hf, nan=1.0)
    norm = plt.Normalize(0, 2)
    poly = Poly3DCollection(v[f][:, :, ::-1], facecolors=plt.cm.coolwarm(norm(hf)), lw=0)
    ax.add_collection3d(poly)
    centre, span = v.mean(axis=0)[::-1], (v.max(axis=0) - v.min(axis=0)).max() / 2
    for setter, m in zip((ax.set_xlim, ax.set_ylim, ax.set_zlim), centre, strict=True):
        setter(m - span, m + span)
    ax.set_box_aspect((1, 1, 1), zoom=1.35)
    ax.set_axis_off()
    fig.colorbar(
        plt.cm.ScalarMappable(norm=norm, cmap="coolwarm"),
        ax=ax,
        fraction=0.04,
        pad=0.0,
        label="-H r (1 on a ball)",
    )
    ax.set_title(
        f"grain {c['grain']} (r = {c['radius']:.1f}) by mean curvature\n"
        f"Gauss-Bonnet: ∫K dA / 4π = {c['total_gaussian'] / (4 * np.pi):.3f}",
        fontsize=11,
    )

    fig.suptitle(
        f"Dense sand packing, {'x'.join(map(str, labels.shape))} voxels: "
        f"solid fraction {res['solid_fraction']:.3f}, {res['score']['found']} grains, "
        f"{len(res['pairs'])} contacts, mean coordination {res['coordination']['mean']:.2f}",
        fontsize=13,
    )
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=FIGURE_DPI)
    plt.close(fig)
    return path


def report(res: dict) -> str:
    """A short table of the analysis' results."""
    sc, gr, co, fb, vo, s2, pm, cu = (
        res[k]
        for k in (
            "score",
            "grains",
            "coordination",
            "fabric",
            "voronoi",
            "s2",
            "porosity_map",
            "curvature",
        )
    )
    d = gr["diameter"][~gr["cut"]]
    ev = fb["eigenvalues"]
    lines = [
        ("solid fraction", f"{res['solid_fraction']:.3f}"),
        (
            "segmentation",
            f"{sc['found']} grains from {res['segmentation']['peaks']} peaks, "
            f"{sc['true_grains']} true ({100 * (sc['found'] / sc['true_grains'] - 1):+.1f} %)",
        ),
        (
            "matched one to one",
            f"{sc['matched']} ({100 * sc['matched'] / sc['true_grains']:.1f} % of true grains), "
            f"median IoU {sc['median_iou']:.3f}",
        ),
        (
            "equivalent diameter",
            f"median {np.median(d):.1f} voxels, 10-90 % {np.percentile(d, 10):.1f} .. "
            f"{np.percentile(d, 90):.1f} (uncut grains)",
        ),
        ("grains cut by the faces", f"{int(gr['cut'].sum())} of {len(gr['cut'])}"),
        (
            "contacts",
            f"{len(res['pairs'])}, mean coordination {co['mean']:.2f} (uncut grains), "
            f"range {co['inner'].min()} .. {co['inner'].max()}",
        ),
        (
            "fabric eigenvalues (contact normals)",
            f"{ev[0]:.3f} {ev[1]:.3f} {ev[2]:.3f} over {len(fb['normals'])} contacts "
            f"(isotropic: 1/3 each)",
        ),
        (
            "Voronoi cell porosity",
            f"median {np.median(vo['porosity']):.3f}, 10-90 % "
            f"{np.percentile(vo['porosity'], 10):.3f} .. {np.percentile(vo['porosity'], 90):.3f}",
        ),
        (
            "S2 of the solid",
            f"S2(0) = {s2['values'][0]:.3f}, reaches phi² = {s2['phi'] ** 2:.3f} at r ~ "
            f"{s2['length']:.0f} voxels",
        ),
        (
            "local porosity",
            f"{pm['field'].size} windows of {2 * pm['half_width'] + 1}³: mean "
            f"{np.nanmean(pm['field']):.3f}, std {np.nanstd(pm['field']):.3f}",
        ),
        (
            "curvature of one grain",
            f"grain {cu['grain']} (r = {cu['radius']:.1f}): median -H r = "
            f"{cu['median_convexity'] * cu['radius']:.2f}, integral of K / 4 pi = "
            f"{cu['total_gaussian'] / (4 * np.pi):.3f}",
        ),
    ]
    return "\n".join(f"  {k:<26}{v}" for k, v in lines)


# ----------------------------------------------------------------------------------------------


def run(
    size: int = 256,
    radius: float = 8.0,
    seed: int = 0,
    out: str | Path = "demo-output",
    quiet: bool = False,
) -> dict:
    """Every stage in turn; returns all results and writes the files into ``out``."""
    if size < 6 * radius:
        raise ValueError(
            f"demo: size must be at least 6 grain radii so that some grains are whole; "
            f"got size {size} for radius {radius}"
        )
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    times: dict[str, float] = {}
    res: dict = dict(radius=radius, times=times, out=out)

    def stage(name: str) -> Stage:
        return Stage(times, name, quiet)

    if not quiet:
        print(f"Dense sand packing of {size}³ voxels, mean grain radius {radius}, seed {seed}")
    with stage("packing (make_sand_packing)"):
        truth = make_sand_packing(size, mean_radius=radius, seed=seed)
        binary = truth > 0
    res["truth"], res["binary"] = truth, binary
    res["solid_fraction"] = float(binary.mean())
    with stage("segmentation (edt, peaks, watershed)"):
        res["segmentation"] = segment(binary, radius)
        labels = res["segmentation"]["labels"]
    res["labels"] = labels
    with stage("score against the true grains"):
        res["score"] = score(labels, truth, res["segmentation"]["min_volume"])
        true_table = gk.measure(truth)
        box = np.asarray(true_table["bbox"])
        uncut = ~cut_by_faces(box[:, 0::2], box[:, 1::2], truth.shape)
        res["true_diameters"] = np.asarray(true_table["equivalent_diameter"])[uncut]
    tif = out / "labels.tif"
    with stage(f"write {tif.name}"):
        # The demo's own folder: its files of an earlier run are replaced.
        gk.write_volume(tif, labels, overwrite=True)
    grains_csv, contacts_csv = out / "grains.csv", out / "contacts.csv"
    coordination_csv = out / "coordination.csv"
    with stage(f"grainkit measure -> {grains_csv.name}"):
        res["commands"] = [command(["measure", str(tif), "-o", str(grains_csv), "--overwrite"])]
        res["grains"] = grains_from_table(read_csv(grains_csv), labels.shape)
    with stage(f"grainkit contacts -> {contacts_csv.name}"):
        res["commands"].append(
            command(
                [
                    "contacts",
                    str(tif),
                    "-o",
                    str(contacts_csv),
                    "--coordination",
                    str(coordination_csv),
                    "--overwrite",
                ]
            )
        )
        table = read_csv(contacts_csv)
        res["pairs"] = np.stack([table["label_a"], table["label_b"]], 1).astype(np.int64)
        res["normals"] = np.stack([table[f"normal_{a}"] for a in "zyx"], 1)
        res["contact_area"] = table["area"]
        res["coordination"] = coordination(read_csv(coordination_csv), res["grains"])
    with stage("fabric of the contact normals"):
        res["fabric"] = fabric(res["pairs"], res["normals"], res["contact_area"], res["grains"])
    with stage("set Voronoi cells and their porosity"):
        res["voronoi"] = voronoi_porosity(labels, res["grains"])
    with stage("S2 of the solid (gk.correlation)"):
        # Up to 2.5 diameters, and a quarter of the side at most: the centres keep a margin of
        # the largest distance from every face, and half the volume should remain for them.
        res["s2"] = two_point(binary, max_distance=min(5 * radius, size / 4))
    with stage("porosity map"):
        res["porosity_map"] = porosity_map(binary, radius)
    with stage("curvature of one grain"):
        res["curvature"] = grain_curvature(labels, res["grains"])
    with stage("figure"):
        res["figure"] = figure(res, out / "summary.png")
    return res


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="python -m grainkit.demo", description=__doc__.splitlines()[0]
    )
    ap.add_argument("--size", type=int, default=256, help="cube side in voxels (default 256)")
    ap.add_argument(
        "--radius", type=float, default=8.0, help="mean grain radius in voxels (default 8)"
    )
    ap.add_argument("--seed", type=int, default=0, help="seed of the packing (default 0)")
    ap.add_argument("--out", default="demo-output", help="output directory (default demo-output)")
    args = ap.parse_args(argv)
    if args.size < 6 * args.radius:
        ap.error(f"--size must be at least 6 times --radius ({6 * args.radius:g})")
    t0 = time.perf_counter()
    res = run(args.size, args.radius, args.seed, args.out)
    print(f"  {'total':<44}{time.perf_counter() - t0:7.2f} s")
    print()
    print(report(res))
    print()
    print("Command lines run:")
    for c in res["commands"]:
        print(f"  {c}")
    files = "labels.tif, grains.csv, contacts.csv, coordination.csv, summary.png"
    print(f"Files in {res['out']}/: {files}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
