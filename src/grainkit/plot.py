"""Figures of a granular study: sieve curve, coordination, orientations, S2, slices.

Every function draws on ``ax`` (a new figure's axes when not given) and returns the matplotlib
Axes. matplotlib is an optional dependency (``pip install grainkit[plot]``); it is imported
when a function is called.
"""

from __future__ import annotations

import numbers
from collections.abc import Mapping
from typing import Any

import numpy as np

# Re-exported: the maps and histograms of grain motions belong with the other plots.
from ._kinematics_plot import motion_histograms as motion_histograms
from ._kinematics_plot import motion_map as motion_map
from ._labels import check_label_dtype
from ._shape import SizeDistribution
from ._shape import size_distribution as _size_distribution


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise ImportError(
            "grainkit.plot needs matplotlib (pip install matplotlib, or grainkit[plot])"
        ) from e
    return plt


def _axes(ax: Any, **kwargs: Any) -> Any:
    if ax is not None:
        return ax
    return _pyplot().figure().add_subplot(**kwargs)


def _numbers(values: Any, *, fn: str, name: str, kinds: str = "iuf") -> np.ndarray:
    """``values`` as an array of real numbers (text, objects and complex values refused)."""
    a = np.asarray(values)
    # An empty list reads as float64: no value to be of another kind.
    if a.dtype.kind not in kinds and not (a.size == 0 and a.dtype.kind == "f"):
        raise TypeError(f"{fn}: {name} must hold real numbers; got dtype {a.dtype}")
    return a


def _one_d(values: Any, *, fn: str, name: str, kinds: str = "iuf") -> np.ndarray:
    a = _numbers(values, fn=fn, name=name, kinds=kinds)
    if a.ndim != 1:
        raise ValueError(f"{fn}: {name} must be 1-D; got shape {a.shape}")
    return a


def _real(value: Any, *, fn: str, name: str) -> float:
    """A finite real number (a bool or a string is refused rather than read as one)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{fn}: {name} must be a real number; got {value!r}")
    if not np.isfinite(float(value)):
        raise ValueError(f"{fn}: {name} must be finite; got {value}")
    return float(value)


def _volume(labels: Any, *, fn: str) -> Any:
    """A 3-D integer label volume with at least one voxel; NumPy, dask and other arrays are
    kept as they are, so that only the slice drawn is read."""
    if not (hasattr(labels, "shape") and hasattr(labels, "dtype")):
        labels = np.asarray(labels)
    check_label_dtype(labels.dtype, fn=fn)
    if len(labels.shape) != 3:
        raise ValueError(f"{fn}: labels must be a 3-D volume (z, y, x); got shape {labels.shape}")
    if 0 in labels.shape:
        raise ValueError(f"{fn}: labels has no voxel to draw; got shape {labels.shape}")
    return labels


def _slice_index(z: Any, nz: int, *, fn: str) -> int:
    """The slice ``z`` as an index in 0..nz-1: default the middle one; negative from the end,
    as in indexing."""
    if z is None:
        return nz // 2
    if isinstance(z, (bool, np.bool_)) or not isinstance(z, numbers.Integral):
        raise TypeError(f"{fn}: z must be an int (a slice index); got {z!r}")
    if not -nz <= int(z) < nz:
        raise ValueError(f"{fn}: z must be a slice index in 0..{nz - 1} (or -{nz}..-1); got {z}")
    return int(z) % nz


def size_distribution(
    distribution: Any, *, by: str = "volume", ax: Any = None, unit: str = "", title: str = ""
) -> Any:
    """The cumulative passing curve on a log size axis, with D10, D30, D50 and D60 marked.

    Parameters
    ----------
    distribution : SizeDistribution or Table
        From ``size_distribution``, or a ``measure`` table (its distribution ``by`` is taken).
    by : {"volume", "number"}, optional
        When a table is given: weigh grains by volume or count them.
    ax : matplotlib Axes, optional
    unit : str, optional
        Unit of the sizes, for the axis label.
    title : str, optional
        The first words of the title (default "size distribution"); Cu and Cc follow.

    Returns
    -------
    matplotlib Axes

    Raises
    ------
    TypeError, ValueError
        ``distribution`` is neither a SizeDistribution nor a table; a table that
        ``size_distribution`` refuses.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import grainkit as gk
    >>> from grainkit import plot
    >>> from grainkit.synthetic import make_packing
    >>> ax = plot.size_distribution(gk.measure(make_packing(48, 30, seed=1)))
    """
    if not isinstance(distribution, SizeDistribution) and not callable(
        getattr(distribution, "keys", None)
    ):
        raise TypeError(
            "plot.size_distribution: distribution must be a SizeDistribution or a measure "
            f"table; got {type(distribution).__name__}"
        )
    psd = (
        distribution
        if isinstance(distribution, SizeDistribution)
        else _size_distribution(distribution, by=by)
    )
    ax = _axes(ax)
    ax.semilogx(psd.size, 100 * psd.passing, "-", lw=2, drawstyle="steps-post")
    for name, d in (("D10", psd.d10), ("D30", psd.d30), ("D50", psd.d50), ("D60", psd.d60)):
        ax.axvline(d, ls=":", c="0.5", lw=1)
        ax.annotate(name, (d, 2), rotation=90, fontsize=8, color="0.3")
    ax.set_xlabel(f"equivalent diameter{f' ({unit})' if unit else ''}")
    ax.set_ylabel(f"passing (% by {psd.by})")
    ax.set_ylim(0, 100)
    _log_ticks(ax, np.asarray(psd.size, np.float64))
    head = title or "size distribution"
    ax.set_title(f"{head}, Cu = {psd.cu:.2f}, Cc = {psd.cc:.2f}", fontsize=10)
    return ax


def _log_ticks(ax: Any, sizes: np.ndarray) -> None:
    """Readable ticks on a log axis that may span less than a decade: 1, 2, 5 per decade (all
    of 1..9 over a narrow range) as plain numbers, none of matplotlib's crowded minor labels."""
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    finite = sizes[np.isfinite(sizes) & (sizes > 0)]
    if not finite.size:
        return
    decades = np.log10(finite.max() / finite.min()) if finite.size > 1 else 0.0
    subs = (1.0, 2.0, 5.0) if decades > 1.2 else (1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0)
    ax.xaxis.set_major_locator(LogLocator(base=10, subs=subs))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.xaxis.set_minor_formatter(NullFormatter())


def coordination(counts: Any, *, ax: Any = None) -> Any:
    """Histogram of coordination numbers (contacts per grain), one bar per integer.

    Parameters
    ----------
    counts : array_like of int
        Contacts of each grain, e.g. ``contacts(labels).coordination`` (leave out grains cut
        by the faces of the scan).
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes

    Raises
    ------
    TypeError
        ``counts`` does not hold numbers.
    ValueError
        A count is negative or not a whole number.
    """
    fn = "plot.coordination"
    c = _numbers(counts, fn=fn, name="counts").reshape(-1)
    if c.dtype.kind == "f":
        whole = np.isfinite(c) & (c == np.round(c))
        if not whole.all():
            i = int(np.flatnonzero(~whole)[0])
            raise ValueError(f"{fn}: counts must be whole numbers; got {c[i]} at {i}")
    if c.size and c.min() < 0:
        i = int(np.argmin(c))
        raise ValueError(f"{fn}: counts must be >= 0; got {c[i]} at {i}")
    c = c.astype(np.int64)
    ax = _axes(ax)
    top = int(c.max()) if c.size else 0
    ax.bar(np.arange(top + 1), np.bincount(c, minlength=top + 1), width=0.85)
    ax.set_xlabel("coordination number")
    ax.set_ylabel("grains")
    ax.set_title(f"coordination, mean {c.mean():.2f}" if c.size else "coordination", fontsize=10)
    return ax


def _unit_vectors(vectors: Any, *, fn: str) -> np.ndarray:
    v = _numbers(vectors, fn=fn, name="vectors")
    if v.shape == (3,) or v.shape == (0,):
        v = v.reshape(-1, 3)
    if v.ndim != 2 or v.shape[1] != 3:
        raise ValueError(f"{fn}: vectors must be (z, y, x) rows, shape (n, 3); got {v.shape}")
    v = v.astype(np.float64)
    n = np.linalg.norm(v, axis=1)
    return v[n > 0] / n[n > 0, None]


def rose(
    vectors: Any, *, plane: str = "zx", bins: int = 36, ax: Any = None, title: str | None = None
) -> Any:
    """Rose diagram of the directions of (z, y, x) vectors projected onto a plane.

    A vector and its opposite are the same direction (contact normals, branch vectors,
    axes): each is counted at both angles, so the rose is symmetric.

    Parameters
    ----------
    vectors : array_like of float, shape (n, 3)
        (z, y, x) components, any length (zero vectors are left out).
    plane : {"zx", "zy", "yx"}, optional
        The plane: the first letter is the vertical axis of the rose.
    bins : int, optional
        Sectors over the full circle.
    ax : matplotlib polar Axes, optional
    title : str, optional

    Returns
    -------
    matplotlib Axes
    """
    axes = {"z": 0, "y": 1, "x": 2}
    if plane not in ("zx", "zy", "yx"):
        raise ValueError(f"plot.rose: plane must be 'zx', 'zy' or 'yx'; got {plane!r}")
    v = _unit_vectors(vectors, fn="plot.rose")
    up, across = v[:, axes[plane[0]]], v[:, axes[plane[1]]]
    angle = np.arctan2(up, across)
    angle = np.concatenate([angle, angle + np.pi]) % (2 * np.pi)
    ax = _axes(ax, projection="polar")
    counts, edges = np.histogram(angle, bins=bins, range=(0, 2 * np.pi))
    ax.bar(edges[:-1], counts, width=edges[1] - edges[0], align="edge", alpha=0.8)
    ax.set_yticklabels([])
    ax.set_title(title or f"directions in the {plane[0]}-{plane[1]} plane", fontsize=10)
    return ax


def orientation_density(vectors: Any, points: Any, *, sigma: float = 3.0) -> np.ndarray:
    """The density of axial directions at unit ``points`` (m, 3), in multiples of a uniform one.

    Each direction (a vector and its opposite being one) spreads over the sphere as
    ``exp(f (|cos t| - 1))`` with ``f = 2 (1 + n / sigma**2)``: the exponential form of
    Kamb's counting circle, whose width shrinks with the number of directions ``n`` so that a
    uniform population stands ``sigma`` standard deviations below a significant cluster. ``f``
    is capped at 100 (a kernel falling to half at 6.7 degrees): with tens of thousands of
    contacts a narrower one draws the counting noise of a uniform population, not its shape.
    The mean over the data is divided by the kernel's mean over the sphere,
    ``(1 - exp(-f)) / f``, so that 1 is the density of directions spread uniformly.
    """
    v = _unit_vectors(vectors, fn="plot.orientation_density")
    g = np.asarray(points, np.float64).reshape(-1, 3)
    f = min(2.0 * (1.0 + len(v) / sigma**2), 100.0)
    out = np.zeros(len(g))
    for start in range(0, len(g), 256):  # a bounded (256, n) block at a time
        c = np.abs(g[start : start + 256] @ v.T)
        out[start : start + 256] = np.exp(f * (c - 1.0)).mean(axis=1)
    return out / ((1.0 - np.exp(-f)) / f)


def equal_area(
    vectors: Any,
    *,
    ax: Any = None,
    title: str | None = None,
    gridsize: int = 0,
    density: bool = False,
    **scatter: Any,
) -> Any:
    """Lambert equal-area projection of directions onto the lower hemisphere.

    A vector and its opposite are the same direction: each is turned to point down (z <= 0),
    then projected about the downward pole, ``(x, y) * sqrt(1 / (1 - z))`` for a unit
    ``(z, y, x)``, so that the horizontal directions lie on the unit circle and equal areas
    of the sphere cover equal areas of the disc (a uniform distribution looks uniform).

    Parameters
    ----------
    vectors : array_like of float, shape (n, 3)
        (z, y, x) components, e.g. contact normals or branch vectors.
    ax : matplotlib Axes, optional
    title : str, optional
    gridsize : int, optional
        0 draws one point per direction; a positive number a hexagonal density of that many
        cells across.
    density : bool, optional
        Contour the density of the directions instead (``orientation_density``: smoothed as
        structural geology does, in multiples of a uniform distribution, with a colour bar):
        readable for tens of thousands of contacts, where points saturate.
    **scatter
        Passed to ``ax.scatter``.

    Returns
    -------
    matplotlib Axes

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import numpy as np
    >>> from grainkit import plot
    >>> ax = plot.equal_area(np.random.default_rng(0).normal(size=(200, 3)))
    """
    v = _unit_vectors(vectors, fn="plot.equal_area")
    v = np.where(v[:, :1] > 0, -v, v)
    k = np.sqrt(1.0 / (1.0 - v[:, 0]))
    x, y = v[:, 2] * k, v[:, 1] * k
    ax = _axes(ax)
    if density:
        # The disc's grid projected back onto the lower hemisphere: r^2 = 1 + z, and the
        # horizontal part shrinks by sqrt(2 - r^2).
        gx, gy = np.meshgrid(np.linspace(-1, 1, 101), np.linspace(-1, 1, 101))
        r2 = gx**2 + gy**2
        inside = r2 <= 1.0
        scale = np.sqrt(np.clip(2.0 - r2, 0.0, None))
        points = np.stack([r2 - 1.0, gy * scale, gx * scale], axis=-1)[inside]
        d = np.full(gx.shape, np.nan)
        d[inside] = orientation_density(v, points)
        filled = ax.contourf(gx, gy, d, levels=10, cmap="viridis")
        ax.figure.colorbar(filled, ax=ax, shrink=0.8, label="multiples of uniform density")
    elif gridsize:
        ax.hexbin(x, y, gridsize=gridsize, extent=(-1, 1, -1, 1), mincnt=1)
    else:
        ax.scatter(x, y, **{"s": 4, "alpha": 0.6, **scatter})
    t = np.linspace(0, 2 * np.pi, 361)
    ax.plot(np.cos(t), np.sin(t), c="k", lw=1)
    ax.set_aspect("equal")
    ax.set_xlim(-1.05, 1.05)
    ax.set_ylim(-1.05, 1.05)
    ax.set_xticks([])
    ax.set_yticks([])
    ax.annotate("x", (1.0, 0), xytext=(4, 0), textcoords="offset points", va="center")
    ax.annotate("y", (0, 1.0), xytext=(0, 4), textcoords="offset points", ha="center")
    ax.set_title(title or "equal-area projection, lower hemisphere", fontsize=10)
    return ax


def s2(
    distances: Any,
    values: Any,
    *,
    phi: float | None = None,
    ax: Any = None,
    unit: str = "",
    phase: str = "phase",
) -> Any:
    """The two-point correlation S2(r) with its own limits phi and phi^2.

    Parameters
    ----------
    distances, values : array_like of float
        From ``correlation(phase, max_distance)``.
    phi : float, optional
        Volume fraction of the phase. Default ``values[0]``: S2 at 0 over the same centres
        as every other row, so that phi and phi^2 are those of the voxels S2 is computed
        on (the volume's fraction differs where centres stay away from the faces).
    ax : matplotlib Axes, optional
    unit : str, optional
        Unit of the distances, for the axis label.
    phase : str, optional
        What the phase is ("solid", "pore"), for the legend: its fraction is drawn as
        "<phase> fraction", not as a bare symbol.

    Returns
    -------
    matplotlib Axes

    Raises
    ------
    TypeError
        ``distances`` or ``values`` do not hold numbers; ``phi`` is not a number.
    ValueError
        ``distances`` and ``values`` are not 1-D, differ in length or are empty; ``phi`` is
        not finite.
    """
    fn = "plot.s2"
    d = _one_d(distances, fn=fn, name="distances").astype(np.float64)
    v = _one_d(values, fn=fn, name="values").astype(np.float64)
    if len(d) != len(v):
        raise ValueError(
            f"{fn}: distances and values must have equal lengths; got {len(d)} and {len(v)}"
        )
    if len(v) == 0:
        raise ValueError(f"{fn}: values is empty: there is no S2 to draw")
    p = float(v[0]) if phi is None else _real(phi, fn=fn, name="phi")
    ax = _axes(ax)
    ax.plot(d, v, "-", lw=2, label="S2(r)")
    ax.axhline(p, ls=":", c="0.4", label=f"{phase} fraction = {p:.3f}")
    ax.axhline(p * p, ls="--", c="0.4", label=f"({phase} fraction)² = {p * p:.3f}")
    ax.set_xlabel(f"r{f' ({unit})' if unit else ' (voxels)'}")
    ax.set_ylabel(f"S2 of the {phase}")
    ax.legend(fontsize=8)
    ax.set_title(f"two-point correlation of the {phase}", fontsize=10)
    return ax


def _label_colours(n: int) -> np.ndarray:
    rng = np.random.default_rng(12345)
    colours = np.concatenate([rng.uniform(0.15, 1.0, (n, 3)), np.ones((n, 1))], axis=1)
    colours[0] = 0
    return colours


def labels_slice(
    labels: Any,
    *,
    image: Any = None,
    z: int | None = None,
    alpha: float = 0.45,
    ax: Any = None,
) -> Any:
    """One z-slice of a label volume, each grain in its own colour, over a grey image.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
    image : array_like, shape (nz, ny, nx), optional
        The grey-level scan under the labels.
    z : int, optional
        The slice; default the middle one.
    alpha : float, optional
        Opacity of the labels over the image.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes

    Raises
    ------
    TypeError
        ``labels`` is not an integer volume, ``image`` does not hold numbers, ``z`` is not
        an int or ``alpha`` not a number.
    ValueError
        ``labels`` is not 3-D or has no voxel, ``image`` has another shape, ``z`` is not a
        slice of the volume, ``alpha`` is not in [0, 1].
    """
    fn = "plot.labels_slice"
    labels = _volume(labels, fn=fn)
    k = _slice_index(z, labels.shape[0], fn=fn)
    if _real(alpha, fn=fn, name="alpha") < 0 or alpha > 1:
        raise ValueError(f"{fn}: alpha must be in [0, 1]; got {alpha}")
    if image is not None:
        if not (hasattr(image, "shape") and hasattr(image, "dtype")):
            image = np.asarray(image)
        if image.dtype.kind not in "biuf":
            raise TypeError(f"{fn}: image must hold real numbers; got dtype {image.dtype}")
        if tuple(image.shape) != tuple(labels.shape):
            raise ValueError(
                f"{fn}: image must have the shape of labels {tuple(labels.shape)}; got "
                f"{tuple(image.shape)}"
            )
    lab = np.asarray(labels[k])
    ax = _axes(ax)
    if image is not None:
        ax.imshow(np.asarray(image[k]), cmap="gray")
    # Colours by rank of the labels in the slice: large label numbers need no big table.
    present, inverse = np.unique(lab, return_inverse=True)
    rank = inverse.reshape(lab.shape) + (0 if present[0] == 0 else 1)
    rgba = _label_colours(int(rank.max()) + 1)[rank]
    if image is not None:
        rgba[..., 3] = np.where(lab > 0, alpha, 0)
    ax.imshow(rgba, interpolation="nearest")
    ax.set_title(f"labels, z = {k}", fontsize=10)
    ax.set_axis_off()
    return ax


def grain_values(
    labels: Any,
    label: Any,
    values: Any,
    *,
    z: int | None = None,
    cmap: str = "viridis",
    name: str = "",
    ax: Any = None,
) -> Any:
    """One z-slice with every grain coloured by a value of its own (a per-grain colour map).

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
    label, values : array_like, shape (n,)
        Grains and their values, e.g. ``t["label"]`` and ``t["sphericity"]`` of a table;
        grains not listed and the background are left blank.
    z : int, optional
        The slice; default the middle one.
    cmap : str, optional
    name : str, optional
        Name of the value, for the colour bar.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes

    Raises
    ------
    TypeError
        ``labels`` is not an integer volume, ``label`` or ``values`` does not hold
        numbers, ``z`` is not an int.
    ValueError
        ``labels`` is not 3-D or has no voxel, ``z`` is not a slice of the volume, ``label``
        or ``values`` is not 1-D, they differ in length, ``label`` holds a number that is
        not whole or repeats a grain.
    """
    fn = "plot.grain_values"
    labels = _volume(labels, fn=fn)
    k = _slice_index(z, labels.shape[0], fn=fn)
    keys = _one_d(label, fn=fn, name="label")
    if keys.dtype.kind == "f":
        # A label column read back as floats (a CSV with gaps): whole numbers only.
        whole = np.isfinite(keys) & (keys == np.round(keys))
        if not whole.all():
            bad = keys[~whole][0]
            raise ValueError(f"{fn}: label must hold whole numbers (grain labels); got {bad}")
        keys = keys.astype(np.int64)
    vals = _one_d(values, fn=fn, name="values", kinds="biuf").astype(np.float64)
    if len(keys) != len(vals):
        raise ValueError(
            f"{fn}: label and values must have equal lengths; got {len(keys)} and {len(vals)}"
        )
    order = np.argsort(keys, kind="stable")
    keys, vals = keys[order], vals[order]
    if np.any(keys[1:] == keys[:-1]):
        raise ValueError(f"{fn}: label repeats grain {keys[1:][keys[1:] == keys[:-1]][0]}")
    lab = np.asarray(labels[k])
    pos = np.clip(np.searchsorted(keys, lab), 0, max(len(keys) - 1, 0))
    found = (keys[pos] == lab) & (lab > 0) if len(keys) else np.zeros(lab.shape, bool)
    shown = np.where(found, vals[pos] if len(keys) else 0.0, np.nan)
    ax = _axes(ax)
    im = ax.imshow(shown, cmap=cmap, interpolation="nearest")
    ax.figure.colorbar(im, ax=ax, label=name)
    ax.set_title(f"{name or 'value'} per grain, z = {k}", fontsize=10)
    ax.set_axis_off()
    return ax


def boundaries(section: Any) -> np.ndarray:
    """Which pixels of a 2-D label section lie on a grain's boundary: a pixel of a grain with a
    4-neighbour of another value (pore or another grain).

    Examples
    --------
    >>> lab = np.zeros((5, 5), np.uint32); lab[1:4, 1:4] = 7
    >>> boundaries(lab).astype(int)
    array([[0, 0, 0, 0, 0],
           [0, 1, 1, 1, 0],
           [0, 1, 0, 1, 0],
           [0, 1, 1, 1, 0],
           [0, 0, 0, 0, 0]])
    """
    a = np.asarray(section)
    edge = np.zeros(a.shape, bool)
    edge[:-1] |= a[:-1] != a[1:]
    edge[1:] |= a[1:] != a[:-1]
    edge[:, :-1] |= a[:, :-1] != a[:, 1:]
    edge[:, 1:] |= a[:, 1:] != a[:, :-1]
    return edge & (a > 0)


def sections(
    labels: Any,
    *,
    image: Any = None,
    index: tuple[int, int, int] | None = None,
    spacing: Any = 1.0,
    colour: str = "#ffd400",
    fig: Any = None,
) -> Any:
    """Three sections through a label volume (z, y and x), the grains' boundaries drawn over
    the grey levels of the scan, or over the grains in colour without one.

    A boundary is drawn on the pixels of each grain next to another grain or the pore, so
    that a reader can judge the segmentation against the grey levels.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
    image : array_like, shape (nz, ny, nx), optional
        The greyscale scan (its 0.5 % to 99.5 % grey levels stretched over the grey scale).
    index : (z, y, x), optional
        The sections; default the middle ones.
    spacing : float or (dz, dy, dx), optional
        Voxel size: the y and x sections are drawn with their true aspect.
    colour : str, optional
        Colour of the boundaries over the scan.
    fig : matplotlib Figure, optional

    Returns
    -------
    matplotlib Figure

    Raises
    ------
    TypeError
        ``labels`` is not an integer volume or ``image`` does not hold numbers.
    ValueError
        ``labels`` is not 3-D or empty, ``image`` has another shape, an index is outside the
        volume.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> from grainkit import plot
    >>> from grainkit.synthetic import make_sand_scan
    >>> scan = make_sand_scan(40, mean_radius=6, seed=1)
    >>> fig = plot.sections(scan.labels, image=scan.grey)
    >>> [ax.get_title() for ax in fig.axes]
    ['z = 20', 'y = 20', 'x = 20']
    """
    from matplotlib.colors import to_rgba

    from ._spacing import check_spacing

    fn = "plot.sections"
    labels = _volume(labels, fn=fn)
    shape = tuple(int(n) for n in labels.shape)
    if image is not None:
        if not (hasattr(image, "shape") and hasattr(image, "dtype")):
            image = np.asarray(image)
        if image.dtype.kind not in "biuf":
            raise TypeError(f"{fn}: image must hold real numbers; got dtype {image.dtype}")
        if tuple(image.shape) != shape:
            raise ValueError(
                f"{fn}: image must have the shape of labels {shape}; got {tuple(image.shape)}"
            )
    mid = tuple(n // 2 for n in shape) if index is None else tuple(index)
    if len(mid) != 3:
        raise ValueError(f"{fn}: index must be (z, y, x); got {index!r}")
    at = tuple(_slice_index(i, n, fn=fn) for i, n in zip(mid, shape, strict=True))
    dz, dy, dx = check_spacing(spacing, fn)
    cuts = [
        ("z", (at[0], slice(None), slice(None)), dy / dx),
        ("y", (slice(None), at[1], slice(None)), dz / dx),
        ("x", (slice(None), slice(None), at[2]), dz / dy),
    ]
    if fig is None:
        fig = _pyplot().figure(figsize=(12, 4.4))
    axes = fig.subplots(1, 3)
    if image is not None:
        sample = np.concatenate([np.asarray(image[c]).ravel() for _, c, _ in cuts]).astype(float)
        lo, hi = np.percentile(sample, [0.5, 99.5])
    line = np.array(to_rgba(colour))
    for ax, (name, cut, aspect) in zip(axes, cuts, strict=True):
        lab = np.asarray(labels[cut])
        edge = boundaries(lab)
        if image is not None:
            ax.imshow(np.asarray(image[cut]), cmap="gray", vmin=lo, vmax=hi, aspect=aspect,
                      interpolation="nearest")  # fmt: skip
            rgba = np.zeros(lab.shape + (4,))
            rgba[edge] = line
        else:
            present, inverse = np.unique(lab, return_inverse=True)
            rank = inverse.reshape(lab.shape) + (0 if present[0] == 0 else 1)
            rgba = _label_colours(int(rank.max()) + 1)[rank]
            rgba[edge] = (0.0, 0.0, 0.0, 1.0)
        ax.imshow(rgba, aspect=aspect, interpolation="nearest")
        ax.set_title(f"{name} = {at['zyx'.index(name)]}", fontsize=10)
        ax.set_xlabel({"z": "x", "y": "x", "x": "y"}[name], fontsize=9)
        ax.set_ylabel({"z": "y", "y": "z", "x": "z"}[name], fontsize=9)
        ax.tick_params(labelsize=8)
    what = "over the scan" if image is not None else "over the grains"
    fig.suptitle(f"grain boundaries {what}, sections through the volume", fontsize=10)
    fig.tight_layout()
    return fig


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
    >>> from grainkit.synthetic import make_soil_scan
    >>> soil = make_soil_scan(40, mean_radius=6, matrix=0.3, seed=1)
    >>> found = gk.segment(soil.grey, phases=3)
    >>> fig = gk.plot.segmentation(soil.grey, found, parameters={"phases": 3})
    >>> [ax.get_title() for ax in fig.axes]
    ['z = 20', 'y = 20', 'x = 20']
    """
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
    fig = sections(labels, image=grey, index=index, spacing=spacing, colour=colour, fig=fig)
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
