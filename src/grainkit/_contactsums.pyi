# Per-block contact sums of grainkit.contacts at connectivity 6, 18, 26 (native, in src/native).
import numpy as np

# (oz, oy, ox): the block's own extents; (z0, y0, x0): its first voxel in the volume.
def contact_sums(
    block: np.ndarray, *extents_and_origin: int, geometry: bool = True
) -> tuple[
    tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray],
    tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray],
]: ...
