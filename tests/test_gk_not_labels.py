"""The label check of every call that takes a label volume: a greyscale scan stored as integers
(or labels without background) is reported with a NotLabelsWarning, once per call, at the
caller's line, on NumPy and dask input alike; real label volumes are not."""

from __future__ import annotations

import warnings

import dask.array as da
import numpy as np
import pytest

import grainkit as gk
from grainkit._labels import NotLabelsWarning, warn_if_not_labels
from grainkit.synthetic import make_packing, make_sand_scan

SCAN = make_sand_scan((40, 44, 48), mean_radius=6, seed=2)
GREY = SCAN.grey  # uint8 grey levels: neighbours along x rarely share a value
FULL = SCAN.labels + 1  # true labels with the pore space labelled as a grain
PACKING = make_packing(40, 60, seed=4)  # small grains: many short runs along x


def _compute(result):
    """Compute whatever is lazy, so that a warning raised per chunk would show here too."""
    if isinstance(result, tuple):
        return tuple(_compute(r) for r in result)
    return result.compute() if hasattr(result, "dask") else result


#: name -> (call on a label volume, whether a volume without background is reported)
CALLS = {
    "measure": (gk.measure, True),
    "contacts": (gk.contacts, True),
    "contacts-corner": (lambda lab: gk.contacts(lab, connectivity="corner"), True),
    "set_voronoi": (lambda lab: gk.set_voronoi(lab, reach=2), True),
    "distance_map": (gk.distance_map, True),
    "cell_porosity": (lambda lab: gk.cell_porosity(lab, lab * 0), True),
    "remove_small": (lambda lab: gk.remove_small(lab, min_volume=2), True),
    "grain_mesh": (lambda lab: gk.grain_mesh(lab, int(lab.max()), sigma=0), True),
    # Relabelling and painting suit set Voronoi cells too, which have no background.
    "renumber": (gk.renumber, False),
    "map_labels": (lambda lab: gk.map_labels(lab, {3: 4}), False),
    "paint": (lambda lab: gk.paint(lab, np.arange(300.0)), False),
}
FN = {"contacts-corner": "contacts"}


def as_input(volume, kind):
    return da.from_array(volume, chunks=(20, 22, 24)) if kind == "dask" else volume


def only_labels_warnings(caught):
    return [w for w in caught if issubclass(w.category, NotLabelsWarning)]


@pytest.mark.parametrize("kind", ["numpy", "dask"])
@pytest.mark.parametrize("name", CALLS)
def test_greyscale_warns_once_at_the_callers_line(name, kind):
    call, _ = CALLS[name]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _compute(call(as_input(GREY, kind)))
    found = only_labels_warnings(caught)
    assert len(found) == 1, [str(w.message) for w in found]
    message = str(found[0].message)
    assert message.startswith(f"{FN.get(name, name)}: labels looks like a greyscale image")
    assert ("its first chunk" in message) == (kind == "dask")
    assert found[0].filename == __file__


@pytest.mark.parametrize("name", CALLS)
def test_no_background_warns_where_a_pore_is_expected(name):
    call, expected = CALLS[name]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(FULL)
    found = only_labels_warnings(caught)
    assert len(found) == int(expected)
    if expected:
        assert "has no background voxels" in str(found[0].message)


@pytest.mark.parametrize("kind", ["numpy", "dask"])
@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("volume", [PACKING, SCAN.labels], ids=["packing", "sand"])
def test_label_volumes_do_not_warn(volume, name, kind):
    call, _ = CALLS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("error", NotLabelsWarning)
        _compute(call(as_input(volume, kind)))


def test_cells_and_their_relabelling_do_not_warn():
    cells = gk.set_voronoi(PACKING)
    assert (cells > 0).all()
    with warnings.catch_warnings():
        warnings.simplefilter("error", NotLabelsWarning)
        gk.cell_porosity(PACKING, cells)
        gk.renumber(cells)
        gk.map_labels(cells, {1: 2})
        gk.paint(cells, np.ones(int(cells.max()) + 1))


@pytest.mark.parametrize("kind", ["numpy", "dask"])
def test_greyscale_cells_are_named(kind):
    labels = as_input(SCAN.labels, kind)
    with pytest.warns(NotLabelsWarning, match="cell_porosity: cells looks like a greyscale"):
        gk.cell_porosity(labels, as_input(GREY, kind))


def test_a_dask_volume_without_background_is_not_searched():
    """Finding a 0 in a dask volume would take a pass over every chunk: only its first chunk
    is read, and that cannot tell."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", NotLabelsWarning)
        gk.measure(as_input(FULL, "dask"))


def test_only_the_first_chunk_is_computed():
    def block(b, block_id=None):
        if block_id != (0, 0, 0):
            raise AssertionError(f"block {block_id} was computed")
        return b

    lazy = da.from_array(GREY, chunks=(20, 22, 24)).map_blocks(block, dtype=GREY.dtype)
    with pytest.warns(NotLabelsWarning, match="its first chunk"):
        warn_if_not_labels(lazy, fn="measure")


@pytest.mark.parametrize(
    "volume, error",
    [
        (GREY.astype(np.float32), TypeError),  # refused as labels
        (GREY.astype(np.int16) - 128, ValueError),  # negative labels
        (GREY[0], ValueError),  # not 3-D
    ],
    ids=["float", "negative", "2-D"],
)
def test_refused_volumes_raise_without_a_warning(volume, error):
    with warnings.catch_warnings():
        warnings.simplefilter("error", NotLabelsWarning)
        with pytest.raises(error, match="measure"):
            gk.measure(volume)


@pytest.mark.parametrize(
    "volume",
    [np.array([[[0, 3, 5, 0, 5, 9]]]), np.ones((2, 3, 4), np.uint32), np.zeros((0, 5, 5), int)],
    ids=["a-row", "one-grain", "empty"],
)
def test_volumes_too_small_to_judge(volume):
    with warnings.catch_warnings():
        warnings.simplefilter("error", NotLabelsWarning)
        gk.measure(volume)


def test_the_sample_of_a_large_plane_is_bounded():
    """A scan of wide planes is judged on its first planes only, whatever lies further on."""
    volume = np.zeros((40, 400, 400), np.uint16)
    volume[30:] = np.random.default_rng(0).integers(1, 4096, (10, 400, 400))
    with warnings.catch_warnings():
        warnings.simplefilter("error", NotLabelsWarning)
        warn_if_not_labels(volume, fn="measure")
    with pytest.warns(NotLabelsWarning, match="greyscale"):
        warn_if_not_labels(volume[30:], fn="measure")
