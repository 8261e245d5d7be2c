"""Reading and writing volumes: TIFF stacks, NumPy ``.npy`` files and zarr arrays.

The format follows from the path: ``.tif``/``.tiff`` (tifffile), ``.npy`` (NumPy) and
``.zarr`` (a zarr v3 array or group, a directory). tifffile and zarr are imported only when a
file of theirs is read or written.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import numpy as np

TIFF = (".tif", ".tiff")
NPY = (".npy",)
ZARR = (".zarr",)
SUFFIXES = TIFF + NPY + ZARR


def _format(path: Path, fn: str) -> str:
    suffix = path.suffix.lower()
    if suffix in TIFF:
        return "tiff"
    if suffix in NPY:
        return "npy"
    if suffix in ZARR or (path.is_dir() and (path / "zarr.json").exists()):
        return "zarr"
    raise ValueError(
        f"{fn}: cannot tell the format of {str(path)!r} from its suffix {suffix!r}; "
        f"use one of {', '.join(SUFFIXES)}"
    )


def read_volume(path: str | os.PathLike, *, key: str | None = None) -> np.ndarray:
    """Read a volume (labels or a grey-level field) into a NumPy array.

    Parameters
    ----------
    path : str or path-like
        A ``.tif``/``.tiff`` file (a multi-page stack is read as (z, y, x)), a ``.npy`` file,
        or a ``.zarr`` array or group.
    key : str, optional
        In a zarr group, the path of the array to read (``"labels"``, ``"scan/0"``). A group
        holding exactly one array needs none.

    Returns
    -------
    ndarray
        The data with its stored dtype. A ``.npy`` file is memory-mapped read-only (its pages
        are read when used); TIFF and zarr data are read into memory.

    Raises
    ------
    FileNotFoundError
        ``path`` does not exist.
    ValueError
        The suffix is not one of the formats; the file is damaged or not of its format;
        ``key`` is missing, unknown, or given for a file that is not a zarr group.

    Examples
    --------
    >>> labels = gk.read_volume("segmented.tif")
    >>> scan = gk.read_volume("scan.zarr", key="grey")
    """
    fn = "read_volume"
    p, kind = _existing(path, key, fn)
    if kind == "npy":
        with _unreadable(p, kind, fn):
            return np.load(p, mmap_mode="r", allow_pickle=False)
    if kind == "tiff":
        import tifffile

        with _unreadable(p, kind, fn):
            return tifffile.imread(p)
    return _zarr_array(p, key, fn)[...]


@contextmanager
def _unreadable(path: Path, kind: str, fn: str) -> Iterator[None]:
    """Turn a reader's complaint about a damaged or foreign file into one ValueError naming it
    (a truncated .npy raises EOFError, a bad zarr.json a JSON error, an object array ...)."""
    try:
        yield
    except (ValueError, EOFError, KeyError) as e:
        raise ValueError(f"{fn}: cannot read {str(path)!r} as {kind}: {e}") from e


def _zarr_array(path: Path, key: str | None, fn: str) -> Any:
    import zarr

    with _unreadable(path, "zarr", fn):
        node = zarr.open(str(path), mode="r")
    if isinstance(node, zarr.Array):
        if key is not None:
            raise ValueError(f"{fn}: {str(path)!r} is a zarr array, not a group: drop key=")
        return node
    if key is None:
        arrays = [name for name, _ in node.arrays()]
        if len(arrays) != 1:
            raise ValueError(
                f"{fn}: {str(path)!r} is a zarr group of {len(arrays)} arrays {arrays}: "
                "choose one with key="
            )
        key = arrays[0]
    try:
        found = node[key]
    except KeyError:
        raise ValueError(f"{fn}: zarr group {str(path)!r} has no array {key!r}") from None
    if not isinstance(found, zarr.Array):
        raise ValueError(f"{fn}: {key!r} in {str(path)!r} is a group, not an array")
    return found


def write_volume(
    path: str | os.PathLike,
    array: Any,
    *,
    key: str | None = None,
    chunks: int | tuple[int, ...] = 128,
) -> None:
    """Write a volume to a TIFF stack, a ``.npy`` file or a zarr array.

    Parameters
    ----------
    path : str or path-like
        ``.tif``/``.tiff`` (BigTIFF when larger than 4 GB), ``.npy`` or ``.zarr``. An existing
        file is replaced.
    array : array_like
        The volume; its dtype is kept.
    key : str, optional
        For zarr: write the array under this name in a group (created or added to) instead of
        as a bare array.
    chunks : int or tuple of int
        For zarr: the chunk shape (an int for a cube), clipped to the volume.

    Raises
    ------
    ValueError
        The suffix is not one of the formats; ``key`` given for another format.

    Examples
    --------
    >>> gk.write_volume("clean.tif", gk.remove_small(labels, min_volume=50))
    """
    fn = "write_volume"
    p = Path(path)
    kind = _format(p, fn)
    if key is not None and kind != "zarr":
        raise ValueError(f"{fn}: key= names an array in a zarr group; {str(p)!r} is {kind}")
    data = np.asarray(array)
    if kind == "npy":
        np.save(p, data, allow_pickle=False)
    elif kind == "tiff":
        import tifffile

        # Grey pages, one per z: a first or last axis of 3 or 4 is not read as RGB(A) colour.
        big = data.nbytes > 2**32 - 2**25
        tifffile.imwrite(p, data, photometric="minisblack", bigtiff=big)
    else:
        import zarr

        if isinstance(chunks, (int, np.integer)):
            chunks = (int(chunks),) * data.ndim
        chunks = tuple(max(1, min(int(c), n)) for c, n in zip(chunks, data.shape, strict=True))
        if key is None:
            z = zarr.create_array(
                store=str(p), shape=data.shape, dtype=data.dtype, chunks=chunks, overwrite=True
            )
        else:
            group = zarr.open_group(str(p), mode="a")
            z = group.create_array(
                key, shape=data.shape, dtype=data.dtype, chunks=chunks, overwrite=True
            )
        z[...] = data


#: Chunk side of a dask array made from a ``.npy`` file or a NumPy array without ``chunks``.
DASK_CHUNK = 128


def open_volume(path: str | os.PathLike, *, chunks: Any = None, key: str | None = None) -> Any:
    """Open a volume on disk as a lazy dask array, without reading its voxels.

    Every grainkit function accepts the result and works through it chunk by chunk, so a
    volume larger than memory can be measured, contacted or grown into Voronoi cells.

    Parameters
    ----------
    path : str or path-like
        A ``.zarr`` array or group, a ``.tif``/``.tiff`` file (read through tifffile's zarr
        interface: one page or tile per stored chunk) or a ``.npy`` file (memory-mapped).
    chunks : int, tuple or str, optional
        Chunks of the dask array, anything ``dask.array`` takes (``64``, ``(64, -1, -1)``,
        ``"auto"``). By default the stored chunks (zarr chunks, TIFF pages or tiles), or
        128-voxel cubes for ``.npy``. Multiples of the stored chunks read each once.
    key : str, optional
        In a zarr group, the path of the array (as in ``read_volume``).

    Returns
    -------
    dask.array.Array
        The volume with its stored dtype; nothing is read until it is computed.

    Raises
    ------
    FileNotFoundError
        ``path`` does not exist.
    ValueError
        The suffix is not one of the formats; ``key`` is missing, unknown, or given for a file
        that is not a zarr group.

    Examples
    --------
    >>> labels = gk.open_volume("scan-labels.zarr")     # lazy: nothing read yet
    >>> table = gk.measure(labels)                       # chunk by chunk
    """
    import dask.array as da

    fn = "open_volume"
    p, kind = _existing(path, key, fn)
    if kind == "npy":
        data = np.load(p, mmap_mode="r", allow_pickle=False)
        return da.from_array(data, chunks=DASK_CHUNK if chunks is None else chunks)
    if kind == "tiff":
        tiff = _TiffArray(str(p))
        return da.from_array(
            tiff, chunks=tiff.chunks if chunks is None else chunks, asarray=False, fancy=False
        )
    node = _zarr_array(p, key, fn)
    return da.from_zarr(node, chunks=node.chunks if chunks is None else chunks)


class _TiffArray:
    """A TIFF read through tifffile's zarr interface, region by region, and picklable: worker
    processes reopen the file by its path (the open store itself cannot travel)."""

    def __init__(self, path: str) -> None:
        self.path = path
        node = self._open()
        self.shape, self.dtype, self.chunks = node.shape, node.dtype, node.chunks
        self.ndim = len(self.shape)

    def _open(self) -> Any:
        import tifffile
        import zarr

        node = zarr.open(tifffile.imread(self.path, aszarr=True), mode="r")
        if not isinstance(node, zarr.Array):  # a pyramid: level 0 is the full resolution
            node = node["0"]
        self._node = node
        return node

    def __getitem__(self, index: Any) -> np.ndarray:
        node = getattr(self, "_node", None) or self._open()
        return np.asarray(node[index])

    def __getstate__(self) -> dict:
        return {k: v for k, v in self.__dict__.items() if k != "_node"}


def write_zarr(
    array: Any,
    path: str | os.PathLike,
    *,
    chunks: int | tuple[int, ...] | None = None,
    key: str | None = None,
) -> None:
    """Write a NumPy or dask array to a zarr v3 array, one chunk at a time.

    A lazy dask array (set Voronoi cells, a painted field, a volume opened with
    ``open_volume``) is computed chunk by chunk on the active scheduler and each chunk is
    written when it is ready, so the whole volume never sits in memory.

    Parameters
    ----------
    array : ndarray or dask.array.Array
        The volume; its dtype is kept.
    path : str or path-like
        The ``.zarr`` directory. An existing array there is replaced.
    chunks : int or tuple of int, optional
        Chunks on disk. By default the dask array's chunks (made equal if they are not), or
        128-voxel cubes for a NumPy array.
    key : str, optional
        Write the array under this name in a group at ``path`` (created or added to).

    Examples
    --------
    >>> cells = gk.set_voronoi(gk.open_volume("labels.zarr"))    # lazy
    >>> gk.write_zarr(cells, "cells.zarr")
    """
    import dask.array as da

    from ._labels import is_dask

    if not is_dask(array):
        array = da.from_array(np.asarray(array), chunks=DASK_CHUNK if chunks is None else chunks)
    if chunks is not None:
        array = array.rechunk(chunks)
    elif any(len(set(c[:-1])) > 1 or c[-1] > c[0] for c in array.chunks if c):
        array = array.rechunk(tuple(max(c) for c in array.chunks))  # zarr wants equal chunks
    da.to_zarr(array, str(path), component=key, overwrite=True)


def _existing(path: str | os.PathLike, key: str | None, fn: str) -> tuple[Path, str]:
    """The path and its format, refusing a missing file or a `key` for a file that is no group."""
    p = Path(path)
    kind = _format(p, fn)
    if not p.exists():
        raise FileNotFoundError(f"{fn}: no such file or directory: {str(p)!r}")
    if key is not None and kind != "zarr":
        raise ValueError(f"{fn}: key= selects an array in a zarr group; {str(p)!r} is {kind}")
    return p, kind
