"""Offset tables for setVoronoi: every integer displacement within a reach, grouped by length."""

from __future__ import annotations

import numpy as np


def shell_table(reach):
    """All integer offsets within `reach` sorted by length (ties in C order of (dz, dy, dx)), and
    shellIndex[d] = the first row of length >= d, for d = 0 .. reach."""
    r = np.arange(-reach, reach + 1)
    offsets = np.stack(np.meshgrid(r, r, r, indexing="ij"), -1).reshape(-1, 3)
    length2 = (offsets**2).sum(1)
    keep = length2 <= reach * reach
    order = np.argsort(length2[keep], kind="stable")
    offsets, length2 = offsets[keep][order], length2[keep][order]
    shell = np.searchsorted(length2, np.arange(reach + 1) ** 2, side="left")
    return offsets.astype(np.int32), shell.astype(np.int32)
