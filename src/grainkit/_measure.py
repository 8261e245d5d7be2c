"""Per-grain measurements: volume, centroid, bounding box, principal moments and axes, shape.

Every column of the ``measure`` table is declared once, in ``MEASUREMENTS``: its name, dtype,
the names of its components, its unit, the integer sums it is finished from, its finish
function and its description. The registry gives the order of the table's columns, the names
``properties=`` takes, the column list of ``measure``'s docstring and of ``grainkit measure
--help``, so a new column from sums that are already added is one entry here (and its test).
"""

from __future__ import annotations

import textwrap
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._chunksums import symmetric_eigen
from ._engine import GrainSums, grain_sums, mask_pass, on_face
from ._labels import check_labels, check_min_volume, warn_if_not_labels
from ._mask import check_mask
from ._shape import shape_columns
from ._spacing import Spacing, check_spacing, isotropic
from ._table import Table

AXES = ("z", "y", "x")
BOX = ("zmin", "zmax", "ymin", "ymax", "xmin", "xmax")
ORDINALS = ("0", "1", "2")

#: Units, as powers of the unit of ``spacing`` (L): "" for labels, counts and flags, "voxels"
#: for voxel indices (neither scales with the voxel size), "1" for pure numbers.
UNIT_POWERS: dict[str, int | None] = {
    "": None, "voxels": None, "1": 0, "L": 1, "L^2": 2, "L^3": 3, "L^5": 5,
}  # fmt: skip

#: What a finish function may read besides the columns before it: the fields of
#: ``GrainSums`` (exact integers, one row per grain kept), the checked voxel size, the volume's
#: shape, the labels the mask's boundary cuts (None without a mask) and ``principal``, the
#: principal moments and axes of inertia (one eigen decomposition for both columns).
INPUTS = (
    "sums.label", "sums.voxels", "sums.first", "sums.second", "sums.box",
    "spacing", "shape", "cut", "principal",
)  # fmt: skip

#: Where a column's integers come from: ``sums`` the per-grain sums of every table
#: (``_engine.grain_sums``), ``grey`` the grey-level sums of ``grey=``
#: (``_segment.grey_volume_columns``), ``shape`` the counts on each grain's box
#: (``_shape.shape_columns``), for the names given in ``properties=``. The two passes finish
#: their own columns: ``needs`` then names what the pass finishes a column from
#: (``PASS_INPUTS``) and the earlier columns it reads.
SOURCES = ("sums", "grey", "shape")

#: What the columns of each pass are finished from, in the pass (besides earlier columns).
PASS_INPUTS = {"grey": ("grey sums",), "shape": ("crossings", "hull")}


@dataclass(frozen=True)
class Measurement:
    """One column of the ``measure`` table, in the order of ``MEASUREMENTS``.

    ``parts`` names the components along each trailing axis (``centroid_z``); ``unit`` is a
    key of ``UNIT_POWERS``; ``needs`` the inputs (``INPUTS``) and earlier columns that
    ``finish`` reads, which is all it may read (None: the pass of ``source`` gives the
    column); ``doc`` one line, which ``more`` continues in the docstring of ``measure``.
    """

    name: str
    dtype: str
    unit: str
    needs: tuple[str, ...]
    doc: str
    finish: Callable[[Mapping[str, Any]], np.ndarray] | None = None
    parts: tuple[tuple[str, ...], ...] = ()
    source: str = "sums"
    more: str = ""

    @property
    def power(self) -> int | None:
        """The power of the voxel size the column scales with (None: it does not scale)."""
        return UNIT_POWERS[self.unit]

    def flat_name(self) -> str:
        """The column's CSV names in short: ``centroid_z/y/x``, ``bbox_zmin..xmax``."""
        short = ["/".join(p) if max(map(len, p)) == 1 else f"{p[0]}..{p[-1]}" for p in self.parts]
        return "_".join([self.name, *short])


# -- the finish functions: the only place where the sums are divided ----------------------------


def _count(v: Mapping[str, Any]) -> np.ndarray:
    return np.asarray(v["sums.voxels"], np.float64)


def _volume(v: Mapping[str, Any]) -> np.ndarray:
    sp = v["spacing"]
    if isotropic(sp):
        return _count(v) * sp[0] ** 3
    return _count(v) * (sp[0] * sp[1] * sp[2])


def _centroid(v: Mapping[str, Any]) -> np.ndarray:
    sp = v["spacing"]
    centroid = np.asarray(v["sums.first"], np.float64) / _count(v)[:, None]
    return centroid * sp[0] if isotropic(sp) else centroid * np.array(sp)


def principal(
    voxels: np.ndarray, first: np.ndarray, second: np.ndarray, spacing: tuple[float, float, float]
) -> tuple[np.ndarray, np.ndarray]:
    """Principal moments of inertia (largest first, in physical units) and their unit axes
    (``axes[k, i]`` the axis of ``moments[k, i]``, signed so that its largest component is
    positive) from the exact sums of the voxels' coordinates and of their products."""
    sp = spacing
    n = len(voxels)
    count = np.asarray(voxels, np.float64).reshape(n)
    first = np.asarray(first, np.float64).reshape(n, 3)
    prod = np.asarray(second, np.float64).reshape(n, 6)
    centroid = first / count[:, None]
    # Central second moments C = sum r r^T - N c c^T; inertia tensor = trace(C) E - C.
    c = np.empty((n, 3, 3))
    for k, (i, j) in enumerate([(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)]):
        c[:, i, j] = c[:, j, i] = prod[:, k] - first[:, i] * centroid[:, j]
    if not isotropic(sp):
        # Voxels of mass dz dy dx at (i dz, j dy, k dx): the central sums r_i r_j scale by
        # s_i s_j, which turns the axes, so the scaling comes before the eigenvectors.
        axis = np.array(sp)
        c *= np.outer(axis, axis) * (sp[0] * sp[1] * sp[2])
    inertia = np.trace(c, axis1=1, axis2=2)[:, None, None] * np.eye(3) - c
    # Eigen's solver in the native module: numpy.linalg.eigh costs a LAPACK call per matrix,
    # which at tens of thousands of grains took longer than adding up the volume.
    values, vectors = symmetric_eigen(np.ascontiguousarray(inertia))
    # momentOfInertia gives a grain without moments (one voxel) nine zero axes.
    vectors[np.all(values == 0, axis=1)] = 0
    moments = np.clip(values[:, ::-1], 0, None)
    if isotropic(sp):
        moments = moments * sp[0] ** 5
    return moments, _orient(vectors[:, :, ::-1].transpose(0, 2, 1))


def _axis_lengths(v: Mapping[str, Any]) -> np.ndarray:
    # Semi-axis a_i of the solid ellipsoid: I_i = V (a_j^2 + a_k^2) / 5, so
    # a_i^2 = 5 (I_j + I_k - I_i) / (2 V).
    # Every row has a voxel (volume > 0); rounding may leave a2 a hair below 0 for flat grains.
    moments, volume = v["moments"], v["volume"]
    a2 = 2.5 * (moments.sum(axis=1, keepdims=True) - 2 * moments) / volume[:, None]
    return 2 * np.sqrt(np.maximum(a2, 0))


def _on_face(v: Mapping[str, Any]) -> np.ndarray:
    face = on_face(v["bbox"], v["shape"])
    if v["cut"] is not None:
        face |= np.isin(v["label"], v["cut"])
    return face


def _orient(axes: np.ndarray) -> np.ndarray:
    """Flip each axis so that its component of largest magnitude is positive."""
    big = np.take_along_axis(axes, np.abs(axes).argmax(axis=2)[..., None], axis=2)
    return np.where(big < 0, -axes, axes)


def _ratio(num: np.ndarray, den: np.ndarray) -> np.ndarray:
    return np.divide(num, den, out=np.full_like(num, np.nan), where=den > 0)


# -- the registry ---------------------------------------------------------------------------------

M = Measurement
MEASUREMENTS: tuple[Measurement, ...] = (
    M("label", "uint32", "", ("sums.label",), "grain label",
      finish=lambda v: np.asarray(v["sums.label"], np.uint32)),
    M("voxels", "int64", "voxels", ("sums.voxels",), "voxel count",
      finish=lambda v: np.asarray(v["sums.voxels"], np.int64)),
    M("volume", "float64", "L^3", ("sums.voxels", "spacing"), "``voxels * dz * dy * dx``",
      finish=_volume),
    M("centroid", "float64", "L", ("sums.voxels", "sums.first", "spacing"),
      "mean (z, y, x) of the voxel centres",
      finish=_centroid, parts=(AXES,), more=", voxel ``(i, j, k)`` at ``(i dz, j dy, k dx)``"),
    M("bbox", "int64", "voxels", ("sums.box",),
      "zmin, zmax, ymin, ymax, xmin, xmax, inclusive voxel indices",
      finish=lambda v: np.asarray(v["sums.box"], np.int64), parts=(BOX,)),
    M("moments", "float64", "L^5", ("principal",),
      "principal moments of inertia about the centroid, largest first",
      finish=lambda v: v["principal"][0], parts=(ORDINALS,),
      more=", as ``quarnel.momentOfInertia`` gives them: every voxel a unit mass at its "
      "centre, so in voxel units the moment about a unit axis ``u`` is ``sum |r|^2 - (r . u)^2`` "
      "over the voxels (``r`` from the centroid). With a spacing, each voxel is a point of mass "
      "``dz dy dx`` at its physical centre: for cubic voxels the moments scale by "
      "``spacing**5``; for other voxels the central second moments are scaled (``sum r_i r_j`` "
      "by ``s_i s_j``) before the axes are found, so the axes are those of the grain in "
      "physical space"),
    M("axes", "float64", "1", ("principal",), "unit (z, y, x) axis of each moment",
      finish=lambda v: v["principal"][1], parts=(ORDINALS, AXES),
      more=": ``axes[k, i]`` is the axis of ``moments[k, i]``; the sign makes its largest "
      "component positive (all zero for a single voxel, which has no moments)"),
    M("equivalent_diameter", "float64", "L", ("volume",),
      "diameter of the sphere of equal volume",
      finish=lambda v: np.cbrt(6 * v["volume"] / np.pi), more=", ``(6 volume / pi) ** (1/3)``"),
    M("axis_lengths", "float64", "L", ("moments", "volume"),
      "full axis lengths of the ellipsoid with the same volume and moments, shortest first",
      finish=_axis_lengths, parts=(ORDINALS,),
      more=": along ``axes[k, i]`` (the largest moment belongs to the shortest axis), "
      "``2 sqrt(5 (I_j + I_k - I_i) / (2 volume))``, as scikit-image's ``axis_major_length`` / "
      "``axis_minor_length``"),
    M("elongation", "float64", "1", ("axis_lengths",), "intermediate / longest axis length",
      finish=lambda v: _ratio(v["axis_lengths"][:, 1], v["axis_lengths"][:, 2]),
      more=", in [0, 1] (1 = no long direction; NaN for a single voxel)"),
    M("flatness", "float64", "1", ("axis_lengths",), "shortest / intermediate axis length",
      finish=lambda v: _ratio(v["axis_lengths"][:, 0], v["axis_lengths"][:, 1]),
      more=", in [0, 1] (1 = not flat; NaN when the intermediate length is 0: a single voxel, "
      "a straight rod one voxel thick)"),
    M("on_face", "bool", "", ("bbox", "shape", "label", "cut"),
      "the grain is cut by a face of the volume or by the mask's boundary", finish=_on_face,
      more=": its box reaches index 0 or the last index along an axis, or (with ``mask``) one "
      "of its voxels lies outside the mask or next to a voxel outside it (a face neighbour). "
      "Such a grain may be cut by the edge of the scan or of the sample; statistics that need "
      "whole grains (coordination, shape, size distributions) leave such grains out"),
    M("grey_volume", "float64", "L^3", ("grey sums",),
      "the volume from the grey levels (partial volume)", source="grey",
      more=": each voxel holds ``(grey - pore) / (grain - pore)`` of grain (``levels``, not "
      "clipped, so that noise averages out; beside a matrix, "
      "``(grey - matrix) / (grain - matrix)``, so that a matrix voxel holds no grain), summed "
      "over the grain's voxels and the pore voxels "
      "within 3 voxels whose nearest grain voxel is the grain's. A threshold moves the surface "
      "of a blurred curved grain inwards (by about ``sigma**2 / r`` for a sphere), the grey "
      "levels keep its volume: within 1 % for spheres of radius 5 voxels or more at a blur of "
      "one voxel and a signal-to-noise ratio of 6, where ``volume`` is off by several % (see "
      "the segmentation guide); for the grains of soil phantoms beside a matrix, 3 to 5 % on "
      "average (``bench/accuracy_phases.py``)"),
    M("grey_diameter", "float64", "L", ("grey_volume",),
      "diameter of the sphere of volume ``grey_volume``", source="grey",
      more=", ``(6 grey_volume / pi) ** (1/3)``"),
    M("surface_area", "float64", "L^2", ("crossings",),
      "area of the grain's surface, by the Crofton formula over the 13 lattice directions",
      source="shape",
      more=" (see Notes); within 1 % of the sphere's area for balls of radius 5 voxels or more"),
    M("sphericity", "float64", "1", ("crossings", "volume"),
      "Wadell's ``pi**(1/3) (6 volume)**(2/3) / surface_area``", source="shape",
      more=", about 1 for a ball (estimation noise may put it a hair above 1) and smaller for "
      "other shapes"),
    M("convexity", "float64", "1", ("hull", "voxels"),
      "``voxels`` over the number of voxel centres inside the convex hull of the grain's voxel "
      "centres", source="shape",
      more=" (1 for the voxels of a convex body, less for concave grains; independent of "
      "``spacing``); NaN for a grain whose voxel centres lie in one line or plane that is not "
      "along the axes"),
)  # fmt: skip
del M

#: The opt-in names of ``properties=``, in the order of the table.
PROPERTIES = tuple(m.name for m in MEASUREMENTS if m.source == "shape")

#: Names of the components of the columns with trailing axes, for flat tables and CSV files.
SUFFIXES: dict[str, list[tuple[str, ...]]] = {
    m.name: list(m.parts) for m in MEASUREMENTS if m.parts
}


def measure(
    labels: Any,
    *,
    min_volume: int = 1,
    spacing: Spacing = 1.0,
    properties: Sequence[str] = (),
    mask: Any = None,
    grey: Any = None,
    levels: Any = None,
    verbose: bool = False,
) -> Table:
    """Measure every grain of a label volume: one row per label, sorted by label.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume, 0 = background. uint32 is read as it is and int32 without a copy (same
        bits); other integer dtypes are checked and converted once. A dask array is measured
        chunk by chunk.
    min_volume : int
        Grains with fewer voxels get no row.
    spacing : float or (float, float, float)
        Voxel size: one number for cubic voxels, or ``(dz, dy, dx)`` for voxels of other
        shapes (a scan resampled along z, confocal or FIB-SEM stacks). Lengths (centroid, axis
        lengths, equivalent diameter) are in its unit, volumes in its cube and moments in its
        fifth power; ``bbox`` stays in voxel indices, so that ``labels[zmin:zmax + 1, ...]``
        crops a grain.
    properties : sequence of str, optional
        Further columns, computed on each grain's own crop (see Notes): any of
        <properties>.
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside (e.g. from ``sample_mask``; a dask array for a dask volume).
        Only the voxels inside are measured: a grain's voxels outside are left out, a grain
        with none inside gets no row, and a grain that the mask's boundary cuts has
        ``on_face`` True. See "The sample mask" in the conventions guide.
    grey : array_like, shape (nz, ny, nx), optional
        The scan the labels come from, as acquired (integer or float grey levels; a dask
        array, or a NumPy one, for dask labels): adds the grey-level volume of every grain,
        which a scan's blur does not shrink (see ``grey_volume`` below).
    levels : (float, float) or (float, float, float), optional
        With ``grey``: the grey levels of the pore and of the grains, or of the pore, of a
        matrix of intermediate grey (clay, organic matter: ``segment(..., phases=3)``'s
        intermediate phase) and of the grains. By default read from the scan (inside the
        mask): the grains' as the mean grey level of the voxels at least 3 voxels from the
        pore; the background's (the voxels at least 3 voxels from every grain) from the
        peaks of its histogram, a matrix's when a second peak stands at least a fifth of the
        grain-pore contrast from the pore's (see ``grainkit._segment.grain_grey_volumes``).
    verbose : bool
        Print a progress line per stage on standard error.

    Returns
    -------
    Table
        Columns (n = number of grains):

        <columns>

    Raises
    ------
    TypeError
        ``labels`` is not an integer volume (float, bool); ``spacing`` or ``min_volume`` of
        the wrong type; ``properties`` not a sequence of names; ``mask`` not a bool array, or
        a dask array for a NumPy ``labels``.
    ValueError
        A label is negative or above 2**32 - 1 (the message names it); ``labels`` is not 3-D;
        ``spacing`` is not finite and positive or not one or three numbers; an unknown name
        in ``properties``; ``mask`` of another shape or without a voxel inside.

    Warns
    -----
    NotLabelsWarning
        ``labels`` looks like a greyscale scan, not labels: neighbours along x share a
        value in under half of the places of its first planes (a dask volume: of its
        first chunk); or a NumPy volume has no background voxel (label 0).

    Notes
    -----
    Every block of the volume (z-slabs of a NumPy array, read in place on a thread pool per
    core; the chunks of a dask array) adds exact integer sums per label: voxel count, sums of
    the coordinates and of their products, and the box. The table is computed from the merged
    sums only, so a NumPy array and any chunking of it as a dask array give the same bits.
    Centroids are exact up to the rounding of one division; label numbers and axis lengths
    have no limit beyond uint32 and 2**63.

    The columns of ``properties`` are computed per grain from its box (``bbox``): in memory,
    box by box of the volume read in place on native threads; on dask, within the chunk that
    holds the whole grain, or from the grain's box read on its own. Each box gives exact
    integers (the number of boundary crossings of the grain along each of the 13 lattice
    directions, and the number of voxel centres in its convex hull, found with integer
    arithmetic), so both routes give the same bits. The area is
    ``2 sum_k g_k N_k V / |d_k|`` (Cauchy-Crofton): ``N_k`` crossings along the direction
    ``d_k`` (its physical length ``|d_k|``), ``V`` the voxel volume and ``g_k`` the share of
    the unit sphere nearest to ``+-d_k``, computed for the voxel's shape.

    <table>
    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> labels = make_packing((48, 48, 48), n_grains=20, seed=1)
    >>> t = gk.measure(labels, spacing=0.012)          # 12 um voxels, lengths in mm
    >>> len(t) == len(set(labels.ravel()) - {0})
    True
    >>> t["centroid"].shape[1]
    3
    >>> t = gk.measure(labels, spacing=(2.0, 1.0, 1.0), properties=("sphericity",))
    >>> bool(((t["sphericity"] > 0.5) & (t["sphericity"] < 1.05)).all())
    True

    A core of radius 28 voxels in a scan of 64^3: only its voxels are measured, and the grains
    its wall cuts are ``on_face`` as well, so fewer grains are whole.

    >>> import numpy as np
    >>> labels = make_packing(64, 150, seed=1)
    >>> _, y, x = np.ogrid[:64, :64, :64]
    >>> core = np.broadcast_to((y - 31.5) ** 2 + (x - 31.5) ** 2 <= 28**2, labels.shape)
    >>> inside = gk.measure(labels, mask=core)
    >>> bool(inside["voxels"].sum() == np.count_nonzero(labels[core]))
    True
    >>> int((~inside["on_face"]).sum()) < int((~gk.measure(labels)["on_face"]).sum())
    True
    """
    fn = "measure"
    sp = check_spacing(spacing, fn)
    min_volume = check_min_volume(min_volume, fn=fn)
    names = check_properties(properties, fn=fn)
    check_labels(labels, fn=fn)
    inside = check_mask(mask, labels, fn=fn, like_name="labels")
    check = warn_if_not_labels(labels, fn=fn, defer=inside is None)
    cut = None
    if inside is None:
        sums = grain_sums(labels, fn=fn, verbose=verbose, check=check)
    else:
        found = mask_pass(labels, inside, fn=fn, verbose=verbose)
        assert found.sums is not None
        sums, cut = found.sums, found.cut

    def grey_pass(columns: Mapping[str, np.ndarray]) -> Mapping[str, np.ndarray]:
        from ._segment import grey_volume_columns

        return grey_volume_columns(
            labels, columns["label"], grey, levels=levels, mask=inside, spacing=sp, fn=fn
        )

    def shape_pass(columns: Mapping[str, np.ndarray]) -> Mapping[str, np.ndarray]:
        return shape_columns(
            labels, columns["label"], columns["bbox"], columns["volume"], spacing=sp,
            names=names, fn=fn, mask=inside, cut=cut, verbose=verbose,
        )  # fmt: skip

    chosen = [
        m for m in MEASUREMENTS
        if m.source == "sums" or (m.source == "grey" and grey is not None) or m.name in names
    ]  # fmt: skip
    return finish_table(
        sums.take(sums.voxels >= max(min_volume, 1)), spacing=sp, chosen=chosen,
        passes={"grey": grey_pass, "shape": shape_pass}, shape=tuple(labels.shape), cut=cut,
    )  # fmt: skip


class _Inputs(Mapping):
    """What one column's finish function reads: its declared ``needs``, and nothing else."""

    def __init__(self, m: Measurement, found: Mapping[str, Any]) -> None:
        self._m, self._found = m, found

    def __getitem__(self, key: str) -> Any:
        if key not in self._m.needs:
            raise KeyError(
                f"measure: the finish of {self._m.name!r} reads {key!r}, not in its needs"
            )
        return self._found[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._m.needs)

    def __len__(self) -> int:
        return len(self._m.needs)


class _Found(Mapping):
    """The inputs and the columns finished so far; ``principal`` is computed once, on demand."""

    def __init__(self, sums: GrainSums, spacing: tuple[float, float, float], **context: Any):
        self.columns: dict[str, np.ndarray] = {}
        self._values: dict[str, Any] = {f"sums.{k}": v for k, v in sums._asdict().items()}
        self._values.update(spacing=spacing, **context)
        self._sums = sums

    def __getitem__(self, key: str) -> Any:
        if key in self.columns:
            return self.columns[key]
        if key == "principal" and key not in self._values:
            s = self._sums
            self._values[key] = principal(s.voxels, s.first, s.second, self._values["spacing"])
        return self._values[key]

    def __iter__(self) -> Iterator[str]:
        return iter({**self._values, **self.columns})

    def __len__(self) -> int:
        return len(set(self._values) | set(self.columns))


def finish_table(
    sums: GrainSums,
    *,
    spacing: tuple[float, float, float],
    chosen: Sequence[Measurement],
    passes: Mapping[str, Callable[[Mapping[str, np.ndarray]], Mapping[str, np.ndarray]]]
    | None = None,
    **context: Any,
) -> Table:
    """The table of the columns ``chosen`` (in registry order), one row per label of ``sums``.

    A column of ``sums`` is finished by its function; the columns of another source come from
    ``passes[source]``, called once with the columns before it. ``context`` holds ``shape`` and
    ``cut`` (see ``INPUTS``).
    """
    found = _Found(sums, spacing, **context)
    ran: dict[str, Mapping[str, np.ndarray]] = {}
    for m in chosen:
        if m.finish is not None:
            values = m.finish(_Inputs(m, found))
        else:
            if m.source not in ran:
                ran[m.source] = (passes or {})[m.source](found.columns)
            values = ran[m.source][m.name]
        found.columns[m.name] = values
    return Table(found.columns, suffixes=SUFFIXES)


def finish_sums(sums: GrainSums, *, spacing: Spacing = 1.0) -> Table:
    """The finish step: the measure table from exact per-label sums (one row per label).

    The only place where the sums are divided and eigenvectors taken, whichever route (NumPy
    slabs or dask chunks) added them; ``on_face``, which needs the volume's shape, is left out.
    """
    sp = check_spacing(spacing, "measure")
    chosen = [m for m in MEASUREMENTS if m.source == "sums" and "shape" not in m.needs]
    return finish_table(sums, spacing=sp, chosen=chosen)


def check_properties(properties: Any, *, fn: str) -> tuple[str, ...]:
    """The names asked for, checked; a bare string is refused (it would read letter by letter)."""
    if isinstance(properties, str) or not isinstance(properties, (Sequence, set, frozenset)):
        raise TypeError(
            f"{fn}: properties must be a sequence of names such as ('surface_area',); "
            f"got {properties!r}"
        )
    names = tuple(properties)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"{fn}: properties must hold names (str); got {name!r}")
        if name not in PROPERTIES:
            known = {m.name: m.source for m in MEASUREMENTS}
            why = {
                "sums": f"{name!r} is a column of every table",
                "grey": f"{name!r} comes with grey=",
            }.get(known.get(name, ""), f"unknown measurement {name!r}")
            raise ValueError(f"{fn}: properties: {why}; expected any of {', '.join(PROPERTIES)}")
    return tuple(dict.fromkeys(names))


# -- the generated parts of the docstring and of the command line's help --------------------------

_WHEN = {"sums": "", "grey": "With ``grey``:", "shape": "With ``properties``:"}


def _shape_text(m: Measurement) -> str:
    return "(" + ", ".join(["n", *(str(len(p)) for p in m.parts)]) + (",)" if not m.parts else ")")


def _wrap(text: str, width: int, first: str, rest: str) -> list[str]:
    """``textwrap.wrap`` that never breaks a line inside an inline literal (````...````)."""
    pieces = text.split("``")
    pieces[1::2] = [p.replace(" ", "\0") for p in pieces[1::2]]
    lines = textwrap.wrap(
        "``".join(pieces), width, initial_indent=first, subsequent_indent=rest,
        break_on_hyphens=False, break_long_words=False,
    )  # fmt: skip
    return [line.replace("\0", " ") for line in lines]


def column_list(indent: str = "        ", width: int = 96) -> str:
    """The bullet list of the columns for ``measure``'s Returns section."""
    out: list[str] = []
    for source in SOURCES:
        if _WHEN[source]:
            out += ["", indent + _WHEN[source], ""]
        for m in MEASUREMENTS:
            if m.source == source:
                text = f"- ``{m.name}`` {_shape_text(m)} {m.dtype}: {m.doc}{m.more}"
                out += _wrap(text, width, indent, indent + "  ")
    return "\n".join(out)


def column_table(indent: str = "    ") -> str:
    """A table of the registry (reStructuredText, readable as text): each column's CSV names,
    dtype, unit, what it is finished from and when it is in the table."""
    when = {"sums": "every table", "grey": "grey=", "shape": "properties="}
    rows = [("column", "dtype", "unit", "from", "with")] + [
        (f"``{m.flat_name()}``", m.dtype, m.unit, ", ".join(m.needs), when[m.source])
        for m in MEASUREMENTS
    ]
    widths = [max(len(r[k]) for r in rows) for k in range(5)]
    rule = indent + "  ".join("=" * w for w in widths)

    def line(row: tuple[str, ...]) -> str:
        return (indent + "  ".join(c.ljust(w) for c, w in zip(row, widths, strict=True))).rstrip()

    return "\n".join([
        f"{indent}The columns as ``MEASUREMENTS`` declares them: unit as a power of the unit of",
        f"{indent}``spacing`` (``L``; ``voxels``: voxel indices or counts, which do not scale),",
        f"{indent}``from`` the sums and earlier columns each is finished from.",
        "", rule, line(rows[0]), rule, *(line(r) for r in rows[1:]), rule, "",
    ]) + "\n"  # fmt: skip


def cli_columns(width: int = 96) -> str:
    """The columns that ``grainkit measure`` writes, one line each, for its help."""

    def block(ms: Sequence[Measurement]) -> list[str]:
        lines = []
        for m in ms:
            head = f"  {m.flat_name():<24}{m.unit:<8}"
            lines += textwrap.wrap(
                m.doc.replace("``", ""), width, initial_indent=head,
                subsequent_indent=" " * len(head), break_on_hyphens=False,
            )  # fmt: skip
        return lines

    always = [m for m in MEASUREMENTS if m.source == "sums"]
    shape = [m for m in MEASUREMENTS if m.source == "shape"]
    return "\n".join(
        block(always)
        + ["with --properties NAME[,NAME], counted on each grain's box:"]
        + block(shape)
    )


if measure.__doc__:  # None under python -OO
    measure.__doc__ = (
        measure.__doc__.replace("        <columns>\n", column_list() + "\n")
        .replace("    <table>\n", column_table())
        .replace("<properties>", ", ".join(f'``"{n}"``' for n in PROPERTIES))
    )
