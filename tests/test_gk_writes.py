"""Writes that lose nothing: every writer and command refuses an output that is, holds or lies
inside an input, an existing output without overwrite, and an existing output of another kind;
a write that fails or is interrupted leaves what was there, and no partial file.

Each case compares every byte under the test folder before and after the call."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest
from gk_data import watershed_packing

import grainkit as gk
from grainkit.cli import main
from grainkit.synthetic import icosphere

SRC = str(Path(gk.__file__).resolve().parents[1])


def labels():
    return np.ascontiguousarray(watershed_packing()[:24, :28, :32])


def snapshot(folder: Path) -> dict:
    """Every file and folder under `folder`, with the bytes of each file."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), folder)] = "dir"
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = Path(path).read_bytes()
    return found


@pytest.fixture
def user(tmp_path):
    """A folder as a user has it: a TIFF, a .npy, a zarr array, a zarr group, a folder of
    notes, a CSV, a folder of slices."""
    a = labels()
    gk.write_volume(tmp_path / "v.tif", a)
    gk.write_volume(tmp_path / "v.npy", a)
    gk.write_volume(tmp_path / "v.zarr", a, chunks=12)
    gk.write_volume(tmp_path / "g.zarr", a, key="labels", chunks=12)
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "todo.txt").write_text("keep me")
    (tmp_path / "plain.zarr").mkdir()
    (tmp_path / "plain.zarr" / "readme.txt").write_text("not a zarr")
    (tmp_path / "t.csv").write_text("label\n1\n")
    (tmp_path / "slices").mkdir()
    for z in range(3):
        gk.write_volume(tmp_path / "slices" / f"s{z}.tif", a[z])
    return tmp_path


def mesh():
    return icosphere(1, radius=2.0)


def rename(old, new):
    return lambda d: os.rename(d / old, d / new)


REFUSED = [
    # existing outputs without overwrite
    ("tif-exists", lambda d: gk.write_volume(d / "v.tif", labels()), FileExistsError, "exists"),
    ("npy-exists", lambda d: gk.write_volume(d / "v.npy", labels()), FileExistsError, "exists"),
    ("zarr-exists", lambda d: gk.write_zarr(labels(), d / "v.zarr"), FileExistsError, "exists"),
    ("key-exists", lambda d: gk.write_volume(d / "g.zarr", labels(), key="labels"),
     FileExistsError, "exists"),
    ("csv-exists", lambda d: gk.Table({"a": np.arange(2)}).to_csv(d / "t.csv"),
     FileExistsError, "exists"),
    ("vti-exists", lambda d: gk.write_vti(d / "t.csv", labels()), ValueError, "end in .vti"),
    # a folder is never taken for a zarr, nor replaced
    ("folder", lambda d: gk.write_volume(d / "notes", labels()), ValueError, "suffix ''"),
    ("folder-overwrite", lambda d: gk.write_volume(d / "notes", labels(), overwrite=True),
     ValueError, "suffix ''"),
    ("plain-zarr-folder", lambda d: gk.write_zarr(labels(), d / "plain.zarr", overwrite=True),
     ValueError, "holds no zarr array or group"),
    ("tif-is-folder", lambda d: gk.write_volume(d / "notes.tif", labels(), overwrite=True),
     ValueError, "is a folder", rename("notes", "notes.tif")),
    # only a file of the kind written is replaced
    ("npy-over-tif", lambda d: gk.write_volume(d / "x.npy", labels(), overwrite=True),
     ValueError, "not a NumPy .npy file", rename("v.tif", "x.npy")),
    ("csv-over-tif", lambda d: gk.Table({"a": np.arange(2)}).to_csv(d / "v.tif", overwrite=True),
     ValueError, "not a CSV file"),
    ("key-into-array", lambda d: gk.write_volume(d / "v.zarr", labels(), key="more"),
     ValueError, "is a zarr array; key= adds"),
    # onto the file the array is read from
    ("npy-onto-its-memmap",
     lambda d: gk.write_volume(d / "v.npy", gk.read_volume(d / "v.npy"), overwrite=True),
     ValueError, "is the input"),
    ("zarr-onto-its-source",
     lambda d: gk.write_zarr(gk.open_volume(d / "v.zarr") + 1, d / "v.zarr", overwrite=True),
     ValueError, "is the input"),
    ("group-holding-its-source",
     lambda d: gk.write_zarr(gk.open_volume(d / "g.zarr", key="labels"), d / "g.zarr",
                             overwrite=True),
     ValueError, "holds the input"),
    ("tif-onto-its-source",
     lambda d: gk.write_volume(d / "v.tif", gk.open_volume(d / "v.tif"), overwrite=True),
     ValueError, "is the input"),
    # the wrong arguments
    ("overwrite-not-bool", lambda d: gk.write_volume(d / "new.tif", labels(), overwrite="yes"),
     TypeError, "overwrite must be True or False"),
    ("no-folder", lambda d: gk.write_volume(d / "none" / "v.tif", labels()),
     FileNotFoundError, "does not exist"),
    ("mesh-exists", lambda d: gk.write_mesh(d / "t.csv", *mesh()), ValueError, "end in one of"),
    ("mesh-over-text", lambda d: gk.write_mesh(d / "t.ply", *mesh(), overwrite=True),
     ValueError, "not a PLY file", rename("t.csv", "t.ply")),
    ("mesh-exists", lambda d: gk.write_mesh(d / "t.obj", *mesh()), FileExistsError, "exists",
     rename("t.csv", "t.obj")),
]  # fmt: skip


@pytest.mark.parametrize(
    "call, error, text, setup",
    [(*c[1:], *([None] * (5 - len(c)))) for c in REFUSED],
    ids=[c[0] for c in REFUSED],
)
def test_refused_writes_change_nothing(user, call, error, text, setup):
    if setup is not None:
        setup(user)
    before = snapshot(user)
    with pytest.raises(error, match=text):
        call(user)
    assert snapshot(user) == before


@pytest.mark.parametrize(
    "name, kwargs",
    [("v.tif", {}), ("v.npy", {}), ("v.zarr", {"chunks": 8}), ("g.zarr", {"key": "labels"})],
)
def test_overwrite_replaces_only_the_output(user, name, kwargs):
    new = (labels() * 2).astype(np.uint16)
    before = snapshot(user)
    gk.write_volume(user / name, new, overwrite=True, **kwargs)
    np.testing.assert_array_equal(gk.read_volume(user / name, key=kwargs.get("key")), new)
    after = snapshot(user)
    changed = {k for k in set(before) | set(after) if before.get(k) != after.get(k)}
    assert changed and all(k == name or k.startswith(name + os.sep) for k in changed)


def test_zarr_group_gains_an_array_and_keeps_the_others(user):
    gk.write_zarr(labels().astype(np.float32), user / "g.zarr", key="scan/grey", chunks=10)
    np.testing.assert_array_equal(gk.read_volume(user / "g.zarr", key="labels"), labels())
    grey = gk.read_volume(user / "g.zarr", key="scan/grey")
    assert grey.dtype == np.float32
    np.testing.assert_array_equal(grey, labels())
    assert not [p for p in os.listdir(user) if ".partial-" in p or ".old-" in p]


def test_zarr_stores_chunks_of_zeros(tmp_path):
    """Every chunk is written, so that a missing chunk file is told from a chunk of zeros."""
    volume = np.zeros((16, 16, 16), np.uint16)
    volume[8:, 8:, 8:] = 7
    gk.write_zarr(volume, tmp_path / "z.zarr", chunks=8)
    gk.write_volume(tmp_path / "w.zarr", volume, chunks=8)
    for name in ("z.zarr", "w.zarr"):
        np.testing.assert_array_equal(gk.read_volume(tmp_path / name), volume)
        assert len(list((tmp_path / name / "c").rglob("*"))) >= 8


@pytest.mark.parametrize("dtype", [np.uint16, ">u2", np.float32, np.int64])
def test_raw_writes_what_read_volume_reads(tmp_path, dtype):
    volume = labels().astype(dtype)
    gk.write_volume(tmp_path / "v.raw", volume)
    # C order, the array's own dtype and byte order, no header
    assert (tmp_path / "v.raw").read_bytes() == volume.tobytes()
    back = gk.read_volume(tmp_path / "v.raw", shape=volume.shape, dtype=volume.dtype)
    np.testing.assert_array_equal(back, volume)


def test_vti_name_is_escaped(tmp_path):
    name = 'grain <"a"> & b'
    gk.write_vti(tmp_path / "a.vti", labels(), name=name)
    head = (tmp_path / "a.vti").read_bytes().split(b"  <AppendedData")[0].decode()
    root = ET.fromstring(head + "</VTKFile>")
    array = root.find(".//DataArray")
    assert array.get("Name") == name and root.find(".//CellData").get("Scalars") == name


# --- writes that fail or are interrupted midway -------------------------------------------------


def half_then_ctrl_c(target, *args, **kwargs):
    """A writer (path or open file first) that writes part of its output, then is
    interrupted."""
    if isinstance(target, (str, os.PathLike)):
        with open(target, "wb") as f:
            f.write(b"II*\0" + bytes(1000))
    else:
        target.write(b"\x93NUMPY" if "b" in getattr(target, "mode", "b") else "label\n1\n")
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "owner, name, call",
    [
        ("tifffile", "imwrite", lambda d: gk.write_volume(d / "v.tif", labels() + 1,
                                                          overwrite=True)),
        ("numpy", "save", lambda d: gk.write_volume(d / "v.npy", labels() + 1, overwrite=True)),
        ("table", "write_csv",
         lambda d: gk.Table({"a": np.arange(3)}).to_csv(d / "t.csv", overwrite=True)),
    ],
    ids=["tiff", "npy", "csv"],
)  # fmt: skip
def test_interrupted_file_write_keeps_the_old_file(user, monkeypatch, owner, name, call):
    import tifffile

    target = {"tifffile": tifffile, "numpy": np, "table": gk.Table}[owner]
    if owner == "table":
        monkeypatch.setattr(target, name, lambda self, f: half_then_ctrl_c(f))
    else:
        monkeypatch.setattr(target, name, half_then_ctrl_c)
    before = snapshot(user)
    with pytest.raises(KeyboardInterrupt):
        call(user)
    assert snapshot(user) == before


def test_interrupted_zarr_write_keeps_the_old_zarr(user):
    import dask
    import dask.array as da

    def block(b, block_info=None):
        if block_info[None]["chunk-location"] == (1, 1, 1):
            raise KeyboardInterrupt
        return b + 1

    lazy = da.from_array(labels(), chunks=12).map_blocks(block, dtype=labels().dtype)
    before = snapshot(user)
    with dask.config.set(scheduler="synchronous"), pytest.raises(KeyboardInterrupt):
        gk.write_zarr(lazy, user / "v.zarr", overwrite=True)
    with dask.config.set(scheduler="synchronous"), pytest.raises(KeyboardInterrupt):
        gk.write_zarr(lazy, user / "g.zarr", key="labels", overwrite=True)
    assert snapshot(user) == before
    np.testing.assert_array_equal(gk.read_volume(user / "v.zarr"), labels())


def test_vti_chunk_failing_keeps_the_old_file(tmp_path):
    import dask
    import dask.array as da

    gk.write_vti(tmp_path / "a.vti", labels())

    def block(b, block_info=None):
        if block_info[None]["chunk-location"][0] == 1:
            raise ValueError("chunk 1 failed")
        return b

    lazy = da.from_array(labels(), chunks=12).map_blocks(block, dtype=labels().dtype)
    before = snapshot(tmp_path)
    with dask.config.set(scheduler="synchronous"), pytest.raises(ValueError, match="chunk 1"):
        gk.write_vti(tmp_path / "a.vti", lazy, overwrite=True)
    assert snapshot(tmp_path) == before


KILLED = """
import os, signal, sys
import numpy as np
import grainkit as gk
import tifffile, zarr

path = sys.argv[1]
a = np.ones((24, 28, 32), np.uint16)
if path.endswith(".tif"):
    def killed(target, data, **kwargs):
        with open(target, "wb") as f:
            f.write(b"II*\\0" + bytes(2000))
            f.flush()
        os.kill(os.getpid(), signal.SIGKILL)
    tifffile.imwrite = killed
    gk.write_volume(path, a, overwrite=True)
else:
    real = zarr.Array.__setitem__
    def killed(self, index, value):
        real(self, (slice(0, 12),) * 3, value[:12, :12, :12])  # one chunk of eight
        os.kill(os.getpid(), signal.SIGKILL)
    zarr.Array.__setitem__ = killed
    gk.write_volume(path, a, overwrite=True, chunks=12)
"""


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="SIGKILL")
@pytest.mark.parametrize("name", ["v.tif", "v.zarr"])
def test_killed_write_leaves_the_old_result(user, name):
    """A write killed outright cannot clean up: only a hidden temporary is left, the old result
    reads back whole, and the name never holds a half file."""
    env = {**os.environ, "PYTHONPATH": SRC + os.pathsep + os.environ.get("PYTHONPATH", "")}
    before = snapshot(user)
    run = subprocess.run([sys.executable, "-c", KILLED, str(user / name)], env=env)
    assert run.returncode == -signal.SIGKILL
    after = snapshot(user)
    left = {k for k in set(after) - set(before)}
    assert left and all(k.startswith(f".{name}.partial-") for k in left)
    assert {k: v for k, v in after.items() if k in before} == before
    np.testing.assert_array_equal(gk.read_volume(user / name), labels())


# --- the command line -------------------------------------------------------------------------


@pytest.fixture
def scans(tmp_path, monkeypatch):
    a = labels()
    grey = (a * 7 % 200).astype(np.uint8)
    gk.write_volume(tmp_path / "scan.tif", grey)
    gk.write_volume(tmp_path / "scan.npy", grey)
    gk.write_volume(tmp_path / "scan.zarr", grey, chunks=12)
    gk.write_volume(tmp_path / "labels.tif", a)
    gk.write_volume(tmp_path / "labels.npy", a)
    gk.write_volume(tmp_path / "zero.npy", np.zeros((8, 9, 10), np.uint16))
    (tmp_path / "slices").mkdir()
    for z in range(4):
        gk.write_volume(tmp_path / "slices" / f"s{z}.tif", grey[z])
    (tmp_path / "existing_folder").mkdir()
    (tmp_path / "existing_folder" / "mine.txt").write_text("mine")
    (tmp_path / "study").mkdir()
    (tmp_path / "study" / "summary.md").write_text("# my own notes\n")
    (tmp_path / "study" / "grains.csv").write_text("my,own\n1,2\n")
    (tmp_path / "grains.csv").write_text("label\n1\n")
    monkeypatch.chdir(tmp_path)
    return tmp_path


CLI_REFUSED = [
    (["segment", "scan.tif", "-o", "."], "holds the input"),
    (["segment", "slices", "-o", "slices"], "is the input"),
    (["segment", "scan.tif", "-o", "existing_folder"], "suffix ''"),
    (["segment", "scan.tif", "-o", "existing_folder", "--overwrite"], "suffix ''"),
    (["segment", "scan.tif", "-o", "existing_folder.zarr", "--overwrite"], None),
    (["segment", "scan.zarr", "-o", "scan.zarr", "--chunks", "32"], "is the input"),
    (["segment", "scan.zarr", "-o", "scan.zarr", "--chunks", "32", "--overwrite"], "is the input"),
    (["segment", "scan.tif", "-o", "scan.tif", "--overwrite"], "is the input"),
    (["segment", "scan.npy", "-o", "scan.npy"], "is the input"),
    (["segment", "slices/s*.tif", "-o", "slices/s9.tif"], "matches the input pattern"),
    (["segment", "scan.tif", "-o", "labels.tif"], "exists; pass --overwrite"),
    (["report", "labels.npy", "-o", "new-study", "--shape", "1,1,1"], "not taken by report"),
    (["measure", "labels.tif", "-o", "labels.tif"], "is the input"),
    (["measure", "labels.tif", "-o", "grains.csv"], "exists; pass --overwrite"),
    (["measure", "labels.tif", "-o", "scan.tif", "--overwrite"], "not a CSV file"),
    (["contacts", "labels.npy", "-o", "c.csv", "--coordination", "c.csv"], "two files"),
    (["contacts", "labels.npy", "-o", "c.csv", "--coordination", "grains.csv"],
     "--coordination: 'grains.csv' exists"),
    (["report", "labels.npy", "-o", "study"], "exists; pass --overwrite"),
    (["report", "labels.npy", "-o", "labels.npy"], "is the input"),
    (["report", "zero.npy", "-o", "new-study"], "holds no grain"),
    (["report", "zero.npy", "-o", "study", "--overwrite"], "holds no grain"),
]  # fmt: skip


@pytest.mark.parametrize("argv, text", CLI_REFUSED, ids=[" ".join(c[0]) for c in CLI_REFUSED])
def test_cli_refusals_write_nothing(scans, capsys, argv, text):
    if text is None:  # a folder of the user's under a .zarr name: never replaced by a zarr
        os.rename(scans / "existing_folder", scans / "existing_folder.zarr")
        text = "holds no zarr array or group"
    before = snapshot(scans)
    assert main(argv + ["-q"]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith(f"grainkit {argv[0]}: error:") and text in err[0]
    assert snapshot(scans) == before


def test_cli_overwrite_replaces_the_named_outputs_only(scans, capsys):
    before = snapshot(scans)
    assert main(["measure", "labels.tif", "-o", "grains.csv", "--overwrite", "-q"]) == 0
    header = (scans / "grains.csv").read_text().splitlines()[0].split(",")
    assert header == gk.measure(labels()).flat_names()
    assert main(["report", "labels.npy", "-o", "study", "--overwrite", "-q"]) == 0
    assert "Granular study of `labels.npy`" in (scans / "study" / "summary.md").read_text()
    after = snapshot(scans)
    changed = {k for k in set(before) | set(after) if before.get(k) != after.get(k)}
    # The table, its record beside it, and the report's folder: nothing else.
    assert "grains.csv" in changed and all(
        k in ("grains.csv", "grains.csv.json") or k.startswith("study" + os.sep) for k in changed
    )
    capsys.readouterr()


def test_cli_contacts_writes_both_tables_or_neither(scans, capsys, monkeypatch):
    import grainkit._table

    calls = []
    real = grainkit._table.Table.write_csv

    def second_fails(self, f):
        calls.append(1)
        if len(calls) == 2:
            raise OSError("disk full")
        real(self, f)

    monkeypatch.setattr(grainkit._table.Table, "write_csv", second_fails)
    before = snapshot(scans)
    argv = ["contacts", "labels.npy", "-o", "c.csv", "--coordination", "k.csv", "-q"]
    assert main(argv) == 1
    assert "disk full" in capsys.readouterr().err
    assert snapshot(scans) == before


def test_report_when_no_grain_is_whole(tmp_path):
    """Slabs that each reach from face to face: no whole grain, and the summary says so."""
    slabs = np.zeros((12, 16, 16), np.uint16)
    slabs[:, :, 1:7], slabs[:, :, 8:15] = 1, 2
    np.save(tmp_path / "slabs.npy", slabs)
    from grainkit.report import report

    text = report(tmp_path / "slabs.npy", tmp_path / "out").read_text()
    assert "none is whole" in text and "coordination of whole grains none" in text
    assert "0.00" not in text.split("mean coordination")[1].splitlines()[0]
