"""Type stubs for the ``quarnel`` extension module: measuring and mapping label volumes.

Every function takes positional arguments only and returns ``None``; outputs are NumPy arrays of
exactly the stated dtype, C-contiguous and writable, written in place. Read-only arguments accept
any array-like and are cast. Kernels never clear their outputs: what a kernel does not write keeps
your value, so pass zero-filled arrays. A wrong argument raises before anything is written.
"""

import numpy as np
from numpy.typing import ArrayLike, NDArray

def boundingBoxes(labels: ArrayLike, boxes: NDArray[np.uint16], /) -> None:
    """Bounding box of every label, one row per label number.

    Parameters
    ----------
    labels : uint32, (nz, ny, nx)
        Label volume, 0 is background. Read. At most 65536 voxels along each axis.
    boxes : uint16, (L, 6)
        Written, rows 1 to L - 1: ``(zmin, zmax, ymin, ymax, xmin, xmax)``, inclusive. A label
        that does not occur gets ``(nz - 1, 0, ny - 1, 0, nx - 1, 0)``. Row 0 is never written.

    Raises
    ------
    TypeError
        `boxes` not an ndarray or not uint16; a keyword argument.
    ValueError
        A label of L or more (naming it and where it is); `labels` not 3-D; `boxes` not (L, 6),
        not C-contiguous or read-only; an axis longer than 65536 voxels.
    """

def volumes(labels: ArrayLike, boxes: ArrayLike, voxelCounts: NDArray[np.uint32], /) -> None:
    """Voxel count of every label, scanned inside its bounding box.

    Parameters
    ----------
    labels : uint32, (nz, ny, nx)
        Label volume. Read.
    boxes : uint16, (L, 6)
        Boxes as ``boundingBoxes`` wrote them. Read.
    voxelCounts : uint32, (L,)
        Written, entries 1 to L - 1: the number of voxels equal to ``r`` inside box ``r``.
        Entry 0 is never written; labels of L or more are not counted.

    Raises
    ------
    TypeError
        `voxelCounts` not an ndarray or not uint32.
    ValueError
        `labels` not 3-D; `boxes` not (L, 6); `voxelCounts` with fewer than L entries, not
        C-contiguous or read-only; a scanned box row reaching outside the volume.
    """

def centresOfMass(
    labels: ArrayLike, boxes: ArrayLike, centres: NDArray[np.float32], minVolume: int, /
) -> None:
    """Centre of mass ``(z, y, x)`` of every label, in voxel indices.

    Parameters
    ----------
    labels : uint32, (nz, ny, nx)
        Label volume. Read.
    boxes : uint16, (L, 6)
        Boxes as ``boundingBoxes`` wrote them. Read.
    centres : float32, (L, 3)
        Written, rows 1 to L - 1: the mean voxel index of label ``r`` (exact integer sums,
        divided in double, rounded once to float32). ``(0, 0, 0)`` for a label with fewer than
        `minVolume` voxels; NaN for an absent label when ``minVolume <= 0``.
    minVolume : int
        Smallest voxel count for which a centre is computed.

    Raises
    ------
    TypeError
        `centres` not an ndarray or not float32; a float `minVolume`.
    ValueError
        `labels` not 3-D; `boxes` not (L, 6); `centres` with fewer than L rows, not
        C-contiguous or read-only; a scanned box row reaching outside the volume.
    """

def momentOfInertia(
    labels: ArrayLike,
    boxes: ArrayLike,
    centres: ArrayLike,
    eigenValues: NDArray[np.float32],
    eigenVectors: NDArray[np.float32],
    /,
) -> None:
    """Principal moments and axes of the inertia tensor of every label about its centre.

    Every voxel is a unit mass at its integer index; moments are in voxel^2, not divided by the
    count. A row whose centre has a coordinate equal to 0 is skipped and keeps your values (row
    0, labels below ``minVolume``, and also a label centred exactly on a plane z, y or x = 0).

    Parameters
    ----------
    labels : uint32, (nz, ny, nx)
        Label volume. Read.
    boxes : uint16, (L, 6)
        Boxes as ``boundingBoxes`` wrote them. Read.
    centres : float32, (L, 3)
        Centres as ``centresOfMass`` wrote them. Read.
    eigenValues : float32, (L, 3)
        Written: principal moments, largest first.
    eigenVectors : float32, (L, 9) or (L, 3, 3)
        Written: ``eigenVectors[r, k]`` is the unit axis ``(z, y, x)`` of ``eigenValues[r, k]``;
        the axis of the smallest moment is the long axis. Nine zeros for a single voxel.

    Raises
    ------
    TypeError
        An output not an ndarray or not float32.
    ValueError
        `labels` not 3-D; `boxes` not (L, 6); an output with fewer than L rows, not
        C-contiguous or read-only; a scanned box row reaching outside the volume.
    """

def labelToFloat(
    labels: ArrayLike, labelValues: ArrayLike, valueVolume: NDArray[np.float32], /
) -> None:
    """Map every labelled voxel to a per-label value: ``valueVolume = labelValues[labels]``.

    A voxel of label ``a`` is mapped when ``1 <= a < M``; background and labels of M or more
    keep what you put in `valueVolume`. The 32 bits are copied unchanged (NaN payloads too).
    Runs on OpenMP's default number of threads; the result does not depend on it.

    Parameters
    ----------
    labels : uint32, (nz, ny, nx)
        Label volume. Read.
    labelValues : float32, (M,)
        Entry ``a`` is the value of label ``a``; entry 0 is never read. Read.
    valueVolume : float32, (nz, ny, nx)
        Written where the label is mapped; prefill it with the value wanted elsewhere.

    Raises
    ------
    TypeError
        `valueVolume` not an ndarray or not float32.
    ValueError
        `labels` not 3-D; `labelValues` not 1-D; `valueVolume` of another shape, not
        C-contiguous, read-only, or sharing memory with an input.
    """

def relabel(labels: NDArray[np.uint32], labelMap: ArrayLike, /) -> None:
    """Renumber labels in place: every voxel of label ``a`` becomes ``labelMap[a]``.

    Labels ``1 <= a < M`` are mapped. Each voxel is looked up once, with the label it had when
    the call began, so chains are not followed. A map entry of 0 turns the label into
    background; background and labels of M or more are left alone. Runs on the calling thread.

    Parameters
    ----------
    labels : uint32, (nz, ny, nx)
        Label volume, read and written in place.
    labelMap : uint32, (M,)
        Entry ``a`` is the new label of label ``a``; entry 0 is never read. Cast from any
        array-like.

    Raises
    ------
    TypeError
        `labels` not an ndarray of exactly uint32 (int64, big-endian uint32, a list).
    ValueError
        `labels` not 3-D, not C-contiguous or read-only; `labelMap` not 1-D.
    """

def tetPixelLabel(
    labels: NDArray[np.uint32],
    connectivity: ArrayLike,
    nodeCoordinates: ArrayLike,
    numThreads: int,
    /,
) -> None:
    """Rasterise a tetrahedral mesh: voxels whose grid point is in tetrahedron ``t`` get ``t``.

    Voxel ``(z, y, x)`` is the point with exactly those coordinates; faces, edges and nodes
    count as inside (exact single-precision test, the same on every machine). Tetrahedron 0
    writes 0, so prefill `labels` with a background of your own (e.g. ``0xFFFFFFFF``); voxels in
    no tetrahedron keep your values. With one thread a shared voxel ends with the highest number.

    Parameters
    ----------
    labels : uint32, (nz, ny, nx)
        Written: ``t`` at the voxels of tetrahedron ``t``.
    connectivity : uint32, (T, 4)
        Row ``t`` holds the four node numbers of tetrahedron ``t``. Read.
    nodeCoordinates : float32, (N, 3)
        Row ``n`` holds ``(z, y, x)`` of node ``n`` in voxel units; may lie outside the volume.
        Read.
    numThreads : int
        Threads to use; 0 lets OpenMP choose.

    Raises
    ------
    TypeError
        `labels` not an ndarray or not uint32; a float `numThreads`.
    ValueError
        `connectivity` not (T, 4) or `nodeCoordinates` not (N, 3); a node number of N or more;
        a negative `numThreads`; `labels` not 3-D, not C-contiguous, read-only, or sharing memory
        with an input.
    """

def setVoronoi(
    labels: ArrayLike,
    distanceMap: ArrayLike,
    voronoiLabels: NDArray[np.uint32],
    offsets: ArrayLike,
    shellIndex: ArrayLike,
    /,
) -> None:
    """Grow labels into the pore space: each pore voxel takes the label of the nearest surface.

    With ``D = len(shellIndex) - 1`` (the reach), the D voxel layers next to each face are never
    written. Elsewhere, with ``g = distanceMap[z, y, x]``: ``g == 0`` copies the label; for
    ``0 < g < D`` the rows ``shellIndex[floor(g)]`` to ``shellIndex[floor(g) + 1]`` of `offsets`
    are tried in order and the first that lands on a label gives it; otherwise the voxel is not
    written. Ties go to the earlier row. Runs on OpenMP threads; the result does not depend on
    their number.

    Parameters
    ----------
    labels : uint32, (nz, ny, nx)
        Label volume. Read.
    distanceMap : float32, (nz, ny, nx)
        Distance to the nearest labelled voxel, 0 on labelled voxels. Read.
    voronoiLabels : uint32, (nz, ny, nx)
        Written; pass zeros.
    offsets : int32, (K, 3)
        Displacements ``(dz, dy, dx)`` sorted by length (``grainkit.shell_table``). Read.
    shellIndex : int32, (D + 1,)
        ``shellIndex[d]`` is the first row of `offsets` of length at least ``d``. Read.

    Raises
    ------
    TypeError
        `voronoiLabels` not an ndarray or not uint32.
    ValueError
        Shapes that differ from `labels`; `voronoiLabels` not C-contiguous, read-only or sharing
        memory with an input; `offsets` not (K, 3) or with a component beyond +-D; `shellIndex`
        not 1-D, empty, longer than 65536 or naming no row of `offsets`; an extent of D or less.
    """

def labelContacts(
    labels: ArrayLike,
    contactVolume: NDArray[np.uint32],
    contactCounts: NDArray[np.uint8],
    contactTable: NDArray[np.uint32],
    contactPairs: NDArray[np.uint32],
    /,
) -> None:
    """Find and number the pairs of labels that touch corner to corner.

    Interior voxels are scanned in C order against their eight diagonal neighbours; each pair
    gets the next number (1, 2, ...) the first time it is met. A row of `contactTable` holds
    ``H = min(W // 2, 255)`` slots; a pair is not recorded when either row is full. Allocate
    ``L = labels.max() + 1`` rows and ``L * H // 2 + 1`` pair rows, all zero-filled. Runs on the
    calling thread.

    Parameters
    ----------
    labels : uint32, (nz, ny, nx)
        Label volume. Read.
    contactVolume : uint32, (nz, ny, nx)
        Written at voxels with a foreign diagonal neighbour: the number of the contact with the
        last one, or 0 when that pair was not recorded. Other voxels are untouched.
    contactCounts : uint8, (L,)
        Read and written: filled slots per label; pass zeros.
    contactTable : uint32, (L, W)
        Read and written: slot ``k`` of row ``a`` is columns ``2k`` (partner) and ``2k + 1``
        (contact number).
    contactPairs : uint32, (C + 1, 2)
        Written: row ``N`` is (smaller, larger label) of contact ``N``.

    Raises
    ------
    TypeError
        A written array not an ndarray or of another dtype.
    ValueError
        Shapes that do not fit; an output not C-contiguous, read-only or sharing memory; a label
        of L or more; a count above H; a contact that would not fit in `contactPairs`. The call
        leaves every array as it was.
    """
