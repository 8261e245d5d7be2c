"""All benchmarks in one table: ``python bench/run.py [--repeat 5] [--quick]``.

``--quick`` keeps the small workloads only (256^3 packings), for a run of a minute or two.
The rows and the machine are also written as JSON (``--json``), from which the documentation
draws its benchmark figure.
"""

from __future__ import annotations

import argparse
import gc
from pathlib import Path

import bench_correlation
import bench_gk_dask
import bench_gk_fields
import bench_gk_measure
import bench_gk_segment
import bench_growth
import bench_mapping
import bench_measure
import bench_sorvix
import bench_threads
from common import report, write_json

RESULTS = Path(__file__).resolve().parent.parent / "docs" / "_static" / "bench" / "results.json"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5, help="runs per timing (median is kept)")
    ap.add_argument("--quick", action="store_true", help="small workloads only")
    ap.add_argument("--json", default=str(RESULTS), help="where to write the results as JSON")
    args = ap.parse_args()
    sizes = (256,) if args.quick else (256, 768)
    rows = bench_measure.bench_rows(args.repeat, sizes)
    gc.collect()
    rows += bench_mapping.bench_rows(args.repeat, sizes)
    gc.collect()
    rows += bench_gk_measure.bench_rows(args.repeat, sizes)
    gc.collect()
    rows += bench_growth.bench_rows(args.repeat, (128,) if args.quick else (128, 256))
    gc.collect()
    rows += bench_sorvix.bench_rows(args.repeat, levels=6 if args.quick else 8)
    gc.collect()
    rows += bench_correlation.bench_rows(args.repeat, size=128 if args.quick else 256)
    gc.collect()
    quick = {"size": 128, "levels": 6} if args.quick else {}
    rows += bench_gk_fields.bench_rows(min(args.repeat, 3), **quick)
    gc.collect()
    rows += bench_gk_dask.bench_rows(min(args.repeat, 3), quick=args.quick)
    gc.collect()
    rows += bench_gk_segment.bench_rows(min(args.repeat, 3), quick=args.quick)
    gc.collect()
    rows += bench_threads.bench_rows(args.repeat, (256,))
    report(rows, args.repeat)
    write_json(args.json, rows, args.repeat, {"quick": args.quick})


if __name__ == "__main__":
    main()
