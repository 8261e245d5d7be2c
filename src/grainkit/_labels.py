"""Label volumes as the kernels read them: C-contiguous uint32, checked once at the boundary."""

from __future__ import annotations

from typing import Any

import numpy as np

UINT32_MAX = int(np.iinfo(np.uint32).max)

#: A volume as the public functions return it: a NumPy array, or a lazy dask array when a dask
#: array was passed in.
Volume = Any


def is_dask(array: Any) -> bool:
    """Whether ``array`` is a dask array (without importing dask when it is not loaded)."""
    mod = type(array).__module__
    return mod.startswith("dask.") and hasattr(array, "chunks") and hasattr(array, "dask")


def check_label_dtype(dtype: np.dtype, *, fn: str, name: str = "labels") -> None:
    """Refuse dtypes that cannot hold labels: only integer volumes are label volumes."""
    dtype = np.dtype(dtype)
    if dtype.kind not in "iu":
        raise TypeError(
            f"{fn}: {name} must be an integer label volume (uint32 preferred); got dtype {dtype}"
        )


def check_label_range(lo: int, hi: int, *, fn: str, name: str = "labels") -> None:
    """Refuse labels that uint32 cannot hold, naming the first offending value."""
    if lo < 0:
        raise ValueError(f"{fn}: {name} must hold labels >= 0; got label {lo}")
    if hi > UINT32_MAX:
        raise ValueError(f"{fn}: {name} must hold labels <= 2**32 - 1; got label {hi}")


def check_min_volume(min_volume: Any, *, fn: str) -> int:
    """A voxel count threshold as an int; a float or bool is refused rather than truncated."""
    if isinstance(min_volume, (bool, np.bool_)) or not isinstance(min_volume, (int, np.integer)):
        raise TypeError(f"{fn}: min_volume must be an int (voxels); got {min_volume!r}")
    return int(min_volume)


def check_labels(labels: Any, *, fn: str, name: str = "labels") -> None:
    """The checks that need no pass over the data: an integer dtype and three axes.

    Both routes run them before any work; the label range is checked as the data is read.
    """
    dtype = getattr(labels, "dtype", None)
    shape = getattr(labels, "shape", None)
    if dtype is None or shape is None:
        a = np.asarray(labels)
        dtype, shape = a.dtype, a.shape
    check_label_dtype(dtype, fn=fn, name=name)
    if len(shape) != 3:
        raise ValueError(f"{fn}: {name} must be a 3-D label volume (z, y, x); got shape {shape}")


def as_labels(labels: Any, *, fn: str, name: str = "labels", ndim: int | None = 3) -> np.ndarray:
    """Return ``labels`` as a C-contiguous uint32 array, copying only when the bits must change.

    uint32 is used as it is; int32 with no negative label is viewed as uint32 (same bits, no
    copy); other integer dtypes are range-checked and converted once. A strided view is made
    contiguous (one copy), since the kernels address voxels by flat C offsets.

    Raises
    ------
    TypeError
        ``labels`` is not an integer array (float, bool, object).
    ValueError
        A label is negative or above 2**32 - 1, or the array does not have ``ndim`` axes.
    """
    a = np.asarray(labels)
    check_label_dtype(a.dtype, fn=fn, name=name)
    if ndim is not None and a.ndim != ndim:
        raise ValueError(
            f"{fn}: {name} must be a {ndim}-D label volume (z, y, x); got shape {a.shape}"
        )
    if a.dtype == np.uint32 and a.dtype.isnative:
        return np.ascontiguousarray(a)
    if a.size:
        if a.dtype.kind == "i" or a.dtype.itemsize > 4:
            lo, hi = int(a.min()), int(a.max())
            check_label_range(lo, hi, fn=fn, name=name)
    if a.dtype == np.int32 and a.dtype.isnative:
        return np.ascontiguousarray(a).view(np.uint32)
    return np.ascontiguousarray(a, dtype=np.uint32)
