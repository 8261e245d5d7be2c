"""Where a result came from: a JSON record written beside every output of the command line.

The record (``<output>.json`` beside the output, ``provenance.json`` in a report's folder) names
the grainkit version, the command and every parameter it ran with, each input with its SHA-256,
the voxel size and its unit, the threshold found, the sample mask and the region of interest
(crop) with its origin in the input's frame.

The SHA-256 of an input is streamed (never the whole file in memory) and is taken of:

- a file (TIFF, ``.npy``, raw): its bytes;
- a folder or glob pattern of 2-D slices: the bytes of the slice files, one after the other,
  in the order they are stacked (natural order of their names);
- a zarr folder: every file in it (metadata and chunk files), in the order of their paths
  relative to the folder, each as its relative path, a NUL byte, its size as 8 bytes
  (little-endian) and its bytes; so a renamed, moved or resized chunk changes the digest.
  The record says which of the three was taken (``"of"``).
"""

from __future__ import annotations

import datetime
import hashlib
import json
import os
import platform
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from ._paths import atomic_path, check_output

#: Bytes read at a time when a digest is streamed.
BLOCK = 1 << 20
#: Name of the record in a report's folder.
REPORT_RECORD = "provenance.json"


def sidecar(path: str | os.PathLike) -> Path:
    """The record of an output: ``<output>.json`` beside it (``cells.tif.json``)."""
    p = Path(path)
    return p.with_name(p.name + ".json")


def _stream(h: Any, path: str | os.PathLike) -> None:
    with open(path, "rb") as f:
        while block := f.read(BLOCK):
            h.update(block)


def digest(path: str | os.PathLike) -> dict[str, Any]:
    """The SHA-256 of an input (see the module's notes for what is hashed) and what it covers.

    Returns
    -------
    dict
        ``{"sha256": hex, "of": "file" | "slices" | "zarr files", "files": n}``.

    Raises
    ------
    FileNotFoundError
        `path` does not exist (or a pattern matches no slice).

    Examples
    --------
    >>> import os, tempfile, hashlib
    >>> p = os.path.join(tempfile.mkdtemp(), "x.raw")
    >>> _ = open(p, "wb").write(b"grains")
    >>> digest(p)["sha256"] == hashlib.sha256(b"grains").hexdigest()
    True
    """
    from ._io import _format, _is_glob, _slice_files

    p = Path(path)
    h = hashlib.sha256()
    fn = "provenance"
    if p.is_file():
        _stream(h, p)
        return {"sha256": h.hexdigest(), "of": "file", "files": 1}
    kind = _format(p, fn)
    if kind == "slices":
        files = _slice_files(p, fn)
        for f in files:
            _stream(h, f)
        return {"sha256": h.hexdigest(), "of": "slices", "files": len(files)}
    if not p.is_dir():
        if _is_glob(p):
            raise FileNotFoundError(f"{fn}: no file matches {str(p)!r}")
        raise FileNotFoundError(f"{fn}: no such file or directory: {str(p)!r}")
    names = sorted(
        Path(root, name).relative_to(p).as_posix()
        for root, _, files in os.walk(p)
        for name in files
    )
    for name in names:
        full = p / name
        h.update(name.encode() + b"\0" + full.stat().st_size.to_bytes(8, "little"))
        _stream(h, full)
    return {"sha256": h.hexdigest(), "of": "zarr files", "files": len(names)}


def _plain(value: Any) -> Any:
    """A value as JSON holds it: tuples as lists, NumPy scalars and arrays as numbers."""
    if isinstance(value, Mapping):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return _plain(value.tolist())
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, float) and not np.isfinite(value):
        return str(value)  # JSON has no NaN or infinity
    return value


def record(
    command: str,
    *,
    inputs: Mapping[str, str | os.PathLike],
    outputs: Mapping[str, str | os.PathLike],
    parameters: Mapping[str, Any],
    spacing: Any,
    unit: str,
    spacing_from: str,
    mask: Mapping[str, Any] | None = None,
    crop: Mapping[str, Any] | None = None,
    results: Mapping[str, Any] | None = None,
    argv: Sequence[str] | None = None,
) -> dict[str, Any]:
    """The provenance record of one run, as a dict ready for ``json.dump``.

    Every input is hashed here (`digest`). `spacing_from` says where the voxel size came from
    (``"--spacing"``, ``"metadata"``, ``"default"``). `results` holds numbers the run found
    that belong beside the data (the threshold of a segmentation, the number of grains).
    """
    from . import __version__

    return {
        "grainkit": __version__,
        "command": command,
        "argv": None if argv is None else list(argv),
        "written": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "python": platform.python_version(),
        "inputs": {
            name: {"path": os.fspath(path), **digest(path)} for name, path in inputs.items()
        },
        "outputs": {name: os.fspath(path) for name, path in outputs.items()},
        "voxel_size": {
            "spacing_zyx": _plain(spacing),
            "unit": unit,
            "from": spacing_from,
        },
        "parameters": _plain(dict(parameters)),
        "mask": _plain(dict(mask)) if mask is not None else None,
        "crop": _plain(dict(crop)) if crop is not None else None,
        "results": _plain(dict(results or {})),
    }


def check_record(
    path: str | os.PathLike, *, fn: str, overwrite: bool, inputs: Any, hint: str
) -> Path:
    """Refuse a record that would replace something (as `check_output`), before any work."""
    return check_output(path, fn=fn, overwrite=overwrite, kind="JSON", inputs=inputs, hint=hint)


def write_record(path: str | os.PathLike, rec: Mapping[str, Any], *, fn: str) -> Path:
    """Write a record (checked already by `check_record`) under a temporary name, then in place."""
    text = json.dumps(_plain(dict(rec)), indent=2, ensure_ascii=False) + "\n"
    with atomic_path(path, fn=fn) as tmp:
        tmp.write_text(text, encoding="utf-8")
    return Path(path)


def crop_slices(crop: Any, shape: tuple[int, ...], option: str = "--crop") -> tuple[slice, ...]:
    """The slices of a crop ``((z0, z1), (y0, y1), (x0, x1))`` (None for a bound: the
    volume's own), refused when a range is empty or leaves the volume; the whole volume for
    None."""
    if crop is None:
        return tuple(slice(0, n) for n in shape)
    if len(shape) != 3:
        raise ValueError(f"{option}: the input must be 3-D (z, y, x); it has shape {shape}")
    out = []
    for axis, (lo, hi), n in zip("zyx", crop, shape, strict=True):
        a = 0 if lo is None else lo
        b = n if hi is None else hi
        if not 0 <= a < b <= n:
            raise ValueError(
                f"{option}: the {axis} range {a}:{b} is empty or leaves the volume, whose {axis} "
                f"extent is 0:{n} (shape {tuple(shape)})"
            )
        out.append(slice(a, b))
    return tuple(out)


def in_input_frame(table: Any, origin: tuple[int, ...], spacing: Any) -> Any:
    """A copy of a table with its coordinates (centroid, centre, bbox) in the input's frame."""
    from ._spacing import check_spacing
    from ._table import Table

    if not any(origin):
        return table
    o = np.asarray(origin, np.float64)
    length = o * np.asarray(check_spacing(spacing, "grainkit"), np.float64)
    cols = {}
    for name in table:
        col = table[name]
        if name in ("centroid", "centre"):
            col = col + length
        elif name == "bbox":
            col = col + np.repeat(np.asarray(origin, col.dtype), 2)
        cols[name] = col
    return Table(cols, suffixes=table._suffixes)
