"""Surfaces and meshes: curvatures of triangle meshes, a grain's surface, tetrahedra to voxels."""

from __future__ import annotations

import gc
from itertools import chain
from typing import TYPE_CHECKING, Any

import numpy as np

from ._blocks import slabs, uint32_labels
from ._engine import grain_sums
from ._labels import as_labels, is_dask, warn_if_not_labels
from ._progress import stage
from ._spacing import Spacing, check_spacing

if TYPE_CHECKING:
    import dask.array as da

_BACKGROUND = np.uint32(0xFFFFFFFF)


def _untyped(a: Any) -> bool:
    """Whether ``a`` is a (possibly nested) Python sequence, whose dtype NumPy guesses."""
    return isinstance(a, (list, tuple))


def _table(a: Any, *, fn: str, name: str, width: int, kinds: str) -> np.ndarray:
    arr = np.asarray(a)
    if arr.size == 0 and arr.ndim <= 2 and _untyped(a):
        # An empty list is a mesh without elements, not a float table
        arr = np.zeros((0, width), np.int64 if kinds == "iu" else np.float64)
    if arr.dtype.kind not in kinds:
        what = "an integer" if kinds == "iu" else "a real"
        raise TypeError(f"{fn}: {name} must be {what} array; got dtype {arr.dtype}")
    if arr.ndim != 2 or arr.shape[1] != width:
        raise ValueError(f"{fn}: {name} must have shape (n, {width}); got {arr.shape}")
    return arr


def curvatures(vertices: Any, faces: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Mean and Gaussian curvature and mixed area at every vertex of a triangle mesh.

    Calls ``sorvix.computeCurvatures`` (discrete operators: the cotangent formula for the mean
    curvature, the angle deficit for the Gaussian one, Voronoi areas with the obtuse-triangle
    rule) and returns its rows as three arrays.

    Parameters
    ----------
    vertices : array_like of float, shape (nV, 3)
        Vertex coordinates, e.g. (z, y, x) in voxels from ``grain_mesh`` or marching cubes.
    faces : array_like of int, shape (nT, 3)
        Corner indices of each triangle into `vertices`.

    Returns
    -------
    mean : ndarray of float64, shape (nV,)
        Mean curvature H. Its sign follows the orientation of the faces: with corners
        counter-clockwise seen from outside (outward normals, as ``grain_mesh`` gives them),
        H is negative on convex parts, about ``-1/r`` on a sphere of radius ``r``; reversing
        every triangle flips it.
    gaussian : ndarray of float64, shape (nV,)
        Gaussian curvature K, about ``1/r**2`` on a sphere.
    area : ndarray of float64, shape (nV,)
        Mixed area of each vertex; ``area.sum()`` is the surface area.
        A vertex in no triangle has ``(nan, inf, 0)``; degenerate triangles give NaN rows.

    Raises
    ------
    TypeError
        `faces` is not an integer array or `vertices` not a real one.
    ValueError
        A shape is not (n, 3), or a corner index is not a vertex.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import icosphere
    >>> v, f = icosphere(4, radius=10.0)
    >>> mean, gaussian, area = gk.curvatures(v, f)
    >>> round(float(mean.mean()), 3), round(float(area.sum()) / (4 * np.pi * 100), 3)
    (-0.1, 0.999)
    """
    import sorvix

    fn = "curvatures"
    v = _table(vertices, fn=fn, name="vertices", width=3, kinds="fiu")
    f = _table(faces, fn=fn, name="faces", width=3, kinds="iu")
    if f.size and (int(f.min()) < 0 or int(f.max()) >= len(v)):
        bad = int(f.min()) if int(f.min()) < 0 else int(f.max())
        raise ValueError(f"{fn}: faces must hold vertex indices 0..{len(v) - 1}; got {bad}")
    # The kernel returns one Python list per vertex: the cyclic garbage collector would scan
    # them again and again while they are made (each new list counts towards a collection),
    # so it is paused for the call; fromiter over the flattened rows is then about twice as
    # fast as np.array(rows).
    enabled = gc.isenabled()
    gc.disable()
    try:
        rows = sorvix.computeCurvatures(f, v)
    finally:
        if enabled:
            gc.enable()
    flat = np.fromiter(chain.from_iterable(rows), np.float64, count=3 * len(rows))
    del rows
    mean, gaussian, area = flat.reshape(-1, 3).T.copy()
    return mean, gaussian, area


def grain_mesh(
    labels: Any,
    label: int,
    *,
    spacing: Spacing = 1.0,
    step_size: int = 1,
    sigma: float = 1.0,
) -> tuple[np.ndarray, np.ndarray]:
    """The surface of one grain as a triangle mesh, by marching cubes on its box.

    The grain's voxels (``labels == label``) in its bounding box padded by a margin are
    smoothed with a Gaussian of width `sigma` (a voxel staircase has no meaningful
    curvature) and contoured at level 0.5 with ``skimage.measure.marching_cubes``.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume.
    label : int
        The grain.
    spacing : float or (float, float, float), optional
        Voxel size, one number or ``(dz, dy, dx)``: the vertices are in its unit, so that
        ``curvatures`` of the mesh are in its inverse (default 1: voxels).
    step_size : int, optional
        Marching-cubes step in voxels (larger: coarser and faster).
    sigma : float, optional
        Width of the Gaussian smoothing in voxels (of each axis, whatever ``spacing``); 0
        contours the voxels as they are.

    Returns
    -------
    vertices : ndarray of float32, shape (nV, 3)
        (z, y, x) in coordinates of `labels`, voxel ``(i, j, k)`` at ``(i dz, j dy, k dx)``.
    faces : ndarray of int32, shape (nT, 3)
        Corners counter-clockwise seen from outside (outward normals), so that
        ``curvatures(vertices, faces)`` gives a negative mean curvature on convex parts.

    Raises
    ------
    ValueError
        `label` is 0 (the pore space) or negative, or not in `labels`, or the grain is too
        small to keep a surface once smoothed with `sigma`.

    Warns
    -----
    NotLabelsWarning
        ``labels`` looks like a greyscale scan, not labels: neighbours along x share a
        value in under half of the places of its first planes (a dask volume: of its
        first chunk); or a NumPy volume has no background voxel (label 0).

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> labels = make_packing(64, 20, seed=0)
    >>> mean, gaussian, area = gk.curvatures(*gk.grain_mesh(labels, 1))
    >>> v, f = gk.grain_mesh(labels, 1, spacing=(2.0, 1.0, 1.0))   # z voxels twice as long
    """
    if label <= 0:
        raise ValueError(
            f"grain_mesh: label must be a grain's label (>= 1); got {label}: 0 is the pore space"
        )
    sp = check_spacing(spacing, "grain_mesh")
    if is_dask(labels):
        vertices, faces = _dask_grain_mesh(labels, label, step_size=step_size, sigma=sigma)
        return _scaled(vertices, sp), faces
    lab = as_labels(labels, fn="grain_mesh")
    warn_if_not_labels(lab, fn="grain_mesh")
    vertices, faces = _mesh_in_memory(lab, label, step_size=step_size, sigma=sigma)
    return _scaled(vertices, sp), faces


def _mesh_in_memory(
    lab: np.ndarray, label: int, *, step_size: int = 1, sigma: float = 1.0
) -> tuple[np.ndarray, np.ndarray]:
    """``grain_mesh`` of a uint32 volume in memory, in voxel indices (no label check: a dask
    volume's call checks once, then meshes the grain's box with this)."""

    fn = "grain_mesh"
    # The grain's box slab by slab, then its voxels within it: no mask of the whole volume.
    lo_box, hi_box = np.array(lab.shape), np.zeros(3, np.int64)
    for sl in slabs(lab.shape):
        hit = lab[sl] == label
        if hit.any():
            found = [
                np.flatnonzero(hit.any(axis=tuple(b for b in range(3) if b != a))) for a in range(3)
            ]
            found[0] += sl.start
            lo_box = np.minimum(lo_box, [f[0] for f in found])
            hi_box = np.maximum(hi_box, [f[-1] + 1 for f in found])
    if not np.all(lo_box < hi_box):
        raise ValueError(f"{fn}: label {label} is not in labels")
    box = np.ravel(np.column_stack([lo_box, hi_box - 1]))
    src, _, _ = _regions(box, lab.shape, sigma, step_size)
    mesh = _surface(lab[src], label, box, lab.shape, sigma=sigma, step_size=step_size)
    if mesh is None:
        raise ValueError(
            f"{fn}: grain {label} ({int(np.count_nonzero(lab[src] == label))} voxels) has no "
            f"surface at level 0.5 once smoothed with sigma={sigma}; pass a smaller sigma (0 "
            "contours the voxels)"
        )
    return mesh


def _margins(sigma: float, step_size: int) -> tuple[int, int]:
    """Voxels around a grain's box: of the grid smoothed, and of the part of it contoured.

    The Gaussian (SciPy's, radius ``int(4 sigma + 0.5)``) of a grid with at least its radius
    of zeros around the grain has the values of an unbounded zero background, and only voxels
    inside the box reach level 0.5 (the grain lies in a half-space at each face of its box),
    so two voxels around the box hold every cube the surface crosses. A coarser step samples
    the grid from its corner: it keeps the grid of earlier versions, so its meshes stay.
    """
    if step_size > 1:
        pad = 2 + int(np.ceil(3 * sigma))
        return pad, pad
    radius = int(4.0 * sigma + 0.5) if sigma > 0 else 0
    return max(radius, 2), 2


def _regions(
    box: np.ndarray, shape: tuple[int, ...], sigma: float, step_size: int
) -> tuple[tuple[slice, ...], tuple[slice, ...], tuple[int, ...]]:
    """The part of the volume a grain's grid covers, where it goes in the grid, the grid's
    shape; `box` is (zmin, zmax, ymin, ymax, xmin, xmax), inclusive."""
    m, _ = _margins(sigma, step_size)
    lo = np.asarray(box[0::2], np.int64) - m
    hi = np.asarray(box[1::2], np.int64) + m + 1
    src = tuple(
        slice(int(max(a, 0)), int(min(c, n))) for a, c, n in zip(lo, hi, shape, strict=True)
    )
    dst = tuple(slice(int(s.start - a), int(s.stop - a)) for s, a in zip(src, lo, strict=True))
    return src, dst, tuple(int(c - a) for a, c in zip(lo, hi, strict=True))


def _surface(
    region: np.ndarray,
    label: int,
    box: np.ndarray,
    shape: tuple[int, ...],
    *,
    sigma: float,
    step_size: int,
) -> tuple[np.ndarray, np.ndarray] | None:
    """One grain's mesh from the part of the volume its grid covers (``_regions``), in voxel
    indices of the volume; None when nothing reaches level 0.5 once smoothed."""
    from scipy import ndimage
    from skimage.measure import marching_cubes

    _, dst, size = _regions(box, shape, sigma, step_size)
    grid = np.zeros(size, np.float32)
    grid[dst] = region == label
    if sigma > 0:
        grid = ndimage.gaussian_filter(grid, sigma)
        if not grid.max() > 0.5:
            return None
    smooth, contour = _margins(sigma, step_size)
    k = smooth - contour
    inner = grid[k : size[0] - k, k : size[1] - k, k : size[2] - k]
    verts, faces, _, _ = marching_cubes(inner, 0.5, step_size=step_size)
    verts += (np.asarray(box[0::2], np.int64) - contour).astype(np.float32)
    # marching cubes turns the normals towards the larger values, i.e. into the grain
    return verts, np.ascontiguousarray(faces[:, ::-1])


def _scaled(vertices: np.ndarray, spacing: tuple[float, float, float]) -> np.ndarray:
    """Vertices in voxel indices to physical coordinates (unchanged for unit voxels)."""
    if spacing != (1.0, 1.0, 1.0):
        vertices *= np.array(spacing, np.float32)
    return vertices


def grain_meshes(
    labels: Any,
    *,
    spacing: Spacing = 1.0,
    step_size: int = 1,
    sigma: float = 1.0,
    min_volume: int = 1,
    verbose: bool = False,
) -> list[tuple[int, np.ndarray, np.ndarray]]:
    """The surface of every grain, from one pass over the volume.

    One pass finds every grain's box (``measure``'s per-block sums); each grain is then meshed
    from its box alone, exactly as `grain_mesh` meshes it (the same smoothing, level and
    corner order, so the same vertices and triangles). A loop of `grain_mesh` calls reads the
    whole volume once per grain. (SciPy's Gaussian and scikit-image's marching cubes hold the
    interpreter's lock: a pool of threads only slows the meshing down, so it runs on one.)

    Parameters
    ----------
    labels : array_like or dask.array.Array of int, shape (nz, ny, nx)
        Label volume. A dask volume is read box by box after its pass.
    spacing, step_size, sigma
        As in `grain_mesh`.
    min_volume : int, optional
        Grains of fewer voxels are left out.
    verbose : bool, optional
        Print a progress line per stage.

    Returns
    -------
    list of (label, vertices, faces)
        One entry per grain with a surface, in label order: ``label`` (int), ``vertices``
        (float32, (nV, 3), (z, y, x) in the unit of `spacing`) and ``faces`` (int32, (nT, 3),
        outward normals), as `grain_mesh` returns them.

    Warns
    -----
    UserWarning
        Grains too small to keep a surface once smoothed with `sigma` (`grain_mesh` refuses
        them); they are left out and counted in the warning.
    NotLabelsWarning
        As `grain_mesh`.

    Raises
    ------
    TypeError, ValueError
        `labels` is not a 3-D integer volume; `spacing`, `sigma`, `step_size` or
        `min_volume` out of range.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit._surfaces import grain_meshes
    >>> from grainkit.synthetic import make_packing
    >>> labels = make_packing(48, 12, seed=0)
    >>> meshes = grain_meshes(labels)
    >>> label, v, f = meshes[0]
    >>> v0, f0 = gk.grain_mesh(labels, label)
    >>> bool((v == v0).all() and (f == f0).all())
    True
    """
    import warnings

    from ._labels import check_min_volume

    fn = "grain_meshes"
    sp = check_spacing(spacing, fn)
    if isinstance(sigma, bool) or not isinstance(sigma, (int, float, np.integer, np.floating)):
        raise TypeError(f"{fn}: sigma must be a number of voxels; got {sigma!r}")
    if not (np.isfinite(sigma) and sigma >= 0):
        raise ValueError(f"{fn}: sigma must be finite and >= 0 voxels; got {sigma}")
    if isinstance(step_size, bool) or not isinstance(step_size, (int, np.integer)):
        raise TypeError(f"{fn}: step_size must be an int; got {step_size!r}")
    if step_size < 1:
        raise ValueError(f"{fn}: step_size must be >= 1; got {step_size}")
    min_volume = check_min_volume(min_volume, fn=fn)
    dask_input = is_dask(labels)
    lab = uint32_labels(labels, fn) if dask_input else as_labels(labels, fn=fn)
    if lab.ndim != 3:
        raise ValueError(f"{fn}: labels must be 3-D (z, y, x); got shape {lab.shape}")
    warn_if_not_labels(labels if dask_input else lab, fn=fn)
    sums = grain_sums(lab, fn=fn, verbose=verbose)
    keep = sums.voxels >= max(min_volume, 1)
    found, boxes = sums.label[keep], sums.box[keep]
    shape = tuple(int(n) for n in lab.shape)

    def region(b: np.ndarray) -> tuple[slice, ...]:
        return _regions(b, shape, sigma, step_size)[0]

    def mesh(label: int, crop: np.ndarray, b: np.ndarray) -> Any:
        m = _surface(crop, label, b, shape, sigma=sigma, step_size=step_size)
        return None if m is None else (_scaled(m[0], sp), m[1])

    out: list[tuple[int, np.ndarray, np.ndarray]] = []
    small: list[int] = []
    batch = 512  # boxes read from a dask volume at once: bounded memory, shared chunk reads
    with stage(f"{fn}: marching cubes of {len(found)} grains", verbose=verbose):
        for start in range(0, len(found), batch):
            part = range(start, min(start + batch, len(found)))
            if dask_input:
                import dask

                crops = dask.compute(*(lab[region(boxes[i])] for i in part))
            else:
                crops = tuple(lab[region(boxes[i])] for i in part)
            done = map(mesh, (int(found[j]) for j in part), crops, (boxes[j] for j in part))
            for j, m in zip(part, done, strict=True):
                if m is None:
                    small.append(int(found[j]))
                else:
                    out.append((int(found[j]), m[0], m[1]))
    if small:
        warnings.warn(
            f"{fn}: {len(small)} grain(s) have no surface at level 0.5 once smoothed with "
            f"sigma={sigma} and are left out (labels {small[:5]}"
            f"{' ...' if len(small) > 5 else ''}); a smaller sigma keeps them",
            UserWarning,
            stacklevel=2,
        )
    return out


def rasterise(
    tetrahedra: Any,
    nodes: Any,
    shape: tuple[int, int, int],
    *,
    labels: Any = None,
    out: np.ndarray | None = None,
    threads: int = 0,
    verbose: bool = False,
) -> np.ndarray:
    """Voxels of a tetrahedral mesh: each voxel takes the number of the tetrahedron holding it.

    Calls ``quarnel.tetPixelLabel``: voxel ``(z, y, x)`` is the point ``(z, y, x)`` (no
    half-voxel shift) and belongs to a tetrahedron when it lies inside it or on its faces,
    edges or corners, by an exact float32 test.

    Parameters
    ----------
    tetrahedra : array_like of int, shape (T, 4)
        Node numbers of each tetrahedron (e.g. ``scipy.spatial.Delaunay(nodes).simplices``).
    nodes : array_like of float, shape (N, 3)
        Node coordinates (z, y, x) in voxels; rounded to float32, the kernel's arithmetic.
        Nodes may lie outside the volume.
    shape : tuple of 3 ints
        Shape of the volume.
    labels : array_like of int, shape (T,), optional
        Value to write for each tetrahedron (0 leaves it as background). Default: the
        tetrahedron's row number plus 1, so that 0 stays the background.
    out : ndarray of uint32, optional
        C-contiguous array of `shape` to fill instead of a new one (overwritten).
    threads : int, optional
        Threads; 0 lets OpenMP choose. With several threads, a voxel on a face shared by two
        tetrahedra gets the value of one of them.
    verbose : bool, optional
        Print a progress line.

    Returns
    -------
    ndarray of uint32, shape `shape`
        0 outside the mesh.

    Raises
    ------
    TypeError
        `tetrahedra` or `labels` is not an integer array, `nodes` not a real one, or `out`
        not a uint32 ndarray.
    ValueError
        A shape does not match, a node number is not a node, a value is out of the uint32
        range, or `out` is not writable and C-contiguous.

    Examples
    --------
    >>> import grainkit as gk
    >>> nodes = [[0, 0, 0], [4, 0, 0], [0, 4, 0], [0, 0, 4]]
    >>> vol = gk.rasterise([[0, 1, 2, 3]], nodes, (6, 6, 6))
    >>> int((vol == 1).sum())                      # the points with z + y + x <= 4
    35
    """
    import quarnel

    fn = "rasterise"
    tets = _table(tetrahedra, fn=fn, name="tetrahedra", width=4, kinds="iu")
    pts = _table(nodes, fn=fn, name="nodes", width=3, kinds="fiu")
    if tets.size:
        lo, hi = int(tets.min()), int(tets.max())
        if lo < 0 or hi >= len(pts):
            raise ValueError(
                f"{fn}: tetrahedra must hold node numbers 0..{len(pts) - 1}; "
                f"got {lo if lo < 0 else hi}"
            )
    tets = as_labels(tets, fn=fn, name="tetrahedra", ndim=2)
    dims = tuple(int(n) for n in shape)
    if len(dims) != 3 or min(dims) < 1:
        raise ValueError(f"{fn}: shape must be three extents of at least 1; got {dims}")
    values = None
    if labels is not None:
        if _untyped(labels) and len(labels) == 0:
            labels = np.zeros(0, np.uint32)
        values = as_labels(labels, fn=fn, name="labels", ndim=1)
        if len(values) != len(tets):
            raise ValueError(
                f"{fn}: labels must hold one value per tetrahedron ({len(tets)}); got {len(values)}"
            )
    if out is None:
        vol = np.empty(dims, np.uint32)
    elif not isinstance(out, np.ndarray) or out.dtype != np.uint32:
        raise TypeError(f"{fn}: out must be a uint32 ndarray; got {type(out).__name__}")
    elif out.shape != dims or not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError(
            f"{fn}: out must be a writable C-contiguous array of shape {dims}; got {out.shape}"
        )
    else:
        vol = out
    with stage(f"rasterise {len(tets)} tetrahedra", verbose=verbose):
        vol.fill(_BACKGROUND)
        quarnel.tetPixelLabel(vol, tets, np.asarray(pts, np.float32), int(threads))
        # row t becomes t + 1 and the background 2**32 - 1 wraps round to 0
        np.add(vol, np.uint32(1), out=vol)
        if values is not None:
            quarnel.relabel(vol, np.concatenate([[0], values]).astype(np.uint32))
    return vol


# -- one grain's surface, porosity map on dask ----------------------------------------------


def _dask_grain_mesh(
    labels: da.Array, label: int, *, step_size: int = 1, sigma: float = 1.0
) -> tuple[np.ndarray, np.ndarray]:
    """``grainkit.grain_mesh`` of a dask label volume: the grain's box is found by chunks (one
    pass), then only that box is read and meshed in memory."""
    lab = uint32_labels(labels, "grain_mesh")
    warn_if_not_labels(labels, fn="grain_mesh")
    found, _, _, _, box = grain_sums(lab, fn="grain_mesh")
    pos = int(np.searchsorted(found, label))
    if pos == len(found) or found[pos] != label:
        raise ValueError(f"grain_mesh: label {label} is not in labels")
    b = box[pos]
    crop = lab[b[0] : b[1] + 1, b[2] : b[3] + 1, b[4] : b[5] + 1].compute()
    vertices, faces = _mesh_in_memory(
        as_labels(crop, fn="grain_mesh"), label, step_size=step_size, sigma=sigma
    )
    vertices += np.array(b[0::2], np.float32)
    return vertices, faces
