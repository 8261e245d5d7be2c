"""The sample mask in the measurement calls: every call on NumPy and on dask (odd chunks smaller
than a grain) against an independent reference, and the same refusals on both routes.

References: the same call on labels with the outside set to 0 (for what the mask must not
change), the cut rule from ``scipy.ndimage.binary_erosion``, distances from SciPy's exact
transform, porosities and correlations counted by NumPy over the voxels (or the pairs) inside.
"""

from __future__ import annotations

from pathlib import Path

import dask.array as da
import numpy as np
import pytest
from scipy import ndimage

import grainkit as gk
from grainkit._correlation import _lags, centres, physical_rows, window
from grainkit.synthetic import make_packing

SOIL = Path(__file__).resolve().parents[2] / "shared" / "data" / "soil_core_grey_100x500x500.tif"

SHAPE = (26, 40, 38)
CHUNKS = (7, 9, 11)  # odd, and smaller than a grain (radius about 5)
ROUTES = ["numpy", "dask"]


def cylinder(shape, radius, centre=None):
    """A cylinder along z, True inside (a core in a scan)."""
    _, ny, nx = shape
    cy, cx = centre or ((ny - 1) / 2, (nx - 1) / 2)
    _, y, x = np.ogrid[: shape[0], :ny, :nx]
    return np.broadcast_to((y - cy) ** 2 + (x - cx) ** 2 <= radius**2, shape).copy()


@pytest.fixture(scope="module")
def sample():
    """Grains that run past the sample's wall (labels segmented without the mask) and a mask."""
    labels = make_packing(SHAPE, 45, seed=4)
    mask = cylinder(SHAPE, 16.5, (19.2, 18.6))
    return labels, mask


def on_route(array, route, chunks=CHUNKS):
    return da.from_array(array, chunks=chunks) if route == "dask" else array


def computed(x):
    return x.compute() if hasattr(x, "compute") else x


def cut_reference(labels, mask):
    """Labels with a voxel outside the mask or next to one across a face (the volume's faces
    are not the mask's boundary)."""
    core = ndimage.binary_erosion(mask, ndimage.generate_binary_structure(3, 1), border_value=1)
    return np.setdiff1d(np.unique(labels[~core]), [0])


def box_on_face(bbox, shape):
    last = np.array(shape) - 1
    return (bbox[:, 0::2] == 0).any(1) | (bbox[:, 1::2] == last).any(1)


def assert_tables_equal(a, b, skip=()):
    assert a.columns == b.columns
    for name in a.columns:
        if name not in skip:
            np.testing.assert_array_equal(a[name], b[name], err_msg=name)


# -- per-grain results --------------------------------------------------------------------------


@pytest.mark.parametrize("route", ROUTES)
def test_measure_reads_inside_only_and_marks_grains_the_wall_cuts(sample, route):
    labels, mask = sample
    props = ("surface_area", "convexity")
    t = gk.measure(on_route(labels, route), mask=mask, properties=props)
    inside = labels * mask
    # Outside voxels do not exist for the table: the unmasked call on the zeroed labels.
    assert_tables_equal(t, gk.measure(inside, properties=props), skip=("on_face",))
    np.testing.assert_array_equal(t["voxels"], ndimage.sum_labels(mask, labels, t["label"]))
    gone = np.setdiff1d(np.unique(labels), np.unique(inside))
    assert len(gone) and not np.isin(gone, t["label"]).any()  # grains wholly outside
    cut = np.isin(t["label"], cut_reference(labels, mask))
    np.testing.assert_array_equal(t["on_face"], box_on_face(t["bbox"], SHAPE) | cut)
    assert (cut & ~box_on_face(t["bbox"], SHAPE)).sum() > 5  # cut by the wall alone


@pytest.mark.parametrize(
    "shape", [(5, 7, 64), (4, 9, 70), (6, 5, 129), (3, 4, 1), (1, 6, 200), (7, 1, 13)]
)
def test_cut_rule_on_rows_of_any_length(shape):
    # The mask's rows are read 64 voxels to a word: rows of a whole number of words, of a few
    # voxels more, of one voxel; one plane, one row.
    from grainkit._engine import mask_pass

    rng = np.random.default_rng(sum(shape))
    mask = rng.random(shape) < 0.8
    labels = rng.integers(0, 40, shape).astype(np.uint32)
    for lab in (labels, labels * mask):
        found = mask_pass(lab, mask, fn="measure")
        np.testing.assert_array_equal(found.cut, cut_reference(lab, mask))
        assert found.outside == bool((lab[~mask] != 0).any())


@pytest.mark.parametrize(
    "blocks",
    [
        ("slabs", 1),  # one plane a slab: every neighbour across z lies in the next slab
        ("slabs", 5 * 40 * 38),
        ("chunks", (1, 40, 38)),
        ("chunks", CHUNKS),
        ("chunks", (26, 1, 5)),
        ("chunks", (3, 40, 1)),
    ],
)
def test_masked_sums_and_cut_are_the_same_for_any_blocking(sample, blocks, monkeypatch):
    # The cut of a voxel next to a block's face depends on the mask across it, which the next
    # block holds: the halo must carry it, whatever the slabs or chunks.
    from grainkit import _engine
    from grainkit._engine import grain_sums, mask_pass

    labels, mask = sample
    mask = mask & ~cylinder(SHAPE, 3.5)  # a hole along z as well: rows with two walls
    kind, size = blocks
    if kind == "slabs":
        monkeypatch.setattr(_engine, "SLAB_VOXELS", size)
        lab, inside = labels, mask
    else:
        lab, inside = da.from_array(labels, chunks=size), da.from_array(mask, chunks=size)
    found = mask_pass(lab, inside, fn="measure")
    want = grain_sums(labels * mask, fn="measure")
    for got, ref, name in zip(found.sums, want, want._fields, strict=True):
        np.testing.assert_array_equal(got, ref, err_msg=name)
    np.testing.assert_array_equal(found.cut, cut_reference(labels, mask))
    assert found.outside


@pytest.mark.parametrize("route", ROUTES)
def test_measure_of_labels_zero_outside_still_cuts_at_the_wall(sample, route):
    labels, mask = sample
    inside = labels * mask
    t = gk.measure(on_route(inside, route), mask=mask)
    assert_tables_equal(t, gk.measure(inside), skip=("on_face",))
    cut = np.isin(t["label"], cut_reference(inside, mask))
    np.testing.assert_array_equal(t["on_face"], box_on_face(t["bbox"], SHAPE) | cut)


@pytest.mark.parametrize("connectivity", [26, 6, "corner"])
@pytest.mark.parametrize("route", ROUTES)
def test_contacts_between_voxels_inside(sample, route, connectivity):
    labels, mask = sample
    c = gk.contacts(on_route(labels, route), mask=mask, connectivity=connectivity)
    ref = gk.contacts(labels * mask, connectivity=connectivity)
    np.testing.assert_array_equal(c.pairs, ref.pairs)
    np.testing.assert_array_equal(c.labels, ref.labels)
    np.testing.assert_array_equal(c.coordination, ref.coordination)
    if ref.geometry is not None:
        assert_tables_equal(c.geometry, ref.geometry)
    box = gk.measure(labels * mask)["bbox"]
    cut = np.isin(c.labels, cut_reference(labels, mask))
    np.testing.assert_array_equal(c.on_face, box_on_face(box, SHAPE) | cut)
    # A pair across the wall (voxels outside) is no contact.
    outside = gk.contacts(labels * ~mask, connectivity=connectivity)
    only_out = {tuple(p) for p in outside.pairs} - {tuple(p) for p in ref.pairs}
    assert only_out and not only_out & {tuple(p) for p in c.pairs}
    uncut = c.mean_coordination(exclude_cut=True)
    assert uncut == pytest.approx(c.coordination[~c.on_face].mean())


def test_size_distribution_of_whole_grains_leaves_out_grains_the_wall_cuts(sample):
    labels, mask = sample
    t = gk.measure(labels, mask=mask)
    whole = gk.size_distribution(t, exclude_cut=True)
    uncut = ~np.isin(t["label"], cut_reference(labels, mask)) & ~box_on_face(t["bbox"], SHAPE)
    d = np.sort(np.cbrt(6 * t["volume"][uncut] / np.pi))
    np.testing.assert_allclose(whole.size, d)
    w = np.sort(t["volume"][uncut])  # equal sizes, equal volumes: the cumulative share
    np.testing.assert_allclose(whole.passing, np.cumsum(w) / w.sum())
    assert len(gk.size_distribution(t).size) == len(t)


# -- grid results -------------------------------------------------------------------------------


@pytest.mark.parametrize("route", ROUTES)
def test_distance_map_to_grains_inside_nan_outside(sample, route):
    labels, mask = sample
    d = computed(gk.distance_map(on_route(labels, route), mask=mask, spacing=(2.0, 1.0, 1.0)))
    ref = ndimage.distance_transform_edt((labels * mask) == 0, sampling=(2.0, 1.0, 1.0))
    assert np.isnan(d[~mask]).all()
    np.testing.assert_allclose(d[mask], ref[mask], rtol=1e-6)


def nearest_grain_distances(inside_labels, cells, mask):
    """Per voxel inside, the distance to the grain of its cell and to the nearest grain."""
    nearest = ndimage.distance_transform_edt(inside_labels == 0)
    own = np.full(cells.shape, np.inf)
    for g in np.unique(cells[mask]):
        sel = cells == g
        own[sel] = ndimage.distance_transform_edt(inside_labels != g)[sel]
    return own[mask], nearest[mask]


@pytest.mark.parametrize("route", ROUTES)
def test_set_voronoi_cells_stop_at_the_wall(sample, route):
    labels, mask = sample
    cells = computed(gk.set_voronoi(on_route(labels, route), mask=mask))
    inside = labels * mask
    assert not cells[~mask].any()
    assert cells[mask].all()  # the default reach fills the sample
    np.testing.assert_array_equal(cells[inside > 0], inside[inside > 0])
    # Brute force: each voxel inside went to a grain at the distance of the nearest one.
    own, nearest = nearest_grain_distances(inside, cells, mask)
    np.testing.assert_allclose(own, nearest, rtol=1e-6)


def test_set_voronoi_growth_does_not_start_from_grain_voxels_outside():
    # Two lobes joined by a neck; a grain in the air beside the right lobe is outside the
    # sample and must give no cell, though it is nearer to the right lobe than grain 1.
    shape = (3, 21, 40)
    mask = np.zeros(shape, bool)
    mask[:, 3:18, 2:17] = mask[:, 3:18, 23:38] = mask[:, 9:12, 17:23] = True
    labels = np.zeros(shape, np.uint32)
    labels[:, 10, 5] = 1
    labels[:, 0:2, 30] = 2  # outside
    cells = gk.set_voronoi(labels, mask=mask)
    np.testing.assert_array_equal(cells, np.where(mask, 1, 0))


@pytest.mark.parametrize("route", ROUTES)
def test_set_voronoi_reach_is_bounded_by_the_mask(route, monkeypatch):
    # A thin core in a wide box of air: the largest distance in the air is about 60 voxels
    # (a table of 900,000 offsets), inside the core a few voxels. Voxels of other shapes take
    # the route that searches offset tables up to the reach.
    from grainkit import _voronoi

    tables = _voronoi._tables
    reaches = []

    def spy(reach, *args):
        reaches.append(reach)
        return tables(reach, *args)

    monkeypatch.setattr(_voronoi, "_tables", spy)
    shape = (12, 130, 130)
    spacing = (1.5, 1.0, 1.0)
    mask = cylinder(shape, 9.0)
    labels = np.zeros(shape, np.uint32)
    labels[2:10, 62:68, 60:66] = 1
    labels[2:10, 60:63, 70:72] = 2
    lab = on_route(labels, route, (5, 45, 50))
    cells = computed(gk.set_voronoi(lab, mask=mask, spacing=spacing))
    top = ndimage.distance_transform_edt(labels == 0, sampling=spacing)[mask].max()
    assert reaches == [int(top) + 1]
    assert cells[mask].all() and not cells[~mask].any()


@pytest.mark.parametrize("route", ROUTES)
def test_cell_porosity_is_pore_over_sample_voxels(sample, route):
    labels, mask = sample
    cells = gk.set_voronoi(labels)  # cells grown without the mask: reaching into the air
    t = gk.cell_porosity(on_route(labels, route), on_route(cells, route), mask=mask)
    ids = t["label"]
    grain = np.bincount(labels[mask], minlength=int(labels.max()) + 1)[ids]
    cell = np.bincount(cells[mask], minlength=int(labels.max()) + 1)[ids]
    np.testing.assert_array_equal(ids, np.setdiff1d(np.unique(labels[mask]), [0]))
    np.testing.assert_array_equal(t["voxels"], grain)
    np.testing.assert_array_equal(t["cell_voxels"], cell)
    np.testing.assert_allclose(t["porosity"], 1 - grain / cell)


def pairs_inside_reference(field, mask, half, lags, rows, n_rows, step):
    """Brute force: over every centre of the grid and every lag of the rows, the products of
    the pairs with both voxels inside, averaged per row."""
    grid = centres(field.shape, half, step)
    axes = [np.arange(n)[s] for s, n in zip(grid, field.shape, strict=True)]
    p = np.stack([a.ravel() for a in np.meshgrid(*axes, indexing="ij")], 1)
    f = np.where(mask, field, 0).astype(np.float64)
    sums, counts = np.zeros(n_rows), np.zeros(n_rows)
    for lag, r in zip(lags, rows, strict=True):
        q = p + lag
        both = mask[tuple(p.T)] & mask[tuple(q.T)]
        sums[r] += (f[tuple(p.T)] * f[tuple(q.T)])[both].sum()
        counts[r] += both.sum()
    return sums / counts


@pytest.fixture(scope="module")
def core_field(sample):
    labels, _ = sample
    solid = labels[:, :20, :20] > 0
    return solid, cylinder(solid.shape, 8.0)


@pytest.mark.parametrize(
    "route, method, step",
    [("numpy", "direct", 1), ("numpy", "fft", 1), ("numpy", "fft", 2), ("dask", "auto", 1)],
)
def test_correlation_counts_pairs_inside_only(core_field, route, method, step):
    solid, m = core_field
    # The outside holds NaN, as a scan masked by hand would: never read.
    field = np.where(m, solid, np.nan).astype(np.float32)
    d, v = gk.correlation(on_route(field, route), 3.0, method=method, grid_step=step, mask=m)
    np.testing.assert_array_equal(d, gk.correlation_rows(3.0, shape=solid.shape))
    w = window(solid.shape, len(d))
    lags, rows = _lags(w.half, w.distances[: len(d)])
    ref = pairs_inside_reference(solid, m, w.half, lags, rows, len(d), step)
    np.testing.assert_allclose(v, ref, rtol=1e-6, atol=1e-12)


@pytest.mark.parametrize("route", ROUTES)
def test_correlation_with_other_voxels_counts_pairs_inside(core_field, route):
    solid, m = core_field
    spacing = (2.0, 1.0, 1.0)
    d, v = gk.correlation(on_route(solid, route), 2.5, spacing=spacing, mask=m)
    dist, half, lags, rows = physical_rows(2.5, solid.shape, spacing)
    np.testing.assert_array_equal(d, dist)
    ref = pairs_inside_reference(solid, m, half, lags, rows, len(d), 1)
    np.testing.assert_allclose(v, ref, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("route", ROUTES)
def test_porosity_map_is_pore_over_sample_voxels(sample, route):
    labels, mask = sample
    solid = labels > 0
    phi, (z, y, x) = gk.porosity_map(on_route(solid, route), 4, mask=on_route(mask, route))
    ref = np.full(phi.shape, np.nan)
    for i, a in enumerate(z):
        for j, b in enumerate(y):
            for k, c in enumerate(x):
                w = tuple(slice(max(p - 4, 0), p + 5) for p in (a, b, c))
                if mask[w].any():
                    ref[i, j, k] = (~solid[w] & mask[w]).sum() / mask[w].sum()
    np.testing.assert_allclose(phi, ref, rtol=1e-6)


# -- refusals -------------------------------------------------------------------------------


def call(name, volume, mask):
    solid = volume > 0 if name in ("correlation", "porosity_map") else None
    if name == "measure":
        return gk.measure(volume, mask=mask)
    if name == "contacts":
        return gk.contacts(volume, mask=mask)
    if name == "set_voronoi":
        return computed(gk.set_voronoi(volume, mask=mask))
    if name == "distance_map":
        return computed(gk.distance_map(volume, mask=mask))
    if name == "cell_porosity":
        return gk.cell_porosity(volume, volume, mask=mask)
    if name == "correlation":
        return gk.correlation(solid, 2, mask=mask)
    return gk.porosity_map(solid, 2, mask=mask)


CALLS = [
    "measure", "contacts", "set_voronoi", "distance_map", "cell_porosity", "correlation",
    "porosity_map",
]  # fmt: skip
BAD = {
    "shape": (lambda m: m[:-1], ValueError, r"mask must have the shape of"),
    "dtype": (lambda m: m.astype(np.uint8), TypeError, r"mask must be a bool array"),
    "empty": (np.zeros_like, ValueError, r"mask selects no voxel"),
    "list": (lambda m: m.tolist(), TypeError, r"mask must be a bool array"),
}


@pytest.mark.parametrize("bad", list(BAD))
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("name", CALLS)
def test_refusals_name_the_mask_on_both_routes(sample, name, route, bad):
    labels, mask = sample
    change, error, text = BAD[bad]
    with pytest.raises(error, match=rf"^{name}: {text}"):
        call(name, on_route(labels, route), change(mask))


@pytest.mark.parametrize("name", CALLS)
def test_dask_mask_for_numpy_volume_refused(sample, name):
    labels, mask = sample
    with pytest.raises(TypeError, match=rf"^{name}: mask is a dask array"):
        call(name, labels, da.from_array(mask, chunks=CHUNKS))


# -- a cylindrical core from the soil scan ------------------------------------------------------


@pytest.fixture(scope="module")
def soil_core():
    """A crop of the soil scan placed in a cylinder of air, segmented without the mask (the
    air's dark voxels read as pore, the labels run up to the wall), and its fitted mask."""
    if not SOIL.exists():
        pytest.skip("the soil-core scan is not here")
    import tifffile

    grey = tifffile.imread(SOIL)[:16, 190:286, 200:296].astype(np.float32)
    rng = np.random.default_rng(0)
    wall = cylinder(grey.shape, 44.0, (47.6, 47.3))
    air = rng.normal(np.percentile(grey, 2), 6, grey.shape).astype(np.float32)
    core = np.where(wall, grey, air)
    threshold = float(np.percentile(grey, 60))
    labels = gk.segment(core, threshold=threshold, min_volume=8)
    mask = gk.sample_mask(core, margin=1.0)
    assert mask.sum() > 0.8 * wall.sum() and not mask[~wall].any()
    return np.asarray(labels), mask


@pytest.mark.parametrize("route", ROUTES)
def test_soil_core_in_air(soil_core, route):
    labels, mask = soil_core
    lab = on_route(labels, route, (7, 45, 50))
    t = gk.measure(lab, mask=mask)
    assert t["voxels"].sum() == np.count_nonzero(labels[mask])  # no grain voxel outside
    wall = np.isin(t["label"], cut_reference(labels, mask))
    assert wall.sum() > 10 and t["on_face"][wall].all()
    cells = computed(gk.set_voronoi(lab, mask=mask))
    assert not cells[~mask].any() and cells[mask].all()
    cp = gk.cell_porosity(lab, on_route(cells, route, (7, 45, 50)), mask=mask)
    pore = np.count_nonzero(labels[mask] == 0) / mask.sum()
    assert 1 - cp["voxels"].sum() / cp["cell_voxels"].sum() == pytest.approx(pore)
    assert np.nanmedian(cp["porosity"]) < 0.7
    c = gk.contacts(lab, mask=mask)
    np.testing.assert_array_equal(c.on_face, t["on_face"])
    phi, _ = gk.porosity_map(on_route(labels > 0, route, (7, 45, 50)), 100, mask=mask)
    assert float(phi.ravel()[0]) == pytest.approx(pore, rel=1e-6)
