"""The sample mask: which voxels belong to the sample, checked once and read the same way by all.

A mask is a boolean volume, True inside the sample. Voxels outside it are neither pore nor
solid: no label, no Voronoi cell, not counted in a porosity or a correlation, not in a
threshold's histogram. A grain that reaches the mask's boundary is cut, as one that reaches a
face of the volume is.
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


def _block_cut(labels: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """Labels of a block (with a halo of 1) that have a voxel outside the mask, or a voxel
    inside with a 6-neighbour outside; the halo's own voxels are only read as neighbours."""
    outside = ~mask
    near = outside.copy()
    near[1:] |= outside[:-1]
    near[:-1] |= outside[1:]
    near[:, 1:] |= outside[:, :-1]
    near[:, :-1] |= outside[:, 1:]
    near[:, :, 1:] |= outside[:, :, :-1]
    near[:, :, :-1] |= outside[:, :, 1:]
    core = tuple(slice(1, n - 1) for n in labels.shape)
    found = labels[core][near[core]]
    return np.unique(found[found != 0])


def cut_by_mask(labels: Any, mask: Any) -> np.ndarray:
    """Sorted labels of the grains that reach the mask's boundary (``mask`` checked already).

    A grain is cut when one of its voxels lies outside the mask, or lies inside with a face
    neighbour outside. The volume's own faces are not the mask's boundary (``on_face`` covers
    them). NumPy and dask give the same labels.
    """
    if is_dask(labels):
        import dask
        import dask.array as da

        lab = da.overlap.overlap(labels, depth=1, boundary=0)
        # Beyond the faces the halo is "inside": only the mask makes a boundary here.
        msk = da.overlap.overlap(mask, depth=1, boundary=True)
        parts = [
            dask.delayed(_block_cut)(a, m)
            for a, m in zip(lab.to_delayed().ravel(), msk.to_delayed().ravel(), strict=True)
        ]
        found = dask.compute(*parts)
        return np.unique(np.concatenate([np.zeros(0, np.uint64), *found])).astype(np.uint32)
    lab = np.pad(np.asarray(labels), 1)
    msk = np.pad(np.asarray(mask), 1, constant_values=True)
    return _block_cut(lab, msk).astype(np.uint32)
