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


def touching_pairs(labels: np.ndarray) -> np.ndarray:
    """Pairs of grains with voxels meeting across a face, an edge or a corner, anywhere in the
    volume: what ``gk.contacts`` calls a contact at its default connectivity, 26."""
    n = labels.shape
    rows = []
    for d in np.ndindex(3, 3, 3):
        d = tuple(k - 1 for k in d)
        if d <= (0, 0, 0):
            continue
        a = labels[tuple(slice(max(0, -e), n[i] - max(0, e)) for i, e in enumerate(d))]
        b = labels[tuple(slice(max(0, e), n[i] - max(0, -e)) for i, e in enumerate(d))]
        rows.append(pairs_of(a, b))
    return np.unique(np.concatenate(rows), axis=0)


def uncut(labels: np.ndarray) -> np.ndarray:
    """Labels present that touch none of the six faces, sorted."""
    present = np.unique(labels)
    faces = [np.take(labels, k, axis=a).ravel() for a in range(3) for k in (0, -1)]
    return np.setdiff1d(present[present > 0], np.unique(np.concatenate(faces)))
