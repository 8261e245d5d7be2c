"""Edge inputs across grainkit: empty and all-background volumes, out-of-range arguments."""

from __future__ import annotations

import dask.array as da
import numpy as np
import pytest

import grainkit as gk

EMPTY = np.zeros((0, 5, 5), np.uint32)
BACKGROUND = np.zeros((3, 4, 5), np.uint32)


@pytest.mark.parametrize("labels", [EMPTY, BACKGROUND], ids=["empty", "background"])
@pytest.mark.parametrize(
    "call, check",
    [
        (gk.measure, lambda r, lab: len(r) == 0),
        (gk.contacts, lambda r, lab: len(r) == 0 and len(r.labels) == 0),
        (gk.set_voronoi, lambda r, lab: r.shape == lab.shape and not r.any()),
        (lambda lab: gk.cell_porosity(lab, lab), lambda r, lab: len(r) == 0),
        (lambda lab: gk.remove_small(lab, min_volume=2), lambda r, lab: not r.any()),
        (
            lambda lab: gk.porosity_map(lab > 0, 1),
            lambda r, lab: (
                r[0].shape == tuple(len(a) for a in r[1])
                and all(((a >= 0) & (a < n)).all() for a, n in zip(r[1], lab.shape, strict=True))
            ),
        ),
    ],
    ids=["measure", "contacts", "set_voronoi", "cell_porosity", "remove_small", "porosity_map"],
)
def test_volumes_without_grains(labels, call, check):
    assert check(call(labels), labels)


@pytest.mark.parametrize(
    "labels",
    [EMPTY, BACKGROUND, np.full((1, 1, 1), 7, np.uint32)],
    ids=["empty", "background", "one-voxel"],
)
def test_tables_without_rows_round_trip(labels, tmp_path):
    t = gk.measure(labels)
    t.to_csv(tmp_path / "t.csv")
    header = (tmp_path / "t.csv").read_text().splitlines()[0].split(",")
    assert header == t.flat_names() == list(t.to_pandas().columns)
    assert len(t.to_pandas()) == len(t)
    assert "rows" in repr(t)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda lab: gk.measure(lab, min_volume=2**32), None),
        (lambda lab: gk.measure(lab, min_volume=2**40), None),
        (lambda lab: gk.remove_small(lab, min_volume=2**40), None),
        (lambda lab: gk.remove_small(lab, min_volume=2.5), TypeError),
        (lambda lab: gk.remove_small(lab, min_volume=True), TypeError),
    ],
)
def test_min_volume_beyond_any_grain_or_of_the_wrong_type(call, error):
    labels = np.ones((2, 3, 4), np.uint32)
    if error is None:
        result = call(labels)
        assert len(result) == 0 if isinstance(result, gk.Table) else not result.any()
    else:
        with pytest.raises(error, match="min_volume"):
            call(labels)


MIN_VOLUME_CALLS = {
    "measure": lambda lab, v: gk.measure(lab, min_volume=v),
    "measure-dask": lambda lab, v: gk.measure(da.from_array(lab, chunks=2), min_volume=v),
    "remove_small": lambda lab, v: gk.remove_small(lab, min_volume=v),
    "remove_small-dask": lambda lab, v: gk.remove_small(da.from_array(lab, chunks=2), min_volume=v),
    "separate": lambda lab, v: gk.separate(lab > 0, min_volume=v),
}


@pytest.mark.parametrize("name", MIN_VOLUME_CALLS)
@pytest.mark.parametrize(
    "value, kept",
    [
        (-1, None),
        (np.int64(-(2**63)), None),
        (2**63, None),  # the kernels' int64 cannot hold it
        (np.uint64(2**64 - 1), None),
        (2**200, None),
        (0, True),
        (2**63 - 1, False),  # beyond any grain: keeps none
    ],
    ids=["-1", "int64-min", "2**63", "uint64-max", "2**200", "0", "2**63-1"],
)
def test_min_volume_range(name, value, kept):
    """A count below 0 or beyond int64 is refused by name, on both routes, rather than read as
    another threshold or passed to a kernel that cannot take it."""
    call = MIN_VOLUME_CALLS[name]
    labels = np.zeros((4, 5, 6), np.uint32)
    labels[1:3, 1:4, 1:5] = 3
    if kept is None:
        with pytest.raises(ValueError, match=rf"{name.split('-')[0]}: min_volume .*got {value}"):
            call(labels, value)
        return
    result = call(labels, value)
    result = result.compute() if hasattr(result, "compute") else result
    grains = len(result) if isinstance(result, gk.Table) else int(np.count_nonzero(result))
    assert (grains > 0) == kept


def test_cell_porosity_of_huge_label_numbers_without_huge_tables():
    labels = np.zeros((8, 9, 10), np.uint32)
    labels[1:3, 1:4, 1:3] = 3
    labels[5:7, 5:7, 5:9] = 7
    cells = gk.set_voronoi(labels)
    big = {3: 2**31 + 5, 7: 2**32 - 1}
    expect = gk.cell_porosity(labels, cells)
    got = gk.cell_porosity(gk.map_labels(labels, big), gk.map_labels(cells, big))
    np.testing.assert_array_equal(got["label"], [big[3], big[7]])
    np.testing.assert_array_equal(got["porosity"], expect["porosity"])


@pytest.mark.parametrize(
    "call",
    [
        lambda lab: gk.set_voronoi(lab, out=lab),
        lambda lab: gk.paint(lab, [0.0, 1.0], out=lab.view(np.float32)),
    ],
    ids=["set_voronoi", "paint"],
)
def test_outputs_aliasing_labels_are_refused(call):
    labels = np.zeros((4, 5, 6), np.uint32)
    labels[1, 2, 3] = 9
    with pytest.raises(ValueError, match="share memory"):
        call(labels)
    assert labels[1, 2, 3] == 9


def test_cell_porosity_of_a_grain_without_cell_is_nan():
    labels = np.zeros((4, 5, 6), np.uint32)
    labels[1, 1, 1], labels[2, 3, 4] = 3, 5
    cells = np.full(labels.shape, 5, np.uint32)  # grain 3 has no cell voxel
    t = gk.cell_porosity(labels, cells)
    label, porosity = t["label"], t["porosity"]
    np.testing.assert_array_equal(label, [3, 5])
    assert np.isnan(porosity[0]) and porosity[1] == 1 - 1 / labels.size


def test_voxel_counts_beyond_the_kernels_uint32(monkeypatch):
    """quarnel.volumes counts in uint32: a matrix phase of 2**32 voxels or more wraps round.
    Simulated here at 64: counts taken modulo 64, and boxes of 64 voxels or more recounted."""
    import grainkit._blocks
    import quarnel

    labels = np.zeros((12, 13, 14), np.uint32)
    labels[:, :, :6] = 2  # a matrix: 936 voxels, 936 % 64 = 40
    labels[2:5, 8:11, 9:12] = 7  # 27 voxels: a box below the limit
    labels[6:10, 7:12, 8:13] = 9  # 100 voxels: 100 % 64 = 36
    expect = {
        "measure": gk.measure(labels, min_volume=50),
        "remove_small": gk.remove_small(labels, min_volume=50),
        "cell_porosity": gk.cell_porosity(labels, gk.set_voronoi(labels)),
    }
    assert list(expect["measure"]["voxels"]) == [936, 100]
    volumes = quarnel.volumes

    def wrapping(lab, boxes, counts):
        volumes(lab, boxes, counts)
        counts %= 64

    monkeypatch.setattr(quarnel, "volumes", wrapping)
    monkeypatch.setattr(grainkit._blocks, "_COUNT_LIMIT", 64)
    got = gk.measure(labels, min_volume=50)
    for name in expect["measure"]:
        np.testing.assert_array_equal(got[name], expect["measure"][name], err_msg=name)
    np.testing.assert_array_equal(gk.remove_small(labels, min_volume=50), expect["remove_small"])
    cells = gk.set_voronoi(labels)
    got = gk.cell_porosity(labels, cells)
    for name in expect["cell_porosity"]:
        np.testing.assert_array_equal(got[name], expect["cell_porosity"][name], err_msg=name)


def test_csv_of_text_columns_reads_back(tmp_path):
    import pandas as pd

    t = gk.Table({"label": np.array([3, 7], np.uint32), "x": np.array([0.1, np.nan])})
    t["site"] = np.array(['pit 4, level "B"', "core"])
    t.to_csv(tmp_path / "t.csv")
    back = pd.read_csv(tmp_path / "t.csv")
    assert list(back["site"]) == list(t["site"]) and list(back["label"]) == [3, 7]
    np.testing.assert_array_equal(back["x"], t["x"])


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_measure_has_no_limit_on_the_length_of_an_axis(axis):
    """Boxes and sums are 64-bit: an axis beyond 65,536 voxels (a long core scanned in one
    piece) is measured like any other, centroids exact to the rounding of one division."""
    shape = [2, 2, 2]
    shape[axis] = 70_003
    labels = np.zeros(shape, np.uint32)
    far = [slice(None)] * 3
    far[axis] = slice(69_990, 70_003)
    labels[tuple(far)] = 4
    near = [0, 0, 0]
    labels[tuple(near)] = 2
    t = gk.measure(labels)
    np.testing.assert_array_equal(t["label"], [2, 4])
    idx = np.argwhere(labels == 4)
    np.testing.assert_array_equal(t["centroid"][1], idx.mean(axis=0))
    assert t["bbox"][1][2 * axis] == 69_990 and t["bbox"][1][2 * axis + 1] == 70_002
