"""The geometry of each contact from its neighbourhood, and the grey-level check of a contact.

``contacts`` finds the touching pairs from exact sums over the voxel pairs; this module then
reads, for every pair, the voxels of a ball around the centre of its interface:

- **normal**: the axis of the two grains' solid inside the ball. Near a contact point both grain
  surfaces are tangent to the contact plane and, to second order, symmetric about its normal, so
  that normal is an axis of the second moments of the solid in the ball (centred on the contact),
  whatever the voxel lattice or where a segmentation drew the interface between the two grains.
  Of the three axes the one nearest the branch between the two caps' centroids in the ball is
  taken, oriented from the grain of ``label_a`` to that of ``label_b``. The ball's radius is
  ``REACH_FACTOR`` times the smaller grain's equivalent-sphere radius (at least 2 voxels, at most
  ``MAX_REACH``). With a scan, each voxel weighs its solid fraction (sub-voxel);
- **area**: the area of the contact surface, not the count of voxel faces: a plane of unit normal
  ``n`` crosses ``|n_i|`` faces normal to axis ``i`` per unit area, so ``sum_i faces_i f_i |n_i|``
  (``f_i`` a face's area) is the plane's area. Without a scan every face the two grains share
  counts; with one, only the faces in the ball where the solid is continuous: smoothed solid
  fraction above ``FACE_FLAT - FACE_CURVATURE / R*`` (``R*`` the pair's reduced radius, see
  below: the blur lowers the solid fraction inside a small contact disc near its rim, the more
  the more curved the surfaces; set on phantoms of blur 1 voxel);
- **confidence** (with a scan): the grey levels become solid fractions ``(g - pore) / (grain -
  pore)``, the two levels read deep inside the pore and the grains. A blurred scan fills a narrow
  gap between two grains with grey that a global threshold takes for solid; across a true contact
  the material is continuous and the solid fraction at the contact stays near 1. A gap is a thin
  sheet of pore in the contact plane, which a blur of about one voxel spreads over about a voxel
  on either side: the neck's solid fraction ``s`` is the mean over the disc of radius
  ``NECK_RADIUS`` voxels in the contact plane (the plane through the centre normal to the
  contact's normal), each voxel weighed ``exp(-t^2 / 2)`` by its distance ``t`` (voxels) from
  the plane; ``sigma`` its noise (the grey noise deep in the grains over the square root of the
  disc's effective voxel count). On phantoms of blur 1 voxel ``s`` is ``NECK_FLAT -
  NECK_CURVATURE / R* - NECK_PER_GAP * gap`` (``R* = Ra Rb / (Ra + Rb)`` the pair's reduced
  radius from the equivalent-sphere radii, voxels: curved surfaces leave pore beside the neck
  even where they touch), the same at radius 8, 12 and 20 and in dense packings, with a scatter
  the noise alone explains (0.07 voxel of gap at SNR 6). ``confidence = Phi((s - t) / sigma)``
  with ``t`` the neck of a gap of ``ACCEPT_GAP`` voxels, and a pair is a contact when its
  confidence is at least ``min_confidence``. ``ACCEPT_GAP`` sits far enough above 0 for
  touching surfaces to pass 98 times in 100 at SNR 6; in a dense packing it counts the pairs
  closer than about that as contacts as well (see the guide).

Every contact's sums are made by one thread over its ball's voxels in C order (native,
``_contactmetrology``): on a dask volume each contact is summed from the chunk that holds its
centre, grown by the largest reach plus one voxel, which holds the whole ball and the voxels its
smoothing reads, so both routes give the same bits.
"""

from __future__ import annotations

import math
from typing import Any, NamedTuple

import numpy as np

from ._contactmetrology import COLUMNS, contact_caps
from ._labels import is_dask, native_labels
from ._openmp import thread_count
from ._table import Table

#: The ball around a contact has this times the smaller grain's equivalent radius.
REACH_FACTOR = 0.85
#: Separations of the solid's axis (its second moment from the other two, over the largest)
#: below which the caps' branch gives the normal, and above which the axis does.
AXIS_GAP = (0.1, 0.25)
#: Largest half-extent of a contact's box, voxels (the halo of a dask chunk).
MAX_REACH = 24
#: Smallest ball radius, voxels.
MIN_RADIUS = 2.0
#: Radius (voxels) of the disc in the contact plane whose solid fraction is the neck's.
NECK_RADIUS = 3.0
#: The neck's solid fraction where two flat surfaces touch ...
NECK_FLAT = 0.994
#: ... less this over the pair's reduced radius (voxels), for curved surfaces ...
NECK_CURVATURE = 0.83
#: ... less this per voxel of gap between the two surfaces.
NECK_PER_GAP = 0.247
#: The gap (voxels) whose confidence is 0.5: as far above 0 as the neck's noise needs for
#: touching surfaces to pass 98 times in 100 at SNR 6.
ACCEPT_GAP = 0.18
#: Smoothed solid fraction above which a face of a flat interface counts in the area ...
FACE_FLAT = 0.95
#: ... less this over the pair's reduced radius (voxels), for curved surfaces.
FACE_CURVATURE = 0.4
#: The estimators of normal and area.
ESTIMATORS = ("local", "voxel")
# Grey samples for the levels: about this many voxels, on a regular stride.
LEVEL_SAMPLES = 1_000_000
# Distance (voxels) at which a sample's six neighbours must share its label to be deep.
DEPTH = 2

# Columns of contact_caps' rows (contact_metrology.cpp).
A1, NA, B1, NB, NECK, NECKN, FACES, FACEM, BAD, OUTSIDE, AXIS = (
    0, 3, 4, 7, 8, 9, 10, 13, 16, 17, 25,
)  # fmt: skip


class Levels(NamedTuple):
    """Grey levels of the pore and of the grains, and the noise in units of their difference."""

    pore: float
    grain: float
    noise: float


def check_grey(grey: Any, labels: Any, fn: str) -> Any:
    """``grey`` as an array of the labels' shape (dask with the labels' chunks when they are
    dask) and a real dtype; bool, complex and non-numeric scans are refused."""
    if is_dask(labels) != is_dask(grey):
        if is_dask(labels):
            raise TypeError(
                f"{fn}: grey must be a dask array with the chunks of the dask labels; got "
                f"{type(grey).__name__}"
            )
        grey = np.asarray(grey) if not is_dask(grey) else grey
        if is_dask(grey):
            raise TypeError(f"{fn}: grey must be a NumPy array like labels; got a dask array")
    if not is_dask(grey):
        grey = np.asarray(grey)
    dtype = np.dtype(grey.dtype)
    if dtype.kind not in "iuf":
        raise TypeError(
            f"{fn}: grey must be a scan of integer or float grey levels; got dtype {dtype}"
        )
    shape = tuple(labels.shape)
    if tuple(grey.shape) != shape:
        raise ValueError(
            f"{fn}: grey must have the shape of labels {shape}; got shape {tuple(grey.shape)}"
        )
    if not is_dask(grey) and not grey.flags.aligned:
        raise ValueError(
            f"{fn}: grey must be an aligned array; got a misaligned view (np.require(grey, "
            "requirements='A') copies it)"
        )
    if is_dask(grey) and grey.chunks != labels.chunks:
        raise ValueError(
            f"{fn}: grey must have the chunks of labels {labels.chunks}; got {grey.chunks}"
        )
    return grey


def check_min_confidence(value: Any, fn: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)):
        raise TypeError(f"{fn}: min_confidence must be a number in [0, 1]; got {value!r}")
    v = float(value)
    if not 0 <= v <= 1:
        raise ValueError(f"{fn}: min_confidence must be in [0, 1]; got {value!r}")
    return v


def check_estimator(value: Any, fn: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{fn}: estimator must be 'local' or 'voxel'; got {type(value).__name__}")
    if value not in ESTIMATORS:
        raise ValueError(f"{fn}: estimator must be 'local' or 'voxel'; got {value!r}")
    return value


def _compute(*arrays: Any) -> list[Any]:
    if any(is_dask(a) for a in arrays):
        import dask

        return list(dask.compute(*arrays))
    return list(arrays)


def grey_levels(grey: Any, labels: Any, fn: str, inside: Any = None) -> Levels:
    """The median grey of the pore and of the grains, read where a sample's six neighbours two
    voxels away share its label (pore or one grain), on a regular grid of samples (inside the
    sample mask ``inside``, when given: outside it lie the container and the air, not the pore);
    the noise from the grains' samples (1.4826 times their median absolute deviation), over the
    contrast.

    A finite check of the whole scan (its smallest and largest values) comes with it, so that a
    NaN anywhere is refused alike on both routes.
    """
    shape = tuple(labels.shape)
    size = math.prod(shape)
    step = max(1, math.ceil((size / LEVEL_SAMPLES) ** (1 / 3)))
    if any(n <= 2 * DEPTH for n in shape):
        raise ValueError(
            f"{fn}: grey must be more than {2 * DEPTH + 1} voxels along each axis to read its "
            f"pore and grain levels; got shape {shape}"
        )

    def at(a: Any, dz: int = 0, dy: int = 0, dx: int = 0) -> Any:
        return a[
            DEPTH + dz : shape[0] - DEPTH + dz : step,
            DEPTH + dy : shape[1] - DEPTH + dy : step,
            DEPTH + dx : shape[2] - DEPTH + dx : step,
        ]

    parts = [at(grey), at(labels)]
    for axis in range(3):
        for s in (-DEPTH, DEPTH):
            d = [0, 0, 0]
            d[axis] = s
            parts.append(at(labels, *d))
    if inside is not None:
        parts.append(at(inside))
    floating = np.dtype(grey.dtype).kind == "f"
    if floating:
        parts += [grey.min(), grey.max()]
    got = _compute(*parts)
    if floating and not (np.isfinite(got[-2]) and np.isfinite(got[-1])):
        raise ValueError(f"{fn}: grey must hold finite grey levels; it holds NaN or infinity")
    g, centre = np.asarray(got[0], np.float64), got[1]
    same = np.ones(centre.shape, bool) if inside is None else np.array(got[8], bool)
    for nb in got[2:8]:
        same &= nb == centre
    pore, grain = g[same & (centre == 0)], g[same & (centre != 0)]
    if len(pore) == 0 or len(grain) == 0:
        missing = "pore" if len(pore) == 0 else "grain"
        raise ValueError(
            f"{fn}: grey: no {missing} voxel lies {DEPTH} voxels deep inside the {missing}, so "
            "its grey level cannot be read"
        )
    lp, lg = float(np.median(pore)), float(np.median(grain))
    if lp == lg:
        raise ValueError(f"{fn}: grey shows no contrast between pore and grains (both {lp})")
    noise = 1.4826 * float(np.median(np.abs(grain - lg))) / abs(lg - lp)
    return Levels(lp, lg, noise)


def grain_rows(pairs: np.ndarray, grain_labels: np.ndarray) -> np.ndarray:
    """The rows of the sorted ``grain_labels`` holding each pair's two labels: by a table indexed
    by label when the labels are about as many as their largest (the usual 1..N), else by a
    search."""
    top = int(grain_labels[-1]) if len(grain_labels) else 0
    if top <= 4 * len(grain_labels) + 4096:
        index = np.zeros(top + 1, np.intp)
        index[grain_labels] = np.arange(len(grain_labels))
        return index[pairs]
    return np.searchsorted(grain_labels, pairs)


def reach_of(
    pairs: np.ndarray,
    grain_labels: np.ndarray,
    voxels: np.ndarray,
    spacing: tuple[float, float, float],
    rows: np.ndarray | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """Per contact, the ball radius (units of the spacing) and the box half-extents (voxels);
    ``rows`` those of `grain_rows`, when known."""
    s = np.asarray(spacing, np.float64)
    if rows is None:
        rows = grain_rows(pairs, grain_labels)
    volume = voxels.astype(np.float64)[rows].min(axis=1) * float(np.prod(s))
    radius = REACH_FACTOR * np.cbrt(3 * volume / (4 * np.pi))
    radius = np.clip(radius, MIN_RADIUS * s.max(), MAX_REACH * s.min())
    reach = np.minimum(np.ceil(radius[:, None] / s), MAX_REACH).astype(np.int64)
    return radius, reach


def reduced_radius(rows: np.ndarray, voxels: np.ndarray) -> np.ndarray:
    """Per contact (its two grains' ``rows`` in the grain table), ``Ra Rb / (Ra + Rb)`` of the
    two grains' equivalent-sphere radii, voxels."""
    r = np.cbrt(3 * voxels.astype(np.float64)[rows] / (4 * np.pi))
    return r.prod(axis=1) / np.maximum(r.sum(axis=1), 1e-300)


def cap_sums(
    labels: Any,
    grey: Any,
    pairs: np.ndarray,
    centres: np.ndarray,
    reach: np.ndarray,
    radius: np.ndarray,
    spacing: tuple[float, float, float],
    levels: Levels | None,
    face: np.ndarray | None = None,
) -> np.ndarray:
    """The rows of ``contact_caps`` for every contact, from the whole NumPy volume or, on dask,
    from the chunk holding each contact's centre grown by the largest reach plus one voxel."""
    shape = tuple(int(n) for n in labels.shape)
    pore, grain = (levels.pore, levels.grain) if levels is not None else (0.0, 1.0)
    args = (list(spacing),)
    tail = (pore, grain, NECK_RADIUS, *AXIS_GAP)
    pairs = np.ascontiguousarray(pairs, np.uint32)
    face = np.ones(len(pairs)) if face is None else np.ascontiguousarray(face, np.float64)
    centres = np.ascontiguousarray(centres, np.float64)
    if not len(pairs):  # no contact (an empty volume, say): no row, and no volume to read
        return np.zeros((0, COLUMNS), np.float64)
    if not is_dask(labels):
        out = contact_caps(
            labels, grey, [0, 0, 0], list(shape), *args, pairs, centres, reach, radius, face,
            *tail, thread_count(),
        )  # fmt: skip
        assert not out[:, OUTSIDE].any()
        return out
    from ._blocks import BlockGraph

    out = np.zeros((len(pairs), COLUMNS), np.float64)
    if not len(pairs):
        return out
    mid = np.floor(centres + 0.5).astype(np.int64)
    mid = np.clip(mid, 0, np.array(shape) - 1)
    bounds = [np.concatenate(([0], np.cumsum(c))).astype(np.int64) for c in labels.chunks]
    block = np.stack([np.searchsorted(b, mid[:, a], "right") - 1 for a, b in enumerate(bounds)], 1)
    halo = reach.max(axis=0) + 1
    order = np.lexsort((block[:, 2], block[:, 1], block[:, 0]))
    key = block[order]
    starts = np.flatnonzero(np.concatenate(([True], (key[1:] != key[:-1]).any(axis=1))))
    ends = np.append(starts[1:], len(order))
    # Each chunk's pieces for the boxes are copied out by one task that reads it once (a slice
    # of the dask array per box would read the chunk once per box).
    g = BlockGraph(labels, "contact-caps", extra=[] if grey is None else [grey])
    tasks, rows = [], []
    for s0, s1 in zip(starts, ends, strict=True):
        idx = key[s0]
        lo = [max(int(bounds[a][idx[a]] - halo[a]), 0) for a in range(3)]
        hi = [min(int(bounds[a][idx[a] + 1] + halo[a]), shape[a]) for a in range(3)]
        sel = order[s0:s1]
        tasks.append(
            g.task(
                _block_caps,
                g.box(lo, hi),
                None if grey is None else g.box(lo, hi, source=grey),
                lo,
                list(shape),
                *args,
                pairs[sel],
                centres[sel],
                reach[sel],
                radius[sel],
                face[sel],
                *tail,
            )  # fmt: skip
        )
        rows.append(sel)
    for sel, part in zip(rows, g.compute(g.task(list, tasks)), strict=True):
        out[sel] = part
    assert not out[:, OUTSIDE].any()
    return out


def _block_caps(labels: np.ndarray, grey: Any, *args: Any) -> np.ndarray:
    # One thread per task: the scheduler runs the chunks' tasks side by side. The chunk is read
    # in its own dtype.
    caps: Any = contact_caps
    return caps(native_labels(labels, fn="contacts"), grey, *args, 1)


class Refined(NamedTuple):
    normal: np.ndarray
    area: np.ndarray | None  # None: the shared faces' area, as the voxel sums give it
    centre: np.ndarray
    confidence: np.ndarray


def finish(
    rows: np.ndarray,
    *,
    centre: np.ndarray,
    normal: np.ndarray,
    faces: np.ndarray,
    spacing: tuple[float, float, float],
    levels: Levels | None,
    estimator: str,
    reduced: np.ndarray | None = None,
) -> Refined:
    """Normals, areas, centres and confidences from the rows of ``cap_sums``.

    ``centre``, ``normal`` and ``faces`` (the shared faces per axis) are those of the voxel
    sums, kept where the ball says nothing (no voxel of a grain in it); ``reduced`` the pairs'
    reduced radii in voxels (with a scan).
    """
    s = np.asarray(spacing, np.float64)
    face_area = np.array([s[1] * s[2], s[0] * s[2], s[0] * s[1]])
    n = len(rows)
    new_centre = centre.copy()
    if estimator == "local" and n:
        axis = rows[:, AXIS : AXIS + 3]
        new_normal = np.where(np.isfinite(axis).all(axis=1)[:, None], axis, normal)
    else:
        new_normal = normal.copy()
    if estimator == "local":
        unit = np.abs(new_normal)
        if levels is None:
            area = (faces * face_area * unit).sum(axis=1)
        else:
            area = (rows[:, FACES : FACES + 3] * face_area * unit).sum(axis=1)
        area = np.where(np.isfinite(area), area, (faces * face_area).sum(axis=1))
    else:
        area = None
    if levels is None:
        return Refined(new_normal, area, new_centre, np.ones(n))
    count = rows[:, FACES : FACES + 3].sum(axis=1)
    if estimator == "local":
        hit = count > 0
        new_centre[hit] += rows[hit, FACEM : FACEM + 3] / count[hit, None]
    neck = rows[:, NECK]
    sigma = levels.noise / np.sqrt(np.maximum(rows[:, NECKN], 1))
    from scipy.special import ndtr

    assert reduced is not None
    level = NECK_FLAT - NECK_CURVATURE / np.maximum(reduced, 1.0) - NECK_PER_GAP * ACCEPT_GAP
    with np.errstate(divide="ignore", invalid="ignore"):
        z = (neck - level) / sigma
    confidence = np.where(
        sigma > 0, ndtr(z), np.where(neck > level, 1.0, np.where(neck < level, 0, 0.5))
    )
    confidence = np.where(rows[:, NECKN] > 0, confidence, 0.0)
    return Refined(new_normal, area, new_centre, confidence.astype(np.float64))


def refine(
    labels: Any,
    grey: Any,
    pairs: np.ndarray,
    geometry: Table,
    faces: np.ndarray,
    grain_labels: np.ndarray,
    voxels: np.ndarray,
    *,
    spacing: tuple[float, float, float],
    estimator: str,
    fn: str,
    inside: Any = None,
) -> dict[str, np.ndarray]:
    """The geometry columns of ``contacts`` with the estimator's normals and areas and, with a
    scan, the grey-level centres and a ``confidence`` column (1 without a scan). ``inside``,
    the sample mask, bounds where the grey levels are read. A NumPy ``labels`` is read in place
    in its own integer dtype (``native_labels``): no uint32 copy is made."""
    if not is_dask(labels):
        labels = native_labels(labels, fn=fn)
    levels = grey_levels(grey, labels, fn, inside) if grey is not None else None
    rows = grain_rows(pairs, grain_labels)
    reduced = reduced_radius(rows, voxels) if levels is not None else None
    centre = np.asarray(geometry["centre"], np.float64)
    normal = np.asarray(geometry["normal"], np.float64)
    if estimator == "voxel" and levels is None:
        sums = np.zeros((len(pairs), 0))
    else:
        radius, reach = reach_of(pairs, grain_labels, voxels, spacing, rows)
        idx = centre / np.asarray(spacing, np.float64)
        face = None if reduced is None else FACE_FLAT - FACE_CURVATURE / np.maximum(reduced, 1.0)
        sums = cap_sums(labels, grey, pairs, idx, reach, radius, spacing, levels, face)
        if levels is not None and sums[:, BAD].any():
            raise ValueError(f"{fn}: grey must hold finite grey levels; it holds NaN or infinity")
    r = finish(
        sums,
        centre=centre,
        normal=normal,
        faces=faces.astype(np.float64),
        spacing=spacing,
        levels=levels,
        estimator=estimator,
        reduced=reduced,
    )
    columns = dict(geometry)
    columns.update(centre=r.centre, normal=r.normal, confidence=r.confidence)
    if r.area is not None:
        columns["area"] = r.area
    return columns
