"""What follows from the grains' motions: the strain field, and the contacts gained and lost.

Strain is computed over a Delaunay tessellation of the grain centroids in scan 0, as Bagi
(1996) defined it for granular assemblies ("Stress and strain in granular assemblies", Mech.
Mater. 22, 165-177): within each tetrahedron the displacement is linear between its four
grains, so the tetrahedron has one displacement gradient; a grain's gradient is the
volume-weighted mean over the tetrahedra that have it as a corner, and the sample's is the
volume-weighted mean over all tetrahedra, which equals the boundary integral of the
displacement over the tessellated region.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NamedTuple

import numpy as np

from ._table import Table

AXES = ("z", "y", "x")
TENSOR = [AXES, AXES]

#: Tetrahedra flatter than this (6 sqrt(2) V / l_rms^3: 1 for a regular one) are left out:
#: slivers on the hull of the centroids turn displacement noise into huge gradients.
MIN_QUALITY = 0.05


class Strain(NamedTuple):
    """Per-grain and mean strain of a pair of scans (see `strain`)."""

    grains: Table  #: label, gradient, strain, volumetric, tetrahedra
    gradient: np.ndarray  #: (3, 3) mean displacement gradient of the sample
    mean: np.ndarray  #: (3, 3) mean strain of the sample (of `gradient`)


def _column(table: Any, name: str, fn: str, arg: str) -> np.ndarray:
    if not isinstance(table, Mapping) or name not in table:
        raise TypeError(f"{fn}: {arg} must be a Table with a {name!r} column; got {type(table)}")
    return np.asarray(table[name])


def _strain_of(grad: np.ndarray, large: bool) -> np.ndarray:
    sym = 0.5 * (grad + np.swapaxes(grad, -1, -2))
    if not large:
        return sym
    return sym + 0.5 * np.einsum("...ki,...kj->...ij", grad, grad)


def strain(grains0: Any, tracks: Any, *, method: str = "delaunay", large: bool = False) -> Strain:
    """Strain tensors of every grain, and of the sample, from the grains' displacements.

    Parameters
    ----------
    grains0 : Table
        ``measure`` of scan 0's labels: ``label`` and ``centroid`` are read, and ``on_face``
        when present: grains cut by a face of the scan are left out, since what is seen of
        them changes as they move.
    tracks : Table
        ``track``'s table: ``label``, ``displacement`` and ``converged`` are read. Only
        converged grains found in ``grains0`` are corners of the tessellation.
    method : {"delaunay"}
        The Delaunay tessellation of the centroids (Bagi 1996): one displacement gradient per
        tetrahedron, averaged per grain and over the sample weighted by volume. Tetrahedra
        flatter than a quality of 0.05 (1 for a regular tetrahedron) are left out.
    large : bool
        False: the small (infinitesimal) strain ``(G + G^T) / 2`` of the displacement gradient
        ``G = du / dx``, fine for strains of a few per cent; True: the Green-Lagrange strain
        ``(G + G^T + G^T G) / 2``, exact for any deformation, in the frame of scan 0.

    Returns
    -------
    Strain
        ``grains``: a Table with one row per row of ``tracks`` (``label``, ``gradient`` (n, 3,
        3), ``strain`` (n, 3, 3), ``volumetric`` (n,) the trace of the strain, and
        ``tetrahedra`` (n,) the number averaged; NaN where none); ``gradient`` and ``mean``:
        the sample's (3, 3) displacement gradient and strain. Components are (z, y, x);
        shortening is negative.

    Raises
    ------
    TypeError
        ``grains0`` or ``tracks`` not tables with the needed columns.
    ValueError
        An unknown ``method``, or fewer than four grains in general position.

    Examples
    --------
    >>> from grainkit._table import Table
    >>> rng = np.random.default_rng(0)
    >>> c = rng.random((40, 3)) * 100
    >>> g = np.array([[-0.02, 0, 0.01], [0, 0, 0], [0.01, 0, 0]])
    >>> grains0 = Table({"label": np.arange(1, 41), "centroid": c})
    >>> tracks = Table({"label": np.arange(1, 41), "displacement": c @ g.T,
    ...                 "converged": np.ones(40, bool)})
    >>> bool(np.allclose(strain(grains0, tracks).mean, g))
    True
    """
    fn = "strain"
    from scipy.spatial import Delaunay, QhullError

    if method != "delaunay":
        raise ValueError(f"{fn}: method must be 'delaunay'; got {method!r}")
    lab0 = _column(grains0, "label", fn, "grains0")
    cen = _column(grains0, "centroid", fn, "grains0").astype(np.float64)
    lab = _column(tracks, "label", fn, "tracks")
    disp = _column(tracks, "displacement", fn, "tracks").astype(np.float64)
    conv = _column(tracks, "converged", fn, "tracks").astype(bool)
    n = len(lab)
    order = np.argsort(lab0, kind="stable")
    pos = np.searchsorted(lab0[order], lab)
    found = pos < len(lab0)
    found[found] = lab0[order][pos[found]] == lab[found]
    whole = np.ones(len(lab0), bool)
    if "on_face" in grains0:
        whole = ~np.asarray(grains0["on_face"], bool)
    found &= whole[order][np.minimum(pos, len(lab0) - 1)] if len(lab0) else found
    use = np.flatnonzero(found & conv & np.isfinite(disp).all(axis=1))
    if len(use) < 4:
        raise ValueError(f"{fn}: strain needs at least 4 converged grains; got {len(use)}")
    x = cen[order][pos[use]]
    u = disp[use]
    try:
        tets = Delaunay(x).simplices
    except QhullError as err:
        raise ValueError(f"{fn}: the centroids lie in a plane or a line; no tetrahedra") from err
    edges_x = x[tets[:, 1:]] - x[tets[:, :1]]  # (t, 3, 3): rows are the edges from corner 0
    edges_u = u[tets[:, 1:]] - u[tets[:, :1]]
    vol = np.abs(np.linalg.det(edges_x)) / 6
    pairs = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    l2 = sum(np.sum((x[tets[:, a]] - x[tets[:, b]]) ** 2, axis=1) for a, b in pairs) / 6
    quality = 6 * np.sqrt(2) * vol / np.maximum(l2, 1e-300) ** 1.5
    keep = quality >= MIN_QUALITY
    if not keep.any():
        raise ValueError(f"{fn}: every tetrahedron of the centroids is flat")
    tets, edges_x, edges_u, vol = tets[keep], edges_x[keep], edges_u[keep], vol[keep]
    # u_k - u_0 = G (x_k - x_0) for the three edges: E_u^T = G E_x^T, G = E_u^T E_x^-T.
    grad_t = np.swapaxes(np.linalg.solve(edges_x, edges_u), 1, 2)
    total = np.einsum("t,tij->ij", vol, grad_t) / vol.sum()
    acc = np.zeros((len(use), 3, 3))
    wsum = np.zeros(len(use))
    count = np.zeros(len(use), np.int64)
    for corner in range(4):
        np.add.at(acc, tets[:, corner], vol[:, None, None] * grad_t)
        np.add.at(wsum, tets[:, corner], vol)
        np.add.at(count, tets[:, corner], 1)
    grad = np.full((n, 3, 3), np.nan)
    has = wsum > 0
    grad[use[has]] = acc[has] / wsum[has, None, None]
    tet_count = np.zeros(n, np.int64)
    tet_count[use] = count
    eps = _strain_of(grad, large)
    table = Table(
        {
            "label": lab,
            "gradient": grad,
            "strain": eps,
            "volumetric": np.trace(eps, axis1=1, axis2=2),
            "tetrahedra": tet_count,
        },
        suffixes={"gradient": TENSOR, "strain": TENSOR},
    )
    return Strain(table, total, _strain_of(total, large))


class ContactChanges(NamedTuple):
    """The contacts of scan 0 kept and lost, and those gained, in scan 0's labels."""

    kept: np.ndarray  #: (k, 2) pairs in contact in both scans, smaller label first
    lost: np.ndarray  #: (l, 2) pairs in contact in scan 0 only
    gained: np.ndarray  #: (g, 2) pairs in contact in scan 1 only
    normal_rotation: np.ndarray  #: (k,) angle between the normals of each kept pair, degrees
    unmatched0: np.ndarray  #: (a, 2) scan-0 pairs with a grain not found in scan 1
    unmatched1: np.ndarray  #: (b, 2) scan-1 pairs (scan-1 labels) with a grain of no match


def _pair_keys(pairs: np.ndarray) -> np.ndarray:
    lo, hi = np.minimum(pairs[:, 0], pairs[:, 1]), np.maximum(pairs[:, 0], pairs[:, 1])
    return (lo.astype(np.uint64) << np.uint64(32)) | hi.astype(np.uint64)


def _unkey(keys: np.ndarray) -> np.ndarray:
    return np.stack([keys >> np.uint64(32), keys & np.uint64(0xFFFFFFFF)], 1).astype(np.uint32)


def contact_changes(contacts0: Any, contacts1: Any, tracks: Any) -> ContactChanges:
    """The contacts kept, lost and gained between two scans, and the turn of kept normals.

    The pairs of scan 1 are mapped back to scan 0's labels through ``tracks["label1"]``:
    a grain of scan 1 that exactly one converged grain of scan 0 lands on stands for it.

    Parameters
    ----------
    contacts0, contacts1 : Contacts
        ``contacts`` of the labels of scan 0 and of scan 1.
    tracks : Table
        ``track(..., labels1=labels1)``'s table: ``label``, ``label1`` and ``converged``, and
        ``rotation`` (unused here) are read.

    Returns
    -------
    ContactChanges
        ``kept``, ``lost`` and ``gained`` pairs of scan-0 labels, sorted; ``normal_rotation``:
        for each kept pair the angle between the lines of its contact normals in the two
        scans, degrees (0 to 90), NaN without geometry (``connectivity="corner"``); pairs
        that cannot be compared (a grain lost or unmatched) in ``unmatched0`` (scan-0
        labels) and ``unmatched1`` (scan-1 labels).

    Raises
    ------
    TypeError
        Contacts or tracks of the wrong type, or tracks without ``label1``.

    Examples
    --------
    >>> from grainkit._contacts import Contacts
    >>> from grainkit._table import Table
    >>> c0 = Contacts.from_pairs([[1, 2], [2, 3]], [1, 2, 3])
    >>> c1 = Contacts.from_pairs([[11, 13], [12, 13]], [11, 12, 13])   # renumbered in scan 1
    >>> tracks = Table({"label": np.array([1, 2, 3]), "label1": np.array([11, 12, 13]),
    ...                 "converged": np.ones(3, bool)})
    >>> ch = contact_changes(c0, c1, tracks)
    >>> ch.kept.tolist(), ch.lost.tolist(), ch.gained.tolist()
    ([[2, 3]], [[1, 2]], [[1, 3]])
    """
    fn = "contact_changes"
    for arg, c in (("contacts0", contacts0), ("contacts1", contacts1)):
        if not hasattr(c, "pairs") or not hasattr(c, "labels"):
            raise TypeError(f"{fn}: {arg} must be Contacts (from contacts); got {type(c)}")
    if not isinstance(tracks, Mapping) or "label1" not in tracks:
        raise TypeError(f"{fn}: tracks must be track's Table with label1 (track(..., labels1=))")
    lab = np.asarray(tracks["label"], np.int64)
    lab1 = np.asarray(tracks["label1"], np.int64)
    conv = (
        np.asarray(tracks["converged"], bool) if "converged" in tracks else np.ones(len(lab), bool)
    )
    good = conv & (lab1 > 0)
    # Scan-1 grains claimed by two grains of scan 0 stand for neither.
    ids, counts = np.unique(lab1[good], return_counts=True)
    single = ids[counts == 1]
    good &= np.isin(lab1, single)
    fwd_from, fwd_to = lab[good], lab1[good]
    back = dict(zip(fwd_to.tolist(), fwd_from.tolist(), strict=True))
    tracked = set(fwd_from.tolist())

    p0 = np.asarray(contacts0.pairs, np.int64).reshape(-1, 2)
    p1 = np.asarray(contacts1.pairs, np.int64).reshape(-1, 2)
    ok0 = np.array([a in tracked and b in tracked for a, b in p0.tolist()], bool).reshape(-1)
    ok1 = np.array([a in back and b in back for a, b in p1.tolist()], bool).reshape(-1)
    m1 = np.array([[back[a], back[b]] for a, b in p1[ok1].tolist()], np.int64).reshape(-1, 2)
    k0, k1 = _pair_keys(p0[ok0]), _pair_keys(m1)
    kept = np.intersect1d(k0, k1)
    lost = np.setdiff1d(k0, k1)
    gained = np.setdiff1d(k1, k0)

    rot = np.full(len(kept), np.nan)
    g0, g1 = getattr(contacts0, "geometry", None), getattr(contacts1, "geometry", None)
    if len(kept) and g0 is not None and g1 is not None and "normal" in g0 and "normal" in g1:
        n0 = np.asarray(g0["normal"], float)[np.flatnonzero(ok0)]
        n1 = np.asarray(g1["normal"], float)[np.flatnonzero(ok1)]
        # A normal's sign follows the pair's order, which the mapping may swap: the angle
        # between the two lines is compared.
        s0, s1 = np.argsort(k0, kind="stable"), np.argsort(k1, kind="stable")
        a = n0[s0][np.searchsorted(k0[s0], kept)]
        b = n1[s1][np.searchsorted(k1[s1], kept)]
        cos = np.abs(np.einsum("ij,ij->i", a, b)) / np.maximum(
            np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1), 1e-300
        )
        rot = np.rad2deg(np.arccos(np.clip(cos, -1.0, 1.0)))
    return ContactChanges(
        _unkey(kept),
        _unkey(lost),
        _unkey(gained),
        rot,
        p0[~ok0].astype(np.uint32).reshape(-1, 2),
        p1[~ok1].astype(np.uint32).reshape(-1, 2),
    )
