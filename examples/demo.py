"""Measure every grain of a synthetic packing: boxes, voxel counts, centres and inertia.

    python examples/demo.py [--size 256] [--grains N] [--seed 0] [--show 8]

Builds a seeded packing of spherical grains of random radii (``packing.make_packing``), runs the
per-label pipeline of ``quarnel`` on it and prints a per-grain summary.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import quarnel  # noqa: E402
from packing import default_grains, make_packing  # noqa: E402


class Stage:
    """Prints one progress line per stage, with its wall time."""

    def __init__(self, name: str):
        self.name = name

    def __enter__(self):
        print(f"  {self.name:<28}", end="", flush=True)
        self.t0 = time.perf_counter()
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            print(f"{time.perf_counter() - self.t0:8.3f} s")


def elongation(moments: np.ndarray) -> np.ndarray:
    """Long-to-short axis ratio of the ellipsoid with the same principal moments.

    For moments l1 >= l2 >= l3 of a solid ellipsoid the squared semi-axes are proportional to
    l1 + l2 - l3 (longest), and l2 + l3 - l1 (shortest).
    """
    l1, l2, l3 = moments.T.astype(np.float64)
    longest = l1 + l2 - l3
    shortest = l2 + l3 - l1
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(shortest > 0, np.sqrt(longest / shortest), np.nan)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=256, help="cube side in voxels (default 256)")
    ap.add_argument("--grains", type=int, default=None, help="target number of grains")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--show", type=int, default=8, help="grains listed in the table")
    args = ap.parse_args(argv)
    n_grains = args.grains or default_grains(args.size)

    print(f"Packing of {args.size}^3 voxels, about {n_grains} grains, seed {args.seed}")
    with Stage("building the packing"):
        labels = make_packing(args.size, n_grains, seed=args.seed)
    n_labels = int(labels.max()) + 1  # table rows: labels 0 .. max
    boxes = np.zeros((n_labels, 6), np.uint16)
    counts = np.zeros(n_labels, np.uint32)
    centres = np.zeros((n_labels, 3), np.float32)
    moments = np.zeros((n_labels, 3), np.float32)
    axes = np.zeros((n_labels, 3, 3), np.float32)

    with Stage("boundingBoxes"):
        quarnel.boundingBoxes(labels, boxes)
    with Stage("volumes"):
        quarnel.volumes(labels, boxes, counts)
    with Stage("centresOfMass"):
        quarnel.centresOfMass(labels, boxes, centres, 1)
    with Stage("momentOfInertia"):
        quarnel.momentOfInertia(labels, boxes, centres, moments, axes)

    grains = np.flatnonzero(counts[1:]) + 1
    v = counts[grains]
    radius = np.cbrt(3 * v / (4 * np.pi))
    # Grains cut by a face of the volume are fragments: leave them out of the shape statistics.
    b = boxes[grains].astype(np.int64)
    last = np.array(labels.shape) - 1
    cut = (b[:, 0::2] == 0).any(axis=1) | (b[:, 1::2] == last).any(axis=1)
    elong = elongation(moments[grains[~cut]])
    print()
    print(f"grains                 {len(grains)}")
    print(f"solid fraction         {v.sum() / labels.size:.3f}")
    print(f"volume (voxels)        min {v.min()}, median {int(np.median(v))}, max {v.max()}")
    print(f"equivalent radius      {radius.min():.2f} .. {radius.max():.2f} voxels")
    print(f"cut by the faces       {cut.sum()}")
    print(f"elongation (whole)     median {np.nanmedian(elong):.3f}, max {np.nanmax(elong):.3f}")
    print()
    print("label   voxels   centre (z, y, x)            principal moments            elong.")
    for g in grains[: args.show]:
        cz, cy, cx = centres[g]
        m1, m2, m3 = moments[g]
        print(
            f"{g:5d} {counts[g]:8d}   ({cz:7.2f}, {cy:7.2f}, {cx:7.2f})"
            f"   {m1:9.0f} {m2:9.0f} {m3:9.0f}   {elongation(moments[g : g + 1])[0]:6.3f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
