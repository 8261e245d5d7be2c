"""Seeded synthetic data for examples, tests and benchmarks: packings of grains and meshes.

``make_packing`` is a lattice packing of spherical grains, as a labelled volume.

The volume is tiled with cubic cells of side ``s`` (chosen so that there are
about ``n_grains`` cells); each cell holds one ball of random radius in
``[0.35 s, 0.5 s)`` whose centre is jittered inside the cell so that the ball
never leaves it.  Grains therefore never overlap, but neighbours may touch.

Everything is vectorised with NumPy: the output is filled one layer of cells
at a time, viewing the layer as ``(s, ncy, s, ncx, s)`` (which is the C order
of ``(z, y, x)``) and broadcasting small per-cell offset tables, so the peak
memory is the output plus one layer of temporaries.

Labels are ``1..N`` with no gaps, shuffled so that the label number carries no
spatial order; 0 is background.  Balls cropped away entirely by the volume's
edge get no label.

``make_sand_packing`` is a dense packing of touching, polydisperse, slightly elongated grains
(solid fraction about 0.64, 5 to 6 neighbours per grain), as practitioners' sand looks in a
tomogram, with its true labels. Grain placement (`sand_grains`) is computed once for the whole
volume; drawing (`render_grains`) works block by block, each block bit for bit the same slice
of the whole volume, so a chunked array can be generated chunk by chunk.

Run ``python -m grainkit.synthetic [size] [n_grains]`` to time both.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np

# Re-exported: two scans of grains moved by known rigid motions.
from ._motion_phantom import MotionPhantom as MotionPhantom
from ._motion_phantom import motion_phantom as motion_phantom

#: Standard benchmark workloads: cube side -> target number of grains.
WORKLOADS = {256: 3000, 768: 32000}


def default_grains(size: int) -> int:
    """Target grain count for a cube of side ``size`` (``WORKLOADS``, else ~24-voxel cells)."""
    return WORKLOADS.get(size, max(1, round(size**3 / 24**3)))


def cell_size(shape: Sequence[int], n_grains: int) -> int:
    """Side of the cubic cell giving about ``n_grains`` cells in ``shape``."""
    nz, ny, nx = shape
    return max(1, int(round((nz * ny * nx / max(1, n_grains)) ** (1.0 / 3.0))))


def make_packing(
    shape: int | Sequence[int], n_grains: int, seed: int = 0, *, dtype: Any = np.uint32
) -> np.ndarray:
    """Return a C-contiguous label volume of shape ``(nz, ny, nx)``.

    ``shape`` is an int (cube) or a 3-tuple; ``n_grains`` is the target number
    of grains (the actual number is ``labels.max()``); ``seed`` seeds the RNG,
    so equal arguments give equal volumes.
    """
    if np.isscalar(shape):
        dims: tuple[int, ...] = (int(shape),) * 3  # type: ignore[arg-type]
    else:
        dims = tuple(int(n) for n in shape)  # type: ignore[union-attr]
    if len(dims) != 3 or min(dims) < 1:
        raise ValueError(f"shape must be three positive ints, got {dims}")
    shape = dims
    nz, ny, nx = shape
    s = cell_size(shape, n_grains)
    ncz, ncy, ncx = (-(-n // s) for n in shape)
    ncells = ncz * ncy * ncx
    rng = np.random.default_rng(seed)

    # Radius and centre of each cell's ball, in cell-local voxel coordinates
    # (voxel i spans [i - 0.5, i + 0.5)), so the ball stays inside the cell.
    r = s * rng.uniform(0.35, 0.5, ncells)
    lo, hi = r - 0.5, s - 0.5 - r
    centre = lo[:, None] + (hi - lo)[:, None] * rng.random((ncells, 3))
    r2 = (r * r).astype(np.float32).reshape(ncz, ncy, ncx)

    # Squared offset tables, one row per cell and axis: (ncz, ncy, ncx, s).
    i = np.arange(s, dtype=np.float64)
    dz2, dy2, dx2 = (
        np.square(i - centre[:, a : a + 1]).astype(np.float32).reshape(ncz, ncy, ncx, s)
        for a in range(3)
    )

    # A ball keeps at least one voxel inside the volume iff the smallest
    # separable distance over the in-volume voxels is within its radius.
    # Float rounding is monotone, so this test agrees exactly with the
    # per-voxel test below (same operations, same order).
    def in_volume_min(t, axis, n):
        idx = np.arange(t.shape[axis])[:, None] * s + np.arange(s)  # global coordinate
        ok = (idx < n).reshape((1,) * axis + (t.shape[axis],) + (1,) * (2 - axis) + (s,))
        return np.where(ok, t, np.float32(np.inf)).min(axis=-1)

    mz = in_volume_min(dz2, 0, nz)
    my = in_volume_min(dy2, 1, ny)
    mx = in_volume_min(dx2, 2, nx)
    present = mx <= (r2 - (mz + my))
    n = int(present.sum())
    if n > np.iinfo(dtype).max:
        raise ValueError(f"{n} grains do not fit in {np.dtype(dtype).name}")
    lab = np.zeros(ncells, dtype=dtype)
    lab[present.ravel()] = rng.permutation(n).astype(dtype) + 1
    lab = lab.reshape(ncz, ncy, ncx)

    out = np.empty(shape, dtype=dtype)
    exact_yx = ny == ncy * s and nx == ncx * s
    mask = np.empty((s, ncy, s, ncx, s), dtype=bool)
    tmp = None if exact_yx else np.empty(mask.shape, dtype=dtype)
    for cz in range(ncz):
        z0 = cz * s
        zs = min(s, nz - z0)
        zy = (
            dz2[cz].transpose(2, 0, 1)[:zs, :, None, :, None]
            + dy2[cz].transpose(0, 2, 1)[None, :, :, :, None]
        )
        thr = r2[cz][None, :, None, :, None] - zy  # (zs, ncy, s, ncx, 1)
        m = mask[:zs]
        np.less_equal(dx2[cz][None, :, None, :, :], thr, out=m)
        labs = lab[cz][None, :, None, :, None]
        if exact_yx:
            np.multiply(m, labs, out=out[z0 : z0 + zs].reshape(m.shape))
        else:
            assert tmp is not None
            t = tmp[:zs]
            np.multiply(m, labs, out=t)
            out[z0 : z0 + zs] = t.reshape(zs, ncy * s, ncx * s)[:, :ny, :nx]
    return out


def icosphere(levels: int, *, radius: float = 1.0) -> tuple[np.ndarray, np.ndarray]:
    """Icosahedron on a sphere, each triangle split into four per level (the four children kept
    together), midpoints moved onto the sphere at once; corners counter-clockwise from outside."""
    t = (1 + 5**0.5) / 2
    v = np.array(
        [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t)]
        + [(0, -1, -t), (0, 1, -t), (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    )
    f = np.array(
        [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4]]
        + [[11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8]]
        + [[3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    )
    v *= radius / np.linalg.norm(v, axis=1, keepdims=True)
    for _ in range(levels):
        a, b, c = f.T
        lo = np.minimum([a, b, c], [b, c, a])
        hi = np.maximum([a, b, c], [b, c, a])
        keys, inverse = np.unique((lo * len(v) + hi).ravel(), return_inverse=True)
        mid = (v[keys // len(v)] + v[keys % len(v)]) / 2
        mid *= radius / np.linalg.norm(mid, axis=1, keepdims=True)
        ab, bc, ca = (len(v) + inverse).reshape(3, -1)
        v = np.concatenate([v, mid])
        f = np.stack([[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]], axis=1)
        f = f.transpose(2, 1, 0).reshape(-1, 3)
    return v, f


# ----------------------------------------------------------------------------------------------
# Dense sand-like packings


class SandGrains(NamedTuple):
    """The grains of a sand packing: everything needed to draw any block of its volume.

    Coordinates are voxel indices of the whole volume (voxel ``i`` spans ``[i - 0.5, i + 0.5)``);
    grains that reach into the volume are listed, in label order (row ``k`` is label ``k + 1``).
    """

    shape: tuple[int, int, int]
    centres: np.ndarray  # (n, 3) float64, z, y, x
    radii: np.ndarray  # (n,) float64, equivalent-sphere radius
    forms: np.ndarray  # (n, 3, 3) float64: x inside the grain iff (x - c) @ forms @ (x - c) <= 1
    half_extents: np.ndarray  # (n, 3) float64: the grain's half extent along z, y and x


def _shape3(shape: int | Sequence[int], fn: str) -> tuple[int, int, int]:
    if np.isscalar(shape):
        shape = (int(shape),) * 3  # type: ignore[arg-type]
    out = tuple(int(n) for n in shape)  # type: ignore[union-attr]
    if len(out) != 3 or min(out) < 1:
        raise ValueError(f"{fn}: shape must be three positive ints; got {shape}")
    return out  # type: ignore[return-value]


def sand_grains(
    shape: int | Sequence[int],
    *,
    mean_radius: float | None = None,
    n_grains: int | None = None,
    polydispersity: float = 0.25,
    elongation: float = 0.12,
    density: float = 0.66,
    relax_steps: int = 20,
    seed: int = 0,
) -> SandGrains:
    """Place the grains of a dense sand-like packing (centres, sizes, shapes; no voxels yet).

    Grains are ellipsoids of random orientation whose equivalent radii follow a log-normal law.
    They start one per cell of a grid over the volume (plus a margin), jittered anywhere in their
    cell, and are pushed apart as soft spheres for ``relax_steps`` steps in a periodic box around
    the volume: the packing ends near jamming, every grain pressed against its neighbours, with
    small overlaps left that become necks between touching grains.

    Parameters and the packing they give are described in `make_sand_packing`.
    """
    fn = "sand_grains"
    from scipy.spatial import cKDTree

    shape = _shape3(shape, fn)
    if (mean_radius is None) == (n_grains is None):
        raise ValueError(f"{fn}: give exactly one of mean_radius and n_grains")
    if not 0 <= polydispersity <= 1:
        raise ValueError(f"{fn}: polydispersity must be in [0, 1]; got {polydispersity}")
    if not 0 <= elongation <= 0.5:
        raise ValueError(f"{fn}: elongation must be in [0, 0.5]; got {elongation}")
    if not 0.3 <= density <= 0.9:
        raise ValueError(f"{fn}: density must be in [0.3, 0.9]; got {density}")
    volume = float(np.prod(shape))
    # Log-normal radii with coefficient of variation `polydispersity`, clipped so that a few
    # giants or dust grains do not dominate; E[r^3] sets the grain count for a given density.
    s2 = np.log1p(polydispersity**2)
    r3 = np.exp(3 * s2)  # E[(r / mean)^3] for a log-normal of mean 1
    if mean_radius is None:
        if n_grains is None or n_grains < 1:
            raise ValueError(f"{fn}: n_grains must be >= 1; got {n_grains}")
        mean_radius = float(np.cbrt(density * volume / (n_grains * 4 / 3 * np.pi * r3)))
    if not mean_radius >= 1:
        raise ValueError(f"{fn}: mean_radius must be >= 1 voxel; got {mean_radius}")
    # The margin holds every grain that can reach into the volume: radii are clipped at 1.8x
    # the mean (then scaled by a few per cent to the density), semi-axes at exp(2 elongation).
    margin = int(np.ceil(1.1 * 1.8 * mean_radius * np.exp(2 * elongation))) + 1
    box = np.array(shape, float) + 2 * margin
    cell = np.cbrt(4 / 3 * np.pi * r3 * mean_radius**3 / density)
    ncell = np.maximum(1, np.round(box / cell)).astype(int)
    n = int(np.prod(ncell))

    rng = np.random.default_rng(seed)
    grid = np.stack(np.meshgrid(*(np.arange(k) for k in ncell), indexing="ij"), -1)
    pos = (grid.reshape(-1, 3) + rng.random((n, 3))) * (box / ncell)
    radii = mean_radius * np.exp(rng.normal(-s2 / 2, np.sqrt(s2), n))
    radii = np.clip(radii, 0.5 * mean_radius, 1.8 * mean_radius)
    radii *= np.cbrt(density * np.prod(box) / (4 / 3 * np.pi * np.sum(radii**3)))
    logs = elongation * rng.normal(size=(n, 3))
    logs = np.clip(logs - logs.mean(axis=1, keepdims=True), -2 * elongation, 2 * elongation)
    semi = radii[:, None] * np.exp(logs - logs.mean(axis=1, keepdims=True))
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    rot = _rotations(q)

    # Soft-sphere relaxation over a Verlet list: candidate pairs within the contact distance
    # plus a skin, found again only once some grain has moved half the skin since. Pairs are
    # sorted so that the sums (and the result) do not depend on the tree's reporting order.
    skin = mean_radius
    moved = np.full(n, np.inf)
    for _ in range(relax_steps):
        if moved.max() > 0.5 * skin:
            pos %= box
            pairs = cKDTree(pos, boxsize=box).query_pairs(
                2 * radii.max() + skin, output_type="ndarray"
            )
            i, j = pairs.T
            d = pos[j] - pos[i]
            d -= box * np.round(d / box)
            near = np.einsum("ij,ij->i", d, d) < (radii[i] + radii[j] + skin) ** 2
            key = np.sort(i[near] * n + j[near])
            i, j = key // n, key % n
            moved[:] = 0
        d = pos[j] - pos[i]
        d -= box * np.round(d / box)
        dist = np.sqrt(np.einsum("ij,ij->i", d, d))
        overlap = radii[i] + radii[j] - dist
        hit = overlap > 0
        if not hit.any():
            break
        ih, jh = i[hit], j[hit]
        push = d[hit] * (0.5 * overlap[hit] / np.maximum(dist[hit], 1e-9))[:, None]
        step = np.stack(
            [np.bincount(jh, push[:, a], n) - np.bincount(ih, push[:, a], n) for a in range(3)], 1
        )
        norm = np.sqrt(np.einsum("ij,ij->i", step, step))
        step *= (np.minimum(norm, 0.25 * mean_radius) / np.maximum(norm, 1e-12))[:, None]
        pos += step
        moved += np.sqrt(np.einsum("ij,ij->i", step, step))
    pos = (pos % box) - margin

    # Quadratic form of each ellipsoid, A = R diag(1/a^2) R^T, and its half extents along the
    # axes, sqrt(diag(R diag(a^2) R^T)).
    forms = np.einsum("nij,nj,nkj->nik", rot, 1 / semi**2, rot)
    half = np.sqrt(np.einsum("nij,nj,nij->ni", rot, semi**2, rot))
    lo, hi = _voxel_range(pos, half)
    inside = ((hi > 0) & (lo < np.array(shape))).all(axis=1)
    keep = np.flatnonzero(inside)
    keep = keep[rng.permutation(len(keep))]
    return SandGrains(shape, pos[keep], radii[keep], forms[keep], half[keep])


def _voxel_range(centres: np.ndarray, half: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """First and one-past-last voxel index, per axis, whose centre is within a half extent."""
    return np.ceil(centres - half).astype(np.int64), np.floor(centres + half).astype(np.int64) + 1


def _rotations(q: np.ndarray) -> np.ndarray:
    """Rotation matrices of unit quaternions (w, x, y, z)."""
    w, x, y, z = q.T
    return np.stack(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ]
    ).transpose(2, 0, 1)


def render_grains(
    grains: SandGrains, *, block: Sequence[slice] | None = None, dtype: Any = np.uint32
) -> np.ndarray:
    """Draw the label volume of ``grains``, or one block of it.

    A voxel belongs to the grain it lies deepest inside (depth ``r (1 - sqrt(q))``, ``q`` the
    grain's quadratic form at the voxel centre), so where two grains overlap the neck between
    them is split along a smooth surface; on an exact tie the lower row of ``grains`` wins.
    Every voxel is computed from its own global coordinates only, so a block equals the same
    slice of the whole volume, bit for bit.

    Parameters
    ----------
    grains : SandGrains
        From `sand_grains`.
    block : sequence of three slices, optional
        ``(slice(z0, z1), slice(y0, y1), slice(x0, x1))`` with steps of 1; the whole volume when
        omitted.
    dtype : integer dtype, optional
        Label dtype (uint32 by default).

    Returns
    -------
    ndarray of shape of the block
        Labels ``1..len(grains.radii)`` (row ``k`` of `grains` is label ``k + 1``), 0 for pore.
    """
    fn = "render_grains"
    shape = grains.shape
    if block is None:
        block = (slice(None),) * 3
    if len(block) != 3:
        raise ValueError(f"{fn}: block must be three slices; got {block}")
    starts, stops = [], []
    for sl, n in zip(block, shape, strict=True):
        if not isinstance(sl, slice):
            raise TypeError(f"{fn}: block must be three slices; got {block}")
        a, b, step = sl.indices(n)
        if step != 1:
            raise ValueError(f"{fn}: block slices must have step 1; got {block}")
        starts.append(a)
        stops.append(max(a, b))
    b0, b1 = np.array(starts), np.array(stops)
    n = len(grains.radii)
    if n > np.iinfo(dtype).max:
        raise ValueError(f"{fn}: {n} grains do not fit in {np.dtype(dtype).name}")

    out = np.zeros(tuple(b1 - b0), dtype)
    # Slabs of z planes bound the memory of the depth buffer; each slab is itself a block.
    for z0 in range(b0[0], b1[0], _SLAB):
        z1 = min(z0 + _SLAB, b1[0])
        _render_block(grains, out[z0 - b0[0] : z1 - b0[0]], (z0, b0[1], b0[2]))
    return out


_SLAB = 64


def _render_block(grains: SandGrains, out: np.ndarray, origin: tuple[int, int, int]) -> None:
    b0 = np.array(origin)
    b1 = b0 + out.shape
    label = np.dtype(out.dtype).type
    # Pore voxels keep depth 0 and a voxel joins a grain only strictly deeper: the grain is
    # the open ellipsoid q < 1.
    depth = np.zeros(out.shape, np.float32)
    lo, hi = _voxel_range(grains.centres, grains.half_extents)
    lo, hi = np.maximum(lo, b0), np.minimum(hi, b1)
    for k in np.flatnonzero((hi > lo).all(axis=1)):
        c, a, r = grains.centres[k], grains.forms[k].astype(np.float32), np.float32(grains.radii[k])
        dz, dy, dx = (
            (np.arange(lo[k, i], hi[k, i]) - c[i])
            .astype(np.float32)
            .reshape((-1, 1, 1) if i == 0 else (1, -1, 1) if i == 1 else (1, 1, -1))
            for i in range(3)
        )
        # q = d^T A d in float32, grouped so that each voxel's value depends on its own
        # offsets only (the same in a block as in the whole volume).
        zy = a[0, 0] * dz * dz + 2 * a[0, 1] * dz * dy + a[1, 1] * dy * dy
        lin = 2 * (a[0, 2] * dz + a[1, 2] * dy)
        d = lin + a[2, 2] * dx
        d *= dx
        d += zy
        np.maximum(d, 0, out=d)  # rounding may leave q a hair below 0 next to the centre
        np.sqrt(d, out=d)
        d *= -r
        d += r
        sl = tuple(slice(lo[k, i] - b0[i], hi[k, i] - b0[i]) for i in range(3))
        win = d > depth[sl]
        np.copyto(depth[sl], d, where=win)
        np.copyto(out[sl], label(k + 1), where=win)


def make_sand_packing(
    shape: int | Sequence[int],
    *,
    mean_radius: float | None = None,
    n_grains: int | None = None,
    polydispersity: float = 0.25,
    elongation: float = 0.12,
    density: float = 0.66,
    seed: int = 0,
    block: Sequence[slice] | None = None,
    dtype: Any = np.uint32,
) -> np.ndarray:
    """A dense packing of touching sand-like grains, as its true label volume.

    Ellipsoidal grains of log-normal sizes and random orientations, pressed together near
    jamming: a solid fraction of about 0.64 and 5 to 6 neighbours per grain, each contact a
    small overlap (a neck, as in a tomogram of sand), grains cut by the faces as in a sub-volume
    of a larger sample. ``labels > 0`` is the binary image a segmentation starts from; the labels
    are its ground truth.

    Parameters
    ----------
    shape : int or sequence of 3 ints
        Volume shape ``(nz, ny, nx)`` (an int for a cube).
    mean_radius : float, optional
        Mean equivalent-sphere radius of the grains, in voxels.
    n_grains : int, optional
        About how many grains should have their centre inside the volume, instead (more are
        seen: those cut by the faces). Give exactly one of `mean_radius` and `n_grains`.
    polydispersity : float, optional
        Coefficient of variation of the radii (0 gives equal sizes); radii are clipped to
        0.5 to 1.8 times the mean.
    elongation : float, optional
        Spread of the logarithms of the three semi-axes around the equivalent radius (0 gives
        spheres; 0.12 gives long-to-short ratios of about 1.1 to 1.6).
    density : float, optional
        Total grain volume over box volume before the grains are pushed apart; around 0.64 to
        0.7 the packing jams with small overlaps.
    seed : int, optional
        Seed: equal arguments give equal volumes.
    block : sequence of three slices, optional
        Draw only ``labels[block]`` (bit for bit that slice of the whole volume). Grain
        placement is computed for the whole volume either way; to draw many blocks (the chunks
        of a dask array), place once with `sand_grains` and draw each block with
        `render_grains`, as in the example below.
    dtype : integer dtype, optional
        Label dtype, uint32 by default.

    Returns
    -------
    labels : ndarray
        Labels ``1..n`` in random order (no spatial meaning), 0 for pore. A grain whose box
        barely meets the volume may end up with no voxel, leaving its number unused.

    Raises
    ------
    ValueError
        Both or neither of `mean_radius` and `n_grains`, or a parameter out of range.

    Examples
    --------
    >>> labels = make_sand_packing(128, mean_radius=8, seed=1)
    >>> round(float((labels > 0).mean()), 1)
    0.6
    >>> top = make_sand_packing(128, mean_radius=8, seed=1, block=np.s_[:16, :, :])
    >>> bool((top == labels[:16]).all())
    True
    >>> grains = sand_grains(128, mean_radius=8, seed=1)   # placed once, a few MB
    >>> chunk = render_grains(grains, block=np.s_[64:128, 0:64, 32:96])
    >>> bool((chunk == labels[64:, :64, 32:96]).all())
    True
    """
    grains = sand_grains(
        shape,
        mean_radius=mean_radius,
        n_grains=n_grains,
        polydispersity=polydispersity,
        elongation=elongation,
        density=density,
        seed=seed,
    )
    return render_grains(grains, block=block, dtype=dtype)


# ----------------------------------------------------------------------------------------------
# Greyscale scans of a packing, and how well a segmentation finds its grains


class SandScan(NamedTuple):
    """A greyscale phantom of a sand packing and the true labels it was drawn from."""

    grey: np.ndarray  # (nz, ny, nx) grey levels, grains bright
    labels: np.ndarray  # (nz, ny, nx) uint32 true labels, 0 for pore


#: Pore and grain grey levels per output dtype kind: the contrast is their difference.
_LEVELS = {"u1": (70.0, 170.0), "u2": (70.0 * 256, 170.0 * 256), "f": (0.0, 1.0)}


def render_scan(
    grains: SandGrains,
    *,
    snr: float = 6.0,
    blur: float = 1.0,
    supersample: int = 3,
    seed: int = 0,
    dtype: Any = np.uint8,
) -> np.ndarray:
    """Draw the greyscale scan of ``grains``: partial-volume edges, blur and noise.

    Each voxel first holds its solid fraction, counted on a grid ``supersample`` times finer
    (a voxel cut by a grain surface is as grey as the share of it inside a grain); touching
    grains show no gap at their contact, as in a tomogram of one mineral. The volume is then
    blurred by a Gaussian point-spread function of width ``blur`` voxels and white Gaussian noise
    is added, of standard deviation ``contrast / snr``.

    Parameters
    ----------
    grains : SandGrains
        From `sand_grains`.
    snr : float, optional
        Signal-to-noise ratio: the grain-pore contrast over the noise's standard deviation.
        ``numpy.inf`` adds no noise.
    blur : float, optional
        Standard deviation of the point-spread function, in voxels (0: none).
    supersample : int, optional
        Sub-voxels per axis over which the solid fraction is counted (1: none). An odd number
        leaves no voxel exactly half solid, so no voxel is grey by a tie.
    seed : int, optional
        Seed of the noise.
    dtype : dtype, optional
        uint8 (pore 70, grains 170), uint16 (the same times 256) or a float type (pore 0,
        grains 1). Integer values are rounded and clipped to the type's range.

    Returns
    -------
    ndarray of `dtype`, shape ``grains.shape``
    """
    fn = "render_scan"
    from scipy import ndimage

    dtype = np.dtype(dtype)
    key = "f" if dtype.kind == "f" else dtype.str[1:]
    if key not in _LEVELS:
        raise TypeError(f"{fn}: dtype must be uint8, uint16 or a float type; got {dtype}")
    if not snr > 0:
        raise ValueError(f"{fn}: snr must be > 0; got {snr}")
    if not blur >= 0:
        raise ValueError(f"{fn}: blur must be >= 0; got {blur}")
    if isinstance(supersample, bool) or not isinstance(supersample, (int, np.integer)):
        raise TypeError(f"{fn}: supersample must be an int; got {supersample!r}")
    if supersample < 1:
        raise ValueError(f"{fn}: supersample must be >= 1; got {supersample}")
    f = int(supersample)
    # Grains on the fine grid: fine voxel j has its centre at (j + 0.5) / f - 0.5 coarse voxels.
    fine = SandGrains(
        tuple(n * f for n in grains.shape),  # type: ignore[arg-type]
        (grains.centres + 0.5) * f - 0.5,
        grains.radii * f,
        grains.forms / f**2,
        grains.half_extents * f,
    )
    nz, ny, nx = grains.shape
    solid = np.empty(grains.shape, np.float32)
    for z0 in range(0, nz, _SLAB // f or 1):
        z1 = min(nz, z0 + (_SLAB // f or 1))
        block = (slice(z0 * f, z1 * f), slice(None), slice(None))
        hit = render_grains(fine, block=block, dtype=np.uint32) > 0
        counts = hit.reshape(z1 - z0, f, ny, f, nx, f).sum(axis=(1, 3, 5), dtype=np.int32)
        solid[z0:z1] = counts * np.float32(1 / f**3)
    if blur > 0:
        ndimage.gaussian_filter(solid, blur, output=solid, mode="nearest")
    pore, grain = _LEVELS[key]
    grey = solid
    grey *= np.float32(grain - pore)
    grey += np.float32(pore)
    if np.isfinite(snr):
        rng = np.random.default_rng(seed)
        noise = rng.standard_normal(grey.shape, dtype=np.float32)
        noise *= np.float32((grain - pore) / snr)
        grey += noise
    if dtype.kind == "f":
        return grey.astype(dtype, copy=False)
    info = np.iinfo(dtype)
    np.rint(grey, out=grey)
    np.clip(grey, info.min, info.max, out=grey)
    return grey.astype(dtype)


def make_sand_scan(
    shape: int | Sequence[int],
    *,
    mean_radius: float | None = None,
    n_grains: int | None = None,
    snr: float = 6.0,
    blur: float = 1.0,
    polydispersity: float = 0.25,
    elongation: float = 0.12,
    density: float = 0.66,
    supersample: int = 3,
    seed: int = 0,
    dtype: Any = np.uint8,
) -> SandScan:
    """A greyscale phantom of a dense sand packing, with its true labels.

    The packing of `make_sand_packing`, rendered as a tomogram would show it (`render_scan`):
    bright grains on a dark pore space, grey partial-volume voxels at the grain surfaces, no
    gap where grains touch, a blur and noise. Segmenting ``grey`` and comparing with
    ``labels`` (`match_grains`) measures a segmentation against known grains.

    Parameters
    ----------
    shape, mean_radius, n_grains, polydispersity, elongation, density, seed
        The packing, as in `make_sand_packing` (``seed`` also seeds the noise).
    snr : float, optional
        Grain-pore contrast over the noise's standard deviation.
    blur : float, optional
        Width of the Gaussian point-spread function, in voxels.
    supersample : int, optional
        Sub-voxels per axis over which the partial volume of surface voxels is counted.
    dtype : dtype, optional
        uint8 (pore 70, grains 170; the default), uint16 or float (pore 0, grains 1).

    Returns
    -------
    SandScan
        ``(grey, labels)``.

    Examples
    --------
    >>> scan = make_sand_scan(48, mean_radius=6, snr=6, seed=2)
    >>> scan.grey.dtype, scan.labels.dtype
    (dtype('uint8'), dtype('uint32'))
    >>> float(np.median(scan.grey[scan.labels > 0])), float(np.median(scan.grey[scan.labels == 0]))
    (158.0, 96.0)
    """
    grains = sand_grains(
        shape,
        mean_radius=mean_radius,
        n_grains=n_grains,
        polydispersity=polydispersity,
        elongation=elongation,
        density=density,
        seed=seed,
    )
    grey = render_scan(grains, snr=snr, blur=blur, supersample=supersample, seed=seed, dtype=dtype)
    return SandScan(grey, render_grains(grains))


class GrainMatch(NamedTuple):
    """How the grains found by a segmentation compare with the true grains."""

    n_true: int  #: true grains
    n_found: int  #: grains found
    matched: int  #: true grains matched one to one (IoU >= the threshold)
    over: int  #: true grains split: holding most of the voxels of two or more found grains
    under: int  #: found grains merging most of the voxels of two or more true grains

    @property
    def share(self) -> float:
        """Share of the true grains matched one to one."""
        return self.matched / self.n_true if self.n_true else 1.0


def match_grains(true: Any, found: Any, *, iou: float = 0.8, interior: bool = False) -> GrainMatch:
    """Score a segmentation against the true labels, grain by grain.

    A true grain is matched when one found grain overlaps it with an intersection over union
    of at least `iou`; with ``iou > 0.5`` such a partner is unique both ways, so matches are
    one to one. A true grain is over-segmented when two or more found grains each have the
    majority of their voxels inside it; a found grain is under-segmented when it holds the
    majority of the voxels of two or more true grains.

    Parameters
    ----------
    true, found : array_like of int, same shape
        Label volumes, 0 for pore.
    iou : float, optional
        Intersection over union for a match, in (0.5, 1].
    interior : bool, optional
        Score only the true grains that touch none of the volume's faces: a sub-volume cuts
        the grains at its faces into caps, down to a few voxels, that no segmentation of the
        sub-volume can be asked to recover. Found grains are still compared with every true
        grain; an under-segmented found grain must hold two or more scored grains.

    Returns
    -------
    GrainMatch
        Counts; ``.share`` is the matched share of the true grains.

    Examples
    --------
    >>> true = np.zeros((4, 4, 8), np.uint32)
    >>> true[..., :4], true[..., 4:] = 1, 2
    >>> match_grains(true, true)
    GrainMatch(n_true=2, n_found=2, matched=2, over=0, under=0)
    >>> match_grains(true, (true > 0).astype(np.uint32))  # the two found as one
    GrainMatch(n_true=2, n_found=1, matched=0, over=0, under=1)
    """
    fn = "match_grains"
    from ._labels import as_labels

    t = as_labels(true, fn=fn, name="true", ndim=None).ravel()
    f = as_labels(found, fn=fn, name="found", ndim=None).ravel()
    if t.shape != f.shape:
        raise ValueError(
            f"{fn}: true and found must have the same shape; got {true.shape} and {found.shape}"
        )
    if not 0.5 < iou <= 1:
        raise ValueError(f"{fn}: iou must be in (0.5, 1]; got {iou}")
    t_ids, t_size = np.unique(t, return_counts=True)
    f_ids, f_size = np.unique(f, return_counts=True)
    scored = t_ids[t_ids > 0]
    if interior:
        vol = np.asarray(true)
        faces = [np.take(vol, i, axis=a) for a in range(vol.ndim) for i in (0, -1)]
        scored = np.setdiff1d(scored, np.concatenate([np.unique(x) for x in faces]))
    t_of = dict(zip(t_ids.tolist(), t_size.tolist(), strict=True))
    f_of = dict(zip(f_ids.tolist(), f_size.tolist(), strict=True))
    both = (t > 0) & (f > 0)
    keys, inter = np.unique(
        (t[both].astype(np.uint64) << np.uint64(32)) | f[both].astype(np.uint64),
        return_counts=True,
    )
    tk = (keys >> np.uint64(32)).astype(np.int64)
    fk = (keys & np.uint64(0xFFFFFFFF)).astype(np.int64)
    ts = np.array([t_of[k] for k in tk.tolist()], np.int64)
    fs = np.array([f_of[k] for k in fk.tolist()], np.int64)
    keep = np.isin(tk, scored)
    tk, fk, ts, fs, inter = tk[keep], fk[keep], ts[keep], fs[keep], inter[keep]
    matched = np.unique(tk[inter >= iou * (ts + fs - inter)]).size
    # Majority pieces: the pair holds more than half of the found (resp. true) grain.
    over = np.unique(tk[2 * inter > fs], return_counts=True)[1]
    under = np.unique(fk[2 * inter > ts], return_counts=True)[1]
    n_found = len(f_ids) - int(f_ids[0] == 0)
    return GrainMatch(
        len(scored), n_found, int(matched), int((over > 1).sum()), int((under > 1).sum())
    )


# ----------------------------------------------------------------------------------------------
# Contact phantoms: pairs of bodies with known contacts, and packings with known contacts


class ContactPhantom(NamedTuple):
    """A greyscale scan of bodies with known contacts, its true labels and the true contacts.

    Row ``k`` of ``pairs``, ``normal``, ``gap`` and ``area`` describes one pair of bodies that
    touch, overlap or face each other across a small gap.
    """

    grey: np.ndarray  # (nz, ny, nx) float32 grey levels, pore 0, solid 1, before noise
    labels: np.ndarray  # (nz, ny, nx) uint32 true labels, 0 for pore
    pairs: np.ndarray  # (P, 2) uint32 labels, smaller first
    normal: np.ndarray  # (P, 3) float64 unit normal (z, y, x) from pairs[:, 0] to pairs[:, 1]
    gap: np.ndarray  # (P,) float64 gap between the surfaces, voxels (< 0: overlap depth)
    area: np.ndarray  # (P,) float64 area of the true contact disc (0 unless they overlap)

    @property
    def touching(self) -> np.ndarray:
        """Per pair, whether the bodies touch or overlap (``gap <= 0``)."""
        return self.gap <= 0


def _random_directions(n: int, rng: np.random.Generator) -> np.ndarray:
    v = rng.normal(size=(n, 3))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def _solid_fraction(
    centres: np.ndarray,
    forms: np.ndarray,
    semi_min: np.ndarray,
    box: tuple[int, ...],
    origin: np.ndarray,
    supersample: int,
) -> tuple[np.ndarray, np.ndarray]:
    """Solid fraction of the union of ellipsoids over a box of voxels, and the true labels.

    A voxel deep inside or far outside every body is 1 or 0 at once; the others (within half a
    voxel diagonal of a surface) are sampled on a ``supersample``-fold grid. The label of a voxel
    is the body its centre lies deepest inside, as in `render_grains`.
    """
    grid = np.indices(box).reshape(3, -1).T + origin
    frac = np.zeros(len(grid), np.float32)
    depth = np.zeros(len(grid))
    label = np.zeros(len(grid), np.uint32)
    band = np.zeros(len(grid), bool)
    reach = np.sqrt(3) / 2
    for k, (c, a, m) in enumerate(zip(centres, forms, semi_min, strict=True)):
        d = grid - c
        s = np.sqrt(np.einsum("ni,ij,nj->n", d, a, d))
        inside = (1 - s) * m > reach
        frac[inside] = 1
        band |= np.abs(s - 1) * m <= reach
        dep = (1 - s) * m
        win = (s < 1) & (dep > depth)
        depth[win], label[win] = dep[win], k + 1
    band &= frac < 1
    f = supersample
    sub = (np.indices((f, f, f)).reshape(3, -1).T + 0.5) / f - 0.5
    pts = grid[band][:, None, :] + sub[None]  # (B, f^3, 3)
    hit = np.zeros(pts.shape[:2], bool)
    for c, a in zip(centres, forms, strict=True):
        d = pts - c
        hit |= np.einsum("bsi,ij,bsj->bs", d, a, d) <= 1
    frac[band] = hit.mean(axis=1)
    return frac.reshape(box), label.reshape(box)


def _scan_of(solid: np.ndarray, *, blur: float, snr: float, seed: int, fn: str) -> np.ndarray:
    from scipy import ndimage

    if not snr > 0:
        raise ValueError(f"{fn}: snr must be > 0; got {snr}")
    if not blur >= 0:
        raise ValueError(f"{fn}: blur must be >= 0; got {blur}")
    grey = solid.astype(np.float32)
    if blur > 0:
        ndimage.gaussian_filter(grey, blur, output=grey, mode="nearest")
    if np.isfinite(snr):
        rng = np.random.default_rng([seed, 1])
        grey += rng.standard_normal(grey.shape, dtype=np.float32) * np.float32(1 / snr)
    return grey


def contact_pairs(
    n_pairs: int,
    *,
    radius: float = 12.0,
    gap: float = 0.0,
    ratio: float = 1.0,
    aspect: float = 1.0,
    blur: float = 1.0,
    snr: float = 6.0,
    supersample: int = 3,
    seed: int = 0,
) -> ContactPhantom:
    """Pairs of bodies in known contact, in uniformly random directions, as a greyscale scan.

    Each pair sits in a cube of its own, far from the others: a body of radius ``radius`` and
    one of radius ``ratio * radius``, whose surfaces are ``gap`` voxels apart along a random
    unit normal (``gap = 0``: touching at a point; ``gap < 0``: spheres overlapping by
    ``-gap`` along the line of their centres, on a flat disc of known area). The point of
    contact is placed at a random sub-voxel position. Each voxel's solid fraction is counted
    on a ``supersample``-fold grid, then blurred by a Gaussian of width ``blur`` voxels and
    white noise of standard deviation ``1 / snr`` is added (pore 0, solid 1).

    Parameters
    ----------
    n_pairs : int
        Number of pairs, >= 1.
    radius : float, optional
        Radius of the first body of each pair, voxels (>= 2).
    gap : float, optional
        Distance between the surfaces, voxels; negative for overlapping spheres.
    ratio : float, optional
        Radius of the second body over the first's, in [0.5, 2].
    aspect : float, optional
        1 for spheres; otherwise each body is a spheroid of random orientation whose axis of
        symmetry is ``aspect`` times its other two (equal volume to the sphere), touching or
        separated along the normal at the point of contact. Overlaps need spheres.
    blur, snr, supersample, seed
        The scan: Gaussian blur (voxels, >= 0), contrast over noise (``numpy.inf``: none),
        sub-voxels per axis for the partial volume, and the seed of directions and noise.

    Returns
    -------
    ContactPhantom
        Pair ``k`` is labels ``2k + 1`` and ``2k + 2``.

    Raises
    ------
    ValueError
        A parameter out of range, or an overlap asked of spheroids.

    Examples
    --------
    >>> p = contact_pairs(4, radius=6, gap=-1.0, seed=1)
    >>> p.pairs.tolist()
    [[1, 2], [3, 4], [5, 6], [7, 8]]
    >>> bool(np.allclose(p.area, np.pi * (6**2 - 5.5**2)))   # the disc where they overlap
    True
    >>> bool(np.allclose(np.linalg.norm(p.normal, axis=1), 1))
    True
    """
    fn = "contact_pairs"
    if isinstance(n_pairs, bool) or not isinstance(n_pairs, (int, np.integer)):
        raise TypeError(f"{fn}: n_pairs must be an int; got {n_pairs!r}")
    if n_pairs < 1:
        raise ValueError(f"{fn}: n_pairs must be >= 1; got {n_pairs}")
    if not radius >= 2:
        raise ValueError(f"{fn}: radius must be >= 2 voxels; got {radius}")
    if not 0.5 <= ratio <= 2:
        raise ValueError(f"{fn}: ratio must be in [0.5, 2]; got {ratio}")
    if not 0.25 <= aspect <= 4:
        raise ValueError(f"{fn}: aspect must be in [0.25, 4]; got {aspect}")
    rb = ratio * radius
    if not -min(radius, rb) < gap <= radius:
        raise ValueError(f"{fn}: gap must be in (-{min(radius, rb)}, {radius}]; got {gap}")
    if gap < 0 and aspect != 1:
        raise ValueError(f"{fn}: overlapping bodies must be spheres (aspect=1); got {aspect}")
    if isinstance(supersample, bool) or not isinstance(supersample, (int, np.integer)):
        raise TypeError(f"{fn}: supersample must be an int; got {supersample!r}")
    if supersample < 1:
        raise ValueError(f"{fn}: supersample must be >= 1; got {supersample}")
    rng = np.random.default_rng(seed)
    normal = _random_directions(n_pairs, rng)
    shift = rng.uniform(-0.5, 0.5, (n_pairs, 3))
    axes = _random_directions(2 * n_pairs, rng).reshape(n_pairs, 2, 3)
    side = int(np.ceil(2 * (radius + rb) * max(aspect, 1 / aspect) ** (2 / 3) + abs(gap))) + 8
    cells = int(np.ceil(n_pairs ** (1 / 3)))
    shape = (side * cells,) * 3
    solid = np.zeros(shape, np.float32)
    labels = np.zeros(shape, np.uint32)
    area = np.zeros(n_pairs)
    for k in range(n_pairs):
        cell = np.array(np.unravel_index(k, (cells,) * 3)) * side
        x0 = cell + (side - 1) / 2 + shift[k]  # the point of contact (or the gap's middle)
        n = normal[k]
        forms, lows = [], []
        for r, u in ((radius, axes[k, 0]), (rb, axes[k, 1])):
            # A spheroid of equal volume: semi-axis aspect^(2/3) r along u, aspect^(-1/3) r
            # across it.
            along, across = r * aspect ** (2 / 3), r * aspect ** (-1 / 3)
            forms.append(np.eye(3) / across**2 + np.outer(u, u) * (1 / along**2 - 1 / across**2))
            lows.append(min(along, across))
        if gap < 0:
            d = radius + rb + gap  # overlapping spheres: centres d apart
            x = (d * d + radius * radius - rb * rb) / (2 * d)  # radical plane from centre a
            area[k] = np.pi * (radius * radius - x * x)
            ca = x0 - x * n
            cb = ca + d * n
        else:
            # The surface point of an ellipsoid (x - c)^T A (x - c) = 1 with outward normal m
            # is c + A^-1 m / sqrt(m^T A^-1 m).
            def offset(a: np.ndarray, m: np.ndarray) -> np.ndarray:
                inv = np.linalg.inv(a)
                return inv @ m / np.sqrt(m @ inv @ m)

            ca = x0 - 0.5 * gap * n - offset(forms[0], n)
            cb = x0 + 0.5 * gap * n + offset(forms[1], n)
        sl = tuple(slice(c, c + side) for c in cell)
        frac, lab = _solid_fraction(
            np.stack([ca, cb]), np.stack(forms), np.array(lows), (side,) * 3, cell, supersample
        )
        solid[sl] = frac
        labels[sl] = np.where(lab > 0, lab + 2 * k, 0)
    grey = _scan_of(solid, blur=blur, snr=snr, seed=seed, fn=fn)
    pairs = np.arange(n_pairs, dtype=np.uint32)[:, None] * 2 + np.array([1, 2], np.uint32)
    return ContactPhantom(grey, labels, pairs, normal, np.full(n_pairs, float(gap)), area)


def contact_packing(
    shape: int | Sequence[int],
    *,
    mean_radius: float = 8.0,
    polydispersity: float = 0.2,
    squeeze: float = 1.0,
    density: float = 0.64,
    blur: float = 1.0,
    snr: float = 6.0,
    supersample: int = 3,
    near: float = 2.0,
    seed: int = 0,
) -> ContactPhantom:
    """A dense packing of spheres with known contacts, as a greyscale scan.

    The spheres of `sand_grains` (no elongation), with their centres' z coordinates then
    multiplied by ``squeeze``: below 1 the packing is pressed along z, so that more contacts
    face along z (an anisotropic fabric whose truth is known). Two spheres are in contact when
    they overlap; every pair closer than ``near`` voxels whose point of contact lies in the
    volume is listed, contacts and near misses, with the centre-to-centre normal, the gap and
    the area of the disc where they overlap.
    The scan is rendered as in `render_scan` (partial volume, blur, noise; pore 0, solid 1).

    Parameters
    ----------
    shape : int or sequence of 3 ints
        Volume shape.
    mean_radius, polydispersity, density, seed
        As in `make_sand_packing`.
    squeeze : float, optional
        Factor on the centres' z coordinates, in [0.8, 1].
    blur, snr, supersample
        As in `render_scan`.
    near : float, optional
        Largest gap of a listed pair, voxels.

    Returns
    -------
    ContactPhantom
        Only pairs of spheres that both have voxels in the volume are listed.

    Examples
    --------
    >>> p = contact_packing(40, mean_radius=6, seed=1)
    >>> bool(p.touching.any() and (~p.touching).any())   # contacts and near misses
    True
    >>> bool(np.all(p.area[p.touching] > 0))
    True
    """
    fn = "contact_packing"
    from scipy.spatial import cKDTree

    shape = _shape3(shape, fn)
    if not 0.8 <= squeeze <= 1:
        raise ValueError(f"{fn}: squeeze must be in [0.8, 1]; got {squeeze}")
    tall = (int(np.ceil(shape[0] / squeeze)), shape[1], shape[2])
    g = sand_grains(
        tall,
        mean_radius=mean_radius,
        polydispersity=polydispersity,
        elongation=0.0,
        density=density,
        seed=seed,
    )
    centres = g.centres * np.array([squeeze, 1.0, 1.0])
    radii = g.radii
    half = np.repeat(radii[:, None], 3, 1)
    lo, hi = _voxel_range(centres, half)
    keep = ((hi > 0) & (lo < np.array(shape))).all(axis=1)
    grains = SandGrains(shape, centres[keep], radii[keep], g.forms[keep], half[keep])
    labels = render_grains(grains)
    solid = render_scan(grains, snr=np.inf, blur=0, supersample=supersample, dtype=np.float32)
    grey = _scan_of(solid, blur=blur, snr=snr, seed=seed, fn=fn)
    c, r = grains.centres, grains.radii
    i, j = cKDTree(c).query_pairs(2 * r.max() + near, output_type="ndarray").T
    d = c[j] - c[i]
    dist = np.linalg.norm(d, axis=1)
    gap = dist - r[i] - r[j]
    present = np.zeros(len(r) + 1, bool)
    present[np.unique(labels)] = True
    sel = (gap < near) & present[i + 1] & present[j + 1]
    i, j, d, dist, gap = i[sel], j[sel], d[sel], dist[sel], gap[sel]
    x = (dist**2 + r[i] ** 2 - r[j] ** 2) / (2 * dist)
    # Only pairs whose point of contact (on the line of centres, in the radical plane) lies in
    # the volume can be seen there.
    point = c[i] + d * (x / dist)[:, None]
    seen = ((point >= -0.5) & (point < np.array(shape) - 0.5)).all(axis=1)
    i, j, d, dist, gap, x = i[seen], j[seen], d[seen], dist[seen], gap[seen], x[seen]
    area = np.where(gap < 0, np.pi * np.maximum(r[i] ** 2 - x**2, 0), 0.0)
    a, b = i + 1, j + 1
    flip = a > b
    normal = d / dist[:, None] * np.where(flip, -1, 1)[:, None]
    pairs = np.stack([np.minimum(a, b), np.maximum(a, b)], 1).astype(np.uint32)
    order = np.lexsort((pairs[:, 1], pairs[:, 0]))
    return ContactPhantom(grey, labels, pairs[order], normal[order], gap[order], area[order])


# ----------------------------------------------------------------------------------------------
# Soil-like phantoms: irregular grains of many sizes, curved contacts, a grey matrix


class SoilScan(NamedTuple):
    """A greyscale phantom of a soil, its true grains and its intermediate-grey matrix."""

    grey: np.ndarray  # (nz, ny, nx) uint8 grey levels: pore 70, matrix 120, grains 170
    labels: np.ndarray  # (nz, ny, nx) uint32 true grains, 0 elsewhere
    matrix: np.ndarray  # (nz, ny, nx) bool, the matrix (all False when matrix=0)


SOIL_SHAPES = ("blobs", "angular", "mixed")
#: Depth of an angular grain's cutting planes, as a share of the ellipsoid's reach along
#: their normals (drawn uniformly between the two).
_CUT = (0.8, 1.0)
#: A blob's offset from the grain's centre (share of the semi-axes) and its radius (share of
#: the shortest semi-axis).
_BLOB = (0.45, 0.95)
#: How far past its ellipsoid a grain may reach (a factor of the ellipsoid).
_GROW = 1.06
#: Solid fraction of the packing of ellipsoids the grains are cut from.
_DENSITY = 0.7


def _smooth_noise(shape: tuple[int, ...], scale: float, rng: np.random.Generator) -> np.ndarray:
    """White noise smoothed by a Gaussian of width ``scale``, scaled to unit variance."""
    from scipy import ndimage

    f = ndimage.gaussian_filter(rng.standard_normal(shape).astype(np.float32), scale, mode="wrap")
    f /= np.float32(max(float(f.std()), 1e-12))
    return f


def _grain_depth(
    kind: str, centre: np.ndarray, form: np.ndarray, rng: np.random.Generator, pts: Sequence[Any]
) -> np.ndarray:
    """Signed depth (voxels, > 0 inside) of one soil grain at the points ``pts`` (z, y, x
    arrays that broadcast): a cluster of overlapping balls along the grain's ellipsoid, or an
    angular fragment cut from it by random planes."""
    lam, vec = np.linalg.eigh(form)
    semi = 1 / np.sqrt(lam)  # the ellipsoid's semi-axes, along the columns of vec
    rel = [p - c for p, c in zip(pts, centre, strict=True)]
    # Both kinds stay within their ellipsoid grown by a few %: the ellipsoids of the packing
    # touch at points, so grains touch over small patches, as packed grains do.
    q = sum(form[a, b] * rel[a] * rel[b] for a in range(3) for b in range(3))
    bound = (_GROW - np.sqrt(q)) * float(semi.min())
    if kind == "angular":
        normals = rng.standard_normal((int(rng.integers(7, 12)), 3))
        normals /= np.linalg.norm(normals, axis=1, keepdims=True)
        # The plane of normal n touching the ellipsoid lies at sqrt(n F^-1 n) from its centre;
        # cut it a little deeper or shallower so that faces differ in size.
        reach = np.sqrt(np.einsum("ij,jk,ik->i", normals, np.linalg.inv(form), normals))
        reach *= rng.uniform(*_CUT, len(normals))
        cuts = [
            h - (n[0] * rel[0] + n[1] * rel[1] + n[2] * rel[2])
            for n, h in zip(normals, reach, strict=True)
        ]
        return np.minimum(np.minimum.reduce(cuts), bound)
    k = int(rng.integers(2, 5))
    spots = rng.uniform(-1, 1, (k, 3)) * _BLOB[0]
    radius = _BLOB[1] * float(semi.min()) * rng.uniform(0.9, 1.25, k)
    balls = []
    for u, rb in zip(spots, radius, strict=True):
        o = vec @ (u * semi)
        balls.append(rb - np.sqrt(sum((r - oc) ** 2 for r, oc in zip(rel, o, strict=True))))
    return np.minimum(np.maximum.reduce(balls), bound)


def make_soil_scan(
    shape: int | Sequence[int],
    *,
    mean_radius: float = 8.0,
    polydispersity: float = 0.5,
    grains: str = "mixed",
    matrix: float = 0.0,
    snr: float = 6.0,
    blur: float = 1.0,
    seed: int = 0,
) -> SoilScan:
    """A greyscale phantom of a soil: irregular, non-convex grains packed densely.

    What sphere and ellipsoid packings lack and real soils show: lobed, non-convex grains
    and angular fragments, grains of very different sizes side by side, contacts along
    curved (C- and S-shaped) lines, and optionally a matrix of intermediate grey (clay,
    organic matter) filling the gaps between some grains.

    The grains start from the dense packing of ellipsoids of `sand_grains`. Each becomes a
    cluster of two to four overlapping balls spread along its ellipsoid ("blobs": lobes and
    necks, non-convex) or an angular fragment cut from its ellipsoid by seven to eleven random
    planes ("angular"), or either at random ("mixed"). Grown a little past their ellipsoids,
    neighbours overlap; a voxel belongs to the grain it lies deepest in, so contacts are
    patches bounded by curved lines (the surface of equal depth between two balls of
    different radii is curved). Surfaces are drawn with partial volume (the depth plus 0.5,
    clipped to [0, 1]); touching grains show no gap, as in a tomogram of one mineral. The
    matrix takes the share `matrix` of the pore where a smooth random field is high, at the
    grey level halfway between pore and grain. The scan is then blurred and noise is added.

    Parameters
    ----------
    shape : int or (nz, ny, nx)
        The volume.
    mean_radius : float, optional
        Mean equivalent radius of the ellipsoids the grains are cut from, in voxels.
    polydispersity : float, optional
        Their radii's coefficient of variation (0.5: grains three times larger than
        others side by side).
    grains : {"blobs", "angular", "mixed"}, optional
        The kind of grain.
    matrix : float, optional
        The share of the pore that the matrix fills, in [0, 1).
    snr : float, optional
        Grain-pore contrast over the noise's standard deviation.
    blur : float, optional
        Width of the Gaussian point-spread function, in voxels.
    seed : int, optional
        Seeds the packing, the grains' shapes, the matrix and the noise.

    Returns
    -------
    SoilScan
        ``(grey, labels, matrix)``; labels are 1..N in the packing's order (each the largest
        connected piece of a grain: the other pieces, cut off by a neighbour, are drawn as
        pore).

    Raises
    ------
    ValueError
        A parameter out of its range.

    Examples
    --------
    >>> from grainkit.synthetic import make_soil_scan
    >>> soil = make_soil_scan(48, mean_radius=7, matrix=0.3, seed=1)
    >>> soil.grey.dtype, int(soil.labels.max()) > 20, bool(soil.matrix.any())
    (dtype('uint8'), True, True)
    """
    from scipy import ndimage

    fn = "make_soil_scan"
    shp = _shape3(shape, fn)
    if grains not in SOIL_SHAPES:
        raise ValueError(f"{fn}: grains must be one of {SOIL_SHAPES}; got {grains!r}")
    if not 0 <= matrix < 1:
        raise ValueError(f"{fn}: matrix must be in [0, 1); got {matrix}")
    packing = sand_grains(
        shp, mean_radius=mean_radius, polydispersity=polydispersity, density=_DENSITY, seed=seed
    )
    rng = np.random.default_rng([seed, 7])
    best = np.full(shp, -2.0, np.float32)
    owner = np.zeros(shp, np.uint32)
    for i, (c, form, half) in enumerate(
        zip(packing.centres, packing.forms, packing.half_extents, strict=True)
    ):
        kind = grains if grains != "mixed" else ("blobs", "angular")[int(rng.integers(2))]
        lo = np.maximum(np.floor(c - 1.2 * half - 2).astype(int), 0)
        hi = np.minimum(np.ceil(c + 1.2 * half + 2).astype(int) + 1, shp)
        if np.any(hi <= lo):
            continue
        pts = np.ogrid[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]]
        depth = _grain_depth(kind, c, form, rng, pts).astype(np.float32)
        box = tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))
        win = depth > best[box]
        best[box][win] = depth[win]
        owner[box][win] = i + 1
    solid = np.clip(best + np.float32(0.5), 0, 1)
    del best
    labels = np.where(solid >= 0.5, owner, 0).astype(np.uint32)
    del owner
    # Keep each grain's largest piece: a neighbour may cut a lobe off.
    pieces, n = ndimage.label(labels > 0)
    if n:
        key = labels.astype(np.int64) * (n + 1) + pieces
        ids, counts = np.unique(key[labels > 0], return_counts=True)
        grain = ids // (n + 1)
        order = np.lexsort((-counts, grain))
        first = np.ones(len(order), bool)
        first[1:] = grain[order][1:] != grain[order][:-1]
        keep = np.zeros(n + 1, bool)
        keep[(ids % (n + 1))[order][first]] = True
        # A piece holds voxels of one grain only where grains do not touch; where they do,
        # the test above keeps the piece if it is the grain's largest share of any piece.
        drop = (labels > 0) & ~keep[pieces]
        solid[drop] = 0
        labels[drop] = 0
    small = np.bincount(labels.ravel()) < 27
    small[0] = False
    solid[small[labels]] = 0
    labels[small[labels]] = 0
    clay = np.zeros(shp, np.float32)
    if matrix > 0:
        field = _smooth_noise(shp, 0.7 * float(np.mean(packing.radii)), rng)
        cut = np.float32(np.quantile(field[solid < 0.5], 1 - matrix))
        sharp = np.float32(0.5 * float(np.mean(packing.radii)))
        clay = np.clip((field - cut) * sharp + np.float32(0.5), 0, 1) * (1 - solid)
    grey = _scan_of(solid + np.float32(0.5) * clay, blur=blur, snr=snr, seed=seed, fn=fn)
    grey = np.clip(np.rint(np.float32(70) + np.float32(100) * grey), 0, 255).astype(np.uint8)
    return SoilScan(grey, labels, (clay >= 0.5) & (labels == 0))


def main(argv):
    size = int(argv[1]) if len(argv) > 1 else 256
    n_grains = int(argv[2]) if len(argv) > 2 else default_grains(size)
    t = time.perf_counter()
    labels = make_packing((size,) * 3, n_grains, seed=0)
    dt = time.perf_counter() - t
    print(
        f"shape {labels.shape}  grains {int(labels.max())} (asked {n_grains})  "
        f"{labels.nbytes / 2**30:.2f} GiB  {dt:.2f} s  (make_packing)"
    )
    t = time.perf_counter()
    grains = sand_grains((size,) * 3, n_grains=n_grains, seed=0)
    t1 = time.perf_counter()
    labels = render_grains(grains)
    t2 = time.perf_counter()
    print(
        f"shape {labels.shape}  grains {int(labels.max())} (asked {n_grains} centred inside)  "
        f"solid fraction {(labels > 0).mean():.3f}  placement {t1 - t:.2f} s  "
        f"drawing {t2 - t1:.2f} s  (make_sand_packing)"
    )


if __name__ == "__main__":
    main(sys.argv)
