"""The pore space: local thickness and the pore size distribution, on NumPy and dask.

The local thickness of a pore voxel is the diameter of the largest ball inside the pore space
that covers it. Balls are centred on voxel centres: the ball at a pore voxel ``c`` has the
radius ``r(c)``, its exact distance to the nearest solid voxel (squared, with the voxel
``spacing``), and covers the voxels ``x`` with ``|x - c| < r(c)``. The thickness of ``x``
is ``2 max r(c)`` over the balls that cover it: every pore voxel is covered by its own ball, so
the thickness is at least twice its distance to the solid. The native core
(``grainkit._porecore``) drops the balls that lie inside a neighbour's and paints the others
with a maximum, exactly (squared distances are integers for cubic voxels).

On a dask array each chunk is computed from the chunk grown by a halo of ``2 h`` voxels, ``h``
the number of voxels along the finest axis that the largest radius ``R`` spans, plus one
(``R`` found and proven by ``grainkit._grid.largest_distance``). A ball that covers a voxel of
the chunk has its centre within ``h`` voxels of it along every axis (its radius is at most
``R``), and that centre's nearest solid voxel lies within ``h`` voxels of the centre, so inside
the grown chunk: every ball that matters is the volume's own. Centres further out may see
radii too large (their solid lies beyond the halo); their radii are capped at ``R``, which
keeps them from reaching the chunk. Both routes give the same bits.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from ._grid import halo_blocks, largest_distance
from ._labels import is_dask
from ._openmp import thread_count
from ._progress import stage
from ._shape import SizeDistribution, size_distribution
from ._spacing import Spacing, check_spacing
from ._table import Table

if TYPE_CHECKING:
    import dask.array as da


# -- checks shared by every pore function -------------------------------------------------------


def check_pore(pore: Any, fn: str, name: str = "pore") -> Any:
    """A 3-D boolean image as it is (NumPy or dask; a NumPy array is not copied)."""
    a = pore if is_dask(pore) else np.asarray(pore)
    if a.dtype != np.bool_:
        raise TypeError(
            f"{fn}: {name} must be a boolean image (True = pore); got dtype {a.dtype} "
            "(threshold it first, e.g. image == 0)"
        )
    if a.ndim != 3:
        raise ValueError(f"{fn}: {name} must be a 3-D image (z, y, x); got shape {a.shape}")
    if 0 in a.shape:
        raise ValueError(f"{fn}: {name} holds no voxel; got shape {a.shape}")
    return a


def check_mask(mask: Any, pore: Any, fn: str) -> Any:
    """``mask`` checked against ``pore`` (None: no mask), as a dask array when ``pore`` is one."""
    if mask is None:
        return None
    m = check_pore(mask, fn, "mask")
    if m.shape != pore.shape:
        raise ValueError(
            f"{fn}: mask must have the shape of pore {pore.shape}; got shape {m.shape}"
        )
    if is_dask(pore) and not is_dask(m):
        import dask.array as da

        m = da.from_array(m, chunks=pore.chunks)
    elif is_dask(m) and not is_dask(pore):
        raise TypeError(f"{fn}: mask is a dask array but pore is a NumPy array; give both alike")
    elif is_dask(m) and m.chunks != pore.chunks:
        m = m.rechunk(pore.chunks)
    return m


def voxel_units(spacing: tuple[float, float, float]) -> tuple[tuple[float, float, float], float]:
    """Voxel sides in units of the finest one, and that unit: squared distances in these units
    are integers for cubic voxels and for sides in integer ratios."""
    u = min(spacing)
    return (spacing[0] / u, spacing[1] / u, spacing[2] / u), u


def _distance2(
    image: np.ndarray, sides: tuple[float, float, float], threads: int, *, solid: bool = False
) -> np.ndarray:
    """Exact squared distance of every voxel to the nearest solid voxel (0 on solid), float32;
    the volume's faces are not solid. ``image`` is the pore space (True = pore), or the solid
    when ``solid``; it is read in place, a read-only (memory-mapped) scan too."""
    from . import _porecore

    if image.strides[-1] != 1:
        # The transform reads rows in place: only a view strided along x is gathered first.
        image = np.ascontiguousarray(image)
    d2 = np.empty(image.shape, np.float32)
    _porecore.squared_distance(image.view(np.uint8), d2, *sides, solid, threads or thread_count())
    return d2


def _paint(d2: np.ndarray, sides: tuple[float, float, float], unit: float) -> np.ndarray:
    """The diameter of the largest ball covering each voxel, ``2 sqrt(r2) unit`` in float32
    (the native core; the same operations on both routes), written over ``d2``, which it
    returns."""
    from . import _porecore

    scale = float(np.float32(2 * unit))
    if _porecore.covering_radius2(d2, d2, *sides, scale) < 0:  # interrupted: raised there
        raise KeyboardInterrupt
    return d2


# -- local thickness ------------------------------------------------------------------------


def local_thickness(
    pore: Any,
    *,
    spacing: Spacing = 1.0,
    mask: Any = None,
    threads: int = 0,
    verbose: bool = False,
) -> Any:
    """The local thickness of the pore space: the diameter of the largest inscribed ball over
    each pore voxel.

    For every pore voxel ``x``, ``2 max r(c)`` over the pore voxels ``c`` whose ball covers it
    (``|x - c| < r(c)``), ``r(c)`` the exact distance from ``c`` to the nearest voxel that is
    not pore (or lies outside ``mask``). The volume's faces are not walls: a pore that a face
    cuts is measured as if it went on. Exact: no sweep over a set of sizes, no approximated
    balls; with cubic voxels (or sides in integer ratios) every comparison is made on integers.

    Parameters
    ----------
    pore : array_like of bool or dask.array.Array, shape (nz, ny, nx)
        True for pore.
    spacing : float or (dz, dy, dx), optional
        Voxel size; the thickness is in its unit (1 by default: voxels).
    mask : array_like of bool or dask.array.Array, optional
        The part of the image that is sample (True); outside it is a wall, like solid.
    threads : int, optional
        Threads of the distance map (0: every core); the native painting uses the OpenMP pool.
    verbose : bool, optional
        Print a progress line per step.

    Returns
    -------
    ndarray of float32, or a lazy dask array of float32
        The diameter at each pore voxel, 0 elsewhere. A dask input gives the same values.

    Raises
    ------
    TypeError
        `pore` or `mask` is not boolean; `spacing` of the wrong type.
    ValueError
        `pore` is not 3-D or holds no pore voxel, or no solid voxel (the balls would be
        unbounded); `mask` of another shape; `spacing` not finite and positive.

    Notes
    -----
    On a dask array the largest radius is found first (one pass, see
    ``grainkit._grid.largest_distance``), then every chunk is computed from the chunk grown
    by twice that radius in voxels, plus two: the largest ball must fit in the halo twice, once
    from the voxel to its centre and once from the centre to its nearest solid.

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> _, y, x = np.ogrid[:16, :32, :32]
    >>> tube = np.broadcast_to((y - 16) ** 2 + (x - 16) ** 2 < 10**2, (16, 32, 32))
    >>> t = gk.local_thickness(tube)                          # radius 10 along z
    >>> float(t[8, 16, 16]), float(t[8, 16, 7])               # on the axis, near the wall
    (20.0, 20.0)
    >>> float(t[0, 0, 0])
    0.0
    """
    fn = "local_thickness"
    p = check_pore(pore, fn)
    m = check_mask(mask, p, fn)
    sp = check_spacing(spacing, fn)
    sides, unit = voxel_units(sp)
    if is_dask(p):
        return _dask_thickness(p, m, sides, unit, fn, verbose)
    space = p if m is None else p & np.asarray(m)
    if not space.any():
        raise ValueError(f"{fn}: pore holds no pore voxel{' inside mask' if m is not None else ''}")
    if space.all():
        raise ValueError(f"{fn}: pore holds no solid voxel: the inscribed balls are unbounded")
    with stage(f"{fn}: distance map", verbose=verbose):
        d2 = _distance2(space, sides, threads)
    del space
    with stage(f"{fn}: painting the inscribed balls", verbose=verbose):
        thickness = _paint(d2, sides, unit)
    del d2
    return thickness


def _solid_labels(p: da.Array, m: da.Array | None) -> da.Array:
    """Lazily, True where a voxel is not pore (or outside the mask): a byte per voxel, the
    halo regions of the chunks are the largest arrays of the pass."""
    space = p if m is None else p & m
    lazy: Any = ~space
    return lazy


def _dask_thickness(
    p: da.Array,
    m: da.Array | None,
    sides: tuple[float, float, float],
    unit: float,
    fn: str,
    verbose: bool,
) -> da.Array:
    solid = _solid_labels(p, m)
    with stage(f"{fn}: the largest inscribed radius", verbose=verbose):
        top = largest_distance(solid, sides)
    if not math.isfinite(top):
        raise ValueError(f"{fn}: pore holds no solid voxel: the inscribed balls are unbounded")
    if top <= 0:
        raise ValueError(f"{fn}: pore holds no pore voxel{' inside mask' if m is not None else ''}")
    bound = float(top) * (1 + 1e-6)
    reach = int(math.floor(bound)) + 1  # voxels of the finest side (sides are >= 1)
    shape = tuple(int(n) for n in p.shape)
    return halo_blocks(
        solid,
        "local-thickness",
        _block_thickness,
        2 * reach,
        np.float32,
        args=lambda g, idx, o, s: (o, shape, sides, unit, bound * bound),
    )


def _block_thickness(
    region: np.ndarray,
    size: tuple[int, ...],
    halo: int,
    origin: tuple[int, ...],
    shape: tuple[int, ...],
    sides: tuple[float, float, float],
    unit: float,
    cap2: float,
) -> np.ndarray:
    """One chunk's thickness from its region grown by ``halo`` (solid True; False beyond the
    faces)."""
    d2 = _distance2(region, sides, 1, solid=True)
    del region
    # Beyond the volume's faces the region reads pore: it lets distances ignore the faces, as
    # in memory, but those voxels are no ball centres.
    for a in range(3):
        lo = halo - origin[a]
        hi = lo + shape[a]
        if lo > 0:
            d2[(slice(None),) * a + (slice(0, lo),)] = 0
        if hi < d2.shape[a]:
            d2[(slice(None),) * a + (slice(hi, None),)] = 0
    np.minimum(d2, np.float32(cap2), out=d2)
    thickness = _paint(d2, sides, unit)
    del d2
    core = tuple(slice(halo, halo + s) for s in size)
    return np.ascontiguousarray(thickness[core])


# -- the pore size distribution ------------------------------------------------------------


def pore_size_distribution(thickness: Any) -> SizeDistribution:
    """The pore size distribution by volume, from a local thickness volume.

    Every pore voxel (thickness > 0) weighs its volume: ``passing`` at a size is the share of
    the pore space whose local thickness is no larger. ``d50`` is the thickness that half the
    pore volume does not exceed.

    Parameters
    ----------
    thickness : array_like of float or dask.array.Array
        A local thickness volume (``local_thickness``), 0 outside the pore space.

    Returns
    -------
    SizeDistribution
        ``size`` holds each distinct thickness once, ascending; ``by`` is ``"volume"``.

    Raises
    ------
    TypeError
        `thickness` is not a float array.
    ValueError
        `thickness` holds no pore voxel, or a value that is negative or not finite.

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> t = np.zeros((4, 4, 4), np.float32)
    >>> t[0] = 2.0
    >>> t[1:3] = 6.0
    >>> psd = gk.pore_size_distribution(t)
    >>> psd.size.tolist(), psd.passing.tolist()
    ([2.0, 6.0], [0.3333333333333333, 1.0])
    """
    fn = "pore_size_distribution"
    t: Any = thickness if is_dask(thickness) else np.asarray(thickness)
    if t.dtype.kind != "f":
        raise TypeError(f"{fn}: thickness must be a float volume; got dtype {t.dtype}")
    if is_dask(t):
        import dask

        parts = [dask.delayed(_value_counts)(b) for b in t.to_delayed().ravel()]
        values, counts = _merge_counts(dask.compute(*parts))
    else:
        values, counts = _value_counts(t)
    if len(values) == 0:
        raise ValueError(f"{fn}: thickness holds no pore voxel (no value > 0)")
    if not (np.all(np.isfinite(values)) and values[0] > 0):
        raise ValueError(f"{fn}: thickness must hold finite values >= 0")
    return size_distribution(Table({"size": values, "volume": counts}), size="size")


def _value_counts(block: Any) -> tuple[np.ndarray, np.ndarray]:
    """Distinct values != 0 of a block (NaN and negatives kept, to be refused) and their counts."""
    b = np.asarray(block).reshape(-1)
    values, counts = np.unique(b[b != 0], return_counts=True)
    return values.astype(np.float64), counts.astype(np.float64)


def _merge_counts(parts: Any) -> tuple[np.ndarray, np.ndarray]:
    values = np.concatenate([v for v, _ in parts])
    counts = np.concatenate([c for _, c in parts])
    merged, where = np.unique(values, return_inverse=True)
    return merged, np.bincount(where, weights=counts, minlength=len(merged))


# -- the pore network -------------------------------------------------------------------------

#: The faces of the volume, in the order of the ``faces`` column: low and high z, y, x.
FACES = ("z_lo", "z_hi", "y_lo", "y_hi", "x_lo", "x_hi")


class PoreNetwork:
    """The pore space as pore bodies and the throats between them.

    Attributes
    ----------
    regions : ndarray of uint32, shape (nz, ny, nx)
        Pore ``k`` (1..N) at each pore voxel, 0 on solid and outside the mask: every pore voxel
        is in exactly one pore.
    pores : Table
        One row per pore, row ``k - 1`` for pore ``k``: ``label``, ``volume``, ``centroid``
        (z, y, x), ``inscribed_diameter`` (twice the largest distance to the solid in the
        pore), ``equivalent_diameter`` (of the sphere of its volume), ``surface_area`` (of its
        wall, the interface with the solid, Cauchy-Crofton), ``faces`` (N, 6) bool (which faces
        of the volume it reaches, in the order of ``FACES``) and ``on_mask_edge`` (whether it
        touches voxels outside the mask).
    throats : Table
        One row per pair of pores that share a voxel face: ``pores`` (T, 2) (the two labels,
        smaller first), ``inscribed_diameter`` (twice the largest distance to the solid on the
        interface, the smaller of the two voxels of each face pair), ``area`` (of the shared
        voxel faces), ``cross_section`` (those faces projected on the plane normal to the
        line of centroids), ``perimeter`` (edges of the shared faces that border the solid),
        ``centre`` (z, y, x; the area-weighted mean of the shared faces' centres),
        ``length`` (between the two pores' centroids) and
        ``conduit_lengths`` (T, 3): centroid to throat centre, 0 for the throat itself,
        throat centre to the other centroid.
    spacing : (dz, dy, dx)
        The voxel size; lengths are in its unit.
    """

    def __init__(
        self,
        regions: np.ndarray,
        pores: Table,
        throats: Table,
        spacing: tuple[float, float, float],
        mask: np.ndarray | None = None,
    ) -> None:
        self.regions = regions
        self.pores = pores
        self.throats = throats
        self.spacing = spacing
        self._mask = mask
        self._conduits: dict[str, Any] | None = None

    def __repr__(self) -> str:
        return (
            f"PoreNetwork: {len(self.pores)} pores, {len(self.throats)} throats, "
            f"volume {self.regions.shape}, spacing {self.spacing}"
        )

    @property
    def porosity(self) -> float:
        """Pore voxels over sample voxels (the mask's, else the volume's)."""
        total = self.regions.size if self._mask is None else int(np.count_nonzero(self._mask))
        return float(np.count_nonzero(self.regions)) / total

    def to_openpnm(self, *, axis: int | None = None) -> Any:
        """The network as an OpenPNM ``Network`` (needs the ``pores`` extra: OpenPNM).

        Pores carry ``pore.coords`` (centroids), ``pore.volume``, ``pore.inscribed_diameter``,
        ``pore.equivalent_diameter``, ``pore.surface_area`` and a label per face
        (``pore.z_lo`` ...); throats ``throat.conns`` (pore ``k`` is OpenPNM pore ``k - 1``),
        ``throat.inscribed_diameter``, ``throat.cross_sectional_area``, ``throat.perimeter``,
        ``throat.length`` and ``throat.conduit_lengths``. With ``axis``, boundary pores are
        added on the two faces normal to it (labels ``pore.inlet``, ``pore.outlet``), and
        the conductances (``throat.hydraulic_conductance`` for a viscosity of 1, see
        ``permeability``; ``throat.diffusive_conductance`` for a diffusivity of 1, see
        ``formation_factor``).
        """
        op = _openpnm("PoreNetwork.to_openpnm")
        if axis is None:
            net = op.network.Network(
                coords=self.pores["centroid"], conns=self.throats["pores"].astype(np.int64) - 1
            )
        else:
            axis = _check_axis(axis, "PoreNetwork.to_openpnm")
            graph = _axis_graph(self, axis)
            net = op.network.Network(coords=graph.coords, conns=graph.conns)
            unit = voxel_units(self.spacing)[1]
            net["throat.hydraulic_conductance"] = graph.hydraulic * unit**3
            net["throat.diffusive_conductance"] = graph.diffusive * unit
            net.set_label("inlet", pores=graph.inlet)
            net.set_label("outlet", pores=graph.outlet)
        n = len(self.pores)
        extra = net.Np - n
        for name in ("volume", "inscribed_diameter", "equivalent_diameter", "surface_area"):
            net[f"pore.{name}"] = np.concatenate([self.pores[name], np.zeros(extra)])
        for k, face in enumerate(FACES):
            net[f"pore.{face}"] = np.concatenate([self.pores["faces"][:, k], np.zeros(extra, bool)])
        t = len(self.throats)
        more = net.Nt - t
        for src, dst in (
            ("inscribed_diameter", "inscribed_diameter"),
            ("area", "cross_sectional_area"),
            ("perimeter", "perimeter"),
            ("length", "length"),
        ):
            net[f"throat.{dst}"] = np.concatenate([self.throats[src], np.zeros(more)])
        net["throat.conduit_lengths"] = np.concatenate(
            [self.throats["conduit_lengths"], np.zeros((more, 3))]
        )
        return net

    def to_vtk(self, path: Any, *, overwrite: bool = False) -> None:
        """Write the network for ParaView: a legacy VTK polydata file (ASCII), pores as points
        at their centroids (x, y, z order, as ParaView reads them) and throats as lines, with
        the pores' volume and inscribed diameter and the throats' inscribed diameter and
        area. An existing file is replaced only with ``overwrite=True`` (and only a file, never
        a folder); the file is written to a temporary sibling and renamed into place."""
        from ._paths import atomic_path, check_output

        check_output(path, fn="PoreNetwork.to_vtk", overwrite=overwrite, kind="VTK")
        p, t = self.pores, self.throats
        xyz = p["centroid"][:, ::-1]
        conns = t["pores"].astype(np.int64) - 1
        lines = [
            "# vtk DataFile Version 3.0",
            "grainkit pore network",
            "ASCII",
            "DATASET POLYDATA",
            f"POINTS {len(xyz)} double",
            *(" ".join(repr(float(v)) for v in row) for row in xyz),
            f"VERTICES {len(xyz)} {2 * len(xyz)}",
            *(f"1 {i}" for i in range(len(xyz))),
            f"LINES {len(conns)} {3 * len(conns)}",
            *(f"2 {a} {b}" for a, b in conns),
            f"POINT_DATA {len(xyz)}",
        ]
        for name in ("volume", "inscribed_diameter"):
            lines += [f"SCALARS pore_{name} double 1", "LOOKUP_TABLE default"]
            lines += [repr(float(v)) for v in p[name]]
        lines.append(f"CELL_DATA {len(xyz) + len(conns)}")
        for name in ("inscribed_diameter", "area"):
            lines += [f"SCALARS throat_{name} double 1", "LOOKUP_TABLE default"]
            lines += ["0.0"] * len(xyz) + [repr(float(v)) for v in t[name]]
        with atomic_path(path, fn="PoreNetwork.to_vtk") as tmp:
            tmp.write_text("\n".join(lines) + "\n")


def pore_network(
    pore: Any,
    *,
    spacing: Spacing = 1.0,
    mask: Any = None,
    h: float | None = None,
    verbose: bool = False,
) -> PoreNetwork:
    """Extract the pore network: pore bodies, their throats and their geometry.

    The pore space is split at the saddles of its distance map (``separate`` on the pore
    space: every pore voxel climbs to a maximum of its distance to the solid, and a maximum
    keeps a pore of its own only if it stands at least ``h`` above the pass to a higher one).
    Plateaus are single maxima (ties are broken by voxel order, then merged with ``h > 0``),
    and no voxel is dropped: every pore voxel is in exactly one pore. Throats are the pairs of
    pores that share a voxel face.

    Parameters
    ----------
    pore : array_like of bool, shape (nz, ny, nx)
        True for pore.
    spacing : float or (dz, dy, dx), optional
        Voxel size; lengths, areas and volumes are in its unit.
    mask : array_like of bool, optional
        The sample (True); outside it is wall, like solid.
    h : float, optional
        The least height of a pore's distance peak above its pass, in units of `spacing`;
        half the smallest voxel side by default (as ``separate``). Larger values merge more.
    verbose : bool, optional
        Print a progress line per step.

    Returns
    -------
    PoreNetwork
        ``regions``, ``pores`` and ``throats`` (see ``PoreNetwork``).

    Raises
    ------
    TypeError
        `pore` or `mask` not boolean; a parameter of the wrong type.
    ValueError
        `pore` not 3-D, with no pore voxel or no solid voxel; `mask` of another shape; a
        parameter out of range.

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> z, y, x = np.ogrid[:24, :24, :48]
    >>> two = ((z - 12) ** 2 + (y - 12) ** 2 + (x - 12) ** 2 < 100) | (
    ...     (z - 12) ** 2 + (y - 12) ** 2 + (x - 35) ** 2 < 100) | (
    ...     ((z - 12) ** 2 + (y - 12) ** 2 < 9) & (x > 12) & (x < 36))
    >>> net = gk.pore_network(two)
    >>> len(net.pores), net.throats["pores"].tolist()
    (2, [[1, 2]])
    >>> bool(net.pores["inscribed_diameter"][0] > 2 * net.throats["inscribed_diameter"][0])
    True
    """
    fn = "pore_network"
    p = check_pore(pore, fn)
    m = check_mask(mask, p, fn)
    sp = check_spacing(spacing, fn)
    if is_dask(p):
        p = np.asarray(p.compute()) if m is None else np.asarray((p & m).compute())
        m = None if mask is None else np.asarray(m.compute())
    space = p if m is None else p & np.asarray(m)
    if not space.any():
        raise ValueError(f"{fn}: pore holds no pore voxel{' inside mask' if m is not None else ''}")
    if space.all():
        raise ValueError(f"{fn}: pore holds no solid voxel: the pore space has no walls")
    height = _check_h(h, fn, sp)
    sides, unit = voxel_units(sp)
    with stage(f"{fn}: pores at the saddles of the distance map", verbose=verbose):
        regions = _basins(space, sp, height)
    dist = np.sqrt(_distance2(space, sides, 0)) * np.float32(unit)
    with stage(f"{fn}: pores and throats", verbose=verbose):
        pores = _pore_table(regions, dist, sp, None if m is None else np.asarray(m))
        throats = _throat_table(regions, dist, pores, sp)
    return PoreNetwork(regions, pores, throats, sp, None if m is None else np.asarray(m))


def _check_h(h: Any, fn: str, sp: tuple[float, float, float]) -> float:
    if h is None:
        return 0.5 * min(sp)
    if isinstance(h, (bool, np.bool_)) or not isinstance(h, (int, float, np.integer, np.floating)):
        raise TypeError(f"{fn}: h must be a number (a length in units of spacing); got {h!r}")
    if not (math.isfinite(h) and h >= 0):
        raise ValueError(f"{fn}: h must be finite and >= 0; got {h}")
    return float(h)


def _basins(space: np.ndarray, sp: tuple[float, float, float], h: float) -> np.ndarray:
    """The pore space split at the saddles of its distance map, every voxel kept: the native
    steps of ``separate`` (``_segcore``) on the pore space."""
    from . import _segcore

    dist2 = np.empty(space.shape, np.float32)
    _segcore.distance_squared(np.ascontiguousarray(space).view(np.uint8), dist2, *sp)
    labels = np.empty(space.shape, np.uint32)
    _segcore.separate(dist2, labels, h, 0)
    return labels


def _pore_table(
    regions: np.ndarray, dist: np.ndarray, sp: tuple[float, float, float], mask: np.ndarray | None
) -> Table:
    from scipy import ndimage

    from ._engine import grain_sums
    from ._shape import DIRECTIONS, crofton_weights

    sums = grain_sums(regions, fn="pore_network")
    n = len(sums.label)
    assert np.array_equal(sums.label, np.arange(1, n + 1))
    voxels = sums.voxels.astype(np.float64)
    volume = voxels * float(np.prod(sp))
    t = {
        "label": sums.label,
        "volume": volume,
        "centroid": sums.first.astype(np.float64) / voxels[:, None] * np.asarray(sp),
        "equivalent_diameter": np.cbrt(6 * volume / np.pi),
        "bbox": sums.box,
    }
    index = np.arange(1, n + 1)
    inscribed = 2 * np.asarray(ndimage.maximum(dist, regions, index), np.float64)
    # The wall: crossings from a pore voxel to a solid one along each of the 13 directions.
    cross = np.zeros((n + 1, len(DIRECTIONS)), np.int64)
    for k, d in enumerate(DIRECTIONS):
        a, b = _shifted(regions, d)
        for u, v in ((a, b), (b, a)):
            hit = u[(v == 0) & (u > 0)]
            cross[:, k] += np.bincount(hit, minlength=n + 1)
    area = (cross[1:] * crofton_weights(sp)).sum(axis=1)
    box = t["bbox"]
    last = np.array(regions.shape) - 1
    faces = np.stack(
        [
            box[:, 2 * a + side] == (0 if side == 0 else last[a])
            for a in range(3)
            for side in (0, 1)
        ],
        axis=1,
    )
    edge = np.zeros(n, bool)
    if mask is not None:
        # mask voxels with a face neighbour outside the mask (the volume's faces do not count)
        rim = mask & ~ndimage.binary_erosion(mask, border_value=1)
        touching = np.unique(regions[rim])
        edge[touching[touching > 0].astype(np.int64) - 1] = True
    return Table(
        {
            "label": t["label"],
            "volume": t["volume"],
            "centroid": t["centroid"],
            "inscribed_diameter": inscribed,
            "equivalent_diameter": t["equivalent_diameter"],
            "surface_area": area,
            "faces": faces,
            "on_mask_edge": edge,
        },
        suffixes={"centroid": [("z", "y", "x")], "faces": [FACES]},
    )


def _shifted(a: np.ndarray, d: Any) -> tuple[np.ndarray, np.ndarray]:
    """Views ``a[v]`` and ``a[v + d]`` over the voxels ``v`` where both lie in the volume."""
    lo = tuple(slice(max(0, -int(o)), a.shape[i] - max(0, int(o))) for i, o in enumerate(d))
    hi = tuple(slice(max(0, int(o)), a.shape[i] + min(0, int(o))) for i, o in enumerate(d))
    return a[lo], a[hi]


def _face_pairs(regions: np.ndarray, dist: np.ndarray | None = None) -> list[dict[str, Any]]:
    """Per axis, the voxel face pairs between two different pores: their flat indices (the
    lower voxel), the pair key ``a * (N + 1) + b`` (``a < b``), and the interface distance."""
    n = int(regions.max())
    flat = np.arange(regions.size, dtype=np.int64).reshape(regions.shape)
    out = []
    for axis in range(3):
        d = [0, 0, 0]
        d[axis] = 1
        a, b = _shifted(regions, d)
        hit = (a != b) & (a > 0) & (b > 0)
        la, lb = a[hit].astype(np.int64), b[hit].astype(np.int64)
        item = {
            "lower": _shifted(flat, d)[0][hit],
            "key": np.minimum(la, lb) * (n + 1) + np.maximum(la, lb),
        }
        if dist is not None:
            da_, db_ = _shifted(dist, d)
            item["dist"] = np.minimum(da_[hit], db_[hit])
        out.append(item)
    return out


def _throat_table(
    regions: np.ndarray, dist: np.ndarray, pores: Table, sp: tuple[float, float, float]
) -> Table:
    n = len(pores)
    faces = _face_pairs(regions, dist)
    keys = np.unique(np.concatenate([f["key"] for f in faces]))
    pairs = np.stack([keys // (n + 1), keys % (n + 1)], axis=1)
    t = len(keys)
    inscribed = np.zeros(t)
    perimeter = np.zeros(t)
    area = np.zeros(t)
    mid = np.zeros((t, 3))
    by_axis = np.zeros((t, 3))
    shape = regions.shape
    for axis, item in enumerate(faces):
        row = np.searchsorted(keys, item["key"])
        np.maximum.at(inscribed, row, 2 * item["dist"].astype(np.float64))
        face = float(np.prod(sp)) / sp[axis]
        by_axis[:, axis] = np.bincount(row, minlength=t) * face
        area += by_axis[:, axis]
        where = np.stack(np.unravel_index(item["lower"], shape), axis=1).astype(np.float64)
        where[:, axis] += 0.5
        for a in range(3):
            mid[:, a] += np.bincount(row, where[:, a] * sp[a] * face, minlength=t)
        perimeter += _perimeter_edges(regions, item, axis, keys, sp)
    centre = mid / area[:, None]
    cen = pores["centroid"]
    ca, cb = cen[pairs[:, 0] - 1], cen[pairs[:, 1] - 1]
    la = np.linalg.norm(centre - ca, axis=1)
    lb = np.linalg.norm(cb - centre, axis=1)
    # The cross-section seen by flow along the line of centroids: the voxel faces projected on
    # the plane normal to it (a staircase over a flat interface projects to its true area).
    u = cb - ca
    u /= np.where(np.linalg.norm(u, axis=1) > 0, np.linalg.norm(u, axis=1), 1.0)[:, None]
    section = (by_axis * np.abs(u)).sum(axis=1)
    return Table(
        {
            "pores": pairs.astype(np.uint32),
            "inscribed_diameter": inscribed,
            "area": area,
            "cross_section": section,
            "perimeter": perimeter,
            "centre": centre,
            "length": np.linalg.norm(cb - ca, axis=1),
            "conduit_lengths": np.stack([la, np.zeros(t), lb], axis=1),
        },
        suffixes={"centre": [("z", "y", "x")], "conduit_lengths": [("pore_a", "throat", "pore_b")]},
    )


def _perimeter_edges(
    regions: np.ndarray,
    item: dict[str, Any],
    axis: int,
    keys: np.ndarray,
    sp: tuple[float, float, float],
) -> np.ndarray:
    """Per throat, the length of the edges of its faces normal to ``axis`` that border the
    solid: an edge whose neighbouring face (across the edge, in the same plane) belongs to no
    throat of the pair and has a solid voxel on either side."""
    shape = regions.shape
    stride = np.array([shape[1] * shape[2], shape[2], 1], np.int64)
    lower = item["lower"]
    coords = np.stack(np.unravel_index(lower, shape), axis=1)
    face_set = np.sort(item["key"] * regions.size + lower)
    out = np.zeros(len(keys))
    row = np.searchsorted(keys, item["key"])
    flat = regions.reshape(-1)
    for b in range(3):
        if b == axis:
            continue
        c_ = 3 - axis - b
        for step in (-1, 1):
            nb = coords[:, b] + step
            inside = (nb >= 0) & (nb < shape[b])
            nlow = lower + step * stride[b]
            same = np.zeros(len(lower), bool)
            q = item["key"][inside] * regions.size + nlow[inside]
            pos = np.minimum(np.searchsorted(face_set, q), len(face_set) - 1)
            same[inside] = face_set[pos] == q
            wall = np.zeros(len(lower), bool)
            ok = inside & ~same
            wall[ok] = (flat[nlow[ok]] == 0) | (flat[nlow[ok] + stride[axis]] == 0)
            np.add.at(out, row[wall], sp[c_])
    return out


# -- conductances ---------------------------------------------------------------------------
#
# Diffusion, from the image. A throat's diffusive conductance is that of its conduit, the two
# pores it joins, found by a solve of Laplace's equation on their voxels: the potential is 1
# on the voxels of the first pore behind the plane through its centroid normal to the line of
# centroids, 0 on those of the second beyond the plane through its own centroid, and the voxel
# faces to the solid and to other pores carry no flux. A boundary conduit joins a pore to a
# face of the volume: potential 1 on the face, 0 beyond the plane through the centroid
# parallel to it. Every voxel face conducts G = A / h (its area over the distance of the
# centres); the conductance is the dissipation of the solution, its flux at a unit drop. All
# conduits are solved together, as one block-diagonal system, by conjugate gradients.
#
# Stokes flow, from the geometry of the conduit (the network model's conductances). A duct
# whose cross-section has the area A and the shape factor G = A / P^2 (P its wetted
# perimeter) conducts g = k A^2 G / mu per unit length, k = 3/5, 0.5623 and 1/2 for the
# triangles, squares and circles that the shape factor stands for (G up to sqrt(3)/36, up to
# 1/16, above; the circle's G = 1/(4 pi) is the largest of any shape). k A^2 G is the exact
# Stokes conductance of the equilateral triangle, the square and the circle (Hagen-Poiseuille).
# The throat, the interface of two pores, has no length of its own: the conduit is two
# half-conduits in series, each a cone frustum from the pore's centroid (the pore's inscribed
# radius) to the throat (the inscribed radius at the saddle) whose cross-section keeps the
# throat's shape (A grows as r^2, G and k stay): ``1/g = int dx / (k A(x)^2 G)`` in closed
# form. The throat's A is its voxel faces projected on the plane normal to the line of
# centroids; its P the length of the outline of those faces along the solid times pi/4, the
# mean length of an axis-aligned staircase over a curve of any orientation (Cauchy-Crofton).
# A boundary conduit is one half-conduit, from the centroid to the pore's section on the
# face of the volume (its area, outline and inscribed radius there).
#
# Lubrication (a local Poiseuille law on the voxels) is the alternative these replace: it
# counts the flow through the pore bodies and short throats as if each voxel column were a
# straight duct, and overestimates the permeability of sandstone by about half.

#: Shape-factor ranges (upper bounds) and the conductance coefficient k of g = k A^2 G / mu:
#: triangle, square, circle.
SHAPE_FACTORS = ((math.sqrt(3) / 36, 0.6), (1 / 16, 0.5623), (1 / (4 * math.pi), 0.5))


def duct_conductance(area: np.ndarray, perimeter: np.ndarray) -> np.ndarray:
    """``k A^2 G`` (viscosity 1, per unit length) of ducts of the given cross-section areas
    and staircase outline lengths (voxel edges along the solid; times pi/4 for the length of
    the curve they trace, and G capped at the circle's)."""
    a = np.asarray(area, np.float64)
    p = np.asarray(perimeter, np.float64) * (math.pi / 4)
    with np.errstate(divide="ignore", invalid="ignore"):
        g = np.where(p > 0, a / (p * p), SHAPE_FACTORS[-1][0])
    g = np.minimum(g, SHAPE_FACTORS[-1][0])
    k = np.select([g <= SHAPE_FACTORS[0][0], g <= SHAPE_FACTORS[1][0]], [0.6, 0.5623], 0.5)
    return k * a * a * g


def _taper(end: np.ndarray, r_end: np.ndarray, r_body: np.ndarray, length: np.ndarray) -> Any:
    """The conductance of a frustum of ``length`` whose inscribed radius goes linearly from
    ``r_body`` to ``r_end``, with the cross-section of ``end`` (its conductance per unit length)
    scaled as ``r^2``: ``3 end r_body^3 / (r_end L (r_body^2 + r_body r_end + r_end^2))``."""
    rb = np.maximum(r_body, r_end)
    return 3 * end * rb**3 / (r_end * length * (rb * rb + rb * r_end + r_end * r_end))


def _face_sections(
    regions: np.ndarray, dist: np.ndarray, face: int, sp: tuple[float, float, float]
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The pores on a face of the volume (labels) and their section there: area, outline
    along the solid (the edges to another pore or off the volume are not wall) and inscribed
    radius, in units of ``sp``."""
    from scipy import ndimage

    axis, high = divmod(face, 2)
    at = (slice(None),) * axis + (-1 if high else 0,)
    s = regions[at]
    lab = np.unique(s[s > 0]).astype(np.int64)
    n = int(regions.max())
    rest = [b for b in range(3) if b != axis]
    area = np.bincount(s.ravel(), minlength=n + 1)[lab] * sp[rest[0]] * sp[rest[1]]
    outline = np.zeros(n + 1)
    for k in range(2):
        u, v = _shifted(s, [1 if j == k else 0 for j in range(2)])
        for x, y in ((u, v), (v, u)):
            hit = (x > 0) & (y == 0)
            outline += np.bincount(x[hit], minlength=n + 1) * sp[rest[1 - k]]
    radius = np.asarray(ndimage.maximum(dist[at], s, lab), np.float64).reshape(-1)
    return lab, area.astype(np.float64), outline[lab], radius


def _hydraulic(net: PoreNetwork, dist: np.ndarray) -> tuple[np.ndarray, list[np.ndarray]]:
    """Hydraulic conductances (viscosity 1, units of the finest voxel side) of the throats and,
    per face (FACES order), of the pores on it: the geometric model above."""
    unit = voxel_units(net.spacing)[1]
    th, po = net.throats, net.pores
    r_pore = po["inscribed_diameter"] / 2
    # a half-conduit spans at least half a voxel: a throat centre on the centroid is no wire
    least = 0.5 * unit
    pairs = th["pores"].astype(np.int64) - 1
    r_t = th["inscribed_diameter"] / 2
    per_length = duct_conductance(th["cross_section"], th["perimeter"])
    lengths = np.maximum(th["conduit_lengths"][:, [0, 2]], least)
    half_a = _taper(per_length, r_t, r_pore[pairs[:, 0]], lengths[:, 0])
    half_b = _taper(per_length, r_t, r_pore[pairs[:, 1]], lengths[:, 1])
    throats = half_a * half_b / (half_a + half_b) if len(pairs) else np.zeros(0)
    shape, sp = net.regions.shape, net.spacing
    faces = []
    for f in range(6):
        lab, area, outline, radius = _face_sections(net.regions, dist, f, sp)
        axis, high = divmod(f, 2)
        plane = (shape[axis] - 0.5) * sp[axis] if high else -0.5 * sp[axis]
        reach = np.maximum(np.abs(po["centroid"][lab - 1, axis] - plane), least)
        g = _taper(duct_conductance(area, outline), radius, r_pore[lab - 1], reach)
        faces.append(g / unit**3)
    return throats / unit**3, faces


#: Relative residual of the conjugate-gradient solves, and their most steps.
CG_RTOL = 1e-6
CG_MAXITER = 20000


def _ranges(starts: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """``concatenate([arange(s, s + c) for s, c in zip(starts, counts)])``, vectorised."""
    counts = np.asarray(counts, np.int64)
    total = int(counts.sum())
    if total == 0:
        return np.zeros(0, np.int64)
    ends = np.cumsum(counts)
    shift = np.repeat(np.asarray(starts, np.int64) - (ends - counts), counts)
    return np.arange(total, dtype=np.int64) + shift


def _cg(a: Any, b: np.ndarray) -> np.ndarray:
    """Solve ``a x = b`` (symmetric, positive semi-definite, consistent) by conjugate gradients
    with the diagonal as preconditioner; a row without faces (a voxel that touches its conduit
    only by an edge or a corner) is held at 0."""
    diag = a.diagonal()
    inv = np.where(diag > 0, 1.0 / np.where(diag > 0, diag, 1.0), 0.0)
    x = np.zeros_like(b)
    r = b.copy()
    z = inv * r
    p = z.copy()
    rz = float(r @ z)
    stop = CG_RTOL * float(np.linalg.norm(b))
    for _ in range(CG_MAXITER):
        if float(np.linalg.norm(r)) <= stop:
            return x
        q = a @ p
        alpha = rz / float(p @ q)
        x += alpha * p
        r -= alpha * q
        z = inv * r
        rz_new = float(r @ z)
        p *= rz_new / rz
        p += z
        rz = rz_new
    raise RuntimeError(f"pore transport: the conduit solve did not converge in {CG_MAXITER} steps")


def _laplacian(n: int, i: np.ndarray, j: np.ndarray, g: np.ndarray, diag: np.ndarray) -> Any:
    """The symmetric matrix with ``-g`` at (i, j) and (j, i) and ``diag`` on the diagonal."""
    from scipy.sparse import coo_matrix

    rows = np.concatenate([i, j, np.arange(n)])
    cols = np.concatenate([j, i, np.arange(n)])
    vals = np.concatenate([-g, -g, diag])
    return coo_matrix((vals, (rows, cols)), shape=(n, n)).tocsr()


class _Conduits(NamedTuple):
    """Conductances of every throat and of every pore to each face it reaches."""

    diffusive: np.ndarray  # (T,) internal throats, diffusivity 1
    hydraulic: np.ndarray  # (T,) viscosity 1
    face_pores: list[np.ndarray]  # per face (FACES order): the pores (labels) on it
    face_diffusive: list[np.ndarray]
    face_hydraulic: list[np.ndarray]


def _conduits(net: PoreNetwork, verbose: bool = False) -> _Conduits:
    # In units of the finest voxel side: the solves (ours and OpenPNM's) see numbers near 1
    # whatever the unit of the spacing.
    regions, sp = net.regions, voxel_units(net.spacing)[0]
    shape = regions.shape
    n = len(net.pores)
    flat = regions.reshape(-1)
    vox = np.flatnonzero(flat)
    order = np.argsort(flat[vox], kind="stable")
    vox = vox[order]
    counts = np.bincount(flat[vox].astype(np.int64), minlength=n + 1)[1:]
    start = np.concatenate([[0], np.cumsum(counts)[:-1]])
    coords = np.stack(np.unravel_index(vox, shape), axis=1)  # by pore
    phys = coords * np.asarray(sp)
    centroid = net.pores["centroid"] / voxel_units(net.spacing)[1]
    with stage("pore transport: hydraulic conductances of the conduits", verbose=verbose):
        dist = np.sqrt(_distance2(regions > 0, sp, 0)) * np.float32(voxel_units(net.spacing)[1])
        hyd_throats, hyd_faces = _hydraulic(net, dist)
        del dist

    # Conduit entries: for each conduit its voxels (by pore), and what holds them.
    pairs = net.throats["pores"].astype(np.int64)
    t = len(pairs)
    parts_c, parts_e, parts_side = [], [], []  # conduit id, entry into vox, side (0 a, 1 b)
    for end in (0, 1):
        k = pairs[:, end] - 1
        e = _ranges(start[k], counts[k])
        parts_c.append(np.repeat(np.arange(t), counts[k]))
        parts_e.append(e)
        parts_side.append(np.full(len(e), end, np.int8))
    face_pores = []
    cid = t
    face_of = []
    for f in range(6):
        on = np.flatnonzero(net.pores["faces"][:, f])
        face_pores.append(on + 1)
        e = _ranges(start[on], counts[on])
        parts_c.append(np.repeat(np.arange(cid, cid + len(on)), counts[on]))
        parts_e.append(e)
        parts_side.append(np.full(len(e), 1, np.int8))
        face_of.append((cid, cid + len(on)))
        cid += len(on)
    n_cond = cid
    conduit = np.concatenate(parts_c)
    entry = np.concatenate(parts_e)
    side = np.concatenate(parts_side)
    del parts_c, parts_e, parts_side

    # Where each entry lies along its conduit, and its potential if fixed (NaN: unknown).
    fixed = np.full(len(entry), np.nan)
    internal = conduit < t
    ci = conduit[internal]
    ca, cb = centroid[pairs[ci, 0] - 1], centroid[pairs[ci, 1] - 1]
    length = np.linalg.norm(cb - ca, axis=1)
    u = (cb - ca) / np.where(length > 0, length, 1)[:, None]
    s = np.einsum("ij,ij->i", phys[entry[internal]] - ca, u)
    sd = side[internal]
    fix = np.full(len(s), np.nan)
    fix[(sd == 0) & (s <= 0)] = 1.0
    fix[(sd == 1) & (s >= length)] = 0.0
    fixed[internal] = fix
    # Each entry's place along its conduit and the two planes held at 1 and at 0.
    pos = np.zeros(len(entry))
    plane1 = np.full(len(entry), -np.inf)
    plane0 = np.zeros(len(entry))
    pos[internal], plane1[internal], plane0[internal] = s, 0.0, length
    ghost = np.zeros(len(entry), bool)  # entries next to a face held at 1
    for f in range(6):
        lo, hi = face_of[f]
        sel = np.flatnonzero((conduit >= lo) & (conduit < hi))
        axis, high = divmod(f, 2)
        plane = (shape[axis] - 0.5) * sp[axis] if high else -0.5 * sp[axis]
        pore_of = face_pores[f][conduit[sel] - lo] - 1
        depth = np.abs(phys[entry[sel], axis] - plane)
        reach_ = np.abs(centroid[pore_of, axis] - plane)
        fixed[sel[depth >= reach_]] = 0.0
        pos[sel], plane0[sel] = depth, reach_
        ghost[sel[coords[entry[sel], axis] == (shape[axis] - 1 if high else 0)]] = True
    _ensure_ends(fixed, conduit, side, entry, phys, n_cond, t, centroid, pairs)

    # Faces between entries of the same conduit.
    key = conduit * flat.size + vox[entry]
    korder = np.argsort(key, kind="stable")
    skey = key[korder]
    fi, fj, fax = [], [], []
    strides = (shape[1] * shape[2], shape[2], 1)
    for axis in range(3):
        can = coords[entry, axis] < shape[axis] - 1
        q = key[can] + strides[axis]
        at = np.minimum(np.searchsorted(skey, q), len(skey) - 1)
        hit = skey[at] == q
        fi.append(np.flatnonzero(can)[hit])
        fj.append(korder[at[hit]])
        fax.append(np.full(int(hit.sum()), axis))
    fi_, fj_, fax_ = np.concatenate(fi), np.concatenate(fj), np.concatenate(fax)
    vol = float(np.prod(sp))
    c_axis = np.array([vol / sp[a] ** 2 for a in range(3)])
    base = c_axis[fax_] * _plane_factor(fixed, pos, plane1, plane0, fi_, fj_)
    ghost_axis = np.zeros(len(entry), np.int64)
    for f in range(6):
        lo, hi = face_of[f]
        ghost_axis[(conduit >= lo) & (conduit < hi)] = f // 2
    g_ghost = np.where(ghost, 2 * c_axis[ghost_axis], 0.0)
    with stage(f"pore transport: {n_cond} conduits, {len(entry)} voxels", verbose=verbose):
        x = _solve_conduits(fixed, fi_, fj_, base, g_ghost)
        diff = np.bincount(conduit[fi_], base * (x[fi_] - x[fj_]) ** 2, n_cond)
        diff += np.bincount(conduit, g_ghost * (1.0 - x) ** 2, n_cond)
    return _Conduits(
        diff[:t], hyd_throats, face_pores, [diff[lo:hi] for lo, hi in face_of], hyd_faces
    )


def _plane_factor(
    fixed: np.ndarray,
    pos: np.ndarray,
    plane1: np.ndarray,
    plane0: np.ndarray,
    fi: np.ndarray,
    fj: np.ndarray,
) -> np.ndarray:
    """Per face, the factor that puts a fixed potential on its plane, not on the fixed voxel.

    A face from an unknown voxel at ``s`` to a voxel held at 0 beyond the plane ``s0`` (at
    ``t > s0``) is shortened to the plane: its conductance times ``(t - s) / (s0 - s)``; the
    same at the plane held at 1. Without it every conduit would be up to a voxel too long.
    """
    out = np.ones(len(fi))
    for u, v in ((fi, fj), (fj, fi)):
        free = np.isnan(fixed[u])
        su, sv = pos[u], pos[v]
        with np.errstate(divide="ignore", invalid="ignore"):
            zero = free & (fixed[v] == 0.0) & (su < plane0[u]) & (plane0[u] <= sv)
            out[zero] = (sv[zero] - su[zero]) / (plane0[u][zero] - su[zero])
            one = free & (fixed[v] == 1.0) & (sv <= plane1[u]) & (plane1[u] < su)
            out[one] = (su[one] - sv[one]) / (su[one] - plane1[u][one])
    return np.minimum(out, 1e3)


def _ensure_ends(
    fixed: np.ndarray,
    conduit: np.ndarray,
    side: np.ndarray,
    entry: np.ndarray,
    phys: np.ndarray,
    n_cond: int,
    t: int,
    centroid: np.ndarray,
    pairs: np.ndarray,
) -> None:
    """A conduit whose plane misses a pore (a pore curved round its centroid) gets that end
    fixed on the pore's voxels nearest to it along the conduit instead."""
    for value in (1.0, 0.0):
        has = np.zeros(n_cond, bool)
        has[conduit[fixed == value]] = True
        missing = np.flatnonzero(~has)
        if value == 1.0:
            missing = missing[missing < t]  # boundary conduits are held at 1 by their face
        for c in missing:
            want_side = 0 if value == 1.0 else 1
            sel = np.flatnonzero((conduit == c) & (side == want_side))
            if c < t:
                a, b = centroid[pairs[c, 0] - 1], centroid[pairs[c, 1] - 1]
                u = b - a
                s = phys[entry[sel]] @ u
            else:
                s = -np.arange(len(sel), dtype=np.float64)  # any voxel of the pore
            best = s.min() if value == 1.0 else s.max()
            fixed[sel[s == best]] = value


def _solve_conduits(
    fixed: np.ndarray, fi: np.ndarray, fj: np.ndarray, g: np.ndarray, ghost: np.ndarray
) -> np.ndarray:
    """The potential of every entry: fixed where given, else from its faces and ghost faces."""
    unknown = np.isnan(fixed)
    idx = np.full(len(fixed), -1, np.int64)
    idx[unknown] = np.arange(int(unknown.sum()))
    x = np.where(unknown, 0.0, fixed)
    nu = int(unknown.sum())
    if nu:
        both = unknown[fi] & unknown[fj]
        diag = np.bincount(idx[fi[unknown[fi]]], g[unknown[fi]], nu)
        diag += np.bincount(idx[fj[unknown[fj]]], g[unknown[fj]], nu)
        diag += ghost[unknown]
        rhs = ghost[unknown].copy()
        one_i = unknown[fi] & ~unknown[fj]
        one_j = unknown[fj] & ~unknown[fi]
        rhs += np.bincount(idx[fi[one_i]], g[one_i] * fixed[fj[one_i]], nu)
        rhs += np.bincount(idx[fj[one_j]], g[one_j] * fixed[fi[one_j]], nu)
        lap = _laplacian(nu, idx[fi[both]], idx[fj[both]], g[both], diag)
        x[unknown] = _cg(lap, rhs)
    return x


# -- the network along an axis, and its solves --------------------------------------------------


class _AxisGraph(NamedTuple):
    """The percolating part of the network along an axis, boundary pores added."""

    coords: np.ndarray  # (P, 3): the kept pores (in label order), then inlets, then outlets
    conns: np.ndarray  # (E, 2)
    hydraulic: np.ndarray
    diffusive: np.ndarray
    inlet: np.ndarray
    outlet: np.ndarray
    kept: np.ndarray  # labels of the pores kept
    trimmed: np.ndarray  # labels of the pores in clusters that reach neither face or only one


def _axis_graph(net: PoreNetwork, axis: int) -> _AxisGraph:
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    if net._conduits is None:
        net._conduits = _conduits(net)._asdict()
    c = _Conduits(**net._conduits)
    n = len(net.pores)
    shape = net.regions.shape
    ends = []
    for high in (0, 1):
        f = 2 * axis + high
        ends.append((c.face_pores[f] - 1, c.face_hydraulic[f], c.face_diffusive[f]))
    n_in, n_out = len(ends[0][0]), len(ends[1][0])
    pairs = net.throats["pores"].astype(np.int64) - 1
    conns = np.concatenate(
        [
            pairs,
            np.stack([ends[0][0], n + np.arange(n_in)], axis=1),
            np.stack([ends[1][0], n + n_in + np.arange(n_out)], axis=1),
        ]
    ).astype(np.int64)
    hyd = np.concatenate([c.hydraulic, ends[0][1], ends[1][1]])
    dif = np.concatenate([c.diffusive, ends[0][2], ends[1][2]])
    total = n + n_in + n_out
    graph = coo_matrix((np.ones(len(conns)), (conns[:, 0], conns[:, 1])), shape=(total, total))
    _, cluster = connected_components(graph, directed=False)
    inlet = n + np.arange(n_in)
    outlet = n + n_in + np.arange(n_out)
    spanning = np.intersect1d(cluster[inlet], cluster[outlet])
    keep = np.isin(cluster, spanning)
    if not keep.any():
        raise ValueError(
            f"no percolating path along axis {axis}: no cluster of pores joins the faces "
            f"{FACES[2 * axis]} and {FACES[2 * axis + 1]} of the volume {shape}"
        )
    new = np.full(total, -1, np.int64)
    new[keep] = np.arange(int(keep.sum()))
    edge = keep[conns[:, 0]] & keep[conns[:, 1]]
    cen = net.pores["centroid"]
    sp = net.spacing
    face_lo = cen[ends[0][0]].copy()
    face_lo[:, axis] = -0.5 * sp[axis]
    face_hi = cen[ends[1][0]].copy()
    face_hi[:, axis] = (shape[axis] - 0.5) * sp[axis]
    coords = np.concatenate([cen, face_lo, face_hi])[keep]
    return _AxisGraph(
        coords,
        new[conns[edge]],
        hyd[edge],
        dif[edge],
        new[inlet[keep[inlet]]],
        new[outlet[keep[outlet]]],
        np.flatnonzero(keep[:n]) + 1,
        np.flatnonzero(~keep[:n]) + 1,
    )


def _openpnm(fn: str) -> Any:
    try:
        import openpnm  # type: ignore[import-untyped]
    except ImportError as e:
        raise ImportError(
            f"{fn} needs OpenPNM (pip install 'grainkit[pores]' or pip install openpnm)"
        ) from e
    return openpnm


def _check_axis(axis: Any, fn: str) -> int:
    if isinstance(axis, (bool, np.bool_)) or not isinstance(axis, (int, np.integer)):
        raise TypeError(f"{fn}: axis must be an int (0, 1 or 2); got {axis!r}")
    if int(axis) not in (0, 1, 2):
        raise ValueError(f"{fn}: axis must be 0 (z), 1 (y) or 2 (x); got {axis}")
    return int(axis)


class Transport(NamedTuple):
    """A transport property of the pore network along one axis.

    Attributes
    ----------
    value : float
        The property: permeability in the square of the unit of ``spacing`` (m^2 for metres;
        1 darcy is 9.869e-13 m^2), or the formation factor, or the tortuosity (no unit).
    axis : int
        The axis of the flow (0 z, 1 y, 2 x).
    pores : int
        Pores of the clusters that join the two faces, which carry the flow.
    trimmed : int
        Pores left out: in clusters that reach neither face, or one only.
    trimmed_volume : float
        Their share of the pore volume.
    porosity : float
        Pore voxels over the sample's voxels.
    """

    value: float
    axis: int
    pores: int
    trimmed: int
    trimmed_volume: float
    porosity: float


def _solve(net: PoreNetwork, axis: int, kind: str) -> tuple[float, _AxisGraph]:
    """The rate through the network at a unit drop from inlet to outlet (OpenPNM)."""
    op = _openpnm(kind)
    g = _axis_graph(net, axis)
    pn = op.network.Network(coords=g.coords, conns=g.conns)
    phase = op.phase.Phase(network=pn)
    if kind == "permeability":
        phase["throat.hydraulic_conductance"] = g.hydraulic
        alg = op.algorithms.StokesFlow(network=pn, phase=phase)
    else:
        phase["throat.diffusive_conductance"] = g.diffusive
        alg = op.algorithms.FickianDiffusion(network=pn, phase=phase)
    alg.set_value_BC(pores=g.inlet, values=1.0)
    alg.set_value_BC(pores=g.outlet, values=0.0)
    alg.run()
    rate = float(np.asarray(alg.rate(pores=g.inlet)).sum())
    return rate, g


def _sample_section(net: PoreNetwork, axis: int) -> tuple[float, float]:
    """Length along ``axis`` and mean cross-section of the sample (the mask's, if any), in
    units of the finest voxel side, as the conductances."""
    shape, sp = net.regions.shape, voxel_units(net.spacing)[0]
    length = shape[axis] * sp[axis]
    voxels = net.regions.size if net._mask is None else int(np.count_nonzero(net._mask))
    return length, voxels * float(np.prod(sp)) / length


def _transport(
    pore: Any,
    network: PoreNetwork | None,
    axis: Any,
    spacing: Any,
    mask: Any,
    fn: str,
    verbose: bool,
) -> tuple[PoreNetwork, int, float, _AxisGraph]:
    ax = _check_axis(axis, fn)
    if network is None:
        net = pore_network(pore, spacing=spacing, mask=mask, verbose=verbose)
    else:
        if not isinstance(network, PoreNetwork):
            raise TypeError(f"{fn}: network must be a PoreNetwork; got {type(network).__name__}")
        if pore is not None:
            raise TypeError(f"{fn}: give pore or network, not both")
        net = network
    kind = "permeability" if fn == "permeability" else "diffusion"
    with stage(f"{fn}: network solve along axis {ax}", verbose=verbose):
        rate, graph = _solve(net, ax, kind)
    return net, ax, rate, graph


def _result(net: PoreNetwork, ax: int, value: float, graph: _AxisGraph) -> Transport:
    vol = net.pores["volume"]
    trimmed = graph.trimmed
    share = float(vol[trimmed - 1].sum() / vol.sum()) if len(trimmed) else 0.0
    return Transport(float(value), ax, len(graph.kept), len(trimmed), share, net.porosity)


def permeability(
    pore: Any = None,
    *,
    axis: int = 0,
    spacing: Spacing = 1.0,
    mask: Any = None,
    network: PoreNetwork | None = None,
    verbose: bool = False,
) -> Transport:
    """The absolute permeability along an axis, from Stokes flow on the pore network.

    The network (``pore_network``) gets boundary pores on the two faces normal to `axis`;
    clusters that do not join both faces are trimmed (reported in the result). Each throat
    conducts as its conduit does in the network model: two cone frusta in series, from each
    pore's centroid to the throat, with the throat's cross-section and shape factor (see
    Notes). OpenPNM's ``StokesFlow`` then solves the network at a unit pressure drop, and
    ``k = Q mu L / (A dP)`` with ``L`` the sample's length along `axis` and ``A`` its mean
    cross-section (the mask's, if given).

    Parameters
    ----------
    pore : array_like of bool, shape (nz, ny, nx), optional
        True for pore; or give `network`.
    axis : int, optional
        The direction of the flow: 0 (z), 1 (y) or 2 (x).
    spacing : float or (dz, dy, dx), optional
        Voxel size: the permeability is in its unit squared (m^2 with metres).
    mask : array_like of bool, optional
        The sample; outside it is wall.
    network : PoreNetwork, optional
        A network already extracted (its conduit solves are kept and reused for the other
        axes and for ``formation_factor``).
    verbose : bool, optional
        Print a progress line per step.

    Returns
    -------
    Transport
        ``value`` (the permeability), the pores used and trimmed, and the porosity.

    Raises
    ------
    TypeError, ValueError
        As ``pore_network``; `axis` not 0, 1 or 2; no cluster joins the two faces ("no
        percolating path"), on both routes.
    ImportError
        OpenPNM is not installed (the ``pores`` extra).

    Notes
    -----
    A duct of cross-section area ``A`` and shape factor ``G = A / P^2`` conducts
    ``k A^2 G / mu`` per unit length, ``k`` = 3/5, 0.5623 or 1/2 for the triangle, square or
    circle that ``G`` stands for (exact for those shapes; Hagen-Poiseuille for the circle).
    The throat's ``A`` is the projection of its voxel faces on the plane normal to the line
    of centroids (``throats["cross_section"]``), its ``P`` the outline of those faces along
    the solid times pi/4 (the mean length of a staircase over a curve). Each half-conduit
    tapers linearly in inscribed radius from the pore's to the throat's, its cross-section
    keeping the throat's shape; a boundary conduit goes from the centroid to the pore's
    section on the face. A slit (``G`` near 0) is given the triangle's ``k``, which
    overestimates it two- to threefold.

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> _, y, x = np.ogrid[:40, :40, :40]
    >>> tube = np.broadcast_to((y - 20) ** 2 + (x - 20) ** 2 < 10**2, (40, 40, 40))
    >>> k = gk.permeability(tube, axis=0)
    >>> poiseuille = np.pi * 10**4 / 8 / 40**2
    >>> bool(abs(k.value / poiseuille - 1) < 0.1), k.trimmed
    (True, 0)
    """
    fn = "permeability"
    net, ax, rate, graph = _transport(pore, network, axis, spacing, mask, fn, verbose)
    length, section = _sample_section(net, ax)
    unit = voxel_units(net.spacing)[1]
    return _result(net, ax, rate * length / section * unit**2, graph)


def formation_factor(
    pore: Any = None,
    *,
    axis: int = 0,
    spacing: Spacing = 1.0,
    mask: Any = None,
    network: PoreNetwork | None = None,
    verbose: bool = False,
) -> Transport:
    """The formation factor along an axis, from diffusion (or conduction) on the pore network.

    ``F = D0 A / (L G)``: the conductance of the sample full of the free fluid over that of
    its pore space, ``G`` the network's (OpenPNM's ``FickianDiffusion``) at a unit drop with
    boundary pores on the two faces normal to `axis`. Each throat conducts as its conduit
    does in the image: a solve of Laplace's equation on the voxels of its two pores, from
    the plane through one centroid to the plane through the other (normal to the line of
    centroids), the walls and the other pores closed. ``value`` is ``F``, which has no unit.

    Parameters
    ----------
    pore : array_like of bool, shape (nz, ny, nx), optional
        True for pore; or give `network`.
    axis : int, optional
        The direction of the transport: 0 (z), 1 (y) or 2 (x).
    spacing : float or (dz, dy, dx), optional
        Voxel size (lengths in its unit).
    mask : array_like of bool, optional
        The sample; outside it is wall.
    network : PoreNetwork, optional
        A network already extracted (its conduit solves are kept and reused).
    verbose : bool, optional
        Print a progress line per step.

    Returns
    -------
    Transport
        ``value`` (the formation factor), the pores used and trimmed, and the porosity.

    Raises
    ------
    TypeError, ValueError, ImportError
        As ``permeability``.

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> _, y, x = np.ogrid[:40, :40, :40]
    >>> tube = np.broadcast_to((y - 20) ** 2 + (x - 20) ** 2 < 10**2, (40, 40, 40))
    >>> f = gk.formation_factor(tube, axis=0)
    >>> bool(abs(f.value * f.porosity - 1) < 1e-6)              # 1 / porosity for a straight tube
    True
    """
    return _formation(pore, network, axis, spacing, mask, "formation_factor", verbose)


def _formation(
    pore: Any,
    network: PoreNetwork | None,
    axis: Any,
    spacing: Spacing,
    mask: Any,
    fn: str,
    verbose: bool,
) -> Transport:
    """The formation factor's diffusion solve, for `formation_factor` and `tortuosity`."""
    net, ax, rate, graph = _transport(pore, network, axis, spacing, mask, fn, verbose)
    length, section = _sample_section(net, ax)
    return _result(net, ax, section / (length * rate), graph)


def tortuosity(
    pore: Any = None,
    *,
    axis: int = 0,
    spacing: Spacing = 1.0,
    mask: Any = None,
    network: PoreNetwork | None = None,
    verbose: bool = False,
) -> Transport:
    """The tortuosity factor along an axis: ``porosity * formation factor``, from the same
    diffusion solve as ``formation_factor`` (1 for straight tubes along the axis).

    Parameters
    ----------
    pore : array_like of bool, shape (nz, ny, nx), optional
        True for pore; or give `network`.
    axis : int, optional
        The direction of the transport: 0 (z), 1 (y) or 2 (x).
    spacing : float or (dz, dy, dx), optional
        Voxel size (lengths in its unit).
    mask : array_like of bool, optional
        The sample; outside it is wall.
    network : PoreNetwork, optional
        A network already extracted (its conduit solves are kept and reused).
    verbose : bool, optional
        Print a progress line per step.

    Returns
    -------
    Transport
        ``value`` (the tortuosity factor), the pores used and trimmed, and the porosity.

    Raises
    ------
    TypeError, ValueError, ImportError
        As ``permeability``.

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> _, y, x = np.ogrid[:30, :30, :30]
    >>> tube = np.broadcast_to((y - 15) ** 2 + (x - 15) ** 2 < 8**2, (30, 30, 30))
    >>> round(gk.tortuosity(tube, axis=0).value, 6)
    1.0
    """
    f = _formation(pore, network, axis, spacing, mask, "tortuosity", verbose)
    return f._replace(value=f.value * f.porosity)


# -- the whole job, for the command line ------------------------------------------------------


def pores_job(
    path: Any,
    out: Any,
    *,
    spacing: Spacing = 1.0,
    axes: tuple[int, ...] = (0, 1, 2),
    overwrite: bool = False,
    hint: str = "overwrite=True",
    reader: Any = None,
) -> dict[str, Any]:
    """Measure a pore image file into a folder: the tables, the network and its transport.

    ``path`` is a ``.npy``, a ``.npz`` (its first array, or ``im``) or a TIFF stack of a
    boolean pore image (True or nonzero = pore). Writes ``pores.csv``, ``throats.csv``,
    ``network.vtk``, ``pore_sizes.csv`` (the pore size distribution by volume) and
    ``transport.csv`` (permeability, formation factor and tortuosity along each of ``axes``;
    an axis without a percolating path gets NaN and its reason). Every output is checked
    before the image is read (an existing one is refused unless `overwrite`), and the files are
    written only once everything is computed, each to a temporary sibling renamed into place.
    Returns what was written; `hint` is how the caller says "replace", for the message.
    `reader` (a callable of the path, returning the volume) reads every format but ``.npz``
    when given, after the outputs are checked; without it ``.npy`` and TIFF are read here.
    """
    import csv
    import io
    from pathlib import Path

    from ._paths import atomic_path, check_output

    fn = "pores"
    src, dst = Path(path), Path(out)
    dst.mkdir(parents=True, exist_ok=True)
    kinds = {
        "pores.csv": "CSV",
        "throats.csv": "CSV",
        "network.vtk": "VTK",
        "pore_sizes.csv": "CSV",
        "transport.csv": "CSV",
    }
    for name, kind in kinds.items():
        check_output(dst / name, fn=fn, overwrite=overwrite, kind=kind, inputs=[src], hint=hint)
    if src.suffix == ".npz":
        with np.load(src) as z:
            image = z["im"] if "im" in z else z[z.files[0]]
    elif reader is not None:
        image = np.asarray(reader(src))
    elif src.suffix == ".npy":
        image = np.load(src)
    else:
        import tifffile

        image = tifffile.imread(src)
    pore = np.asarray(image) if image.dtype == np.bool_ else np.asarray(image) != 0
    net = pore_network(pore, spacing=spacing)
    psd = pore_size_distribution(local_thickness(pore, spacing=spacing))
    rows = []
    for axis in axes:
        try:
            k = permeability(network=net, axis=axis)
            f = formation_factor(network=net, axis=axis)
            rows.append([axis, k.value, f.value, f.value * f.porosity, k.trimmed, ""])
        except ValueError as e:
            rows.append([axis, np.nan, np.nan, np.nan, 0, str(e)])
    text = io.StringIO()
    w = csv.writer(text, lineterminator="\n")
    w.writerow(["axis", "permeability", "formation_factor", "tortuosity", "trimmed", "note"])
    w.writerows(rows)
    tables = {"pores.csv": net.pores, "throats.csv": net.throats}
    tables["pore_sizes.csv"] = psd.to_table()
    for name, table in tables.items():
        table.to_csv(dst / name, overwrite=overwrite)
    net.to_vtk(dst / "network.vtk", overwrite=overwrite)
    with atomic_path(dst / "transport.csv", fn=fn) as tmp:
        tmp.write_text(text.getvalue())
    return {"network": net, "pore_sizes": psd, "transport": rows, "folder": dst}
