"""What every benchmark script shares: timing, optional imports, cross-checks and the table.

Rows are tuples ``(workload, kernel, ours_seconds, alternative, alt_seconds_or_reason)``; the
ratio column is alternative time / our time, so higher is better for us.
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import json
import os
import platform
import statistics
import sys
import time
from pathlib import Path


def optional(name):
    """The module, or None when it is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def built(name, attr):
    """Our extension module, or None (a source directory of the same name has no ``attr``)."""
    mod = optional(name)
    if mod is None or not hasattr(mod, attr):
        log(f"{name} is not importable: timing the alternatives only")
        return None
    return mod


def timeit(fn, repeat):
    """Median wall time of ``repeat`` calls of ``fn()``, and the last call's result."""
    times = []
    result = None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def warn_unless(ok, what):
    if not ok:
        print(f"WARNING: {what}", flush=True)


def fmt(t):
    return t if isinstance(t, str) else "n/a" if t is None else f"{t:.4g}"


def table(rows):
    head = ["workload", "kernel", "ours (s)", "alternative", "alt (s)", "ratio (alt/ours)"]
    lines = [head, ["---"] * len(head)]
    for workload, kernel, t_ours, name, t_alt in rows:
        ratio = "-"
        if isinstance(t_alt, float) and isinstance(t_ours, float):
            r = t_alt / t_ours
            ratio = f"{r:.1f}" if r >= 10 else f"{r:.2f}"
        lines.append([workload, kernel, fmt(t_ours), name, fmt(t_alt), ratio])
    return "\n".join("| " + " | ".join(cells) + " |" for cells in lines)


def report(rows, repeat):
    print(f"Median of {repeat} runs in one process; ratio = alternative time / our time.\n")
    print(table(rows))


def machine():
    """The machine a run was measured on: CPU model, cores, Python and NumPy, date (UTC)."""
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    numpy = optional("numpy")
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "system": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
        "numpy": getattr(numpy, "__version__", None),
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        # Other work on the machine slows the timings: a load far above the cores says so.
        "load_average": round(os.getloadavg()[0], 1),
    }


def write_json(path, rows, repeat, options):
    """The rows of a run and the machine it ran on, for the documentation's benchmark figure."""
    keys = ["workload", "kernel", "ours", "alternative", "alt"]
    doc = {
        "machine": machine(),
        "repeat": repeat,
        "options": options,
        "rows": [dict(zip(keys, row, strict=True)) for row in rows],
    }
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, indent=1) + "\n")
    log(f"results written to {path}")


def main_over_sizes(doc, bench_rows, sizes):
    """Command line of a benchmark whose workloads are cubes: ``--sizes`` and ``--repeat``."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=list(sizes), help="cube sides")
    ap.add_argument("--repeat", type=int, default=5, help="runs per timing (median is kept)")
    args = ap.parse_args()
    report(bench_rows(args.repeat, args.sizes), args.repeat)
