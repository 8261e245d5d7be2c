"""The native per-grain sums read label volumes of any integer dtype as they are.

uint8, uint16, uint32 and uint64 blocks are read in place, signed ones as the unsigned type of
their width; the sums are checked against NumPy and SciPy, the dtypes against each other, and
the memory they allocate against the size of one copy of the volume.
"""

from __future__ import annotations

import tracemalloc

import numpy as np
import pytest
from scipy import ndimage

import grainkit as gk
from grainkit import _chunksums, _contactsums
from grainkit._labels import as_labels, native_labels
from grainkit.synthetic import make_sand_packing

DTYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.int32, np.int64]
SIGNED = [np.int8, np.int16, np.int32, np.int64]


def top_of(dtype) -> int:
    """The largest label a volume of ``dtype`` can give the uint32 tables."""
    return min(int(np.iinfo(dtype).max), 2**32 - 1)


def grains(dtype, shape=(13, 17, 70)) -> np.ndarray:
    """Boxes and balls of labels near the top of ``dtype`` (and small ones), rows longer than
    the 64 labels of a run-start word, on a background of 0."""
    rng = np.random.default_rng(7)
    top = top_of(dtype)
    values = [top, top - 1, top - 2, 3, 1, top // 2 + 5]
    out = np.zeros(shape, dtype)
    for k, v in enumerate(values):
        z, y, x = rng.integers(0, shape[0] - 4), rng.integers(0, shape[1] - 5), k * 11
        out[z : z + 4, y : y + 5, x : x + 13] = v
    out[5, :, 60:] = values[0]  # one grain in two pieces
    out[rng.random(shape) < 0.02] = values[3]
    return out


def reference_sums(labels: np.ndarray):
    """(labels, count, first, second, box) of the nonzero labels, from NumPy and SciPy."""
    present = np.unique(labels[labels != 0])
    index = np.searchsorted(present, labels) + 1  # 1-based ids of the labels, any where 0
    index[labels == 0] = 0
    n = len(present) + 1
    z, y, x = np.indices(labels.shape)
    count = np.bincount(index.ravel(), minlength=n)[1:]
    ids = np.arange(1, n)
    first = np.stack([ndimage.sum(c, index, ids) for c in (z, y, x)], axis=1)
    products = (z * z, y * y, x * x, z * y, z * x, y * x)
    second = np.stack([np.bincount(index.ravel(), p.ravel(), n)[1:] for p in products], axis=1)
    centre = np.asarray(ndimage.center_of_mass(np.ones(labels.shape), index, ids))
    np.testing.assert_allclose(first / count[:, None], centre)
    box = np.array(
        [[s.start if e else s.stop - 1 for s in sl for e in (True, False)]
         for sl in ndimage.find_objects(index)]
    )  # fmt: skip
    return present, count, first, second, box


def native_sums(labels: np.ndarray):
    return _chunksums.chunk_sums(labels, 0, 0, 0)


def assert_same(got, want):
    for g, w, name in zip(got, want, ("labels", "count", "first", "second", "box"), strict=True):
        np.testing.assert_array_equal(np.asarray(g, np.float64), np.asarray(w, np.float64), name)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_sums_of_every_dtype_match_numpy_and_scipy(dtype):
    labels = grains(dtype)
    got = native_sums(labels)
    assert got[0].dtype == np.uint32
    assert_same(got, reference_sums(labels))
    # A strided view (every other plane and row) is read in place, with the same sums.
    view = labels[::2, ::-1]
    assert_same(native_sums(view), reference_sums(np.ascontiguousarray(view)))
    np.testing.assert_array_equal(_chunksums.chunk_labels(labels), got[0])


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_masked_sums_and_shape_counts_agree_across_dtypes(dtype):
    labels = grains(dtype)
    # The same grains as uint32, numbered in the same order.
    present = np.unique(labels)
    wide = np.searchsorted(present, labels).astype(np.uint32)
    z, y, x = np.indices(labels.shape)
    mask = ((y - 8) ** 2 + (x - 35) ** 2 < 30**2) & (z > 1)
    *sums, cut, outside = _chunksums.chunk_sums_masked(
        labels, mask.view(np.uint8), 0, 0, 0, *[0] * 6
    )
    *wsums, wcut, woutside = _chunksums.chunk_sums_masked(
        wide, mask.view(np.uint8), 0, 0, 0, *[0] * 6
    )
    assert_same(sums, reference_sums(np.where(mask, labels, 0)))
    np.testing.assert_array_equal(present[wcut], cut)
    assert outside == woutside
    # Labels outside the mask and those next to it are the cut ones (SciPy's dilation).
    near = ndimage.binary_dilation(~mask) & (labels != 0)
    np.testing.assert_array_equal(cut, np.unique(labels[near]))
    got = native_sums(labels)
    boxes = got[4]  # (z0, z1, y0, y1, x0, x1), as shape_counts takes them
    cross, hull = _chunksums.shape_counts(labels, got[0], boxes, 1)
    wide_cross, wide_hull = _chunksums.shape_counts(
        wide, np.searchsorted(present, got[0]).astype(np.uint32), boxes, 1
    )
    np.testing.assert_array_equal(cross, wide_cross)
    np.testing.assert_array_equal(hull, wide_hull)


def flat(result) -> list[np.ndarray]:
    if isinstance(result, tuple):
        return [a for part in result for a in flat(part)]
    return [np.asarray(result)]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_contact_sums_agree_across_dtypes(dtype):
    labels = grains(dtype)
    present = np.unique(labels)
    wide = np.searchsorted(present, labels).astype(np.uint32)
    mask = np.ones(labels.shape, np.uint8)
    mask[:, :3] = 0
    for call in (
        lambda a: _contactsums.contact_sums(a[:, :, :-1], *a[:, :, 1:].shape, 0, 0, 0, True),
        lambda a: _contactsums.volume_contact_sums(a, True, 4, 2),
        lambda a: _contactsums.volume_contact_sums_masked(a, mask, True, 4, 2, True),
    ):
        got, want = flat(call(labels)), flat(call(wide))
        # Pairs, labels, cut labels and the masked copy hold the grains' numbers.
        renumbered = [present[w] if w.dtype == np.uint32 else w for w in want]
        for g, w in zip(got, renumbered, strict=True):
            np.testing.assert_array_equal(g, w)
    (_, grain_sums) = _contactsums.volume_contact_sums(labels, False, 4, 2)
    assert_same(grain_sums, reference_sums(labels))


@pytest.mark.parametrize("dtype", [*SIGNED, np.uint8, np.uint64], ids=lambda d: np.dtype(d).name)
def test_label_range_matches_numpy(dtype):
    info = np.iinfo(dtype)
    a = np.arange(3 * 4 * 70).reshape(3, 4, 70).astype(dtype)
    a[1, 2, 69], a[2, 0, 3] = info.max, info.min
    assert _chunksums.label_range(a, 2) == (int(a.min()), int(a.max()))
    assert _chunksums.label_range(a[:, :, 4:60], 1) == (
        int(a[:, :, 4:60].min()),
        int(a[:, :, 4:60].max()),
    )
    assert _chunksums.label_range(a[:0], 0) is None


@pytest.mark.parametrize("dtype", SIGNED, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize(
    "call",
    [
        lambda a: _chunksums.chunk_sums(a, 0, 0, 0),
        lambda a: _chunksums.chunk_labels(a),
        # The negative label lies outside the mask: it is refused all the same.
        lambda a: _chunksums.chunk_sums_masked(a, (a >= 0).view(np.uint8), 0, 0, 0, *[0] * 6),
        lambda a: _contactsums.volume_contact_sums(a, True, 3, 2),
        # The negative label lies in the block's halo.
        lambda a: _contactsums.contact_sums(a[:5], 4, *a.shape[1:], 0, 0, 0, False),
    ],
    ids=["chunk_sums", "chunk_labels", "chunk_sums_masked", "volume_contact_sums", "halo"],
)
def test_negative_labels_are_refused(dtype, call):
    labels = grains(np.int8).astype(dtype)
    labels[4, 5, 6] = -3
    with pytest.raises(ValueError, match=r"(block|volume) must hold labels >= 0; got label -3"):
        call(labels)
    with pytest.raises(ValueError, match=r"measure: labels must hold labels >= 0; got label -3"):
        native_labels(labels, fn="measure")


@pytest.mark.parametrize("dtype", [np.uint64, np.int64])
def test_labels_beyond_uint32_are_refused(dtype):
    labels = grains(dtype)
    labels[0, 0, 0] = 2**32
    with pytest.raises(
        ValueError, match=f"chunk_sums: block must hold labels <= 2\\*\\*32 - 1; got label {2**32}"
    ):
        native_sums(labels)
    with pytest.raises(ValueError, match=f"segment: cells .* got label {2**32}"):
        native_labels(labels, fn="segment", name="cells")


def test_what_the_native_sums_do_not_read():
    with pytest.raises(TypeError, match="chunk_sums: block must be an ndarray .* got float32"):
        native_sums(np.zeros((2, 3, 4), np.float32))
    with pytest.raises(TypeError, match="measure: labels .* got dtype bool"):
        native_labels(np.zeros((2, 3, 4), bool), fn="measure")
    with pytest.raises(ValueError, match="rows are contiguous"):
        native_sums(grains(np.uint16)[:, :, ::2])


@pytest.mark.parametrize("dtype", DTYPES + [np.int8, np.int16], ids=lambda d: np.dtype(d).name)
def test_native_labels_keeps_the_array(dtype):
    labels = grains(np.int8).astype(dtype)
    assert native_labels(labels, fn="t") is labels
    rows = labels[:, :, ::2]  # rows not contiguous: one copy, of the same dtype
    copy = native_labels(rows, fn="t")
    assert copy.dtype == labels.dtype and copy.flags.c_contiguous
    np.testing.assert_array_equal(copy, rows)
    swapped = labels.astype(labels.dtype.newbyteorder(">" if np.little_endian else "<"))
    native = native_labels(swapped, fn="t")
    assert native.dtype.isnative and np.array_equal(native, labels)


def peak_bytes(call) -> int:
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("dtype", [np.uint16, np.int64], ids=["uint16", "int64"])
def test_native_sums_allocate_no_copy_of_the_volume(dtype):
    labels = np.zeros((48, 64, 64), dtype)
    labels[:] = grains(np.uint8, (48, 64, 64))
    mask = np.ones(labels.shape, np.uint8)
    volume = labels.nbytes

    def masked():
        return _chunksums.chunk_sums_masked(native_labels(labels, fn="t"), mask, 0, 0, 0, *[0] * 6)

    for call in (lambda: native_sums(native_labels(labels, fn="t")), masked):
        assert peak_bytes(call) < volume // 16
    # The conversion that the native sums spare: a uint32 copy, which tracemalloc sees.
    assert peak_bytes(lambda: as_labels(labels, fn="t")) >= labels.size * 4


INSIDE = np.ones((64, 64, 64), bool)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int64], ids=["uint8", "uint16", "int64"])
@pytest.mark.parametrize(
    "call",
    [
        lambda a: gk.measure(a),
        lambda a: gk.measure(a, mask=INSIDE),
        lambda a: gk.measure(a, properties=("sphericity",)),
        lambda a: gk.contacts(a),
    ],
    ids=["measure", "measure-mask", "measure-shape", "contacts"],
)
def test_public_calls_read_labels_in_place(dtype, call):
    """The public calls reach the native sums without a copy of the volume in another dtype."""
    labels = make_sand_packing((64, 64, 64), mean_radius=6, seed=2).astype(dtype)
    call(labels)  # first call: imports and caches outside the measured one
    assert peak_bytes(lambda: call(labels)) < 2 * labels.size  # half of a uint32 copy
