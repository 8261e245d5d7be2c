"""The ``grainkit`` command: measure grains and their contacts from a label volume file."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from ._progress import stage

DESCRIPTION = """\
Measure the grains of a segmented 3-D image (a label volume: every voxel holds the number of
its grain, 0 is pore or background) and write one CSV table.

Input files: TIFF stacks (.tif, .tiff), NumPy arrays (.npy) or zarr (.zarr; --key picks an
array in a group), of any integer type (uint8/16/32, int32/64)."""

EPILOG = """\
examples:
  grainkit measure segmented.tif -o grains.csv
  grainkit measure segmented.tif -o grains.csv --spacing 0.012 --min-volume 50
  grainkit contacts segmented.tif -o contacts.csv --coordination coordination.csv

Run "grainkit measure --help" for the columns written.
exit status: 0 done, 1 the input could not be read or measured, 2 wrong command line."""

MEASURE_HELP = """\
One row per grain, sorted by label: label, voxels, volume, centroid_z/y/x, bbox_zmin ...
bbox_xmax (inclusive voxel indices), moments_0..2 (principal moments of inertia, largest
first), axes_i_z/y/x (unit axis of moment i), equivalent_diameter, axis_lengths_0..2 (of the
ellipsoid with the same moments, shortest first), elongation (intermediate / longest axis)
and flatness (shortest / intermediate axis). With --spacing, lengths are in that unit,
volumes in its cube and moments in its fifth power.

example (12 um voxels, lengths in mm, grains of 50 voxels or more):
  grainkit measure segmented.tif -o grains.csv --spacing 0.012 --min-volume 50"""

CONTACTS_HELP = """\
One row per contact: contact number (in the order the scan meets them), label_a < label_b.
Two grains touch when voxels of theirs are diagonal neighbours (differ by one in z, y and x).
--coordination also writes each grain's number of contacts.

example:
  grainkit contacts segmented.tif -o contacts.csv --coordination coordination.csv"""


def _parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog="grainkit",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    sub = ap.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, summary: str, description: str) -> argparse.ArgumentParser:
        p = sub.add_parser(
            name,
            help=summary,
            description=description,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        p.add_argument("input", metavar="IN", help="label volume: .tif, .tiff, .npy or .zarr")
        p.add_argument("-o", "--output", required=True, metavar="OUT.csv", help="CSV to write")
        p.add_argument("--key", help="array inside a zarr group (e.g. labels)")
        p.add_argument("-q", "--quiet", action="store_true", help="no progress lines")
        return p

    m = command("measure", "one row per grain: volume, centroid, box, inertia, shape", MEASURE_HELP)
    m.add_argument(
        "--min-volume", type=int, default=1, metavar="N", help="skip grains of fewer voxels"
    )
    m.add_argument("--spacing", type=float, default=1.0, metavar="S", help="voxel size (default 1)")
    c = command("contacts", "one row per contact between two grains", CONTACTS_HELP)
    c.add_argument(
        "--coordination", metavar="COORD.csv", help="also write label, coordination per grain"
    )
    return ap


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    verbose = not args.quiet
    try:
        from .io import read_volume

        with stage(f"reading {args.input}", verbose=verbose):
            labels = read_volume(args.input, key=args.key)
        if args.command == "measure":
            from .measure import measure

            table = measure(
                labels, min_volume=args.min_volume, spacing=args.spacing, verbose=verbose
            )
            tables = [(args.output, table)]
            summary = f"{len(table)} grains"
        else:
            from .contacts import contacts

            found = contacts(labels, verbose=verbose)
            tables = [(args.output, found.to_table())]
            if args.coordination:
                tables.append((args.coordination, found.coordination_table()))
            summary = f"{len(found)} contacts between {len(found.labels)} grains"
        for path, t in tables:
            with stage(f"writing {path}", verbose=verbose):
                t.to_csv(path)
    except (OSError, ValueError, TypeError, ImportError, MemoryError) as e:
        print(f"grainkit {args.command}: error: {e}", file=sys.stderr)
        return 1
    if verbose:
        print(f"grainkit {args.command}: {summary}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
