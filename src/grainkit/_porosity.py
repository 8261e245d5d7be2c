"""Local porosity on a regular grid of cubic windows."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np

from ._blocks import Aligned, reduce_blocks
from ._labels import is_dask
from ._mask import check_mask
from ._progress import stage

if TYPE_CHECKING:
    import dask.array as da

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
    pore_value: int | bool | None = None,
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
        The phases. A bool image is a **solid mask**: True is solid, False is pore, as
        ``labels > 0`` or a thresholded grain phase gives it (so ``porosity_map(labels > 0,
        ...)`` is the porosity). A uint8 image needs `pore_value`. Voxels equal to
        `pore_value` are pore, all others solid.
    half_width : int
        Half width of the windows, in voxels (whatever the voxel size: with voxels of other
        shapes than cubes, a window is a box of ``2 * half_width + 1`` voxels along each
        axis, longer along the coarse axes).
    step : int, optional
        Spacing of the nodes, in voxels. Default ``2 * half_width + 1``: the windows tile the
        volume without overlapping, so that the nodes are independent samples.
    pore_value : int or bool, optional
        The value of `binary` that marks pore. Default for a bool image: False (True is
        solid); required for a uint8 image (e.g. 0 for a 0/255 image of the solid, 255 for
        one of the pore). ``pore_value=True`` reads a bool image of the pore.
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside (a dask array for a dask volume; see "The sample mask" in
        the conventions guide): voxels outside are neither pore nor solid and are left out
        of every window, so each value is pore voxels over the window's voxels inside (a
        window with no voxel inside gives NaN).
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
        `pore_value` not an int; a uint8 image without `pore_value`.
    ValueError
        `binary` is not 3-D, `half_width` negative, `step` below 1, `mask` of another shape
        or selecting no voxel, or no voxel equals `pore_value` in a volume of two or more
        values (a 0/255 image with pore_value=1). A dask `mask` for a NumPy `binary` raises
        TypeError.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> solid = make_packing(64, 20, seed=0) > 0       # True is solid
    >>> phi, (z, y, x) = gk.porosity_map(solid, 10)
    >>> phi.shape, z
    ((3, 3, 3), array([10, 31, 52]))
    >>> bool(abs(phi.mean() - (1 - solid[:63, :63, :63].mean())) < 1e-6)
    True
    """
    if is_dask(binary):
        return _dask_porosity_map(
            binary, half_width, step=step, pore_value=pore_value, mask=mask, verbose=verbose
        )
    import sorvix

    img = np.asarray(binary)
    half_width, step, pore_value = check_arguments(img, half_width, step, pore_value)
    m = check_mask(mask, img, fn="porosity_map", like_name="binary")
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
        if img.size:
            _check_coding(int(img.min()), int(img.max()), bool(image.any()), pore_value)
    if m is not None:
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


def _check_coding(lo: int, hi: int, any_pore: bool, pore_value: int | bool) -> None:
    """An 8-bit image thresholded to 0/255 with the default pore_value=1 would silently read as
    all solid: a two-valued image without a single pore voxel is a coding mismatch."""
    if not any_pore and lo != hi:
        raise ValueError(
            f"porosity_map: no voxel of binary equals pore_value={int(pore_value)}, yet it "
            f"holds {lo} and {hi}: pass the pore's value as pore_value"
        )


def check_arguments(
    binary: Any, half_width: int, step: int | None, pore_value: int | bool | None
) -> tuple[int, int, int | bool]:
    """Refuse what `porosity_map` cannot honour; return the half width, the node step and the
    pore value (False for a bool image without one: True is solid)."""
    fn = "porosity_map"
    if binary.dtype not in (np.bool_, np.uint8):
        raise TypeError(f"{fn}: binary must be bool or uint8; got dtype {binary.dtype}")
    if pore_value is None:
        if binary.dtype != np.bool_:
            raise TypeError(
                f"{fn}: a uint8 image needs pore_value= (the value that marks pore, e.g. 0 for "
                "a 0/255 image of the solid); a bool image is read as True = solid"
            )
        pore_value = False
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
    return half_width, step, pore_value


def _chunk_windows(
    img: np.ndarray,
    origin: tuple[int, ...],
    size: tuple[int, ...],
    halo: tuple,
    axes: tuple[np.ndarray, ...],
    half: int,
    pore_value: Any,
) -> tuple[Any, ...]:
    return _block_window_sums(img, None, origin, axes, half, pore_value)


def _chunk_windows_masked(
    img: np.ndarray,
    counted: np.ndarray,
    origin: tuple[int, ...],
    size: tuple[int, ...],
    halo: tuple,
    axes: tuple[np.ndarray, ...],
    half: int,
    pore_value: Any,
) -> tuple[Any, ...]:
    return _block_window_sums(img, counted, origin, axes, half, pore_value)


def _block_window_sums(
    img: np.ndarray,
    counted: np.ndarray | None,
    origin: tuple[int, ...],
    axes: tuple[np.ndarray, ...],
    half: int,
    pore_value: Any,
) -> tuple[Any, ...]:
    """Per node whose window meets the chunk: (node index ranges, pore and counted voxel sums);
    ``counted`` marks the voxels that count (all, when None)."""
    pore = (img == pore_value) if counted is None else (img == pore_value) & counted
    tables = [pore] if counted is None else [pore, counted]
    ranges, bounds = [], []
    for a, (o, nodes) in enumerate(zip(origin, axes, strict=True)):
        s = img.shape[a]
        lo = np.clip(nodes - half - o, 0, s)
        hi = np.clip(nodes + half + 1 - o, 0, s)
        hit = np.flatnonzero(hi > lo)
        ranges.append((int(hit[0]), int(hit[-1]) + 1) if len(hit) else (0, 0))
        bounds.append((lo[hit], hi[hit]))
    stats = (int(img.min()), int(img.max()), bool((img == pore_value).any())) if img.size else None
    if any(r[0] == r[1] for r in ranges):
        return tuple(ranges), None, stats
    sums = []
    for t in tables:
        # Summed-volume table with a zero plane before each axis: any box sum in 8 lookups.
        c = np.zeros(tuple(n + 1 for n in t.shape), np.int64)
        c[1:, 1:, 1:] = t.cumsum(0, dtype=np.int64).cumsum(1).cumsum(2)
        (z0, z1), (y0, y1), (x0, x1) = bounds
        z0, z1 = z0[:, None, None], z1[:, None, None]
        y0, y1 = y0[None, :, None], y1[None, :, None]
        total = (
            c[z1, y1, x1] - c[z0, y1, x1] - c[z1, y0, x1] - c[z1, y1, x0]
            + c[z0, y0, x1] + c[z0, y1, x0] + c[z1, y0, x0] - c[z0, y0, x0]
        )  # fmt: skip
        sums.append(total)
    if counted is None:
        sizes = [(hi - lo) for lo, hi in bounds]
        sums.append(sizes[0][:, None, None] * sizes[1][None, :, None] * sizes[2][None, None, :])
    return tuple(ranges), tuple(sums), stats


def _add_windows(shape: tuple[int, ...]) -> Callable[..., tuple[Any, ...]]:
    def add(*parts: tuple) -> tuple[Any, ...]:
        total = np.zeros((2, *shape), np.int64)
        seen = [s for _, _, s in parts if s is not None]
        stats = (
            (min(s[0] for s in seen), max(s[1] for s in seen), any(s[2] for s in seen))
            if seen
            else None
        )
        for ranges, sums, _ in parts:
            if sums is None:
                continue
            if isinstance(ranges, np.ndarray):  # an already added total
                total += sums
                continue
            sl = tuple(slice(a, b) for a, b in ranges)
            total[0][sl] += sums[0]
            total[1][sl] += sums[1]
        return (np.zeros(0), total, stats)

    return add


def _dask_porosity_map(
    binary: da.Array,
    half_width: int,
    *,
    step: int | None = None,
    pore_value: int | bool | None = None,
    mask: Any = None,
    verbose: bool = False,
) -> tuple[np.ndarray, tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """``grainkit.porosity_map`` of a dask volume: per-chunk integer window sums, added.

    Each window's pore and counted voxels are exact integers summed over the chunks it meets,
    then divided as the kernel divides (``float32(sum) / float32(count)``): the same map.
    """
    half_width, step, pore_value = check_arguments(binary, half_width, step, pore_value)
    m = check_mask(mask, binary, fn="porosity_map", like_name="binary")
    axes = node_grid(binary.shape, half_width, step)
    shape = tuple(len(a) for a in axes)
    value = np.uint8(int(pore_value)) if binary.dtype == np.uint8 else bool(pore_value)
    with stage(f"porosity map ({int(np.prod(shape))} windows)", verbose=verbose):
        _, total, stats = reduce_blocks(
            binary,
            _chunk_windows if m is None else _chunk_windows_masked,
            _add_windows(shape),
            fn="porosity_map",
            labels=None,
            extra=[] if m is None else [Aligned(m)],
            args=(axes, half_width, value),
            what="window sums",
        )
    if stats is not None:
        lo, hi, any_pore = stats
        direct = mask is None and int(pore_value) == 1 and (binary.dtype == np.bool_ or hi <= 1)
        if not direct:
            _check_coding(lo, hi, any_pore, pore_value)
    with np.errstate(invalid="ignore", divide="ignore"):
        porosity = total[0].astype(np.float32) / total[1].astype(np.float32)
    return porosity, axes  # type: ignore[return-value]
