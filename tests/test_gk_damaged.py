"""Damaged inputs are refused, never read in part: TIFF stacks cut short, zarr arrays with
chunk files missing or corrupted, and raw files read with the byte order their dtype states.
The intact files of every kind read back exactly (the checks refuse nothing sound)."""

from __future__ import annotations

import os
import re

import numpy as np
import pytest

import grainkit as gk
from grainkit.cli import main

VOLUME = np.random.default_rng(0).integers(0, 60000, (40, 32, 48)).astype(np.uint16)


def write_plain(path):
    import tifffile

    tifffile.imwrite(path, VOLUME, photometric="minisblack")


def write_pages(path):
    """Page by page without metadata, as many scanners write: nothing declares the count."""
    import tifffile

    with tifffile.TiffWriter(path) as tif:
        for plane in VOLUME:
            tif.write(plane, photometric="minisblack", contiguous=False, metadata=None)


def write_imagej(path):
    import tifffile

    tifffile.imwrite(path, VOLUME, imagej=True)


def write_hyperstack(path):
    import tifffile

    tifffile.imwrite(path, VOLUME.reshape(10, 4, 32, 48), imagej=True, metadata={"axes": "TZYX"})


def write_tiled(path):
    import tifffile

    tifffile.imwrite(path, VOLUME, tile=(16, 16), compression="zlib", photometric="minisblack")


def write_big(path):
    import tifffile

    tifffile.imwrite(path, VOLUME, photometric="minisblack", bigtiff=True)


TIFFS = {
    "plain": write_plain,
    "pages": write_pages,
    "imagej": write_imagej,
    "hyperstack": write_hyperstack,
    "tiled-zlib": write_tiled,
    "bigtiff": write_big,
}


def cut(path, at):
    data = path.read_bytes()
    path.write_bytes(data[:at])


def page_boundary(path):
    """The offset of the 21st page of 40: cut there, the file holds 20 whole pages."""
    import tifffile

    with tifffile.TiffFile(path) as tif:
        return tif.pages[20].offset


@pytest.mark.parametrize("kind", list(TIFFS))
@pytest.mark.parametrize("reader", [gk.read_volume, gk.open_volume], ids=["read", "open"])
def test_intact_tiffs_read_whole(tmp_path, kind, reader):
    TIFFS[kind](tmp_path / "v.tif")
    back = np.asarray(reader(tmp_path / "v.tif"))
    np.testing.assert_array_equal(back.reshape(VOLUME.shape), VOLUME)


@pytest.mark.parametrize(
    "kind, where",
    [(kind, "half") for kind in TIFFS] + [("pages", "page"), ("plain", "last-page")],
)
@pytest.mark.parametrize("reader", [gk.read_volume, gk.open_volume], ids=["read", "open"])
def test_cut_tiff_is_refused(tmp_path, kind, where, reader):
    path = tmp_path / "cut.tif"
    TIFFS[kind](path)
    size = path.stat().st_size
    at = {"half": size // 2, "last-page": size - VOLUME[0].nbytes // 2}.get(where)
    cut(path, page_boundary(path) if at is None else at)
    # open_volume refuses when it opens the file: nothing lazy is left to fail later
    with pytest.raises(ValueError, match=rf"{reader.__name__}: .*cut\.tif.*(cut short|damaged)"):
        reader(path)


@pytest.mark.parametrize("chunked", [[], ["--chunks", "16"]], ids=["whole", "chunked"])
def test_cli_refuses_a_cut_tiff_in_one_line(tmp_path, capsys, chunked):
    write_pages(tmp_path / "cut.tif")
    cut(tmp_path / "cut.tif", page_boundary(tmp_path / "cut.tif"))
    argv = ["measure", str(tmp_path / "cut.tif"), "-o", str(tmp_path / "t.csv"), "-q"]
    assert main(argv + chunked) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1
    assert re.match(r"grainkit measure: error: (read|open)_volume: .*cut\.tif.*cut short", err[0])
    assert not (tmp_path / "t.csv").exists()


def test_cut_slice_in_a_folder_is_refused(tmp_path):
    import tifffile

    (tmp_path / "slices").mkdir()
    for z in range(3):
        tifffile.imwrite(tmp_path / "slices" / f"s{z}.tif", VOLUME[z], photometric="minisblack")
    cut(tmp_path / "slices" / "s1.tif", 1000)
    with pytest.raises(ValueError, match=r"read_volume: .*s1\.tif"):
        gk.read_volume(tmp_path / "slices")
    lazy = gk.open_volume(tmp_path / "slices")
    with pytest.raises(ValueError, match=r"open_volume: .*s1\.tif"):
        lazy.compute()


# --- zarr -------------------------------------------------------------------------------------


def zarr_with_chunks(tmp_path):
    """A 32^3 zarr of 8 chunks of 16^3, a chunk of zeros among them."""
    volume = VOLUME[:32, :32, :32].copy()
    volume[:16, :16, :16] = 0
    gk.write_zarr(volume, tmp_path / "v.zarr", chunks=16)
    return volume, tmp_path / "v.zarr"


def chunk_file(path, index=(1, 1, 1)):
    return path.joinpath("c", *map(str, index))


@pytest.mark.parametrize("reader", [gk.read_volume, gk.open_volume], ids=["read", "open"])
def test_zarr_with_a_chunk_deleted(tmp_path, reader):
    volume, path = zarr_with_chunks(tmp_path)
    os.remove(chunk_file(path))
    with pytest.raises(ValueError, match=r"holds 7 of its 8 chunks.*missing_chunks='fill'"):
        reader(path)
    expect = volume.copy()
    expect[16:, 16:, 16:] = 0  # the fill value
    np.testing.assert_array_equal(np.asarray(reader(path, missing_chunks="fill")), expect)


def test_zarr_that_skips_chunks_of_the_fill_value(tmp_path):
    """zarr's own default stores no chunk of zeros: such files read with missing_chunks='fill'."""
    import zarr

    volume, _ = zarr_with_chunks(tmp_path)
    z = zarr.create_array(store=str(tmp_path / "sparse.zarr"), shape=volume.shape,
                          dtype=volume.dtype, chunks=(16, 16, 16))  # fmt: skip
    z[...] = volume
    with pytest.raises(ValueError, match="holds 7 of its 8 chunks"):
        gk.read_volume(tmp_path / "sparse.zarr")
    back = gk.read_volume(tmp_path / "sparse.zarr", missing_chunks="fill")
    np.testing.assert_array_equal(back, volume)


def test_zarr_with_a_corrupted_chunk(tmp_path, capsys):
    _, path = zarr_with_chunks(tmp_path)
    chunk_file(path).write_bytes(b"this is no zstd frame")
    with pytest.raises(ValueError, match=r"read_volume: cannot read .*v\.zarr.* as zarr") as e:
        gk.read_volume(path)
    assert e.value.__cause__ is not None  # the codec's own error, chained
    lazy = gk.open_volume(path)
    with pytest.raises(ValueError, match=r"open_volume: cannot read .*v\.zarr"):
        lazy.compute()
    for chunked in ([], ["--chunks", "16"]):
        argv = ["measure", str(path), "-o", str(tmp_path / "t.csv"), "-q", *chunked]
        assert main(argv) == 1
        err = capsys.readouterr().err.strip().splitlines()
        assert len(err) == 1 and "cannot read" in err[0] and "v.zarr" in err[0]
    assert not (tmp_path / "t.csv").exists()


def test_cli_missing_chunks_option(tmp_path, capsys):
    _, path = zarr_with_chunks(tmp_path)
    os.remove(chunk_file(path, (0, 0, 1)))
    argv = ["measure", str(path), "-o", str(tmp_path / "t.csv"), "-q"]
    assert main(argv) == 1
    assert "missing_chunks='fill'" in capsys.readouterr().err
    assert main(argv + ["--missing-chunks", "fill"]) == 0


@pytest.mark.parametrize(
    "value, error", [("zeros", ValueError), (None, TypeError)], ids=["unknown", "not-a-str"]
)
def test_missing_chunks_refuses_other_values(tmp_path, value, error):
    _, path = zarr_with_chunks(tmp_path)
    for reader in (gk.read_volume, gk.open_volume):
        with pytest.raises(error, match=rf"{reader.__name__}: missing_chunks must be"):
            reader(path, missing_chunks=value)


# --- raw files: the byte order the dtype states ------------------------------------------------


@pytest.mark.parametrize(
    "dtype, byte_order, stored",
    [
        (">u2", None, ">u2"),
        ("<u2", None, "<u2"),
        ("uint16", None, "<u2"),  # no order stated: little-endian
        ("uint16", "big", ">u2"),
        (">f4", "big", ">f4"),
        (">i8", None, ">i8"),
    ],
)
@pytest.mark.parametrize("reader", [gk.read_volume, gk.open_volume], ids=["read", "open"])
def test_raw_byte_order(tmp_path, dtype, byte_order, stored, reader):
    volume = VOLUME[:4, :5, :6].astype(stored)
    volume.tofile(tmp_path / "v.raw")
    expect = np.fromfile(tmp_path / "v.raw", dtype=stored).reshape(4, 5, 6)
    back = reader(tmp_path / "v.raw", shape=(4, 5, 6), dtype=dtype, byte_order=byte_order)
    np.testing.assert_array_equal(np.asarray(back), expect)


@pytest.mark.parametrize("dtype, byte_order", [(">u2", "little"), ("<u2", "big")])
def test_raw_byte_order_contradicting_the_dtype(tmp_path, dtype, byte_order):
    VOLUME[:4, :5, :6].tofile(tmp_path / "v.raw")
    with pytest.raises(ValueError, match="read_volume: dtype .* but byte_order"):
        gk.read_volume(tmp_path / "v.raw", shape=(4, 5, 6), dtype=dtype, byte_order=byte_order)
