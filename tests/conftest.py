"""Fixtures shared by the quarnel tests: seeded random label volumes."""

from __future__ import annotations

import numpy as np
import pytest

# Thin volumes, rows of a single voxel, and x extents that are not multiples of 8 or 64, so
# that runs of equal labels cross the 8-voxel steps and 64-voxel words of the run scan and end
# at row ends.
VOLUME_SHAPES = [
    (1, 9, 13),
    (13, 1, 1),
    (3, 4, 1),
    (7, 6, 33),
    (5, 13, 7),
    (9, 10, 16),
    (3, 4, 137),
]


def paint_labels(shape, seed):
    """A uint32 label volume of overlapping boxes and balls plus noise, labels shuffled.

    Labels run from 1 to some n with gaps where a blob was painted over; several blobs may share
    a label, so a label's bounding box usually holds voxels of other labels.
    """
    rng = np.random.default_rng(seed)
    shape = tuple(int(n) for n in shape)
    n_labels = int(rng.integers(3, 4 + max(1, np.prod(shape) // 20)))
    vol = np.zeros(shape, np.int64)
    zyx = np.indices(shape)
    for _ in range(2 * n_labels):
        label = rng.integers(1, n_labels + 1)
        if rng.random() < 0.5:
            lo = [int(rng.integers(0, n)) for n in shape]
            hi = [lo[a] + int(rng.integers(1, max(2, n // 2) + 1)) for a, n in enumerate(shape)]
            vol[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]] = label
        else:
            centre = rng.uniform(-0.5, np.array(shape) - 0.5)
            radius = rng.uniform(0.5, max(shape) / 3)
            d2 = sum((zyx[a] - centre[a]) ** 2 for a in range(3))
            vol[d2 <= radius * radius] = label
    noise = rng.random(shape) < 0.05
    vol[noise] = rng.integers(0, n_labels + 1, int(noise.sum()))
    shuffle = np.concatenate([[0], 1 + rng.permutation(n_labels)])
    return shuffle[vol].astype(np.uint32)


@pytest.fixture(
    params=[(shape, seed) for shape in VOLUME_SHAPES for seed in (1, 2)],
    ids=lambda p: "{}x{}x{}-seed{}".format(*p[0], p[1]),
)
def random_labels(request):
    """A fresh seeded random label volume, one per shape and seed."""
    return paint_labels(*request.param)


@pytest.fixture
def make_labels():
    """The generator behind ``random_labels``: ``make_labels(shape, seed)``."""
    return paint_labels
