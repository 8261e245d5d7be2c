"""Test and benchmark meshes: a subdivided icosahedron on a sphere."""

from __future__ import annotations

import numpy as np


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
