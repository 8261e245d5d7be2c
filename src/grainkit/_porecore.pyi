"""Native core of grainkit.local_thickness (src/native/porecore.cpp). Arrays are C-contiguous;
the output is written in place; the interpreter lock is released and Ctrl-C honoured."""

import numpy as np
import numpy.typing as npt

def covering_radius2(
    dist2: npt.NDArray[np.float32], out: npt.NDArray[np.float32], dz: float, dy: float, dx: float
) -> int: ...
