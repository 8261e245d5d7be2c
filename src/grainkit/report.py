"""A study report from a label volume: tables (CSV), figures (PNG) and a Markdown summary."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import numpy as np

from ._contacts import contacts
from ._correlation import correlation
from ._fabric import fabric
from ._io import read_volume
from ._measure import measure
from ._progress import stage
from ._shape import PROPERTIES, size_distribution
from ._spacing import Spacing, check_spacing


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
) -> Path:
    """Measure a label volume and write what a granular study reports.

    Writes into `out_dir`:

    - ``grains.csv``: ``measure`` with the shape columns (surface area, sphericity,
      convexity) and each grain's coordination;
    - ``contacts.csv``: one row per pair of touching grains;
    - ``size_distribution.csv``: the sieve curve (by volume) of the grains not cut by a face;
    - ``size_distribution.png``, ``coordination.png``, ``orientations.png`` (equal-area
      projection of the normals of the contacts between whole grains that share a voxel face),
      ``s2.png`` (S2 of the solid), ``slice.png`` and ``sphericity.png`` (the middle z-slice,
      labels and sphericity per grain), when matplotlib is installed;
    - ``summary.md``: the numbers and the figures.

    Parameters
    ----------
    labels_path : str or path-like
        Label volume (.tif, .tiff, .npy, .zarr), read whole.
    out_dir : str or path-like
        Directory to write into (made if missing).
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

    Returns
    -------
    Path
        The summary file.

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
    """
    sp = check_spacing(spacing, "report")
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    with stage(f"report: reading {labels_path}", verbose=verbose):
        labels = read_volume(labels_path, key=key)
    table = measure(
        labels, spacing=sp, min_volume=min_volume, properties=PROPERTIES, verbose=verbose
    )
    found = contacts(labels, spacing=sp)
    coordination = np.zeros(len(table), np.int64)
    pos = np.searchsorted(found.labels, table["label"])
    pos = np.minimum(pos, max(len(found.labels) - 1, 0))
    if len(found.labels):
        hit = found.labels[pos] == table["label"]
        coordination[hit] = found.coordination[pos[hit]]
    table["coordination"] = coordination
    table.to_csv(out / "grains.csv")
    found.to_table().to_csv(out / "contacts.csv")
    whole = table[~table["on_face"]] if (~table["on_face"]).any() else table
    psd = size_distribution(whole)
    psd.to_table().to_csv(out / "size_distribution.csv")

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
        d50 = float(np.median(table["equivalent_diameter"])) if len(table) else 1.0
        max_distance = min(2 * d50, min(labels.shape) * min(sp) / 4)
    with stage("report: S2 of the solid", verbose=verbose):
        distances, s2 = correlation(solid, max_distance, spacing=sp)

    figures = _figures(out, labels, table, psd, coordination[~table["on_face"]], directions,
                       kind, distances, s2, unit)  # fmt: skip
    lines = [
        f"# Granular study of `{Path(labels_path).name}`",
        "",
        f"- volume: {' x '.join(map(str, labels.shape))} voxels, spacing (dz, dy, dx) = "
        f"{sp} {unit}",
        f"- grains: {len(table)} ({int(table['on_face'].sum())} cut by a face of the scan)",
        f"- solid fraction: {float(solid.mean()):.4f}, porosity {1 - float(solid.mean()):.4f}",
        f"- contacts: {len(found)}; mean coordination of whole grains "
        f"{float(coordination[~table['on_face']].mean()) if (~table['on_face']).any() else 0:.2f}",
        f"- size distribution (whole grains, by volume, equivalent diameter in {unit}): "
        + ", ".join(f"{k} = {v:.4g}" for k, v in psd.summary().items()),
        f"- sphericity of whole grains: median {np.nanmedian(whole['sphericity']):.3f}; "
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
    summary = out / "summary.md"
    summary.write_text("\n".join(lines) + "\n")
    return summary


def _figures(
    out: Path,
    labels: np.ndarray,
    table: Any,
    psd: Any,
    coordination: np.ndarray,
    directions: np.ndarray,
    kind: str,
    distances: np.ndarray,
    s2: np.ndarray,
    unit: str,
) -> list[str]:
    """The PNG figures (none without matplotlib: the tables are the report)."""
    try:
        import matplotlib

        matplotlib.use("Agg", force=False)
        import matplotlib.pyplot as plt
    except ImportError:
        return []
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
    for name, draw in drawn.items():
        fig, ax = plt.subplots(figsize=(5, 4.2))
        draw(ax)
        fig.tight_layout()
        fig.savefig(out / name, dpi=110)
        plt.close(fig)
    return list(drawn)
