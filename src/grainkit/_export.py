"""Exports for other tools: triangle meshes (STL, PLY, VTK, OBJ) and label volumes as VTK
image data (.vti) for ParaView."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any
from xml.sax.saxutils import quoteattr

import numpy as np

from ._labels import is_dask
from ._paths import atomic_path, check_output
from ._progress import stage
from ._spacing import Spacing, check_spacing

#: Mesh formats by file extension, as meshio names them.
MESH_FORMATS = {".stl": "stl", ".ply": "ply", ".vtk": "vtk", ".vtu": "vtu", ".obj": "obj"}
#: The kind of file each mesh format is, for the check of an existing output.
_MESH_KINDS = {"stl": "STL", "ply": "PLY", "vtk": "VTK", "vtu": "VTU", "obj": "OBJ"}

_VTK_TYPES = {
    "u1": "UInt8", "u2": "UInt16", "u4": "UInt32", "u8": "UInt64",
    "i1": "Int8", "i2": "Int16", "i4": "Int32", "i8": "Int64",
    "f4": "Float32", "f8": "Float64",
}  # fmt: skip


def write_mesh(
    path: str | os.PathLike,
    vertices: Any,
    faces: Any,
    *,
    point_data: dict | None = None,
    overwrite: bool = False,
) -> Path:
    """Write a triangle mesh as STL, PLY, VTK (legacy), VTU or OBJ, chosen by the extension.

    Written with ``meshio`` (``pip install meshio``, or ``grainkit[export]``). Coordinates
    are written as (x, y, z), the order other tools expect, from the (z, y, x) of grainkit's
    meshes (``grain_mesh``); the triangles keep their corner order, so outward normals stay
    outward.

    Parameters
    ----------
    path : str or path-like
        File to write; the extension picks the format (.stl, .ply, .vtk, .vtu, .obj).
    vertices : array_like of float, shape (n, 3)
        (z, y, x) coordinates.
    faces : array_like of int, shape (m, 3)
        Corner indices of each triangle.
    point_data : dict of str to array_like, optional
        Values per vertex (e.g. ``{"mean_curvature": mean}``); not written to STL or OBJ.
    overwrite : bool, optional
        Replace an existing mesh file of the same format (never a folder or another kind of
        file). The mesh is written under a temporary name beside `path` and renamed onto it
        once complete.

    Returns
    -------
    Path
        The file written.

    Raises
    ------
    ImportError
        meshio is not installed.
    TypeError
        `vertices` not real or `faces` not integer; `overwrite` not a bool.
    ValueError
        Unknown extension, shapes not (n, 3), or a corner index that is not a vertex; `path`
        is a folder or a file of another format.
    FileExistsError
        `path` exists and `overwrite` is False.
    FileNotFoundError
        The folder that is to hold `path` does not exist.

    Examples
    --------
    >>> import tempfile, os
    >>> import grainkit as gk
    >>> from grainkit.synthetic import icosphere
    >>> v, f = icosphere(2, radius=5.0)
    >>> path = gk.write_mesh(os.path.join(tempfile.mkdtemp(), "grain.stl"), v, f)
    """
    fn = "write_mesh"
    p = Path(path)
    fmt = MESH_FORMATS.get(p.suffix.lower())
    if fmt is None:
        raise ValueError(f"{fn}: path must end in one of {', '.join(MESH_FORMATS)}; got {p.name!r}")
    v = np.asarray(vertices)
    f = np.asarray(faces)
    if v.dtype.kind not in "fiu":
        raise TypeError(f"{fn}: vertices must be a real array; got dtype {v.dtype}")
    if f.dtype.kind not in "iu":
        raise TypeError(f"{fn}: faces must be an integer array; got dtype {f.dtype}")
    if v.ndim != 2 or v.shape[1] != 3 or f.ndim != 2 or f.shape[1] != 3:
        raise ValueError(
            f"{fn}: vertices and faces must have shapes (n, 3); got {v.shape} and {f.shape}"
        )
    if f.size and (int(f.min()) < 0 or int(f.max()) >= len(v)):
        raise ValueError(f"{fn}: faces must hold vertex indices 0..{len(v) - 1}")
    check_output(p, fn=fn, overwrite=overwrite, kind=_MESH_KINDS[fmt])
    try:
        import meshio
    except ImportError as e:
        raise ImportError(f"{fn} needs meshio (pip install meshio, or grainkit[export])") from e
    data = {}
    if point_data and fmt not in ("stl", "obj"):
        for name, values in point_data.items():
            a = np.asarray(values)
            if len(a) != len(v):
                raise ValueError(
                    f"{fn}: point_data[{name!r}] must have one value per vertex ({len(v)}); "
                    f"got {len(a)}"
                )
            data[str(name)] = a
    mesh = meshio.Mesh(
        np.ascontiguousarray(v[:, ::-1], np.float64),
        [("triangle", np.ascontiguousarray(f, np.int64))],
        point_data=data,
    )
    kwargs = {"binary": True} if fmt in ("stl", "ply") else {}
    with atomic_path(p, fn=fn) as tmp:
        mesh.write(tmp, file_format=fmt, **kwargs)
    return p


def write_vti(
    path: str | os.PathLike,
    volume: Any,
    *,
    spacing: Spacing = 1.0,
    name: str = "labels",
    verbose: bool = False,
    overwrite: bool = False,
) -> Path:
    """Write a volume as VTK image data (.vti, XML, raw appended data) for ParaView.

    Every voxel is a cell of the image, with its value as cell data: voxel ``(i, j, k)`` is
    the box centred on ``(k dx, j dy, i dz)`` in ParaView's (x, y, z). The data are written
    slab by slab (a dask volume chunk row by chunk row), never as one copy, into a temporary
    file beside `path` that is renamed onto it once complete: a chunk that fails to compute
    or an interrupted write leaves what was at `path` before.

    Parameters
    ----------
    path : str or path-like
        File to write (.vti).
    volume : array_like, shape (nz, ny, nx)
        Labels or a field: integer types up to 64 bits, float32 or float64; NumPy or dask.
    spacing : float or (float, float, float), optional
        Voxel size, one number or ``(dz, dy, dx)``.
    name : str, optional
        Name of the array in ParaView (any text: it is escaped for XML).
    verbose : bool, optional
        Print a progress line.
    overwrite : bool, optional
        Replace an existing .vti file (never a folder or another kind of file).

    Returns
    -------
    Path

    Raises
    ------
    TypeError
        A dtype that VTK image data cannot hold (bool, complex, object); `name` not a str;
        `overwrite` not a bool.
    ValueError
        `volume` not 3-D; `path` without the .vti extension; `path` is a folder or a file
        that is no VTK XML file.
    FileExistsError
        `path` exists and `overwrite` is False.
    FileNotFoundError
        The folder that is to hold `path` does not exist.

    Examples
    --------
    >>> import tempfile, os
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> labels = make_packing(32, 10, seed=1)
    >>> path = gk.write_vti(os.path.join(tempfile.mkdtemp(), "labels.vti"), labels,
    ...                     spacing=(2.0, 1.0, 1.0))
    """
    fn = "write_vti"
    p = Path(path)
    if p.suffix.lower() != ".vti":
        raise ValueError(f"{fn}: path must end in .vti; got {p.name!r}")
    sp = check_spacing(spacing, fn)
    dtype = np.dtype(volume.dtype if hasattr(volume, "dtype") else np.asarray(volume).dtype)
    kind = f"{dtype.kind}{dtype.itemsize}"
    if kind not in _VTK_TYPES:
        raise TypeError(
            f"{fn}: volume must be an integer, float32 or float64 array; got dtype {dtype}"
        )
    arr = volume if is_dask(volume) else np.asarray(volume)
    if arr.ndim != 3:
        raise ValueError(f"{fn}: volume must be 3-D (z, y, x); got shape {arr.shape}")
    if not isinstance(name, str):
        raise TypeError(f"{fn}: name must be a str; got {name!r}")
    if any(ord(c) < 32 and c not in "\t\n\r" for c in name):
        raise ValueError(f"{fn}: name must hold no control characters (XML has none); got {name!r}")
    check_output(p, fn=fn, overwrite=overwrite, kind="VTI")
    nz, ny, nx = (int(n) for n in arr.shape)
    le = dtype.newbyteorder("<")
    attr = quoteattr(name)  # quotes included
    nbytes = nz * ny * nx * dtype.itemsize
    origin = " ".join(repr(-s / 2) for s in sp[::-1])
    header = (
        '<?xml version="1.0"?>\n'
        '<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" '
        'header_type="UInt64">\n'
        f'  <ImageData WholeExtent="0 {nx} 0 {ny} 0 {nz}" Origin="{origin}" '
        f'Spacing="{sp[2]!r} {sp[1]!r} {sp[0]!r}">\n'
        f'    <Piece Extent="0 {nx} 0 {ny} 0 {nz}">\n'
        f"      <CellData Scalars={attr}>\n"
        f'        <DataArray type="{_VTK_TYPES[kind]}" Name={attr} format="appended" '
        'offset="0"/>\n'
        "      </CellData>\n"
        "    </Piece>\n"
        "  </ImageData>\n"
        '  <AppendedData encoding="raw">\n   _'
    )
    with (
        stage(f"{fn}: {p.name}", verbose=verbose),
        atomic_path(p, fn=fn) as tmp,
        open(tmp, "wb") as out,
    ):
        out.write(header.encode())
        out.write(np.uint64(nbytes).astype("<u8").tobytes())
        if is_dask(arr):
            lazy: Any = arr
            bounds = np.concatenate([[0], np.cumsum(lazy.chunks[0])]).astype(int)
            for z0, z1 in zip(bounds[:-1], bounds[1:], strict=True):
                out.write(np.ascontiguousarray(lazy[z0:z1].compute(), le).tobytes())
        else:
            step = max(1, (1 << 24) // max(1, ny * nx))
            for z in range(0, nz, step):
                out.write(np.ascontiguousarray(arr[z : z + step], le).data)
        out.write(b"\n  </AppendedData>\n</VTKFile>\n")
    return p
