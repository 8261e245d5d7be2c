"""Reading and writing volumes: TIFF stacks, NumPy ``.npy`` files, zarr arrays, folders of
2-D slices and raw files.

The format follows from the path: ``.tif``/``.tiff`` (tifffile), ``.npy`` (NumPy), ``.zarr``
(a zarr v3 array or group, a directory), ``.raw``/``.bin`` (raw voxels, given their shape,
dtype and byte order), and a folder or a glob pattern of 2-D TIFF or PNG slices (stacked along
z in natural order: ``slice_2`` before ``slice_10``). tifffile, zarr and Pillow are imported
only when a file of theirs is read or written.

The voxel size stored in TIFF metadata (OME's physical sizes, or ImageJ's resolution and z
spacing) or in a zarr array's attributes is returned with the data on request
(``with_spacing=True``), in micrometres; ``write_volume(..., spacing=...)`` stores it (OME-XML
in a TIFF, since ImageJ TIFF holds no uint32 labels; ``spacing`` and ``unit`` attributes in a
zarr), so a label volume carries its voxel size from one command to the next.

A damaged file is refused rather than read in part: a TIFF whose pages or data stop short of
what its header or metadata declare, a zarr array with chunk files missing (unless the caller
says they stand for the fill value), and a chunk or page its codec cannot decode all raise
ValueError naming the function and the file. Writers never replace what the caller did not
name (see ``_paths``): an existing output needs ``overwrite=True``, and a file or zarr folder
appears under its name only once it is complete.
"""

from __future__ import annotations

import glob as _glob
import logging
import os
import re
import struct
import threading
import weakref
import zlib
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Literal, cast, overload

import numpy as np

from ._paths import atomic_dir, atomic_path, check_inputs, check_output, is_zarr_dir

TIFF = (".tif", ".tiff")
NPY = (".npy",)
ZARR = (".zarr",)
RAW = (".raw", ".bin")
PNG = (".png",)
SLICES = TIFF + PNG
SUFFIXES = TIFF + NPY + ZARR + RAW

#: Voxel size: (dz, dy, dx) in micrometres, or None when the file does not say.
Spacing = tuple[float, float, float] | None

#: What a reader raises about bytes it cannot decode: a cut .npy (EOFError), a bad zarr.json,
#: a codec (zstd and blosc raise RuntimeError, zlib its own error), a TIFF structure.
_DAMAGED = (ValueError, EOFError, KeyError, RuntimeError, zlib.error, struct.error)

#: How the writers name the formats, for the checks of an existing output.
_KINDS = {"tiff": "TIFF", "npy": "NumPy .npy", "zarr": "zarr", "raw": "raw"}

#: Values of ``missing_chunks``.
MISSING_CHUNKS = ("error", "fill")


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
    byte_order: str | None = ...,
    offset: int = ...,
    with_spacing: Literal[False] = ...,
    missing_chunks: str = ...,
) -> np.ndarray: ...


@overload
def read_volume(
    path: str | os.PathLike,
    *,
    key: str | None = ...,
    shape: Any = ...,
    dtype: Any = ...,
    byte_order: str | None = ...,
    offset: int = ...,
    with_spacing: Literal[True],
    missing_chunks: str = ...,
) -> tuple[np.ndarray, Spacing]: ...


def read_volume(
    path: str | os.PathLike,
    *,
    key: str | None = None,
    shape: Any = None,
    dtype: Any = None,
    byte_order: str | None = None,
    offset: int = 0,
    with_spacing: bool = False,
    missing_chunks: str = "error",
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
        For a raw file: its voxel type (``"uint8"``, ``"uint16"``, ``">u2"``, ``"float32"``
        ...). A byte order written into the dtype (``">u2"``, ``"<f4"``) is the file's.
    byte_order : {"little", "big"}, optional
        For a raw file of multi-byte voxels: their byte order. By default the dtype's own when
        it states one, else little-endian.
    offset : int, optional
        For a raw file: bytes of header to skip.
    with_spacing : bool, optional
        Also return the voxel size found in the file's metadata.
    missing_chunks : {"error", "fill"}, optional
        For zarr: a chunk file that is absent is an error (a deleted chunk, an unfinished
        write), or, with ``"fill"``, stands for the array's fill value (arrays written by
        tools that skip chunks holding only the fill value). grainkit writes every chunk.

    Returns
    -------
    ndarray
        The data with its stored dtype. A ``.npy`` or raw file is memory-mapped read-only (its
        pages are read when used); the other formats are read into memory.
    spacing : (dz, dy, dx) in micrometres, or None
        Only with ``with_spacing=True``: from OME metadata (physical sizes, as `write_volume`
        writes them) or ImageJ metadata (pixel size and z spacing) of a TIFF or of the first
        slice, or from the ``spacing`` and ``unit`` attributes of a zarr array; None when the
        file does not say (``.npy``, raw, a plain TIFF, a zarr without them). Slices with an
        in-plane pixel size and no z spacing are taken as cubic voxels.

    Raises
    ------
    FileNotFoundError
        ``path`` does not exist, or a folder or pattern holds no slice.
    ValueError
        The suffix is not one of the formats; the file is damaged or not of its format (a
        TIFF with fewer pages or less data than its header or ImageJ metadata declare, a zarr
        chunk its codec cannot decode, a zarr array with chunk files missing); the image is an
        RGB(A) colour image; slices differ in shape or dtype or are not 2-D; a raw file's size
        does not match `shape` and `dtype`; `byte_order` contradicts the byte order of
        `dtype`; `key` is missing, unknown, or given for a file that is not a zarr group;
        `shape`/`dtype` given for a file that is not raw; `missing_chunks` is not one of its
        values.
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
    >>> raw = gk.read_volume(folder / "scan.raw", shape=(4, 5, 6), dtype=">u2")
    >>> bool((raw == scan).all())
    True
    """
    fn = "read_volume"
    p, kind = _existing(path, key, fn)
    raw = _raw_layout(kind, shape, dtype, byte_order, offset, fn)
    _check_missing_chunks(missing_chunks, fn)
    spacing: Spacing = None
    if kind == "npy":
        with _unreadable(p, kind, fn):
            data = np.load(p, mmap_mode="r", allow_pickle=False)
    elif kind == "raw":
        data = _raw(p, raw, fn)
    elif kind == "tiff":
        with _tiff(p, fn) as tif:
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
        node = _zarr_array(p, key, fn, missing_chunks)
        with _unreadable(p, kind, fn):
            data = node[...]
        spacing = _zarr_spacing(node) if with_spacing else None
    return (data, spacing) if with_spacing else data


def _check_missing_chunks(missing_chunks: Any, fn: str) -> None:
    if not isinstance(missing_chunks, str):
        raise TypeError(f"{fn}: missing_chunks must be 'error' or 'fill'; got {missing_chunks!r}")
    if missing_chunks not in MISSING_CHUNKS:
        raise ValueError(f"{fn}: missing_chunks must be 'error' or 'fill'; got {missing_chunks!r}")


def _raw_layout(
    kind: str, shape: Any, dtype: Any, byte_order: str | None, offset: Any, fn: str
) -> Any:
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
    if byte_order is not None and byte_order not in ("little", "big"):
        raise ValueError(f"{fn}: byte_order must be 'little' or 'big'; got {byte_order!r}")
    if isinstance(offset, bool) or not isinstance(offset, (int, np.integer)):
        raise TypeError(f"{fn}: offset must be an int (bytes); got {offset!r}")
    if offset < 0:
        raise ValueError(f"{fn}: offset must be >= 0 bytes; got {offset}")
    if dt.itemsize > 1:
        # NumPy folds an explicit native order ("<u2" here) into "=": read it from the text.
        mark = dtype[:1] if isinstance(dtype, str) and dtype[:1] in "<>" else dt.byteorder
        stated = {"<": "little", ">": "big"}.get(mark)
        if byte_order is not None and stated is not None and stated != byte_order:
            raise ValueError(
                f"{fn}: dtype {dtype!r} is {stated}-endian but byte_order={byte_order!r}; "
                "give the byte order once"
            )
        order = byte_order or stated or "little"
        dt = dt.newbyteorder("<" if order == "little" else ">")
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


#: What tifffile logs when the chain of pages or the series in a file is broken.
_BROKEN = re.compile(r"invalid page offset|corrupt|failed to reshape|truncated", re.IGNORECASE)


class _Record(logging.Handler):
    """Keeps what tifffile logs on one thread while a file is opened."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.thread = threading.get_ident()
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.thread == self.thread:
            self.records.append(record)


@contextmanager
def _tiff(path: Path | str, fn: str) -> Iterator[Any]:
    """An open TIFF, checked: not colour, and holding every page and byte that its header and
    metadata declare. tifffile itself reads a cut stack as its first pages, or as one page,
    with only a log line; that line (kept here, not printed) and the sizes tell."""
    import tifffile

    log = logging.getLogger("tifffile")
    record = _Record()
    log.addHandler(record)
    try:
        with _unreadable(Path(path), "tiff", fn), tifffile.TiffFile(path) as tif:
            _refuse_colour(tif, path, fn)
            _check_tiff(tif, path, fn, record.records)
            yield tif
    finally:
        log.removeHandler(record)
        for r in record.records:
            if not _BROKEN.search(r.getMessage()):
                log.handle(r)  # anything else tifffile said goes where it would have gone


def _check_tiff(tif: Any, path: Path | str, fn: str, records: list[logging.LogRecord]) -> None:
    where = str(path)
    size = os.path.getsize(path)
    pages = tif.pages
    n = len(pages)  # walks the whole chain of pages
    series = tif.series[0] if tif.series else None
    broken = [r.getMessage() for r in records if _BROKEN.search(r.getMessage())]
    if broken:
        raise ValueError(
            f"{fn}: {where!r} is cut short or damaged: tifffile found {n} readable page(s) "
            f"({broken[0].split('> ', 1)[-1]})"
        )
    for i, page in enumerate(pages):
        offsets, counts = page.dataoffsets, page.databytecounts
        end = max((int(o) + int(c) for o, c in zip(offsets, counts, strict=False)), default=0)
        if end > size:
            raise ValueError(
                f"{fn}: {where!r} is cut short: the data of page {i + 1} of {n} end at byte "
                f"{end}, the file holds {size} bytes"
            )
    declared = _declared_pages(tif)
    planes = int(np.prod(series.shape[:-2])) if series is not None and series.ndim > 2 else 1
    if declared is not None and planes < declared:
        raise ValueError(
            f"{fn}: {where!r} holds {planes} of the {declared} pages its metadata declares: "
            "the file is cut short or damaged"
        )
    if series is not None and series.dataoffset is not None:
        end = int(series.dataoffset) + int(series.nbytes)
        if end > size:  # one directory for contiguous data (large ImageJ stacks)
            raise ValueError(
                f"{fn}: {where!r} is cut short: its data end at byte {end}, the file holds "
                f"{size} bytes"
            )


def _declared_pages(tif: Any) -> int | None:
    """The number of 2-D pages the metadata of a TIFF declare, or None when they do not say."""
    ij = tif.imagej_metadata
    if ij and isinstance(ij.get("images"), int):
        return int(ij["images"])
    shaped = tif.shaped_metadata
    if shaped and "shape" in shaped[0]:
        shape = tuple(shaped[0]["shape"])
        page = tif.pages.first if hasattr(tif.pages, "first") else tif.pages[0]
        trailing = len(page.shape)  # (y, x), or (y, x, samples)
        return int(np.prod(shape[:-trailing])) if len(shape) > trailing else 1
    return None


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
        with _tiff(f, fn) as tif:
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
    except _DAMAGED as e:
        if isinstance(e, ValueError) and str(e).startswith(f"{fn}: "):
            raise  # our own refusal (a colour image), already saying what is wrong
        raise ValueError(f"{fn}: cannot read {str(path)!r} as {kind}: {e}") from e


def _zarr_array(path: Path, key: str | None, fn: str, missing_chunks: str = "error") -> Any:
    import zarr

    with _unreadable(path, "zarr", fn):
        node = zarr.open(str(path), mode="r")
    if isinstance(node, zarr.Array):
        if key is not None:
            raise ValueError(f"{fn}: {str(path)!r} is a zarr array, not a group: drop key=")
        return _all_chunks(node, str(path), fn, missing_chunks)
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
    return _all_chunks(found, f"{path}/{key}", fn, missing_chunks)


def _all_chunks(node: Any, where: str, fn: str, missing_chunks: str) -> Any:
    """The array, refused when chunk files are missing: zarr reads an absent chunk as the
    fill value, so a deleted chunk or an unfinished write would read as zeros."""
    if missing_chunks == "fill":
        return node
    with _unreadable(Path(where), "zarr", fn):
        stored, total = int(node.nchunks_initialized), int(node.nchunks)
    if stored < total:
        raise ValueError(
            f"{fn}: zarr array {where!r} holds {stored} of its {total} chunks: chunk files are "
            "missing (deleted, or the write that made them did not finish); pass "
            f"missing_chunks='fill' if missing chunks stand for the fill value {node.fill_value!r}"
        )
    return node


#: Units a voxel size may be written in, and the symbol OME-XML gives each.
UNITS = {"nm": "nm", "um": "\u00b5m", "\u00b5m": "\u00b5m", "mm": "mm", "cm": "cm", "m": "m"}


def _voxel_size(
    spacing: Any, unit: Any, kind: str, fn: str
) -> tuple[tuple[float, ...], str] | None:
    """The voxel size to store, checked: None when none is given."""
    from ._spacing import check_spacing

    if spacing is None:
        return None
    sides = check_spacing(spacing, fn)
    if not isinstance(unit, str):
        raise TypeError(f"{fn}: unit must be a str, one of {', '.join(UNITS)}; got {unit!r}")
    if unit not in UNITS:
        raise ValueError(f"{fn}: unit must be one of {', '.join(UNITS)}; got {unit!r}")
    if kind in ("npy", "raw"):
        # Dropping it would leave a file that reads back as voxels of size 1.
        raise ValueError(
            f"{fn}: a {kind} file holds no voxel size, and spacing= was given; write a .tif "
            "or .zarr, which keep it, or keep the voxel size beside the file yourself"
        )
    return tuple(float(v) for v in sides), "um" if unit == "\u00b5m" else unit


def _zarr_spacing(node: Any) -> Spacing:
    """(dz, dy, dx) in micrometres from a zarr array's ``spacing`` and ``unit`` attributes."""
    try:
        attrs = dict(node.attrs)
    except (AttributeError, TypeError, ValueError):
        return None
    sides, unit = attrs.get("spacing"), attrs.get("unit", "um")
    scale = _UM.get(str(unit).strip().lower())
    if not isinstance(sides, (list, tuple)) or len(sides) != 3 or scale is None:
        return None
    try:
        values = tuple(float(v) * scale for v in sides)
    except (TypeError, ValueError):
        return None
    if not all(np.isfinite(v) and v > 0 for v in values):
        return None
    return values  # type: ignore[return-value]


def _zarr_attrs(size: tuple[tuple[float, ...], str] | None) -> dict:
    return {} if size is None else {"spacing": list(size[0]), "unit": size[1]}


def _ome_metadata(size: tuple[tuple[float, ...], str], ndim: int) -> dict:
    sides, unit = size
    meta: dict[str, Any] = {"axes": "ZYX"[-ndim:]}
    for axis, value in zip("ZYX", sides, strict=True):
        if ndim >= 3 or axis != "Z":
            meta[f"PhysicalSize{axis}"] = value
            meta[f"PhysicalSize{axis}Unit"] = UNITS[unit]
    return meta


def write_volume(
    path: str | os.PathLike,
    array: Any,
    *,
    spacing: Any = None,
    unit: str = "um",
    key: str | None = None,
    chunks: int | tuple[int, ...] = 128,
    overwrite: bool = False,
) -> None:
    """Write a volume to a TIFF stack, a ``.npy`` file, a zarr array or a raw file.

    The file is written under a temporary name beside `path` and renamed onto it once complete
    (a zarr folder likewise), so an interrupted or failed write leaves what was there before.
    With `spacing`, the voxel size goes into the file: OME-XML physical sizes in a TIFF (an
    OME-TIFF; ImageJ's TIFF flavour cannot hold uint32 labels), ``spacing`` and ``unit``
    attributes on a zarr array; ``read_volume(path, with_spacing=True)`` reads it back.

    Parameters
    ----------
    path : str or path-like
        ``.tif``/``.tiff`` (BigTIFF when larger than 4 GB), ``.npy``, ``.zarr`` (every chunk
        is stored, those holding only zeros included), or ``.raw``/``.bin``: the voxels alone,
        in C order (x fastest) with the array's dtype and byte order and no header; read it
        back with ``read_volume(path, shape=array.shape, dtype=array.dtype)``.
    array : array_like
        The volume; its dtype is kept.
    spacing : float or (dz, dy, dx), optional
        The voxel size, in `unit`. A ``.npy`` or raw file cannot hold it and is refused with
        it (rather than written without it).
    unit : {"um", "nm", "mm", "cm", "m"}, optional
        The unit of `spacing` (``"um"``: micrometres; ``"\u00b5m"`` is taken too).
    key : str, optional
        For zarr: write the array under this name in a group (created, or added to when
        `path` is a zarr group) instead of as a bare array.
    chunks : int or tuple of int
        For zarr: the chunk shape (an int for a cube), clipped to the volume.
    overwrite : bool, optional
        Replace an existing output: a file of the same format, or a zarr array or group (with
        `key`, the array of that name in the group). Never a folder of other files.

    Raises
    ------
    ValueError
        The suffix is not one of the formats; ``key`` given for another format; `path` is the
        file `array` is read from (a memory-mapped file, or the file under a lazy array); the
        existing output is not of the format written (a folder for a file, a folder that is
        no zarr, a zarr array where `key` needs a group); `spacing` not positive and finite,
        or given for a ``.npy`` or raw file; `unit` not one of its values.
    FileExistsError
        `path` (or the array `key` in its group) exists and `overwrite` is False.
    FileNotFoundError
        The folder that is to hold `path` does not exist.
    TypeError
        `overwrite` is not a bool; `spacing` is not a number or three numbers; `unit` is no
        str.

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
    >>> gk.write_volume(path, labels, overwrite=True)              # replace it
    >>> gk.write_volume(path, labels, spacing=(24.0, 12.0, 12.0), overwrite=True)
    >>> gk.read_volume(path, with_spacing=True)[1]                 # micrometres
    (24.0, 12.0, 12.0)
    >>> raw = os.path.join(os.path.dirname(path), "labels.raw")
    >>> gk.write_volume(raw, labels)
    >>> bool((gk.read_volume(raw, shape=labels.shape, dtype=labels.dtype) == labels).all())
    True
    """
    fn = "write_volume"
    p = Path(path)
    kind = output_format(p, fn=fn)
    if key is not None and kind != "zarr":
        raise ValueError(f"{fn}: key= names an array in a zarr group; {str(p)!r} is {kind}")
    size = _voxel_size(spacing, unit, kind, fn)
    sources = _sources(array)
    if kind != "zarr":
        check_output(p, fn=fn, overwrite=overwrite, kind=_KINDS[kind], inputs=sources)
    else:
        _check_zarr_output(p, key, fn=fn, overwrite=overwrite, inputs=sources)
    data = np.asarray(array)
    if kind == "zarr":
        import zarr

        if isinstance(chunks, (int, np.integer)):
            chunks = (int(chunks),) * data.ndim
        chunks = tuple(max(1, min(int(c), n)) for c, n in zip(chunks, data.shape, strict=True))
        with _zarr_destination(p, key, fn=fn) as (store, name):
            z = zarr.create_array(
                store=store,
                name=name,
                shape=data.shape,
                dtype=data.dtype,
                chunks=chunks,
                config={"write_empty_chunks": True},
                attributes=_zarr_attrs(size),
            )
            z[...] = data
        return
    with atomic_path(p, fn=fn) as tmp:
        if kind == "npy":
            with open(tmp, "wb") as f:  # a path would get ".npy" appended to the temporary
                np.save(f, data, allow_pickle=False)
        elif kind == "raw":
            with open(tmp, "wb") as f:
                np.ascontiguousarray(data).tofile(f)
        else:
            import tifffile

            # Grey pages, one per z: a first or last axis of 3 or 4 is not read as RGB(A).
            big = data.nbytes > 2**32 - 2**25
            if size is None:
                tifffile.imwrite(tmp, data, photometric="minisblack", bigtiff=big)
            else:
                meta = _ome_metadata(size, data.ndim)
                tifffile.imwrite(
                    tmp, data, photometric="minisblack", bigtiff=big, ome=True, metadata=meta
                )


def output_format(path: str | os.PathLike, *, fn: str) -> str:
    """The format `write_volume` writes to `path`, from its suffix alone (an existing folder
    is never taken for a zarr or a stack of slices to write into)."""
    p = Path(path)
    suffix = p.suffix.lower()
    for kind, suffixes in (("tiff", TIFF), ("npy", NPY), ("zarr", ZARR), ("raw", RAW)):
        if suffix in suffixes:
            return kind
    raise ValueError(
        f"{fn}: cannot tell the format to write to {str(p)!r} from its suffix {suffix!r}; use "
        f"one of {', '.join(SUFFIXES)} (slices are written one write_volume call each)"
    )


def _check_key(key: str, fn: str) -> list[str]:
    parts = key.strip("/").split("/") if isinstance(key, str) else []
    if not parts or any(part in ("", ".", "..") or part.startswith("__") for part in parts):
        raise ValueError(
            f"{fn}: key must name an array in a zarr group ('labels', 'scan/0'); got {key!r}"
        )
    return parts


def _check_zarr_output(
    path: Path, key: str | None, *, fn: str, overwrite: bool, inputs: Any = ()
) -> None:
    """Refuse a zarr output that would lose something: see `check_output`; with `key`, the
    group at `path` is added to and only the array of that name may be replaced."""
    if key is None or not os.path.lexists(path):
        check_output(path, fn=fn, overwrite=overwrite, kind="zarr", inputs=inputs)
        if key is not None:
            _check_key(key, fn)
        return
    parts = _check_key(key, fn)
    check_inputs(path / "/".join(parts), fn=fn, inputs=inputs)
    if not _zarr_node_type(path) == "group":
        what = "a zarr array" if is_zarr_dir(path) else "not a zarr group"
        raise ValueError(
            f"{fn}: {str(path)!r} is {what}; key= adds an array to a zarr group: drop key= "
            "or choose another path"
        )
    member = path.joinpath(*parts)
    if os.path.lexists(member):  # a new array (or its groups) replaces nothing
        check_output(member, fn=fn, overwrite=overwrite, kind="zarr", inputs=inputs)


def _zarr_node_type(path: Path) -> str | None:
    """ "array" or "group" from a zarr folder's metadata, or None."""
    import json

    if (path / ".zgroup").is_file():
        return "group"
    if (path / ".zarray").is_file():
        return "array"
    try:
        return str(json.loads((path / "zarr.json").read_text()).get("node_type"))
    except (OSError, ValueError, AttributeError):
        return None


@contextmanager
def _zarr_destination(path: Path, key: str | None, *, fn: str) -> Iterator[tuple[str, Any]]:
    """Yield (store, name) to create the array in: a temporary folder put in place when the
    write is complete. A new group is made whole in the temporary; an array added to an
    existing group is made beside the group and moved into it."""
    import zarr

    if key is None or not os.path.lexists(path):
        with atomic_dir(path, fn=fn) as tmp:
            if key is not None:
                zarr.open_group(str(tmp), mode="w")
            yield str(tmp), key
        return
    parts = _check_key(key, fn)
    with atomic_dir(path.joinpath(*parts), fn=fn, scratch=path.parent) as tmp:
        yield str(tmp), None
        if len(parts) > 1:  # the groups on the way to the new array
            zarr.open_group(str(path), mode="r+").require_group("/".join(parts[:-1]))


def _sources(array: Any) -> list[str]:
    """The files `array` reads from, when that is cheap to tell: a memory-mapped file, or the
    file under a lazy array from `open_volume` or ``dask.array.from_zarr``/``from_array``."""
    found: list[str] = []

    def add(obj: Any) -> None:
        if isinstance(obj, np.memmap) and obj.filename:
            found.append(str(obj.filename))
        elif isinstance(obj, (_TiffArray, _ZarrArray)):
            found.append(obj.path)
        elif type(obj).__module__.startswith("zarr") and hasattr(obj, "store"):
            root = getattr(obj.store, "root", None)
            if root is not None:
                found.append(os.path.join(str(root), *str(obj.path).split("/")))

    add(array)
    base = getattr(array, "base", None)
    if isinstance(base, np.memmap):
        add(base)
    graph = getattr(array, "__dask_graph__", None)
    if graph is None:
        return found
    for layer in getattr(graph(), "layers", {}).values():
        mapping = getattr(layer, "mapping", None)
        # The stored array sits alone in a small layer of its own: large layers are tasks.
        if isinstance(mapping, dict) and len(mapping) <= 4:
            for value in mapping.values():
                add(value)
    return found


#: Chunk side of a dask array made from a ``.npy`` file or a NumPy array without ``chunks``.
DASK_CHUNK = 128


def open_volume(
    path: str | os.PathLike,
    *,
    chunks: Any = None,
    key: str | None = None,
    shape: Any = None,
    dtype: Any = None,
    byte_order: str | None = None,
    offset: int = 0,
    with_spacing: bool = False,
    missing_chunks: str = "error",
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
    missing_chunks : {"error", "fill"}, optional
        For zarr: whether absent chunk files are an error (checked here, when the array is
        opened) or stand for the fill value, as in `read_volume`.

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
        given for a file that is not a zarr group; the file is damaged: a TIFF whose pages or
        data stop short of what it declares, or a zarr array with chunk files missing (both
        found here, before anything is computed). A page or chunk that cannot be decoded
        raises ValueError naming the file when it is computed.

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
    _check_missing_chunks(missing_chunks, fn)
    spacing: Spacing = None
    if kind in ("npy", "raw"):
        if kind == "npy":
            with _unreadable(p, kind, fn):
                data = np.load(p, mmap_mode="r", allow_pickle=False)
        else:
            data = _raw(p, raw, fn)
        _check_chunks(chunks, data.ndim, fn)
        out = da.from_array(data, chunks=DASK_CHUNK if chunks is None else chunks)
    elif kind == "tiff":
        with _tiff(p, fn) as tif:  # a damaged file is refused here, not when computed
            spacing = _tiff_spacing(tif) if with_spacing else None
        with _unreadable(p, kind, fn):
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
        node = _zarr_array(p, key, fn, missing_chunks)
        _check_chunks(chunks, node.ndim, fn)
        spacing = _zarr_spacing(node) if with_spacing else None
        where = str(p) if key is None else f"{p}/{key}"
        out = da.from_array(
            _ZarrArray(node, where),
            chunks=node.chunks if chunks is None else chunks,
            asarray=False,
            fancy=False,
        )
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
        with _unreadable(Path(self.path), "tiff", "open_volume"):
            node = getattr(self, "_node", None) or self._open()
            return np.asarray(node[index])

    def __getstate__(self) -> dict:
        return {k: v for k, v in self.__dict__.items() if k != "_node"}


class _ZarrArray:
    """A zarr array whose reads name the file when a chunk cannot be decoded (a codec's
    RuntimeError would otherwise surface from deep in a dask task)."""

    def __init__(self, node: Any, path: str) -> None:
        self.node, self.path = node, path
        self.shape, self.dtype, self.chunks = node.shape, node.dtype, node.chunks
        self.ndim = len(self.shape)

    def __getitem__(self, index: Any) -> np.ndarray:
        with _unreadable(Path(self.path), "zarr", "open_volume"):
            return np.asarray(self.node[index])


def write_zarr(
    array: Any,
    path: str | os.PathLike,
    *,
    chunks: int | tuple[int, ...] | None = None,
    key: str | None = None,
    spacing: Any = None,
    unit: str = "um",
    overwrite: bool = False,
) -> None:
    """Write a NumPy or dask array to a zarr v3 array, one chunk at a time.

    A lazy dask array (set Voronoi cells, a painted field, a volume opened with
    ``open_volume``) is computed chunk by chunk on the active scheduler and each chunk is
    written when it is ready, so the whole volume never sits in memory. The chunks go into a
    temporary folder beside `path`, renamed onto it once every chunk is written: a failed or
    interrupted write leaves what was there before. Every chunk is stored, those holding only
    zeros included, so that a chunk missing later is told from a chunk of zeros.

    Parameters
    ----------
    array : ndarray or dask.array.Array
        The volume; its dtype is kept.
    path : str or path-like
        The ``.zarr`` directory.
    chunks : int or tuple of int, optional
        Chunks on disk. By default the dask array's chunks (made equal if they are not), or
        128-voxel cubes for a NumPy array.
    key : str, optional
        Write the array under this name in a group at ``path`` (created, or added to when it
        is a zarr group).
    spacing : float or (dz, dy, dx), optional
        The voxel size, stored as the array's ``spacing`` and ``unit`` attributes (read back
        by ``read_volume(..., with_spacing=True)``).
    unit : {"um", "nm", "mm", "cm", "m"}, optional
        The unit of `spacing`.
    overwrite : bool, optional
        Replace an existing zarr array or group at `path` (with `key`, the array of that name
        in the group). A folder that is no zarr is never replaced.

    Raises
    ------
    ValueError
        `path` is (or holds, or lies inside) the zarr or file that `array` is read from; the
        existing output is not a zarr (or, with `key`, not a zarr group); `key` is no name.
    FileExistsError
        The output exists and `overwrite` is False.
    FileNotFoundError
        The folder that is to hold `path` does not exist.
    TypeError
        `overwrite` is not a bool.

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
    import zarr

    from ._labels import is_dask

    fn = "write_zarr"
    p = Path(path)
    size = _voxel_size(spacing, unit, "zarr", fn)
    _check_zarr_output(p, key, fn=fn, overwrite=overwrite, inputs=_sources(array))
    if not is_dask(array):
        array = da.from_array(np.asarray(array), chunks=DASK_CHUNK if chunks is None else chunks)
    if chunks is not None:
        array = array.rechunk(chunks)
    elif any(len(set(c[:-1])) > 1 or c[-1] > c[0] for c in array.chunks if c):
        array = array.rechunk(tuple(max(c) for c in array.chunks))  # zarr wants equal chunks
    with _zarr_destination(p, key, fn=fn) as (store, name):
        z = zarr.create_array(
            store=store,
            name=name,
            shape=array.shape,
            dtype=array.dtype,
            chunks=tuple(max(c[0], 1) if c else 1 for c in array.chunks),
            config={"write_empty_chunks": True},
            attributes=_zarr_attrs(size),
        )
        # Each dask chunk is one zarr chunk (made so above): no lock, and no rechunking.
        da.store(array, cast(Any, z), lock=False)


def _existing(path: str | os.PathLike, key: str | None, fn: str) -> tuple[Path, str]:
    """The path and its format, refusing a missing file or a `key` for a file that is no group."""
    p = Path(path)
    kind = _format(p, fn)
    if not p.exists() and not _is_glob(p):
        raise FileNotFoundError(f"{fn}: no such file or directory: {str(p)!r}")
    if key is not None and kind != "zarr":
        raise ValueError(f"{fn}: key= selects an array in a zarr group; {str(p)!r} is {kind}")
    return p, kind
