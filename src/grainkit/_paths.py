"""Output safety shared by every writer: an output never lands on an input, an existing file is
replaced only when the caller asks for it (and only by a file of its own kind), and a file or a
zarr folder appears under its name complete or not at all.

A writer first calls `check_output`, before it computes or writes anything, then writes into
the temporary sibling that `atomic_path` (a file) or `atomic_dir` (a zarr folder) yields. The
temporary is named ``.<name>.partial-XXXXXXXX`` in the target's folder, so that the final
rename stays on one file system; it is removed if the write fails or is interrupted, and a
write killed outright leaves only that hidden name behind, never a half file under the user's.
"""

from __future__ import annotations

import fnmatch
import glob as _glob
import os
import shutil
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path

#: The first bytes of the files a writer may replace, by kind (None: text, without NUL bytes).
_MAGIC: dict[str, tuple[bytes, ...] | None] = {
    "TIFF": (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"),
    "NumPy .npy": (b"\x93NUMPY",),
    "PNG": (b"\x89PNG",),
    "CSV": None,
    "JSON": None,
    "Markdown": None,
    "OBJ": None,
    "PLY": (b"ply",),
    "VTK": (b"# vtk",),
    "VTU": (b"<?xml", b"<VTKFile"),
    "VTI": (b"<?xml", b"<VTKFile"),
    "VTP": (b"<?xml", b"<VTKFile"),
    "VTM": (b"<?xml", b"<VTKFile"),
}
#: Kinds whose files carry no mark of their own (raw voxels, binary STL): any file may be one.
_ANY = ("raw", "STL")


def _is_glob(path: str) -> bool:
    return any(c in path for c in "*?[")


def is_zarr_dir(path: str | os.PathLike) -> bool:
    """Whether `path` is a folder holding a zarr array or group (v3 or v2 metadata)."""
    p = Path(path)
    return p.is_dir() and any((p / m).is_file() for m in ("zarr.json", ".zarray", ".zgroup"))


def _inside(child: str, parent: str) -> bool:
    return os.path.commonpath([child, parent]) == parent and child != parent


def _same(a: str, b: str) -> bool:
    if a == b:
        return True
    try:
        return os.path.samefile(a, b)  # a hard link, or another path to the same file
    except OSError:
        return False


def check_inputs(
    path: str | os.PathLike,
    *,
    fn: str,
    inputs: Iterable[str | os.PathLike] = (),
    folder: bool = True,
) -> None:
    """Refuse an output that is an input, lies inside one, or (when the output replaces a whole
    folder, `folder` True) holds one. A glob pattern among the inputs stands for the files it
    matches, and refuses an output that it would match itself.

    Raises
    ------
    ValueError
        The output and an input overlap.
    """
    out = os.path.realpath(os.fspath(path))
    for given in inputs:
        text = os.fspath(given)
        if _is_glob(text):
            pattern = os.path.join(os.path.realpath(os.path.dirname(text) or "."), "")
            pattern += os.path.basename(text)
            if fnmatch.fnmatch(out, pattern):
                raise ValueError(
                    f"{fn}: the output {os.fspath(path)!r} matches the input pattern {text!r}: "
                    "it would be read as a slice of the input next time; write it elsewhere"
                )
            names = _glob.glob(text)
        else:
            names = [text]
        for name in names:
            real = os.path.realpath(name)
            if _same(out, real):
                what = "is the input"
            elif _inside(out, real):
                what = "lies inside the input"
            elif folder and _inside(real, out):
                what = "holds the input"
            else:
                continue
            raise ValueError(
                f"{fn}: the output {os.fspath(path)!r} {what} {name!r}: writing it would "
                "destroy the input; choose another output path"
            )


def check_output(
    path: str | os.PathLike,
    *,
    fn: str,
    overwrite: bool,
    kind: str,
    inputs: Iterable[str | os.PathLike] = (),
    hint: str = "overwrite=True",
) -> Path:
    """Refuse an output that would lose something the caller did not name as the output.

    Parameters
    ----------
    path : str or path-like
        The output.
    fn : str
        The function (or command) named in the messages.
    overwrite : bool
        Whether an existing output may be replaced.
    kind : str
        What is written: ``"zarr"`` for a zarr folder, else the kind of file (``"TIFF"``,
        ``"NumPy .npy"``, ``"CSV"``, ``"PNG"``, ``"Markdown"``, ``"VTK"``, ``"raw"`` ...). An
        existing file is replaced only by a file of its kind, a zarr folder only by a zarr.
    inputs : iterable of paths or glob patterns, optional
        What the caller reads: the output must not be one, lie inside one or hold one.
    hint : str, optional
        How the caller says "replace it", for the message (``"--overwrite"`` on the command line).

    Returns
    -------
    Path
        The output path.

    Raises
    ------
    TypeError
        `overwrite` is not a bool.
    ValueError
        The output is (or is inside, or holds) an input; it exists and is not of `kind` (a
        folder for a file, a folder that is no zarr, a file of another format).
    FileExistsError
        The output exists and `overwrite` is False.
    FileNotFoundError
        The folder that is to hold the output does not exist.

    Examples
    --------
    >>> import os, tempfile
    >>> d = tempfile.mkdtemp()
    >>> out = os.path.join(d, "grains.csv")
    >>> _ = check_output(out, fn="demo", overwrite=False, kind="CSV")    # nothing there: fine
    >>> _ = open(out, "w").write("label\\n1\\n")
    >>> check_output(out, fn="demo", overwrite=False, kind="CSV")
    Traceback (most recent call last):
    ...
    FileExistsError: demo: ... exists; pass overwrite=True to replace it
    """
    if not isinstance(overwrite, bool):
        raise TypeError(f"{fn}: overwrite must be True or False; got {overwrite!r}")
    p = Path(path)
    shown = os.fspath(path)
    if _is_glob(shown):
        raise ValueError(f"{fn}: the output must be one path, not a pattern; got {shown!r}")
    check_inputs(p, fn=fn, inputs=inputs, folder=os.path.isdir(p) or kind == "zarr")
    parent = p.parent
    if not parent.is_dir():
        raise FileNotFoundError(
            f"{fn}: the folder {os.fspath(parent)!r} that is to hold {shown!r} does not exist"
        )
    if not os.path.lexists(p):
        return p
    if not overwrite:
        raise FileExistsError(f"{fn}: {shown!r} exists; pass {hint} to replace it")
    if kind == "zarr":
        if not is_zarr_dir(p):
            what = "a folder that holds no zarr array or group" if p.is_dir() else "not a folder"
            raise ValueError(
                f"{fn}: {shown!r} is {what}; a zarr write replaces only a zarr array or group, "
                "never other files: remove it yourself or choose another name"
            )
        return p
    if p.is_dir() or not p.is_file():
        raise ValueError(
            f"{fn}: {shown!r} is a folder (or no regular file); {fn} replaces only a {kind} file, "
            "never a folder: remove it yourself or choose another name"
        )
    if not _of_kind(p, kind):
        raise ValueError(
            f"{fn}: {shown!r} is not a {kind} file; {fn} replaces only a file of the kind it "
            "writes: remove it yourself or choose another name"
        )
    return p


def _of_kind(path: Path, kind: str) -> bool:
    if kind in _ANY or kind not in _MAGIC:
        return True
    with open(path, "rb") as f:
        head = f.read(4096)
    if not head:
        return True  # an empty file loses nothing
    magic = _MAGIC[kind]
    if magic is None:
        return b"\0" not in head
    return head.startswith(magic)


def _sibling(path: Path, tag: str, folder: Path | None = None) -> Path:
    import secrets  # not at import time: it costs more than the rest of this module

    where = path.parent if folder is None else folder
    return where / f".{path.name}.{tag}-{secrets.token_hex(4)}"


def _fsync(path: Path, *, folder: bool = False) -> None:
    try:
        fd = os.open(path, os.O_RDONLY | (getattr(os, "O_DIRECTORY", 0) if folder else 0))
    except OSError:
        return  # a folder cannot be opened on every system; the data files are synced
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems refuse fsync on a folder
    finally:
        os.close(fd)


@contextmanager
def atomic_path(path: str | os.PathLike, *, fn: str) -> Iterator[Path]:
    """Yield a temporary sibling of `path` to write the file into; on success it is flushed to
    disk and renamed onto `path` in one step, on any failure (Ctrl-C included) removed.

    Examples
    --------
    >>> import os, tempfile
    >>> out = os.path.join(tempfile.mkdtemp(), "t.csv")
    >>> with atomic_path(out, fn="demo") as tmp:
    ...     _ = tmp.write_text("label\\n1\\n")
    >>> open(out).read()
    'label\\n1\\n'
    """
    p = Path(path)
    while True:
        tmp = _sibling(p, "partial")
        try:
            # O_EXCL: a name of our own; 0o666 under the umask: the mode a new file gets.
            os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            break
        except FileExistsError:
            continue
    try:
        yield tmp
        _fsync(tmp)
        os.replace(tmp, p)
    except BaseException:
        _remove(tmp)
        raise
    _fsync(p.parent, folder=True)


@contextmanager
def atomic_dir(
    path: str | os.PathLike, *, fn: str, scratch: str | os.PathLike | None = None
) -> Iterator[Path]:
    """Yield a new empty temporary folder to write a zarr into; on success it is renamed onto
    `path` (an existing zarr there is renamed aside first and deleted once the new one is in
    place), on any failure removed.

    `scratch` is the folder for the temporaries (default: the one that holds `path`); it must be
    on the same file system, and outside any zarr group that lists its members.
    """
    p = Path(path)
    where = p.parent if scratch is None else Path(scratch)
    while True:
        tmp = _sibling(p, "partial", where)
        try:
            os.mkdir(tmp)
            break
        except FileExistsError:
            continue
    try:
        yield tmp
        for root, _, files in os.walk(tmp):
            for name in files:
                _fsync(Path(root) / name)
        old = None
        if os.path.lexists(p):
            old = _sibling(p, "old", where)
            os.rename(p, old)
        try:
            os.rename(tmp, p)
        except BaseException:
            if old is not None:
                os.rename(old, p)
            raise
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    _fsync(p.parent, folder=True)
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)


def _remove(path: Path) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
