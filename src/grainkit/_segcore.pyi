"""Native steps of grainkit.segment (src/native/segment.cpp). Arrays are C-contiguous; outputs
are written in place; the interpreter lock is released and Ctrl-C honoured."""

import numpy as np
import numpy.typing as npt

def distance_squared(
    solid: npt.NDArray[np.uint8], dist2: npt.NDArray[np.float32], dz: float, dy: float, dx: float
) -> None: ...
def separate(
    dist2: npt.NDArray[np.float32], labels: npt.NDArray[np.uint32], h: float, min_volume: int
) -> int: ...
def gaussian_u8(
    image: npt.NDArray[np.uint8], out: npt.NDArray[np.float32], sigma: float, radius: int
) -> None: ...
def gaussian_u16(
    image: npt.NDArray[np.uint16], out: npt.NDArray[np.float32], sigma: float, radius: int
) -> None: ...
def gaussian_f32(
    image: npt.NDArray[np.float32], out: npt.NDArray[np.float32], sigma: float, radius: int
) -> None: ...
def histogram(
    values: npt.NDArray[np.float32], counts: npt.NDArray[np.int64], lo: float, hi: float
) -> None: ...
def block_basins(
    dist2: npt.NDArray[np.float32], box: npt.NDArray[np.int64], sides: npt.NDArray[np.float64]
) -> tuple[
    npt.NDArray[np.uint32],
    npt.NDArray[np.uint64],
    npt.NDArray[np.uint8],
    npt.NDArray[np.float32],
    npt.NDArray[np.uint64],
    npt.NDArray[np.uint64],
    tuple[npt.NDArray[np.uint64], npt.NDArray[np.float32], npt.NDArray[np.uint64]],
    tuple[npt.NDArray[np.uint64], npt.NDArray[np.float32], npt.NDArray[np.uint64]],
]: ...
def merge_basins(
    peak: npt.NDArray[np.float32],
    at: npt.NDArray[np.uint64],
    pairs: npt.NDArray[np.uint64],
    d2: npt.NDArray[np.float32],
    sat: npt.NDArray[np.uint64],
    h: float,
) -> npt.NDArray[np.uint32]: ...
def separate_u16(
    dist2: npt.NDArray[np.uint16], labels: npt.NDArray[np.uint32], h: float, min_volume: int
) -> int: ...
def separate_spaced(
    dist2: npt.NDArray[np.float32],
    labels: npt.NDArray[np.uint32],
    h: float,
    min_volume: int,
    dz: float,
    dy: float,
    dx: float,
) -> int: ...
