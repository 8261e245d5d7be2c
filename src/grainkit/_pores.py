"""The pore space: local thickness and the pore size distribution, on NumPy and dask.

The local thickness of a pore voxel is the diameter of the largest ball inside the pore space
that covers it. Balls are centred on voxel centres: the ball at a pore voxel ``c`` has the
radius ``r(c)``, its exact distance to the nearest solid voxel (``edt``, squared, with the
voxel ``spacing``), and covers the voxels ``x`` with ``|x - c| < r(c)``. The thickness of ``x``
is ``2 max r(c)`` over the balls that cover it: every pore voxel is covered by its own ball, so
the thickness is at least twice its distance to the solid. The native core
(``grainkit._porecore``) drops the balls that lie inside a neighbour's and paints the others
with a maximum, exactly (squared distances are integers for cubic voxels).

On a dask array each chunk is computed from the chunk grown by a halo of ``2 h`` voxels, ``h``
the number of voxels along the finest axis that the largest radius ``R`` spans, plus one
(``R`` found and proven by ``grainkit._engine.largest_distance``). A ball that covers a voxel of
the chunk has its centre within ``h`` voxels of it along every axis (its radius is at most
``R``), and that centre's nearest solid voxel lies within ``h`` voxels of the centre, so inside
the grown chunk: every ball that matters is the volume's own. Centres further out may see
radii too large (their solid lies beyond the halo); their radii are capped at ``R``, which
keeps them from reaching the chunk. Both routes give the same bits.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

from ._engine import halo_blocks, largest_distance
from ._labels import is_dask
from ._openmp import thread_count
from ._progress import stage
from ._shape import SizeDistribution, size_distribution
from ._spacing import Spacing, check_spacing
from ._table import Table

if TYPE_CHECKING:
    import dask.array as da


# -- checks shared by every pore function -------------------------------------------------------


def check_pore(pore: Any, fn: str, name: str = "pore") -> Any:
    """A 3-D boolean image as it is (NumPy or dask; a NumPy array is not copied)."""
    a = pore if is_dask(pore) else np.asarray(pore)
    if a.dtype != np.bool_:
        raise TypeError(
            f"{fn}: {name} must be a boolean image (True = pore); got dtype {a.dtype} "
            "(threshold it first, e.g. image == 0)"
        )
    if a.ndim != 3:
        raise ValueError(f"{fn}: {name} must be a 3-D image (z, y, x); got shape {a.shape}")
    if 0 in a.shape:
        raise ValueError(f"{fn}: {name} holds no voxel; got shape {a.shape}")
    return a


def check_mask(mask: Any, pore: Any, fn: str) -> Any:
    """``mask`` checked against ``pore`` (None: no mask), as a dask array when ``pore`` is one."""
    if mask is None:
        return None
    m = check_pore(mask, fn, "mask")
    if m.shape != pore.shape:
        raise ValueError(
            f"{fn}: mask must have the shape of pore {pore.shape}; got shape {m.shape}"
        )
    if is_dask(pore) and not is_dask(m):
        import dask.array as da

        m = da.from_array(m, chunks=pore.chunks)
    elif is_dask(m) and not is_dask(pore):
        raise TypeError(f"{fn}: mask is a dask array but pore is a NumPy array; give both alike")
    elif is_dask(m) and m.chunks != pore.chunks:
        m = m.rechunk(pore.chunks)
    return m


def voxel_units(spacing: tuple[float, float, float]) -> tuple[tuple[float, float, float], float]:
    """Voxel sides in units of the finest one, and that unit: squared distances in these units
    are integers for cubic voxels and for sides in integer ratios."""
    u = min(spacing)
    return (spacing[0] / u, spacing[1] / u, spacing[2] / u), u


def _edtsq(pore: np.ndarray, sides: tuple[float, float, float], threads: int) -> np.ndarray:
    """Squared distance of every pore voxel to the nearest solid voxel (0 on solid), float32;
    the volume's faces are not solid."""
    import edt

    d2 = edt.edtsq(pore, anisotropy=sides, black_border=False, parallel=threads or thread_count())
    return np.asarray(d2, np.float32)


def _paint(d2: np.ndarray, sides: tuple[float, float, float]) -> np.ndarray:
    """The largest squared radius of the balls covering each voxel (the native core)."""
    from . import _porecore

    out = np.empty_like(d2)
    if _porecore.covering_radius2(d2, out, *sides) < 0:  # interrupted: the error is raised there
        raise KeyboardInterrupt
    return out


def _diameter(r2: np.ndarray, unit: float) -> np.ndarray:
    """``2 sqrt(r2) unit`` in place, float32: the same operations on both routes."""
    np.sqrt(r2, out=r2)
    r2 *= np.float32(2 * unit)
    return r2


# -- local thickness ------------------------------------------------------------------------


def local_thickness(
    pore: Any,
    *,
    spacing: Spacing = 1.0,
    mask: Any = None,
    threads: int = 0,
    verbose: bool = False,
) -> Any:
    """The local thickness of the pore space: the diameter of the largest inscribed ball over
    each pore voxel.

    For every pore voxel ``x``, ``2 max r(c)`` over the pore voxels ``c`` whose ball covers it
    (``|x - c| < r(c)``), ``r(c)`` the exact distance from ``c`` to the nearest voxel that is
    not pore (or lies outside ``mask``). The volume's faces are not walls: a pore that a face
    cuts is measured as if it went on. Exact: no sweep over a set of sizes, no approximated
    balls; with cubic voxels (or sides in integer ratios) every comparison is made on integers.

    Parameters
    ----------
    pore : array_like of bool or dask.array.Array, shape (nz, ny, nx)
        True for pore.
    spacing : float or (dz, dy, dx), optional
        Voxel size; the thickness is in its unit (1 by default: voxels).
    mask : array_like of bool or dask.array.Array, optional
        The part of the image that is sample (True); outside it is a wall, like solid.
    threads : int, optional
        Threads of the distance map (0: every core); the native painting uses the OpenMP pool.
    verbose : bool, optional
        Print a progress line per step.

    Returns
    -------
    ndarray of float32, or a lazy dask array of float32
        The diameter at each pore voxel, 0 elsewhere. A dask input gives the same values.

    Raises
    ------
    TypeError
        `pore` or `mask` is not boolean; `spacing` of the wrong type.
    ValueError
        `pore` is not 3-D or holds no pore voxel, or no solid voxel (the balls would be
        unbounded); `mask` of another shape; `spacing` not finite and positive.

    Notes
    -----
    On a dask array the largest radius is found first (one pass, see
    ``grainkit._engine.largest_distance``), then every chunk is computed from the chunk grown
    by twice that radius in voxels, plus two: the largest ball must fit in the halo twice, once
    from the voxel to its centre and once from the centre to its nearest solid.

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> _, y, x = np.ogrid[:16, :32, :32]
    >>> tube = np.broadcast_to((y - 16) ** 2 + (x - 16) ** 2 < 10**2, (16, 32, 32))
    >>> t = gk.local_thickness(tube)                          # radius 10 along z
    >>> float(t[8, 16, 16]), float(t[8, 16, 7])               # on the axis, near the wall
    (20.0, 20.0)
    >>> float(t[0, 0, 0])
    0.0
    """
    fn = "local_thickness"
    p = check_pore(pore, fn)
    m = check_mask(mask, p, fn)
    sp = check_spacing(spacing, fn)
    sides, unit = voxel_units(sp)
    if is_dask(p):
        return _dask_thickness(p, m, sides, unit, fn, verbose)
    space = p if m is None else p & np.asarray(m)
    if not space.any():
        raise ValueError(f"{fn}: pore holds no pore voxel{' inside mask' if m is not None else ''}")
    if space.all():
        raise ValueError(f"{fn}: pore holds no solid voxel: the inscribed balls are unbounded")
    with stage(f"{fn}: distance map", verbose=verbose):
        d2 = _edtsq(space, sides, threads)
    del space
    with stage(f"{fn}: painting the inscribed balls", verbose=verbose):
        r2 = _paint(d2, sides)
    del d2
    return _diameter(r2, unit)


def _solid_labels(p: da.Array, m: da.Array | None) -> da.Array:
    """Lazily, uint32 1 where a voxel is not pore (or outside the mask), 0 on pore."""
    space = p if m is None else p & m
    lazy: Any = ~space
    return lazy.astype(np.uint32)


def _dask_thickness(
    p: da.Array,
    m: da.Array | None,
    sides: tuple[float, float, float],
    unit: float,
    fn: str,
    verbose: bool,
) -> da.Array:
    solid = _solid_labels(p, m)
    with stage(f"{fn}: the largest inscribed radius", verbose=verbose):
        top = largest_distance(solid, sides)
    if not math.isfinite(top):
        raise ValueError(f"{fn}: pore holds no solid voxel: the inscribed balls are unbounded")
    if top <= 0:
        raise ValueError(f"{fn}: pore holds no pore voxel{' inside mask' if m is not None else ''}")
    bound = float(top) * (1 + 1e-6)
    reach = int(math.floor(bound)) + 1  # voxels of the finest side (sides are >= 1)
    shape = tuple(int(n) for n in p.shape)
    return halo_blocks(
        solid,
        "local-thickness",
        _block_thickness,
        2 * reach,
        np.float32,
        args=lambda g, idx, o, s: (o, shape, sides, unit, bound * bound),
    )


def _block_thickness(
    region: np.ndarray,
    size: tuple[int, ...],
    halo: int,
    origin: tuple[int, ...],
    shape: tuple[int, ...],
    sides: tuple[float, float, float],
    unit: float,
    cap2: float,
) -> np.ndarray:
    """One chunk's thickness from its region grown by ``halo`` (zeros beyond the faces)."""
    d2 = _edtsq(region == 0, sides, 1)
    # Beyond the volume's faces the region reads pore: it lets distances ignore the faces, as
    # in memory, but those voxels are no ball centres.
    for a in range(3):
        lo = halo - origin[a]
        hi = lo + shape[a]
        if lo > 0:
            d2[(slice(None),) * a + (slice(0, lo),)] = 0
        if hi < d2.shape[a]:
            d2[(slice(None),) * a + (slice(hi, None),)] = 0
    np.minimum(d2, np.float32(cap2), out=d2)
    r2 = _paint(d2, sides)
    core = tuple(slice(halo, halo + s) for s in size)
    return _diameter(np.ascontiguousarray(r2[core]), unit)


# -- the pore size distribution ------------------------------------------------------------


def pore_size_distribution(thickness: Any) -> SizeDistribution:
    """The pore size distribution by volume, from a local thickness volume.

    Every pore voxel (thickness > 0) weighs its volume: ``passing`` at a size is the share of
    the pore space whose local thickness is no larger. ``d50`` is the thickness that half the
    pore volume does not exceed.

    Parameters
    ----------
    thickness : array_like of float or dask.array.Array
        A local thickness volume (``local_thickness``), 0 outside the pore space.

    Returns
    -------
    SizeDistribution
        ``size`` holds each distinct thickness once, ascending; ``by`` is ``"volume"``.

    Raises
    ------
    TypeError
        `thickness` is not a float array.
    ValueError
        `thickness` holds no pore voxel, or a value that is negative or not finite.

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> t = np.zeros((4, 4, 4), np.float32)
    >>> t[0] = 2.0
    >>> t[1:3] = 6.0
    >>> psd = gk.pore_size_distribution(t)
    >>> psd.size.tolist(), psd.passing.tolist()
    ([2.0, 6.0], [0.3333333333333333, 1.0])
    """
    fn = "pore_size_distribution"
    t = thickness if is_dask(thickness) else np.asarray(thickness)
    if t.dtype.kind != "f":
        raise TypeError(f"{fn}: thickness must be a float volume; got dtype {t.dtype}")
    if is_dask(t):
        import dask

        parts = [dask.delayed(_value_counts)(b) for b in t.to_delayed().ravel()]
        values, counts = _merge_counts(dask.compute(*parts))
    else:
        values, counts = _value_counts(t)
    if len(values) == 0:
        raise ValueError(f"{fn}: thickness holds no pore voxel (no value > 0)")
    if not (np.all(np.isfinite(values)) and values[0] > 0):
        raise ValueError(f"{fn}: thickness must hold finite values >= 0")
    return size_distribution(Table({"size": values, "volume": counts}), size="size")


def _value_counts(block: Any) -> tuple[np.ndarray, np.ndarray]:
    """Distinct values != 0 of a block (NaN and negatives kept, to be refused) and their counts."""
    b = np.asarray(block).reshape(-1)
    values, counts = np.unique(b[b != 0], return_counts=True)
    return values.astype(np.float64), counts.astype(np.float64)


def _merge_counts(parts: Any) -> tuple[np.ndarray, np.ndarray]:
    values = np.concatenate([v for v, _ in parts])
    counts = np.concatenate([c for _, c in parts])
    merged, where = np.unique(values, return_inverse=True)
    return merged, np.bincount(where, weights=counts, minlength=len(merged))
