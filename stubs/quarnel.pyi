"""Type stubs for the ``quarnel`` extension module: measuring and mapping label volumes.

Every function takes positional arguments only and returns ``None``; outputs are NumPy arrays of
exactly the stated dtype, written in place. Read-only arguments accept any array-like.
"""

import numpy as np
from numpy.typing import ArrayLike, NDArray

def boundingBoxes(labels: ArrayLike, boxes: NDArray[np.uint16], /) -> None: ...
def volumes(labels: ArrayLike, boxes: ArrayLike, voxelCounts: NDArray[np.uint32], /) -> None: ...
def centresOfMass(
    labels: ArrayLike, boxes: ArrayLike, centres: NDArray[np.float32], minVolume: int, /
) -> None: ...
def momentOfInertia(
    labels: ArrayLike,
    boxes: ArrayLike,
    centres: ArrayLike,
    eigenValues: NDArray[np.float32],
    eigenVectors: NDArray[np.float32],
    /,
) -> None: ...
def labelToFloat(
    labels: ArrayLike, labelValues: ArrayLike, valueVolume: NDArray[np.float32], /
) -> None: ...
def relabel(labels: NDArray[np.uint32], labelMap: ArrayLike, /) -> None: ...
def tetPixelLabel(
    labels: NDArray[np.uint32],
    connectivity: ArrayLike,
    nodeCoordinates: ArrayLike,
    numThreads: int,
    /,
) -> None: ...
def setVoronoi(
    labels: ArrayLike,
    distanceMap: ArrayLike,
    voronoiLabels: NDArray[np.uint32],
    offsets: ArrayLike,
    shellIndex: ArrayLike,
    /,
) -> None: ...
def labelContacts(
    labels: ArrayLike,
    contactVolume: NDArray[np.uint32],
    contactCounts: NDArray[np.uint8],
    contactTable: NDArray[np.uint32],
    contactPairs: NDArray[np.uint32],
    /,
) -> None: ...
