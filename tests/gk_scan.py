"""Plain NumPy scans of label volumes, the independent references of the synthetic and demo
tests: which grains touch, and which no face cuts."""

from __future__ import annotations

import numpy as np


def pairs_of(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Distinct unordered pairs of different, nonzero labels facing each other in ``a`` and
    ``b`` (arrays of one shape), as rows (smaller, larger) sorted."""
    a, b = a.astype(np.int64).ravel(), b.astype(np.int64).ravel()
    m = (a > 0) & (b > 0) & (a != b)
    keys = np.unique(np.minimum(a[m], b[m]) << 32 | np.maximum(a[m], b[m]))
    return np.stack([keys >> 32, keys & 0xFFFFFFFF], 1)


def face_pairs(labels: np.ndarray) -> np.ndarray:
    """Pairs of grains with voxels meeting across a voxel face."""
    rows = [
        pairs_of(np.moveaxis(labels, k, 0)[1:], np.moveaxis(labels, k, 0)[:-1]) for k in range(3)
    ]
    return np.unique(np.concatenate(rows), axis=0)


def diagonal_pairs(labels: np.ndarray) -> np.ndarray:
    """Pairs of grains with voxels meeting corner to corner (offsets of +-1 on all three axes)
    around a voxel off the faces: what ``gk.contacts`` calls a contact."""
    inner = labels[1:-1, 1:-1, 1:-1]
    n = labels.shape
    rows = []
    for dz, dy, dx in np.ndindex(2, 2, 2):
        dz, dy, dx = 2 * dz - 1, 2 * dy - 1, 2 * dx - 1
        nb = labels[1 + dz : n[0] - 1 + dz, 1 + dy : n[1] - 1 + dy, 1 + dx : n[2] - 1 + dx]
        rows.append(pairs_of(inner, nb))
    return np.unique(np.concatenate(rows), axis=0)


def uncut(labels: np.ndarray) -> np.ndarray:
    """Labels present that touch none of the six faces, sorted."""
    present = np.unique(labels)
    faces = [np.take(labels, k, axis=a).ravel() for a in range(3) for k in (0, -1)]
    return np.setdiff1d(present[present > 0], np.unique(np.concatenate(faces)))
