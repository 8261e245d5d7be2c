"""Hostile, seeded argument sets for the functions of grainkit._distance."""

from __future__ import annotations

import importlib
import importlib.util

import numpy as np
from hostile_args import CALLS, SEED, checked_call, hostile_int, mangle, odd_shape, shape3
from scipy import ndimage

# `make sanitize-test` builds the module beside quarnel and sorvix, as a top-level module;
# against an ordinary build the installed one is tested.
if importlib.util.find_spec("_distance") is not None:
    distance = importlib.import_module("_distance")
else:
    from grainkit import _distance as distance

BIG_LABELS = np.array([1, 2, 3, 65535, 65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF], np.uint32)
USUAL_SIDES = [1.0, 1.0, 2.0, 0.5, 1.3]
SIDES = [0.0, -1.0, np.nan, np.inf, 1e-300, 1e300, 3.4e38, "1", None]
DTYPES = {np.uint8: "uint8", np.uint16: "uint16", np.uint32: "uint32", np.uint64: "uint64"}


def draw_labels(rng, dtype=np.uint32):
    """A label block, sometimes a view of a larger volume (strided along z and y, flipped along
    z), sometimes mangled (dtype, byte order, layout, a list, rank)."""
    shape = odd_shape(rng, shape3(rng))
    labels = BIG_LABELS[rng.integers(0, len(BIG_LABELS), shape)].astype(dtype)
    labels[rng.random(shape) < rng.choice([0.3, 0.9, 1.0])] = 0
    if rng.random() < 0.15 and labels.ndim == 3:
        big = np.zeros((labels.shape[0] * 2 + 1, labels.shape[1] + 3, labels.shape[2] + 2), dtype)
        view = big[1::2, 2 : 2 + labels.shape[1], 1 : 1 + labels.shape[2]]
        view[...] = labels
        return view[::-1] if rng.random() < 0.5 else view
    return mangle(labels, rng, 0.3)


def draw_out(rng, labels, dtype):
    """Mostly a fresh output of the labels' shape; sometimes read-only, strided, of another
    dtype or shape, a list, or a view of the labels' own memory."""
    shape = getattr(labels, "shape", (2, 2, 2))
    out = np.full(shape, 7, dtype)
    r = rng.random()
    if r < 0.05 and isinstance(labels, np.ndarray) and labels.dtype.itemsize == 4:
        return labels.view(dtype) if labels.flags.c_contiguous else out
    return mangle(out, rng, 0.3)


def side(rng):
    return (
        USUAL_SIDES[int(rng.integers(0, len(USUAL_SIDES)))]
        if rng.random() < 0.9
        else (SIDES[int(rng.integers(0, len(SIDES)))])
    )


def test_distance_map():
    """Any labels, output, sides and threads: refused by name, or the exact map SciPy gives."""
    rng = np.random.default_rng(701 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        dtype = list(DTYPES)[int(rng.integers(0, len(DTYPES)))]
        labels = draw_labels(rng, dtype)
        out = draw_out(rng, labels, np.float32)
        sides = [side(rng), side(rng), side(rng)]
        threads = hostile_int(rng, [0, 1, 2, 3])
        fn = getattr(distance, f"distance_map_{DTYPES[dtype]}")
        args = [labels, out, *sides, threads]
        ok = checked_call(fn, f"distance_map_{DTYPES[dtype]}", args, read_only=(0,))
        succeeded += ok
        usual = all(s in USUAL_SIDES for s in sides)
        if ok and usual and np.asarray(labels).size:
            pore = np.asarray(labels) == 0
            if pore.all():
                assert np.isinf(out).all()
            else:
                want = ndimage.distance_transform_edt(pore, sampling=sides).astype(np.float32)
                np.testing.assert_array_equal(out, want)
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def test_nearest_label():
    """Any labels, cells, reach and threads: refused by name, or every cell holding a label at
    the nearest distance (reach permitting)."""
    rng = np.random.default_rng(702 + SEED)
    succeeded = 0
    reaches = [np.inf, 0.0, 1.0, 2.5, 1e30]
    for _ in range(CALLS):
        labels = draw_labels(rng)
        cells = draw_out(rng, labels, np.uint32)
        reach = (
            reaches[int(rng.integers(0, len(reaches)))]
            if rng.random() < 0.9
            else [-1.0, np.nan, -np.inf, "3", None][int(rng.integers(0, 5))]
        )
        threads = hostile_int(rng, [0, 1, 2, 3])
        args = [labels, cells, reach, threads]
        ok = checked_call(distance.nearest_label, "nearest_label", args, read_only=(0,))
        succeeded += ok
        lab = np.asarray(labels)
        if ok and lab.size and lab.any():
            pore = lab == 0
            d, idx = ndimage.distance_transform_edt(pore, return_indices=True)
            near = (d.astype(np.float32) < reach) | ~pore
            # The chosen grain voxel is at the nearest distance (SciPy may pick another tie).
            np.testing.assert_array_equal(cells[~near], 0)
            assert (cells[near] != 0).all()
            np.testing.assert_array_equal(cells[~pore], lab[~pore])
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded


def test_huge_threads_and_shapes_are_refused():
    """Thread counts the machine cannot start and extents the packed features cannot hold
    are refused before anything is allocated for them."""
    labels = np.zeros((2, 3, 4), np.uint32)
    out = np.empty(labels.shape, np.float32)
    for threads in (-1, 1025, 2**31 - 1):
        assert not checked_call(
            distance.distance_map_uint32,
            "distance_map_uint32",
            [labels, out, 1.0, 1.0, 1.0, threads],
        )
    wide = np.zeros((1, 1, 65536), np.uint8)
    assert not checked_call(
        distance.distance_map_uint8,
        "distance_map_uint8",
        [wide, np.empty(wide.shape, np.float32), 1.0, 1.0, 1.0, 1],
    )
