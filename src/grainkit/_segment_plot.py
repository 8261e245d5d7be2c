"""A figure to judge a segmentation by: sections of the scan with the grains' boundaries, the
intermediate phase and the outside of the sample drawn over the grey levels.

matplotlib is imported when the function is called.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

#: Tints of the intermediate phase and of the outside of the sample mask (RGBA).
INTERMEDIATE = (0.25, 0.55, 1.0, 0.4)
OUTSIDE = (0.0, 0.0, 0.0, 0.55)


def segmentation(
    grey: Any,
    labels: Any,
    *,
    intermediate: Any = None,
    mask: Any = None,
    index: tuple[int, int, int] | None = None,
    spacing: Any = 1.0,
    parameters: Mapping[str, Any] | None = None,
    colour: str = "#ffd400",
    fig: Any = None,
) -> Any:
    """Three sections (z, y and x) of a scan with the grains' boundaries drawn over it.

    The boundaries are those of `grainkit.plot.sections` (on the pixels of each grain next to
    another grain or to the pore), so that a reader can judge every split and every merger
    against the grey levels; the intermediate phase of a three-phase segmentation is tinted
    blue and the outside of the sample mask darkened.

    Parameters
    ----------
    grey : array_like, shape (nz, ny, nx)
        The scan (NumPy or dask; only the three sections are read).
    labels : array_like of int, shape (nz, ny, nx), or Phases
        The grains, e.g. from `segment`; the ``Phases`` that ``segment(..., phases=3)``
        returns gives its intermediate phase too.
    intermediate : array_like of bool, shape (nz, ny, nx), optional
        The intermediate phase (a fine matrix, clay), tinted.
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside: the outside is darkened.
    index : (z, y, x), optional
        The sections; default the middle ones.
    spacing : float or (dz, dy, dx), optional
        Voxel size: the y and x sections are drawn with their true aspect.
    parameters : mapping, optional
        The segmentation's parameters (e.g. ``{"threshold": 134.5, "sigma": 0.52}``),
        written in the title.
    colour : str, optional
        Colour of the boundaries.
    fig : matplotlib Figure, optional

    Returns
    -------
    matplotlib Figure

    Raises
    ------
    TypeError
        ``labels`` is not an integer volume, ``grey`` does not hold numbers, ``intermediate``
        or ``mask`` is not bool, ``parameters`` is not a mapping.
    ValueError
        A volume of another shape than ``labels``, or an index outside the volume.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import grainkit as gk
    >>> from grainkit._segment_plot import segmentation
    >>> from grainkit.synthetic import make_soil_scan
    >>> soil = make_soil_scan(40, mean_radius=6, matrix=0.3, seed=1)
    >>> found = gk.segment(soil.grey, phases=3)
    >>> fig = segmentation(soil.grey, found, parameters={"phases": 3})
    >>> [ax.get_title() for ax in fig.axes]
    ['z = 20', 'y = 20', 'x = 20']
    """
    from . import plot
    from ._segment import Phases
    from ._spacing import check_spacing

    fn = "segmentation"
    if isinstance(labels, Phases):
        if intermediate is None:
            intermediate = labels.intermediate
        labels = labels.grains
    if parameters is not None and not isinstance(parameters, Mapping):
        raise TypeError(f"{fn}: parameters must be a mapping; got {type(parameters).__name__}")
    shape = tuple(int(n) for n in getattr(labels, "shape", np.shape(labels)))
    overlays: list[tuple[str, Any, np.ndarray]] = []
    for name, volume, tint in (
        ("intermediate", intermediate, INTERMEDIATE),
        ("mask", mask, OUTSIDE),
    ):
        if volume is None:
            continue
        if not hasattr(volume, "dtype"):
            volume = np.asarray(volume)
        if volume.dtype != np.bool_:
            raise TypeError(f"{fn}: {name} must be a bool volume; got dtype {volume.dtype}")
        if tuple(volume.shape) != shape:
            raise ValueError(
                f"{fn}: {name} must have the shape of labels {shape}; got {tuple(volume.shape)}"
            )
        overlays.append((name, volume, np.asarray(tint, float)))
    fig = plot.sections(labels, image=grey, index=index, spacing=spacing, colour=colour, fig=fig)
    at = tuple(n // 2 for n in shape) if index is None else tuple(int(i) for i in index)
    dz, dy, dx = check_spacing(spacing, fn)
    cuts = [
        (at[0], slice(None), slice(None)),
        (slice(None), at[1], slice(None)),
        (slice(None), slice(None), at[2]),
    ]
    for ax, cut, aspect in zip(fig.axes[:3], cuts, (dy / dx, dz / dx, dz / dy), strict=True):
        for name, volume, rgba_of in overlays:
            section = np.asarray(volume[cut])
            where = section if name == "intermediate" else ~section
            rgba = np.zeros(section.shape + (4,))
            rgba[where] = rgba_of
            ax.imshow(rgba, aspect=aspect, interpolation="nearest")
    words = ["grain boundaries over the scan"]
    if intermediate is not None:
        words.append("intermediate phase in blue")
    if mask is not None:
        words.append("outside the sample darkened")
    title = ", ".join(words)
    if parameters:
        shown = ", ".join(f"{k} {_shown(v)}" for k, v in parameters.items())
        title += f"\n{shown}"
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    return fig


def _shown(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.4g}"
    if isinstance(value, tuple):
        return "(" + ", ".join(_shown(v) for v in value) + ")"
    return str(value)
