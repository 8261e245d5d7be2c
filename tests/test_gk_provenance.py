"""Voxel sizes stored in label volumes, and the records beside every output of the command line."""

from __future__ import annotations

import hashlib
import json

import numpy as np
import pytest

import grainkit as gk
from grainkit._provenance import digest, sidecar
from grainkit.cli import main


@pytest.fixture(scope="module")
def phantom():
    from grainkit.synthetic import make_sand_scan

    return make_sand_scan((32, 36, 40), mean_radius=5, seed=4)


@pytest.mark.parametrize("name", ["v.tif", "v.zarr"])
@pytest.mark.parametrize(
    "spacing, unit, micrometres",
    [(0.5, "um", (0.5, 0.5, 0.5)), ((2.0, 1.0, 0.5), "mm", (2000.0, 1000.0, 500.0)),
     ((3.0, 2.0, 2.0), "\u00b5m", (3.0, 2.0, 2.0))],
)  # fmt: skip
def test_voxel_size_round_trips(tmp_path, name, spacing, unit, micrometres):
    labels = np.arange(3 * 4 * 5, dtype=np.uint32).reshape(3, 4, 5)
    gk.write_volume(tmp_path / name, labels, spacing=spacing, unit=unit)
    data, found = gk.read_volume(tmp_path / name, with_spacing=True)
    np.testing.assert_array_equal(data, labels)
    assert found == pytest.approx(micrometres)
    assert gk.open_volume(tmp_path / name, with_spacing=True)[1] == pytest.approx(micrometres)


def test_write_zarr_of_a_dask_volume_keeps_its_voxel_size(tmp_path):
    import dask.array as da

    gk.write_zarr(da.zeros((8, 8, 8), np.uint32, chunks=4), tmp_path / "c.zarr", spacing=0.25)
    assert gk.read_volume(tmp_path / "c.zarr", with_spacing=True)[1] == (0.25, 0.25, 0.25)


@pytest.mark.parametrize(
    "name, kwargs, error, text",
    [("v.npy", {"spacing": 1.0}, ValueError, "holds no voxel size"),
     ("v.raw", {"spacing": 1.0}, ValueError, "holds no voxel size"),
     ("v.tif", {"spacing": 1.0, "unit": "furlong"}, ValueError, "unit must be one of"),
     ("v.tif", {"spacing": -1.0}, ValueError, "spacing"),
     ("v.tif", {"spacing": 1.0, "unit": 3}, TypeError, "unit must be a str")],
)  # fmt: skip
def test_voxel_size_refused_rather_than_dropped(tmp_path, name, kwargs, error, text):
    with pytest.raises(error, match=text):
        gk.write_volume(tmp_path / name, np.zeros((2, 2, 2), np.uint8), **kwargs)
    assert not (tmp_path / name).exists()


def test_digests(tmp_path):
    (tmp_path / "a.raw").write_bytes(b"grains and pores")
    assert digest(tmp_path / "a.raw")["sha256"] == hashlib.sha256(b"grains and pores").hexdigest()
    # A folder of slices: the files' bytes in the order they are stacked (slice_2 first).
    folder = tmp_path / "slices"
    folder.mkdir()
    planes = [np.full((3, 4), z, np.uint8) for z in range(3)]
    for z, name in zip(range(3), ["slice_2", "slice_10", "slice_11"], strict=True):
        gk.write_volume(folder / f"{name}.tif", planes[z])
    want = hashlib.sha256(
        b"".join((folder / f"{n}.tif").read_bytes() for n in ["slice_2", "slice_10", "slice_11"])
    ).hexdigest()
    assert digest(folder) == {"sha256": want, "of": "slices", "files": 3}
    # A zarr: any changed chunk changes the digest; the same bytes give the same digest.
    gk.write_volume(tmp_path / "v.zarr", np.zeros((4, 4, 4), np.uint8), chunks=2)
    first = digest(tmp_path / "v.zarr")
    assert first == digest(tmp_path / "v.zarr") and first["of"] == "zarr files"
    gk.write_volume(tmp_path / "v.zarr", np.eye(4, dtype=np.uint8)[None].repeat(4, 0), chunks=2,
                    overwrite=True)  # fmt: skip
    assert digest(tmp_path / "v.zarr")["sha256"] != first["sha256"]


def test_segment_records_and_stores_what_measure_needs(tmp_path, capsys, phantom):
    import tifffile

    scan = tmp_path / "scan.tif"
    tifffile.imwrite(scan, phantom.grey, imagej=True, resolution=(1 / 12.0, 1 / 12.0),
                     metadata={"spacing": 24.0, "unit": "um"})  # fmt: skip
    assert main(["segment", str(scan), "-o", str(tmp_path / "labels.tif")]) == 0
    err = capsys.readouterr().err
    rec = json.loads(sidecar(tmp_path / "labels.tif").read_text())
    assert rec["grainkit"] == gk.__version__ and rec["command"] == "grainkit segment"
    assert rec["inputs"]["input"]["sha256"] == hashlib.sha256(scan.read_bytes()).hexdigest()
    assert rec["voxel_size"] == {"spacing_zyx": [24.0, 12.0, 12.0], "unit": "um",
                                 "from": "metadata"}  # fmt: skip
    t, sigma = rec["results"]["threshold"], rec["results"]["sigma"]
    assert f"threshold {t:g} (midpoint), sigma {sigma:g}" in err
    # The values recorded are those segment's defaults find; the labels are segment's.
    from grainkit._segment import segment_parameters

    found = segment_parameters(phantom.grey)
    assert (t, sigma, rec["results"]["core_level"]) == (
        found["threshold"],
        found["sigma"],
        found["core"],
    )
    labels = gk.read_volume(tmp_path / "labels.tif")
    np.testing.assert_array_equal(labels, gk.segment(phantom.grey, spacing=(24, 12, 12)))
    # measure finds the voxel size in the labels: lengths in micrometres without --spacing.
    assert main(["measure", str(tmp_path / "labels.tif"), "-o", str(tmp_path / "g.csv"), "-q"]) == 0
    header = (tmp_path / "g.csv").read_text().splitlines()[0].split(",")
    values = np.loadtxt(tmp_path / "g.csv", delimiter=",", skiprows=1, ndmin=2)
    voxels = gk.measure(labels)
    cz = header.index("centroid_z")
    np.testing.assert_allclose(values[:, cz : cz + 3], voxels["centroid"] * [24.0, 12.0, 12.0])
    grains = json.loads(sidecar(tmp_path / "g.csv").read_text())
    assert grains["voxel_size"]["from"] == "metadata"
    assert grains["inputs"]["input"]["sha256"] == digest(tmp_path / "labels.tif")["sha256"]


def test_chunked_segment_to_zarr_keeps_the_voxel_size(tmp_path, phantom):
    np.save(tmp_path / "scan.npy", phantom.grey)
    argv = ["segment", str(tmp_path / "scan.npy"), "-o", str(tmp_path / "l.zarr"), "-q"]
    assert main(argv + ["--chunks", "16", "--spacing", "2,1,1"]) == 0
    assert gk.read_volume(tmp_path / "l.zarr", with_spacing=True)[1] == (2.0, 1.0, 1.0)
    rec = json.loads(sidecar(tmp_path / "l.zarr").read_text())
    assert rec["results"]["threshold"] is not None and rec["voxel_size"]["from"] == "--spacing"


def test_report_provenance(tmp_path, phantom):
    gk.write_volume(tmp_path / "scan.tif", phantom.grey)
    assert main(["segment", str(tmp_path / "scan.tif"), "-o", str(tmp_path / "l.tif"), "-q"]) == 0
    assert main(["report", str(tmp_path / "l.tif"), "-o", str(tmp_path / "study"), "-q",
                 "--no-figures"]) == 0  # fmt: skip
    rec = json.loads((tmp_path / "study" / "provenance.json").read_text())
    assert rec["grainkit"] == gk.__version__
    assert rec["inputs"]["labels"]["sha256"] == digest(tmp_path / "l.tif")["sha256"]
    segmented = json.loads(sidecar(tmp_path / "l.tif").read_text())
    assert rec["results"]["threshold"] == segmented["results"]["threshold"] is not None
    assert (
        rec["input_record"]["inputs"]["input"]["sha256"] == digest(tmp_path / "scan.tif")["sha256"]
    )
