"""Contacts between grains: every pair of labels that touch, with the geometry of each contact.

Two routes. At ``connectivity`` 6, 18 or 26 every contact is defined by exact integer sums per
label pair over the touching voxel pairs (``_contactsums``), added per block, merged by pair and
finished once, like ``measure``'s per-grain sums: z-slabs of a NumPy array on native threads, the
chunks of a dask array on the active scheduler, the same bits either way. ``connectivity="corner"``
is the older rule of ``quarnel.labelContacts`` and its scan-order numbering.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

import quarnel

from . import _contact_metrology as metrology
from ._blocks import Aligned, BlockGraph, label_boxes, reduce_blocks, uint32_labels
from ._chunksums import chunk_contacts, chunk_sums, last_foreign
from ._contactsums import contact_sums as native_contact_sums
from ._contactsums import contact_sums_masked as native_contact_sums_masked
from ._contactsums import finish_pairs as native_finish_pairs
from ._contactsums import merge_pair_sums as native_merge_pair_sums
from ._contactsums import volume_contact_sums as native_volume_contact_sums
from ._contactsums import volume_contact_sums_masked as native_volume_contact_sums_masked
from ._engine import (
    SLAB_VOXELS,
    GrainSums,
    mask_pass,
    masked_labels,
    merge_sums,
    on_face,
)
from ._grid import halo_blocks
from ._labels import as_labels, check_labels, is_dask, warn_if_not_labels
from ._mask import check_mask
from ._openmp import thread_count
from ._progress import stage
from ._spacing import Spacing, check_spacing
from ._table import Table

if TYPE_CHECKING:
    import dask.array as da

#: The connectivities ``contacts`` takes.
CONNECTIVITIES = (6, 18, 26, "corner")

# Slabs per thread of a NumPy volume's contact sums (see contact_sums).
SLABS_PER_THREAD = 4

# Partner slots per label in the first scan: more than the grains of a packing have. Rows that
# fill are the only ones that may have lost a contact; the scan is then redone with wider rows.
FIRST_SLOTS = 32
MAX_SLOTS = 255  # what a row of quarnel.labelContacts can hold
# Slots per row once crowded grains are split into blocks (see _split_scan).
SPLIT_SLOTS = 64
FIRST_BLOCK = 16

# The diagonal neighbours in the order labelContacts visits them.
DIAGONALS = [(dz, dy, dx) for dz in (-1, 1) for dy in (-1, 1) for dx in (-1, 1)]

AXES = ("z", "y", "x")
#: Names of the components of the geometry columns, for flat tables and CSV files.
SUFFIXES: dict[str, list[tuple[str, ...]]] = {"centre": [AXES], "normal": [AXES], "branch": [AXES]}


@dataclass(frozen=True, eq=False)
class Contacts:
    """The contact network of a label volume.

    Attributes
    ----------
    pairs : ndarray of uint32, shape (C, 2)
        ``pairs[k - 1]`` holds the two labels of contact ``k``, smaller first. At connectivity
        6, 18 and 26 the rows are sorted by pair (by the smaller label, then the larger);
        at ``"corner"`` contacts are numbered in the order the scan first meets them (voxels in
        C order, then neighbours in the order ``quarnel.labelContacts`` visits them).
    labels : ndarray of uint32, shape (n,)
        Every label present, sorted (the ``label`` column of ``measure``).
    coordination : ndarray of int64, shape (n,)
        Number of grains that ``labels[i]`` touches.
    on_face : ndarray of bool, shape (n,)
        Whether ``labels[i]`` is cut by a face of the volume or by the boundary of the sample
        mask (``measure``'s ``on_face``): such a grain may have lost neighbours beyond it.
    geometry : Table or None
        One row per contact (row ``k - 1`` for contact ``k``): ``area``, ``centre``,
        ``normal``, ``branch``, ``branch_length``, ``confidence`` (see ``contacts``); None at
        ``"corner"``.
    volume : ndarray or dask array of uint32, shape (nz, ny, nx), or None
        The contact volume, when asked for (see ``contacts``).
    connectivity : int or str
        The neighbourhood that defined the contacts.
    rejected : Table or None
        With ``contacts(..., grey=...)``, the touching pairs whose confidence fell below
        ``min_confidence``: ``label_a``, ``label_b`` and the geometry columns; None otherwise.
        ``coordination``, ``mean_coordination`` and fabrics of ``geometry`` count accepted
        contacts only.
    """

    pairs: np.ndarray
    labels: np.ndarray
    coordination: np.ndarray
    volume: Any = None
    on_face: np.ndarray | None = None
    geometry: Table | None = None
    connectivity: int | str = "corner"
    rejected: Table | None = None

    @classmethod
    def from_pairs(
        cls,
        pairs: Any,
        labels: Any,
        volume: Any = None,
        *,
        on_face: Any = None,
        geometry: Table | None = None,
        connectivity: int | str = "corner",
        rejected: Table | None = None,
    ) -> Contacts:
        """Contacts from numbered pairs (row k - 1 = contact k) and the labels present."""
        pairs = np.asarray(pairs, np.uint32).reshape(-1, 2)
        labels = np.asarray(labels, np.uint32).reshape(-1)
        ends = np.sort(pairs.reshape(-1))
        coordination = np.searchsorted(ends, labels, "right") - np.searchsorted(ends, labels)
        cut = None if on_face is None else np.asarray(on_face, bool).reshape(-1)
        return cls(
            pairs, labels, coordination.astype(np.int64), volume, cut, geometry, connectivity,
            rejected,
        )  # fmt: skip

    def __len__(self) -> int:
        return len(self.pairs)

    def partners(self, label: int) -> np.ndarray:
        """The labels that ``label`` touches, sorted."""
        hit = self.pairs == label
        return np.sort(self.pairs[:, ::-1][hit])

    def to_table(self) -> Table:
        """One row per contact: ``contact`` (1..C), ``label_a`` < ``label_b``, and the geometry
        columns when they were computed (connectivity 6, 18, 26)."""
        columns: dict[str, Any] = {
            "contact": np.arange(1, len(self.pairs) + 1, dtype=np.int64),
            "label_a": self.pairs[:, 0],
            "label_b": self.pairs[:, 1],
        }
        if self.geometry is not None:
            columns.update(self.geometry)
        return Table(columns, suffixes=SUFFIXES)

    def _uncut(self, exclude_cut: bool, fn: str) -> np.ndarray:
        if not isinstance(exclude_cut, (bool, np.bool_)):
            raise TypeError(
                f"Contacts.{fn}: exclude_cut must be True or False; got {exclude_cut!r}"
            )
        if not exclude_cut:
            return np.ones(len(self.labels), bool)
        if self.on_face is None:
            raise ValueError(
                f"Contacts.{fn}: exclude_cut needs on_face, which these contacts were made without"
            )
        return ~self.on_face

    def coordination_table(self, *, exclude_cut: bool = False) -> Table:
        """One row per label: ``label``, ``coordination``.

        With ``exclude_cut=True`` only the grains that no face of the volume cuts (``on_face``
        False) get a row: a cut grain has lost the neighbours beyond the face, so published
        coordination numbers leave such grains out. Their contacts with uncut grains still count
        for those.
        """
        keep = self._uncut(exclude_cut, "coordination_table")
        return Table({"label": self.labels[keep], "coordination": self.coordination[keep]})

    def mean_coordination(self, *, exclude_cut: bool = False) -> float:
        """Mean number of contacts per grain (NaN without grains); see ``coordination_table``."""
        keep = self._uncut(exclude_cut, "mean_coordination")
        return float(self.coordination[keep].mean()) if keep.any() else math.nan

    def between_uncut(self) -> np.ndarray:
        """Per contact, whether neither of its grains touches a face of the volume."""
        keep = self._uncut(True, "between_uncut")
        rows = np.searchsorted(self.labels, self.pairs)
        return keep[rows[:, 0]] & keep[rows[:, 1]] if len(rows) else np.zeros(0, bool)

    def __repr__(self) -> str:
        n = len(self.labels)
        mean = float(self.coordination.mean()) if n else 0.0
        vol = "" if self.volume is None else f", volume {self.volume.shape}"
        rej = "" if self.rejected is None else f", {len(self.rejected)} pairs rejected"
        return (
            f"Contacts({len(self.pairs)} contacts between {n} labels, "
            f"mean coordination {mean:.2f}, connectivity {self.connectivity!r}{vol}{rej})"
        )


def _check_connectivity(connectivity: Any, fn: str) -> int | str:
    if isinstance(connectivity, str):
        if connectivity == "corner":
            return connectivity
    elif isinstance(connectivity, (int, np.integer)) and not isinstance(
        connectivity, (bool, np.bool_)
    ):
        if int(connectivity) in (6, 18, 26):
            return int(connectivity)
    else:
        raise TypeError(
            f"{fn}: connectivity must be 6, 18, 26 or 'corner'; got {type(connectivity).__name__}"
        )
    raise ValueError(f"{fn}: connectivity must be 6, 18, 26 or 'corner'; got {connectivity!r}")


def contacts(
    labels: Any,
    *,
    connectivity: int | str = 26,
    spacing: Spacing = 1.0,
    volume: bool = False,
    grey: Any = None,
    min_confidence: float = 0.5,
    estimator: str = "local",
    mask: Any = None,
    verbose: bool = False,
) -> Contacts:
    """Find every pair of grains that touch, with the area, centre and orientation of each contact.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume, 0 = background, any integer dtype (see ``measure``); a dask array is
        processed chunk by chunk.
    connectivity : {26, 18, 6, "corner"}
        When two voxels of different grains touch: across a face (6), a face or an edge (18), a
        face, an edge or a corner (26), over the whole volume, its faces and edges included.
        The default, 26, is the widest: no pair whose voxels meet is left out, as in
        ``cc3d.contacts(connectivity=26)``; pairs meeting only at an edge or a corner have an
        ``area`` of 0, so ``connectivity=6`` gives the pairs that share a face. ``"corner"``
        is the older rule of ``quarnel.labelContacts``: voxels that differ by exactly 1 in all
        three indices, voxels on the outer faces only as neighbours, contacts numbered in scan
        order, no geometry.
    spacing : float or (dz, dy, dx)
        Voxel size, one number or one per axis: lengths are scaled per axis and a voxel face
        normal to z has the area ``dy * dx`` (connectivity 6, 18 and 26 only).
    volume : bool
        Also return the contact volume: per voxel, the number of the lowest-numbered contact
        between its grain and a touching voxel of another grain (0 where none). At
        ``"corner"``, the contact with its last foreign diagonal neighbour in the kernel's order.
    grey : array_like or dask array, shape of ``labels``, optional
        The scan the labels were segmented from (integer or float grey levels, bright or dark
        solid). Every touching pair is then checked across its interface: a blurred scan fills a
        narrow gap between two grains with grey that a global threshold takes for solid, while
        across a true contact the material is continuous. The grey levels of the pore and the
        grains are read deep inside each (medians over a regular grid of samples whose six
        neighbours two voxels away share their label, inside ``mask`` when it is given); each
        voxel's solid fraction is ``(g - pore) / (grain - pore)``; a pair's neck is the mean
        solid fraction of the voxels within 1.5 voxels of its centre, held against a local
        threshold ``t = 0.9 - 0.45 / R*``
        (``R* = Ra Rb / (Ra + Rb)`` of the two grains' equivalent-sphere radii, in voxels: the
        blur mixes some pore into even a true point contact's neck, the more the more curved
        the surfaces): ``confidence = Phi((neck - t) / sigma)``, ``sigma`` the noise of that
        mean. Pairs below ``min_confidence`` are moved to ``Contacts.rejected``. The scan also
        refines the geometry (see ``geometry``). With dask labels, a dask array of the same
        chunks.
    min_confidence : float in [0, 1]
        The confidence from which a pair is a contact (with ``grey`` only); 0 keeps every pair.
    estimator : {"local", "voxel"}
        How ``normal`` and ``area`` are measured (see ``geometry``): ``"local"`` from each
        contact's neighbourhood, free of the voxel lattice's bias; ``"voxel"`` from the
        voxel sums alone: the offset-sum normal and the count of shared faces (the geometry
        of grainkit 0.2 and ``cc3d``'s areas).
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside (e.g. from ``sample_mask``; a dask array for a dask volume).
        Only voxels inside are read: contacts are found between voxels inside only, the
        grains' sums (and so the branch vectors) hold their voxels inside, and a grain that
        the mask's boundary cuts has ``on_face`` True (see "The sample mask" in the
        conventions guide). Labels already 0 outside the mask are read in place; otherwise
        a copy with 0 outside is made (lazily on dask).
    verbose : bool
        Print a progress line per stage on standard error.

    Returns
    -------
    Contacts
        ``pairs`` (C, 2), ``labels``, ``coordination`` and ``on_face`` (aligned with
        ``measure``'s rows), ``volume`` when asked, and at connectivity 6, 18 and 26
        ``geometry``, a Table with one row per contact:

        - ``area`` (C,) float64: with ``estimator="local"``, the area of the contact surface:
          a plane of unit normal ``n`` crosses ``|n_i|`` voxel faces normal to axis ``i`` per
          unit area, so the shared faces, each weighed by its area times ``|n_i|`` of the
          contact's normal, add up to the area of the surface they make (their plain count
          inflates an oblique plane up to 1.73 times). With ``grey``, only the shared faces
          within the contact's ball (see ``normal``) where the smoothed solid fraction (the
          mean over the 3 x 3 x 3 voxels around each of the face's two voxels) is above
          ``0.95 - 0.4 / R*`` (see ``grey``) count: the part of the interface where the
          material is continuous, near 0 for two grains that touch at a point. With
          ``estimator="voxel"``, the area of the voxel faces the two grains share (with cubic
          voxels their number times ``spacing**2``, as ``cc3d.contacts(...,
          surface_area=True)`` at connectivity 6). 0 for grains that meet only at edges or
          corners;
        - ``centre`` (C, 3) float64: the mean of the midpoints of the touching voxel pairs of the
          two grains in the 26-neighbourhood, (z, y, x) with voxel ``(i, j, k)`` at
          ``(i dz, j dy, k dx)`` (for a contact across faces, mostly the centres of the shared
          faces); with ``grey`` and ``estimator="local"``, the mean of the centres of the
          faces counted in ``area``, where there are any;
        - ``normal`` (C, 3) float64: unit vector from the grain of ``label_a`` to that of
          ``label_b``. With ``estimator="local"``: from the voxels of the two grains in a ball
          around ``centre`` of 0.85 times the smaller grain's equivalent-sphere radius (2 to
          24 voxels). Near a contact point both surfaces are tangent to the contact plane and
          symmetric about its normal to second order, so the normal is an axis of the second
          moments of the two grains' solid in the ball, whichever way a segmentation split
          the solid between them; of the three axes, the one nearest the branch between the
          two grains' centroids in the ball, oriented along it. Where that axis's moment is
          within 10 % of another's (of the largest) the solid nearly fills the ball and the
          branch itself is the normal; from 10 % to 25 % their weighted sum. With ``grey``,
          each voxel weighs its solid fraction. Falls back to the voxel normal where a grain
          has no voxel in the ball. With ``estimator="voxel"``: the sum, over the touching
          voxel pairs in the 26-neighbourhood, of the
          offset from the voxel of ``label_a`` to that of ``label_b`` (in voxels), divided by
          the spacing per axis and normalised. For the faces of a plane the sum of physical
          offsets is proportional to ``diag(spacing**2) n``, ``n`` the plane's normal (each
          offset ``d`` occurs ``d . n`` times per unit area, and the 26 offsets have the second
          moment ``18 diag(spacing**2)``), hence the division. NaN where the offsets cancel (a
          grain wrapped round another on opposite sides);
        - ``branch`` (C, 3) float64: from the centroid of ``label_a`` to that of ``label_b``
          (``measure``'s centroids);
        - ``branch_length`` (C,) float64: its length;
        - ``confidence`` (C,) float64 in [0, 1]: how sure the scan makes the pair a contact
          (see ``grey``); 1 without ``grey``.

        The geometry of a pair does not depend on ``connectivity``, which only decides which
        pairs are contacts. With ``grey``, ``pairs``, ``coordination``, the geometry and the
        contact volume hold the accepted contacts only, and ``rejected`` is a Table of the
        others: ``label_a``, ``label_b`` and the geometry columns (empty when every pair was
        accepted); it is None without ``grey``.

    Raises
    ------
    TypeError
        ``labels`` is not an integer volume; ``connectivity``, ``spacing``, ``estimator`` or
        ``min_confidence`` of the wrong type; ``spacing`` or ``grey`` given with
        ``connectivity="corner"``, which computes no geometry; ``grey`` not of integer or
        float grey levels (bool, complex), or a NumPy array with dask labels or the reverse;
        ``mask`` not a bool array, or a dask array for NumPy labels.
    ValueError
        A label is negative or above 2**32 - 1; ``labels`` is not 3-D; ``connectivity`` not
        one of 6, 18, 26, "corner"; ``spacing`` not one or three finite numbers > 0;
        ``estimator`` not "local" or "voxel"; ``min_confidence`` outside [0, 1]; ``grey`` of
        another shape or other chunks than ``labels``, holding NaN or infinity, without voxels
        deep inside the pore or the grains, or 5 voxels or fewer along an axis; ``mask`` of
        another shape or selecting no voxel.

    Warns
    -----
    NotLabelsWarning
        ``labels`` looks like a greyscale scan, not labels: neighbours along x share a
        value in under half of the places of its first planes (a dask volume: of its
        first chunk); or a NumPy volume has no background voxel (label 0).

    Notes
    -----
    At connectivity 6, 18 and 26 each voxel pair is counted once, by the 2 x 2 x 2 cube of
    voxels whose lowest corner is the pair's componentwise minimum; a block of the volume counts
    the cubes at its own voxels and reads one plane, row and voxel beyond them. Per label pair
    the block adds exact integers: voxel pairs across faces, edges and corners, the sum of
    their midpoints (in half voxels) and of their offsets. Blocks (z-slabs of a NumPy array,
    read in place, several per core, taken by native threads as they free up; the chunks of a
    dask array) are merged by pair and finished once, so any chunking gives the same bits. The
    same pass adds ``measure``'s per-grain sums, whose centroids give the branch vectors.
    Contacts are numbered in the order of their pairs.

    The local normals and areas and the grey-level check read, per contact, the voxels of a
    box of at most 24 voxels on each side of its centre, and one voxel more for the smoothing.
    A NumPy volume is read in place, contacts on native threads, one contact per thread in a
    fixed order; a dask volume from the chunk that holds each contact's centre grown by the
    largest such reach plus one voxel, which therefore holds every voxel that contact reads:
    both give the same bits.

    At ``"corner"`` no contact is dropped, whatever the coordination: a kernel row of partner
    slots that fills is rescanned wider, and grains with 255 partners or more are split into
    blocks (one copy of the volume). The kernel always writes a uint32 contact volume, so that
    route needs that much memory even without ``volume``.

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_sand_packing
    >>> labels = make_sand_packing(48, mean_radius=5, seed=1)
    >>> c = gk.contacts(labels, spacing=0.01)           # 10 um voxels, lengths in mm
    >>> t = c.to_table()
    >>> bool(np.all(t["label_a"] < t["label_b"]))
    True
    >>> bool(np.allclose(np.linalg.norm(t["normal"], axis=1), 1))
    True
    >>> len(gk.contacts(labels, connectivity=6)) <= len(c)   # pairs sharing a face
    True
    >>> round(c.mean_coordination(exclude_cut=True), 1) > 4
    True

    Eight pairs of spheres one voxel apart: the blurred scan bridges each gap, the labels
    touch, and the grey levels tell them apart.

    >>> from grainkit.synthetic import contact_pairs
    >>> p = contact_pairs(8, radius=8, gap=1.0, seed=3)
    >>> labels = gk.segment(p.grey)
    >>> len(gk.contacts(labels)), len(gk.contacts(labels, grey=p.grey))
    (8, 0)
    >>> len(gk.contacts(labels, grey=p.grey).rejected)
    8
    """
    fn = "contacts"
    conn = _check_connectivity(connectivity, fn)
    if conn == "corner" and grey is not None:
        raise TypeError(
            f"{fn}: grey checks the contact geometry, which connectivity='corner' does not "
            "compute; got a grey volume"
        )
    if conn == "corner":
        if (
            not (isinstance(spacing, (int, float)) and not isinstance(spacing, bool))
            or float(spacing) != 1.0
        ):
            raise TypeError(
                f"{fn}: spacing scales the contact geometry, which connectivity='corner' does not "
                f"compute; got spacing={spacing!r}"
            )
        warn_if_not_labels(labels, fn=fn)
        inside = check_mask(mask, labels, fn=fn, like_name="labels")
        if inside is not None:
            return _masked_corner(labels, inside, volume=volume, verbose=verbose)
        if is_dask(labels):
            return _dask_contacts(labels, volume=volume, verbose=verbose)
        return _corner_contacts(labels, volume=volume, verbose=verbose)
    assert isinstance(conn, int)
    s = check_spacing(spacing, fn)
    check_labels(labels, fn=fn)
    inside = check_mask(mask, labels, fn=fn, like_name="labels")
    floor = metrology.check_min_confidence(min_confidence, fn)
    how = metrology.check_estimator(estimator, fn)
    scan = None if grey is None else metrology.check_grey(grey, labels, fn)
    warn_if_not_labels(labels, fn=fn)
    cut = np.zeros(0, np.uint32)
    if inside is None:
        sums = contact_sums(labels, fn=fn, verbose=verbose)
    else:
        sums, cut, outside, copy = masked_contact_sums(
            labels, inside, fn=fn, copy=True, verbose=verbose
        )
        if outside:  # the geometry and the contact volume read the labels: 0 outside
            labels = masked_labels(labels, inside, fn=fn) if copy is None else copy
    pairs, geometry = finish_contacts(sums, connectivity=conn, spacing=s)
    with stage(f"{fn}: geometry of {len(pairs)} contacts ({how})", verbose=verbose):
        geometry = Table(
            metrology.refine(
                labels,
                scan,
                pairs,
                geometry,
                _face_counts(sums, pairs),
                sums.grains.label,
                sums.grains.voxels,
                spacing=s,
                estimator=how,
                fn=fn,
                inside=inside,
            ),
            suffixes=SUFFIXES,
        )
    rejected = None
    if scan is not None:
        kept = geometry["confidence"] >= floor
        rejected = _pair_table(pairs[~kept], geometry[~kept])
        pairs, geometry = pairs[kept], geometry[kept]
    vol = None
    if volume:
        with stage(f"{fn}: contact volume", verbose=verbose):
            vol = contact_region_volume(labels, pairs, connectivity=conn, fn=fn)
    return Contacts.from_pairs(
        pairs,
        sums.grains.label,
        vol,
        on_face=on_face(sums.grains.box, tuple(labels.shape)) | np.isin(sums.grains.label, cut),
        geometry=geometry,
        connectivity=conn,
        rejected=rejected,
    )


def _face_counts(sums: ContactSums, pairs: np.ndarray) -> np.ndarray:
    """The faces each pair shares, normal to z, y and x (rows of ``pairs``)."""
    key = (sums.pairs[:, 0].astype(np.uint64) << np.uint64(32)) | sums.pairs[:, 1]
    want = (pairs[:, 0].astype(np.uint64) << np.uint64(32)) | pairs[:, 1]
    return sums.counts[np.searchsorted(key, want), :3]


def _pair_table(pairs: np.ndarray, geometry: Table) -> Table:
    columns: dict[str, Any] = {"label_a": pairs[:, 0], "label_b": pairs[:, 1]}
    columns.update(geometry)
    return Table(columns, suffixes=SUFFIXES)


# -- connectivity 6, 18, 26: per-block sums ---------------------------------------------------


class ContactSums(NamedTuple):
    """Exact sums per label pair (rows sorted by pair) and per label (``grains``).

    ``counts`` holds the touching voxel pairs across a face normal to z, y and x, an edge and a
    corner (uint64, five columns);
    ``mid`` the sums of ``p + q`` over those pairs (global voxel indices, uint64: twice the sum
    of their midpoints); ``vec`` the sums of ``q - p`` with ``p`` the voxel of the lower label
    (int64).
    """

    pairs: np.ndarray
    counts: np.ndarray
    mid: np.ndarray
    vec: np.ndarray
    grains: GrainSums


def block_contact_sums(
    block: np.ndarray, origin: tuple[int, ...], size: tuple[int, ...]
) -> ContactSums:
    """The chunk step: sums of the cubes at the ``size`` own voxels of ``block`` (which may hold
    one more plane, row and voxel on the high side), whose first voxel is ``origin``."""
    (oz, oy, ox), (z0, y0, x0) = (int(n) for n in size), (int(o) for o in origin)
    (pairs, counts, mid, vec), grains = native_contact_sums(block, oz, oy, ox, z0, y0, x0, True)
    return ContactSums(pairs, counts, mid, vec, GrainSums(*grains))


def merge_contact_sums(*parts: ContactSums) -> ContactSums:
    """The combine step: sums added by pair and by label, exactly."""
    if not parts:
        z = np.zeros
        return ContactSums(
            z((0, 2), np.uint32), z((0, 5), np.uint64), z((0, 3), np.uint64),
            z((0, 3), np.int64), merge_sums(),
        )  # fmt: skip
    grains = merge_sums(*(p.grains for p in parts))
    if len(parts) == 1:
        return parts[0]._replace(grains=grains)
    pairs, counts, mid, vec = (np.concatenate(f) for f in zip(*(p[:4] for p in parts), strict=True))
    bounds = np.cumsum([0] + [len(p.pairs) for p in parts], dtype=np.int64)
    return ContactSums(*native_merge_pair_sums(pairs, counts, mid, vec, bounds), grains)


def contact_sums(labels: Any, *, fn: str, verbose: bool = False) -> ContactSums:
    """The merged contact sums of a label volume, NumPy (z-slabs on native threads, read in
    place, merged in the same call) or dask (chunks on the active scheduler, each with a
    one-voxel halo cut from its neighbours on the high side)."""
    result: ContactSums = reduce_blocks(
        labels,
        _chunk_contact_sums,
        merge_contact_sums,
        fn=fn,
        after=1,
        any_dtype=True,
        whole=_volume_contact_sums,
        what="contact sums",
        verbose=verbose,
    )
    return result


def _planes_per_slab(shape: tuple[int, ...], threads: int) -> int:
    # Slabs of at most SLAB_VOXELS, SLABS_PER_THREAD or more per thread: a thread that the
    # system slows down leaves its later slabs to the others.
    plane = max(1, shape[1] * shape[2])
    slabs = max(SLABS_PER_THREAD * threads, -(-shape[0] * plane // SLAB_VOXELS))
    return max(1, -(-shape[0] // slabs))


def _volume_contact_sums(arr: np.ndarray) -> ContactSums:
    threads = thread_count()
    planes = _planes_per_slab(arr.shape, threads)
    (pairs, counts, mid, vec), grains = native_volume_contact_sums(arr, True, planes, threads)
    return ContactSums(pairs, counts, mid, vec, GrainSums(*grains))


def _chunk_contact_sums(
    block: np.ndarray, origin: tuple[int, ...], size: tuple[int, ...], halo: tuple
) -> ContactSums:
    # The block holds a voxel more on the high side of every axis (zeros beyond the faces).
    return block_contact_sums(block, origin, size)


def masked_contact_sums(
    labels: Any, mask: Any, *, fn: str, copy: bool = False, verbose: bool = False
) -> tuple[ContactSums, np.ndarray, bool, np.ndarray | None]:
    """``contact_sums`` of the voxels inside ``mask`` (checked), read in place, with the sorted
    labels of the grains its boundary cuts and whether a voxel outside holds a label, from the
    same pass; on dask each chunk reads its mask grown by one voxel (inside beyond the faces).

    With ``copy``, a NumPy volume with a label outside also comes back with 0 outside, written
    by the same pass (else None: the labels are their own masked volume, or are on dask)."""

    def whole(arr: np.ndarray, inside: np.ndarray) -> tuple[Any, ...]:
        m = inside.view(np.uint8)
        if m.shape[2] > 1 and m.strides[2] != 1:
            m = np.ascontiguousarray(m)  # one byte a voxel: the native pass reads rows in place
        threads = thread_count()
        planes = _planes_per_slab(arr.shape, threads)
        ((pairs, counts, mid, vec), grains), cut, outside, zeroed = (
            native_volume_contact_sums_masked(arr, m, True, planes, threads, copy)
        )
        sums = ContactSums(pairs, counts, mid, vec, GrainSums(*grains))
        return sums, cut, bool(outside), zeroed if copy and outside else None

    found: tuple[Any, ...] = reduce_blocks(
        labels,
        _dask_masked_contact_sums,
        _merge_masked_contact_sums,
        fn=fn,
        after=1,
        any_dtype=True,
        extra=[Aligned(mask, 1, 1, True)],
        whole=whole,
        what="contact sums inside the mask",
        verbose=verbose,
    )
    if len(found) == 3:  # the chunks' merged partial: no copy on dask
        return (*found, None)
    return found  # type: ignore[return-value]


def _dask_masked_contact_sums(
    block: np.ndarray,
    mask: np.ndarray,
    origin: tuple[int, ...],
    size: tuple[int, ...],
    halo: tuple,
) -> tuple[ContactSums, np.ndarray, bool]:
    # The block holds a voxel more on the high side of every axis (zeros beyond the faces), its
    # mask one more on the low side as well.
    (oz, oy, ox), (z0, y0, x0) = (int(n) for n in size), (int(o) for o in origin)
    ((pairs, counts, mid, vec), grains), cut, outside = native_contact_sums_masked(
        block, mask.view(np.uint8), oz, oy, ox, z0, y0, x0, True, 1, 0, 1, 0, 1, 0
    )
    return ContactSums(pairs, counts, mid, vec, GrainSums(*grains)), cut, bool(outside)


def _merge_masked_contact_sums(
    *parts: tuple[ContactSums, np.ndarray, bool],
) -> tuple[ContactSums, np.ndarray, bool]:
    return (
        merge_contact_sums(*(p[0] for p in parts)),
        np.unique(np.concatenate([np.zeros(0, np.uint32), *(p[1] for p in parts)])),
        any(p[2] for p in parts),
    )


def finish_contacts(
    sums: ContactSums, *, connectivity: int, spacing: tuple[float, float, float]
) -> tuple[np.ndarray, Table]:
    """The finish step: the pairs of ``connectivity`` and their geometry table, in pair order.

    The only place where sums are divided, whichever route added them.
    """
    g = sums.grains
    dz, dy, dx = (float(d) for d in spacing)
    pairs, area, centre, normal, branch, length = native_finish_pairs(
        sums.pairs, sums.counts, sums.mid, sums.vec, g.label, g.voxels, g.first,
        connectivity, dz, dy, dx,
    )  # fmt: skip
    geometry = Table(
        {
            "area": area,
            "centre": centre,
            "normal": normal,
            "branch": branch,
            "branch_length": length,
        },
        suffixes=SUFFIXES,
    )
    return pairs, geometry


# Neighbour offsets of each connectivity (both senses).
def _offsets(connectivity: int) -> list[tuple[int, int, int]]:
    return [
        d
        for d in np.ndindex(3, 3, 3)
        if d != (1, 1, 1) and sum(abs(k - 1) for k in d) <= {6: 1, 18: 2, 26: 3}[connectivity]
    ]


def _region_contact_volume(
    region: np.ndarray,
    size: tuple[int, ...],
    halo: int,
    pair_keys: np.ndarray,
    connectivity: int,
) -> np.ndarray:
    """Per voxel of a region's core (``halo`` = 1), the lowest number of its contacts, or 0."""
    core = region[1:-1, 1:-1, 1:-1]
    none = np.iinfo(np.uint32).max
    best = np.full(size, none, np.uint32)
    if len(pair_keys):
        for d in _offsets(connectivity):
            nb = region[tuple(slice(k, k + n) for k, n in zip(d, size, strict=True))]
            hit = (core != 0) & (nb != 0) & (nb != core)
            if not hit.any():
                continue
            a, b = core[hit].astype(np.uint64), nb[hit].astype(np.uint64)
            key = (np.minimum(a, b) << np.uint64(32)) | np.maximum(a, b)
            pos = np.searchsorted(pair_keys, key)
            # Pairs that the grey levels rejected are touching voxels of no contact.
            found = pair_keys[np.minimum(pos, len(pair_keys) - 1)] == key
            number = np.where(found, pos + 1, none).astype(np.uint32)
            best[hit] = np.minimum(best[hit], number)
    best[best == none] = 0
    return best


def contact_region_volume(labels: Any, pairs: np.ndarray, *, connectivity: int, fn: str) -> Any:
    """The contact volume of ``contacts`` at connectivity 6, 18, 26 (lazy on dask)."""
    pair_keys = (pairs[:, 0].astype(np.uint64) << np.uint64(32)) | pairs[:, 1].astype(np.uint64)
    if is_dask(labels):
        lab = uint32_labels(labels, fn)
        return halo_blocks(
            lab,
            "contact-region-volume",
            _region_contact_volume,
            1,
            np.uint32,
            args=lambda g, idx, o, s: (g.constant(pair_keys), connectivity),
        )
    arr = as_labels(labels, fn=fn)
    out = np.zeros(arr.shape, np.uint32)
    step = max(1, SLAB_VOXELS // 4 // max(1, arr.shape[1] * arr.shape[2]))
    for z in range(0, arr.shape[0], step):
        z1 = min(z + step, arr.shape[0])
        region = np.pad(
            arr[max(z - 1, 0) : z1 + 1], [(int(z == 0), int(z1 == arr.shape[0])), (1, 1), (1, 1)]
        )
        out[z:z1] = _region_contact_volume(
            region, (z1 - z, *arr.shape[1:]), 1, pair_keys, connectivity
        )
    return out


# -- connectivity "corner": the labelContacts rule --------------------------------------------


def _corner_contacts(labels: Any, *, volume: bool, verbose: bool) -> Contacts:
    fn = "contacts"
    lab = as_labels(labels, fn=fn)
    owned = isinstance(labels, np.ndarray) and not np.shares_memory(labels, lab)
    row_bytes = 12 + 1 + 8 * FIRST_SLOTS + 4
    with stage(f"{fn}: labels present", verbose=verbose):
        work, boxes, present, original = label_boxes(labels, lab, row_bytes, fn=fn, verbose=verbose)
    owned = owned or original is not None
    rows = len(boxes)
    present = np.flatnonzero(present).astype(np.uint32)
    cut = on_face(boxes[present].astype(np.int64), lab.shape)
    pairs, cvol = _scan(work, rows, boxes, owned=owned, fn=fn, verbose=verbose)
    if original is not None:
        pairs, present = original[pairs], original[present]
    return Contacts.from_pairs(pairs, present, cvol if volume else None, on_face=cut)


def _kernel(lab: np.ndarray, rows: int, slots: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """One labelContacts scan: (filled slots per label, numbered pairs, contact volume)."""
    cvol = np.zeros(lab.shape, np.uint32)
    counts = np.zeros(rows, np.uint8)
    table = np.zeros((rows, 2 * slots), np.uint32)
    pairs = np.zeros((rows * slots // 2 + 1, 2), np.uint32)
    quarnel.labelContacts(lab, cvol, counts, table, pairs)
    n = int(counts.sum(dtype=np.int64)) // 2  # every contact fills one slot in each of two rows
    return counts, pairs[1 : n + 1].copy(), cvol  # not a view that keeps the whole table


def _scan(
    lab: np.ndarray, rows: int, boxes: np.ndarray, *, owned: bool, fn: str, verbose: bool
) -> tuple[np.ndarray, np.ndarray]:
    slots = FIRST_SLOTS
    while True:
        with stage(f"{fn}: scanning ({slots} partner slots per label)", verbose=verbose):
            counts, pairs, cvol = _kernel(lab, rows, slots)
        # A row that never filled never refused a pair: with no full row, nothing was lost.
        if not np.any(counts >= slots):
            return pairs, cvol
        if slots == MAX_SLOTS:
            break
        slots = MAX_SLOTS
    crowded = np.flatnonzero(counts >= slots)
    with stage(f"{fn}: {len(crowded)} labels with 255+ partners: splitting", verbose=verbose):
        return _split_scan(lab, rows, boxes, crowded, owned=owned)


def _split_scan(
    lab: np.ndarray, rows: int, boxes: np.ndarray, crowded: np.ndarray, *, owned: bool
) -> tuple[np.ndarray, np.ndarray]:
    """Scan a copy in which crowded labels are cut into blocks with new ids, and merge back.

    The copy keeps every voxel where it was, so the scan meets the same voxel pairs in the same
    order: the first meeting of (a, b) is the first meeting of any (block of a, block of b).
    Mapping blocks back to their label, dropping pairs within one label and keeping each pair
    at its first number gives the contacts in their order. A block of side s touches at most
    (s + 2)^3 - 1 labels, so halving the blocks of a row that still fills ends with free slots
    in every row (side 2: at most 63 partners in 64 slots).
    """
    work = lab if owned else lab.copy()
    parent = np.arange(rows, dtype=np.uint32)  # id in the split volume -> label id
    lo = boxes[:, 0::2].astype(np.int64)  # box of every id, [lo, hi)
    hi = boxes[:, 1::2].astype(np.int64) + 1
    side = np.full(rows, FIRST_BLOCK, np.int64)
    todo = crowded
    split: set[int] = set()
    while len(todo):
        parts, lows, highs, sides = [parent], [lo], [hi], [side]
        for r in todo:
            s = int(side[r])
            sl = tuple(slice(a, b) for a, b in zip(lo[r], hi[r], strict=True))
            region = work[sl]
            idx = np.nonzero(region == r)
            grid = tuple(-(-n // s) for n in region.shape)
            blocks, which = np.unique(
                np.ravel_multi_index(tuple(i // s for i in idx), grid), return_inverse=True
            )
            first = sum(len(p) for p in parts)
            if first + len(blocks) > np.iinfo(np.uint32).max:
                raise MemoryError("contacts: too many blocks for uint32 ids")
            region[idx] = (first + which).astype(np.uint32)
            parts.append(np.full(len(blocks), parent[r], np.uint32))
            corner = np.stack(np.unravel_index(blocks, grid), 1) * s + lo[r]
            lows.append(corner)
            highs.append(np.minimum(corner + s, hi[r]))
            sides.append(np.full(len(blocks), max(1, s // 2), np.int64))
            split.add(int(parent[r]))
        parent = np.concatenate(parts)
        lo, hi, side = np.concatenate(lows), np.concatenate(highs), np.concatenate(sides)
        counts, pairs, cvol = _kernel(work, len(parent), SPLIT_SLOTS)
        todo = np.flatnonzero(counts >= SPLIT_SLOTS)
    return _merge(work, parent, pairs, cvol, sorted(split), boxes)


def _merge(
    work: np.ndarray,
    parent: np.ndarray,
    pairs: np.ndarray,
    cvol: np.ndarray,
    split: list[int],
    boxes: np.ndarray,
) -> tuple[np.ndarray, np.ndarray]:
    """Pairs of blocks -> pairs of labels in first-meeting order; the contact volume to match."""
    p = np.sort(parent[pairs], axis=1)
    between = np.flatnonzero(p[:, 0] != p[:, 1])
    key = (p[between, 0].astype(np.uint64) << np.uint64(32)) | p[between, 1]
    keys, first = np.unique(key, return_index=True)
    order = np.argsort(first)
    rank = np.empty(len(keys), np.uint32)
    rank[order] = np.arange(1, len(keys) + 1, dtype=np.uint32)
    number = np.zeros(len(pairs) + 1, np.uint32)  # block contact number -> contact number
    number[1 + between] = rank[np.searchsorted(keys, key)]
    np.take(number, cvol, out=cvol)
    # A voxel of a split label may have had a block of its own label as last neighbour: its
    # entry is recomputed from the labels, voxel by voxel, in the kernel's neighbour order.
    shape = np.array(work.shape)
    for a in split:
        g0 = np.maximum(boxes[a, 0::2].astype(np.int64) - 1, 0)
        g1 = np.minimum(boxes[a, 1::2].astype(np.int64) + 2, shape)
        crop = tuple(slice(x, y) for x, y in zip(g0, g1, strict=True))
        o = parent[work[crop]]
        inner = tuple(slice(1, n - 1) for n in o.shape)
        mine = o[inner] == a
        last = np.zeros(mine.shape, np.uint32)
        for d in DIAGONALS:
            nb = o[tuple(slice(1 + k, n - 1 + k) for k, n in zip(d, o.shape, strict=True))]
            hit = mine & (nb != 0) & (nb != a)
            other = nb[hit].astype(np.uint64)
            lo_, hi_ = np.minimum(other, a), np.maximum(other, a)
            last[hit] = rank[np.searchsorted(keys, (lo_ << np.uint64(32)) | hi_)]
        cvol[crop][inner][mine] = last[mine]
    return p[between][first[order]], cvol


# -- contacts on dask -----------------------------------------------------------------------


def _scan_range(
    region: tuple[int, ...], lo: tuple[int, ...], hi: tuple[int, ...], shape: tuple[int, ...]
) -> tuple[int, ...]:
    """Where, in a region starting at ``region``, the scan of voxels ``lo`` to ``hi`` (global,
    half-open) visits the whole volume's interior ``1 .. n - 2``: (z0, z1, y0, y1, x0, x1)."""
    rng: list[int] = []
    for r, a, b, n in zip(region, lo, hi, shape, strict=True):
        first, last = max(a, 1), min(b, n - 1)
        rng += [first - r, max(last, first) - r]
    return tuple(rng)


def _inner_contacts(
    chunk: np.ndarray,
    origin: tuple[int, ...],
    size: tuple[int, ...],
    halo: tuple,
    shape: tuple[int, ...],
) -> tuple[Any, ...]:
    """Contacts at the voxels whose neighbours are all in the chunk, and its per-label sums."""
    hi = tuple(o + s - 1 for o, s in zip(origin, size, strict=True))
    rng = _scan_range(origin, tuple(o + 1 for o in origin), hi, shape)
    pairs, keys = chunk_contacts(chunk, *rng, *origin, shape[1], shape[2])
    return pairs, keys, GrainSums(*chunk_sums(chunk, *origin))


def _seam_contacts(shape: tuple[int, ...], *boxes: list) -> tuple[Any, ...]:
    """Contacts at the voxels of each [box, first voxel of the box, scan range]."""
    pairs, keys = [np.zeros((0, 2), np.uint32)], [np.zeros(0, np.int64)]
    for box, start, rng in boxes:
        p, k = chunk_contacts(box, *rng, *start, shape[1], shape[2])
        pairs.append(p)
        keys.append(k)
    return np.concatenate(pairs), np.concatenate(keys), merge_sums()


def _seams(
    g: BlockGraph, origin: tuple[int, ...], size: tuple[int, ...], shape: tuple[int, ...]
) -> list[tuple]:
    """The boxes of the voxels that a chunk scans but whose neighbours are not all in it.

    A chunk at ``o`` of size ``s`` scans the voxels ``[o - 1, o + s - 1)`` on each axis: those
    of ``[o + 1, o + s - 1)`` on every axis read only the chunk (``_inner_contacts``); the others
    lie in the bands ``[o - 1, o + 1)`` before its faces, split so that each voxel is in one
    box: the z band; then the y band of the inner z; then the x band of the inner z and y.
    """
    band = [(o - 1, min(o + 1, o + s - 1)) for o, s in zip(origin, size, strict=True)]
    inner = [(o + 1, o + s - 1) for o, s in zip(origin, size, strict=True)]
    whole = [(o - 1, o + s - 1) for o, s in zip(origin, size, strict=True)]
    boxes = []
    for scan in (
        [band[0], whole[1], whole[2]],
        [inner[0], band[1], whole[2]],
        [inner[0], inner[1], band[2]],
    ):
        start = tuple(a - 1 for a, _ in scan)
        first, last = zip(*scan, strict=True)
        rng = _scan_range(start, first, last, shape)
        if any(r0 >= r1 for r0, r1 in zip(rng[0::2], rng[1::2], strict=True)):
            continue
        box = g.box(start, [b + 1 for _, b in scan])
        boxes.append((box, start, rng))
    return boxes


def _seam_tasks(
    g: BlockGraph, idx: tuple[int, ...], origin: tuple[int, ...], size: tuple[int, ...]
) -> list:
    """The task of a chunk's seams (none when it has no seam to scan)."""
    shape = tuple(int(n) for n in g.array.shape)
    boxes = _seams(g, origin, size, shape)
    return [g.task(_seam_contacts, shape, *[list(b) for b in boxes])] if boxes else []


def merge_contacts(*parts: tuple[Any, ...]) -> tuple[Any, ...]:
    """Keep, per pair, the smallest scan key; merge the per-label sums."""
    if not parts:
        return np.zeros((0, 2), np.uint32), np.zeros(0, np.int64), merge_sums()
    if len(parts) == 1:
        return parts[0]
    grains = merge_sums(*(p[2] for p in parts))
    pairs, keys = (np.concatenate(f) for f in zip(*(p[:2] for p in parts), strict=True))
    pk = (pairs[:, 0].astype(np.uint64) << np.uint64(32)) | pairs[:, 1].astype(np.uint64)
    order = np.lexsort((keys, pk))
    pk = pk[order]
    first = np.concatenate(([True], pk[1:] != pk[:-1])) if len(pk) else np.zeros(0, bool)
    keep = order[first]
    return pairs[keep], keys[keep], grains


def contact_pairs(labels: da.Array, *, fn: str = "contacts") -> tuple[Any, ...]:
    """Pairs in scan order of first meeting, their scan keys, and the per-label sums.

    Returns ``(pairs, keys, grains)``: ``pairs`` (C, 2) uint32, smaller label first, row
    ``k - 1`` the pair numbered ``k``; ``keys`` (C,) int64 increasing; ``grains`` the
    ``GrainSums`` of the volume (its labels: the sorted nonzero labels present).
    """
    # Each chunk is scanned inside on its own, and near its faces from thin copied boxes: a
    # chunk is then freed as soon as it has been scanned and cut, whatever order the scheduler
    # reads chunks in. A region of the chunk and a halo from its neighbours kept every chunk
    # read until its neighbours had been read too: a layer of chunks or more at once (4.8 GiB
    # at 2048^3 in 128^3 chunks).
    result = reduce_blocks(
        labels,
        _inner_contacts,
        merge_contacts,
        fn=fn,
        args=(tuple(int(n) for n in labels.shape),),
        more=_seam_tasks,
        what="contact scan",
    )
    pairs, keys, grains = result
    order = np.argsort(keys, kind="stable")
    return pairs[order], keys[order], grains


def _block_contact_volume(
    region: np.ndarray,
    origin: tuple[int, ...],
    size: tuple[int, ...],
    shape: tuple[int, ...],
    pair_keys: np.ndarray,
    numbers: np.ndarray,
) -> np.ndarray:
    out = np.zeros(size, np.uint32)
    hi = tuple(o + s for o, s in zip(origin, size, strict=True))
    rng = _scan_range(tuple(o - 1 for o in origin), origin, hi, shape)
    partner = last_foreign(region, *rng)
    if partner.size == 0 or len(pair_keys) == 0:
        return out
    a = region[rng[0] : rng[1], rng[2] : rng[3], rng[4] : rng[5]]
    key = (np.minimum(a, partner).astype(np.uint64) << np.uint64(32)) | np.maximum(
        a, partner
    ).astype(np.uint64)
    pos = np.minimum(np.searchsorted(pair_keys, key), len(pair_keys) - 1)
    found = (partner != 0) & (pair_keys[pos] == key)
    core = tuple(slice(r0 - 1, r1 - 1) for r0, r1 in zip(rng[0::2], rng[1::2], strict=True))
    out[core] = np.where(found, numbers[pos], 0)
    return out


def contact_volume(labels: da.Array, pairs: np.ndarray, *, fn: str = "contacts") -> da.Array:
    """Lazy per-voxel contact numbers: the contact with each voxel's last foreign neighbour.

    ``pairs`` is the (C, 2) table of ``contact_pairs`` (row ``k - 1`` is contact ``k``).
    """
    lab = uint32_labels(labels, fn)
    pk = (pairs[:, 0].astype(np.uint64) << np.uint64(32)) | pairs[:, 1].astype(np.uint64)
    order = np.argsort(pk)
    pair_keys, numbers = pk[order], (order + 1).astype(np.uint32)
    g = BlockGraph(lab, "contact-volume")
    tables = g.constant(pair_keys), g.constant(numbers)
    keys = g.per_block(
        _block_contact_volume, lambda idx, o, s: (g.region(idx, 1, 1), o, s, lab.shape, *tables)
    )
    return g.as_array(keys, np.uint32)


def _dask_contacts(labels: da.Array, *, volume: bool = False, verbose: bool = False) -> Any:
    """``grainkit.contacts(connectivity="corner")`` of a dask label volume, chunk by chunk.

    The contact volume, when asked for, is a lazy dask array with the chunks of ``labels``.
    """
    fn = "contacts"
    with stage(f"{fn}: contacts of {labels.npartitions} chunks", verbose=verbose):
        pairs, _, grains = contact_pairs(labels, fn=fn)
    vol = contact_volume(labels, pairs, fn=fn) if volume else None
    cut = on_face(grains.box, tuple(labels.shape))
    return Contacts.from_pairs(pairs, grains.label, vol, on_face=cut)


def _masked_corner(labels: Any, inside: Any, *, volume: bool, verbose: bool) -> Contacts:
    """``connectivity="corner"`` inside a sample mask: the labels with 0 outside (read in place
    when they are 0 there already), the grains its boundary cuts marked in ``on_face``."""
    import dataclasses

    fn = "contacts"
    found = mask_pass(labels, inside, fn=fn, sums=False, verbose=verbose)
    work = masked_labels(labels, inside, fn=fn) if found.outside else labels
    if is_dask(work):
        result = _dask_contacts(work, volume=volume, verbose=verbose)
    else:
        result = _corner_contacts(work, volume=volume, verbose=verbose)
    assert result.on_face is not None
    return dataclasses.replace(result, on_face=result.on_face | np.isin(result.labels, found.cut))
