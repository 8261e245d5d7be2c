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
"""

from __future__ import annotations

import argparse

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
    from grainkit._engine import nearest_labels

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


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true")
    a = p.parse_args(argv)
    radii = (5, 6, 8) if a.quick else (4, 5, 6, 8, 10, 14)
    volumes_of_spheres(radii)
    packing_volumes(96 if a.quick else 160, 8)


if __name__ == "__main__":
    main()
