"""The demo at a small size, end to end (the command line included), its numbers checked against
facts computed independently with NumPy, SciPy and tifffile on the same packing."""

from __future__ import annotations

import struct

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("skimage")
pytest.importorskip("matplotlib")
pytest.importorskip("edt")
pytest.importorskip("tifffile")

from gk_scan import touching_pairs, uncut  # noqa: E402

import grainkit as gk  # noqa: E402
from grainkit import demo  # noqa: E402
from grainkit.synthetic import make_sand_packing  # noqa: E402

SIZE, RADIUS, SEED = 72, 6.0, 0


@pytest.fixture(scope="module")
def result(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    return demo.run(SIZE, RADIUS, SEED, out, quiet=True)


@pytest.fixture(scope="module")
def truth():
    return make_sand_packing(SIZE, mean_radius=RADIUS, seed=SEED)


def test_packing_is_dense_and_segmented_close_to_the_truth(result, truth):
    assert np.array_equal(result["truth"], truth)
    phi = (truth > 0).mean()
    assert result["solid_fraction"] == pytest.approx(phi)
    assert phi >= 0.55
    labels = result["labels"]
    assert labels.dtype == np.uint32
    assert np.array_equal(labels > 0, result["binary"] & (labels > 0))
    found = np.unique(labels)
    assert np.array_equal(found, np.arange(len(found)))  # numbered 1..n without gaps
    sizes = np.bincount(truth.ravel())[1:]
    n_true = int((sizes >= result["segmentation"]["min_volume"]).sum())
    assert abs(len(found) - 1 - n_true) <= 0.1 * n_true
    # Most true grains are found whole: the segmented label covering most of a true grain
    # covers little else.
    rng = np.random.default_rng(0)
    ids = rng.choice(uncut(truth), 25, replace=False)
    good = 0
    for g in ids:
        inside = labels[truth == g]
        best = np.bincount(inside).argmax()
        union = np.count_nonzero((truth == g) | (labels == best))
        good += best > 0 and np.count_nonzero(inside == best) / union > 0.5
    assert good >= 0.8 * len(ids)


def test_files_written_match_the_labels(result):
    import tifffile

    out, labels = result["out"], result["labels"]
    assert np.array_equal(tifffile.imread(out / "labels.tif"), labels)
    table = demo.read_csv(out / "grains.csv")
    present = np.unique(labels)[1:]
    assert np.array_equal(table["label"], present)
    assert np.array_equal(table["voxels"], np.bincount(labels.ravel())[present])
    from scipy import ndimage

    centroid = np.array(ndimage.center_of_mass(np.ones(labels.shape), labels, present[:20]))
    got = np.stack([table[f"centroid_{a}"] for a in "zyx"], 1)[:20]
    np.testing.assert_allclose(got, centroid, atol=1e-3)


def test_contacts_and_coordination(result):
    labels = result["labels"]
    pairs = touching_pairs(labels)
    got = result["pairs"]
    assert len(got) == len(pairs)
    assert {tuple(p) for p in got.tolist()} == {tuple(p) for p in pairs.tolist()}
    degree = np.bincount(pairs.ravel(), minlength=int(labels.max()) + 1)
    inner = uncut(labels)
    co = result["coordination"]
    assert co["mean"] == pytest.approx(degree[inner].mean())
    assert co["mean"] > 4  # grains of a dense packing touch
    assert co["histogram"].sum() == len(inner)


def test_fabric_of_contact_normals(result):
    labels = result["labels"]
    found = gk.contacts(labels)
    inner = uncut(labels)
    keep = np.isin(found.pairs, inner).all(axis=1) & (found.geometry["area"] > 0)
    normals = found.geometry["normal"][keep]
    normals = normals[np.isfinite(normals).all(axis=1)]
    tensor = np.einsum("ki,kj->ij", normals, normals) / len(normals)
    fb = result["fabric"]
    np.testing.assert_allclose(fb["tensor"], tensor, atol=1e-12)
    assert fb["eigenvalues"].sum() == pytest.approx(1)
    assert np.all(np.diff(fb["eigenvalues"]) <= 0)
    # The packing has no preferred direction.
    np.testing.assert_allclose(fb["eigenvalues"], 1 / 3, atol=0.08)


def test_voronoi_cells_give_each_pore_voxel_to_a_nearest_grain(result):
    from scipy import ndimage

    labels, vo = result["labels"], result["voronoi"]
    cells = vo["cells"]
    solid = labels > 0
    assert np.array_equal(cells[solid], labels[solid])
    assert vo["unassigned"] == 0 and (cells > 0).all()
    dist = ndimage.distance_transform_edt(~solid)
    rng = np.random.default_rng(1)
    pore = np.argwhere(~result["binary"])
    for p in pore[rng.choice(len(pore), 40, replace=False)]:
        grain = np.argwhere(labels == cells[tuple(p)])
        nearest = np.sqrt(((grain - p) ** 2).sum(1).min())
        assert nearest == pytest.approx(dist[tuple(p)], abs=1e-6)
    por = vo["porosity"]
    assert ((por > 0) & (por < 1)).all()
    assert np.median(por) == pytest.approx(1 - result["solid_fraction"], abs=0.08)


def test_two_point_correlation(result):
    s2, binary = result["s2"], result["binary"]
    d, v = s2["distances"], s2["values"]
    phi = binary.mean()
    assert d[0] == 0 and np.all(np.diff(d) > 0)
    assert v[0] == pytest.approx(phi, abs=0.02)
    # S2 at distance 1 from the six axis neighbours, over the whole volume.
    f = binary.astype(np.float64)
    s1 = np.mean([(f[1:] * f[:-1]).mean(), (f[:, 1:] * f[:, :-1]).mean()])
    s1 = np.mean([s1, (f[:, :, 1:] * f[:, :, :-1]).mean()])
    assert v[d == 1][0] == pytest.approx(s1, abs=0.02)
    assert v[d > 2 * RADIUS].mean() == pytest.approx(phi**2, abs=0.03)


def test_porosity_map(result):
    pm = result["porosity_map"]
    field = pm["field"]
    assert field.ndim == 3 and field.size > 8
    assert ((field >= 0) & (field <= 1)).all()
    assert field.mean() == pytest.approx(1 - result["solid_fraction"], abs=0.03)
    pore = ~result["binary"]
    h = pm["half_width"]
    z, y, x = pm["nodes"]
    for i, j, k in [(0, 0, 0), (1, 2, 3), (len(z) - 1, len(y) - 1, len(x) - 1)]:
        window = pore[
            max(0, z[i] - h) : z[i] + h + 1,
            max(0, y[j] - h) : y[j] + h + 1,
            max(0, x[k] - h) : x[k] + h + 1,
        ]
        assert field[i, j, k] == pytest.approx(window.mean(), abs=1e-6)


def test_curvature_of_one_grain(result):
    c = result["curvature"]
    assert c["grain"] in result["grains"]["label"][~result["grains"]["cut"]]
    # Gauss-Bonnet: a closed surface of genus 0 has total Gaussian curvature 4 pi.
    assert c["total_gaussian"] == pytest.approx(4 * np.pi, rel=0.05)
    assert 0.7 < c["median_convexity"] * c["radius"] < 1.4


def test_report_and_figure(result):
    text = demo.report(result)
    assert f"{result['solid_fraction']:.3f}" in text
    assert f"{result['coordination']['mean']:.2f}" in text
    data = result["figure"].read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    width, height = struct.unpack(">II", data[16:24])
    assert (width, height) == (
        round(demo.FIGURE_SIZE[0] * demo.FIGURE_DPI),
        round(demo.FIGURE_SIZE[1] * demo.FIGURE_DPI),
    )
