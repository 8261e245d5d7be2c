"""The command line's region of interest, sample mask, voronoi / porosity-map / export commands
and the report's sections."""

from __future__ import annotations

import csv
import json
import os
import warnings
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import grainkit as gk
from grainkit._provenance import sidecar
from grainkit._surfaces import grain_meshes
from grainkit.cli import _takes_mask, main


def read_csv(path):
    with open(path) as f:
        rows = list(csv.reader(f))
    return rows[0], np.array(rows[1:], dtype=np.float64).reshape(len(rows) - 1, len(rows[0]))


@pytest.fixture(scope="module")
def packing():
    from grainkit.synthetic import make_packing

    return make_packing((40, 44, 48), 60, seed=5)


@pytest.fixture
def files(tmp_path, packing):
    np.save(tmp_path / "labels.npy", packing)
    return tmp_path


CROP = ((4, 36), (3, 40), (6, 48))
CROP_TEXT = "4:36,3:40,6:"


def test_measure_crop_keeps_the_input_frame(files, packing):
    argv = ["measure", str(files / "labels.npy"), "-o", str(files / "g.csv"), "-q"]
    assert main(argv + ["--crop", CROP_TEXT, "--spacing", "2,1,0.5"]) == 0
    names, rows = read_csv(files / "g.csv")
    col = {n: rows[:, i] for i, n in enumerate(names)}
    full = gk.measure(packing, spacing=(2, 1, 0.5))
    # A grain the crop does not cut has the centroid and box it has in the whole volume.
    lo, hi = np.array([c[0] for c in CROP]), np.array([c[1] for c in CROP]) - 1
    box = full["bbox"]
    inside = ((box[:, 0::2] > lo) & (box[:, 1::2] < hi)).all(axis=1)
    assert inside.sum() >= 3
    pos = np.searchsorted(col["label"], full["label"][inside])
    np.testing.assert_allclose(
        np.stack([col[f"centroid_{a}"][pos] for a in "zyx"], 1), full["centroid"][inside]
    )
    got_box = np.stack([col[f"bbox_{a}{m}"][pos] for a in "zyx" for m in ("min", "max")], 1)
    np.testing.assert_array_equal(got_box, box[inside])
    # A grain the crop cuts is cut.
    cut = np.isin(col["label"], full["label"][~inside])
    assert (col["on_face"][cut] == 1).all()
    rec = json.loads(sidecar(files / "g.csv").read_text())
    assert rec["crop"]["origin_zyx"] == [4, 3, 6] and rec["crop"]["zyx"][2] == [6, 48]


def test_contact_centres_in_the_input_frame(files, packing):
    argv = ["contacts", str(files / "labels.npy"), "-o", str(files / "c.csv"), "-q"]
    assert main(argv + ["--crop", CROP_TEXT]) == 0
    names, rows = read_csv(files / "c.csv")
    sub = gk.contacts(packing[tuple(slice(*c) for c in CROP)]).to_table()
    c = names.index("centre_z")
    np.testing.assert_allclose(rows[:, c : c + 3], sub["centre"] + [c0 for c0, _ in CROP])


@pytest.mark.parametrize(
    "extra, text",
    [(["--crop", "0:41,:,:"], "--crop: the z range 0:41 is empty or leaves the volume"),
     (["--crop", "5:5,:,:"], "--crop: the z range 5:5"),
     (["--mask", "grey.npy"], "--mask: 'GREY' must be a bool volume"),
     (["--mask", "small.npy"], "--mask: 'SMALL' has shape (2, 2, 2)"),
     (["--mask", "empty.npy"], "--mask: the mask selects no voxel"),
     (["--mask", "auto"], "--mask auto finds the sample in a greyscale scan")],
    ids=["crop-outside", "crop-empty", "mask-not-bool", "mask-shape", "mask-empty", "auto"],
)  # fmt: skip
def test_refusals_name_the_option_and_write_nothing(files, capsys, extra, text):
    np.save(files / "grey.npy", np.zeros((40, 44, 48), np.uint8))
    np.save(files / "small.npy", np.ones((2, 2, 2), bool))
    np.save(files / "empty.npy", np.zeros((40, 44, 48), bool))
    extra = [str(files / e) if e.endswith(".npy") else e for e in extra]
    before = sorted(os.listdir(files))
    argv = ["porosity-map", str(files / "labels.npy"), "-o", str(files / "p.csv"), "-q"]
    assert main(argv + ["--half-width", "3", *extra]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    text = text.replace("GREY", str(files / "grey.npy")).replace("SMALL", str(files / "small.npy"))
    assert len(err) == 1 and text in err[0], err
    assert sorted(os.listdir(files)) == before


def test_porosity_map_with_mask_and_crop(files, packing):
    z, y, x = np.mgrid[:40, :44, :48]
    mask = (y - 22) ** 2 + (x - 24) ** 2 < 19**2
    np.save(files / "mask.npy", mask)
    argv = ["porosity-map", str(files / "labels.npy"), "-o", str(files / "p.csv"), "-q"]
    argv += ["--half-width", "3", "--step", "5", "--mask", str(files / "mask.npy")]
    assert main(argv + ["--crop", "2:40,:,4:"]) == 0
    names, rows = read_csv(files / "p.csv")
    assert names == ["z", "y", "x", "porosity"]
    pore = packing == 0
    for zc, yc, xc, value in rows:
        # The window about the node, clipped to the crop, over the mask's voxels.
        win = (slice(max(2, int(zc) - 3), int(zc) + 4), slice(max(0, int(yc) - 3), int(yc) + 4),
               slice(max(4, int(xc) - 3), int(xc) + 4))  # fmt: skip
        m = mask[win]
        want = pore[win][m].mean() if m.any() else np.nan
        np.testing.assert_allclose(value, want, rtol=1e-6, equal_nan=True)
    assert rows[:, 0].min() >= 2 and rows[:, 2].min() >= 4


@pytest.mark.parametrize("command", ["measure", "contacts", "voronoi"])
def test_mask_is_passed_on_or_refused(files, packing, capsys, command):
    mask = np.ones(packing.shape, bool)
    mask[:, :, :5] = False
    np.save(files / "mask.npy", mask)
    out = str(files / ("out.tif" if command == "voronoi" else "out.csv"))
    argv = [command, str(files / "labels.npy"), "-o", out, "-q", "--mask", str(files / "mask.npy")]
    status = main(argv)
    err = capsys.readouterr().err
    if not _takes_mask(command):
        assert status == 1 and f"--mask: {command} takes no sample mask" in err
        assert not os.path.exists(out)
        return
    assert status == 0, err
    if command == "voronoi":
        assert not gk.read_volume(out)[~mask].any()  # no cell outside the sample


def test_voronoi_command(files, packing):
    argv = ["voronoi", str(files / "labels.npy"), "-o", str(files / "cells.tif"), "-q"]
    assert main(argv + ["--porosity", str(files / "cells.csv"), "--spacing", "1"]) == 0
    cells = gk.set_voronoi(packing)
    np.testing.assert_array_equal(gk.read_volume(files / "cells.tif"), cells)
    names, rows = read_csv(files / "cells.csv")
    table = gk.cell_porosity(packing, cells)
    np.testing.assert_allclose(rows[:, names.index("porosity")], table["porosity"])
    for name in ("cells.tif", "cells.csv"):
        assert json.loads(sidecar(files / name).read_text())["command"] == "grainkit voronoi"


def enclosed_volume(v, f):
    """Volume inside a closed triangle mesh with outward normals (divergence theorem)."""
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6)


def test_grain_meshes_are_grain_mesh_from_one_pass(packing):
    import dask.array as da

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # slivers at the faces have no surface
        meshes = grain_meshes(packing, spacing=(2.0, 1.0, 1.0))
    volumes = np.bincount(packing.ravel())
    assert {m[0] for m in meshes} >= set(np.flatnonzero(volumes >= 100)) - {0}
    for label, v, f in meshes[:6]:
        v0, f0 = gk.grain_mesh(packing, label, spacing=(2.0, 1.0, 1.0))
        np.testing.assert_array_equal(v, v0)
        np.testing.assert_array_equal(f, f0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        lazy = grain_meshes(da.from_array(packing, chunks=12), spacing=(2.0, 1.0, 1.0))
    assert all(
        np.array_equal(a[1], b[1]) and np.array_equal(a[2], b[2])
        for a, b in zip(lazy, meshes, strict=True)
    )


def test_grain_surface_of_a_ball():
    z, y, x = np.mgrid[:40, :40, :40]
    ball = ((z - 19.5) ** 2 + (y - 20) ** 2 + (x - 20.5) ** 2 <= 12**2).astype(np.uint32)
    [(label, v, f)] = grain_meshes(ball, sigma=0.5)
    assert label == 1
    assert enclosed_volume(v, f) == pytest.approx(4 / 3 * np.pi * 12**3, rel=0.03)
    tiny = np.zeros((9, 9, 9), np.uint32)
    tiny[4, 4, 4] = 1
    with pytest.warns(UserWarning, match="1 grain"):
        assert grain_meshes(tiny, sigma=1.0) == []


def read_vtp(path):
    """Points, triangles and the point labels of a .vtp file of raw appended data."""
    raw = open(path, "rb").read()
    head, _, rest = raw.partition(b"<AppendedData")
    data = rest[rest.index(b"_") + 1 :]
    root = ET.fromstring(head.decode() + "</VTKFile>")
    types = {"Float32": "<f4", "UInt32": "<u4", "Int64": "<i8"}
    out = {}
    for el in root.iter("DataArray"):
        at = int(el.get("offset"))
        n = int(np.frombuffer(data[at : at + 8], "<u8")[0])
        out[el.get("Name")] = np.frombuffer(data[at + 8 : at + 8 + n], types[el.get("type")])
    return out["Points"].reshape(-1, 3), out["connectivity"].reshape(-1, 3), out["label"]


@pytest.mark.parametrize("out", ["grains.vtp", "grains.ply", "grains.vtm", "each"])
def test_export_every_grain(files, packing, out):
    argv = ["export", str(files / "labels.npy"), "-o", str(files / out), "-q"]
    assert main(argv + ["--crop", CROP_TEXT, "--format", "ply"]) == 0
    sub = packing[tuple(slice(*c) for c in CROP)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        want = grain_meshes(sub)
    shift = np.array([c[0] for c in CROP], np.float32)
    points = np.concatenate([v + shift for _, v, _ in want])[:, ::-1]
    if out == "grains.vtp":
        p, f, lab = read_vtp(files / out)
        np.testing.assert_allclose(p, points, atol=1e-4)
        assert set(lab) == {m[0] for m in want} and len(f) == sum(len(m[2]) for m in want)
    elif out == "grains.ply":
        meshio = pytest.importorskip("meshio")
        m = meshio.read(files / out)
        np.testing.assert_allclose(m.points, points, atol=1e-4)
        assert set(m.point_data["label"]) == {m[0] for m in want}
    elif out == "grains.vtm":
        root = ET.parse(files / out).getroot()
        named = sorted(d.get("file") for d in root.iter("DataSet"))
        assert named == sorted(f"grains/grain_{m[0]}.vtp" for m in want)
        label, v, f = want[0]
        p, tri, _ = read_vtp(files / "grains" / f"grain_{label}.vtp")
        np.testing.assert_allclose(p, (v + shift)[:, ::-1], atol=1e-4)
    else:
        assert sorted(os.listdir(files / out)) == sorted(f"grain_{m[0]}.ply" for m in want)


def test_export_folder_replaces_only_meshes(files, capsys):
    (files / "each").mkdir()
    (files / "each" / "notes.txt").write_text("mine")
    argv = ["export", str(files / "labels.npy"), "-o", str(files / "each"), "-q", "--overwrite"]
    assert main(argv) == 1
    assert "holds 'notes.txt', which is no grain mesh" in capsys.readouterr().err
    assert os.listdir(files / "each") == ["notes.txt"]


def test_sections_draw_boundaries():
    from skimage.segmentation import find_boundaries

    from grainkit.plot import boundaries

    lab = np.zeros((12, 14), np.uint32)
    lab[2:7, 2:9], lab[7:11, 4:12], lab[3:5, 9:13] = 1, 2, 3
    want = find_boundaries(lab, mode="inner", connectivity=1) & (lab > 0)
    np.testing.assert_array_equal(boundaries(lab), want)


def test_report_sections_mask_and_labels(files, packing):
    pytest.importorskip("matplotlib")
    mask = np.ones(packing.shape, bool)
    mask[:, :, 40:] = False
    np.save(files / "mask.npy", mask)
    grey = np.where(packing > 0, 200, 40).astype(np.uint8)
    np.save(files / "grey.npy", grey)
    argv = ["report", str(files / "labels.npy"), "-o", str(files / "study"), "-q"]
    argv += ["--mask", str(files / "mask.npy"), "--grey", str(files / "grey.npy"), "--no-s2"]
    assert main(argv) == 0
    written = set(os.listdir(files / "study"))
    assert "sections.png" in written and "s2.png" not in written
    summary = (files / "study" / "summary.md").read_text()
    porosity = float(np.mean(packing[mask] == 0))
    assert f"porosity {porosity:.4f}" in summary and "solid fraction of the sample" in summary
    names, rows = read_csv(files / "study" / "grains.csv")
    col = {n: rows[:, i] for i, n in enumerate(names)}
    # A grain reaching the mask's boundary is cut; no grain lies outside the mask.
    reach = np.unique(packing[:, :, 39][packing[:, :, 39] > 0])
    assert (col["on_face"][np.isin(col["label"], reach)] == 1).all()
    assert col["bbox_xmax"].max() <= 39
    rec = json.loads((files / "study" / "provenance.json").read_text())
    assert rec["mask"]["voxels_inside"] == int(mask.sum()) and rec["results"]["s2_box_zyx"] is None


def test_s2_box_stays_in_the_sample_and_bounded():
    from grainkit.report import S2_BOX, _s2_box

    z, y, x = np.mgrid[:20, :60, :60]
    core = (y - 30) ** 2 + (x - 29) ** 2 < 25**2
    box = _s2_box(core.shape, core)
    assert core[box].all() and min(b.stop - b.start for b in box[1:]) >= 25
    big = _s2_box((400, 300, 250), None)
    assert all(b.stop - b.start <= S2_BOX for b in big)
