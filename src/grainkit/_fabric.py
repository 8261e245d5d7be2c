"""Fabric tensors: how directions (contact normals, branch vectors, grain axes) are spread."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np


@dataclass(frozen=True, eq=False)
class Fabric:
    """The second-order fabric tensor of a set of directions.

    Attributes
    ----------
    tensor : ndarray of float64, shape (3, 3)
        ``F = sum_c w_c n_c n_c^T / sum_c w_c`` over the unit vectors ``n_c``; trace 1.
    eigenvalues : ndarray of float64, shape (3,)
        Eigenvalues of ``F``, largest first; 1/3 each for an isotropic set.
    eigenvectors : ndarray of float64, shape (3, 3)
        ``eigenvectors[i]`` is the unit eigenvector (same axis order as the input) of
        ``eigenvalues[i]``, its largest component positive.
    anisotropy : float
        Deviatoric anisotropy ``a = 15/2 * sqrt(2/3 D : D)`` with ``D = F - I/3``: the ``a`` of
        a density of directions ``E(n) ~ 1 + a/2 (3 (n.u)^2 - 1)`` about an axis ``u``, whose
        fabric has eigenvalues ``1/3 + 2a/15`` and ``1/3 - a/15`` (twice). 0 for an isotropic
        set, 5 for directions all along one axis.
    count : int
        Number of vectors.
    """

    tensor: np.ndarray
    eigenvalues: np.ndarray
    eigenvectors: np.ndarray
    anisotropy: float
    count: int


def fabric(vectors: Any, *, weights: Any = None) -> Fabric:
    """The second-order fabric tensor of a set of directions, its eigen-frame and anisotropy.

    Parameters
    ----------
    vectors : array_like of float, shape (C, 3)
        One vector per row: contact normals (``contacts(...).geometry["normal"]``), branch
        vectors (``["branch"]``), or grain axes (``measure(...)["axes"][:, k]``). Each is
        normalised first, so only its direction counts; the sense does not matter either
        (``n n^T`` is the same for ``-n``).
    weights : array_like of float, shape (C,), optional
        A weight per vector (contact areas, for instance); equal weights by default.

    Returns
    -------
    Fabric
        ``tensor``, ``eigenvalues`` (largest first), ``eigenvectors``, ``anisotropy``, ``count``.

    Raises
    ------
    TypeError
        ``vectors`` or ``weights`` is not numeric.
    ValueError
        ``vectors`` is not of shape (C, 3) with C >= 1; a vector is zero or not finite (filter
        them first, e.g. ``v[np.isfinite(v).all(1)]``); ``weights`` is not of shape (C,), has a
        negative or non-finite entry, or sums to 0.

    Examples
    --------
    >>> import grainkit as gk
    >>> rng = np.random.default_rng(0)
    >>> f = gk.fabric(rng.normal(size=(20000, 3)))        # isotropic directions
    >>> np.round(f.eigenvalues, 2)
    array([0.34, 0.33, 0.33])
    >>> f = gk.fabric([[0, 0, 1.0], [0, 0, -2.0]])         # all along x
    >>> f.eigenvalues.round(3).tolist(), round(f.anisotropy, 6)
    ([1.0, 0.0, 0.0], 5.0)
    """
    fn = "fabric"
    v = np.asarray(vectors)
    if v.dtype.kind not in "iuf":
        raise TypeError(f"{fn}: vectors must be numeric; got dtype {v.dtype}")
    if v.ndim != 2 or v.shape[1] != 3 or len(v) == 0:
        raise ValueError(f"{fn}: vectors must have shape (C, 3) with C >= 1; got {v.shape}")
    v = v.astype(np.float64)
    length = np.sqrt(np.sum(v * v, axis=1))
    bad = ~np.isfinite(length) | (length == 0)
    if bad.any():
        raise ValueError(
            f"{fn}: vectors must be finite and nonzero; row {int(np.flatnonzero(bad)[0])} is "
            f"{v[bad][0].tolist()} ({int(bad.sum())} such rows)"
        )
    n = v / length[:, None]
    if weights is None:
        w = np.ones(len(n))
    else:
        w = np.asarray(weights)
        if w.dtype.kind not in "iuf":
            raise TypeError(f"{fn}: weights must be numeric; got dtype {w.dtype}")
        if w.shape != (len(n),):
            raise ValueError(f"{fn}: weights must have shape ({len(n)},); got {w.shape}")
        w = w.astype(np.float64)
        if not np.all(np.isfinite(w)) or np.any(w < 0) or w.sum() <= 0:
            raise ValueError(f"{fn}: weights must be finite, >= 0 and not all 0")
    tensor = (n * w[:, None]).T @ n / w.sum()
    tensor = (tensor + tensor.T) / 2
    values, vectors_ = np.linalg.eigh(tensor)
    values, axes = values[::-1], vectors_[:, ::-1].T
    big = np.take_along_axis(axes, np.abs(axes).argmax(axis=1)[:, None], axis=1)
    axes = np.where(big < 0, -axes, axes)
    dev = tensor - np.eye(3) / 3
    anisotropy = 7.5 * float(np.sqrt(2 / 3 * np.sum(dev * dev)))
    return Fabric(tensor, values, axes, anisotropy, len(n))
