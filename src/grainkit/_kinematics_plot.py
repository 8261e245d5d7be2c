"""Figures of grain kinematics: displacement and rotation maps on a slice, and histograms.

Every function draws on ``ax`` (new axes when not given) and returns the matplotlib Axes (an
array of two for `motion_histograms`). matplotlib is imported when a function is called.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from ._labels import check_label_dtype

#: In-plane components (z, y, x indices) of a slice normal to each axis: (vertical, horizontal).
_PLANE = {0: (1, 2), 1: (0, 2), 2: (0, 1)}
_QUANTITIES = ("displacement", "rotation")


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise ImportError(
            "grain kinematics plots need matplotlib (pip install matplotlib, or grainkit[plot])"
        ) from e
    return plt


def _tracks(tracks: Any, fn: str, names: tuple[str, ...]) -> None:
    missing = [n for n in names if not isinstance(tracks, Mapping) or n not in tracks]
    if missing:
        raise TypeError(f"{fn}: tracks must be track's Table with {missing}; got {type(tracks)}")


def motion_map(
    labels0: Any,
    tracks: Any,
    *,
    quantity: str = "displacement",
    axis: int = 0,
    index: int | None = None,
    arrows: bool = True,
    ax: Any = None,
) -> Any:
    """A slice of scan 0's grains coloured by how far each moved or turned, with arrows.

    Parameters
    ----------
    labels0 : ndarray of int, shape (nz, ny, nx)
        The labels ``tracks`` was computed on.
    tracks : Table
        ``track``'s table.
    quantity : {"displacement", "rotation"}
        Colour by the length of the displacement (``spacing`` units) or by the rotation
        angle (degrees). Grains not converged are grey.
    axis : {0, 1, 2}
        The slice is normal to z, y or x.
    index : int, optional
        The slice's index along ``axis``; the middle one when omitted.
    arrows : bool
        Draw the in-plane component of each grain's displacement (or rotation axis, scaled by
        the angle) at its centroid in the slice.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes

    Raises
    ------
    TypeError
        ``labels0`` not integers, ``tracks`` not a track Table.
    ValueError
        An unknown ``quantity``, an ``axis`` other than 0, 1, 2, an ``index`` out of range,
        ``labels0`` not 3-D.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> from grainkit._motion_phantom import motion_phantom
    >>> from grainkit._track import track
    >>> ph = motion_phantom(64, attempts=300, seed=3)
    >>> ax = motion_map(ph.labels0, track(ph.grey0, ph.grey1, ph.labels0))
    >>> ax.get_title()
    'displacement, z = 32'
    """
    fn = "motion_map"
    lab = np.asarray(labels0)
    check_label_dtype(lab.dtype, fn=fn, name="labels0")
    if lab.ndim != 3:
        raise ValueError(f"{fn}: labels0 must be 3-D (z, y, x); got shape {lab.shape}")
    if quantity not in _QUANTITIES:
        raise ValueError(f"{fn}: quantity must be one of {_QUANTITIES}; got {quantity!r}")
    if axis not in (0, 1, 2) or isinstance(axis, bool):
        raise ValueError(f"{fn}: axis must be 0, 1 or 2; got {axis!r}")
    _tracks(tracks, fn, ("label", quantity, "converged"))
    n = lab.shape[axis]
    index = n // 2 if index is None else int(index)
    if not 0 <= index < n:
        raise ValueError(f"{fn}: index must be in [0, {n}); got {index}")
    plane = np.take(lab, index, axis=axis)
    vec = np.asarray(tracks[quantity], float)
    size = np.linalg.norm(vec, axis=1)
    size[~np.asarray(tracks["converged"], bool)] = np.nan
    order = np.argsort(tracks["label"])
    keys = np.asarray(tracks["label"])[order]
    pos = np.clip(np.searchsorted(keys, plane), 0, max(len(keys) - 1, 0))
    found = (plane > 0) & (keys[pos] == plane) if len(keys) else np.zeros(plane.shape, bool)
    image = np.full(plane.shape, np.nan)
    image[found] = size[order][pos[found]]

    plt = _pyplot()
    if ax is None:
        ax = plt.figure().add_subplot()
    cmap = plt.get_cmap("viridis").with_extremes(bad="0.85")
    shown = np.ma.masked_invalid(image)
    art = ax.imshow(shown, cmap=cmap, origin="lower", interpolation="nearest")
    ax.figure.colorbar(art, ax=ax, label="|displacement|" if quantity == "displacement"
                       else "rotation (degrees)")  # fmt: skip
    # Grains not converged or the pore space stay grey: draw the pore darker beneath.
    ax.imshow(np.ma.masked_where(plane > 0, np.ones(plane.shape)), cmap="gray", vmin=0, vmax=3,
              origin="lower", interpolation="nearest")  # fmt: skip
    if arrows and found.any():
        v, h = _PLANE[axis]
        labs = np.unique(plane[found])
        rows = order[np.searchsorted(keys, labs)]
        ii, jj = np.nonzero(found)
        which = plane[ii, jj]
        cnt = np.bincount(np.searchsorted(labs, which), minlength=len(labs))
        cy = np.bincount(np.searchsorted(labs, which), ii, len(labs)) / cnt
        cx = np.bincount(np.searchsorted(labs, which), jj, len(labs)) / cnt
        ok = np.isfinite(size[rows])
        ax.quiver(cx[ok], cy[ok], vec[rows][ok, h], vec[rows][ok, v], color="w",
                  angles="xy", scale_units="xy", scale=None)  # fmt: skip
    names = ("z", "y", "x")
    v, h = _PLANE[axis]
    ax.set_xlabel(names[h])
    ax.set_ylabel(names[v])
    ax.set_title(f"{quantity}, {names[axis]} = {index}")
    return ax


def motion_histograms(tracks: Any, *, bins: int = 40, ax: Any = None) -> Any:
    """Histograms of the converged grains' displacement lengths and rotation angles.

    Parameters
    ----------
    tracks : Table
        ``track``'s table.
    bins : int
        Bins of each histogram.
    ax : sequence of two matplotlib Axes, optional

    Returns
    -------
    ndarray of two matplotlib Axes

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> from grainkit._table import Table
    >>> t = Table({"label": np.arange(1, 4), "displacement": np.eye(3),
    ...            "rotation": 2 * np.eye(3), "converged": np.ones(3, bool)})
    >>> axes = motion_histograms(t)
    >>> [a.get_xlabel() for a in axes]
    ['|displacement|', 'rotation angle (degrees)']
    """
    fn = "motion_histograms"
    _tracks(tracks, fn, ("displacement", "rotation", "converged"))
    if isinstance(bins, bool) or not isinstance(bins, (int, np.integer)) or bins < 1:
        raise ValueError(f"{fn}: bins must be an int >= 1; got {bins!r}")
    plt = _pyplot()
    if ax is None:
        ax = plt.figure(figsize=(9, 3.5)).subplots(1, 2)
    axes = np.asarray(ax, dtype=object).reshape(-1)
    if len(axes) != 2:
        raise ValueError(f"{fn}: ax must be two Axes; got {len(axes)}")
    ok = np.asarray(tracks["converged"], bool)
    for a, name, label in zip(
        axes,
        ("displacement", "rotation"),
        ("|displacement|", "rotation angle (degrees)"),
        strict=True,
    ):
        a.hist(np.linalg.norm(np.asarray(tracks[name], float)[ok], axis=1), bins=int(bins))
        a.set_xlabel(label)
        a.set_ylabel("grains")
    return axes
