"""The sample mask: which voxels belong to the sample, checked once and read the same way by all.

A mask is a boolean volume, True inside the sample. Voxels outside it are neither pore nor
solid: no label, no Voronoi cell, not counted in a porosity or a correlation, not in a
threshold's histogram. A grain that reaches the mask's boundary is cut, as one that reaches a
face of the volume is: a grain is cut when one of its voxels lies outside the mask, or lies
inside with a face neighbour outside (the volume's own faces are not the mask's boundary;
``on_face`` covers them). ``grainkit._engine.mask_pass`` finds the cut grains in the same
native pass as the grain sums.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from ._labels import is_dask


def check_mask(mask: Any, like: Any, *, fn: str, name: str = "mask", like_name: str = "") -> Any:
    """``mask`` as the route of ``like`` reads it, or None; refused before any work.

    A NumPy mask for a dask volume becomes a dask array with the volume's chunks (a view, no
    copy); a dask mask with other chunks is rechunked to the volume's. A dask mask for a NumPy
    volume is refused: computing it would silently load a whole volume. A mask without a single
    True voxel is refused on both routes (the dask route reads the mask once to tell).

    Raises
    ------
    TypeError
        ``mask`` is not a bool array, or is a dask array for a NumPy volume.
    ValueError
        ``mask`` does not have the volume's shape, or selects no voxel.
    """
    if mask is None:
        return None
    like_name = like_name or "the volume"
    dtype = getattr(mask, "dtype", None)
    if dtype is None:
        raise TypeError(f"{fn}: {name} must be a bool array; got {type(mask).__name__}")
    if np.dtype(dtype) != np.bool_:
        raise TypeError(f"{fn}: {name} must be a bool array (True inside); got dtype {dtype}")
    if tuple(mask.shape) != tuple(like.shape):
        raise ValueError(
            f"{fn}: {name} must have the shape of {like_name} {tuple(like.shape)}; "
            f"got {tuple(mask.shape)}"
        )
    if is_dask(like):
        import dask.array as da

        m = mask if is_dask(mask) else da.from_array(mask, chunks=like.chunks)
        if m.chunks != like.chunks:
            m = m.rechunk(like.chunks)
        if not bool(m.any().compute()):
            raise ValueError(f"{fn}: {name} selects no voxel (it is False everywhere)")
        return m
    if is_dask(mask):
        raise TypeError(
            f"{fn}: {name} is a dask array but {like_name} is a NumPy array: pass a NumPy "
            "mask (or a dask volume)"
        )
    m = np.asarray(mask)
    if not m.any():
        raise ValueError(f"{fn}: {name} selects no voxel (it is False everywhere)")
    return m
