"""grainkit.read_volume / write_volume and the grainkit command line, end to end on files."""

from __future__ import annotations

import csv
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from gk_data import watershed_packing

import grainkit as gk
from grainkit.cli import main

SRC = str(Path(gk.__file__).resolve().parents[1])


def small_labels():
    return np.ascontiguousarray(watershed_packing()[:32, :40, :48])


def read_csv(path):
    with open(path) as f:
        rows = list(csv.reader(f))
    return rows[0], np.array(rows[1:], dtype=np.float64).reshape(len(rows) - 1, len(rows[0]))


@pytest.mark.parametrize("name", ["v.tif", "v.TIFF", "v.npy", "v.zarr"])
@pytest.mark.parametrize("dtype", [np.uint16, np.int32, np.uint32, np.float32])
def test_round_trip(tmp_path, name, dtype):
    data = small_labels().astype(dtype)
    gk.write_volume(tmp_path / name, data)
    back = gk.read_volume(str(tmp_path / name))
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, data)


@pytest.mark.parametrize("shape", [(3, 7, 5), (4, 6, 9), (5, 6, 3), (1, 4, 4), (2, 3, 4)])
def test_tiff_keeps_small_axes_as_they_are(tmp_path, shape):
    """A first or last axis of 3 or 4 voxels must not become colour channels."""
    data = np.arange(np.prod(shape), dtype=np.uint8).reshape(shape)
    gk.write_volume(tmp_path / "v.tif", data)
    back = gk.read_volume(tmp_path / "v.tif")
    assert back.shape == shape
    np.testing.assert_array_equal(back, data)


def test_npy_is_memory_mapped_read_only(tmp_path):
    gk.write_volume(tmp_path / "v.npy", small_labels())
    back = gk.read_volume(tmp_path / "v.npy")
    assert isinstance(back, np.memmap) and not back.flags.writeable
    np.testing.assert_array_equal(gk.measure(back)["voxels"], gk.measure(small_labels())["voxels"])


def test_zarr_groups_and_keys(tmp_path):
    path = tmp_path / "scan.zarr"
    labels = small_labels()
    gk.write_volume(path, labels, key="labels", chunks=16)
    np.testing.assert_array_equal(gk.read_volume(path), labels)  # the only array: no key needed
    gk.write_volume(path, labels.astype(np.float32), key="grey")
    np.testing.assert_array_equal(gk.read_volume(path, key="labels"), labels)
    assert gk.read_volume(path, key="grey").dtype == np.float32
    with pytest.raises(ValueError, match=r"2 arrays .*key="):
        gk.read_volume(path)
    with pytest.raises(ValueError, match="no array 'nope'"):
        gk.read_volume(path, key="nope")


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda d: gk.read_volume(d / "missing.tif"), FileNotFoundError, "missing.tif"),
        (lambda d: gk.read_volume(d / "missing.zarr"), FileNotFoundError, "missing.zarr"),
        (lambda d: gk.read_volume(d / "v.raw"), ValueError, "'.raw'"),
        (lambda d: gk.write_volume(d / "v.png", np.zeros(3)), ValueError, "'.png'"),
        (lambda d: gk.write_volume(d / "v.npy", np.zeros(3), key="a"), ValueError, "zarr"),
    ],
)
def test_io_errors(tmp_path, call, error, text):
    (tmp_path / "v.raw").write_bytes(b"\0" * 8)
    with pytest.raises(error, match=text):
        call(tmp_path)


# --- command line ---------------------------------------------------------------------------


def test_cli_measure(tmp_path, capsys):
    labels = small_labels()
    gk.write_volume(tmp_path / "seg.tif", labels)
    out = tmp_path / "grains.csv"
    argv = ["measure", str(tmp_path / "seg.tif"), "-o", str(out), "--spacing", "0.5"]
    assert main(argv + ["--min-volume", "20"]) == 0
    err = capsys.readouterr().err
    assert "reading" in err and "measure: per-slab sums" in err and "writing" in err
    names, values = read_csv(out)
    expect = gk.measure(labels, spacing=0.5, min_volume=20)
    assert names == expect.flat_names()
    for j, col in enumerate(expect.flat().values()):
        np.testing.assert_array_equal(values[:, j], col.astype(np.float64))


def test_cli_contacts(tmp_path, capsys):
    labels = small_labels()
    gk.write_volume(tmp_path / "seg.npy", labels)
    out, coord = tmp_path / "contacts.csv", tmp_path / "coord.csv"
    argv = ["contacts", str(tmp_path / "seg.npy"), "-o", str(out), "--coordination", str(coord)]
    assert main(argv + ["-q"]) == 0
    assert capsys.readouterr().err == ""
    expect = gk.contacts(labels)
    names, values = read_csv(out)
    table = expect.to_table()
    assert names[:3] == ["contact", "label_a", "label_b"] and names == table.flat_names()
    np.testing.assert_array_equal(values[:, 1:3], expect.pairs)
    for j, col in enumerate(table.flat().values()):
        np.testing.assert_array_equal(values[:, j], col.astype(np.float64))
    names, values = read_csv(coord)
    assert names == ["label", "coordination"]
    np.testing.assert_array_equal(values[:, 1], expect.coordination)


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda d: d / "missing.tif", "no such file"),
        (lambda d: d / "grey.tif", "integer label volume"),
        (lambda d: d / "signed.npy", "-5"),
        (lambda d: d / "seg.bmp", "suffix"),
        (lambda d: d / "empty.npy", "cannot read"),  # a truncated file raised EOFError
        (lambda d: d / "broken.zarr", "cannot read"),
    ],
)
def test_cli_errors_are_one_line(tmp_path, capsys, make, text):
    (tmp_path / "empty.npy").write_bytes(b"")
    (tmp_path / "broken.zarr").mkdir()
    (tmp_path / "broken.zarr" / "zarr.json").write_text("{")
    grey = np.random.default_rng(0).random((4, 5, 6)).astype(np.float32)
    gk.write_volume(tmp_path / "grey.tif", grey)
    gk.write_volume(tmp_path / "signed.npy", np.full((3, 3, 3), -5, np.int16))
    assert main(["measure", str(make(tmp_path)), "-o", str(tmp_path / "t.csv")]) == 1
    last = capsys.readouterr().err.strip().splitlines()[-1]
    assert last.startswith("grainkit measure: error:") and text in last
    assert "Traceback" not in last


def test_cli_usage_errors_exit_2(capsys):
    for argv in ([], ["measure", "x.tif"], ["measure", "x.tif", "-o", "t.csv", "--spacing", "a"]):
        with pytest.raises(SystemExit) as e:
            main(argv)
        assert e.value.code == 2
    capsys.readouterr()


def test_console_module_end_to_end(tmp_path):
    gk.write_volume(tmp_path / "seg.tif", small_labels())
    env = {**os.environ, "PYTHONPATH": SRC + os.pathsep + os.environ.get("PYTHONPATH", "")}
    run = [sys.executable, "-m", "grainkit.cli"]
    helped = subprocess.run(run + ["--help"], capture_output=True, text=True, env=env)
    assert (
        helped.returncode == 0 and "grainkit measure segmented.tif -o grains.csv" in helped.stdout
    )
    done = subprocess.run(
        run + ["contacts", str(tmp_path / "seg.tif"), "-o", str(tmp_path / "c.csv")],
        capture_output=True,
        text=True,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    assert "contacts between" in done.stderr.splitlines()[-1]
    failed = subprocess.run(
        run + ["measure", str(tmp_path / "none.tif"), "-o", str(tmp_path / "t.csv")],
        capture_output=True,
        text=True,
        env=env,
    )
    assert failed.returncode == 1 and "Traceback" not in failed.stderr
