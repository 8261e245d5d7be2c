"""Accuracy of gk.segment on phantoms whose grains are known: tables printed.

    python bench/accuracy_segment.py [--quick]

1. Grain volumes on analytic spheres: spheres of one radius on a lattice, apart, rendered with
   partial volume (4^3 sub-voxels per voxel), a Gaussian blur of one voxel and noise at a
   signal-to-noise ratio of 6. For each radius: the mean relative error of the segmented
   voxel count (``measure``'s ``volume``) and of the grey-level volume
   (``measure(..., grey=grey)``'s ``grey_volume``) against 4/3 pi r^3, and the spread of the
   latter over the grains.
2. The same on a dense sand packing (``make_sand_scan``), against the volume each true grain
   has in the rendered phantom (its sub-voxel count), with the D50 of the size distribution.
3. Three phases on the three-phase phantom (grains, pore and a grey matrix between grains):
   the share of the matrix's voxels found as the intermediate phase, the share of them in a
   grain, and the grains matched.
4. Separation on dense packings of lobed, angular and mixed soil grains (``make_soil_scan``,
   radius 6 to 14, blur 1, SNR 6), of spheres and of elongated grains (``make_sand_scan``):
   interior grains matched one to one (IoU >= 0.8), merged and split, for gk.segment with
   its defaults (the width, the threshold and the cores read from the scan), without cores
   and with the earlier defaults (``sigma=0.7, threshold="otsu", valley=0``), against the
   scikit-image route (Gaussian, Otsu, EDT, peak_local_max, watershed) and PoreSpy's
   snow_partitioning (on the solid of a Gaussian of 0.7 and Otsu; run by the interpreter of
   PORES_PYTHON, skipped when absent), each at its best of 12 settings; times.
5. The soil-core scan (``shared/data``, when present): the share of whole grains holding two
   or more bright cores (see `bright_cores`) and the number of grains, for the same settings
   and the two peer routes at their usual settings.
6. sigma="auto" against fixed widths over contrasts of 2.5 to 10 noise standard deviations.

Every phantom is seeded: the tables are the same on every run.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

import grainkit as gk

PORE, GRAIN = 70.0, 170.0


def sphere_scan(radius, *, count=4, blur=1.0, snr=6.0, seed=0, sub=4):
    """Spheres of one radius on a lattice (a random sub-voxel offset each), with the grey
    scan, the centres and the true volume 4/3 pi r^3."""
    from scipy import ndimage

    rng = np.random.default_rng(seed)
    pitch = int(np.ceil(2 * radius + 8))
    n = pitch * count
    frac = np.zeros((n, n, n), np.float32)
    centres = []
    half = int(np.ceil(radius)) + 1
    s = (np.arange(sub) + 0.5) / sub - 0.5
    for idx in np.ndindex(count, count, count):
        c = (np.array(idx) + 0.5) * pitch + rng.uniform(-0.5, 0.5, 3)
        centres.append(c)
        lo = np.floor(c).astype(int) - half
        grid = [np.arange(lo[a], lo[a] + 2 * half + 1) for a in range(3)]
        z = (grid[0][:, None] + s[None, :]).ravel() - c[0]
        y = (grid[1][:, None] + s[None, :]).ravel() - c[1]
        x = (grid[2][:, None] + s[None, :]).ravel() - c[2]
        inside = z[:, None, None] ** 2 + y[None, :, None] ** 2 + x[None, None, :] ** 2
        inside = inside <= radius**2
        m = 2 * half + 1
        f = inside.reshape(m, sub, m, sub, m, sub).mean(axis=(1, 3, 5))
        frac[lo[0] : lo[0] + m, lo[1] : lo[1] + m, lo[2] : lo[2] + m] += f
    grey = PORE + (GRAIN - PORE) * frac
    if blur:
        grey = ndimage.gaussian_filter(grey, blur, mode="nearest")
    grey = grey + rng.normal(0, (GRAIN - PORE) / snr, grey.shape).astype(np.float32)
    return grey.astype(np.float32), np.array(centres), 4 / 3 * np.pi * radius**3


def volumes_of_spheres(radii, *, blur=1.0, snr=6.0):
    print(f"\n1. Grain volumes of apart spheres (blur {blur} voxel, SNR {snr}, 64 spheres each)")
    print("| radius | voxel volume error | grey volume error | grey volume spread |")
    print("|---|---|---|---|")
    rows = []
    for r in radii:
        grey, centres, truth = sphere_scan(r, blur=blur, snr=snr, seed=int(10 * r))
        labels = gk.segment(grey)
        t = gk.measure(labels, grey=grey)
        at = labels[tuple(np.round(centres).astype(int).T)]
        rowof = {int(v): i for i, v in enumerate(t["label"])}
        keep = [rowof[int(v)] for v in at if int(v) in rowof]
        vox = t["volume"][keep] / truth - 1
        pv = t["grey_volume"][keep] / truth - 1
        rows.append((r, vox.mean(), pv.mean(), pv.std()))
        print(f"| {r:g} | {100 * vox.mean():+.1f} % | {100 * pv.mean():+.2f} % "
              f"| {100 * pv.std():.2f} % |")  # fmt: skip
    return rows


def packing_volumes(size, radius):
    """Dense packing: per true grain the sub-voxel count of the phantom (its volume)."""
    from grainkit.synthetic import make_sand_scan, match_grains

    print(f"\n2. Dense sand packing {size}^3, mean radius {radius} (blur 1, SNR 6)")
    scan = make_sand_scan(size, mean_radius=radius, snr=6, seed=2)
    truth_frac = make_sand_scan(size, mean_radius=radius, snr=1e9, blur=0, seed=2)
    labels = gk.segment(scan.grey)
    t = gk.measure(labels, grey=scan.grey)
    m = match_grains(scan.labels, labels, interior=True)
    # True volume per true grain: the blur-free, noise-free partial volumes summed over it and
    # its neighbouring voxels (70 pore, 170 grain).
    f = (truth_frac.grey.astype(np.float64) - PORE) / (GRAIN - PORE)
    true = gk.measure(scan.labels)
    inner = ~true["on_face"]
    cells = np.zeros_like(scan.labels)
    from grainkit._grid import nearest_labels

    nearest_labels(np.ascontiguousarray(scan.labels, np.uint32), cells, 2.5, 0)
    tv = np.bincount(cells.ravel(), weights=f.ravel(), minlength=int(cells.max()) + 1)
    # Pair each interior true grain with the found grain at its centroid.
    c = np.round(true["centroid"][inner]).astype(int)
    found = labels[tuple(c.T)]
    rowof = {int(v): i for i, v in enumerate(t["label"])}
    # One-to-one pairs only (intersection over union >= 0.8): a merger's volume is no error
    # of the volume estimate.
    both = (scan.labels > 0) & (labels > 0)
    key = scan.labels[both].astype(np.int64) << 32 | labels[both]
    keys, inter = np.unique(key, return_counts=True)
    common = dict(zip(keys.tolist(), inter.tolist(), strict=True))
    nt = np.bincount(scan.labels.ravel())
    nf = np.bincount(labels.ravel())
    pairs = []
    for tl, fl in zip(true["label"][inner], found, strict=True):
        i = common.get(int(tl) << 32 | int(fl), 0)
        if fl and i / (nt[tl] + nf[fl] - i) >= 0.8:
            pairs.append((int(tl), rowof[int(fl)]))
    tvol = np.array([tv[a] for a, _ in pairs])
    vox = np.array([t["volume"][b] for _, b in pairs])
    pv = np.array([t["grey_volume"][b] for _, b in pairs])
    print(f"interior grains matched (IoU >= 0.8): {m.matched}/{m.n_true}; volumes of the "
          f"{len(pairs)} matched one to one")  # fmt: skip
    print("| estimate | mean volume error | D50 error (by volume, interior grains) |")
    print("|---|---|---|")

    def d50(v):
        d = np.sort(np.cbrt(6 * v / np.pi))
        w = np.cumsum(np.sort(v)) / v.sum()
        return float(np.interp(0.5, w, d))

    for name, v in (("voxel count", vox), ("grey volume", pv)):
        print(f"| {name} | {100 * np.mean(v / tvol - 1):+.1f} % "
              f"| {100 * (d50(v) / d50(tvol) - 1):+.1f} % |")  # fmt: skip


def three_phases(size):
    from scipy import ndimage

    from grainkit.synthetic import make_soil_scan, match_grains

    print(f"\n3. Three phases: soil phantom {size}^3 with a grey matrix in 30 % of the pore")
    print("| seed | matrix in the intermediate phase: all / 2+ voxels inside | matrix in a "
          "grain: all / holding no grain / 2+ inside | false intermediate | grains matched, "
          "3 phases | 2 phases, no matrix | 2 phases, with matrix |")  # fmt: skip
    print("|---|---|---|---|---|---|---|")
    for seed in (1, 2, 3):
        soil = make_soil_scan(size, mean_radius=9, matrix=0.3, seed=seed)
        clean = make_soil_scan(size, mean_radius=9, seed=seed)
        found = gk.segment(soil.grey, phases=3)
        deep = ndimage.binary_erosion(soil.matrix, iterations=2, border_value=1)
        false = found.intermediate[~soil.matrix].mean()
        m3 = match_grains(soil.labels, found.grains, interior=True)
        m2 = match_grains(clean.labels, gk.segment(clean.grey), interior=True)
        m2m = match_grains(soil.labels, gk.segment(soil.grey), interior=True)
        in_grain = (found.grains[soil.matrix] > 0).mean()
        # Matrix voxels that hold no part of a grain before the blur (the rest straddle a
        # grain's surface: partial volume, their centre outside the grain).
        bare = make_soil_scan(size, mean_radius=9, seed=seed, blur=0.0, snr=np.inf)
        pure = soil.matrix & (bare.grey == bare.grey.min())
        print(f"| {seed} | {found.intermediate[soil.matrix].mean():.1%} / "
              f"{found.intermediate[deep].mean():.1%} | {in_grain:.1%}"
              f" / {(found.grains[pure] > 0).mean():.1%}"
              f" / {(found.grains[deep] > 0).mean():.2%} | {false:.1%} of the rest "
              f"| {m3.matched}/{m3.n_true} | {m2.matched}/{m2.n_true} | "
              f"{m2m.matched}/{m2m.n_true} |")  # fmt: skip


SETTINGS = {
    "gk.segment (defaults: sigma auto, midpoint, valley 0.35)": {},
    "gk.segment sigma auto, midpoint, valley 0": {"valley": 0},
    "gk.segment earlier defaults (sigma 0.7, Otsu, valley 0)": {
        "sigma": 0.7,
        "threshold": "otsu",
        "valley": 0,
    },
}


def separation(size):
    import sys
    import time
    from pathlib import Path

    from grainkit.synthetic import make_sand_scan, make_soil_scan, match_grains

    sys.path.insert(0, str(Path(__file__).parent))
    from bench_gk_segment import skimage_route

    kw = dict(mean_radius=10, polydispersity=0.25, seed=3)
    phantoms = {
        "lobed soil grains": make_soil_scan(size, grains="blobs", **kw),
        "angular soil grains": make_soil_scan(size, grains="angular", **kw),
        "mixed soil grains": make_soil_scan(size, grains="mixed", **kw),
        "spheres": make_sand_scan(size, mean_radius=10, elongation=0.0, seed=3),
        "sand (elongation 0.12)": make_sand_scan(size, mean_radius=10, seed=3),
        "elongated (0.3)": make_sand_scan(size, mean_radius=10, elongation=0.3, seed=3),
    }
    print(f"\n4. Separation, {size}^3, radius 6-14, blur 1, SNR 6: interior grains")
    print("| phantom | segmentation | matched | merged | split | time |")
    print("|---|---|---|---|---|---|")
    for name, sc in phantoms.items():
        for label, options in SETTINGS.items():
            t0 = time.perf_counter()
            found = gk.segment(sc.grey, **options)
            dt = time.perf_counter() - t0
            m = match_grains(sc.labels, found, interior=True)
            print(f"| {name} | {label} | {m.share:.1%} of {m.n_true} | {m.under / m.n_true:.1%} "
                  f"| {m.over / m.n_true:.1%} | {dt:.2f} s |")  # fmt: skip
        best = None
        for sigma in (0.5, 0.7, 1.0):
            for md in (2, 3, 4, 5):
                t0 = time.perf_counter()
                m = match_grains(
                    sc.labels, skimage_route(sc.grey, sigma=sigma, min_distance=md), interior=True
                )
                dt = time.perf_counter() - t0
                if best is None or m.matched > best[0].matched:
                    best = (m, sigma, md, dt)
        m, sigma, md, dt = best
        print(f"| {name} | scikit-image route, best of 12 (sigma {sigma}, min_distance {md}) "
              f"| {m.share:.1%} of {m.n_true} | {m.under / m.n_true:.1%} | "
              f"{m.over / m.n_true:.1%} | {dt:.2f} s |")  # fmt: skip
        best = None
        for r_max in (2, 3, 4, 5):
            for snow_sigma in (0.2, 0.4, 0.6):
                t0 = time.perf_counter()
                found = snow_route(sc.grey, sigma=0.7, r_max=r_max, snow_sigma=snow_sigma)
                dt = time.perf_counter() - t0
                if found is None:
                    break
                m = match_grains(sc.labels, found, interior=True)
                if best is None or m.matched > best[0].matched:
                    best = (m, r_max, snow_sigma, dt)
        if best is not None:
            m, r_max, snow_sigma, dt = best
            print(f"| {name} | PoreSpy snow_partitioning, best of 12 (r_max {r_max}, sigma "
                  f"{snow_sigma}) | {m.share:.1%} of {m.n_true} | {m.under / m.n_true:.1%} | "
                  f"{m.over / m.n_true:.1%} | {dt:.2f} s |")  # fmt: skip


PORES_PYTHON = Path("/tmp/pores-venv/bin/python")
SNOW_CHILD = """
import sys
import numpy as np
import porespy as ps
solid = np.load(sys.argv[1])
out = ps.filters.snow_partitioning(solid, r_max=int(sys.argv[3]), sigma=float(sys.argv[4]))
np.save(sys.argv[2], (out.regions * solid).astype(np.uint32))
"""


def snow_route(grey, *, sigma, r_max, snow_sigma):
    """PoreSpy's snow_partitioning of the solid (Gaussian, Otsu), run in the interpreter given
    by PORES_PYTHON (PoreSpy lives beside its own pins); None when it is not there."""
    import os
    import subprocess
    import tempfile

    from skimage import filters

    if not PORES_PYTHON.exists():
        return None
    smooth = filters.gaussian(grey, sigma=sigma, preserve_range=True)
    solid = smooth > filters.threshold_otsu(smooth)
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "solid.npy"), os.path.join(tmp, "regions.npy")
        np.save(src, solid)
        env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "2"))
        env.pop("PYTHONPATH", None)
        subprocess.run(
            [str(PORES_PYTHON), "-c", SNOW_CHILD, src, dst, str(r_max), str(snow_sigma)],
            check=True, capture_output=True, env=env,
        )  # fmt: skip
        return np.load(dst)


def _data_dir():
    """The shared data folder: beside the repository, or beside the folder of worktrees."""
    for parent in Path(__file__).resolve().parents[1:4]:
        if (parent / "shared" / "data").is_dir():
            return parent / "shared" / "data"
    return None


#: Smoothing (voxels) of the grey levels whose maxima the cores' count reads, and the least
#: depths of a maximum, in standard deviations of the scan's noise (the first is the
#: table's measure; the others show how it moves).
CORE_SIGMA = 1.0
CORE_DEPTHS = (2.0, 1.0, 3.0)


def bright_cores(grey, labels, *, depths=CORE_DEPTHS):
    """Per whole grain (touching no face of the volume), the number of its bright cores: the
    regional maxima of the grey levels smoothed by a Gaussian of CORE_SIGMA voxels, within the
    grain alone (its voxels only: a neighbour's core is not the grain's), that stand at least
    each of `depths` times the scan's noise standard deviation above the pass to a higher one
    inside the grain (the h-maxima of the grain's smoothed grey). The noise is the median
    absolute difference of x neighbours over 0.6745 sqrt(2); the smoothing leaves
    (sum w**2) ** 1.5 of it (0.15), so that two noise standard deviations are 13 of the
    smoothed noise's, which noise does not reach; a grain of two merged shows two cores with
    the darker contact between them (a blurred contact dips by a third of the contrast and
    more). Returns the number of grains and, per depth, the whole grains' counts."""
    from scipy import ndimage
    from skimage.morphology import h_maxima

    g = grey.astype(np.float32)
    noise = np.median(np.abs(np.diff(g, axis=2))) / (0.6745 * np.sqrt(2))
    smooth = ndimage.gaussian_filter(g, CORE_SIGMA)
    t = gk.measure(labels)
    whole = set(int(v) for v in t["label"][~t["on_face"]])
    counts = [[] for _ in depths]
    for k, box in enumerate(ndimage.find_objects(labels), start=1):
        if box is None or k not in whole:
            continue
        inside = labels[box] == k
        sub = smooth[box]
        for j, d in enumerate(depths):
            h = float(d * noise)
            img = np.where(inside, sub, float(sub[inside].min()) - 2 * h).astype(np.float64)
            peaks = h_maxima(img, h) & inside
            counts[j].append(ndimage.label(peaks, structure=np.ones((3, 3, 3)))[1])
    return len(t), [np.array(c) for c in counts]


def soil_cores():
    import sys

    data = _data_dir()
    soil = None if data is None else data / "soil_core_grey_100x500x500.tif"
    if soil is None or not soil.exists():
        print("\n5. The soil-core scan is not here: skipped")
        return
    import tifffile

    sys.path.insert(0, str(Path(__file__).parent))
    from bench_gk_segment import skimage_route

    grey = tifffile.imread(soil)[:, :250, :250]

    print("\n5. Soil-core scan, 100 x 250 x 250: whole grains holding two or more bright cores "
          f"(h-maxima of the grey smoothed over {CORE_SIGMA:g} voxel, {CORE_DEPTHS[0]:g} noise "
          "standard deviations deep; in brackets at "
          + ", ".join(f"{d:g}" for d in CORE_DEPTHS[1:]) + ")")  # fmt: skip
    print("| segmentation | grains | whole grains | with 2+ cores |")
    print("|---|---|---|---|")

    def line(label, labels):
        n, per = bright_cores(grey, labels)
        shares = [float(np.mean(c >= 2)) if len(c) else 0.0 for c in per]
        rest = ", ".join(f"{v:.1%}" for v in shares[1:])
        print(f"| {label} | {n} | {len(per[0])} | {shares[0]:.1%} ({rest}) |", flush=True)

    rows = dict(SETTINGS)
    rows["gk.segment valley 0.5"] = {"valley": 0.5}
    rows["gk.segment sigma 0.7, Otsu, valley 0.5"] = {
        "sigma": 0.7,
        "threshold": "otsu",
        "valley": 0.5,
    }
    for label, options in rows.items():
        line(label, gk.segment(grey, **options))
    for sigma, md in ((1.0, 3), (0.7, 4)):
        found = skimage_route(grey, sigma=sigma, min_distance=md).astype(np.uint32)
        line(f"scikit-image route (sigma {sigma}, min_distance {md})", found)
    snow = snow_route(grey, sigma=1.0, r_max=4, snow_sigma=0.4)
    if snow is not None:
        line("PoreSpy snow_partitioning (Gaussian 1, r_max 4, sigma 0.4)", snow)


def auto_sigma(size):
    from grainkit._segment import _auto_sigma, _check
    from grainkit.synthetic import make_sand_scan, make_soil_scan, match_grains

    widths = (0.4, 0.5, 0.6, 0.7, 0.85, 1.0)
    print(f"\n6. sigma='auto' against fixed widths ({size}^3): interior grains matched")
    print("| phantom | SNR | " + " | ".join(f"sigma {w}" for w in widths) + " | auto |")
    print("|---|---|" + "---|" * (len(widths) + 1))
    for snr in (2.5, 4, 6, 10):
        for name, sc in (
            ("sand r 8", make_sand_scan(size, mean_radius=8, snr=snr, seed=5)),
            ("mixed soil r 9", make_soil_scan(size, mean_radius=9, snr=snr, seed=5)),
        ):
            plain = dict(threshold="otsu", valley=0)  # the width alone changes
            fixed = [match_grains(sc.labels, gk.segment(sc.grey, sigma=w, **plain),
                                  interior=True).matched for w in widths]  # fmt: skip
            chosen = _auto_sigma(sc.grey, _check("segment", sigma="auto"), None, False).sigma
            auto = gk.segment(sc.grey, sigma="auto", **plain)
            auto = match_grains(sc.labels, auto, interior=True)
            print(f"| {name} | {snr:g} | " + " | ".join(map(str, fixed))
                  + f" | {auto.matched} (sigma {chosen:g}) |")  # fmt: skip


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true")
    a = p.parse_args(argv)
    radii = (5, 6, 8) if a.quick else (4, 5, 6, 8, 10, 14)
    volumes_of_spheres(radii)
    packing_volumes(96 if a.quick else 160, 8)
    three_phases(80 if a.quick else 128)
    separation(128 if a.quick else 160)
    soil_cores()
    auto_sigma(96 if a.quick else 112)


if __name__ == "__main__":
    main()
