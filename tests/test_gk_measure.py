"""grainkit.measure and grainkit.Table against scikit-image and NumPy references."""

from __future__ import annotations

import csv
import itertools
import re

import numpy as np
import pytest
from gk_data import watershed_packing

import grainkit as gk
from grainkit._labels import as_labels
from grainkit._measure import INPUTS, MEASUREMENTS, PASS_INPUTS, PROPERTIES
from grainkit.cli import main


def numpy_reference(labels):
    """Per label: voxel count, centroid, box and inertia tensor, from the voxel coordinates."""
    labels = np.asarray(labels)
    ref = {}
    zyx = np.indices(labels.shape).reshape(3, -1).T.astype(np.float64)
    flat = labels.reshape(-1)
    for lab in np.unique(flat[flat != 0]):
        p = zyx[flat == lab]
        c = p.mean(axis=0)
        d = p - c
        second = d.T @ d
        tensor = np.trace(second) * np.eye(3) - second
        box = np.stack([p.min(0), p.max(0)], 1).reshape(-1)
        ref[int(lab)] = (len(p), c, box, tensor)
    return ref


def tensor_of(table, k):
    """Inertia tensor rebuilt from a row's principal moments and axes (sign-free check)."""
    a = table["axes"][k]
    return (a.T * table["moments"][k]) @ a


def assert_matches_reference(table, labels, *, rtol=2e-5):
    ref = numpy_reference(labels)
    assert list(table["label"]) == sorted(ref)
    for k, lab in enumerate(table["label"]):
        n, c, box, tensor = ref[int(lab)]
        assert table["voxels"][k] == n
        np.testing.assert_array_equal(table["bbox"][k], box)
        np.testing.assert_allclose(table["centroid"][k], c, rtol=0, atol=1e-4 * max(1, c.max()))
        scale = max(1.0, np.abs(tensor).max())
        np.testing.assert_allclose(tensor_of(table, k), tensor, rtol=0, atol=rtol * scale)
        axes = table["axes"][k]
        if table["moments"][k, 0] > 0:
            np.testing.assert_allclose(axes @ axes.T, np.eye(3), atol=1e-5)


def test_matches_regionprops_on_watershed_packing():
    skm = pytest.importorskip("skimage.measure")
    labels = watershed_packing()
    t = gk.measure(labels)
    props = skm.regionprops_table(
        labels,
        properties=(
            "label",
            "area",
            "bbox",
            "centroid",
            "inertia_tensor_eigvals",
            "equivalent_diameter_area",
            "axis_major_length",
            "axis_minor_length",
        ),
    )
    np.testing.assert_array_equal(t["label"], props["label"])
    np.testing.assert_array_equal(t["voxels"], props["area"])
    box = np.stack([props[f"bbox-{i}"] for i in range(6)], 1)
    np.testing.assert_array_equal(t["bbox"][:, 0::2], box[:, :3])
    np.testing.assert_array_equal(t["bbox"][:, 1::2], box[:, 3:] - 1)
    centroid = np.stack([props[f"centroid-{i}"] for i in range(3)], 1)
    np.testing.assert_allclose(t["centroid"], centroid, rtol=0, atol=1e-4)
    # regionprops' inertia tensor is divided by the voxel count; ours is the sum.
    eig = np.stack([props[f"inertia_tensor_eigvals-{i}"] for i in range(3)], 1)
    np.testing.assert_allclose(t["moments"] / t["voxels"][:, None], eig, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(t["equivalent_diameter"], props["equivalent_diameter_area"])
    lengths = t["axis_lengths"]
    np.testing.assert_allclose(lengths[:, 2], props["axis_major_length"], rtol=1e-4)
    np.testing.assert_allclose(lengths[:, 0], props["axis_minor_length"], rtol=1e-3, atol=1e-3)
    assert np.all(lengths[:, 0] <= lengths[:, 1]) and np.all(lengths[:, 1] <= lengths[:, 2])
    with np.errstate(invalid="ignore"):  # 0 / 0 for a grain one voxel thin: NaN on both sides
        np.testing.assert_allclose(t["elongation"], lengths[:, 1] / lengths[:, 2])
        np.testing.assert_allclose(t["flatness"], lengths[:, 0] / lengths[:, 1])


def test_inertia_matches_numpy_on_random_volumes(random_labels):
    assert_matches_reference(gk.measure(random_labels), random_labels)


def test_grains_on_the_planes_through_the_origin():
    labels = np.zeros((6, 7, 8), np.uint32)
    labels[0, 1:4, 2:6] = 1  # every voxel on z = 0
    labels[2:5, 0, 3:5] = 2  # on y = 0
    labels[1:3, 2:5, 0] = 3  # on x = 0
    labels[0, 0, 1:7] = 4  # on z = 0 and y = 0: a rod along x
    labels[0, 6, 7] = 5  # a single voxel on z = 0
    labels[0, 0, 0] = 6  # the origin itself
    labels[3:6, 3:6, 3:7] = 7  # off every plane
    t = gk.measure(labels)
    assert_matches_reference(t, labels)
    rod = np.flatnonzero(t["label"] == 4)[0]
    np.testing.assert_allclose(t["moments"][rod], [17.5, 17.5, 0])
    np.testing.assert_allclose(np.abs(t["axes"][rod, 2]), [0, 0, 1])
    assert np.isnan(t["flatness"][rod]) and t["elongation"][rod] == 0
    assert np.all(t["moments"][t["label"] == 6] == 0)


def scan_of(labels, seed=0):
    """A grey scan of ``labels``: grains at 170, pore at 70, noise of 5."""
    rng = np.random.default_rng(seed)
    return np.where(labels > 0, 170.0, 70.0) + rng.normal(0, 5, labels.shape)


def test_spacing_scales_every_column_by_its_declared_unit():
    labels = watershed_packing()[:40]
    every = {"properties": PROPERTIES, "grey": scan_of(labels)}
    one, s = gk.measure(labels, **every), 0.25
    t = gk.measure(labels, spacing=s, **every)
    assert list(t) == [m.name for m in MEASUREMENTS]
    for m in MEASUREMENTS:
        if m.power is None:
            np.testing.assert_array_equal(t[m.name], one[m.name], err_msg=m.name)
        else:
            np.testing.assert_allclose(
                t[m.name], one[m.name] * s**m.power, rtol=1e-12, err_msg=m.name
            )
    # Cubic voxels scale the moments after the eigenvectors: the axes keep their bits.
    np.testing.assert_array_equal(t["axes"], one["axes"])


def test_min_volume_drops_small_grains():
    labels = watershed_packing()
    full = gk.measure(labels)
    cut = int(np.median(full["voxels"]))
    t = gk.measure(labels, min_volume=cut)
    keep = full["voxels"] >= cut
    np.testing.assert_array_equal(t["label"], full["label"][keep])
    np.testing.assert_array_equal(t["moments"], full["moments"][keep])


@pytest.mark.parametrize("dtype", [np.uint32, np.int32, np.int64, np.uint64, np.uint16, np.uint8])
def test_every_integer_dtype_gives_the_same_table(dtype):
    labels = watershed_packing()
    expect = gk.measure(labels.astype(np.uint32))
    t = gk.measure(labels.astype(dtype))
    for name in expect:
        np.testing.assert_array_equal(t[name], expect[name], err_msg=name)


def test_int32_and_uint32_are_read_without_a_copy():
    labels = np.ascontiguousarray(watershed_packing())
    assert np.shares_memory(as_labels(labels, fn="t"), labels)
    u = labels.astype(np.uint32)
    assert np.shares_memory(as_labels(u, fn="t"), u)


@pytest.mark.parametrize(
    "value, dtype, error, text",
    [
        (-3, np.int32, ValueError, "-3"),
        (-7, np.int64, ValueError, "-7"),
        (2**32 + 3, np.int64, ValueError, str(2**32 + 3)),
        (2**40, np.uint64, ValueError, str(2**40)),
        (1.5, np.float32, TypeError, "float32"),
        (1, np.float64, TypeError, "float64"),
        (True, bool, TypeError, "bool"),
    ],
)
def test_refused_label_volumes(value, dtype, error, text):
    labels = np.zeros((3, 4, 5), dtype)
    labels[1, 2, 3] = value
    with pytest.raises(error, match=text):
        gk.measure(labels)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"spacing": 0.0}, ValueError),
        ({"spacing": float("nan")}, ValueError),
        ({"spacing": (1, 1)}, ValueError),
        ({"spacing": (1, 0, 2)}, ValueError),
        ({"spacing": "1"}, TypeError),
        ({"spacing": (1, True, 2)}, TypeError),
        ({"min_volume": 2.5}, TypeError),
        ({"properties": "convexity"}, TypeError),
        ({"properties": ("volume_fraction",)}, ValueError),
    ],
)
def test_refused_arguments(kwargs, error):
    with pytest.raises(error, match="measure"):
        gk.measure(np.ones((2, 2, 2), np.uint32), **kwargs)


def test_not_three_dimensional():
    with pytest.raises(ValueError, match="3-D"):
        gk.measure(np.ones((4, 4), np.uint32))


@pytest.mark.parametrize("dtype", [np.uint32, np.int64])
def test_huge_label_numbers_use_compact_tables(dtype):
    """A few labels near 2**32 must not allocate 2**32-row tables, nor change the caller's."""
    small = np.asarray(watershed_packing()[:24, :24, :24])
    present = np.unique(small[small > 0]).astype(np.int64)
    big = np.zeros(present.max() + 1, np.int64)
    big[present] = 2**32 - 1 - 1000 * present[::-1]
    labels = big[small].astype(dtype)
    before = labels.copy()
    t = gk.measure(labels)
    np.testing.assert_array_equal(labels, before)
    expect = gk.measure(small)
    order = np.argsort(big[expect["label"]])
    np.testing.assert_array_equal(t["label"], big[expect["label"]][order])
    for name in ("voxels", "centroid", "bbox", "moments"):
        np.testing.assert_array_equal(t[name], expect[name][order], err_msg=name)


def test_empty_and_background_only_volumes():
    for labels in (np.zeros((0, 3, 3), np.uint32), np.zeros((3, 3, 3), np.uint8)):
        t = gk.measure(labels)
        assert len(t) == 0 and t["axes"].shape == (0, 3, 3)


# --- Table -------------------------------------------------------------------------------


def test_table_flat_columns_pandas_and_csv(tmp_path):
    t = gk.measure(watershed_packing()[:32])
    names = t.flat_names()
    assert names[:6] == ["label", "voxels", "volume", "centroid_z", "centroid_y", "centroid_x"]
    assert "bbox_zmin" in names and "bbox_xmax" in names and "axes_2_x" in names
    assert len(names) == 1 + 1 + 1 + 3 + 6 + 3 + 9 + 1 + 3 + 1 + 1 + 1

    df = t.to_pandas()
    assert list(df.columns) == names and len(df) == len(t)
    np.testing.assert_array_equal(df["axes_1_y"], t["axes"][:, 1, 1])

    path = tmp_path / "grains.csv"
    t.to_csv(path)
    with open(path) as f:
        rows = list(csv.reader(f))
    assert rows[0] == names and len(rows) == len(t) + 1
    back = np.array(rows[1:], dtype=np.float64)
    flat = t.flat()
    for j, name in enumerate(names):  # floats are written to read back exactly
        np.testing.assert_array_equal(back[:, j], flat[name].astype(np.float64), err_msg=name)


def test_table_access_and_row_selection():
    t = gk.measure(watershed_packing()[:32])
    assert len(t) == len(t["label"]) and "volume" in t and list(t) == list(t.keys())
    big = t[t["volume"] > 100]
    assert len(big) == int((t["volume"] > 100).sum())
    np.testing.assert_array_equal(big["axes"], t["axes"][t["volume"] > 100])
    assert "rows" in repr(t) and "centroid_z" in repr(t)
    some = t[["label", "centroid"]]
    assert some.flat_names() == ["label", "centroid_z", "centroid_y", "centroid_x"]
    some["coordination"] = np.arange(len(t))
    assert some.flat_names()[-1] == "coordination" and "coordination" not in t
    with pytest.raises(ValueError, match="rows"):
        some["short"] = np.arange(3)
    with pytest.raises(KeyError, match="no column 'area'"):
        t["area"]
    with pytest.raises(ValueError, match="equal lengths"):
        gk.Table({"a": np.zeros(3), "b": np.zeros(4)})


def test_to_pandas_without_pandas(monkeypatch):
    import builtins

    real = builtins.__import__

    def no_pandas(name, *args, **kwargs):
        if name == "pandas":
            raise ImportError("no pandas here")
        return real(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_pandas)
    with pytest.raises(ImportError, match="to_csv"):
        gk.Table({"a": np.arange(3)}).to_pandas()


# -- voxels of other shapes ---------------------------------------------------------------------


@pytest.mark.parametrize("spacing", [(2.0, 1.0, 1.0), (0.5, 1.25, 0.8)])
def test_anisotropic_spacing_matches_regionprops(spacing):
    skm = pytest.importorskip("skimage.measure")
    labels = watershed_packing()
    t = gk.measure(labels, spacing=spacing)
    props = skm.regionprops_table(
        labels,
        spacing=spacing,
        properties=("label", "area", "centroid", "inertia_tensor", "axis_major_length",
                    "axis_minor_length"),
    )  # fmt: skip
    np.testing.assert_array_equal(t["label"], props["label"])
    np.testing.assert_allclose(t["volume"], props["area"], rtol=1e-12)
    centroid = np.stack([props[f"centroid-{i}"] for i in range(3)], 1)
    np.testing.assert_allclose(t["centroid"], centroid, rtol=1e-12, atol=1e-12)
    # regionprops' tensor is per unit mass: ours is the sum over voxels of mass dz dy dx.
    tensor = np.stack([props[f"inertia_tensor-{i}-{j}"] for i in range(3) for j in range(3)], 1)
    ours = np.stack([tensor_of(t, k) for k in range(len(t))]) / t["volume"][:, None, None]
    np.testing.assert_allclose(ours.reshape(-1, 9), tensor, rtol=1e-9, atol=1e-9 * tensor.max())
    np.testing.assert_allclose(t["axis_lengths"][:, 2], props["axis_major_length"], rtol=1e-9)
    np.testing.assert_allclose(
        t["axis_lengths"][:, 0], props["axis_minor_length"], rtol=1e-9, atol=1e-6
    )


def ellipsoid(semi, spacing, centre):
    """Voxels of the solid ellipsoid with semi-axes ``semi`` (z, y, x, physical) on a grid."""
    n = [int(np.ceil(2 * (a + 2) / s)) for a, s in zip(semi, spacing, strict=True)]
    grids = np.meshgrid(*(np.arange(m) * s for m, s in zip(n, spacing, strict=True)),
                        indexing="ij")  # fmt: skip
    inside = sum(((g - c) / a) ** 2 for g, c, a in zip(grids, centre, semi, strict=True)) <= 1
    return inside.astype(np.uint32)


@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (2.0, 1.0, 1.0), (0.7, 1.3, 1.0)])
def test_ellipsoid_closed_forms_on_anisotropic_grids(spacing):
    semi = (14.0, 9.0, 6.0)
    centre = tuple(a + 2.3 for a in semi)
    t = gk.measure(ellipsoid(semi, spacing, centre), spacing=spacing,
                   properties=("surface_area", "sphericity", "convexity"))  # fmt: skip
    a, b, c = semi
    volume = 4 / 3 * np.pi * a * b * c
    assert t["volume"][0] == pytest.approx(volume, rel=0.02)
    np.testing.assert_allclose(t["centroid"][0], centre, atol=0.02 * max(spacing))
    # Principal axes along the grid axes, full lengths 2a, 2b, 2c (shortest first: x, y, z).
    np.testing.assert_allclose(t["axis_lengths"][0], [2 * c, 2 * b, 2 * a], rtol=0.03)
    np.testing.assert_allclose(np.abs(t["axes"][0]), np.eye(3)[::-1], atol=0.01)
    # Moments of the solid ellipsoid: I_z = V (b^2 + c^2) / 5, ... (largest first: z axis
    # is the longest, so its moment is the smallest).
    moments = volume / 5 * np.array([a * a + b * b, a * a + c * c, b * b + c * c])
    np.testing.assert_allclose(t["moments"][0], moments, rtol=0.04)
    # Knud Thomsen's approximation of the ellipsoid's area (within about 1 %). The Crofton
    # estimate is within 1 % on cubic voxels; its bias along some normals grows with the
    # voxels' aspect ratio (4 % here with z voxels twice as long).
    p = 1.6075
    area = 4 * np.pi * (((a * b) ** p + (a * c) ** p + (b * c) ** p) / 3) ** (1 / p)
    rel = 0.01 if spacing == (1.0, 1.0, 1.0) else 0.05
    assert t["surface_area"][0] == pytest.approx(area, rel=rel)
    assert t["convexity"][0] == 1.0


# -- the registry of columns --------------------------------------------------------------------


def test_every_registered_column_with_its_dtype_components_and_inputs():
    labels = np.ascontiguousarray(watershed_packing()[:24])
    # Asked in another order than the table's: the table keeps the registry's.
    t = gk.measure(labels, grey=scan_of(labels), properties=PROPERTIES[::-1])
    assert list(t) == [m.name for m in MEASUREMENTS]
    flat = []
    for k, m in enumerate(MEASUREMENTS):
        assert t[m.name].dtype == np.dtype(m.dtype), m.name
        assert t[m.name].shape == (len(t), *(len(p) for p in m.parts)), m.name
        flat += [
            "_".join((m.name, *idx)) for idx in itertools.product(*m.parts)
        ]  # fmt: skip
        earlier = {e.name for e in MEASUREMENTS[:k]}
        known = set(INPUTS) if m.source == "sums" else set(PASS_INPUTS[m.source])
        assert set(m.needs) <= known | earlier, m.name
        assert (m.finish is None) == (m.source != "sums"), m.name
    assert t.flat_names() == flat


@pytest.mark.parametrize("route", ["numpy", "dask"])
@pytest.mark.parametrize(
    "properties, error, text",
    [
        (("sphericity", "spherity"), ValueError, "unknown measurement 'spherity'"),
        (("volume",), ValueError, "'volume' is a column of every table"),
        (("grey_volume",), ValueError, "'grey_volume' comes with grey="),
        ("convexity", TypeError, "sequence of names"),
        (("convexity", 3), TypeError, "names (str); got 3"),
    ],
)
def test_properties_refusals_name_the_call_the_name_and_the_valid_ones(
    route, properties, error, text
):
    labels = np.ones((4, 4, 4), np.uint32)
    if route == "dask":
        labels = pytest.importorskip("dask.array").from_array(labels, chunks=2)
    with pytest.raises(error, match=re.escape(text)) as e:
        gk.measure(labels, properties=properties)
    assert str(e.value).startswith("measure: properties")
    if error is ValueError:
        assert str(e.value).endswith("expected any of " + ", ".join(PROPERTIES))


def test_cli_help_lists_every_column_it_writes(capsys):
    with pytest.raises(SystemExit) as e:
        main(["measure", "--help"])
    assert e.value.code == 0
    text = " ".join(capsys.readouterr().out.split())
    for m in MEASUREMENTS:
        if m.source != "grey":  # the command line takes no scan to measure grey levels in
            assert f"{m.flat_name()} {m.unit} {m.doc.replace('``', '')}".replace("  ", " ") in text
    assert "opt-in columns: " + ", ".join(PROPERTIES) in text


def test_cli_properties_written_and_refused_before_the_volume_is_read(tmp_path, capsys):
    labels = np.ascontiguousarray(watershed_packing()[:24])
    gk.write_volume(tmp_path / "seg.npy", labels)
    out = tmp_path / "grains.csv"
    argv = ["measure", str(tmp_path / "seg.npy"), "-o", str(out), "-q"]
    assert main(argv + ["--properties", "convexity, sphericity"]) == 0
    expect = gk.measure(labels, properties=("sphericity", "convexity"))
    with open(out) as f:
        rows = list(csv.reader(f))
    assert rows[0] == expect.flat_names()
    back = np.array(rows[1:], dtype=np.float64)
    for j, col in enumerate(expect.flat().values()):
        np.testing.assert_array_equal(back[:, j], col.astype(np.float64))
    missing = ["measure", str(tmp_path / "none.npy"), "-o", str(tmp_path / "t.csv")]
    with pytest.raises(SystemExit) as e:
        main(missing + ["--properties", "sphericity,spherity"])
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert "argument --properties: unknown measurement 'spherity'" in err
    assert "none.npy" not in err and not (tmp_path / "t.csv").exists()


def test_docstring_lists_every_column_and_renders():
    docscrape = pytest.importorskip("numpydoc.docscrape_sphinx")
    docutils_core = pytest.importorskip("docutils.core")
    doc = docscrape.SphinxFunctionDoc(gk.measure)
    returns = " ".join(" ".join(r.desc) for r in doc["Returns"])
    notes = "\n".join(doc["Notes"])
    for m in MEASUREMENTS:
        assert f"``{m.name}`` (n," in returns and f"``{m.flat_name()}``" in notes, m.name
    # What Sphinx will read: any reStructuredText error or warning fails here.
    docutils_core.publish_string(
        str(doc).replace(".. index::", ".. comment::"),
        writer="null",
        settings_overrides={"report_level": 2, "halt_level": 2, "default_role": "code"},
    )
