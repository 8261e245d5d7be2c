# Contact sums of grainkit.contacts at connectivity 6, 18, 26 (native, in src/native).
import numpy as np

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
