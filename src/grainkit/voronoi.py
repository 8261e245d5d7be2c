"""Set Voronoi cells: every pore voxel given to the grain whose surface is nearest."""

from __future__ import annotations

from functools import lru_cache

import numpy as np


def shell_table(reach: int) -> tuple[np.ndarray, np.ndarray]:
    """Integer offsets within a reach, grouped by length, as ``quarnel.setVoronoi`` reads them.

    Parameters
    ----------
    reach : int
        Largest offset length, in voxels.

    Returns
    -------
    offsets : ndarray of int32, shape (K, 3)
        Every integer displacement (dz, dy, dx) of length at most `reach`, sorted by length
        (ties in C order of (dz, dy, dx)).
    shell_index : ndarray of int32, shape (reach + 1,)
        ``shell_index[d]`` is the first row of `offsets` whose length is at least ``d``.
    """
    offsets, shell = _shell_table(int(reach))
    return offsets.copy(), shell.copy()


@lru_cache(maxsize=8)
def _shell_table(reach: int) -> tuple[np.ndarray, np.ndarray]:
    r = np.arange(-reach, reach + 1)
    offsets = np.stack(np.meshgrid(r, r, r, indexing="ij"), -1).reshape(-1, 3)
    length2 = (offsets**2).sum(1)
    keep = length2 <= reach * reach
    order = np.argsort(length2[keep], kind="stable")
    offsets, length2 = offsets[keep][order], length2[keep][order]
    shell = np.searchsorted(length2, np.arange(reach + 1) ** 2, side="left")
    offsets, shell = offsets.astype(np.int32), shell.astype(np.int32)
    offsets.flags.writeable = False
    shell.flags.writeable = False
    return offsets, shell
