"""Type stubs for the ``sorvix`` extension module: measurements on fields and surfaces.

Positional arguments only; outputs are NumPy arrays of exactly the stated dtype, written in place.
Read-only arguments accept any array-like and are cast; a wrong argument raises before anything
is written.
"""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

def computeCorrelationFunction(
    field: ArrayLike, correlation: NDArray[np.float64], gridStep: int, numThreads: int, /
) -> None:
    """Radial correlation function of a 3-D field: mean of ``f(p) * f(q)`` per pair distance.

    ``p`` runs over the centres of a sub-grid of spacing `gridStep` whose whole window lies in the
    field, ``q`` over the voxels of a sphere around it; the radius is chosen from the row count
    (``nRows = 50`` gives radius 8, a 17^3 window). Nothing is subtracted or normalised: for a
    0/1 field, row ``j`` is the fraction of pairs at that distance with both ends 1. A distance
    no pair reaches gives NaN. Runs on OpenMP threads; the result is the same bit for bit for
    every thread count.

    Parameters
    ----------
    field : float32, (s0, s1, s2)
        Field indexed ``[z][y][x]``; a 2-D image is ``(1, Y, X)``. Read; cast to float32.
    correlation : float64, (nRows, 2)
        Written, every row: column 0 the ``j``-th smallest distinct distance (float32-rounded
        ``sqrt(n)``, row 0 is 0), column 1 the mean product over the pairs at that distance.
    gridStep : int
        Spacing of the centres along every axis, 1 to 65535.
    numThreads : int
        OpenMP threads; 0 is the runtime's default.

    Raises
    ------
    TypeError
        `correlation` not an ndarray or not float64; a float, negative or string `gridStep` or
        `numThreads`; a keyword argument.
    ValueError
        `correlation` not (nRows, 2), more than 65534 rows, not C-contiguous or read-only;
        `field` not 3-D or with an axis of 0 or more than 65535 voxels; `gridStep` of 0; a field
        with too few distinct distances for nRows rows (the message says how many it supplies).
    """

def computeCurvatures(
    triangles: NDArray[np.integer] | Sequence[Sequence[SupportsIndex]],
    vertices: NDArray[np.floating] | NDArray[np.integer] | Sequence[Sequence[SupportsFloat]],
    /,
) -> list[list[float]]:
    """Per-vertex mean curvature, Gaussian curvature and mixed area of a triangle mesh.

    ``K = (2 pi - sum of angles at v) / A`` and ``H`` is the length of the mean-curvature vector,
    negative when it points against the vertex normal: with corners counter-clockwise seen from
    outside, ``H`` is about ``-1/r`` on a sphere of radius ``r``. Vertices in no triangle give
    ``[nan, inf, 0.0]``; degenerate triangles give NaN rows; no error is raised for geometry.
    Runs on the calling thread.

    Parameters
    ----------
    triangles : integer, (nT, 3)
        Corner indices into `vertices`, 0 to 4294967295 (nested lists or a 2-D array; floats
        are refused). Read.
    vertices : float, (nV, 3)
        Coordinates of each vertex (nested lists or a 2-D array). Read.

    Returns
    -------
    list of nV lists [H, K, A]
        Mean curvature, Gaussian curvature (inverse coordinate units) and mixed area (squared
        units) per vertex.

    Raises
    ------
    TypeError
        A table or row that is not a sequence; a float, negative or too large corner index; a
        string coordinate.
    ValueError
        A row with fewer than three entries; a corner index of nV or more (naming the row).
    """

def porosityFieldBinary(
    image: ArrayLike, nodes: ArrayLike, halfWidths: ArrayLike, porosity: NDArray[np.float32], /
) -> None:
    """Local porosity at nodes: mean pore value of the cube of half width g around each node.

    Voxel values 0..100 count as they are, 101..254 as 100, and 255 is left out of every mean.
    The window is clipped to the image and the mean taken over its counted voxels, as
    ``float32(sum) / float32(count)``; a window with no counted voxel gives NaN. Runs on the
    calling thread.

    Parameters
    ----------
    image : uint8, (nz, ny, nx)
        Pore values (0/1 gives a fraction, 0/100 a percentage). Read; cast.
    nodes : int32, (N, 3)
        Window centres ``(z, y, x)``, inside or outside the image. Read; cast.
    halfWidths : int32, (N,) or more
        Half width of each node's window. Read; cast.
    porosity : float32, (N,) or more
        Written: ``porosity[0:N]``; the rest is untouched.

    Raises
    ------
    TypeError
        `porosity` not an ndarray or not float32 (e.g. a list).
    ValueError
        `image` not 3-D; `nodes` not (N, 3); `halfWidths` or `porosity` with fewer than N
        entries; `porosity` not C-contiguous, misaligned or read-only.
    """
