"""The ``grainkit`` command: segment a greyscale scan into grains, measure grains and their
contacts, grow set Voronoi cells, map the porosity, export grain surfaces and write a study
report from a label volume file. Every output gets a JSON record of where it came from."""

from __future__ import annotations

import argparse
import inspect
import math
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from ._progress import stage

DESCRIPTION = """\
Segment a greyscale 3-D scan into grains (a label volume: every voxel holds the number of its
grain, 0 is pore or background), measure the grains of a label volume and write one CSV table,
list their contacts, grow their set Voronoi cells, map the porosity, export their surfaces, or
write a study report.

Input files: TIFF stacks (.tif, .tiff), NumPy arrays (.npy), zarr (.zarr; --key picks an
array in a group), a folder or a quoted glob pattern of 2-D TIFF or PNG slices, or raw voxels
(.raw, .bin; give --shape and --dtype). Label volumes are of an integer type (uint8/16/32,
int32/64).

Voxel size: read from the input's metadata (OME or ImageJ TIFF, zarr attributes) when it holds
one, in micrometres (or in --unit), else 1 (lengths in voxels); --spacing overrides it.
"segment" writes it into the label volume (.tif, .zarr), so later commands find it there.

Sample and region: --mask FILE (a bool volume of the input's shape, True inside the sample)
or --mask auto (the sample found in the greyscale scan: the input of segment, --grey SCAN for
the other commands) leaves the voxels outside the sample out; --crop z0:z1,y0:y1,x0:x1 works
on that region only (an empty bound is the volume's own), and every coordinate written
(centroids, boxes, contact centres, map nodes, mesh vertices) is in the input's frame.

Volumes larger than memory: --chunks and/or --scheduler read the file chunk by chunk with
dask (never the whole volume at once) and work on every core, or on a dask cluster; the
results are those of the in-memory run.

Outputs: nothing but the named output is ever written or replaced. An output that is, holds or
lies inside the input is refused; an existing output is replaced only with --overwrite, and
only by a file of its kind (a CSV replaces a text file, a .zarr a zarr; never a folder of
other files). Every file is written under a temporary name beside it and renamed into place
when complete, so an interrupted run leaves the earlier result as it was. A damaged input (a
TIFF cut short, a zarr with chunk files missing or undecodable) is refused with one line.
Beside each output OUT, OUT.json records the grainkit version, the command line, every
parameter, each input with its SHA-256, the voxel size and unit, the threshold found, the mask
and the crop (a report keeps it in provenance.json)."""

EPILOG = """\
examples:
  grainkit segment scan.tif -o segmented.tif
  grainkit segment slices/ -o segmented.tif --spacing 12 --unit um
  grainkit segment core.tif -o segmented.tif --mask auto --crop 0:100,50:450,50:450
  grainkit segment scan.raw --shape 100,500,500 --dtype uint16 -o segmented.zarr --chunks 128
  grainkit measure segmented.tif -o grains.csv
  grainkit measure segmented.tif -o grains.csv --spacing 0.012 --unit mm --min-volume 50
  grainkit contacts segmented.tif -o contacts.csv --coordination coordination.csv
  grainkit voronoi segmented.tif -o cells.tif --porosity cells.csv
  grainkit porosity-map segmented.tif -o porosity.csv --half-width 10
  grainkit export segmented.tif -o grains.vtp
  grainkit report segmented.tif -o study --grey scan.tif
  grainkit pores pore-image.npy -o pores --spacing 5.345e-6
  grainkit track scan-0.tif scan-1.tif labels-0.tif -o tracks.csv
  grainkit measure scan-labels.zarr -o grains.csv --chunks 256
  grainkit measure scan-labels.zarr -o grains.csv --scheduler tcp://scheduler-host:8786

Run "grainkit measure --help" for the columns written, "grainkit segment --help" for the steps.
exit status: 0 done, 1 the input could not be read or measured or an output was refused
(nothing written), 2 wrong command line, 130 interrupted (Ctrl-C)."""

SEGMENT_HELP = """\
Label the grains of a greyscale scan and write the label volume (.tif, .npy, .zarr or .raw;
uint32, 0 for pore; a .raw file holds the voxels alone, in C order and the machine's byte
order): denoise (a Gaussian whose width is read from the scan by default, or --sigma),
binarise midway between the phases' grey levels (or --threshold otsu, or a grey level), split
touching grains at the saddles of the distance map and of the grey valleys between the grains'
bright cores (a peak must stand --h above the saddle to start a grain of its own; --valley 0
for the distance map alone), and drop grains below --min-volume voxels.
The threshold and the width found are printed and recorded in OUT.json. With --mask, the
histogram holds the sample's voxels only and no grain is labelled outside it.
The voxel size is read from the file's metadata when present (ImageJ or OME TIFF); --spacing
overrides it; a .tif or .zarr output stores it (OME-XML, zarr attributes). With --chunks, the
scan is read and segmented block by block (blocks overlap by --overlap voxels, at least the
largest grain's diameter) and the labels are written block by block to a .zarr output.

examples:
  grainkit segment scan.tif -o segmented.tif
  grainkit segment scan.tif -o segmented.tif --solid dark --sigma 1.2
  grainkit segment core.tif -o segmented.tif --mask auto
  grainkit segment big-scan.zarr -o segmented.zarr --chunks 256"""

MEASURE_HELP = """\
One row per grain, sorted by label, with these columns (L: the voxel size's unit, see
"grainkit --help"; voxels: voxel indices or counts):
{columns}
Centroids and boxes are in the input's frame, also with --crop; on_face also marks the grains
that a face of the crop cuts.

example (12 um voxels, lengths in mm, grains of 50 voxels or more):
  grainkit measure segmented.tif -o grains.csv --spacing 0.012 --unit mm --min-volume 50"""

CONTACTS_HELP = """\
One row per contact: contact number, label_a < label_b (contacts in the order of their pairs),
and the contact's geometry: area (shared voxel faces), centre, unit normal from label_a to
label_b, branch vector between the two centroids and its length. Two grains touch when voxels
of theirs are neighbours: across a face, an edge or a corner with --connectivity 26 (the
default), a face or an edge with 18, a face with 6; "corner" is the diagonal rule of
labelContacts (voxels that differ by one in z, y and x), numbered in its scan order, without
geometry. --coordination also writes each grain's number of contacts, and whether the grain
is cut (on_face: it reaches a face of the volume or of the crop, or the mask's boundary);
--exclude-cut leaves such grains out of it.

example:
  grainkit contacts segmented.tif -o contacts.csv --coordination coordination.csv"""

VORONOI_HELP = """\
Grow the set Voronoi cell of every grain: each pore voxel goes to the grain whose surface is
nearest (distances with the voxel size), and write the cells as a label volume (.tif, .npy,
.zarr or .raw; the labels of the grains). --reach N leaves voxels N voxels or more from every
grain as 0. With --mask, no cell reaches outside the sample. --porosity also writes each
cell's porosity (label, voxels, cell_voxels, porosity).

example:
  grainkit voronoi segmented.tif -o cells.tif --porosity cells.csv"""

POROSITY_MAP_HELP = """\
The porosity in cubes of 2 * --half-width + 1 voxels on a side centred on a grid of nodes
(--step voxels apart; default: cubes that tile the volume). The input is a label volume (0 is
pore) or a bool volume (True is solid). A .csv output holds one row per node: z, y, x (voxel
indices in the input's frame) and porosity; a .tif, .npy or .zarr output holds the grid of
porosities (float32), its nodes' origin and step in OUT.json. With --mask, voxels outside the
sample are left out of every cube (a cube with none left is NaN).

example:
  grainkit porosity-map segmented.tif -o porosity.csv --half-width 10"""

EXPORT_HELP = """\
The surface of every grain as a triangle mesh (marching cubes of each grain's box, smoothed
by a Gaussian of width --sigma voxels), all found in one pass over the volume. The output
says how they are written:
  OUT.vtp   one VTK PolyData file holding every grain, with a "label" field per point and per
            triangle (ParaView: colour by label, or Threshold to pick grains);
  OUT.ply   one binary PLY file holding every grain, with a label per vertex;
  OUT.vtm   a VTK multi-block file and a folder OUT/ of one .vtp per grain beside it;
  DIR       a new folder of one file per grain, grain_<label>.<--format> (stl, ply, vtp).
Coordinates are (x, y, z) in the unit of the voxel size, in the input's frame.

example:
  grainkit export segmented.tif -o grains.vtp
  grainkit export segmented.tif -o meshes --format stl"""

PORES_HELP = """\
The pore space of a pore image (a .npy, a .npz holding an array "im" or one array, or a TIFF;
True or nonzero = pore) measured into the folder DIR: pores.csv (one row per pore body:
volume, centroid, inscribed and equivalent diameters, surface area, the faces it touches),
throats.csv (one row per pair of touching pores), network.vtk (the network for ParaView),
pore_sizes.csv (the pore size distribution by volume, from the exact local thickness) and
transport.csv (permeability, formation factor and tortuosity along each axis of --axes, from
Stokes flow and diffusion on the network with OpenPNM, the 'pores' extra; an axis without a
percolating path gets NaN and the reason). Files of these names already in DIR are replaced
only with --overwrite; every output is checked before the image is read, and the files are
written once everything is computed.

example (Berea sandstone, 5.345 um voxels):
  grainkit pores berea.npz -o berea --spacing 5.345e-6"""

TRACK_HELP = """\
Every grain of LABELS0 (the labels of SCAN0) found in SCAN1, a later scan of the same sample:
one row per grain of TRACKS.csv with its displacement (z, y, x, in the unit of the voxel size),
its rotation vector (z, y, x components, degrees; its direction the axis, its length the angle)
of the rigid motion x1 = c0 + displacement + R (x0 - c0) about its centroid c0, the normalised
grey-level misfit left after registration, whether it converged, and with --labels1 the grain
of scan 1 it lands on. Each grain's grey levels (its surface and a margin, its neighbours left
out) are registered sub-voxel onto SCAN1; a rigid shift of the whole sample is found first
unless --guess gives one. Grains that fail keep their row (converged 0). With --chunks the
scans are read chunk by chunk (zarr or TIFF) and the result is the same.

example:
  grainkit track scan-0.tif scan-1.tif labels-0.tif -o tracks.csv --labels1 labels-1.tif"""

REPORT_HELP = """\
Measures a label volume and writes what a granular study reports into DIR: grains.csv (measure
with surface area, sphericity, convexity and coordination), contacts.csv, size_distribution.csv
(sieve curve of the whole grains, D10 ... D60, Cu, Cc), the figures (PNG, with matplotlib),
summary.md and provenance.json. DIR is made if missing; other files in it are left alone.
Files of these names already in DIR are replaced only with --overwrite. Everything is
computed before the first file is written, so an error leaves DIR as it was. --grey SCAN draws
the label boundaries over the scan's grey levels in the z, y and x sections, and keeps only the
contacts that the grey levels confirm (continuous material across the pair). S2 is computed on
a central box of the sample of at most 192^3 voxels; --no-s2, --no-shape (surface area,
sphericity, convexity), --no-contacts and --no-figures leave expensive sections out.

example (12 um voxels):
  grainkit report segmented.tif -o study --spacing 0.012 --unit mm --grey scan.tif"""

#: Commands that read a label volume (the others read a greyscale scan).
LABEL_COMMANDS = ("measure", "contacts", "voronoi", "porosity-map", "export", "report")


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
        p.add_argument(
            "--spacing",
            type=_spacing,
            metavar="S|Z,Y,X",
            help="voxel size (default: from the file's metadata, else 1)",
        )
        p.add_argument(
            "--unit",
            metavar="UNIT",
            help="unit of the voxel size: um (default when one is known), nm, mm, cm, m; a "
            "size from the metadata is converted into it",
        )
        p.add_argument(
            "--crop",
            type=_crop,
            metavar="Z0:Z1,Y0:Y1,X0:X1",
            help="work on this region only (voxel indices of the input, Z1 excluded; an empty "
            "bound is the volume's own); coordinates written stay in the input's frame",
        )
        p.add_argument(
            "--mask",
            metavar="FILE|auto",
            help="the sample: a bool volume of the input's shape (True inside), or auto to find "
            "it in the greyscale scan (a cylinder along z)",
        )
        if name != "segment":
            p.add_argument(
                "--grey",
                metavar="SCAN",
                help="the greyscale scan of the labels (same shape): for --mask auto"
                + (", and drawn under the label boundaries" if name == "report" else ""),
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
    g.add_argument(
        "--sigma",
        type=_sigma,
        metavar="S",
        help="filter width, voxels, or auto (read from the scan: the Gaussian's default)",
    )
    g.add_argument(
        "--threshold",
        type=_threshold,
        metavar="T",
        help="otsu, midpoint (between the phases' levels: the default) or a grey level",
    )
    g.add_argument(
        "--valley",
        type=float,
        metavar="V",
        help="how deep the grey valley between grains' cores must be (default 0.35; 0: none)",
    )
    g.add_argument(
        "--fill-holes", type=int, default=0, metavar="N", help="flip pockets/specks below N"
    )
    g.add_argument("--h", type=float, metavar="H", help="least peak height above a saddle")
    g.add_argument(
        "--min-volume", type=int, default=27, metavar="N", help="drop grains below N voxels"
    )
    g.add_argument("--overlap", type=int, metavar="N", help="with --chunks: block overlap")
    from ._measure import PROPERTIES, cli_columns

    m = command(
        "measure",
        "one row per grain: volume, centroid, box, inertia, shape",
        MEASURE_HELP.format(columns=cli_columns()),
    )
    m.add_argument(
        "--min-volume", type=int, default=1, metavar="N", help="skip grains of fewer voxels"
    )
    m.add_argument(
        "--properties",
        type=_properties,
        default=(),
        metavar="NAME[,NAME]",
        help=f"opt-in columns: {', '.join(PROPERTIES)}",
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
        "--coordination", metavar="COORD.csv", help="also write label, coordination per grain"
    )
    c.add_argument(
        "--exclude-cut", action="store_true", help="coordination of grains not cut by a face only"
    )
    v = command(
        "voronoi",
        "set Voronoi cells of the grains, as a label volume",
        VORONOI_HELP,
        out=("OUT", "cells to write: .tif, .npy, .zarr or .raw"),
    )
    v.add_argument("--reach", type=_positive, metavar="N", help="largest distance filled, voxels")
    v.add_argument("--porosity", metavar="CELLS.csv", help="also write each cell's porosity")
    pm = command(
        "porosity-map",
        "porosity in cubes on a grid of nodes",
        POROSITY_MAP_HELP,
        out=("OUT", "map to write: .csv (one row per node), .tif, .npy or .zarr"),
    )
    pm.add_argument(
        "--half-width", type=int, required=True, metavar="N", help="half side of the cubes"
    )
    pm.add_argument("--step", type=_positive, metavar="N", help="node spacing, voxels")
    e = command(
        "export",
        "every grain's surface as a mesh: one .vtp/.ply/.vtm or a folder of files",
        EXPORT_HELP,
        out=("OUT", ".vtp, .ply or .vtm file, or a new folder of one file per grain"),
    )
    e.add_argument(
        "--format",
        choices=("stl", "ply", "vtp"),
        default="stl",
        help="file per grain in a folder: its format (default stl)",
    )
    e.add_argument("--sigma", type=float, default=1.0, metavar="S", help="smoothing, voxels")
    e.add_argument("--step-size", type=_positive, default=1, metavar="N", help="marching step")
    e.add_argument(
        "--min-volume", type=int, default=1, metavar="N", help="skip grains of fewer voxels"
    )
    r = command(
        "report",
        "tables, figures and a summary of a granular study",
        REPORT_HELP,
        out=("DIR", "directory to write into"),
    )
    r.add_argument(
        "--min-volume", type=int, default=1, metavar="N", help="skip grains of fewer voxels"
    )
    tr = sub.add_parser(
        "track",
        help="every grain's displacement and rotation between two scans",
        description=TRACK_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    tr.add_argument("scan0", metavar="SCAN0", help="the first scan (greyscale)")
    tr.add_argument("scan1", metavar="SCAN1", help="the later scan, same shape")
    tr.add_argument("labels0", metavar="LABELS0", help="the labels of SCAN0")
    tr.add_argument("-o", "--output", required=True, metavar="TRACKS.csv", help="CSV to write")
    tr.add_argument("--labels1", metavar="LABELS1", help="the labels of SCAN1: adds label1")
    tr.add_argument("--mask", metavar="FILE", help="the sample: a bool volume, True inside")
    tr.add_argument(
        "--guess", type=_floats3, metavar="DZ,DY,DX", help="a displacement of the whole sample"
    )
    tr.add_argument(
        "--spacing", type=_spacing, default=1.0, metavar="S|Z,Y,X", help="voxel size (default 1)"
    )
    tr.add_argument("--chunks", type=_chunks, metavar="N[,N,N]", help="read with dask")
    tr.add_argument("--overwrite", action="store_true", help="replace an existing TRACKS.csv")
    tr.add_argument("-q", "--quiet", action="store_true", help="no progress lines")
    po = sub.add_parser(
        "pores",
        help="pore sizes, a pore network and its permeability and formation factor",
        description=PORES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    po.add_argument("input", metavar="IN", help="pore image: .npy, .npz or .tif")
    po.add_argument("-o", "--output", required=True, metavar="DIR", help="directory to write into")
    po.add_argument("--overwrite", action="store_true", help="replace this command's own files")
    po.add_argument(
        "--spacing", type=_spacing, default=1.0, metavar="S|Z,Y,X", help="voxel size (default 1)"
    )
    po.add_argument(
        "--axes", type=_axes, default=(0, 1, 2), metavar="A[,A]", help="flow axes (default 0,1,2)"
    )
    po.add_argument("-q", "--quiet", action="store_true", help="no progress lines")
    for flag, what in (
        ("--no-s2", "the two-point correlation"),
        ("--no-shape", "surface area, sphericity and convexity"),
        ("--no-contacts", "contacts, coordination and fabric"),
        ("--no-figures", "the PNG figures"),
    ):
        r.add_argument(flag, action="store_true", help=f"leave out {what}")
    return ap


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive int; got {text!r}")
    return value


def _crop(text: str) -> tuple[tuple[int | None, int | None], ...]:
    """``z0:z1,y0:y1,x0:x1`` (bounds may be empty) as three (start, stop) pairs."""
    parts = text.split(",")
    out = []
    for part in parts:
        ends = part.split(":")
        try:
            if len(ends) != 2:
                raise ValueError
            lo, hi = (int(e) if e.strip() else None for e in ends)
        except ValueError:
            lo = hi = -1
        if (lo is not None and lo < 0) or (hi is not None and hi < 0):
            raise argparse.ArgumentTypeError(
                f"expected Z0:Z1,Y0:Y1,X0:X1 of ints >= 0 (a bound may be empty); got {text!r}"
            )
        out.append((lo, hi))
    if len(out) != 3:
        raise argparse.ArgumentTypeError(f"expected three ranges Z0:Z1,Y0:Y1,X0:X1; got {text!r}")
    return tuple(out)


def _names(text: str) -> tuple[str, ...]:
    return tuple(t.strip() for t in text.split(",") if t.strip())


def _properties(text: str) -> tuple[str, ...]:
    # Checked before the volume is read, which may take minutes.
    from ._measure import check_properties

    try:
        return check_properties(_names(text), fn="measure")
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e).removeprefix("measure: properties: ")) from None


def _connectivity(text: str) -> int | str:
    if text == "corner":
        return text
    if text in ("6", "18", "26"):
        return int(text)
    raise argparse.ArgumentTypeError(f"expected 6, 18, 26 or corner; got {text!r}")


def _axes(text: str) -> tuple[int, ...]:
    parts = tuple(t.strip() for t in text.split(","))
    if not parts or any(t not in ("0", "1", "2") for t in parts) or len(set(parts)) < len(parts):
        raise argparse.ArgumentTypeError(
            f"expected distinct axes 0, 1 or 2 (e.g. 0,2); got {text!r}"
        )
    return tuple(int(t) for t in parts)


def _ints(text: str) -> tuple[int, ...]:
    try:
        parts = tuple(int(v) for v in text.split(","))
    except ValueError:
        parts = ()
    if len(parts) != 3 or min(parts) < 1:
        raise argparse.ArgumentTypeError(f"expected Z,Y,X of positive ints; got {text!r}")
    return parts


def _threshold(text: str) -> str | float:
    if text in ("otsu", "midpoint"):
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected otsu, midpoint or a number; got {text!r}"
        ) from None


def _sigma(text: str) -> str | float:
    if text == "auto":
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected auto or a number; got {text!r}") from None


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


class _Output(NamedTuple):
    """One output of a command: its path, what it is (for the checks) and how it is written."""

    path: str
    kind: str  # a kind of check_output, "zarr", "mesh folder", or "report"
    write: Callable[[Path], None] | None = None  # into a temporary file (atomic_path)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    command = "command"
    try:
        args = _parser().parse_args(argv)
        args.argv = list(sys.argv[1:] if argv is None else argv)
        command = args.command
        verbose = not args.quiet
        if command == "pores":
            return _pores(args, verbose)
        if command == "track":
            return _track(args, verbose)
        chunked = args.chunks is not None or args.scheduler is not None
        try:
            with ExitStack() as work:
                work.enter_context(_one_line_warnings(command))
                _check_options(args, chunked)
                _check_outputs(args)
                summary = _run(args, chunked, verbose, work)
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


def _track(args: argparse.Namespace, verbose: bool) -> int:
    """The track command: three volumes in, one table and its record out."""
    from ._paths import check_output
    from ._provenance import check_record, record, sidecar, write_record

    inputs = {"scan0": args.scan0, "scan1": args.scan1, "labels0": args.labels0}
    inputs |= {k: v for k, v in (("labels1", args.labels1), ("mask", args.mask)) if v}
    common = {"overwrite": args.overwrite, "inputs": list(inputs.values()), "hint": "--overwrite"}
    try:
        with _one_line_warnings("track"):
            check_output(args.output, fn="-o", kind="CSV", **common)
            check_record(sidecar(args.output), fn="-o", **common)
            if args.chunks is None:
                from ._io import read_volume

                def load(path: str) -> Any:
                    return read_volume(path)
            else:
                from ._io import open_volume

                def load(path: str) -> Any:
                    return open_volume(path, chunks=args.chunks)

            from ._track import track

            volumes = {name: load(path) for name, path in inputs.items()}
            with stage(f"tracking the grains of {args.labels0}", verbose=verbose):
                table = track(
                    volumes["scan0"],
                    volumes["scan1"],
                    volumes["labels0"],
                    spacing=args.spacing,
                    mask=volumes.get("mask"),
                    labels1=volumes.get("labels1"),
                    guess=args.guess,
                    verbose=verbose,
                )
            table.to_csv(args.output, overwrite=args.overwrite)
            converged = int(np.count_nonzero(table["converged"]))
            rec = record(
                "track",
                inputs=inputs,
                outputs={"tracks": args.output},
                parameters={"guess": args.guess, "chunks": args.chunks},
                spacing=args.spacing,
                unit="",
                spacing_from="--spacing",
                results={"grains": len(table), "converged": converged},
                argv=args.argv,
            )
            write_record(sidecar(args.output), rec, fn="-o")
    except (OSError, ValueError, TypeError, ImportError, MemoryError) as e:
        print(f"grainkit track: error: {e}", file=sys.stderr)
        return 1
    if verbose:
        print(
            f"grainkit track: {converged} of {len(table)} grains tracked, written to {args.output}",
            file=sys.stderr,
        )
    return 0


def _floats3(text: str) -> tuple[float, float, float]:
    try:
        parts = tuple(float(v) for v in text.split(","))
    except ValueError:
        parts = ()
    if len(parts) != 3 or not all(math.isfinite(v) for v in parts):
        raise argparse.ArgumentTypeError(f"expected DZ,DY,DX of finite numbers; got {text!r}")
    return parts  # type: ignore[return-value]


def _pores(args: argparse.Namespace, verbose: bool) -> int:
    """The pores command: its own options only, so nothing is given that it would drop."""
    from ._io import read_volume
    from ._pores import pores_job

    try:
        with _one_line_warnings("pores"), stage(f"pores of {args.input}", verbose=verbose):
            done = pores_job(
                args.input,
                args.output,
                spacing=args.spacing,
                axes=tuple(args.axes),
                overwrite=args.overwrite,
                hint="--overwrite",
                reader=read_volume,
            )
    except (OSError, ValueError, TypeError, ImportError, MemoryError) as e:
        print(f"grainkit pores: error: {e}", file=sys.stderr)
        return 1
    if verbose:
        n = len(done["network"].pores)
        print(f"grainkit pores: {n} pores written to {args.output}", file=sys.stderr)
    return 0


#: The library call each command hands the sample mask to.
_MASKED = {
    "segment": ("._segment", "segment"),
    "measure": ("._measure", "measure"),
    "contacts": ("._contacts", "contacts"),
    "voronoi": ("._voronoi", "set_voronoi"),
    "porosity-map": ("._porosity", "porosity_map"),
}


def _takes_mask(command: str) -> bool:
    """Whether the library call behind `command` takes ``mask=`` (export and report apply the
    mask themselves)."""
    import importlib

    if command not in _MASKED:
        return True
    module, name = _MASKED[command]
    func = getattr(importlib.import_module(module, __package__), name)
    return "mask" in inspect.signature(func).parameters


def _check_options(args: argparse.Namespace, chunked: bool) -> None:
    c = args.command
    if c == "report":
        if chunked or args.shape is not None or args.dtype is not None:
            raise TypeError(
                "--chunks, --scheduler and the raw-input options are not taken by report, which "
                "reads a .tif, .npy or .zarr label volume whole"
            )
    if args.mask is not None:
        if not _takes_mask(c):
            raise ValueError(
                f"--mask: {c} takes no sample mask in this version of grainkit; leave --mask "
                "out (the whole volume is then the sample) or crop to the sample with --crop"
            )
        if c == "voronoi" and args.porosity and not _takes(("._voronoi", "cell_porosity")):
            raise ValueError(
                "--mask: the cell porosities of --porosity take no sample mask in this version "
                "of grainkit; leave --porosity or --mask out"
            )
        if args.mask == "auto" and c != "segment" and getattr(args, "grey", None) is None:
            raise ValueError(
                f"--mask auto finds the sample in a greyscale scan, and {c} reads a label "
                "volume: give the scan with --grey SCAN, or a mask file with --mask FILE"
            )
    if args.unit is not None and not args.unit.strip():
        raise ValueError("--unit: expected the name of a length unit; got an empty one")
    if c == "segment" and args.unit is not None:
        from ._io import UNITS

        if args.unit not in UNITS and args.output.lower().endswith((".tif", ".tiff", ".zarr")):
            raise ValueError(
                f"--unit: a label volume stores its voxel size in one of {', '.join(UNITS)}; "
                f"got {args.unit!r}"
            )
    if c == "export" and args.sigma < 0:
        raise ValueError(f"--sigma must be >= 0 voxels; got {args.sigma}")
    if c == "porosity-map" and args.half_width < 0:
        raise ValueError(f"--half-width must be >= 0 voxels; got {args.half_width}")


def _takes(where: tuple[str, str]) -> bool:
    import importlib

    func = getattr(importlib.import_module(where[0], __package__), where[1])
    return "mask" in inspect.signature(func).parameters


def _volume_kind(path: str, fn: str) -> str:
    from ._io import _KINDS, output_format

    return _KINDS[output_format(path, fn=fn)]


def _outputs(args: argparse.Namespace) -> list[tuple[str, str, str]]:
    """(path, kind, option) of every data output of the command, records aside."""
    c, out = args.command, args.output
    if c in ("segment", "voronoi"):
        return [(out, _volume_kind(out, "-o"), "-o")] + (
            [(args.porosity, "CSV", "--porosity")] if c == "voronoi" and args.porosity else []
        )
    if c == "porosity-map":
        if out.lower().endswith(".csv"):
            return [(out, "CSV", "-o")]
        return [(out, _volume_kind(out, "-o"), "-o")]
    if c == "export":
        from ._export import export_kind

        return [(out, export_kind(out, fn="-o"), "-o")]
    found = [(out, "CSV", "-o")]
    if c == "contacts" and args.coordination:
        found.append((args.coordination, "CSV", "--coordination"))
    return found


def _check_outputs(args: argparse.Namespace) -> None:
    """Refuse, before anything is read or written, an output that would lose something: one
    that is, holds or lies inside an input, an existing one without --overwrite, one of
    another kind, and two outputs of one command on the same file. Records included."""
    from ._paths import check_inputs, check_output
    from ._provenance import check_record, sidecar

    inputs = [args.input] + [p for p in (getattr(args, "grey", None), args.mask) if p]
    inputs = [p for p in inputs if p != "auto"]
    common = {"overwrite": args.overwrite, "inputs": inputs, "hint": "--overwrite"}
    if args.command == "report":
        from .report import check_report_outputs

        check_report_outputs(args.input, args.output, fn="-o", **common)
        return
    check_inputs(args.output, fn="-o", inputs=inputs)  # before the format: says more
    found = _outputs(args)
    seen: dict[str, str] = {}
    for path, kind, option in found + [(str(sidecar(p)), "JSON", o) for p, _, o in found]:
        real = os.path.realpath(path)
        if real in seen:
            raise ValueError(
                f"{option}: {path!r} is the file of {seen[real]} as well; give the two outputs "
                "two files"
            )
        seen[real] = option
        if kind == "mesh folder":
            from ._export import check_mesh_folder

            check_mesh_folder(path, fn=option, **common)
        elif kind == "VTM":
            from ._export import check_multiblock

            check_multiblock(path, fn=option, **common)
        elif kind == "JSON":
            check_record(path, fn=option, **common)
        else:
            check_output(path, fn=option, kind=kind, **common)


class _Loaded(NamedTuple):
    """The input as a command works on it."""

    data: Any  # cropped
    spacing: Any  # float or (dz, dy, dx), in `unit`
    unit: str
    spacing_from: str  # "--spacing", "metadata" or "default"
    origin: tuple[int, int, int]  # of the crop, in the input's voxels
    shape: tuple[int, ...]  # of the input, before the crop
    crop: dict | None
    mask: Any  # cropped, or None
    mask_info: dict | None


def _layout(args: argparse.Namespace) -> dict:
    layout = {"shape": args.shape, "dtype": args.dtype}
    if args.shape is not None or args.dtype is not None:
        layout.update(byte_order=args.byte_order, offset=args.offset)
    layout["missing_chunks"] = args.missing_chunks
    return layout


def _resolve_spacing(args: argparse.Namespace, found: Any) -> tuple[Any, str, str]:
    """The voxel size to work with, its unit and where it came from."""
    from ._io import _UM

    if args.spacing is not None:
        return args.spacing, args.unit or "um", "--spacing"
    if found is not None:
        unit = args.unit or "um"
        scale = _UM.get(unit.strip().lower())
        if scale is None:  # a unit of the user's own: keep micrometres, and say so
            return tuple(found), "um", "metadata"
        return tuple(float(v) / scale for v in found), unit, "metadata"
    return 1.0, args.unit or "voxels", "default"


def _read(path: str, args: argparse.Namespace, chunked: bool, *, layout: dict | None = None) -> Any:
    if chunked:
        from ._io import open_volume

        return open_volume(
            path, key=args.key if layout else None, chunks=args.chunks, with_spacing=True,
            **(layout or {}),
        )  # fmt: skip
    from ._io import read_volume

    return read_volume(path, key=args.key if layout else None, with_spacing=True, **(layout or {}))


def _load(args: argparse.Namespace, chunked: bool, verbose: bool, work: ExitStack) -> _Loaded:
    """Read (or open lazily) the input, crop it, and read or find its mask."""
    with stage(f"reading {args.input}", verbose=verbose and not chunked):
        data, found = _read(args.input, args, chunked, layout=_layout(args))
    if chunked:
        work.enter_context(_scheduler(args.scheduler, verbose))
        if verbose:
            print(
                f"{args.input}: {data.shape} {data.dtype}, {data.npartitions} chunks "
                f"of {data.chunksize}",
                file=sys.stderr,
            )
    shape = tuple(int(n) for n in data.shape)
    from ._provenance import crop_slices

    box = crop_slices(args.crop, shape)
    origin = tuple(int(s.start) for s in box)
    spacing, unit, spacing_from = _resolve_spacing(args, found)
    if spacing_from == "metadata" and verbose:
        print(f"{args.input}: voxel size {spacing} {unit} from its metadata", file=sys.stderr)
    crop = None
    if args.crop is not None:
        crop = {
            "zyx": [[s.start, s.stop] for s in box],
            "origin_zyx": list(origin),
            "input_shape": list(shape),
        }
        data = data[box]
    mask, info = _mask(args, data if args.command == "segment" else None, shape, box, chunked,
                       verbose)  # fmt: skip
    return _Loaded(data, spacing, unit, spacing_from, origin, shape, crop, mask, info)  # type: ignore[arg-type]


def _mask(
    args: argparse.Namespace,
    grey: Any,
    shape: tuple[int, ...],
    box: tuple[slice, ...],
    chunked: bool,
    verbose: bool,
) -> tuple[Any, dict | None]:
    """The sample mask in the crop's frame, and its record; (None, None) without --mask."""
    if args.mask is None:
        return None, None
    from ._labels import is_dask

    if args.mask == "auto":
        from ._sample import sample_mask

        source = args.input if grey is not None else args.grey
        if grey is None:
            with stage(f"reading {args.grey}", verbose=verbose and not chunked):
                grey, _ = _read(args.grey, args, chunked)
            if tuple(grey.shape) != shape:
                raise ValueError(
                    f"--grey: the scan {args.grey!r} has shape {tuple(grey.shape)}, the labels "
                    f"{shape}; give the scan the labels were made from"
                )
            grey = grey[box]
        # The cylinder is fitted to the region worked on: a crop inside the core then keeps
        # its whole cross-section.
        mask = sample_mask(grey, verbose=verbose)
        info: dict = {"from": "auto", "scan": os.fspath(source), "shape": "cylinder", "margin": 1.0}
    else:
        with stage(f"reading {args.mask}", verbose=verbose and not chunked):
            mask, _ = _read(args.mask, args, chunked)
        if mask.dtype != np.bool_:
            raise TypeError(
                f"--mask: {args.mask!r} must be a bool volume (True inside the sample); got "
                f"dtype {mask.dtype}"
            )
        if tuple(mask.shape) != shape:
            raise ValueError(
                f"--mask: {args.mask!r} has shape {tuple(mask.shape)}; the input has {shape}"
            )
        mask = mask[box]
        info = {"from": "file", "path": os.fspath(args.mask)}
    inside = int(mask.sum().compute() if is_dask(mask) else np.count_nonzero(mask))
    if inside == 0:
        raise ValueError(
            "--mask: the mask selects no voxel" + (" in the crop" if args.crop else "")
        )
    info["voxels_inside"] = inside
    return mask, info


def _masked(kwargs: dict, mask: Any) -> dict:
    return kwargs if mask is None else {**kwargs, "mask": mask}


def _run(args: argparse.Namespace, chunked: bool, verbose: bool, work: ExitStack) -> str:
    """Read the input, compute, write every output and its record; returns the summary."""
    if args.command == "report":
        return _report(args, verbose)
    loaded = _load(args, chunked, verbose, work)
    run = {
        "segment": _segment,
        "measure": _measure,
        "contacts": _contacts,
        "voronoi": _voronoi,
        "porosity-map": _porosity_map,
        "export": _export,
    }[args.command]
    outputs, summary, results = run(args, loaded, chunked, verbose)
    _write_all(args, loaded, outputs, results, verbose)
    return summary


def _parameters(args: argparse.Namespace) -> dict:
    skip = {"command", "input", "output", "quiet", "overwrite", "mask", "crop", "spacing", "unit"}
    skip.add("argv")
    return {k: v for k, v in sorted(vars(args).items()) if k not in skip}


def _write_all(
    args: argparse.Namespace, loaded: _Loaded, outputs: list[_Output], results: dict, verbose: bool
) -> None:
    """Write every output into a temporary, then rename them all into place with their
    records: an error in one leaves every output as it was."""
    from ._paths import atomic_path
    from ._provenance import record, sidecar, write_record

    inputs = {"input": args.input}
    if loaded.mask_info is not None:
        if loaded.mask_info["from"] == "file":
            inputs["mask"] = args.mask
        elif getattr(args, "grey", None):
            inputs["grey"] = args.grey
    rec = record(
        "grainkit " + args.command,
        inputs=inputs,
        outputs={o.path: o.path for o in outputs},
        parameters=_parameters(args),
        spacing=loaded.spacing,
        unit=loaded.unit,
        spacing_from=loaded.spacing_from,
        mask=loaded.mask_info,
        crop=loaded.crop,
        results=results,
        argv=args.argv,
    )
    fn = f"grainkit {args.command}"
    with ExitStack() as staged:
        for out in outputs:
            if out.write is not None:
                with stage(f"writing {out.path}", verbose=verbose):
                    out.write(staged.enter_context(atomic_path(out.path, fn=fn)))
        for out in outputs:
            write_record(sidecar(out.path), {**rec, "output": out.path}, fn=fn)


def _csv(table: Any) -> Callable[[Path], None]:
    def write(tmp: Path) -> None:
        with open(tmp, "w", newline="") as f:
            table.write_csv(f)

    return write


def _volume_write(args: argparse.Namespace, loaded: _Loaded, volume: Any, verbose: bool) -> str:
    """Write a label or field volume to -o, with the voxel size where the format keeps it;
    returns the summary's words for it. (Written directly: write_volume and write_zarr write
    atomically themselves.)"""
    from ._io import UNITS, output_format, write_volume, write_zarr
    from ._labels import is_dask

    kind = output_format(args.output, fn="-o")
    keep = kind in ("tiff", "zarr") and loaded.spacing_from != "default" and loaded.unit in UNITS
    size = {"spacing": loaded.spacing, "unit": loaded.unit} if keep else {}
    if is_dask(volume) and kind == "zarr":
        with stage(f"writing {args.output} block by block", verbose=verbose):
            write_zarr(volume, args.output, overwrite=args.overwrite, **size)
        return f"written to {args.output}"
    if is_dask(volume):
        with stage("computing", verbose=verbose):
            volume = volume.compute()
    with stage(f"writing {args.output}", verbose=verbose):
        write_volume(args.output, volume, overwrite=args.overwrite, **size)
    return f"written to {args.output}"


def _segment(args: argparse.Namespace, loaded: _Loaded, chunked: bool, verbose: bool) -> tuple:
    from . import _segment as seg
    from ._labels import is_dask

    grey = loaded.data
    options: dict[str, Any] = dict(
        solid=args.solid,
        denoise=None if args.denoise == "none" else args.denoise,
        sigma=args.sigma,
        fill_holes=args.fill_holes,
        h=args.h,
        min_volume=args.min_volume,
        spacing=None if loaded.spacing_from == "default" else loaded.spacing,
    )
    # The values segment takes from the scan (its defaults, or the rules given), found here to
    # be printed and recorded; segment finds the same ones from the same scan and keywords.
    asked = dict(options, threshold=args.threshold, valley=args.valley)
    found = seg.segment_parameters(
        grey, mask=loaded.mask, verbose=verbose,
        **{k: asked[k] for k in ("solid", "denoise", "sigma", "threshold", "valley")},
    )  # fmt: skip
    threshold = float(found["threshold"])
    if isinstance(args.threshold, float):
        how = "given"
    elif args.threshold == "otsu" or (args.threshold is None and found["core"] is None):
        how = "Otsu"  # asked for, or a scan too small to read the phases' levels from
    else:
        how = "midpoint"
    if how != "given" and loaded.mask is not None:
        how += " inside the mask"
    if verbose:
        print(f"grainkit segment: threshold {threshold:g} ({how}), sigma {found['sigma']:g}",
              file=sys.stderr)  # fmt: skip
    kwargs = _masked(
        dict(asked, overlap=args.overlap if chunked else None, verbose=verbose), loaded.mask
    )
    labels = seg.segment(grey, **kwargs)
    words = _volume_write(args, loaded, labels, verbose)
    n = None if is_dask(labels) else (int(labels.max()) if labels.size else 0)
    results = {
        "threshold": threshold,
        "threshold_from": how,
        "sigma": found["sigma"],
        "core_level": found["core"],
        "grains": n,
    }
    summary = (f"{n} grains " if n is not None else "labels ") + words
    return [_Output(args.output, "volume")], summary, results


def _measure(args: argparse.Namespace, loaded: _Loaded, chunked: bool, verbose: bool) -> tuple:
    from ._measure import measure
    from ._provenance import in_input_frame

    table = measure(
        loaded.data,
        **_masked(
            dict(min_volume=args.min_volume, spacing=loaded.spacing,
                 properties=args.properties, verbose=verbose),
            loaded.mask,
        ),
    )  # fmt: skip
    table = in_input_frame(table, loaded.origin, loaded.spacing)
    return (
        [_Output(args.output, "CSV", _csv(table))],
        f"{len(table)} grains",
        {"grains": len(table)},
    )


def _contacts(args: argparse.Namespace, loaded: _Loaded, chunked: bool, verbose: bool) -> tuple:
    from ._contacts import contacts
    from ._provenance import in_input_frame

    options: dict[str, Any] = {"connectivity": args.connectivity}
    if loaded.spacing != 1.0:
        options["spacing"] = loaded.spacing
    found = contacts(loaded.data, verbose=verbose, **_masked(options, loaded.mask))
    outputs = [_Output(args.output, "CSV", _csv(in_input_frame(found.to_table(), loaded.origin,
                                                       loaded.spacing)))]  # fmt: skip
    if args.coordination:
        coordination = found.coordination_table(exclude_cut=args.exclude_cut)
        if not args.exclude_cut:
            coordination["on_face"] = found.on_face
        outputs.append(_Output(args.coordination, "CSV", _csv(coordination)))
    summary = f"{len(found)} contacts between {len(found.labels)} grains"
    return outputs, summary, {"contacts": len(found), "grains": len(found.labels)}


def _voronoi(args: argparse.Namespace, loaded: _Loaded, chunked: bool, verbose: bool) -> tuple:
    from ._labels import is_dask
    from ._voronoi import cell_porosity, set_voronoi

    kwargs = _masked(dict(reach=args.reach, spacing=loaded.spacing, verbose=verbose), loaded.mask)
    cells = set_voronoi(loaded.data, **kwargs)
    outputs = [_Output(args.output, "volume")]
    results: dict[str, Any] = {"cells_origin_zyx": list(loaded.origin)}
    if args.porosity:
        if is_dask(cells) and is_dask(loaded.data):
            cells = cells.persist()  # read twice: by the table and by the writer
        table = cell_porosity(loaded.data, cells, **_masked({"verbose": verbose}, loaded.mask))
        outputs.append(_Output(args.porosity, "CSV", _csv(table)))
        results["cells"] = len(table)
    words = _volume_write(args, loaded, cells, verbose)
    return outputs, "cells " + words, results


def _porosity_map(args: argparse.Namespace, loaded: _Loaded, chunked: bool, verbose: bool) -> tuple:
    from ._porosity import porosity_map
    from ._table import Table

    data = loaded.data
    binary = data if data.dtype == np.bool_ else data > 0
    values, nodes = porosity_map(
        binary, args.half_width, **_masked({"step": args.step, "verbose": verbose}, loaded.mask)
    )
    nodes = tuple(n + o for n, o in zip(nodes, loaded.origin, strict=True))
    step = args.step or 2 * args.half_width + 1
    results = {
        "nodes_origin_zyx": [int(n[0]) for n in nodes],
        "nodes_step": step,
        "nodes_shape": list(values.shape),
        "half_width": args.half_width,
        "mean_porosity": float(np.nanmean(values)) if values.size else None,
    }
    summary = f"porosity at {values.size} nodes"
    if args.output.lower().endswith(".csv"):
        z, y, x = np.meshgrid(*nodes, indexing="ij")
        table = Table({"z": z.ravel(), "y": y.ravel(), "x": x.ravel(), "porosity": values.ravel()})
        return [_Output(args.output, "CSV", _csv(table))], summary, results
    node_spacing = None
    if loaded.spacing_from != "default":
        from ._spacing import check_spacing

        node_spacing = tuple(step * s for s in check_spacing(loaded.spacing, "grainkit"))
    grid = loaded._replace(
        spacing=node_spacing or 1.0, spacing_from=loaded.spacing_from if node_spacing else "default"
    )
    words = _volume_write(args, grid, values, verbose)
    return [_Output(args.output, "volume")], summary + " " + words, results


def _export(args: argparse.Namespace, loaded: _Loaded, chunked: bool, verbose: bool) -> tuple:
    from ._export import write_meshes
    from ._labels import is_dask
    from ._spacing import check_spacing
    from ._surfaces import grain_meshes

    labels = loaded.data
    if loaded.mask is not None:
        # Voxels outside the sample belong to no grain: a grain's part beyond it is no surface.
        labels = labels * loaded.mask if is_dask(labels) else np.where(loaded.mask, labels, 0)
    meshes = grain_meshes(
        labels,
        spacing=loaded.spacing,
        step_size=args.step_size,
        sigma=args.sigma,
        min_volume=args.min_volume,
        verbose=verbose,
    )
    shift = np.asarray(loaded.origin, np.float64) * np.asarray(
        check_spacing(loaded.spacing, "grainkit")
    )
    if any(loaded.origin):
        meshes = [(lab, (v + shift).astype(v.dtype), f) for lab, v, f in meshes]
    with stage(f"writing {args.output}", verbose=verbose):
        write_meshes(args.output, meshes, fmt=args.format, overwrite=args.overwrite)
    triangles = sum(len(f) for _, _, f in meshes)
    summary = f"{len(meshes)} grain surfaces ({triangles} triangles) written to {args.output}"
    return [_Output(args.output, "mesh")], summary, {"grains": len(meshes), "triangles": triangles}


def _report(args: argparse.Namespace, verbose: bool) -> str:
    from .report import report

    mask: Any = args.mask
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
        grey=args.grey,
        mask=mask,
        crop=args.crop,
        skip=tuple(
            name
            for name, flag in (("s2", args.no_s2), ("shape", args.no_shape),
                               ("contacts", args.no_contacts), ("figures", args.no_figures))
            if flag
        ),
        command="grainkit report",
        argv=args.argv,
        parameters=_parameters(args),
    )  # fmt: skip
    return f"wrote {written}"


if __name__ == "__main__":
    sys.exit(main())
