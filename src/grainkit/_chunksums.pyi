# Per-block tables of grainkit's engine (native, in src/native).
import numpy as np

_simd_level: str

# The per-grain sums (chunk_sums, chunk_sums_masked, chunk_labels, shape_counts, label_range)
# read a block of any integer dtype in place, a signed one as the unsigned type of its width;
# labels below 0 or above 2**32 - 1 are refused. The contact keys take uint32 blocks.
def chunk_sums(
    block: np.ndarray, z0: int, y0: int, x0: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...

# The sums of the voxels inside the mask (uint8, nonzero inside: the block's shape grown by the
# halo mz0, mz1, my0, my1, mx0, mx1, each 0 or 1), the sorted labels cut by the mask's boundary
# and whether a voxel outside holds a label.
def chunk_sums_masked(
    block: np.ndarray,
    mask: np.ndarray,
    z0: int,
    y0: int,
    x0: int,
    mz0: int,
    mz1: int,
    my0: int,
    my1: int,
    mx0: int,
    mx1: int,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, bool]: ...
def chunk_labels(block: np.ndarray) -> np.ndarray: ...

# (smallest, largest) label as Python ints, None for a block without voxels; threads 0: all.
def label_range(block: np.ndarray, threads: int) -> tuple[int, int] | None: ...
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
