"""grainkit label mapping: remove_small, renumber, map_labels, paint, against NumPy/scikit-image."""

from __future__ import annotations

import numpy as np
import pytest
from gk_data import watershed_packing

import grainkit as gk


def packing(dtype=np.uint32):
    return np.array(watershed_packing(), dtype=dtype)  # a writable copy


def sparse(labels):
    """The same grains with label numbers spread up to 2**32 - 1 (tables of 2**32 rows)."""
    labels = np.asarray(labels, np.int64)
    return np.where(labels > 0, 2**32 - 1 - 7919 * labels, 0)


def remove_small_reference(labels, min_volume, renumber):
    labels = np.asarray(labels, np.int64)
    values, counts = np.unique(labels, return_counts=True)
    kept = values[(counts >= min_volume) & (values != 0)]
    new = np.arange(1, len(kept) + 1) if renumber else kept
    lut = dict(zip(kept.tolist(), new.tolist(), strict=True))
    out = np.array([lut.get(v, 0) for v in labels.reshape(-1).tolist()]).reshape(labels.shape)
    return out, kept


@pytest.mark.parametrize("renumber", [True, False])
@pytest.mark.parametrize("min_volume", [1, 60, 400])
def test_remove_small_matches_reference(min_volume, renumber):
    labels = packing()
    expect, kept = remove_small_reference(labels, min_volume, renumber)
    got, got_kept = gk.remove_small(
        labels, min_volume=min_volume, renumber=renumber, return_labels=True
    )
    np.testing.assert_array_equal(got, expect)
    np.testing.assert_array_equal(got_kept, kept)
    assert got.dtype == np.uint32


def test_remove_small_rows_follow_measure():
    labels = packing()
    clean, kept = gk.remove_small(labels, min_volume=200, return_labels=True)
    t, full = gk.measure(clean), gk.measure(labels, min_volume=200)
    np.testing.assert_array_equal(t["label"], np.arange(1, len(kept) + 1))
    np.testing.assert_array_equal(full["label"], kept)
    np.testing.assert_array_equal(t["voxels"], full["voxels"])


@pytest.mark.parametrize("make", [packing, lambda: sparse(packing())], ids=["dense", "sparse"])
def test_renumber_matches_relabel_sequential(make):
    seg = pytest.importorskip("skimage.segmentation")
    labels = make()
    before = labels.copy()
    expect, _, inverse = seg.relabel_sequential(labels)
    got, old = gk.renumber(labels)
    np.testing.assert_array_equal(got, expect)
    np.testing.assert_array_equal(old, np.asarray(inverse)[1:])
    np.testing.assert_array_equal(labels, before)


def test_sparse_remove_small_matches_dense():
    labels = packing()
    dense, kept = gk.remove_small(labels, min_volume=100, return_labels=True)
    got, got_kept = gk.remove_small(sparse(labels), min_volume=100, return_labels=True)
    order = np.argsort(sparse(kept))  # renumbered in the order of the new label values
    rank = np.empty_like(order)
    rank[order] = np.arange(1, len(order) + 1)
    np.testing.assert_array_equal(got, np.concatenate([[0], rank])[dense])
    np.testing.assert_array_equal(got_kept, np.sort(sparse(kept)))


# --- who is written ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda v, **kw: gk.remove_small(v, min_volume=100, **kw),
        lambda v, **kw: gk.renumber(v, **kw)[0],
        lambda v, **kw: gk.map_labels(v, {1: 2, 2: 1}, **kw),
    ],
    ids=["remove_small", "renumber", "map_labels"],
)
@pytest.mark.parametrize("dtype", [np.uint32, np.int32, np.int64])
def test_copy_inplace_and_out(call, dtype):
    labels = packing(dtype)
    before = labels.copy()
    copy = call(labels)
    np.testing.assert_array_equal(labels, before)  # the default never writes the caller's array
    assert copy.dtype == np.uint32 and not np.shares_memory(copy, labels)

    out = np.full(labels.shape, 7, np.uint32)
    assert call(labels, out=out) is out
    np.testing.assert_array_equal(out, copy)
    np.testing.assert_array_equal(labels, before)

    if dtype == np.int64:
        with pytest.raises(TypeError, match="inplace=True needs"):
            call(labels, inplace=True)
    else:
        assert call(labels, inplace=True) is labels
        np.testing.assert_array_equal(labels, copy.astype(dtype))


def test_inplace_refusals():
    labels = packing()
    with pytest.raises(ValueError, match="not both"):
        gk.renumber(labels, out=np.empty_like(labels), inplace=True)
    frozen = labels.copy()
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        gk.renumber(frozen, inplace=True)
    with pytest.raises(TypeError, match="inplace=True needs"):
        gk.renumber(labels[:, :, ::2], inplace=True)  # strided: a copy is made to read it
    with pytest.raises(TypeError, match="out must be a uint32"):
        gk.renumber(labels, out=np.empty(labels.shape, np.int64))
    with pytest.raises(ValueError, match="out must be a writable"):
        gk.renumber(labels, out=np.empty((2, 2, 2), np.uint32))
    # An int32 volume changed in place must keep labels that int32 holds.
    as_int32 = labels.astype(np.int32)
    with pytest.raises(ValueError, match=str(2**31)):
        gk.map_labels(as_int32, {1: 2**31}, inplace=True)
    np.testing.assert_array_equal(as_int32, labels)


# --- map_labels ----------------------------------------------------------------------------


def test_map_labels_dict_and_table():
    labels = np.array([[[0, 3, 5, 6, 7, 9]]], np.uint32)
    table = np.array([99, 1, 2, 5, 4, 7, 0, 7])
    np.testing.assert_array_equal(gk.map_labels(labels, table), [[[0, 5, 7, 0, 7, 9]]])
    mapping = {3: 5, 5: 7, 6: 0, 0: 4}  # no chains; 0 is never mapped
    np.testing.assert_array_equal(gk.map_labels(labels, mapping), [[[0, 5, 7, 0, 7, 9]]])
    big = {2**32 - 2: 1, 9: 2**32 - 1}  # sparse keys: no table of 2**32 rows
    labels[0, 0, 0] = 2**32 - 2
    np.testing.assert_array_equal(gk.map_labels(labels, big), [[[1, 3, 5, 6, 7, 2**32 - 1]]])


@pytest.mark.parametrize(
    "mapping, error",
    [
        ({1: 2.5}, TypeError),
        (np.array([0, 1.5]), TypeError),
        ({1: -1}, ValueError),
        ({1: 2**32}, ValueError),
        ({-1: 2}, ValueError),
        (np.zeros((2, 2), np.uint32), ValueError),
    ],
)
def test_map_labels_refusals(mapping, error):
    with pytest.raises(error, match="map_labels"):
        gk.map_labels(np.ones((2, 2, 2), np.uint32), mapping)


# --- paint ---------------------------------------------------------------------------------


def test_paint_per_label_column():
    labels = packing()
    t = gk.measure(labels, min_volume=100)
    got = gk.paint(labels, t["equivalent_diameter"], index=t["label"])
    lut = np.full(labels.max() + 1, np.nan)
    lut[t["label"]] = t["equivalent_diameter"]
    np.testing.assert_array_equal(got, lut[labels].astype(np.float32))
    assert got.dtype == np.float32

    out = np.empty(labels.shape, np.float32)
    assert gk.paint(labels, t["volume"], index=t["label"], fill=-1, out=out) is out
    assert np.all(out[labels == 0] == -1)


def test_paint_table_by_label_and_sparse_index():
    labels = np.array([[[0, 1, 2, 3, 9]]], np.uint8)
    values = np.array([5.0, 0.5, 1.25, np.inf])
    np.testing.assert_array_equal(gk.paint(labels, values, fill=0), [[[0, 0.5, 1.25, np.inf, 0]]])
    huge = np.array([[[0, 2**32 - 1, 7]]], np.int64)
    got = gk.paint(huge, [1.5, 2.5], index=[7, 2**32 - 1])
    np.testing.assert_array_equal(got, [[[np.nan, 2.5, 1.5]]])


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"values": [1.0, 2.0], "index": [1]}, ValueError, "equal lengths"),
        ({"values": [1.0, 2.0], "index": [3, 3]}, ValueError, "repeats label 3"),
        ({"values": ["a", "b"]}, TypeError, "numbers"),
        ({"values": [[1.0]]}, ValueError, "1-D"),
        ({"values": [1.0], "out": np.empty((2, 2, 2))}, TypeError, "float32"),
        ({"values": [1.0], "out": np.empty((2, 2), np.float32)}, ValueError, "shape"),
    ],
)
def test_paint_refusals(kwargs, error, text):
    with pytest.raises(error, match=text):
        gk.paint(np.ones((2, 2, 2), np.uint32), **kwargs)
