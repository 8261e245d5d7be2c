"""Seeded test data for the grainkit tests: a packing segmented as practitioners do."""

from __future__ import annotations

import functools

import numpy as np


@functools.lru_cache(maxsize=2)
def watershed_packing(n: int = 64, spheres: int = 360, seed: int = 3) -> np.ndarray:
    """Overlapping spheres of random radii, split into grains by distance transform, peaks and
    watershed (scikit-image): an int32 label volume of touching, irregular grains. Read-only."""
    from scipy import ndimage as ndi
    from skimage.feature import peak_local_max
    from skimage.segmentation import watershed

    rng = np.random.default_rng(seed)
    z, y, x = np.ogrid[:n, :n, :n]
    solid = np.zeros((n, n, n), bool)
    for _ in range(spheres):
        c = rng.uniform(-3, n + 3, 3)
        r = rng.uniform(3.5, 7.5)
        solid |= (z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2 <= r * r
    dist = ndi.distance_transform_edt(solid)
    peaks = peak_local_max(dist, min_distance=3, labels=solid, exclude_border=False)
    markers = np.zeros(solid.shape, np.int32)
    markers[tuple(peaks.T)] = np.arange(1, len(peaks) + 1)
    labels = watershed(-dist, markers, mask=solid).astype(np.int32)
    labels.flags.writeable = False
    return labels
