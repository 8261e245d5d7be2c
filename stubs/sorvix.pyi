"""Type stubs for the ``sorvix`` extension module: measurements on fields and surfaces.

Positional arguments only; outputs are NumPy arrays of exactly the stated dtype, written in place.
"""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

def computeCorrelationFunction(
    field: ArrayLike, correlation: NDArray[np.float64], gridStep: int, numThreads: int, /
) -> None: ...
def computeCurvatures(
    triangles: NDArray[np.integer] | Sequence[Sequence[SupportsIndex]],
    vertices: NDArray[np.floating] | NDArray[np.integer] | Sequence[Sequence[SupportsFloat]],
    /,
) -> list[list[float]]: ...
def porosityFieldBinary(
    image: ArrayLike, nodes: ArrayLike, halfWidths: ArrayLike, porosity: NDArray[np.float32], /
) -> None: ...
