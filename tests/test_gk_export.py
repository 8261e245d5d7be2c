"""grainkit.write_mesh (through meshio, read back) and grainkit.write_vti (parsed back)."""

from __future__ import annotations

import re

import numpy as np
import pytest

import grainkit as gk
from grainkit.synthetic import icosphere, make_packing


@pytest.mark.parametrize("ext", [".stl", ".ply", ".vtk", ".obj", ".vtu"])
def test_mesh_round_trip(tmp_path, ext):
    meshio = pytest.importorskip("meshio")
    v, f = icosphere(2, radius=5.0)
    v = v + np.array([1.0, 2.0, 3.0])
    path = gk.write_mesh(tmp_path / f"grain{ext}", v, f)
    back = meshio.read(path)
    tri = back.cells_dict["triangle"]
    # STL stores triangles with their own corners: compare the triangles' coordinates.
    np.testing.assert_allclose(back.points[tri][..., ::-1], v[f], rtol=1e-6)


def test_mesh_point_data_and_refusals(tmp_path):
    meshio = pytest.importorskip("meshio")
    v, f = icosphere(1, radius=2.0)
    mean, _, _ = gk.curvatures(v, f)
    back = meshio.read(gk.write_mesh(tmp_path / "g.vtk", v, f, point_data={"mean": mean}))
    np.testing.assert_allclose(back.point_data["mean"], mean)
    with pytest.raises(ValueError, match="write_mesh: path must end in"):
        gk.write_mesh(tmp_path / "g.txt", v, f)
    with pytest.raises(TypeError, match="faces must be an integer"):
        gk.write_mesh(tmp_path / "g.stl", v, f.astype(float))
    with pytest.raises(ValueError, match="vertex indices"):
        gk.write_mesh(tmp_path / "g.stl", v, f + len(v))


def read_vti(path):
    raw = path.read_bytes()
    head, _, rest = raw.partition(b'<AppendedData encoding="raw">\n   _')
    text = head.decode()
    extent = [int(x) for x in re.search(r'WholeExtent="([^"]+)"', text).group(1).split()]
    spacing = [float(x) for x in re.search(r'Spacing="([^"]+)"', text).group(1).split()]
    vtype = re.search(r'DataArray type="(\w+)"', text).group(1)
    dtype = {"UInt32": "<u4", "UInt8": "<u1", "Float32": "<f4", "Int64": "<i8"}[vtype]
    n = int(np.frombuffer(rest[:8], "<u8")[0])
    data = np.frombuffer(rest[8 : 8 + n], dtype)
    nx, ny, nz = extent[1], extent[3], extent[5]
    return data.reshape(nz, ny, nx), spacing


@pytest.mark.parametrize("dtype", [np.uint32, np.uint8, np.float32, np.int64])
def test_vti_round_trip_numpy_and_dask(tmp_path, dtype):
    da = pytest.importorskip("dask.array")
    labels = make_packing((12, 14, 16), 6, seed=2).astype(dtype)
    back, spacing = read_vti(gk.write_vti(tmp_path / "a.vti", labels, spacing=(2.0, 1.0, 0.5)))
    np.testing.assert_array_equal(back, labels)
    assert spacing == [0.5, 1.0, 2.0]  # x, y, z
    lazy = gk.write_vti(tmp_path / "b.vti", da.from_array(labels, chunks=5), spacing=(2, 1, 0.5))
    assert lazy.read_bytes() == (tmp_path / "a.vti").read_bytes()


def test_vti_refusals(tmp_path):
    with pytest.raises(TypeError, match="write_vti: volume must be an integer"):
        gk.write_vti(tmp_path / "a.vti", np.zeros((2, 2, 2), bool))
    with pytest.raises(ValueError, match="must end in .vti"):
        gk.write_vti(tmp_path / "a.vtk", np.zeros((2, 2, 2), np.uint32))
