# Contact sums of grainkit.contacts at connectivity 6, 18, 26 (native, in src/native).
import numpy as np

# The block or volume of the contact sums is read in place whatever its integer dtype, a signed
# one as the unsigned type of its width; labels below 0 or above 2**32 - 1 (halo included) are
# refused. Pairs and labels come back as uint32, and so does the masked copy.

# (oz, oy, ox): the block's own extents; (z0, y0, x0): its first voxel in the volume.
def contact_sums(
    block: np.ndarray, oz: int, oy: int, ox: int, z0: int, y0: int, x0: int, geometry: bool
) -> tuple[
    tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray],
    tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray],
]: ...
def merge_pair_sums(
    pairs: np.ndarray, counts: np.ndarray, mid: np.ndarray, vec: np.ndarray, bounds: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def finish_pairs(
    pairs: np.ndarray,
    counts: np.ndarray,
    mid: np.ndarray,
    vec: np.ndarray,
    label: np.ndarray,
    voxels: np.ndarray,
    first: np.ndarray,
    connectivity: int,
    dz: float,
    dy: float,
    dx: float,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def volume_contact_sums(
    volume: np.ndarray, geometry: bool, planes: int, threads: int
) -> tuple[
    tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray],
    tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray],
]: ...

# The sums of the voxels inside the mask (uint8, nonzero inside: the block's shape grown by the
# halo mz0, mz1, my0, my1, mx0, mx1, each 0 or 1), the sorted labels the mask's boundary cuts
# and whether a voxel outside holds a label.
def contact_sums_masked(
    block: np.ndarray,
    mask: np.ndarray,
    oz: int,
    oy: int,
    ox: int,
    z0: int,
    y0: int,
    x0: int,
    geometry: bool,
    mz0: int,
    mz1: int,
    my0: int,
    my1: int,
    mx0: int,
    mx1: int,
) -> tuple[
    tuple[
        tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray],
        tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray],
    ],
    np.ndarray,
    bool,
]: ...

# With copy and a label outside, the volume with 0 outside the mask comes last (else an array of
# shape (0, 0, 0)).
def volume_contact_sums_masked(
    volume: np.ndarray, mask: np.ndarray, geometry: bool, planes: int, threads: int, copy: bool
) -> tuple[
    tuple[
        tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray],
        tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray],
    ],
    np.ndarray,
    bool,
    np.ndarray,
]: ...
