"""Draw the contacts guide's figures from the numbers ``bench/accuracy_contacts.py`` wrote.

    python bench/accuracy_contacts.py --json docs/_static/contacts/accuracy.json
    python docs/contacts_figures.py [docs/_static/contacts/accuracy.json] [outdir]

Four PNG files: the share of pairs reported as contacts against the gap, the normal error and
the lattice bias, the contact area against the true disc, and the coordination of the dense
packings against the truth, each for the voxel, local and grey estimators; and ``_tables.rst``,
the same numbers as tables, which the contacts guide includes.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

HERE = Path(__file__).parent
DEFAULT = HERE / "_static" / "contacts" / "accuracy.json"
ROUTES = {
    "voxel": ("voxel sums (estimator='voxel')", "#999999"),
    "local": ("local, labels only", "#1f77b4"),
    "grey": ("local, with grey", "#d62728"),
}


def _plt():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def detection(data, path):
    plt = _plt()
    rows = data["pairs"]
    radii = sorted({r["radius"] for r in rows})
    fig, ax = plt.subplots(figsize=(6.4, 4), layout="constrained")
    for i, radius in enumerate(radii):
        sel = sorted((r for r in rows if r["radius"] == radius), key=lambda r: r["gap"])
        gaps = [r["gap"] for r in sel]
        style = ["-", "--", ":"][i % 3]
        # Without a scan both estimators report every pair whose labels touch.
        for route, label in (("voxel", "labels only"), ("grey", "with grey")):
            ax.plot(
                gaps,
                [100 * r[route]["reported"] for r in sel],
                style,
                marker="o",
                color=ROUTES[route][1],
                label=f"{label}, radius {radius:g}",
            )
    ax.axvline(0, color="k", lw=0.5)
    ax.axhspan(0, 5, xmin=0, xmax=1, color="#2ca02c", alpha=0.08)
    ax.set_xlabel("gap between the spheres' surfaces (voxels; < 0: overlap)")
    ax.set_ylabel("pairs reported as contacts (%)")
    ax.set_title(f"Detection against the gap (blur {data['blur']:g}, SNR {data['snr']:g})")
    ax.legend(fontsize=7, loc="lower left")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def normals(data, path):
    plt = _plt()
    rows = [r for r in data["pairs"] if r["gap"] <= 0]
    radii = sorted({r["radius"] for r in rows})
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(9, 3.9), layout="constrained")
    width = 0.27
    for j, route in enumerate(ROUTES):
        label, colour = ROUTES[route]
        med, p90, bias = [], [], []
        for radius in radii:
            sel = [r[route] for r in rows if r["radius"] == radius]
            med.append(sum(s["error_median"] for s in sel) / len(sel))
            p90.append(sum(s["error_p90"] for s in sel) / len(sel))
            bias.append(sum(s["bias"] for s in sel) / len(sel))
        x = [i + (j - 1) * width for i in range(len(radii))]
        a1.bar(x, p90, width, color=colour, alpha=0.35)
        a1.bar(x, med, width, color=colour, label=label)
        a2.bar(x, bias, width, color=colour, label=label)
    for ax in (a1, a2):
        ax.set_xticks(range(len(radii)), [f"radius {r:g}" for r in radii])
    a1.set_ylabel("angle to the true normal (degrees)")
    a1.set_title("Normal error\nmedian (dark), 90th percentile (light)", fontsize=10)
    a2.axhline(0, color="k", lw=0.5)
    a2.axhspan(-1, 1, color="#2ca02c", alpha=0.08)
    a2.set_title("Lattice bias\nmeasured minus true, +-1 degree shaded", fontsize=10)
    a2.set_ylabel("shift of the angle to the nearest axis (deg)")
    fig.legend(*a1.get_legend_handles_labels(), fontsize=7, loc="outside lower center", ncols=3)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def areas(data, path):
    plt = _plt()
    rows = [r for r in data["pairs"] if r["gap"] < 0]
    fig, ax = plt.subplots(figsize=(6.4, 3.9), layout="constrained")
    keys = sorted({(r["radius"], r["gap"]) for r in rows})
    width = 0.27
    for j, route in enumerate(ROUTES):
        label, colour = ROUTES[route]
        ratio = [
            next(r for r in rows if (r["radius"], r["gap"]) == k)[route]["area_median"]
            / next(r for r in rows if (r["radius"], r["gap"]) == k)["true_area"]
            for k in keys
        ]
        ax.bar([i + (j - 1) * width for i in range(len(keys))], ratio, width, color=colour,
               label=label)  # fmt: skip
    ax.axhline(1, color="k", lw=0.5)
    ax.axhspan(0.7, 1.3, color="#2ca02c", alpha=0.08)
    ax.set_xticks(range(len(keys)), [f"r {r:g}\noverlap {-g:g}" for r, g in keys], fontsize=8)
    ax.set_ylabel("measured area / true disc (median)")
    ax.set_title("Contact area of overlapping spheres (1 +- 0.3 shaded)")
    fig.legend(*ax.get_legend_handles_labels(), fontsize=7, loc="outside lower center", ncols=3)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def coordination(data, path):
    plt = _plt()
    packs = data["packings"]
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(9, 3.8), layout="constrained")
    names = [("true", "truth", "#2ca02c"), ("true_close", "truth, gaps < 0.25 counted", "#98df8a")]
    names += [(k, *ROUTES[k]) for k in ROUTES]
    if all("grey0" in p for p in packs):
        names.append(("grey0", "with grey, threshold at gap 0", "#ff9896"))
    width = 0.8 / len(names)
    for j, (key, label, colour) in enumerate(names):
        x = [i + (j - (len(names) - 1) / 2) * width for i in range(len(packs))]
        a1.bar(x, [p[key] for p in packs], width, color=colour, label=label)
        a2.bar(x, [p[f"{key}_aniso"] for p in packs], width, color=colour, label=label)
    for ax in (a1, a2):
        ax.set_xticks(range(len(packs)), [f"squeeze {p['squeeze']:g}" for p in packs])
    a1.set_ylabel("mean coordination (uncut grains)")
    a1.set_title("Coordination of dense sphere packings")
    a2.set_ylabel("deviatoric anisotropy of the normals")
    a2.set_title("Fabric of the contact normals")
    fig.legend(*a1.get_legend_handles_labels(), fontsize=7, loc="outside lower center", ncols=5)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _table(head, rows):
    lines = [".. list-table::", "   :header-rows: 1", ""]
    for row in [head, *rows]:
        lines.append("   * - " + str(row[0]))
        lines += [f"     - {c}" for c in row[1:]]
    return "\n".join(lines) + "\n"


def _f(x, fmt):
    return "n/a" if x is None else format(x, fmt)


def tables(data, path):
    pairs = data["pairs"]
    out = [f"Pairs of equal spheres, blur {data['blur']:g} voxel, SNR {data['snr']:g}.", ""]
    out += ["**Reported as contacts** (% of the pairs whose grains were segmented apart):", ""]
    out.append(
        _table(
            ["radius", "gap (voxels)", "labels only", "with grey"],
            [
                [
                    f"{r['radius']:g}",
                    f"{r['gap']:+g}",
                    _f(100 * r["voxel"]["reported"], ".1f"),
                    _f(100 * r["grey"]["reported"], ".1f"),
                ]
                for r in pairs
            ],
        )  # fmt: skip
    )
    out += ["", "**Normal error** (degrees, median / 90th percentile) and **lattice bias** (mean",
            "shift of the angle to the nearest image axis, measured minus true), touching and",
            "overlapping pairs:", ""]  # fmt: skip
    rows = []
    for r in pairs:
        if r["gap"] > 0:
            continue
        cells = [f"{r['radius']:g}", f"{r['gap']:+g}"]
        for k in ROUTES:
            cells.append(f"{_f(r[k]['error_median'], '.2f')} / {_f(r[k]['error_p90'], '.2f')}")
        cells += [_f(r[k]["bias"], "+.2f") for k in ROUTES]
        rows.append(cells)
    head = ["radius", "gap", "voxel", "local", "grey", "bias voxel", "bias local", "bias grey"]
    out.append(_table(head, rows))
    out += ["", "**Contact area** (median, voxel faces of area 1) against the true disc:", ""]
    rows = []
    for r in pairs:
        if r["gap"] > 0:
            continue
        med = [r[k]["area_median"] for k in ROUTES]
        ratio = (
            f"{med[2] / r['true_area']:.2f} of the disc"
            if r["true_area"] > 0
            else f"{med[2] / med[0]:.2f} of the voxel count"
        )
        rows.append([f"{r['radius']:g}", f"{r['gap']:+g}", f"{r['true_area']:.1f}"]
                    + [_f(m, ".1f") for m in med] + [ratio])  # fmt: skip
    out.append(_table(["radius", "gap", "true", "voxel", "local", "grey", "grey"], rows))
    packs = data["packings"]
    out += ["", "**Dense sphere packings** (mean coordination of the grains no face cuts; "
            "deviatoric anisotropy of the contact normals):", ""]  # fmt: skip
    rows = [
        [f"{p['squeeze']:g}", f"{p['true']:.2f}", f"{p['true_close']:.2f}", f"{p['voxel']:.2f}",
         f"{p['local']:.2f}", f"{p['grey']:.2f}", _f(p.get("grey0"), ".2f"),
         f"{p['true_aniso']:.3f}", f"{p['true_close_aniso']:.3f}", f"{p['voxel_aniso']:.3f}",
         f"{p['local_aniso']:.3f}", f"{p['grey_aniso']:.3f}", _f(p.get("grey0_aniso"), ".3f")]
        for p in packs
    ]  # fmt: skip
    head = ["squeeze", "true", "true, gaps < 0.25", "voxel", "local", "grey", "grey, gap 0",
            "fabric true", "fabric true, gaps < 0.25", "fabric voxel", "fabric local",
            "fabric grey", "fabric grey, gap 0"]  # fmt: skip
    out.append(_table(head, rows))
    out += ["", "The fabric of the normals alone, on the true contacts that every estimator "
            "reports (detection left out):", ""]  # fmt: skip
    rows = [
        [f"{p['squeeze']:g}", f"{p['same_true_aniso']:.3f}"]
        + [f"{p[k + '_same_aniso']:.3f}" for k in ROUTES]
        + [f"{100 * (p['grey_same_aniso'] / p['same_true_aniso'] - 1):+.1f} %"]
        for p in packs
    ]
    out.append(_table(["squeeze", "true", "voxel", "local", "grey", "grey / true - 1"], rows))
    if "conditions" in data:
        out += ["", "**Other blurs and noise levels**, radius 12: pairs reported with the scan "
                "(%), median normal error of touching pairs (degrees) and the grey area of an "
                "overlap of one voxel over its disc:", ""]  # fmt: skip
        rows = []
        for r in data["conditions"]:
            cells = [f"{r['blur']:g}", f"{r['snr']:g}"]
            cells += [f"{100 * r[f'grey_{g}']:.1f}" for g in ("-1", "0", "0.5", "1")]
            cells += [f"{r[f'{k}_error']:.2f}" for k in ROUTES] + [f"{r['area']:.2f}"]
            rows.append(cells)
        head = ["blur", "SNR", "overlap 1", "touching", "gap 0.5", "gap 1", "error voxel",
                "error local", "error grey", "area / disc"]  # fmt: skip
        out.append(_table(head, rows))
    if "spheroids" in data:
        out += [
            "",
            "**Touching spheroids** of radius 12 (equal volume; aspect > 1 prolate, < 1 "
            "oblate): normal error, degrees, median / 90th percentile, and lattice bias:",
            "",
        ]
        rows = [
            [f"{r['aspect']:.2f}"]
            + [f"{r[k + '_median']:.2f} / {r[k + '_p90']:.2f}" for k in ROUTES]
            + [f"{r[k + '_bias']:+.2f}" for k in ROUTES]
            for r in data["spheroids"]
        ]
        head = ["aspect", "voxel", "local", "grey", "bias voxel", "bias local", "bias grey"]
        out.append(_table(head, rows))
    Path(path).write_text("\n".join(out))


def build(source=DEFAULT, outdir=None):
    source = Path(source)
    out = Path(outdir) if outdir else source.parent
    out.mkdir(parents=True, exist_ok=True)
    data = json.loads(source.read_text())
    detection(data, out / "detection.png")
    normals(data, out / "normals.png")
    areas(data, out / "areas.png")
    coordination(data, out / "coordination.png")
    tables(data, out / "_tables.rst")


if __name__ == "__main__":
    build(*sys.argv[1:3])
