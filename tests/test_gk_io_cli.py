"""grainkit.read_volume / write_volume and the grainkit command line, end to end on files."""

from __future__ import annotations

import csv
import gc
import os
import pickle
import subprocess
import sys
import warnings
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


def test_opened_tiff_closes_its_file(tmp_path):
    """The file a lazily read TIFF holds open is closed with the array, copies sent to workers
    included, without a ResourceWarning."""
    data = small_labels()
    gk.write_volume(tmp_path / "v.tif", data)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lazy = gk.open_volume(tmp_path / "v.tif", chunks=16)
        copy = pickle.loads(pickle.dumps(lazy))
        np.testing.assert_array_equal(lazy.compute(), data)
        np.testing.assert_array_equal(copy.compute(), data)
        del lazy, copy
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]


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


@pytest.mark.parametrize(
    "options, kwargs",
    [([], {}), (["--connectivity", "6"], {"connectivity": 6}),
     (["--connectivity", "corner"], {"connectivity": "corner"}),
     (["--spacing", "0.5", "--exclude-cut"], {"spacing": 0.5})],
    ids=["default", "faces", "corner", "spacing-exclude-cut"],
)  # fmt: skip
def test_cli_contacts(tmp_path, capsys, options, kwargs):
    labels = small_labels()
    gk.write_volume(tmp_path / "seg.npy", labels)
    out, coord = tmp_path / "contacts.csv", tmp_path / "coord.csv"
    argv = ["contacts", str(tmp_path / "seg.npy"), "-o", str(out), "--coordination", str(coord)]
    assert main(argv + options + ["-q"]) == 0
    assert capsys.readouterr().err == ""
    expect = gk.contacts(labels, **kwargs)
    names, values = read_csv(out)
    table = expect.to_table()
    assert names[:3] == ["contact", "label_a", "label_b"] and names == table.flat_names()
    np.testing.assert_array_equal(values[:, 1:3], expect.pairs)
    for j, col in enumerate(table.flat().values()):
        np.testing.assert_array_equal(values[:, j], col.astype(np.float64))
    names, values = read_csv(coord)
    exclude = "--exclude-cut" in options
    want = expect.coordination_table(exclude_cut=exclude)
    assert names == (["label", "coordination"] if exclude else ["label", "coordination", "on_face"])
    np.testing.assert_array_equal(values[:, 0], want["label"])
    np.testing.assert_array_equal(values[:, 1], want["coordination"])


def test_cli_report(tmp_path, capsys):
    labels = small_labels()
    gk.write_volume(tmp_path / "seg.npy", labels)
    argv = ["report", str(tmp_path / "seg.npy"), "-o", str(tmp_path / "study"), "-q"]
    assert main(argv + ["--spacing", "0.5", "--unit", "mm"]) == 0
    written = {p.name for p in (tmp_path / "study").iterdir()}
    assert {"grains.csv", "contacts.csv", "size_distribution.csv", "summary.md"} <= written
    assert "0.5, 0.5, 0.5) mm" in (tmp_path / "study" / "summary.md").read_text()
    assert main(argv + ["--chunks", "8"]) == 1
    assert "not taken by report" in capsys.readouterr().err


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


# --- scans as they come: slices, raw files, voxel sizes, colour ---------------------------------


def write_slices(folder, volume, suffix):
    folder.mkdir()
    for z, plane in enumerate(volume):
        if suffix == ".png":
            from PIL import Image

            Image.fromarray(plane).save(folder / f"slice_{z}.png")
        else:
            gk.write_volume(folder / f"slice_{z}{suffix}", plane)


@pytest.mark.parametrize("suffix, dtype", [(".tif", np.uint16), (".png", np.uint8)])
def test_folder_and_glob_of_slices_in_natural_order(tmp_path, suffix, dtype):
    if suffix == ".png":
        pytest.importorskip("PIL")
    volume = np.random.default_rng(1).integers(0, 200, (12, 9, 10)).astype(dtype)
    write_slices(tmp_path / "scan", volume, suffix)  # slice_10 sorts after slice_9
    (tmp_path / "scan" / "notes.txt").write_text("not a slice")
    for path in (tmp_path / "scan", str(tmp_path / "scan" / f"slice_*{suffix}")):
        np.testing.assert_array_equal(gk.read_volume(path), volume)
        lazy = gk.open_volume(path, chunks=(5, -1, -1))
        assert lazy.chunks[0] == (5, 5, 2)
        np.testing.assert_array_equal(lazy.compute(), volume)


@pytest.mark.parametrize("order, offset", [("little", 0), ("big", 16)])
def test_raw_files(tmp_path, order, offset):
    volume = np.arange(4 * 5 * 6, dtype=np.uint16).reshape(4, 5, 6) * 300
    raw = tmp_path / "scan.raw"
    raw.write_bytes(
        b"\x07" * offset + volume.astype("<u2" if order == "little" else ">u2").tobytes()
    )
    layout = dict(shape=(4, 5, 6), dtype="uint16", byte_order=order, offset=offset)
    np.testing.assert_array_equal(gk.read_volume(raw, **layout), volume)
    np.testing.assert_array_equal(gk.open_volume(raw, chunks=3, **layout).compute(), volume)
    with pytest.raises(ValueError, match="holds .* bytes; shape \\(4, 5, 7\\)"):
        gk.read_volume(raw, **{**layout, "shape": (4, 5, 7)})


def test_voxel_size_from_metadata(tmp_path):
    import tifffile

    volume = np.zeros((3, 4, 5), np.uint8)
    tifffile.imwrite(
        tmp_path / "ij.tif",
        volume,
        imagej=True,
        resolution=(1 / 0.012, 1 / 0.012),
        metadata={"spacing": 0.02, "unit": "mm"},
    )
    tifffile.imwrite(
        tmp_path / "ome.tif",
        volume,
        ome=True,
        metadata={"axes": "ZYX", "PhysicalSizeX": 2.5, "PhysicalSizeY": 2.5, "PhysicalSizeZ": 3.0},
    )
    gk.write_volume(tmp_path / "plain.tif", volume)
    gk.write_volume(tmp_path / "v.npy", volume)
    expect = {
        "ij.tif": (20.0, 12.0, 12.0),
        "ome.tif": (3.0, 2.5, 2.5),
        "plain.tif": None,
        "v.npy": None,
    }
    for name, spacing in expect.items():
        data, found = gk.read_volume(tmp_path / name, with_spacing=True)
        np.testing.assert_array_equal(data, volume)
        assert found == pytest.approx(spacing) if spacing else found is None
        assert gk.open_volume(tmp_path / name, with_spacing=True)[1] == found
    # Slices with an in-plane pixel size: cubic voxels.
    (tmp_path / "slices").mkdir()
    for z in range(3):
        tifffile.imwrite(
            tmp_path / "slices" / f"s{z}.tif",
            volume[z],
            imagej=True,
            resolution=(2.0, 2.0),
            metadata={"unit": "um"},
        )
    assert gk.read_volume(tmp_path / "slices", with_spacing=True)[1] == (0.5, 0.5, 0.5)


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda d: d / "rgb.tif", ValueError, "RGB\\(A\\) colour image"),
        (lambda d: d / "rgba.tif", ValueError, "RGB\\(A\\) colour image"),
        (lambda d: d / "colour", ValueError, "colour image \\(PNG mode RGB\\)"),
        (lambda d: d / "mixed", ValueError, "slices must share shape"),
        (lambda d: d / "empty", FileNotFoundError, "no TIFF or PNG slices"),
        (lambda d: d / "nothing_*.tif", FileNotFoundError, "no TIFF or PNG slices"),
        (lambda d: d / "v.raw", ValueError, "give shape=\\(nz, ny, nx\\)"),
    ],
    ids=["rgb", "rgba", "png-colour", "mixed-slices", "empty-folder", "empty-glob", "raw-no-shape"],
)
@pytest.mark.parametrize("reader", [gk.read_volume, gk.open_volume])
def test_scans_refused(tmp_path, make, error, text, reader):
    import tifffile

    PIL = pytest.importorskip("PIL.Image")
    tifffile.imwrite(tmp_path / "rgb.tif", np.zeros((100, 120, 3), np.uint8), photometric="rgb")
    tifffile.imwrite(tmp_path / "rgba.tif", np.zeros((6, 7, 4), np.uint8), photometric="rgb")
    (tmp_path / "colour").mkdir()
    PIL.fromarray(np.zeros((5, 6, 3), np.uint8)).save(tmp_path / "colour" / "a.png")
    write_slices(tmp_path / "mixed", np.zeros((2, 5, 6), np.uint8), ".tif")
    gk.write_volume(tmp_path / "mixed" / "slice_9.tif", np.zeros((5, 7), np.uint8))
    (tmp_path / "empty").mkdir()
    (tmp_path / "v.raw").write_bytes(b"\0" * 8)
    with pytest.raises(error, match=text):
        result = reader(make(tmp_path))
        getattr(result, "compute", lambda: None)()  # a lazy stack reads its slices here


@pytest.mark.parametrize(
    "chunks, error, text",
    [
        (0, ValueError, "chunks must be sizes >= 1"),
        ((8, 0, 8), ValueError, "chunks must be sizes >= 1"),
        (-1, ValueError, "chunks must be sizes >= 1"),
        ((8, 8), ValueError, "one entry per axis \\(3\\)"),
        (2.5, TypeError, "chunks must be an int"),
        ("big", ValueError, "chunks must be an int, a tuple or 'auto'"),
    ],
)
@pytest.mark.parametrize("name", ["v.npy", "v.tif", "v.zarr"])
def test_open_volume_checks_chunks(tmp_path, chunks, error, text, name):
    gk.write_volume(tmp_path / name, small_labels())
    with pytest.raises(error, match=text):
        gk.open_volume(tmp_path / name, chunks=chunks)


# --- grainkit segment, warnings of measure, Ctrl-C ---------------------------------------------


@pytest.fixture(scope="module")
def phantom():
    from grainkit.synthetic import make_sand_scan

    return make_sand_scan((40, 44, 48), mean_radius=6, seed=2)


def test_cli_segment(tmp_path, capsys, phantom):
    import tifffile

    tifffile.imwrite(
        tmp_path / "scan.tif",
        phantom.grey,
        imagej=True,
        resolution=(1 / 12.0, 1 / 12.0),
        metadata={"spacing": 24.0, "unit": "um"},
    )
    out = tmp_path / "labels.tif"
    assert main(["segment", str(tmp_path / "scan.tif"), "-o", str(out), "--sigma", "0.8"]) == 0
    err = capsys.readouterr().err
    assert "(24.0, 12.0, 12.0) um from its metadata" in err and "separating grains" in err
    # The command line takes segment's defaults and records the values they found.
    expect = gk.segment(phantom.grey, sigma=0.8, spacing=(24.0, 12.0, 12.0))
    np.testing.assert_array_equal(gk.read_volume(out), expect)
    assert f"{int(expect.max())} grains written" in err.splitlines()[-1]
    # Block by block into zarr; a raw input.
    phantom.grey.tofile(tmp_path / "scan.raw")
    argv = ["segment", str(tmp_path / "scan.raw"), "--shape", "40,44,48", "--dtype", "uint8"]
    argv += ["-o", str(tmp_path / "labels.zarr"), "--chunks", "24", "--overlap", "20", "-q"]
    assert main(argv) == 0 and capsys.readouterr().err == ""
    chunked = gk.read_volume(tmp_path / "labels.zarr")
    np.testing.assert_array_equal(chunked, gk.segment(phantom.grey))


def test_cli_measure_warns_about_what_is_no_label_volume(tmp_path, capsys, phantom):
    gk.write_volume(tmp_path / "scan.tif", phantom.grey)
    gk.write_volume(tmp_path / "full.npy", phantom.labels + 1)
    gk.write_volume(tmp_path / "labels.npy", phantom.labels)
    expect = {
        "scan.tif": "labels looks like a greyscale image",
        "full.npy": "labels has no background voxels",
        "labels.npy": None,
    }
    for name, text in expect.items():
        for extra in ([], ["--chunks", "24"]):
            argv = [
                "measure",
                str(tmp_path / name),
                "-o",
                str(tmp_path / "t.csv"),
                "-q",
                "--overwrite",
            ]
            assert main(argv + extra) == 0
            err = capsys.readouterr().err
            if text is None or (extra and "background" in text):  # a chunk cannot tell
                assert "warning" not in err
            else:
                assert f"grainkit measure: warning: measure: {text}" in err
                assert len(err.splitlines()) == 1


def test_cli_ctrl_c_is_one_line_and_130(tmp_path, capsys, monkeypatch, phantom):
    import grainkit._segment

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    gk.write_volume(tmp_path / "scan.npy", phantom.grey)
    monkeypatch.setattr(grainkit._segment, "segment", interrupted)
    argv = ["segment", str(tmp_path / "scan.npy"), "-o", str(tmp_path / "l.tif"), "-q"]
    assert main(argv) == 130
    assert capsys.readouterr().err.splitlines() == ["grainkit segment: interrupted"]
