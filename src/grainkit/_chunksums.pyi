# Per-block tables of grainkit's engine (native, in src/native).
import numpy as np

_simd_level: str

def chunk_sums(
    block: np.ndarray, z0: int, y0: int, x0: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def chunk_labels(block: np.ndarray) -> np.ndarray: ...
def symmetric_eigen(matrices: np.ndarray) -> tuple[np.ndarray, np.ndarray]: ...

# (z0, z1, y0, y1, x0, x1) of the voxels scanned, then gz0, gy0, gx0, gny, gnx: the block's
# place in the volume.
def chunk_contacts(block: np.ndarray, *scan: int) -> tuple[np.ndarray, np.ndarray]: ...

# (z0, z1, y0, y1, x0, x1) of the voxels.
def last_foreign(block: np.ndarray, *scan: int) -> np.ndarray: ...

# Per grain (label, inclusive box (z0, z1, y0, y1, x0, x1) in the block): crossings along the 13
# lattice directions (n, 13) and voxel centres in the convex hull (n,), both int64.
def shape_counts(
    block: np.ndarray, labels: np.ndarray, boxes: np.ndarray, threads: int
) -> tuple[np.ndarray, np.ndarray]: ...
