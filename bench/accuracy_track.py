"""How well gk.track, gk.strain and gk.contact_changes recover known motions: error tables.

    python bench/accuracy_track.py [--size 192] [--seeds 2] [--figures docs/_static/kinematics]

Phantoms (grainkit._motion_phantom): ellipsoidal grains of semi-axes 6, 11 and 17 voxels, blur
1, SNR 6, each grain translated by up to 3 voxels and turned by up to 10 degrees; statistics
over the grains whole in both scans (not cut by a face of either). The noise limit is the
Cramer-Rao bound of each grain's six unknowns, from the noise-free scan's grey-level gradients
over the grain and 5 voxels about it (neighbours left out) and the noise of both scans.
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path

import numpy as np
from scipy import ndimage

from grainkit._contacts import contacts
from grainkit._measure import measure
from grainkit._motion_phantom import motion_phantom, rotation_matrices, rotation_vectors
from grainkit._segment import segment
from grainkit._strain import contact_changes, strain
from grainkit._track import track

SHIFT = (11.55, -11.55, 11.55)  # |shift| = 20 voxels
GRADIENT = np.array([[-0.02, 0.0, 0.01], [0.0, 0.0, 0.0], [0.01, 0.0, 0.0]])
CONTRAST = 100.0  # uint8 phantom: pore 70, grains 170
SNR = 6.0


def whole_grains(ph):
    m0, m1 = measure(ph.labels0), measure(ph.labels1)
    whole = ~m0["on_face"] & np.isin(m0["label"], m1["label"][~m1["on_face"]])
    return m0, m1, whole


def angle_between(rot_a, rot_b):
    """Angle of the rotation taking b to a, degrees."""
    return np.rad2deg(np.linalg.norm(rotation_vectors(rot_a @ rot_b.transpose(0, 2, 1)), axis=1))


def errors(ph, t, m0, whole):
    lab = t["label"][whole]
    true = ph.displacement_at(m0["centroid"][whole], lab)
    disp = np.linalg.norm(t["displacement"][whole] - true, axis=1)
    rot = angle_between(
        rotation_matrices(np.deg2rad(t["rotation"][whole])),
        rotation_matrices(np.deg2rad(ph.rotation[lab - 1])),
    )
    tracked = t["converged"][whole]
    if "label1" in t:
        tracked = tracked & (t["label1"][whole] == lab)
    return disp, rot, tracked


def from_labels(ph, m0, m1, whole, seg0, seg1):
    """Two label tables only (scans segmented): nearest centroids, rotation from the axes."""
    from scipy.spatial import cKDTree

    lab = m0["label"][whole]
    c_true0 = m0["centroid"][whole]
    s0, s1 = measure(seg0), measure(seg1)
    # The segmented grain of scan 0 standing for each true grain, then its nearest in scan 1.
    _, i0 = cKDTree(s0["centroid"]).query(c_true0)
    c0 = s0["centroid"][i0]
    _, j = cKDTree(s1["centroid"]).query(c0)
    c1 = s1["centroid"][j]
    _, k1 = cKDTree(m1["centroid"]).query(c1)
    right = m1["label"][k1] == lab
    true = ph.displacement_at(c0, lab)
    disp = np.linalg.norm(c1 - c0 - true, axis=1)
    a0, a1 = s0["axes"][i0], s1["axes"][j]  # rows: unit axes
    want = rotation_matrices(np.deg2rad(ph.rotation[lab - 1]))
    best = np.full(len(lab), np.inf)
    # Each axis is known up to its sign: of the proper rotations a1^T S a0, the smallest.
    for signs in np.array(np.meshgrid([-1, 1], [-1, 1], [-1, 1])).T.reshape(-1, 3):
        rot = np.einsum("nki,k,nkj->nij", a1, signs, a0)
        proper = np.linalg.det(rot) > 0
        ang = np.where(proper, angle_between(rot, want), np.inf)
        best = np.minimum(best, ang)
    return disp, best, right


def noise_limit(ph_clean, sigma, rng):
    """Cramer-Rao errors (displacement, rotation) of every whole grain, sampled."""
    g = ph_clean.grey0.astype(np.float64) * CONTRAST
    lab0 = ph_clean.labels0
    m0, _, whole = whole_grains(ph_clean)
    dd, rr = [], []
    for i in np.flatnonzero(whole):
        k, c, b = m0["label"][i], m0["centroid"][i], m0["bbox"][i]
        lo, hi = np.maximum(b[0::2] - 7, 0), np.minimum(b[1::2] + 8, lab0.shape)
        sl = tuple(slice(a, z) for a, z in zip(lo, hi, strict=True))
        own = lab0[sl] == k
        other = (lab0[sl] != 0) & ~own
        keep = ndimage.binary_dilation(own, iterations=5) & ~ndimage.binary_dilation(other)
        grad = np.stack(np.gradient(g[sl]), -1)[keep]
        r = np.stack(np.nonzero(keep), 1) + lo - c
        sd = np.concatenate([grad, np.cross(r, grad)], 1)
        cov = np.linalg.inv(sd.T @ sd / (2 * sigma**2))  # both scans noisy
        draw = rng.multivariate_normal(np.zeros(6), cov, 200)
        dd.append(np.linalg.norm(draw[:, :3], axis=1))
        rr.append(np.rad2deg(np.linalg.norm(draw[:, 3:], axis=1)))
    return np.concatenate(dd), np.concatenate(rr)


def row(name, disp, rot, tracked):
    return {
        "case": name,
        "grains": int(len(disp)),
        "tracked %": float(100 * np.mean(tracked)) if tracked is not None else None,
        "disp median": float(np.median(disp)),
        "disp p90": float(np.percentile(disp, 90)),
        "rot median": float(np.median(rot)),
        "rot p90": float(np.percentile(rot, 90)),
    }


def print_table(rows):
    head = ["case", "grains", "tracked %", "disp median", "disp p90", "rot median", "rot p90"]
    print(" | ".join(f"{h:>14}" for h in head))
    for r in rows:
        cells = []
        for h in head:
            v = r[h]
            cells.append(
                f"{v:>14.3f}" if isinstance(v, float) else f"{v if v is not None else '-':>14}"
            )
        print(" | ".join(cells))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=192)
    ap.add_argument("--seeds", type=int, default=2)
    ap.add_argument("--figures", type=Path, default=None)
    ap.add_argument("--json", type=Path, default=None)
    args = ap.parse_args(argv)
    size, seeds = args.size, range(args.seeds)
    attempts = int(4000 * (size / 128) ** 3)
    rng = np.random.default_rng(0)
    acc: dict[str, list] = {k: [[], [], []] for k in ("labels", "still", "shift", "guess")}
    limit: list[list] = [[], []]
    strain_rows = []
    contact_rows = []
    keep_for_figures = None
    for seed in seeds:
        for case, shift in (("still", (0.0, 0.0, 0.0)), ("shift", SHIFT)):
            ph = motion_phantom(size, attempts=attempts, seed=100 + seed, shift=shift)
            m0, m1, whole = whole_grains(ph)
            if case == "still":
                seg0, seg1 = segment(ph.grey0), segment(ph.grey1)
                got = from_labels(ph, m0, m1, whole, seg0, seg1)
                for part, one in zip(acc["labels"], got, strict=True):
                    part.append(one)
                clean = motion_phantom(
                    size, attempts=attempts, seed=100 + seed, snr=np.inf, dtype=np.float32
                )
                for part, got in zip(limit, noise_limit(clean, CONTRAST / SNR, rng), strict=True):
                    part.append(got)
            t0 = time.perf_counter()
            t = track(ph.grey0, ph.grey1, ph.labels0, labels1=ph.labels1)
            took = time.perf_counter() - t0
            print(f"seed {seed} {case}: {len(t)} grains tracked in {took:.1f} s")
            for part, got in zip(acc[case], errors(ph, t, m0, whole), strict=True):
                part.append(got)
            if case == "still":
                c0, c1 = contacts(ph.labels0, connectivity=6), contacts(ph.labels1, connectivity=6)
                ch = contact_changes(c0, c1, t)
                contact_rows.append(contact_check(ph, t, ch))
                keep_for_figures = keep_for_figures or (ph, t)
            if case == "shift":
                guess = np.asarray(SHIFT)
                tg = track(ph.grey0, ph.grey1, ph.labels0, labels1=ph.labels1, guess=guess)
                for part, got in zip(acc["guess"], errors(ph, tg, m0, whole), strict=True):
                    part.append(got)
        ph = motion_phantom(
            size, attempts=attempts, seed=200 + seed, max_translation=0.0, gradient=GRADIENT
        )
        t = track(ph.grey0, ph.grey1, ph.labels0)
        m0 = measure(ph.labels0)
        st = strain(m0, t)
        eps = 0.5 * (GRADIENT + GRADIENT.T)
        inner = ((m0["centroid"] > 25) & (m0["centroid"] < size - 25)).all(axis=1)
        inner &= ~m0["on_face"]
        rel = np.linalg.norm(st.grains["strain"][inner] - eps, axis=(1, 2)) / np.linalg.norm(eps)
        strain_rows.append(
            {
                "seed": seed,
                "mean strain error %": float(
                    100 * np.linalg.norm(st.mean - eps) / np.linalg.norm(eps)
                ),
                "interior grains": int(inner.sum()),
                "within 20 %": float(100 * np.mean(rel <= 0.2)),
                "median error %": float(100 * np.median(rel)),
                "mean strain": np.round(st.mean, 5).tolist(),
            }
        )
    names = {
        "labels": "label tables",
        "still": "track",
        "shift": "shift 20",
        "guess": "shift 20, guess",
    }
    rows = []
    for key, name in names.items():
        d, r, ok = (np.concatenate(p) for p in acc[key])
        rows.append(row(name, d, r, ok))
    rows.append(row("noise limit", np.concatenate(limit[0]), np.concatenate(limit[1]), None))
    rows[-1]["grains"] = rows[1]["grains"]  # 200 draws of each grain's error
    print()
    print_table(rows)
    print()
    for s in strain_rows:
        print("strain:", s)
    for c in contact_rows:
        print("contacts:", c)
    if args.json:
        out = {"rows": rows, "strain": strain_rows, "contacts": contact_rows}
        args.json.write_text(json.dumps(out, indent=1))
    if args.figures:
        figures(args.figures, acc, limit, keep_for_figures)


def contact_check(ph, t, ch):
    """The changes found against those of the ideal labels (face pairs counted by NumPy)."""

    def face_pairs(labels):
        out = set()
        for a in range(3):
            lo = np.moveaxis(labels, a, 0)[:-1].ravel()
            hi = np.moveaxis(labels, a, 0)[1:].ravel()
            hit = (lo != hi) & (lo > 0) & (hi > 0)
            out |= {
                (min(p, q), max(p, q))
                for p, q in zip(lo[hit].tolist(), hi[hit].tolist(), strict=True)
            }
        return out

    tracked = set(t["label"][t["converged"] & (t["label1"] > 0)].tolist())
    p0 = {p for p in face_pairs(ph.labels0) if set(p) <= tracked}
    p1 = {p for p in face_pairs(ph.labels1) if set(p) <= tracked}
    got = {k: set(map(tuple, getattr(ch, k).tolist())) for k in ("kept", "lost", "gained")}
    want = {"kept": p0 & p1, "lost": p0 - p1, "gained": p1 - p0}
    return {k: f"{len(got[k])} found, {len(got[k] ^ want[k])} wrong" for k in want}


def figures(outdir, acc, limit, example):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from grainkit._kinematics_plot import motion_map

    outdir.mkdir(parents=True, exist_ok=True)
    fig, axes = plt.subplots(1, 2, figsize=(10, 3.8))
    d, r, _ = (np.concatenate(p) for p in acc["still"])
    ds, rs, _ = (np.concatenate(p) for p in acc["shift"])
    for ax, ours, shifted, lim, name, top in (
        (axes[0], d, ds, np.concatenate(limit[0]), "displacement error (voxels)", 0.2),
        (axes[1], r, rs, np.concatenate(limit[1]), "rotation error (degrees)", 2.0),
    ):
        bins = np.linspace(0, top, 41)
        ax.hist(np.clip(lim, 0, top), bins, density=True, histtype="step", lw=2, color="k",
                label="noise limit")  # fmt: skip
        ax.hist(np.clip(ours, 0, top), bins, density=True, alpha=0.6, label="track")
        ax.hist(np.clip(shifted, 0, top), bins, density=True, alpha=0.4,
                label="track, shift 20, no guess")  # fmt: skip
        ax.set_xlabel(name)
        ax.set_ylabel("density")
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(outdir / "errors.png", dpi=110)
    plt.close(fig)

    ph, t = example
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.6))
    motion_map(ph.labels0, t, quantity="displacement", ax=axes[0])
    motion_map(ph.labels0, t, quantity="rotation", ax=axes[1])
    fig.tight_layout()
    fig.savefig(outdir / "maps.png", dpi=100)
    plt.close(fig)


if __name__ == "__main__":
    main()
