"""Parameters read from the scan: sigma="auto" (the Gaussian's width from the scan's contrast
and noise), checked against SciPy's filter of white noise and scans of known contrast and
noise; threshold="midpoint" (halfway between the phases' levels) against the levels a phantom
was drawn with; the same on dask."""

from __future__ import annotations

import numpy as np
import pytest

import grainkit as gk
from grainkit import _segment
from grainkit.synthetic import make_sand_scan

da = pytest.importorskip("dask.array")


@pytest.mark.parametrize("snr", [2.0, 4.0, 8.0])
def test_sigma_is_the_narrowest_that_brings_the_noise_down(snr):
    """SciPy's Gaussian of white noise: the noise left after the chosen width is at most
    1/8.5 of the contrast, and 0.01 voxel less leaves more."""
    from scipy import ndimage

    sigma = _segment.sigma_for(snr)
    noise = np.random.default_rng(0).standard_normal((64, 64, 64))

    def left(s):
        return ndimage.gaussian_filter(noise, s, mode="wrap", truncate=4.0).std() / snr

    assert left(sigma) <= 1 / 8.5 * 1.02
    assert sigma == 0.4 or left(sigma - 0.01) > 1 / 8.5 * 0.98
    assert _segment.sigma_for(100.0) == 0.4 and _segment.sigma_for(0.5) == 1.5


def two_levels(contrast, noise, *, seed=0, shape=(32, 48, 48)):
    """Slabs of two grey levels (few pairs across their faces) plus white noise."""
    rng = np.random.default_rng(seed)
    grey = np.full(shape, 100.0)
    grey[:, :, (np.arange(shape[2]) // 12) % 2 == 1] += contrast
    return (grey + rng.normal(0, noise, shape)).astype(np.float32)


@pytest.mark.parametrize("contrast, noise", [(100, 10), (60, 20), (80, 40)])
def test_contrast_and_noise_are_read_from_the_scan(contrast, noise):
    grey = two_levels(contrast, noise)
    lo, hi = (float(v) for v in _segment._edges(grey, None)[[0, -1]])
    whole = tuple(slice(0, n) for n in grey.shape)
    levels, steps = _segment._noise_counts(grey, whole, lo, hi, None)
    snr, sigma = _segment._snr_and_sigma(levels, steps, lo, hi)
    assert snr == pytest.approx(contrast / noise, rel=0.1)
    assert sigma == _segment.sigma_for(snr)


def test_auto_on_both_routes_and_inside_the_mask(capsys):
    grey = two_levels(80, 20)
    mask = np.ones(grey.shape, bool)
    mask[:, :8] = False
    noisy = grey.copy()
    noisy[:, :8] += np.random.default_rng(1).normal(0, 200, noisy[:, :8].shape)  # outside
    ref = gk.binarise(noisy, sigma="auto", mask=mask, verbose=True)
    assert "sigma 0." in capsys.readouterr().err  # the noise outside does not count
    lazy = gk.binarise(da.from_array(noisy, chunks=(16, 20, 30)), sigma="auto", mask=mask)
    np.testing.assert_array_equal(lazy.compute(), ref)
    labels = gk.segment(grey, sigma="auto")
    chunks = (13, 25, 48)
    lazy = gk.segment(da.from_array(grey, chunks=chunks), sigma="auto", overlap=30)
    np.testing.assert_array_equal(lazy.compute(), labels)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(sigma="wide"), TypeError, "sigma must be a number .* or 'auto'; got 'wide'"),
        (dict(sigma="auto", denoise="median"), ValueError, "sigma='auto' chooses a Gaussian"),
        (dict(sigma=[1]), TypeError, "sigma must be a number"),
    ],
)
def test_refusals(kwargs, error, text):
    with pytest.raises(error, match=f"segment: {text}"):
        gk.segment(np.zeros((8, 8, 8), np.uint8), **kwargs)


@pytest.mark.parametrize("snr", [3.0, 6.0])
def test_midpoint_is_halfway_between_the_drawn_levels(snr, capsys):
    """Phantoms are drawn at 70 (pore) and 170 (grains): Otsu's threshold sits where the
    blurred histogram dips, the midpoint at 120, the partial-volume half level."""
    scan = make_sand_scan(64, mean_radius=7, snr=snr, seed=2)
    labels = gk.segment(scan.grey, threshold="midpoint", verbose=True)
    t = float(capsys.readouterr().err.split("threshold ")[1].split()[0])
    assert t == pytest.approx(120, abs=1.5)
    # The threshold printed (6 digits) gives the same grains, up to voxels at its last digit.
    assert (labels > 0).sum() == pytest.approx(
        (gk.segment(scan.grey, threshold=t) > 0).sum(), rel=1e-4
    )
    lazy = gk.segment(da.from_array(scan.grey, chunks=(32, 40, 64)), threshold="midpoint")
    np.testing.assert_array_equal(lazy.compute(), labels)


def test_midpoint_inside_a_mask_ignores_the_air():
    scan = make_sand_scan(48, mean_radius=6, snr=6, seed=3)
    inside = np.zeros(scan.grey.shape, bool)
    inside[:, 8:40, 8:40] = True
    core = np.where(inside, scan.grey, np.uint8(20))
    got = gk.binarise(core, threshold="midpoint", mask=inside)
    ref = gk.binarise(scan.grey[:, 8:40, 8:40], threshold="midpoint")
    assert (got[:, 8:40, 8:40] == ref).mean() > 0.995 and not got[~inside].any()


@pytest.mark.parametrize(
    "grey, kwargs, error, text",
    [
        (np.zeros((8, 8, 8)), dict(phases=3), ValueError, "threshold='midpoint' is for two phases"),
        (None, {}, ValueError, "too few voxels .* give threshold= a grey level"),
    ],
)
def test_midpoint_refusals(grey, kwargs, error, text):
    if grey is None:
        grey = np.zeros((12, 12, 12), np.float32)
        grey[3:9, 3:9, 3:9] = 1
    with pytest.raises(error, match=f"segment: {text}"):
        gk.segment(grey, threshold="midpoint", **kwargs)


def bar_with_a_dark_line(line_level):
    """A bar of grain (1.0) on pore (0.0), cut across its middle by a plane of `line_level`:
    the solid runs across the plane, its distance map has no saddle there."""
    grey = np.zeros((24, 24, 48), np.float32)
    grey[4:20, 4:20, 4:44] = 1.0
    grey[4:20, 4:20, 24] = line_level
    return grey


@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_valley_splits_grains_at_a_dark_line(route):
    grey = bar_with_a_dark_line(0.6)
    g = grey if route == "numpy" else da.from_array(grey, chunks=(12, 24, 20))
    kw = dict(denoise=None, threshold=0.5) | ({} if route == "numpy" else {"overlap": 30})
    whole = np.asarray(gk.segment(g, valley=0, **kw))
    assert whole.max() == 1  # the solid alone: one bar
    split = np.asarray(gk.segment(g, valley=0.35, **kw))  # cores above 0.5 + 0.35 * 0.5
    assert split.max() == 2
    solid = grey >= 0.5
    left, right = split[:, :, :24][solid[:, :, :24]], split[:, :, 25:][solid[:, :, 25:]]
    assert set(left.tolist()) == {1} and set(right.tolist()) == {2}  # the line joins either
    np.testing.assert_array_equal(split > 0, whole > 0)  # the same solid, cut in two
    # A line above the cores' level is no valley.
    assert np.asarray(gk.segment(bar_with_a_dark_line(0.8), valley=0.35, denoise=None,
                                 threshold=0.5)).max() == 1  # fmt: skip


@pytest.mark.parametrize(
    "valley, error, text",
    [(1.0, ValueError, r"valley must be in \[0, 1\); got 1.0"), ("a", TypeError, "valley must")],
)
def test_valley_refusals(valley, error, text):
    with pytest.raises(error, match=f"segment: {text}"):
        gk.segment(np.zeros((8, 8, 8), np.uint8), valley=valley)


@pytest.mark.parametrize("route", ["numpy", "dask"])
@pytest.mark.parametrize(
    "kwargs",
    [
        dict(sigma="auto", threshold="midpoint", valley=0.35),
        dict(phases=3),
        dict(threshold=110.0, valley=0.5),
    ],
)
def test_parameters_found_give_the_solid_of_the_call(route, kwargs):
    """segment_parameters reports what segment used: given back, they cut the same solid."""
    scan = make_sand_scan(48, mean_radius=6, snr=6, seed=4)
    core = np.zeros(scan.grey.shape, bool)
    core[:, 4:44, 2:46] = True
    g = scan.grey if route == "numpy" else da.from_array(scan.grey, chunks=(24, 30, 48))
    p = _segment.segment_parameters(g, mask=core, **kwargs)
    solid = {k: v for k, v in kwargs.items() if k != "valley"}
    found = gk.binarise(scan.grey, mask=core, **solid)
    fixed = {**solid, "sigma": p["sigma"], "threshold": p["threshold"]}
    again = gk.binarise(scan.grey, mask=core, **fixed)
    if "phases" in kwargs:
        found, again = found.grains, again.grains
    np.testing.assert_array_equal(again, found)
    if "valley" in kwargs:  # the cores lie past the threshold, towards the grains (bright)
        assert p["core"] > (p["threshold"] if "phases" not in kwargs else p["threshold"][1])
    else:
        assert p["core"] is None
