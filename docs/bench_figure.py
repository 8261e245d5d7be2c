"""Draw the benchmark page's figure and table from the results that ``make bench`` wrote.

    python docs/bench_figure.py [results.json] [outdir]

The documentation build calls ``build`` (docs/conf.py), so the page always shows the numbers
of the committed results file, with the machine they were measured on.
"""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path


def _short(kernel):
    # Rates ("6.4e9 pairs/s", "(60 Mvoxel/s)") belong in the table, not in the figure's labels.
    kernel = re.sub(r",\s*[\d.]+e\d+ pairs/s", "", kernel)
    return re.sub(r"\s*\([^)]*\d[^)]*\)", "", kernel)


def _size(workload):
    m = re.match(r"\s*(?:icosphere x)?(\d+)", workload)
    return m.group(0).strip() if m else workload


def ratios(rows):
    """(workload, kernel, alternative, alt / ours) for every row with both times measured."""
    out = []
    for r in rows:
        if isinstance(r["ours"], float) and isinstance(r["alt"], float) and r["ours"] > 0:
            out.append((r["workload"], _short(r["kernel"]), r["alternative"], r["alt"] / r["ours"]))
    return out


def figure(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    data = ratios(results["rows"])
    workloads = list(dict.fromkeys(w for w, *_ in data))
    colours = plt.get_cmap("tab10")
    fig, ax = plt.subplots(figsize=(12, 0.28 * len(data) + 1.8), layout="constrained")
    labels = []
    for i, (workload, kernel, alt, ratio) in enumerate(data):
        c = colours(workloads.index(workload) % 10)
        ax.barh(i, ratio, color=c, height=0.7)
        ax.text(ratio * 1.08, i, f"{ratio:.3g}x", va="center", fontsize=7)
        labels.append(f"{kernel}  vs  {alt}")
    ax.set_yticks(range(len(data)), labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1, color="k", lw=0.8)
    ax.set_xlabel("alternative time / our time (log scale; above 1, grainkit is faster)")
    handles = [plt.Rectangle((0, 0), 1, 1, color=colours(k % 10)) for k in range(len(workloads))]
    fig.legend(handles, workloads, fontsize=7, loc="outside lower center", ncols=2)
    m = results["machine"]
    load = f", load average {m['load_average']}" if m.get("load_average") is not None else ""
    ax.set_title(f"{m['cpu']}, {m['cores']} cores\n{m['date']}{load}", fontsize=9)
    ax.set_xlim(right=max(r for *_, r in data) * 3 if data else 10)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _cell(v):
    if v is None:
        return "n/a"
    return f"{v:.4g}" if isinstance(v, float) else str(v)


def table(results):
    m = results["machine"]
    quick = results.get("options", {}).get("quick")
    lines = [
        ".. figure:: /_generated/bench_speedup.png",
        "   :alt: speed-up of every kernel against each alternative",
        "   :width: 100%",
        "",
        "   Speed-up of every kernel against each alternative (higher is better for grainkit).",
        "",
        f"Measured on {m['cpu']} ({m['cores']} cores), {m['system']}, Python {m['python']}, "
        f"NumPy {m['numpy']}, on {m['date']}"
        + (f" (load average {m['load_average']})" if m.get("load_average") is not None else "")
        + f"; median of {results['repeat']} runs"
        + (" (``bench/run.py --quick``: the small workloads only)." if quick else "."),
        "",
    ]
    load = m.get("load_average")
    if load is not None and load > m["cores"]:
        lines += [
            ".. note::",
            "",
            f"   The machine was busy during this run (load average {load} on {m['cores']} "
            "cores: other work shared the cores). Kernels that run OpenMP threads "
            "(``setVoronoi``, ``labelToFloat``, ``tetPixelLabel`` and the correlation with 2 "
            "threads) lose most; run ``make bench`` on an idle machine for their real speed.",
            "",
        ]
    lines += [
        ".. list-table::",
        "   :header-rows: 1",
        "   :class: bench-table",
        "",
    ]
    head = ["workload", "kernel", "ours (s)", "alternative", "alt (s)", "alt / ours"]
    for i, cells in enumerate([head] + [list(r.values()) for r in results["rows"]]):
        if i:
            ours, alt = cells[2], cells[4]
            both = isinstance(ours, float) and isinstance(alt, float) and ours > 0
            cells = [*cells[:2], _cell(ours), cells[3], _cell(alt)]
            cells.append(f"{alt / ours:.3g}" if both else "-")
        for k, c in enumerate(cells):
            lines.append(("   * - " if k == 0 else "     - ") + str(c).replace("*", r"\*"))
    return "\n".join(lines) + "\n"


def build(results_path, outdir):
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    path = Path(results_path)
    if not path.is_file():
        (outdir / "bench_table.rst").write_text(
            "No results yet: run ``make bench`` to measure them.\n"
        )
        return
    results = json.loads(path.read_text())
    figure(results, outdir / "bench_speedup.png")
    (outdir / "bench_table.rst").write_text(table(results))


if __name__ == "__main__":
    here = Path(__file__).resolve().parent
    build(
        sys.argv[1] if len(sys.argv) > 1 else here / "_static" / "bench" / "results.json",
        sys.argv[2] if len(sys.argv) > 2 else here / "_generated",
    )
