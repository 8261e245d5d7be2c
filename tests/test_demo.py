"""The demo's analysis at a small size, its numbers checked against facts computed independently
(plain NumPy and SciPy on the same packing), and its figure."""

from __future__ import annotations

import struct

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("skimage")
pytest.importorskip("matplotlib")

from grainkit import demo  # noqa: E402
from grainkit.synthetic import make_packing  # noqa: E402

SIZE, GRAINS, SEED = 64, 36, 0


@pytest.fixture(scope="module")
def result(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    return demo.run(SIZE, GRAINS, SEED, out, quiet=True)


@pytest.fixture(scope="module")
def raw():
    return make_packing(SIZE, GRAINS, seed=SEED)


def test_grain_count_and_clean_up(result, raw):
    present = np.unique(raw)
    present = present[present > 0]
    assert result["raw_grains"] == len(present)
    counts = np.bincount(raw.ravel())
    assert np.array_equal(result["measure"]["counts"][1:], counts[1:])
    kept = np.flatnonzero(counts >= result["min_volume"])
    kept = kept[kept > 0]
    labels = result["labels"]
    # Renumbered 1..n without gaps, the same grains, in the order of their old numbers.
    assert int(labels.max()) == len(kept)
    assert np.array_equal(np.unique(labels), np.arange(len(kept) + 1))
    expected = np.zeros(len(counts), np.int64)
    expected[kept] = np.arange(1, len(kept) + 1)
    assert np.array_equal(labels, expected[raw])
    assert result["clean"]["removed"] == len(present) - len(kept) > 0


def test_volumes_add_up_to_the_labelled_voxels(result):
    labels, clean = result["labels"], result["clean"]
    assert int(clean["counts"].sum()) == int((labels > 0).sum())
    assert np.array_equal(
        clean["counts"], np.bincount(labels.ravel()) * (np.arange(len(clean["counts"])) > 0)
    )
    assert np.array_equal(clean["volume_field"], clean["counts"][labels].astype(np.float32))


def test_centres_match_numpy(result, raw):
    m = result["measure"]
    zyx = np.indices(raw.shape).reshape(3, -1)
    flat = raw.ravel()
    for g in np.flatnonzero(m["counts"])[1:6]:
        sel = flat == g
        np.testing.assert_allclose(m["centres"][g], zyx[:, sel].mean(axis=1), atol=1e-4)


def diagonal_pairs(labels):
    """Pairs of labels meeting corner to corner, an interior voxel against its 8 diagonals."""
    pairs = set()
    inner = labels[1:-1, 1:-1, 1:-1]
    n = labels.shape
    for dz in (-1, 1):
        for dy in (-1, 1):
            for dx in (-1, 1):
                nb = labels[1 + dz : n[0] - 1 + dz, 1 + dy : n[1] - 1 + dy, 1 + dx : n[2] - 1 + dx]
                sel = (inner > 0) & (nb > 0) & (inner != nb)
                a, b = inner[sel], nb[sel]
                pairs |= set(zip(np.minimum(a, b).tolist(), np.maximum(a, b).tolist(), strict=True))
    return pairs


def test_contacts(result):
    co = result["contacts"]
    found = {tuple(p) for p in co["pairs"].tolist()}
    assert found == diagonal_pairs(result["labels"])
    assert len(found) > 0
    degree = np.bincount(co["pairs"].ravel(), minlength=len(co["coordination"]))
    assert np.array_equal(co["coordination"], degree)
    assert co["coordination"][1:].mean() > 0
    vc = result["voronoi_contacts"]
    assert vc["coordination"][1:].mean() > co["coordination"][1:].mean()


def test_voronoi_cells_cover_the_pore_space(result):
    from scipy import ndimage

    labels, vo = result["labels"], result["voronoi"]
    d = vo["reach"]
    inner = (slice(d, -d),) * 3
    cells, lab = vo["cells"][inner], labels[inner]
    assert np.array_equal(cells[lab > 0], lab[lab > 0])
    dist = ndimage.distance_transform_edt(labels == 0)
    reachable = (lab == 0) & (dist[inner] < d)
    assert reachable.sum() > 0.9 * (lab == 0).sum()
    assert (cells[reachable] > 0).all()
    assert vo["covered"] == 1.0
    # Each sampled pore voxel's cell is a grain at its nearest distance.
    rng = np.random.default_rng(0)
    pore = np.argwhere(reachable) + d
    for p in pore[rng.choice(len(pore), 40, replace=False)]:
        g = labels == result["voronoi"]["cells"][tuple(p)]
        nearest = np.sqrt(((np.argwhere(g) - p) ** 2).sum(1).min())
        assert nearest == pytest.approx(dist[tuple(p)], abs=1e-6)
    # Cell porosity: 1 - grain voxels / cell voxels, within [0, 1).
    por = vo["porosity"][1:]
    por = por[np.isfinite(por)]
    assert len(por) > 0 and (por >= 0).all() and (por <= 1).all()


def test_porosity_field(result):
    labels, pf = result["labels"], result["porosity_field"]
    pore = (labels == 0).astype(np.float64)
    h = pf["half"]
    for node, value in list(zip(pf["nodes"], pf["field"].ravel(), strict=True))[::97]:
        lo = np.maximum(node - h, 0)
        hi = node + h + 1
        window = pore[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]]
        assert value == pytest.approx(window.mean(), abs=1e-6)


def test_correlation(result):
    s2 = result["correlation"]
    assert s2[0, 0] == 0 and s2[1, 0] == 1
    assert 0 < s2[1, 1] < s2[0, 1] <= 1
    phi = result["solid_fraction"]
    assert s2[0, 1] == pytest.approx(phi, abs=0.15)
    assert (s2[:, 1] >= phi**2 - 0.05).all()


def test_curvature_is_about_one_over_r(result):
    c = result["curvatures"]
    assert c["vertices"] > 100
    assert np.median(np.abs(c["H"])) == pytest.approx(1 / c["radius"], rel=0.25)


def test_tetrahedral_block_matches_its_voxels(result):
    tb = result["tet"]
    vol = tb["volume"]
    z, y, x = np.indices(vol.shape)
    o, n = tb["origin"], tb["extent"]
    box = (z >= o[0]) & (z < o[0] + n) & (y >= o[1]) & (y < o[1] + n) & (x >= o[2]) & (x < o[2] + n)
    labelled = vol != 0xFFFFFFFF
    assert np.array_equal(labelled, box)
    assert tb["labelled"] == tb["expected"] == n**3
    assert vol[labelled].max() < tb["tetrahedra"]


def test_figure_is_a_png_of_the_expected_size(result):
    data = result["figure"].read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert data[12:16] == b"IHDR"
    width, height = struct.unpack(">II", data[16:24])
    assert (width, height) == (
        int(demo.FIGURE_SIZE[0] * demo.FIGURE_DPI),
        int(demo.FIGURE_SIZE[1] * demo.FIGURE_DPI),
    )
