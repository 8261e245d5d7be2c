"""relabel and labelToFloat against plain NumPy references on seeded random volumes, their edge
cases, and the argument checks that keep a result from being lost or a read from leaving an array.

Both kernels map blocks of eight labels with vector gathers and finish a row's tail one label at a
time, so the shapes below have flat sizes that are not multiples of 8 or 16, and the tables end
below, at and above the largest label.
"""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

import quarnel

SHAPES = [(1, 1, 1), (3, 4, 5), (2, 7, 33), (9, 10, 16), (4, 3, 137)]
S32 = 0xDEADBEEF
SENTINEL = np.float32(-7.25)


def random_labels(shape, seed, high=40):
    """uint32 labels in [0, high), a third of them background, with runs along x."""
    rng = np.random.default_rng(seed)
    lab = rng.integers(0, high, shape, dtype=np.uint32)
    lab[rng.random(shape) < 0.33] = 0
    runs = rng.random(shape) < 0.5  # repeat the previous voxel: equal neighbours in a block
    flat, rflat = lab.reshape(-1), runs.reshape(-1)
    for i in np.flatnonzero(rflat[1:]) + 1:
        flat[i] = flat[i - 1]
    return lab


def mapped(labels, M):
    return (labels >= 1) & (labels < M)


def ref_relabel(labels, label_map):
    out = labels.copy()
    m = mapped(labels, len(label_map))
    out[m] = label_map[labels[m]]
    return out


def ref_label_to_float(labels, values, out):
    out = out.copy()
    m = mapped(labels, len(values))
    out.view(np.uint32)[m] = values.view(np.uint32)[labels[m]]
    return out


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


# ------------------------------------------------------------------------------ relabel


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("M", [0, 1, 2, 17, 40, 41, 300])
def test_relabel_matches_reference(shape, M):
    seed = 1000 * M + SHAPES.index(shape)
    labels = random_labels(shape, seed)
    rng = np.random.default_rng(seed + 1)
    label_map = rng.integers(0, 60, M, dtype=np.uint32)  # holds 0 (removal) and chains
    same = rng.random(M) < 0.3  # labels mapped to themselves: blocks that need no store
    label_map[same] = np.flatnonzero(same)
    expected = ref_relabel(labels, label_map)
    quarnel.relabel(labels, label_map)
    np.testing.assert_array_equal(labels, expected)


def test_relabel_edge_cases():
    labels = np.array([[[0, 3, 5, 6, 7, 8, 9, 3, 0, 5, 6]]], np.uint32)
    label_map = np.array([99, 1, 2, 5, 4, 7, 0, 7], np.uint32)  # 3->5->7 chain, 6->0, 7 = M - 1
    quarnel.relabel(labels, label_map)
    # background stays 0 whatever entry 0 holds; 3 becomes 5, not 7; 6 is removed; 8 and 9 are
    # at or beyond the end of the map
    np.testing.assert_array_equal(labels.ravel(), [0, 5, 7, 0, 7, 8, 9, 5, 0, 7, 0])

    labels = random_labels((5, 6, 7), 3)
    before = labels.copy()
    quarnel.relabel(labels, np.arange(50, dtype=np.uint32))
    np.testing.assert_array_equal(labels, before)


@pytest.mark.parametrize("offset", [0, 30])
def test_relabel_map_inside_labels_reads_entries_as_they_change(offset):
    # small labels look up entries that earlier voxels of the same block have just changed
    labels = random_labels((2, 3, 40), 8, high=24)
    label_map = labels.reshape(-1)[offset:]  # the map is part of the volume it relabels
    expected = labels.copy().reshape(-1)
    for i in range(expected.size):  # one voxel after another, as the kernel defines it
        a = expected[i]
        if 1 <= a < label_map.size:
            expected[i] = expected[offset + a]
    quarnel.relabel(labels, label_map)
    np.testing.assert_array_equal(labels.reshape(-1), expected)


def test_relabel_casts_the_map():
    labels = random_labels((3, 4, 9), 5)
    expected = ref_relabel(labels, np.array([0, 4, 3, 2, 1], np.uint32))
    quarnel.relabel(labels, [0, 4.0, 3, 2, 1])
    np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda a: a.astype(np.int64), TypeError),
        (lambda a: a.astype(">u4"), TypeError),
        (lambda a: a.tolist(), TypeError),
        (lambda a: a[:, :, ::2], ValueError),
        (lambda a: a.reshape(a.shape[0], -1), ValueError),
        (lambda a: np.lib.stride_tricks.as_strided(a, writeable=False), ValueError),
    ],
    ids=["int64", "big-endian", "list", "strided", "2-D", "read-only"],
)
def test_relabel_refuses_labels_it_could_not_write(make, error):
    original = random_labels((3, 4, 6), 1)
    labels = make(original.copy())
    before = np.array(labels, copy=True)
    with pytest.raises(error, match=r"^relabel: labels must be a writable C-contiguous uint32"):
        quarnel.relabel(labels, np.arange(40, dtype=np.uint32)[::-1].copy())
    np.testing.assert_array_equal(np.asarray(labels), before)


def test_relabel_refuses_a_map_that_is_not_a_vector():
    labels = random_labels((3, 4, 6), 1)
    before = labels.copy()
    with pytest.raises(ValueError, match=r"^relabel: labelMap must be a uint32 array of shape"):
        quarnel.relabel(labels, np.zeros((8, 8), np.uint32))
    np.testing.assert_array_equal(labels, before)


# ------------------------------------------------------------------------------ labelToFloat


def random_values(M, seed):
    """float32 table holding NaNs with payloads (quiet and signalling), infinities and -0."""
    rng = np.random.default_rng(seed)
    values = rng.normal(size=M).astype(np.float32)
    special = np.array([0x7FC00000, 0x7F800001, 0xFFC01234, 0x7F800000, 0xFF800000, 0x80000000])
    pick = rng.random(M) < 0.3
    values.view(np.uint32)[pick] = rng.choice(special, pick.sum()).astype(np.uint32)
    return values


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("M", [0, 1, 2, 17, 41, 300])
def test_label_to_float_matches_reference(shape, M):
    seed = 1000 * M + SHAPES.index(shape) + 500
    labels = random_labels(shape, seed)
    values = random_values(M, seed + 1)
    out = np.full(shape, SENTINEL, np.float32)
    expected = ref_label_to_float(labels, values, out)
    quarnel.labelToFloat(labels, values, out)
    np.testing.assert_array_equal(bits(out), bits(expected))


def test_label_to_float_edge_cases():
    labels = np.array([[[0, 1, 2, 3, 4, 5, 3, 0, 9]]], np.uint32)
    values = np.array([1.0, np.nan, np.inf, -np.inf, -0.0], np.float32)
    values.view(np.uint32)[1] = 0x7F800001  # a signalling NaN must not come out quietened
    out = np.full(labels.shape, SENTINEL, np.float32)
    quarnel.labelToFloat(labels, values, out)
    expected = np.array(
        [SENTINEL, *values[1:], SENTINEL, values[3], SENTINEL, SENTINEL], np.float32
    )
    np.testing.assert_array_equal(bits(out).ravel(), bits(expected))


def test_label_to_float_casts_its_inputs():
    labels = random_labels((4, 5, 6), 2)
    values = np.random.default_rng(3).normal(size=30).astype(np.float32)
    expected = ref_label_to_float(labels, values, np.zeros(labels.shape, np.float32))
    out = np.zeros(labels.shape, np.float32)
    quarnel.labelToFloat(labels.astype(np.float64), values.astype(np.float64).tolist(), out)
    np.testing.assert_array_equal(bits(out), bits(expected))
    strided = np.zeros((4, 5, 12), np.uint32)
    strided[:, :, ::2] = labels
    out2 = np.zeros(labels.shape, np.float32)
    quarnel.labelToFloat(strided[:, :, ::2], values, out2)
    np.testing.assert_array_equal(bits(out2), bits(expected))


RUN_WITH_THREADS = """
import hashlib, sys
import numpy as np
sys.path.insert(0, {here!r})
from test_quarnel_mapping import random_labels, random_values
import quarnel
labels = random_labels((37, 41, 43), 11, high=5000)
out = np.full(labels.shape, -7.25, np.float32)
quarnel.labelToFloat(labels, random_values(4000, 12), out)
print(hashlib.sha256(out.tobytes()).hexdigest())
"""


def test_label_to_float_same_with_one_and_two_threads():
    labels = random_labels((37, 41, 43), 11, high=5000)
    expected = ref_label_to_float(
        labels, random_values(4000, 12), np.full(labels.shape, SENTINEL, np.float32)
    )
    code = RUN_WITH_THREADS.format(here=os.path.dirname(os.path.abspath(__file__)))
    digests = []
    for threads in ("1", "2"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        run = subprocess.run(
            [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
        )
        digests.append(run.stdout.strip())
    assert digests == [hashlib.sha256(expected.tobytes()).hexdigest()] * 2


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda a: a.astype(np.float64), TypeError),
        (lambda a: a.tolist(), TypeError),
        (lambda a: np.zeros(a.shape, ">f4"), TypeError),
        (
            lambda a: np.zeros((a.shape[0], a.shape[1], a.shape[2] * 2), np.float32)[:, :, ::2],
            ValueError,
        ),
        (lambda a: np.lib.stride_tricks.as_strided(a, writeable=False), ValueError),
        (lambda a: np.zeros((a.shape[0], a.shape[1], a.shape[2] + 1), np.float32), ValueError),
        (lambda a: np.zeros(a.size, np.float32), ValueError),
    ],
    ids=["float64", "list", "big-endian", "strided", "read-only", "wrong shape", "flat"],
)
def test_label_to_float_refuses_outputs_it_could_not_fill(make, error):
    labels = random_labels((3, 4, 6), 4)
    out = make(np.full(labels.shape, SENTINEL, np.float32))
    before = np.array(out, copy=True)
    with pytest.raises(error, match=r"^labelToFloat: valueVolume must be a writable C-contiguous"):
        quarnel.labelToFloat(labels, random_values(40, 5), out)
    np.testing.assert_array_equal(np.asarray(out), before)


def test_label_to_float_refuses_bad_inputs_and_shared_memory():
    labels = random_labels((3, 4, 6), 6)
    values = random_values(40, 7)
    out = np.full(labels.shape, SENTINEL, np.float32)
    with pytest.raises(ValueError, match=r"^labelToFloat: labels must be a uint32 array of shape"):
        quarnel.labelToFloat(labels[0], values, out[0])
    with pytest.raises(ValueError, match=r"^labelToFloat: labelValues must be a float32 array"):
        quarnel.labelToFloat(labels, values.reshape(5, 8), out)
    with pytest.raises(ValueError, match=r"valueVolume must not share memory with labels"):
        quarnel.labelToFloat(labels, values, labels.view(np.float32))
    table = np.zeros(labels.size + 8, np.float32)
    with pytest.raises(ValueError, match=r"valueVolume must not share memory with labelValues"):
        quarnel.labelToFloat(labels, table, table[4:-4].reshape(labels.shape))
    assert (out == SENTINEL).all() and not table.any()


def test_empty_volumes_are_valid():
    labels = np.zeros((0, 3, 4), np.uint32)
    table = np.arange(5, dtype=np.uint32)
    quarnel.relabel(labels, table)
    out = np.zeros((0, 3, 4), np.float32)
    quarnel.labelToFloat(labels, np.ones(5, np.float32), out)
    assert labels.shape == out.shape == (0, 3, 4)
    np.testing.assert_array_equal(table, np.arange(5))  # the table is only read
