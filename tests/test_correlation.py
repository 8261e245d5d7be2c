"""computeCorrelationFunction: mean float32 product per exact voxel distance over a centre grid.

`reference` follows the definition literally: the radius search pass by pass, then one product
of two shifted slices per kept window offset. Column 0 must match it bit for bit, column 1 up
to the rounding of a different summation order.
"""

from __future__ import annotations

import math
import re

import numpy as np
import pytest

import sorvix
from grainkit._correlation import window
from helpers import assert_refused, read_only

SIGNATURE = (
    "(arg0: numpy.ndarray[numpy.float32], arg1: numpy.ndarray[numpy.float64], arg2: int, "
    "arg3: int) -> None"
)
SENTINEL = -7.0


def length(n):
    """float32 of the double square root (as the C library's power 0.5) of each squared length."""
    n = np.asarray(n)
    return np.array([math.pow(v, 0.5) for v in n.ravel().tolist()], np.float32).reshape(n.shape)


def squared_lengths(*axes):
    grids = np.meshgrid(*(np.asarray(a) for a in axes), indexing="ij")
    return sum(g.astype(np.int64) ** 2 for g in grids)


def radius_search(shape, n_rows):
    """The half extents and the distance list of the first radius with more than n_rows lengths
    (grainkit's copy of the kernel's search, shared with the FFT route)."""
    w = window(shape, n_rows)
    return list(w.half), w.distances


def reference(field, n_rows, step):
    h, distances = radius_search(field.shape, n_rows)
    d = length(squared_lengths(*(range(-k, k + 1) for k in h)))
    sums = np.zeros(len(distances))
    counts = np.zeros(len(distances))
    if all(s > 2 * k for s, k in zip(field.shape, h, strict=True)):
        centre = field[tuple(slice(k, s - k, step) for s, k in zip(field.shape, h, strict=True))]
        for offset in np.argwhere(d <= np.float32(max(h))):
            o = offset - h
            slices = tuple(
                slice(k + a, s - k + a, step) for s, k, a in zip(field.shape, h, o, strict=True)
            )
            e = np.searchsorted(distances, d[tuple(offset)])
            sums[e] += (centre * field[slices]).astype(np.float64).sum()  # float32 products
            counts[e] += centre.size
    with np.errstate(invalid="ignore"):
        return np.column_stack([distances[:n_rows], sums[:n_rows] / counts[:n_rows]])


def correlate(field, n_rows, step=1, threads=0):
    out = np.full((n_rows, 2), SENTINEL)
    assert sorvix.computeCorrelationFunction(field, out, step, threads) is None
    return out


def random_field(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape, dtype=np.float32) + 0.3


def assert_matches_reference(got, field, n_rows, step):
    want = reference(field, n_rows, step)
    np.testing.assert_array_equal(got[:, 0], want[:, 0])
    np.testing.assert_allclose(got[:, 1], want[:, 1], rtol=1e-12, atol=1e-13, equal_nan=True)


# ------------------------------------------------------------------------- against NumPy


@pytest.mark.parametrize(
    "shape, n_rows, step",
    [
        ((9, 10, 11), 10, 1),
        ((12, 11, 13), 30, 2),
        ((16, 13, 15), 50, 3),
        ((7, 9, 8), 0, 1),
        ((1, 14, 17), 12, 1),
        ((1, 23, 21), 40, 2),
        ((1, 1, 40), 8, 1),
        ((1, 1, 40), 15, 4),
        ((10, 1, 12), 6, 1),
        ((9, 10, 11), 10, 65535),  # only the first centre along every axis
        ((6, 30, 30), 50, 1),  # the search ends at r = 8: 2 * 5 < 6 has no centre plane
        ((3, 3, 3), 9, 1),  # all ten lengths of the box: the last ones lie beyond its radius
    ],
    ids=str,
)
def test_matches_numpy_reference(shape, n_rows, step):
    field = random_field(shape, seed=sum(shape) + n_rows)
    assert_matches_reference(correlate(field, n_rows, step), field, n_rows, step)


def test_inputs_are_cast_to_float32():
    field = random_field((8, 9, 10), seed=3)
    want = correlate(field, 12, 2)
    np.testing.assert_array_equal(correlate(field.astype(np.float64), 12, 2), want)
    np.testing.assert_array_equal(correlate(field.tolist(), 12, 2), want)
    strided = np.repeat(field, 2, axis=2)[:, ::-1, ::2][:, ::-1]
    np.testing.assert_array_equal(correlate(strided, 12, 2), want)


def test_row_zero_is_the_mean_square_over_the_centres():
    field = random_field((11, 12, 13), seed=5)
    out = correlate(field, 3, 2)  # r = 2
    centres = field[2:-2:2, 2:-2:2, 2:-2:2]
    assert out[0, 0] == 0.0
    assert out[0, 1] == pytest.approx(np.mean((centres * centres).astype(np.float64)), rel=1e-14)


def test_binary_field_gives_the_fraction_of_pairs_both_set():
    field = np.zeros((5, 5, 5), np.float32)  # one centre, (2, 2, 2)
    field[2, 2, 2] = field[2, 2, 3] = field[2, 3, 3] = 1
    want = [[0, 1], [1, 1 / 6], [np.float32(2**0.5), 1 / 12]]
    np.testing.assert_array_equal(correlate(field, 3), want)


# ----------------------------------------------------------------------- distances, search


def test_three_rows_are_zero_one_and_root_two():
    out = correlate(random_field((5, 6, 7)), 3)
    np.testing.assert_array_equal(out[:, 0], np.float32([0, 1, 2**0.5]).astype(np.float64))


@pytest.mark.parametrize(
    "shape, n_rows, centred",
    [
        # r = 2: 0, 1, sqrt 2, sqrt 3 and 2 are more than 3 lengths; a 5^3 window.
        ((5, 5, 5), 3, True),
        ((4, 5, 5), 3, False),
        # r = 8: 55 lengths up to 8 (the sums of three squares up to 64), more than 50 and 54.
        ((17, 17, 17), 50, True),
        ((17, 17, 17), 54, True),
        ((17, 17, 16), 50, False),
        ((17, 17, 17), 55, False),  # 55 is not more than 55: r = 9 leaves no centre
    ],
    ids=str,
)
def test_radius_decides_whether_a_centre_exists(shape, n_rows, centred):
    out = correlate(random_field(shape), n_rows)
    assert not np.isnan(out[:, 1]).any() if centred else np.isnan(out[:, 1]).all()
    h, distances = radius_search(shape, n_rows)
    np.testing.assert_array_equal(out[:, 0], distances[:n_rows])
    if n_rows == 50 and centred:
        assert h == [8, 8, 8] and len(distances) == 55
        sums = {a * a + b * b + c * c for a in range(9) for b in range(9) for c in range(9)}
        three_squares = sorted(n for n in sums if n <= 64)
        np.testing.assert_array_equal(out[:, 0], length(three_squares)[:50])


def test_no_centre_gives_nan_means_and_the_distances():
    field = random_field((5, 40, 40))
    out = correlate(field, 50)  # r = 8 leaves h = 4 along z and no z with 4 <= z < 1
    assert np.isnan(out[:, 1]).all()
    np.testing.assert_array_equal(out[:, 0], reference(field, 50, 1)[:, 0])


def test_no_rows_still_runs():
    field = random_field((4, 4, 4))
    before = field.copy()
    out = np.empty((0, 2))
    sorvix.computeCorrelationFunction(field, out, 1, 2)
    sorvix.computeCorrelationFunction(np.zeros((1, 1, 1), np.float32), out, 1, 1)
    assert out.shape == (0, 2)
    np.testing.assert_array_equal(field, before)  # the field is only read


# ------------------------------------------------------------------------------ threads


def test_same_result_for_every_thread_count_and_run():
    field = random_field((30, 40, 50), seed=9)
    want = correlate(field, 20, 1, 1)
    for threads in [1, 2, 3, 0, 2, 4294967295]:  # more threads than work are not started
        np.testing.assert_array_equal(correlate(field, 20, 1, threads), want)
    strided = correlate(field, 20, 3, 1)
    np.testing.assert_array_equal(correlate(field, 20, 3, 2), strided)
    assert_matches_reference(strided, field, 20, 3)


# ---------------------------------------------------------------------- the module frame


def test_registered_first_with_its_signature():
    names = [n for n, v in vars(sorvix).items() if callable(v) and not n.startswith("_")]
    assert names[0] == "computeCorrelationFunction"
    doc = sorvix.computeCorrelationFunction.__doc__
    assert doc == f"computeCorrelationFunction{SIGNATURE}\n\ncomputeCorrelationFunction\n"


# ------------------------------------------------------------- arguments it cannot work with


BAD_ARGUMENTS = [
    # (id, exception, words in the message, index, make(valid argument) -> bad argument)
    ("correlation float32", TypeError, "float64 array of shape (nRows, 2); got float32", 1,
     lambda a: a.astype(np.float32)),
    ("correlation list", TypeError, "got list", 1, lambda a: a.tolist()),
    ("correlation byte-swapped", TypeError, "correlation", 1, lambda a: a.astype(">f8")),
    ("correlation read-only", ValueError, "read-only", 1, read_only),
    ("correlation Fortran", ValueError, "non-contiguous", 1, np.asfortranarray),
    ("correlation strided", ValueError, "non-contiguous", 1, lambda a: np.repeat(a, 2, 1)[:, ::2]),
    ("correlation 3 columns", ValueError, "got shape (4, 3)", 1, lambda a: np.zeros((4, 3))),
    ("correlation 1-D", ValueError, "got shape (8,)", 1, lambda a: a.ravel()),
    ("correlation 3-D", ValueError, "got shape (4, 2, 1)", 1, lambda a: a[..., None]),
    ("correlation 65535 rows", ValueError, "at most 65534 rows", 1, lambda a: np.zeros((65535, 2))),
    ("field 2-D", ValueError, "(s0, s1, s2); got shape (6, 6)", 0, lambda a: a[0]),
    ("field 4-D", ValueError, "field", 0, lambda a: a[None]),
    ("field empty", ValueError, "got shape (0, 6, 6)", 0, lambda a: a[:0]),
    ("field 65536 long", ValueError, "1 to 65535 voxels", 0,
     lambda a: np.zeros((1, 1, 65536), np.float32)),
    ("field not numeric", TypeError, "incompatible", 0, lambda a: "abc"),
    ("gridStep 0", ValueError, "gridStep must be 1 to 65535; got 0", 2, lambda a: 0),
    ("gridStep 65536", ValueError, "got 65536", 2, lambda a: 65536),
    ("gridStep 2**32 - 1", ValueError, "got 4294967295", 2, lambda a: 2**32 - 1),
    ("1 x 1 x 1 field", ValueError, "more than 0 rows of correlation; got 4 rows", 0,
     lambda a: np.ones((1, 1, 1), np.float32)),
    ("2 x 2 x 2 field", ValueError, "more than 3 rows", 0,
     lambda a: np.ones((2, 2, 2), np.float32)),
    ("1 x 1 x 4 field", ValueError, "shape (1, 1, 4) has too few distinct distances for more "
     "than 3 rows", 0, lambda a: np.ones((1, 1, 4), np.float32)),
    # numbers that do not convert to an unsigned 32-bit integer
    ("gridStep 1.0", TypeError, "incompatible", 2, lambda a: 1.0),
    ("gridStep numpy float64", TypeError, "incompatible", 2, lambda a: np.float64(1)),
    ("numThreads -1", TypeError, "incompatible", 3, lambda a: -1),
    ("numThreads 2**32", TypeError, "incompatible", 3, lambda a: 2**32),
    ("numThreads str", TypeError, "incompatible", 3, lambda a: "1"),
    ("numThreads None", TypeError, "incompatible", 3, lambda a: None),
]  # fmt: skip


@pytest.mark.parametrize(
    "exc, words, index, make", [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS]
)
def test_bad_arguments_raise_and_write_nothing(exc, words, index, make):
    args = [random_field((6, 6, 6)), np.full((4, 2), SENTINEL), 1, 1]
    args[index] = make(args[index])
    assert_refused(sorvix.computeCorrelationFunction, args, exc, re.escape(words))


def test_the_largest_supplied_row_count_works():
    field = random_field((1, 1, 4))
    np.testing.assert_array_equal(correlate(field, 3)[:, 0], [0, 1, 2])  # r = 3: no centre


@pytest.mark.parametrize("step, threads", [(np.uint32(2), np.int64(1)), (True, 2**32 - 1)])
def test_integers_of_other_types_convert(step, threads):
    field = random_field((7, 8, 9))
    np.testing.assert_array_equal(
        correlate(field, 5, step, threads), correlate(field, 5, int(step))
    )


def test_keyword_arguments_are_refused():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sorvix.computeCorrelationFunction(
            random_field((5, 5, 5)), np.zeros((3, 2)), 1, numThreads=1
        )
