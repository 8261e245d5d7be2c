"""Native core of grainkit.local_thickness (src/native/porecore.cpp). Arrays are C-contiguous
(``image`` only along its rows: it is read in place); the output is written in place; the
interpreter lock is released and Ctrl-C honoured."""

import numpy as np
import numpy.typing as npt

_simd_level: str

def squared_distance(
    image: npt.NDArray[np.uint8],
    out: npt.NDArray[np.float32],
    dz: float,
    dy: float,
    dx: float,
    solid: bool,
    threads: int,
) -> None: ...
def covering_radius2(
    dist2: npt.NDArray[np.float32],
    out: npt.NDArray[np.float32],
    dz: float,
    dy: float,
    dx: float,
    scale: float,
) -> int: ...
