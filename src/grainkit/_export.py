"""Exports for other tools: triangle meshes (STL, PLY, VTK, OBJ) and label volumes as VTK
image data (.vti) for ParaView."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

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
    from xml.sax.saxutils import quoteattr  # pulls in urllib and email: not at import time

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


# -- every grain's surface at once -----------------------------------------------------------

#: Outputs of `write_meshes` by suffix; a path without one of them is a folder of files.
MESH_SETS = {".vtp": "VTP", ".ply": "PLY", ".vtm": "VTM"}
#: Formats of the files of a folder, one per grain.
PIECE_FORMATS = ("stl", "ply", "vtp")

Meshes = list[tuple[int, np.ndarray, np.ndarray]]


def export_kind(path: str | os.PathLike, *, fn: str) -> str:
    """What `write_meshes` writes to `path`: ``"VTP"``, ``"PLY"``, ``"VTM"`` (a multi-block
    file and its folder of pieces) or ``"mesh folder"`` (a path without a suffix)."""
    p = Path(path)
    suffix = p.suffix.lower()
    if suffix in MESH_SETS:
        return MESH_SETS[suffix]
    if suffix and not p.is_dir():
        raise ValueError(
            f"{fn}: cannot tell what to write to {str(p)!r} from its suffix {suffix!r}: give "
            f"one of {', '.join(MESH_SETS)}, or a folder (a path without a suffix) for one file "
            "per grain"
        )
    return "mesh folder"


def _pieces(folder: Path) -> str:
    return os.path.join(os.fspath(folder), "")


def check_mesh_folder(
    path: str | os.PathLike,
    *,
    fn: str,
    overwrite: bool,
    inputs: Any = (),
    hint: str = "overwrite=True",
) -> Path:
    """Refuse a folder of grain meshes that would lose something: one that is, holds or lies
    in an input; an existing one without `overwrite`; one holding any file that is not a
    grain's mesh (``grain_<label>.stl|ply|vtp``), which is never replaced."""
    from ._paths import check_inputs

    if not isinstance(overwrite, bool):
        raise TypeError(f"{fn}: overwrite must be True or False; got {overwrite!r}")
    p = Path(path)
    check_inputs(p, fn=fn, inputs=inputs, folder=True)
    if not p.parent.is_dir():
        raise FileNotFoundError(
            f"{fn}: the folder {os.fspath(p.parent)!r} that is to hold {os.fspath(p)!r} does "
            "not exist"
        )
    if not os.path.lexists(p):
        return p
    if not overwrite:
        raise FileExistsError(f"{fn}: {os.fspath(p)!r} exists; pass {hint} to replace it")
    if not p.is_dir():
        raise ValueError(
            f"{fn}: {os.fspath(p)!r} is a file; the meshes go into a folder of their own"
        )
    foreign = [
        e.name
        for e in os.scandir(p)
        if not (
            e.is_file(follow_symlinks=False)
            and e.name.startswith("grain_")
            and e.name.rsplit(".", 1)[-1] in PIECE_FORMATS
        )
    ]
    if foreign:
        raise ValueError(
            f"{fn}: {os.fspath(p)!r} holds {foreign[0]!r}, which is no grain mesh; a mesh "
            "folder replaces only a folder of grain meshes: remove it yourself or choose "
            "another name"
        )
    return p


def check_multiblock(
    path: str | os.PathLike,
    *,
    fn: str,
    overwrite: bool,
    inputs: Any = (),
    hint: str = "overwrite=True",
) -> Path:
    """Refuse a multi-block file (and its folder of pieces beside it) that would lose
    something, as `check_output` and `check_mesh_folder`."""
    p = Path(path)
    check_output(p, fn=fn, overwrite=overwrite, kind="VTM", inputs=inputs, hint=hint)
    check_mesh_folder(p.with_suffix(""), fn=fn, overwrite=overwrite, inputs=inputs, hint=hint)
    return p


def _all(meshes: Meshes) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Every mesh in one: (x, y, z) float32 points, int64 triangles, a label per point and
    per triangle."""
    if not meshes:
        return (np.zeros((0, 3), np.float32), np.zeros((0, 3), np.int64),
                np.zeros(0, np.uint32), np.zeros(0, np.uint32))  # fmt: skip
    counts = np.array([len(v) for _, v, _ in meshes], np.int64)
    first = np.concatenate([[0], np.cumsum(counts)[:-1]])
    points = np.concatenate([v[:, ::-1] for _, v, _ in meshes]).astype(np.float32)
    faces = np.concatenate(
        [f.astype(np.int64) + o for (_, _, f), o in zip(meshes, first, strict=True)]
    )
    labels = np.array([lab for lab, _, _ in meshes], np.uint32)
    point_label = np.repeat(labels, counts)
    face_label = np.repeat(labels, [len(f) for _, _, f in meshes])
    return points, faces, point_label, face_label


def _vtp(out: Any, meshes: Meshes) -> None:
    """VTK XML PolyData with raw appended data (little-endian, UInt64 headers)."""
    points, faces, point_label, face_label = _all(meshes)
    arrays = [
        ("Points", "Float32", 3, points),
        ("PointLabel", "UInt32", 1, point_label),
        ("CellLabel", "UInt32", 1, face_label),
        ("connectivity", "Int64", 1, faces.ravel()),
        ("offsets", "Int64", 1, 3 * np.arange(1, len(faces) + 1, dtype=np.int64)),
    ]
    offsets, at = [], 0
    for _, _, _, a in arrays:
        offsets.append(at)
        at += 8 + a.nbytes

    def tag(i: int, name: str) -> str:
        _, vtk, comps, _ = arrays[i]
        return (f'<DataArray type="{vtk}" Name="{name}" NumberOfComponents="{comps}" '
                f'format="appended" offset="{offsets[i]}"/>')  # fmt: skip

    header = (
        '<?xml version="1.0"?>\n'
        '<VTKFile type="PolyData" version="1.0" byte_order="LittleEndian" '
        'header_type="UInt64">\n'
        "  <PolyData>\n"
        f'    <Piece NumberOfPoints="{len(points)}" NumberOfPolys="{len(faces)}">\n'
        f"      <Points>{tag(0, 'Points')}</Points>\n"
        f'      <PointData Scalars="label">{tag(1, "label")}</PointData>\n'
        f'      <CellData Scalars="label">{tag(2, "label")}</CellData>\n'
        f"      <Polys>{tag(3, 'connectivity')}{tag(4, 'offsets')}</Polys>\n"
        "    </Piece>\n"
        "  </PolyData>\n"
        '  <AppendedData encoding="raw">\n   _'
    )
    out.write(header.encode())
    for _, _, _, a in arrays:
        le = np.ascontiguousarray(a, a.dtype.newbyteorder("<"))
        out.write(np.uint64(le.nbytes).astype("<u8").tobytes())
        out.write(le.tobytes())
    out.write(b"\n  </AppendedData>\n</VTKFile>\n")


def _ply(out: Any, meshes: Meshes) -> None:
    """Binary little-endian PLY, a label on every vertex (a property after the faces' list
    of corners is more than several readers can parse)."""
    points, faces, point_label, _ = _all(meshes)
    out.write(
        (
            "ply\nformat binary_little_endian 1.0\ncomment grainkit grain surfaces\n"
            f"element vertex {len(points)}\nproperty float x\nproperty float y\n"
            "property float z\nproperty uint label\n"
            f"element face {len(faces)}\nproperty list uchar int vertex_indices\n"
            "end_header\n"
        ).encode()
    )
    v = np.empty(len(points), [("p", "<f4", 3), ("label", "<u4")])
    v["p"], v["label"] = points, point_label
    out.write(v.tobytes())
    f = np.empty(len(faces), [("n", "u1"), ("i", "<i4", 3)])
    f["n"], f["i"] = 3, faces
    out.write(f.tobytes())


def _stl(out: Any, meshes: Meshes) -> None:
    """Binary STL (no labels: one grain per file)."""
    points, faces, _, _ = _all(meshes)
    tri = points[faces]
    normal = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    length = np.linalg.norm(normal, axis=1, keepdims=True)
    normal = np.divide(normal, length, out=np.zeros_like(normal), where=length > 0)
    out.write(b"grainkit grain surface".ljust(80, b" "))
    out.write(np.uint32(len(faces)).astype("<u4").tobytes())
    rec = np.zeros(len(faces), [("n", "<f4", 3), ("v", "<f4", (3, 3)), ("attr", "<u2")])
    rec["n"], rec["v"] = normal, tri
    out.write(rec.tobytes())


_WRITERS = {"vtp": _vtp, "ply": _ply, "stl": _stl}


def write_meshes(
    path: str | os.PathLike,
    meshes: Meshes,
    *,
    fmt: str = "stl",
    overwrite: bool = False,
    checked: bool = False,
) -> Path:
    """Write many grain meshes at once: one file holding them all, a multi-block VTK file, or
    a folder of one file per grain.

    No extra package is needed. Coordinates are written as (x, y, z) from the (z, y, x) of
    `grain_meshes`; triangles keep their corner order (outward normals).

    Parameters
    ----------
    path : str or path-like
        ``.vtp``: one VTK PolyData file, every grain in it, with a ``label`` field on points
        and triangles; ``.ply``: one binary PLY file, a ``label`` on every vertex;
        ``.vtm``: a VTK multi-block file listing one ``.vtp`` per grain, written into the
        folder of its name beside it (``grains.vtm`` and ``grains/``); a path without a
        suffix: a new folder of ``grain_<label>.<fmt>`` files.
    meshes : list of (label, vertices, faces)
        As `grain_meshes` returns them.
    fmt : {"stl", "ply", "vtp"}, optional
        The files of a folder.
    overwrite : bool, optional
        Replace an existing output of the same kind (a folder only when it holds nothing but
        grain meshes).
    checked : bool, optional
        The output was checked already (by the caller, before its work).

    Returns
    -------
    Path

    Raises
    ------
    ValueError
        An unknown suffix or `fmt`; an existing output of another kind; a mesh not of the
        shapes (n, 3).
    FileExistsError
        The output exists and `overwrite` is False.

    Examples
    --------
    >>> import os, tempfile
    >>> from grainkit._export import write_meshes
    >>> from grainkit._surfaces import grain_meshes
    >>> from grainkit.synthetic import make_packing
    >>> meshes = grain_meshes(make_packing(40, 8, seed=2))
    >>> d = tempfile.mkdtemp()
    >>> write_meshes(os.path.join(d, "grains.vtp"), meshes).name
    'grains.vtp'
    >>> sorted(os.listdir(write_meshes(os.path.join(d, "each"), meshes[:2], fmt="ply")))
    ['grain_1.ply', 'grain_2.ply']
    """
    from ._paths import atomic_dir

    fn = "write_meshes"
    p = Path(path)
    if fmt not in _WRITERS:
        raise ValueError(f"{fn}: fmt must be one of {', '.join(PIECE_FORMATS)}; got {fmt!r}")
    for entry in meshes:
        label, v, f = entry
        if np.ndim(v) != 2 or np.shape(v)[1] != 3 or np.ndim(f) != 2 or np.shape(f)[1] != 3:
            raise ValueError(
                f"{fn}: the mesh of grain {label} must have vertices and faces of shapes "
                f"(n, 3); got {np.shape(v)} and {np.shape(f)}"
            )
    kind = export_kind(p, fn=fn)
    if not checked:
        if kind == "mesh folder":
            check_mesh_folder(p, fn=fn, overwrite=overwrite)
        elif kind == "VTM":
            check_multiblock(p, fn=fn, overwrite=overwrite)
        else:
            check_output(p, fn=fn, overwrite=overwrite, kind=kind)
    if kind in ("VTP", "PLY"):
        with atomic_path(p, fn=fn) as tmp, open(tmp, "wb") as out:
            _WRITERS[kind.lower()](out, meshes)
        return p
    folder = p.with_suffix("") if kind == "VTM" else p
    ext = "vtp" if kind == "VTM" else fmt
    from xml.sax.saxutils import quoteattr

    with atomic_dir(folder, fn=fn) as tmp:
        for entry in meshes:
            with open(tmp / f"grain_{entry[0]}.{ext}", "wb") as out:
                _WRITERS[ext](out, [entry])
        if kind == "VTM":
            blocks = "\n".join(
                f'    <DataSet index="{i}" name="grain_{lab}" '
                f"file={quoteattr(folder.name + '/grain_' + str(lab) + '.vtp')}/>"
                for i, (lab, _, _) in enumerate(meshes)
            )
            with atomic_path(p, fn=fn) as vtm:
                vtm.write_text(
                    '<?xml version="1.0"?>\n'
                    '<VTKFile type="vtkMultiBlockDataSet" version="1.0" '
                    'byte_order="LittleEndian">\n  <vtkMultiBlockDataSet>\n'
                    f"{blocks}\n  </vtkMultiBlockDataSet>\n</VTKFile>\n"
                )
    return p
