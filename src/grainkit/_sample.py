"""The sample in a scan: which voxels belong to the core (or the container's contents).

A tomogram of a soil core or a sand specimen holds the sample in air or resin; voxels outside it
are neither pore nor grain. ``sample_mask`` finds it from the grey levels alone, either as a
cylinder along z (a core, a triaxial specimen) or as the largest connected region that is not
background.
"""

from __future__ import annotations

import math
from typing import Any, NamedTuple

import numpy as np

from ._labels import is_dask
from ._progress import stage

_FN = "sample_mask"
SHAPES = ("cylinder", "largest")

#: Planes averaged into one projection when the cylinder is fitted: enough to average the grains
#: of a slab into a grey level clearly above the air's, few enough to follow a tilted axis.
SLAB = 16


class Cylinder(NamedTuple):
    """A cylinder along z: its axis through ``(centre_y + slope_y * z, centre_x + slope_x * z)``."""

    centre_y: float
    centre_x: float
    slope_y: float
    slope_x: float
    radius: float

    def axis_at(self, z: Any) -> tuple[Any, Any]:
        """The axis's (y, x) in plane ``z``."""
        return self.centre_y + self.slope_y * z, self.centre_x + self.slope_x * z

    def inside(self, shape: tuple[int, ...], origin: tuple[int, ...], margin: float) -> np.ndarray:
        """The voxels of a block of ``shape`` at ``origin`` whose centres lie inside the radius
        less ``margin``; computed per block, so every chunking paints the same voxels."""
        z = np.arange(origin[0], origin[0] + shape[0], dtype=np.float64)[:, None, None]
        y = np.arange(origin[1], origin[1] + shape[1], dtype=np.float64)[None, :, None]
        x = np.arange(origin[2], origin[2] + shape[2], dtype=np.float64)[None, None, :]
        cy, cx = self.axis_at(z)
        r = max(self.radius - margin, 0.0)
        out: np.ndarray = (y - cy) ** 2 + (x - cx) ** 2 <= r * r
        return out


def _check(grey: Any, shape: Any, margin: Any, solid: Any) -> None:
    dtype = getattr(grey, "dtype", None)
    ndim = getattr(grey, "ndim", None)
    if dtype is None or ndim is None:
        raise TypeError(f"{_FN}: grey must be a NumPy or dask array; got {type(grey).__name__}")
    if np.dtype(dtype).kind not in "uif":
        raise TypeError(f"{_FN}: grey must hold real grey levels; got dtype {dtype}")
    if ndim != 3:
        raise ValueError(f"{_FN}: grey must be 3-D (z, y, x); got shape {tuple(grey.shape)}")
    if min(grey.shape) < 1:
        raise ValueError(f"{_FN}: grey must not be empty; got shape {tuple(grey.shape)}")
    if shape not in SHAPES:
        raise ValueError(f"{_FN}: shape must be one of {SHAPES}; got {shape!r}")
    if isinstance(margin, bool) or not isinstance(margin, (int, float, np.integer, np.floating)):
        raise TypeError(f"{_FN}: margin must be a number of voxels; got {margin!r}")
    if not math.isfinite(margin) or margin < 0:
        raise ValueError(f"{_FN}: margin must be finite and >= 0; got {margin}")
    if solid not in ("bright", "dark"):
        raise ValueError(f"{_FN}: solid must be 'bright' or 'dark'; got {solid!r}")


def _otsu(values: np.ndarray) -> float:
    """Otsu's threshold of ``values`` (finite), on 256 bins over their range."""
    from skimage.filters import threshold_otsu

    lo, hi = float(values.min()), float(values.max())
    if lo == hi:
        return lo
    counts, edges = np.histogram(values, bins=256, range=(lo, hi))
    centres = 0.5 * (edges[:-1] + edges[1:])
    return float(threshold_otsu(hist=(counts, centres)))


def _slab_projection(slab: np.ndarray, bright: bool) -> np.ndarray:
    """The mean grey level of each (y, x) column of a slab, the sample bright."""
    m = slab.astype(np.float64).mean(axis=0)
    if not np.isfinite(m).all():
        raise ValueError(f"{_FN}: grey holds NaN or infinite values")
    return m if bright else -m


def _disc(projection: np.ndarray, threshold: float) -> tuple[float, float, float] | None:
    """Centre (y, x) and radius of the largest bright region of one projection, holes filled."""
    from scipy import ndimage
    from skimage.morphology import convex_hull_image

    fg = ndimage.binary_fill_holes(projection > threshold)
    lab, n = ndimage.label(fg)
    if n == 0:
        return None
    sizes = np.bincount(lab.ravel())[1:]
    # The convex hull: pores that open onto the sample's surface dent the region's outline,
    # and a core's cross-section is convex.
    region = convex_hull_image(lab == int(np.argmax(sizes)) + 1)
    ys, xs = np.nonzero(region)
    return float(ys.mean()), float(xs.mean()), math.sqrt(len(ys) / math.pi)


def fit_cylinder(grey: Any, *, solid: str = "bright", verbose: bool = False) -> Cylinder:
    """Fit a cylinder along z to the sample in ``grey`` (see `sample_mask`)."""
    _check(grey, "cylinder", 0.0, solid)
    nz = grey.shape[0]
    starts = list(range(0, nz, SLAB))
    with stage(f"{_FN}: projections of {len(starts)} slabs", verbose=verbose):
        bright = solid == "bright"
        if is_dask(grey):
            import dask

            # Each task is handed its slab whole, as a NumPy array, so that the mean does not
            # depend on the chunks; the slabs are computed together, on the active scheduler.
            project = dask.delayed(_slab_projection)
            tasks = [project(grey[z0 : z0 + SLAB], bright) for z0 in starts]
            projections = list(dask.compute(*tasks))
        else:
            projections = [
                _slab_projection(np.asarray(grey[z0 : z0 + SLAB]), bright) for z0 in starts
            ]
    t = _otsu(np.concatenate([p.ravel() for p in projections]))
    fits = [(z0, _disc(p, t)) for z0, p in zip(starts, projections, strict=True)]
    found = [(z0 + (min(z0 + SLAB, nz) - z0 - 1) / 2, f) for z0, f in fits if f is not None]
    if not found:
        raise ValueError(f"{_FN}: no sample found: the scan has a single grey level")
    z = np.array([f[0] for f in found])
    cy = np.array([f[1][0] for f in found])
    cx = np.array([f[1][1] for f in found])
    radius = float(np.median([f[1][2] for f in found]))
    if len(found) >= 2:
        slope_y, centre_y = np.polyfit(z, cy, 1)
        slope_x, centre_x = np.polyfit(z, cx, 1)
    else:
        slope_y = slope_x = 0.0
        centre_y, centre_x = float(cy[0]), float(cx[0])
    return Cylinder(float(centre_y), float(centre_x), float(slope_y), float(slope_x), radius)


def sample_mask(
    grey: Any,
    *,
    shape: str = "cylinder",
    margin: float = 1.0,
    solid: str = "bright",
    closing: int = 4,
    verbose: bool = False,
) -> Any:
    """The voxels of the sample in a scan: True inside the core, False in the air around it.

    Parameters
    ----------
    grey : array_like or dask.array.Array, shape (nz, ny, nx)
        The scan: integer or float grey levels, the sample (grains and the pores between
        them) surrounded by air, resin or the inside of a container.
    shape : {"cylinder", "largest"}, optional
        ``"cylinder"``: a cylinder along z (a core, a triaxial specimen), its axis allowed to
        lean. The scan is averaged over slabs of 16 planes; each slab's projection is
        thresholded (Otsu's threshold of all projections together), and the convex hull of its
        largest region (pores opening onto the surface dent the outline) gives a centre (its
        centroid) and a radius (from its area). The axis is the
        least-squares line through the centres, the radius the median of the radii.
        ``"largest"``: the largest connected region that is not background: the solid (Otsu's
        threshold of the scan), closed with a ball of radius `closing`, its holes filled plane
        by plane, its largest 6-connected region kept. NumPy only (it labels the whole
        volume); on a dask array it is refused.
    margin : float, optional
        Voxels taken off the sample's boundary, so that the partial-volume voxels of the wall
        (or the container) stay outside. For ``"cylinder"`` the radius shrinks by `margin`; for
        ``"largest"`` the region is eroded by ``round(margin)`` voxels.
    solid : {"bright", "dark"}, optional
        Whether the grains are brighter than the air (the usual case) or darker.
    closing : int, optional
        For ``"largest"``: the closing radius in voxels, larger than the pores that open onto
        the sample's surface.
    verbose : bool, optional
        Print the fitted cylinder and a progress line per step.

    Returns
    -------
    ndarray of bool, or a lazy dask array of bool with the chunks of `grey`
        True inside the sample. For ``"cylinder"`` on a dask array, each chunk is painted from
        the fitted cylinder, and the result equals the NumPy call's.

    Raises
    ------
    TypeError
        `grey` is not a real-valued array; `margin` is not a number; ``shape="largest"`` on a
        dask array.
    ValueError
        `grey` is not 3-D or is empty; `shape`, `margin` or `solid` is out of range; `grey`
        holds NaN or infinite values; no sample is found (a single grey level).

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> z, y, x = np.mgrid[:32, :64, :64]
    >>> rng = np.random.default_rng(0)
    >>> core = (y - 31.5) ** 2 + (x - 30.5) ** 2 < 24**2
    >>> grey = np.where(core & (rng.random(core.shape) < 0.6), 200, 40).astype(np.uint8)
    >>> mask = gk.sample_mask(grey, margin=0)
    >>> round(float(np.sqrt(mask[0].sum() / np.pi)))
    24
    """
    _check(grey, shape, margin, solid)
    if shape == "largest":
        if is_dask(grey):
            raise TypeError(
                f"{_FN}: shape='largest' labels the whole volume and takes a NumPy array; "
                "use shape='cylinder' on a dask array, or compute a NumPy mask"
            )
        return _largest(np.asarray(grey), float(margin), solid, int(closing), verbose)
    cyl = fit_cylinder(grey, solid=solid, verbose=verbose)
    if verbose:
        import sys

        print(
            f"{_FN}: cylinder of radius {cyl.radius:.2f} voxels, axis at (y, x) = "
            f"({cyl.centre_y:.2f}, {cyl.centre_x:.2f}) + z * ({cyl.slope_y:.4f}, "
            f"{cyl.slope_x:.4f})",
            file=sys.stderr,
        )
    if is_dask(grey):
        import dask.array as da

        def paint(block_info: Any = None) -> np.ndarray:
            info = block_info[None]
            origin = tuple(lo for lo, _ in info["array-location"])
            return cyl.inside(tuple(info["chunk-shape"]), origin, float(margin))

        return da.map_blocks(paint, chunks=grey.chunks, dtype=bool, meta=np.zeros((0,) * 3, bool))
    return cyl.inside(tuple(grey.shape), (0, 0, 0), float(margin))


def _largest(grey: np.ndarray, margin: float, solid: str, closing: int, verbose: bool) -> Any:
    from scipy import ndimage
    from skimage.morphology import ball

    if isinstance(closing, bool) or closing < 0:
        raise ValueError(f"{_FN}: closing must be an int >= 0; got {closing}")
    g = grey.astype(np.float32)
    if not np.isfinite(g).all():
        raise ValueError(f"{_FN}: grey holds NaN or infinite values")
    t = _otsu(g.ravel())
    with stage(f"{_FN}: largest region", verbose=verbose):
        fg = g > t if solid == "bright" else g < t
        if closing:
            # Pad so that the closing does not stick the sample to the volume's faces.
            pad = closing + 1
            fg = ndimage.binary_closing(np.pad(fg, pad), ball(closing))[
                pad:-pad, pad:-pad, pad:-pad
            ]
        for z in range(fg.shape[0]):
            fg[z] = ndimage.binary_fill_holes(fg[z])
        lab, n = ndimage.label(fg)
        if n == 0:
            raise ValueError(f"{_FN}: no sample found: no voxel above the threshold {t:g}")
        sizes = np.bincount(lab.ravel())[1:]
        out: np.ndarray = lab == int(np.argmax(sizes)) + 1
        if round(margin) > 0:
            out = ndimage.binary_erosion(out, iterations=round(margin))
    return out
