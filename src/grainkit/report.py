"""A study report from a label volume: tables (CSV), figures (PNG) and a Markdown summary."""

from __future__ import annotations

import json
import os
import warnings
from collections.abc import Callable, Iterable
from contextlib import ExitStack
from pathlib import Path
from typing import Any

import numpy as np

from ._contacts import contacts
from ._correlation import correlation
from ._fabric import fabric
from ._io import read_volume
from ._labels import NotLabelsWarning, warn_if_not_labels
from ._measure import PROPERTIES, measure
from ._paths import atomic_path, check_inputs, check_output
from ._progress import stage
from ._shape import size_distribution
from ._spacing import Spacing, check_spacing

#: The tables of a report, then its summary and record; the figures follow with matplotlib.
TABLES = ("grains.csv", "contacts.csv", "size_distribution.csv")
SUMMARY = "summary.md"
RECORD = "provenance.json"
FIGURES = (
    "size_distribution.png",
    "coordination.png",
    "orientations.png",
    "s2.png",
    "sections.png",
    "sphericity.png",
)
#: Sections a report may leave out, and the files that go with each.
SECTIONS = {
    "s2": ("s2.png",),
    "shape": ("sphericity.png",),
    "contacts": ("contacts.csv", "coordination.png", "orientations.png"),
    "figures": FIGURES,
}
#: Largest side of the central box S2 is computed on: S2 needs neither the whole sample nor
#: its memory (a float32 copy and FFT planes of the box).
S2_BOX = 192
_KIND = {".csv": "CSV", ".md": "Markdown", ".png": "PNG", ".json": "JSON"}


def _has_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def _check_skip(skip: Any, fn: str) -> tuple[str, ...]:
    if isinstance(skip, str) or not all(isinstance(k, str) for k in skip):
        raise TypeError(f"{fn}: skip must be a sequence of section names; got {skip!r}")
    bad = [k for k in skip if k not in SECTIONS]
    if bad:
        raise ValueError(
            f"{fn}: skip must name sections among {', '.join(SECTIONS)}; got {bad[0]!r}"
        )
    return tuple(skip)


def report_files(skip: Iterable[str] = ()) -> list[str]:
    """The names of the files `report` writes (the figures only with matplotlib)."""
    left = {name for k in skip for name in SECTIONS[k]}
    names = [*TABLES, SUMMARY, RECORD, *(FIGURES if _has_matplotlib() else ())]
    return [n for n in names if n not in left]


def check_report_outputs(
    labels_path: str | os.PathLike,
    out_dir: str | os.PathLike,
    *,
    overwrite: bool = False,
    fn: str = "report",
    inputs: Iterable[str | os.PathLike] | None = None,
    hint: str = "overwrite=True",
    skip: Iterable[str] = (),
) -> list[Path]:
    """Refuse a report that would lose something, before anything is read or written.

    `out_dir` may hold other files, and the input too: the report adds files of its own names.
    It must not be the input or lie inside it, and each file the report writes must not exist
    (unless `overwrite`, and then only as a file of its kind) nor be an input.

    Returns
    -------
    list of Path
        The files the report will write.

    Raises
    ------
    ValueError
        `out_dir` is the input, lies inside it, or is a file; a file of the report is an input
        or exists as a folder or a file of another kind.
    FileExistsError
        A file of the report exists and `overwrite` is False.
    TypeError
        `overwrite` is not a bool.
    """
    out = Path(out_dir)
    sources = [labels_path] if inputs is None else list(inputs)
    check_inputs(out, fn=fn, inputs=sources, folder=False)
    if os.path.lexists(out) and not out.is_dir():
        raise ValueError(
            f"{fn}: {os.fspath(out_dir)!r} is a file; the report is written into a folder"
        )
    paths = [out / name for name in report_files(_check_skip(tuple(skip), fn))]
    for path in paths:
        if out.is_dir():
            check_output(
                path,
                fn=fn,
                overwrite=overwrite,
                kind=_KIND[path.suffix],
                inputs=sources,
                hint=hint,
            )
        else:
            check_inputs(path, fn=fn, inputs=sources)
    if not isinstance(overwrite, bool):
        raise TypeError(f"{fn}: overwrite must be True or False; got {overwrite!r}")
    return paths


def report(
    labels_path: str | os.PathLike,
    out_dir: str | os.PathLike,
    *,
    spacing: Spacing | None = None,
    unit: str | None = None,
    min_volume: int = 1,
    key: str | None = None,
    max_distance: float | None = None,
    verbose: bool = False,
    overwrite: bool = False,
    missing_chunks: str = "error",
    grey: Any = None,
    mask: Any = None,
    crop: Any = None,
    skip: Iterable[str] = (),
    command: str = "report",
    argv: Any = None,
    parameters: dict | None = None,
) -> Path:
    """Measure a label volume and write what a granular study reports.

    Writes into `out_dir`:

    - ``grains.csv``: ``measure`` with the shape columns (surface area, sphericity,
      convexity) and each grain's coordination; centroids and boxes in the input's frame;
    - ``contacts.csv``: one row per pair of touching grains;
    - ``size_distribution.csv``: the sieve curve (by volume) of the whole grains, those no
      face of the volume (or of the crop) and no boundary of the mask cuts (of all grains,
      and said so, when every grain is cut);
    - ``size_distribution.png``, ``coordination.png``, ``orientations.png`` (equal-area
      projection of the normals of the contacts between whole grains that share a voxel face),
      ``s2.png`` (S2 of the solid), ``sections.png`` (z, y and x sections through the middle,
      the grains' boundaries drawn over the grey levels of `grey`, or over the labels) and
      ``sphericity.png`` (sphericity per grain), when matplotlib is installed;
    - ``summary.md``: the numbers and the figures;
    - ``provenance.json``: the grainkit version, every parameter, each input with its SHA-256,
      the voxel size and unit, the mask and the crop; with the record the command line wrote
      beside the labels (``<labels>.json``: the segmentation's threshold and parameters).

    Everything is computed before the first file is written, and every file is written under
    a temporary name and renamed into place at the end: an error leaves `out_dir` as it was.

    Parameters
    ----------
    labels_path : str or path-like
        Label volume (.tif, .tiff, .npy, .zarr), read whole.
    out_dir : str or path-like
        Directory to write into (made if missing). Its other files are left alone.
    spacing : float or (float, float, float), optional
        Voxel size, one number or ``(dz, dy, dx)``; default: the one stored in the file (in
        micrometres, see `read_volume`), else 1.
    unit : str, optional
        Unit of `spacing`, for the labels; default ``"um"`` when a voxel size is known, else
        ``"voxels"``.
    min_volume : int, optional
        Grains with fewer voxels are left out of the tables.
    key : str, optional
        Array inside a zarr group.
    max_distance : float, optional
        Largest distance of S2, in the unit of `spacing`; default twice the median
        equivalent diameter, at most a quarter of the smallest side of S2's box.
    verbose : bool, optional
        Print a progress line per stage.
    overwrite : bool, optional
        Replace files of the report's names already in `out_dir` (each only by a file of its
        kind: a CSV, PNG, JSON or Markdown file, never a folder).
    missing_chunks : {"error", "fill"}, optional
        For a zarr input, as in `read_volume`.
    grey : str, path-like or ndarray, optional
        The greyscale scan of the labels (same shape): drawn under the grains' boundaries,
        and the scan ``mask="auto"`` finds the sample in.
    mask : str, path-like, ndarray of bool or "auto", optional
        The sample, True inside (a file is read with `read_volume`; ``"auto"``:
        ``sample_mask(grey)``). Labels outside it are left out, grains its boundary cuts are
        cut (``on_face``), the porosity is that of the sample's voxels and S2 is computed on
        a box inside it.
    crop : ((z0, z1), (y0, y1), (x0, x1)), optional
        Report on this region of the volume only (None for a bound: the volume's own);
        coordinates in the tables stay in the input's frame. In Python, slicing an array
        (``labels[z0:z1, y0:y1, x0:x1]``) does the same, with coordinates in the slice's.
    skip : sequence of {"s2", "shape", "contacts", "figures"}, optional
        Sections left out: S2 (and its figure), the shape columns (surface area, sphericity,
        convexity), contacts (and coordination, fabric, their figures), every figure.
    command, argv, parameters
        For ``provenance.json``: the command that ran, its arguments and its parameters.

    Returns
    -------
    Path
        The summary file.

    Raises
    ------
    FileExistsError
        A file of the report exists in `out_dir` and `overwrite` is False.
    ValueError
        `out_dir` is the input, lies inside it, or is a file; a file of the report exists as a
        folder or as a file of another kind; the volume holds no grain of `min_volume` voxels;
        the input cannot be read (see `read_volume`); `grey` or `mask` is not of the labels'
        shape; the mask selects no voxel; the crop leaves the volume; ``mask="auto"``
        without `grey`; `skip` names an unknown section.
    TypeError
        `mask` is not a bool volume; `skip` is not a sequence of names.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> from grainkit.report import report
    >>> from grainkit.synthetic import make_packing
    >>> d = tempfile.mkdtemp()
    >>> np.save(os.path.join(d, "labels.npy"), make_packing(48, 30, seed=1))
    >>> summary = report(os.path.join(d, "labels.npy"), os.path.join(d, "out"))
    >>> sorted(p.name for p in summary.parent.glob("*.csv"))
    ['contacts.csv', 'grains.csv', 'size_distribution.csv']
    >>> summary = report(os.path.join(d, "labels.npy"), os.path.join(d, "out"), overwrite=True,
    ...                  crop=((8, 40), (None, None), (None, None)), skip=("s2",))
    """
    from ._mask import check_mask
    from ._provenance import crop_slices, in_input_frame, record

    fn = "report"
    skip = _check_skip(tuple(skip), fn)
    if spacing is not None:
        check_spacing(spacing, fn)
    if isinstance(mask, str) and mask == "auto" and grey is None:
        raise ValueError(f"{fn}: mask='auto' finds the sample in the scan: give grey= too")
    sources = [labels_path] + [p for p in (grey, mask) if isinstance(p, (str, os.PathLike))]
    sources = [p for p in sources if p != "auto"]
    check_report_outputs(labels_path, out_dir, overwrite=overwrite, inputs=sources, skip=skip)
    out = Path(out_dir)
    with stage(f"report: reading {labels_path}", verbose=verbose):
        labels, found_spacing = read_volume(
            labels_path, key=key, missing_chunks=missing_chunks, with_spacing=True
        )
    full_shape = tuple(int(n) for n in labels.shape)
    box = crop_slices(crop, full_shape, option=f"{fn}: crop")
    origin = tuple(int(b.start) for b in box)
    labels = labels[box]
    if spacing is not None:
        sp, unit, spacing_from = check_spacing(spacing, fn), unit or "um", "given"
    elif found_spacing is not None:
        sp, unit, spacing_from = _in_unit(found_spacing, unit), unit or "um", "metadata"
    else:
        sp, unit, spacing_from = check_spacing(1.0, fn), unit or "voxels", "default"
    image = None
    if grey is not None:
        image = read_volume(grey) if isinstance(grey, (str, os.PathLike)) else grey
        if tuple(image.shape) != full_shape:
            raise ValueError(
                f"{fn}: grey must have the shape of the labels {full_shape}; got "
                f"{tuple(image.shape)}"
            )
        image = image[box]
    sample, mask_info = None, None
    if mask is not None:
        if isinstance(mask, str) and mask == "auto":
            from ._sample import sample_mask

            sample = sample_mask(image, verbose=verbose)
            mask_info = {"from": "auto", "shape": "cylinder", "margin": 1.0}
        else:
            m = read_volume(mask) if isinstance(mask, (str, os.PathLike)) else mask
            if getattr(m, "shape", None) is not None and tuple(m.shape) != full_shape:
                raise ValueError(
                    f"{fn}: mask must have the shape of the labels {full_shape}; got "
                    f"{tuple(m.shape)}"
                )
            sample = m[box] if hasattr(m, "shape") else m
            mask_info = {"from": "file" if isinstance(mask, (str, os.PathLike)) else "array"}
        sample = check_mask(sample, labels, fn=fn, like_name="the labels (cropped)")
        mask_info["voxels_inside"] = int(np.count_nonzero(sample))
    # One warning for the report, not one from each measurement it makes.
    warn_if_not_labels(labels, fn=fn)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", NotLabelsWarning)
        props = () if "shape" in skip else PROPERTIES
        # Outside the sample there is no grain, and a grain at the sample's wall is cut.
        table = measure(
            labels,
            spacing=sp,
            min_volume=min_volume,
            properties=props,
            mask=sample,
            verbose=verbose,
        )
    if not len(table):
        raise ValueError(
            f"{fn}: {os.fspath(labels_path)!r} holds no grain of {min_volume} voxels or more "
            f"(labels {int(labels.max()) if labels.size else 0} at most): nothing to report; "
            "nothing written"
        )
    found = None
    coordination = np.zeros(len(table), np.int64)
    if "contacts" not in skip:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", NotLabelsWarning)
            # With the scan, a touching pair is a contact only where the grey levels show
            # continuous material across it.
            found = contacts(labels, spacing=sp, mask=sample, grey=image)
        pos = np.searchsorted(found.labels, table["label"])
        pos = np.minimum(pos, max(len(found.labels) - 1, 0))
        if len(found.labels):
            hit = found.labels[pos] == table["label"]
            coordination[hit] = found.coordination[pos[hit]]
        table["coordination"] = coordination
    uncut = ~np.asarray(table["on_face"], bool)
    n_whole = int(uncut.sum())
    # With every grain cut there is no whole grain to describe: the size and shape lines then
    # cover all grains, and say so.
    whole = table[uncut] if n_whole else table
    who = "whole grains" if n_whole else "all grains (none is whole: every one is cut)"
    psd = size_distribution(whole)

    directions, fab, kind = np.zeros((0, 3)), None, "contact normals"
    if found is not None:
        assert found.geometry is not None  # connectivity 26
        # Contacts sharing a voxel face: edge and corner contacts, a few voxel pairs each, give
        # normals along the lattice's diagonals.
        faces = found.between_uncut() & (found.geometry["area"] > 0)
        normals = found.geometry["normal"][faces]
        directions = normals[np.isfinite(normals).all(axis=1)]
        fab = fabric(directions) if len(directions) else None

    solid = labels > 0
    if sample is None:
        n_inside = labels.size
        solid_fraction = float(solid.mean())
    else:
        n_inside = int(np.count_nonzero(sample))
        solid_fraction = float(np.count_nonzero(solid & sample)) / n_inside
    s2_box, distances, s2 = None, np.zeros(0), np.zeros(0)
    if "s2" not in skip:
        s2_box = _s2_box(labels.shape, sample)
        if s2_box is not None:
            region = solid[s2_box]
            if max_distance is None:
                d50 = float(np.median(table["equivalent_diameter"]))
                max_distance = min(2 * d50, min(region.shape) * min(sp) / 4)
            with stage(f"report: S2 of the solid in a box of {region.shape}", verbose=verbose):
                distances, s2 = correlation(region, max_distance, spacing=sp)

    shifted = in_input_frame(table, origin, sp)
    if found is None:
        mean_coordination = "not computed (contacts left out)"
    elif n_whole:
        mean_coordination = f"{float(coordination[uncut].mean()):.2f}"
    else:
        mean_coordination = "none (every grain is cut)"
    figures = [] if "figures" in skip or not _has_matplotlib() else [
        n for n in report_files(skip) if n.endswith(".png")
    ]  # fmt: skip
    where = "sample (mask)" if sample is not None else "volume"
    lines = [
        f"# Granular study of `{Path(labels_path).name}`",
        "",
        f"- volume: {' x '.join(map(str, labels.shape))} voxels"
        + (f" (crop at z, y, x = {origin} of {' x '.join(map(str, full_shape))})" if crop else "")
        + f", spacing (dz, dy, dx) = {sp} {unit}",
        (f"- sample mask: {n_inside} voxels ({mask_info['from']})" if mask_info else
         "- sample: the whole volume (no mask)"),
        f"- grains: {len(table)} ({len(table) - n_whole} cut by a face of the scan"
        + (" or the crop" if crop else "") + (" or the mask's boundary" if sample is not None
                                              else "") + ")",
        f"- solid fraction of the {where}: {solid_fraction:.4f}, porosity "
        f"{1 - solid_fraction:.4f}",
        (f"- contacts: {len(found)}; mean coordination of whole grains {mean_coordination}"
         if found is not None else "- contacts: not computed"),
        f"- size distribution ({who}, by volume, equivalent diameter in {unit}): "
        + ", ".join(f"{k} = {v:.4g}" for k, v in psd.summary().items()),
    ]  # fmt: skip
    if "shape" not in skip:
        lines.append(
            f"- sphericity of {who}: median {np.nanmedian(whole['sphericity']):.3f}; "
            f"convexity: median {np.nanmedian(whole['convexity']):.3f}"
        )
    if len(s2):
        lines.append(
            f"- S2 of the solid in the central box {_box_text(s2_box, origin)}: "
            f"S2(0) = {s2[0]:.4f} (the solid fraction over its centres), up to "
            f"r = {distances[-1]:.4g} {unit}"
        )
    elif "s2" not in skip:
        lines.append("- S2: no box of the sample large enough")
    if found is not None:
        lines.append(
            f"- fabric of the {kind} between whole grains ({fab.count}): eigenvalues "
            + ", ".join(f"{v:.3f}" for v in fab.eigenvalues)
            + f", deviatoric anisotropy {fab.anisotropy:.3f}"
            if fab is not None
            else f"- fabric: no {kind} between whole grains"
        )
    if skip:
        lines.append(f"- left out: {', '.join(skip)}")
    tables = [n for n in TABLES if n in report_files(skip)]
    lines += [
        "",
        "Tables: " + ", ".join(f"`{n}`" for n in tables) + f". Provenance: `{RECORD}`.",
        "",
    ]
    lines += [f"![{name}]({name})" for name in figures]
    rec = record(
        command,
        inputs={"labels": labels_path}
        | ({"grey": grey} if isinstance(grey, (str, os.PathLike)) else {})
        | ({"mask": mask} if isinstance(mask, (str, os.PathLike)) and mask != "auto" else {}),
        outputs={n: out / n for n in report_files(skip)},
        parameters=parameters
        or {"min_volume": min_volume, "max_distance": max_distance, "skip": list(skip),
            "key": key},
        spacing=sp,
        unit=unit,
        spacing_from=spacing_from,
        mask=mask_info,
        crop=None if crop is None else {"zyx": [[b.start, b.stop] for b in box],
                                        "origin_zyx": list(origin),
                                        "input_shape": list(full_shape)},
        results={
            "grains": len(table),
            "whole_grains": n_whole,
            "solid_fraction": solid_fraction,
            "porosity": 1 - solid_fraction,
            "contacts": None if found is None else len(found),
            "s2_box_zyx": None if s2_box is None or not len(s2) else _box_list(s2_box, origin),
            "s2_max_distance": float(distances[-1]) if len(s2) else None,
        },
        argv=argv,
    )  # fmt: skip

    rec["input_record"] = _input_record(labels_path)
    if rec["input_record"] is not None:
        rec["results"]["threshold"] = (rec["input_record"].get("results") or {}).get("threshold")

    made = not out.exists()
    out.mkdir(parents=True, exist_ok=True)
    try:
        with ExitStack() as staged:

            def place(name: str) -> Path:
                return staged.enter_context(atomic_path(out / name, fn=fn))

            written = {"grains.csv": shifted, "size_distribution.csv": psd.to_table()}
            if found is not None:
                written["contacts.csv"] = in_input_frame(found.to_table(), origin, sp)
            for name in tables:
                with open(place(name), "w", newline="") as f:
                    written[name].write_csv(f)
            place(SUMMARY).write_text("\n".join(lines) + "\n")
            place(RECORD).write_text(json.dumps(rec, indent=2, ensure_ascii=False) + "\n")
            if figures:
                _figures(place, figures, labels, image, table, psd, coordination[uncut],
                         directions, kind, distances, s2, unit, sp, who)  # fmt: skip
    except BaseException:
        if made:
            try:
                out.rmdir()  # only if it was made here and is still empty
            except OSError:
                pass
        raise
    return out / SUMMARY


def _input_record(path: str | os.PathLike) -> dict | None:
    """The record the command line wrote beside the labels (``labels.tif.json``), if any: the
    segmentation's threshold and parameters travel with the report."""
    from ._provenance import sidecar

    try:
        found = json.loads(sidecar(path).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    return found if isinstance(found, dict) else None


def _in_unit(found: Any, unit: str | None) -> tuple[float, float, float]:
    """A voxel size read in micrometres, in `unit` when it is a length unit grainkit knows."""
    from ._io import _UM

    scale = _UM.get((unit or "um").strip().lower())
    return tuple(float(v) / (scale or 1.0) for v in found)  # type: ignore[return-value]


def _s2_box(shape: tuple[int, ...], sample: Any) -> tuple[slice, ...] | None:
    """The central box S2 is computed on: at most `S2_BOX` voxels a side, and (with a mask)
    shrunk about the sample's centre until every voxel lies in the sample."""
    if sample is None:
        centre = [n / 2 for n in shape]
        limit = list(shape)
    else:
        where = [np.flatnonzero(sample.any(axis=tuple(b for b in range(3) if b != a)))
                 for a in range(3)]  # fmt: skip
        centre = [(w[0] + w[-1] + 1) / 2 for w in where]
        limit = [int(w[-1] - w[0] + 1) for w in where]
    sides = [min(S2_BOX, n) for n in limit]
    while min(sides) >= 4:
        box = tuple(
            slice(max(0, int(round(c - s / 2))), min(n, int(round(c - s / 2)) + s))
            for c, s, n in zip(centre, sides, shape, strict=True)
        )
        if sample is None or bool(sample[box].all()):
            return box
        sides = [max(1, int(s * 0.9)) for s in sides]
    return None


def _box_list(box: tuple[slice, ...], origin: tuple[int, ...]) -> list[list[int]]:
    return [[int(b.start) + o, int(b.stop) + o] for b, o in zip(box, origin, strict=True)]


def _box_text(box: Any, origin: tuple[int, ...]) -> str:
    return ", ".join(f"{a}:{b}" for a, b in _box_list(box, origin))


def _figures(
    place: Callable[[str], Path],
    names: list[str],
    labels: np.ndarray,
    image: Any,
    table: Any,
    psd: Any,
    coordination: np.ndarray,
    directions: np.ndarray,
    kind: str,
    distances: np.ndarray,
    s2: np.ndarray,
    unit: str,
    spacing: tuple[float, float, float],
    who: str,
) -> None:
    """The PNG figures named, each saved to the path `place` gives for its name."""
    import matplotlib

    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt

    from . import plot

    drawn: dict[str, Callable[[Any], Any]] = {
        "size_distribution.png": lambda ax: plot.size_distribution(
            psd, ax=ax, unit=unit, title=f"size distribution of {who.split(' (')[0]}"
        ),
        "coordination.png": lambda ax: plot.coordination(coordination, ax=ax),
        "orientations.png": lambda ax: plot.equal_area(
            directions,
            ax=ax,
            title=f"{kind}, equal-area, lower hemisphere",
            density=len(directions) > 200,  # points saturate beyond a few hundred
        ),
        "s2.png": lambda ax: plot.s2(distances, s2, ax=ax, unit=unit, phase="solid"),
        "sphericity.png": lambda ax: plot.grain_values(
            labels, table["label"], table["sphericity"], name="sphericity", ax=ax
        ),
    }
    for name in names:
        if name == "sections.png":
            fig = plot.sections(labels, image=image, spacing=spacing)
            try:
                fig.savefig(place(name), dpi=110, format="png")
            finally:
                plt.close(fig)
            continue
        fig, ax = plt.subplots(figsize=(5, 4.2))
        try:
            drawn[name](ax)
            fig.tight_layout()
            fig.savefig(place(name), dpi=110, format="png")
        finally:
            plt.close(fig)
