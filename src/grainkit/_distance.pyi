"""Exact distance map and nearest-label transform (src/native/distance.cpp). Labels are read in
place (rows contiguous, planes and rows of any stride; a signed volume as its unsigned view);
outputs are writable C-contiguous arrays of the labels' shape, sharing no memory with them,
written in place; the interpreter lock is released and Ctrl-C honoured."""

import numpy as np
import numpy.typing as npt

def distance_map_uint8(
    labels: npt.NDArray[np.uint8],
    out: npt.NDArray[np.float32],
    dz: float,
    dy: float,
    dx: float,
    threads: int,
) -> None: ...
def distance_map_uint16(
    labels: npt.NDArray[np.uint16],
    out: npt.NDArray[np.float32],
    dz: float,
    dy: float,
    dx: float,
    threads: int,
) -> None: ...
def distance_map_uint32(
    labels: npt.NDArray[np.uint32],
    out: npt.NDArray[np.float32],
    dz: float,
    dy: float,
    dx: float,
    threads: int,
) -> None: ...
def distance_map_uint64(
    labels: npt.NDArray[np.uint64],
    out: npt.NDArray[np.float32],
    dz: float,
    dy: float,
    dx: float,
    threads: int,
) -> None: ...
def nearest_label(
    labels: npt.NDArray[np.uint32], cells: npt.NDArray[np.uint32], reach: float, threads: int
) -> None: ...

_simd_level: str
