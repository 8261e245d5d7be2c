"""Accuracy of the three-phase classification and of the grain volumes beside a matrix, on
soil phantoms whose phases and grains are known: tables printed.

    python bench/accuracy_phases.py [--quick]

1. Three phases (pore, matrix, grains) of ``make_soil_scan`` phantoms at several blurs,
   noise levels and matrix shares: the share of voxels in their true phase, and each
   phase's recall and precision, and the share of the matrix's voxels in a grain (of all,
   and of those that hold no part of a grain), for ``gk.binarise(grey, phases=3)``, for the
   rule before the matrix reached into thin pieces, for Otsu's two thresholds and the
   opening alone (written out here) and for scikit-image's ``threshold_multiotsu`` on the
   same denoised scan. The truth: grain where the phantom's grains fill half a voxel or
   more (the voxel's centre lies in a grain), matrix where its matrix fills half of what
   is left, else pore.
1b. The blur's floor: the share of the matrix in a grain when the blurred phantom without
   noise is cut at the matrix-grain midpoint, the surface the truth draws; next to grains
   the matrix fills the narrowing gaps between them, where the blur brightens it.
2. Grain volumes on the same phantoms: for the interior grains found one to one (IoU >=
   0.8), the mean and the mean absolute relative error against each grain's true volume
   (its partial volume, summed over the voxels nearest to it, in the blur- and noise-free
   phantom) of ``measure``'s voxel count, of ``grey_volume`` with the pore and grain levels
   alone (the estimate before a matrix was read) and of ``grey_volume`` as it is.
3. The soil-core scan (``../shared/data``, when present): the phases' shares and the
   levels read, before and now (no truth: a record of what changes).
4. Times on a 160^3 phantom (best of 3, in this process): the three-phase rule against the
   rule before the reach into thin pieces on the same denoised scan, and the grey volumes
   with the levels read (the matrix's too) against the two levels read as before.

Every phantom is seeded: the tables are the same on every run.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

import grainkit as gk
from grainkit import _segment

CASES = [
    ("blur 1, SNR 6, matrix 0.3", {}),
    ("blur 1, SNR 4, matrix 0.3", {"snr": 4.0}),
    ("blur 1.5, SNR 6, matrix 0.3", {"blur": 1.5}),
    ("blur 1, SNR 6, matrix 0.15", {"matrix": 0.15}),
    ("blur 1, SNR 6, matrix 0.5", {"matrix": 0.5}),
    ("blur 1, SNR 6, no matrix", {"matrix": 0.0}),
    ("radius 6, blur 1, SNR 6, matrix 0.3", {"mean_radius": 6.0}),
]


def phantom(size, seed, **kw):
    from grainkit.synthetic import make_soil_scan

    args = {"mean_radius": 9.0, "matrix": 0.3, "seed": seed, **kw}
    return make_soil_scan(size, **args), args


def truth(soil):
    t = np.zeros(soil.grey.shape, np.uint8)
    t[soil.matrix] = 1
    t[soil.labels > 0] = 2
    return t


def classes(grains, intermediate):
    p = np.zeros(grains.shape, np.uint8)
    p[intermediate] = 1
    p[np.asarray(grains) > 0] = 2
    return p


def rule_before_thin(d, t):
    """The rule before the matrix reached into thin pieces: the surface test, the opening,
    one voxel of growth (`_segment._phases` with no reach)."""
    saved = _segment.MATRIX_REACH
    _segment.MATRIX_REACH = 0
    try:
        return classes(*_segment._phases(d, t, _segment._check("bench", phases=3)))
    finally:
        _segment.MATRIX_REACH = saved


def grain_share(size, soil_args):
    """Each voxel's share of grain in the phantom before the blur (the same grains, no
    matrix, no noise): 0 where a matrix voxel holds no part of a grain."""
    from grainkit.synthetic import make_soil_scan

    c = make_soil_scan(size, **{**soil_args, "matrix": 0.0, "blur": 0.0, "snr": np.inf})
    return (c.grey.astype(np.float32) - 70) / 100


def previous_rule(d, t):
    """The rule before the surface and growth rules: Otsu's pair, the opening of the middle
    levels by the 18-neighbour ball, the rest split at the pore-grain level."""
    from scipy import ndimage

    lo, hi, mid = (np.float32(v) for v in t)
    grains = d >= hi
    middle = (d >= lo) & (d < hi)
    ball = ndimage.generate_binary_structure(3, 2)
    kept = ndimage.binary_dilation(ndimage.binary_erosion(middle, ball, border_value=1), ball)
    kept &= middle
    grains |= middle & ~kept & (d >= mid)
    return classes(grains, kept)


def scores(t, p, pure):
    """Voxels right; recall and precision per phase; the share of the matrix in a grain, of
    all its voxels and of those holding no part of a grain (`pure`)."""
    acc = float((t == p).mean())
    rec = [((p == k) & (t == k)).sum() / max((t == k).sum(), 1) for k in range(3)]
    pre = [((p == k) & (t == k)).sum() / max((p == k).sum(), 1) for k in range(3)]
    m = t == 1
    held = [((p == 2) & m).sum() / max(m.sum(), 1), ((p == 2) & pure).sum() / max(pure.sum(), 1)]
    return acc, rec, pre, held


def three_phases(size, seeds):
    from skimage.filters import threshold_multiotsu

    print(f"\n1. Three phases, make_soil_scan({size}, mean_radius=9), seeds {seeds}: voxels in")
    print("their phase; recall / precision of pore, matrix, grains; the matrix's voxels in a")
    print("grain: all / those holding no part of a grain (mean over the seeds)")
    print("| phantom | method | voxels right | pore | matrix | grains | matrix in a grain |")
    print("|---|---|---|---|---|---|---|")
    for name, kw in CASES:
        rows: dict[str, list] = {}
        for seed in seeds:
            soil, args = phantom(size, seed, **kw)
            t = truth(soil)
            pure = soil.matrix & (grain_share(size, args) == 0)
            o = _segment._check("bench", phases=3)
            d = _segment._denoised(soil.grey, o)
            edges = _segment._edges(soil.grey, None)
            pair = _segment._otsu3(_segment._histogram(d, edges), edges)
            now = gk.binarise(soil.grey, phases=3)
            lo, hi = threshold_multiotsu(d, classes=3)
            found = {
                "gk.binarise(phases=3)": classes(now.grains, now.intermediate),
                "before the reach into thin pieces": rule_before_thin(d, pair),
                "Otsu pair + opening alone": previous_rule(d, pair),
                "skimage threshold_multiotsu, same Gaussian": np.digitize(d, [lo, hi]),
            }
            for method, p in found.items():
                rows.setdefault(method, []).append(scores(t, p, pure))
        for method, r in rows.items():
            acc = np.mean([a for a, _, _, _ in r])
            rec = np.mean([x for _, x, _, _ in r], axis=0)
            pre = np.mean([x for _, _, x, _ in r], axis=0)
            held = np.mean([x for _, _, _, x in r], axis=0)
            cells = " | ".join(
                f"{100 * a:.1f} / {100 * b:.1f}" for a, b in zip(rec, pre, strict=True)
            )
            print(f"| {name} | {method} | {100 * acc:.1f} % | {cells} | "
                  f"{100 * held[0]:.1f} / {100 * held[1]:.2f} % |", flush=True)  # fmt: skip


def floor(size, seeds):
    """What the blur alone leaves: the matrix's voxels in a grain when the blurred phantom
    without noise is cut at the level halfway between matrix (120) and grain (170), the
    surface the phantom's truth draws (a voxel is grain where half of it is)."""
    print(f"\n1b. The blur's floor, make_soil_scan({size}, mean_radius=9, snr=inf), seeds "
          f"{seeds}: matrix voxels at or above 145 in the blurred scan")  # fmt: skip
    print("| phantom | matrix in a grain | grain voxels beside the matrix below 145 |")
    print("|---|---|---|")
    from scipy import ndimage

    for name, kw in CASES:
        if "no matrix" in name or "SNR 4" in name:
            continue
        held, lost = [], []
        for seed in seeds:
            soil, _ = phantom(size, seed, **{**kw, "snr": np.inf})
            grain = soil.labels > 0
            beside = grain & ndimage.binary_dilation(soil.matrix)
            held.append((soil.grey[soil.matrix] >= 145).mean())
            lost.append((soil.grey[beside] < 145).sum() / grain.sum())
        print(f"| {name} | {100 * np.mean(held):.1f} % | {100 * np.mean(lost):.1f} % of "
              "the grains |")  # fmt: skip


def true_volumes(size, args):
    """Each true grain's partial volume: the blur- and noise-free phantom without matrix (the
    same grains), summed over the voxels within 2.5 whose nearest grain voxel is its."""
    from grainkit._grid import nearest_labels
    from grainkit.synthetic import make_soil_scan

    c = make_soil_scan(size, **{**args, "matrix": 0.0, "blur": 0.0, "snr": np.inf})
    f = (c.grey.astype(np.float64) - 70) / 100
    cells = np.zeros_like(c.labels)
    nearest_labels(np.ascontiguousarray(c.labels, np.uint32), cells, 2.5, 0)
    return np.bincount(cells.ravel(), weights=f.ravel(), minlength=int(c.labels.max()) + 1)


def one_to_one(true, found):
    both = (true > 0) & (found > 0)
    key = true[both].astype(np.int64) << 32 | found[both]
    keys, inter = np.unique(key, return_counts=True)
    nt, nf = np.bincount(true.ravel()), np.bincount(found.ravel())
    a, b = keys >> 32, keys & 0xFFFFFFFF
    ok = inter / (nt[a] + nf[b] - inter) >= 0.8
    return a[ok], b[ok]


def volumes(size, seeds):
    print(f"\n2. Grain volumes, make_soil_scan({size}, mean_radius=9), seeds {seeds}: interior")
    print("grains found one to one; mean / mean absolute relative error against the truth")
    print("| phantom | segment | grains | voxel count | grey_volume, pore and grain levels "
          "| grey_volume (now) | levels read |")  # fmt: skip
    print("|---|---|---|---|---|---|---|")
    for name, kw in CASES:
        if "radius 6" in name or "SNR 4" in name:
            continue
        for seg in ({"phases": 3}, {"phases": 3, "valley": 0.5}, {}):
            err: dict[str, list] = {"vox": [], "two": [], "now": []}
            levels = None
            for seed in seeds:
                soil, args = phantom(size, seed, **kw)
                tv = true_volumes(size, args)
                out = gk.segment(soil.grey, **seg)
                lab = out.grains if isinstance(out, tuple) else out
                whole = tuple(slice(0, n) for n in lab.shape)
                two = _segment._levels_of(
                    _segment._pv_block(lab, soil.grey, None, whole, None, 1), "bench"
                )
                t = gk.measure(lab, grey=soil.grey)
                t2 = gk.measure(lab, grey=soil.grey, levels=two)
                _, levels = _segment.grain_grey_volumes(lab, t["label"], soil.grey)
                true = gk.measure(soil.labels)
                interior = set(true["label"][~true["on_face"]].tolist())
                rows = {int(v): i for i, v in enumerate(t["label"])}
                a, b = one_to_one(soil.labels, lab)
                sel = [(x, rows[int(y)]) for x, y in zip(a, b, strict=True) if int(x) in interior]
                truth_v = np.array([tv[x] for x, _ in sel])
                for key, col in (("vox", t["volume"]), ("two", t2["grey_volume"]),
                                 ("now", t["grey_volume"])):  # fmt: skip
                    err[key].extend((np.array([col[r] for _, r in sel]) / truth_v - 1).tolist())
            cells = " | ".join(
                f"{100 * np.mean(v):+.1f} / {100 * np.mean(np.abs(v)):.1f} %"
                for v in map(np.asarray, err.values())
            )
            shown = ", ".join(f"{v:.1f}" for v in levels) if levels else "-"
            print(f"| {name} | {seg or 'two phases'} | {len(err['vox'])} | {cells} | "
                  f"{shown} |", flush=True)  # fmt: skip


def soil_core(quick):
    import tifffile

    name = "soil_core_grey_100x500x500.tif"
    # Beside the repository, or beside the directory of its worktrees.
    here = Path(__file__).resolve().parents
    path = next((p / "shared" / "data" / name for p in here[1:4] if (p / "shared").is_dir()), None)
    if path is None or not path.exists():
        path = Path(name)
        print(f"\n3. (no {name}: skipped)")
        return
    grey = tifffile.imread(path)
    grey = grey[:, :250, :250] if quick else grey
    print(f"\n3. The soil-core scan {grey.shape} (no truth): shares of the phases and levels")
    print("| rule | pore | intermediate | grains |")
    print("|---|---|---|---|")
    o = _segment._check("bench", phases=3)
    d = _segment._denoised(grey, o)
    edges = _segment._edges(grey, None)
    pair = _segment._otsu3(_segment._histogram(d, edges), edges)
    now = gk.binarise(grey, phases=3)
    for name, p in (
        ("Otsu pair + opening alone", previous_rule(d, pair)),
        ("before the reach into thin pieces", rule_before_thin(d, pair)),
        ("gk.binarise(phases=3)", classes(now.grains, now.intermediate)),
    ):
        share = np.bincount(p.ravel(), minlength=3) / p.size
        print(f"| {name} | " + " | ".join(f"{100 * v:.1f} %" for v in share) + " |")
    labels = gk.segment(grey, phases=3, valley=0.5).grains
    t = gk.measure(labels, grey=grey)
    _, levels = _segment.grain_grey_volumes(labels, t["label"], grey)
    whole = tuple(slice(0, n) for n in labels.shape)
    two = _segment._levels_of(_segment._pv_block(labels, grey, None, whole, None, 1), "bench")
    t2 = gk.measure(labels, grey=grey, levels=two)
    ratio = np.sum(t2["grey_volume"]) / np.sum(t["grey_volume"]) - 1
    print(f"levels read: {', '.join(f'{v:.1f}' for v in levels)} (before: "
          f"{two[0]:.1f}, {two[1]:.1f}); {len(t)} grains (valley=0.5); the grey volume of all "
          f"grains with the two levels is {100 * ratio:+.1f} % of the one with the "
          "matrix")  # fmt: skip


def timings():
    import time

    soil, _ = phantom(160, 1)
    o = _segment._check("bench", phases=3)
    d = _segment._denoised(soil.grey, o)
    edges = _segment._edges(soil.grey, None)
    pair = _segment._otsu3(_segment._histogram(d, edges), edges)
    lab = gk.segment(soil.grey, phases=3).grains
    ids = np.arange(1, int(lab.max()) + 1)
    whole = tuple(slice(0, n) for n in lab.shape)

    def best(f):
        runs = []
        for _ in range(3):
            t0 = time.perf_counter()
            f()
            runs.append(time.perf_counter() - t0)
        return min(runs)

    def two_levels():
        lv = _segment._levels_of(_segment._pv_block(lab, soil.grey, None, whole, None, 1), "b")
        _segment.grain_grey_volumes(lab, ids, soil.grey, levels=lv)

    rule = best(lambda: _segment._phases(d, pair, o))
    before = best(lambda: rule_before_thin(d, pair))
    pv, pv_before = best(lambda: _segment.grain_grey_volumes(lab, ids, soil.grey)), best(two_levels)
    print("\n4. Times on make_soil_scan(160, mean_radius=9, matrix=0.3)")
    print("| step | now | before | ratio |")
    print("|---|---|---|---|")
    print(f"| three-phase rule | {rule:.3f} s | {before:.3f} s | {rule / before:.2f} |")
    print(f"| grey volumes, levels read | {pv:.3f} s | {pv_before:.3f} s | {pv / pv_before:.2f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="one seed, 80^3")
    a = ap.parse_args()
    size, seeds = (80, (1,)) if a.quick else (96, (1, 2))
    three_phases(size, seeds)
    floor(size, seeds)
    volumes(size, seeds)
    soil_core(a.quick)
    timings()


if __name__ == "__main__":
    main()
