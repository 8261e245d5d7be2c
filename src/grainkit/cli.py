"""The ``grainkit`` command: measure grains and their contacts from a label volume file."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Iterator, Sequence
from contextlib import ExitStack, contextmanager

from ._progress import stage

DESCRIPTION = """\
Measure the grains of a segmented 3-D image (a label volume: every voxel holds the number of
its grain, 0 is pore or background) and write one CSV table.

Input files: TIFF stacks (.tif, .tiff), NumPy arrays (.npy) or zarr (.zarr; --key picks an
array in a group), of any integer type (uint8/16/32, int32/64).

Volumes larger than memory: --chunks and/or --scheduler read the file chunk by chunk with
dask (never the whole volume at once) and work on every core, or on a dask cluster; the
results are those of the in-memory run."""

EPILOG = """\
examples:
  grainkit measure segmented.tif -o grains.csv
  grainkit measure segmented.tif -o grains.csv --spacing 0.012 --min-volume 50
  grainkit contacts segmented.tif -o contacts.csv --coordination coordination.csv
  grainkit measure scan-labels.zarr -o grains.csv --chunks 256
  grainkit measure scan-labels.zarr -o grains.csv --scheduler tcp://scheduler-host:8786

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
        p.add_argument(
            "--chunks",
            type=_chunks,
            metavar="N[,N,N]",
            help="work chunk by chunk with dask, chunks of N^3 (or Z,Y,X) voxels "
            "(default with --scheduler: the chunks stored in the file)",
        )
        p.add_argument(
            "--scheduler",
            metavar="NAME",
            help="dask scheduler: threads (default with --chunks), processes, or the address "
            "of a dask.distributed scheduler (tcp://host:port)",
        )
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


def _chunks(text: str) -> int | tuple[int, ...]:
    try:
        parts = tuple(int(v) for v in text.split(","))
    except ValueError:
        parts = ()
    if len(parts) not in (1, 3) or min(parts) < 1:
        raise argparse.ArgumentTypeError(f"expected N or Z,Y,X of positive ints; got {text!r}")
    return parts[0] if len(parts) == 1 else parts


@contextmanager
def _scheduler(name: str | None, verbose: bool) -> Iterator[None]:
    """Run dask work on the named scheduler, with dask's progress bar when it is local."""
    import dask

    if name and "://" in name:
        from distributed import Client

        with Client(name) as client, dask.config.set(scheduler=client):
            yield
        return
    if name not in (None, "threads", "processes", "synchronous"):
        raise ValueError(
            f"--scheduler must be threads, processes, synchronous or tcp://host:port; got {name!r}"
        )
    from dask.diagnostics import ProgressBar

    with dask.config.set(scheduler=name or "threads"):
        if verbose:
            with ProgressBar(out=sys.stderr):
                yield
        else:
            yield


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    verbose = not args.quiet
    chunked = args.chunks is not None or args.scheduler is not None
    try:
        with ExitStack() as work:
            tables, summary = _run(args, chunked, verbose, work)
            for path, t in tables:
                with stage(f"writing {path}", verbose=verbose):
                    t.to_csv(path)
    except (OSError, ValueError, TypeError, ImportError, MemoryError) as e:
        print(f"grainkit {args.command}: error: {e}", file=sys.stderr)
        return 1
    if verbose:
        print(f"grainkit {args.command}: {summary}", file=sys.stderr)
    return 0


def _run(args: argparse.Namespace, chunked: bool, verbose: bool, work: ExitStack) -> tuple:
    """Read (or open lazily) the input and compute the tables: [(path, Table)], summary."""
    if chunked:
        from ._io import open_volume

        labels = open_volume(args.input, key=args.key, chunks=args.chunks)
        work.enter_context(_scheduler(args.scheduler, verbose))
        if verbose:
            print(
                f"{args.input}: {labels.shape} {labels.dtype}, {labels.npartitions} chunks "
                f"of {labels.chunksize}",
                file=sys.stderr,
            )
    else:
        from ._io import read_volume

        with stage(f"reading {args.input}", verbose=verbose):
            labels = read_volume(args.input, key=args.key)
    if args.command == "measure":
        from ._measure import measure

        table = measure(labels, min_volume=args.min_volume, spacing=args.spacing, verbose=verbose)
        tables = [(args.output, table)]
        summary = f"{len(table)} grains"
    else:
        from ._contacts import contacts

        found = contacts(labels, verbose=verbose)
        tables = [(args.output, found.to_table())]
        if args.coordination:
            tables.append((args.coordination, found.coordination_table()))
        summary = f"{len(found)} contacts between {len(found.labels)} grains"
    return tables, summary


if __name__ == "__main__":
    sys.exit(main())
