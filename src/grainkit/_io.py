"""Reading and writing volumes: TIFF stacks, NumPy ``.npy`` files, zarr arrays, folders of
2-D slices and raw files.

The format follows from the path: ``.tif``/``.tiff`` (tifffile), ``.npy`` (NumPy), ``.zarr``
(a zarr v3 array or group, a directory), ``.raw``/``.bin`` (raw voxels, given their shape,
dtype and byte order), and a folder or a glob pattern of 2-D TIFF or PNG slices (stacked along
z in natural order: ``slice_2`` before ``slice_10``). tifffile, zarr and Pillow are imported
only when a file of theirs is read or written.

The voxel size stored in TIFF metadata (ImageJ's resolution and z spacing, or OME's physical
sizes) is returned with the data on request (``with_spacing=True``), in micrometres.
"""

from __future__ import annotations

import glob as _glob
import os
import re
import weakref
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Literal, overload

import numpy as np

TIFF = (".tif", ".tiff")
NPY = (".npy",)
ZARR = (".zarr",)
RAW = (".raw", ".bin")
PNG = (".png",)
SLICES = TIFF + PNG
SUFFIXES = TIFF + NPY + ZARR + RAW

#: Voxel size: (dz, dy, dx) in micrometres, or None when the file does not say.
Spacing = tuple[float, float, float] | None


def _format(path: Path, fn: str) -> str:
    if _is_glob(path):
        return "slices"
    suffix = path.suffix.lower()
    if suffix in TIFF:
        return "tiff"
    if suffix in NPY:
        return "npy"
    if suffix in RAW:
        return "raw"
    if suffix in ZARR or (path.is_dir() and (path / "zarr.json").exists()):
        return "zarr"
    if path.is_dir():
        return "slices"
    raise ValueError(
        f"{fn}: cannot tell the format of {str(path)!r} from its suffix {suffix!r}; "
        f"use one of {', '.join(SUFFIXES)}, a folder of 2-D slices or a glob pattern"
    )


def _is_glob(path: Path) -> bool:
    return any(c in str(path) for c in "*?[")


def _natural_key(path: str) -> list:
    """Sort key: digit runs compare as numbers, so slice_2 comes before slice_10."""
    return [int(t) if t.isdigit() else t.lower() for t in re.split(r"(\d+)", path)]


def _slice_files(path: Path, fn: str) -> list[str]:
    """The 2-D slice files of a folder or glob pattern, in natural order."""
    if _is_glob(path):
        files = _glob.glob(str(path))
        where = f"pattern {str(path)!r}"
    else:
        files = [str(f) for f in path.iterdir()]
        where = f"folder {str(path)!r}"
    files = [f for f in files if Path(f).suffix.lower() in SLICES and Path(f).is_file()]
    if not files:
        raise FileNotFoundError(f"{fn}: no TIFF or PNG slices in {where}")
    kinds = {Path(f).suffix.lower() in PNG for f in files}
    if len(kinds) > 1:
        raise ValueError(f"{fn}: {where} mixes PNG and TIFF slices; keep one kind")
    return sorted(files, key=_natural_key)


@overload
def read_volume(
    path: str | os.PathLike,
    *,
    key: str | None = ...,
    shape: Any = ...,
    dtype: Any = ...,
    byte_order: str = ...,
    offset: int = ...,
    with_spacing: Literal[False] = ...,
) -> np.ndarray: ...


@overload
def read_volume(
    path: str | os.PathLike,
    *,
    key: str | None = ...,
    shape: Any = ...,
    dtype: Any = ...,
    byte_order: str = ...,
    offset: int = ...,
    with_spacing: Literal[True],
) -> tuple[np.ndarray, Spacing]: ...


def read_volume(
    path: str | os.PathLike,
    *,
    key: str | None = None,
    shape: Any = None,
    dtype: Any = None,
    byte_order: str = "little",
    offset: int = 0,
    with_spacing: bool = False,
) -> Any:
    """Read a volume (labels or a grey-level scan) into a NumPy array.

    Parameters
    ----------
    path : str or path-like
        A ``.tif``/``.tiff`` file (a multi-page stack is read as (z, y, x)), a ``.npy`` file,
        a ``.zarr`` array or group, a ``.raw``/``.bin`` file of raw voxels (give `shape` and
        `dtype`), or a folder or glob pattern (``"scan/slice_*.tif"``) of 2-D TIFF or PNG
        slices, stacked along z in natural order (``slice_2`` before ``slice_10``).
    key : str, optional
        In a zarr group, the path of the array to read (``"labels"``, ``"scan/0"``). A group
        holding exactly one array needs none.
    shape : (nz, ny, nx), optional
        For a raw file: its shape in C order (x varies fastest).
    dtype : dtype, optional
        For a raw file: its voxel type (``"uint8"``, ``"uint16"``, ``"float32"`` ...).
    byte_order : {"little", "big"}, optional
        For a raw file of multi-byte voxels: their byte order.
    offset : int, optional
        For a raw file: bytes of header to skip.
    with_spacing : bool, optional
        Also return the voxel size found in the file's metadata.

    Returns
    -------
    ndarray
        The data with its stored dtype. A ``.npy`` or raw file is memory-mapped read-only (its
        pages are read when used); the other formats are read into memory.
    spacing : (dz, dy, dx) in micrometres, or None
        Only with ``with_spacing=True``: from ImageJ metadata (pixel size and z spacing) or OME
        metadata (physical sizes) of a TIFF or of the first slice; None when the file does not
        say (``.npy``, raw, zarr, a plain TIFF). Slices with an in-plane pixel size and no z
        spacing are taken as cubic voxels.

    Raises
    ------
    FileNotFoundError
        ``path`` does not exist, or a folder or pattern holds no slice.
    ValueError
        The suffix is not one of the formats; the file is damaged or not of its format; the
        image is an RGB(A) colour image; slices differ in shape or dtype or are not 2-D; a raw
        file's size does not match `shape` and `dtype`; `key` is missing, unknown, or given
        for a file that is not a zarr group; `shape`/`dtype` given for a file that is not raw.
    TypeError
        A raw file's `shape` or `offset` is not made of ints.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> import numpy as np
    >>> import grainkit as gk
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> scan = np.arange(4 * 5 * 6, dtype=np.uint16).reshape(4, 5, 6)
    >>> for z, plane in enumerate(scan):
    ...     gk.write_volume(folder / f"slice_{z}.tif", plane)
    >>> bool((gk.read_volume(folder) == scan).all())
    True
    >>> scan.astype(">u2").tofile(folder / "scan.raw")
    >>> raw = gk.read_volume(folder / "scan.raw", shape=(4, 5, 6), dtype="uint16",
    ...                      byte_order="big")
    >>> bool((raw == scan).all())
    True
    """
    fn = "read_volume"
    p, kind = _existing(path, key, fn)
    raw = _raw_layout(kind, shape, dtype, byte_order, offset, fn)
    spacing: Spacing = None
    if kind == "npy":
        with _unreadable(p, kind, fn):
            data = np.load(p, mmap_mode="r", allow_pickle=False)
    elif kind == "raw":
        data = _raw(p, raw, fn)
    elif kind == "tiff":
        import tifffile

        with _unreadable(p, kind, fn):
            with tifffile.TiffFile(p) as tif:
                _refuse_colour(tif, p, fn)
                data = tif.asarray()
                spacing = _tiff_spacing(tif) if with_spacing else None
    elif kind == "slices":
        files = _slice_files(p, fn)
        first, spacing = _read_slice(files[0], fn, with_spacing=with_spacing)
        data = np.empty((len(files),) + first.shape, first.dtype)
        data[0] = first
        for z, f in enumerate(files[1:], 1):
            data[z] = _slice_like(f, first, fn)
    else:
        data = _zarr_array(p, key, fn)[...]
    return (data, spacing) if with_spacing else data


def _raw_layout(kind: str, shape: Any, dtype: Any, byte_order: str, offset: Any, fn: str) -> Any:
    """The shape, dtype (with its byte order) and offset of a raw file, checked."""
    if kind != "raw":
        if shape is not None or dtype is not None:
            raise ValueError(
                f"{fn}: shape= and dtype= describe a raw file (.raw, .bin); this is {kind}"
            )
        return None
    if shape is None or dtype is None:
        raise ValueError(
            f"{fn}: a raw file ('.raw', '.bin') holds no header: give shape=(nz, ny, nx) and "
            f"dtype= (and byte_order=, offset= if needed); got shape={shape!r}, dtype={dtype!r}"
        )
    try:
        dims = tuple(shape)
    except TypeError:
        raise TypeError(f"{fn}: shape must be (nz, ny, nx) of ints; got {shape!r}") from None
    if not all(isinstance(n, (int, np.integer)) and not isinstance(n, bool) for n in dims):
        raise TypeError(f"{fn}: shape must be (nz, ny, nx) of ints; got {shape!r}")
    if len(dims) != 3 or min(dims) < 1:
        raise ValueError(f"{fn}: shape must be three positive ints (nz, ny, nx); got {shape!r}")
    try:
        dt = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"{fn}: dtype must be a NumPy dtype; got {dtype!r}") from None
    if dt.kind not in "uifb":
        raise TypeError(f"{fn}: dtype must be an integer, float or bool type; got {dt}")
    if byte_order not in ("little", "big"):
        raise ValueError(f"{fn}: byte_order must be 'little' or 'big'; got {byte_order!r}")
    if isinstance(offset, bool) or not isinstance(offset, (int, np.integer)):
        raise TypeError(f"{fn}: offset must be an int (bytes); got {offset!r}")
    if offset < 0:
        raise ValueError(f"{fn}: offset must be >= 0 bytes; got {offset}")
    if dt.itemsize > 1:
        dt = dt.newbyteorder("<" if byte_order == "little" else ">")
    return tuple(int(n) for n in dims), dt, int(offset)


def _raw(path: Path, layout: Any, fn: str) -> np.ndarray:
    shape, dt, offset = layout
    need = offset + int(np.prod(shape)) * dt.itemsize
    size = path.stat().st_size
    if size != need:
        raise ValueError(
            f"{fn}: {str(path)!r} holds {size} bytes; shape {shape} of {dt.name} after "
            f"{offset} bytes of header needs {need}"
        )
    return np.memmap(path, dtype=dt, mode="r", offset=offset, shape=shape)


def _refuse_colour(tif: Any, path: Any, fn: str) -> None:
    """An RGB(A) image (last axis 3 or 4 with photometric RGB) is no grey-level volume."""
    page = tif.pages.first if hasattr(tif.pages, "first") else tif.pages[0]
    if int(page.photometric) == 2 and page.shape and page.shape[-1] in (3, 4):  # RGB
        raise ValueError(
            f"{fn}: {str(path)!r} is an RGB(A) colour image (pages of shape {page.shape}); "
            "grainkit reads grey-level volumes: convert it to grey levels first"
        )


#: Micrometres per unit, for the unit names found in ImageJ and OME metadata.
_UM = {
    "micron": 1.0,
    "microns": 1.0,
    "um": 1.0,
    "\u00b5m": 1.0,
    "\u03bcm": 1.0,
    "mm": 1e3,
    "millimeter": 1e3,
    "nm": 1e-3,
    "nanometer": 1e-3,
    "cm": 1e4,
    "centimeter": 1e4,
    "m": 1e6,
    "meter": 1e6,
    "inch": 25400.0,
}


def _tiff_spacing(tif: Any) -> Spacing:
    """(dz, dy, dx) in micrometres from OME or ImageJ metadata, or None."""
    ome = tif.ome_metadata
    if ome:
        found = _ome_spacing(ome)
        if found is not None:
            return found
    ij = tif.imagej_metadata
    if not ij:
        return None
    scale = _UM.get(str(ij.get("unit", "")).strip().lower())
    if scale is None:
        return None
    page = tif.pages.first if hasattr(tif.pages, "first") else tif.pages[0]
    dy, dx = (_pixel(page.tags.get(t)) for t in ("YResolution", "XResolution"))
    if dx is None:
        return None
    dy = dx if dy is None else dy
    dz = float(ij.get("spacing", dx if dx == dy else 0) or 0)
    if not dz > 0:
        return None
    return (dz * scale, dy * scale, dx * scale)


def _pixel(tag: Any) -> float | None:
    """Pixel size from a resolution tag (pixels per unit, as a fraction)."""
    if tag is None:
        return None
    num, den = tag.value if isinstance(tag.value, tuple) else (tag.value, 1)
    return float(den) / float(num) if num else None


def _ome_spacing(xml: str) -> Spacing:
    import xml.etree.ElementTree as ET

    try:
        root = ET.fromstring(xml)
    except ET.ParseError:
        return None
    for el in root.iter():
        if el.tag.endswith("Pixels"):
            sizes = []
            for axis in "ZYX":
                v = el.get(f"PhysicalSize{axis}")
                scale = _UM.get(el.get(f"PhysicalSize{axis}Unit", "\u00b5m").lower())
                sizes.append(None if v is None or scale is None else float(v) * scale)
            if sizes[1] is None or sizes[2] is None:
                return None
            if sizes[0] is None:
                if sizes[1] != sizes[2]:
                    return None
                sizes[0] = sizes[2]
            return tuple(sizes)  # type: ignore[return-value]
    return None


def _read_slice(f: str, fn: str, *, with_spacing: bool = False) -> tuple[np.ndarray, Spacing]:
    """One 2-D slice (TIFF or PNG), refusing colour and stacks; and its spacing if asked."""
    spacing: Spacing = None
    if Path(f).suffix.lower() in PNG:
        try:
            from PIL import Image
        except ImportError as e:
            raise ImportError(
                f"{fn}: reading PNG slices needs Pillow (pip install 'grainkit[images]')"
            ) from e
        with _unreadable(Path(f), "png", fn), Image.open(f) as im:
            if im.mode not in ("1", "L", "I", "I;16", "I;16B", "I;16L", "F"):
                raise ValueError(
                    f"{fn}: {f!r} is a colour image (PNG mode {im.mode}); grainkit reads "
                    "grey-level volumes: convert it to grey levels first"
                )
            a = np.asarray(im)
    else:
        import tifffile

        with _unreadable(Path(f), "tiff", fn), tifffile.TiffFile(f) as tif:
            _refuse_colour(tif, f, fn)
            a = tif.asarray()
            spacing = _tiff_spacing(tif) if with_spacing else None
    if a.ndim != 2:
        raise ValueError(f"{fn}: slices must be 2-D images; {f!r} has shape {a.shape}")
    return a, spacing


def _slice_like(f: str, first: np.ndarray, fn: str) -> np.ndarray:
    a, _ = _read_slice(f, fn)
    if a.shape != first.shape or a.dtype != first.dtype:
        raise ValueError(
            f"{fn}: slices must share shape and dtype; {f!r} is {a.shape} {a.dtype}, the "
            f"first is {first.shape} {first.dtype}"
        )
    return a


@contextmanager
def _unreadable(path: Path, kind: str, fn: str) -> Iterator[None]:
    """Turn a reader's complaint about a damaged or foreign file into one ValueError naming it
    (a truncated .npy raises EOFError, a bad zarr.json a JSON error, an object array ...)."""
    try:
        yield
    except (ValueError, EOFError, KeyError) as e:
        if isinstance(e, ValueError) and str(e).startswith(f"{fn}: "):
            raise  # our own refusal (a colour image), already saying what is wrong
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
    >>> import os, tempfile
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> labels = make_packing(32, n_grains=12, seed=3)
    >>> path = os.path.join(tempfile.mkdtemp(), "clean.tif")
    >>> gk.write_volume(path, gk.remove_small(labels, min_volume=50))
    >>> bool((gk.read_volume(path) == gk.remove_small(labels, min_volume=50)).all())
    True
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


def open_volume(
    path: str | os.PathLike,
    *,
    chunks: Any = None,
    key: str | None = None,
    shape: Any = None,
    dtype: Any = None,
    byte_order: str = "little",
    offset: int = 0,
    with_spacing: bool = False,
) -> Any:
    """Open a volume on disk as a lazy dask array, without reading its voxels.

    Every grainkit function accepts the result and works through it chunk by chunk, so a
    volume larger than memory can be segmented, measured, contacted or grown into Voronoi
    cells.

    Parameters
    ----------
    path : str or path-like
        A ``.zarr`` array or group, a ``.tif``/``.tiff`` file (read through tifffile's zarr
        interface: one page or tile per stored chunk), a ``.npy`` or raw ``.raw``/``.bin`` file
        (memory-mapped), or a folder or glob pattern of 2-D TIFF or PNG slices (one slice read
        per task), as in `read_volume`.
    chunks : int, tuple or str, optional
        Chunks of the dask array: an int ``>= 1`` for cubes, a tuple with one entry per axis
        (an int ``>= 1``, ``-1`` for the whole axis, or a tuple of sizes), or ``"auto"``. By
        default the stored chunks (zarr chunks, TIFF pages or tiles, one slice), or 128-voxel
        cubes for ``.npy`` and raw files. Multiples of the stored chunks read each once.
    key : str, optional
        In a zarr group, the path of the array (as in ``read_volume``).
    shape, dtype, byte_order, offset
        The layout of a raw file, as in `read_volume`.
    with_spacing : bool, optional
        Also return the voxel size from the file's metadata, as in `read_volume`.

    Returns
    -------
    dask.array.Array
        The volume with its stored dtype; nothing is read until it is computed.
    spacing : (dz, dy, dx) in micrometres, or None
        Only with ``with_spacing=True``.

    Raises
    ------
    FileNotFoundError
        ``path`` does not exist.
    TypeError
        `chunks` is not an int, a tuple or ``"auto"``.
    ValueError
        The suffix is not one of the formats; `chunks` holds a size below 1 or has the wrong
        number of axes; the image is an RGB(A) colour image; `key` is missing, unknown, or
        given for a file that is not a zarr group.

    Examples
    --------
    >>> import os, tempfile
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> path = os.path.join(tempfile.mkdtemp(), "scan-labels.zarr")
    >>> gk.write_zarr(make_packing(32, n_grains=12, seed=3), path, chunks=16)
    >>> labels = gk.open_volume(path)                    # lazy: nothing read yet
    >>> table = gk.measure(labels)                       # chunk by chunk
    >>> labels.chunksize, len(table) > 0
    ((16, 16, 16), True)
    """
    import dask
    import dask.array as da

    fn = "open_volume"
    p, kind = _existing(path, key, fn)
    raw = _raw_layout(kind, shape, dtype, byte_order, offset, fn)
    spacing: Spacing = None
    if kind in ("npy", "raw"):
        if kind == "npy":
            data = np.load(p, mmap_mode="r", allow_pickle=False)
        else:
            data = _raw(p, raw, fn)
        _check_chunks(chunks, data.ndim, fn)
        out = da.from_array(data, chunks=DASK_CHUNK if chunks is None else chunks)
    elif kind == "tiff":
        import tifffile

        with _unreadable(p, kind, fn), tifffile.TiffFile(p) as tif:
            _refuse_colour(tif, p, fn)
            spacing = _tiff_spacing(tif) if with_spacing else None
        tiff = _TiffArray(str(p))
        _check_chunks(chunks, tiff.ndim, fn)
        out = da.from_array(
            tiff, chunks=tiff.chunks if chunks is None else chunks, asarray=False, fancy=False
        )
    elif kind == "slices":
        files = _slice_files(p, fn)
        first, spacing = _read_slice(files[0], fn, with_spacing=with_spacing)
        _check_chunks(chunks, 3, fn)
        planes = [
            da.from_delayed(dask.delayed(_slice_like)(f, first, fn), first.shape, first.dtype)
            for f in files
        ]
        out = da.stack(planes)
        if chunks is not None:
            out = out.rechunk(chunks)
    else:
        node = _zarr_array(p, key, fn)
        _check_chunks(chunks, node.ndim, fn)
        out = da.from_zarr(node, chunks=node.chunks if chunks is None else chunks)
    return (out, spacing) if with_spacing else out


def _check_chunks(chunks: Any, ndim: int, fn: str) -> None:
    """Refuse chunks dask would choke on (0 divides by zero) or silently misread."""
    if chunks is None or chunks == "auto":
        return

    def size(v: Any, whole: bool) -> None:
        if isinstance(v, bool) or not isinstance(v, (int, np.integer)):
            raise TypeError(
                f"{fn}: chunks must be an int, a tuple of one entry per axis or 'auto'; "
                f"got {chunks!r}"
            )
        if v < 1 and not (whole and v == -1):
            raise ValueError(
                f"{fn}: chunks must be sizes >= 1 (or -1 for a whole axis); got {chunks!r}"
            )

    if isinstance(chunks, str):
        raise ValueError(f"{fn}: chunks must be an int, a tuple or 'auto'; got {chunks!r}")
    if isinstance(chunks, (tuple, list)):
        if len(chunks) != ndim:
            raise ValueError(f"{fn}: chunks must have one entry per axis ({ndim}); got {chunks!r}")
        for c in chunks:
            if isinstance(c, (tuple, list)):
                for v in c:
                    size(v, whole=False)
            elif c is not None and c != "auto":
                size(c, whole=True)
        return
    size(chunks, whole=False)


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

        store = tifffile.imread(self.path, aszarr=True)
        # The store holds the file open while this array lives. A weakref callback closes it
        # before the garbage collector finalises the file objects of a cycle (which would warn).
        weakref.finalize(self, store.close)
        node = zarr.open(store, mode="r")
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
    >>> import os, tempfile
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> d = tempfile.mkdtemp()
    >>> gk.write_zarr(make_packing(32, n_grains=12, seed=3), os.path.join(d, "labels.zarr"))
    >>> cells = gk.set_voronoi(gk.open_volume(os.path.join(d, "labels.zarr")))    # lazy
    >>> gk.write_zarr(cells, os.path.join(d, "cells.zarr"))                       # computed here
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
    if not p.exists() and not _is_glob(p):
        raise FileNotFoundError(f"{fn}: no such file or directory: {str(p)!r}")
    if key is not None and kind != "zarr":
        raise ValueError(f"{fn}: key= selects an array in a zarr group; {str(p)!r} is {kind}")
    return p, kind
