"""Per-grain measurements: volume, centroid, bounding box, principal moments and axes, shape."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from ._chunksums import symmetric_eigen
from ._engine import GrainSums, grain_sums, mask_pass, on_face
from ._labels import check_labels, check_min_volume, warn_if_not_labels
from ._mask import check_mask
from ._shape import check_properties, shape_columns
from ._spacing import Spacing, check_spacing, isotropic
from ._table import Table

AXES = ("z", "y", "x")
BOX = ("zmin", "zmax", "ymin", "ymax", "xmin", "xmax")
ORDINALS = ("0", "1", "2")

#: Names of the components of the columns with trailing axes, for flat tables and CSV files.
SUFFIXES: dict[str, list[tuple[str, ...]]] = {
    "centroid": [AXES],
    "bbox": [BOX],
    "moments": [ORDINALS],
    "axes": [ORDINALS, AXES],
    "axis_lengths": [ORDINALS],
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
        ``"surface_area"``, ``"sphericity"``, ``"convexity"``.
    mask : array_like of bool, shape (nz, ny, nx), optional
        The sample, True inside (e.g. from ``sample_mask``; a dask array for a dask volume).
        Only the voxels inside are measured: a grain's voxels outside are left out, a grain
        with none inside gets no row, and a grain that the mask's boundary cuts has
        ``on_face`` True. See "The sample mask" in the conventions guide.
    grey : array_like, shape (nz, ny, nx), optional
        The scan the labels come from, as acquired (integer or float grey levels; a dask
        array, or a NumPy one, for dask labels): adds the grey-level volume of every grain,
        which a scan's blur does not shrink (see ``grey_volume`` below).
    levels : (float, float), optional
        With ``grey``: the grey levels of the pore and of the grains. By default the mean
        grey level of the voxels at least 3 voxels from the other phase (inside the mask).
    verbose : bool
        Print a progress line per stage on standard error.

    Returns
    -------
    Table
        Columns (n = number of grains):

        - ``label`` (n,) uint32
        - ``voxels`` (n,) int64: voxel count
        - ``volume`` (n,) float64: ``voxels * dz * dy * dx``
        - ``centroid`` (n, 3) float64: mean (z, y, x) of the voxel centres, voxel
          ``(i, j, k)`` at ``(i dz, j dy, k dx)``
        - ``bbox`` (n, 6) int64: zmin, zmax, ymin, ymax, xmin, xmax, inclusive voxel indices
        - ``moments`` (n, 3) float64: principal moments of inertia about the centroid,
          largest first, as ``quarnel.momentOfInertia`` gives them: every voxel a unit mass
          at its centre, so in voxel units the moment about a unit axis ``u`` is
          ``sum |r|^2 - (r . u)^2`` over the voxels (``r`` from the centroid). With a
          spacing, each voxel is a point of mass ``dz dy dx`` at its physical centre: for
          cubic voxels the moments scale by ``spacing**5``; for other voxels the central
          second moments are scaled (``sum r_i r_j`` by ``s_i s_j``) before the axes are
          found, so the axes are those of the grain in physical space
        - ``axes`` (n, 3, 3) float64: ``axes[k, i]`` is the unit (z, y, x) axis of
          ``moments[k, i]``; the sign makes its largest component positive (all zero for a
          single voxel, which has no moments)
        - ``equivalent_diameter`` (n,) float64: diameter of the sphere of equal volume,
          ``(6 volume / pi) ** (1/3)``
        - ``axis_lengths`` (n, 3) float64: full axis lengths of the solid ellipsoid with the
          same volume and moments, along ``axes[k, i]`` (shortest first, since the largest
          moment belongs to the shortest axis): ``2 sqrt(5 (I_j + I_k - I_i) / (2 volume))``,
          as scikit-image's ``axis_major_length`` / ``axis_minor_length``
        - ``elongation`` (n,) float64: intermediate / longest axis length, in [0, 1]
          (1 = no long direction; NaN for a single voxel)
        - ``flatness`` (n,) float64: shortest / intermediate axis length, in [0, 1]
          (1 = not flat; NaN when the intermediate length is 0: a single voxel, a straight
          rod one voxel thick)
        - ``on_face`` (n,) bool: the grain is cut by a face of the volume or by the mask's
          boundary: its box reaches index 0 or the last index along an axis, or (with
          ``mask``) one of its voxels lies outside the mask or next to a voxel outside it (a
          face neighbour). Such a grain may be cut by the edge of the scan or of the sample;
          statistics that need whole grains (coordination, shape, size distributions) leave
          such grains out

        With ``grey``:

        - ``grey_volume`` (n,) float64: the volume from the grey levels (partial volume), in
          the unit of ``spacing`` cubed: each voxel holds ``(grey - pore) / (grain - pore)``
          of grain (``levels``, not clipped, so that noise averages out), summed over the
          grain's voxels and the pore voxels within 3 voxels whose nearest grain voxel is
          the grain's. A threshold moves the surface of a blurred curved grain inwards (by
          about ``sigma**2 / r`` for a sphere), the grey levels keep its volume: within
          1 % for spheres of radius 5 voxels or more at a blur of one voxel and a
          signal-to-noise ratio of 6, where ``volume`` is off by several % (see the
          segmentation guide)
        - ``grey_diameter`` (n,) float64: ``(6 grey_volume / pi) ** (1/3)``

        With ``properties``:

        - ``surface_area`` (n,) float64: area of the grain's surface, in the unit of
          ``spacing`` squared, by the Crofton formula over the 13 lattice directions (see
          Notes); within 1 % of the sphere's area for balls of radius 5 voxels or more
        - ``sphericity`` (n,) float64: Wadell's ``pi**(1/3) (6 volume)**(2/3) / surface_area``,
          about 1 for a ball (estimation noise may put it a hair above 1) and smaller for
          other shapes
        - ``convexity`` (n,) float64: ``voxels`` over the number of voxel centres inside the
          convex hull of the grain's voxel centres (1 for the voxels of a convex body, less
          for concave grains; independent of ``spacing``); NaN for a grain whose voxel
          centres lie in one line or plane that is not along the axes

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
    warn_if_not_labels(labels, fn=fn)
    cut = None
    if inside is None:
        sums = grain_sums(labels, fn=fn, verbose=verbose)
    else:
        found = mask_pass(labels, inside, fn=fn, verbose=verbose)
        assert found.sums is not None
        sums, cut = found.sums, found.cut
    table = finish_sums(sums.take(sums.voxels >= max(min_volume, 1)), spacing=sp)
    table["on_face"] = on_face(table["bbox"], tuple(labels.shape))
    if cut is not None:
        table["on_face"] |= np.isin(table["label"], cut)
    if grey is not None:
        from ._segment import grey_volume_columns

        for name, values in grey_volume_columns(
            labels, table["label"], grey, levels=levels, mask=inside, spacing=sp, fn=fn
        ).items():
            table[name] = values
    if names:
        for name, values in shape_columns(
            labels, table["label"], table["bbox"], table["volume"], spacing=sp,
            names=names, fn=fn, mask=inside, cut=cut, verbose=verbose,
        ).items():  # fmt: skip
            table[name] = values
    return table


def finish(
    *,
    label: np.ndarray,
    voxels: np.ndarray,
    centroid: np.ndarray,
    bbox: np.ndarray,
    moments: np.ndarray,
    axes: np.ndarray,
    volume: np.ndarray | None = None,
) -> Table:
    """The measure table from per-label values in physical units (one row per given label).

    ``centroid`` and ``moments`` (largest first, ``axes[k, i]`` the axis of ``moments[k, i]``)
    already scaled; ``volume`` defaults to ``voxels``. Fixes the axes' signs and adds the
    derived columns.
    """
    n = len(label)
    voxels = np.asarray(voxels, np.int64).reshape(n)
    volume = voxels * 1.0 if volume is None else np.asarray(volume, np.float64).reshape(n)
    moments = np.asarray(moments, np.float64).reshape(n, 3)
    axes = _orient(np.asarray(axes, np.float64).reshape(n, 3, 3))
    # Semi-axis a_i of the solid ellipsoid: I_i = V (a_j^2 + a_k^2) / 5, so
    # a_i^2 = 5 (I_j + I_k - I_i) / (2 V).
    # Every row has a voxel (volume > 0); rounding may leave a2 a hair below 0 for flat grains.
    a2 = 2.5 * (moments.sum(axis=1, keepdims=True) - 2 * moments) / volume[:, None]
    lengths = 2 * np.sqrt(np.maximum(a2, 0))
    columns = {
        "label": np.asarray(label, np.uint32).reshape(n),
        "voxels": voxels,
        "volume": volume,
        "centroid": np.asarray(centroid, np.float64).reshape(n, 3),
        "bbox": np.asarray(bbox, np.int64).reshape(n, 6),
        "moments": moments,
        "axes": axes,
        "equivalent_diameter": np.cbrt(6 * volume / np.pi),
        "axis_lengths": lengths,
        "elongation": _ratio(lengths[:, 1], lengths[:, 2]),
        "flatness": _ratio(lengths[:, 0], lengths[:, 1]),
    }
    return Table(columns, suffixes=SUFFIXES)


def finish_sums(sums: GrainSums, *, spacing: Spacing = 1.0) -> Table:
    """The finish step: the measure table from exact per-label sums (one row per label).

    The only place where the sums are divided and eigenvectors taken, whichever route (NumPy
    slabs or dask chunks) added them.
    """
    sp = check_spacing(spacing, "measure")
    label, voxels, first, products, bbox = sums
    n = len(label)
    count = np.asarray(voxels, np.float64).reshape(n)
    first = np.asarray(first, np.float64).reshape(n, 3)
    prod = np.asarray(products, np.float64).reshape(n, 6)
    centroid = first / count[:, None]
    # Central second moments C = sum r r^T - N c c^T; inertia tensor = trace(C) E - C.
    second = np.empty((n, 3, 3))
    for k, (i, j) in enumerate([(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)]):
        second[:, i, j] = second[:, j, i] = prod[:, k] - first[:, i] * centroid[:, j]
    if not isotropic(sp):
        # Voxels of mass dz dy dx at (i dz, j dy, k dx): the central sums r_i r_j scale by
        # s_i s_j, which turns the axes, so the scaling comes before the eigenvectors.
        axis = np.array(sp)
        second *= np.outer(axis, axis) * (sp[0] * sp[1] * sp[2])
    inertia = np.trace(second, axis1=1, axis2=2)[:, None, None] * np.eye(3) - second
    # Eigen's solver in the native module: numpy.linalg.eigh costs a LAPACK call per matrix,
    # which at tens of thousands of grains took longer than adding up the volume.
    values, vectors = symmetric_eigen(np.ascontiguousarray(inertia))
    # momentOfInertia gives a grain without moments (one voxel) nine zero axes.
    vectors[np.all(values == 0, axis=1)] = 0
    moments = np.clip(values[:, ::-1], 0, None)
    if isotropic(sp):
        s = sp[0]
        volume, moments, centroid = count * s**3, moments * s**5, centroid * s
    else:
        volume, centroid = count * (sp[0] * sp[1] * sp[2]), centroid * np.array(sp)
    return finish(
        label=label,
        voxels=voxels,
        centroid=centroid,
        bbox=bbox,
        moments=moments,
        axes=vectors[:, :, ::-1].transpose(0, 2, 1),
        volume=volume,
    )


def _orient(axes: np.ndarray) -> np.ndarray:
    """Flip each axis so that its component of largest magnitude is positive."""
    big = np.take_along_axis(axes, np.abs(axes).argmax(axis=2)[..., None], axis=2)
    return np.where(big < 0, -axes, axes)


def _ratio(num: np.ndarray, den: np.ndarray) -> np.ndarray:
    return np.divide(num, den, out=np.full_like(num, np.nan), where=den > 0)
