"""Local porosity on a regular grid of cubic windows."""

from __future__ import annotations

from typing import Any

import numpy as np

from ._labels import is_dask
from ._progress import stage

_LEFT_OUT = 255  # the value porosityFieldBinary leaves out of every window


def node_grid(shape: tuple[int, ...], half_width: int, step: int) -> tuple[np.ndarray, ...]:
    """Node coordinates along each axis: ``half_width``, ``half_width + step``, ... inside the
    volume (so the first window lies entirely inside), or the middle voxel of a thinner axis."""
    return tuple(
        np.arange(min(half_width, max(n - 1, 0) // 2), n, step, dtype=np.int64) for n in shape
    )


def porosity_map(
    binary: Any,
    half_width: int,
    *,
    step: int | None = None,
    pore_value: int | bool = 1,
    mask: Any = None,
    verbose: bool = False,
) -> tuple[np.ndarray, tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """Porosity in cubic windows centred on a regular grid of nodes.

    Calls ``sorvix.porosityFieldBinary``: at each node, the fraction of pore voxels in the
    cube of ``2 * half_width + 1`` voxels on a side, clipped to the volume (a window cut by a
    face is the fraction of its voxels inside, not diluted by the outside).

    Parameters
    ----------
    binary : array_like of bool or uint8, shape (nz, ny, nx)
        The phases. Voxels equal to `pore_value` are pore, all others solid.
    half_width : int
        Half width of the windows, in voxels.
    step : int, optional
        Spacing of the nodes. Default ``2 * half_width + 1``: the windows tile the volume
        without overlapping, so that the nodes are independent samples.
    pore_value : int or bool, optional
        The value of `binary` that marks pore, default 1 (True). Use 0 (False) for a volume
        in which 1 or True marks the solid, e.g. ``labels > 0``.
    mask : array_like of bool, shape (nz, ny, nx), optional
        False marks voxels outside the sample, left out of every window (a window with no
        voxel left gives NaN).
    verbose : bool, optional
        Print a progress line.

    Returns
    -------
    porosity : ndarray of float32, shape (len(z), len(y), len(x))
        The pore fraction at each node, in 0..1.
    nodes : tuple of three ndarrays of int64
        The node coordinates ``(z, y, x)`` along each axis: node ``[i, j, k]`` is the voxel
        ``(z[i], y[j], x[k])``. The first node is ``half_width`` from the low faces.

    Raises
    ------
    TypeError
        `binary` is not bool or uint8, `mask` not bool, or `half_width`, `step` or
        `pore_value` not an int.
    ValueError
        `binary` is not 3-D, `half_width` negative, `step` below 1, `mask` of another shape,
        or no voxel equals `pore_value` in a volume of two or more values (a 0/255 image with
        the default pore_value=1).

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> solid = make_packing(64, 20, seed=0) > 0
    >>> phi, (z, y, x) = gk.porosity_map(solid, 10, pore_value=False)
    >>> phi.shape, z
    ((3, 3, 3), array([10, 31, 52]))
    """
    if is_dask(binary):
        from . import chunked

        return chunked.porosity_map(  # type: ignore[attr-defined,no-any-return]
            binary, half_width, step=step, pore_value=pore_value, mask=mask, verbose=verbose
        )
    import sorvix

    fn = "porosity_map"
    img = np.asarray(binary)
    half_width, step = check_arguments(img, half_width, step, pore_value)
    # The kernel averages voxel values: 0/1 images go in as they are (a bool volume is viewed
    # as uint8, no copy); any other coding is turned into 0/1 once.
    direct = (
        mask is None
        and int(pore_value) == 1
        and (img.dtype == np.bool_ or int(img.max(initial=0)) <= 1)
    )
    if direct:
        image = np.ascontiguousarray(img).view(np.uint8)
    else:
        image = (img == pore_value).view(np.uint8)
        # An 8-bit image thresholded to 0/255 with the default pore_value=1 would silently read
        # as all solid: a two-valued image without a single pore voxel is a coding mismatch.
        if img.size and not image.any() and int(img.min()) != int(img.max()):
            raise ValueError(
                f"{fn}: no voxel of binary equals pore_value={int(pore_value)}, yet it holds "
                f"{int(img.min())} and {int(img.max())}: pass the pore's value as pore_value"
            )
    if mask is not None:
        m = np.asarray(mask)
        if m.dtype != np.bool_:
            raise TypeError(f"{fn}: mask must be a bool array; got dtype {m.dtype}")
        if m.shape != img.shape:
            raise ValueError(f"{fn}: mask must have the shape of binary {img.shape}; got {m.shape}")
        image[~m] = _LEFT_OUT
    axes = node_grid(img.shape, half_width, step)
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3).astype(np.int32)
    porosity = np.zeros(len(grid), np.float32)
    with stage(f"porosity map ({len(grid)} windows)", verbose=verbose):
        # Windows are clipped to the volume: a half width beyond every extent is that extent
        # (and fits the kernel's int32).
        widths = np.full(len(grid), min(half_width, max(img.shape, default=0)), np.int32)
        sorvix.porosityFieldBinary(image, grid, widths, porosity)
    return porosity.reshape([len(a) for a in axes]), axes  # type: ignore[return-value]


def check_arguments(
    binary: Any, half_width: int, step: int | None, pore_value: int | bool
) -> tuple[int, int]:
    """Refuse what `porosity_map` cannot honour; return the half width and the node step."""
    fn = "porosity_map"
    if binary.dtype not in (np.bool_, np.uint8):
        raise TypeError(f"{fn}: binary must be bool or uint8; got dtype {binary.dtype}")
    if binary.ndim != 3:
        raise ValueError(f"{fn}: binary must be 3-D (z, y, x); got shape {binary.shape}")
    # A float would be truncated into another window size or node spacing: refused instead.
    for name, value in (("half_width", half_width), ("step", step), ("pore_value", pore_value)):
        if value is not None and not isinstance(value, (int, np.integer, np.bool_)):
            raise TypeError(f"{fn}: {name} must be an int; got {value!r}")
    half_width = int(half_width)
    if half_width < 0:
        raise ValueError(f"{fn}: half_width must be >= 0; got {half_width}")
    step = 2 * half_width + 1 if step is None else int(step)
    if step < 1:
        raise ValueError(f"{fn}: step must be >= 1; got {step}")
    if not 0 <= int(pore_value) <= 255:
        raise ValueError(f"{fn}: pore_value must be a uint8 value or bool; got {pore_value}")
    return half_width, step
