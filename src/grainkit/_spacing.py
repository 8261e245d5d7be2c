"""Voxel sizes: one number for cubic voxels, or (dz, dy, dx) for voxels of other shapes."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

#: A voxel size as accepted by every call where lengths matter.
Spacing = float | tuple[float, float, float]


def check_spacing(spacing: Any, fn: str) -> tuple[float, float, float]:
    """``spacing`` as three finite positive floats (dz, dy, dx); one number is used thrice.

    Raises TypeError for anything but a real number or a sequence of three of them, and
    ValueError for a value that is not finite and positive or a sequence of another length.
    """
    if isinstance(spacing, (list, tuple, np.ndarray)):
        values = list(np.asarray(spacing, dtype=object).reshape(-1))
        if np.ndim(spacing) != 1 or len(values) != 3:
            raise ValueError(
                f"{fn}: spacing must be one number or three (dz, dy, dx); got {spacing!r}"
            )
    else:
        values = [spacing] * 3
    out = []
    for v in values:
        if isinstance(v, (bool, np.bool_)) or not isinstance(
            v, (int, float, np.integer, np.floating)
        ):
            raise TypeError(
                f"{fn}: spacing must be a real number or three of them (dz, dy, dx); "
                f"got {spacing!r}"
            )
        s = float(v)
        if not (math.isfinite(s) and s > 0):
            raise ValueError(f"{fn}: spacing must hold finite numbers > 0; got {spacing!r}")
        out.append(s)
    return out[0], out[1], out[2]


def isotropic(spacing: tuple[float, float, float]) -> bool:
    """Whether the three voxel sizes are equal (cubic voxels)."""
    return spacing[0] == spacing[1] == spacing[2]
