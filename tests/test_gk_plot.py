"""grainkit.plot: every figure draws on the Axes it is given and returns it (Agg backend)."""

from __future__ import annotations

import numpy as np
import pytest

import grainkit as gk
from grainkit.synthetic import make_packing

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from grainkit import plot  # noqa: E402

LABELS = make_packing(40, 25, seed=3)
TABLE = gk.measure(LABELS, properties=("sphericity",))


@pytest.mark.parametrize(
    "draw, polar",
    [
        (lambda ax: plot.size_distribution(TABLE, ax=ax), False),
        (lambda ax: plot.size_distribution(gk.size_distribution(TABLE, by="number"), ax=ax), False),
        (lambda ax: plot.coordination(gk.contacts(LABELS).coordination, ax=ax), False),
        (lambda ax: plot.rose(np.random.default_rng(0).normal(size=(50, 3)), ax=ax), True),
        (lambda ax: plot.equal_area(np.random.default_rng(0).normal(size=(50, 3)), ax=ax), False),
        (lambda ax: plot.s2(*gk.correlation(LABELS > 0, 5), ax=ax), False),
        (lambda ax: plot.labels_slice(LABELS, image=LABELS > 0, ax=ax), False),
        (lambda ax: plot.grain_values(LABELS, TABLE["label"], TABLE["sphericity"], ax=ax), False),
    ],
    ids=["psd", "psd-number", "coordination", "rose", "equal-area", "s2", "slice", "per-grain"],
)
def test_draws_on_the_given_axes(draw, polar):
    fig = plt.figure()
    ax = fig.add_subplot(projection="polar" if polar else None)
    assert draw(ax) is ax
    assert ax.has_data() or ax.images
    fig.canvas.draw()
    plt.close(fig)


def test_equal_area_identifies_opposite_vectors_and_keeps_equal_areas():
    rng = np.random.default_rng(1)
    v = rng.normal(size=(4000, 3))
    ax = plot.equal_area(v)
    xy = ax.collections[0].get_offsets()
    assert np.all(np.hypot(xy[:, 0], xy[:, 1]) <= 1 + 1e-12)
    # Uniform directions cover the disc uniformly: half of them inside radius 1/sqrt(2).
    inside = np.mean(np.hypot(xy[:, 0], xy[:, 1]) < 2**-0.5)
    assert inside == pytest.approx(0.5, abs=0.03)
    flipped = plot.equal_area(-v).collections[0].get_offsets()
    np.testing.assert_allclose(flipped, xy)
    plt.close("all")


def test_s2_limits_come_from_its_own_centres():
    d, v = gk.correlation(LABELS > 0, 6)
    ax = plot.s2(d, v)
    phi_line = ax.get_lines()[1].get_ydata()[0]
    assert phi_line == v[0]
    plt.close("all")


def test_report_writes_tables_figures_and_summary(tmp_path):
    from grainkit.report import report

    np.save(tmp_path / "labels.npy", LABELS)
    summary = report(tmp_path / "labels.npy", tmp_path / "out", spacing=(2.0, 1.0, 1.0), unit="um")
    names = {p.name for p in summary.parent.iterdir()}
    assert {"grains.csv", "contacts.csv", "size_distribution.csv", "summary.md"} <= names
    assert {"size_distribution.png", "orientations.png", "s2.png", "sphericity.png"} <= names
    header = (summary.parent / "grains.csv").read_text().splitlines()[0].split(",")
    assert {"surface_area", "sphericity", "convexity", "coordination"} <= set(header)
    assert "D50" in summary.read_text()


GRAINS = (TABLE["label"], TABLE["sphericity"])
D, V = gk.correlation(LABELS > 0, 4)


@pytest.mark.parametrize(
    "draw, error, match",
    [
        (lambda: plot.s2([], []), ValueError, "values is empty"),
        (lambda: plot.s2(D, V[:-1]), ValueError, "equal lengths"),
        (lambda: plot.s2(D[:, None], V[:, None]), ValueError, r"distances must be 1-D"),
        (lambda: plot.s2(D, V.astype(str)), TypeError, "values must hold real numbers"),
        (lambda: plot.s2(D, V, phi="0.3"), TypeError, "phi must be a real number"),
        (lambda: plot.s2(D, V, phi=np.nan), ValueError, "phi must be finite"),
        (lambda: plot.labels_slice(LABELS, z=40), ValueError, r"z must be .* 0\.\.39"),
        (lambda: plot.labels_slice(LABELS, z=-41), ValueError, "z must be"),
        (lambda: plot.labels_slice(LABELS, z=2.0), TypeError, "z must be an int"),
        (lambda: plot.labels_slice(LABELS[0]), ValueError, "3-D"),
        (lambda: plot.labels_slice(LABELS[:0]), ValueError, "no voxel"),
        (lambda: plot.labels_slice(LABELS[:, :, :0]), ValueError, "no voxel"),
        (lambda: plot.labels_slice(LABELS * 1.0), TypeError, "integer label volume"),
        (lambda: plot.labels_slice(LABELS, image=LABELS[:5]), ValueError, "shape of labels"),
        (lambda: plot.labels_slice(LABELS, image=LABELS > 0, alpha=2), ValueError, "alpha"),
        (lambda: plot.grain_values(LABELS, *GRAINS, z=40), ValueError, "z must be"),
        (lambda: plot.grain_values(LABELS[:0], *GRAINS), ValueError, "no voxel"),
        (lambda: plot.grain_values(LABELS, GRAINS[0], GRAINS[1][:-1]), ValueError, "equal len"),
        (lambda: plot.grain_values(LABELS, GRAINS[0][:-1], GRAINS[1]), ValueError, "equal len"),
        (lambda: plot.grain_values(LABELS, [3, 3], [1.0, 2.0]), ValueError, "repeats grain 3"),
        (lambda: plot.grain_values(LABELS, [1.5], [1.0]), ValueError, "whole numbers"),
        (lambda: plot.grain_values(LABELS, ["1"], [1.0]), TypeError, "label must hold"),
        (lambda: plot.grain_values(LABELS, [[1, 2]], [[1.0, 2.0]]), ValueError, "1-D"),
        (lambda: plot.size_distribution(np.ones(3)), TypeError, "distribution must be"),
        (lambda: plot.coordination([3, -1]), ValueError, r"counts must be >= 0; got -1 at 1"),
        (lambda: plot.coordination([2.5]), ValueError, "whole numbers"),
        (lambda: plot.rose(np.ones((4, 2))), ValueError, r"shape \(n, 3\)"),
        (lambda: plot.equal_area(np.ones((2, 3, 3))), ValueError, r"shape \(n, 3\)"),
    ],
)
def test_bad_input_is_refused_by_name(draw, error, match):
    fn = None
    with pytest.raises(error, match=match) as caught:
        fn = draw()
    assert fn is None and str(caught.value).startswith("plot.")
    plt.close("all")


def test_slices_from_the_end_and_empty_grain_lists():
    """A negative z counts from the end, as indexing does, and the title gives the slice
    drawn; a table of no grain draws a blank slice; labels read back as floats are labels."""
    last = plot.labels_slice(LABELS, z=-1)
    same = plot.labels_slice(LABELS, z=len(LABELS) - 1)
    assert last.get_title() == same.get_title() == f"labels, z = {len(LABELS) - 1}"
    np.testing.assert_array_equal(last.images[0].get_array(), same.images[0].get_array())
    blank = plot.grain_values(LABELS, np.zeros(0, np.uint32), [], z=-2)
    assert np.isnan(np.ma.getdata(blank.images[0].get_array())).all()
    as_floats = plot.grain_values(LABELS, GRAINS[0].astype(float), GRAINS[1])
    as_ints = plot.grain_values(LABELS, *GRAINS)
    lut = dict(zip(GRAINS[0].tolist(), GRAINS[1].tolist(), strict=True))
    expect = [[lut.get(v, np.nan) if v else np.nan for v in row] for row in LABELS[20].tolist()]
    for ax in (as_floats, as_ints):
        np.testing.assert_array_equal(np.ma.getdata(ax.images[0].get_array()), expect)
    plt.close("all")


def test_orientation_density_is_in_multiples_of_uniform():
    """Over the sphere the density of any population averages to 1 (its kernel is normalised);
    a population along one axis peaks there, and opposite vectors are one direction."""
    rng = np.random.default_rng(1)
    # A Fibonacci lattice: points spread evenly over the sphere, each standing for equal area.
    k = np.arange(20000) + 0.5
    z, phi = 1 - 2 * k / len(k), np.pi * (1 + 5**0.5) * k
    probe = np.stack([z, np.sqrt(1 - z**2) * np.sin(phi), np.sqrt(1 - z**2) * np.cos(phi)], 1)
    cluster = rng.normal([1.0, 0.0, 0.0], 0.1, size=(300, 3))
    flipped = np.where(rng.random((300, 1)) < 0.5, -cluster, cluster)
    for population in (rng.normal(size=(500, 3)), flipped):
        assert plot.orientation_density(population, probe).mean() == pytest.approx(1, abs=0.02)
    peak = plot.orientation_density(flipped, [[1.0, 0, 0], [0, 0, 1.0]])
    assert peak[0] > 20 and peak[1] < 0.01
    np.testing.assert_allclose(
        plot.orientation_density(cluster, probe[:50]), plot.orientation_density(flipped, probe[:50])
    )
    ax = plot.equal_area(flipped, density=True)
    assert ax.collections  # the filled contours
