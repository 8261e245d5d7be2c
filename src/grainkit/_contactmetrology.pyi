# Per-contact sums over each contact's neighbourhood for grainkit.contacts (native, in
# src/native/contact_metrology.cpp).
from typing import Any

import numpy as np

#: Columns of contact_caps' rows.
COLUMNS: int

def contact_caps(
    labels: np.ndarray,
    grey: Any,
    origin: list[int],
    shape: list[int],
    spacing: list[float],
    pairs: np.ndarray,
    centres: np.ndarray,
    reach: np.ndarray,
    radius: np.ndarray,
    face_level: np.ndarray,
    pore: float,
    grain: float,
    neck_radius: float,
    gap_lo: float,
    gap_hi: float,
    threads: int,
) -> np.ndarray: ...
