"""Helpers of the hostile-input suite: mangled arrays and a checked call.

Each test draws seeded argument sets that mix valid and invalid arguments. A call must either
succeed or raise TypeError, ValueError or MemoryError with a message naming the function, and a
call that raises leaves every argument as it was. Run under the sanitizers by
``make sanitize-test``; it also runs, more slowly, against an ordinary build.
"""

from __future__ import annotations

import copy
import os

import numpy as np

# Calls per function and a seed offset; raise them for a longer hunt, e.g.
# HOSTILE_CALLS=20000 HOSTILE_SEED=7 make sanitize-test.
CALLS = int(os.environ.get("HOSTILE_CALLS", "2000"))
SEED = int(os.environ.get("HOSTILE_SEED", "0"))

DTYPES = [np.uint8, np.uint16, np.int32, np.uint32, np.int64, np.float32, np.float64, np.bool_]


def misaligned(arr):
    """A copy of ``arr`` whose buffer starts one byte past an aligned address."""
    arr = np.ascontiguousarray(arr)
    buf = np.zeros(arr.nbytes + 1, np.uint8)
    out = buf[1:].view(arr.dtype) if arr.nbytes else np.zeros(0, arr.dtype)
    out = out.reshape(arr.shape)
    out[...] = arr
    return out


def strided(arr):
    """A non-contiguous view holding the values of ``arr``."""
    arr = np.asarray(arr)
    if arr.ndim == 0:
        return arr
    big = np.zeros(arr.shape[:-1] + (2 * arr.shape[-1],), arr.dtype)
    view = big[..., ::2]
    view[...] = arr
    return view


def mangle(arr, rng, p=0.3):
    """``arr`` itself with probability 1 - p, otherwise one of its hostile variants."""
    if rng.random() >= p:
        return arr
    kind = int(rng.integers(0, 9))
    if kind == 0:
        return arr.astype(DTYPES[int(rng.integers(0, len(DTYPES)))])
    if kind == 1:
        return arr.astype(arr.dtype.newbyteorder(">"))
    if kind == 2:
        out = arr.copy()
        out.flags.writeable = False
        return out
    if kind == 3:
        return strided(arr)
    if kind == 4:
        return np.asfortranarray(arr) if arr.ndim > 1 else strided(arr)
    if kind == 5:
        return arr.tolist()
    if kind == 6:
        return misaligned(arr)
    if kind == 7:
        return arr.reshape(arr.shape + (1,)) if rng.random() < 0.5 else arr.reshape(-1)
    return arr[:-1] if arr.ndim and arr.shape[0] else arr.reshape(arr.shape + (1,))


def snapshot(args):
    out = []
    for a in args:
        if isinstance(a, np.ndarray):
            out.append((a.shape, a.dtype, a.tobytes()))
        else:
            out.append(copy.deepcopy(a))
    return out


def unchanged(args, before):
    for a, b in zip(args, before, strict=True):
        if isinstance(a, np.ndarray):
            if (a.shape, a.dtype, a.tobytes()) != b:
                return False
        elif a != b and not _same_nan(a, b):
            return False
    return True


def _same_nan(a, b):
    return repr(a) == repr(b)


def checked_call(fn, name, args, read_only=()):
    """Call ``fn(*args)``; returns True when it succeeded, False when it raised as it should.

    ``read_only`` lists the argument positions that must be unchanged even after success.
    """
    before = snapshot(args)
    try:
        fn(*args)
    except (TypeError, ValueError, MemoryError) as e:
        assert name in str(e), f"{name}: message does not name the function: {e!r}"
        assert unchanged(args, before), f"{name}: an argument changed on error: {e!r}"
        return False
    after = snapshot(args)
    for i in read_only:
        a = args[i]
        if isinstance(a, np.ndarray):
            assert after[i] == before[i], f"{name}: argument {i} was written"
    return True


def extent(rng, small=(0, 1, 1, 2, 3, 4, 5, 7, 9)):
    return int(small[int(rng.integers(0, len(small)))])


def shape3(rng):
    return tuple(extent(rng) for _ in range(3))


def odd_shape(rng, shape):
    """Mostly ``shape``, sometimes a shape of two or four axes or with one extent changed."""
    r = rng.random()
    if r < 0.85:
        return shape
    if r < 0.9:
        return shape[:2]
    if r < 0.95:
        return shape + (1,)
    s = list(shape)
    s[int(rng.integers(0, len(s)))] += 1
    return tuple(s)


def reshape_odd(rng, arr):
    """``arr`` mostly as it is, sometimes refilled into a shape from ``odd_shape``."""
    shape = odd_shape(rng, arr.shape)
    if shape == arr.shape:
        return arr
    if arr.size == 0:
        return np.zeros(shape, arr.dtype)
    return np.resize(arr, shape)


HUGE_INTS = [0, 1, 2, -1, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**64, -(2**63), 10**30]


def hostile_int(rng, usual):
    """An int from ``usual`` most of the time, otherwise a huge, negative or float one."""
    r = rng.random()
    if r < 0.75:
        return int(usual[int(rng.integers(0, len(usual)))])
    if r < 0.95:
        return HUGE_INTS[int(rng.integers(0, len(HUGE_INTS)))]
    return [1.5, "2", None, np.float32(1), np.uint32(3), True][int(rng.integers(0, 6))]


def special_floats(rng, arr, p=0.1):
    """``arr`` (float) with some entries set to NaN, infinities or huge values."""
    arr = np.array(arr, dtype=np.float64)
    mask = rng.random(arr.shape) < p
    choices = np.array([np.nan, np.inf, -np.inf, 1e30, -1e30, 3.4e38, -0.0, 1e-45])
    arr[mask] = choices[rng.integers(0, len(choices), int(mask.sum()))]
    return arr
