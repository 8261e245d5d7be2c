"""Grid results: a value for every voxel, each dask chunk computed from the chunk grown by a halo.

Distance maps, set Voronoi cells, local thickness and the contact volume are grid results. A
dask chunk is computed from the chunk grown by a halo (``halo_blocks``); the halo a distance map
needs, the largest distance from a voxel to the nearest grain, is found by ``largest_distance``,
which proves its answer (see there). ``distance_of`` and ``nearest_labels`` are the in-memory
transforms.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np

from ._blocks import BlockGraph
from ._openmp import thread_count

if TYPE_CHECKING:
    import dask.array as da


# -- grid results over halos ------------------------------------------------------------------

#: First halo tried when the largest distance must be found from the data.
FIRST_HALO = 8


def halo_blocks(
    lab: da.Array,
    name: str,
    func: Callable[..., np.ndarray],
    halo: int,
    dtype: Any,
    *,
    args: Callable[[BlockGraph, tuple[int, ...], tuple[int, ...], tuple[int, ...]], tuple] = (
        lambda g, idx, o, s: ()
    ),
    extra: list[Any] | None = None,
) -> da.Array:
    """A lazy array with the chunks of ``lab``: ``func(region, size, halo, *args)`` per chunk.

    ``region`` is the chunk grown by ``halo`` voxels on every side (zeros beyond the volume's
    faces); ``func`` returns the chunk's own voxels. ``args(g, idx, origin, size)`` gives the
    further task arguments of a chunk (tables made with ``g.constant``, other arrays' keys).
    """
    g = BlockGraph(lab, name, extra=extra or [])
    keys = g.per_block(
        func, lambda idx, o, s: (g.region(idx, halo, halo), s, halo, *args(g, idx, o, s))
    )
    return g.as_array(keys, dtype)


#: Voxel sizes (dz, dy, dx) of cubic voxels of side 1.
UNIT = (1.0, 1.0, 1.0)


def distance_of(
    lab: np.ndarray, threads: int, spacing: tuple[float, float, float] = UNIT
) -> np.ndarray:
    """Exact distance from every voxel to the nearest nonzero voxel (float32, inf if none).

    grainkit's own transform (``grainkit._distance``) computes it: for every voxel its nearest
    nonzero voxel, then the float32 of the distance to it computed in double precision, as
    SciPy's ``distance_transform_edt`` gives it rounded to float32; OpenMP on ``threads`` (0:
    ``thread_count()``), the interpreter lock released. ``spacing`` gives the voxel sizes (dz,
    dy, dx) in which the distance is measured. The volume (any integer or bool dtype) is read
    in place when its rows are contiguous, else copied once. A volume longer than 65535 voxels
    along y or x is turned so that its longest axis comes first (SciPy computes it when two
    axes are that long).
    """
    from ._distance import (
        distance_map_uint8,
        distance_map_uint16,
        distance_map_uint32,
        distance_map_uint64,
    )

    a = _native_labels(np.asarray(lab))
    order = _native_axes(a.shape)
    if order is None:
        from scipy import ndimage

        pore = a == 0
        if pore.all():
            return np.full(a.shape, np.inf, np.float32)
        return ndimage.distance_transform_edt(pore, sampling=spacing).astype(np.float32)
    a = _rows_contiguous(a.transpose(order))
    out = np.empty(a.shape, np.float32)
    dz, dy, dx = (float(spacing[i]) for i in order)
    kernels: dict[str, Callable[..., None]] = {
        "uint8": distance_map_uint8,
        "uint16": distance_map_uint16,
        "uint32": distance_map_uint32,
        "uint64": distance_map_uint64,
    }
    kernel = kernels[a.dtype.name]
    kernel(a, out, dz, dy, dx, threads or thread_count())
    if order != (0, 1, 2):
        out = np.ascontiguousarray(out.transpose(np.argsort(order)))
    return out


def nearest_labels(lab: np.ndarray, out: np.ndarray, reach: float, threads: int) -> bool:
    """Fill ``out`` with the label of every voxel's nearest labelled voxel, cubic voxels.

    Of several nearest, the one of smallest flat (C-order) index gives its label. Voxels whose
    float32 distance (as ``distance_of`` gives it) is ``reach`` or more get 0; labelled voxels
    keep their label. ``lab``: uint32, rows contiguous; ``out``: uint32, C-contiguous, apart
    from ``lab``. False, with ``out`` untouched, when an extent along y or x exceeds the
    transform's 65535.
    """
    from ._distance import nearest_label

    if lab.ndim != 3 or max(lab.shape[1:], default=0) > _NATIVE_YX:
        return False
    nearest_label(lab, out, float(reach), threads or thread_count())
    return True


#: Largest extent along y and x that the native transform takes (a voxel's nearest in its
#: plane is packed into 16 bits per axis).
_NATIVE_YX = 65535


def _native_labels(a: np.ndarray) -> np.ndarray:
    """``a`` viewed as the native unsigned integer of its width (bool as uint8): the same zeros."""
    if a.dtype.kind not in "biu":
        raise TypeError(f"distance_of: labels must be an integer or bool volume; got {a.dtype}")
    return a.view(np.dtype(f"=u{a.dtype.itemsize}"))


def _native_axes(shape: tuple[int, ...]) -> tuple[int, int, int] | None:
    """The axis order in which the native transform takes ``shape``, or None if none does."""
    if max(shape[1:]) <= _NATIVE_YX:
        return (0, 1, 2)
    first = int(np.argmax(shape))
    rest = tuple(a for a in range(3) if a != first)
    if max(shape[a] for a in rest) > _NATIVE_YX:
        return None
    return (first, rest[0], rest[1])


def _rows_contiguous(a: np.ndarray) -> np.ndarray:
    """``a`` itself when the native transform reads it in place (rows contiguous), else a copy."""
    if a.shape[-1] <= 1 or a.strides[-1] == a.itemsize:
        return a
    return np.ascontiguousarray(a)


def block_distance(
    region: np.ndarray,
    size: tuple[int, ...],
    halo: int,
    threads: int = 1,
    spacing: tuple[float, float, float] = UNIT,
) -> Any:
    """The distance map of a region's core (``halo`` voxels in from every side)."""
    core = tuple(slice(halo, halo + s) for s in size)
    return np.ascontiguousarray(distance_of(region, threads, spacing)[core])


def _block_max_distance(
    region: np.ndarray,
    size: tuple[int, ...],
    halo: int,
    spacing: tuple[float, float, float] = UNIT,
    inside: np.ndarray | None = None,
) -> float:
    d = block_distance(region, size, halo, 1, spacing)
    finite = d[np.isfinite(d) if inside is None else np.isfinite(d) & inside]
    return float(finite.max()) if finite.size else -np.inf


def _max_of(*values: float) -> float:
    return max(values, default=-np.inf)


def largest_distance(
    lab: da.Array, spacing: tuple[float, float, float] = UNIT, mask: da.Array | None = None
) -> float:
    """The largest finite distance from a voxel to the nearest labelled voxel (-inf if none).

    With ``mask`` (a bool dask array of the chunks of ``lab``), over the voxels inside only: a
    sample in air does not make the halo span the air.

    A chunk's distance map computed over the chunk grown by a halo ``h`` equals the whole
    volume's wherever the grown chunk holds the voxel's nearest label, which it does wherever
    that distance is below ``h``; elsewhere it is larger than the volume's (or infinite). So
    when every chunk's largest finite distance is below ``h`` it is the volume's. Otherwise
    ``h`` doubles, until it spans the volume (a halo of the volume's largest extent makes every
    grown chunk hold the whole volume, so the last answer is exact in any case). With voxel
    sizes ``spacing``, a label at a distance below ``h * min(spacing)`` lies within ``h``
    voxels along every axis, so that is the bound compared.
    """
    halo = FIRST_HALO
    while True:
        g = BlockGraph(lab, "largest-distance", extra=[] if mask is None else [mask])
        keys = g.per_block(
            _block_max_distance,
            lambda idx, o, s, g=g, h=halo: (
                g.region(idx, h, h),
                s,
                h,
                spacing,
                None if mask is None else (mask.name, *idx),
            ),
        )
        top = g.compute(g.reduce(list(keys.values()), _max_of))
        if top < halo * min(spacing) or halo >= max(lab.shape):
            return float(top)
        halo *= 2
