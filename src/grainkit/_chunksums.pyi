"""Per-block tables for grainkit's blockwise work, the compiled helper of src/native/chunksums.cpp.

A block is a uint32 ndarray of three axes whose rows are contiguous (a view of a larger volume is
read in place); every function releases the GIL.
"""

import numpy as np
import numpy.typing as npt

_simd_level: str

def chunk_sums(
    block: npt.NDArray[np.uint32], z0: int, y0: int, x0: int
) -> tuple[
    npt.NDArray[np.uint32],
    npt.NDArray[np.uint64],
    npt.NDArray[np.uint64],
    npt.NDArray[np.uint64],
    npt.NDArray[np.int64],
]: ...
def chunk_labels(block: npt.NDArray[np.uint32]) -> npt.NDArray[np.uint32]: ...
def chunk_contacts(
    block: npt.NDArray[np.uint32],
    z0: int,
    z1: int,
    y0: int,
    y1: int,
    x0: int,
    x1: int,
    gz0: int,
    gy0: int,
    gx0: int,
    gny: int,
    gnx: int,
) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.int64]]: ...
def last_foreign(
    block: npt.NDArray[np.uint32], z0: int, z1: int, y0: int, y1: int, x0: int, x1: int
) -> npt.NDArray[np.uint32]: ...
