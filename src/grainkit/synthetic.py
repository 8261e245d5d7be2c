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

Run ``python -m grainkit.synthetic [size] [n_grains]`` to time it.
"""

from __future__ import annotations

import sys
import time

import numpy as np

#: Standard benchmark workloads: cube side -> target number of grains.
WORKLOADS = {256: 3000, 768: 32000}


def default_grains(size):
    """Target grain count for a cube of side ``size`` (``WORKLOADS``, else ~24-voxel cells)."""
    return WORKLOADS.get(size, max(1, round(size**3 / 24**3)))


def cell_size(shape, n_grains):
    """Side of the cubic cell giving about ``n_grains`` cells in ``shape``."""
    nz, ny, nx = shape
    return max(1, int(round((nz * ny * nx / max(1, n_grains)) ** (1.0 / 3.0))))


def make_packing(shape, n_grains, seed=0, *, dtype=np.uint32):
    """Return a C-contiguous label volume of shape ``(nz, ny, nx)``.

    ``shape`` is an int (cube) or a 3-tuple; ``n_grains`` is the target number
    of grains (the actual number is ``labels.max()``); ``seed`` seeds the RNG,
    so equal arguments give equal volumes.
    """
    if np.isscalar(shape):
        shape = (int(shape),) * 3
    shape = tuple(int(n) for n in shape)
    if len(shape) != 3 or min(shape) < 1:
        raise ValueError(f"shape must be three positive ints, got {shape}")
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
            t = tmp[:zs]
            np.multiply(m, labs, out=t)
            out[z0 : z0 + zs] = t.reshape(zs, ncy * s, ncx * s)[:, :ny, :nx]
    return out


def icosphere(levels, radius=1.0):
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


def main(argv):
    size = int(argv[1]) if len(argv) > 1 else 256
    n_grains = int(argv[2]) if len(argv) > 2 else default_grains(size)
    t = time.perf_counter()
    labels = make_packing((size,) * 3, n_grains, seed=0)
    dt = time.perf_counter() - t
    print(
        f"shape {labels.shape}  grains {int(labels.max())} (asked {n_grains})  "
        f"{labels.nbytes / 2**30:.2f} GiB  {dt:.2f} s"
    )


if __name__ == "__main__":
    main(sys.argv)
