"""The ``grainkit`` command: segment a greyscale scan into grains, measure grains and their
contacts from a label volume file."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterator, Sequence
from contextlib import ExitStack, contextmanager
from typing import Any

from ._progress import stage

DESCRIPTION = """\
Segment a greyscale 3-D scan into grains (a label volume: every voxel holds the number of its
grain, 0 is pore or background), measure the grains of a label volume and write one CSV table,
or list their contacts.

Input files: TIFF stacks (.tif, .tiff), NumPy arrays (.npy), zarr (.zarr; --key picks an
array in a group), a folder or a quoted glob pattern of 2-D TIFF or PNG slices, or raw voxels
(.raw, .bin; give --shape and --dtype). Label volumes are of an integer type (uint8/16/32,
int32/64).

Volumes larger than memory: --chunks and/or --scheduler read the file chunk by chunk with
dask (never the whole volume at once) and work on every core, or on a dask cluster; the
results are those of the in-memory run.

Outputs: nothing but the named output is ever written or replaced. An output that is, holds or
lies inside the input is refused; an existing output is replaced only with --overwrite, and
only by a file of its kind (a CSV replaces a text file, a .zarr a zarr; never a folder of
other files). Every file is written under a temporary name beside it and renamed into place
when complete, so an interrupted run leaves the earlier result as it was. A damaged input (a
TIFF cut short, a zarr with chunk files missing or undecodable) is refused with one line."""

EPILOG = """\
examples:
  grainkit segment scan.tif -o segmented.tif
  grainkit segment slices/ -o segmented.tif --spacing 0.012
  grainkit segment scan.raw --shape 100,500,500 --dtype uint16 -o segmented.zarr --chunks 128
  grainkit measure segmented.tif -o grains.csv
  grainkit measure segmented.tif -o grains.csv --spacing 0.012 --min-volume 50
  grainkit contacts segmented.tif -o contacts.csv --coordination coordination.csv
  grainkit measure scan-labels.zarr -o grains.csv --chunks 256
  grainkit measure scan-labels.zarr -o grains.csv --scheduler tcp://scheduler-host:8786

Run "grainkit measure --help" for the columns written, "grainkit segment --help" for the steps.
exit status: 0 done, 1 the input could not be read or measured or an output was refused
(nothing written), 2 wrong command line, 130 interrupted (Ctrl-C)."""

SEGMENT_HELP = """\
Label the grains of a greyscale scan and write the label volume (.tif, .npy, .zarr or .raw;
uint32, 0 for pore; a .raw file holds the voxels alone, in C order and the machine's byte
order): denoise (Gaussian by default), binarise at Otsu's threshold (or --threshold),
split touching grains at the saddles of the distance map (a peak must stand --h above the
saddle to start a grain of its own), and drop grains below --min-volume voxels.
The voxel size is read from the file's metadata when present (ImageJ or OME TIFF); --spacing
overrides it. With --chunks, the scan is read and segmented block by block (blocks overlap by
--overlap voxels, at least the largest grain's diameter) and the labels are written block by
block to a .zarr output.

examples:
  grainkit segment scan.tif -o segmented.tif
  grainkit segment scan.tif -o segmented.tif --solid dark --sigma 1.2
  grainkit segment big-scan.zarr -o segmented.zarr --chunks 256"""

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
One row per contact: contact number, label_a < label_b (contacts in the order of their pairs),
and the contact's geometry: area (shared voxel faces), centre, unit normal from label_a to
label_b, branch vector between the two centroids and its length. Two grains touch when voxels
of theirs are neighbours: across a face, an edge or a corner with --connectivity 26 (the
default), a face or an edge with 18, a face with 6; "corner" is the diagonal rule of
labelContacts (voxels that differ by one in z, y and x), numbered in its scan order, without
geometry. --coordination also writes each grain's number of contacts, and whether the grain
touches a face of the volume (on_face); --exclude-cut leaves such grains out of it.

example:
  grainkit contacts segmented.tif -o contacts.csv --coordination coordination.csv"""

REPORT_HELP = """\
Measures a label volume and writes what a granular study reports into DIR: grains.csv (measure
with surface area, sphericity, convexity and coordination), contacts.csv, size_distribution.csv
(sieve curve of the whole grains, D10 ... D60, Cu, Cc), the figures (PNG, with matplotlib) and
summary.md. DIR is made if missing; other files in it are left alone. Files of these names
already in DIR are replaced only with --overwrite. Everything is computed before the first
file is written, so an error leaves DIR as it was.

example (12 um voxels):
  grainkit report segmented.tif -o study --spacing 0.012 --unit mm"""


def _parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog="grainkit",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    sub = ap.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(
        name: str,
        summary: str,
        description: str,
        *,
        what: str = "label volume",
        out: tuple[str, str] = ("OUT.csv", "CSV to write"),
    ) -> argparse.ArgumentParser:
        p = sub.add_parser(
            name,
            help=summary,
            description=description,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        p.add_argument(
            "input",
            metavar="IN",
            help=f"{what}: .tif, .tiff, .npy, .zarr, .raw, a folder or glob of 2-D slices",
        )
        p.add_argument("-o", "--output", required=True, metavar=out[0], help=out[1])
        p.add_argument(
            "--overwrite",
            action="store_true",
            help="replace existing outputs (only files of the kind written, never a folder of "
            "other files)",
        )
        p.add_argument("--key", help="array inside a zarr group (e.g. labels)")
        p.add_argument(
            "--shape", type=_ints, metavar="Z,Y,X", help="raw input: its shape (x fastest)"
        )
        p.add_argument("--dtype", metavar="TYPE", help="raw input: uint8, uint16, float32 ...")
        p.add_argument(
            "--byte-order",
            choices=("little", "big"),
            help="raw input: byte order (default: the one in --dtype, as in >u2, else little)",
        )
        p.add_argument(
            "--missing-chunks",
            choices=("error", "fill"),
            default="error",
            help="zarr input: a missing chunk file is an error (default) or the fill value",
        )
        p.add_argument("--offset", type=int, default=0, metavar="BYTES", help="raw input: header")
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

    g = command(
        "segment",
        "label the grains of a greyscale scan",
        SEGMENT_HELP,
        what="greyscale scan",
        out=("OUT", "label volume to write: .tif, .npy, .zarr or .raw"),
    )
    g.add_argument(
        "--solid", choices=("bright", "dark"), default="bright", help="the grains' phase"
    )
    g.add_argument(
        "--denoise", choices=("gaussian", "median", "none"), default="gaussian", help="filter"
    )
    g.add_argument("--sigma", type=float, default=0.7, metavar="S", help="filter width, voxels")
    g.add_argument(
        "--threshold", type=_threshold, default="otsu", metavar="T", help="otsu or a grey level"
    )
    g.add_argument(
        "--fill-holes", type=int, default=0, metavar="N", help="flip pockets/specks below N"
    )
    g.add_argument("--h", type=float, metavar="H", help="least peak height above a saddle")
    g.add_argument(
        "--min-volume", type=int, default=27, metavar="N", help="drop grains below N voxels"
    )
    g.add_argument(
        "--spacing", type=_spacing, metavar="S|Z,Y,X", help="voxel size (default: from the file)"
    )
    g.add_argument("--overlap", type=int, metavar="N", help="with --chunks: block overlap")
    m = command("measure", "one row per grain: volume, centroid, box, inertia, shape", MEASURE_HELP)
    m.add_argument(
        "--min-volume", type=int, default=1, metavar="N", help="skip grains of fewer voxels"
    )
    m.add_argument(
        "--spacing", type=_spacing, default=1.0, metavar="S|Z,Y,X", help="voxel size (default 1)"
    )
    m.add_argument(
        "--properties",
        type=_names,
        default=(),
        metavar="NAME[,NAME]",
        help="opt-in columns: surface_area, sphericity, convexity",
    )
    c = command("contacts", "one row per contact between two grains", CONTACTS_HELP)
    c.add_argument(
        "--connectivity",
        type=_connectivity,
        default=26,
        metavar="{6,18,26,corner}",
        help="which neighbours touch (default 26)",
    )
    c.add_argument(
        "--spacing", type=_spacing, default=1.0, metavar="S|Z,Y,X", help="voxel size (default 1)"
    )
    c.add_argument(
        "--coordination", metavar="COORD.csv", help="also write label, coordination per grain"
    )
    c.add_argument(
        "--exclude-cut", action="store_true", help="coordination of grains not cut by a face only"
    )
    r = command(
        "report",
        "tables, figures and a summary of a granular study",
        REPORT_HELP,
        out=("DIR", "directory to write into"),
    )
    r.add_argument(
        "--spacing", type=_spacing, default=1.0, metavar="S|Z,Y,X", help="voxel size (default 1)"
    )
    r.add_argument("--unit", default="voxels", help="name of the length unit (default voxels)")
    r.add_argument(
        "--min-volume", type=int, default=1, metavar="N", help="skip grains of fewer voxels"
    )
    return ap


def _names(text: str) -> tuple[str, ...]:
    return tuple(t.strip() for t in text.split(",") if t.strip())


def _connectivity(text: str) -> int | str:
    if text == "corner":
        return text
    if text in ("6", "18", "26"):
        return int(text)
    raise argparse.ArgumentTypeError(f"expected 6, 18, 26 or corner; got {text!r}")


def _ints(text: str) -> tuple[int, ...]:
    try:
        parts = tuple(int(v) for v in text.split(","))
    except ValueError:
        parts = ()
    if len(parts) != 3 or min(parts) < 1:
        raise argparse.ArgumentTypeError(f"expected Z,Y,X of positive ints; got {text!r}")
    return parts


def _threshold(text: str) -> str | float:
    if text == "otsu":
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected otsu or a number; got {text!r}") from None


def _spacing(text: str) -> float | tuple[float, ...]:
    try:
        parts = tuple(float(v) for v in text.split(","))
    except ValueError:
        parts = ()
    if len(parts) not in (1, 3) or not min(parts) > 0:
        raise argparse.ArgumentTypeError(f"expected S or Z,Y,X of positive numbers; got {text!r}")
    return parts[0] if len(parts) == 1 else parts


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


@contextmanager
def _one_line_warnings(command: str) -> Iterator[None]:
    """grainkit's own warnings as one line each on standard error, each printed once, instead
    of Python's two lines that point into grainkit's sources."""
    import warnings

    from ._labels import NotLabelsWarning

    seen: set[str] = set()
    default = warnings.showwarning

    def show(message: Any, category: Any, *args: Any, **kwargs: Any) -> None:
        if not issubclass(category, (NotLabelsWarning, UserWarning)):
            default(message, category, *args, **kwargs)
            return
        text = str(message)
        if text not in seen:
            seen.add(text)
            print(f"grainkit {command}: warning: {text}", file=sys.stderr)

    with warnings.catch_warnings():
        warnings.simplefilter("always", NotLabelsWarning)
        warnings.showwarning = show
        yield


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    command = "command"
    try:
        args = _parser().parse_args(argv)
        command = args.command
        verbose = not args.quiet
        chunked = args.chunks is not None or args.scheduler is not None
        try:
            with ExitStack() as work:
                work.enter_context(_one_line_warnings(command))
                _check_options(args, chunked)
                _check_outputs(args)
                tables, summary = _run(args, chunked, verbose, work)
                _write_tables(args, tables, verbose)
        except (OSError, ValueError, TypeError, ImportError, MemoryError) as e:
            print(f"grainkit {command}: error: {e}", file=sys.stderr)
            return 1
    except KeyboardInterrupt:
        # One line, not the traceback of wherever the work was; 130 = 128 + SIGINT, as shells do.
        print(f"grainkit {command}: interrupted", file=sys.stderr)
        return 130
    if verbose:
        print(f"grainkit {command}: {summary}", file=sys.stderr)
    return 0


def _check_options(args: argparse.Namespace, chunked: bool) -> None:
    if args.command == "report":
        if chunked or args.shape is not None or args.dtype is not None:
            raise TypeError(
                "--chunks, --scheduler and the raw-input options are not taken by report, which "
                "reads a .tif, .npy or .zarr label volume whole"
            )


def _check_outputs(args: argparse.Namespace) -> None:
    """Refuse, before anything is read or written, an output that would lose something: one
    that is, holds or lies inside the input, an existing one without --overwrite, one of
    another kind, and two outputs of one command on the same file."""
    from ._paths import check_inputs, check_output

    inputs = [args.input]
    common = {"overwrite": args.overwrite, "inputs": inputs, "hint": "--overwrite"}
    if args.command == "segment":
        from ._io import _KINDS, output_format

        check_inputs(args.output, fn="-o", inputs=inputs)  # before the format: says more
        kind = output_format(args.output, fn="-o")
        check_output(args.output, fn="-o", kind=_KINDS[kind], **common)
    elif args.command == "report":
        from .report import check_report_outputs

        check_report_outputs(args.input, args.output, fn="-o", **common)
    else:
        check_output(args.output, fn="-o", kind="CSV", **common)
        if args.command == "contacts" and args.coordination:
            if os.path.realpath(args.coordination) == os.path.realpath(args.output):
                raise ValueError(
                    f"--coordination: {args.coordination!r} is the file of -o as well; give "
                    "the contacts and the coordination two files"
                )
            check_output(args.coordination, fn="--coordination", kind="CSV", **common)


def _write_tables(args: argparse.Namespace, tables: list, verbose: bool) -> None:
    """Write every table into a temporary file, then rename them all into place: an error in
    one leaves every output as it was."""
    from ._paths import atomic_path

    with ExitStack() as staged:
        for path, table in tables:
            with stage(f"writing {path}", verbose=verbose):
                tmp = staged.enter_context(atomic_path(path, fn=f"grainkit {args.command}"))
                with open(tmp, "w", newline="") as f:
                    table.write_csv(f)


def _run(args: argparse.Namespace, chunked: bool, verbose: bool, work: ExitStack) -> tuple:
    """Read (or open lazily) the input and compute the tables: [(path, Table)], summary."""
    layout = {"shape": args.shape, "dtype": args.dtype}
    if args.shape is not None or args.dtype is not None:
        layout.update(byte_order=args.byte_order, offset=args.offset)
    layout["missing_chunks"] = args.missing_chunks
    if args.command == "report":
        from .report import report

        written = report(
            args.input,
            args.output,
            spacing=args.spacing,
            unit=args.unit,
            min_volume=args.min_volume,
            key=args.key,
            verbose=verbose,
            overwrite=args.overwrite,
            missing_chunks=args.missing_chunks,
        )
        return [], f"wrote {written}"
    if chunked:
        from ._io import open_volume

        labels, spacing = open_volume(
            args.input, key=args.key, chunks=args.chunks, with_spacing=True, **layout
        )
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
            labels, spacing = read_volume(args.input, key=args.key, with_spacing=True, **layout)
    if args.command == "segment":
        return [], _segment(args, labels, spacing, chunked, verbose)
    if args.command == "measure":
        from ._measure import measure

        table = measure(
            labels,
            min_volume=args.min_volume,
            spacing=args.spacing,
            properties=args.properties,
            verbose=verbose,
        )
        tables = [(args.output, table)]
        summary = f"{len(table)} grains"
    else:
        from ._contacts import contacts

        options: dict[str, Any] = {"connectivity": args.connectivity}
        if args.spacing != 1.0:
            options["spacing"] = args.spacing
        found = contacts(labels, verbose=verbose, **options)
        tables = [(args.output, found.to_table())]
        if args.coordination:
            coordination = found.coordination_table(exclude_cut=args.exclude_cut)
            if not args.exclude_cut:
                coordination["on_face"] = found.on_face
            tables.append((args.coordination, coordination))
        summary = f"{len(found)} contacts between {len(found.labels)} grains"
    return tables, summary


def _segment(
    args: argparse.Namespace, grey: Any, spacing: Any, chunked: bool, verbose: bool
) -> str:
    """Segment the scan and write the labels; returns the summary."""
    from ._io import write_volume, write_zarr
    from ._segment import segment

    if args.spacing is not None:
        spacing = args.spacing
    elif spacing is not None and verbose:
        print(f"{args.input}: voxel size {spacing} um from its metadata", file=sys.stderr)
    labels = segment(
        grey,
        solid=args.solid,
        denoise=None if args.denoise == "none" else args.denoise,
        sigma=args.sigma,
        threshold=args.threshold,
        fill_holes=args.fill_holes,
        h=args.h,
        min_volume=args.min_volume,
        spacing=spacing,
        overlap=args.overlap if chunked else None,
        verbose=verbose,
    )
    if chunked and args.output.lower().endswith(".zarr"):
        with stage(f"writing {args.output} block by block", verbose=verbose):
            write_zarr(labels, args.output, overwrite=args.overwrite)
        return f"labels written to {args.output}"
    if chunked:
        with stage("computing the labels", verbose=verbose):
            labels = labels.compute()
    with stage(f"writing {args.output}", verbose=verbose):
        write_volume(args.output, labels, overwrite=args.overwrite)
    return f"{int(labels.max())} grains written to {args.output}"


if __name__ == "__main__":
    sys.exit(main())
