"""How well grainkit.contacts finds and measures contacts, on phantoms with known contacts.

    python bench/accuracy_contacts.py [--pairs 125] [--quick] [--json FILE]

Pairs of spheres (radius 8, 12 and 20 voxels) that overlap, touch or face each other across a
known gap, in uniformly random directions (``grainkit.synthetic.contact_pairs``), and dense
sphere packings with known contacts (``contact_packing``), are rendered as scans (partial volume
by supersampling, Gaussian blur, noise), segmented with ``gk.segment`` and their contacts
measured three ways:

- ``voxel``: ``gk.contacts(labels, estimator="voxel")``, the voxel-offset normal and the count
  of shared faces (the estimator of earlier versions);
- ``local``: ``gk.contacts(labels)``, the normal and area from each contact's neighbourhood;
- ``grey``: ``gk.contacts(labels, grey=scan)``, the same refined with the grey levels, and only
  the pairs the scan confirms.

On the packings a fourth count, ``grey, gap 0``, moves the grey check's threshold (the gap whose
confidence is 0.5, ``ACCEPT_GAP``) from its default to a gap of 0: the count a classifier with
no bias in the gap makes, which no longer keeps exactly touching pairs 98 times in 100.

Tables printed: detection rate against the gap; normal error (median, 90th percentile) and the
lattice bias (mean shift of the angle to the nearest image axis, measured minus true); contact
area against the true disc; coordination and fabric anisotropy of the packings against the
truth; at radius 12, the same at blurs of 0.5 to 1.5 voxel and SNR 3 to 12, and the normals of
touching spheroids. Every number
comes from the phantoms as generated: nothing is fitted to them.
"""

from __future__ import annotations

import argparse
import json
import sys
import time

import numpy as np

import grainkit as gk
from grainkit.synthetic import contact_packing, contact_pairs

ROUTES = ("voxel", "local", "grey")


def found_labels(true: np.ndarray, found: np.ndarray) -> dict[int, int]:
    """Each true label -> the found label holding most of its voxels (0: none)."""
    keep = true > 0
    key = (true[keep].astype(np.uint64) << np.uint64(32)) | found[keep].astype(np.uint64)
    keys, counts = np.unique(key, return_counts=True)
    t = (keys >> np.uint64(32)).astype(np.int64)
    f = (keys & np.uint64(0xFFFFFFFF)).astype(np.int64)
    counts = np.where(f > 0, counts, 0)
    best: dict[int, int] = {}
    size: dict[int, int] = {}
    for a, b, n in zip(t.tolist(), f.tolist(), counts.tolist(), strict=True):
        if n > size.get(a, -1):
            best[a], size[a] = b, n
    return best


def measure_routes(grey: np.ndarray, labels: np.ndarray) -> dict[str, gk.Contacts]:
    return {
        "voxel": gk.contacts(labels, estimator="voxel"),
        "local": gk.contacts(labels),
        "grey": gk.contacts(labels, grey=grey),
    }


def score(phantom, labels, found: dict[str, gk.Contacts]) -> dict[str, dict[str, np.ndarray]]:
    """Per route and true pair: reported, normal error (deg), angle shift to the nearest axis
    (deg), area; NaN where the pair is not reported or its grains were not found apart."""
    best = found_labels(phantom.labels, labels)
    fa = np.array([best.get(int(a), 0) for a in phantom.pairs[:, 0]])
    fb = np.array([best.get(int(b), 0) for b in phantom.pairs[:, 1]])
    apart = (fa > 0) & (fb > 0) & (fa != fb)
    lo, hi = np.minimum(fa, fb), np.maximum(fa, fb)
    sign = np.where(fa < fb, 1.0, -1.0)
    true_axis = np.degrees(np.arccos(np.abs(phantom.normal).max(axis=1)))
    out = {}
    for route, c in found.items():
        keys = (c.pairs[:, 0].astype(np.int64) << 32) | c.pairs[:, 1]
        want = (lo.astype(np.int64) << 32) | hi
        pos = np.clip(np.searchsorted(keys, want), 0, max(len(keys) - 1, 0))
        hit = apart & (len(keys) > 0) & (keys[pos] == want if len(keys) else False)
        n = np.full((len(hit), 3), np.nan)
        area = np.full(len(hit), np.nan)
        n[hit] = c.geometry["normal"][pos[hit]] * sign[hit, None]
        area[hit] = c.geometry["area"][pos[hit]]
        cos = np.clip(np.abs(np.einsum("ij,ij->i", n, phantom.normal)), 0, 1)
        axis = np.degrees(np.arccos(np.clip(np.abs(n).max(axis=1), 0, 1)))
        out[route] = {
            "reported": hit,
            "apart": apart,
            "error": np.degrees(np.arccos(cos)),
            "shift": axis - true_axis,
            "area": area,
            "normal": n,
        }
    return out


def summary(s: dict[str, np.ndarray]) -> dict[str, float | None]:
    """One route's numbers for a radius and gap (None where no pair was reported)."""
    out: dict[str, float | None] = {"reported": float(np.mean(s["reported"][s["apart"]]))}
    found = np.isfinite(s["error"])
    for name, f in (
        ("error_median", lambda: np.median(s["error"][found])),
        ("error_p90", lambda: np.percentile(s["error"][found], 90)),
        ("bias", lambda: np.mean(s["shift"][found])),
        ("area_median", lambda: np.median(s["area"][found])),
    ):
        out[name] = float(f()) if found.any() else None
    return out


def pairs_tables(radii, gaps, n_pairs, blur, snr, seed):
    rows = []
    for r in radii:
        for gap in gaps:
            t = time.perf_counter()
            # Fewer of the largest pairs: each needs a cube of (4 radius + 8)^3 voxels.
            n = min(n_pairs, 64) if r > 16 else n_pairs
            p = contact_pairs(n, radius=r, gap=gap, blur=blur, snr=snr, seed=seed)
            labels = gk.segment(p.grey)
            s = score(p, labels, measure_routes(p.grey, labels))
            print(f"  radius {r:g} gap {gap:+g}: {time.perf_counter() - t:.1f} s", file=sys.stderr)
            rows.append((r, gap, float(p.area[0]), s))
    return rows


def pct(x: np.ndarray) -> str:
    return "n/a" if len(x) == 0 else f"{100 * np.mean(x):5.1f}"


def q(x: np.ndarray, p: float) -> str:
    x = x[np.isfinite(x)]
    return "n/a" if len(x) == 0 else f"{np.percentile(x, p):5.2f}"


def print_pairs(rows, blur, snr):
    print(f"\nPairs of equal spheres, blur {blur} voxel, SNR {snr}")
    print("\nReported as contacts (% of the pairs whose two grains were segmented apart)")
    print("| radius | gap (voxels) | voxel | local | grey | pairs apart |")
    print("| --- | --- | --- | --- | --- | --- |")
    for r, gap, _, s in rows:
        apart = s["voxel"]["apart"]
        cells = [pct(s[k]["reported"][apart]) for k in ROUTES]
        print(f"| {r:g} | {gap:+g} | " + " | ".join(cells) + f" | {int(apart.sum())} |")
    print("\nNormal error, degrees: median / 90th percentile; lattice bias: mean shift of the")
    print("angle to the nearest image axis, measured minus true (touching and overlapping pairs)")
    print("| radius | gap | voxel | local | grey | bias voxel | bias local | bias grey |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    for r, gap, _, s in rows:
        if gap > 0:
            continue
        cells = [f"{q(s[k]['error'], 50)} / {q(s[k]['error'], 90)}" for k in ROUTES]
        bias = []
        for k in ROUTES:
            x = s[k]["shift"][np.isfinite(s[k]["shift"])]
            bias.append("n/a" if len(x) == 0 else f"{np.mean(x):+5.2f}")
        print(f"| {r:g} | {gap:+g} | " + " | ".join(cells + bias) + " |")
    print("\nContact area, voxel faces (median over the pairs) against the true disc")
    print("| radius | gap | true area | voxel | local | grey | grey / true |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for r, gap, true, s in rows:
        if gap > 0:
            continue
        med = [np.nanmedian(s[k]["area"]) if np.isfinite(s[k]["area"]).any() else np.nan
               for k in ROUTES]  # fmt: skip
        ratio = f"{med[2] / true:4.2f}" if true > 0 else f"{med[2] / med[0]:4.2f} of voxel"
        cells = [f"{m:6.1f}" for m in med]
        print(f"| {r:g} | {gap:+g} | {true:6.1f} | " + " | ".join(cells) + f" | {ratio} |")


def unbiased_contacts(grey: np.ndarray, labels: np.ndarray) -> gk.Contacts:
    """``gk.contacts(labels, grey=grey)`` with the confidence 0.5 at a gap of 0."""
    from grainkit import _contact_metrology as metrology

    default = metrology.ACCEPT_GAP
    metrology.ACCEPT_GAP = 0.0
    try:
        return gk.contacts(labels, grey=grey)
    finally:
        metrology.ACCEPT_GAP = default


def packing_rows(size, radius, squeezes, blur, snr, seed):
    rows = []
    for squeeze in squeezes:
        t = time.perf_counter()
        p = contact_packing(
            size, mean_radius=radius, squeeze=squeeze, blur=blur, snr=snr, seed=seed
        )
        labels = gk.segment(p.grey)
        found = measure_routes(p.grey, labels)
        found["grey0"] = unbiased_contacts(p.grey, labels)
        best = found_labels(p.labels, labels)
        # Grains whose true sphere lies inside the volume, not cut by its faces: the truth
        # counts every contact of theirs.
        truth = gk.contacts(p.labels)
        inner = truth.labels[~truth.on_face]
        true_pairs = p.pairs[p.touching]
        deg = np.bincount(true_pairs.ravel(), minlength=int(p.labels.max()) + 1)
        true_coord = float(np.mean(deg[inner]))
        # The same, counting as contacts the near misses that a blur of one voxel cannot tell
        # from contacts (gaps under a quarter voxel: see the detection table).
        close = p.pairs[p.gap < 0.25]
        near = np.bincount(close.ravel(), minlength=int(p.labels.max()) + 1)
        close_coord = float(np.mean(near[inner]))
        inner_true = np.isin(true_pairs, inner).any(axis=1)
        true_fab = gk.fabric(p.normal[p.touching][inner_true])
        close_fab = gk.fabric(p.normal[p.gap < 0.25][np.isin(close, inner).any(axis=1)])
        row = {
            "squeeze": squeeze,
            "true": true_coord,
            "true_close": close_coord,
            "true_aniso": true_fab.anisotropy,
            "true_close_aniso": close_fab.anisotropy,
        }
        mapped = {t_: f for t_, f in best.items() if t_ in set(inner.tolist())}
        found_inner = np.array(sorted(set(mapped.values()) - {0}), np.uint32)
        # The normals alone: the fabric of each route's normals on the true contacts that every
        # route reports, against the true normals of the same contacts.
        s = score(p, labels, {k: found[k] for k in ROUTES})
        same = p.touching & np.isin(p.pairs, inner).any(axis=1)
        for k in ROUTES:
            same &= s[k]["reported"]
        row["same_true_aniso"] = gk.fabric(p.normal[same]).anisotropy
        for k in ROUTES:
            row[k + "_same_aniso"] = gk.fabric(s[k]["normal"][same]).anisotropy
        for k, c in found.items():
            keep = np.isin(c.labels, found_inner)
            row[k] = float(np.mean(c.coordination[keep])) if keep.any() else np.nan
            sel = np.isin(c.pairs, found_inner).any(axis=1)
            fab = gk.fabric(c.geometry["normal"][sel])
            row[k + "_aniso"] = fab.anisotropy
            row[k + "_axis"] = float(abs(fab.eigenvectors[0][0]))
        row["true_axis"] = float(abs(true_fab.eigenvectors[0][0]))
        print(f"  packing squeeze {squeeze}: {time.perf_counter() - t:.1f} s", file=sys.stderr)
        rows.append(row)
    return rows


def condition_rows(n_pairs, seed):
    """Radius 12 at blurs 0.5 to 1.5 and SNR 3 to 12: detection with the scan against the gap,
    the normal error of touching pairs, and the area of an overlap of one voxel."""
    rows = []
    for blur in (0.5, 1.0, 1.5):
        for snr in (3.0, 6.0, 12.0):
            t = time.perf_counter()
            row = {"blur": blur, "snr": snr}
            for gap in (-1.0, 0.0, 0.5, 1.0):
                p = contact_pairs(n_pairs, radius=12, gap=gap, blur=blur, snr=snr, seed=seed)
                labels = gk.segment(p.grey)
                s = score(p, labels, measure_routes(p.grey, labels))
                row[f"grey_{gap:g}"] = float(np.mean(s["grey"]["reported"][s["grey"]["apart"]]))
                if gap == 0:
                    for k in ROUTES:
                        row[f"{k}_error"] = float(np.nanmedian(s[k]["error"]))
                if gap < 0:
                    row["area"] = float(np.nanmedian(s["grey"]["area"]) / p.area[0])
            print(f"  blur {blur} SNR {snr}: {time.perf_counter() - t:.1f} s", file=sys.stderr)
            rows.append(row)
    return rows


def spheroid_rows(n_pairs, seed):
    """Touching spheroids of radius 12 (equal volume), prolate and oblate: the normal error."""
    rows = []
    for aspect in (1.5, 1 / 1.5):
        p = contact_pairs(n_pairs, radius=12, gap=0.0, aspect=aspect, seed=seed)
        labels = gk.segment(p.grey)
        s = score(p, labels, measure_routes(p.grey, labels))
        row: dict[str, float] = {"aspect": aspect}
        for k in ROUTES:
            row[f"{k}_median"] = float(np.nanmedian(s[k]["error"]))
            row[f"{k}_p90"] = float(np.nanpercentile(s[k]["error"], 90))
            row[f"{k}_bias"] = float(np.nanmean(s[k]["shift"]))
        rows.append(row)
    return rows


def print_spheroids(rows):
    print("\nTouching spheroids, radius 12: normal error median / 90th percentile (degrees), bias")
    print("| aspect | voxel | local | grey | bias voxel | bias local | bias grey |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for r in rows:
        cells = [f"{r[k + '_median']:.2f} / {r[k + '_p90']:.2f}" for k in ROUTES]
        cells += [f"{r[k + '_bias']:+.2f}" for k in ROUTES]
        print(f"| {r['aspect']:.2f} | " + " | ".join(cells) + " |")


def print_conditions(rows):
    print("\nRadius 12 at other blurs and noise levels: reported with the scan (%) against the")
    print("gap, median normal error of touching pairs (degrees), grey area of a 1-voxel overlap")
    print("| blur | SNR | overlap 1 | touching | gap 0.5 | gap 1 | error voxel | error local | "
          "error grey | area / true |")  # fmt: skip
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for r in rows:
        cells = [f"{100 * r[f'grey_{g:g}']:.1f}" for g in (-1.0, 0.0, 0.5, 1.0)]
        cells += [f"{r[f'{k}_error']:.2f}" for k in ROUTES] + [f"{r['area']:.2f}"]
        print(f"| {r['blur']:g} | {r['snr']:g} | " + " | ".join(cells) + " |")


def print_packings(rows, size, radius, blur, snr):
    print(f"\nDense sphere packings, {size}^3, mean radius {radius}, blur {blur}, SNR {snr}")
    print("(grains not cut by the volume's faces; squeeze < 1 presses the packing along z)")
    print("\nMean coordination number")
    print("| squeeze | true | true, gaps < 0.25 too | voxel | local | grey | grey / true | "
          "grey, gap 0 | grey, gap 0 / true |")  # fmt: skip
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for r in rows:
        print(
            f"| {r['squeeze']:g} | {r['true']:.2f} | {r['true_close']:.2f} | {r['voxel']:.2f} | "
            f"{r['local']:.2f} | {r['grey']:.2f} | {r['grey'] / r['true']:.3f} | "
            f"{r['grey0']:.2f} | {r['grey0'] / r['true']:.3f} |"
        )
    print("\nDeviatoric anisotropy of the fabric of contact normals")
    print("| squeeze | true | true, gaps < 0.25 too | voxel | local | grey | grey / true - 1 | "
          "grey, gap 0 | grey, gap 0 / true - 1 |")  # fmt: skip
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for r in rows:
        t = r["true_aniso"]
        print(
            f"| {r['squeeze']:g} | {t:.3f} | {r['true_close_aniso']:.3f} | "
            f"{r['voxel_aniso']:.3f} | {r['local_aniso']:.3f} | {r['grey_aniso']:.3f} | "
            f"{100 * (r['grey_aniso'] / t - 1):+.1f} % | {r['grey0_aniso']:.3f} | "
            f"{100 * (r['grey0_aniso'] / t - 1):+.1f} % |"
        )
    print("\nThe same, of the normals alone: the true contacts every route reports")
    print("| squeeze | true | voxel | local | grey | grey / true - 1 |")
    print("| --- | --- | --- | --- | --- | --- |")
    for r in rows:
        t = r["same_true_aniso"]
        cells = [f"{r[k + '_same_aniso']:.3f}" for k in ROUTES]
        print(
            f"| {r['squeeze']:g} | {t:.3f} | " + " | ".join(cells)
            + f" | {100 * (r['grey_same_aniso'] / t - 1):+.1f} % |"
        )  # fmt: skip


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pairs", type=int, default=125, help="pairs per radius and gap")
    ap.add_argument("--quick", action="store_true", help="radius 12 only, 27 pairs, no 20")
    ap.add_argument("--blur", type=float, default=1.0)
    ap.add_argument("--snr", type=float, default=6.0)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--packing", type=int, default=160, help="side of the packings")
    ap.add_argument("--json", help="also write the numbers to this file")
    a = ap.parse_args(argv)
    radii = (12,) if a.quick else (8, 12, 20)
    n = 27 if a.quick else a.pairs
    gaps = (-2.0, -1.0, 0.0, 0.25, 0.5, 1.0, 2.0)
    rows = pairs_tables(radii, gaps, n, a.blur, a.snr, a.seed)
    print_pairs(rows, a.blur, a.snr)
    squeezes = (1.0,) if a.quick else (1.0, 0.92)
    size = 96 if a.quick else a.packing
    packs = packing_rows(size, 8.0, squeezes, a.blur, a.snr, a.seed)
    print_packings(packs, size, 8.0, a.blur, a.snr)
    conditions = condition_rows(9 if a.quick else 64, a.seed)
    print_conditions(conditions)
    spheroids = spheroid_rows(9 if a.quick else 64, a.seed)
    print_spheroids(spheroids)
    if a.json:
        out = {
            "pairs": [
                {
                    "radius": r,
                    "gap": gap,
                    "true_area": true,
                    **{k: summary(s[k]) for k in ROUTES},
                }
                for r, gap, true, s in rows
            ],
            "packings": packs,
            "conditions": conditions,
            "spheroids": spheroids,
            "blur": a.blur,
            "snr": a.snr,
        }
        with open(a.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
