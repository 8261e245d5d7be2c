"""The dask route of gk.segment and gk.separate labels the grains of the in-memory call, for any
chunking: chunks of odd sizes, thinner than a grain, an overlap too small for the distance map
(the blocks are then grown until it is proven exact), with a sample mask and the grey-level
options. The partitions are compared through their contingency table, an independent check of
the labels (one-to-one pairs of labels, pore on pore), then the numbering itself."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import grainkit as gk
from grainkit.synthetic import make_sand_scan

da = pytest.importorskip("dask.array")

SOIL = Path(__file__).resolve().parents[2] / "shared" / "data" / "soil_core_grey_100x500x500.tif"


def one_to_one(a: np.ndarray, b: np.ndarray) -> bool:
    """Whether two label volumes cut the voxels into the same grains (and the same pore):
    every nonzero pair of their contingency table is the only one of its row and column."""
    fa, fb = a.ravel().astype(np.int64), b.ravel().astype(np.int64)
    if not np.array_equal(fa == 0, fb == 0):
        return False
    pairs = np.unique((fa << 32) | fb)
    return len(pairs) == len(np.unique(pairs >> 32)) == len(np.unique(pairs & 0xFFFFFFFF))


@pytest.fixture(scope="module")
def scan():
    return make_sand_scan((40, 44, 48), mean_radius=4.5, snr=6, seed=11)


CHUNKS = [(13, 31, 17), (40, 5, 48), (9, 22, 13)]
VALLEY = {"valley": 0.35, "threshold": "midpoint"}


@pytest.mark.parametrize(
    "chunks, options",
    [
        (CHUNKS[0], {}),
        (CHUNKS[1], {}),
        (CHUNKS[2], {}),
        (CHUNKS[0], VALLEY),
        (CHUNKS[1], VALLEY),
        (CHUNKS[2], {"fill_holes": 12}),
        (CHUNKS[1], {"phases": 3}),
        (CHUNKS[0], {"h": 1.5, "min_volume": 200}),
        (CHUNKS[2], {"spacing": (2.0, 1.0, 1.3)}),
    ],
    ids=["odd", "thin", "small", "valley-odd", "valley-thin", "fill", "phases", "h", "spacing"],
)
def test_segment_labels_are_the_in_memory_ones(scan, chunks, options):
    expect = gk.segment(scan.grey, **options)
    got = gk.segment(da.from_array(scan.grey, chunks=chunks), overlap=3, **options)
    if options.get("phases") == 3:
        expect, got = expect.grains, got.grains
    got = got.compute()
    assert int(expect.max()) > 20
    assert one_to_one(expect, got)
    np.testing.assert_array_equal(got, expect)  # and numbered alike


@pytest.mark.parametrize("chunks", CHUNKS[:2], ids=["odd", "thin"])
def test_separate_and_mask(scan, chunks):
    binary = scan.labels > 0
    lazy = gk.separate(da.from_array(binary, chunks=chunks), overlap=2)
    assert one_to_one(gk.separate(binary), lazy.compute())
    z, y, x = np.ogrid[:40, :44, :48]
    mask = (y - 21.5) ** 2 + (x - 23.5) ** 2 < 20**2 + 0 * z
    mask = np.ascontiguousarray(np.broadcast_to(mask, binary.shape))
    expect = gk.segment(scan.grey, mask=mask)
    lazy = gk.segment(da.from_array(scan.grey, chunks=chunks), mask=da.from_array(mask, chunks))
    got = lazy.compute()
    assert one_to_one(expect, got) and not got[~mask].any()
    np.testing.assert_array_equal(got, expect)


def test_grains_larger_than_the_overlap():
    """Two touching balls of radius 9 and a long rod, with an overlap of one voxel: the
    distance map needs a halo of ten, the climb along the rod's ridge crosses every block."""
    z, y, x = np.ogrid[:24, :24, :70]
    balls = ((z - 12) ** 2 + (y - 12) ** 2 + (x - 11) ** 2 < 81) | (
        (z - 12) ** 2 + (y - 12) ** 2 + (x - 28) ** 2 < 81
    )
    rod = ((z - 12) ** 2 + (y - 12) ** 2 < 9) & (x > 42) & (x < 68)
    binary = np.ascontiguousarray(balls | rod)
    expect = gk.separate(binary)
    assert int(expect.max()) == 3
    for chunks in ((24, 24, 6), (7, 5, 11)):
        got = gk.separate(da.from_array(binary, chunks=chunks), overlap=1).compute()
        np.testing.assert_array_equal(got, expect)


@pytest.mark.skipif(not SOIL.exists(), reason="the real soil scan is not in shared/data")
def test_real_soil_crop():
    import tifffile

    grey = np.ascontiguousarray(tifffile.imread(SOIL)[20:68, 100:260, 150:310])
    expect = gk.segment(grey)
    got = gk.segment(da.from_array(grey, chunks=(23, 61, 47))).compute()
    assert int(expect.max()) > 100
    assert one_to_one(expect, got)
    np.testing.assert_array_equal(got, expect)
