"""Label volumes as the kernels read them: C-contiguous uint32, checked once at the boundary."""

from __future__ import annotations

import os
import sys
import warnings
from typing import Any, NamedTuple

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


#: Largest voxel-count threshold: the kernels take it as an int64, and no volume holds more
#: voxels (a larger threshold would mean the same thing: no grain is kept).
MIN_VOLUME_MAX = 2**63 - 1


def check_min_volume(min_volume: Any, *, fn: str) -> int:
    """A voxel count threshold as an int; a float or bool is refused rather than truncated.

    A count below 0 means nothing (0 and 1 already keep every grain), and one of 2**63 or
    more cannot reach the int64 of the kernels: both are refused rather than read as
    something else.
    """
    if isinstance(min_volume, (bool, np.bool_)) or not isinstance(min_volume, (int, np.integer)):
        raise TypeError(f"{fn}: min_volume must be an int (voxels); got {min_volume!r}")
    value = int(min_volume)
    if not 0 <= value <= MIN_VOLUME_MAX:
        raise ValueError(f"{fn}: min_volume must be a voxel count in [0, 2**63 - 1]; got {value}")
    return value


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
    contiguous (one copy), since the kernels address voxels by flat C offsets. This is for the
    kernels that take uint32 only; the native per-grain and contact sums read any integer
    dtype in place (``native_labels``).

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


def native_labels(
    labels: Any, *, fn: str, name: str = "labels", ndim: int | None = 3
) -> np.ndarray:
    """Return ``labels`` as the native per-grain sums read it: the array itself, not a copy.

    The sums are those of ``grainkit._chunksums`` (chunk_sums, chunk_sums_masked,
    chunk_labels, shape_counts) and ``grainkit._contactsums`` (the contact sums, masked or
    not). Unlike ``as_labels``, the dtype is kept: uint8, uint16,
    uint32 and uint64 volumes, and signed ones (read natively as the unsigned type of their
    width), are all read in place, so that a uint16 volume costs half the memory traffic of
    uint32 and no volume is copied. The labels must still fit the uint32 label column of the
    tables: a volume that may hold a label below 0 or above 2**32 - 1 (a signed dtype,
    uint64) is checked in one native read (``_chunksums.label_range``, no temporary); uint8,
    uint16 and uint32 need no look at the data. Only a layout that the native code cannot
    read is copied, keeping the dtype: rows (the last axis) that are not contiguous, or a
    byte order that is not the machine's.

    Raises
    ------
    TypeError
        ``labels`` is not an integer array (float, bool, object).
    ValueError
        A label is negative or above 2**32 - 1, or the array does not have ``ndim`` axes.

    Examples
    --------
    >>> import numpy as np
    >>> labels = np.zeros((2, 3, 4), np.int64)
    >>> labels[1, 1, 1:3] = 7
    >>> native_labels(labels, fn="measure") is labels
    True
    >>> labels[0, 0, 0] = -1
    >>> native_labels(labels, fn="measure")
    Traceback (most recent call last):
        ...
    ValueError: measure: labels must hold labels >= 0; got label -1
    """
    from ._chunksums import label_range

    a = np.asarray(labels)
    check_label_dtype(a.dtype, fn=fn, name=name)
    if ndim is not None and a.ndim != ndim:
        raise ValueError(
            f"{fn}: {name} must be a {ndim}-D label volume (z, y, x); got shape {a.shape}"
        )
    if not a.dtype.isnative:
        a = a.astype(a.dtype.newbyteorder("="))  # the same values, in the machine's byte order
    elif a.ndim and a.shape[-1] > 1 and a.strides[-1] != a.itemsize:
        a = np.ascontiguousarray(a)
    if a.size and (a.dtype.kind == "i" or a.dtype.itemsize > 4):
        # One native read on all cores for a volume; a list of labels is small.
        bounds = label_range(a, 0) if a.ndim == 3 else (int(a.min()), int(a.max()))
        if bounds is not None:
            check_label_range(*bounds, fn=fn, name=name)
    return a


class NotLabelsWarning(UserWarning):
    """A volume given as labels looks like something else: a greyscale scan stored as
    integers, or labels without any background voxel."""


#: Planes of a NumPy volume that the label check reads at most (a dask volume: of its first
#: chunk), and voxels at most, for volumes of large planes (one plane at the least).
SAMPLE_PLANES = 32
SAMPLE_VOXELS = 1 << 22

#: Volumes of fewer voxels are not judged: hand-made examples and test volumes of a few
#: voxels are no scans, and a share of a few pairs of neighbours says nothing.
MIN_VOXELS = 1000

#: Below this share of neighbours along x holding the same value, a volume is taken for a
#: greyscale image: grains fill runs of voxels, noise in a scan changes at nearly every voxel.
SAME_SHARE = 0.5

_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def _caller_level() -> int:
    """The ``stacklevel`` of the first frame outside grainkit: the user's own call, however
    deep in the package the check runs (``report`` calling ``measure``, say)."""
    level, frame = 1, sys._getframe(1)
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE):
        level += 1
        frame = frame.f_back  # type: ignore[assignment]
    return level


def _sample_planes(shape: Any) -> int:
    plane = max(1, int(shape[1]) * int(shape[2]))
    return max(1, min(int(shape[0]), SAMPLE_PLANES, SAMPLE_VOXELS // plane))


def _has_zero(labels: np.ndarray, sample: np.ndarray) -> bool:
    """Whether any voxel is 0, reading past the sample only while none has been found."""
    if not sample.all():
        return True
    step = max(1, SAMPLE_VOXELS // max(1, labels.shape[1] * labels.shape[2]))
    for z in range(len(sample), labels.shape[0], step):
        if not labels[z : z + step].all():
            return True
    return False


class LabelCheck(NamedTuple):
    """The label check of a dask volume, to be judged on a sample that a task graph returns.

    ``warn_if_not_labels(..., defer=True)`` gives one instead of computing the sample on its
    own: a block driver then reads the sample in the task that reads the first chunk anyway
    (``sample_stats``) and calls ``judge``, so that the check costs the call no compute.
    """

    fn: str
    name: str

    def judge(self, stats: tuple[int, int] | None) -> None:
        """Warn as ``warn_if_not_labels`` does, from the ``sample_stats`` of the first chunk."""
        if stats is not None:
            _judge_share(stats[0], stats[1], fn=self.fn, name=self.name, where="its first chunk")


def sample_stats(block: np.ndarray) -> tuple[int, int] | None:
    """Neighbours along x holding the same value and pairs of neighbours, in the sampled first
    planes of ``block`` (the first chunk's own voxels); None when nothing is to be judged (an
    empty sample, one voxel along x, or a negative value, left to the calling function)."""
    sample = block[: _sample_planes(block.shape)]
    if sample.size == 0 or sample.shape[2] < 2:
        return None
    if sample.dtype.kind == "i" and int(sample.min()) < 0:
        return None
    pairs = sample.shape[0] * sample.shape[1] * (sample.shape[2] - 1)
    same = sum(int(np.count_nonzero(p[:, 1:] == p[:, :-1])) for p in sample)
    return same, pairs


def _judge_share(same: int, pairs: int, *, fn: str, name: str, where: str) -> bool:
    """Warn when the share of equal neighbours says greyscale; whether it did."""
    share = same / pairs
    if share >= SAME_SHARE:
        return False
    warnings.warn(
        f"{fn}: {name} looks like a greyscale image, not a label volume: neighbours "
        f"along x share a value in {int(100 * share)}% of the places in {where} "
        "(grains fill runs of voxels); segment it first (grainkit.segment)",
        NotLabelsWarning,
        stacklevel=_caller_level(),
    )
    return True


def warn_if_not_labels(
    labels: Any, *, fn: str, name: str = "labels", background: bool = True, defer: bool = False
) -> LabelCheck | None:
    """Warn (``NotLabelsWarning``) when ``labels`` looks like a greyscale scan, not labels.

    The rule reads a small sample only: the first planes of a NumPy volume (32 at most, and
    at most ``SAMPLE_VOXELS`` voxels), the first chunk (as many planes of it) of a dask
    volume, computing nothing else. When neighbours along x hold the same value in under
    half of the places, the volume is taken for a greyscale image (grains fill runs of
    voxels). Otherwise, with ``background``, a NumPy volume without a single voxel 0 is
    reported: every voxel in a grain usually means that the pore space was labelled as a
    grain. That search stops at the first 0, so it reads past the sample only for such a
    volume; a dask volume is not searched (it would take a pass over every chunk).

    With ``defer``, a dask volume's sample is not computed here: a ``LabelCheck`` comes back
    for the block driver (``grainkit._blocks.reduce_blocks``, ``check=``), which reads the
    sample in the graph of its sums and warns once they are computed. Otherwise, and for a
    NumPy volume, the result is None.

    Volumes of fewer than ``MIN_VOXELS`` voxels are not judged; volumes that are not 3-D,
    not of integers or hold a negative value in the sample are left to the calling function
    to refuse.

    Examples
    --------
    >>> import warnings
    >>> import numpy as np
    >>> grey = np.random.default_rng(0).integers(0, 4096, (16, 16, 16), dtype=np.uint16)
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     warn_if_not_labels(grey, fn="measure")
    >>> caught[0].category.__name__, "greyscale" in str(caught[0].message)
    ('NotLabelsWarning', True)
    """
    dtype, shape = getattr(labels, "dtype", None), getattr(labels, "shape", None)
    if dtype is None or shape is None:
        labels = np.asarray(labels)
        dtype, shape = labels.dtype, labels.shape
    if np.dtype(dtype).kind not in "iu" or len(shape) != 3:
        return None
    if int(np.prod(shape, dtype=np.int64)) < MIN_VOXELS:
        return None
    if is_dask(labels):
        check = LabelCheck(fn, name)
        if defer:
            return check
        first = labels.blocks[(0, 0, 0)]
        check.judge(sample_stats(np.asarray(first[: _sample_planes(first.shape)].compute())))
        return None
    sample = np.asarray(labels[: _sample_planes(shape)])
    where = f"its first {len(sample)} planes" if shape[0] > len(sample) else "it"
    stats = sample_stats(sample)
    if stats is None and (sample.size == 0 or (sample.dtype.kind == "i" and sample.min() < 0)):
        return None
    if stats is not None and _judge_share(*stats, fn=fn, name=name, where=where):
        return None
    if background and isinstance(labels, np.ndarray) and not _has_zero(labels, sample):
        warnings.warn(
            f"{fn}: {name} has no background voxels (label 0): every voxel is in a grain; "
            "is the pore space labelled as a grain?",
            NotLabelsWarning,
            stacklevel=_caller_level(),
        )
    return None
