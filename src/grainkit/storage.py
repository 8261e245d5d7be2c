"""Volumes on disk as dask arrays: opened without loading, written chunk by chunk.

``open_volume`` reads zarr (v2 or v3) arrays, TIFF files (through tifffile's zarr interface, one
page or tile per chunk as stored) and ``.npy`` files (memory-mapped) as lazy dask arrays, which
every grainkit function accepts. ``write_zarr`` stores a NumPy or dask array as a zarr v3 array,
one chunk at a time, so a lazy result (set Voronoi cells, a mapped field) never exists whole in
memory.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from ._labels import is_dask

PathLike = str | os.PathLike

#: Chunk side used when a NumPy array is written without ``chunks``.
DEFAULT_CHUNK = 128


def _kind(path: PathLike) -> str:
    p = os.fspath(path).rstrip("/")
    low = p.lower()
    if low.endswith((".tif", ".tiff")):
        return "tiff"
    if low.endswith(".npy"):
        return "npy"
    if low.endswith(".zarr") or os.path.isdir(p):
        return "zarr"
    raise ValueError(
        f"open_volume: path must be a zarr store (directory or *.zarr), a TIFF (*.tif, *.tiff) "
        f"or a .npy file; got {os.fspath(path)!r}"
    )


def open_volume(path: PathLike, *, chunks: Any = None, key: str | None = None) -> Any:
    """Open a volume on disk as a lazy dask array, without reading its voxels.

    Parameters
    ----------
    path : str or path-like
        A zarr store (a directory, usually ``*.zarr``), a TIFF file (``*.tif``, ``*.tiff``) or a
        ``.npy`` file.
    chunks : int, tuple or str, optional
        Chunks of the dask array (anything ``dask.array`` takes, e.g. ``64`` or
        ``(64, -1, -1)``). By default the chunks as stored: the zarr chunks, one TIFF page or
        tile, or 128-voxel cubes for ``.npy``. Dask chunks that are multiples of the stored
        chunks read each stored chunk once.
    key : str, optional
        The array inside a zarr group (its path, e.g. ``"labels"``), or the TIFF series
        (``"0"``, ``"1"``, ...) of a multi-series file.

    Returns
    -------
    dask.array.Array
        The volume, with the dtype on disk.

    Raises
    ------
    FileNotFoundError
        ``path`` does not exist.
    ValueError
        ``path`` is none of the formats above, or names a zarr group without ``key``.

    Examples
    --------
    >>> import grainkit as gk
    >>> labels = gk.open_volume("scan-labels.zarr")        # lazy: nothing read yet
    >>> table = gk.measure(labels)                          # chunk by chunk
    """
    import dask.array as da
    import zarr

    if not os.path.exists(path):
        raise FileNotFoundError(f"open_volume: no such file or directory: {os.fspath(path)!r}")
    kind = _kind(path)
    if kind == "npy":
        data = np.load(path, mmap_mode="r")
        return da.from_array(data, chunks=chunks or DEFAULT_CHUNK, asarray=False)
    if kind == "tiff":
        import tifffile

        series = 0 if key is None else int(key)
        store = tifffile.imread(os.fspath(path), aszarr=True, series=series)
        node = zarr.open(store, mode="r")
    else:
        node = zarr.open(os.fspath(path), mode="r", path=key or "")
    if not isinstance(node, zarr.Array):
        # A pyramid TIFF or a zarr group: take level 0 of a pyramid, else ask for a key.
        names = sorted(node.array_keys())
        if kind == "tiff" and "0" in names:
            node = node["0"]
        else:
            raise ValueError(
                f"open_volume: {os.fspath(path)!r} is a group; pass key= one of {names}"
            )
    return da.from_zarr(node, chunks=chunks if chunks is not None else node.chunks)


def write_zarr(
    array: Any,
    path: PathLike,
    *,
    chunks: Any = None,
    key: str | None = None,
    overwrite: bool = False,
) -> None:
    """Write a NumPy or dask array to a zarr v3 array, chunk by chunk.

    Parameters
    ----------
    array : ndarray or dask.array.Array
        The volume. A lazy dask array is computed one chunk at a time on the active scheduler
        and each chunk written as soon as it is ready.
    path : str or path-like
        Directory of the zarr store (usually ``*.zarr``).
    chunks : int or tuple, optional
        Chunks on disk. By default the dask array's chunks (made regular if they are not), or
        128-voxel cubes for a NumPy array.
    key : str, optional
        Write the array under this name inside a zarr group at ``path``.
    overwrite : bool
        Replace an existing array at ``path`` (otherwise an existing one raises).

    Raises
    ------
    FileExistsError
        An array exists at ``path`` and ``overwrite`` is False.

    Examples
    --------
    >>> cells = gk.set_voronoi(gk.open_volume("labels.zarr"))   # lazy
    >>> gk.write_zarr(cells, "cells.zarr")
    """
    import dask.array as da

    if not is_dask(array):
        array = da.from_array(np.asarray(array), chunks=chunks or DEFAULT_CHUNK)
    if chunks is not None:
        array = array.rechunk(chunks)
    elif any(len(set(c[:-1])) > 1 or (len(c) > 1 and c[-1] > c[0]) for c in array.chunks):
        # zarr needs equal chunks (the last may be shorter).
        array = array.rechunk(tuple(max(c) for c in array.chunks))
    target = os.path.join(os.fspath(path), key) if key else os.fspath(path)
    if os.path.exists(target) and not overwrite:
        raise FileExistsError(f"write_zarr: {target!r} exists; pass overwrite=True to replace it")
    da.to_zarr(array, os.fspath(path), component=key, overwrite=overwrite)
