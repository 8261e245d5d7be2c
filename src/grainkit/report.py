"""A study report from a label volume: tables (CSV), figures (PNG) and a Markdown summary."""

from __future__ import annotations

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
from ._measure import measure
from ._paths import atomic_path, check_inputs, check_output
from ._progress import stage
from ._shape import PROPERTIES, size_distribution
from ._spacing import Spacing, check_spacing

#: The tables of a report, then its summary; the figures follow when matplotlib is installed.
TABLES = ("grains.csv", "contacts.csv", "size_distribution.csv")
SUMMARY = "summary.md"
FIGURES = (
    "size_distribution.png",
    "coordination.png",
    "orientations.png",
    "s2.png",
    "slice.png",
    "sphericity.png",
)
_KIND = {".csv": "CSV", ".md": "Markdown", ".png": "PNG"}


def _has_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def report_files() -> list[str]:
    """The names of the files `report` writes (the figures only with matplotlib)."""
    return [*TABLES, SUMMARY, *(FIGURES if _has_matplotlib() else ())]


def check_report_outputs(
    labels_path: str | os.PathLike,
    out_dir: str | os.PathLike,
    *,
    overwrite: bool = False,
    fn: str = "report",
    inputs: Iterable[str | os.PathLike] | None = None,
    hint: str = "overwrite=True",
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
    paths = [out / name for name in report_files()]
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
    spacing: Spacing = 1.0,
    unit: str = "voxels",
    min_volume: int = 1,
    key: str | None = None,
    max_distance: float | None = None,
    verbose: bool = False,
    overwrite: bool = False,
    missing_chunks: str = "error",
) -> Path:
    """Measure a label volume and write what a granular study reports.

    Writes into `out_dir`:

    - ``grains.csv``: ``measure`` with the shape columns (surface area, sphericity,
      convexity) and each grain's coordination;
    - ``contacts.csv``: one row per pair of touching grains;
    - ``size_distribution.csv``: the sieve curve (by volume) of the grains not cut by a face
      (of all grains, and said so, when every grain is cut);
    - ``size_distribution.png``, ``coordination.png``, ``orientations.png`` (equal-area
      projection of the normals of the contacts between whole grains that share a voxel face),
      ``s2.png`` (S2 of the solid), ``slice.png`` and ``sphericity.png`` (the middle z-slice,
      labels and sphericity per grain), when matplotlib is installed;
    - ``summary.md``: the numbers and the figures.

    Everything is computed before the first file is written, and every file is written under
    a temporary name and renamed into place at the end: an error leaves `out_dir` as it was.

    Parameters
    ----------
    labels_path : str or path-like
        Label volume (.tif, .tiff, .npy, .zarr), read whole.
    out_dir : str or path-like
        Directory to write into (made if missing). Its other files are left alone.
    spacing : float or (float, float, float), optional
        Voxel size, one number or ``(dz, dy, dx)``.
    unit : str, optional
        Unit of `spacing`, for the labels.
    min_volume : int, optional
        Grains with fewer voxels are left out of the tables.
    key : str, optional
        Array inside a zarr group.
    max_distance : float, optional
        Largest distance of S2, in the unit of `spacing`; default twice the median
        equivalent diameter, at most a quarter of the smallest extent.
    verbose : bool, optional
        Print a progress line per stage.
    overwrite : bool, optional
        Replace files of the report's names already in `out_dir` (each only by a file of its
        kind: a CSV, PNG or Markdown file, never a folder).
    missing_chunks : {"error", "fill"}, optional
        For a zarr input, as in `read_volume`.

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
        the input cannot be read (see `read_volume`).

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
    >>> summary = report(os.path.join(d, "labels.npy"), os.path.join(d, "out"), overwrite=True)
    """
    fn = "report"
    sp = check_spacing(spacing, fn)
    check_report_outputs(labels_path, out_dir, overwrite=overwrite)
    out = Path(out_dir)
    with stage(f"report: reading {labels_path}", verbose=verbose):
        labels = read_volume(labels_path, key=key, missing_chunks=missing_chunks)
    # One warning for the report, not one from each measurement it makes.
    warn_if_not_labels(labels, fn=fn)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", NotLabelsWarning)
        table = measure(
            labels, spacing=sp, min_volume=min_volume, properties=PROPERTIES, verbose=verbose
        )
    if not len(table):
        raise ValueError(
            f"{fn}: {os.fspath(labels_path)!r} holds no grain of {min_volume} voxels or more "
            f"(labels {int(labels.max()) if labels.size else 0} at most): nothing to report; "
            "nothing written"
        )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", NotLabelsWarning)
        found = contacts(labels, spacing=sp)
    coordination = np.zeros(len(table), np.int64)
    pos = np.searchsorted(found.labels, table["label"])
    pos = np.minimum(pos, max(len(found.labels) - 1, 0))
    if len(found.labels):
        hit = found.labels[pos] == table["label"]
        coordination[hit] = found.coordination[pos[hit]]
    table["coordination"] = coordination
    uncut = ~np.asarray(table["on_face"], bool)
    n_whole = int(uncut.sum())
    # With every grain cut by a face there is no whole grain to describe: the size and shape
    # lines then cover all grains, and say so.
    whole = table[uncut] if n_whole else table
    who = "whole grains" if n_whole else "all grains (none is whole: every one is cut by a face)"
    psd = size_distribution(whole)

    # Orientations of the contacts between whole grains: their normals (from the shared faces).
    assert found.geometry is not None  # connectivity 26
    # Contacts sharing a voxel face: edge and corner contacts, a few voxel pairs each, give
    # normals along the lattice's diagonals.
    faces = found.between_uncut() & (found.geometry["area"] > 0)
    normals = found.geometry["normal"][faces]
    directions = normals[np.isfinite(normals).all(axis=1)]
    kind = "contact normals"
    fab = fabric(directions) if len(directions) else None

    solid = labels > 0
    if max_distance is None:
        d50 = float(np.median(table["equivalent_diameter"]))
        max_distance = min(2 * d50, min(labels.shape) * min(sp) / 4)
    with stage("report: S2 of the solid", verbose=verbose):
        distances, s2 = correlation(solid, max_distance, spacing=sp)

    if n_whole:
        mean_coordination = f"{float(coordination[uncut].mean()):.2f}"
    else:
        mean_coordination = "none (every grain is cut by a face)"
    figures = list(FIGURES) if _has_matplotlib() else []
    lines = [
        f"# Granular study of `{Path(labels_path).name}`",
        "",
        f"- volume: {' x '.join(map(str, labels.shape))} voxels, spacing (dz, dy, dx) = "
        f"{sp} {unit}",
        f"- grains: {len(table)} ({len(table) - n_whole} cut by a face of the scan)",
        f"- solid fraction: {float(solid.mean()):.4f}, porosity {1 - float(solid.mean()):.4f}",
        f"- contacts: {len(found)}; mean coordination of whole grains {mean_coordination}",
        f"- size distribution ({who}, by volume, equivalent diameter in {unit}): "
        + ", ".join(f"{k} = {v:.4g}" for k, v in psd.summary().items()),
        f"- sphericity of {who}: median {np.nanmedian(whole['sphericity']):.3f}; "
        f"convexity: median {np.nanmedian(whole['convexity']):.3f}",
        f"- S2 of the solid: S2(0) = {s2[0]:.4f} over its centres, up to r = {distances[-1]:.4g}",
        (
            f"- fabric of the {kind} between whole grains ({fab.count}): eigenvalues "
            + ", ".join(f"{v:.3f}" for v in fab.eigenvalues)
            + f", deviatoric anisotropy {fab.anisotropy:.3f}"
            if fab is not None
            else f"- fabric: no {kind} between whole grains"
        ),
        "",
        "Tables: `grains.csv`, `contacts.csv`, `size_distribution.csv`.",
        "",
    ]
    lines += [f"![{name}]({name})" for name in figures]

    made = not out.exists()
    out.mkdir(parents=True, exist_ok=True)
    try:
        with ExitStack() as staged:

            def place(name: str) -> Path:
                return staged.enter_context(atomic_path(out / name, fn=fn))

            for name, t in zip(TABLES, (table, found.to_table(), psd.to_table()), strict=True):
                with open(place(name), "w", newline="") as f:
                    t.write_csv(f)
            place(SUMMARY).write_text("\n".join(lines) + "\n")
            if figures:
                _figures(place, labels, table, psd, coordination[uncut], directions, kind,
                         distances, s2, unit)  # fmt: skip
    except BaseException:
        if made:
            try:
                out.rmdir()  # only if it was made here and is still empty
            except OSError:
                pass
        raise
    return out / SUMMARY


def _figures(
    place: Callable[[str], Path],
    labels: np.ndarray,
    table: Any,
    psd: Any,
    coordination: np.ndarray,
    directions: np.ndarray,
    kind: str,
    distances: np.ndarray,
    s2: np.ndarray,
    unit: str,
) -> None:
    """The PNG figures, each saved to the path `place` gives for its name."""
    import matplotlib

    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt

    from . import plot

    drawn = {
        "size_distribution.png": lambda ax: plot.size_distribution(psd, ax=ax, unit=unit),
        "coordination.png": lambda ax: plot.coordination(coordination, ax=ax),
        "orientations.png": lambda ax: plot.equal_area(
            directions, ax=ax, title=f"{kind}, equal-area, lower hemisphere"
        ),
        "s2.png": lambda ax: plot.s2(distances, s2, ax=ax, unit=unit),
        "slice.png": lambda ax: plot.labels_slice(labels, ax=ax),
        "sphericity.png": lambda ax: plot.grain_values(
            labels, table["label"], table["sphericity"], name="sphericity", ax=ax
        ),
    }
    assert tuple(drawn) == FIGURES
    for name, draw in drawn.items():
        fig, ax = plt.subplots(figsize=(5, 4.2))
        try:
            draw(ax)
            fig.tight_layout()
            fig.savefig(place(name), dpi=110, format="png")
        finally:
            plt.close(fig)
