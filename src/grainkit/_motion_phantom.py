"""Two scans of one packing of ellipsoidal grains, each grain moved by a known rigid motion.

Grains are ellipsoids with three distinct semi-axes (6, 11 and 17 voxels by default, an
equivalent radius of about 10), so that every rotation is visible in the grey levels. They are
placed by random sequential addition, and a grain is kept only if it overlaps no grain already
placed in either state: each grain is a rigid body in both scans, so its motion between them is
exactly known, and grains may touch (share voxel faces) in one state and not in the other.

Each grain moves by ``x1 = p + u + R (x0 - p)`` (``p`` the ellipsoid's centre in scan 0, ``u``
its own translation, ``R`` its rotation), plus a whole-sample motion: a rigid shift and a
homogeneous displacement gradient ``G`` about the volume's centre, ``u_sample = shift + G (p -
o)``. Both scans are rendered as a tomogram shows them (``render_scan``: partial volume counted
on a finer grid, a Gaussian blur and white noise of independent seeds).

Rotation vectors follow the right-hand rule in the physical frame (x, y, z) although their
components are listed (z, y, x), as every coordinate in grainkit: ``(a, 0, 0)`` turns by ``a``
about z, taking x towards y. `rotation_matrices` gives the matrices that act on (z, y, x)
vectors.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np

#: Semi-axes of the grains, in voxels (an equivalent radius of (6 * 11 * 17) ** (1 / 3) = 10.4).
SEMI_AXES = (6.0, 11.0, 17.0)


class MotionPhantom(NamedTuple):
    """Two scans of a packing and the motion of each grain between them.

    Row ``k`` of the per-grain arrays is label ``k + 1`` in both label volumes (labels of
    grains that do not reach into a scan are absent from it).
    """

    grey0: np.ndarray  #: scan 0, grey levels (grains bright)
    grey1: np.ndarray  #: scan 1
    labels0: np.ndarray  #: true labels of scan 0, uint32
    labels1: np.ndarray  #: true labels of scan 1 (the same grain keeps its label)
    centres: np.ndarray  #: (n, 3) ellipsoid centres in scan 0, (z, y, x) voxels
    translation: np.ndarray  #: (n, 3) displacement of each centre, sample motion included
    rotation: np.ndarray  #: (n, 3) rotation vectors (z, y, x), degrees
    gradient: np.ndarray  #: (3, 3) imposed displacement gradient du_i / dx_j, (z, y, x)
    shift: np.ndarray  #: (3,) rigid shift of the whole sample

    def displacement_at(self, points: Any, labels: Any) -> np.ndarray:
        """The true displacement of ``points`` (n, 3) moving with the grains ``labels`` (n,).

        A grain's measured centroid is not its ellipsoid's centre when a face cuts it; the
        motion of the centroid is ``p + u + R (c - p) - c``.
        """
        pts = np.asarray(points, float).reshape(-1, 3)
        rows = np.asarray(labels, np.int64).reshape(-1) - 1
        rot = rotation_matrices(np.deg2rad(self.rotation[rows]))
        rel = pts - self.centres[rows]
        return self.centres[rows] + self.translation[rows] + np.einsum("nij,nj->ni", rot, rel) - pts


def rotation_matrices(vectors: Any) -> np.ndarray:
    """Rotation matrices (n, 3, 3) acting on (z, y, x) vectors, of rotation vectors (n, 3) in
    radians, (z, y, x) components, right-handed in (x, y, z) (Rodrigues' formula).

    Examples
    --------
    >>> r = rotation_matrices(np.array([[np.pi / 2, 0.0, 0.0]]))[0]   # a quarter turn about z
    >>> np.round(r @ np.array([0.0, 0.0, 1.0]), 12) + 0.0             # takes x to y
    array([0., 1., 0.])
    """
    # In (z, y, x) index order the cross product has the opposite sign of the physical one.
    w = -np.asarray(vectors, float).reshape(-1, 3)
    theta = np.linalg.norm(w, axis=1)
    small = theta < 1e-12
    k = w / np.where(small, 1.0, theta)[:, None]
    kx = np.zeros((len(w), 3, 3))
    kx[:, 0, 1], kx[:, 0, 2] = -k[:, 2], k[:, 1]
    kx[:, 1, 0], kx[:, 1, 2] = k[:, 2], -k[:, 0]
    kx[:, 2, 0], kx[:, 2, 1] = -k[:, 1], k[:, 0]
    s, c = np.sin(theta)[:, None, None], np.cos(theta)[:, None, None]
    return np.eye(3) + s * kx + (1 - c) * (kx @ kx)


def rotation_vectors(matrices: Any) -> np.ndarray:
    """Rotation vectors (n, 3), radians, of rotation matrices (n, 3, 3): the inverse of
    `rotation_matrices` for angles below pi.

    Examples
    --------
    >>> w = np.array([[0.1, -0.2, 0.3]])
    >>> bool(np.allclose(rotation_vectors(rotation_matrices(w)), w))
    True
    """
    r = np.asarray(matrices, float).reshape(-1, 3, 3)
    axial = 0.5 * np.stack(
        [r[:, 2, 1] - r[:, 1, 2], r[:, 0, 2] - r[:, 2, 0], r[:, 1, 0] - r[:, 0, 1]], axis=1
    )
    cos = np.clip(0.5 * (np.trace(r, axis1=1, axis2=2) - 1), -1.0, 1.0)
    sin = np.linalg.norm(axial, axis=1)
    theta = np.arctan2(sin, cos)
    scale = np.where(sin > 1e-12, theta / np.where(sin > 1e-12, sin, 1.0), 1.0)
    return -axial * scale[:, None]


def _random_rotations(n: int, rng: np.random.Generator) -> np.ndarray:
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    return np.stack(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ]
    ).transpose(2, 0, 1)


def _in_ball(n: int, radius: float, rng: np.random.Generator) -> np.ndarray:
    """Vectors of uniform direction and a length uniform in [0, radius]."""
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return d * (radius * rng.random(n))[:, None]


def _voxels(
    centre: np.ndarray, form: np.ndarray, half: np.ndarray, lo_lim: np.ndarray, hi_lim: np.ndarray
) -> tuple[tuple[slice, ...], np.ndarray] | None:
    """The voxels (centres with q < 1) of an ellipsoid, as a box and a mask, clipped."""
    lo = np.maximum(np.ceil(centre - half).astype(int), lo_lim)
    hi = np.minimum(np.floor(centre + half).astype(int) + 1, hi_lim)
    if (hi <= lo).any():
        return None
    d = [np.arange(lo[i], hi[i]) - centre[i] for i in range(3)]
    dz, dy, dx = d[0][:, None, None], d[1][None, :, None], d[2][None, None, :]
    q = (
        form[0, 0] * dz * dz
        + form[1, 1] * dy * dy
        + form[2, 2] * dx * dx
        + 2 * (form[0, 1] * dz * dy + form[0, 2] * dz * dx + form[1, 2] * dy * dx)
    )
    return tuple(slice(a - b, c - b) for a, c, b in zip(lo, hi, lo_lim, strict=True)), q < 1


def motion_phantom(
    shape: int | Sequence[int] = 128,
    *,
    semi_axes: Sequence[float] = SEMI_AXES,
    max_translation: float = 3.0,
    max_rotation: float = 10.0,
    shift: Sequence[float] = (0.0, 0.0, 0.0),
    gradient: Any = None,
    attempts: int = 4000,
    snr: float = 6.0,
    blur: float = 1.0,
    supersample: int = 3,
    seed: int = 0,
    dtype: Any = np.uint8,
) -> MotionPhantom:
    """Two scans of ellipsoidal grains, each moved by a known rigid motion between them.

    Parameters
    ----------
    shape : int or sequence of 3 ints
        Shape of both scans, ``(nz, ny, nx)``.
    semi_axes : sequence of 3 floats
        Semi-axes of every grain, in voxels; three distinct values make every rotation visible.
    max_translation : float
        Each grain's own translation has a uniform direction and a length uniform in
        ``[0, max_translation]`` voxels.
    max_rotation : float
        Each grain turns about a uniform axis by an angle uniform in ``[0, max_rotation]``
        degrees.
    shift : sequence of 3 floats
        Rigid shift of the whole sample, voxels (z, y, x).
    gradient : array_like (3, 3), optional
        Homogeneous displacement gradient ``du_i / dx_j`` imposed on the grain centres about the
        volume's centre (``[[-0.02, 0, 0.01], [0, 0, 0], [0.01, 0, 0]]`` is 2 % axial shortening
        along z with 1 % shear in the z-x plane). Grains keep their own rotations.
    attempts : int
        Grains tried; those overlapping a grain already placed, in either scan, are dropped.
    snr, blur, supersample, dtype
        How both scans are rendered, as in `render_scan`.
    seed : int
        Seed of the placement and the motions; the noise of scan 1 uses ``seed + 1``.

    Returns
    -------
    MotionPhantom

    Examples
    --------
    >>> ph = motion_phantom(64, attempts=300, seed=3)
    >>> ph.grey0.shape, ph.labels0.dtype
    ((64, 64, 64), dtype('uint32'))
    >>> ph.centres.shape == ph.translation.shape == ph.rotation.shape
    True
    >>> bool((np.linalg.norm(ph.rotation, axis=1) <= 10).all())   # degrees
    True
    """
    fn = "motion_phantom"
    if np.isscalar(shape):
        shape = (int(shape),) * 3  # type: ignore[arg-type]
    shp = tuple(int(n) for n in shape)  # type: ignore[union-attr]
    if len(shp) != 3 or min(shp) < 1:
        raise ValueError(f"{fn}: shape must be three positive ints; got {shape}")
    semi = np.asarray(semi_axes, float)
    if semi.shape != (3,) or not (semi > 0).all():
        raise ValueError(f"{fn}: semi_axes must be three numbers > 0; got {semi_axes}")
    g = np.zeros((3, 3)) if gradient is None else np.asarray(gradient, float)
    if g.shape != (3, 3):
        raise ValueError(f"{fn}: gradient must be a 3 x 3 matrix; got shape {g.shape}")
    sh = np.asarray(shift, float)
    if sh.shape != (3,):
        raise ValueError(f"{fn}: shift must be three numbers (z, y, x); got {shift}")
    rng = np.random.default_rng(seed)
    reach = semi.max() + max_translation + 1
    # Grains are placed over the union of both fields of view, so that grains enter and leave
    # across the faces as they do in a sample that moves.
    lo_lim = np.floor(np.minimum(0, -sh) - reach).astype(int)
    hi_lim = np.ceil(np.maximum(shp, np.array(shp) - sh) + reach).astype(int)
    ext = tuple(hi_lim - lo_lim)
    occupied = [np.zeros(ext, bool), np.zeros(ext, bool)]
    origin = (np.array(shp, float) - 1) / 2

    pos = lo_lim + rng.random((attempts, 3)) * (hi_lim - lo_lim)
    orient = _random_rotations(attempts, rng)
    own = _in_ball(attempts, max_translation, rng)
    axis = rng.normal(size=(attempts, 3))
    axis /= np.linalg.norm(axis, axis=1, keepdims=True)
    angle = np.deg2rad(max_rotation) * rng.random(attempts)
    turn = rotation_matrices(axis * angle[:, None])
    move = own + sh + (pos - origin) @ g.T

    base = np.diag(1 / semi**2)
    kept: list[int] = []
    forms: list[list[np.ndarray]] = [[], []]
    halves: list[list[np.ndarray]] = [[], []]
    near = 2 * semi.min()
    for k in range(attempts):
        states = []
        for s in range(2):
            rot = orient[k] if s == 0 else turn[k] @ orient[k]
            centre = pos[k] + (move[k] if s else 0)
            form = rot @ base @ rot.T
            half = np.sqrt(np.einsum("ij,j,ij->i", rot, semi**2, rot))
            states.append((centre, form, half))
        if kept:
            # The inscribed spheres of two grains closer than this overlap: no voxel test.
            d0 = np.linalg.norm(pos[kept] - pos[k], axis=1)
            if d0.min() < near:
                continue
        boxes = [_voxels(c, f, h, lo_lim, hi_lim) for c, f, h in states]
        if any(b is None for b in boxes) or any(
            (occupied[s][b[0]] & b[1]).any()  # type: ignore[index]
            for s, b in enumerate(boxes)
        ):
            continue
        for s, b in enumerate(boxes):
            occupied[s][b[0]] |= b[1]  # type: ignore[index]
            forms[s].append(states[s][1])
            halves[s].append(states[s][2])
        kept.append(k)
    idx = np.array(kept, int)
    states = [
        (pos[idx], np.array(forms[0]).reshape(-1, 3, 3), np.array(halves[0]).reshape(-1, 3)),
        (
            pos[idx] + move[idx],
            np.array(forms[1]).reshape(-1, 3, 3),
            np.array(halves[1]).reshape(-1, 3),
        ),
    ]
    scans = [
        _render(*st, semi.min(), shp, snr, blur, supersample, seed + s, np.dtype(dtype))
        for s, st in enumerate(states)
    ]
    return MotionPhantom(
        scans[0][0],
        scans[1][0],
        scans[0][1],
        scans[1][1],
        pos[idx],
        move[idx],
        np.rad2deg(axis[idx] * angle[idx, None]),
        g,
        sh,
    )


#: Pore and grain grey levels per output dtype kind, as ``render_scan`` draws them.
_LEVELS = {"u1": (70.0, 170.0), "u2": (70.0 * 256, 170.0 * 256), "f": (0.0, 1.0)}


def _render(
    centres: np.ndarray,
    forms: np.ndarray,
    halves: np.ndarray,
    smallest: float,
    shape: tuple[int, ...],
    snr: float,
    blur: float,
    supersample: int,
    seed: int,
    dtype: np.dtype,
) -> tuple[np.ndarray, np.ndarray]:
    """The grey scan and the labels of non-overlapping ellipsoids (row k is label k + 1)."""
    from scipy import ndimage

    key = "f" if dtype.kind == "f" else dtype.str[1:]
    if key not in _LEVELS:
        raise TypeError(f"motion_phantom: dtype must be uint8, uint16 or float; got {dtype}")
    labels = np.zeros(shape, np.uint32)
    solid = np.zeros(shape, np.float32)
    f = max(1, int(supersample))
    sub = (np.arange(f) + 0.5) / f - 0.5
    offsets = np.stack(np.meshgrid(sub, sub, sub, indexing="ij"), -1).reshape(-1, 3)
    # A voxel whose centre lies deeper than half its diagonal is wholly inside (or outside):
    # the distance to the surface is at least |sqrt(q) - 1| times the smallest semi-axis.
    band = 0.87 / smallest
    zero, top = np.zeros(3, int), np.array(shape)
    for k in range(len(centres)):
        hit = _voxels(centres[k], forms[k], halves[k] + 1, zero, top)
        if hit is None:
            continue
        box, inside = hit
        labels[box][inside] = k + 1
        grid = np.stack(np.meshgrid(*(np.arange(b.start, b.stop) for b in box), indexing="ij"), -1)
        rel = grid - centres[k]
        s = np.sqrt(np.maximum(np.einsum("...i,ij,...j->...", rel, forms[k], rel), 0))
        part = np.where(s < 1 - band, 1.0, 0.0)
        edge = np.flatnonzero(np.abs(s - 1).reshape(-1) <= band)
        pts = rel.reshape(-1, 3)[edge][:, None, :] + offsets[None]
        q = np.einsum("npi,ij,npj->np", pts, forms[k], pts)
        part.reshape(-1)[edge] = (q < 1).mean(axis=1)
        view = solid[box]
        view += part.astype(np.float32)
    np.minimum(solid, 1, out=solid)
    if blur > 0:
        ndimage.gaussian_filter(solid, blur, output=solid, mode="nearest")
    pore, grain = _LEVELS[key]
    grey = solid * np.float32(grain - pore) + np.float32(pore)
    if np.isfinite(snr):
        noise = np.random.default_rng(seed).standard_normal(shape, dtype=np.float32)
        grey += noise * np.float32((grain - pore) / snr)
    if dtype.kind == "f":
        return grey.astype(dtype, copy=False), labels
    info = np.iinfo(dtype)
    np.rint(grey, out=grey)
    np.clip(grey, info.min, info.max, out=grey)
    return grey.astype(dtype), labels
